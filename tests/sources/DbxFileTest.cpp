// SPDX-License-Identifier: MIT
#include "DbxFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include "DbxWriter.h"

namespace {

using namespace std::string_literals;
using namespace tonbrix_test;

std::string MessageText(int number, std::size_t bodySize) {
  std::string text = "From: a@example.org\r\nTo: b@example.org\r\nSubject: message " +
                     std::to_string(number) + "\r\nMessage-ID: <" + std::to_string(number) +
                     "@example.org>\r\n\r\n";
  for (std::size_t i = 0; text.size() < bodySize; ++i) {
    text += "line " + std::to_string(i) + " of message " + std::to_string(number) + "\r\n";
  }
  return text;
}

// Three messages, the second over several blocks, in a tree of three nodes: the root's first
// child holds message 1, the root message 2, and the child after it message 3; and a fourth
// message that was deleted.
struct TStore {
  TDbxWriter Writer;
  std::uint32_t Root = 0, First = 0, Last = 0;
  std::vector<std::string> Texts;
  std::vector<TDbxWriter::TMessage> Messages;

  TStore() {
    Root = Writer.ReserveNode();
    First = Writer.ReserveNode();
    Last = Writer.ReserveNode();
    Texts = {MessageText(1, 300), MessageText(2, 3 * BlockText + 77), MessageText(3, 100)};
    for (int i = 0; i < 3; ++i) Messages.push_back(Writer.AddMessage(i + 1, Texts[i]));
    // A deleted message: its info and blocks still in the file, the tree no longer holding it.
    Writer.AddMessage(4, MessageText(4, 700));
    Writer.SetNode(First, Root, 0, {{Messages[0].Info, 0}});
    Writer.SetNode(Last, Root, 0, {{Messages[2].Info, 0}});
    Writer.SetNode(Root, 0, First, {{Messages[1].Info, Last}});
    Writer.Finish(Root, 3);
  }
};

struct TRead {
  std::vector<TDbxMessage> Messages;
  std::vector<std::string> Notes;
};

TRead ReadAll(std::string_view file) {
  TRead read;
  TDbxReader reader(file, [&read](const std::string& note) { read.Notes.push_back(note); });
  // More calls than the file could hold messages would mean a reader that never ends.
  for (std::size_t i = 0; i <= file.size(); ++i) {
    std::optional<TDbxMessage> message = reader.Next();
    if (!message) return read;
    read.Messages.push_back(std::move(*message));
  }
  ADD_FAILURE() << "the reader did not end";
  return read;
}

bool AnyNoteHas(const TRead& read, const std::string& text) {
  return std::any_of(read.Notes.begin(), read.Notes.end(), [&text](const std::string& note) {
    return note.find(text) != std::string::npos;
  });
}

}  // namespace

TEST(DbxReader, ReadsEveryMessageInTreeOrder) {
  TStore store;
  const TRead read = ReadAll(store.Writer.File);
  ASSERT_EQ(read.Messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.Messages[i].Index, i + 1);
    EXPECT_TRUE(read.Messages[i].Complete);
    EXPECT_EQ(read.Messages[i].Bytes, store.Texts[i]);
  }
  EXPECT_EQ(store.Messages[1].Blocks.size(), 4u);
  EXPECT_TRUE(read.Notes.empty()) << read.Notes.front();
}

// Blocks that claim the rest of the file each could make every message as long as the file;
// the text of all messages together never exceeds the file, as for blocks that do not overlap.
TEST(DbxReader, GivesNoMoreTextThanTheFileHolds) {
  TStore store;
  store.Writer.File.append(std::size_t{1} << 16, 'x');
  for (const TDbxWriter::TMessage& message : store.Messages) {
    const std::uint32_t block = message.Blocks.front();
    const auto rest = static_cast<std::uint32_t>(store.Writer.File.size() - block - 16);
    store.Writer.Put(block + 4, rest);
    store.Writer.Put(block + 8, rest);
    store.Writer.Put(block + 12, 0);
  }
  const TRead read = ReadAll(store.Writer.File);
  std::size_t total = 0;
  for (const TDbxMessage& message : read.Messages) total += message.Bytes.size();
  EXPECT_LE(total, store.Writer.File.size());
  EXPECT_TRUE(AnyNoteHas(read, "overlap"));
}

// undbx, written apart from this reader, must find the same messages in the same file.
TEST(DbxReader, AgreesWithUndbx) {
  if (std::system("command -v undbx >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "undbx is not installed (scripts/setup installs it)";
  }
  TStore store;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tonbrix-dbx-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "out");
  {
    std::ofstream out(folder / "Inbox.dbx", std::ios::binary);
    out << store.Writer.File;
  }
  const std::string command = "undbx -v 0 '" + (folder / "Inbox.dbx").string() + "' '" +
                              (folder / "out").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> theirs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "out")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    theirs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(folder);
  std::vector<std::string> ours;
  for (TDbxMessage& message : ReadAll(store.Writer.File).Messages) ours.push_back(message.Bytes);
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  ASSERT_EQ(theirs.size(), 3u);
  EXPECT_TRUE(theirs == ours);
}

