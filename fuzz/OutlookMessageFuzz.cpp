// SPDX-License-Identifier: MIT
// An Outlook message file through the reader (libolecf underneath, opened over the input in
// memory): every attachment's data is no larger than the input, names and media types are
// UTF-8, positions are "N" or "N/M/...", and IsOutlookMessage agrees with what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OutlookMessage.h"

// Debian's libolecf (20181231) loses, on its own, the 512-byte sector it reads when a file's
// short sector table cannot be read, and the directory entries it read of a directory it then
// gives up on: once per such file, a few KB at most.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libolecf_io_handle_read_ssat\n"
         "leak:libolecf_directory_entry_initialize\n"
         "leak:libolecf_directory_entry_read_data\n";
}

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
  ReadOutlookMessage(
      bytes,
      [&](const TStoredAttachment& attachment) {
        ++attachments;
        Check(attachment.Data.size() <= size);
        Check(IsUtf8(attachment.Name) && IsUtf8(attachment.MediaType));
        Check(IsPosition(attachment.Where));
      },
      [](const std::string& note) { Check(!note.empty()); });
  if (attachments > 0) Check(IsOutlookMessage(bytes));
  return 0;
}
