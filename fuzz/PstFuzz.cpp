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
#include "StoredAttachmentChecks.h"

// Debian's libpff (20180714) loses the column definitions of a table it gives up on, a few
// dozen bytes each: its own leak, left out of LeakSanitizer's report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpff_column_definition_initialize\n";
}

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
    Check(message->Label().starts_with(":/") && IsValidUtf8(message->Label()));
    message->ReadAttachments(
        [&](const TStoredAttachment& attachment) {
          Check(attachment.Data.size() <= size);
          CheckAttachment(attachment);
        },
        onNote);
  }
  return 0;
}
