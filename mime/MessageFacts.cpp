// SPDX-License-Identifier: MIT
#include "MessageFacts.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdio>

#include "Text.h"

namespace {

constexpr std::size_t kMaxHeaderBytes = std::size_t{256} << 10;
// What of a field's value is read: a subject or an address list longer than this is cut.
constexpr std::size_t kMaxValueBytes = 4096;

GMimeParserOptions* Options() {
  static GMimeParserOptions* const options = [] {
    g_mime_init();
    GMimeParserOptions* made = g_mime_parser_options_new();
    // As for the reading: the lenient decoding of encoded words takes time growing with the
    // square of a value of many words that never close.
    g_mime_parser_options_set_rfc2047_compliance_mode(made, GMIME_RFC_COMPLIANCE_STRICT);
    return made;
  }();
  return options;
}

bool SameName(std::string_view field, std::string_view wanted) {
  return field.size() == wanted.size() &&
         std::equal(field.begin(), field.end(), wanted.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// The unfolded value of each field of the header the caller asks for, in turn.
template <typename TVisit>
void ForEachField(std::string_view message, TVisit visit) {
  message = message.substr(0, kMaxHeaderBytes);
  std::size_t at = 0;
  if (message.substr(0, 5) == "From ") {
    at = message.find('\n');
    at = at == std::string_view::npos ? message.size() : at + 1;
  }
  std::string name;
  std::string value;
  bool open = false;
  const auto flush = [&] {
    if (open) visit(std::string_view(name), std::string_view(value));
    open = false;
  };
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    if (line[0] == ' ' || line[0] == '\t') {
      if (open && value.size() < kMaxValueBytes) value.append(line);
      continue;
    }
    flush();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    name.assign(line.substr(0, colon));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    value.assign(rest.substr(0, kMaxValueBytes));
    open = true;
  }
  flush();
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Raw 8-bit text read as UTF-8 when it is, else by the rules for undeclared text, else as
// Windows' Western code page (which gives every byte a character).
std::string AsUtf8(std::string_view raw) {
  if (IsValidUtf8(raw)) return std::string(raw);
  if (auto text = UndeclaredToUtf8(raw)) return *text;
  if (auto text = ToUtf8(raw, "windows-1252")) return *text;
  std::string ascii(raw);
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return ascii;
}

std::string DecodedText(const std::string& raw) {
  const std::string text = AsUtf8(raw);
  char* decoded = g_mime_utils_header_decode_text(Options(), text.c_str());
  std::string result = decoded != nullptr ? decoded : text;
  g_free(decoded);
  // One line, without control characters, whatever the encoded words held.
  std::replace_if(
      result.begin(), result.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  return Trimmed(result);
}

std::string FirstAddress(const std::string& raw) {
  InternetAddressList* list = internet_address_list_parse(Options(), AsUtf8(raw).c_str());
  if (list == nullptr) return std::string();
  std::string address;
  for (int i = 0; i < internet_address_list_length(list) && address.empty(); ++i) {
    InternetAddress* item = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(item)) {
      const char* text = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(item));
      if (text != nullptr) address = text;
    }
  }
  g_object_unref(list);
  return address;
}

// A date in RFC 5322's own form ("[Mon, ]1 Jan 1962 10:00[:00] +0000"), which GMime refuses
// before 1970; nullptr when text is not one.
GDateTime* StrictDate(const std::string& text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::size_t comma = text.find(',');
  const std::string rest = comma == std::string::npos ? text : text.substr(comma + 1);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {};
  char zone[6] = {};
  int read = 0;
  if (std::sscanf(rest.c_str(), " %2d %3s %4d %2d:%2d%n", &day, month, &year, &hour, &minute,
                  &read) != 5) {
    return nullptr;
  }
  std::string after = rest.substr(static_cast<std::size_t>(read));
  if (!after.empty() && after[0] == ':') {
    int more = 0;
    if (std::sscanf(after.c_str(), ":%2d%n", &second, &more) != 1) return nullptr;
    after = after.substr(static_cast<std::size_t>(more));
  }
  if (std::sscanf(after.c_str(), " %5s", zone) != 1 || (zone[0] != '+' && zone[0] != '-')) {
    return nullptr;
  }
  int monthNumber = 0;
  for (int i = 0; i < 12; ++i) {
    if (g_ascii_strcasecmp(month, kMonths[i]) == 0) monthNumber = i + 1;
  }
  if (monthNumber == 0 || year < 1000) return nullptr;
  GTimeZone* timeZone = g_time_zone_new_identifier(zone);
  if (timeZone == nullptr) return nullptr;
  GDateTime* date = g_date_time_new(timeZone, year, monthNumber, day, hour, minute, second);
  g_time_zone_unref(timeZone);
  return date;
}

void ReadDate(const std::string& raw, TMessageFacts& facts) {
  GDateTime* date = g_mime_utils_header_decode_date(raw.c_str());
  if (date == nullptr) date = StrictDate(raw);
  if (date == nullptr) return;
  const gint64 seconds = g_date_time_to_unix(date);
  {
    facts.Date = seconds;
    const gint64 offset = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    char* text = g_date_time_format(date, "%Y-%m-%dT%H:%M:%S");
    char zone[16];
    if (offset == 0) {
      std::snprintf(zone, sizeof zone, "Z");
    } else {
      const gint64 minutes = offset < 0 ? -offset : offset;
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                    static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
    }
    facts.DateText = std::string(text != nullptr ? text : "") + zone;
    g_free(text);
  }
  g_date_time_unref(date);
}

}  // namespace

TMessageFacts ReadMessageFacts(std::string_view message) {
  TMessageFacts facts;
  ForEachField(message, [&facts](std::string_view name, std::string_view value) {
    if (SameName(name, "message-id") && facts.MessageId.empty()) {
      std::string id = Trimmed(value);
      const std::size_t open = id.find('<');
      const std::size_t close = id.find('>', open == std::string::npos ? 0 : open);
      if (open != std::string::npos && close != std::string::npos) {
        id = id.substr(open + 1, close - open - 1);
      }
      facts.MessageId = AsUtf8(Trimmed(id));
    } else if (SameName(name, "from") && facts.From.empty()) {
      facts.From = FirstAddress(std::string(value));
    } else if (SameName(name, "subject") && facts.Subject.empty()) {
      facts.Subject = DecodedText(std::string(value));
    } else if (SameName(name, "date") && !facts.Date) {
      ReadDate(std::string(value), facts);
    }
  });
  return facts;
}

TSha256::TSha256() : FState(g_checksum_new(G_CHECKSUM_SHA256)) {}

TSha256::~TSha256() { g_checksum_free(static_cast<GChecksum*>(FState)); }

void TSha256::Add(const char* bytes, std::size_t count) {
  // GChecksum takes a signed length: large counts are handed over in steps.
  while (count > 0) {
    const std::size_t step = std::min<std::size_t>(count, std::size_t{1} << 30);
    g_checksum_update(static_cast<GChecksum*>(FState), reinterpret_cast<const guchar*>(bytes),
                      static_cast<gssize>(step));
    bytes += step;
    count -= step;
  }
}

std::string TSha256::Hex() { return g_checksum_get_string(static_cast<GChecksum*>(FState)); }
