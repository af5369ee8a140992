// SPDX-License-Identifier: MIT
#include "CodePages.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

void AppendCodePoint(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view WithoutTrailingNulls(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return bytes;
}

// The names iconv knows for the Windows code pages that are not simply "CP" and the number.
std::string IconvName(std::uint32_t codePage) {
  switch (codePage) {
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
    case 51932:
      return "EUC-JP";
    case 50220:
    case 50221:
    case 50222:
      return "ISO-2022-JP";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 10000:
      return "MACINTOSH";
    case 65001:
      return "UTF-8";
    default:
      break;
  }
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  if (codePage == 28603) return "ISO-8859-13";
  if (codePage == 28605) return "ISO-8859-15";
  return "CP" + std::to_string(codePage);
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto unitAt = [&bytes](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  std::size_t end = bytes.size() & ~std::size_t{1};
  while (end >= 2 && unitAt(end - 2) == 0) end -= 2;
  for (std::size_t i = 0; i < end; i += 2) {
    const std::uint32_t unit = unitAt(i);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 2 < end) {
      const std::uint32_t low = unitAt(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000)
      out += Replacement;
    else
      AppendCodePoint(out, unit);
  }
  if (bytes.size() % 2 != 0) out += Replacement;
  return out;
}

std::string CodePageToUtf8(std::string_view bytes, std::uint32_t codePage) {
  bytes = WithoutTrailingNulls(bytes);
  std::string out;
  if (bytes.empty()) return out;
  iconv_t converter = iconv_open("UTF-8", IconvName(codePage).c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) converter = iconv_open("UTF-8", "CP1252");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    for (char c : bytes)
      out += (static_cast<unsigned char>(c) < 0x80) ? std::string(1, c) : std::string(Replacement);
    return out;
  }
  // Each input byte makes at most four bytes of UTF-8, or three for U+FFFD.
  std::string buffer(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* outStart = buffer.data();
    char* outPtr = outStart;
    std::size_t outLeft = buffer.size();
    const std::size_t result = iconv(converter, &in, &inLeft, &outPtr, &outLeft);
    out.append(outStart, static_cast<std::size_t>(outPtr - outStart));
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An invalid or incomplete sequence: one byte of it becomes U+FFFD, and the rest is read
    // afresh.
    out += Replacement;
    ++in;
    --inLeft;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
  }
  char* outPtr = buffer.data();
  std::size_t outLeft = buffer.size();
  iconv(converter, nullptr, nullptr, &outPtr, &outLeft);
  out.append(buffer.data(), static_cast<std::size_t>(outPtr - buffer.data()));
  iconv_close(converter);
  return out;
}
