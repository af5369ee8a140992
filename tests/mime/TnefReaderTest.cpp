// SPDX-License-Identifier: MIT
// TNEF streams written here, attribute by attribute, read back: names in each of their
// encodings, MIME tags, messages attached inside, and streams that lie or end early.
#include "TnefReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "OutlookTestSupport.h"

namespace {

using namespace std::string_literals;
using namespace tonbrix_outlook_test;
using TItem = TRecorded::TItem;

const std::string Midi = "MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x04\0\xFF\x2F\0"s;
const std::string IidMessage = "\x07\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"s;

struct TCase {
  const char* Label;
  std::string Bytes;
  std::vector<TItem> Expected;
  std::vector<std::string> NoteParts;  // each note, in order, holds one of these
  bool WellFormed;                     // what Debian's tnef must list without complaint
};

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  cases.push_back({"AsciiTitle",
                   TTnefWriter().Attachment("song.mid", Midi).Bytes(),
                   {{"1", "song.mid", "", Midi}},
                   {},
                   true});
  // "ソング.mid" in CP932: the second byte of ソ is a backslash in ASCII.
  cases.push_back(
      {"Cp932LongName",
       TTnefWriter(932)
           .Attachment("SONG~1.MID", Midi, {{0x3707001E, "\x83\x5C\x83\x93\x83\x4F.mid\0"s}})
           .Bytes(),
       {{"1", "ソング.mid", "", Midi}},
       {},
       true});
  cases.push_back({"Cp932Title",
                   TTnefWriter(932).Attachment("\x8B\xC8.mid", Midi).Bytes(),
                   {{"1", "曲.mid", "", Midi}},
                   {},
                   true});
  cases.push_back({"UnicodeLongNameAndMimeTag",
                   TTnefWriter()
                       .Attachment("SONG~1.MID", Midi,
                                   {{0x3707001F, Utf16("曲🎵 long name.mid") + "\0\0"s},
                                    {0x370E001E, "audio/midi\0"s}})
                       .Bytes(),
                   {{"1", "曲🎵 long name.mid", "audio/midi", Midi}},
                   {},
                   true});
  cases.push_back({"ShortNameWhenNoOther",
                   TTnefWriter().Attachment("", Midi, {{0x3704001F, Utf16("SHORT.MID")}}).Bytes(),
                   {{"1", "SHORT.MID", "", Midi}},
                   {},
                   true});
  cases.push_back({"TwoAttachmentsInOrder",
                   TTnefWriter().Attachment("a.mid", Midi).Attachment("b.txt", "text").Bytes(),
                   {{"1", "a.mid", "", Midi}, {"2", "b.txt", "", "text"}},
                   {},
                   true});
  const std::string inner =
      TTnefWriter(932).Attachment("in.mid", Midi + "inner").Attachment("\x8B\xC8", "x").Bytes();
  cases.push_back(
      {"MessageAttachedInside",
       TTnefWriter()
           .Attachment("first.mid", Midi)
           .Attachment("Forwarded", "", {{0x37050003, Le32(5)}, {0x3701000D, IidMessage + inner}})
           .Attachment("last.mid", Midi)
           .Bytes(),
       {{"1", "first.mid", "", Midi},
        {"2/1", "in.mid", "", Midi + "inner"},
        {"2/2", "曲", "", "x"},
        {"3", "last.mid", "", Midi}},
       {},
       true});
  cases.push_back({"WrongChecksum",
                   TTnefWriter().Attachment("a.mid", "").Attribute(2, 0x0006800F, Midi, 1).Bytes(),
                   {{"1", "a.mid", "", Midi}},
                   {"wrong checksum"},
                   false});
  cases.push_back({"LyingLength",
                   TTnefWriter()
                       .Attachment("a.mid", Midi)
                       .Attachment("b.mid", "")
                       .Raw("\x02"s + Le32(0x0006800F) + Le32(0x7FFFFFF0) + Midi)
                       .Bytes(),
                   {{"1", "a.mid", "", Midi}},
                   {"claims 2147483632 bytes"},
                   false});
  const std::string whole =
      TTnefWriter().Attachment("a.mid", Midi).Attachment("b.mid", Midi).Bytes();
  cases.push_back({"TruncatedInHeader",
                   whole.substr(0, whole.size() - Midi.size() - 11 + 5),
                   {{"1", "a.mid", "", Midi}},
                   {"cut short"},
                   false});
  cases.push_back({"TruncatedInData",
                   whole.substr(0, whole.size() - 3),
                   {{"1", "a.mid", "", Midi}},
                   {"more than the stream holds"},
                   false});
  cases.push_back({"LyingPropertyCount",
                   TTnefWriter()
                       .Attachment("a.mid", Midi)
                       .Attribute(2, 0x00069005, Le32(0xFFFFFFFF) + Le32(0x3707001E) + Le32(1))
                       .Bytes(),
                   {{"1", "a.mid", "", Midi}},
                   {"cannot be read whole"},
                   false});
  {
    TTnefWriter many;
    std::vector<TItem> kept;
    for (int i = 1; i <= 10001; ++i) {
      many.Attachment("", "x");
      if (i <= 10000) kept.push_back({std::to_string(i), "", "", "x"});
    }
    cases.push_back(
        {"TooManyAttachments", many.Bytes(), kept, {"more than 10000 attachments"}, false});
  }
  cases.push_back({"NotTnef", "MThd\0\0\0\x06"s, {}, {"not a TNEF stream"}, false});
  return cases;
}

