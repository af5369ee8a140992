// SPDX-License-Identifier: MIT
// A whole mail through the standard reading: every part it yields decodes, more than once,
// to the same bytes, no more of them than the mail holds; names are UTF-8 and media types
// lower-case "type/subtype".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MimeReader.h"
#include "NameDecoding.h"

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
  FindMimeMidiParts(mail, [&](const TMidiAttachment& part) {
    ++parts;
    Check(ToUtf8(part.Name, "UTF-8").has_value());
    CheckMediaType(part.MediaType);
    std::string first;
    const std::uint64_t reported = part.Decode(
        [&first](const char* bytes, std::size_t count) { first.append(bytes, count); });
    Check(reported == first.size());
    // Decoding never makes more bytes than the mail, nor than a forwarded message in it.
    Check(first.size() <= size);
    std::string second;
    part.Decode([&second](const char* bytes, std::size_t count) { second.append(bytes, count); });
    Check(first == second);
  });
  Check(parts <= size);
  return 0;
}
