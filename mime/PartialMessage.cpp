// SPDX-License-Identifier: MIT
#include "PartialMessage.h"

#include <algorithm>
#include <charconv>

#include "NameDecoding.h"

namespace {

// A message split at the empty line after its header: header (with that line's line end
// left out) and body.
struct TSplit {
  std::string_view Header;
  std::string_view Body;
};

TSplit Split(std::string_view message) {
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t end = message.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::size_t next = end + 1;
    const std::size_t length = end - at - (end > at && message[end - 1] == '\r' ? 1 : 0);
    if (length == 0) return {message.substr(0, at), message.substr(next)};
    at = next;
  }
  // No empty line: a message of a header alone.
  return {message, std::string_view()};
}

// Calls onField with each field of header, folded lines and their line ends included.
template <class F>
void ForEachField(std::string_view header, F onField) {
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < header.size()) {
    const std::size_t end = header.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? header.size() : end + 1;
    if (at > start && header[at] != ' ' && header[at] != '\t') {
      onField(header.substr(start, at - start));
      start = at;
    }
    at = next;
  }
  if (start < header.size()) onField(header.substr(start));
}

std::string LowerName(std::string_view field) {
  std::string name(TrimBlanks(field.substr(0, field.find(':'))));
  std::transform(name.begin(), name.end(), name.begin(), AsciiLower);
  return name;
}

// The fields a piece's own header gives way to those of the header at the start of the first
// piece's body for.
bool FromInnerHeader(std::string_view name) {
  return name.substr(0, 8) == "content-" || name == "subject" || name == "message-id" ||
         name == "encrypted" || name == "mime-version";
}

// The value of parameter name in a Content-Type value's parameters (after the media type),
// unquoted; nullopt when absent.
std::optional<std::string> Parameter(std::string_view parameters, std::string_view name) {
  std::size_t at = 0;
  while (at < parameters.size()) {
    while (at < parameters.size() &&
           (parameters[at] == ';' || parameters[at] == ' ' || parameters[at] == '\t' ||
            parameters[at] == '\r' || parameters[at] == '\n')) {
      ++at;
    }
    const std::size_t equals = parameters.find('=', at);
    if (equals == std::string_view::npos) return std::nullopt;
    std::string key(TrimBlanks(parameters.substr(at, equals - at)));
    std::transform(key.begin(), key.end(), key.begin(), AsciiLower);
    std::size_t valueAt = equals + 1;
    while (valueAt < parameters.size() &&
           (parameters[valueAt] == ' ' || parameters[valueAt] == '\t')) {
      ++valueAt;
    }
    std::string value;
    if (valueAt < parameters.size() && parameters[valueAt] == '"') {
      std::size_t i = valueAt + 1;
      for (; i < parameters.size() && parameters[i] != '"'; ++i) {
        if (parameters[i] == '\\' && i + 1 < parameters.size()) ++i;
        value.push_back(parameters[i]);
      }
      at = i + 1;
    } else {
      const std::size_t end = std::min(parameters.find(';', valueAt), parameters.size());
      value.assign(TrimBlanks(parameters.substr(valueAt, end - valueAt)));
      at = end;
    }
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<int> Number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TPartialPiece> ReadPartialPiece(std::string_view message) {
  std::optional<std::string> contentType;
  ForEachField(Split(message).Header, [&contentType](std::string_view field) {
    if (!contentType && LowerName(field) == "content-type") {
      std::string value;
      for (char c : field.substr(field.find(':') + 1)) {
        if (c != '\r' && c != '\n') value.push_back(c);
      }
      contentType = std::move(value);
    }
  });
  if (!contentType) return std::nullopt;
  const std::string_view value = *contentType;
  const std::size_t semicolon = std::min(value.find(';'), value.size());
  std::string mediaType(TrimBlanks(value.substr(0, semicolon)));
  std::transform(mediaType.begin(), mediaType.end(), mediaType.begin(), AsciiLower);
  if (mediaType != "message/partial") return std::nullopt;
  const std::string_view parameters = value.substr(semicolon);
  TPartialPiece piece;
  const std::optional<std::string> id = Parameter(parameters, "id");
  const std::optional<int> number = Number(Parameter(parameters, "number"));
  if (!id || id->empty() || !number || *number < 1) return std::nullopt;
  piece.Id = *id;
  piece.Number = *number;
  piece.Total = std::max(0, Number(Parameter(parameters, "total")).value_or(0));
  return piece;
}

std::string JoinPartialMessage(const std::vector<std::string_view>& pieces) {
  if (pieces.empty()) return std::string();
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string joined;
  joined.reserve(size);
  const TSplit first = Split(pieces.front());
  const TSplit inner = Split(first.Body);
  // The line end the first piece's header uses, for the empty line after the new header.
  const std::string_view lineEnd =
      first.Header.size() >= 2 && first.Header.substr(first.Header.size() - 2) == "\r\n" ? "\r\n"
                                                                                         : "\n";
  const auto add = [&joined, lineEnd](std::string_view field) {
    joined.append(field);
    if (field.back() != '\n') joined.append(lineEnd);
  };
  ForEachField(first.Header, [&add](std::string_view field) {
    if (!FromInnerHeader(LowerName(field))) add(field);
  });
  ForEachField(inner.Header, [&add](std::string_view field) {
    if (FromInnerHeader(LowerName(field))) add(field);
  });
  joined.append(lineEnd);
  joined.append(inner.Body);
  for (std::size_t i = 1; i < pieces.size(); ++i) joined.append(Split(pieces[i]).Body);
  return joined;
}
