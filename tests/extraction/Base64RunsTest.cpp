// SPDX-License-Identifier: MIT
#include "Base64Runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

bool InSet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '\r' || c == '\n';
}

// The definitions, one byte at a time.
std::size_t RunEndByDefinition(std::string_view text, std::size_t from) {
  while (from < text.size() && InSet(static_cast<unsigned char>(text[from]))) ++from;
  return std::min(from, text.size());
}

std::size_t LinesEndByDefinition(std::string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (!InSet(static_cast<unsigned char>(c))) return at;
    if (c == '\r' && (at + 1 == text.size() || text[at + 1] != '\n')) return at;
    if ((c == '\r' || c == '\n') && at > 0 && text[at - 1] == '\n') return at;
  }
  return text.size();
}

struct TLinesCase {
  const char* Label;
  std::string Text;
  std::size_t From;
  std::size_t End;
};

TEST(Base64LinesEnd, EndsWhereALineWouldMeanSomething) {
  const std::string line =
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx";
  const TLinesCase cases[] = {
      {"a delimiter after the lines", line + "\r\n" + line + "\r\n--b\r\n", 0, 2 * line.size() + 4},
      {"to the end", line + "\n" + line + "\n", 0, 2 * line.size() + 2},
      {"an empty line", line + "\n\n" + line + "\n", 0, line.size() + 1},
      {"an empty CR LF line", line + "\r\n\r\n" + line, 0, line.size() + 2},
      {"a CR alone", line + "\r" + line + "\n", 0, line.size()},
      {"a CR at the very end", line + "\r", 0, line.size()},
      {"a space", line + " \n", 0, line.size()},
      {"a header field", "Content-Type: audio/midi\n", 0, 7},
      {"a byte over 0x7F", line + "\xC3\xA9\n", 0, line.size()},
      {"from an empty line", "x\n\n" + line, 2, 2},
      {"from the middle of a line", line + "\n" + line + "\n-", 10, 2 * line.size() + 2},
      {"from the end", line, line.size(), line.size()},
      {"padding", "QQ==\nQQ==\n.", 0, 10},
  };
  for (const TLinesCase& test : cases) {
    EXPECT_EQ(Base64LinesEnd(test.Text, test.From), test.End) << test.Label;
    EXPECT_EQ(LinesEndByDefinition(test.Text, test.From), test.End) << test.Label;
  }
}

// Every length, every start, bytes of every kind near each other: the vector paths against
// the definitions, across the blocks they step by.
TEST(Base64LinesEnd, AgreesWithTheDefinitionOnRandomText) {
  std::mt19937 random(20261213);
  const std::string pieces[] = {
      "A",  "z",  "0", "+", "/",    "=",    "\r\n",
      "\n", "\r", "-", " ", "\x80", "QUJD", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVph"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      // Mostly letters, so that stretches grow past a vector block.
      const std::size_t pick = random() % 4 == 0 ? random() % std::size(pieces) : 13 - random() % 2;
      text += pieces[pick];
      if (random() % 8 == 0) text += "\r\n";
    }
    for (std::size_t from = 0; from <= text.size(); ++from) {
      ASSERT_EQ(Base64LinesEnd(text, from), LinesEndByDefinition(text, from))
          << "from " << from << " in " << testing::PrintToString(text);
      ASSERT_EQ(Base64RunEnd(text, from), RunEndByDefinition(text, from))
          << "from " << from << " in " << testing::PrintToString(text);
    }
  }
}

}  // namespace
