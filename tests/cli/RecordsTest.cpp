// SPDX-License-Identifier: MIT
// What a run records and decides beside the parts themselves: the manifest, the mails' dates
// on the files, files already there, duplicates, filters and the summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "ExtractCommand.h"
#include "MessageFacts.h"
#include "MidiRule.h"
#include "NameTemplate.h"
#include "TestSupport.h"

using tonbrix_test::EncodeBase64;
using tonbrix_test::Mail;
using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace {

// A 22-byte file that ReadMidiHeader takes as format 1, two tracks and division 480 (the 0x01E0
// after the track count), followed by an empty MTrk chunk. The explicit length keeps the zero
// bytes, which would otherwise end the literal at the first one.
const std::string kSong("MThd\0\0\0\6\0\1\0\2\1\xe0MTrk\0\0\0\0", 22);

// Gives lowercase hex SHA-256, the form the manifest's "sha256" field is compared against. Each
// snprintf into the three-byte buffer writes two digits and a terminating zero, so 32 digest bytes
// give 64 characters.
std::string Sha256Of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// A mail of one header and its attachments, each (name, bytes).
std::string MailWith(const std::vector<std::string>& header,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // The given header lines come first, then a multipart/mixed body with boundary b whose first
  // part is plain text. The manifest test expects its two attachments as parts 1 and 2, so this
  // text part takes no number there.
  std::vector<std::string> lines = header;
  lines.insert(lines.end(), {"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=b", "",
                             "--b", "Content-Type: text/plain", "", "hello"});
  for (const auto& [name, bytes] : files) {
    // Each attachment is declared audio/midi, with its name in the Content-Type, and is carried as
    // Base64. The bytes given therefore arrive unchanged whatever they hold, even "ABC", which is
    // no MIDI file.
    lines.insert(lines.end(), {"--b", "Content-Type: audio/midi; name=\"" + name + "\"",
                               "Content-Transfer-Encoding: base64", "", EncodeBase64(bytes)});
  }
  lines.push_back("--b--");
  return Mail(lines);
}

// Everything one run hands back: the exit status, what went to standard output and standard error,
// and the counts RunExtract fills in.
struct TRun {
  int Status = 0;
  std::string Out;
  std::string Err;
  TRunSummary Summary;
};

// Jobs is pinned to 1 for every run here, because the tests compare standard output and manifest
// rows line by line in part order. The -1 stands where a descriptor for standard input goes; only
// the standard-input case passes an open one, and it calls RunExtract directly.
TRun RunWith(TExtractOptions options) {
  options.Jobs = 1;
  std::ostringstream out, err;
  TRun run;
  run.Status = RunExtract(options, -1, out, err, &run.Summary);
  run.Out = out.str();
  run.Err = err.str();
  return run;
}

// Parses one JSON value per line. nlohmann::json::parse throws on a line that is not JSON, an
// empty one included, so callers pass only row lines; the --unique test first keeps just the lines
// starting with "{".
std::vector<nlohmann::json> Rows(const std::string& lines) {
  std::vector<nlohmann::json> rows;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

// Returns whole seconds only. A failed stat is reported through EXPECT but does not stop the test,
// and the zeroed struct then yields 0.
std::int64_t ModifiedTime(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim.tv_sec;
}

}  // namespace

TEST(Records, TheManifestTellsOfEveryFileAndItsMail) {
  TTempDir dir;
  // The From display name and the Subject are encoded words, and the Subject is folded onto a
  // second line. The rows must carry the decoded, unfolded subject, and only the address of From,
  // with its case kept.
  WriteFile(dir / "a.eml",
            MailWith({"From: =?UTF-8?B?5bGx55Sw?= <Yamada@Example.JP>",
                      "Subject: =?ISO-2022-JP?B?GyRCM1pJaBsoQg==?= and", " more",
                      "Date: Tue, 3 Mar 1998 21:04:05 +0900", "Message-ID: <abc@example.jp>"},
                     {{"song.mid", kSong}, {"broken.mid", "ABC"}}));
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  options.Manifest = dir / "manifest.jsonl";
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::vector<nlohmann::json> rows = Rows(ReadFile(dir / "manifest.jsonl"));
  // There is one row per attachment: "ABC" is no MIDI file yet still gets a row, with midi null
  // and midi_error set instead.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["source"], dir / "a.eml");
  EXPECT_EQ(rows[0]["message_id"], "abc@example.jp");
  // The date keeps its +0900 offset in ISO 8601 form, while a GMT date comes out with Z, as the
  // facts test further down shows.
  EXPECT_EQ(rows[0]["date"], "1998-03-03T21:04:05+09:00");
  EXPECT_EQ(rows[0]["from"], "Yamada@Example.JP");
  EXPECT_EQ(rows[0]["subject"], "楽譜 and more");
  EXPECT_EQ(rows[0]["part"], 1);
  EXPECT_EQ(rows[0]["name"], "song.mid");
  EXPECT_EQ(rows[0]["type"], "audio/midi");
  EXPECT_EQ(rows[0]["bytes"], kSong.size());
  EXPECT_EQ(rows[0]["sha256"], Sha256Of(kSong));
  EXPECT_EQ(rows[0]["status"], "written");
  EXPECT_EQ(rows[0]["path"], dir / "out/song.mid");
  EXPECT_EQ(rows[0]["midi"], nlohmann::json({{"format", 1}, {"tracks", 2}, {"division", 480}}));
  EXPECT_TRUE(rows[0]["midi_error"].is_null());
  EXPECT_EQ(rows[1]["part"], 2);
  EXPECT_EQ(rows[1]["sha256"], Sha256Of("ABC"));
  EXPECT_TRUE(rows[1]["midi"].is_null());
  EXPECT_EQ(rows[1]["midi_error"], "no MIDI header (MThd)");

  // The listing gives the same rows, nothing written.
  options.List = true;
  options.Json = true;
  // Clearing Manifest and naming a fresh folder lets the last check show that a listing does not
  // even create the output folder.
  options.Manifest.clear();
  options.OutputDir = dir / "listed";
  run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::vector<nlohmann::json> listed = Rows(run.Out);
  ASSERT_EQ(listed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed[i]["status"], "listed");
    // Only the fields taken from the mail and the part's bytes are compared; a listing has no path
    // of its own.
    for (const char* field : {"source", "message_id", "date", "subject", "sha256", "midi"}) {
      EXPECT_EQ(listed[i][field], rows[i][field]) << field;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "listed"));
}

