// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "MimeReader.h"

namespace tonbrix_mime_test {

// A MIDI file's bytes: a header chunk, one empty track, then every byte value, so that a
// decoding that loses or changes any byte shows.
inline std::string MidiBytes() {
  using namespace std::string_literals;
  std::string bytes = "MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x04\0\xFF\x2F\0"s;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\r\n\n\r=.\n.";
  return bytes;
}

inline std::string RmidBytes() {
  using namespace std::string_literals;
  return "RIFF\x20\0\0\0RMIDdata\x14\0\0\0"s + MidiBytes();
}

// Base64 with lines of width characters (0: one line), ended by "\n" each.
inline std::string Base64(std::string_view bytes, std::size_t width = 76) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    text += alphabet[(value >> 18) & 63];
    text += alphabet[(value >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(value >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[value & 63] : '=';
  }
  if (width == 0) return text + "\n";
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += width) lines += text.substr(i, width) + "\n";
  return lines;
}

// Quoted-printable: every byte outside printable ASCII, and "=", as =XX; soft line breaks.
inline std::string QuotedPrintable(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  std::size_t column = 0;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    std::string piece;
    if (byte >= 33 && byte <= 126 && byte != '=') {
      piece = std::string(1, c);
    } else {
      piece = {'=', hex[byte >> 4], hex[byte & 15]};
    }
    if (column + piece.size() > 72) {
      text += "=\n";
      column = 0;
    }
    text += piece;
    column += piece.size();
  }
  return text + "\n";
}

// A uuencoded block: begin line, lines of 45 bytes, the zero-length line and "end".
inline std::string Uuencode(std::string_view bytes, std::string_view name,
                            std::string_view lineEnd = "\n") {
  auto character = [](unsigned value) { return static_cast<char>(value == 0 ? '`' : value + 32); };
  std::string text = "begin 644 " + std::string(name) + std::string(lineEnd);
  for (std::size_t i = 0; i < bytes.size(); i += 45) {
    std::string_view line = bytes.substr(i, 45);
    text += character(static_cast<unsigned>(line.size()));
    for (std::size_t j = 0; j < line.size(); j += 3) {
      unsigned value = static_cast<unsigned char>(line[j]) << 16;
      if (j + 1 < line.size()) value |= static_cast<unsigned char>(line[j + 1]) << 8;
      if (j + 2 < line.size()) value |= static_cast<unsigned char>(line[j + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) text += character((value >> shift) & 63);
    }
    text += lineEnd;
  }
  return text + "`" + std::string(lineEnd) + "end" + std::string(lineEnd);
}

struct TFound {
  std::string Name;
  std::string MediaType;
  std::string Bytes;
  std::uint64_t Reported = 0;  // what Decode returned
};

inline std::vector<TFound> FindAll(std::string_view mail) {
  std::vector<TFound> found;
  FindMimeMidiParts(mail, [&found](const TMidiAttachment& part) {
    TFound one{part.Name, part.MediaType, {}, 0};
    one.Reported = part.Decode(
        [&one](const char* bytes, std::size_t count) { one.Bytes.append(bytes, count); });
    found.push_back(std::move(one));
  });
  return found;
}

// Seconds that work(size) takes, the fastest of a few runs for small sizes.
inline double Seconds(const std::function<void(std::size_t)>& work, std::size_t size,
                      int runs = 1) {
  double fastest = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work(size);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run == 0 || seconds < fastest) fastest = seconds;
  }
  return fastest;
}

// Above this a sixteenfold input took superlinear time (the square would give 256); below it,
// linear with room for caches that hold the small input and not the large one, and for a
// shared machine's noise.
inline constexpr double kLinearGrowthLimit = 128;

// Work at sixteen times a size done this fast is linear enough whatever the ratio says:
// the small run's time is then mostly noise.
inline constexpr double kTooFastToMatter = 1.0;

// Checks that work(16 size) takes about sixteen times as long as work(size), not the 256
// times of a square: comparing two runs of one build keeps the check the same with or
// without sanitizers. Returns the ratio, for the report.
inline double ExpectLinearGrowth(const std::function<void(std::size_t)>& work, std::size_t size) {
  work(size);  // warms caches and the allocator
  const double small = Seconds(work, size, 3);
  const double large = Seconds(work, size * 16);
  const double ratio = large / std::max(small, 1e-6);
  EXPECT_TRUE(ratio < kLinearGrowthLimit || large < kTooFastToMatter)
      << "sixteenfold input: " << small << " s grew to " << large << " s (" << ratio << "x)";
  return ratio;
}

// Whether this build runs under AddressSanitizer, whose realloc always moves a block: GMime
// grows its header buffers a piece at a time, which the C library's realloc mostly does in
// place, so GMime's time on long or many-lined headers only grows with the square here.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tonbrix_mime_test
