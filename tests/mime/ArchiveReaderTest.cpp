// SPDX-License-Identifier: MIT
#include "ArchiveReader.h"
#include "MidiRule.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <locale.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct TEntry {
  std::string Path;
  std::string Bytes;
};

la_ssize_t AppendBytes(archive*, void* out, const void* buffer, std::size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Runs the writer under a UTF-8 locale, so that it takes the names given as UTF-8; in the
// C locale it stores them as the bytes they are, as old systems did.
class TWriterLocale {
 public:
  explicit TWriterLocale(bool utf8) {
    static locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    static locale_t cLocale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    FPrevious = uselocale(utf8 ? utf8Locale : cLocale);
  }
  ~TWriterLocale() { uselocale(FPrevious); }

 private:
  locale_t FPrevious;
};

// An archive made with libarchive's writer: format and filters by libarchive's names.
std::string MakeArchive(const std::string& format, const std::vector<std::string>& filters,
                        const std::vector<TEntry>& entries, const std::string& options = "",
                        const char* passphrase = nullptr, bool utf8Names = true) {
  TWriterLocale locale(utf8Names);
  archive* a = archive_write_new();
  auto check = [&](int status, const char* what) {
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      std::string error =
          std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
      archive_write_free(a);
      throw std::runtime_error(error);
    }
  };
  check(archive_write_set_format_by_name(a, format.c_str()), "format");
  for (const std::string& filter : filters)
    check(archive_write_add_filter_by_name(a, filter.c_str()), "filter");
  if (!options.empty()) check(archive_write_set_options(a, options.c_str()), "options");
  if (passphrase != nullptr) check(archive_write_set_passphrase(a, passphrase), "passphrase");
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out;
  check(archive_write_open(a, &out, nullptr, AppendBytes, nullptr), "open");
  for (const TEntry& member : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, member.Path.c_str());
    bool folder = !member.Path.empty() && member.Path.back() == '/';
    archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.Bytes.size()));
    archive_entry_set_mtime(entry, 900000000, 0);
    int status = archive_write_header(a, entry);
    archive_entry_free(entry);
    check(status, "header");
    if (!member.Bytes.empty() && archive_write_data(a, member.Bytes.data(), member.Bytes.size()) !=
                                     static_cast<la_ssize_t>(member.Bytes.size()))
      check(ARCHIVE_FATAL, "data");
  }
  check(archive_write_close(a), "close");
  archive_write_free(a);
  return out;
}

std::string Zip(const std::vector<TEntry>& entries) { return MakeArchive("zip", {}, entries); }

// A small MIDI file: header chunk and one empty track, tagged so that files differ.
std::string Midi(char tag) {
  using namespace std::string_literals;
  return "MThd\0\0\0\x06\0\0\0\x01\0\x60"s + "MTrk\0\0\0\x05"s + tag + "\0\xFF\x2F\0"s;
}

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// CRC-16 as LHA computes it (reflected polynomial 0xA001).
std::uint16_t Crc16(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// An LHA archive with level-0 headers and stored (-lh0-) members, as the DOS and Windows
// archivers of the time wrote them; names are raw bytes (CP932 on Japanese systems).
std::string Lzh(const std::vector<TEntry>& entries) {
  std::string out;
  for (const TEntry& member : entries) {
    std::string header = "-lh0-";
    PutLe(header, member.Bytes.size(), 4);
    PutLe(header, member.Bytes.size(), 4);
    PutLe(header, 0x24AA0000, 4);  // 1998-05-10 00:00 as a DOS time stamp
    header += '\x20';              // archive attribute
    header += '\0';                // level 0
    header += static_cast<char>(member.Path.size());
    header += member.Path;
    PutLe(header, Crc16(member.Bytes), 2);
    unsigned sum = 0;
    for (unsigned char byte : header) sum += byte;
    out += static_cast<char>(header.size());
    out += static_cast<char>(sum & 0xFF);
    out += header;
    out += member.Bytes;
  }
  out += '\0';
  return out;
}

// A ustar header declaring size bytes, with a valid checksum.
std::string TarHeader(const std::string& name, std::uint64_t size) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  header.replace(100, 7, "0000644");
  header.replace(108, 7, "0000000");
  header.replace(116, 7, "0000000");
  char octal[13];
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  header.replace(124, 11, octal);
  header.replace(136, 11, "00000000000");
  header[156] = '0';
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char byte : header) sum += byte;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  header.replace(148, 7, std::string(octal, 6) + '\0');
  return header;
}

