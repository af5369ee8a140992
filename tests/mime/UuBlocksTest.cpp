// SPDX-License-Identifier: MIT
#include "UuBlocks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct BlockCase {
  const char* Name;
  std::string Text;
  std::vector<std::pair<std::string, std::string>> Expected;  // name, lines
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.Name; }

class UuBlocks : public testing::TestWithParam<BlockCase> {};

}  // namespace

TEST_P(UuBlocks, AreFoundBetweenBeginAndEnd) {
  std::vector<std::pair<std::string, std::string>> found;
  FindUuBlocks(GetParam().Text, [&found](const TUuBlock& block) {
    found.emplace_back(std::string(block.Name), std::string(block.Lines));
  });
  EXPECT_EQ(found, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UuBlocks,
    testing::ValuesIn(std::vector<BlockCase>{
        {"Typical", "hi\nbegin 644 a.mid\nM1\n`\nend\nbye\n", {{"a.mid", "M1\n`\n"}}},
        {"CrLfAndTrailingBlanks", "begin 0644 b c.mid \r\nx\r\nend \r\n", {{"b c.mid", "x\r\n"}}},
        {"OneDigitMode", "begin 7 c.mid\nend", {{"c.mid", ""}}},
        {"TwoBlocks",
         "begin 644 a\n1\nend\ntext\nbegin 600 b\n2\nend\n",
         {{"a", "1\n"}, {"b", "2\n"}}},
        {"EndMissing", "begin 644 a\n1\n2", {{"a", "1\n2"}}},
        {"BeginInsideBlockIsALine", "begin 644 a\nbegin 644 b\nend\n", {{"a", "begin 644 b\n"}}},
        {"NotAtLineStart", " begin 644 a\nend\n", {}},
        {"ModeNotOctal", "begin 648 a\nend\n", {}},
        {"ModeTooLong", "begin 06444 a\nend\n", {}},
        {"NoName", "begin 644\nend\n", {}},
        {"Base64Variant", "begin-base64 644 a\nend\n", {}},
        {"Prose", "beginning 644 a\nend\n", {}},
    }),
    [](const testing::TestParamInfo<BlockCase>& info) { return info.param.Name; });
