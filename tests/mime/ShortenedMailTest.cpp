// SPDX-License-Identifier: MIT
#include "ShortenedMail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Base64Runs.h"
#include "MimeReader.h"
#include "MimeTestSupport.h"

namespace {

using tonbrix_mime_test::Base64;
using tonbrix_mime_test::MidiBytes;

// count Base64 lines of width letters, each ended by end, made from seed.
std::string RunLines(std::size_t count, std::size_t width, const std::string& end,
                     unsigned seed = 1) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      seed = seed * 1103515245u + 12345u;
      text.push_back(alphabet[(seed >> 16) & 63]);
    }
    text += end;
  }
  return text;
}

const std::string kHeader = "From: a@example.org\nSubject: s\nMIME-Version: 1.0\n";

std::string Multipart(const std::string& partHeader, const std::string& body,
                      const std::string& after = "--b--\n") {
  return kHeader + "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n" + partHeader + "\n" +
         body + after;
}

const std::string kMidiPart = "Content-Type: audio/midi\nContent-Transfer-Encoding: base64\n";

// What the copy must be: the mail with whole stretches of run bytes left out.
void ExpectCopyOf(const std::string& mail, const TShortenedMail& copy) {
  ASSERT_EQ(copy.Bytes.size() + copy.LeftOut(), mail.size());
  std::size_t before = 0;
  for (const TShortenedMail::TCut& cut : copy.Cuts) {
    EXPECT_EQ((cut.Before - before) % kGMimeReadBytes, 0u);
    const std::size_t from = cut.At + before;
    EXPECT_EQ(mail[from - 1], '\n');
    for (std::size_t at = from; at < from + cut.Before - before; ++at) {
      ASSERT_TRUE(InBase64Run(static_cast<unsigned char>(mail[at]))) << at;
    }
    before = cut.Before;
  }
  for (std::size_t at = 0; at < copy.Bytes.size(); ++at) {
    ASSERT_EQ(copy.Bytes[at], mail[copy.MailOffset(at)]) << at;
  }
}

struct TShortenCase {
  const char* Name;
  std::string Mail;
  std::size_t LeftOut;  // 0: no copy
};

class Shortening : public testing::TestWithParam<TShortenCase> {};

TEST_P(Shortening, LeavesOutWholeReadsOfShortRunLinesInBodies) {
  const TShortenCase& c = GetParam();
  const std::optional<TShortenedMail> copy = ShortenBase64Runs(c.Mail, 1);
  ASSERT_EQ(copy.has_value(), c.LeftOut > 0);
  if (!copy) return;
  EXPECT_EQ(copy->LeftOut(), c.LeftOut);
  ExpectCopyOf(c.Mail, *copy);
  // Not below the minimum asked for.
  EXPECT_FALSE(ShortenBase64Runs(c.Mail, c.LeftOut + 1).has_value());
}

// A run of n lines of w bytes each (ends counted) leaves out the whole reads that fit between
// the end of its first line and the byte before its last line: (n - 2) w - 1 bytes.
constexpr std::size_t Reads(std::size_t lines, std::size_t width) {
  return ((lines - 2) * width - 1) / kGMimeReadBytes * kGMimeReadBytes;
}

