// SPDX-License-Identifier: MIT
// What every kind of source promises, run against each kind: the messages in order, each
// with its label and exactly one way to its content, the files it reads known before the
// first message, and errors as messages in their place.
#include "MessageSource.h"
#include "StoreSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DbxWriter.h"
#include "MailContent.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace {

const std::string kFrom1 = "From alice@example.com Sat Dec 12 14:10:29 2026\n";
const std::string kFrom2 = "From bob@example.org Sun Dec 13 08:00:00 2026\n";
const std::string kMailA = "Subject: a\n\nfirst\n";
const std::string kMailB = "Subject: b\n\nsecond\n";

// What a message's content is, read through whichever way the source gave.
std::string ContentOf(const TSourceMessage& message) {
  if (message.File) {
    std::string bytes;
    char block[4096];
    off_t at = 0;
    for (ssize_t got; (got = ::pread(message.File->Fd(), block, sizeof block, at)) > 0;) {
      bytes.append(block, static_cast<std::size_t>(got));
      at += got;
    }
    return bytes;
  }
  if (message.Attachments) {
    std::string names;
    message.Attachments([&](const TStoredAttachment& a) { names += a.Where + "=" + a.Name + ";"; },
                        [](const std::string&) {});
    return names;
  }
  return std::string(message.Bytes);
}

struct TExpected {
  std::string Label;  // relative to the test's folder
  std::string Content;
  std::string Identity = {};  // none where the source has none to give
};

struct TContractCase {
  const char* Name;
  // Makes the input in dir; returns the argument, relative to dir.
  std::function<std::string(const fs::path& dir)> Make;
  std::vector<TExpected> Messages;
  bool NoteWhenEmpty;
};

void PrintTo(const TContractCase& c, std::ostream* os) { *os << c.Name; }

class SourceContract : public testing::TestWithParam<TContractCase> {};

}  // namespace

