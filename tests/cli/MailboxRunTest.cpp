// SPDX-License-Identifier: MIT
// tonbrix-extract over many messages: mboxes, Maildirs, folders, and reading them in
// parallel with the same result as one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "DbxWriter.h"
#include "ExtractCommand.h"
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

// A MIME mail whose parts (declared name, Base64 body) both ways of reading find: the
// boundary "----=_P" makes delimiter lines that begin with six hyphens. An empty name
// declares none.
std::string MimeMail(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::vector<std::string> lines = {"From: a@example.org", "MIME-Version: 1.0",
                                    "Content-Type: multipart/mixed; boundary=\"----=_P\"", ""};
  for (const auto& [name, body] : parts) {
    lines.push_back("------=_P");
    lines.push_back(name.empty() ? "Content-Type: audio/mid"
                                 : "Content-Type: audio/mid; name=\"" + name + "\"");
    lines.push_back("Content-Transfer-Encoding: base64");
    lines.push_back("");
    lines.push_back(body);
    lines.push_back("");
  }
  lines.push_back("------=_P--");
  return Mail(lines);
}

std::string MboxOf(const std::vector<std::string>& messages) {
  std::string mbox;
  for (const std::string& message : messages) {
    mbox += "From someone@example.org Sat Dec 12 10:00:00 2026\n" + message + "\n";
  }
  return mbox;
}

// name -> content of every file in dir.
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = ReadFile(entry.path());
  }
  return files;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

TEST(MailboxRun, MboxMessagesAreNumberedAndNamedAfterTheMbox) {
  TTempDir dir;
  WriteFile(dir / "box", MboxOf({MimeMail({{"", "QUJD"}}), MimeMail({}),
                                 MimeMail({{"song.mid", "TVRoZA=="}, {"", "QQ=="}})}));
  // -l makes no folder: the names are those of an empty one.
  TRun listed = Extract({dir / "out", false, true, {dir / "box"}});
  EXPECT_EQ(listed.Status, 0) << listed.Err;
  EXPECT_FALSE(fs::exists(dir.Path() / "out"));
  EXPECT_EQ(listed.Out, dir / "box#1\t1\t3\tbox-1.mid\n" + dir / "box#3\t1\t4\tsong.mid\n" +
                            dir / "box#3\t2\t1\tbox-3.mid\n");
  TRun written = Extract({dir / "out", false, false, {dir / "box"}});
  EXPECT_EQ(written.Status, 0) << written.Err;
  // Parts declared MIDI whose bytes are not are written and noted; the message without MIDI
  // in an mbox is not.
  EXPECT_EQ(written.Err, "tonbrix-extract: " + dir / "box#1" +
                             ": a part without a name: not a MIDI file by its content\n"
                             "tonbrix-extract: " +
                             dir / "box#3" +
                             ": a part without a name: not a MIDI file by its content\n")
      << "no note for a message without MIDI in an mbox";
  EXPECT_EQ(Contents(dir.Path() / "out"),
            (std::map<std::string, std::string>{
                {"box-1.mid", "ABC"}, {"song.mid", "MThd"}, {"box-3.mid", "A"}}));
}

TEST(MailboxRun, AnMboxWithoutMidiIsNotedOnce) {
  TTempDir dir;
  WriteFile(dir / "box", MboxOf({MimeMail({}), MimeMail({})}));
  TRun result = Extract({dir / "out", false, false, {dir / "box"}});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Err, "tonbrix-extract: " + dir / "box" + ": no MIDI attachment\n");
  TExtractOptions quiet{dir / "out", false, false, {dir / "box"}};
  quiet.Quiet = true;
  EXPECT_EQ(Extract(quiet).Err, "");
}

