// SPDX-License-Identifier: MIT
// The 7-Zip header reader out of any bytes: no crash, nothing beyond its caps, and an archive
// with its members marked regular reads back as the same members, those with data regular.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "SevenZipSizes.h"

namespace {

// Names the property that failed before stopping, so that a finding says what it broke.
void Check(bool condition, const char* property) {
  if (condition) return;
  std::fprintf(stderr, "SevenZipFuzz: %s\n", property);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const TSevenZipHeader header = ReadSevenZipHeader(bytes);
  if (header.Status != TSevenZipHeader::TStatus::Read) return 0;
  Check(header.Entries.size() <= kMaxSevenZipEntries,
        "header.Entries.size() <= kMaxSevenZipEntries");
  Check(header.Header.size() <= kMaxSevenZipHeaderBytes,
        "header.Header.size() <= kMaxSevenZipHeaderBytes");
  Check(header.Start <= bytes.size(), "header.Start <= bytes.size()");
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < header.Entries.size(); ++i) {
    const TSevenZipEntry& entry = header.Entries[i];
    if (!entry.HasAttributes) continue;
    Check(entry.AttributeOffset + 4 <= header.Header.size(),
          "entry.AttributeOffset + 4 <= header.Header.size()");
    marked.push_back(i);
  }
  const std::string rewritten = WithRegularEntries(bytes, header, marked);
  const TSevenZipHeader again = ReadSevenZipHeader(rewritten);
  Check(again.Status == TSevenZipHeader::TStatus::Read,
        "again.Status == TSevenZipHeader::TStatus::Read");
  Check(again.Entries.size() == header.Entries.size(),
        "again.Entries.size() == header.Entries.size()");
  for (std::size_t i = 0; i < again.Entries.size(); ++i) {
    Check(again.Entries[i].Path == header.Entries[i].Path,
          "again.Entries[i].Path == header.Entries[i].Path");
    Check(again.Entries[i].Size == header.Entries[i].Size,
          "again.Entries[i].Size == header.Entries[i].Size");
    // An entry without data is a folder by having none, whatever its attributes say.
    if (header.Entries[i].HasAttributes && header.Entries[i].Size > 0) {
      Check(again.Entries[i].Kind == TSevenZipKind::Regular, "a marked entry reads as regular");
    }
  }
  return 0;
}
