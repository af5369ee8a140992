// SPDX-License-Identifier: MIT
// Outlook message files written here through libgsf's OLE2 writer, read back: names in each
// of their encodings and code pages, MIME tags, the order of attachments, messages attached
// inside to the depth bound, and files that are not messages or are cut short.
#include "OutlookMessage.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

#include "OutlookMessageWriter.h"
#include "OutlookTestSupport.h"

// Debian's libolecf (20181231) loses, on its own, the 512-byte sector it reads when a file's
// short sector table cannot be read, and the directory entries it read of a directory it then
// gives up on: once per such file, a few KB at most.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libolecf_io_handle_read_ssat\n"
         "leak:libolecf_directory_entry_initialize\n"
         "leak:libolecf_directory_entry_read_data\n";
}

namespace {

using namespace std::string_literals;
using namespace tonbrix_outlook_test;
using TItem = TRecorded::TItem;

const std::string Midi = "MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x04\0\xFF\x2F\0"s;

TStorage Nested(int levels) {
  TStorage message = Message({Attachment(Midi, {{"3707001F", Utf16("deep.mid")}})}, {}, true);
  for (int i = 1; i < levels; ++i) message = Message({Embedded(message)}, {}, true);
  return Message({Embedded(message)});
}

struct TCase {
  const char* Label;
  std::string Bytes;
  std::vector<TItem> Expected;
  std::vector<std::string> NoteParts;
  bool WellFormed;  // what msgconvert must convert
  // msgconvert reads ANSI names as Latin-1 whatever the code page: only data is compared.
  bool NamesInCodePage = false;
};

void PrintTo(const TCase& c, std::ostream* out) { *out << c.Label; }

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  cases.push_back({"UnicodeNamesAndMimeTag",
                   CompoundFile(Message({Attachment(Midi, {{"3707001F", Utf16("曲🎵 long name.mid")},
                                                           {"3704001F", Utf16("SONG~1.MID")},
                                                           {"370E001F", Utf16("audio/midi")}}),
                                         Attachment("text", {{"3707001F", Utf16("b.txt")}})})),
                   {{"1", "曲🎵 long name.mid", "audio/midi", Midi}, {"2", "b.txt", "", "text"}},
                   {},
                   true});
  cases.push_back(
      {"AnsiInMessageCodePage",
       CompoundFile(Message({Attachment(Midi, {{"3707001E", "\x83\x5C\x83\x93\x83\x4F.mid\0"s},
                                               {"370E001E", "audio/midi\0"s}})},
                            {{0x3FFD0003, 932}, {0x3FDE0003, 1252}})),
       {{"1", "ソング.mid", "audio/midi", Midi}},
       {},
       true,
       true});
  cases.push_back({"AnsiInInternetCodePage",
                   CompoundFile(Message({Attachment(Midi, {{"3707001E", "\x8B\xC8.mid\0"s}})},
                                        {{0x3FDE0003, 932}})),
                   {{"1", "曲.mid", "", Midi}},
                   {},
                   true,
                   true});
  cases.push_back({"AnsiWithoutCodePageIsWestern",
                   CompoundFile(Message({Attachment(Midi, {{"3707001E", "caf\xE9.mid"s}})})),
                   {{"1", "café.mid", "", Midi}},
                   {},
                   true});
  cases.push_back({"ShortNameWhenNoLongOne",
                   CompoundFile(Message({Attachment(Midi, {{"3704001F", Utf16("SONG.MID")}})})),
                   {{"1", "SONG.MID", "", Midi}},
                   {},
                   true});
  {
    // Eleven attachments: the tenth and eleventh, #00000009 and #0000000A, stay in order.
    std::vector<TStorage> many;
    std::vector<TItem> expected;
    for (int i = 0; i < 11; ++i) {
      const std::string name = "n" + std::to_string(i) + ".mid";
      many.push_back(Attachment(Midi + std::to_string(i), {{"3707001F", Utf16(name)}}));
      expected.push_back({std::to_string(i + 1), name, "", Midi + std::to_string(i)});
    }
    cases.push_back(
        {"AttachmentsInTheirNumbersOrder", CompoundFile(Message(many)), expected, {}, true});
  }
  cases.push_back(
      {"MessageAttachedInside",
       CompoundFile(
           Message({Attachment(Midi, {{"3707001F", Utf16("first.mid")}}),
                    Embedded(Message({Attachment(Midi + "in", {{"3707001E", "\x8B\xC8.mid\0"s}}),
                                      Attachment("x", {{"3707001F", Utf16("x.txt")}})},
                                     {{0x3FFD0003, 932}}, true)),
                    Attachment(Midi, {{"3707001F", Utf16("last.mid")}})})),
       {{"1", "first.mid", "", Midi},
        {"2/1", "曲.mid", "", Midi + "in"},
        {"2/2", "x.txt", "", "x"},
        {"3", "last.mid", "", Midi}},
       {},
       true,
       true});
  cases.push_back({"SevenLevelsDeepIsRead",
                   CompoundFile(Nested(7)),
                   {{"1/1/1/1/1/1/1/1", "deep.mid", "", Midi}},
                   {},
                   true});
  cases.push_back(
      {"EightLevelsDeepIsNoted", CompoundFile(Nested(8)), {}, {"deeper than 8"}, false});
  cases.push_back({"NotCompoundFile", "From x\n"s, {}, {"not an OLE2"}, false});
  cases.push_back({"CompoundFileWithoutMessage",
                   CompoundFile(TStorage{{{"WordDocument", "text"}}, {}}),
                   {},
                   {"holds no Outlook message"},
                   false});
  const std::string whole =
      CompoundFile(Message({Attachment(Midi, {{"3707001F", Utf16("a.mid")}})}));
  // Found by fuzzing: a directory whose last sector runs past the end of the file, which
  // libbfio's own memory range copied from beyond the bytes.
  std::ifstream in(TONBRIX_TEST_DATA "/outlook/directory-past-the-end.msg", std::ios::binary);
  cases.push_back(
      {"DirectoryPastTheEnd",
       std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
       {},
       {"cannot be read"},
       false});
  // Found by fuzzing: a header claiming 2^32 sectors of the short sector table, which
  // libolecf walked for seconds.
  std::string lying = CompoundFile(Message({Attachment(Midi, {{"3707001F", Utf16("a.mid")}})}));
  lying.replace(0x40, 4, "\xFF\xFF\xFF\xFF");
  cases.push_back({"SectorCountPastTheFile", lying, {}, {"claims more sectors"}, false});
  cases.push_back({"CutShort", whole.substr(0, 700), {}, {"cannot be read"}, false});
  return cases;
}

