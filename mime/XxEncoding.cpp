// SPDX-License-Identifier: MIT
#include "XxEncoding.h"

#include <array>
#include <string>

namespace {

constexpr std::string_view kAlphabet =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

constexpr int kNotInAlphabet = -1;

constexpr std::array<signed char, 256> MakeValues() {
  std::array<signed char, 256> values{};
  for (auto& value : values) value = kNotInAlphabet;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return values;
}

constexpr std::array<signed char, 256> kValues = MakeValues();

int XxValue(char c) { return kValues[static_cast<unsigned char>(c)]; }

// The characters of line that carry count bytes, its length character not counted.
std::size_t EncodedLength(std::size_t count) { return (count + 2) / 3 * 4; }

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::uint64_t DecodeXxLines(std::string_view lines,
                            const std::function<void(const char*, std::size_t)>& sink) {
  std::uint64_t total = 0;
  std::string out;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? lines.size() : end + 1;
    const std::string_view line = WithoutLineEnd(lines.substr(at, next - at));
    at = next;
    if (line.empty()) continue;
    const int count = XxValue(line[0]);
    if (count == 0) break;
    if (count < 0) continue;
    out.clear();
    for (std::size_t group = 1; group < line.size() && out.size() < static_cast<std::size_t>(count);
         group += 4) {
      unsigned value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        const int digit = group + i < line.size() ? XxValue(line[group + i]) : 0;
        value = value << 6 | static_cast<unsigned>(digit < 0 ? 0 : digit);
      }
      for (int shift = 16; shift >= 0 && out.size() < static_cast<std::size_t>(count); shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
      }
    }
    if (!out.empty()) {
      sink(out.data(), out.size());
      total += out.size();
    }
  }
  return total;
}

bool LooksXxEncoded(std::string_view lines) {
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? lines.size() : end + 1;
    const std::string_view line = WithoutLineEnd(lines.substr(at, next - at));
    at = next;
    if (line.empty()) continue;
    for (char c : line) {
      if (XxValue(c) == kNotInAlphabet) return false;
      if (c >= 'a' && c <= 'z') return true;
    }
    const int xxCount = XxValue(line[0]);
    const int uuCount = (line[0] - ' ') & 0x3F;
    const std::size_t data = line.size() - 1;
    const bool xxFits = xxCount > 0 && data >= EncodedLength(static_cast<std::size_t>(xxCount)) &&
                        data < EncodedLength(static_cast<std::size_t>(xxCount)) + 4;
    const bool uuFits = uuCount > 0 && data >= EncodedLength(static_cast<std::size_t>(uuCount)) &&
                        data < EncodedLength(static_cast<std::size_t>(uuCount)) + 4;
    if (xxFits != uuFits) return xxFits;
    // A line of a zero length ("+" in xx, "`" or " " in uu) ends the data.
    if (xxCount == 0) return true;
  }
  return false;
}
