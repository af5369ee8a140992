// SPDX-License-Identifier: MIT
// An Outlook store through libpff, opened over the input in memory: every message and every
// attachment it yields can be read to the end, no attachment is larger than the input, names
// and media types are UTF-8 and positions "N" or "N/M/...".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "PstStore.h"

// Debian's libpff (20180714) loses the column definitions of a table it gives up on, a few
// dozen bytes each: its own leak, left out of LeakSanitizer's report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpff_column_definition_initialize\n";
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
  std::string error;
  const auto store = TPstStore::OpenBytes(bytes, error);
  if (store == nullptr) {
    Check(!error.empty());
    return 0;
  }
  const auto onNote = [](const std::string& note) { Check(!note.empty()); };
  while (const auto message = store->Next(onNote)) {
    Check(message->Label().starts_with(":/") && IsUtf8(message->Label()));
    message->ReadAttachments(
        [&](const TStoredAttachment& attachment) {
          Check(attachment.Data.size() <= size);
          Check(IsUtf8(attachment.Name) && IsUtf8(attachment.MediaType));
          Check(IsPosition(attachment.Where));
        },
        onNote);
  }
  return 0;
}
