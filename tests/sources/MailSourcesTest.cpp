// SPDX-License-Identifier: MIT
#include "MailSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SysUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace {

struct TFromCase {
  const char* Name;
  std::string FirstBytes;
  bool Expected;
};

void PrintTo(const TFromCase& c, std::ostream* os) { *os << c.Name; }

class MboxRecognition : public testing::TestWithParam<TFromCase> {};

}  // namespace

TEST_P(MboxRecognition, TellsAnMboxByItsFirstLine) {
  EXPECT_EQ(LooksLikeMbox(GetParam().FirstBytes), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    FromLines, MboxRecognition,
    testing::ValuesIn(std::vector<TFromCase>{
        {"Asctime", "From alice@example.com Sat Dec 12 14:10:29 2026\nSubject: x\n", true},
        {"MailerDaemonPaddedDay", "From MAILER-DAEMON Fri Jul  8 12:08:34 2011\n", true},
        {"DashSender", "From - Mon Jan  1 00:00:00 2001\r\n", true},
        {"NoSeconds", "From bob@example.org Tue Mar 3 09:15 1998\n", true},
        {"ZoneBeforeYear", "From bob@example.org Tue Mar 3 09:15:00 +0900 1998\n", true},
        {"ZoneAfterYear", "From bob@example.org Tue Mar 3 09:15:00 1998 +0900\n", true},
        {"NoWeekday", "From bob@example.org Mar 3 09:15:00 1998\n", true},
        {"QuotedSender", "From \"a b\"@example.org Tue Mar 3 09:15:00 1998\n", true},
        {"NoLineBreakYet", "From bob@example.org Tue Mar 3 09:15:00 1998", true},
        {"HeaderField", "From: alice@example.com\nSubject: x\n", false},
        {"Prose", "From here on we go our ways, in March 12 of 2001\n", false},
        {"NoDate", "From alice@example.com\n", false},
        {"NoSender", "From  Sat Dec 12 14:10:29 2026\n", false},
        {"NoYear", "From a@b Sat Dec 12 14:10:29\n", false},
        {"BadTime", "From a@b Sat Dec 12 14h10 2026\n", false},
        {"LowerCaseFrom", "from a@b Sat Dec 12 14:10:29 2026\n", false},
        {"LeadingBlank", " From a@b Sat Dec 12 14:10:29 2026\n", false},
        {"DateOnLaterLine", "From a@b\nSat Dec 12 14:10:29 2026\n", false},
        {"Mail", "Received: from x\nFrom: a@b\n\nbody\n", false},
        {"Empty", "", false},
    }),
    [](const testing::TestParamInfo<TFromCase>& info) { return info.param.Name; });

namespace {

struct TSplitCase {
  const char* Name;
  std::string Mbox;
  std::vector<std::string> Expected;
};

void PrintTo(const TSplitCase& c, std::ostream* os) { *os << c.Name; }

class MboxSplit : public testing::TestWithParam<TSplitCase> {};

const std::string kFrom1 = "From alice@example.com Sat Dec 12 14:10:29 2026\n";
const std::string kFrom2 = "From bob@example.org Sun Dec 13 08:00:00 2026\n";

std::vector<std::string> Split(std::string_view mbox) {
  std::vector<std::string> messages;
  TMboxSplitter splitter(mbox);
  while (std::optional<TMboxMessage> message = splitter.Next()) {
    EXPECT_EQ(message->Number, messages.size() + 1);
    messages.emplace_back(message->Bytes());
  }
  return messages;
}

}  // namespace

TEST_P(MboxSplit, FindsEachMessage) { EXPECT_EQ(Split(GetParam().Mbox), GetParam().Expected); }

namespace {

const std::vector<TSplitCase> kSplitCases = {
    {"Mboxo",
     kFrom1 + "Subject: one\n\nbody one\n\n" + kFrom2 + "Subject: two\n\nbody two\n",
     {"Subject: one\n\nbody one\n", "Subject: two\n\nbody two\n"}},
    {"MboxrdUnescapesOneLevel",
     kFrom1 + "Subject: one\n\n>From the start\n>>From quoted\n> From not\n>Fromage\nx>From y\n",
     {"Subject: one\n\nFrom the start\n>From quoted\n> From not\n>Fromage\nx>From y\n"}},
    {"EscapedLineInHeaderAndAtEnd",
     kFrom1 + ">From x\nSubject: one\n\n>From end",
     {"From x\nSubject: one\n\nFrom end"}},
    {"FromLineNotAfterEmptyLineStillSeparates",
     kFrom1 + "Subject: one\n\ntext\n" + kFrom2 + "more\n",
     {"Subject: one\n\ntext\n", "more\n"}},
    {"FromProseAfterEmptyLineIsBody",
     kFrom1 + "Subject: one\n\ntext\n\nFrom here on, all is well.\n",
     {"Subject: one\n\ntext\n\nFrom here on, all is well.\n"}},
    {"ContentLengthKeepsFromLineInBody",
     kFrom1 + "Subject: one\nContent-Length: 51\n\na\n\n" + kFrom2 + "b\n\n" + kFrom2 +
         "Subject: two\n\nc\n",
     {"Subject: one\nContent-Length: 51\n\na\n\n" + kFrom2 + "b\n", "Subject: two\n\nc\n"}},
    {"ContentLengthTakesBodyVerbatim",
     kFrom1 + "content-length: 8\n\n>From x\n",
     {"content-length: 8\n\n>From x\n"}},
    {"ContentLengthToEndWithoutBreak",
     kFrom1 + "Content-Length: 4\n\nabcd",
     {"Content-Length: 4\n\nabcd"}},
    {"WrongContentLengthIgnored",
     kFrom1 + "Content-Length: 3\n\nabcdef\n\n" + kFrom2 + "Subject: two\n\nc\n",
     {"Content-Length: 3\n\nabcdef\n", "Subject: two\n\nc\n"}},
    {"HugeContentLengthIgnored",
     kFrom1 + "Content-Length: 999999999999999999\n\nabc\n\n" + kFrom2 + "\nc\n",
     {"Content-Length: 999999999999999999\n\nabc\n", "\nc\n"}},
    {"Crlf",
     "From a@b Sat Dec 12 14:10:29 2026\r\nSubject: one\r\n\r\nbody\r\n\r\n"
     "From a@b Sat Dec 12 14:10:30 2026\r\nSubject: two\r\n\r\n>From x\r\n",
     {"Subject: one\r\n\r\nbody\r\n", "Subject: two\r\n\r\nFrom x\r\n"}},
    {"EmptyMessages", kFrom1 + "\n" + kFrom2 + "\n", {"", ""}},
    {"FromLineRightAfterFromLineIsHeader", kFrom1 + kFrom2 + "\nbody\n", {kFrom2 + "\nbody\n"}},
    {"HeaderWithoutBody", kFrom1 + "Subject: x\n", {"Subject: x\n"}},
    {"LeadingEmptyLinesSkipped", "\n\n" + kFrom1 + "Subject: x\n", {"Subject: x\n"}},
    {"TextBeforeFirstFromLineSkipped", "junk\n\n" + kFrom1 + "Subject: x\n", {"Subject: x\n"}},
    {"EmptyMbox", "", {}},
    {"NotAnMbox", "Subject: hello\n\nFrom me to you\n", {}},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Variants, MboxSplit, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<TSplitCase>& info) {
                           return info.param.Name;
                         });

TEST(MboxSplit, StartOfAStreamGivesOnlyDecidedMessages) {
  // Every variant above, then one long message: every cut of these bytes, read as the start
  // of a stream, gives the same first messages as the whole, and then asks for more.
  std::string mbox;
  for (const TSplitCase& c : kSplitCases)
    if (LooksLikeMbox(c.Mbox)) mbox += c.Mbox + "\n";
  mbox += kFrom2 + "Subject: long\n\n" + std::string(3000, 'x') + "\n";
  std::vector<TMboxMessage> whole;
  TMboxSplitter all(mbox);
  while (std::optional<TMboxMessage> message = all.Next()) whole.push_back(*message);
  ASSERT_GE(whole.size(), 20u);
  for (std::size_t cut = 0; cut <= mbox.size(); ++cut) {
    TMboxSplitter start(std::string_view(mbox).substr(0, cut), false);
    std::size_t i = 0;
    while (std::optional<TMboxMessage> message = start.Next()) {
      ASSERT_LT(i, whole.size());
      ASSERT_EQ(message->Bytes(), whole[i].Bytes()) << "cut " << cut << ", message " << i;
      ASSERT_EQ(message->End, whole[i].End) << "cut " << cut;
      ++i;
    }
    ASSERT_TRUE(start.NeedsMore()) << "cut " << cut;
    // All but the last, which could still go on.
    if (cut == mbox.size()) {
      EXPECT_EQ(i, whole.size() - 1);
    }
  }
}

TEST(MboxSplit, MessagesWithoutEscapesAreViewsIntoTheMbox) {
  std::string mbox = kFrom1 + "Subject: one\n\nbody\n\n" + kFrom2 + "Subject: two\n\n>From x\n";
  TMboxSplitter splitter(mbox);
  std::optional<TMboxMessage> first = splitter.Next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Unescaped());
  EXPECT_EQ(first->Bytes().data(), mbox.data() + kFrom1.size());
  EXPECT_EQ(first->Offset, 0u);
  EXPECT_EQ(first->End, mbox.find(kFrom2));
  std::optional<TMboxMessage> second = splitter.Next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Unescaped());
  EXPECT_EQ(second->Bytes(), "Subject: two\n\nFrom x\n");
  EXPECT_EQ(second->End, mbox.size());
  EXPECT_FALSE(splitter.Next());
}