INSTANTIATE_TEST_SUITE_P(
    Mails, Shortening,
    testing::Values(
        TShortenCase{"BodyLf", Multipart(kMidiPart, RunLines(1000, 76, "\n")), Reads(1000, 77)},
        TShortenCase{"BodyCrLf", Multipart(kMidiPart, RunLines(1000, 76, "\r\n")), Reads(1000, 78)},
        TShortenCase{"SinglePart", kHeader + kMidiPart + "\n" + RunLines(300, 64, "\n"),
                     Reads(300, 65)},
        TShortenCase{"RunAtTheVeryEnd",
                     kHeader + kMidiPart + "\n" + RunLines(300, 64, "\n") + "QUJD", Reads(301, 65)},
        TShortenCase{"PaddingInside",
                     Multipart(kMidiPart, RunLines(200, 76, "==\n") + "--b--\n", ""),
                     Reads(200, 79)},
        TShortenCase{"TwoRuns",
                     Multipart(kMidiPart, RunLines(200, 76, "\n") + "--b\n" + kMidiPart + "\n" +
                                              RunLines(400, 76, "\n")),
                     Reads(200, 77) + Reads(400, 77)},
        // Lines of 128 bytes are carried whole by GMime; of 129, scanned in pieces.
        TShortenCase{"LinesAtTheLimit", Multipart(kMidiPart, RunLines(300, 127, "\n")),
                     Reads(300, 128)},
        TShortenCase{"LinesPastTheLimit", Multipart(kMidiPart, RunLines(300, 128, "\n")), 0},
        TShortenCase{"LongLineInside",
                     Multipart(kMidiPart, RunLines(200, 76, "\n") + std::string(200, 'A') + "\n" +
                                              RunLines(200, 76, "\n")),
                     Reads(200, 77)},
        // Without an empty line before it, a run may be a header's lines.
        TShortenCase{"NotAfterAnEmptyLine", Multipart(kMidiPart, "-\n" + RunLines(1000, 76, "\n")),
                     0},
        TShortenCase{"AfterEmptyCrLfLine",
                     Multipart("Content-Type: text/plain\r\n", "\r\n" + RunLines(1000, 76, "\r\n")),
                     Reads(1000, 78)},
        TShortenCase{"NulEndsTheRun",
                     Multipart(kMidiPart, RunLines(100, 76, "\n") + std::string(1, '\0') +
                                              RunLines(1000, 76, "\n")),
                     Reads(100, 77)},
        TShortenCase{"CrAloneIsOneLine", kHeader + kMidiPart + "\r" + RunLines(1000, 76, "\r"), 0},
        TShortenCase{"TooShort", Multipart(kMidiPart, RunLines(50, 76, "\n")), 0}),
    [](const testing::TestParamInfo<TShortenCase>& info) { return std::string(info.param.Name); });

// Everything the standard reading hands over, in order, the decoded bytes and the place of
// each Base64 content in the mail included.
std::vector<std::string> Said(const std::string& mail, std::size_t shortenFrom,
                              std::size_t* parsed = nullptr) {
  std::vector<std::string> said;
  FindMimeMidiParts(
      mail,
      [&](const TMidiAttachment& part) {
        std::ostringstream line;
        line << "part " << part.Name << '|' << part.MediaType << '|'
             << static_cast<int>(part.Container) << part.NotMidiByContent << '|';
        if (part.Base64Content.data() != nullptr) {
          line << (part.Base64Content.data() - mail.data()) << '+' << part.Base64Content.size();
        }
        line << '|';
        part.Decode([&line](const char* bytes, std::size_t count) { line.write(bytes, count); });
        said.push_back(line.str());
      },
      [&](const TMimeLimit& limit) { said.push_back("limit " + limit.Text); },
      [&](const TMimeSkip& skip) { said.push_back("skip " + skip.Name + "|" + skip.Reason); },
      [&](const TMimePiece& piece) { said.push_back("piece " + piece.Key + "|" + piece.Block); },
      TMimeReading{.ShortenFrom = shortenFrom, .Parsed = parsed});
  return said;
}

struct TReadCase {
  const char* Name;
  std::string Mail;
  bool ReadsTheCopy;  // whether GMime's parse keeps to the copy, or falls back to the mail
};

class ShortenedReading : public testing::TestWithParam<TReadCase> {};

