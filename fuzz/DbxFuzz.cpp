// SPDX-License-Identifier: MIT
// An Outlook Express folder file through the reader: it ends, gives each index once and in
// order, no more text than the file holds, and every message it could not read whole is noted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DbxFile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  std::size_t notes = 0;
  TDbxReader reader(file, [&notes](const std::string& text) {
    Check(!text.empty());
    ++notes;
  });
  std::uint32_t lastIndex = 0;
  std::size_t messages = 0;
  std::size_t incomplete = 0;
  std::size_t given = 0;
  while (std::optional<TDbxMessage> message = reader.Next()) {
    Check(message->Index > lastIndex);
    lastIndex = message->Index;
    // The text of all messages together is no more than the file.
    given += message->Bytes.size();
    Check(given <= size);
    if (!message->Complete) {
      Check(!message->Bytes.empty());
      ++incomplete;
    }
    // Each message takes at least its info object's 12 bytes of the file.
    Check(++messages <= size / 12);
  }
  Check(!reader.Next().has_value());
  Check(notes >= incomplete);
  if (!LooksLikeDbx(file)) Check(messages == 0 && notes == 1);
  return 0;
}
