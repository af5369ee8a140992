// SPDX-License-Identifier: MIT
#include "MailReader.h"

#include <gtest/gtest.h>

#include "MailExtractor.h"
#include "MailScanner.h"
#include "TestSupport.h"

using tonbrix_test::Entries;

namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::vector<std::string> ReadInChunks(const std::string& bytes, std::size_t chunk) {
  TStringList lines;
  TMailLineReader reader(lines);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    if (!reader.Feed(std::string_view(bytes).substr(at, chunk))) break;
  }
  reader.Finish();
  return Entries(lines);
}

struct ReadCase {
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.Name; }

class MailReading : public testing::TestWithParam<ReadCase> {};

}  // namespace

// Every fixture is also fed in pieces of every size up to its length: where a block of
// the file ends must never change the entries.
TEST_P(MailReading, GivesTheEntriesWhereverBlocksEnd) {
  const ReadCase& c = GetParam();
  for (std::size_t chunk = 1; chunk <= std::max<std::size_t>(c.Bytes.size(), 1); ++chunk) {
    ASSERT_EQ(ReadInChunks(c.Bytes, chunk), c.Expected) << "fed in pieces of " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MailReading,
    testing::ValuesIn(std::vector<ReadCase>{
        {"EmptyFile", "", {}},
        {"CrLfLines", "a\r\nb\r\n", {"a", "b"}},
        {"CrAloneIsDroppedNotALineEnd", "ab\rcd\n", {"abcd"}},
        {"CrOnlyLineEndsReadAsOneLine",
         Repeat('x', 100) + "\r" + Repeat('y', 100) + "\r",
         {Repeat('x', 100) + Repeat('y', 27), Repeat('y', 73)}},
        {"LastLineWithoutLf", "a\nb", {"a", "b"}},
        {"CtrlZEndsTheInput", "a\nb\x1A\nc\n", {"a", "b"}},
        {"CtrlZInsideALine",
         "ab\x1A"
         "cd\n",
         {"ab"}},
        {"NulCutsTheEntry", std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
        {"NulLosesOnlyTheRestOfItsPiece",
         std::string("a\0", 2) + Repeat('x', 125) + "yz\n",
         {"a", "yz"}},
        {"TrailingBlanksAndControlsStripped", "ab \t\x01\n", {"ab"}},
        {"LeadingBlanksKept", "  ab\n", {"  ab"}},
        {"BlankOnlyLineIsEmpty", " \t \n", {""}},
        {"EmptyLinesKept", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"Line126", Repeat('a', 126) + "\n", {Repeat('a', 126)}},
        {"Line127EndsWithoutAnExtraEntry", Repeat('a', 127) + "\n", {Repeat('a', 127)}},
        {"Line127CrLf", Repeat('a', 127) + "\r\n", {Repeat('a', 127)}},
        {"Line127ThenEmptyLine", Repeat('a', 127) + "\n\n", {Repeat('a', 127), ""}},
        {"Line127AtEndOfFile", Repeat('a', 127), {Repeat('a', 127)}},
        {"Line128", Repeat('a', 128) + "\n", {Repeat('a', 127), "a"}},
        {"Line253", Repeat('a', 253) + "\n", {Repeat('a', 127), Repeat('a', 126)}},
        {"Line254EndsWithoutAnExtraEntry",
         Repeat('a', 254) + "\n",
         {Repeat('a', 127), Repeat('a', 127)}},
        {"Line255", Repeat('a', 255) + "\n", {Repeat('a', 127), Repeat('a', 127), "a"}},
        {"BlankAtPieceEndIsStripped", Repeat('a', 126) + " b\n", {Repeat('a', 126), "b"}},
        {"BlankLineOf127", Repeat(' ', 127) + "\n", {""}},
    }),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.Name; });

TEST(MailReading, ReadsAFileLargerThanOneBlock) {
  tonbrix_test::TTempDir dir;
  std::string bytes;
  for (int i = 0; i < 60000; ++i)
    bytes += "line " + std::to_string(i) + Repeat('=', i % 200) + "\r\n";
  tonbrix_test::WriteFile(dir / "big.eml", bytes);
  TFileStream mail(dir / "big.eml", fmOpenRead | fmShareDenyNone);
  TStringList lines;
  lines.Add("left over from an earlier scan");
  ReadMailLines(mail, lines);
  EXPECT_EQ(Entries(lines), ReadInChunks(bytes, bytes.size()));
  EXPECT_GT(lines.Count(), 60000u);
}

namespace {

// Mails of every shape the rules care about: lines of every length around the piece
// length, empty and blank lines, short-line runs, CR alone, CR inside and before LF, NUL,
// trailing blanks and controls, and now and then a 0x1A.
std::string RandomMail(std::uint32_t seed, std::size_t lines) {
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&state](std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  static const char kBytes[] = "ABCQ=+/-- \t\r\x01\x1F";
  std::string mail;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::uint32_t shape = next(10);
    if (next(30) == 0) mail += "------";
    std::size_t length = shape < 3 ? next(4) : shape < 6 ? next(42) : 120 + next(140);
    for (std::size_t k = 0; k < length; ++k) {
      const std::uint32_t pick = next(100);
      mail += pick < 70   ? static_cast<char>('a' + next(26))
              : pick < 97 ? kBytes[next(sizeof kBytes - 1)]
              : pick < 99 ? '\0'
                          : (next(40) == 0 ? '\x1A' : 'z');
    }
    mail += next(8) == 0 ? "\n" : "\r\n";
  }
  return mail;
}

std::vector<std::string> ReadMapped(const std::string& bytes, std::size_t chunk,
                                    TStringList& lines) {
  auto content = TMailContent::FromBytes(bytes);
  const std::string_view all = content->Bytes();
  TMailLineReader reader(lines, content);
  for (std::size_t at = 0; at < all.size(); at += chunk) {
    if (!reader.Feed(all.substr(at, chunk))) break;
  }
  reader.Finish();
  return Entries(lines);
}

std::string DecodeText(const std::string& text) {
  std::string out;
  TBase64Decoder decoder;
  auto sink = [&out](const char* bytes, std::size_t count) { out.append(bytes, count); };
  if (decoder.Feed(text, sink)) decoder.End(sink);
  return out;
}

}  // namespace

