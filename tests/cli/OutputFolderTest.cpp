// SPDX-License-Identifier: MIT
#include "OutputFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "FolderContents.h"
#include "TestSupport.h"

using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace fs = std::filesystem;

namespace {

// The output folder's entries, sorted.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TFolderFixture {
 public:
  explicit TFolderFixture(const fs::path& dir)
      : FDirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~TFolderFixture() { ::close(FDirFd); }
  int Fd() const { return FDirFd; }

 private:
  int FDirFd;
};

// Writes bytes as a new file of folder and commits it under base.
AnsiString WriteOne(TOutputFolder& folder, const std::string& base, const std::string& bytes,
                    const std::string& fallback = "fallback.mid") {
  std::unique_ptr<TNewFile> file = folder.Create(base);
  {
    std::unique_ptr<TFileStream> stream = file->OpenStream(base);
    stream->Write(bytes.data(), bytes.size());
    stream->Flush();
  }
  return folder.Commit(*file, base, fallback);
}

// What stands under the output name before the run, and what each mode must make of it.
struct PlantCase {
  const char* Name;
  std::function<void(const TTempDir&)> Plant;  // puts something at out/song.mid
  const char* WithoutForce;                    // the name the new file gets
  const char* WithForce;
  std::function<void(const TTempDir&)> Check;  // what must still hold afterwards
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.Name; }

class OutputFolderPlanted : public testing::TestWithParam<std::tuple<PlantCase, bool>> {};

const std::vector<PlantCase> kPlantCases = {
    {"Nothing", [](const TTempDir&) {}, "song.mid", "song.mid", [](const TTempDir&) {}},
    {"OlderFile", [](const TTempDir& d) { WriteFile(d / "out/song.mid", "older"); }, "song-2.mid",
     "song.mid", [](const TTempDir&) {}},
    {"SymbolicLinkOut",
     [](const TTempDir& d) {
       WriteFile(d / "victim", "keep");
       fs::create_symlink(d / "victim", d / "out/song.mid");
     },
     "song-2.mid", "song-2.mid",
     [](const TTempDir& d) {
       EXPECT_EQ(ReadFile(d / "victim"), "keep");
       EXPECT_TRUE(fs::is_symlink(d / "out/song.mid"));
     }},
    {"DanglingLink",
     [](const TTempDir& d) { fs::create_symlink(d / "nowhere", d / "out/song.mid"); }, "song-2.mid",
     "song-2.mid", [](const TTempDir& d) { EXPECT_FALSE(fs::exists(d / "nowhere")); }},
    // Opening a FIFO for writing would wait for a reader for ever.
    {"Fifo", [](const TTempDir& d) { ASSERT_EQ(::mkfifo((d / "out/song.mid").c_str(), 0644), 0); },
     "song-2.mid", "song-2.mid",
     [](const TTempDir& d) { EXPECT_TRUE(fs::is_fifo(d / "out/song.mid")); }},
    {"DeviceNode",
     [](const TTempDir& d) {
       ASSERT_EQ(::mknod((d / "out/song.mid").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0)
           << "mknod needs root";
     },
     "song-2.mid", "song-2.mid",
     [](const TTempDir& d) { EXPECT_TRUE(fs::is_character_file(d / "out/song.mid")); }},
    {"Folder", [](const TTempDir& d) { fs::create_directory(d / "out/song.mid"); }, "song-2.mid",
     "song-2.mid", [](const TTempDir& d) { EXPECT_TRUE(fs::is_directory(d / "out/song.mid")); }},
    // The old file is swapped out, never written through: its other name keeps its bytes.
    {"HardLinkToAFileOutside",
     [](const TTempDir& d) {
       WriteFile(d / "outside", "keep");
       fs::create_hard_link(d / "outside", d / "out/song.mid");
     },
     "song-2.mid", "song.mid",
     [](const TTempDir& d) { EXPECT_EQ(ReadFile(d / "outside"), "keep"); }},
};

}  // namespace

