// SPDX-License-Identifier: MIT
#include "NameDecoding.h"

#include "Text.h"

#include <iconv.h>

#include <algorithm>
#include <map>
#include <vector>

#include "Base64.h"

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsAsciiCharset(std::string_view charset) {
  static constexpr std::string_view names[] = {"us-ascii",  "ascii", "ansi_x3.4-1968",
                                               "iso646-us", "us",    "csascii",
                                               "iso-ir-6",  "cp367", "ibm367"};
  return std::any_of(std::begin(names), std::end(names),
                     [charset](std::string_view name) { return EqualsNoCase(charset, name); });
}

// Bytes a name declares to be in charset. Mail programs label UTF-8 names US-ASCII (the
// default of their settings) and read them back as UTF-8, so such bytes are taken as UTF-8
// when they are valid UTF-8; anything else under that label stays undecodable.
std::optional<std::string> DeclaredToUtf8(std::string_view bytes, std::string_view charset) {
  if (IsAsciiCharset(charset) && IsValidUtf8(bytes)) return std::string(bytes);
  return ToUtf8(bytes, charset);
}

struct Parameter {
  std::string Name;  // as written, such as filename*0*
  std::string Value;
  bool Quoted = false;
};

// Splits `type; a=1; b="x; y"` into its parameters; the leading type is passed over.
std::vector<Parameter> SplitParameters(std::string_view value) {
  std::vector<Parameter> parameters;
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;  // past ';'
    std::size_t nameEnd = value.find_first_of("=;", at);
    Parameter parameter;
    parameter.Name = std::string(TrimBlanks(value.substr(at, nameEnd - at)));
    if (nameEnd == std::string_view::npos || value[nameEnd] == ';') {
      at = nameEnd;
      continue;
    }
    at = nameEnd + 1;
    while (at < value.size() && IsBlank(value[at])) ++at;
    if (at < value.size() && value[at] == '"') {
      parameter.Quoted = true;
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size() &&
            (value[at + 1] == '\\' || value[at + 1] == '"')) {
          ++at;
        }
        parameter.Value.push_back(value[at]);
      }
      at = value.find(';', at);
    } else {
      std::size_t end = value.find(';', at);
      parameter.Value = std::string(TrimBlanks(value.substr(at, end - at)));
      at = end;
    }
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

