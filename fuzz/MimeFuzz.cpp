// SPDX-License-Identifier: MIT
// A whole mail through the standard reading: every part it yields decodes, more than once,
// to the same bytes, no more of them than the mail holds; names are UTF-8 and media types
// lower-case "type/subtype". The mail is read again with every stretch of Base64 lines of
// two lines or more kept from the parser but its first and last lines, which must find the
// same parts with the same names, types, places and bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// A part as a line: name, type, archive or not, where its Base64 stands, decoded bytes.
std::string Describe(const TMidiAttachment& part, std::string_view mail, const std::string& bytes) {
  const std::string where = part.Base64Content.empty()
                                ? std::string("-")
                                : std::to_string(part.Base64Content.data() - mail.data()) + '+' +
                                      std::to_string(part.Base64Content.size());
  return part.Name + '|' + part.MediaType + '|' + (part.IsArchive ? 'a' : '-') + '|' + where + '|' +
         bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string mail(reinterpret_cast<const char*>(data), size);
  std::size_t parts = 0;
  std::vector<std::string> found;
  TMimeReadOptions everyLine;
  everyLine.PassOverBase64From = 0;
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
        // Decoding never makes more bytes than the mail, nor than a forwarded message in it.
        Check(first.size() <= size);
        std::string second;
        part.Decode(
            [&second](const char* bytes, std::size_t count) { second.append(bytes, count); });
        Check(first == second);
        found.push_back(Describe(part, mail, first));
      },
      everyLine);
  Check(parts <= size);
  TMimeReadOptions passOver;
  passOver.PassOverBase64From = 1;
  std::size_t again = 0;
  FindMimeMidiParts(
      mail,
      [&](const TMidiAttachment& part) {
        std::string bytes;
        part.Decode([&bytes](const char* data, std::size_t count) { bytes.append(data, count); });
        Check(again < found.size() && found[again] == Describe(part, mail, bytes));
        ++again;
      },
      passOver);
  Check(again == found.size());
  return 0;
}