struct TGot {
  std::string Path;
  std::string BaseName;
  std::string Container;
  std::string Bytes;
  bool operator==(const TGot&) const = default;
};

void PrintTo(const TGot& got, std::ostream* os) {
  *os << "{" << got.Path << ", " << got.BaseName << ", in '" << got.Container << "', "
      << got.Bytes.size() << " bytes}";
}

struct TResult {
  std::vector<TGot> Members;
  std::vector<std::string> Notes;  // every note, those on MIDI members lost included
  std::vector<std::string> Lost;   // the notes on MIDI members found and not handed on
};

TResult ReadAll(const std::string& bytes, const std::string& name) {
  TResult result;
  ReadArchiveMidiMembers(
      bytes, name,
      [&](const TArchiveMember& member) {
        result.Members.push_back(
            {member.Path, member.BaseName, member.Container, std::string(member.Bytes)});
      },
      [&](const std::string& note) { result.Notes.push_back(note); },
      [&](const std::string& note) {
        result.Notes.push_back(note);
        result.Lost.push_back(note);
      });
  return result;
}

std::string AllNotes(const TResult& result) {
  std::string text;
  for (const std::string& note : result.Notes) text += note + "\n";
  return text;
}

struct TArchiveCase {
  const char* Name;
  std::function<std::string()> Make;
  std::string ArchiveName;
  std::vector<TGot> Expected;
  std::vector<std::string> NoteParts;  // each must appear in a note; empty: no note at all
};

void PrintTo(const TArchiveCase& c, std::ostream* os) { *os << c.Name; }

class ArchiveMembers : public testing::TestWithParam<TArchiveCase> {};

const std::string kSjisSong = "\x8B\xC8.mid";                     // 曲.mid in CP932
const std::string kSjisFolder = "\x89\xB9\x8A\x79/\x8B\xC8.mid";  // 音楽/曲.mid

}  // namespace