TEST(Records, TheManifestNeverTakesTheMailsPlaceNorDamagesAnEarlierOne) {
  TTempDir dir;
  const std::string mail = MailWith({"Subject: s"}, {{"song.mid", kSong}});
  WriteFile(dir / "a.eml", mail);
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  options.Manifest = dir / "a.eml";
  TRun run = RunWith(options);
  // Naming the mail itself as the manifest gives status 2, unlike the 1 of the failing runs below,
  // and the mail keeps its bytes.
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(ReadFile(dir / "a.eml"), mail);

  // A run that cannot write its record leaves the earlier one as it was.
  WriteFile(dir / "earlier.jsonl", "{}\n");
  options.Manifest = dir / "earlier.jsonl";
  // missing.eml does not exist, which makes the run fail with status 1.
  options.Mails = {dir / "a.eml", dir / "missing.eml"};
  run = RunWith(options);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(Rows(ReadFile(dir / "earlier.jsonl")).size(), 1u) << "the record of a failed run";
  // A manifest whose folder does not exist also fails the run, and the error names the manifest.
  options.Manifest = dir / "no-such-folder/m.jsonl";
  run = RunWith(options);
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("cannot write the manifest"), std::string::npos) << run.Err;
}

TEST(Records, FilesTakeTheDateTheirMailWasSent) {
  TTempDir dir;
  // -0130 lies an hour and a half behind UTC, so 03:04:05 there is 04:34:05 UTC, which is the
  // 1073018045 expected below.
  WriteFile(dir / "dated.eml",
            MailWith({"Date: Fri, 2 Jan 2004 03:04:05 -0130"}, {{"dated.mid", kSong}}));
  // One mail has no Date field and the other an unparsable one. Both files keep the time of
  // writing, checked against the clock read before the run.
  WriteFile(dir / "undated.eml", MailWith({"Subject: s"}, {{"undated.mid", kSong}}));
  WriteFile(dir / "bad.eml", MailWith({"Date: yesterday"}, {{"bad.mid", kSong}}));
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "dated.eml", dir / "undated.eml", dir / "bad.eml"};
  // Read before the run so that any file stamped at write time compares at or above it, even with
  // whole-second times.
  const std::int64_t before = std::time(nullptr);
  ASSERT_EQ(RunWith(options).Status, 0);
  EXPECT_EQ(ModifiedTime(dir / "out/dated.mid"), 1073018045);  // 2004-01-02T04:34:05Z
  EXPECT_GE(ModifiedTime(dir / "out/undated.mid"), before);
  EXPECT_GE(ModifiedTime(dir / "out/bad.mid"), before);

  options.OutputDir = dir / "now";
  // With Dates off, even the dated mail's file gets the time of writing.
  options.Dates = false;
  ASSERT_EQ(RunWith(options).Status, 0);
  EXPECT_GE(ModifiedTime(dir / "now/dated.mid"), before);
}

