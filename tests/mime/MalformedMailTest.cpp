// SPDX-License-Identifier: MIT
// Mail that no mailer writes: each is read as far as it can be, without a crash, a hang or
// time growing faster than the mail.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "MimeReader.h"
#include "MimeTestSupport.h"

using namespace std::string_literals;
using namespace tonbrix_mime_test;

namespace {

const std::string kMidi = MidiBytes();

std::string NestedMultiparts(int depth) {
  std::string mail;
  for (int i = 0; i < depth; ++i) {
    mail += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
            std::to_string(i) + "\n";
  }
  return mail + "Content-Type: audio/midi; name=deep.mid\n\nMThd\n";
}

std::string NestedMessages(int depth) {
  std::string mail;
  for (int i = 0; i < depth; ++i) mail += "Content-Type: message/rfc822\n\n";
  return mail + "Content-Type: audio/midi; name=deep.mid\n\nMThd\n";
}

std::string EncodedForwards(int depth) {
  std::string mail = "Content-Type: audio/midi; name=deep.mid\n\nMThd\n";
  for (int i = 0; i < depth; ++i) {
    mail = "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" + Base64(mail);
  }
  return mail;
}

double SecondsToRead(const std::string& mail, std::size_t& parts) {
  const auto start = std::chrono::steady_clock::now();
  parts = FindAll(mail).size();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(MalformedMail, NestingHundredsDeepIsRead) {
  EXPECT_EQ(FindAll(NestedMultiparts(300)).size(), 1u);
  EXPECT_EQ(FindAll(NestedMessages(300)).size(), 1u);
}

TEST(MalformedMail, NestingThousandsDeepEndsQuickly) {
  for (const std::string& mail : {NestedMultiparts(5000), NestedMessages(20000)}) {
    std::size_t parts = 0;
    EXPECT_LT(SecondsToRead(mail, parts), 5.0);
    EXPECT_LE(parts, 1u);
  }
}

TEST(MalformedMail, EncodedForwardsAreReadToABoundedDepth) {
  EXPECT_EQ(FindAll(EncodedForwards(3)).size(), 1u);
  std::size_t parts = 0;
  EXPECT_LT(SecondsToRead(EncodedForwards(24), parts), 5.0);
  EXPECT_EQ(parts, 0u);
}

// Each line begins as a delimiter would, inside a multipart nested as deep as the parser
// goes: every such line is checked against every open boundary, which the parser's bounded
// depth keeps to a constant factor (a large one: about 3 s a megabyte).
TEST(MalformedMail, DelimiterLookalikesUnderDeepNestingStayLinear) {
  const std::string nested = NestedMultiparts(1000);
  auto read = [&nested](std::size_t size) {
    std::string mail = nested;
    while (mail.size() < nested.size() + size) mail += "--b99999\n";
    FindAll(mail);
  };
  ExpectLinearGrowth(read, 16 << 10);
}

namespace {

std::string Repeat(const std::string& piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  return text;
}

struct GrowthCase {
  const char* Name;
  std::function<std::string(std::size_t)> Mail;  // a mail of about the given size
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.Name; }

class MailGrowth : public testing::TestWithParam<GrowthCase> {};

}  // namespace

TEST_P(MailGrowth, TimeGrowsLinearly) {
  if (kAddressSanitizer) GTEST_SKIP() << "GMime's header reading moves its buffers in this build";
  const auto& mail = GetParam().Mail;
  const double growth =
      ExpectLinearGrowth([&mail](std::size_t size) { FindAll(mail(size)); }, 32 << 10);
  RecordProperty("GrowthOverSixteenfold", std::to_string(growth));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MailGrowth,
    testing::ValuesIn(std::vector<GrowthCase>{
        {"HeaderLine",
         [](std::size_t size) {
           return "X-Long: " + std::string(size, 'x') + "\nContent-Type: audio/midi\n\nMThd";
         }},
        {"LineWithoutColon",
         [](std::size_t size) {
           return std::string(size, 'y') + "\nContent-Type: audio/midi\n\nMThd";
         }},
        {"FoldedParameters",
         [](std::size_t size) {
           return "Content-Type: audio/midi;\n" + Repeat(" a=b;\n", size) + " name=f.mid\n\nMThd";
         }},
        {"Rfc2231Pieces",
         [](std::size_t size) {
           std::string mail = "Content-Type: audio/midi";
           for (int i = 0; mail.size() < size; ++i) mail += "; name*" + std::to_string(i) + "=a";
           return mail + "\n\nMThd";
         }},
        {"ManyFields",
         [](std::size_t size) {
           return "Content-Type: audio/midi\n" + Repeat("X-A: 1\n", size) + "\nMThd";
         }},
        {"ManyParts",
         [](std::size_t size) {
           return "Content-Type: multipart/mixed; boundary=b\n\n" +
                  Repeat(
                      "--b\nContent-Type: audio/midi\nContent-Transfer-Encoding: "
                      "base64\n\nTVRoZA==\n",
                      size) +
                  "--b--\n";
         }},
        {"ManyEncodedForwards",
         [](std::size_t size) {
           return "Content-Type: multipart/mixed; boundary=b\n\n" +
                  Repeat(
                      "--b\nContent-Type: message/rfc822\nContent-Transfer-Encoding: "
                      "base64\n\nQ29udGVudC1UeXBlOiBhdWRpby9taWRpCgpNVGhk\n",
                      size) +
                  "--b--\n";
         }},
        {"UuBlocksInText",
         [](std::size_t size) {
           return "Subject: x\n\n" + Repeat("begin 644 a.mid\nM\n`\nend\n", size);
         }},
        {"UnclosedWordsInDisposition",
         [](std::size_t size) {
           return "Content-Type: audio/midi\nContent-Disposition: attachment;\n filename=\"" +
                  Repeat("=?UTF-8?B?QUFB\n\t", size) + "\"\n\nMThd";
         }},
        {"UnclosedWordsInSubject",
         [](std::size_t size) {
           return "Subject: " + Repeat("=?UTF-8?B?QUFB\n\t", size) +
                  "\nContent-Type: audio/midi\n\nMThd";
         }},
        {"UnclosedWordsInName",
         [](std::size_t size) {
           return "Content-Type: audio/midi;\n name=\"" + Repeat("=?UTF-8?B?QUFB\n\t", size) +
                  "\"\n\nMThd";
         }},
    }),
    [](const testing::TestParamInfo<GrowthCase>& info) { return info.param.Name; });

TEST(MalformedMail, MegabyteHeaderLinesAreReadWhole) {
  std::string folds = "Content-Type: audio/midi;\n";
  while (folds.size() < (1u << 20)) folds += " a=b;\n";
  EXPECT_EQ(FindAll(folds + " name=f.mid\n\nMThd").at(0).Name, "f.mid");
}

TEST(MalformedMail, NulBytesAnywhere) {
  const std::string mail =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: audio/midi; "
      "name=\"a\0b.mid\"\n\nM\0Thd\n--b\nContent-Type: audio/midi\nContent-Transfer-Encoding: "
      "base64\n\nTVRo\0ZA==\n--b\0--\n"s;
  const std::vector<TFound> found = FindAll(mail);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Bytes, "M\0Thd"s);
  // The Base64 decoder takes a NUL byte for the end of its text.
  EXPECT_EQ(found[1].Bytes, "MTh");
}

TEST(MalformedMail, EmptyAndHeaderOnlyMails) {
  for (const std::string& mail : {""s, "\n"s, "Content-Type: audio/midi\n"s,
                                  "Content-Type: multipart/mixed; boundary=b\n"s, "\0\0\0"s}) {
    EXPECT_NO_THROW(FindAll(mail));
  }
  EXPECT_EQ(FindAll("Content-Type: audio/midi\n").size(), 1u);
}

// A mail cut short at every byte: never more than its one part, and what is decoded is the
// start of the file (a Base64 group cut short decodes to fewer bytes, never other ones).
TEST(MalformedMail, CutAtEveryByte) {
  const std::string mail =
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: audio/midi; "
      "name=cut.mid\nContent-Transfer-Encoding: base64\n\n" +
      Base64(kMidi) + "--b--\n";
  for (std::size_t length = 0; length <= mail.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<TFound> found = FindAll(std::string_view(mail).substr(0, length));
    ASSERT_LE(found.size(), 1u);
    if (!found.empty()) {
      ASSERT_LE(found[0].Bytes.size(), kMidi.size());
      // The last group may stand cut, so compare what whole groups gave.
      const std::size_t whole = found[0].Bytes.size() / 3 * 3;
      EXPECT_EQ(found[0].Bytes.substr(0, whole), kMidi.substr(0, whole));
    }
  }
}
