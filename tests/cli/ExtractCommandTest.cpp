// SPDX-License-Identifier: MIT
#include "ExtractCommand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "MessageReader.h"
#include "OutputFolder.h"

#include "TestSupport.h"

using tonbrix_test::DataFile;
using tonbrix_test::EncodeBase64;
using tonbrix_test::Mail;
using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;
using tonbrix_test::Wrap;
using tonbrix_test::WriteFile;

namespace {

// One command line for ParseExtractArguments: Status is what the parse must return, nullopt when
// it lets the run go on, and only then is Expected compared with the options field by field.
struct ParseCase {
  const char* Name;
  std::vector<std::string> Args;
  std::optional<int> Status;
  TExtractOptions Expected;
};

// gtest prints a failing parameter through PrintTo, so a failure shows the case's name rather than
// the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.Name; }

class ExtractArguments : public testing::TestWithParam<ParseCase> {};

// What one run gave: its status and all it wrote to the two streams.
struct RunResult {
  int Status;
  std::string Out;
  std::string Err;
};

// These runs read by the desktop program's rules; the standard reading has tests of its own.
RunResult Extract(TExtractOptions options, int stdinFd = -1) {
  // Options come by value, so setting Classic here changes only this run's copy; callers never
  // need to set it.
  options.Classic = true;
  std::ostringstream out, err;
  // Only runs that name "-" among their mails pass a descriptor; the others leave -1.
  int status = RunExtract(options, stdinFd, out, err);
  return {status, out.str(), err.str()};
}

// Both parts declare the same name, so the second must get a numbered one. "TVRoZA==" decodes to
// the 4 bytes "MThd" and "QUJD" to the 3 bytes "ABC", the sizes the listing test expects.
std::string TwoSongMail(const std::string& name) {
  return Mail({"Subject: two", "", "------=_P", "Content-Type: audio/mid; name=\"" + name + "\"",
               "", "TVRoZA==", "", "------=_P", "Content-Type: audio/mid; name=\"" + name + "\"",
               "", "QUJD", "", "------=_P--"});
}

}  // namespace

TEST_P(ExtractArguments, AreParsed) {
  const ParseCase& c = GetParam();
  // The program's name comes first, as in the argv that main is given, so the parser sees the
  // arguments from index 1.
  std::vector<const char*> argv = {"tonbrix-extract"};
  for (const std::string& arg : c.Args) argv.push_back(arg.c_str());
  TExtractOptions options;
  std::ostringstream out, err;
  std::optional<int> status =
      ParseExtractArguments(static_cast<int>(argv.size()), argv.data(), options, out, err);
  EXPECT_EQ(status, c.Status) << err.str();
  // A usage error must also say which program complains.
  if (status == 2) {
    EXPECT_NE(err.str().find("tonbrix-extract: "), std::string::npos);
  }
  // Help, version and errors all set a status; the options are then left unchecked.
  if (status) return;
  EXPECT_EQ(options.OutputDir, c.Expected.OutputDir);
  EXPECT_EQ(options.Force, c.Expected.Force);
  EXPECT_EQ(options.List, c.Expected.List);
  EXPECT_EQ(options.Mails, c.Expected.Mails);
  EXPECT_EQ(options.Classic, c.Expected.Classic);
  EXPECT_EQ(options.Recursive, c.Expected.Recursive);
  EXPECT_EQ(options.Jobs, c.Expected.Jobs);
  EXPECT_EQ(options.Quiet, c.Expected.Quiet);
  EXPECT_EQ(options.New, c.Expected.New);
}

