// SPDX-License-Identifier: MIT
#include "SevenZipSizes.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArchiveReader.h"

namespace {

using namespace std::string_literals;

std::string Midi(char tag) {
  return "MThd\0\0\0\x06\0\0\0\x01\0\x60"s + "MTrk\0\0\0\x05"s + tag + "\0\xFF\x2F\0"s;
}

struct TMember {
  std::string Path;
  std::string Bytes;  // for a link: its target
  unsigned Type = AE_IFREG;
};

la_ssize_t AppendBytes(archive*, void* out, const void* buffer, std::size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// A 7-Zip archive by libarchive's writer; options such as "7zip:compression=store".
std::string WrittenSevenZip(const std::vector<TMember>& members, const std::string& options) {
  archive* a = archive_write_new();
  std::string out;
  bool ok = archive_write_set_format_7zip(a) == ARCHIVE_OK &&
            (options.empty() || archive_write_set_options(a, options.c_str()) == ARCHIVE_OK) &&
            archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
            archive_write_open(a, &out, nullptr, AppendBytes, nullptr) == ARCHIVE_OK;
  for (const TMember& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, member.Path.c_str());
    archive_entry_set_filetype(entry, member.Type);
    archive_entry_set_perm(entry, 0644);
    if (member.Type == AE_IFLNK) archive_entry_copy_symlink(entry, member.Bytes.c_str());
    if (member.Type == AE_IFREG) archive_entry_set_size(entry, la_int64_t(member.Bytes.size()));
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    if (ok && member.Type == AE_IFREG && !member.Bytes.empty())
      ok = archive_write_data(a, member.Bytes.data(), member.Bytes.size()) ==
           la_ssize_t(member.Bytes.size());
  }
  ok = ok && archive_write_close(a) == ARCHIVE_OK;
  archive_write_free(a);
  if (!ok) throw std::runtime_error("libarchive could not write the 7-Zip archive");
  return out;
}

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// 7-Zip's number: leading one bits of the first byte count the bytes that follow.
std::string Number(std::uint64_t value) {
  unsigned char first = 0, mask = 0x80;
  int i = 0;
  for (; i < 8; ++i) {
    if (value < (1ull << (7 * (i + 1)))) {
      first |= static_cast<unsigned char>(value >> (8 * i));
      break;
    }
    first |= mask;
    mask >>= 1;
  }
  std::string out(1, static_cast<char>(first));
  PutLe(out, value, i);
  return out;
}

std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

// A member of a hand-made archive: what its header declares, whatever the data holds.
struct TDeclared {
  std::string Path;
  std::uint64_t Size;
  std::uint32_t Attributes;  // 0x10 a folder; 0x8000 | mode << 16 a Unix file
};

constexpr std::uint32_t kLink = 0x8000u | (0120777u << 16);
constexpr std::uint32_t kFile = 0x8000u | (0100644u << 16);

// StreamsInfo for one stored (copy) folder of the sizes given, packed as packedSize bytes.
std::string CopyStreams(std::uint64_t packedSize, const std::vector<std::uint64_t>& sizes) {
  std::uint64_t total = 0;
  for (std::uint64_t size : sizes) total += size;
  std::string out = "\x06"s + Number(0) + Number(1) + "\x09" + Number(packedSize) + '\0';
  out += "\x07\x0B"s + Number(1) + '\0' + Number(1) + "\x01\x00"s + "\x0C" + Number(total) + '\0';
  out += "\x08\x0D"s + Number(sizes.size());
  if (sizes.size() > 1) {
    out += '\x09';
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) out += Number(sizes[i]);
  }
  return out + "\0\0"s;
}

// A 7-Zip archive of body (the packed streams) and header after it: the signature header
// points at header, with both checksums right.
std::string Framed(const std::string& body, const std::string& header) {
  std::string start;
  PutLe(start, body.size(), 8);
  PutLe(start, header.size(), 8);
  PutLe(start, Crc32(header), 4);
  std::string out = "7z\xBC\xAF\x27\x1C\x00\x04"s;
  PutLe(out, Crc32(start), 4);
  return out + start + body + header;
}

// An archive whose members, all with data, lie in one stored folder: data is what is held,
// whatever the members declare. encodeHeader stores the header as a packed (copy) stream.
std::string HandMadeSevenZip(const std::vector<TDeclared>& members, const std::string& data,
                             bool encodeHeader = false) {
  std::vector<std::uint64_t> sizes;
  std::string names, attributes;
  for (const TDeclared& member : members) {
    sizes.push_back(member.Size);
    for (char c : member.Path) names += std::string{c, '\0'};
    names += "\0\0"s;
    PutLe(attributes, member.Attributes, 4);
  }
  std::string header = "\x01\x04"s + CopyStreams(data.size(), sizes);
  header += "\x05"s + Number(members.size());
  header += "\x11"s + Number(names.size() + 1) + '\0' + names;
  header += "\x15"s + Number(attributes.size() + 2) + "\x01\x00"s + attributes;
  header += "\0\0"s;
  std::string body = data;
  if (encodeHeader) {
    std::string packed = header;
    body += packed;
    header = "\x17"s + "\x06"s + Number(data.size()) + Number(1) + "\x09" + Number(packed.size()) +
             '\0' + "\x07\x0B"s + Number(1) + '\0' + Number(1) + "\x01\x00"s + "\x0C" +
             Number(packed.size()) + "\0\0"s;
  }
  return Framed(body, header);
}