TEST_P(ShortenedReading, HandsOverWhatTheWholeMailGives) {
  const TReadCase& c = GetParam();
  std::size_t parsed = 0;
  const std::vector<std::string> shortened = Said(c.Mail, kGMimeReadBytes, &parsed);
  EXPECT_EQ(shortened, Said(c.Mail, 0));
  EXPECT_FALSE(shortened.empty());
  EXPECT_EQ(parsed < c.Mail.size(), c.ReadsTheCopy) << parsed << " of " << c.Mail.size();
}

const std::string kMidiRun = Base64(MidiBytes() + std::string(60000, 'm'));
// Its first five lines, too short to leave out.
const std::string kShortRun = kMidiRun.substr(0, 77 * 5);

// A run in a part of a multipart of the given boundary, then a text part whose line of 300
// bytes has the boundary where GMime's reads of the mail cut it: GMime takes the piece after
// the cut for a boundary line. The copy must be read with its reads cut in the same places.
std::string BoundaryAtACut(const std::string& boundary, const std::string& run) {
  std::string mail = kHeader + "Content-Type: multipart/mixed; boundary=\"" + boundary +
                     "\"\n\n--" + boundary + "\n" + kMidiPart + "\n" + run + "--" + boundary +
                     "\nContent-Type: text/plain\n\n";
  // A line of x up to 300 bytes before a multiple of a read, then the line of y.
  const std::size_t cut =
      (mail.size() + 301 + kGMimeReadBytes - 1) / kGMimeReadBytes * kGMimeReadBytes;
  mail += std::string(cut - 301 - mail.size(), 'x') + "\n" + std::string(300, 'y');
  return mail + "--" + boundary + "\n" + kMidiPart + "\n" + kShortRun + "--" + boundary + "--\n";
}

// count empty text parts of the multipart of boundary "b", each with the given header fields.
std::string TextParts(int count, int fields = 1) {
  std::string part = "--b\n";
  for (int i = 0; i < fields; ++i) part += "X-Field: " + std::to_string(i) + "\n";
  part += "\nx\n";
  std::string parts;
  for (int i = 0; i < count; ++i) parts += part;
  return parts;
}