// The unnamed initializers fill TExtractOptions in the order OutputDir, Force, List, Mails,
// Classic, Recursive, Jobs and Quiet, as MailboxOptions shows, where "--classic -r -j 3 -q" gives
// {..., true, true, 3, true}. "-j 0" is refused with 2, and so is "-o" at the end with no folder
// after it.
INSTANTIATE_TEST_SUITE_P(CommandLines, ExtractArguments,
                         testing::ValuesIn(std::vector<ParseCase>{
                             {"OneMail", {"a.eml"}, std::nullopt, {"", false, false, {"a.eml"}}},
                             {"AllOptions",
                              {"-o", "out", "-f", "-l", "a.eml", "-", "b.eml"},
                              std::nullopt,
                              {"out", true, true, {"a.eml", "-", "b.eml"}}},
                             {"LongOptions",
                              {"--output-dir=out", "--force", "--list", "a.eml"},
                              std::nullopt,
                              {"out", true, true, {"a.eml"}}},
                             {"MailboxOptions",
                              {"--classic", "-r", "-j", "3", "-q", "box"},
                              std::nullopt,
                              {"", false, false, {"box"}, true, true, 3, true}},
                             {"New",
                              {"--new", "-o", "out", "box"},
                              std::nullopt,
                              {.OutputDir = "out", .Mails = {"box"}, .New = true}},
                             {"NoJobs", {"-j", "0", "a.eml"}, 2, {}},
                             {"Help", {"--help"}, 0, {}},
                             {"Version", {"--version"}, 0, {}},
                             {"NoMail", {}, 2, {}},
                             {"UnknownOption", {"-x", "a.eml"}, 2, {}},
                             {"MissingDir", {"a.eml", "-o"}, 2, {}},
                         }),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           // The case names become the test names, so each is one word of letters.
                           return info.param.Name;
                         });

// The output folder does not exist before the run; the run makes it and prints each written path
// on a line of its own.
TEST(ExtractCommand, WritesTheSampleAndPrintsItsPath) {
  TTempDir dir;
  RunResult result = Extract({dir / "out", false, false, {DataFile("tune.eml").string()}});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, dir / "out" + "/tune.mid\n");
  EXPECT_EQ(ReadFile(dir / "out/tune.mid"), ReadFile(DataFile("tune.mid")));
  EXPECT_EQ(result.Err, "");
}

// In the first run, without force, song.mid exists, so the two parts take song-2 and song-3 and
// the older file stays.
TEST(ExtractCommand, TakenNamesGetNumbersAndForceReplacesOnlyOlderFiles) {
  TTempDir dir;
  WriteFile(dir / "two.eml", TwoSongMail("song.mid"));
  WriteFile(dir / "song.mid", "older");
  RunResult result = Extract({dir.Path().string(), false, false, {dir / "two.eml"}});
  EXPECT_EQ(result.Out, dir / "song-2.mid\n" + dir / "song-3.mid\n");
  EXPECT_EQ(ReadFile(dir / "song.mid"), "older");
  EXPECT_EQ(ReadFile(dir / "song-2.mid"), "MThd");
  EXPECT_EQ(ReadFile(dir / "song-3.mid"), "ABC");

  // With force, files older than the run are replaced: the first part takes song.mid and the
  // second takes song-2, never song.mid, which this run has just written. song-3 is left from the
  // first run.
  result = Extract({dir.Path().string(), true, false, {dir / "two.eml"}});
  EXPECT_EQ(result.Out, dir / "song.mid\n" + dir / "song-2.mid\n");
  EXPECT_EQ(ReadFile(dir / "song.mid"), "MThd");
  EXPECT_EQ(ReadFile(dir / "song-2.mid"), "ABC") << "a name written in this run was reused";
}

TEST(ExtractCommand, HostileNamesStayInsideTheFolder) {
  TTempDir dir;
  std::filesystem::create_directory(dir.Path() / "out");
  // "../../x.mid" would reach the temporary folder's parent if it were followed; ".." has no
  // usable name and falls back to the mail's stem, "evil".
  WriteFile(dir / "evil.eml",
            Mail({"------", "Content-Type: audio/mid; name=\"../../x.mid\"", "", "QUJD", "",
                  "------", "Content-Type: audio/mid; name=\"..\"", "", "QUJD"}));
  // A planted link under the declared name must not be written through.
  WriteFile(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir.Path() / "out/x.mid");
  // The run is made twice: without force the link's name is taken, so the part gets x-2.mid; with
  // force the link must still be neither replaced nor followed.
  for (bool force : {false, true}) {
    RunResult result = Extract({dir / "out", force, false, {dir / "evil.eml"}});
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(ReadFile(dir / "victim"), "keep");
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "out")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The second run, with --force, replaced its own earlier files but not the link.
  EXPECT_EQ(names, (std::vector<std::string>{"evil.mid", "x-2.mid", "x.mid"}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "out/x.mid"));
  EXPECT_EQ(ReadFile(dir / "out/x-2.mid"), "ABC");
  // Nothing may land outside the output folder, where "../../x.mid" would have led.
  EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path() / "x.mid"));
}

