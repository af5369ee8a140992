// SPDX-License-Identifier: MIT
#include "Base64Runs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Base64ShortLinesEnd by its contract, a line at a time.
std::size_t ShortLinesEndByLines(const std::string& text, std::size_t maxLine) {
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

struct TRunCase {
  const char* Name;
  std::string Text;
  std::size_t RunEnd;  // where the run ends
};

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
  for (std::size_t maxLine : {1, 60, 77, 78, 128, 129, 400}) {
    SCOPED_TRACE(maxLine);
    EXPECT_EQ(Base64ShortLinesEnd(c.Text.data(), 0, c.Text.size(), maxLine),
              ShortLinesEndByLines(c.Text, maxLine));
  }
}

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
