// SPDX-License-Identifier: MIT
// A TNEF stream through the reader: every attachment's data lies within the input, names and
// media types are UTF-8, positions are "N" or "N/M/...", and no more attachments come than
// the input could describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TnefReader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

bool IsPosition(std::string_view where) {
  if (where.empty() || where.front() == '/' || where.back() == '/') return false;
  for (char c : where)
    if (c != '/' && (c < '0' || c > '9')) return false;
  return where.find("//") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t attachments = 0;
  ReadTnef(
      bytes,
      [&](const TStoredAttachment& attachment) {
        ++attachments;
        Check(attachment.Data.empty() ||
              (attachment.Data.data() >= bytes.data() &&
               attachment.Data.data() + attachment.Data.size() <= bytes.data() + bytes.size()));
        Check(IsUtf8(attachment.Name) && IsUtf8(attachment.MediaType));
        Check(IsPosition(attachment.Where));
      },
      [](const std::string& note) { Check(!note.empty()); });
  Check(attachments <= size / 11);
  return 0;
}
