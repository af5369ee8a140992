// SPDX-License-Identifier: MIT
#include "Emlx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mime/MimeTestSupport.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// A folder of its own for each test, removed after it.
class TTempFolder {
 public:
  TTempFolder() {
    static int count = 0;
    FPath = fs::temp_directory_path() /
            ("tonbrix-emlx-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::remove_all(FPath);
    fs::create_directories(FPath);
  }
  ~TTempFolder() { fs::remove_all(FPath); }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

const std::string Plist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>flags</key>\n\t<integer>8590195713</integer>\n</dict>\n</plist>\n";

std::string Emlx(const std::string& message) {
  return std::to_string(message.size()) + "      \n" + message + Plist;
}

// A MIDI file's first bytes and their Base64.
const std::string Midi = "MThd\0\0\0\x06\0\0\0\x01\0\x60"s;
const std::string MidiBase64 = "TVRoZAAAAAYAAAABAGA=";

std::string Mixed(const std::string& attachmentPart) {
  return "From: a@example.org\nSubject: song\nContent-Type: multipart/mixed; boundary=\"b1\"\n"
         "\n--b1\nContent-Type: text/plain\n\nhello\n--b1\n" +
         attachmentPart + "\n--b1--\n";
}

const std::string StrippedMidi =
    "Content-Transfer-Encoding: 7bit\nContent-Disposition: attachment;\n\tfilename=s.mid\n"
    "Content-Type: audio/midi;\n\tname=s.mid\nX-Apple-Content-Length: 14\n\n";
const std::string RestoredMidi =
    "Content-Transfer-Encoding: base64\nContent-Disposition: attachment;\n\tfilename=s.mid\n"
    "Content-Type: audio/midi;\n\tname=s.mid\nX-Apple-Content-Length: 14\n\n" +
    MidiBase64;

std::string Crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string Nested = Crlf(
    "From: a@example.org\nContent-Type: multipart/alternative; boundary=outer\n\n"
    "--outer\nContent-Type: text/plain\n\nhi\n"
    "--outer\nContent-Type: multipart/mixed;\n boundary=\"inner\"\n\n"
    "--inner\nContent-Type: text/html\n\n<p>hi</p>\n"
    "--inner\nContent-Type: audio/midi; name=n.mid\nX-Apple-Content-Length: 14\n\n"
    "\n--inner--\n\n--outer--\n");

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct EmlxCase {
  const char* Name;
  std::string FileName;  // in Inbox.mbox/Messages
  std::string Contents;
  std::map<std::string, std::pair<std::string, std::string>> Attachments;  // part: name, bytes
  std::string Expected;
  std::string Note;  // a part of the one note expected; empty for none
  TEmlxLimits Limits = {};
};

void PrintTo(const EmlxCase& c, std::ostream* os) { *os << c.Name; }

class EmlxRead : public testing::TestWithParam<EmlxCase> {};

}  // namespace

TEST_P(EmlxRead, GivesTheMessageWithItsAttachmentsBack) {
  const EmlxCase& c = GetParam();
  TTempFolder folder;
  const fs::path mailbox = folder.Path() / "Inbox.mbox";
  Write(mailbox / "Messages" / c.FileName, c.Contents);
  const std::string number = c.FileName.substr(0, c.FileName.find('.'));
  for (const auto& [part, file] : c.Attachments) {
    Write(mailbox / "Attachments" / number / part / file.first, file.second);
  }
  std::vector<std::string> notes;
  const std::string message = ReadEmlx(
      mailbox / "Messages" / c.FileName,
      [&notes](const std::string& text) { notes.push_back(text); }, c.Limits);
  EXPECT_EQ(message, c.Expected);
  if (c.Note.empty()) {
    EXPECT_TRUE(notes.empty()) << notes.front();
  } else {
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes.front().find(c.Note), std::string::npos) << notes.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, EmlxRead,
    testing::ValuesIn(std::vector<EmlxCase>{
        {"Whole", "12.emlx", Emlx(Mixed(RestoredMidi)), {}, Mixed(RestoredMidi), ""},
        {"CountPastTheEnd",
         "12.emlx",
         "9999\nFrom: a@example.org\n\nbody\n",
         {},
         "From: a@example.org\n\nbody\n",
         "says 9999 bytes, the file holds 26"},
        {"CountShortOfTheMessage",
         "12.emlx",
         "10\nFrom: a@example.org\n\nbody\n" + Plist,
         {},
         "From: a@ex",
         "no property list follows"},
        {"NoCount",
         "12.emlx",
         "From: a@example.org\n\nbody\n",
         {},
         "From: a@example.org\n\nbody\n",
         "not a byte count"},
        {"PartialOneAttachment",
         "7.partial.emlx",
         Emlx(Mixed(StrippedMidi)),
         {{"2", {"s.mid", Midi}}},
         Mixed(RestoredMidi),
         ""},
        {"PartialNestedCrlf",
         "8.partial.emlx",
         Emlx(Nested),
         {{"2.2", {"n.mid", Midi}}},
         Replace(Nested, "X-Apple-Content-Length: 14\r\n\r\n\r\n",
                 "X-Apple-Content-Length: 14\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     MidiBase64 + "\r\n"),
         ""},
        {"PartialLongAttachmentWrapped",
         "9.partial.emlx",
         Emlx(Mixed(StrippedMidi)),
         {{"2", {"s.mid", tonbrix_mime_test::MidiBytes()}}},
         Replace(Mixed(RestoredMidi), MidiBase64,
                 [] {
                   std::string text = tonbrix_mime_test::Base64(tonbrix_mime_test::MidiBytes());
                   text.pop_back();  // the line break before the delimiter is the delimiter's
                   return text;
                 }()),
         ""},
        {"PartialSinglePart",
         "10.partial.emlx",
         Emlx("From: a@example.org\nContent-Type: audio/midi\nX-Apple-Content-Length: 14\n\n"),
         {{"1", {"x.mid", Midi}}},
         "From: a@example.org\nContent-Type: audio/midi\nX-Apple-Content-Length: 14\n"
         "Content-Transfer-Encoding: base64\n\n" +
             MidiBase64,
         ""},
        {"PartialAttachmentMissing",
         "11.partial.emlx",
         Emlx(Mixed(StrippedMidi)),
         {{"1", {"s.mid", Midi}}},
         Mixed(StrippedMidi),
         "attachment of part 2 is not in"},
        {"PartialAttachmentTooLarge",
         "12.partial.emlx",
         Emlx(Mixed(StrippedMidi)),
         {{"2", {"s.mid", Midi}}},
         Mixed(StrippedMidi),
         "larger than the limit",
         TEmlxLimits{10, 1000}},
        {"PartialAddedBytesBounded",
         "13.partial.emlx",
         Emlx(Mixed(StrippedMidi)),
         {{"2", {"s.mid", Midi}}},
         Mixed(StrippedMidi),
         "larger than the limit",
         TEmlxLimits{1000, 10}},
        {"WholeFileNamedPartialKeepsItsBodies",
         "14.partial.emlx",
         Emlx(Mixed(RestoredMidi)),
         {{"2", {"s.mid", "other bytes"}}},
         Mixed(RestoredMidi),
         ""},
    }),
    [](const testing::TestParamInfo<EmlxCase>& info) { return info.param.Name; });

namespace {

struct LooksCase {
  const char* Name;
  std::string FirstBytes;
  std::string FileName;
  bool Expected;
};

void PrintTo(const LooksCase& c, std::ostream* os) { *os << c.Name; }

class EmlxLooks : public testing::TestWithParam<LooksCase> {};

}  // namespace

TEST_P(EmlxLooks, WantsTheNameAndTheCount) {
  EXPECT_EQ(LooksLikeEmlx(GetParam().FirstBytes, GetParam().FileName), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Files, EmlxLooks,
                         testing::ValuesIn(std::vector<LooksCase>{
                             {"Padded", "17829     \nReturn-Path: <a@b>\n", "1.emlx", true},
                             {"Partial", "120\nFrom: a\n", "1.partial.emlx", true},
                             {"Crlf", "120\r\nFrom: a\r\n", "1.EMLX", true},
                             {"NotANumber", "From: a\n", "1.emlx", false},
                             {"NoLineBreak", "120", "1.emlx", false},
                             {"OtherName", "120\nFrom: a\n", "1.eml", false},
                             {"Empty", "", "1.emlx", false},
                         }),
                         [](const testing::TestParamInfo<LooksCase>& info) {
                           return info.param.Name;
                         });

namespace {

struct BundleCase {
  const char* Name;
  std::string Folder;
  std::vector<std::string> Files;    // made inside Folder
  std::vector<std::string> Folders;  // likewise
  bool Expected;
};

void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.Name; }

class MboxBundle : public testing::TestWithParam<BundleCase> {};

}  // namespace

TEST_P(MboxBundle, GivesTheMboxFileOfAnExport) {
  TTempFolder temp;
  const fs::path folder = temp.Path() / GetParam().Folder;
  fs::create_directories(folder);
  for (const std::string& name : GetParam().Files) Write(folder / name, "From a\n");
  for (const std::string& name : GetParam().Folders) fs::create_directories(folder / name);
  const std::optional<fs::path> mbox = AppleMboxBundleFile(folder);
  if (GetParam().Expected) {
    EXPECT_EQ(mbox, folder / "mbox");
  } else {
    EXPECT_EQ(mbox, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, MboxBundle,
    testing::ValuesIn(std::vector<BundleCase>{
        {"Export", "Songs.mbox", {"mbox", "table_of_contents"}, {}, true},
        {"NoTableOfContents", "Songs.mbox", {"mbox"}, {}, false},
        {"NoMbox", "Songs.mbox", {"table_of_contents"}, {}, false},
        {"MailboxOfMessages", "Inbox.mbox", {"Info.plist"}, {"Messages"}, false},
        {"MboxIsAFolder", "Songs.mbox", {"table_of_contents"}, {"mbox"}, false},
        {"OtherName", "Songs", {"mbox", "table_of_contents"}, {}, false},
    }),
    [](const testing::TestParamInfo<BundleCase>& info) { return info.param.Name; });

TEST(MboxBundle, ANonFolderIsNone) {
  TTempFolder temp;
  Write(temp.Path() / "Songs.mbox", "From a\n");
  EXPECT_EQ(AppleMboxBundleFile(temp.Path() / "Songs.mbox"), std::nullopt);
  EXPECT_EQ(AppleMboxBundleFile(temp.Path() / "Missing.mbox"), std::nullopt);
}

TEST(EmlxRead, AFileThatCannotBeReadThrows) {
  TTempFolder temp;
  EXPECT_THROW(ReadEmlx(temp.Path() / "1.emlx", {}), std::system_error);
}
