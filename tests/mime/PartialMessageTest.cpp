// SPDX-License-Identifier: MIT
#include "PartialMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MimeTestSupport.h"
#include "PartJoiner.h"

using namespace tonbrix_mime_test;

namespace {

std::string Fixture(const std::string& name) {
  std::ifstream file(std::string(TONBRIX_TEST_DATA) + "/encodings/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

struct PieceCase {
  const char* Name;
  std::string Message;
  std::optional<TPartialPiece> Expected;
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.Name; }

class PartialPiece : public testing::TestWithParam<PieceCase> {};

}  // namespace

TEST_P(PartialPiece, IsReadFromTheHeader) {
  const std::optional<TPartialPiece> piece = ReadPartialPiece(GetParam().Message);
  ASSERT_EQ(piece.has_value(), GetParam().Expected.has_value());
  if (!piece) return;
  EXPECT_EQ(piece->Id, GetParam().Expected->Id);
  EXPECT_EQ(piece->Number, GetParam().Expected->Number);
  EXPECT_EQ(piece->Total, GetParam().Expected->Total);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, PartialPiece,
    testing::ValuesIn(std::vector<PieceCase>{
        {"MpackFolded", Fixture("partial-2.eml"), TPartialPiece{"26300.1797180465@vm", 2, 3}},
        {"QuotedWithEscapeAndCrLf",
         "Subject: x\r\nCONTENT-TYPE: Message/Partial;\r\n id=\"a\\\"b c\";\r\n "
         "number=1\r\n\r\nbody",
         TPartialPiece{"a\"b c", 1, 0}},
        {"TokenIdAndTotal", "Content-Type: message/partial; total=2; number=2; id=abc\n\nx",
         TPartialPiece{"abc", 2, 2}},
        {"NoId", "Content-Type: message/partial; number=1\n\nx", std::nullopt},
        {"NumberZero", "Content-Type: message/partial; id=a; number=0\n\nx", std::nullopt},
        {"NumberNotANumber", "Content-Type: message/partial; id=a; number=1x\n\nx", std::nullopt},
        {"NotPartial", "Content-Type: message/rfc822; id=a; number=1\n\nx", std::nullopt},
        {"InTheBodyOnly", "Subject: x\n\nContent-Type: message/partial; id=a; number=1\n",
         std::nullopt},
    }),
    [](const testing::TestParamInfo<PieceCase>& info) { return info.param.Name; });

TEST(JoinPartialMessage, MergesTheHeadersAsTheStandardSays) {
  const std::string first =
      "From: a@example.org\nSubject: song (1/2)\nX-Outer: kept\nMessage-ID: <p1@x>\n"
      "Content-Type: message/partial; id=\"x\"; number=1; total=2\nMIME-Version: 1.0\n\n"
      "Subject: song\nX-Inner: dropped\nContent-Type: audio/midi;\n name=s.mid\n"
      "Message-ID: <whole@x>\n\nMTh";
  const std::string second =
      "From: b@example.org\nSubject: song (2/2)\nContent-Type: message/partial; id=\"x\"; "
      "number=2\n\nd!";
  EXPECT_EQ(JoinPartialMessage({first, second}),
            "From: a@example.org\nX-Outer: kept\nSubject: song\n"
            "Content-Type: audio/midi;\n name=s.mid\nMessage-ID: <whole@x>\n\nMThd!");
}

TEST(JoinPartialMessage, OfMpacksPiecesReadsAsTheFileMpackWasGiven) {
  // Each piece once, in an order of their own, through the joiner as a run would use it.
  const std::vector<std::string> pieces = {Fixture("partial-3.eml"), Fixture("partial-1.eml"),
                                           Fixture("partial-2.eml")};
  TPartJoiner joiner;
  std::vector<TFound> found;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::optional<TPartialPiece> piece = ReadPartialPiece(pieces[i]);
    ASSERT_TRUE(piece.has_value());
    const TPartJoiner::TResult result =
        joiner.Add(piece->Id, piece->Number, piece->Total, i, pieces[i].size());
    if (result.Outcome != TPartJoiner::TOutcome::Complete) continue;
    std::vector<std::string_view> ordered;
    for (TPartJoiner::THandle handle : result.Pieces) ordered.push_back(pieces[handle]);
    found = FindAll(JoinPartialMessage(ordered));
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "split.mid");
  EXPECT_EQ(found[0].Bytes, Fixture("split.mid"));
  EXPECT_TRUE(joiner.Pending().empty());
}

TEST(JoinPartialMessage, APieceAloneIsSkippedWithANote) {
  std::vector<TMimeSkip> skipped;
  std::size_t parts = 0;
  FindMimeMidiParts(
      Fixture("partial-1.eml"), [&parts](const TMidiAttachment&) { ++parts; }, {},
      [&skipped](const TMimeSkip& skip) { skipped.push_back(skip); });
  EXPECT_EQ(parts, 0u);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].Reason.find("message/partial"), std::string::npos);
}
