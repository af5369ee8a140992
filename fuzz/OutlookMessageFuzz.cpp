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
#include "StoredAttachmentChecks.h"

// Debian's libolecf (20181231) loses, on its own, the 512-byte sector it reads when a file's
// short sector table cannot be read, and the directory entries it read of a directory it then
// gives up on: once per such file, a few KB at most.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libolecf_io_handle_read_ssat\n"
         "leak:libolecf_directory_entry_initialize\n"
         "leak:libolecf_directory_entry_read_data\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t attachments = 0;
  ReadOutlookMessage(
      bytes,
      [&](const TStoredAttachment& attachment) {
        ++attachments;
        Check(attachment.Data.size() <= size);
        CheckAttachment(attachment);
      },
      [](const std::string& note) { Check(!note.empty()); });
  if (attachments > 0) Check(IsOutlookMessage(bytes));
  return 0;
}