TEST(Records, AFileAlreadyThereIsNotWrittenAgain) {
  TTempDir dir;
  // The two parts declare the same name, so the first run gives the second one song-2.mid.
  WriteFile(dir / "a.eml", MailWith({"Subject: s"}, {{"song.mid", kSong}, {"song.mid", "ABC"}}));
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  TRun first = RunWith(options);
  // Out holds one full path per written part, in part order.
  ASSERT_EQ(first.Out, dir / "out/song.mid\n" + dir / "out/song-2.mid\n");
  EXPECT_EQ(first.Summary.Written, 2u);

  // The same run again finds each part's bytes already under the name it would get. It writes
  // nothing and prints no path, and the notice goes to standard error.
  TRun second = RunWith(options);
  EXPECT_EQ(second.Status, 0);
  EXPECT_EQ(second.Out, "");
  EXPECT_EQ(second.Summary.AlreadyThere, 2u);
  EXPECT_EQ(second.Summary.Written, 0u);
  EXPECT_NE(second.Err.find("song-2.mid: already there"), std::string::npos) << second.Err;
  EXPECT_EQ(SummaryText(second.Summary),
            "1 message read, 0 MIDI files written, 2 already there, 0 skipped, 0 failed");

  // Other bytes under the name: a new name, as ever.
  WriteFile(dir / "out/song-2.mid", "XYZ");
  // song.mid still matches the first part, which stays already there. song-2.mid now differs, so
  // the second part moves on to song-3.mid and XYZ is left alone.
  TRun third = RunWith(options);
  EXPECT_EQ(third.Out, dir / "out/song-3.mid\n");
  EXPECT_EQ(ReadFile(dir / "out/song-3.mid"), "ABC");
  EXPECT_EQ(ReadFile(dir / "out/song-2.mid"), "XYZ");
}

TEST(Records, UniqueWritesEachContentOnce) {
  TTempDir dir;
  WriteFile(dir / "a.eml", MailWith({"Subject: s"}, {{"one.mid", kSong}, {"two.mid", kSong}}));
  WriteFile(dir / "b.eml", MailWith({"Subject: s"}, {{"three.mid", "ABC"}, {"four.mid", kSong}}));
  std::filesystem::create_directories(dir / "out");
  // kept.mid holds ABC before the run and must count as a copy. .hidden.mid holds kSong but does
  // not count, since one.mid is still written below.
  WriteFile(dir / "out/kept.mid", "ABC");
  WriteFile(dir / "out/.hidden.mid", kSong);
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml", dir / "b.eml"};
  options.Unique = true;
  // Manifest "-" sends the rows to standard output, mixed with the written paths.
  options.Manifest = "-";
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  // Standard output holds the written paths and the rows.
  std::string lines;
  std::istringstream out(run.Out);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("{")) lines += line + "\n";
  }
  std::vector<nlohmann::json> rows = Rows(lines);
  ASSERT_EQ(rows.size(), 4u) << run.Out;
  // Rows come in part order. two.mid points at one.mid, written earlier in this run, and three.mid
  // points at kept.mid, which was there before it.
  EXPECT_EQ(rows[0]["status"], "written");
  EXPECT_EQ(rows[1]["status"], "duplicate");
  EXPECT_EQ(rows[1]["path"], dir / "out/one.mid");
  EXPECT_EQ(rows[2]["status"], "duplicate");
  EXPECT_EQ(rows[2]["path"], dir / "out/kept.mid");
  EXPECT_EQ(rows[3]["status"], "duplicate");
  EXPECT_EQ(run.Summary.Written, 1u);
  // Duplicates count as skipped: 3 of the 4 parts, with only one.mid written.
  EXPECT_EQ(run.Summary.Skipped, 3u);
  EXPECT_FALSE(std::filesystem::exists(dir / "out/two.mid"));
}

// Written lists the printed file names in the order the mails are given, each followed by a space.
struct TFilterCase {
  const char* Name;
  std::function<void(TExtractOptions&)> Set;
  std::string Written;  // the names written, in order
};

class Filters : public testing::TestWithParam<TFilterCase> {};

