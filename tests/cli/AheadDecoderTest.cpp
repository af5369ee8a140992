// SPDX-License-Identifier: MIT
// The decoding beside the parse: a part may take a file the thread wrote only when that file
// holds exactly what decoding the part's content gives.
#include "AheadDecoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "Base64.h"
#include "TestSupport.h"

using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;

namespace {

std::string Decoded(std::string_view content) {
  std::string out;
  auto sink = [&out](const char* bytes, std::size_t count) { out.append(bytes, count); };
  TBase64Decoder decoder;
  if (decoder.Feed(content, sink)) decoder.End(sink);
  return out;
}

class TFolder {
 public:
  // A folder of a temporary folder, or dir.
  explicit TFolder(const std::filesystem::path& dir = {})
      : FDirFd(
            ::open((dir.empty() ? FDir.Path() : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        FFolder(FDirFd, "", false) {}
  ~TFolder() { ::close(FDirFd); }
  TOutputFolder& Folder() { return FFolder; }

  // What Take gives for content: the bytes of the file (committed and read back), or
  // nullopt when it gives none. Checks that the size it reports is the file's.
  std::optional<std::string> Take(TAheadDecoder& ahead, std::string_view content) {
    std::uint64_t size = 0;
    std::unique_ptr<TNewFile> file = ahead.Take(content, size);
    if (!file) return std::nullopt;
    std::string bytes = Commit(*file);
    EXPECT_EQ(size, bytes.size());
    return bytes;
  }

  // Writes bytes into a new file of the folder, as a part decoded as usual is; the bytes
  // read back.
  std::string Write(const std::string& bytes) {
    std::unique_ptr<TNewFile> file = FFolder.Create("usual.mid");
    {
      std::unique_ptr<TFileStream> stream = file->OpenStream("usual.mid");
      stream->Write(bytes.data(), bytes.size());
      stream->Flush();
    }
    return Commit(*file);
  }

 private:
  std::string Commit(TNewFile& file) {
    const AnsiString name =
        FFolder.Commit(file, "taken-" + std::to_string(++FTaken) + ".mid", "fallback.mid");
    std::string path = "/proc/self/fd/" + std::to_string(FDirFd) + "/" + name;
    return ReadFile(path);
  }

 public:
 private:
  TTempDir FDir;
  int FDirFd;
  TOutputFolder FFolder;
  int FTaken = 0;
};

// Base64 lines of count bytes 0, 1, 2, ... of the given length, ended by eol.
std::string Lines(std::size_t count, std::size_t width, const std::string& eol) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += alphabet[i % 64];
    if ((i + 1) % width == 0) text += eol;
  }
  if (count % width != 0) text += eol;
  return text;
}

struct AheadCase {
  const char* Name;
  std::string Body;   // the part's content, as the parser gives it
  std::string After;  // what follows it in the mail
  bool Taken;         // whether a file must be had for it
  const char* Type = "audio/midi";
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.Name; }

class AheadParts : public testing::TestWithParam<AheadCase> {};

const AheadCase kAheadCases[] = {
    {"LinesEndedByCrLfWithPadding", Lines(4000, 76, "\r\n") + "QUI=", "\r\n--b--\r\n", true},
    {"LinesEndedByLf", Lines(4001, 76, "\n"), "\n--b--\n", true},
    {"EmptyLinesAroundTheBody", "\r\n\r\n" + Lines(4000, 64, "\r\n") + "\r\n\r\n", "--b--\r\n",
     true},
    // "=" stops decoding; the lines after it are read but give nothing.
    {"PaddingInTheMiddle", Lines(2000, 76, "\r\n") + "QQ==\r\n" + Lines(2000, 76, "\r\n"),
     "\r\n--b--\r\n", true},
    // The run ends at the hyphen; the part goes on past it and is decoded as usual.
    {"AByteOutsideTheRun", Lines(3000, 76, "\r\n") + "QUJD-QUJD\r\n" + Lines(1000, 76, "\r\n"),
     "\r\n--b--\r\n", false},
    {"ANulInTheBody",
     Lines(3000, 76, "\r\n") + std::string("QU\0JD\r\n", 7) + Lines(900, 76, "\r\n"),
     "\r\n--b--\r\n", false},
    {"ShorterThanARun", Lines(600, 76, "\r\n"), "\r\n--b--\r\n", false},
    // Not decoded beside the parse: its header declares nothing a MIDI file may be.
    {"AnImage", Lines(4000, 76, "\r\n"), "\r\n--b--\r\n", false, "image/png"},
    {"BytesOfNoTypeNamed", Lines(4000, 76, "\r\n"), "\r\n--b--\r\n", true,
     "application/octet-stream"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AheadParts, testing::ValuesIn(kAheadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

TEST_P(AheadParts, TakeGivesTheDecodedContentOrNothing) {
  const AheadCase& c = GetParam();
  const std::string head =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: " +
      std::string(c.Type) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string mail = head + c.Body + c.After;
  TFolder folder;
  TAheadDecoder ahead(mail, folder.Folder(), 2048);
  const std::optional<std::string> taken =
      folder.Take(ahead, std::string_view(mail).substr(head.size(), c.Body.size()));
  EXPECT_EQ(taken.has_value(), c.Taken);
  if (taken) {
    EXPECT_EQ(*taken, Decoded(c.Body));
  }
}

// Whatever range of a mail is asked for, a file given holds exactly what decoding it gives:
// random mails of Base64 lines, stray bytes, "=" and NUL, asked for at random ranges.
TEST(AheadDecoder, AnyFileTakenIsExactlyTheDecodedRange) {
  std::mt19937 random(20261212);
  const std::string pieces[] = {"QUJD",
                                "\r\n",
                                "\n",
                                "=",
                                "==",
                                std::string(1, '\0'),
                                "-",
                                " ",
                                "Zm9v",
                                "+/",
                                "\r\nContent-Type: audio/midi\r\n\r\n"};
  int taken = 0;
  for (int round = 0; round < 300; ++round) {
    std::string mail;
    while (mail.size() < 6000) {
      const std::size_t which = random() % 40;
      mail += which < 30 ? Lines(1 + random() % 400, 76, "\r\n") : pieces[which % 11];
    }
    std::size_t from = random() % mail.size();
    std::size_t to = from + random() % (mail.size() - from + 1);
    if (round % 2 == 0) {
      // As a part would stand: from the line after a byte no run holds to the next such
      // byte, where the thread's runs start and end.
      const char* outside = "- \0";
      const std::size_t stray = mail.find_first_of(std::string_view(outside, 3), from);
      from = stray == std::string::npos ? 0 : mail.find('\n', stray);
      from = from == std::string::npos ? mail.size() : from + 1;
      to = std::min(mail.size(), mail.find_first_of(std::string_view(outside, 3), from));
    }
    TFolder folder;
    TAheadDecoder ahead(mail, folder.Folder(), 64 + random() % 512);
    const std::string_view content = std::string_view(mail).substr(from, to - from);
    if (const std::optional<std::string> file = folder.Take(ahead, content)) {
      ++taken;
      ASSERT_EQ(*file, Decoded(content)) << "round " << round << ": " << from << " to " << to;
    }
  }
  // The ranges that stand as parts do are mostly taken.
  EXPECT_GT(taken, 0);
}

// Files the thread wrote that no part will take (a run inside a part that decodes as
// usual, a run of a part never asked for) are let go when a later part is asked for: on a
// disk with room for one copy of the part, decoding it as usual still fits.
namespace {

struct LetGoCase {
  const char* Name;
  std::string Before;   // what stands before the part asked for
  std::string Content;  // the part asked for
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.Name; }

class FilesNobodyTakes : public testing::TestWithParam<LetGoCase> {};

const std::string kMidiHead = "\r\n--b\r\nContent-Type: audio/midi\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FilesNobodyTakes,
    testing::Values(
        // A blank at the end of its second line: the run starts on its third.
        LetGoCase{"RunInsideThePart", kMidiHead,
                  Lines(76, 76, "\r\n") + "QUJD \r\n" + Lines(40000, 76, "\r\n")},
        // Then a part with a blank at the end of every line: no run of its own.
        LetGoCase{"RunOfAPartNotAskedFor", kMidiHead + Lines(40000, 76, "\r\n") + kMidiHead,
                  Lines(40000, 76, " \r\n")}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

TEST_P(FilesNobodyTakes, AreLetGoBeforeThePartIsDecodedAsUsual) {
  const LetGoCase& c = GetParam();
  TTempDir dir;
  tonbrix_test::TSmallTmpfs disk(dir / "disk", "48k");
  ASSERT_TRUE(disk.Mounted());
  const std::string mail = c.Before + c.Content + "\r\n--b--\r\n";
  TFolder folder(dir / "disk");
  TAheadDecoder ahead(mail, folder.Folder(), 2048);
  // Time for the thread to write what it will.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string_view content = std::string_view(mail).substr(c.Before.size(), c.Content.size());
  EXPECT_FALSE(folder.Take(ahead, content).has_value());
  const std::string decoded = Decoded(content);
  ASSERT_GT(decoded.size(), 0u);
  EXPECT_EQ(folder.Write(decoded), decoded);
}

// A range outside the mail, and one asked for twice, take nothing.
TEST(AheadDecoder, ARunIsTakenOnceAndOnlyFromItsMail) {
  const std::string head = "Content-Type: audio/midi\r\n\r\n";
  const std::string mail = head + Lines(9000, 76, "\r\n");
  const std::string copy = mail;
  TFolder folder;
  TAheadDecoder ahead(mail, folder.Folder(), 1024);
  const std::string_view body = std::string_view(mail).substr(head.size());
  EXPECT_FALSE(folder.Take(ahead, std::string_view(copy).substr(head.size())).has_value());
  EXPECT_EQ(folder.Take(ahead, body), Decoded(body));
  EXPECT_FALSE(folder.Take(ahead, body).has_value());
}