TEST(ExtractCommand, ListsPartsWithoutWriting) {
  TTempDir dir;
  WriteFile(dir / "two.eml", TwoSongMail("song.mid"));
  RunResult result = Extract({dir.Path().string(), false, true, {dir / "two.eml"}});
  EXPECT_EQ(result.Status, 0);
  // Each listed part is one line: the mail, its part number from 1, its decoded size and the name
  // it would get. The second gets song-2.mid although nothing was written.
  EXPECT_EQ(result.Out,
            dir / "two.eml" + "\t1\t4\tsong.mid\n" + dir / "two.eml" + "\t2\t3\tsong-2.mid\n");
  // Only the mail itself is in the folder: listing creates nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(ExtractCommand, ErrorsAreReportedAndTheNextMailIsStillRead) {
  TTempDir dir;
  WriteFile(dir / "plain.eml", Mail({"Subject: hi", "", "no attachment"}));
  RunResult result =
      Extract({dir / "out",
               false,
               false,
               {dir / "missing.eml", dir / "plain.eml", DataFile("tune.eml").string()}});
  // The missing mail makes the status 1, yet the third mail is still read and written.
  EXPECT_EQ(result.Status, 1);
  EXPECT_EQ(result.Err, "tonbrix-extract: " + dir / "missing.eml" +
                            ": cannot open: No such file or directory\n" +
                            "tonbrix-extract: " + dir / "plain.eml" + ": no MIDI attachment\n");
  EXPECT_EQ(result.Out, dir / "out" + "/tune.mid\n");
}

TEST(ExtractCommand, AFailedPartDoesNotStopTheNextOne) {
  TTempDir dir;
  std::filesystem::create_directory(dir.Path() / "out");
  WriteFile(dir / "m.eml", Mail({"------", "Content-Type: audio/mid; name=a.mid", "", "QQ==", "",
                                 "------", "Content-Type: audio/mid; name=b.mid", "", "QUJD"}));
  // A name that is a folder cannot be created, even by root and even with --force.
  std::filesystem::create_directory(dir.Path() / "out/a.mid");
  RunResult result = Extract({dir / "out", true, false, {dir / "m.eml"}});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, dir / "out/a-2.mid\n" + dir / "out/b.mid\n");
  WriteFile(dir / "file", "");
  // A regular file given as the output folder fails the run at once.
  result = Extract({dir / "file", false, false, {dir / "m.eml"}});
  EXPECT_EQ(result.Status, 1);
  EXPECT_NE(result.Err.find("cannot use the output folder"), std::string::npos) << result.Err;
}