TEST_P(Filters, ChooseTheMailsAndFiles) {
  TTempDir dir;
  // old.eml is dated 2001-01-01 12:00:00 UTC, which is 978307200 + 43200 = 978350400. new.eml is
  // from 2022 and carries a 3-byte tiny.mid, and the third mail has no date.
  WriteFile(dir / "old.eml",
            MailWith({"From: Ann <ann@old.example>", "Date: Mon, 1 Jan 2001 12:00:00 +0000"},
                     {{"old.mid", kSong}}));
  WriteFile(dir / "new.eml",
            MailWith({"From: bob@NEW.example", "Date: Sat, 1 Jan 2022 12:00:00 +0000"},
                     {{"new.mid", kSong}, {"tiny.mid", "ABC"}}));
  WriteFile(dir / "undated.eml", MailWith({"From: ann@old.example"}, {{"undated.mid", kSong}}));
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "old.eml", dir / "new.eml", dir / "undated.eml"};
  GetParam().Set(options);
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::string written;
  std::istringstream lines(run.Out);
  for (std::string line; std::getline(lines, line);) {
    written += std::filesystem::path(line).filename().string() + " ";
  }
  EXPECT_EQ(written, GetParam().Written);
  // A mail a filter leaves out must not be reported as having no MIDI attachment.
  EXPECT_EQ(run.Err.find("no MIDI attachment"), std::string::npos) << "a mail passed over";
}

// Since 978350401 is one second after old.eml's noon. Since drops old.eml and the undated mail,
// which has no date to compare; Before keeps only old.eml. From matches NEW.example regardless of
// case, and MinSize 4 drops the 3-byte tiny.mid.
INSTANTIATE_TEST_SUITE_P(
    Records, Filters,
    testing::ValuesIn(std::vector<TFilterCase>{
        {"None", [](TExtractOptions&) {}, "old.mid new.mid tiny.mid undated.mid "},
        {"Since", [](TExtractOptions& o) { o.Since = 978350401; }, "new.mid tiny.mid "},
        {"Before", [](TExtractOptions& o) { o.Before = 978350401; }, "old.mid "},
        {"SinceAndBefore",
         [](TExtractOptions& o) {
           // These are the first seconds of 2001-01-01 and 2001-01-02 UTC, a window holding only
           // old.eml's noon.
           o.Since = 978307200;
           o.Before = 978393600;
         },
         "old.mid "},
        {"From", [](TExtractOptions& o) { o.From = "new.EXAMPLE"; }, "new.mid tiny.mid "},
        {"FromNobody", [](TExtractOptions& o) { o.From = "carol"; }, ""},
        {"MinSize", [](TExtractOptions& o) { o.MinSize = 4; }, "old.mid new.mid undated.mid "},
    }),
    [](const testing::TestParamInfo<TFilterCase>& info) { return info.param.Name; });

// When Valid is false only Error is compared, so Format, Tracks and Division go unchecked there.
struct TMidiHeaderCase {
  const char* Name;
  std::string Bytes;
  bool Valid;
  int Format, Tracks, Division;
  std::string Error;
};

class MidiHeaders : public testing::TestWithParam<TMidiHeaderCase> {};

TEST_P(MidiHeaders, AreRead) {
  const TMidiHeaderCase& c = GetParam();
  TMidiHeader header = ReadMidiHeader(c.Bytes);
  EXPECT_EQ(header.Valid, c.Valid);
  EXPECT_EQ(header.Error, c.Error);
  if (c.Valid) {
    EXPECT_EQ(header.Format, c.Format);
    EXPECT_EQ(header.Tracks, c.Tracks);
    EXPECT_EQ(header.Division, c.Division);
  }
}

// Wraps chunks in a RIFF RMID form. The size field counts the four bytes of "RMID" plus the
// chunks, and its four bytes are copied as the integer lies in memory.
std::string Riff(const std::string& chunks) {
  const std::uint32_t size = static_cast<std::uint32_t>(chunks.size() + 4);
  return "RIFF" + std::string(reinterpret_cast<const char*>(&size), 4) + "RMID" + chunks;
}