namespace {

struct ExpectedMessage {
  std::uint32_t Index;
  int Text;  // which of the store's texts, from 1
  bool Complete;
};

struct HostileCase {
  const char* Name;
  std::function<void(TStore&)> Damage;
  // A complete message must be its whole text, an incomplete one a beginning of it.
  std::vector<ExpectedMessage> Expected;
  std::string Note;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

class DbxHostile : public testing::TestWithParam<HostileCase> {};

}  // namespace

TEST_P(DbxHostile, NotesTheDamageAndReadsTheRest) {
  TStore store;
  GetParam().Damage(store);
  const TRead read = ReadAll(store.Writer.File);
  ASSERT_EQ(read.Messages.size(), GetParam().Expected.size());
  for (std::size_t i = 0; i < read.Messages.size(); ++i) {
    const TDbxMessage& message = read.Messages[i];
    const ExpectedMessage& expected = GetParam().Expected[i];
    EXPECT_EQ(message.Index, expected.Index);
    EXPECT_EQ(message.Complete, expected.Complete);
    const std::string& text = store.Texts.at(expected.Text - 1);
    if (message.Complete) {
      EXPECT_EQ(message.Bytes, text);
    } else {
      EXPECT_TRUE(text.starts_with(message.Bytes));
    }
  }
  EXPECT_TRUE(AnyNoteHas(read, GetParam().Note)) << "notes: " << read.Notes.size();
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DbxHostile,
    testing::ValuesIn(std::vector<HostileCase>{
        {"ChainLoopsBackToItsStart",
         [](TStore& s) { s.Writer.Put(s.Messages[1].Blocks.back() + 12, s.Messages[1].Blocks[0]); },
         {{1, 1, true}, {2, 2, false}, {3, 3, true}},
         "reached a second time"},
        {"ChainLoopsOntoItself",
         [](TStore& s) { s.Writer.Put(s.Messages[1].Blocks[1] + 12, s.Messages[1].Blocks[1]); },
         {{1, 1, true}, {2, 2, false}, {3, 3, true}},
         "reached a second time"},
        {"TreeLoopsBackToTheRoot",
         [](TStore& s) { s.Writer.Put(s.Last + 0x08, s.Root); },
         {{1, 1, true}, {2, 2, true}, {3, 3, true}},
         "tree node at"},
        {"TwoEntriesShareOneMessage",
         [](TStore& s) { s.Writer.Put(s.Last + 0x18, s.Messages[0].Info); },
         {{1, 1, true}, {2, 2, true}},
         "message 3: passed over"},
        {"FirstBlockPastTheEnd",
         [](TStore& s) { s.Writer.Put(s.Messages[0].Info + 20, 0x7FFFFFF0); },
         {{2, 2, true}, {3, 3, true}},
         "message 1: none of its text"},
        {"NextBlockPastTheEnd",
         [](TStore& s) { s.Writer.Put(s.Messages[1].Blocks[1] + 12, 0xFFFFFFF0); },
         {{1, 1, true}, {2, 2, false}, {3, 3, true}},
         "outside the file"},
        {"BlockClaimsMoreThanItHolds",
         [](TStore& s) { s.Writer.Put(s.Messages[1].Blocks[2] + 8, 0x7FFFFFFF); },
         {{1, 1, true}, {2, 2, false}, {3, 3, true}},
         "claims more text"},
        {"InfoPointsPastItself",
         [](TStore& s) { s.Writer.Put(s.Messages[2].Info + 16, 0x7FFF04); },
         {{1, 1, true}, {2, 2, true}},
         "message 3: its info object points past itself"},
        {"NodeOutsideTheFile",
         [](TStore& s) { s.Writer.Put(s.Root + 0x08, 0x10000000); },
         {{1, 2, true}, {2, 3, true}},
         "tree node at 0x10000000 lies outside"},
        {"NodeCountLies",
         [](TStore& s) { s.Writer.File[s.First + 0x11] = '\x40'; },
         {{1, 1, true}, {52, 2, true}, {53, 3, true}},
         "claims 64 entries"},
        {"HeaderCountLies",
         [](TStore& s) { s.Writer.Put(0xC4, 7); },
         {{1, 1, true}, {2, 2, true}, {3, 3, true}},
         "header counts 7 messages, the tree holds 3"},
        {"TruncatedInTheLastMessage",
         [](TStore& s) { s.Writer.File.resize(s.Messages[2].Blocks[0] + 16 + 40); },
         {{1, 1, true}, {2, 2, true}, {3, 3, false}},
         "claims more text"},
        {"TruncatedInTheHeader",
         [](TStore& s) { s.Writer.File.resize(0x100); },
         {},
         "ends inside its header"},
        {"FolderList",
         [](TStore& s) {
           s.Writer.File.replace(0, FolderListSignature.size(), FolderListSignature);
         },
         {},
         "Folders.dbx"},
    }),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.Name; });

namespace {

struct SignatureCase {
  const char* Name;
  std::string FirstBytes;
  bool Messages;
  bool FolderList;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.Name; }

class DbxSignature : public testing::TestWithParam<SignatureCase> {};

}  // namespace

TEST_P(DbxSignature, TellsMessagesFromTheFolderList) {
  EXPECT_EQ(LooksLikeDbx(GetParam().FirstBytes), GetParam().Messages);
  EXPECT_EQ(LooksLikeDbxFolderList(GetParam().FirstBytes), GetParam().FolderList);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, DbxSignature,
    testing::ValuesIn(std::vector<SignatureCase>{
        {"Messages", MessageSignature, true, false},
        {"FolderList", FolderListSignature, false, true},
        {"OtherStoreFile", "\xCF\xAD\x12\xFE\xC7\xFD\x74\x6F\x66\xE3\xD1\x11"s, false, false},
        {"TooShort", MessageSignature.substr(0, 8), false, false},
        {"Mail", "From: a@example.org\r\n", false, false},
        {"Empty", "", false, false},
    }),
    [](const testing::TestParamInfo<SignatureCase>& info) { return info.param.Name; });
