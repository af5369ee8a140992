// SPDX-License-Identifier: MIT
// tonbrix-extract over Outlook's files, as a user meets them: a .msg saved from Outlook, a
// winmail.dat sent by it (as a file, and as a part of a mail), a .msg attached to a mail,
// and stores (.pst). Each MIDI file comes out under its name, labelled by where it lay.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "ExtractCommand.h"
#include "OutlookMessageWriter.h"
#include "OutlookTestSupport.h"
#include "TestSupport.h"

using namespace tonbrix_outlook_test;
using tonbrix_test::EncodeBase64;
using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace fs = std::filesystem;

namespace {

const std::string kSong = "MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x04\0\xFF\x2F\0"s;
const std::string kWrapped = "RIFF\x04\0\0\0RMID"s;

// A message of three attachments: a MIDI file by its Unicode name, a text, and a message
// attached inside holding a MIDI file known only by its content.
std::string SongsMessage() {
  return CompoundFile(Message({Attachment(kSong, {{"3707001F", Utf16("春の歌.mid")}}),
                               Attachment("words", {{"3707001F", Utf16("words.txt")}}),
                               Embedded(Message({Attachment(kWrapped, {})}, {}, true))}));
}

std::string SongsTnef() {
  return TTnefWriter()
      .Attachment("SONG~1.MID", kSong, {{0x3707001F, Utf16("song one.mid") + "\0\0"s}})
      .Attachment("notes.txt", "notes")
      .Bytes();
}

// A mail with one attachment of the media type given, Base64.
std::string MailWith(const std::string& type, const std::string& name, const std::string& bytes) {
  return "From: a@example.org\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nSee attached.\r\n--b\r\nContent-Type: " +
         type + "; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         EncodeBase64(bytes) + "\r\n--b--\r\n";
}

struct TCase {
  const char* Name;
  std::function<std::string(const fs::path& dir)> Make;  // the argument, relative to dir
  std::map<std::string, std::string> Files;
  std::string Listing;  // with DIR/ for the test's folder
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

class OutlookRun : public testing::TestWithParam<TCase> {};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

TEST_P(OutlookRun, WritesEveryMidiFileUnderItsName) {
  TTempDir dir;
  const std::string argument = dir / GetParam().Make(dir.Path());
  for (unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE(jobs);
    std::ostringstream out, err;
    TExtractOptions options{dir / ("out" + std::to_string(jobs)), false, false, {argument}};
    options.Jobs = jobs;
    EXPECT_EQ(RunExtract(options, -1, out, err), 0) << err.str();
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(options.OutputDir)) {
      files[entry.path().filename().string()] = ReadFile(entry.path());
    }
    EXPECT_EQ(files, GetParam().Files);
    std::ostringstream listing, listErr;
    options.List = true;
    options.OutputDir = dir / "listed";
    EXPECT_EQ(RunExtract(options, -1, listing, listErr), 0) << listErr.str();
    EXPECT_EQ(listing.str(), Replace(GetParam().Listing, "DIR/", dir.Path().string() + "/"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutlookRun,
    testing::Values(
        TCase{"MessageFile",
              [](const fs::path& dir) {
                WriteFile(dir / "songs.msg", SongsMessage());
                return "songs.msg";
              },
              {{"春の歌.mid", kSong}, {"songs.mid", kWrapped}},
              "DIR/songs.msg\t1\t26\t春の歌.mid\nDIR/songs.msg\t2\t12\tsongs.mid\n"},
        TCase{"TnefFile",
              [](const fs::path& dir) {
                WriteFile(dir / "winmail.dat", SongsTnef());
                return "winmail.dat";
              },
              {{"song one.mid", kSong}},
              "DIR/winmail.dat\t1\t26\tsong one.mid\n"},
        TCase{"TnefInAMail",
              [](const fs::path& dir) {
                WriteFile(dir / "fwd.eml",
                          MailWith("application/ms-tnef", "winmail.dat", SongsTnef()));
                return "fwd.eml";
              },
              {{"song one.mid", kSong}},
              "DIR/fwd.eml:winmail.dat\t1\t26\tsong one.mid\n"},
        TCase{"MessageInAMail",
              [](const fs::path& dir) {
                WriteFile(dir / "fwd.eml",
                          MailWith("application/octet-stream", "songs.msg", SongsMessage()));
                return "fwd.eml";
              },
              {{"春の歌.mid", kSong}, {"fwd.mid", kWrapped}},
              "DIR/fwd.eml:songs.msg\t1\t26\t春の歌.mid\nDIR/fwd.eml:songs.msg\t2\t12\tfwd.mid\n"}),
    [](const testing::TestParamInfo<TCase>& info) { return info.param.Name; });

// The public sample stores hold no MIDI file: each is read whole, without an error.
TEST(OutlookRun, StoresAreReadWithoutErrors) {
  TTempDir dir;
  for (const char* name : {"msgInMsg.pst", "attachAndInline.pst", "dist-list.pst"}) {
    const std::string gz = std::string(TONBRIX_TEST_DATA) + "/outlook/" + name + ".gz";
    ASSERT_EQ(std::system(("gzip -dc " + gz + " > " + dir / name).c_str()), 0);
    std::ostringstream out, err;
    TExtractOptions options{dir / "out", false, true, {dir / name}};
    EXPECT_EQ(RunExtract(options, -1, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "tonbrix-extract: " + dir / name + ": no MIDI attachment\n");
  }
}

// Containers inside one another are read 8 deep: a MIDI file below is not read, and that is a
// loss (exit status 1), not a note.
TEST(OutlookRun, AMidiFileBelowTheDepthLimitFailsTheRun) {
  TTempDir dir;
  std::string tnef = TTnefWriter().Attachment("deep.mid", kSong).Bytes();
  for (int level = 0; level < 10; ++level) {
    tnef = TTnefWriter().Attachment("winmail.dat", tnef).Bytes();
  }
  WriteFile(dir / "deep.dat", tnef);
  std::ostringstream out, err;
  TExtractOptions options{dir / "out", false, false, {dir / "deep.dat"}};
  EXPECT_EQ(RunExtract(options, -1, out, err), 1) << err.str();
  EXPECT_NE(err.str().find("inside 8 others, not read"), std::string::npos) << err.str();
  EXPECT_FALSE(fs::exists(dir.Path() / "out" / "deep.mid"));
}