// Smpte: the division bytes E7 28, read as a signed 16-bit number, give 0xE728 − 65536 = −6360,
// returned as is. RiffAfterAList: the 3-byte LIST chunk takes one pad byte to reach an even
// length, and the data chunk's size 0x16 = 22 is kSong's length. MacBinary: kSong is still found
// after a 128-byte zero block.
INSTANTIATE_TEST_SUITE_P(
    Records, MidiHeaders,
    testing::ValuesIn(std::vector<TMidiHeaderCase>{
        {"Smf", kSong, true, 1, 2, 480, ""},
        {"Smpte", std::string("MThd\0\0\0\6\0\0\0\1\xe7\x28", 14), true, 0, 1, -6360, ""},
        {"FormatZeroTwoTracks", std::string("MThd\0\0\0\6\0\0\0\2\0\x60", 14), false, 0, 0, 0,
         "MIDI format 0 with 2 tracks"},
        {"UnknownFormat", std::string("MThd\0\0\0\6\0\3\0\1\0\x60", 14), false, 0, 0, 0,
         "MIDI format 3 is not one of 0, 1, 2"},
        {"CutShort", "MThd\0\0", false, 0, 0, 0, "the MIDI header is cut short"},
        {"NotMidi", "GIF89a", false, 0, 0, 0, "no MIDI header (MThd)"},
        {"RiffAfterAList", Riff(std::string("LIST\3\0\0\0abc\0data\x16\0\0\0", 20) + kSong), true,
         1, 2, 480, ""},
        {"RiffWithoutData", Riff(std::string("LIST\0\0\0\0", 8)), false, 0, 0, 0,
         "an RIFF MIDI file without its data chunk"},
        {"MacBinary", std::string(128, '\0') + kSong, true, 1, 2, 480, ""},
        {"MacBinaryThenACutRiff", std::string(128, '\0') + "RIFF\1\0", false, 0, 0, 0,
         "no MIDI header (MThd)"},
    }),
    [](const testing::TestParamInfo<TMidiHeaderCase>& info) { return info.param.Name; });

// The first line is an mbox separator, not a field. The Subject's lone byte 0xE9 is not UTF-8, yet
// it comes out as "café". From takes the first address, past the comma inside the quoted name. The
// Message-ID after the blank line lies in the body.
TEST(Records, MessageFactsComeFromTheHeaderOnly) {
  const TMessageFacts facts = ReadMessageFacts(
      "From someone Sat Jan  1 00:00:00 2000\n"
      "Subject: caf\xe9\n"
      "From: \"Name, with comma\" <first@example.org>, second@example.org\n"
      "Date: Sat, 1 Jan 2000 00:00:00 GMT\n"
      "\n"
      "Message-ID: <body@example.org>\n");
  EXPECT_EQ(facts.Subject, "café");
  EXPECT_EQ(facts.From, "first@example.org");
  EXPECT_EQ(facts.DateText, "2000-01-01T00:00:00Z");
  // 946684800 is 2000-01-01T00:00:00Z.
  EXPECT_EQ(facts.Date, 946684800);
  EXPECT_EQ(facts.MessageId, "") << "a field of the body was read";
}

struct TNameCase {
  const char* Name;
  std::string Template;
  std::string Expected;  // the name made, or the start of the error
  bool Refused = false;
};

class NameTemplates : public testing::TestWithParam<TNameCase> {};

TEST_P(NameTemplates, MakeNamesInsideTheFolder) {
  const TNameCase& c = GetParam();
  std::string error;
  std::optional<TNameTemplate> names = TNameTemplate::Parse(c.Template, error);
  if (c.Refused) {
    EXPECT_FALSE(names);
    EXPECT_TRUE(error.starts_with(c.Expected)) << error;
    return;
  }
  ASSERT_TRUE(names) << error;
  // 2004-01-02T12:00:00Z is the 2nd wherever the tests run.
  TNameFields fields{"song.mid", 1073044800, "ann/../x@example.org", "../Our \\song", "mail", 3};
  // The from and subject values hold "/", ".." and a backslash. The cases below show each
  // separator becoming "_", and a field used as a whole folder name becoming just "_". Inside a
  // folder, a last name of dots, or one starting with a dot, is replaced by the part's own name,
  // while ".." alone renders empty.
  EXPECT_EQ(names->Render(fields), c.Expected);
}

// Folders written in the template itself are checked by Parse. It refuses "..", ".", a leading
// "/", and an empty folder between slashes or after the last one, as well as unknown fields and
// unmatched braces.
INSTANTIATE_TEST_SUITE_P(
    Records, NameTemplates,
    testing::ValuesIn(std::vector<TNameCase>{
        {"Name", "{name}", "song.mid"},
        {"StemAndExt", "{stem}-{n}.{ext}", "song-3.mid"},
        {"Date", "{date:%Y-%m-%d} {name}", "2004-01-02 song.mid"},
        {"FieldsNeverMakeFolders", "{from} {subject}.mid", "ann_.._x@example.org .._Our _song.mid"},
        {"Source", "{source}-{n}.mid", "mail-3.mid"},
        {"OnlyDots", "..", ""},
        {"Folders", "{date:%Y}/{from}/{name}", "2004/ann_.._x@example.org/song.mid"},
        {"FolderFieldsCannotStepOut", "{subject}/{name}", "_/song.mid"},
        {"EmptyFolderAndName", "x/{subject}/.{source}", "x/_/song.mid"},
        {"NoNameInsideAFolder", "{date:%Y}/..", "2004/song.mid"},
        {"StepOut", "../{name}", "a folder named \"..\"", true},
        {"StepHere", "a/./{name}", "a folder named \".\"", true},
        {"FromTheTop", "/{name}", "a folder without a name", true},
        {"EmptyFolder", "a//{name}", "a folder without a name", true},
        {"FolderOnly", "{name}/", "a folder without a name", true},
        {"UnknownField", "{title}.mid", "no field {title}", true},
        {"OpenBrace", "{name", "a \"{\" without", true},
        {"CloseBrace", "name}", "a \"}\" without", true},
    }),
    [](const testing::TestParamInfo<TNameCase>& info) { return info.param.Name; });

