// SPDX-License-Identifier: MIT
#include "MimeReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MimeTestSupport.h"

using namespace tonbrix_mime_test;

namespace {

struct TExpected {
  std::string Name;
  std::string MediaType;
  std::string Bytes;
};

struct MailCase {
  const char* Name;
  std::string Mail;
  std::vector<TExpected> Expected;
};

void PrintTo(const MailCase& c, std::ostream* os) { *os << c.Name; }

const std::string kMidi = MidiBytes();

// A message with one attachment part under a multipart/mixed with boundary "b", after a
// text part.
std::string Mixed(const std::string& partHeader, const std::string& body,
                  const std::string& boundary = "b") {
  return "From: a@example.org\nSubject: song\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"" +
         boundary + "\"\n\npreamble\n--" + boundary + "\nContent-Type: text/plain\n\nHello.\n--" +
         boundary + "\n" + partHeader + "\n\n" + body + "\n--" + boundary + "--\nepilogue\n";
}

std::string Base64Part(const std::string& type, const std::string& extra = "") {
  return Mixed("Content-Type: " + type + "\nContent-Transfer-Encoding: base64" + extra,
               Base64(kMidi));
}

class MimeReaderMail : public testing::TestWithParam<MailCase> {};

}  // namespace

TEST_P(MimeReaderMail, YieldsItsMidiFiles) {
  const std::vector<TFound> found = FindAll(GetParam().Mail);
  ASSERT_EQ(found.size(), GetParam().Expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    EXPECT_EQ(found[i].Name, GetParam().Expected[i].Name);
    EXPECT_EQ(found[i].MediaType, GetParam().Expected[i].MediaType);
    EXPECT_EQ(found[i].Bytes, GetParam().Expected[i].Bytes);
    EXPECT_EQ(found[i].Reported, found[i].Bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delimiters, MimeReaderMail,
    testing::ValuesIn(std::vector<MailCase>{
        {"TwoHyphens", Base64Part("audio/mid; name=a.mid"), {{"a.mid", "audio/mid", kMidi}}},
        {"SixHyphensOutlookStyle",
         Mixed("Content-Type: audio/mid; name=a.mid\nContent-Transfer-Encoding: base64",
               Base64(kMidi), "----=_NextPart_000"),
         {{"a.mid", "audio/mid", kMidi}}},
        {"BlanksAfterDelimiter",
         "Content-Type: multipart/mixed; boundary=b\n\n--b \t\nContent-Type: audio/midi\n"
         "Content-Transfer-Encoding: base64\n\n" +
             Base64(kMidi) + "--b--  \n",
         {{"", "audio/midi", kMidi}}},
        {"DelimiterRightAfterBase64",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: audio/midi\n"
         "Content-Transfer-Encoding: base64\n\n" +
             Base64(kMidi, 0) +
             "--b\nContent-Type: audio/midi\n"
             "Content-Transfer-Encoding: base64\n\n" +
             Base64(kMidi, 0) + "--b--\n",
         {{"", "audio/midi", kMidi}, {"", "audio/midi", kMidi}}},
        {"CrLfLineEnds",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: audio/midi\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nTVRoZA==\r\n--b--\r\n",
         {{"", "audio/midi", "MThd"}}},
        {"ClosingDelimiterMissing",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: audio/midi\n"
         "Content-Transfer-Encoding: base64\n\n" +
             Base64(kMidi),
         {{"", "audio/midi", kMidi}}},
        {"BoundaryNeverComes",
         "Content-Type: multipart/mixed; boundary=b\n\n--c\nContent-Type: audio/midi\n\nMThd\n",
         {}},
        {"PreambleAndEpilogueIgnored",
         "Content-Type: multipart/mixed; boundary=b\n\nContent-Type: audio/midi\n\nMThd\n"
         "--b\nContent-Type: text/plain\n\nx\n--b--\nContent-Type: audio/midi\n\nMThd\n",
         {}},
    }),
    [](const testing::TestParamInfo<MailCase>& info) { return info.param.Name; });

INSTANTIATE_TEST_SUITE_P(
    Labels, MimeReaderMail,
    testing::ValuesIn(std::vector<MailCase>{
        {"AudioMid", Base64Part("audio/mid"), {{"", "audio/mid", kMidi}}},
        {"AudioMidi", Base64Part("audio/midi"), {{"", "audio/midi", kMidi}}},
        {"AudioXMidi", Base64Part("audio/x-midi"), {{"", "audio/x-midi", kMidi}}},
        {"AudioXMid", Base64Part("audio/x-mid"), {{"", "audio/x-mid", kMidi}}},
        {"AudioSpMidi", Base64Part("audio/sp-midi"), {{"", "audio/sp-midi", kMidi}}},
        {"ApplicationXMidi", Base64Part("application/x-midi"), {{"", "application/x-midi", kMidi}}},
        {"TypeInCapitalsWithParameters",
         Base64Part("Audio/MIDI; charset=x; name=\"s.mid\""),
         {{"s.mid", "audio/midi", kMidi}}},
        {"OctetStreamWithMidName",
         Base64Part("application/octet-stream; name=\"Song.MID\""),
         {{"Song.MID", "application/octet-stream", kMidi}}},
        {"AnyTypeWithKarName",
         Base64Part("image/png; name=\"k.kar\""),
         {{"k.kar", "image/png", kMidi}}},
        {"MidiExtension",
         Base64Part("application/octet-stream",
                    "\nContent-Disposition: "
                    "attachment; filename=a.midi"),
         {{"a.midi", "application/octet-stream", kMidi}}},
        {"RmiExtension", Base64Part("x/y; name=a.RMI"), {{"a.RMI", "x/y", kMidi}}},
        {"SmfExtension", Base64Part("x/y; name=a.smf"), {{"a.smf", "x/y", kMidi}}},
        {"OtherTypeAndNameNotMidi", Base64Part("image/png; name=a.png"), {}},
        {"AudioMidiLookalikeNotMidi", Base64Part("audio/midi-not"), {}},
        {"OctetStreamSniffed",
         Base64Part("application/octet-stream"),
         {{"", "application/octet-stream", kMidi}}},
        {"OctetStreamRmidSniffed",
         Mixed("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64",
               Base64(RmidBytes())),
         {{"", "application/octet-stream", RmidBytes()}}},
        {"OctetStreamWithOtherNameNotSniffed",
         Base64Part("application/octet-stream; name=a.bin"),
         {}},
        {"OctetStreamNotMidiBytes",
         Mixed("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64",
               Base64("MTh not a midi file")),
         {}},
        {"NoTypeSniffed",
         Mixed("Content-Transfer-Encoding: base64", Base64(kMidi)),
         {{"", "", kMidi}}},
        {"UnusableTypeSniffed", Base64Part("garbage"), {{"", "", kMidi}}},
        {"TextNeverMidi", Base64Part("text/plain"), {}},
        {"TextTypeWithMidiNameFollowsTheName",
         Base64Part("text/plain; name=t.mid"),
         {{"t.mid", "text/plain", kMidi}}},
        {"ImageNotSniffed", Base64Part("image/png"), {}},
    }),
    [](const testing::TestParamInfo<MailCase>& info) { return info.param.Name; });

INSTANTIATE_TEST_SUITE_P(
    Encodings, MimeReaderMail,
    testing::ValuesIn(std::vector<MailCase>{
        {"QuotedPrintable",
         Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: quoted-printable",
               QuotedPrintable(kMidi)),
         {{"", "audio/midi", kMidi + "\n"}}},
        {"QuotedPrintableCrLf",
         [] {
           std::string text;
           for (char c : QuotedPrintable(kMidi))
             text += c == '\n' ? std::string("\r\n") : std::string(1, c);
           return Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: Quoted-Printable",
                        text);
         }(),
         {{"", "audio/midi", kMidi + "\r\n"}}},
        {"SevenBit",
         Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: 7bit", "MThd 7"),
         {{"", "audio/midi", "MThd 7"}}},
        {"EightBit",
         Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: 8bit", "\xE9\xFF"),
         {{"", "audio/midi", "\xE9\xFF"}}},
        {"Binary",
         Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: binary", kMidi),
         {{"", "audio/midi", kMidi}}},
        // Its bytes cannot be had: handing them over as they stand gave a wrong file.
        {"UnknownEncodingNotHandedOver",
         Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: x-y", "z"),
         {}},
        {"XUuencodeNamedByBeginLine",
         Mixed("Content-Type: application/octet-stream\nContent-Transfer-Encoding: x-uuencode",
               Uuencode(kMidi, "begin.mid")),
         {{"begin.mid", "application/octet-stream", kMidi}}},
        {"UuencodeDeclaredNameWins",
         Mixed("Content-Type: audio/midi; name=decl.mid\nContent-Transfer-Encoding: uuencode",
               Uuencode(kMidi, "begin.mid", "\r\n")),
         {{"decl.mid", "audio/midi", kMidi}}},
        {"BadBase64Skipped",
         Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: base64", "TV!R*o\x80Z\nA=="),
         {{"", "audio/midi", "MThd"}}},
        {"Base64StopsAtPad",
         Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: base64", "TVRoZA==TVRoZA=="),
         {{"", "audio/midi", "MThd"}}},
    }),
    [](const testing::TestParamInfo<MailCase>& info) { return info.param.Name; });