struct TRead {
  std::vector<std::string> Members;  // path and bytes
  std::vector<std::string> Notes;
  std::vector<std::string> Lost;
};

TRead ReadAll(const std::string& bytes) {
  TRead result;
  ReadArchiveMidiMembers(
      bytes, "songs.7z",
      [&](const TArchiveMember& member) {
        result.Members.push_back(member.Path + "=" + std::string(member.Bytes));
      },
      [&](const std::string& note) { result.Notes.push_back(note); },
      [&](const std::string& note) { result.Lost.push_back(note); });
  return result;
}

struct THostileCase {
  const char* Name;
  std::string (*Make)();
  std::vector<std::string> Members;
  std::vector<std::string> Notes;
  std::vector<std::string> Lost;
};

void PrintTo(const THostileCase& c, std::ostream* os) { *os << c.Name; }

class SevenZipHostile : public testing::TestWithParam<THostileCase> {};

TEST_P(SevenZipHostile, IsPassedOverOrRefusedBeforeLibarchiveReadsIt) {
  const THostileCase& c = GetParam();
  TRead got = ReadAll(c.Make());
  EXPECT_EQ(got.Members, c.Members);
  EXPECT_EQ(got.Notes, c.Notes);
  EXPECT_EQ(got.Lost, c.Lost);
}

std::string LongLink(const std::string& options) {
  return WrittenSevenZip({{"link", std::string(200000, 'a'), AE_IFLNK}, {"melody.mid", Midi('m')}},
                         options);
}

const std::string kLinkNote = "songs.7z: link: a link declaring 1 MiB of data, passed over";
const std::string kOverBudget =
    "the archive declares 3073 MiB, more than the 2 GiB it may expand to";

INSTANTIATE_TEST_SUITE_P(
    LinksFoldersAndSizes, SevenZipHostile,
    testing::ValuesIn(std::vector<THostileCase>{
        {"LongLinkLzma", [] { return LongLink(""); }, {"melody.mid=" + Midi('m')}, {kLinkNote}, {}},
        {"LongLinkLzma2",
         [] { return LongLink("7zip:compression=lzma2"); },
         {"melody.mid=" + Midi('m')},
         {kLinkNote},
         {}},
        {"LongLinkStored",
         [] { return LongLink("7zip:compression=store"); },
         {"melody.mid=" + Midi('m')},
         {kLinkNote},
         {}},
        {"FolderWithData",
         [] {
           return HandMadeSevenZip({{"dir", 100000, 0x10}, {"tune.mid", 27, kFile}},
                                   std::string(100000, '\0') + Midi('t'));
         },
         {"tune.mid=" + Midi('t')},
         {"songs.7z: dir: a folder declaring 1 MiB of data, passed over"},
         {}},
        {"FolderWithDataInEncodedHeader",
         [] {
           return HandMadeSevenZip({{"dir", 100000, 0x10}, {"tune.mid", 27, kFile}},
                                   std::string(100000, '\0') + Midi('t'), true);
         },
         {"tune.mid=" + Midi('t')},
         {"songs.7z: dir: a folder declaring 1 MiB of data, passed over"},
         {}},
        {"LinkDeclaringMoreThanTheBudget",
         [] {
           return HandMadeSevenZip({{"l", 3ull << 30, kLink}, {"tune.mid", 27, kFile}}, "x");
         },
         {},
         {"songs.7z: " + kOverBudget + "; not read"},
         {"songs.7z: tune.mid: not read, " + kOverBudget}},
        {"MembersDeclaringMoreThanTheBudget",
         [] {
           return HandMadeSevenZip(
               {{"a.mid", 27, kFile}, {"big", 3ull << 30, kFile}, {"b.MID", 27, kFile}}, "x", true);
         },
         {},
         {"songs.7z: " + kOverBudget + "; not read"},
         {"songs.7z: a.mid: not read, " + kOverBudget,
          "songs.7z: b.MID: not read, " + kOverBudget}},
    }),
    [](const testing::TestParamInfo<THostileCase>& info) { return info.param.Name; });

TEST(SevenZipHostile, TooManyMembersDeclaredAreNotRead) {
  std::string header = "\x01\x04"s + "\x06"s + Number(0) + Number(1) + "\x09" + Number(1) + '\0' +
                       "\x07\x0B"s + Number(1) + '\0' + Number(1) + "\x01\x00"s + "\x0C" +
                       Number(1) + '\0' + "\x08\x0D"s + Number(kMaxSevenZipEntries + 1) + "\0\0"s +
                       "\0"s;
  std::string archive = Framed("x", header);
  EXPECT_EQ(ReadSevenZipHeader(archive).Status, TSevenZipHeader::TStatus::TooManyEntries);
  TRead got = ReadAll(archive);
  EXPECT_EQ(got.Notes, (std::vector<std::string>{"songs.7z: declares more than 1048576 members; "
                                                 "not read"}));
}