TEST(MailboxRun, AFolderIsReadOnlyWithRecursive) {
  TTempDir dir;
  fs::create_directories(dir.Path() / "mail/b");
  WriteFile(dir / "mail/b/two.eml", MimeMail({{"", "QUJD"}}));
  WriteFile(dir / "mail/a.eml", MimeMail({{"", "QQ=="}}));
  WriteFile(dir / "mail/c.mbox", MboxOf({MimeMail({{"", "TVRoZA=="}})}));
  WriteFile(dir / "mail/notes.txt", "nothing here");
  TRun refused = Extract({dir / "out", false, false, {dir / "mail"}});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Err, "tonbrix-extract: " + dir / "mail" +
                             ": is a folder; add -r to read the mails in it\n"
                             "Try 'tonbrix-extract --help'.\n");
  EXPECT_FALSE(fs::exists(dir.Path() / "out"));

  TExtractOptions options{dir / "out", false, false, {dir / "mail"}};
  options.Recursive = true;
  TRun result = Extract(options);
  EXPECT_EQ(result.Status, 0) << result.Err;
  // Name order, a subfolder's files in the place of its name.
  EXPECT_EQ(result.Out, dir / "out/a.mid\n" + dir / "out/two.mid\n" + dir / "out/c-1.mid\n");
  EXPECT_EQ(result.Err, "tonbrix-extract: " + dir / "mail/a.eml" +
                            ": a part without a name: not a MIDI file by its content\n"
                            "tonbrix-extract: " +
                            dir / "mail/b/two.eml" +
                            ": a part without a name: not a MIDI file by its content\n")
      << "files without MIDI in a folder are not noted";
}

TEST(MailboxRun, MaildirMessagesComeInDeliveryOrder) {
  TTempDir dir;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir.Path() / "md" / sub);
  WriteFile(dir / "md/cur/1700000200.M2.host:2,S", MimeMail({{"s.mid", "QUJD"}}));
  WriteFile(dir / "md/new/1700000100.M1.host", MimeMail({{"s.mid", "QQ=="}}));
  WriteFile(dir / "md/new/999.M0.host", MimeMail({{"s.mid", "TVRoZA=="}}));
  WriteFile(dir / "md/tmp/1.M9.host", MimeMail({{"s.mid", "QUI="}}));
  TRun result = Extract({dir / "out", false, false, {dir / "md"}});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(ReadFile(dir / "out/s.mid"), "MThd");
  EXPECT_EQ(ReadFile(dir / "out/s-2.mid"), "A");
  EXPECT_EQ(ReadFile(dir / "out/s-3.mid"), "ABC");
  EXPECT_FALSE(fs::exists(dir.Path() / "out/s-4.mid")) << "tmp/ was read";
}

TEST(MailboxRun, ReadingInParallelChangesNothing) {
  TTempDir dir;
  std::vector<std::string> mails;
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i) {
    // Every third mail repeats a name, some declare none, some hold nothing.
    std::vector<std::pair<std::string, std::string>> parts;
    if (i % 5 != 4) parts.push_back({i % 3 == 0 ? "same.mid" : "", "TVRoZA=="});
    if (i % 2 == 0) parts.push_back({"p" + std::to_string(i) + ".mid", "QUJD"});
    std::string path = dir / ("m" + std::to_string(100 + i) + ".eml");
    WriteFile(path, MimeMail(parts));
    mails.push_back(path);
    messages.push_back(MimeMail(parts));
  }
  WriteFile(dir / "all.mbox", MboxOf(messages));
  mails.push_back(dir / "all.mbox");
  mails.push_back(dir / "missing.eml");

  std::map<std::string, std::string> outputs[2];
  std::string printed[2], errors[2];
  for (unsigned jobs : {1u, 4u}) {
    const int k = jobs == 1 ? 0 : 1;
    const std::string out = dir / ("out" + std::to_string(jobs));
    TExtractOptions options{out, false, false, mails};
    options.Jobs = jobs;
    TRun result = Extract(options);
    EXPECT_EQ(result.Status, 1) << "the missing mail";
    printed[k] = Replace(result.Out, out, "OUT");
    errors[k] = result.Err;
    outputs[k] = Contents(out);
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0].size(), 32u + 20u + 32u + 20u);
}