TEST(MboxSplit, ManyMessagesTakeLinearTime) {
  // 200,000 messages and as many prose "From " lines: one pass, no rescanning.
  std::string mbox;
  for (int i = 0; i < 200000; ++i) mbox += kFrom1 + "S: x\n\nFrom here\n>From x\n\n";
  std::size_t count = 0;
  TMboxSplitter splitter(mbox);
  while (std::optional<TMboxMessage> message = splitter.Next()) {
    ++count;
    EXPECT_EQ(message->Bytes(), "S: x\n\nFrom here\nFrom x\n");
  }
  EXPECT_EQ(count, 200000u);
}

namespace {

std::vector<std::string> SplitFile(int fd) {
  std::vector<std::string> messages;
  TMboxFile file(fd, "mbox");
  while (std::optional<TMboxMessage> message = file.Next()) {
    messages.emplace_back(message->Bytes());
    file.Release(message->End);
  }
  return messages;
}

const std::string kTwoMessages =
    kFrom1 + "Subject: one\n\nbody\n\n" + kFrom2 + "Subject: two\n\n>From x\n";

}  // namespace

TEST(MboxFile, SplitsAMappedFile) {
  TTempDir dir;
  WriteFile(dir / "mbox", kTwoMessages);
  int fd = ::open((dir / "mbox").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SplitFile(fd), Split(kTwoMessages));
  ::close(fd);
}

