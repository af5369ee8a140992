// SPDX-License-Identifier: MIT
#include "NameDecoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MimeTestSupport.h"

using namespace tonbrix_mime_test;

namespace {

struct TextCase {
  const char* Name;
  std::string Text;
  std::optional<std::string> Expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.Name; }

class HeaderText : public testing::TestWithParam<TextCase> {};

std::string Repeat(const std::string& piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

// ParameterValue's work on a filename value made of piece repeated to about size bytes.
std::function<void(std::size_t)> NameOf(const std::string& piece, const std::string& tail = "") {
  return [piece, tail](std::size_t size) {
    ParameterValue("attachment; filename=\"" + Repeat(piece, size) + tail + "\"", "filename");
  };
}

}  // namespace

TEST_P(HeaderText, DecodesEncodedWords) {
  EXPECT_EQ(DecodeHeaderText(GetParam().Text), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, HeaderText,
                         testing::ValuesIn(std::vector<TextCase>{
                             {"Plain", "a.mid", "a.mid"},
                             {"WordThatNeverClosesKeptAsText", "=?UTF-8?B?QUFB =?UTF-8?B?QUFB",
                              "=?UTF-8?B?QUFB =?UTF-8?B?QUFB"},
                             {"BlankInsideWordKeptAsText", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
                             {"WordAfterUnclosedOne", "=?UTF-8?B?x =?UTF-8?Q?a?=", "=?UTF-8?B?x a"},
                             {"ClosedAfterManyOpenings", "=?a=?b=?UTF-8?Q?c?=", "=?a=?bc"},
                             {"UnknownEncodingLetter", "=?UTF-8?X?a?=", "=?UTF-8?X?a?="},
                             {"UnknownCharsetFails", "=?x-none?Q?a?=", std::nullopt},
                             {"InvalidRawBytesFail", "\x80\xFF", std::nullopt},
                         }),
                         [](const testing::TestParamInfo<TextCase>& info) {
                           return info.param.Name;
                         });

// An encoded word that never closes, repeated over continuation lines, once took time
// growing with the square of its length (a minute at 512 KiB, the size checked here).
TEST(NameDecodingTime, GrowsLinearlyWithUnclosedWords) {
  ExpectLinearGrowth(NameOf("\t=?UTF-8?B?QUFB"), 32 << 10);
}

TEST(NameDecodingTime, GrowsLinearlyWithOpeningsBeforeOneClose) {
  // Each opening holds a blank before the far close, so none of them is a word.
  ExpectLinearGrowth(NameOf("=?utf-8?q?x ", "?="), 32 << 10);
  // One word over the whole value.
  ExpectLinearGrowth(NameOf("=?utf-8?q?x", "?="), 32 << 10);
}

TEST(DeclaredNameFromFields, TakesFilenameThenName) {
  EXPECT_EQ(DeclaredNameFromFields(" attachment; filename=d.mid", " audio/midi; name=t.mid"),
            "d.mid");
  EXPECT_EQ(DeclaredNameFromFields(" attachment", " audio/midi; name=t.mid"), "t.mid");
  EXPECT_EQ(DeclaredNameFromFields(std::nullopt, " audio/midi; name=\"\""), "");
  EXPECT_EQ(DeclaredNameFromFields(std::nullopt, std::nullopt), "");
}
