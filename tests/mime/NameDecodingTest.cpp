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

namespace {

struct DeclaredNameCase {
  const char* Name;
  std::string ContentDisposition;
  std::string Expected;
};

void PrintTo(const DeclaredNameCase& c, std::ostream* os) { *os << c.Name; }

class AsciiDeclaredName : public testing::TestWithParam<DeclaredNameCase> {};

}  // namespace

// Mail programs write UTF-8 names under a US-ASCII label and read them back as UTF-8; bytes
// that are not UTF-8 under that label stay undecodable, so the Content-Type name is taken.
TEST_P(AsciiDeclaredName, ReadsUtf8BytesAsUtf8) {
  EXPECT_EQ(DeclaredNameFromFields(GetParam().ContentDisposition, " audio/midi; name=t.mid"),
            GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AsciiDeclaredName,
    testing::ValuesIn(std::vector<DeclaredNameCase>{
        {"Rfc2231", " attachment; filename*=US-ASCII''%E6%98%A5%E3%81%AE%E6%AD%8C.mid",
         "\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid"},
        {"Rfc2231Pieces",
         " attachment; filename*0*=us-ascii''%E6%98%A5; filename*1*=%E3%81%AE%E6%AD%8C.mid",
         "\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid"},
        {"Rfc2231RawInQuotes",
         " attachment; filename*=\"us-ascii''\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid\"",
         "\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid"},
        {"EncodedWordQ", " attachment; filename=\"=?us-ascii?Q?=E6=98=A5=E3=81=AE=E6=AD=8C.mid?=\"",
         "\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid"},
        {"EncodedWordB", " attachment; filename=\"=?US-ASCII?B?5pil44Gu5q2MLm1pZA==?=\"",
         "\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid"},
        {"EncodedWordAsciiAlias", " attachment; filename=\"=?ANSI_X3.4-1968?Q?=E6=98=A5.mid?=\"",
         "\xE6\x98\xA5.mid"},
        {"RawInEncodedWord",
         " attachment; filename=\"=?us-ascii?Q?\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid?=\"",
         "\xE6\x98\xA5\xE3\x81\xAE\xE6\xAD\x8C.mid"},
        {"InvalidBytesStayUndecodable", " attachment; filename*=us-ascii''%FF%FE.mid", "t.mid"},
    }),
    [](const testing::TestParamInfo<DeclaredNameCase>& info) { return info.param.Name; });