TEST(MboxFile, SplitsWhatAPipeCarries) {
  // Several windows' worth, with a message larger than the first window.
  std::string mbox;
  for (int i = 0; i < 10000; ++i) mbox += kTwoMessages + "\n";
  mbox += kFrom1 + "Subject: big\n\n" + std::string(3 << 20, 'b') + "\n\n";
  for (int i = 0; i < 10000; ++i) mbox += kTwoMessages + "\n";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::thread writer([&] {
    for (std::size_t done = 0; done < mbox.size();) {
      ssize_t put = ::write(pipeFds[1], mbox.data() + done, mbox.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::close(pipeFds[1]);
  });
  std::vector<std::string> messages = SplitFile(pipeFds[0]);
  writer.join();
  ::close(pipeFds[0]);
  EXPECT_EQ(messages.size(), 40001u);
  EXPECT_EQ(messages, Split(mbox));
}

TEST(MboxFile, EmptyFileHasNoMessages) {
  TTempDir dir;
  WriteFile(dir / "mbox", "");
  int fd = ::open((dir / "mbox").c_str(), O_RDONLY);
  EXPECT_TRUE(SplitFile(fd).empty());
  ::close(fd);
}

TEST(MboxFile, ReleasedMessagesReadAgain) {
  // Pages given back are read again from the file when touched.
  TTempDir dir;
  std::string mbox;
  for (int i = 0; i < 100; ++i) mbox += kFrom1 + "S: " + std::string(10000, 'a' + i % 26) + "\n\n";
  WriteFile(dir / "mbox", mbox);
  int fd = ::open((dir / "mbox").c_str(), O_RDONLY);
  TMboxFile file(fd, "mbox");
  std::optional<TMboxMessage> first = file.Next();
  ASSERT_TRUE(first);
  std::string copy(first->Bytes());
  std::optional<TMboxMessage> message;
  while ((message = file.Next())) file.Release(message->End);
  EXPECT_EQ(first->Bytes(), copy);
  ::close(fd);
}

TEST(MboxFile, ReadErrorNamesTheFile) {
  // A folder opened for reading: mapping fails, and so does reading it as a stream.
  TTempDir dir;
  int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  try {
    SplitFile(fd);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& error) {
    EXPECT_NE(error.Message().find("mbox"), std::string::npos) << error.Message();
  }
  ::close(fd);
}

// An mbox cut short by another program while it is read as a stream (an expunge, a rewrite):
// the messages read whole before the cut are given, the one the cut runs through is not, and
// the end is a read error, not a quiet end of the mbox.
TEST(MboxFile, ACutWhileReadingIsAReadError) {
  TTempDir dir;
  const std::string small = kFrom1 + "Subject: first\n\nbody\n\n";
  const std::string big = kFrom2 + "Subject: big\n\n" + std::string(3 << 20, 'b') + "\n\n";
  const std::string last = kFrom1 + "Subject: last\n\nbody\n";
  WriteFile(dir / "mbox", small + big + big + last);
  for (const std::size_t cutAt : {small.size() + big.size() + 100, small.size() + big.size()}) {
    SCOPED_TRACE(cutAt);
    WriteFile(dir / "mbox", small + big + big + last);
    int fd = ::open((dir / "mbox").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TMboxFile file(fd, "mbox", {}, true);
    std::optional<TMboxMessage> first = file.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Bytes(), "Subject: first\n\nbody\n");
    ASSERT_EQ(::truncate((dir / "mbox").c_str(), static_cast<off_t>(cutAt)), 0);
    std::vector<std::size_t> sizes;
    try {
      while (std::optional<TMboxMessage> message = file.Next())
        sizes.push_back(message->Bytes().size());
      ADD_FAILURE() << "the cut mbox ended quietly after " << sizes.size() << " more messages";
    } catch (const EReadError& error) {
      EXPECT_EQ(error.OsError(), EIO);
      EXPECT_NE(error.Message().find("mbox"), std::string::npos) << error.Message();
    }
    // Only whole messages came before the error: the second one, whole, at most.
    for (std::size_t size : sizes) EXPECT_EQ(size, big.size() - kFrom2.size() - 1);
    ::close(fd);
  }
}

namespace {

void Touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  WriteFile(path, text);
}

std::vector<std::string> Relative(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.lexically_relative(base).string());
  return names;
}

std::vector<std::string> Relative(const std::vector<TFoundFile>& found, const fs::path& base) {
  std::vector<std::string> names;
  for (const TFoundFile& file : found)
    names.push_back((file.InMaildir ? "M " : "F ") + file.Path.lexically_relative(base).string());
  return names;
}

}  // namespace