TEST(ExtractCommand, ReadsStandardInputAsStdin) {
  TTempDir dir;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::string mail = ReadFile(DataFile("tune.eml"));
  // The whole mail is written before the run, on this one thread, so it must fit in the pipe's
  // buffer, or write would block. Closing the write end lets the run see end of file.
  ASSERT_EQ(write(pipeFds[1], mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
  close(pipeFds[1]);
  // The declared name is tune.mid; without one the stem would be "stdin".
  RunResult result = Extract({dir.Path().string(), false, false, {"-"}}, pipeFds[0]);
  close(pipeFds[0]);
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(ReadFile(dir / "tune.mid"), ReadFile(DataFile("tune.mid")));
}

// The stem drops only the last extension, so "letter.from.eml" gives "letter.from.mid".
TEST(ExtractCommand, UndeclaredNamesComeFromTheMailsStem) {
  TTempDir dir;
  WriteFile(dir / "letter.from.eml", Mail({"------", "Content-Type: audio/mid", "", "QQ=="}));
  RunResult result = Extract({dir / "o", false, false, {dir / "letter.from.eml"}});
  EXPECT_EQ(result.Out, dir / "o/letter.from.mid\n");
}

// The mail itself sits under the name its part declares; even with force it is kept, and the part,
// "QQ==" or "A", goes to song-2.mid.
TEST(ExtractCommand, NeverWritesOntoTheMailBeingRead) {
  TTempDir dir;
  const std::string bytes = Mail({"------", "Content-Type: audio/mid; name=song.mid", "", "QQ=="});
  WriteFile(dir / "song.mid", bytes);
  RunResult result = Extract({dir.Path().string(), true, false, {dir / "song.mid"}});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(ReadFile(dir / "song.mid"), bytes);
  EXPECT_EQ(ReadFile(dir / "song-2.mid"), "A");
}

TEST(ExtractCommand, NeverReplacesAMailOfTheRun) {
  TTempDir dir;
  // A mail on standard input that is itself the file its part names.
  const std::string onStdin =
      Mail({"------", "Content-Type: audio/mid; name=song.mid", "", "QQ=="});
  WriteFile(dir / "song.mid", onStdin);
  // The first mail names the second, which must still be read whole afterwards.
  WriteFile(dir / "a.eml", Mail({"------", "Content-Type: audio/mid; name=b.eml", "", "QUJD"}));
  const std::string second =
      Mail({"------", "Content-Type: audio/mid; name=b.mid", "", "TVRoZA=="});
  WriteFile(dir / "b.eml", second);
  // Standard input is the file song.mid, so the run must know that "-" and that path are the same
  // mail.
  int input = ::open((dir / "song.mid").c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  RunResult result =
      Extract({dir.Path().string(), true, false, {"-", dir / "a.eml", dir / "b.eml"}}, input);
  ::close(input);
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(ReadFile(dir / "song.mid"), onStdin);
  EXPECT_EQ(ReadFile(dir / "b.eml"), second);
  // The mails are read in the order given. The part of a.eml that names b.eml gets b-2.eml, so
  // b.eml is still whole when its turn comes.
  EXPECT_EQ(result.Out, dir / "song-2.mid\n" + dir / "b-2.eml\n" + dir / "b.mid\n");
  EXPECT_EQ(ReadFile(dir / "b.mid"), "MThd");
}

TEST(ExtractCommand, AWriteErrorNamesTheOutputFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TTempDir dir;
  tonbrix_test::TSmallTmpfs disk(dir.Path() / "disk");
  ASSERT_TRUE(disk.Mounted());
  // There are 68,266 groups of four 'Q's, 273,064 characters on one line, which decode to 204,798
  // bytes; the test expects that part to find the small disk full.
  std::string body(200 * 1024 / 3 * 4, 'Q');
  WriteFile(dir / "big.eml",
            Mail({"------", "Content-Type: audio/mid; name=big.mid", "", body, "", "------",
                  "Content-Type: audio/mid; name=small.mid", "", "QUJD"}));
  RunResult result = Extract({dir / "disk", false, false, {dir / "big.eml"}});
  EXPECT_EQ(result.Status, 1);
  // The message names both the mail and the file that could not be written, with the system's
  // reason.
  EXPECT_EQ(result.Err, "tonbrix-extract: " + dir / "big.eml" + ": " + dir / "disk" +
                            "/big.mid: cannot write: No space left on device\n");
  // The part after it still fits, and nothing partial is left of the failed one.
  EXPECT_EQ(result.Out, dir / "disk" + "/small.mid\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "disk/big.mid"));
}

// The parameter is the number of jobs given to the run.
class FolderThatFills : public testing::TestWithParam<unsigned> {};

TEST_P(FolderThatFills, StopsTheRunWithOneMessage) {
  TTempDir dir;
  // Room for the folder and three files: the fourth part finds the disk full, and so would
  // every part after it.
  tonbrix_test::TSmallTmpfs disk(dir.Path() / "disk", "1m,nr_inodes=4");
  ASSERT_TRUE(disk.Mounted()) << "mount: " << std::strerror(errno);
  std::vector<std::string> lines{"Subject: many"};
  // Each mail has twelve parts, each with its own name and the body "MThd".
  for (int i = 1; i <= 12; ++i) {
    for (const std::string& line :
         {std::string("------"), "Content-Type: audio/mid; name=song" + std::to_string(i) + ".mid",
          std::string(), std::string("TVRoZA=="), std::string()}) {
      lines.push_back(line);
    }
  }
  WriteFile(dir / "a.eml", Mail(lines));
  WriteFile(dir / "b.eml", Mail(lines));
  // The options are built directly rather than through Extract, so that Jobs can be set and a
  // summary asked for.
  TExtractOptions options{dir / "disk", false, false, {dir / "a.eml", dir / "b.eml"}};
  options.Classic = true;
  options.Jobs = GetParam();
  std::ostringstream out, err;
  TRunSummary summary;
  // The summary is filled in by the run; the status is 1 and one message is printed for the whole
  // run, not one per part.
  EXPECT_EQ(RunExtract(options, -1, out, err, &summary), 1);
  EXPECT_EQ(err.str(), "tonbrix-extract: " + dir / "a.eml" + ": " + dir / "disk" +
                           ": the output folder takes no more files: No space left on device; "
                           "the run stops\n");
  // The parts not written are failures, of the first mail and of the second where it was
  // already being read beside it; no mail after those is read.
  EXPECT_EQ(summary.Written + summary.Failed, 11 * summary.Messages);
  std::istringstream written(out.str());
  std::uint64_t count = 0;
  // Each line of output is a written path, and each such file must hold the whole "MThd".
  for (std::string path; std::getline(written, path); ++count) EXPECT_EQ(ReadFile(path), "MThd");
  EXPECT_EQ(count, summary.Written);
  // Only with one job are the order and the count fixed: three files, then the stop, and b.eml
  // never read.
  if (GetParam() == 1) {
    EXPECT_EQ(out.str(),
              dir / "disk/song2.mid\n" + dir / "disk/song3.mid\n" + dir / "disk/song4.mid\n");
    EXPECT_EQ(summary.Messages, 1u);
  }
}

// One job and two: with two, b.eml may already be under way when the disk fills.
INSTANTIATE_TEST_SUITE_P(Jobs, FolderThatFills, testing::Values(1u, 2u));

TEST(ExtractCommand, OutputFolderProblemsAreExplained) {
  TTempDir dir;
  // The link points to a path that was never created.
  std::filesystem::create_symlink(dir / "nowhere", dir.Path() / "dangling");
  RunResult result = Extract({dir / "dangling", false, false, {DataFile("tune.eml").string()}});
  EXPECT_EQ(result.Status, 1);
  EXPECT_EQ(result.Err, "tonbrix-extract: " + dir / "dangling" +
                            ": cannot use the output folder: a symbolic link to nothing\n");
  // A link to a folder is a fine output folder.
  std::filesystem::create_directory(dir.Path() / "real");
  // The file lands in the folder the link points to.
  std::filesystem::create_symlink(dir / "real", dir.Path() / "link");
  result = Extract({dir / "link", false, false, {DataFile("tune.eml").string()}});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(ReadFile(dir / "real/tune.mid"), ReadFile(DataFile("tune.mid")));
}

TEST(ExtractCommand, LosingTheListOfWrittenFilesIsAFailure) {
  TTempDir dir;
  std::ostringstream out, err;
  // Every write to out fails from the start, as when standard output is closed.
  out.setstate(std::ios::badbit);
  TExtractOptions options{dir.Path().string(), false, false, {DataFile("tune.eml").string()}};
  EXPECT_EQ(RunExtract(options, -1, out, err), 1);
  // rfind from position 0 only matches at the start, so this checks that the error begins with
  // that prefix. The file is still written; only the status tells of the loss.
  EXPECT_EQ(err.str().rfind("tonbrix-extract: standard output: ", 0), 0u) << err.str();
  EXPECT_EQ(ReadFile(dir / "tune.mid"), ReadFile(DataFile("tune.mid")));
}

TEST(ExtractCommand, ANameThatIsOnlyAnExtensionFallsBackToTheMail) {
  TTempDir dir;
  WriteFile(dir / "letter.eml",
            Mail({"------", "Content-Type: audio/mid; name=\".mid\"", "", "QQ=="}));
  RunResult result = Extract({dir / "o", false, false, {dir / "letter.eml"}});
  EXPECT_EQ(result.Out, dir / "o/letter.mid\n");
}

TEST(ExtractCommand, StandardInputMayBeASocket) {
  // As inetd, socat or a socket-activated service hand a mail over.
  TTempDir dir;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string mail = ReadFile(DataFile("tune.eml"));
  // The writer runs on its own thread so the run can read while it writes; closing pair[1] is what
  // gives the reader end of file.
  std::thread writer([&] {
    ::write(pair[1], mail.data(), mail.size());
    ::close(pair[1]);
  });
  RunResult result = Extract({dir.Path().string(), false, false, {"-"}}, pair[0]);
  // Joined only after the run has read everything, so the write cannot be left blocked.
  writer.join();
  ::close(pair[0]);
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(ReadFile(dir / "tune.mid"), ReadFile(DataFile("tune.mid")));
}

// The standard reading's limits: a MIDI file a limit may have left unread fails the message.
namespace {

// Each round puts the mail so far, Base64 encoded and wrapped at 76, inside a new message/rfc822
// mail. A depth of 9 therefore buries the MIDI part nine forwards deep.
std::string EncodedForwards(int depth) {
  std::string mail = Mail({"Content-Type: audio/midi; name=deep.mid", "", "MThd"});
  for (int i = 0; i < depth; ++i) {
    std::vector<std::string> lines = {"Content-Type: message/rfc822",
                                      "Content-Transfer-Encoding: base64", ""};
    for (const std::string& line : tonbrix_test::Wrap(tonbrix_test::EncodeBase64(mail), 76)) {
      lines.push_back(line);
    }
    mail = Mail(lines);
  }
  return mail;
}

// Mail is a function, so each large mail is built only when its own case runs.
struct StandardLimitCase {
  const char* Name;
  std::function<std::string()> Mail;
  int Status;
  std::string Err;  // standard error, "{MAIL}" standing for the mail's path
};

void PrintTo(const StandardLimitCase& c, std::ostream* os) { *os << c.Name; }

class StandardReadingLimits : public testing::TestWithParam<StandardLimitCase> {};

}  // namespace

TEST_P(StandardReadingLimits, AreToldOf) {
  TTempDir dir;
  WriteFile(dir / "limit.eml", GetParam().Mail());
  std::ostringstream out, err;
  // Built directly, not through Extract, so Classic keeps its default. The third field, List, is
  // true, so nothing is written and only the messages matter.
  TExtractOptions options{dir / "out", false, true, {dir / "limit.eml"}};
  EXPECT_EQ(RunExtract(options, -1, out, err), GetParam().Status) << err.str();
  std::string expected = GetParam().Err;
  // The 6 is the length of "{MAIL}"; every occurrence is replaced.
  for (std::size_t at; (at = expected.find("{MAIL}")) != std::string::npos;) {
    expected.replace(at, 6, dir / "limit.eml");
  }
  EXPECT_EQ(err.str(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Standard, StandardReadingLimits,
    testing::ValuesIn(std::vector<StandardLimitCase>{
        {"EncodedForwardsPastTheirDepth", [] { return EncodedForwards(9); }, 1,
         "tonbrix-extract: {MAIL}: a forwarded message encoded inside 8 others was not read: what "
         "was left may hold a MIDI file\n"},
        {"MultipartsPastGMimesDepth",
         [] {
           std::string mail;
           // The loop runs from 0 to 1024, so it opens 1,025 nested multiparts, each with its own
           // boundary, before the MIDI part.
           for (int i = 0; i <= 1024; ++i) {
             mail += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
                     std::to_string(i) + "\n";
           }
           return mail + "Content-Type: audio/midi; name=deep.mid\n\nMThd\n";
         },
         1,
         "tonbrix-extract: {MAIL}: parts nested more than 1,024 deep were not read: what was left "
         "may hold a MIDI file\n"},
        {"PartsPastTheLimitBeforeAMidiFile",
         [] {
           std::string mail = "Content-Type: multipart/mixed; boundary=b\n\n";
           // There are 3,001 empty parts before the MIDI part, one past the limit.
           for (int i = 0; i <= 3000; ++i) mail += "--b\n\n";
           return mail + "--b\nContent-Type: audio/midi; name=a.mid\n\nMThd\n--b--\n";
         },
         1,
         "tonbrix-extract: {MAIL}: not read past 3,000 parts: what was left may hold a MIDI "
         "file\n"},
        {"FieldsPastTheLimitWithNoMidiFileLeft",
         [] {
           // There are 10,001 empty fields, one past the limit. Nothing after them is a MIDI file,
           // so the status stays 0 although two messages are printed.
           std::string mail = "Content-Type: text/plain\n";
           for (int i = 0; i <= 10000; ++i) mail += "a:\n";
           return mail + "\nhello\n";
         },
         0,
         "tonbrix-extract: {MAIL}: not read past 10,000 header fields: what was left holds no "
         "MIDI file\ntonbrix-extract: {MAIL}: no MIDI attachment\n"},
    }),
    [](const testing::TestParamInfo<StandardLimitCase>& info) { return info.param.Name; });

namespace {

// Writes the low bytes of value, least significant first: 0x2821 with 4 bytes gives 21 28 00 00.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct TZipMember {
  std::string Path;
  std::string Bytes;
  // A nonzero DeclaredSize lets a member claim to expand to far more than its bytes.
  std::uint64_t DeclaredSize = 0;  // the size its headers give; 0: that of Bytes
  bool Encrypted = false;          // flagged as encrypted (the bytes are kept as they are)
};

// A zip written by hand, its members deflated as one stored block each. The headers'
// checksums are left 0: every member here is skipped before its bytes are checked.
std::string MakeZip(const std::vector<TZipMember>& members) {
  std::string local, central;
  for (const TZipMember& member : members) {
    // A deflate stored block: the byte 1 marks the final block, stored, then LEN and its ones'
    // complement NLEN, two bytes each. For 14 bytes that is 0E 00 F1 FF. Bytes must stay under
    // 65,536.
    std::string data = "\x01";
    PutLe(data, member.Bytes.size(), 2);
    PutLe(data, ~member.Bytes.size() & 0xFFFF, 2);
    data += member.Bytes;
    std::string common;
    // Local and central headers share these fields in the same order, so they are built once.
    PutLe(common, 20, 2);                        // version needed
    PutLe(common, member.Encrypted ? 1 : 0, 2);  // flags
    PutLe(common, 8, 2);                         // deflate
    PutLe(common, 0x2821, 4);                    // 2000-01-01 00:00 as DOS time and date
    PutLe(common, 0, 4);                         // checksum
    // The compressed size is the stored block: the member's bytes plus the 5 bytes of block
    // header.
    PutLe(common, data.size(), 4);
    PutLe(common, member.DeclaredSize != 0 ? member.DeclaredSize : member.Bytes.size(), 4);
    PutLe(common, member.Path.size(), 2);
    PutLe(common, 0, 2);  // extra field
    // The offset of this member's local header, which its central entry points back to.
    std::size_t offset = local.size();
    local += "PK\x03\x04" + common + member.Path + data;
    central += "PK\x01\x02";
    PutLe(central, 20, 2);  // version made by
    central += common;
    PutLe(central, 0, 2);  // comment
    PutLe(central, 0, 2);  // disk
    PutLe(central, 0, 2);  // internal attributes
    PutLe(central, 0, 4);  // external attributes
    PutLe(central, offset, 4);
    central += member.Path;
  }
  std::string end = "PK\x05\x06";
  // The two disk numbers are 0, then the entry counts on this disk and in all.
  PutLe(end, 0, 4);
  PutLe(end, members.size(), 2);
  PutLe(end, members.size(), 2);
  PutLe(end, central.size(), 4);
  // The central directory starts right after the last local member, so its offset is the size of
  // all of them.
  PutLe(end, local.size(), 4);
  PutLe(end, 0, 2);
  return local + central + end;
}

// A mail carrying archive as the attachment songs.zip.
std::string ArchiveMail(const std::string& archive) {
  std::vector<std::string> lines = {"MIME-Version: 1.0",
                                    "Content-Type: multipart/mixed; boundary=\"b\"",
                                    "",
                                    "--b",
                                    "Content-Type: application/zip; name=\"songs.zip\"",
                                    "Content-Transfer-Encoding: base64",
                                    ""};
  // The zip is sent in Base64 lines of 76, as a mail would carry it.
  for (const std::string& line : Wrap(EncodeBase64(archive), 76)) lines.push_back(line);
  lines.insert(lines.end(), {"--b--", ""});
  return Mail(lines);
}

struct TArchiveRunCase {
  const char* Name;
  std::function<std::string()> Archive;
  int Status;
  std::string Err;  // what follows "tonbrix-extract: MAIL: "
};

void PrintTo(const TArchiveRunCase& c, std::ostream* os) { *os << c.Name; }

class ExtractArchiveLimits : public testing::TestWithParam<TArchiveRunCase> {};

// The explicit length 14 keeps the NUL bytes, which the const char* constructor would stop at.
const std::string kSmallMidi = std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14);

}  // namespace

TEST_P(ExtractArchiveLimits, AMidiMemberSkippedFailsTheRun) {
  const TArchiveRunCase& c = GetParam();
  TTempDir dir;
  WriteFile(dir / "m.eml", ArchiveMail(c.Archive()));
  TExtractOptions options{dir / "out", false, false, {dir / "m.eml"}};
  std::ostringstream out, err;
  int status = RunExtract(options, -1, out, err);
  EXPECT_EQ(status, c.Status);
  std::string prefix = "tonbrix-extract: " + dir / "m.eml" + ": ";
  std::string expected;
  std::size_t start = 0;
  // Each line of Err gets the prefix, so a case with two lines expects two prefixed messages.
  while (start < c.Err.size()) {
    std::size_t end = c.Err.find('\n', start);
    expected += prefix + c.Err.substr(start, end + 1 - start);
    start = end + 1;
  }
  EXPECT_EQ(err.str(), expected);
  // No case writes a file: every MIDI member is skipped.
  EXPECT_EQ(out.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Members, ExtractArchiveLimits,
    testing::ValuesIn(std::vector<TArchiveRunCase>{
        {"ExpandsTooFar",
         [] {
           // The zip built here is 135 bytes (58 of local member, 55 of central entry, 22 of end
           // record), so a thousand times it is 135,000, well under the 1,048,576 its header
           // declares.
           return MakeZip({{"ratio.mid", kSmallMidi, 1 << 20}});
         },
         1, "songs.zip: ratio.mid: expands to more than 1000 times the archive's size, skipped\n"},
        {"Encrypted",
         [] {
           // Flagged as encrypted, though its bytes are plain; a skipped .mid member makes the
           // status 1.
           return MakeZip({{"song.mid", kSmallMidi, 0, true}});
         },
         1, "songs.zip: song.mid: encrypted, skipped\n"},
        {"OtherMembersAreNotes",
         [] {
           // A skipped member that is not MIDI only gets a count, and the status stays 0.
           return MakeZip({{"notes.txt", "text", 0, true}});
         },
         0, "songs.zip: 1 encrypted member not read\nno MIDI attachment\n"},
    }),
    [](const testing::TestParamInfo<TArchiveRunCase>& info) { return info.param.Name; });

TEST(ExtractCommand, AFolderTooDeepIsToldAsSuch) {
  TTempDir dir;
  std::filesystem::path deep = dir / "mail";
  // Here 260 nested folders hold the mail, below the depth that is read.
  for (int i = 0; i < 260; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  WriteFile(deep / "tune.eml", ReadFile(DataFile("tune.eml")));
  std::ostringstream out, err;
  TExtractOptions options{dir / "out", false, false, {dir / "mail"}};
  options.Recursive = true;
  EXPECT_EQ(RunExtract(options, -1, out, err), 1);
  std::filesystem::path tooDeep = dir / "mail";
  // The error names the folder 257 deep: the first one past 256 that is not read.
  for (int i = 0; i < 257; ++i) tooDeep /= "d";
  EXPECT_EQ(err.str(), "tonbrix-extract: " + tooDeep.string() +
                           ": not read: a folder more than 256 folders deep\n");
}