TEST_P(ArchiveMembers, YieldsTheMidiMembers) {
  const TArchiveCase& c = GetParam();
  TResult result = ReadAll(c.Make(), c.ArchiveName);
  EXPECT_EQ(result.Members, c.Expected);
  if (c.NoteParts.empty()) {
    EXPECT_TRUE(result.Notes.empty()) << AllNotes(result);
  }
  for (const std::string& part : c.NoteParts)
    EXPECT_NE(AllNotes(result).find(part), std::string::npos)
        << "no note with '" << part << "' in:\n"
        << AllNotes(result);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ArchiveMembers,
    testing::ValuesIn(std::vector<TArchiveCase>{
        {"ZipByNameAndContent",
         [] {
           return Zip({{"songs/", ""},
                       {"songs/a.mid", Midi('a')},
                       {"readme.txt", "not music"},
                       {"B.MIDI", Midi('b')},
                       {"karaoke.Kar", "not even MIDI inside"},
                       {"riff.rmi", Midi('r')},
                       {"noextension", Midi('n')},
                       {"wrapped", std::string("RIFF\x04\0\0\0RMID", 12)},
                       {"standard.smf", "any"},
                       {"empty.mid", ""}});
         },
         "songs.zip",
         {{"songs/a.mid", "a.mid", "", Midi('a')},
          {"B.MIDI", "B.MIDI", "", Midi('b')},
          {"karaoke.Kar", "karaoke.Kar", "", "not even MIDI inside"},
          {"riff.rmi", "riff.rmi", "", Midi('r')},
          {"noextension", "noextension", "", Midi('n')},
          {"wrapped", "wrapped", "", std::string("RIFF\x04\0\0\0RMID", 12)},
          {"standard.smf", "standard.smf", "", "any"},
          {"empty.mid", "empty.mid", "", ""}},
         {}},
        {"ZipStored",
         [] {
           return MakeArchive("zip", {}, {{"a.mid", Midi('a')}}, "zip:compression=store");
         },
         "a.zip",
         {{"a.mid", "a.mid", "", Midi('a')}},
         {}},
        {"Tar",
         [] {
           return MakeArchive("ustar", {}, {{"x/a.mid", Midi('a')}});
         },
         "a.tar",
         {{"x/a.mid", "a.mid", "", Midi('a')}},
         {}},
        {"TarGz",
         [] {
           return MakeArchive("pax", {"gzip"}, {{"a.mid", Midi('a')}, {"b.txt", "b"}});
         },
         "a.tgz",
         {{"a.mid", "a.mid", "", Midi('a')}},
         {}},
        {"TarBz2",
         [] {
           return MakeArchive("gnutar", {"bzip2"}, {{"a.mid", Midi('a')}});
         },
         "a.tar.bz2",
         {{"a.mid", "a.mid", "", Midi('a')}},
         {}},
        {"TarXz",
         [] {
           return MakeArchive("ustar", {"xz"}, {{"a.mid", Midi('a')}});
         },
         "a.tar.xz",
         {{"a.mid", "a.mid", "", Midi('a')}},
         {}},
        {"SevenZip",
         [] {
           return MakeArchive("7zip", {}, {{"曲/a.mid", Midi('a')}, {"b.mid", Midi('b')}});
         },
         "a.7z",
         {{"曲/a.mid", "a.mid", "", Midi('a')}, {"b.mid", "b.mid", "", Midi('b')}},
         {}},
        {"PlainGzTakesTheFileName",
         [] {
           return MakeArchive("raw", {"gzip"}, {{"data", Midi('g')}});
         },
         "Song.MID.GZ",
         {{"Song.MID", "Song.MID", "", Midi('g')}},
         {}},
        {"PlainGzOfTextGivesNothing",
         [] {
           return MakeArchive("raw", {"gzip"}, {{"data", "just text"}});
         },
         "notes.txt.gz",
         {},
         {}},
        {"PlainGzOfMidiByContent",
         [] {
           return MakeArchive("raw", {"gzip"}, {{"data", Midi('g')}});
         },
         "attachment.gz",
         {{"attachment", "attachment", "", Midi('g')}},
         {}},
        {"LzhLevel0",
         [] {
           return Lzh({{"TUNE.MID", Midi('l')}, {"README.TXT", "x"}});
         },
         "tunes.lzh",
         {{"TUNE.MID", "TUNE.MID", "", Midi('l')}},
         {}},
        {"LzhShiftJisName",
         [] {
           return Lzh({{kSjisSong, Midi('l')}});
         },
         "曲.lzh",
         {{"曲.mid", "曲.mid", "", Midi('l')}},
         {}},
        {"LzhShiftJisAfterAsciiNames",
         [] {
           return Lzh({{"A.MID", Midi('a')}, {kSjisSong, Midi('l')}, {"B.MID", Midi('b')}});
         },
         "mixed.lzh",
         {{"A.MID", "A.MID", "", Midi('a')},
          {"曲.mid", "曲.mid", "", Midi('l')},
          {"B.MID", "B.MID", "", Midi('b')}},
         {}},
        {"LzhUtf8Name",
         [] {
           return Lzh({{"曲.mid", Midi('u')}});
         },
         "new.lzh",
         {{"曲.mid", "曲.mid", "", Midi('u')}},
         {}},
        {"ZipShiftJisName",
         [] {
           return MakeArchive("zip", {}, {{kSjisFolder, Midi('s')}}, "", nullptr, false);
         },
         "old.zip",
         {{"音楽/曲.mid", "曲.mid", "", Midi('s')}},
         {}},
        {"ZipUtf8Name",
         [] {
           return MakeArchive("zip", {}, {{"曲.mid", Midi('u')}}, "zip:hdrcharset=UTF-8");
         },
         "new.zip",
         {{"曲.mid", "曲.mid", "", Midi('u')}},
         {}},
        {"HostileNamesComeBackRaw",
         [] {
           return Zip({{"../../x.mid", Midi('x')},
                       {"/etc/y.mid", Midi('y')},
                       {"C:\\Users\\me\\z.mid", Midi('z')}});
         },
         "evil.zip",
         {{"../../x.mid", "x.mid", "", Midi('x')},
          {"/etc/y.mid", "y.mid", "", Midi('y')},
          // libarchive turns a zip's DOS separators into "/" itself.
          {"C:/Users/me/z.mid", "z.mid", "", Midi('z')}},
         {}},
        {"NestedOneLevel",
         [] {
           std::string inner = Zip({{"in/a.mid", Midi('i')}});
           std::string innerTar = MakeArchive("ustar", {"gzip"}, {{"t.mid", Midi('t')}});
           return Zip({{"first.mid", Midi('f')},
                       {"inner.zip", inner},
                       {"unnamed.bin", innerTar},
                       {"last.mid", Midi('l')}});
         },
         "outer.zip",
         {{"first.mid", "first.mid", "", Midi('f')},
          {"in/a.mid", "a.mid", "inner.zip", Midi('i')},
          {"t.mid", "t.mid", "unnamed.bin", Midi('t')},
          {"last.mid", "last.mid", "", Midi('l')}},
         {}},
        {"NestedTwoLevelsStopsAtOne",
         [] {
           std::string deep = Zip({{"deep.mid", Midi('d')}});
           std::string deepTar = MakeArchive("ustar", {"gzip"}, {{"t.mid", Midi('t')}});
           std::string padded =
               MakeArchive("zip", {}, {{"p.mid", Midi('p')}}, "zip:compression=store") +
               std::string(600, '\0');
           std::string inner = Zip({{"deep.zip", deep},
                                    {"a.mid", Midi('a')},
                                    {"unnamed", deepTar},
                                    {"padded", padded}});
           return Zip({{"inner.zip", inner}});
         },
         "outer.zip",
         {{"a.mid", "a.mid", "inner.zip", Midi('a')}},
         {"outer.zip: inner.zip: deep.zip: an archive inside an archive",
          "outer.zip: inner.zip: unnamed: an archive inside an archive",
          "outer.zip: inner.zip: padded: an archive inside an archive"}},
        {"Truncated",
         [] {
           std::string whole =
               MakeArchive("ustar", {"gzip"}, {{"a.mid", std::string(100000, 'a')}});
           return whole.substr(0, whole.size() / 2);
         },
         "cut.tar.gz",
         {},
         {"cut.tar.gz: "}},
        {"TruncatedZip",
         [] {
           std::string whole = Zip({{"a.mid", Midi('a') + std::string(5000, 'x')}});
           return whole.substr(0, 60);
         },
         "cut.zip",
         {},
         {"cut.zip: "}},
        {"CorruptStoredZipSkipsTheMember",
         [] {
           std::string whole =
               MakeArchive("zip", {}, {{"a.mid", Midi('a') + "payload"}, {"b.mid", Midi('b')}},
                           "zip:compression=store");
           std::size_t at = whole.find("payload");
           whole[at] = 'P';
           return whole;
         },
         "bad.zip",
         {{"b.mid", "b.mid", "", Midi('b')}},
         {"bad.zip: a.mid: "}},
        {"CorruptDeflateStopsTheArchive",
         [] {
           std::string text;
           for (int i = 0; i < 2000; ++i) text += std::to_string(i * 7919);
           std::string whole = Zip({{"a.mid", Midi('a') + text}, {"b.mid", Midi('b')}});
           for (std::size_t i = 60; i < 90; ++i) whole[i] = static_cast<char>(whole[i] ^ 0x55);
           return whole;
         },
         "bad.zip",
         {},
         {"bad.zip: a.mid: "}},
        {"EncryptedZip",
         [] {
           return MakeArchive("zip", {}, {{"a.mid", Midi('a')}, {"other", Midi('o')}},
                              "zip:encryption=zipcrypt", "secret");
         },
         "locked.zip",
         {},
         {"locked.zip: a.mid: encrypted, skipped", "1 encrypted member"}},
        {"NotAnArchive",
         [] { return std::string("PK\x03\x04 but nothing more of a zip"); },
         "fake.zip",
         {},
         {"fake.zip: "}},
        {"PlainTextNamedGz", [] { return std::string("hello, world\n"); }, "x.gz", {}, {"x.gz: "}},
        {"Empty", [] { return std::string(); }, "empty.zip", {}, {"empty.zip: "}},
        {"EmptyZip", [] { return Zip({}); }, "nothing.zip", {}, {}},
    }),
    [](const testing::TestParamInfo<TArchiveCase>& info) { return info.param.Name; });