TEST_P(OutputFolderPlanted, NeverWritesThroughWhatIsThere) {
  const auto& [c, force] = GetParam();
  TTempDir dir;
  fs::create_directory(dir.Path() / "out");
  c.Plant(dir);
  if (testing::Test::HasFatalFailure()) return;
  TFolderFixture fd(dir.Path() / "out");
  TOutputFolder folder(fd.Fd(), "", force);
  AnsiString name = WriteOne(folder, "song.mid", "MThd");
  EXPECT_EQ(name, force ? c.WithForce : c.WithoutForce);
  EXPECT_EQ(ReadFile(dir.Path() / "out" / name), "MThd");
  if (!force && std::string(c.Name) == "OlderFile") {
    EXPECT_EQ(ReadFile(dir / "out/song.mid"), "older");
  }
  c.Check(dir);
  // Nothing else is left in the folder: no temporary file, no partial one.
  std::vector<std::string> entries = Entries(dir.Path() / "out");
  EXPECT_LE(entries.size(), 2u);
  for (const std::string& entry : entries) EXPECT_TRUE(entry.starts_with("song")) << entry;
}

INSTANTIATE_TEST_SUITE_P(Plants, OutputFolderPlanted,
                         testing::Combine(testing::ValuesIn(kPlantCases), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Name) +
                                  (std::get<1>(info.param) ? "Force" : "NoForce");
                         });

TEST(OutputFolder, ForceReplacesNeitherInputsNorFilesMadeDuringTheRun) {
  TTempDir dir;
  fs::create_directory(dir.Path() / "out");
  WriteFile(dir / "out/input.mid", "the mail");
  WriteFile(dir / "out/older.mid", "older");
  // Made before, by another run still going on, which holds it open and locked.
  WriteFile(dir / "out/running.mid", "still theirs");
  int held = ::open((dir / "out/running.mid").c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
  TFolderFixture fd(dir.Path() / "out");
  TOutputFolder folder(fd.Fd(), "out", true);
  struct stat input {};
  ASSERT_EQ(::stat((dir / "out/input.mid").c_str(), &input), 0);
  folder.ProtectInput(input);
  // Made by another process after this run started (past the start's tick of the file
  // clock, which moves in steps of a few milliseconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  WriteFile(dir / "out/later.mid", "theirs");

  EXPECT_EQ(WriteOne(folder, "input.mid", "A"), "input-2.mid");
  EXPECT_EQ(WriteOne(folder, "later.mid", "B"), "later-2.mid");
  EXPECT_EQ(WriteOne(folder, "running.mid", "E"), "running-2.mid");
  ::close(held);
  EXPECT_EQ(WriteOne(folder, "older.mid", "C"), "older.mid");
  EXPECT_EQ(WriteOne(folder, "older.mid", "D"), "older-2.mid") << "a name of this run reused";
  EXPECT_EQ(ReadFile(dir / "out/input.mid"), "the mail");
  EXPECT_EQ(ReadFile(dir / "out/later.mid"), "theirs");
  EXPECT_EQ(ReadFile(dir / "out/running.mid"), "still theirs");
  EXPECT_EQ(ReadFile(dir / "out/older.mid"), "C");
  EXPECT_EQ(folder.DisplayPath("older.mid"), "out/older.mid");
}

TEST(OutputFolder, AnUncommittedFileLeavesNothing) {
  TTempDir dir;
  TFolderFixture fd(dir.Path());
  for (bool force : {false, true}) {
    TOutputFolder folder(fd.Fd(), "", force);
    std::unique_ptr<TNewFile> file = folder.Create("song.mid");
    std::unique_ptr<TFileStream> stream = file->OpenStream("song.mid");
    stream->Write("MTh", 3);
    stream->Flush();
    file.reset();
  }
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{});
}

