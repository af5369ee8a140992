// SPDX-License-Identifier: MIT
// Mail that no mailer writes: each is read as far as it can be, without a crash, a hang or
// time growing faster than the mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

namespace {

// A multipart whose last part is a MIDI file named last.mid, after what goes before it.
std::string MidiAfter(const std::string& header, const std::string& parts) {
  return header + "Content-Type: multipart/mixed; boundary=b\n\n" + parts +
         "--b\nContent-Type: audio/midi; name=last.mid\nContent-Transfer-Encoding: base64\n\n" +
         Base64(kMidi) + "--b--\n";
}

struct LimitCase {
  const char* Name;
  std::function<std::string()> Mail;
  std::size_t Parts;  // MIDI files found
  const char* Limit;  // in the text of the one limit told of; null when none is
  bool MayHoldMidi = false;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.Name; }

class MailLimits : public testing::TestWithParam<LimitCase> {};

}  // namespace

TEST_P(MailLimits, LeaveOnlyWhatTheyToldOfUnread) {
  const LimitCase& c = GetParam();
  std::vector<TMimeLimit> limits;
  std::size_t parts = 0;
  FindMimeMidiParts(
      c.Mail(), [&parts](const TMidiAttachment&) { ++parts; },
      [&limits](const TMimeLimit& limit) { limits.push_back(limit); });
  EXPECT_EQ(parts, c.Parts);
  if (c.Limit == nullptr) {
    EXPECT_TRUE(limits.empty()) << limits.front().Text;
    return;
  }
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_NE(limits[0].Text.find(c.Limit), std::string::npos) << limits[0].Text;
  EXPECT_EQ(limits[0].MayHoldMidi, c.MayHoldMidi) << limits[0].Text;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, MailLimits,
    testing::ValuesIn(std::vector<LimitCase>{
        {"FieldsUpToTheLimit",
         [] { return MidiAfter(Repeat("a:\n", 3 * (kMaxMimeHeaderFields - 10)), ""); }, 1, nullptr},
        {"FieldsPastTheLimitBeforeAMidiFile",
         [] { return MidiAfter(Repeat("a:\n", 3 * (kMaxMimeHeaderFields + 1)), ""); }, 0,
         "not read past 10,000 header fields", true},
        {"FieldsPastTheLimitAfterTheMidiFile",
         [] {
           std::string mail = MidiAfter("", "");
           mail.resize(mail.size() - 6);
           return mail + "--b\nContent-Type: text/plain\n" +
                  Repeat("a:\n", 3 * (kMaxMimeHeaderFields + 10)) + "\nhello\n--b--\n";
         },
         1, "not read past 10,000 header fields", false},
        {"FieldsOfManyPartsPastTheLimit",
         [] {
           const std::string part = "--b\nContent-Type: text/plain\nA: 1\nB: 2\nC: 3\nD: 4\n\nx\n";
           return MidiAfter("", Repeat(part, part.size() * (kMaxMimeHeaderFields / 5 + 10)));
         },
         0, "not read past 10,000 header fields", true},
        {"PartsUpToTheLimit",
         [] { return MidiAfter("", Repeat("--b\n\n", 5 * (kMaxMimeParts - 10))); }, 1, nullptr},
        {"PartsPastTheLimitBeforeAMidiFile",
         [] { return MidiAfter("", Repeat("--b\n\n", 5 * (kMaxMimeParts + 1))); }, 0,
         "not read past 3,000 parts", true},
        {"PartsPastTheLimitAfterTheMidiFile",
         [] {
           std::string mail = MidiAfter("", "");
           mail.resize(mail.size() - 6);
           return mail + Repeat("--b\n\n", 5 * (kMaxMimeParts + 10)) + "--b--\n";
         },
         1, "not read past 3,000 parts", false},
        {"EncodedForwardsUpToTheLimit", [] { return EncodedForwards(kMaxEncodedForwardDepth); }, 1,
         nullptr},
        {"EncodedForwardsPastTheLimit", [] { return EncodedForwards(kMaxEncodedForwardDepth + 1); },
         0, "a forwarded message encoded inside 8 others was not read", true},
        {"EncodedForwardsFarPastTheLimit", [] { return EncodedForwards(24); }, 0,
         "encoded inside 8 others", true},
        {"MultipartsNestedUpToGMimesDepth", [] { return NestedMultiparts(kMaxMimeNesting); }, 1,
         nullptr},
        {"MultipartsNestedPastGMimesDepth", [] { return NestedMultiparts(kMaxMimeNesting + 1); }, 0,
         "parts nested more than 1,024 deep were not read", true},
        {"MessagesNestedUpToGMimesDepth", [] { return NestedMessages(kMaxMimeNesting / 2); }, 1,
         nullptr},
        {"MessagesNestedPastGMimesDepth", [] { return NestedMessages(kMaxMimeNesting / 2 + 1); }, 0,
         "a forwarded message nested more than 1,024 deep was not read", true},
        {"NestingPastGMimesDepthWithoutAMidiFile",
         [] {
           std::string mail = NestedMultiparts(kMaxMimeNesting + 5);
           return mail.substr(0, mail.rfind("Content-Type: audio/midi")) + "\nhello\n";
         },
         0, "deep were not read", false},
    }),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.Name; });

// A header field of 2 MiB of addresses, a list GMime would parse in time growing with the
// square of its length (many minutes): read in a child given 20 seconds, ample for linear
// work even under the sanitizers.
TEST(MalformedMail, HugeAddressListsAreReadInLinearTime) {
  for (const char* field : {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"}) {
    SCOPED_TRACE(field);
    const std::string mail =
        MidiAfter(std::string(field) + ": " + Repeat("a,", 2 << 20) + "a\n", "");
    EXPECT_EXIT(
        {
          alarm(20);
          const std::vector<TFound> found = FindAll(mail);
          std::exit(found.size() == 1 && found[0].Name == "last.mid" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
  }
}