TEST(ArchiveLimits, HighlyCompressibleMemberIsSkippedAndOthersKept) {
  // xz packs 8 MiB of zeros into about a kilobyte: far beyond 1,000 to 1.
  std::string bomb(8 << 20, '\0');
  for (const char* filter : {"xz", "bzip2"}) {
    SCOPED_TRACE(filter);
    std::string archive =
        MakeArchive("ustar", {filter}, {{"tune.mid", Midi('t')}, {"bomb.mid", bomb}});
    ASSERT_LT(archive.size() * kMaxArchiveExpansion, bomb.size());
    TResult result = ReadAll(archive, "bomb.tar");
    EXPECT_EQ(result.Members, (std::vector<TGot>{{"tune.mid", "tune.mid", "", Midi('t')}}));
    EXPECT_NE(AllNotes(result).find("bomb.tar: bomb.mid: expands to more than 1000 times"),
              std::string::npos)
        << AllNotes(result);
  }
}

TEST(ArchiveLimits, PlainCompressedBombStopsWhileReading) {
  // A plain .xz declares no size: the limit holds while the member is being read.
  std::string archive =
      MakeArchive("raw", {"xz"}, {{"data", Midi('z') + std::string(8 << 20, '\0')}});
  TResult result = ReadAll(archive, "bomb.mid.xz");
  EXPECT_TRUE(result.Members.empty());
  EXPECT_NE(AllNotes(result).find("bomb.mid.xz: bomb.mid: expands to more than 1000 times"),
            std::string::npos)
      << AllNotes(result);
}

