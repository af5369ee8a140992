// SPDX-License-Identifier: MIT
// tonbrix-extract over files sent in pieces spread over several messages (tests/data/joining,
// made by uuenview and mpack: see its README.md), and what the standard reading skips, told
// as notes or as failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "ExtractCommand.h"
#include "TestSupport.h"

using tonbrix_test::DataFile;
using tonbrix_test::Mail;
using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace fs = std::filesystem;

namespace {

struct TRun {
  int Status;
  std::string Out;
  std::string Err;
};

TRun Extract(TExtractOptions options) {
  std::ostringstream out, err;
  int status = RunExtract(options, -1, out, err);
  return {status, out.str(), err.str()};
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Every file of folder (its hidden scratch files too) by name, with its bytes.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = ReadFile(entry.path());
  }
  return files;
}

enum class TLayout {
  Files,   // each piece a mail file of its own, named on the command line
  Mbox,    // the pieces as the messages of one mbox
  Folder,  // each piece a mail file of a folder read with -r (taken by name, so in order)
};

struct JoinCase {
  const char* Name;
  // Fixtures of tests/data/joining, in the order they are read.
  std::vector<std::string> Pieces;
  TLayout Layout;
  // The files the run must write (each long.mid's bytes), in the order it prints them.
  std::vector<std::string> Written;
  int Status;
  // What standard error must hold ("" for nothing at all).
  std::string Err;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.Name; }

class Joining : public testing::TestWithParam<JoinCase> {};

std::string MboxOf(const std::vector<std::string>& messages) {
  std::string mbox;
  for (const std::string& message : messages) {
    mbox += "From someone@example.org Sat Dec 12 10:00:00 2026\n" + message + "\n";
  }
  return mbox;
}

}  // namespace