// Entries that point into the mail (fed in blocks of every size, or mapped from a file)
// read the same as entries copied from the mail, and every way of reading the list (in order, at
// random, by runs, skipping to the next empty entry, a range taken over) agrees with them.
TEST(MailReading, EntriesInTheMailEqualCopiedEntriesForEveryBlockSize) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const std::string bytes = RandomMail(seed, 400);
    const std::vector<std::string> expected = ReadInChunks(bytes, bytes.size());
    for (std::size_t chunk = 1; chunk <= 300; ++chunk) {
      TStringList lines;
      ASSERT_EQ(ReadMapped(bytes, chunk, lines), expected)
          << "seed " << seed << ", blocks of " << chunk;
    }
    // And from a file, mapped, as ReadMailLines reads a mail.
    tonbrix_test::TTempDir dir;
    tonbrix_test::WriteFile(dir / "mail.eml", bytes);
    TFileStream file(dir / "mail.eml", fmOpenRead | fmShareDenyNone);
    TStringList mapped;
    ReadMailLines(file, mapped);
    ASSERT_TRUE(mapped.Mail() != nullptr && mapped.Mail()->Mapped());
    ASSERT_EQ(Entries(mapped), expected) << "seed " << seed << ", mapped";
    TStringList lines;
    ReadMapped(bytes, bytes.size(), lines);
    const std::size_t count = lines.Count();
    std::uint32_t state = seed;
    for (int probe = 0; probe < 300; ++probe) {
      state = state * 1664525u + 1013904223u;
      const std::size_t at = (state >> 8) % count;
      ASSERT_EQ(lines[at], expected[at]) << "entry " << at;
      std::size_t empty = at;
      while (empty < count && !expected[empty].empty()) ++empty;
      ASSERT_EQ(lines.NextEmpty(at), empty) << "from " << at;
      std::size_t stop = at;
      while (stop < count && !expected[stop].empty() && expected[stop][0] != '-') ++stop;
      ASSERT_EQ(lines.NextEmptyOrHyphen(at), stop) << "from " << at;
      std::size_t bodyEnd = at;
      while (bodyEnd < count && !expected[bodyEnd].empty() &&
             expected[bodyEnd].compare(0, 6, "------") != 0) {
        ++bodyEnd;
      }
      TStringList body;
      GatherBody(lines, at, body);
      ASSERT_EQ(Entries(body),
                std::vector<std::string>(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                         expected.begin() + static_cast<std::ptrdiff_t>(bodyEnd)))
          << "body from " << at;
      const std::size_t length = std::min<std::size_t>((state >> 4) % 200, count - at);
      TStringList range;
      range.AssignRange(lines, at, length);
      std::string text, chars;
      for (std::size_t i = at; i < at + length; ++i) {
        text += expected[i] + "\r\n";
        chars += expected[i];
      }
      ASSERT_EQ(range.Text(), text);
      ASSERT_EQ(range.Chars(), chars);
      std::string decoded;
      DecodeLines(range, [&decoded](const char* b, std::size_t n) { decoded.append(b, n); });
      ASSERT_EQ(decoded, DecodeText(text)) << "range " << at << "+" << length;
    }
  }
}

// A mapped mail cut short after it was read: its lines read as zeros, which ends them
// nowhere; every way of reading the list stays inside the mail, and the cut is reported.
TEST(MailReading, ListOverAMailCutShortStaysInsideIt) {
  tonbrix_test::TTempDir dir;
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += (i % 3 == 0 ? "QUJD\r\n" : "ab\n");
  tonbrix_test::WriteFile(dir / "mail.eml", bytes);
  TFileStream file(dir / "mail.eml", fmOpenRead | fmShareDenyNone);
  TStringList lines;
  ReadMailLines(file, lines);
  const std::size_t count = lines.Count();
  ASSERT_EQ(count, 20000u);
  ASSERT_EQ(::truncate((dir / "mail.eml").c_str(), 100), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += lines[i].size();
  for (std::size_t i = count; i-- > 0;) total += lines[i].size();
  total += lines.Chars().size();
  std::string decoded;
  DecodeLines(lines, [&decoded](const char* b, std::size_t n) { decoded.append(b, n); });
  EXPECT_LT(total, bytes.size());
  EXPECT_TRUE(lines.Mail()->Truncated());
  EXPECT_THROW(lines.Mail()->CheckWhole(), EReadError);
}

// Lines ended by CR alone make entries stored apart; the mail's pages are let go behind the
// reader, and the entries that still point into it read the same.
TEST(MailReading, MailOfCrOnlyLinesReadsAsCopiedEntries) {
  std::string bytes;
  for (int i = 0; i < 40000; ++i)
    bytes += "line " + std::to_string(i) + (i % 50 == 0 ? "\n" : "\r");
  tonbrix_test::TTempDir dir;
  tonbrix_test::WriteFile(dir / "mail.eml", bytes);
  TFileStream file(dir / "mail.eml", fmOpenRead | fmShareDenyNone);
  TStringList lines;
  ReadMailLines(file, lines);
  EXPECT_GT(lines.StoredApartBytes(), bytes.size() / 2);
  EXPECT_EQ(Entries(lines), ReadInChunks(bytes, bytes.size()));
}