TEST(OutputFolder, ReservedNamesFollowTheSameRules) {
  TTempDir dir;
  WriteFile(dir / "song.mid", "older");
  ASSERT_EQ(::mkfifo((dir / "fifo.mid").c_str(), 0644), 0);
  TFolderFixture fd(dir.Path());
  TOutputFolder plain(fd.Fd(), "", false);
  EXPECT_EQ(plain.ReserveName("song.mid", ""), "song-2.mid");
  EXPECT_EQ(plain.ReserveName("song.mid", ""), "song-3.mid");
  TOutputFolder forced(fd.Fd(), "", true);
  EXPECT_EQ(forced.ReserveName("song.mid", ""), "song.mid");
  EXPECT_EQ(forced.ReserveName("fifo.mid", ""), "fifo-2.mid");
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"fifo.mid", "song.mid"}));
}

namespace {

// A file system that takes no ":" or "?" in names, as FAT does, and counts the attempts.
class TFatLikeFolder : public TOutputFolder {
 public:
  using TOutputFolder::TOutputFolder;
  unsigned Attempts = 0;

 protected:
  TPlaceResult LinkNoReplace(TNewFile& file, const AnsiString& candidate) override {
    ++Attempts;
    if (candidate.find_first_of(":?") != AnsiString::npos) return TPlaceResult::Refused;
    return TOutputFolder::LinkNoReplace(file, candidate);
  }
};

}  // namespace

TEST(OutputFolder, ANameTheFileSystemRefusesFallsBack) {
  TTempDir dir;
  TFolderFixture fd(dir.Path());
  TFatLikeFolder folder(fd.Fd(), "", false);
  EXPECT_EQ(WriteOne(folder, "a:b?.mid", "A", "letter.mid"), "letter.mid");
  EXPECT_EQ(WriteOne(folder, "a:b?.mid", "B", "letter.mid"), "letter-2.mid");
  EXPECT_EQ(ReadFile(dir / "letter.mid"), "A");
  EXPECT_EQ(ReadFile(dir / "letter-2.mid"), "B");
}

TEST(OutputFolder, ManyPartsOfOneNameTakeLinearlyManyAttempts) {
  TTempDir dir;
  TFolderFixture fd(dir.Path());
  TFatLikeFolder folder(fd.Fd(), "", false);
  constexpr unsigned kParts = 2000;
  for (unsigned i = 0; i < kParts; ++i) WriteOne(folder, "song.mid", "x");
  // Restarting the numbering from 1 for every part would take kParts² / 2 attempts.
  EXPECT_EQ(folder.Attempts, kParts);
  EXPECT_TRUE(fs::exists(dir / ("song-" + std::to_string(kParts) + ".mid")));
}

TEST(OutputFolder, AFullDiskKeepsTheOldFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TTempDir dir;
  tonbrix_test::TSmallTmpfs disk(dir.Path() / "disk");
  ASSERT_TRUE(disk.Mounted()) << "mount: " << std::strerror(errno);
  WriteFile(dir / "disk/song.mid", "older");
  TFolderFixture fd(dir.Path() / "disk");
  TOutputFolder folder(fd.Fd(), "", true);
  const std::string big(256 * 1024, 'x');
  try {
    WriteOne(folder, "song.mid", big);
    FAIL() << "256 KiB fit on a 64 KiB disk";
  } catch (const EWriteError& error) {
    EXPECT_EQ(error.OsError(), ENOSPC);
  }
  EXPECT_EQ(ReadFile(dir / "disk/song.mid"), "older");
  EXPECT_EQ(Entries(dir.Path() / "disk"), std::vector<std::string>{"song.mid"});
}