// One run for each number of threads, and with every piece spilled to the output folder:
// the same files, the same lines, the same notes, and nothing left behind.
TEST_P(Joining, WritesEveryFileWholeOnceAllItsPiecesAreRead) {
  const JoinCase& c = GetParam();
  TTempDir dir;
  std::vector<std::string> mails;
  std::vector<std::string> messages;
  fs::create_directory(dir.Path() / "in");
  for (std::size_t i = 0; i < c.Pieces.size(); ++i) {
    const std::string bytes = ReadFile(DataFile("joining/" + c.Pieces[i]));
    // Named so that a folder walk takes them in the order given.
    const std::string path = dir / ("in/" + std::to_string(10 + i) + "-" + c.Pieces[i]);
    messages.push_back(bytes);
    if (c.Layout != TLayout::Mbox) WriteFile(path, bytes);
    if (c.Layout == TLayout::Files) mails.push_back(path);
  }
  if (c.Layout == TLayout::Mbox) {
    WriteFile(dir / "in/all.mbox", MboxOf(messages));
    mails.push_back(dir / "in/all.mbox");
  }
  if (c.Layout == TLayout::Folder) mails.push_back(dir / "in");
  const std::string song = ReadFile(DataFile("encodings/long.mid"));

  struct TConfig {
    unsigned Jobs;
    std::size_t InMemory;
  };
  std::string firstOut, firstErr;
  for (const TConfig config :
       {TConfig{1, std::size_t{4} << 20}, TConfig{2, std::size_t{4} << 20}, TConfig{2, 0}}) {
    SCOPED_TRACE("-j " + std::to_string(config.Jobs) + ", " + std::to_string(config.InMemory) +
                 " bytes in memory");
    const std::string out =
        dir / ("out" + std::to_string(config.Jobs) + std::to_string(config.InMemory));
    TExtractOptions options{out, false, false, mails};
    options.Jobs = config.Jobs;
    options.Recursive = c.Layout == TLayout::Folder;
    options.JoinInMemory = config.InMemory;
    const TRun result = Extract(options);
    EXPECT_EQ(result.Status, c.Status) << result.Err;
    if (c.Err.empty()) {
      EXPECT_EQ(result.Err, "");
    } else {
      EXPECT_NE(result.Err.find(c.Err), std::string::npos) << result.Err;
    }
    std::string expectedOut;
    for (const std::string& name : c.Written) expectedOut += out + "/" + name + "\n";
    EXPECT_EQ(result.Out, expectedOut);
    const auto files = Contents(out);
    EXPECT_EQ(files.size(), c.Written.size());
    for (const std::string& name : c.Written) {
      auto found = files.find(name);
      ASSERT_NE(found, files.end()) << name;
      EXPECT_TRUE(found->second == song) << name << ": " << found->second.size() << " bytes";
    }
    const std::string printed = Replace(result.Out, out, "OUT");
    if (firstOut.empty() && firstErr.empty()) {
      firstOut = printed;
      firstErr = result.Err;
    } else {
      EXPECT_EQ(printed, firstOut);
      EXPECT_EQ(result.Err, firstErr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    PiecesOverMessages, Joining,
    testing::Values(
        JoinCase{"UuencodeInOrder",
                 {"u-1.eml", "u-2.eml", "u-3.eml"},
                 TLayout::Files,
                 {"long.mid"},
                 0,
                 ""},
        JoinCase{"UuencodeBackwardsInAnMbox",
                 {"u-3.eml", "u-2.eml", "u-1.eml"},
                 TLayout::Mbox,
                 {"long.mid"},
                 0,
                 ""},
        JoinCase{"XxencodeOutOfOrder",
                 {"x-2.eml", "x-3.eml", "x-1.eml"},
                 TLayout::Files,
                 {"long.mid"},
                 0,
                 ""},
        JoinCase{"XxencodeInAFolder",
                 {"x-1.eml", "x-2.eml", "x-3.eml"},
                 TLayout::Folder,
                 {"long.mid"},
                 0,
                 ""},
        JoinCase{"Base64Backwards",
                 {"b-3.eml", "b-2.eml", "b-1.eml"},
                 TLayout::Files,
                 {"long.mid"},
                 0,
                 ""},
        JoinCase{
            "YEncBackwardsInAnMbox", {"y-2.eml", "y-1.eml"}, TLayout::Mbox, {"long.mid"}, 0, ""},
        JoinCase{"YEncInOrder", {"y-1.eml", "y-2.eml"}, TLayout::Files, {"long.mid"}, 0, ""},
        JoinCase{"MpackOutOfOrder",
                 {"mpack-3.eml", "mpack-1.eml", "mpack-2.eml"},
                 TLayout::Files,
                 {"long.mid"},
                 0,
                 ""},
        // Five sets at once, their pieces interleaved: each is written when its last piece
        // comes, in that order.
        JoinCase{
            "FiveSetsInterleavedInAnMbox",
            {"u-2.eml", "mpack-2.eml", "y-2.eml", "x-3.eml", "b-1.eml", "u-3.eml", "mpack-1.eml",
             "x-1.eml", "b-3.eml", "y-1.eml", "u-1.eml", "mpack-3.eml", "x-2.eml", "b-2.eml"},
            TLayout::Mbox,
            {"long.mid", "long-2.mid", "long-3.mid", "long-4.mid", "long-5.mid"},
            0,
            ""},
        // Plain posts numbered by their subjects, as uuenview -o cuts a file.
        JoinCase{"SubjectNumberedUuencodeOutOfOrder",
                 {"su-3.eml", "su-1.eml", "su-2.eml"},
                 TLayout::Files,
                 {"long.mid"},
                 0,
                 ""},
        JoinCase{"SubjectNumberedXxencodeInAnMbox",
                 {"sx-2.eml", "sx-1.eml", "sx-3.eml"},
                 TLayout::Mbox,
                 {"long.mid"},
                 0,
                 ""},
        JoinCase{"ASubjectNumberedPostMissing",
                 {"su-1.eml", "su-3.eml"},
                 TLayout::Files,
                 {},
                 1,
                 "long.mid: sent in pieces (3), piece 2 not found; nothing written for it"},
        // A marker alone makes no piece: that mail is read as any other, and the posts
        // beside it are joined without it.
        JoinCase{"AMailOfProseWithAMarkerBesidePosts",
                 {"prose-1.eml", "su-2.eml", "su-1.eml", "su-3.eml"},
                 TLayout::Files,
                 {"long.mid"},
                 0,
                 "prose-1.eml: no MIDI attachment"},
        // A piece twice: noted and left out, the file written once.
        JoinCase{"APieceTwice",
                 {"u-1.eml", "u-2.eml", "u-1.eml", "u-3.eml"},
                 TLayout::Files,
                 {"long.mid"},
                 0,
                 "piece 1 came twice; left out"},
        JoinCase{"AMessagePieceMissing",
                 {"u-1.eml", "u-3.eml"},
                 TLayout::Files,
                 {},
                 1,
                 "sent in pieces (3), piece 2 not found; nothing written for it"},
        JoinCase{"TheFirstMessagePieceMissing",
                 {"mpack-3.eml", "mpack-2.eml"},
                 TLayout::Mbox,
                 {},
                 1,
                 "sent in pieces (3), piece 1 not found; nothing written for it"},
        JoinCase{"AYEncPieceMissing",
                 {"y-2.eml"},
                 TLayout::Files,
                 {},
                 1,
                 "long.mid: sent in pieces, piece 1 not found; nothing written for it"}),
    [](const testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.Name); });

// A listing shows a joined file once, its source the messages it came from, by number.
TEST(JoiningList, ShowsAJoinedFileOnceWithTheMessagesItCameFrom) {
  TTempDir dir;
  std::vector<std::string> mails;
  for (const char* piece : {"b-2.eml", "b-3.eml", "b-1.eml"}) {
    WriteFile(dir / piece, ReadFile(DataFile(std::string("joining/") + piece)));
    mails.push_back(dir / piece);
  }
  TExtractOptions options{dir / "out", false, true, mails};
  const TRun result = Extract(options);
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, dir / "b-1.eml" + ", " + dir / "b-2.eml" + ", " + dir / "b-3.eml" +
                            "\t1\t25996\tlong.mid\n");
  EXPECT_FALSE(fs::exists(dir.Path() / "out"));
}

namespace {

struct SkipCase {
  const char* Name;
  std::vector<std::string> Mail;
  int Status;
  std::string Err;                             // the line standard error must hold
  std::map<std::string, std::string> Written;  // name: bytes
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.Name; }

class SkipNotes : public testing::TestWithParam<SkipCase> {};

std::vector<std::string> Multipart(const std::vector<std::string>& part) {
  std::vector<std::string> lines = {"From: a@example.org",
                                    "MIME-Version: 1.0",
                                    "Content-Type: multipart/mixed; boundary=\"b\"",
                                    "",
                                    "--b",
                                    "Content-Type: text/plain",
                                    "",
                                    "hello",
                                    "--b"};
  lines.insert(lines.end(), part.begin(), part.end());
  lines.push_back("--b--");
  return lines;
}

}  // namespace

TEST_P(SkipNotes, AreToldAndALostMidiFileFailsTheMessage) {
  const SkipCase& c = GetParam();
  TTempDir dir;
  WriteFile(dir / "m.eml", Mail(c.Mail));
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "");
    const std::string out = dir / (quiet ? "q" : "out");
    TExtractOptions options{out, false, false, {dir / "m.eml"}};
    options.Quiet = quiet;
    const TRun result = Extract(options);
    EXPECT_EQ(result.Status, c.Status) << result.Err;
    // A note goes with -q; a failure stays.
    const std::string label = "tonbrix-extract: " + dir / "m.eml" + ": ";
    std::string told = label + c.Err + "\n";
    // A message that fails for a lost file is not also said to hold none.
    if (c.Status == 0 && c.Written.empty()) told += label + "no MIDI attachment\n";
    EXPECT_EQ(result.Err, quiet && c.Status == 0 ? "" : told);
    EXPECT_EQ(Contents(out), c.Written);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StandardReading, SkipNotes,
    testing::Values(
        SkipCase{"UnknownEncodingOfAMidiName",
                 Multipart({"Content-Type: application/octet-stream; name=\"a.mid\"",
                            "Content-Transfer-Encoding: x-foo", "", "TVRoZA=="}),
                 1,
                 "skipped a.mid: unknown transfer encoding x-foo",
                 {}},
        SkipCase{"UnknownEncodingOfAMidiType",
                 Multipart({"Content-Type: audio/midi", "Content-Transfer-Encoding: x-foo", "",
                            "TVRoZA=="}),
                 1,
                 "skipped a file without a name: unknown transfer encoding x-foo",
                 {}},
        SkipCase{"UnknownEncodingOfAnotherFile",
                 Multipart({"Content-Type: application/pdf; name=\"a.pdf\"",
                            "Content-Transfer-Encoding: x-foo", "", "JVBERi0="}),
                 0,
                 "skipped a.pdf: unknown transfer encoding x-foo",
                 {}},
        SkipCase{"YEncWithAWrongCrc",
                 {"From: a@example.org", "Subject: y", "", "=ybegin line=128 size=4 name=a.mid",
                  "w~\x92\x8e", "=yend size=4 crc32=00000000"},
                 1,
                 "skipped a.mid: yEnc: its CRC-32 does not match",
                 {}},
        SkipCase{"UuencodedBlockCutShort",
                 {"From: a@example.org", "Subject: u", "", "begin 644 a.mid", "$351H9```", ""},
                 1,
                 "skipped a.mid: uuencoded block truncated: its end line never comes",
                 {}},
        SkipCase{"DeclaredMidiButNotByItsContent",
                 Multipart({"Content-Type: audio/midi; name=\"a.mid\"",
                            "Content-Transfer-Encoding: base64", "", "QUJD"}),
                 0,
                 "a.mid: not a MIDI file by its content",
                 {{"a.mid", "ABC"}}}),
    [](const testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.Name); });

