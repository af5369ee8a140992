// SPDX-License-Identifier: MIT
// tonbrix-extract --new: a run reads only the messages no earlier --new run into the same
// output folder read, by the record it keeps there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ExtractCommand.h"
#include "SeenMessages.h"
#include "TestSupport.h"

using tonbrix_test::Mail;
using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace fs = std::filesystem;

namespace {

struct TRun {
  int Status;
  std::string Out;
  std::string Err;
};

TRun Extract(TExtractOptions options) {
  std::ostringstream out, err;
  int status = RunExtract(options, -1, out, err);
  return {status, out.str(), err.str()};
}

TExtractOptions NewRun(const TTempDir& dir, const std::string& mail, unsigned jobs = 1) {
  TExtractOptions options{dir / "out", false, false, {dir / mail}};
  options.New = true;
  options.Jobs = jobs;
  return options;
}

// A MIME mail of one part declared MIDI: its name (none when empty) and Base64 body.
std::string MidiMail(const std::string& name, const std::string& body,
                     const std::string& encoding = "base64") {
  return Mail(
      {"From: a@example.org", "MIME-Version: 1.0",
       "Content-Type: multipart/mixed; boundary=\"----=_P\"", "", "------=_P",
       name.empty() ? "Content-Type: audio/mid" : "Content-Type: audio/mid; name=\"" + name + "\"",
       "Content-Transfer-Encoding: " + encoding, "", body, "", "------=_P--"});
}

std::string MboxOf(const std::vector<std::string>& messages, const std::string& day = "Sat") {
  std::string mbox;
  for (const std::string& message : messages) {
    mbox += "From someone@example.org " + day + " Dec 12 10:00:00 2026\n" + message + "\n";
  }
  return mbox;
}

// A part without a name whose bytes are not MIDI: reading it writes box-N.mid and says so.
const std::string kNoted = MidiMail("", "QUJD");
const std::string kSong = MidiMail("song.mid", "TVRoZA==");

// The names of the files in the output folder, but the record's.
std::vector<std::string> Written(const TTempDir& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir.Path() / "out")) return names;
  for (const auto& entry : fs::directory_iterator(dir.Path() / "out")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".tonbrix-seen")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The keys the record of the output folder holds, in order; each once by its primary key.
std::vector<std::string> Recorded(const TTempDir& dir) {
  std::vector<std::string> keys;
  sqlite3* db = nullptr;
  const std::string path = dir / "out/.tonbrix-seen.sqlite";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "no record at " << path;
    return keys;
  }
  sqlite3_stmt* select = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key FROM seen ORDER BY key", -1, &select, nullptr),
            SQLITE_OK);
  while (sqlite3_step(select) == SQLITE_ROW) {
    keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return keys;
}

std::string Lines(const TTempDir& dir, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += dir / ("out/" + name) + "\n";
  return text;
}

struct TNewCase {
  const char* Name;
  unsigned Jobs;
  // Makes the mail in dir; returns its argument, relative to dir.
  std::function<std::string(const fs::path&)> Make;
  // What happens to it between the two runs.
  std::function<void(const fs::path&)> Change;
  std::vector<std::string> SecondWrites;  // by the second run, in order
};

void PrintTo(const TNewCase& c, std::ostream* os) { *os << c.Name; }

class NewMessages : public testing::TestWithParam<TNewCase> {};

void MakeMaildir(const fs::path& dir) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / "md" / sub);
  WriteFile(dir / "md/new/1700000100.M1.host", MidiMail("s.mid", "TVRoZA=="));
  WriteFile(dir / "md/cur/1700000200.M2.host:2,S", kNoted);
}

}  // namespace