class OutlookMessageTest : public ::testing::TestWithParam<TCase> {};

TEST_P(OutlookMessageTest, HandsOverAttachmentsAndNotesDamage) {
  const TCase& c = GetParam();
  TRecorded recorded;
  ReadOutlookMessage(c.Bytes, recorded.OnAttachment(), recorded.OnNote());
  EXPECT_EQ(recorded.Items, c.Expected);
  ASSERT_EQ(recorded.Notes.size(), c.NoteParts.size()) << ::testing::PrintToString(recorded.Notes);
  for (std::size_t i = 0; i < c.NoteParts.size(); ++i)
    EXPECT_NE(recorded.Notes[i].find(c.NoteParts[i]), std::string::npos) << recorded.Notes[i];
  EXPECT_EQ(IsOutlookMessage(c.Bytes), c.WellFormed || c.Label == "EightLevelsDeepIsNoted"s);
}

// msgconvert's attachments of a .msg file, in its order and through attached messages: the name
// and the data of each.
std::vector<std::pair<std::string, std::string>> IndependentAttachments(const std::string& path,
                                                                        std::string& output) {
  std::vector<std::pair<std::string, std::string>> found;
  if (!RunCommand("msgconvert --outfile - '" + path + "' 2>/dev/null | python3 " +
                      TONBRIX_TEST_SCRIPTS "/mime_attachments.py",
                  output))
    return found;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) found.push_back({line.substr(0, tab), line.substr(tab + 1)});
    at = end == std::string::npos ? output.size() : end + 1;
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> OurAttachments(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> found;
  ReadOutlookMessage(
      bytes,
      [&](const TStoredAttachment& a) {
        found.push_back({a.Name, Base64(a.Data)});
      },
      [](const std::string&) {});
  return found;
}

