// SPDX-License-Identifier: MIT
// The older encodings through the standard reading: xxencode, BinHex 4.0 and yEnc, as a
// transfer encoding and inside texts, from mails the encoders themselves wrote (see
// tests/data/encodings/README.md), whole, cut short and with a CRC that does not match.
#include "MimeReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BinHex.h"
#include "MimeTestSupport.h"
#include "XxEncoding.h"
#include "YEnc.h"

using namespace tonbrix_mime_test;

namespace {

std::string Fixture(const std::string& name) {
  std::ifstream file(std::string(TONBRIX_TEST_DATA) + "/encodings/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

struct TSkipped {
  std::string Name;
  std::string Reason;  // a piece of it
};

struct TRead {
  std::vector<TFound> Found;
  std::vector<bool> NotMidi;
  std::vector<TMimeSkip> Skipped;
};

TRead ReadAll(std::string_view mail) {
  TRead read;
  FindMimeMidiParts(
      mail,
      [&read](const TMidiAttachment& part) {
        TFound one{part.Name, part.MediaType, {}, 0};
        one.Reported = part.Decode(
            [&one](const char* bytes, std::size_t count) { one.Bytes.append(bytes, count); });
        read.Found.push_back(std::move(one));
        read.NotMidi.push_back(part.NotMidiByContent);
      },
      {}, [&read](const TMimeSkip& skip) { read.Skipped.push_back(skip); });
  return read;
}

// What a test does to a fixture before reading it.
using TChange = std::function<std::string(std::string)>;

std::string AsIs(std::string mail) { return mail; }

// Replaces the first from in the mail by to.
TChange Replace(std::string from, std::string to) {
  return [from = std::move(from), to = std::move(to)](std::string mail) {
    const std::size_t at = mail.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) mail.replace(at, from.size(), to);
    return mail;
  };
}

// Removes the mail's bytes from the start of the line holding the first from up to and
// with the line holding the first to after it.
TChange CutLines(std::string from, std::string to) {
  return [from = std::move(from), to = std::move(to)](std::string mail) {
    std::size_t start = mail.find(from);
    EXPECT_NE(start, std::string::npos) << from;
    if (start == std::string::npos) return mail;
    start = mail.rfind('\n', start) + 1;
    std::size_t end = mail.find(to, start);
    EXPECT_NE(end, std::string::npos) << to;
    if (end == std::string::npos) return mail;
    end = mail.find('\n', end + 1);
    mail.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    return mail;
  };
}

// Changes the character at the middle of the line holding the first marker, within the
// encoding's alphabet.
TChange FlipMiddleOf(std::string marker) {
  return [marker = std::move(marker)](std::string mail) {
    const std::size_t at = mail.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    if (at == std::string::npos) return mail;
    const std::size_t start = mail.rfind('\n', at) + 1;
    const std::size_t middle = start + (mail.find('\n', start) - start) / 2;
    mail[middle] = mail[middle] == 'A' ? 'B' : 'A';
    return mail;
  };
}

struct TExpectedPart {
  std::string Name;
  std::string MediaType;
  std::string File;  // under tests/data/encodings
};

struct EncodingCase {
  const char* Name;
  std::string Fixture;
  TChange Change;
  std::vector<TExpectedPart> Parts;
  std::vector<TSkipped> Skipped;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.Name; }

class OlderEncoding : public testing::TestWithParam<EncodingCase> {};

}  // namespace

TEST_P(OlderEncoding, DecodesWholeFilesAndTellsOfTheRest) {
  const EncodingCase& c = GetParam();
  const TRead read = ReadAll(c.Change(Fixture(c.Fixture)));
  ASSERT_EQ(read.Found.size(), c.Parts.size());
  for (std::size_t i = 0; i < read.Found.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    EXPECT_EQ(read.Found[i].Name, c.Parts[i].Name);
    EXPECT_EQ(read.Found[i].MediaType, c.Parts[i].MediaType);
    // The bytes uudeview writes for the same mail (see the fixtures' README).
    EXPECT_EQ(read.Found[i].Bytes, Fixture(c.Parts[i].File));
    EXPECT_EQ(read.Found[i].Reported, read.Found[i].Bytes.size());
    EXPECT_FALSE(read.NotMidi[i]);
  }
  ASSERT_EQ(read.Skipped.size(), c.Skipped.size());
  for (std::size_t i = 0; i < read.Skipped.size(); ++i) {
    SCOPED_TRACE("skipped " + std::to_string(i) + ": " + read.Skipped[i].Reason);
    EXPECT_EQ(read.Skipped[i].Name, c.Skipped[i].Name);
    EXPECT_NE(read.Skipped[i].Reason.find(c.Skipped[i].Reason), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, OlderEncoding,
    testing::ValuesIn(std::vector<EncodingCase>{
        {"XxAsTransferEncoding",
         "xx-cte.eml",
         AsIs,
         {{"melody.mid", "application/octet-stream", "melody.mid"}},
         {}},
        {"XxAsTransferEncodingCutShort",
         "xx-cte.eml",
         CutLines("hadiQbNu", "\nend"),
         {},
         {{"melody.mid", "xxencoded block truncated"}}},
        {"XxInText", "xx-text.eml", AsIs, {{"tiny.mid", "", "tiny.mid"}}, {}},
        {"XxInTextCutShort",
         "xx-text.eml",
         CutLines("+\nend", "end"),
         {},
         {{"tiny.mid", "xxencoded block truncated"}}},
        {"YEncInText", "yenc-text.eml", AsIs, {{"melody.mid", "", "melody.mid"}}, {}},
        {"YEncInTextWrongCrc",
         "yenc-text.eml",
         Replace("crc32=d396d533", "crc32=d396d534"),
         {},
         {{"melody.mid", "yEnc: its CRC-32 does not match"}}},
        {"YEncInTextChangedByte",
         "yenc-text.eml",
         Replace("ABCDEF", "ABCDEE"),
         {},
         {{"melody.mid", "yEnc: its CRC-32 does not match"}}},
        {"YEncInTextCutShort",
         "yenc-text.eml",
         CutLines("=yend", "=yend"),
         {},
         {{"melody.mid", "yEnc: its =yend line never comes"}}},
        {"YEncAsTransferEncoding", "yenc-cte.eml", AsIs, {{"melody.mid", "", "melody.mid"}}, {}},
        {"YEncInPieces", "yenc-parts.eml", AsIs, {{"long.mid", "", "long.mid"}}, {}},
        {"YEncPieceMissing",
         "yenc-parts.eml",
         CutLines("=ybegin part=2", "=yend size=396"),
         {},
         {{"long.mid", "piece 2 not in this message"}}},
        {"YEncPieceWrongCrc",
         "yenc-parts.eml",
         Replace("pcrc32=9c55a48b", "pcrc32=9c55a48c"),
         {},
         {{"long.mid", "yEnc piece 1: its CRC-32 does not match"},
          {"long.mid", "piece 1 not in this message"}}},
        {"YEncPiecesOfAnotherFileQuiet",
         "yenc-parts.eml",
         [](std::string mail) {
           for (std::size_t at; (at = mail.find("name=long.mid")) != std::string::npos;) {
             mail.replace(at, 13, "name=long.rar");
           }
           return CutLines("=ybegin part=2", "=yend size=396")(mail);
         },
         {},
         {}},
        {"YEncWholeCrcOfPiecesWrong",
         "yenc-parts.eml",
         Replace("crc32=a2673b96", "crc32=a2673b97"),
         {},
         {{"long.mid", "yEnc: its CRC-32 does not match"}}},
        {"BinHexInText", "binhex-text.eml", AsIs, {{"melody.mid", "", "melody.mid"}}, {}},
        {"BinHexInTextWrongCrc",
         "binhex-text.eml",
         FlipMiddleOf("P*LFS+5SV"),
         {},
         {{"melody.mid", "BinHex: the data fork's CRC does not match"}}},
        {"BinHexInTextCutShort",
         "binhex-text.eml",
         CutLines("&KSH)LBU", "$!!!:"),
         {},
         {{"melody.mid", "BinHex: it ends before its data fork does"}}},
        {"BinHexLabelledPartInBase64",
         "binhex-part.eml",
         AsIs,
         {{"melody.mid", "application/mac-binhex40", "melody.mid"}},
         {}},
        {"BinHexAsTransferEncoding",
         "binhex-cte.eml",
         AsIs,
         {{"melody.mid", "application/octet-stream", "melody.mid"}},
         {}},
        {"BinHexAsTransferEncodingWrongCrc",
         "binhex-cte.eml",
         FlipMiddleOf("P*LFS+5SV"),
         {},
         {{"melody.mid", "BinHex: the data fork's CRC does not match"}}},
        {"BinHexAsTransferEncodingCutShort",
         "binhex-cte.eml",
         CutLines("&KSH)LBU", "$!!!:"),
         {},
         {{"melody.mid", "BinHex: it ends before its data fork does"}}},
    }),
    [](const testing::TestParamInfo<EncodingCase>& info) { return info.param.Name; });

namespace {

struct LabelCase {
  const char* Name;
  std::string Mail;
  std::vector<TExpectedPart> Parts;  // File is the expected bytes themselves here
  std::vector<TSkipped> Skipped;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.Name; }

class TransferEncodingLabel : public testing::TestWithParam<LabelCase> {};

std::string Part(const std::string& header, const std::string& body) {
  return "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n" + header + "\n\n" +
         body + "\n--b--\n";
}

const std::string kMidi = MidiBytes();

}  // namespace

TEST_P(TransferEncodingLabel, IsDecodedOrTheFileSkipped) {
  const LabelCase& c = GetParam();
  const TRead read = ReadAll(c.Mail);
  ASSERT_EQ(read.Found.size(), c.Parts.size());
  for (std::size_t i = 0; i < read.Found.size(); ++i) {
    EXPECT_EQ(read.Found[i].Name, c.Parts[i].Name);
    EXPECT_EQ(read.Found[i].Bytes, c.Parts[i].File);
  }
  ASSERT_EQ(read.Skipped.size(), c.Skipped.size());
  for (std::size_t i = 0; i < read.Skipped.size(); ++i) {
    EXPECT_EQ(read.Skipped[i].Name, c.Skipped[i].Name);
    EXPECT_EQ(read.Skipped[i].Reason, c.Skipped[i].Reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Labels, TransferEncodingLabel,
    testing::ValuesIn(std::vector<LabelCase>{
        {"XUueCutShort",
         Part("Content-Type: audio/midi; name=a.mid\nContent-Transfer-Encoding: x-uue",
              Uuencode(kMidi, "a.mid").substr(0, 100)),
         {},
         {{"a.mid", "uuencoded block truncated: its end line never comes"}}},
        {"XxencodeInCapitals",
         Part("Content-Type: audio/midi\nContent-Transfer-Encoding: X-XXENCODE",
              Fixture("xx-text.eml").substr(Fixture("xx-text.eml").find("begin "))),
         {{"tiny.mid", "", Fixture("tiny.mid")}},
         {}},
        {"UuencodeLabelOverXxLines",
         Part("Content-Type: audio/midi\nContent-Transfer-Encoding: x-uuencode",
              Fixture("xx-text.eml").substr(Fixture("xx-text.eml").find("begin "))),
         {{"tiny.mid", "", Fixture("tiny.mid")}},
         {}},
        {"UuencodeCutShort",
         Part("Content-Type: audio/midi; name=a.mid\nContent-Transfer-Encoding: x-uuencode",
              Uuencode(kMidi, "a.mid").substr(0, 100)),
         {},
         {{"a.mid", "uuencoded block truncated: its end line never comes"}}},
        {"UuInTextCutShort",
         "Subject: old\n\n" + Uuencode(kMidi, "open.mid").substr(0, 19 + 62 * 3),
         {},
         {{"open.mid", "uuencoded block truncated: its end line never comes"}}},
        {"Unknown",
         Part("Content-Type: audio/midi; name=melody.mid\nContent-Transfer-Encoding: x-foo",
              "MThd"),
         {},
         {{"melody.mid", "unknown transfer encoding x-foo"}}},
        {"UnknownOnAnImage",
         Part("Content-Type: image/png; name=a.png\nContent-Transfer-Encoding: x-foo", "x"),
         {},
         {{"a.png", "unknown transfer encoding x-foo"}}},
        // Blocks that check themselves are still looked for in a text whose encoding is unknown.
        {"UnknownOnATextStillLookedThrough",
         Part("Content-Type: text/plain\nContent-Transfer-Encoding: x-foo",
              Fixture("yenc-text.eml")),
         {{"melody.mid", "", kMidi}},
         {}},
        {"BinHexLabelWithoutText",
         Part("Content-Type: application/mac-binhex40; name=a.hqx", "no colon here"),
         {},
         {{"a.hqx", "BinHex: no BinHex text in it"}}},
    }),
    [](const testing::TestParamInfo<LabelCase>& info) { return info.param.Name; });

namespace {

struct ContentCase {
  const char* Name;
  std::string Mail;
  bool NotMidi;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.Name; }

class DeclaredMidi : public testing::TestWithParam<ContentCase> {};

std::string Declared(const std::string& bytes) {
  return Part("Content-Type: audio/midi; name=a.mid\nContent-Transfer-Encoding: base64",
              Base64(bytes));
}

}  // namespace

TEST_P(DeclaredMidi, IsFlaggedWhenItsBytesAreNotOne) {
  const TRead read = ReadAll(GetParam().Mail);
  ASSERT_EQ(read.Found.size(), 1u);
  EXPECT_EQ(read.NotMidi[0], GetParam().NotMidi);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, DeclaredMidi,
    testing::ValuesIn(std::vector<ContentCase>{
        {"Smf", Declared(kMidi), false},
        {"Rmid", Declared(RmidBytes()), false},
        {"BehindMacBinaryHeader", Declared(std::string(128, '\x01') + kMidi), false},
        {"Text", Declared("begin 644 a.mid\nM;&QO\n`\nend\n"), true},
        {"Empty", Declared(""), true},
        {"MThdOneByteOff", Declared(std::string(127, '\x01') + kMidi), true},
        {"BinHexTextAsIs", Part("Content-Type: audio/midi; name=a.mid", Fixture("binhex-text.eml")),
         true},
    }),
    [](const testing::TestParamInfo<ContentCase>& info) { return info.param.Name; });

// The decoders alone.

TEST(BinHexCrc, IsXmodem) { EXPECT_EQ(BinHexCrc(0, "123456789"), 0x31C3); }

TEST(YEncCrc, IsTheCrc32OfZip) {
  EXPECT_EQ(YEncCrc32(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(YEncCrc32(YEncCrc32(0, "1234"), "56789"), 0xCBF43926u);
}

namespace {

// BinHex's 6-bit letters for bytes already run-length coded.
std::string BinHexLetters(std::string_view coded) {
  static const std::string_view alphabet =
      "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string text;
  unsigned bits = 0;
  int count = 0;
  for (char c : coded) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += alphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) text += alphabet[(bits << (6 - count)) & 63];
  return text;
}

std::string BigEndian(std::uint32_t value, int bytes) {
  std::string text;
  for (int i = bytes - 1; i >= 0; --i) text.push_back(static_cast<char>(value >> (8 * i)));
  return text;
}

// A BinHex file named name whose data fork is data, run-length coded as coded says.
std::string BinHexOf(const std::string& name, const std::string& data, const std::string& coded) {
  using namespace std::string_literals;
  std::string header = static_cast<char>(name.size()) + name + "\0"s + "MidiTBRX" + "\0\0"s +
                       BigEndian(static_cast<std::uint32_t>(data.size()), 4) + BigEndian(0, 4);
  header += BigEndian(BinHexCrc(0, header), 2);
  const std::string tail = BigEndian(BinHexCrc(0, data), 2) + BigEndian(0, 2);
  return BinHexLetters(header + coded + tail);
}

}  // namespace

TEST(BinHexRead, ExpandsRunsAndTheEscapedMarker) {
  using namespace std::string_literals;
  // "a" then 0x90 5: five "a" in all; 0x90 0: one 0x90 byte; a run after it repeats 0x90.
  const std::string data = "aaaaa\x90\x90\x90z"s;
  const std::string coded = "a\x90\x05\x90\x00\x90\x03z"s;
  const std::string encoded = BinHexOf("run.mid", data, coded);
  const TBinHexFile file = ReadBinHex(encoded);
  EXPECT_EQ(file.Error, "");
  EXPECT_EQ(file.Name, "run.mid");
  EXPECT_EQ(file.Type, "Midi");
  EXPECT_EQ(file.Creator, "TBRX");
  std::string bytes;
  const std::function<void(const char*, std::size_t)> sink =
      [&bytes](const char* b, std::size_t n) { bytes.append(b, n); };
  ReadBinHex(encoded, &sink);
  EXPECT_EQ(bytes, data);
  // A letter outside the alphabet, with line ends and blanks that do not count.
  EXPECT_EQ(ReadBinHex(encoded.substr(0, 10) + "\r\n \t" + encoded.substr(10)).Error, "");
  EXPECT_EQ(ReadBinHex(encoded.substr(0, 10) + "7" + encoded.substr(10)).Error,
            "it holds a character outside BinHex's alphabet");
  // Four letters fewer: the resource fork's CRC and a piece of the data fork's are gone.
  EXPECT_EQ(ReadBinHex(encoded.substr(0, encoded.size() - 4)).Error,
            "it ends before its data fork's CRC");
  EXPECT_EQ(ReadBinHex(encoded.substr(0, 44)).Error, "it ends before its data fork does");
  EXPECT_EQ(ReadBinHex(encoded.substr(0, 5)).Error, "it ends before its header does");
}

TEST(BinHexFind, NeedsItsAnnouncementInATextOnly) {
  const std::string text = "x\n:abc:\n(This file must be converted with BinHex 4.0)\n\n:def\n";
  std::vector<std::string> withIntro;
  FindBinHex(text, true, [&](std::string_view encoded) { withIntro.emplace_back(encoded); });
  EXPECT_EQ(withIntro, std::vector<std::string>{"def\n"});
  std::vector<std::string> without;
  FindBinHex(text, false, [&](std::string_view encoded) { without.emplace_back(encoded); });
  EXPECT_EQ(without, (std::vector<std::string>{"abc", "def\n"}));
}

namespace {

struct XxCase {
  const char* Name;
  std::string Lines;
  bool Xx;
};

void PrintTo(const XxCase& c, std::ostream* os) { *os << c.Name; }

class XxOrUu : public testing::TestWithParam<XxCase> {};

// The encoded lines of a uuencoded block.
std::string UuLines(const std::string& bytes) {
  const std::string block = Uuencode(bytes, "a");
  const std::size_t start = block.find('\n') + 1;
  return block.substr(start, block.rfind("end") - start);
}

std::string XxLines(const std::string& fixture) {
  const std::string mail = Fixture(fixture);
  const std::size_t start = mail.find('\n', mail.find("begin 644")) + 1;
  return mail.substr(start, mail.find("\nend", start) + 1 - start);
}

}  // namespace

TEST_P(XxOrUu, IsToldByTheLines) { EXPECT_EQ(LooksXxEncoded(GetParam().Lines), GetParam().Xx); }

INSTANTIATE_TEST_SUITE_P(Lines, XxOrUu,
                         testing::ValuesIn(std::vector<XxCase>{
                             {"XxLong", XxLines("xx-cte.eml"), true},
                             {"XxShortWithoutLowerCase", XxLines("xx-text.eml"), true},
                             {"Uu", UuLines(kMidi), false},
                             {"UuShort", UuLines("MThd"), false},
                             {"UuOfUpperCaseOnlyLetters", UuLines("\x10\x41\x0C"), false},
                             {"Empty", "", false},
                         }),
                         [](const testing::TestParamInfo<XxCase>& info) {
                           return info.param.Name;
                         });

TEST(XxDecode, GivesTheBytesUudeviewGives) {
  std::string bytes;
  const std::uint64_t count = DecodeXxLines(
      XxLines("xx-cte.eml"), [&bytes](const char* b, std::size_t n) { bytes.append(b, n); });
  EXPECT_EQ(bytes, Fixture("melody.mid"));
  EXPECT_EQ(count, bytes.size());
}

TEST(YEncFind, ReadsTheHeaderLines) {
  // The blocks are views into the mail: it is held for as long as they are looked at.
  const std::string mail = Fixture("yenc-parts.eml");
  std::vector<TYEncBlock> blocks;
  FindYEncBlocks(mail, [&blocks](const TYEncBlock& block) { blocks.push_back(block); });
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Name, "long.mid");
  EXPECT_EQ(blocks[0].Size, 25996u);
  EXPECT_EQ(blocks[0].Part, 1);
  EXPECT_EQ(blocks[0].Begin, 1u);
  EXPECT_EQ(blocks[0].End, 25600u);
  EXPECT_EQ(blocks[0].PartCrc32, 0x9c55a48bu);
  EXPECT_FALSE(blocks[0].Crc32.has_value());
  EXPECT_EQ(blocks[1].Begin, 25601u);
  EXPECT_EQ(blocks[1].Crc32, 0xa2673b96u);
  EXPECT_TRUE(blocks[1].Ended);
  EXPECT_EQ(CheckYEncBlock(blocks[0]), "");
  EXPECT_EQ(CheckYEncBlock(blocks[1]), "");
}
