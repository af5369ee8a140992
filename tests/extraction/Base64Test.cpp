// SPDX-License-Identifier: MIT
#include "Base64.h"

#include <gtest/gtest.h>

#include <random>

#include "MailExtractor.h"
#include "TestSupport.h"

using tonbrix_test::EncodeBase64;
using tonbrix_test::Wrap;

namespace {

std::string DecodeBody(const std::vector<std::string>& lines) {
  TStringList list;
  for (const std::string& line : lines) list.Add(line);
  std::string out;
  DecodeLines(list, [&out](const char* bytes, std::size_t count) { out.append(bytes, count); });
  return out;
}

// Decodes text fed in pieces of chunk bytes, ending with End() unless decoding stopped.
std::string DecodeInChunks(const std::string& text, std::size_t chunk) {
  TBase64Decoder decoder;
  std::string out;
  auto sink = [&out](const char* bytes, std::size_t count) {
    // Whole groups, or one final group of one or two bytes.
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, TBase64Decoder::kRunBytes);
    EXPECT_TRUE(count <= 3 || count % 3 == 0) << count;
    out.append(bytes, count);
  };
  bool going = true;
  for (std::size_t at = 0; going && at < text.size(); at += chunk) {
    going = decoder.Feed(std::string_view(text).substr(at, chunk), sink);
  }
  if (going) decoder.End(sink);
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char piece[4];
  for (unsigned char b : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", b);
    text += piece;
  }
  return text;
}

}  // namespace

TEST(Base64, ValueOfEveryByte) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int byte = 0; byte < 256; ++byte) {
    std::size_t at = alphabet.find(static_cast<char>(byte));
    int expected = byte != 0 && at != std::string::npos ? static_cast<int>(at) : -1;
    EXPECT_EQ(Base64Value(static_cast<char>(byte)), expected) << "byte " << byte;
  }
}

struct DecodeCase {
  const char* Name;
  std::vector<std::string> Body;
  std::string Expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.Name; }

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, WritesTheBytesOfTheTable) {
  const DecodeCase& c = GetParam();
  std::string got = DecodeBody(c.Body);
  EXPECT_EQ(got, c.Expected) << "got " << Hex(got) << ", expected " << Hex(c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, Base64Decode,
                         testing::ValuesIn(std::vector<DecodeCase>{
                             {"PadInPosition3Stops", {"QQ=="}, "\x41"},
                             {"PadInPosition4Stops", {"QUI="}, "\x41\x42"},
                             {"OneFullGroup", {"QUJD"}, "\x41\x42\x43"},
                             {"GroupThenPad", {"QUJDRA=="}, "\x41\x42\x43\x44"},
                             {"EndInPosition3", {"QQ"}, "\x41"},
                             {"EndInPosition4", {"QUI"}, "\x41\x42"},
                             {"SingleValueGivesOneByte", {"Q"}, "\x40"},
                             {"PadInPosition2IsSkipped", {"Q="}, "\x40"},
                             {"LeadingPadIsSkipped", {"=QQ=="}, "\x41"},
                             {"PadPosition2SkippedThenPosition3Stops", {"Q=Q="}, "\x41"},
                             {"RestAfterStopIsNeverRead", {"QQ==QUJD"}, "\x41"},
                             {"BlanksAreSkipped", {"Q Q = ="}, "\x41"},
                             {"OnlyPadsWriteNothing", {"===="}, ""},
                             {"GroupRunsAcrossLineEnd", {"QU", "JD"}, "\x41\x42\x43"},
                             {"HighBytesAreSkipped", {"\x82\xA0QQ=="}, "\x41"},
                             {"WorkedExample", {"TVRoZA=="}, "MThd"},
                             {"EmptyBody", {}, ""},
                             {"SecondTextIsNotRead", {"TVRoZA==", "QUJD"}, "MThd"},
                             {"NulEndsTheText", {std::string("QUJD\0QUJD", 9)}, "\x41\x42\x43"},
                         }),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           return info.param.Name;
                         });

// The decoder reads the entries back to back; the joined text puts CR LF after each.
// Both must give the same bytes, whatever the entries hold.
TEST(Base64, DecodingTheEntriesEqualsDecodingTheJoinedText) {
  std::mt19937 random(7);
  const std::string bytes = "QUJD=A/+ \x82-";
  for (int round = 0; round < 2000; ++round) {
    TStringList list;
    for (int e = static_cast<int>(random() % 6); e > 0; --e) {
      std::string entry;
      for (int n = static_cast<int>(random() % 9); n > 0; --n)
        entry += bytes[random() % bytes.size()];
      list.Add(entry);
    }
    std::string fromLines;
    DecodeLines(list, [&](const char* b, std::size_t n) { fromLines.append(b, n); });
    ASSERT_EQ(fromLines, DecodeInChunks(list.Text(), 1 + round % 5)) << "joined: " << list.Text();
  }
}

