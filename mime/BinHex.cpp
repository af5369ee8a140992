// SPDX-License-Identifier: MIT
#include "BinHex.h"

#include <array>

#include "Messages.h"

namespace {

constexpr std::string_view kAlphabet =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
static_assert(kAlphabet.size() == 64);

constexpr int kSkip = -1;     // line ends and blanks between the characters
constexpr int kInvalid = -2;  // anything else

constexpr std::array<signed char, 256> MakeValues() {
  std::array<signed char, 256> values{};
  for (auto& value : values) value = kInvalid;
  for (unsigned char c : {'\r', '\n', ' ', '\t'}) values[c] = kSkip;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return values;
}

constexpr std::array<signed char, 256> kValues = MakeValues();

constexpr std::string_view kIntro = "(This file must be converted";

constexpr std::uint8_t kRunMarker = 0x90;

// The bytes of encoded after the 6-bit decoding and the run-length expansion, pulled one at
// a time.
class TByteSource {
 public:
  explicit TByteSource(std::string_view encoded) : FEncoded(encoded) {}

  // The next byte into byte; false at the end of the characters or at one outside the
  // alphabet (then Invalid() says so).
  bool Next(std::uint8_t& byte) {
    if (FRepeat > 0) {
      --FRepeat;
      byte = FLast;
      return true;
    }
    std::uint8_t raw;
    if (!NextRaw(raw)) return false;
    if (raw != kRunMarker) {
      FLast = raw;
      byte = raw;
      return true;
    }
    std::uint8_t count;
    if (!NextRaw(count)) return false;
    if (count == 0) {
      FLast = kRunMarker;
      byte = kRunMarker;
      return true;
    }
    // The byte before counts as the first of the run; a run of one repeats nothing.
    if (count == 1) return Next(byte);
    FRepeat = count - 2;
    byte = FLast;
    return true;
  }

  bool Invalid() const { return FInvalid; }

 private:
  std::string_view FEncoded;
  std::size_t FAt = 0;
  unsigned FBits = 0;
  int FBitCount = 0;
  std::uint8_t FLast = 0;
  int FRepeat = 0;
  bool FInvalid = false;

  bool NextRaw(std::uint8_t& byte) {
    while (FBitCount < 8) {
      if (FAt >= FEncoded.size()) return false;
      const int value = kValues[static_cast<unsigned char>(FEncoded[FAt++])];
      if (value == kSkip) continue;
      if (value == kInvalid) {
        FInvalid = true;
        FAt = FEncoded.size();
        return false;
      }
      FBits = (FBits << 6 | static_cast<unsigned>(value)) & 0xFFFF;
      FBitCount += 6;
    }
    FBitCount -= 8;
    byte = static_cast<std::uint8_t>(FBits >> FBitCount);
    return true;
  }
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::uint16_t BinHexCrc(std::uint16_t crc, std::string_view bytes) {
  for (char c : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

void FindBinHex(std::string_view text, bool introRequired,
                const std::function<void(std::string_view encoded)>& onBlock) {
  bool introSeen = !introRequired;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, next - at);
    if (StartsWith(line, kIntro)) {
      introSeen = true;
    } else if (introSeen && StartsWith(line, ":")) {
      const std::size_t close = text.find(':', at + 1);
      const std::size_t stop = close == std::string_view::npos ? text.size() : close;
      onBlock(text.substr(at + 1, stop - at - 1));
      if (close == std::string_view::npos) return;
      introSeen = !introRequired;
      const std::size_t afterClose = text.find('\n', close);
      at = afterClose == std::string_view::npos ? text.size() : afterClose + 1;
      continue;
    }
    at = next;
  }
}

TBinHexFile ReadBinHex(std::string_view encoded,
                       const std::function<void(const char*, std::size_t)>* sink) {
  TBinHexFile file;
  TByteSource source(encoded);
  std::string header;
  // where: the text of the whole error, a translated one.
  const auto truncated = [&](const char* where) {
    file.Error = source.Invalid() ? _("it holds a character outside BinHex's alphabet") : where;
    return file;
  };
  std::uint8_t byte;
  if (!source.Next(byte)) return truncated(_("it ends before its header does"));
  header.push_back(static_cast<char>(byte));
  // Name length, name, a zero byte, type, creator, flags (2), data length, resource length.
  const std::size_t headerLength = 1 + byte + 1 + 4 + 4 + 2 + 4 + 4;
  while (header.size() < headerLength + 2) {
    if (!source.Next(byte)) return truncated(_("it ends before its header does"));
    header.push_back(static_cast<char>(byte));
  }
  const auto number = [&header](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(header[at + i]);
    return value;
  };
  const std::size_t nameLength = static_cast<unsigned char>(header[0]);
  file.Name = header.substr(1, nameLength);
  file.Type = header.substr(nameLength + 2, 4);
  file.Creator = header.substr(nameLength + 6, 4);
  file.DataLength = number(nameLength + 12, 4);
  if (BinHexCrc(0, std::string_view(header).substr(0, headerLength)) != number(headerLength, 2)) {
    file.Error = _("its header's CRC does not match");
    return file;
  }
  std::uint16_t crc = 0;
  std::array<char, 4096> buffer;
  std::size_t filled = 0;
  for (std::uint32_t i = 0; i < file.DataLength; ++i) {
    if (!source.Next(byte)) return truncated(_("it ends before its data fork does"));
    buffer[filled++] = static_cast<char>(byte);
    if (filled == buffer.size() || i + 1 == file.DataLength) {
      const std::string_view piece(buffer.data(), filled);
      crc = BinHexCrc(crc, piece);
      if (sink != nullptr) (*sink)(piece.data(), piece.size());
      filled = 0;
    }
  }
  std::uint8_t high;
  std::uint8_t low;
  if (!source.Next(high) || !source.Next(low))
    return truncated(_("it ends before its data fork's CRC"));
  if (crc != (high << 8 | low)) file.Error = _("the data fork's CRC does not match");
  return file;
}