namespace {

std::string Forward(const std::string& encoding, const std::string& body) {
  return "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: text/plain\n\n"
         "See below.\n--outer\nContent-Type: message/rfc822\nContent-Transfer-Encoding: " +
         encoding + "\n\n" + body + "\n--outer--\n";
}

const std::string kInner = Base64Part("audio/midi; name=inner.mid");

std::string Nested(int depth) {
  std::string mail = "Content-Type: audio/midi; name=deep.mid\n\nMThd";
  for (int i = depth; i > 0; --i) {
    const std::string b = "b" + std::to_string(i);
    mail = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n" + mail + "\n--" +
           b + "--\n";
  }
  return mail;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Structure, MimeReaderMail,
    testing::ValuesIn(std::vector<MailCase>{
        {"NestedMultiparts", Nested(12), {{"deep.mid", "audio/midi", "MThd"}}},
        {"ForwardedMessage", Forward("7bit", kInner), {{"inner.mid", "audio/midi", kMidi}}},
        {"ForwardedMessageBase64",
         Forward("base64", Base64(kInner)),
         {{"inner.mid", "audio/midi", kMidi}}},
        {"ForwardedMessageQuotedPrintable",
         Forward("quoted-printable", QuotedPrintable(kInner)),
         {{"inner.mid", "audio/midi", kMidi}}},
        {"ForwardedGlobalBase64",
         "Content-Type: message/global\nContent-Transfer-Encoding: base64\n\n" + Base64(kInner),
         {{"inner.mid", "audio/midi", kMidi}}},
        {"ForwardedTwiceBase64",
         Forward("base64", Base64(Forward("base64", Base64(kInner)))),
         {{"inner.mid", "audio/midi", kMidi}}},
        {"PartsInOrder",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: audio/midi; "
         "name=1.mid\n\n1"
         "\n--b\nContent-Type: multipart/alternative; boundary=c\n\n--c\nContent-Type: audio/midi;"
         " name=2.mid\n\n2\n--c--\n--b\nContent-Type: message/rfc822\n\nContent-Type: audio/midi;"
         " name=3.mid\n\n3\n--b\nContent-Type: audio/midi; name=4.mid\n\n4\n--b--\n",
         {{"1.mid", "audio/midi", "1"},
          {"2.mid", "audio/midi", "2"},
          {"3.mid", "audio/midi", "3"},
          {"4.mid", "audio/midi", "4"}}},
        {"SinglePartMessage",
         "Subject: x\nContent-Type: audio/midi; name=top.mid\nContent-Transfer-Encoding: "
         "base64\n\n" +
             Base64(kMidi),
         {{"top.mid", "audio/midi", kMidi}}},
        {"MboxFromLineFirst",
         "From someone Sat Jan  1 00:00:00 2000\nContent-Type: audio/midi; name=f.mid\n\nMThd",
         {{"f.mid", "audio/midi", "MThd"}}},
    }),
    [](const testing::TestParamInfo<MailCase>& info) { return info.param.Name; });

INSTANTIATE_TEST_SUITE_P(
    UuencodeInText, MimeReaderMail,
    testing::ValuesIn(std::vector<MailCase>{
        {"PlainMailWithoutMime",
         "Subject: old\n\nHere it is:\n\n" + Uuencode(kMidi, "old.mid") + "\nbye\n",
         {{"old.mid", "", kMidi}}},
        {"TwoBlocksOneNotMidi",
         "Subject: old\n\n" + Uuencode("text", "a.txt") + Uuencode(kMidi, "b.kar") +
             Uuencode(kMidi, "c.mid", "\r\n"),
         {{"b.kar", "", kMidi}, {"c.mid", "", kMidi}}},
        {"InsideTextPlainPart",
         Mixed("Content-Type: text/plain", Uuencode(kMidi, "in.mid")),
         {{"in.mid", "", kMidi}}},
        {"InsideQuotedPrintableText",
         Mixed("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable",
               QuotedPrintable(Uuencode(kMidi, "qp.mid"))),
         {{"qp.mid", "", kMidi}}},
        // The first three lines of 45 bytes each are not the file: nothing is handed over.
        {"EndLineMissing",
         "Subject: old\n\n" + Uuencode(kMidi, "open.mid").substr(0, 19 + 62 * 3),
         {}},
        {"NotInOctetStream",
         Mixed("Content-Type: application/octet-stream; name=a.bin", Uuencode(kMidi, "x.mid")),
         {}},
        {"UnnamedBlockSniffed", "Subject: old\n\n" + Uuencode(kMidi, ""), {{"", "", kMidi}}},
    }),
    [](const testing::TestParamInfo<MailCase>& info) { return info.param.Name; });

INSTANTIATE_TEST_SUITE_P(
    Names, MimeReaderMail,
    testing::ValuesIn(std::vector<MailCase>{
        {"DispositionWinsOverType",
         Mixed("Content-Type: audio/midi; name=t.mid\nContent-Disposition: attachment; "
               "filename=d.mid",
               "x"),
         {{"d.mid", "audio/midi", "x"}}},
        {"FoldedRfc2231",
         Mixed("Content-Type: audio/midi\nContent-Disposition: attachment;\n"
               " filename*0*=UTF-8''%E6%9B%B2;\n filename*1=\".mid\"",
               "x"),
         {{"曲.mid", "audio/midi", "x"}}},
        {"Rfc2047ShiftJis",
         Mixed("Content-Type: audio/midi; name=\"=?Shift_JIS?B?h0A=?=.mid\"", "x"),
         {{"①.mid", "audio/midi", "x"}}},
        {"RawCp932",
         Mixed("Content-Type: audio/midi; name=\"\x8B\xC8.mid\"", "x"),
         {{"曲.mid", "audio/midi", "x"}}},
        {"LongFoldedName",
         Mixed("Content-Type: audio/midi;\n name=\"" + std::string(990, 'n') + ".mid\"", "x"),
         {{std::string(990, 'n') + ".mid", "audio/midi", "x"}}},
        {"MegabyteHeaderLine",
         Mixed("Content-Type: audio/midi; name=\"" + std::string(1 << 20, 'm') + ".mid\"", "x"),
         {{std::string(1 << 20, 'm') + ".mid", "audio/midi", "x"}}},
    }),
    [](const testing::TestParamInfo<MailCase>& info) { return info.param.Name; });

// Every label, every transfer encoding and delimiter lines of two to six hyphens: the bytes
// come out exact.
TEST(MimeReaderSweep, EveryLabelEncodingAndDelimiter) {
  const std::vector<std::string> labels = {"audio/mid",   "audio/midi",    "audio/x-midi",
                                           "audio/x-mid", "audio/sp-midi", "application/x-midi"};
  const std::vector<std::pair<std::string, std::string>> encodings = {
      {"base64", Base64(kMidi)},
      {"quoted-printable", QuotedPrintable(kMidi + "x")},
      {"binary", kMidi},
      {"x-uuencode", Uuencode(kMidi, "u.mid")}};
  for (int hyphens = 0; hyphens <= 4; ++hyphens) {
    const std::string boundary = std::string(hyphens, '-') + "=_b";
    for (const std::string& label : labels) {
      for (const auto& [encoding, body] : encodings) {
        SCOPED_TRACE(boundary + " " + label + " " + encoding);
        const std::vector<TFound> found = FindAll(Mixed(
            "Content-Type: " + label + "\nContent-Transfer-Encoding: " + encoding, body, boundary));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].MediaType, label);
        // Quoted-printable ends its text with a line end, which belongs to the part.
        EXPECT_EQ(found[0].Bytes, encoding == "quoted-printable" ? kMidi + "x\n" : kMidi);
      }
    }
  }
}