INSTANTIATE_TEST_SUITE_P(
    Mails, ShortenedReading,
    testing::Values(
        TReadCase{"Attachment", Multipart(kMidiPart, kMidiRun), true},
        TReadCase{"CrLf", Multipart(kMidiPart, RunLines(1000, 76, "\r\n") + "TVRoZA==\r\n"), true},
        TReadCase{"SinglePart", kHeader + kMidiPart + "\n" + kMidiRun, true},
        TReadCase{"RunAtTheVeryEnd", kHeader + kMidiPart + "\n" + kMidiRun + "TVRo", true},
        TReadCase{"Octets",
                  Multipart("Content-Type: application/octet-stream\n"
                            "Content-Transfer-Encoding: base64\n",
                            kMidiRun),
                  true},
        TReadCase{"BoundaryAtAReadsEnd", BoundaryAtACut("b", kMidiRun), true},
        TReadCase{"BoundaryAtAReadsEndLongBoundary",
                  BoundaryAtACut(std::string(150, 'b'), kMidiRun), true},
        TReadCase{"LongBoundary",
                  kHeader + "Content-Type: multipart/mixed; boundary=\"" + std::string(140, 'x') +
                      "\"\n\n--" + std::string(140, 'x') + "\n" + kMidiPart + "\n" + kMidiRun +
                      "--" + std::string(140, 'x') + "--\n",
                  true},
        TReadCase{"ForwardedMessage",
                  Multipart("Content-Type: message/rfc822\n",
                            "Subject: inner\nContent-Type: audio/midi; name=\"f.mid\"\n"
                            "Content-Transfer-Encoding: base64\n\n" +
                                kMidiRun),
                  true},
        // A run that starts a forwarded message is its header, as GMime reads it: lines with
        // no colon, which GMime reads to the end of its buffer.
        TReadCase{"RunAsAForwardedHeader",
                  Multipart("Content-Type: message/rfc822\n",
                            kMidiRun + "\n" + kMidiPart + "\n" + kShortRun,
                            "--b\n" + kMidiPart + "\n" + kShortRun + "--b--\n"),
                  false},
        // Prologues and epilogues are GMime's own copies, not contents.
        TReadCase{"RunInThePrologue",
                  kHeader + "Content-Type: multipart/mixed; boundary=\"b\"\n\n" + kMidiRun +
                      "--b\n" + kMidiPart + "\n" + kShortRun + "--b--\n",
                  false},
        TReadCase{"RunInTheEpilogue", Multipart(kMidiPart, kShortRun, "--b--\n\n") + kMidiRun,
                  false},
        TReadCase{"HeaderLineWithoutColon",
                  kHeader +
                      "Content-Type: audio/midi\nQUJD\nContent-Transfer-Encoding: base64\n\n" +
                      kMidiRun,
                  true},
        // A limit stops the parse after the run: the copy's parse stands for the mail's, up to
        // the place it stopped at.
        TReadCase{"PastThePartLimit",
                  Multipart(kMidiPart, kMidiRun,
                            TextParts(kMaxMimeParts) + "--b\n" + kMidiPart + "\n" + kShortRun +
                                "--b--\n"),
                  true},
        TReadCase{"PastTheFieldLimit",
                  Multipart(kMidiPart, kMidiRun,
                            TextParts(2, kMaxMimeHeaderFields / 2) + "--b\n" + kMidiPart + "\n" +
                                kShortRun + "--b--\n"),
                  true},
        // The limit stops it a part of 10,000 bytes before the run's: the stretch lies past all
        // it read.
        TReadCase{"RunPastThePartLimit",
                  Multipart("Content-Type: text/plain\n", "x\n" + TextParts(kMaxMimeParts),
                            "--b\nContent-Type: text/plain\n\n." + RunLines(100, 99, "\n") +
                                "--b\n" + kMidiPart + "\n" + kMidiRun + "--b--\n"),
                  true},
        // A text part's uuencoded file after a run, read from the mail's bytes.
        TReadCase{"UuencodedAfterARun",
                  kHeader + "Content-Type: text/plain\n\n" + kMidiRun + "\n" +
                      tonbrix_mime_test::Uuencode(MidiBytes(), "u.mid"),
                  true}),
    [](const testing::TestParamInfo<TReadCase>& info) { return std::string(info.param.Name); });

// The mails of real mail programs, as they are and with a long run put before each Base64
// body (which then runs on into it).
TEST(ShortenedRealMail, GivesTheSameBothWays) {
  int mails = 0;
  int copies = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(TONBRIX_TEST_DATA))) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string mail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool crlf = mail.find("\r\n") != std::string::npos;
    std::string grown;
    for (std::size_t at = 0; at < mail.size();) {
      const std::size_t label = mail.find("ase64", at);
      const std::size_t empty = label == std::string::npos
                                    ? std::string::npos
                                    : mail.find(crlf ? "\r\n\r\n" : "\n\n", label);
      if (empty == std::string::npos) {
        grown += mail.substr(at);
        break;
      }
      const std::size_t body = empty + (crlf ? 4 : 2);
      grown += mail.substr(at, body - at) + RunLines(400, 76, crlf ? "\r\n" : "\n", body);
      at = body;
    }
    for (const std::string* one : {&mail, &std::as_const(grown)}) {
      SCOPED_TRACE(entry.path().string() + (one == &grown ? " with runs" : ""));
      std::size_t parsed = 0;
      EXPECT_EQ(Said(*one, kGMimeReadBytes, &parsed), Said(*one, 0));
      ++mails;
      if (parsed < one->size()) ++copies;
    }
  }
  EXPECT_GT(mails, 100);
  // Most grown mails are read through their copies.
  EXPECT_GT(copies, mails / 4);
  std::cout << mails << " mails, " << copies << " read through a copy\n";
}

}  // namespace