TEST_P(NewMessages, ASecondRunReadsOnlyWhatTheFirstDidNot) {
  TTempDir dir;
  const TNewCase& c = GetParam();
  const std::string mail = c.Make(dir.Path());
  const TRun first = Extract(NewRun(dir, mail, c.Jobs));
  ASSERT_EQ(first.Status, 0) << first.Err;
  const std::vector<std::string> before = Written(dir);
  ASSERT_FALSE(before.empty());
  if (c.Change) c.Change(dir.Path());

  const TRun second = Extract(NewRun(dir, mail, c.Jobs));
  EXPECT_EQ(second.Status, 0) << second.Err;
  // Nothing of a message read before is read: no file, no note (not even that it held no
  // MIDI file).
  EXPECT_EQ(second.Out, Lines(dir, c.SecondWrites));
  EXPECT_EQ(second.Err, "");
  std::vector<std::string> after = before;
  after.insert(after.end(), c.SecondWrites.begin(), c.SecondWrites.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(Written(dir), after);

  // A third run finds everything read.
  const TRun third = Extract(NewRun(dir, mail, c.Jobs));
  EXPECT_EQ(third.Status, 0) << third.Err;
  EXPECT_EQ(third.Out, "");
  EXPECT_EQ(third.Err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, NewMessages,
    testing::Values(
        TNewCase{"SameMbox",
                 1,
                 [](const fs::path& dir) {
                   WriteFile(dir / "box", MboxOf({kNoted, kSong}));
                   return std::string("box");
                 },
                 nullptr,
                 {}},
        TNewCase{"MessageAppendedToTheMbox",
                 1,
                 [](const fs::path& dir) {
                   WriteFile(dir / "box", MboxOf({kNoted, kSong}));
                   return std::string("box");
                 },
                 [](const fs::path& dir) {
                   WriteFile(dir / "box", MboxOf({kNoted, kSong, MidiMail("new.mid", "TVRoZAAB")}));
                 },
                 {"new.mid"}},
        TNewCase{"MessageAppendedReadInParallel",
                 4,
                 [](const fs::path& dir) {
                   WriteFile(dir / "box", MboxOf({kNoted, kSong, kSong + "\r\n"}));
                   return std::string("box");
                 },
                 [](const fs::path& dir) {
                   WriteFile(dir / "box", MboxOf({kNoted, kSong, kSong + "\r\n",
                                                  MidiMail("new.mid", "TVRoZAAB")}));
                 },
                 {"new.mid"}},
        // Messages are known by their bytes, not by their place or their From line.
        TNewCase{"MboxRewrittenInAnotherOrder",
                 1,
                 [](const fs::path& dir) {
                   WriteFile(dir / "box", MboxOf({kNoted, kSong}));
                   return std::string("box");
                 },
                 [](const fs::path& dir) {
                   WriteFile(dir / "box",
                             MboxOf({MidiMail("new.mid", "TVRoZAAB"), kSong, kNoted}, "Sun"));
                 },
                 {"new.mid"}},
        TNewCase{"MailFile",
                 1,
                 [](const fs::path& dir) {
                   WriteFile(dir / "a.eml", kSong);
                   return std::string("a.eml");
                 },
                 nullptr,
                 {}},
        // A mail program moves a message to cur/ once seen and renames it for each flag.
        TNewCase{"MaildirFlagsChanged",
                 1,
                 [](const fs::path& dir) {
                   MakeMaildir(dir);
                   return std::string("md");
                 },
                 [](const fs::path& dir) {
                   fs::rename(dir / "md/new/1700000100.M1.host",
                              dir / "md/cur/1700000100.M1.host:2,S");
                   fs::rename(dir / "md/cur/1700000200.M2.host:2,S",
                              dir / "md/cur/1700000200.M2.host:2,RS");
                   WriteFile(dir / "md/new/1700000300.M3.host", MidiMail("u.mid", "TVRoZAAB"));
                 },
                 {"u.mid"}}),
    [](const testing::TestParamInfo<TNewCase>& info) { return info.param.Name; });

TEST(NewMessagesRecord, AMaildirMessageIsKnownByItsUniqueName) {
  TTempDir dir;
  MakeMaildir(dir.Path());
  ASSERT_EQ(Extract(NewRun(dir, "md")).Status, 0);
  EXPECT_EQ(Recorded(dir),
            (std::vector<std::string>{"maildir:1700000100.M1.host", "maildir:1700000200.M2.host"}));
}

TEST(NewMessagesRecord, AStoreMessageIsKnownByTheStoreAndItsIdentifier) {
  TTempDir dir;
  const std::string gz = std::string(TONBRIX_TEST_DATA) + "/outlook/msgInMsg.pst.gz";
  ASSERT_EQ(std::system(("gzip -dc " + gz + " > " + dir / "s.pst").c_str()), 0);
  const TRun first = Extract(NewRun(dir, "s.pst"));
  ASSERT_EQ(first.Status, 0) << first.Err;
  const std::vector<std::string> keys = Recorded(dir);
  ASSERT_FALSE(keys.empty());
  const std::string prefix = "pst:" + fs::canonical(dir.Path() / "s.pst").string() + "#";
  for (const std::string& key : keys) {
    EXPECT_TRUE(key.starts_with(prefix) && key.size() > prefix.size()) << key;
  }
  // The store said it held no MIDI file; read again, none of its messages is read.
  EXPECT_EQ(first.Err, "tonbrix-extract: " + dir / "s.pst" + ": no MIDI attachment\n");
  const TRun second = Extract(NewRun(dir, "s.pst"));
  EXPECT_EQ(second.Status, 0);
  EXPECT_EQ(second.Err, "");
  EXPECT_EQ(Recorded(dir), keys);
}

TEST(NewMessagesRecord, AFailedMessageIsReadAgain) {
  TTempDir dir;
  // The second message's MIDI file cannot be decoded: the message fails.
  WriteFile(dir / "box", MboxOf({kSong, MidiMail("lost.mid", "QUJD", "x-foo")}));
  const std::string error =
      "tonbrix-extract: " + dir / "box#2" + ": skipped lost.mid: unknown transfer encoding x-foo\n";
  const TRun first = Extract(NewRun(dir, "box"));
  EXPECT_EQ(first.Status, 1);
  EXPECT_EQ(first.Out, Lines(dir, {"song.mid"}));
  EXPECT_EQ(first.Err, error);
  EXPECT_EQ(Recorded(dir).size(), 1u);
  for (unsigned jobs : {1u, 3u}) {
    const TRun again = Extract(NewRun(dir, "box", jobs));
    EXPECT_EQ(again.Status, 1);
    EXPECT_EQ(again.Out, "");
    EXPECT_EQ(again.Err, error) << "the failed message was not read again";
  }
  EXPECT_EQ(Recorded(dir).size(), 1u);
}

TEST(NewMessagesRecord, OnlyANewRunWritesItAndAListingOnlyReadsIt) {
  TTempDir dir;
  WriteFile(dir / "box", MboxOf({kSong}));
  fs::create_directory(dir.Path() / "out");
  TExtractOptions list = NewRun(dir, "box");
  list.List = true;
  const std::string listed = dir / "box#1" + "\t1\t4\tsong.mid\n";
  EXPECT_EQ(Extract(list).Out, listed);
  TExtractOptions plain = NewRun(dir, "box");
  plain.New = false;
  EXPECT_EQ(Extract(plain).Out, Lines(dir, {"song.mid"}));
  EXPECT_FALSE(fs::exists(dir.Path() / "out/.tonbrix-seen.sqlite"))
      << "made by a listing or by a run without --new";

  // The first --new run reads the message (its file is there already) and records it.
  const std::string read =
      "tonbrix-extract: " + dir / "box#1" + ": " + dir / "out/song.mid" + ": already there\n";
  EXPECT_EQ(Extract(NewRun(dir, "box")).Err, read);
  const std::string record = ReadFile(dir / "out/.tonbrix-seen.sqlite");
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(Extract(list).Out, "") << "the listing did not read the record";
  EXPECT_EQ(Extract(plain).Err, read) << "a run without --new left it out";
  EXPECT_EQ(ReadFile(dir / "out/.tonbrix-seen.sqlite"), record);
  // A listing into a folder not made yet has no record to read.
  list.OutputDir = dir / "none";
  EXPECT_EQ(Extract(list).Out, listed);
}

namespace {

struct TDamageCase {
  const char* Name;
  std::function<void(const std::string& path)> Make;
  std::string Reason;
};

void PrintTo(const TDamageCase& c, std::ostream* os) { *os << c.Name; }

class DamagedRecord : public testing::TestWithParam<TDamageCase> {};

void MakeDatabase(const std::string& path, const std::vector<std::string>& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const std::string& statement : sql) {
    ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << statement;
  }
  sqlite3_close(db);
}

}  // namespace

TEST_P(DamagedRecord, IsReportedAndMovedAsideAndNothingIsRead) {
  TTempDir dir;
  WriteFile(dir / "box", MboxOf({kSong}));
  fs::create_directory(dir.Path() / "out");
  const std::string path = dir / "out/.tonbrix-seen.sqlite";
  GetParam().Make(path);
  const std::string damaged = ReadFile(path);

  // A listing reports it and leaves it where it is.
  TExtractOptions list = NewRun(dir, "box");
  list.List = true;
  const TRun listed = Extract(list);
  EXPECT_EQ(listed.Status, 1);
  EXPECT_EQ(listed.Out, "");
  EXPECT_EQ(listed.Err, "tonbrix-extract: " + path + ": damaged (" + GetParam().Reason +
                            "); a run without -l moves it aside\n");
  EXPECT_EQ(ReadFile(path), damaged);

  const TRun run = Extract(NewRun(dir, "box"));
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(Written(dir).empty()) << "a message was read";
  const std::string start =
      "tonbrix-extract: " + path + ": damaged (" + GetParam().Reason + "); moved aside to ";
  const std::string end =
      "; nothing was read: the next run with --new reads every message as new\n";
  ASSERT_TRUE(run.Err.starts_with(start) && run.Err.ends_with(end)) << run.Err;
  const std::string aside =
      run.Err.substr(start.size(), run.Err.size() - start.size() - end.size());
  EXPECT_TRUE(aside.starts_with(path + ".damaged-")) << aside;
  EXPECT_EQ(ReadFile(aside), damaged);
  EXPECT_FALSE(fs::exists(path));

  // The next run starts a record of its own.
  const TRun next = Extract(NewRun(dir, "box"));
  EXPECT_EQ(next.Status, 0) << next.Err;
  EXPECT_EQ(next.Out, Lines(dir, {"song.mid"}));
  EXPECT_EQ(Recorded(dir).size(), 1u);
  EXPECT_EQ(ReadFile(aside), damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedRecord,
    testing::Values(
        TDamageCase{"NotADatabase",
                    [](const std::string& path) { WriteFile(path, std::string(4096, 'x')); },
                    "file is not a database"},
        TDamageCase{"CutShort",
                    [](const std::string& path) {
                      std::vector<std::string> sql = {
                          "CREATE TABLE seen (key TEXT PRIMARY KEY NOT NULL, at INTEGER NOT "
                          "NULL) WITHOUT ROWID",
                          "PRAGMA application_id = 1413634131", "PRAGMA user_version = 1", "BEGIN"};
                      for (int i = 0; i < 3000; ++i) {
                        sql.push_back("INSERT INTO seen VALUES ('sha256:" + std::to_string(i) +
                                      "', 0)");
                      }
                      sql.push_back("COMMIT");
                      MakeDatabase(path, sql);
                      fs::resize_file(path, fs::file_size(path) / 2);
                    },
                    "database disk image is malformed"},
        TDamageCase{
            "AnotherProgramsDatabase",
            [](const std::string& path) { MakeDatabase(path, {"CREATE TABLE notes (text TEXT)"}); },
            "not a state file of tonbrix-extract"}),
    [](const testing::TestParamInfo<TDamageCase>& info) { return info.param.Name; });

// Two runs into one folder at once: both finish, and the record holds every message once.
TEST(NewMessagesRecord, TwoProcessesAtOnceKeepEveryMark) {
  TTempDir dir;
  std::vector<std::string> messages;
  for (int i = 0; i < 300; ++i) {
    messages.push_back(MidiMail("m" + std::to_string(i) + ".mid",
                                tonbrix_test::EncodeBase64("MThd" + std::to_string(i))));
  }
  WriteFile(dir / "box", MboxOf(messages));
  fs::create_directory(dir.Path() / "out");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Both start when the gate opens (its writing end is closed).
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      TExtractOptions options = NewRun(dir, "box", 2);
      options.Quiet = true;
      std::ostringstream out, err;
      const int status = RunExtract(options, -1, out, err);
      std::fputs(err.str().c_str(), stderr);
      ::_exit(status);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Recorded(dir).size(), messages.size());
  EXPECT_GE(Written(dir).size(), messages.size());
  const TRun third = Extract(NewRun(dir, "box"));
  EXPECT_EQ(third.Status, 0) << third.Err;
  EXPECT_EQ(third.Out, "");
}

// A run that finds the record locked by another waits for it, and then records its own.
TEST(NewMessagesRecord, ARunWaitsForTheRecordHeldByAnother) {
  TTempDir dir;
  WriteFile(dir / "box", MboxOf({kSong}));
  WriteFile(dir / "other", MboxOf({MidiMail("other.mid", "TVRoZAAB")}));
  ASSERT_EQ(Extract(NewRun(dir, "other")).Status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "out/.tonbrix-seen.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO seen VALUES ('held', 0)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::future<TRun> run =
      std::async(std::launch::async, [&] { return Extract(NewRun(dir, "box")); });
  // Time for the run to meet the lock (it cannot end while the lock is held).
  run.wait_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const TRun result = run.get();
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, Lines(dir, {"song.mid"}));
  const std::vector<std::string> keys = Recorded(dir);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "held"), 1);
}

