// SPDX-License-Identifier: MIT
// A TNEF stream through the reader: every attachment's data lies within the input, names and
// media types are UTF-8, positions are "N" or "N/M/...", and no more attachments come than
// the input could describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "StoredAttachmentChecks.h"
#include "TnefReader.h"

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
        CheckAttachment(attachment);
      },
      [](const std::string& note) { Check(!note.empty()); });
  Check(attachments <= size / 11);
  return 0;
}
