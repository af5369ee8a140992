// SPDX-License-Identifier: MIT
// Archive members and mbox messages out of any bytes: no crash, every member within the
// size and expansion limits, every message inside the mbox, in order, never longer than it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArchiveReader.h"
#include "MailSources.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The input's length picks the name the archive was declared with, so that archives and
// mboxes serve as seeds unchanged.
constexpr std::string_view kNames[] = {"a.zip",    "a.lzh",    "a.7z", "a.tar.gz",
                                       "a.mid.gz", "a.mid.xz", "x",    ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name = kNames[size % std::size(kNames)];
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::uint64_t limit = kMaxArchiveExpansion * bytes.size();
  std::uint64_t total = 0;
  ReadArchiveMidiMembers(
      bytes, name,
      [&](const TArchiveMember& member) {
        Check(member.Bytes.size() <= kMaxArchiveMemberBytes && member.Bytes.size() <= limit);
        Check(member.BaseName.find_first_of("/\\") == std::string::npos);
        Check(member.Path.size() >= member.BaseName.size());
        total += member.Bytes.size();
      },
      [&](const std::string& note) {
        Check(note.size() > name.size() && note.rfind(name, 0) == 0);
      });
  Check(total <= limit);

  TMboxSplitter splitter(bytes);
  std::vector<TMboxMessage> whole;
  std::uint64_t previousEnd = 0;
  std::size_t number = 0;
  while (std::optional<TMboxMessage> message = splitter.Next()) {
    whole.push_back(*message);
    Check(message->Number == ++number);
    Check(message->Offset >= previousEnd && message->Offset < message->End);
    Check(message->End <= bytes.size());
    std::string_view text = message->Bytes();
    Check(text.size() <= message->End - message->Offset);
    if (!message->Unescaped())
      Check(text.data() >= bytes.data() + message->Offset &&
            text.data() + text.size() <= bytes.data() + message->End);
    previousEnd = message->End;
  }

  // Read as the start of a stream, cut where the input's length says, the bytes give the same
  // first messages and then ask for more.
  std::string_view start = bytes.substr(0, bytes.size() - size % 7 * bytes.size() / 7);
  TMboxSplitter streamed(start, false);
  std::size_t i = 0;
  while (std::optional<TMboxMessage> message = streamed.Next()) {
    Check(i < whole.size() && message->Bytes() == whole[i].Bytes() && message->End == whole[i].End);
    ++i;
  }
  Check(streamed.NeedsMore());
  return 0;
}