// A message a filter passed over, or whose MIDI file it left unwritten, is not recorded: a
// later run without the filter reads it.
TEST(NewMessagesRecord, WhatAFilterLeftOutIsReadByALaterRun) {
  TTempDir dir;
  const std::string older =
      "Date: Mon, 6 Jan 2020 10:00:00 +0000\r\n" + MidiMail("old.mid", "TVRoZA==");
  const std::string recent =
      "Date: Mon, 5 Jan 2026 10:00:00 +0000\r\n" + MidiMail("new.mid", "TVRoZAAB");
  const std::string small = MidiMail("small.mid", "TVRo");
  WriteFile(dir / "box", MboxOf({older, recent, small}));
  TExtractOptions filtered = NewRun(dir, "box");
  filtered.Since = 1735689600;  // 2025-01-01
  filtered.MinSize = 4;
  const TRun first = Extract(filtered);
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(first.Out, Lines(dir, {"new.mid"}));
  const TRun second = Extract(NewRun(dir, "box"));
  EXPECT_EQ(second.Status, 0) << second.Err;
  EXPECT_EQ(second.Out, Lines(dir, {"old.mid", "small.mid"}));
  EXPECT_EQ(Recorded(dir).size(), 3u);
}

namespace {

struct TRenewalCase {
  const char* Name;
  std::vector<std::string> Recorded;
  std::string Generation;  // of the place "imaps://u@h/F;UIDVALIDITY="
  bool Renewed;
};

void PrintTo(const TRenewalCase& c, std::ostream* os) { *os << c.Name; }

class RenewedPlace : public testing::TestWithParam<TRenewalCase> {};

}  // namespace