class TnefReaderTest : public ::testing::TestWithParam<TCase> {};

TEST_P(TnefReaderTest, HandsOverAttachmentsAndNotesDamage) {
  const TCase& c = GetParam();
  TRecorded recorded;
  ReadTnef(c.Bytes, recorded.OnAttachment(), recorded.OnNote());
  EXPECT_EQ(recorded.Items, c.Expected);
  ASSERT_EQ(recorded.Notes.size(), c.NoteParts.size()) << ::testing::PrintToString(recorded.Notes);
  for (std::size_t i = 0; i < c.NoteParts.size(); ++i)
    EXPECT_NE(recorded.Notes[i].find(c.NoteParts[i]), std::string::npos) << recorded.Notes[i];
}

// The writer above against an independent reader: Debian's tnef lists a well-formed stream
// without complaint, one line for each attachment at the top (a message attached inside is
// one).
TEST_P(TnefReaderTest, IndependentReaderAcceptsWellFormedStreams) {
  const TCase& c = GetParam();
  if (!c.WellFormed) return;
  const auto path = std::filesystem::temp_directory_path() /
                    ("tonbrix-tnef-" + std::to_string(::getpid()) + "-" + c.Label + ".dat");
  std::ofstream(path, std::ios::binary) << c.Bytes;
  std::string listing;
  const bool ok = RunCommand("tnef -t '" + path.string() + "' 2>&1", listing);
  std::filesystem::remove(path);
  ASSERT_TRUE(ok) << listing;
  std::set<std::string> topLevel;
  for (const TItem& item : c.Expected) topLevel.insert(item.Where.substr(0, item.Where.find('/')));
  EXPECT_EQ(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')),
            topLevel.size())
      << listing;
}

void PrintTo(const TCase& c, std::ostream* out) { *out << c.Label; }

INSTANTIATE_TEST_SUITE_P(Streams, TnefReaderTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.Label); });

TEST(LooksLikeTnefTest, TellsTheSignature) {
  EXPECT_TRUE(LooksLikeTnef(TTnefWriter().Bytes()));
  EXPECT_FALSE(LooksLikeTnef("\x78\x9F\x3E"s));
  EXPECT_FALSE(LooksLikeTnef("From x\n"s));
}

}  // namespace