TEST_P(SourceContract, GivesEachMessageOnceInOrder) {
  TTempDir dir;
  const std::string argument = GetParam().Make(dir.Path());
  const std::string prefix = dir.Path().string() + "/";
  std::unique_ptr<TMessageSource> source = OpenArgument(prefix + argument, -1);
  ASSERT_NE(source, nullptr);

  // Every file the messages come from is known before the first message is pulled.
  std::set<std::pair<dev_t, ino_t>> inputs;
  source->ForEachInput([&](const struct stat& info) { inputs.insert({info.st_dev, info.st_ino}); });
  for (const TExpected& expected : GetParam().Messages) {
    const std::string file = prefix + expected.Label.substr(0, expected.Label.find('#'));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(inputs.count({info.st_dev, info.st_ino}), 1u) << file;
  }

  std::vector<TExpected> got;
  while (std::optional<TSourceMessage> message = source->Next()) {
    EXPECT_EQ(message->Error, "") << message->Label;
    const int ways = (message->File ? 1 : 0) + (message->Attachments ? 1 : 0) +
                     (!message->File && !message->Attachments && message->Owner ? 1 : 0);
    EXPECT_EQ(ways, 1) << message->Label;
    EXPECT_FALSE(message->Stem.empty()) << message->Label;
    ASSERT_EQ(message->Label.rfind(prefix, 0), 0u) << message->Label;
    got.push_back({message->Label.substr(prefix.size()), ContentOf(*message), message->Identity});
  }
  // Pulled past its end, a source stays ended.
  EXPECT_FALSE(source->Next());
  ASSERT_EQ(got.size(), GetParam().Messages.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Label, GetParam().Messages[i].Label) << i;
    EXPECT_EQ(got[i].Content, GetParam().Messages[i].Content) << got[i].Label;
    EXPECT_EQ(got[i].Identity, GetParam().Messages[i].Identity) << got[i].Label;
  }
  EXPECT_EQ(source->NoteWhenEmpty(), GetParam().NoteWhenEmpty);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SourceContract,
    testing::Values(
        TContractCase{"Mail",
                      [](const fs::path& dir) {
                        WriteFile(dir / "a.eml", kMailA);
                        return std::string("a.eml");
                      },
                      {{"a.eml", kMailA}},
                      false},
        TContractCase{"Mbox",
                      [](const fs::path& dir) {
                        WriteFile(dir / "inbox", kFrom1 + kMailA + "\n" + kFrom2 + kMailB);
                        return std::string("inbox");
                      },
                      {{"inbox#1", kMailA}, {"inbox#2", kMailB}},
                      true},
        TContractCase{"Maildir",
                      [](const fs::path& dir) {
                        fs::create_directories(dir / "md" / "cur");
                        fs::create_directories(dir / "md" / "new");
                        fs::create_directories(dir / "md" / "tmp");
                        WriteFile(dir / "md" / "new" / "2.x", kMailB);
                        // A Maildir's message is a mail whatever its first line says.
                        WriteFile(dir / "md" / "cur" / "1.x:2,S", kFrom1 + kMailA);
                        WriteFile(dir / "md" / "tmp" / "3.x", kMailA);
                        // Flags after "!2," where ":" cannot be in a name.
                        WriteFile(dir / "md" / "cur" / "4.y!2,FS", kMailA);
                        return std::string("md");
                      },
                      // A message is its unique name, whatever its flags and folder.
                      {{"md/cur/1.x:2,S", kFrom1 + kMailA, "maildir:1.x"},
                       {"md/new/2.x", kMailB, "maildir:2.x"},
                       {"md/cur/4.y!2,FS", kMailA, "maildir:4.y"}},
                      false},
        TContractCase{"Folder",
                      [](const fs::path& dir) {
                        fs::create_directories(dir / "f" / "sub");
                        WriteFile(dir / "f" / "b.eml", kMailB);
                        WriteFile(dir / "f" / "sub" / "box", kFrom1 + kMailA);
                        WriteFile(dir / "f" / "a.eml", kMailA);
                        fs::create_symlink(dir / "f" / "a.eml", dir / "f" / "c.eml");
                        return std::string("f");
                      },
                      {{"f/a.eml", kMailA}, {"f/b.eml", kMailB}, {"f/sub/box#1", kMailA}},
                      false},
        TContractCase{"OutlookExpress",
                      [](const fs::path& dir) {
                        WriteFile(dir / "Inbox.dbx", tonbrix_test::DbxOf({kMailA, kMailB}));
                        return std::string("Inbox.dbx");
                      },
                      {{"Inbox.dbx#1", kMailA}, {"Inbox.dbx#2", kMailB}},
                      true},
        TContractCase{"OutlookExpressStore",
                      [](const fs::path& dir) {
                        // The list of folders holds no message; each folder's file is read.
                        fs::create_directories(dir / "store");
                        std::string folders = tonbrix_test::DbxOf({});
                        folders[4] = '\xC6';
                        WriteFile(dir / "store" / "Folders.dbx", folders);
                        WriteFile(dir / "store" / "Sent.dbx", tonbrix_test::DbxOf({kMailB}));
                        return std::string("store");
                      },
                      {{"store/Sent.dbx#1", kMailB}},
                      false},
        TContractCase{"AppleMail",
                      [](const fs::path& dir) {
                        fs::create_directories(dir / "In.mbox" / "Messages");
                        WriteFile(dir / "In.mbox" / "Messages" / "7.emlx",
                                  std::to_string(kMailA.size()) + "\n" + kMailA +
                                      "<?xml version=\"1.0\"?>\n<plist/>\n");
                        return std::string("In.mbox");
                      },
                      {{"In.mbox/Messages/7.emlx", kMailA}},
                      false},
        TContractCase{"AppleMailExport",
                      [](const fs::path& dir) {
                        fs::create_directories(dir / "Songs.mbox");
                        WriteFile(dir / "Songs.mbox" / "mbox", kFrom1 + kMailA);
                        WriteFile(dir / "Songs.mbox" / "table_of_contents", "\x01\x02");
                        return std::string("Songs.mbox");
                      },
                      {{"Songs.mbox/mbox#1", kMailA}},
                      true}),
    [](const testing::TestParamInfo<TContractCase>& info) { return info.param.Name; });

TEST(MessageSource, WhatCannotBeReadIsAMessageInItsPlace) {
  TTempDir dir;
  // Named: a missing file and a device.
  for (const auto& [argument, error] : std::vector<std::pair<std::string, std::string>>{
           {dir / "none.eml", "No such file or directory"},
           {"/dev/zero", "a device or a socket, not a mail"}}) {
    std::unique_ptr<TMessageSource> source = OpenArgument(argument, -1);
    std::optional<TSourceMessage> message = source->Next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Label, argument);
    EXPECT_NE(message->Error.find(error), std::string::npos) << message->Error;
    EXPECT_FALSE(source->Next());
  }
}