TEST(MimeReaderDecode, CanBeCalledAgainAndOutlivesTheCallbackOfItsPart) {
  const std::string mail = Forward("base64", Base64(kInner));
  std::vector<TMidiAttachment> kept;
  FindMimeMidiParts(mail, [&kept](const TMidiAttachment& part) { kept.push_back(part); });
  ASSERT_EQ(kept.size(), 1u);
  for (int round = 0; round < 2; ++round) {
    std::string bytes;
    kept[0].Decode([&bytes](const char* data, std::size_t count) { bytes.append(data, count); });
    EXPECT_EQ(bytes, kMidi);
  }
}

// The parts stay ranges of the mail: an unencoded body is handed over from the mail's own
// bytes, not from a copy.
TEST(MimeReaderDecode, HandsOverUnencodedBytesFromTheMailItself) {
  const std::string mail =
      Mixed("Content-Type: audio/midi\nContent-Transfer-Encoding: binary", kMidi);
  int parts = 0;
  FindMimeMidiParts(mail, [&](const TMidiAttachment& part) {
    ++parts;
    part.Decode([&mail](const char* bytes, std::size_t count) {
      EXPECT_GE(bytes, mail.data());
      EXPECT_LE(bytes + count, mail.data() + mail.size());
      EXPECT_EQ(std::string_view(bytes, count), kMidi);
    });
  });
  EXPECT_EQ(parts, 1);
}