TEST(Records, ARunNamesPartsByTheTemplate) {
  TTempDir dir;
  // {ext} comes from the part's declared name. Both parts share the subject, so the second takes
  // the usual -2.
  WriteFile(dir / "a.eml", MailWith({"Subject: Waltz", "Date: Fri, 2 Jan 2004 12:00:00 +0000"},
                                    {{"song.mid", kSong}, {"song.mid", "ABC"}}));
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  std::string error;
  options.Names = TNameTemplate::Parse("{subject}.{ext}", error);
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, dir / "out/Waltz.mid\n" + dir / "out/Waltz-2.mid\n");
  EXPECT_EQ(ReadFile(dir / "out/Waltz-2.mid"), "ABC");
}

TEST(Records, NamesWithFoldersAreFoundAgainByTheNextRun) {
  TTempDir dir;
  WriteFile(dir / "a.eml", MailWith({"Subject: Waltz", "Date: Fri, 2 Jan 2004 12:00:00 +0000"},
                                    {{"song.mid", kSong}, {"other.mid", "ABC"}}));
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  std::string error;
  // The year and the subject become folders under out, and each part keeps its own name in the
  // last one.
  options.Names = TNameTemplate::Parse("{date:%Y}/{subject}/{name}", error);
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, dir / "out/2004/Waltz/song.mid\n" + dir / "out/2004/Waltz/other.mid\n");
  EXPECT_EQ(ReadFile(dir / "out/2004/Waltz/song.mid"), kSong);
  // The same run again finds both where it put them.
  run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Summary.AlreadyThere, 2u) << run.Err;
  // With --unique, a file of the same bytes in a folder the names lead into is one.
  options.Names = TNameTemplate::Parse("{date:%Y}/{n}-{name}", error);
  std::filesystem::create_directories(dir / "out/2004");
  // kept.mid in out/2004 holds other.mid's bytes, so other.mid is skipped as a duplicate.
  // song.mid's copy lies one folder deeper, in out/2004/Waltz, and does not count, so the part is
  // written as 1-song.mid.
  WriteFile(dir / "out/2004/kept.mid", "ABC");
  options.Unique = true;
  run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, dir / "out/2004/1-song.mid\n");
  EXPECT_NE(run.Err.find("the same bytes as " + dir / "out/2004/kept.mid"), std::string::npos)
      << run.Err;
}

TEST(Records, AFolderThatCannotBeEnteredFailsOnlyItsParts) {
  TTempDir dir;
  WriteFile(dir / "a.eml", MailWith({"Subject: blocked"}, {{"song.mid", kSong}}));
  WriteFile(dir / "b.eml", MailWith({"Subject: open"}, {{"song.mid", kSong}}));
  std::filesystem::create_directories(dir / "out");
  // A plain file stands where the blocked mail's subject folder would go. In both a listing and a
  // write, that part fails and the error names the mail and then that path, while the open mail's
  // part still goes through.
  WriteFile(dir / "out/blocked", "a file where a folder would go");
  for (bool list : {true, false}) {
    TExtractOptions options;
    options.OutputDir = dir / "out";
    options.Mails = {dir / "a.eml", dir / "b.eml"};
    options.List = list;
    std::string error;
    options.Names = TNameTemplate::Parse("{subject}/{name}", error);
    TRun run = RunWith(options);
    EXPECT_EQ(run.Status, 1) << list;
    EXPECT_NE(run.Err.find(dir / "a.eml" + ": " + dir / "out/blocked: "), std::string::npos)
        << run.Err;
    EXPECT_EQ(run.Summary.Failed, 1u) << run.Err;
    EXPECT_EQ(run.Summary.Written, 1u)
        << "the next mail is still " << (list ? "listed" : "written");
  }
  EXPECT_EQ(ReadFile(dir / "out/open/song.mid"), kSong);
  EXPECT_EQ(ReadFile(dir / "out/blocked"), "a file where a folder would go");
}