TEST(ArchiveLimits, ManyMembersTogetherStopAtTheArchiveBudget) {
  // Each member alone is within limits; together they expand far beyond 1,000 times.
  std::vector<TEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back({"m" + std::to_string(i) + ".mid", Midi('m') + std::string(1 << 20, '\0')});
  std::string archive = MakeArchive("ustar", {"xz"}, entries);
  ASSERT_GT(archive.size() * kMaxArchiveExpansion, std::uint64_t{1} << 20);
  ASSERT_LT(archive.size() * kMaxArchiveExpansion, 40ull << 20);
  TResult result = ReadAll(archive, "many.tar.xz");
  EXPECT_GE(result.Members.size(), 1u);
  EXPECT_LT(result.Members.size(), 40u);
  std::uint64_t total = 0;
  for (const TGot& member : result.Members) total += member.Bytes.size();
  EXPECT_LE(total, archive.size() * kMaxArchiveExpansion);
  // Each member past the budget is named; the reading goes on to the last one.
  EXPECT_NE(
      AllNotes(result).find(
          "many.tar.xz: m39.mid: expands to more than 1000 times the archive's size, skipped"),
      std::string::npos)
      << AllNotes(result);
}

TEST(ArchiveLimits, EachZipMemberIsJudgedByItsOwnCompressedBytes) {
  // The random member makes the archive large enough for 32 MiB at 1,000 to 1 overall;
  // ratio.mid alone deflates further than that.
  std::string noise;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 64 * 1024; ++i) {
    seed = seed * 1103515245 + 12345;
    noise += static_cast<char>(seed >> 24);
  }
  std::string archive = Zip({{"noise.bin", noise},
                             {"ratio.mid", Midi('r') + std::string(32 << 20, '\0')},
                             {"melody.mid", Midi('m')}});
  ASSERT_GT(archive.size() * kMaxArchiveExpansion, 32ull << 20);
  TResult result = ReadAll(archive, "ratio.zip");
  EXPECT_EQ(result.Members, (std::vector<TGot>{{"melody.mid", "melody.mid", "", Midi('m')}}));
  EXPECT_EQ(result.Lost,
            (std::vector<std::string>{
                "ratio.zip: ratio.mid: expands to more than 1000 times its compressed size, "
                "skipped"}));
  EXPECT_EQ(result.Notes, result.Lost);
}

TEST(ArchiveLimits, AnOversizeMemberOfAStreamIsPassedOverAndTheRestRead) {
  // 100 MiB of zeros gzip to about 100 KB: both members are past the member limit and,
  // read through, past 1,000 times the archive's size; what follows them is still read.
  std::string zeros(100 << 20, '\0');
  std::string archive = MakeArchive("ustar", {"gzip"},
                                    {{"zeros.bin", zeros},
                                     {"huge.mid", Midi('h') + zeros},
                                     {"melody.mid", Midi('m')},
                                     {"notes.txt", "text"}});
  ASSERT_LT(archive.size() * kMaxArchiveExpansion, 2 * zeros.size());
  TResult result = ReadAll(archive, "big.tar.gz");
  EXPECT_EQ(result.Members, (std::vector<TGot>{{"melody.mid", "melody.mid", "", Midi('m')}}));
  EXPECT_EQ(result.Lost,
            (std::vector<std::string>{"big.tar.gz: huge.mid: larger than 64 MiB, skipped"}));
  EXPECT_EQ(result.Notes, result.Lost);
}