TEST(SevenZipHostile, PackedHeaderLargerThanTheCapIsNotDecoded) {
  std::string header = "\x17"s + "\x06"s + Number(0) + Number(1) + "\x09" + Number(4) + '\0' +
                       "\x07\x0B"s + Number(1) + '\0' + Number(1) + "\x01\x00"s + "\x0C" +
                       Number(kMaxSevenZipHeaderBytes + 1) + "\0\0"s;
  std::string archive = Framed("\x01\x00\x00\x00"s, header);
  EXPECT_EQ(ReadSevenZipHeader(archive).Status, TSevenZipHeader::TStatus::HeaderTooLarge);
  EXPECT_EQ(ReadAll(archive).Notes,
            (std::vector<std::string>{"songs.7z: its header is larger than 64 MiB; not read"}));
}

// What libarchive lists: path, size and type of every member.
std::vector<std::string> LibarchiveListing(const std::string& bytes) {
  std::vector<std::string> listing;
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string kind = archive_entry_filetype(entry) == AE_IFREG   ? "file"
                       : archive_entry_filetype(entry) == AE_IFDIR ? "folder"
                       : archive_entry_filetype(entry) == AE_IFLNK ? "link"
                                                                   : "other";
    std::string size = kind == "link"
                           ? std::to_string(std::string(archive_entry_symlink(entry)).size())
                           : std::to_string(archive_entry_size(entry));
    listing.push_back(std::string(archive_entry_pathname(entry)) + " " + kind + " " + size);
  }
  archive_read_free(a);
  return listing;
}

std::vector<std::string> OurListing(const TSevenZipHeader& header) {
  std::vector<std::string> listing;
  for (const TSevenZipEntry& entry : header.Entries) {
    bool folder = entry.Kind == TSevenZipKind::Directory;
    listing.push_back(entry.Path + (folder ? "/" : "") + " " +
                      (entry.Kind == TSevenZipKind::Regular ? "file"
                       : folder                             ? "folder"
                       : entry.Kind == TSevenZipKind::Link  ? "link"
                                                            : "other") +
                      " " + std::to_string(entry.Size));
  }
  return listing;
}

class SevenZipHeaders : public testing::TestWithParam<const char*> {};

// Every compression libarchive's writer offers: the header read here declares what
// libarchive then reads, or is left unknown when its coder is not LZMA or copy.
TEST_P(SevenZipHeaders, DeclareWhatLibarchiveReads) {
  std::string options = GetParam();
  std::string bytes = WrittenSevenZip({{"songs/a.mid", Midi('a')},
                                       {"folder", "", AE_IFDIR},
                                       {"link", "a.mid", AE_IFLNK},
                                       {"empty.mid", ""},
                                       {"noise.bin", std::string(70000, 'n')}},
                                      options.empty() ? "" : "7zip:compression=" + options);
  TSevenZipHeader header = ReadSevenZipHeader(bytes);
  ASSERT_EQ(header.Status, TSevenZipHeader::TStatus::Read);
  EXPECT_EQ(OurListing(header), LibarchiveListing(bytes));
  EXPECT_EQ(header.UnpackedTotal, 27u + 5 + 70000);
  // Not a byte short of it is read as a header.
  for (std::size_t size = 0; size < bytes.size(); ++size)
    ASSERT_EQ(ReadSevenZipHeader(bytes.substr(0, size)).Status, TSevenZipHeader::TStatus::Unknown)
        << size;
  // Marking the link regular changes nothing else.
  std::vector<std::string> expected = LibarchiveListing(bytes);
  std::size_t link = 0;
  while (link < header.Entries.size() && header.Entries[link].Kind != TSevenZipKind::Link) ++link;
  ASSERT_LT(link, header.Entries.size());
  std::string rewritten = WithRegularEntries(bytes, header, {link});
  expected[link] = "link file 5";
  EXPECT_EQ(LibarchiveListing(rewritten), expected);
  TSevenZipHeader again = ReadSevenZipHeader(rewritten);
  EXPECT_EQ(again.Status, TSevenZipHeader::TStatus::Read);
}

INSTANTIATE_TEST_SUITE_P(Compressions, SevenZipHeaders,
                         testing::Values("", "store", "lzma1", "lzma2", "bzip2", "deflate", "ppmd"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return *info.param ? std::string(info.param) : std::string("lzma");
                         });

TEST(SevenZipHeaders, NormalArchivesAreReadUnchanged) {
  std::string bytes = WrittenSevenZip(
      {{"a.mid", Midi('a')}, {"link", "a.mid", AE_IFLNK}, {"b/c.kar", Midi('c')}}, "");
  TRead got = ReadAll(bytes);
  EXPECT_EQ(got.Members, (std::vector<std::string>{"a.mid=" + Midi('a'), "b/c.kar=" + Midi('c')}));
  EXPECT_TRUE(got.Notes.empty());
  EXPECT_TRUE(got.Lost.empty());
}

}  // namespace
