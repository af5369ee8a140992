// SPDX-License-Identifier: MIT
// Outlook stores saved by Outlook (tests/data/outlook/README.md), read from a file and from
// memory: every message's label, and attachments equal, byte for byte, to those Debian's
// pffexport writes out; stores that are cut short or are no store at all.
#include "PstStore.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::string_literals;

std::string Gunzip(const std::string& path) {
  std::string bytes;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[65536];
  int count;
  while ((count = gzread(file, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(count));
  gzclose(file);
  return bytes;
}

struct TFound {
  std::vector<std::string> Labels;
  // label, where, name, media type, data
  std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>>
      Attachments;
  std::vector<std::string> Notes;
};

TFound Walk(TPstStore& store) {
  TFound found;
  const auto onNote = [&found](const std::string& note) { found.Notes.push_back(note); };
  while (const auto message = store.Next(onNote)) {
    found.Labels.push_back(message->Label());
    message->ReadAttachments(
        [&](const TStoredAttachment& a) {
          found.Attachments.emplace_back(message->Label(), a.Where, a.Name, a.MediaType,
                                         std::string(a.Data));
        },
        onNote);
  }
  return found;
}

class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tonbrix-pst-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ignored);
  }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

// pffexport's attachments of the store at path: the files it writes into each
// "Attachments" folder ("2_green.png"), as name and bytes, sorted.
std::vector<std::pair<std::string, std::string>> ExportedAttachments(
    const std::string& path, const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string target = (folder / "export").string();
  if (std::system(
          ("pffexport -q -m all -t '" + target + "' '" + path + "' > /dev/null 2>&1").c_str()) != 0)
    return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(target + ".export")) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "Attachments")
      continue;
    std::string name = entry.path().filename().string();
    name = name.substr(name.find('_') + 1);
    std::ifstream in(entry.path(), std::ios::binary);
    found.emplace_back(
        name, std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct TSample {
  const char* File;
  std::vector<std::string> Labels;
  // label, where, name, media type, size
  std::vector<std::tuple<std::string, std::string, std::string, std::string, std::size_t>>
      Attachments;
};

void PrintTo(const TSample& c, std::ostream* out) { *out << c.File; }

class PstStoreTest : public ::testing::TestWithParam<TSample> {};

TEST_P(PstStoreTest, WalksEveryFolderAndMatchesPffexport) {
  const TSample& c = GetParam();
  const std::string bytes = Gunzip(TONBRIX_TEST_DATA "/outlook/"s + c.File + ".pst.gz");
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(LooksLikePst(bytes));
  TTempFolder folder;
  const std::string path = (folder.Path() / "store.pst").string();
  std::ofstream(path, std::ios::binary) << bytes;

  std::string error;
  const auto fromFile = TPstStore::Open(path, error);
  ASSERT_NE(fromFile, nullptr) << error;
  const TFound found = Walk(*fromFile);
  EXPECT_TRUE(found.Notes.empty()) << ::testing::PrintToString(found.Notes);
  EXPECT_EQ(found.Labels, c.Labels);
  std::vector<std::tuple<std::string, std::string, std::string, std::string, std::size_t>> seen;
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [label, where, name, mediaType, data] : found.Attachments) {
    seen.emplace_back(label, where, name, mediaType, data.size());
    ours.emplace_back(name, data);
  }
  EXPECT_EQ(seen, c.Attachments);
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, ExportedAttachments(path, folder.Path()));

  // The same from memory.
  const auto fromBytes = TPstStore::OpenBytes(bytes, error);
  ASSERT_NE(fromBytes, nullptr) << error;
  const TFound again = Walk(*fromBytes);
  EXPECT_EQ(again.Labels, found.Labels);
  EXPECT_EQ(again.Attachments, found.Attachments);
}

INSTANTIATE_TEST_SUITE_P(
    Outlook, PstStoreTest,
    ::testing::Values(
        TSample{"msgInMsg",
                {":/Outlook データ ファイルのトップ#1"},
                {{":/Outlook データ ファイルのトップ#1", "2", "green.png", "", 134}}},
        TSample{"attachAndInline",
                {":/Outlook データ ファイルのトップ#1"},
                {{":/Outlook データ ファイルのトップ#1", "1", "attach.png", "", 1558},
                 {":/Outlook データ ファイルのトップ#1", "2", "image001.png", "image/png", 809}}},
        TSample{"dist-list",
                {":/Top of Personal Folders/Calendar#1", ":/Top of Personal Folders/Contacts#1",
                 ":/Top of Personal Folders/Contacts#2", ":/Freebusy Data#1"},
                {}}),
    [](const auto& info) {
      std::string name = info.param.File;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// A store cut short, or no store at all: no crash, and either libpff refuses it with a reason
// or the walk says what it could not read.
struct TDamaged {
  const char* Label;
  std::size_t Keep;  // bytes of msgInMsg kept, 0 for bytes that are no store
};

class PstDamageTest : public ::testing::TestWithParam<TDamaged> {};

TEST_P(PstDamageTest, RefusesOrNotes) {
  std::string bytes =
      GetParam().Keep == 0
          ? "!BDN but nothing else"s
          : Gunzip(TONBRIX_TEST_DATA "/outlook/msgInMsg.pst.gz").substr(0, GetParam().Keep);
  std::string error;
  const auto store = TPstStore::OpenBytes(bytes, error);
  if (store == nullptr) {
    EXPECT_NE(error.find("not a readable Outlook store"), std::string::npos) << error;
    return;
  }
  const TFound found = Walk(*store);
  EXPECT_FALSE(found.Notes.empty());
  for (const auto& attachment : found.Attachments)
    EXPECT_LE(std::get<4>(attachment).size(), bytes.size());
}

// Cut at 17408 or 40000 bytes the store opens but its root folder cannot be read; cut at 70000
// libpff refuses it.
INSTANTIATE_TEST_SUITE_P(Stores, PstDamageTest,
                         ::testing::Values(TDamaged{"NoStore", 0}, TDamaged{"HeaderOnly", 600},
                                           TDamaged{"CutAt17408", 17408},
                                           TDamaged{"CutAt40000", 40000},
                                           TDamaged{"CutAt70000", 70000}),
                         [](const auto& info) { return std::string(info.param.Label); });

TEST(LooksLikePstTest, TellsTheSignature) {
  EXPECT_TRUE(LooksLikePst("!BDN\xE1\x39"s));
  EXPECT_FALSE(LooksLikePst("!BD"s));
  EXPECT_FALSE(LooksLikePst("\xD0\xCF\x11\xE0"s));
}

}  // namespace