TEST(ArchiveLimits, LostMidiMembersAreToldApartFromOtherNotes) {
  std::string archive =
      MakeArchive("zip", {}, {{"a.mid", Midi('a')}, {"inner.zip", Zip({})}, {"other", Midi('o')}},
                  "zip:encryption=zipcrypt", "secret");
  TResult result = ReadAll(archive, "locked.zip");
  EXPECT_TRUE(result.Members.empty());
  EXPECT_EQ(result.Lost, (std::vector<std::string>{"locked.zip: a.mid: encrypted, skipped"}));
  EXPECT_EQ(result.Notes, (std::vector<std::string>{"locked.zip: a.mid: encrypted, skipped",
                                                    "locked.zip: inner.zip: encrypted, skipped",
                                                    "locked.zip: 1 encrypted member not read"}));
}

TEST(ArchiveLimits, SixtyFourMiBIsTheLargestMember) {
  // Stored: the archive is as large as its member, so only the size limit applies.
  std::string exact = Midi('e');
  exact.resize(kMaxArchiveMemberBytes, 'e');
  std::string archive = MakeArchive("zip", {}, {{"exact.mid", exact}}, "zip:compression=store");
  TResult result = ReadAll(archive, "exact.zip");
  ASSERT_EQ(result.Members.size(), 1u);
  EXPECT_EQ(result.Members[0].Bytes, exact);
  EXPECT_TRUE(result.Notes.empty()) << AllNotes(result);

  exact += 'x';
  archive = MakeArchive("zip", {}, {{"big.mid", exact}, {"small.mid", Midi('s')}},
                        "zip:compression=store");
  result = ReadAll(archive, "big.zip");
  EXPECT_EQ(result.Members, (std::vector<TGot>{{"small.mid", "small.mid", "", Midi('s')}}));
  EXPECT_NE(AllNotes(result).find("big.zip: big.mid: larger than 64 MiB, skipped"),
            std::string::npos)
      << AllNotes(result);
}

TEST(ArchiveLimits, DeclaredHugeSizeIsNeitherAllocatedNorTrusted) {
  // A tar header that claims 8 GiB and then ends: no allocation of the claim, one note.
  std::string archive = TarHeader("huge.mid", (1ull << 33) - 1) + std::string(1024, 'x');
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    std::string bytes = archive;
    if (gzip) bytes = MakeArchive("raw", {"gzip"}, {{"data", archive}});
    TResult result = ReadAll(bytes, "huge.tar");
    EXPECT_TRUE(result.Members.empty());
    EXPECT_NE(AllNotes(result).find("huge.tar: huge.mid: "), std::string::npos) << AllNotes(result);
  }
}