TEST(Maildir, MessagesInOrderOfDeliveryThenName) {
  TTempDir dir;
  fs::path md = dir.Path() / "md";
  Touch(md / "cur" / "1700000010.M2P1.host:2,S");
  Touch(md / "new" / "1700000010.M10P1.host");
  Touch(md / "new" / "999999999.M1P1.host");  // fewer digits, earlier: not text order
  Touch(md / "cur" / "0001700000005.x:2,");   // leading zeros do not make it later
  Touch(md / "cur" / "nostamp");
  Touch(md / "cur" / ".hidden");
  Touch(md / "tmp" / "1.being-delivered");
  fs::create_directories(md / "cur" / "123.folder");
  fs::create_symlink("/etc/hostname", md / "cur" / "2.link");
  EXPECT_EQ(Relative(MaildirMessages(md), md),
            (std::vector<std::string>{"new/999999999.M1P1.host", "cur/0001700000005.x:2,",
                                      "new/1700000010.M10P1.host", "cur/1700000010.M2P1.host:2,S",
                                      "cur/nostamp"}));
}

TEST(Maildir, MissingNewIsAnError) {
  TTempDir dir;
  fs::create_directories(dir.Path() / "cur");
  EXPECT_FALSE(IsMaildir(dir.Path()));
  EXPECT_THROW(MaildirMessages(dir.Path()), EFOpenError);
  // new/ as a link to a folder elsewhere does not make a Maildir either.
  TTempDir elsewhere;
  fs::create_directory_symlink(elsewhere.Path(), dir.Path() / "new");
  EXPECT_FALSE(IsMaildir(dir.Path()));
  EXPECT_FALSE(IsMaildir(dir.Path()));
}

