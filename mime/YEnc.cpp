// SPDX-License-Identifier: MIT
#include "YEnc.h"

#include <array>
#include <charconv>

#include "Messages.h"

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = value & 1 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The value of " key=" in a header line, up to the next blank; nullopt when absent. name=
// is not looked for here: it runs to the end of the line.
std::optional<std::string_view> Field(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while ((at = line.find(key, at)) != std::string_view::npos) {
    if (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '\t') &&
        line.substr(at + key.size(), 1) == "=") {
      const std::size_t start = at + key.size() + 1;
      std::size_t end = start;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
      return line.substr(start, end - start);
    }
    at += key.size();
  }
  return std::nullopt;
}

template <class T>
std::optional<T> Number(std::optional<std::string_view> text, int base = 10) {
  if (!text || text->empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value, base);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The name of a =ybegin line: everything after " name=", to the line's end.
std::optional<std::string_view> NameOf(std::string_view line) {
  const std::size_t at = line.find(" name=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(at + 6);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}

}  // namespace

std::uint32_t YEncCrc32(std::uint32_t crc, std::string_view bytes) {
  crc = ~crc;
  for (char c : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void FindYEncBlocks(std::string_view text, const std::function<void(const TYEncBlock&)>& onBlock) {
  enum class TState { Outside, AfterBegin, InData } state = TState::Outside;
  TYEncBlock block;
  std::size_t dataStart = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = TrimLineEnd(text.substr(at, next - at));
    if (state != TState::Outside && StartsWith(line, "=yend")) {
      block.Data = text.substr(dataStart, at - dataStart);
      block.Ended = true;
      block.EndSize = Number<std::uint64_t>(Field(line, "size"));
      block.Crc32 = Number<std::uint32_t>(Field(line, "crc32"), 16);
      block.PartCrc32 = Number<std::uint32_t>(Field(line, "pcrc32"), 16);
      onBlock(block);
      state = TState::Outside;
    } else if (state == TState::AfterBegin && StartsWith(line, "=ypart ")) {
      block.Begin = Number<std::uint64_t>(Field(line, "begin")).value_or(0);
      block.End = Number<std::uint64_t>(Field(line, "end")).value_or(0);
      dataStart = next;
      state = TState::InData;
    } else if (StartsWith(line, "=ybegin ")) {
      // A =ybegin inside a block whose =yend never came: that one ends here, cut short.
      if (state != TState::Outside) {
        block.Data = text.substr(dataStart, at - dataStart);
        onBlock(block);
        state = TState::Outside;
      }
      const auto size = Number<std::uint64_t>(Field(line, "size"));
      const auto name = NameOf(line);
      if (size && name) {
        block = TYEncBlock();
        block.Name = *name;
        block.Size = *size;
        block.Part = Number<int>(Field(line, "part")).value_or(0);
        block.Total = Number<int>(Field(line, "total")).value_or(0);
        dataStart = next;
        state = TState::AfterBegin;
      }
    } else if (state == TState::AfterBegin) {
      state = TState::InData;
    }
    at = next;
  }
  if (state != TState::Outside) {
    block.Data = text.substr(dataStart);
    onBlock(block);
  }
}

std::uint64_t DecodeYEnc(std::string_view data,
                         const std::function<void(const char*, std::size_t)>* sink,
                         std::uint32_t* crc) {
  std::array<char, 4096> buffer;
  std::size_t filled = 0;
  std::uint64_t count = 0;
  std::uint32_t sum = 0;
  const auto flush = [&] {
    const std::string_view piece(buffer.data(), filled);
    if (crc != nullptr) sum = YEncCrc32(sum, piece);
    if (sink != nullptr && filled > 0) (*sink)(piece.data(), piece.size());
    count += filled;
    filled = 0;
  };
  bool escaped = false;
  for (char c : data) {
    if (c == '\r' || c == '\n') continue;
    auto byte = static_cast<unsigned char>(c);
    if (escaped) {
      byte = static_cast<unsigned char>(byte - 64);
      escaped = false;
    } else if (byte == '=') {
      escaped = true;
      continue;
    }
    buffer[filled++] = static_cast<char>(static_cast<unsigned char>(byte - 42));
    if (filled == buffer.size()) flush();
  }
  flush();
  if (crc != nullptr) *crc = sum;
  return count;
}

std::string CheckYEncBlock(const TYEncBlock& block) {
  if (!block.Ended) return _("its =yend line never comes");
  std::uint32_t crc = 0;
  const std::uint64_t count = DecodeYEnc(block.Data, nullptr, &crc);
  std::uint64_t expected = block.Size;
  if (block.Begin > 0) expected = block.End >= block.Begin ? block.End - block.Begin + 1 : 0;
  if (block.EndSize) expected = *block.EndSize;
  if (count != expected) {
    return Fill(_("it holds {1} bytes instead of {2}"),
                {std::to_string(count), std::to_string(expected)});
  }
  if (block.PartCrc32 && *block.PartCrc32 != crc) return _("its CRC-32 does not match");
  if (block.Part == 0 && block.Begin == 0 && block.Crc32 && *block.Crc32 != crc) {
    return _("its CRC-32 does not match");
  }
  return std::string();
}