std::string PercentDecode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high, low;
    if (text[i] == '%' && i + 2 < text.size() && (high = HexValue(text[i + 1])) >= 0 &&
        (low = HexValue(text[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

// charset'language'percent-encoded text, as the first (or only) extended value holds it.
std::optional<std::string> DecodeExtended(std::string_view value, std::string_view rest) {
  std::size_t first = value.find('\'');
  std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view charset = value.substr(0, first);
  std::string bytes = PercentDecode(value.substr(second + 1));
  bytes.append(rest);
  if (charset.empty()) return UndeclaredToUtf8(bytes);
  return DeclaredToUtf8(bytes, charset);
}

std::optional<std::string> NonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The RFC 2231 value of name among parameters: name* alone, else the pieces name*0,
// name*1, ... in order (those written name*N* percent-encoded), up to the first gap.
std::optional<std::string> Rfc2231Value(const std::vector<Parameter>& parameters,
                                        std::string_view name) {
  std::map<unsigned, const Parameter*> pieces;
  for (const Parameter& parameter : parameters) {
    std::string_view written = parameter.Name;
    if (written.size() <= name.size() || !EqualsNoCase(written.substr(0, name.size()), name) ||
        written[name.size()] != '*') {
      continue;
    }
    std::string_view suffix = written.substr(name.size() + 1);
    if (suffix.empty()) return NonEmpty(DecodeExtended(parameter.Value, {}));
    if (suffix.back() == '*') suffix.remove_suffix(1);
    if (suffix.empty() || suffix.size() > 4 ||
        !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pieces.emplace(static_cast<unsigned>(std::stoul(std::string(suffix))), &parameter);
  }
  if (pieces.empty() || pieces.begin()->first != 0) return std::nullopt;
  auto isExtended = [](const Parameter& p) { return !p.Name.empty() && p.Name.back() == '*'; };
  const Parameter& head = *pieces.begin()->second;
  std::string rest;
  unsigned expected = 1;
  for (auto it = std::next(pieces.begin()); it != pieces.end() && it->first == expected;
       ++it, ++expected) {
    rest += isExtended(*it->second) ? PercentDecode(it->second->Value) : it->second->Value;
  }
  if (isExtended(head)) return NonEmpty(DecodeExtended(head.Value, rest));
  return NonEmpty(UndeclaredToUtf8(head.Value + rest));
}

// The next place at or after a position where a pattern stands in a text. The positions asked
// for never go back, so each search starts past the last one's result and the whole text is
// read once, however many encoded words fail to close or hold a blank.
class TForwardFinder {
 public:
  TForwardFinder(std::string_view text, std::string_view pattern, bool anyOf)
      : FText(text), FPattern(pattern), FAnyOf(anyOf) {}

  std::size_t At(std::size_t from) {
    if (!FSearched || (FNext != std::string_view::npos && FNext < from)) {
      FNext = FAnyOf ? FText.find_first_of(FPattern, from) : FText.find(FPattern, from);
      FSearched = true;
    }
    return FNext;
  }

 private:
  std::string_view FText;
  std::string_view FPattern;
  bool FAnyOf;
  bool FSearched = false;
  std::size_t FNext = std::string_view::npos;
};

std::string DecodeQ(std::string_view encoded) {
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    int high, low;
    if (encoded[i] == '_') {
      bytes.push_back(' ');
    } else if (encoded[i] == '=' && i + 2 < encoded.size() &&
               (high = HexValue(encoded[i + 1])) >= 0 && (low = HexValue(encoded[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(encoded[i]);
    }
  }
  return bytes;
}

// One encoded word =?charset?B|Q?encoded?= at position at of text: its length, or 0.
std::size_t EncodedWordLength(std::string_view text, std::size_t at, TForwardFinder& closes,
                              TForwardFinder& blanks, std::optional<std::string>& decoded) {
  if (text.substr(at, 2) != "=?") return 0;
  // A '?' is found before the next word's "=?" at the latest, so these searches never overlap.
  std::size_t charsetEnd = text.find('?', at + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
      text[charsetEnd + 2] != '?') {
    return 0;
  }
  char encoding = AsciiLower(text[charsetEnd + 1]);
  std::size_t textStart = charsetEnd + 3;
  std::size_t end = closes.At(textStart);
  if ((encoding != 'b' && encoding != 'q') || end == std::string_view::npos) return 0;
  std::string_view charset = text.substr(at + 2, charsetEnd - at - 2);
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
  if (charset.empty() || blanks.At(textStart) < end) return 0;
  std::string_view encoded = text.substr(textStart, end - textStart);
  std::string bytes;
  if (encoding == 'b') {
    TBase64Decoder decoder;
    auto sink = [&bytes](const char* data, std::size_t count) { bytes.append(data, count); };
    if (decoder.Feed(encoded, sink)) decoder.End(sink);
  } else {
    bytes = DecodeQ(encoded);
  }
  decoded = DeclaredToUtf8(bytes, charset);
  return end + 2 - at;
}

}  // namespace

std::optional<std::string> DecodeHeaderText(std::string_view text) {
  std::string result;
  std::string raw;  // raw bytes waiting since the last encoded word
  bool afterWord = false;
  auto flushRaw = [&](bool beforeWord) -> bool {
    if (beforeWord && afterWord && TrimBlanks(raw).empty()) {
      raw.clear();
      return true;
    }
    std::optional<std::string> converted = UndeclaredToUtf8(raw);
    if (!converted) return false;
    result += *converted;
    raw.clear();
    return true;
  };
  TForwardFinder closes(text, "?=", false);
  TForwardFinder blanks(text, " \t", true);
  std::size_t at = 0;
  while (at < text.size()) {
    std::optional<std::string> decoded;
    if (std::size_t length = EncodedWordLength(text, at, closes, blanks, decoded)) {
      if (!decoded || !flushRaw(true)) return std::nullopt;
      result += *decoded;
      afterWord = true;
      at += length;
      continue;
    }
    raw.push_back(text[at]);
    ++at;
  }
  if (!flushRaw(false)) return std::nullopt;
  return result;
}

std::optional<std::string> ParameterValue(std::string_view fieldValue, std::string_view name) {
  std::vector<Parameter> parameters = SplitParameters(fieldValue);
  if (std::optional<std::string> extended = Rfc2231Value(parameters, name)) return extended;
  for (const Parameter& parameter : parameters) {
    if (EqualsNoCase(parameter.Name, name)) {
      return NonEmpty(DecodeHeaderText(parameter.Value));
    }
  }
  return std::nullopt;
}

std::string DeclaredNameFromFields(std::optional<std::string_view> contentDisposition,
                                   std::optional<std::string_view> contentType) {
  if (contentDisposition) {
    if (auto name = ParameterValue(*contentDisposition, "filename")) return *name;
  }
  if (contentType) {
    if (auto name = ParameterValue(*contentType, "name")) return *name;
  }
  return std::string();
}
