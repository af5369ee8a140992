// SPDX-License-Identifier: MIT
#include "SubjectPieces.h"

#include <cctype>
#include <cstddef>
#include <string>

namespace {

constexpr int kMaxPieces = 100000;
constexpr std::string_view kXxAlphabet =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The header's fields that matter here, unfolded.
struct THeader {
  std::string Subject, From, ContentType, Encoding;
  bool Mime = false;
};

// Splits message at the empty line that ends its header; false when there is none.
bool ReadHeader(std::string_view message, THeader& header, std::string_view& body) {
  std::string* field = nullptr;
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? message.size() : end + 1;
    std::string_view line = message.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    at = next;
    if (line.empty()) {
      body = message.substr(at);
      return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (field != nullptr) field->append(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = line.substr(colon + 1);
    field = nullptr;
    if (name == "subject") field = &header.Subject;
    if (name == "from") field = &header.From;
    if (name == "content-type") field = &header.ContentType;
    if (name == "content-transfer-encoding") field = &header.Encoding;
    if (name == "mime-version") header.Mime = true;
    if (field != nullptr) field->assign(value);
  }
  return false;
}

// Reads digits at text[at...]; -1 when there are none or too many.
int Number(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  int value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 7) {
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  return at == start || (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
             ? -1
             : value;
}

// The last marker of subject: "N/M" (bare or in brackets or parentheses) or "part N of M";
// the subject without it goes to rest.
bool ReadMarker(const std::string& subject, int& number, int& total, std::string& rest) {
  const std::string lower = Lower(subject);
  for (std::size_t slash = lower.rfind('/'); slash != std::string::npos && slash > 0;
       slash = lower.rfind('/', slash - 1)) {
    std::size_t start = slash;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(lower[start - 1]))) --start;
    std::size_t at = start;
    const int n = Number(lower, at);
    if (n < 0 || at != slash) continue;
    ++at;
    const int m = Number(lower, at);
    if (m < 0) continue;
    std::size_t from = start;
    std::size_t to = at;
    const bool opened = from > 0 && (lower[from - 1] == '[' || lower[from - 1] == '(');
    const bool closed = to < lower.size() && (lower[to] == ']' || lower[to] == ')');
    if (opened != closed) continue;
    if (opened) {
      --from;
      ++to;
    } else if ((from > 0 && std::isalnum(static_cast<unsigned char>(lower[from - 1]))) ||
               (to < lower.size() && std::isalnum(static_cast<unsigned char>(lower[to])))) {
      continue;  // a date, a fraction inside a word
    }
    number = n;
    total = m;
    rest = std::string(Trim(subject.substr(0, from))) + " " + std::string(Trim(subject.substr(to)));
    return true;
  }
  const std::size_t part = lower.rfind("part ");
  if (part == std::string::npos) return false;
  std::size_t at = part + 5;
  number = Number(lower, at);
  if (number < 0 || lower.compare(at, 4, " of ") != 0) return false;
  at += 4;
  total = Number(lower, at);
  if (total < 0) return false;
  rest = std::string(Trim(subject.substr(0, part))) + " " + std::string(Trim(subject.substr(at)));
  return true;
}

// The length a line of encoded data has for the count of bytes its first character gives:
// four characters for every three bytes, after the count; encoders may add one or two.
bool FitsCount(std::size_t length, int count) {
  const std::size_t needed = 1 + static_cast<std::size_t>((count + 2) / 3) * 4;
  return count > 0 && length >= needed && length <= needed + 2;
}

// Whether line is a line of uuencoded or xxencoded data, and a full one (45 bytes).
bool IsDataLine(std::string_view line, bool& full) {
  if (line.empty()) return false;
  const auto uu = [](char c) { return c >= ' ' && c <= '`'; };
  bool isUu = true;
  for (char c : line) isUu = isUu && uu(c);
  if (isUu && FitsCount(line.size(), (line[0] - ' ') & 63)) {
    full = line[0] == 'M';
    return true;
  }
  bool isXx = true;
  for (char c : line) isXx = isXx && kXxAlphabet.find(c) != std::string_view::npos;
  const std::size_t count = kXxAlphabet.find(line[0]);
  if (isXx && FitsCount(line.size(), static_cast<int>(count))) {
    full = line[0] == 'h';
    return true;
  }
  return false;
}

bool IsBeginLine(std::string_view line, std::string_view& name) {
  if (line.substr(0, 6) != "begin ") return false;
  std::size_t at = 6;
  while (at < line.size() && line[at] >= '0' && line[at] <= '7') ++at;
  if (at == 6 || at > 10 || at >= line.size() || line[at] != ' ') return false;
  name = Trim(line.substr(at + 1));
  return true;
}

}  // namespace

std::optional<TFilePiece> ReadSubjectPiece(std::string_view message) {
  THeader header;
  std::string_view body;
  if (!ReadHeader(message, header, body)) return std::nullopt;
  const std::string type = Lower(Trim(header.ContentType.substr(0, header.ContentType.find(';'))));
  const std::string encoding = Lower(Trim(header.Encoding));
  if (!type.empty() && type != "text/plain") return std::nullopt;
  if (!encoding.empty() && encoding != "7bit" && encoding != "8bit") return std::nullopt;
  TFilePiece piece;
  std::string rest;
  if (!ReadMarker(header.Subject, piece.Number, piece.Total, rest)) return std::nullopt;
  if (piece.Total < 2 || piece.Total > kMaxPieces || piece.Number < 1 ||
      piece.Number > piece.Total) {
    return std::nullopt;
  }
  int begins = 0, ends = 0, full = 0, data = 0;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view line = body.substr(at, next - at);
    at = next;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    std::string_view name;
    bool isFull = false;
    if (IsBeginLine(line, name)) {
      ++begins;
      piece.Name = std::string(name);
    } else if (line == "end") {
      ++ends;
    } else if (line == "`" || line == "+") {
      // the empty line of data before "end" (uuencode, xxencode)
    } else if (IsDataLine(line, isFull)) {
      full += isFull ? 1 : 0;
      ++data;
    } else {
      continue;
    }
    piece.Bytes.append(line);
    piece.Bytes += '\n';
  }
  // A whole block (its begin and end lines both here) is not a piece, nor is a text with
  // a few lines that only look encoded.
  const bool cut = (begins == 1 && ends == 0) || (begins == 0 && ends == 1 && data >= 1) ||
                   (begins == 0 && ends == 0 && full >= 3);
  if (!cut) return std::nullopt;
  piece.Kind = TFilePiece::TKind::Subject;
  piece.Key = std::string(Trim(rest)) + '\0' + std::to_string(piece.Total) + '\0' +
              std::string(Trim(header.From));
  return piece;
}
