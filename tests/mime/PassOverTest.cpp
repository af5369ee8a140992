// SPDX-License-Identifier: MIT
// Reading with the inner lines of long stretches of Base64 lines kept from the parser must
// find what reading every line finds: the same parts, names, types, ranges and bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "MimeReader.h"
#include "MimeTestSupport.h"
#include "TestSupport.h"

using namespace tonbrix_mime_test;

namespace {

// Each part found, as a line: name, type, archive or not, where its Base64 stands in the
// mail, and its decoded bytes.
std::vector<std::string> Found(std::string_view mail, std::size_t passOverFrom) {
  TMimeReadOptions options;
  options.PassOverBase64From = passOverFrom;
  std::vector<std::string> found;
  FindMimeMidiParts(
      mail,
      [&](const TMidiAttachment& part) {
        std::string bytes;
        part.Decode([&bytes](const char* data, std::size_t count) { bytes.append(data, count); });
        const std::string where = part.Base64Content.empty()
                                      ? "-"
                                      : std::to_string(part.Base64Content.data() - mail.data()) +
                                            "+" + std::to_string(part.Base64Content.size());
        found.push_back(part.Name + "|" + part.MediaType + "|" + (part.IsArchive ? "a" : "") + "|" +
                        where + "|" + bytes);
      },
      options);
  return found;
}

std::string WithCrLf(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string Replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

const std::string kMidi = MidiBytes();
// Eighty lines or so of Base64, and a short body.
const std::string kLong = Base64([] {
  std::string bytes;
  for (int i = 0; i < 20; ++i) bytes += MidiBytes();
  return bytes;
}());
const std::string kShort = Base64(kMidi);

std::string Multipart(const std::string& parts, const std::string& preamble = "",
                      const std::string& epilogue = "") {
  return "From: a@example.org\nSubject: s\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=b\n\n" +
         preamble + parts + "--b--\n" + epilogue;
}

std::string MidiPart(const std::string& name, const std::string& body,
                     const std::string& blank = "\n") {
  return "--b\nContent-Type: audio/midi; name=" + name + "\nContent-Transfer-Encoding: base64\n" +
         blank + body;
}

struct TMailCase {
  const char* Label;
  std::string Mail;
  std::size_t Parts;
};

TEST(PassOverBase64, FindsWhatReadingEveryLineFinds) {
  const TMailCase cases[] = {
      {"a multipart", Multipart(MidiPart("a.mid", kLong) + MidiPart("b.mid", kShort)), 2},
      {"CR LF", WithCrLf(Multipart(MidiPart("a.mid", kLong) + MidiPart("b.mid", kShort))), 2},
      {"no empty line after the message's header",
       "From: a\nSubject: s\nContent-Type: audio/midi; name=a.mid\n"
       "Content-Transfer-Encoding: base64\n" +
           kLong,
       1},
      {"no empty line after a part's header",
       Multipart(MidiPart("a.mid", kLong, "") + MidiPart("b.mid", kShort)), 2},
      {"lines among a part's fields before its type",
       Multipart("--b\nX-Note: 1\n" + kLong +
                 "Content-Type: audio/midi; name=a.mid\nContent-Transfer-Encoding: base64\n\n" +
                 kLong + MidiPart("b.mid", kShort)),
       2},
      {"an empty line after lines among a part's fields",
       Multipart("--b\nX-Note: 1\n" + kLong + "\n" + kLong +
                 "Content-Type: audio/midi; name=a.mid\nContent-Transfer-Encoding: base64\n\n" +
                 kLong + MidiPart("b.mid", kShort)),
       1},
      {"lines where the message's header should be", kLong + "Subject: s\n\n" + kShort, 0},
      {"an unencoded forwarded message made of lines",
       Multipart("--b\nContent-Type: message/rfc822\n\n" + kLong + MidiPart("c.mid", kShort)), 1},
      {"a forwarded message whose body is lines",
       Multipart("--b\nContent-Type: message/rfc822\n\nSubject: inner\n"
                 "Content-Type: audio/midi; name=in.mid\nContent-Transfer-Encoding: base64\n\n" +
                 kLong + MidiPart("c.mid", kShort)),
       2},
      {"an empty line inside",
       Multipart(MidiPart("a.mid", kLong + "\n" + kLong) + MidiPart("b.mid", kShort)), 2},
      {"no newline at the end",
       "Content-Type: audio/midi; name=a.mid\nContent-Transfer-Encoding: base64\n\n" +
           kLong.substr(0, kLong.size() - 1),
       1},
      {"a preamble and an epilogue of lines", Multipart(MidiPart("a.mid", kShort), kLong, kLong),
       1},
      {"CR-only line ends", Replaced(Multipart(MidiPart("a.mid", kLong)), '\n', '\r'), 0},
      {"a delimiter of another multipart inside",
       Multipart(MidiPart("a.mid", kLong + "--c\n" + kLong) + MidiPart("b.mid", kShort)), 2},
      {"two bodies of lines back to back",
       Multipart(MidiPart("a.mid", kLong) + MidiPart("b.mid", kLong) + MidiPart("c.mid", kLong)),
       3},
  };
  for (const TMailCase& test : cases) {
    const auto everyLine = Found(test.Mail, 0);
    EXPECT_EQ(everyLine.size(), test.Parts) << test.Label;
    for (std::size_t from : {1, 200, 3000}) {
      EXPECT_EQ(Found(test.Mail, from), everyLine) << test.Label << ", from " << from;
    }
  }
}

TEST(PassOverBase64, FindsWhatReadingEveryLineFindsInTheFixtures) {
  std::size_t mails = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(tonbrix_test::DataFile(""))) {
    if (!entry.is_regular_file()) continue;
    const std::string mail = tonbrix_test::ReadFile(entry.path());
    EXPECT_EQ(Found(mail, 1), Found(mail, 0)) << entry.path();
    ++mails;
  }
  EXPECT_GT(mails, 20u);
}

// Mails put together at random from the lines that steer a MIME parser.
TEST(PassOverBase64, FindsWhatReadingEveryLineFindsInRandomMail) {
  const std::string lines[] = {
      "Content-Type: multipart/mixed; boundary=b",
      "Content-Type: audio/midi; name=x.mid",
      "Content-Type: message/rfc822",
      "Content-Transfer-Encoding: base64",
      "Subject: s",
      " folded",
      "",
      "--b",
      "--b--",
      "text with spaces",
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVph",
      "TVRoZAAAAAYAAAABAGBNVHJrAAAABAD/LwA=",
      "=",
  };
  std::mt19937 random(1213);
  std::size_t parts = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string mail;
    const std::string end = random() % 2 == 0 ? "\n" : "\r\n";
    const int count = static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) {
      if (random() % 3 == 0) {
        // A run of Base64 lines.
        for (int run = 1 + static_cast<int>(random() % 30); run > 0; --run) {
          mail += lines[10 + random() % 2] + end;
        }
      } else if (random() % 3 == 0) {
        mail += "--b" + end + lines[1] + end + lines[3] + end + end;
      } else {
        mail += lines[random() % std::size(lines)] + end;
      }
    }
    const auto everyLine = Found(mail, 0);
    parts += everyLine.size();
    ASSERT_EQ(Found(mail, 1), everyLine) << testing::PrintToString(mail);
  }
  EXPECT_GT(parts, 0u);
}

}  // namespace

namespace {

// Each stretch is left out on its own: a mail of many makes many cuts, and finding the one
// a read or a part's range stands at must not walk all the others.
TEST(PassOverBase64, TimeGrowsLinearlyWithTheStretches) {
  TMimeReadOptions options;
  options.PassOverBase64From = 1;
  const std::string piece = MidiPart("a.mid", Base64(kMidi + kMidi)) + "--b\n\ntext\n";
  const double growth = ExpectLinearGrowth(
      [&](std::size_t size) {
        std::string mail = "Content-Type: multipart/mixed; boundary=b\n\n";
        while (mail.size() < size) mail += piece;
        std::size_t parts = 0;
        FindMimeMidiParts(
            mail, [&parts](const TMidiAttachment&) { ++parts; }, options);
        EXPECT_GT(parts, size / piece.size() / 2);
      },
      64 << 10);
  RecordProperty("GrowthOverSixteenfold", std::to_string(growth));
}

}  // namespace