// A file found in a folder (or named) may be swapped for a FIFO before it is read, and ext4
// gives the new FIFO the freed inode number at once: the source judges what it opened, so the
// swap is an error at once, never a wait for a writer that will not come.
TEST(MessageSource, AFileSwappedForAFifoIsNotWaitedOn) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "found");
    TTempDir dir;
    fs::create_directories(dir.Path() / "f");
    const fs::path mail = dir.Path() / "f" / "swapped.eml";
    WriteFile(mail, kMailA);
    std::unique_ptr<TMessageSource> source =
        OpenArgument(named ? mail.string() : (dir.Path() / "f").string(), -1);
    fs::remove(mail);
    ASSERT_EQ(::mkfifo(mail.c_str(), 0644), 0);
    auto reading = std::async(std::launch::async, [&] { return source->Next(); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the source waits on the FIFO";
      int writer = ::open(mail.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    std::optional<TSourceMessage> message = reading.get();
    ASSERT_TRUE(message);
    EXPECT_NE(message->Error.find("Stale file handle"), std::string::npos) << message->Error;
  }
}

// An mbox that is a regular file is read where it lies: each message a view of one mapping
// of the file (a message with escaped lines a copy of its own), the mapping given with it so
// that the reader can tell a cut of the file.
TEST(MessageSource, AnMboxFilesMessagesAreViewsOfItsMapping) {
  TTempDir dir;
  const std::string escaped = "Subject: e\n\n>From here\n";
  WriteFile(dir / "inbox", kFrom1 + kMailA + "\n" + kFrom2 + escaped + "\n" + kFrom1 + kMailB);
  std::unique_ptr<TMessageSource> source = OpenArgument(dir / "inbox", -1);
  std::vector<std::string> contents;
  std::vector<bool> inMapping;
  while (std::optional<TSourceMessage> message = source->Next()) {
    ASSERT_EQ(message->Error, "") << message->Label;
    ASSERT_NE(message->Mapped, nullptr) << message->Label;
    ASSERT_NE(message->MappedFile, nullptr) << message->Label;
    EXPECT_TRUE(message->Mapped->Mapped()) << message->Label;
    const std::string_view whole = message->Mapped->Bytes();
    inMapping.push_back(message->Bytes.data() >= whole.data() &&
                        message->Bytes.data() + message->Bytes.size() <=
                            whole.data() + whole.size());
    contents.emplace_back(message->Bytes);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{kMailA, "Subject: e\n\nFrom here\n", kMailB}));
  EXPECT_EQ(inMapping, (std::vector<bool>{true, false, true}));
}

// An mbox cut short by another program while its messages are read from the mapping: the
// messages given before the cut tell it to the reader (their mapping is no longer whole),
// and the mbox ends in a read error, never quietly.
TEST(MessageSource, AnMboxCutWhileMappedEndsInAReadError) {
  TTempDir dir;
  const std::string big = "Subject: big\n\n" + std::string(256 << 10, 'b') + "\n";
  WriteFile(dir / "inbox", kFrom1 + kMailA + "\n" + kFrom2 + big + "\n" + kFrom1 + kMailB);
  std::unique_ptr<TMessageSource> source = OpenArgument(dir / "inbox", -1);
  std::optional<TSourceMessage> first = source->Next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Error, "");
  ASSERT_EQ(::truncate((dir / "inbox").c_str(), static_cast<off_t>(kFrom1.size() + 4096)), 0);
  std::vector<std::string> errors;
  while (std::optional<TSourceMessage> message = source->Next()) {
    if (!message->Error.empty()) errors.push_back(message->Error);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Input/output error"), std::string::npos) << errors[0];
  ASSERT_NE(first->Mapped, nullptr);
  EXPECT_TRUE(first->Mapped->Truncated(first->MappedFile->Fd()));
}

TEST(MessageSource, TheTableTakesEveryFileAndAMaildirsMessagesAsMail) {
  struct TCase {
    std::string Head;
    bool InMaildir;
    const char* Kind;
  };
  for (const TCase& c : std::vector<TCase>{{kFrom1 + kMailA, false, "mbox"},
                                           {kFrom1 + kMailA, true, "mail"},
                                           {kMailA, false, "mail"},
                                           {"", false, "mail"}}) {
    TProbe probe;
    probe.Info.st_mode = S_IFREG | 0644;
    probe.Head = c.Head;
    probe.InMaildir = c.InMaildir;
    EXPECT_STREQ(KindOf(probe).Name, c.Kind) << c.Head;
  }
}

TEST(MessageSource, AnAnsiStoreIsReadInTheCodePageOfTheUsersLanguage) {
  struct TCase {
    const char* LcAll;
    const char* LcCtype;
    const char* Lang;
    unsigned Page;
  };
  for (const TCase& c : std::vector<TCase>{{nullptr, nullptr, "ja_JP.UTF-8", 932},
                                           {"", "", "ja", 932},
                                           {"C.UTF-8", nullptr, "ja_JP.UTF-8", 1252},
                                           {nullptr, "ru_RU.UTF-8", "en_US.UTF-8", 1251},
                                           {nullptr, nullptr, "zh_TW.UTF-8", 950},
                                           {nullptr, nullptr, "zh_CN.UTF-8", 936},
                                           {nullptr, nullptr, "jam_JM", 1252},
                                           {nullptr, nullptr, nullptr, 1252}}) {
    EXPECT_EQ(WindowsCodePageOfLocale(c.LcAll, c.LcCtype, c.Lang), c.Page)
        << (c.Lang != nullptr ? c.Lang : "(none)");
  }
}
