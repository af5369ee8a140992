// SPDX-License-Identifier: MIT
// A whole mail through the standard reading: every part it yields decodes, more than once,
// to the same bytes, no more of them than the mail holds (BinHex: 96 times); names are UTF-8
// and media types lower-case "type/subtype"; what is skipped is named in UTF-8 and given a
// reason. The header's facts (for a run's records) are UTF-8 on one line, and the MIDI header
// of each part is judged alike from its first bytes or from all of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MessageFacts.h"
#include "MidiRule.h"
#include "MimeReader.h"
#include "NameDecoding.h"
#include "Text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckMediaType(std::string_view mediaType) {
  if (mediaType.empty()) return;
  const std::size_t slash = mediaType.find('/');
  Check(slash != std::string_view::npos && slash > 0 && slash + 1 < mediaType.size());
  for (char c : mediaType) Check(c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string mail(reinterpret_cast<const char*>(data), size);
  std::size_t parts = 0;
  std::size_t skipped = 0;
  const auto onSkip = [&](const TMimeSkip& skip) {
    ++skipped;
    Check(ToUtf8(skip.Name, "UTF-8").has_value());
    Check(!skip.Reason.empty());
  };
  FindMimeMidiParts(
      mail,
      [&](const TMidiAttachment& part) {
        ++parts;
        Check(ToUtf8(part.Name, "UTF-8").has_value());
        CheckMediaType(part.MediaType);
        std::string first;
        const std::uint64_t reported = part.Decode(
            [&first](const char* bytes, std::size_t count) { first.append(bytes, count); });
        Check(reported == first.size());
        // Decoding never makes more bytes than the mail, nor than a forwarded message in it, but
        // for BinHex, whose run-length coding repeats a byte up to 254 times for two bytes (a
        // little less than three letters).
        Check(first.size() <= 96 * static_cast<std::uint64_t>(size));
        std::string second;
        part.Decode(
            [&second](const char* bytes, std::size_t count) { second.append(bytes, count); });
        Check(first == second);
        // A file declared MIDI whose bytes say otherwise is flagged, never one they say is one.
        if (first.substr(0, 4) == "MThd" && part.Container == TContainer::None)
          Check(!part.NotMidiByContent);
        const TMidiHeader header = ReadMidiHeader(first);
        const TMidiHeader fromStart = ReadMidiHeader(first.substr(0, kMidiHeaderBytes));
        Check(header.Valid == fromStart.Valid && header.Format == fromStart.Format &&
              header.Tracks == fromStart.Tracks && header.Division == fromStart.Division);
        Check(header.Valid ? header.Error.empty() : !header.Error.empty());
      },
      {}, onSkip);
  Check(parts + skipped <= size);
  const TMessageFacts facts = ReadMessageFacts(mail);
  Check(ToUtf8(facts.Subject, "UTF-8").has_value());
  Check(facts.Subject.find_first_of("\r\n") == std::string::npos);
  Check(facts.Date.has_value() == !facts.DateText.empty());
  return 0;
}