TEST(MailboxRun, ForceNeverReplacesAMailFoundInAFolder) {
  TTempDir dir;
  fs::create_directory(dir.Path() / "t");
  // a.eml, read first, declares the name of b.eml, which is read after it.
  WriteFile(dir / "t/a.eml", MimeMail({{"b.eml", "QUJD"}}));
  const std::string second = MimeMail({{"b-tune.mid", "TVRoZA=="}});
  WriteFile(dir / "t/b.eml", second);
  for (unsigned jobs : {1u, 2u}) {
    TExtractOptions options{dir / "t", true, false, {dir / "t"}};
    options.Recursive = true;
    options.Jobs = jobs;
    TRun result = Extract(options);
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(ReadFile(dir / "t/b.eml"), second) << "-j " << jobs;
    EXPECT_EQ(ReadFile(dir / "t/b-tune.mid"), "MThd");
  }
}

TEST(MailboxRun, AnMboxWithoutMidiIsNotedWhateverTheJobs) {
  TTempDir dir;
  WriteFile(dir / "two.eml", MimeMail({{"x.mid", "QUJD"}}));
  WriteFile(dir / "none", MboxOf({MimeMail({})}));
  for (unsigned jobs : {1u, 2u}) {
    TExtractOptions options{
        dir / ("out" + std::to_string(jobs)), false, false, {dir / "two.eml", dir / "none"}};
    options.Jobs = jobs;
    EXPECT_EQ(Extract(options).Err, "tonbrix-extract: " + dir / "two.eml" +
                                        ": x.mid: not a MIDI file by its content\n"
                                        "tonbrix-extract: " +
                                        dir / "none" + ": no MIDI attachment\n");
  }
}

// The mail programs' own stores, read by the command: what each message holds is written as
// from any mail, labelled by the store, -l agreeing, -j changing nothing.
TEST(MailboxRun, StoresOfMailProgramsGiveTheirMessagesMidiFiles) {
  TTempDir dir;
  const std::string one = MimeMail({{"one.mid", "TVRoZA=="}});
  const std::string two = MimeMail({{"two.mid", "TVRoZAA="}, {"", "TVRoZA=="}});
  fs::create_directories(dir.Path() / "oe");
  WriteFile(dir / "oe/Inbox.dbx",
            tonbrix_test::DbxOf({one, Mail({"Subject: none", "", "x"}), two}));
  fs::create_directories(dir.Path() / "apple/In.mbox/Messages");
  WriteFile(dir / "apple/In.mbox/Messages/12.emlx",
            std::to_string(two.size()) + "\n" + two + "<?xml version=\"1.0\"?>\n<plist/>\n");
  for (unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE(jobs);
    const std::string out = dir / ("out" + std::to_string(jobs));
    TExtractOptions options{out, false, false, {dir / "oe/Inbox.dbx", dir / "apple"}};
    options.Recursive = true;
    options.Jobs = jobs;
    TRun run = Extract(options);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(Contents(out),
              (std::map<std::string, std::string>{{"one.mid", "MThd"},
                                                  {"two.mid", std::string("MThd\0", 5)},
                                                  {"Inbox-3.mid", "MThd"},
                                                  {"two-2.mid", std::string("MThd\0", 5)},
                                                  {"12.mid", "MThd"}}));
    options.List = true;
    options.OutputDir = out + "-list";
    run = Extract(options);
    EXPECT_EQ(run.Out, dir / "oe/Inbox.dbx#1\t1\t4\tone.mid\n" +
                           dir / "oe/Inbox.dbx#3\t1\t5\ttwo.mid\n" +
                           dir / "oe/Inbox.dbx#3\t2\t4\tInbox-3.mid\n" +
                           dir / "apple/In.mbox/Messages/12.emlx\t1\t5\ttwo-2.mid\n" +
                           dir / "apple/In.mbox/Messages/12.emlx\t2\t4\t12.mid\n");
  }
}