// The writer above against an independent reader: msgconvert finds in each well-formed file
// the same attachments, by name and data, in the same order.
TEST_P(OutlookMessageTest, IndependentReaderFindsTheSame) {
  const TCase& c = GetParam();
  if (!c.WellFormed) return;
  const auto path = std::filesystem::temp_directory_path() /
                    ("tonbrix-msg-" + std::to_string(::getpid()) + "-" + c.Label + ".msg");
  std::ofstream(path, std::ios::binary) << c.Bytes;
  std::string output;
  auto independent = IndependentAttachments(path.string(), output);
  std::filesystem::remove(path);
  auto ours = OurAttachments(c.Bytes);
  ASSERT_FALSE(independent.empty()) << output;
  if (c.NamesInCodePage) {
    for (auto& attachment : ours) attachment.first.clear();
    for (auto& attachment : independent) attachment.first.clear();
  }
  EXPECT_EQ(ours, independent) << output;
}

INSTANTIATE_TEST_SUITE_P(Files, OutlookMessageTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.Label); });

// Messages saved by Outlook (tests/data/outlook/README.md): what is found in each, and that
// msgconvert finds the same names and data in the same order.
struct TSample {
  const char* File;
  std::vector<std::tuple<std::string, std::string, std::string, std::size_t>> Expected;
};

void PrintTo(const TSample& c, std::ostream* out) { *out << c.File; }

class OutlookSampleTest : public ::testing::TestWithParam<TSample> {};

TEST_P(OutlookSampleTest, FindsWhatOutlookSaved) {
  const std::string path = TONBRIX_TEST_DATA "/outlook/"s + GetParam().File;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(bytes.empty()) << path;
  EXPECT_TRUE(IsOutlookMessage(bytes));
  TRecorded recorded;
  ReadOutlookMessage(bytes, recorded.OnAttachment(), recorded.OnNote());
  EXPECT_TRUE(recorded.Notes.empty()) << ::testing::PrintToString(recorded.Notes);
  std::vector<std::tuple<std::string, std::string, std::string, std::size_t>> found;
  for (const TItem& item : recorded.Items)
    found.emplace_back(item.Where, item.Name, item.MediaType, item.Data.size());
  EXPECT_EQ(found, GetParam().Expected);
  std::string output;
  EXPECT_EQ(OurAttachments(bytes), IndependentAttachments(path, output)) << output;
}

INSTANTIATE_TEST_SUITE_P(Outlook, OutlookSampleTest,
                         ::testing::Values(TSample{"attachmentFiles.msg",
                                                   {{"1", "jpg.jpg", "image/jpeg", 726},
                                                    {"2", "png.png", "image/png", 134},
                                                    {"3", "tif.tif", "image/tiff", 664}}},
                                           TSample{"attachmentsOrder.msg",
                                                   {{"1", "A.docx", "", 11627},
                                                    {"2", "B.docx", "", 11631},
                                                    {"3", "C.docx", "", 11753},
                                                    {"4", "D.docx", "", 11762}}},
                                           TSample{"msgInMsgInMsg.msg",
                                                   {{"1/2", "green.png", "", 134},
                                                    {"2", "blue.png", "", 134}}}),
                         [](const auto& info) {
                           std::string name = info.param.File;
                           return name.substr(0, name.find('.'));
                         });

TEST(LooksLikeOutlookMessageTest, TellsTheSignature) {
  EXPECT_TRUE(LooksLikeOutlookMessage("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s));
  EXPECT_FALSE(LooksLikeOutlookMessage("\xD0\xCF\x11\xE0\xA1\xB1\x1A"s));
  EXPECT_FALSE(LooksLikeOutlookMessage("!BDN...."s));
}

}  // namespace
