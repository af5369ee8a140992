// SPDX-License-Identifier: MIT
#include "Base64Runs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Base64ShortLinesEnd by its contract, a line at a time.
std::size_t ShortLinesEndByLines(const std::string& text, std::size_t maxLine) {
  // A line runs from its start through its LF, or to the run end when no LF comes first. The first
  // line longer than maxLine ends the result at that line's start. For example, 76 letters plus LF
  // is 77 bytes, so maxLine 77 keeps such a line and 60 cuts it.
  const std::size_t runEnd = Base64RunEnd(text.data(), 0, text.size());
  std::size_t line = 0;
  while (line < runEnd) {
    const std::size_t lf = text.find('\n', line);
    const std::size_t stop = lf == std::string::npos || lf >= runEnd ? runEnd : lf + 1;
    if (stop - line > maxLine) return line;
    if (stop == runEnd) return runEnd;
    line = stop;
  }
  return runEnd;
}

// NextRunAfterEmptyLine by its contract, a byte at a time.
std::size_t NextRunByBytes(const std::string& text, std::size_t at) {
  // Returns the first position at or after at that holds an alphabet letter ('=' excluded) and
  // starts a line directly after an empty line ending in LF or CR LF. Position 0 never counts, and
  // the text size means none was found.
  for (; at < text.size(); ++at) {
    const char c = text[at];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!letter || at == 0 || text[at - 1] != '\n') continue;
    // at == 1 here means the text opens with an empty line.
    if (at == 1 || text[at - 2] == '\n') return at;
    // A CR before the LF belongs to an empty line only when it opens the text or follows another
    // LF, so a lone CR is no line end.
    if (text[at - 2] == '\r' && (at == 2 || text[at - 3] == '\n')) return at;
  }
  return text.size();
}

struct TRunCase {
  const char* Name;
  std::string Text;
  std::size_t RunEnd;  // where the run ends
};

// Builds count lines of width characters cycled from "AZaz09+/", each line shifted by its index
// and followed by end, so every line has width + end.size() bytes.
std::string Lines(std::size_t count, std::size_t width, const std::string& end = "\n") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < width; ++j) text.push_back("AZaz09+/"[(i + j) % 8]);
    text += end;
  }
  return text;
}

class Base64Runs : public testing::TestWithParam<TRunCase> {};

TEST_P(Base64Runs, EndWhereTheAlphabetEndsAndLongLinesStart) {
  const TRunCase& c = GetParam();
  EXPECT_EQ(Base64RunEnd(c.Text.data(), 0, c.Text.size()), c.RunEnd);
  // 77 and 78 are the byte lengths of 76-column lines with LF and with CR LF; 128 and 129 straddle
  // the lines of ExactlyAtTheLimits.
  for (std::size_t maxLine : {1, 60, 77, 78, 128, 129, 400}) {
    SCOPED_TRACE(maxLine);
    EXPECT_EQ(Base64ShortLinesEnd(c.Text.data(), 0, c.Text.size(), maxLine),
              ShortLinesEndByLines(c.Text, maxLine));
  }
}

// Every byte value, at every place of a vector step, ends a run or not by the alphabet.
TEST(Base64RunBytes, EndARunOnlyOutsideTheAlphabet) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool in = alphabet.find(c) != std::string::npos;
    EXPECT_EQ(InBase64Run(static_cast<unsigned char>(value)), in) << value;
    for (std::size_t at = 0; at < 64; ++at) {
      std::string text(100, 'Q');
      text[at] = c;
      // A limit of 128 exceeds the whole 100-byte text, so no line is too long and the short-lines
      // end must equal the run end.
      EXPECT_EQ(Base64RunEnd(text.data(), 0, text.size()), in ? text.size() : at) << value;
      EXPECT_EQ(Base64ShortLinesEnd(text.data(), 0, text.size(), 128), in ? text.size() : at)
          << value;
    }
  }
}

struct TStartCase {
  const char* Name;
  std::string Text;
};

class RunStarts : public testing::TestWithParam<TStartCase> {};

TEST_P(RunStarts, AreLettersAfterEmptyLines) {
  const std::string& text = GetParam().Text;
  // Every start is tried over the first 80 bytes, then only every 37th byte, to keep long texts
  // quick.
  for (std::size_t at = 0; at < text.size(); at += at < 80 ? 1 : 37) {
    SCOPED_TRACE(at);
    EXPECT_EQ(NextRunAfterEmptyLine(text.data(), at, text.size()), NextRunByBytes(text, at));
  }
}

// OthersAfterEmptyLines puts '=', '-', a blank, ':' and a high byte after empty lines, none of
// which starts a run, while the final '+' and '/' do.
INSTANTIATE_TEST_SUITE_P(
    Texts, RunStarts,
    testing::Values(TStartCase{"AtTheStart", "\nQ\n\r\nQ\r\n\nQ" + std::string(100, '\n') + "x"},
                    TStartCase{"Header", "A: b\nC: d\n\nTVRo\n" + Lines(60, 76)},
                    TStartCase{"CrLfHeader", "A: b\r\nC: d\r\n\r\n" + Lines(60, 76, "\r\n")},
                    TStartCase{"NoEmptyLine", Lines(100, 76) + "-\n" + Lines(10, 7)},
                    TStartCase{"CrAlone", "A\r\rQ\n\rQ\r\n\rQ" + Lines(40, 76, "\r")},
                    TStartCase{"OthersAfterEmptyLines",
                               std::string(40, '\n') + "=\n\n-\n\n \n\n:\n\n\xC3\n\n" +
                                   std::string(70, '\n') + "+" + std::string(33, '\n') + "/"}),
    [](const testing::TestParamInfo<TStartCase>& info) { return std::string(info.param.Name); });

// Expected ends add up whole lines: Lf is 100 × 77 = 7700, CrLf 100 × 78 = 7800, EndsAtTheEnd 10 ×
// 77 + 4 = 774, PaddingAndEmptyLines 8 + 50 × 77 = 3858, Nul and HighByte 3 × 77 = 231,
// LongLineInside 3080 + 301 + 3080 = 6461, and ExactlyAtTheLimits 7 × 128 + 129 + 7 × 128 = 1921.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Base64Runs,
    testing::Values(
        TRunCase{"Lf", Lines(100, 76) + "-x", 7700},
        TRunCase{"CrLf", Lines(100, 76, "\r\n") + " ", 7800},
        TRunCase{"EndsAtTheEnd", Lines(10, 76) + "QUJD", 774},
        TRunCase{"PaddingAndEmptyLines", "QQ==\n\n\r\n" + Lines(50, 76) + ":", 3858},
        TRunCase{"Nul", Lines(3, 76) + std::string(1, '\0') + Lines(3, 76), 231},
        TRunCase{"HighByte", Lines(3, 76) + "\xC3\xA9", 231},
        TRunCase{"OneLongLine", std::string(5000, 'A') + "\n-", 5001},
        TRunCase{"LongLineInside",
                 Lines(40, 76) + std::string(300, 'B') + "\n" + Lines(40, 76) + "-", 6461},
        TRunCase{"ExactlyAtTheLimits", Lines(7, 127) + Lines(1, 128) + Lines(7, 127), 1921}),
    [](const testing::TestParamInfo<TRunCase>& info) { return std::string(info.param.Name); });

}  // namespace