// Random payloads of every length, encoded and wrapped at 76 columns with CR LF as mailers
// do, come back exactly, however the text is cut into pieces.
TEST(Base64, RoundTripsWrappedTextFedInAnyPieces) {
  std::mt19937 random(11);
  for (std::size_t size = 0; size < 200; ++size) {
    std::string payload(size, '\0');
    for (char& c : payload) c = static_cast<char>(random());
    std::string text;
    for (const std::string& line : Wrap(EncodeBase64(payload), 76)) text += line + "\r\n";
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 77u, 4096u}) {
      ASSERT_EQ(DecodeInChunks(text, chunk), payload) << "size " << size << ", chunk " << chunk;
    }
  }
}

namespace {

using base64_detail::TVectorLevel;

const char* LevelName(TVectorLevel level) {
  switch (level) {
    case TVectorLevel::Avx2:
      return "AVX2";
    case TVectorLevel::Avx512Vbmi:
      return "AVX-512 VBMI";
    default:
      return "tables";
  }
}

// Decodes text at the given level, placed offset bytes into a buffer (so the vector loads
// meet every alignment), fed in one piece.
std::string DecodeAt(TVectorLevel level, const std::string& text, std::size_t offset) {
  const TVectorLevel before = base64_detail::VectorLevel();
  base64_detail::SetVectorLevel(level);
  std::string buffer(offset, 'x');
  buffer += text;
  TBase64Decoder decoder;
  std::string out;
  auto sink = [&out](const char* bytes, std::size_t count) { out.append(bytes, count); };
  if (decoder.Feed(std::string_view(buffer).substr(offset), sink)) decoder.End(sink);
  base64_detail::SetVectorLevel(before);
  return out;
}

std::string RandomAlphabet(std::mt19937& random, std::size_t size) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, 'A');
  for (char& c : text) c = alphabet[random() % 64];
  return text;
}

class Base64Vector : public testing::TestWithParam<TVectorLevel> {};

}  // namespace

namespace base64_detail {
void PrintTo(TVectorLevel level, std::ostream* os) { *os << LevelName(level); }
}  // namespace base64_detail

// Every byte value, "=" among them, at every position of the first blocks, at every
// alignment: the vector units hand over to the tables exactly where the tables would act.
TEST_P(Base64Vector, EveryByteAtEveryPositionDecodesAsByTheTables) {
  std::mt19937 random(5);
  const std::string plain = RandomAlphabet(random, 200);
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 136; ++at) {
      std::string text = plain;
      text[at] = static_cast<char>(byte);
      const std::size_t offset = (byte + at) % 64;
      ASSERT_EQ(DecodeAt(GetParam(), text, offset), DecodeAt(TVectorLevel::Tables, text, 0))
          << LevelName(GetParam()) << ": byte " << byte << " at " << at << ", offset " << offset;
    }
  }
}

// Random texts of every length: mostly alphabet, with line ends, blanks, high bytes, NUL
// and "=" sprinkled in at random, as whole texts and fed in pieces.
TEST_P(Base64Vector, RandomTextsDecodeAsByTheTables) {
  std::mt19937 random(9);
  const std::string foreign = std::string("\r\n \t-=.\x80\xFF", 10) + std::string(1, '\0');
  for (int round = 0; round < 3000; ++round) {
    std::string text = RandomAlphabet(random, random() % 700);
    const int sprinkle = round % 4 == 0 ? 0 : static_cast<int>(random() % 8);
    for (int k = 0; k < sprinkle && !text.empty(); ++k) {
      text[random() % text.size()] = foreign[random() % (round % 3 == 0 ? 4 : foreign.size())];
    }
    const std::size_t offset = random() % 64;
    ASSERT_EQ(DecodeAt(GetParam(), text, offset), DecodeAt(TVectorLevel::Tables, text, 0))
        << LevelName(GetParam()) << ": round " << round << ", offset " << offset << ", text "
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Base64Vector,
                         testing::ValuesIn(base64_detail::AvailableVectorLevels()),
                         [](const testing::TestParamInfo<TVectorLevel>& info) {
                           std::string name = LevelName(info.param);
                           std::erase_if(name, [](char c) { return c == ' ' || c == '-'; });
                           return name;
                         });

// Long bodies wrapped as mailers wrap them (CR LF, LF alone, blanks, high bytes between
// lines, lines of any length), decoded far past the vector units' own buffers, fed whole
// and in uneven pieces.
TEST_P(Base64Vector, LongWrappedBodiesDecodeAsByTheTables) {
  std::mt19937 random(13);
  const std::string breaks[] = {"\r\n", "\n", " \r\n", "\x85\r\n", "\t"};
  for (int round = 0; round < 12; ++round) {
    std::string text;
    while (text.size() < 300000) {
      text += RandomAlphabet(random, round % 2 == 0 ? 76 : random() % 130);
      text += breaks[random() % (round < 6 ? 1 : 5)];
    }
    if (round % 3 == 2) text.insert(random() % text.size(), "=");
    const std::string expected = DecodeAt(TVectorLevel::Tables, text, 0);
    ASSERT_EQ(DecodeAt(GetParam(), text, round), expected) << "round " << round;
    const TVectorLevel before = base64_detail::VectorLevel();
    base64_detail::SetVectorLevel(GetParam());
    const std::string pieces = DecodeInChunks(text, 4093 + round);
    base64_detail::SetVectorLevel(before);
    ASSERT_EQ(pieces, expected) << "round " << round << " in pieces";
  }
}