// Two files sent in pieces under one id (two senders whose ids clash): a piece of the one
// where the other's piece of that number is held makes both unknowable. Nothing is written
// of them, never a file mixed of the two, and the run fails; the same piece sent twice is
// only left out.
TEST(JoiningClash, TwoFilesUnderOneIdGiveNothingMixed) {
  TTempDir dir;
  const auto piece = [](int number, const std::string& body) {
    return "Subject: song (" + std::to_string(number) +
           "/2)\nMIME-Version: 1.0\nContent-Type: message/partial; id=\"clash@example.org\"; "
           "number=" +
           std::to_string(number) + "; total=2\n\n" + body;
  };
  const std::string head =
      "Content-Type: audio/midi; name=\"q.mid\"\nContent-Transfer-Encoding: base64\n\n";
  WriteFile(dir / "b.mbox", MboxOf({piece(1, head)}));
  WriteFile(dir / "a.mbox", MboxOf({piece(1, head + "QUFB"), piece(2, "TVRoZA==\n")}));
  WriteFile(dir / "same.mbox", MboxOf({piece(1, head), piece(1, head), piece(2, "TVRoZA==\n")}));
  TExtractOptions clash{dir / "clash", false, false, {dir / "b.mbox", dir / "a.mbox"}};
  const TRun mixed = Extract(clash);
  EXPECT_EQ(mixed.Status, 1) << mixed.Err;
  EXPECT_NE(mixed.Err.find("with other bytes"), std::string::npos) << mixed.Err;
  EXPECT_EQ(Contents(dir / "clash"), (std::map<std::string, std::string>{}));
  TExtractOptions twice{dir / "twice", false, false, {dir / "same.mbox"}};
  const TRun same = Extract(twice);
  EXPECT_EQ(same.Status, 0) << same.Err;
  EXPECT_EQ(Contents(dir / "twice"), (std::map<std::string, std::string>{{"q.mid", "MThd"}}));
}