TEST(ArchiveLimits, ANameCutInsideACharacterAfterAFailedAllocationIsNoEnd) {
  // libarchive ends the process ("No memory") when a name it converts stops inside a UTF-8
  // character while errno holds ENOMEM, as a refused allocation earlier leaves it.
  const std::string archive =
      MakeArchive("zip", {}, {{"cut\xE3\x81", "x"}, {"a.mid", Midi('a')}}, "", nullptr, false);
  EXPECT_EXIT(
      {
        errno = ENOMEM;
        TResult result = ReadAll(archive, "cut.zip");
        std::exit(result.Members.size() == 1 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ArchiveLimits, NeverReadsFilesOfThisMachine) {
  // An mtree "archive" names files on disk; it is not a format read here.
  char path[] = "/tmp/tonbrix-mtree-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string secret = Midi('s');
  ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ::close(fd);
  std::string mtree = std::string("#mtree\nx.mid type=file size=27 contents=") + path + "\n";
  TResult result = ReadAll(mtree, "x.tar");
  ::unlink(path);
  EXPECT_TRUE(result.Members.empty());
  EXPECT_FALSE(result.Notes.empty());
}

TEST(ArchiveLimits, HandlersRaisingPropagate) {
  std::string archive = Zip({{"a.mid", Midi('a')}});
  EXPECT_THROW(
      ReadArchiveMidiMembers(archive, "a.zip",
                             [](const TArchiveMember&) { throw std::runtime_error("stop"); }, {}),
      std::runtime_error);
}

struct TSniffCase {
  const char* Name;
  std::string DeclaredName;
  std::string FirstBytes;
  bool Expected;
};

void PrintTo(const TSniffCase& c, std::ostream* os) { *os << c.Name; }

class ArchiveSniff : public testing::TestWithParam<TSniffCase> {};

TEST_P(ArchiveSniff, TellsArchives) {
  EXPECT_EQ(LooksLikeArchive(GetParam().DeclaredName, GetParam().FirstBytes), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(NamesAndMagic, ArchiveSniff,
                         testing::ValuesIn(std::vector<TSniffCase>{
                             {"ZipName", "songs.ZIP", "", true},
                             {"LzhName", "曲.lzh", "", true},
                             {"LhaName", "a.LHA", "", true},
                             {"SevenZipName", "a.7z", "", true},
                             {"TarName", "a.tar", "", true},
                             {"TgzName", "a.TGZ", "", true},
                             {"TarBz2Name", "a.tar.bz2", "", true},
                             {"TarXzName", "a.tar.xz", "", true},
                             {"GzName", "a.mid.gz", "", true},
                             {"MidiName", "a.mid", "MThd", false},
                             {"ZipInName", "zip.txt", "hello", false},
                             {"NoName", "", "", false},
                             {"ZipMagic", "", "PK\x03\x04", true},
                             {"EmptyZipMagic", "", "PK\x05\x06", true},
                             {"SevenZipMagic", "", "7z\xBC\xAF\x27\x1C", true},
                             {"GzipMagic", "", "\x1F\x8B\x08", true},
                             {"Bzip2Magic", "", "BZh9", true},
                             {"NotBzip2", "", "BZhx", false},
                             {"XzMagic", "",
                              std::string("\xFD"
                                          "7zXZ\0",
                                          6),
                              true},
                             {"UstarMagic", "", std::string(257, '\0') + "ustar", true},
                             {"UstarCut", "", std::string(257, '\0') + "usta", false},
                             {"LzhMagic", "", "\x20\x10-lh5-", true},
                             {"LzsMagic", "", "\x20\x10-lzs-", true},
                             {"LzhCut", "", "\x20\x10-lh5", false},
                             {"PlainText", "", "Hello -lh5-", false},
                         }),
                         [](const testing::TestParamInfo<TSniffCase>& info) {
                           return info.param.Name;
                         });

TEST(MidiRule, Names) {
  for (const char* name : {"a.mid", "A.MID", "b.midi", "c.Kar", "d.rmi", ".mid", "e.SMF"})
    EXPECT_TRUE(HasMidiExtension(name)) << name;
  for (const char* name : {"a.mi", "mid", "a.mid.txt", "a.midx", ""})
    EXPECT_FALSE(HasMidiExtension(name)) << name;
}

TEST(ArchiveFixtures, CommittedArchivesGiveTheirMembers) {
  // Small archives kept under tests/data/sources (also the fuzzer's seeds).
  auto read = [](const std::string& name) {
    std::ifstream in(std::string(TONBRIX_TEST_DATA) + "/sources/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> paths;
    ReadArchiveMidiMembers(
        bytes, name,
        [&](const TArchiveMember& member) {
          EXPECT_EQ(member.Bytes.substr(0, 4), "MThd");
          paths.push_back(member.Container + "|" + member.Path);
        },
        [&](const std::string& note) { ADD_FAILURE() << note; });
    return paths;
  };
  EXPECT_EQ(read("songs.zip"),
            (std::vector<std::string>{"|songs/a.mid", "inner.zip|b.mid", "|../up.kar"}));
  EXPECT_EQ(read("songs.tar.gz"), (std::vector<std::string>{"|a.mid", "|noext"}));
  EXPECT_EQ(read("songs.7z"), (std::vector<std::string>{"|曲/a.mid"}));
  EXPECT_EQ(read("song.mid.gz"), (std::vector<std::string>{"|song.mid"}));
  EXPECT_EQ(read("tunes.lzh"), (std::vector<std::string>{"|曲.mid"}));
}