TEST(Records, AManifestInAFolderOfTheNamesKeepsItsName) {
  TTempDir dir;
  WriteFile(dir / "a.eml", MailWith({"Subject: Waltz"}, {{"list.json", kSong}}));
  std::filesystem::create_directories(dir / "out/Waltz");
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  // The manifest takes the name list.json in the folder the template leads the part into. The part
  // of the same name moves to list-2.json, and the manifest keeps its one row.
  options.Manifest = dir / "out/Waltz/list.json";
  std::string error;
  options.Names = TNameTemplate::Parse("{subject}/{name}", error);
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, dir / "out/Waltz/list-2.json\n");
  EXPECT_EQ(ReadFile(dir / "out/Waltz/list-2.json"), kSong);
  EXPECT_EQ(Rows(ReadFile(dir / "out/Waltz/list.json")).size(), 1u);
}

namespace {

// The bytes of every regular file in the folder.
std::multiset<std::string> ContentsOf(const std::string& folder) {
  // A multiset, so two regular files with equal bytes count twice; folders and other entries are
  // not read.
  std::multiset<std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) contents.insert(ReadFile(entry.path().string()));
  }
  return contents;
}

// Another 25-byte MIDI file, format 0 with one track and division 0x60, plus three trailing bytes,
// so its hash differs from kSong's.
const std::string kOtherSong("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\0XYZ", 25);

struct TForceCase {
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Parts;
  bool Unique;
};

void PrintTo(const TForceCase& c, std::ostream* os) { *os << c.Name; }

class ForceKeeps : public testing::TestWithParam<TForceCase> {};

}  // namespace

// A part judged to be in the folder already (under its name, or with --unique under any)
// is not written; with --force a later part may then replace that very file, and the first
// part's bytes must still be somewhere in the folder.
TEST_P(ForceKeeps, APartFoundInTheFolder) {
  TTempDir dir;
  WriteFile(dir / "a.eml", MailWith({"Subject: s"}, GetParam().Parts));
  std::filesystem::create_directories(dir / "out");
  WriteFile(dir / "out/a.mid", kSong);
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  options.Force = true;
  options.Unique = GetParam().Unique;
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  // There must be exactly one kSong, so the file found was neither replaced nor written again, and
  // exactly one kOtherSong, so the later part was still written somewhere.
  const std::multiset<std::string> contents = ContentsOf(dir / "out");
  EXPECT_EQ(contents.count(kSong), 1u) << "the part found in the folder was replaced\n"
                                       << run.Out << run.Err;
  EXPECT_EQ(contents.count(kOtherSong), 1u) << run.Out << run.Err;
}

// out/a.mid holds kSong. In AlreadyThere the first a.mid part matches it by name, and the second
// a.mid, under --force, is aimed at that same name. In Duplicate, c.mid matches it by bytes under
// --unique, and a.mid then aims at that file.
INSTANTIATE_TEST_SUITE_P(Records, ForceKeeps,
                         testing::ValuesIn(std::vector<TForceCase>{
                             {"AlreadyThere", {{"a.mid", kSong}, {"a.mid", kOtherSong}}, false},
                             {"Duplicate", {{"c.mid", kSong}, {"a.mid", kOtherSong}}, true},
                         }),
                         [](const testing::TestParamInfo<TForceCase>& info) {
                           return info.param.Name;
                         });

// The record is a file of its own: it never takes the place of a part written in the run,
// nor of the mail read from standard input, and a listing as JSON still fills it.
TEST(Records, TheManifestTakesNoOtherFilesPlace) {
  TTempDir dir;
  const std::string mail = MailWith({"Subject: s"}, {{"song.mid", kSong}});
  WriteFile(dir / "a.eml", mail);
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "a.eml"};
  // The manifest path is where the part would be written. The first printed path must still hold
  // the part's bytes, not manifest rows.
  options.Manifest = dir / "out/song.mid";
  TRun run = RunWith(options);
  std::istringstream out(run.Out);
  std::string written;
  std::getline(out, written);
  ASSERT_FALSE(written.empty()) << run.Err;
  EXPECT_EQ(ReadFile(written), kSong) << written << " holds the manifest";

  options.OutputDir = dir / "stdin-out";
  options.Mails = {"-"};
  options.Manifest = dir / "a.eml";
  // The mail arrives through a descriptor for standard input while the manifest names its file.
  // The run's status is not checked, only that the file keeps the mail.
  const int stdinFd = ::open((dir / "a.eml").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stdinFd, 0);
  std::ostringstream ignored;
  RunExtract(options, stdinFd, ignored, ignored);
  ::close(stdinFd);
  EXPECT_EQ(ReadFile(dir / "a.eml"), mail) << "the mail on standard input was replaced";

  options.OutputDir = dir / "listed";
  options.Mails = {dir / "a.eml"};
  // A JSON listing prints its row and still writes the same row to the manifest file.
  options.Manifest = dir / "listed.jsonl";
  options.List = true;
  options.Json = true;
  run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(Rows(run.Out).size(), 1u);
  EXPECT_EQ(Rows(ReadFile(dir / "listed.jsonl")).size(), 1u) << "the manifest was left empty";
}