TEST(FolderWalk, NameOrderMaildirsAndNoLinksFollowed) {
  TTempDir outside;
  Touch(outside.Path() / "secret.eml");
  TTempDir dir;
  fs::path root = dir.Path() / "mail";
  Touch(root / "b.eml");
  Touch(root / "B.eml");
  Touch(root / "a" / "z.eml");
  Touch(root / "a" / "deep" / "x.mbox");
  Touch(root / "c.eml");
  Touch(root / "box" / "cur" / "2.x:2,S");
  Touch(root / "box" / "new" / "1.x");
  Touch(root / "box" / "tmp" / "0.x");
  Touch(root / "box" / "dovecot-uidlist");
  Touch(root / "box" / ".Sent" / "cur" / "5.y:2,S");
  fs::create_directories(root / "box" / ".Sent" / "new");
  fs::create_directory_symlink(outside.Path(), root / "out-folder");
  fs::create_symlink(outside.Path() / "secret.eml", root / "out-file");
  fs::create_directory_symlink(root, root / "a" / "loop");
  fs::create_symlink(root / "b.eml", root / "inside-link");
  ::mkfifo((root / "fifo").c_str(), 0600);

  std::vector<std::string> notes;
  std::vector<TFoundFile> found =
      WalkFolder(root, [&](const fs::path& path, int) { notes.push_back(path.string()); });
  EXPECT_EQ(Relative(found, root),
            (std::vector<std::string>{"F B.eml", "F a/deep/x.mbox", "F a/z.eml", "F b.eml",
                                      "M box/new/1.x", "M box/cur/2.x:2,S",
                                      "M box/.Sent/cur/5.y:2,S", "F c.eml"}));
  EXPECT_TRUE(notes.empty());
}

TEST(FolderWalk, GivenFolderMayBeALinkAndMayBeAMaildir) {
  TTempDir dir;
  Touch(dir.Path() / "md" / "new" / "1.x");
  fs::create_directories(dir.Path() / "md" / "cur");
  fs::create_directory_symlink(dir.Path() / "md", dir.Path() / "link");
  EXPECT_EQ(Relative(WalkFolder(dir.Path() / "link"), dir.Path() / "link"),
            (std::vector<std::string>{"M new/1.x"}));
}

TEST(FolderWalk, DeepFoldersStopWithANote) {
  TTempDir dir;
  fs::path deep = dir.Path();
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  Touch(deep / "lost.eml");
  Touch(dir.Path() / "d" / "kept.eml");
  std::vector<int> errors;
  std::vector<TFoundFile> found =
      WalkFolder(dir.Path(), [&](const fs::path&, int osError) { errors.push_back(osError); });
  EXPECT_EQ(Relative(found, dir.Path()), (std::vector<std::string>{"F d/kept.eml"}));
  EXPECT_EQ(errors, (std::vector<int>{kFolderTooDeep}));
}

TEST(FolderWalk, MissingFolderRaises) {
  TTempDir dir;
  EXPECT_THROW(WalkFolder(dir.Path() / "none"), EFOpenError);
  Touch(dir.Path() / "file");
  EXPECT_THROW(WalkFolder(dir.Path() / "file"), EFOpenError);
}

TEST(FolderWalk, UnreadableFolderIsANoteNotAnEnd) {
  // Root reads any folder: the unreadable one is made by taking its search right from a
  // user that the walk then runs as.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch users";
  TTempDir dir;
  Touch(dir.Path() / "a" / "1.eml");
  Touch(dir.Path() / "b" / "2.eml");
  fs::permissions(dir.Path(), fs::perms::all);
  fs::permissions(dir.Path() / "a", fs::perms::none);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::vector<std::string> notes;
    std::vector<TFoundFile> found =
        WalkFolder(dir.Path(), [&](const fs::path& path, int) { notes.push_back(path.string()); });
    bool ok = found.size() == 1 && found[0].Path == dir.Path() / "b" / "2.eml" &&
              notes.size() == 1 && notes[0] == (dir.Path() / "a").string();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