TEST_P(RenewedPlace, IsSaidOnlyWhenEveryKeyOfThePlaceIsOfAnotherGeneration) {
  const TRenewalCase& c = GetParam();
  const std::string place = "imaps://u@h/F;UIDVALIDITY=";
  TTempDir dir;
  const int dirFd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::string error;
  {
    auto seen = TSeenMessages::Open(dirFd, dir.Path(), true, error);
    ASSERT_TRUE(seen) << error;
    for (const std::string& key : c.Recorded) seen->Mark(key);
  }
  auto seen = TSeenMessages::Open(dirFd, dir.Path(), true, error);
  ASSERT_TRUE(seen) << error;
  EXPECT_EQ(seen->Renewed(place, place + c.Generation), c.Renewed);
  EXPECT_FALSE(seen->Renewed(place, place + c.Generation)) << "said twice in one run";
  ::close(dirFd);
}

INSTANTIATE_TEST_SUITE_P(
    NewMessagesRecord, RenewedPlace,
    testing::Values(
        TRenewalCase{"NothingRecorded", {}, "7;UID=", false},
        TRenewalCase{"SameGeneration", {"imaps://u@h/F;UIDVALIDITY=7;UID=3"}, "7;UID=", false},
        TRenewalCase{"OtherGeneration", {"imaps://u@h/F;UIDVALIDITY=6;UID=3"}, "7;UID=", true},
        TRenewalCase{"BothGenerations",
                     {"imaps://u@h/F;UIDVALIDITY=6;UID=3", "imaps://u@h/F;UIDVALIDITY=7;UID=1"},
                     "7;UID=",
                     false},
        TRenewalCase{"LongerNumberIsAnotherGeneration",
                     {"imaps://u@h/F;UIDVALIDITY=77;UID=3"},
                     "7;UID=",
                     true},
        TRenewalCase{"AnotherFolderOnly",
                     {"imaps://u@h/F/G;UIDVALIDITY=6;UID=3", "imaps://u@h/FG;UIDVALIDITY=6;UID=3",
                      "sha256:00"},
                     "7;UID=",
                     false}),
    [](const testing::TestParamInfo<TRenewalCase>& info) { return info.param.Name; });