// FAT, exFAT and NTFS take names that differ only in case for one: a run gives no two such
// names, wherever it writes, and a listing gives the same names as the run.
TEST(OutputFolder, NamesThatDifferOnlyInCaseAreOneName) {
  const std::vector<std::string> declared = {
      "Song.mid", "song.mid",  "SONG.MID",  "ｓｏｎｇ.mid", "ＳＯＮＧ.mid", "Élan.mid", "élan.mid",
      "歌.mid",   "Ωmega.mid", "ωmega.mid", "Москва.mid",   "москва.mid",   "Łódź.mid", "łódź.mid"};
  const std::vector<std::string> expected = {
      "Song.mid",   "song-2.mid",   "SONG-3.MID", "ｓｏｎｇ.mid", "ＳＯＮＧ-2.mid",
      "Élan.mid",   "élan-2.mid",   "歌.mid",     "Ωmega.mid",    "ωmega-2.mid",
      "Москва.mid", "москва-2.mid", "Łódź.mid",   "łódź-2.mid"};
  TTempDir dir;
  TFolderFixture fd(dir.Path());
  TOutputFolder listing(fd.Fd(), "", false);
  std::vector<std::string> listed;
  for (const std::string& name : declared) listed.push_back(listing.ReserveName(name, ""));
  EXPECT_EQ(listed, expected);
  TOutputFolder folder(fd.Fd(), "", false);
  std::vector<std::string> written;
  for (const std::string& name : declared) written.push_back(WriteOne(folder, name, name));
  EXPECT_EQ(written, expected);
  for (const std::string& name : written) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// What a run killed outright left behind goes with the next run into the folder, and only
// that: never a file of a live process, one held open, or one of another pattern.
TEST(OutputFolder, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
  TTempDir dir;
  // A process that has ended: a child that exited at once.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = ".tonbrix-" + std::to_string(gone) + "-";
  const std::string live = ".tonbrix-" + std::to_string(::getppid()) + "-1.part";
  WriteFile(dir / (dead + "1.part"), "partial");
  WriteFile(dir / (dead + "22.part"), "the old file, swapped out");
  WriteFile(dir / (dead + "3.part.mid"), "keep");
  WriteFile(dir / ".tonbrix-notes.part", "keep");
  WriteFile(dir / live, "keep");
  WriteFile(dir / (dead + "4.part"), "held open by someone");
  int held = ::open((dir / (dead + "4.part")).c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
  fs::create_directory(dir / (dead + "5.part"));
  TFolderFixture fd(dir.Path());
  TOutputFolder folder(fd.Fd(), "", false);
  folder.RemoveLeftovers();
  ::close(held);
  std::vector<std::string> kept = {dead + "3.part.mid", dead + "4.part", dead + "5.part", live,
                                   ".tonbrix-notes.part"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Entries(dir.Path()), kept);
}

// Writes bytes at path, making its folders.
void WriteInFolders(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  WriteFile(path, bytes);
}

// What stands where a name's folder would be, and where the part goes (or that it fails).
struct TSubfolderCase {
  const char* Name;
  std::function<void(const TTempDir&)> Plant;  // under out/, before the run
  const char* Written;                         // the name given, or nullptr when refused
};

void PrintTo(const TSubfolderCase& c, std::ostream* os) { *os << c.Name; }

class OutputSubfolders : public testing::TestWithParam<TSubfolderCase> {};

TEST_P(OutputSubfolders, AreMadeInsideAndNeverThroughALink) {
  const TSubfolderCase& c = GetParam();
  TTempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  c.Plant(dir);
  TFolderFixture fd(dir / "out");
  TOutputFolder folder(fd.Fd(), "out", false);
  if (c.Written == nullptr) {
    EXPECT_THROW(WriteOne(folder, "a/b/song.mid", "new"), EFCreateError);
  } else {
    EXPECT_EQ(WriteOne(folder, "a/b/song.mid", "new"), c.Written);
    EXPECT_EQ(ReadFile(fs::path(dir / "out") / c.Written), "new");
    EXPECT_EQ(folder.DisplayPath(c.Written), std::string("out/") + c.Written);
  }
  EXPECT_EQ(Entries(dir / "elsewhere"), std::vector<std::string>{}) << "written through a link";
}

INSTANTIATE_TEST_SUITE_P(
    Plants, OutputSubfolders,
    testing::ValuesIn(std::vector<TSubfolderCase>{
        {"Nothing", [](const TTempDir&) {}, "a/b/song.mid"},
        {"FoldersThere", [](const TTempDir& d) { fs::create_directories(d / "out/a/b"); },
         "a/b/song.mid"},
        {"AnOlderFile", [](const TTempDir& d) { WriteInFolders(d / "out/a/b/song.mid", "older"); },
         "a/b/song-2.mid"},
        {"ALinkAsTheFirstFolder",
         [](const TTempDir& d) { fs::create_directory_symlink(d / "elsewhere", d / "out/a"); },
         nullptr},
        {"ALinkAsAnInnerFolder",
         [](const TTempDir& d) {
           fs::create_directories(d / "out/a");
           fs::create_directory_symlink(d / "elsewhere", d / "out/a/b");
         },
         nullptr},
        {"AFileInTheWay", [](const TTempDir& d) { WriteFile(d / "out/a", "a file"); }, nullptr},
    }),
    [](const testing::TestParamInfo<TSubfolderCase>& info) { return info.param.Name; });

TEST(OutputFolder, NamesInSubfoldersAreNumberedAndFoundThere) {
  TTempDir dir;
  WriteInFolders(dir / "a/same.mid", "same bytes");
  TFolderFixture fd(dir.Path());
  TOutputFolder folder(fd.Fd(), "", false);
  EXPECT_EQ(WriteOne(folder, "a/song.mid", "1"), "a/song.mid");
  // One folder whatever the case of its name, as on the disks of Windows' families.
  EXPECT_EQ(WriteOne(folder, "A/song.mid", "2"), "a/song-2.mid");
  EXPECT_EQ(WriteOne(folder, "a/b/song.mid", "3"), "a/b/song.mid");
  EXPECT_EQ(ReadFile(dir / "a/song-2.mid"), "2");
  // A file of the same bytes is found in its folder; a look into a folder that is not there
  // makes none, and neither does a listing's reservation.
  const auto digest = [&dir] {
    int fd = ::open((dir / "a/same.mid").c_str(), O_RDONLY | O_CLOEXEC);
    std::string sha256 = TFolderContents::DigestOf(fd);
    ::close(fd);
    return sha256;
  };
  const auto holdsSame = [](int) { return true; };
  EXPECT_EQ(folder.FindSameBefore(10, "a/same.mid", "", digest, holdsSame), "a/same.mid");
  EXPECT_EQ(folder.FindSameBefore(10, "z/same.mid", "", digest, holdsSame), std::nullopt);
  EXPECT_EQ(folder.ReserveName("y/song.mid", ""), "y/song.mid");
  EXPECT_FALSE(fs::exists(dir / "z"));
  EXPECT_FALSE(fs::exists(dir / "y"));
  // The name found stands for its part: it is not given again.
  EXPECT_EQ(WriteOne(folder, "a/same.mid", "other"), "a/same-2.mid");
}

TEST(OutputFolder, ForceReplacesInSubfoldersOnlyWhatWasThereBefore) {
  TTempDir dir;
  WriteInFolders(dir / "a/song.mid", "older");
  TFolderFixture fd(dir.Path());
  TOutputFolder folder(fd.Fd(), "", true);
  EXPECT_EQ(WriteOne(folder, "a/song.mid", "first"), "a/song.mid");
  EXPECT_EQ(WriteOne(folder, "a/song.mid", "second"), "a/song-2.mid");
  EXPECT_EQ(ReadFile(dir / "a/song.mid"), "first");
}

TEST(OutputFolder, LeftoversInSubfoldersGoOnlyWhenTheRunRemovesThem) {
  TTempDir dir;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string left = ".tonbrix-" + std::to_string(gone) + "-1.part";
  WriteInFolders(dir / ("listed/" + left), "partial");
  WriteInFolders(dir / ("written/" + left), "partial");
  TFolderFixture fd(dir.Path());
  {
    // A listing changes nothing, in any folder.
    TOutputFolder folder(fd.Fd(), "", false);
    EXPECT_EQ(folder.ReserveName("listed/song.mid", ""), "listed/song.mid");
    EXPECT_EQ(folder.ReserveName("written/song.mid", ""), "written/song.mid");
  }
  EXPECT_TRUE(fs::exists(dir / ("listed/" + left)));
  TOutputFolder folder(fd.Fd(), "", false);
  folder.RemoveLeftovers();
  EXPECT_EQ(WriteOne(folder, "written/song.mid", "new"), "written/song.mid");
  EXPECT_FALSE(fs::exists(dir / ("written/" + left)));
}