struct TOldDateCase {
  const char* Name;
  std::string Date;
  std::int64_t Seconds;
  std::string Text;
};

void PrintTo(const TOldDateCase& c, std::ostream* os) { *os << c.Name; }

class DatesBefore1970 : public testing::TestWithParam<TOldDateCase> {};

// A mail sent before 1970 has a date like any other: it is recorded, put on its file and
// taken by --before.
TEST_P(DatesBefore1970, AreDates) {
  const TOldDateCase& c = GetParam();
  // A header alone, ended by its blank line, is enough for ReadMessageFacts.
  const TMessageFacts facts = ReadMessageFacts("Date: " + c.Date + "\n\n");
  EXPECT_EQ(facts.Date, std::optional<std::int64_t>(c.Seconds));
  EXPECT_EQ(facts.DateText, c.Text);

  TTempDir dir;
  WriteFile(dir / "old.eml", MailWith({"Date: " + c.Date}, {{"old.mid", kSong}}));
  TExtractOptions options;
  options.OutputDir = dir / "out";
  options.Mails = {dir / "old.eml"};
  // Before 0 is 1970-01-01T00:00:00Z, so every pre-1970 date must pass, the last second of 1969
  // (−1) included.
  options.Before = 0;
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, dir / "out/old.mid\n") << "passed over by --before 1970-01-01";
  // The guard keeps a missing file from adding a failed stat to the failure already reported.
  if (!run.Out.empty()) {
    EXPECT_EQ(ModifiedTime(dir / "out/old.mid"), c.Seconds);
  }
}

// 1962-01-01 lies 2922 days before 1970 (eight years, two of them leap years), which is
// −252460800. 10:00 adds 36000, giving −252424800.
INSTANTIATE_TEST_SUITE_P(
    Records, DatesBefore1970,
    testing::ValuesIn(std::vector<TOldDateCase>{
        {"Sixties", "Mon, 1 Jan 1962 10:00:00 +0000", -252424800, "1962-01-01T10:00:00Z"},
        {"LastSecond", "Wed, 31 Dec 1969 23:59:59 +0000", -1, "1969-12-31T23:59:59Z"},
    }),
    [](const testing::TestParamInfo<TOldDateCase>& info) { return info.param.Name; });

struct TStoreFilterCase {
  const char* Name;
  std::function<void(TExtractOptions&)> Set;
};

void PrintTo(const TStoreFilterCase& c, std::ostream* os) { *os << c.Name; }

class StoreMessageFilters : public testing::TestWithParam<TStoreFilterCase> {};

// A message saved from Outlook keeps the header it was sent with (From: hmailuser@..., Date:
// Wed, 1 Nov 2023 09:48:31 +0900): the filters judge it by that header as any mail's.
TEST_P(StoreMessageFilters, ReadTheMessagesHeader) {
  TTempDir dir;
  TExtractOptions options;
  options.OutputDir = dir / "out";
  // TONBRIX_TEST_DATA gives the folder of the test data.
  options.Mails = {std::string(TONBRIX_TEST_DATA) + "/outlook/attachmentFiles.msg"};
  options.List = true;
  GetParam().Set(options);
  TRun run = RunWith(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  // A listing is enough: Messages must be 1, meaning the filter did not pass the message over.
  EXPECT_EQ(run.Summary.Messages, 1u) << "the message was passed over\n" << run.Err;
}

// Since and Before bracket the message's 2023 date with the first seconds of 2023 and 2024 UTC.
INSTANTIATE_TEST_SUITE_P(
    Records, StoreMessageFilters,
    testing::ValuesIn(std::vector<TStoreFilterCase>{
        {"From", [](TExtractOptions& o) { o.From = "hmailuser"; }},
        {"Since", [](TExtractOptions& o) { o.Since = 1672531200; }},    // 2023-01-01
        {"Before", [](TExtractOptions& o) { o.Before = 1704067200; }},  // 2024-01-01
    }),
    [](const testing::TestParamInfo<TStoreFilterCase>& info) { return info.param.Name; });
