// SPDX-License-Identifier: MIT
#include "OutputFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "FolderContents.h"
#include "SafeFileName.h"
#include "Text.h"

namespace {

// Beyond this many numbered names for one base the folder is taken to be hostile. The
// numbering goes on per base, so the bound is only against a folder full of such names.
constexpr unsigned kMaxNumberedNames = 100000000;

// Errors by which a file system refuses a name itself (characters FAT does not take, a
// name too long for it), as opposed to refusing the folder or the device.
bool IsNameRefusal(int error) {
  return error == EINVAL || error == EILSEQ || error == ENAMETOOLONG;
}

// Errors by which a file system says it cannot do an operation at all (as opposed to
// refusing it for these names): the next way is then tried.
bool IsUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTTY;
}

// Errors by which linkat says the file system has no hard links (FAT and exFAT through FUSE
// say EPERM), or that a file cannot be linked from where it is.
bool IsLinkUnsupported(int error) {
  return IsUnsupported(error) || error == EPERM || error == EXDEV || error == EMLINK;
}

// Every temporary name of this process is new: the counter is shared by all folders.
std::atomic<unsigned> gTempCounter = 0;

constexpr std::string_view kTempPrefix = ".tonbrix-";
constexpr std::string_view kTempSuffix = ".part";

std::string NewTempName() {
  return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(++gTempCounter) + std::string(kTempSuffix);
}

// The process id in a temporary name of this program (".tonbrix-PID-N.part"), or 0.
pid_t TempNameOwner(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return 0;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dash && (name[i] < '0' || name[i] > '9')) return 0;
  }
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  return error == std::errc() && end == name.data() + dash ? pid : 0;
}

// The names of the run's temporary files and placeholders, by folder, so that a signal
// ending the run can remove them. Every step that makes, names or removes one holds the
// lock, so the removal sees each file either before it was made or after it was put away.
struct TTemporaries {
  std::mutex Mutex;
  std::set<std::pair<int, std::string>> Names;  // (folder, name)
};

TTemporaries& Temporaries() {
  static TTemporaries* temporaries = new TTemporaries;  // never destroyed: signals may come late
  return *temporaries;
}

// Signals reach the thread that removes the temporaries through this pipe: written by the
// handler (a write is safe there), read by the thread. Both are made with the run's first
// named temporary, so that a run that never has one (nameless files vanish by themselves)
// pays no thread for it.
int gSignalPipe[2] = {-1, -1};
std::atomic<bool> gCleanerRunning = false;

void OnEndingSignal(int signal) {
  if (gCleanerRunning) {
    const char number = static_cast<char>(signal);
    if (::write(gSignalPipe[1], &number, 1) == 1) return;
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Starts the thread that removes the temporaries when a signal ends the run, if it is not
// running yet; the temporaries' lock is held. Without it (no thread to be had) a signal ends
// the run as it would have, and the next run removes what is left.
void StartCleaner() {
  if (gCleanerRunning || ::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  try {
    std::thread([] {
      char number = 0;
      while (::read(gSignalPipe[0], &number, 1) != 1) {
      }
      RemoveRunTemporaries();
      ::signal(number, SIG_DFL);
      ::raise(number);
      ::_exit(128 + number);
    }).detach();
    gCleanerRunning = true;
  } catch (const std::system_error&) {
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
  }
}

// Notes a named temporary of the run (under the temporaries' lock, before it is made).
void AddTemporary(int dirFd, const std::string& name) {
  StartCleaner();
  Temporaries().Names.emplace(dirFd, name);
}

// The lower-case letter of a capital, for the alphabets people's file names use: Latin
// (ASCII, Latin-1, Latin Extended-A), Greek, Cyrillic and the full-width Latin letters of
// Japanese text; anything else stands for itself.
char32_t LowerLetter(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
      (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F) ||
      (c >= 0xFF21 && c <= 0xFF3A)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // Latin Extended-A pairs capitals and small letters one after the other, with a shift of
  // one place in the middle of the block.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) != 0 ? c + 1 : c;
  return c;
}

// A name folded as FAT, exFAT and NTFS compare names (see LowerLetter). Names are valid
// UTF-8 (SafeFileName); a sequence of four bytes is kept as it is.
std::string FoldCase(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (length == 4 || i + length > name.size()) {
      folded.append(name.substr(i, length));
      i += length;
      continue;
    }
    char32_t point = length == 1 ? c : length == 2 ? (c & 0x1F) : (c & 0x0F);
    for (std::size_t k = 1; k < length; ++k) {
      point = (point << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    }
    AppendUtf8(folded, LowerLetter(point));
    i += length;
  }
  return folded;
}

// Names no Windows file system takes: with one of its refused characters (its control
// characters are dropped from every name already), or a device's name (CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9), alone or before an extension, in any case.
bool WindowsRefuses(std::string_view name) {
  if (name.find_first_of("\"*/:<>?\\|") != std::string_view::npos) return true;
  std::string stem = FoldCase(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

constexpr unsigned long kFuseMagic = 0x65735546;

bool IsFuse(int dirFd) {
  struct statfs fs {};
  return ::fstatfs(dirFd, &fs) == 0 && fs.f_type == kFuseMagic;
}

// The file system a folder lies on, as far as writing into it is concerned.
struct TFileSystem {
  unsigned long Type = 0;  // statfs's magic number; 0 when it cannot be told
  std::string FuseType;    // for FUSE: the mount table's type ("fuse.fusefat", "fuseblk")
};

TFileSystem FileSystemOf(int dirFd) {
  TFileSystem fileSystem;
  struct statfs fs {};
  if (::fstatfs(dirFd, &fs) != 0) return fileSystem;
  fileSystem.Type = static_cast<unsigned long>(fs.f_type);
  struct stat self {};
  if (fileSystem.Type != kFuseMagic || ::fstat(dirFd, &self) != 0) return fileSystem;
  const std::string device =
      std::to_string(major(self.st_dev)) + ":" + std::to_string(minor(self.st_dev));
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, number;
    fields >> id >> parent >> number;
    std::size_t separator = line.find(" - ");
    if (number != device || separator == std::string::npos) continue;
    std::istringstream(line.substr(separator + 3)) >> fileSystem.FuseType;
    break;
  }
  return fileSystem;
}

// Whether the file system is of Windows' families, which refuse some characters in names:
// FAT, exFAT, NTFS and SMB shares by the kernel's drivers, and through FUSE (fusefat, and
// the block-device file systems: ntfs-3g, exfat-fuse).
bool IsWindowsFileSystem(const TFileSystem& fileSystem) {
  switch (fileSystem.Type) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
      return true;
    default:
      break;
  }
  const std::string& type = fileSystem.FuseType;
  return type == "fuseblk" || type.find("fat") != std::string::npos ||
         type.find("ntfs") != std::string::npos;
}

std::int64_t Nanoseconds(const struct statx_timestamp& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Copies all of from (read from its start) to to.
int CopyAll(int from, int to) {
  char buffer[64 * 1024];
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    offset += got;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

// Marks fd's file as in use by this run, for as long as fd stays open: a read lock on the
// open file description. Other runs (and readers of mail) are seen through such locks.
void HoldInUse(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

// True when the regular file name of dirFd (the inode of info) is held open with a lock by
// another open file description: a running tonbrix-extract that wrote it, or a reader.
bool InUse(int dirFd, const char* name, const struct stat& info) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat opened {};
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  bool inUse = ::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev ||
               opened.st_ino != info.st_ino || ::fcntl(fd, F_OFD_GETLK, &lock) != 0 ||
               lock.l_type != F_UNLCK;
  ::close(fd);
  return inUse;
}

// How far the clocks of FAT, exFAT and FUSE file systems may lag: their times move in whole
// seconds or two.
constexpr std::int64_t kCoarseClock = 2'000'000'000;

// The old file of a name that a run is about to replace, locked against every other run
// replacing it (an exclusive flock, taken by replacers only) and checked, under that lock, to
// be still that name's file (by inode), and not held by anyone (a run still writing it, a
// reader). Held() is false when any of that fails: the name is then taken.
class TReplaceLock {
 public:
  TReplaceLock(int dirFd, const std::string& name, const struct stat& old) {
    FFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (FFd < 0) return;
    struct stat opened {};
    struct stat now {};
    FHeld = ::fstat(FFd, &opened) == 0 && opened.st_dev == old.st_dev &&
            opened.st_ino == old.st_ino && ::flock(FFd, LOCK_EX | LOCK_NB) == 0 &&
            !InUse(dirFd, name.c_str(), old) &&
            ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == old.st_dev && now.st_ino == old.st_ino;
  }
  ~TReplaceLock() {
    if (FFd >= 0) ::close(FFd);
  }
  TReplaceLock(const TReplaceLock&) = delete;
  TReplaceLock& operator=(const TReplaceLock&) = delete;
  bool Held() const { return FHeld; }
  // Lets go of the old file before it is removed (see RemoveRunTemporaries: through FUSE, a
  // file removed while open is renamed to a hidden name, and fusefat's renames do damage).
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
  bool FHeld = false;
};

}  // namespace

// An exclusive lock on a folder of the output, between the runs that replace files in it.
class TFolderLock {
 public:
  // Without take, or where the folder takes no lock (the runs then go on as without it),
  // holds nothing.
  TFolderLock(int dirFd, bool take) {
    if (!take) return;
    int done = 0;
    while ((done = ::flock(dirFd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (done == 0) FFd = dirFd;
  }
  ~TFolderLock() { Release(); }
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;
  void Release() {
    if (FFd >= 0) ::flock(FFd, LOCK_UN);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

void EndCleanlyOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // One ignored on the way in (nohup's SIGHUP, a background job's SIGINT) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

void RemoveRunTemporaries() {
  TTemporaries& temporaries = Temporaries();
  temporaries.Mutex.lock();  // kept: nothing more is made or named after this
  if (temporaries.Names.empty()) return;
  std::set<int> folders;
  bool fuse = false;
  for (const auto& [folder, name] : temporaries.Names) {
    if (folders.insert(folder).second) fuse = fuse || IsFuse(folder);
  }
  if (!fuse) {
    for (const auto& [folder, name] : temporaries.Names) ::unlinkat(folder, name.c_str(), 0);
    temporaries.Names.clear();
    return;
  }
  // A FUSE file system keeps a file removed while it is open (or still being written by
  // another thread) under a hidden name of its own, and fusefat never removes that one. So
  // the files are removed once this process has ended and closed them all, by a child that
  // holds nothing else open and waits for its parent to go.
  const pid_t parent = ::getpid();
  if (::fork() != 0)
    return;  // the parent ends now; without a child, leftovers are for the next run
  unsigned first = 3;
  for (int folder : folders) {
    if (folder > static_cast<int>(first))
      ::close_range(first, static_cast<unsigned>(folder) - 1, 0);
    if (folder >= static_cast<int>(first)) first = static_cast<unsigned>(folder) + 1;
  }
  ::close_range(first, ~0U, 0);
  struct timespec pause {
    0, 10 * 1000 * 1000
  };
  for (int waited = 0; ::getppid() == parent && waited < 1000; ++waited)
    ::nanosleep(&pause, nullptr);
  // The closes reach the file system as requests of their own, a moment after the exit.
  for (int i = 0; i < 5; ++i) ::nanosleep(&pause, nullptr);
  for (const auto& [folder, name] : temporaries.Names) ::unlinkat(folder, name.c_str(), 0);
  ::_exit(0);
}

TNewFile::~TNewFile() {
  if (!FCommitted && !FTempName.empty()) {
    std::lock_guard lock(Temporaries().Mutex);
    // Closed before it is removed: see RemoveRunTemporaries.
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
    ::unlinkat(FDirFd, FTempName.c_str(), 0);
    Temporaries().Names.erase({FDirFd, FTempName});
  }
  if (FFd >= 0) ::close(FFd);
}

std::unique_ptr<TFileStream> TNewFile::OpenStream(const AnsiString& displayName) const {
  int fd = ::fcntl(FFd, F_DUPFD_CLOEXEC, 0);
  // At the limit of open files, the committed files held only as marks make room.
  while (fd < 0 && (errno == EMFILE || errno == ENFILE) && FFolder.LetGoOfHeld()) {
    fd = ::fcntl(FFd, F_DUPFD_CLOEXEC, 0);
  }
  if (fd < 0) throw EFCreateError(displayName, errno);
  return std::make_unique<TFileStream>(fd, displayName, true, true);
}

void TNewFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::pwrite(FFd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw EWriteError(wrote < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
}

std::uint64_t TNewFile::Size(const AnsiString& displayName) const {
  struct stat info {};
  if (::fstat(FFd, &info) != 0) throw EReadError(displayName, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

void TNewFile::ReadAt(std::uint64_t offset, char* out, std::size_t size,
                      const AnsiString& displayName) const {
  while (size > 0) {
    const ssize_t got = ::pread(FFd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw EReadError(displayName, got < 0 ? errno : EIO);
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

std::size_t OpenFilesLimit() noexcept {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  return files.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                         : static_cast<std::size_t>(files.rlim_cur);
}

TOutputFolder::TOutputFolder(int dirFd, std::string displayDir, bool force)
    : FDirFd(dirFd), FDisplayDir(std::move(displayDir)), FForce(force) {
  const auto limit = static_cast<rlim_t>(OpenFilesLimit());
  // Half the limit: the rest is for the mails, the parts being written and the libraries.
  // Under a low limit, what a run needs comes first.
  constexpr rlim_t kKept = 2 * kMinOpenFiles;
  FMaxHeld = static_cast<std::size_t>(std::min<rlim_t>(limit >= 4 * kKept ? limit / 2
                                                       : limit > kKept    ? (limit - kKept) / 2
                                                                          : 0,
                                                       65536));
  const TFileSystem fileSystem = FileSystemOf(FDirFd);
  FRefusesWindowsNames = IsWindowsFileSystem(fileSystem);
  FCoarseClock = FRefusesWindowsNames || fileSystem.Type == kFuseMagic;
  // fusefat damages its directories (and files beside them) when it renames files with long
  // names in FAT16 folders: there every file is copied into place instead.
  FCopyIntoPlace = fileSystem.FuseType == "fuse.fusefat";
  if (!FForce) return;
  // The start of the run on the folder's own clock: the birth of a file made now. Where
  // no file can be made, the system clock stands in (the run will write nothing anyway).
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  FStartBirth = FStartChange = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  FHasBirthTime = true;
  try {
    std::unique_ptr<TNewFile> probe = Create(AnsiString("."));
    struct statx info {};
    if (::statx(probe->FFd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &info) == 0) {
      FHasBirthTime = (info.stx_mask & STATX_BTIME) != 0;
      FStartBirth = Nanoseconds(info.stx_btime);
      FStartChange = Nanoseconds(info.stx_ctime);
    }
  } catch (const EFCreateError&) {
  }
  // The names present now. File times on FAT, exFAT and through FUSE move in whole seconds
  // or two: a file another run makes in the start's second looks as old as the start, but
  // its name was not here.
  int listFd = ::openat(FDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
    while (dirent* entry = ::readdir(dir)) FPresentAtStart.insert(FoldCase(entry->d_name));
    ::closedir(dir);
  } else if (listFd >= 0) {
    ::close(listFd);
  }
}

bool MayBeTheFolders(int error) noexcept {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
    case ENOENT:
    case ENOTCONN:
    case ESTALE:
    case ENODEV:
    case ENXIO:
      return true;
    default:
      return false;
  }
}

bool TOutputFolder::TakesFiles(int& error) {
  try {
    // Where new files are first written elsewhere (see Create), the folder itself is tried.
    std::unique_ptr<TNewFile> probe =
        FCopyIntoPlace ? CreateNamed(AnsiString(".")) : Create(AnsiString("."));
    probe->WriteAt(0, "x");
    return true;
  } catch (const Exception& failure) {
    error = failure.OsError() != 0 ? failure.OsError() : EIO;
    return false;
  }
}

void TOutputFolder::ProtectInput(const struct stat& info) {
  FInputs.emplace(info.st_dev, info.st_ino);
}

std::unique_ptr<TNewFile> TOutputFolder::Create(const AnsiString& intendedName) {
  if (FCopyIntoPlace) {
    // Copied into place anyway: written first where no name is needed, on the system's
    // own disk, so that the stick's folder sees nothing but the finished file's creation.
    const char* local = std::getenv("TMPDIR");
    for (const char* folder : {local != nullptr && *local != '\0' ? local : "/tmp", "/dev/shm"}) {
      int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<TNewFile>(new TNewFile(*this, FDirFd, fd, {}));
    }
    return CreateNamed(intendedName);
  }
  while (FTmpFileWorks) {
    int fd = ::openat(FDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      HoldInUse(fd);
      return std::unique_ptr<TNewFile>(new TNewFile(*this, FDirFd, fd, {}));
    }
    int error = errno;
    if ((error == EMFILE || error == ENFILE) && LetGoOfHeld()) continue;
    // File systems without nameless files say so in several ways.
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOSYS) {
      throw EFCreateError(intendedName, error);
    }
    FTmpFileWorks = false;
  }
  return CreateNamed(intendedName);
}

std::unique_ptr<TNewFile> TOutputFolder::CreateNamed(const AnsiString& intendedName) {
  for (;;) {
    std::string name = NewTempName();
    int fd = -1;
    {
      std::lock_guard lock(Temporaries().Mutex);
      StartCleaner();  // before the file is made: a signal must find it registered
      fd = ::openat(FDirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) AddTemporary(FDirFd, name);
    }
    if (fd >= 0) {
      HoldInUse(fd);
      return std::unique_ptr<TNewFile>(new TNewFile(*this, FDirFd, fd, name));
    }
    int error = errno;
    if ((error == EMFILE || error == ENFILE) && LetGoOfHeld()) continue;
    if (error != EEXIST) throw EFCreateError(intendedName, error);
  }
}

bool TOutputFolder::RefusedUpFront(const AnsiString& name) const {
  return FTaken.count(FoldCase(name)) != 0 || RefusedHere(name);
}

bool TOutputFolder::RefusedHere(const AnsiString& name) const {
  // fusefat writes names of ASCII letters only.
  if (FCopyIntoPlace &&
      std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
    return true;
  }
  return FRefusesWindowsNames && WindowsRefuses(name);
}

namespace {

// The names a part may take, in order: its own, the mail's, and a last one that every file
// system takes, so that a part is never lost to a name.
constexpr const char* kLastResortName = "attachment.mid";

}  // namespace

AnsiString TOutputFolder::Commit(TNewFile& file, const AnsiString& base,
                                 const AnsiString& fallback) {
  if (auto [folder, leaf] = Within(base, true); folder != this) {
    folder->TakeOver(file);
    return folder->FPath + folder->Commit(file, leaf, fallback);
  }
  const AnsiString lastResort(kLastResortName);
  const AnsiString* tried = nullptr;
  for (const AnsiString* name : {&base, &fallback, &lastResort}) {
    if (name->empty() || (tried != nullptr && *name == *tried)) continue;
    tried = name;
    unsigned& next = FNextNumber[*name];
    if (next == 0) next = 1;
    bool refused = false;
    for (; next <= kMaxNumberedNames && !refused; ++next) {
      AnsiString candidate = next == 1 ? *name : NumberedFileName(*name, next);
      if (FTaken.count(FoldCase(candidate)) != 0) continue;
      TPlaceResult result = RefusedHere(candidate) ? TPlaceResult::Refused : Place(file, candidate);
      if (result == TPlaceResult::Placed) {
        FTaken.insert(FoldCase(candidate));
        ++next;
        file.FCommitted = true;
        if (file.FModified) {
          // The file's date is what it tells, not the run's: a failure leaves today's.
          const struct timespec times[2] = {{0, UTIME_OMIT},
                                            {static_cast<time_t>(*file.FModified), 0}};
          ::futimens(file.FFd, times);
        }
        Hold(file);
        return candidate;
      }
      // The same name with a number is refused alike: go on with the fallback.
      if (result == TPlaceResult::Refused) refused = true;
    }
    if (refused) {
      --next;
      continue;
    }
    throw EFCreateError(*name, EEXIST);
  }
  throw EFCreateError(base, EINVAL);
}

namespace {

// Whether the open file fd holds exactly the size bytes of file.
bool SameBytes(int fd, const TNewFile& file, std::uint64_t size, const AnsiString& name) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  std::string mine(kStep, '\0');
  std::string theirs(kStep, '\0');
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kStep));
    file.ReadAt(at, mine.data(), step, name);
    std::size_t got = 0;
    while (got < step) {
      const ssize_t n = ::pread(fd, theirs.data() + got, step - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(mine.data(), theirs.data(), step) != 0) return false;
    at += step;
  }
  return true;
}

}  // namespace

std::optional<AnsiString> TOutputFolder::FindSameBefore(const TNewFile& file, std::uint64_t size,
                                                        const AnsiString& base,
                                                        const AnsiString& fallback) {
  return FindSameBefore(
      size, base, fallback, [&file] { return TFolderContents::DigestOf(file.FFd); },
      [&file, size, &base](int fd) { return SameBytes(fd, file, size, base); });
}

std::optional<AnsiString> TOutputFolder::FindSameBefore(
    std::uint64_t size, const AnsiString& base, const AnsiString& fallback,
    const std::function<std::string()>& digest, const std::function<bool(int fd)>& holdsSame) {
  if (auto [folder, leaf] = Within(base, false); folder != this) {
    auto found = folder->FindSameBefore(size, leaf, fallback, digest, holdsSame);
    if (found) return folder->FPath + *found;
    return std::nullopt;
  }
  if (FDirFd < 0) return std::nullopt;  // no folder yet: nothing is there
  const AnsiString& name = base.empty() || RefusedHere(base) ? fallback : base;
  if (name.empty()) return std::nullopt;
  // Files are opened here: never while another run removes one (see Place).
  TFolderLock folderLock(FDirFd, FCopyIntoPlace);
  // The names Commit would try, in its order, up to the one it would take: the first free
  // name, or with Force the first file it may replace. Each name is looked at once in a run
  // (a folder of thousands of song-N.mid costs each part a look-up, not a walk), and a file
  // is read only when a part of its size comes, once.
  TChain& chain = FChains[name];
  while (!chain.Ended && chain.Looked < kMaxNumberedNames) {
    const unsigned number = ++chain.Looked;
    const AnsiString candidate = number == 1 ? name : NumberedFileName(name, number);
    if (FTaken.count(FoldCase(candidate)) != 0) continue;
    struct stat seen {};
    if (::fstatat(FDirFd, candidate.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      chain.Ended = true;
      break;
    }
    if (S_ISREG(seen.st_mode)) {
      chain.BySize[static_cast<std::uint64_t>(seen.st_size)].push_back({number, std::string()});
    }
    // Commit would replace this one: the look goes on past it only for a later part.
    if (FForce && Replaceable(candidate, seen)) break;
  }
  auto sameSize = chain.BySize.find(size);
  if (sameSize == chain.BySize.end()) return std::nullopt;
  std::string mine;
  for (auto& [number, theirs] : sameSize->second) {
    const AnsiString candidate = number == 1 ? name : NumberedFileName(name, number);
    if (FTaken.count(FoldCase(candidate)) != 0) continue;
    // Only a regular file is opened (a device's driver may act on an open), without
    // following a link or waiting on a FIFO, and judged by what was opened.
    int fd = ::openat(FDirFd, candidate.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                static_cast<std::uint64_t>(info.st_size) == size &&
                FRoot->FInputs.count({info.st_dev, info.st_ino}) == 0;
    if (same) {
      if (theirs.empty()) theirs = TFolderContents::DigestOf(fd);
      if (mine.empty()) mine = digest();
      // Digests that agree are confirmed by the bytes.
      same = theirs == mine && holdsSame(fd);
    }
    ::close(fd);
    if (same) {
      // The file stands for the part now: no later part of the run may replace it.
      FTaken.insert(FoldCase(candidate));
      return candidate;
    }
  }
  return std::nullopt;
}

void TOutputFolder::Keep(const AnsiString& name) {
  auto [folder, leaf] = Within(name, false);
  folder->FTaken.insert(FoldCase(leaf));
}

AnsiString TOutputFolder::ReserveName(const AnsiString& base, const AnsiString& fallback) {
  if (auto [folder, leaf] = Within(base, false); folder != this) {
    return folder->FPath + folder->ReserveName(leaf, fallback);
  }
  // Files are opened here to tell whether Commit would replace them (see Place).
  TFolderLock folderLock(FDirFd, FCopyIntoPlace && FForce);
  const AnsiString lastResort(kLastResortName);
  for (const AnsiString* name : {&base, &fallback, &lastResort}) {
    if (name->empty()) continue;
    // Names refused up front go to the next name here as in Commit; other refusals only a
    // write can show (see the manual).
    if (RefusedHere(*name)) continue;
    unsigned& next = FNextNumber[*name];
    if (next == 0) next = 1;
    for (; next <= kMaxNumberedNames; ++next) {
      AnsiString candidate = next == 1 ? *name : NumberedFileName(*name, next);
      if (FTaken.count(FoldCase(candidate)) != 0) continue;
      struct stat info {};
      if (::fstatat(FDirFd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          (FForce && Replaceable(candidate, info))) {
        FTaken.insert(FoldCase(candidate));
        ++next;
        return candidate;
      }
    }
  }
  return base;
}

void TOutputFolder::RemoveLeftovers() {
  if (FRoot == this) FRemovesLeftovers = true;
  int listFd = ::openat(FDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    pid_t owner = TempNameOwner(entry->d_name);
    // Only a process that is gone leaves a file behind; a live one (this run, another run)
    // is still using its files.
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    struct stat info {};
    // A process of another system (a shared folder) is not seen by kill(): a file still
    // held open with a lock is in use, whoever holds it.
    if (::fstatat(FDirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || InUse(FDirFd, name.c_str(), info)) {
      continue;
    }
    ::unlinkat(FDirFd, name.c_str(), 0);
  }
}

std::string TOutputFolder::DisplayPath(const AnsiString& name) const {
  if (FDisplayDir.empty()) return name;
  std::string path = FDisplayDir;
  if (path.back() != '/') path += '/';
  return path + name;
}

TOutputFolder::TPlaceResult TOutputFolder::Place(TNewFile& file, const AnsiString& candidate) {
  if (!FForce)
    return FCopyIntoPlace ? CopyIntoPlace(file, candidate) : LinkNoReplace(file, candidate);
  struct stat info {};
  if (::fstatat(FDirFd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return FCopyIntoPlace ? CopyIntoPlace(file, candidate) : LinkNoReplace(file, candidate);
    }
    if (IsNameRefusal(errno)) return TPlaceResult::Refused;
    throw EFCreateError(candidate, errno);
  }
  // On fusefat a file cannot stay open, and so locked, while it is removed: through FUSE a
  // file removed while open is renamed to a hidden name (see TReplaceLock::Close). There the
  // runs replacing files in a folder take turns on the folder's lock, from the look at the
  // old file to the new file's creation, and open the folder's files only under it: another
  // run replacing the same name then finds this run's new file, in use, and never removes
  // it, and no file is removed while a run has it open.
  TFolderLock folderLock(FDirFd, FCopyIntoPlace);
  if (!Replaceable(candidate, info)) return TPlaceResult::Taken;
  // As "cp -f": the folder's permissions decide, not the file's own (a read-only file is
  // replaced by a new one, never written into).
  if (FCopyIntoPlace) {
    // No rename here (see FCopyIntoPlace): the old file goes first, as with "cp -f".
    TReplaceLock old(FDirFd, candidate, info);
    if (!old.Held()) return TPlaceResult::Taken;
    old.Close();
    if (::unlinkat(FDirFd, candidate.c_str(), 0) != 0 && errno != ENOENT) {
      if (errno == EPERM || errno == EACCES || errno == EBUSY) return TPlaceResult::Taken;
      throw EFCreateError(candidate, errno);
    }
    return CopyIntoPlace(file, candidate, &folderLock);
  }
  return Replace(file, candidate, info);
}

TOutputFolder::TPlaceResult TOutputFolder::CopyIntoPlace(TNewFile& file,
                                                         const AnsiString& candidate,
                                                         TFolderLock* folderLock) {
  std::unique_lock lock(Temporaries().Mutex);
  TPlaceResult otherwise = TPlaceResult::Taken;
  int to = CreateExclusively(candidate, otherwise);
  if (folderLock != nullptr) folderLock->Release();  // the name is held in use from here
  if (to < 0) return otherwise;
  // The copy goes on without the lock, so that a signal is not kept waiting for it.
  lock.unlock();
  int error = 0;
  if (file.FTempName.empty()) {
    error = CopyAll(file.FFd, to);  // a nameless file on the system's disk (see Create)
  } else {
    // fusefat reads back what was just written only through a descriptor opened after the
    // writing one was closed (before, it gives zeros).
    ::close(file.FFd);
    file.FFd = -1;
    int from = ::openat(FDirFd, file.FTempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    error = from < 0 ? errno : CopyAll(from, to);
    if (from >= 0) ::close(from);
  }
  lock.lock();
  Temporaries().Names.erase({FDirFd, candidate});
  if (error != 0) {
    ::close(to);
    ::unlinkat(FDirFd, candidate.c_str(), 0);
    throw EFCreateError(candidate, error);
  }
  if (!file.FTempName.empty()) {
    ::unlinkat(FDirFd, file.FTempName.c_str(), 0);
    Temporaries().Names.erase({FDirFd, file.FTempName});
    file.FTempName.clear();
  }
  if (file.FFd >= 0) ::close(file.FFd);
  file.FFd = to;
  return TPlaceResult::Placed;
}

bool TOutputFolder::Replaceable(const AnsiString& candidate, const struct stat& info) const {
  if (!S_ISREG(info.st_mode) || FRoot->FInputs.count({info.st_dev, info.st_ino}) != 0) return false;
  // In a folder with the sticky bit (/tmp, a shared drop folder) only the file's owner, the
  // folder's owner and root may remove or replace a file: another's file keeps its name.
  struct stat folder {};
  const uid_t user = ::geteuid();
  if (user != 0 && ::fstat(FDirFd, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
      user != info.st_uid && user != folder.st_uid) {
    return false;
  }
  struct statx times {};
  if (::statx(FDirFd, candidate.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &times) !=
      0) {
    return false;
  }
  // Born after the start's tick: made during the run. File times move in ticks of a few
  // milliseconds, so a file born in the start's own tick counts as older: a run started
  // right after another one replaces its files, as it should. Another run still going on
  // holds its files locked, whenever they were made: those stay its output.
  const bool birth = FHasBirthTime && (times.stx_mask & STATX_BTIME) != 0;
  const std::int64_t born = birth ? Nanoseconds(times.stx_btime) : Nanoseconds(times.stx_ctime);
  const std::int64_t start = birth ? FStartBirth : FStartChange;
  // On a coarse clock a file of the start's last ticks may be another run's, made after the
  // start and let go when that run ended: only a file older than the clock's lag counts as
  // there before. (Which file a name held cannot tell instead: through FUSE an unchanged
  // file may come back under another inode number.)
  const bool before = born + (FCoarseClock ? kCoarseClock : 0) <= start;
  return before && FPresentAtStart.count(FoldCase(candidate)) != 0 &&
         !InUse(FDirFd, candidate.c_str(), info);
}

void TOutputFolder::Hold(TNewFile& file) {
  if (FRoot != this) return FRoot->Hold(file);
  // Each written file stays open, and so marked in use, until the run ends; past the
  // share of the limit of open files kept for them the oldest are let go.
  std::lock_guard lock(FHeldMutex);
  if (FMaxHeld == 0) return;  // file.FFd closes with the file
  if (FHeld.size() >= FMaxHeld) {
    ::close(FHeld.front());
    FHeld.pop_front();
  }
  FHeld.push_back(file.FFd);
  file.FFd = -1;
}

bool TOutputFolder::LetGoOfHeld() {
  if (FRoot != this) return FRoot->LetGoOfHeld();
  std::lock_guard lock(FHeldMutex);
  if (FHeld.empty()) return false;
  // Half of them, the oldest: enough room for a while, and most marks stay.
  std::size_t count = (FHeld.size() + 1) / 2;
  for (std::size_t i = 0; i < count; ++i) {
    ::close(FHeld.front());
    FHeld.pop_front();
  }
  FMaxHeld = FHeld.size();
  return true;
}

TOutputFolder::~TOutputFolder() {
  for (int fd : FHeld) ::close(fd);
  if (FOwnsFd && FDirFd >= 0) ::close(FDirFd);
}

namespace {

// A folder's name as a file system of Windows' families takes it: what it refuses becomes
// "_" (a folder has no fallback name to go to).
std::string WindowsSafe(std::string step) {
  for (char& c : step) {
    if (std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  if (WindowsRefuses(step)) step.insert(0, "_");
  return step;
}

}  // namespace

TOutputFolder::TOutputFolder(TOutputFolder& root, const std::string& path)
    : FDirFd(-1),
      FDisplayDir(root.DisplayPath(path)),
      FForce(root.FForce),
      FHasBirthTime(root.FHasBirthTime),
      FStartBirth(root.FStartBirth),
      FStartChange(root.FStartChange),
      FMaxHeld(0),
      FRoot(&root),
      FPath(path),
      FRefusesWindowsNames(root.FRefusesWindowsNames),
      FCopyIntoPlace(root.FCopyIntoPlace),
      FCoarseClock(root.FCoarseClock),
      FTmpFileWorks(root.FTmpFileWorks.load()),
      FNoReplaceWorks(root.FNoReplaceWorks.load()) {}

void TOutputFolder::Opened(int dirFd) {
  FDirFd = dirFd;
  FOwnsFd = true;
  FOpenAt = FRoot->FOpenSubfolders.insert(FRoot->FOpenSubfolders.begin(), this);
  if (FEntered) return;
  FEntered = true;
  // Only where the run was asked to: a listing leaves everything as it is.
  if (FRoot->FRemovesLeftovers) RemoveLeftovers();
  if (!FForce) return;
  // The files that were here before the run. The folder is first entered during the run,
  // perhaps after files were written into it under another spelling of its name (two names
  // that one disk takes for one): a file counts as there before only when its clock says so
  // by more than such a disk's clock may lag.
  int listFd = ::openat(FDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
    while (dirent* entry = ::readdir(dir)) {
      struct statx times {};
      if (::statx(FDirFd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &times) !=
          0) {
        continue;
      }
      const bool birth = FHasBirthTime && (times.stx_mask & STATX_BTIME) != 0;
      const std::int64_t lag = FCoarseClock ? kCoarseClock : 0;
      const bool before = birth ? Nanoseconds(times.stx_btime) + lag <= FStartBirth
                                : Nanoseconds(times.stx_ctime) + lag <= FStartChange;
      if (before) FPresentAtStart.insert(FoldCase(entry->d_name));
    }
    ::closedir(dir);
  } else if (listFd >= 0) {
    ::close(listFd);
  }
}

int TOutputFolder::OpenSubfolder(const std::string& path, bool create) {
  if (FDirFd < 0) return -1;
  int at = FDirFd;
  const auto fail = [&](std::size_t end, int error) {
    if (at != FDirFd) ::close(at);
    throw EFCreateError(DisplayPath(path.substr(0, end)), error);
  };
  for (std::size_t from = 0; from < path.size();) {
    std::size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(from, end - from);
    if (create && ::mkdirat(at, step.c_str(), 0777) != 0 && errno != EEXIST) fail(end, errno);
    // A link is never followed (it could lead out of the output folder), whatever it
    // points at; a file in the way is no folder.
    int next = ::openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // At the limit of open files, the committed files held only as marks make room.
    while (next < 0 && (errno == EMFILE || errno == ENFILE) && LetGoOfHeld()) {
      next = ::openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int error = errno;
      if (!create && error == ENOENT) {
        if (at != FDirFd) ::close(at);
        return -1;
      }
      fail(end, error == ELOOP ? ENOTDIR : error);
    }
    if (at != FDirFd) ::close(at);
    at = next;
    from = end + 1;
  }
  // Files are moved into it from the output folder, and a mount point would refuse them.
  struct stat inside {
  }, outside{};
  if (::fstat(at, &inside) != 0 || ::fstat(FDirFd, &outside) != 0 ||
      inside.st_dev != outside.st_dev) {
    fail(path.size(), EXDEV);
  }
  return at;
}

std::pair<TOutputFolder*, AnsiString> TOutputFolder::Within(const AnsiString& name, bool create) {
  const std::size_t slash = name.rfind('/');
  if (slash == AnsiString::npos || FRoot != this) return {this, name};
  std::string path = name.substr(0, slash);
  if (FCopyIntoPlace) {
    // fusefat makes no name with letters beyond ASCII: each such letter becomes "_".
    std::string ascii;
    for (char c : path) {
      if ((c & 0x80) == 0)
        ascii += c;
      else if ((c & 0xC0) != 0x80)
        ascii += '_';
    }
    path = ascii;
  }
  if (FRefusesWindowsNames) {
    std::string safe;
    for (std::size_t from = 0; from <= path.size();) {
      std::size_t end = std::min(path.find('/', from), path.size());
      safe += (from == 0 ? "" : "/") + WindowsSafe(path.substr(from, end - from));
      from = end + 1;
    }
    path = safe;
  }
  std::unique_ptr<TOutputFolder>& folder = FSubfolders[FoldCase(path)];
  if (!folder) folder.reset(new TOutputFolder(*this, path + "/"));
  if (folder->FDirFd >= 0) {
    FOpenSubfolders.splice(FOpenSubfolders.begin(), FOpenSubfolders, folder->FOpenAt);
  } else if (int fd = OpenSubfolder(path, create); fd >= 0) {
    // A run may lead into thousands of folders (a date's, a sender's): only the latest few
    // stay open, the others are opened again when a name leads there. None is in use
    // between calls: a file moved into one is placed before Commit returns.
    // Few under a low limit of open files: the run's own budget does not count them.
    static const std::size_t kOpenSubfolders =
        std::clamp<std::size_t>(OpenFilesLimit() / 64, 1, 16);
    if (FOpenSubfolders.size() >= kOpenSubfolders) {
      TOutputFolder* oldest = FOpenSubfolders.back();
      FOpenSubfolders.pop_back();
      ::close(oldest->FDirFd);
      oldest->FDirFd = -1;
      oldest->FOwnsFd = false;
    }
    folder->Opened(fd);
  }
  return {folder.get(), name.substr(slash + 1)};
}

void TOutputFolder::TakeOver(TNewFile& file) {
  if (file.FDirFd == FDirFd) return;
  if (!file.FTempName.empty()) {
    // The hidden name moves along; on the same disk (see OpenSubfolder) this is a rename.
    std::lock_guard lock(Temporaries().Mutex);
    if (::renameat2(file.FDirFd, file.FTempName.c_str(), FDirFd, file.FTempName.c_str(),
                    RENAME_NOREPLACE) != 0 &&
        (errno != EINVAL ||
         ::renameat(file.FDirFd, file.FTempName.c_str(), FDirFd, file.FTempName.c_str()) != 0)) {
      throw EFCreateError(FDisplayDir, errno);
    }
    Temporaries().Names.erase({file.FDirFd, file.FTempName});
    AddTemporary(FDirFd, file.FTempName);
  }
  file.FDirFd = FDirFd;
}

TOutputFolder::TPlaceResult TOutputFolder::LinkNoReplace(TNewFile& file,
                                                         const AnsiString& candidate) {
  if (file.FTempName.empty()) {
    std::string self = "/proc/self/fd/" + std::to_string(file.FFd);
    if (::linkat(AT_FDCWD, self.c_str(), FDirFd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return TPlaceResult::Placed;
    }
    int error = errno;
    if (error == EEXIST) return TPlaceResult::Taken;
    if (IsNameRefusal(error)) return TPlaceResult::Refused;
    if (error != ENOENT && error != EACCES && !IsLinkUnsupported(error)) {
      throw EFCreateError(candidate, error);
    }
    // No /proc, or no right to link from it: give the file a name the long way.
    NameTemporarily(file);
  }
  if (!FNoReplaceWorks) return PlaceOverPlaceholder(file, candidate);
  std::unique_lock lock(Temporaries().Mutex);
  if (::renameat2(FDirFd, file.FTempName.c_str(), FDirFd, candidate.c_str(), RENAME_NOREPLACE) ==
      0) {
    Temporaries().Names.erase({FDirFd, file.FTempName});
    file.FTempName.clear();
    return TPlaceResult::Placed;
  }
  int error = errno;
  if (IsUnsupported(error)) {
    // Either the name is refused or the file system knows no RENAME_NOREPLACE; a hard link
    // tells which, and never replaces either.
    if (::linkat(FDirFd, file.FTempName.c_str(), FDirFd, candidate.c_str(), 0) == 0) {
      ::unlinkat(FDirFd, file.FTempName.c_str(), 0);
      Temporaries().Names.erase({FDirFd, file.FTempName});
      file.FTempName.clear();
      return TPlaceResult::Placed;
    }
    error = errno;
    // Neither (FAT, exFAT, NTFS through FUSE; some network shares): a placeholder tells.
    if (IsLinkUnsupported(error) && error != EINVAL) {
      lock.unlock();
      return PlaceOverPlaceholder(file, candidate);
    }
  }
  if (error == EEXIST) return TPlaceResult::Taken;
  if (IsNameRefusal(error)) return TPlaceResult::Refused;
  throw EFCreateError(candidate, error);
}

int TOutputFolder::CreateExclusively(const AnsiString& candidate, TPlaceResult& otherwise) {
  // Made exclusively, so it is ours: nothing that was there is ever replaced.
  StartCleaner();
  int fd =
      ::openat(FDirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int error = errno;
    otherwise = TPlaceResult::Taken;
    if (error == EEXIST) return -1;
    // What the folder and the file system allow was shown by the temporary file made for
    // the part: a refusal now is of the name (fusefat says EPERM, exfat-fuse ENOENT).
    struct stat folder {};
    bool folderThere = ::fstat(FDirFd, &folder) == 0 && folder.st_nlink > 0;
    otherwise = TPlaceResult::Refused;
    if (IsNameRefusal(error) || (folderThere && (error == EPERM || error == ENOENT))) return -1;
    throw EFCreateError(candidate, error);
  }
  // Held open (for reading too: a read lock needs it) and marked in use until it is whole:
  // another run with -f takes it for a file of a run still going on, never for one to
  // replace. Until then it is the run's to remove, should a signal end the run.
  HoldInUse(fd);
  AddTemporary(FDirFd, candidate);
  return fd;
}

TOutputFolder::TPlaceResult TOutputFolder::PlaceOverPlaceholder(TNewFile& file,
                                                                const AnsiString& candidate) {
  std::lock_guard lock(Temporaries().Mutex);
  TPlaceResult otherwise = TPlaceResult::Taken;
  int placeholder = CreateExclusively(candidate, otherwise);
  if (placeholder < 0) return otherwise;
  struct stat own {};
  ::fstat(placeholder, &own);
  FNoReplaceWorks = false;  // the name was taken, so the link before failed for want of links
  if (::renameat(FDirFd, file.FTempName.c_str(), FDirFd, candidate.c_str()) == 0) {
    ::close(placeholder);
    Temporaries().Names.erase({FDirFd, candidate});
    Temporaries().Names.erase({FDirFd, file.FTempName});
    file.FTempName.clear();
    return TPlaceResult::Placed;
  }
  int error = errno;
  ::close(placeholder);
  // Our placeholder goes, and only ours.
  struct stat there {};
  if (::fstatat(FDirFd, candidate.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_dev == own.st_dev && there.st_ino == own.st_ino && there.st_size == 0) {
    ::unlinkat(FDirFd, candidate.c_str(), 0);
  }
  Temporaries().Names.erase({FDirFd, candidate});
  throw EFCreateError(candidate, error);
}

TOutputFolder::TPlaceResult TOutputFolder::Replace(TNewFile& file, const AnsiString& candidate,
                                                   const struct stat& old) {
  NameTemporarily(file);
  std::unique_lock lock(Temporaries().Mutex);
  const char* temp = file.FTempName.c_str();
  if (::renameat2(FDirFd, temp, FDirFd, candidate.c_str(), RENAME_EXCHANGE) == 0) {
    // Swapped: the old entry now has the temporary name. It must be the file looked at;
    // one that another process put there in between is given its name back.
    struct stat swapped {};
    if (::fstatat(FDirFd, temp, &swapped, AT_SYMLINK_NOFOLLOW) == 0 &&
        swapped.st_dev == old.st_dev && swapped.st_ino == old.st_ino) {
      ::unlinkat(FDirFd, temp, 0);
      Temporaries().Names.erase({FDirFd, file.FTempName});
      file.FTempName.clear();
      return TPlaceResult::Placed;
    }
    ::renameat2(FDirFd, temp, FDirFd, candidate.c_str(), RENAME_EXCHANGE);
    return TPlaceResult::Taken;
  }
  int error = errno;
  if (error == ENOENT) {
    lock.unlock();
    return LinkNoReplace(file, candidate);  // gone in the meantime
  }
  if (IsUnsupported(error)) {
    // No exchange on this file system: a plain rename, which still never writes into the
    // old file, made while the old file is locked as the one to replace, so that of two runs
    // replacing it at once one does and the other takes the next name.
    TReplaceLock locked(FDirFd, candidate, old);
    if (!locked.Held()) return TPlaceResult::Taken;
    if (::renameat(FDirFd, temp, FDirFd, candidate.c_str()) == 0) {
      Temporaries().Names.erase({FDirFd, file.FTempName});
      file.FTempName.clear();
      return TPlaceResult::Placed;
    }
    error = errno;
  }
  if (IsNameRefusal(error)) return TPlaceResult::Refused;
  // The folder does not let this user replace that file (a sticky folder, an immutable
  // file): the part goes under the next free name instead.
  if (error == EPERM || error == EACCES || error == EBUSY) return TPlaceResult::Taken;
  throw EFCreateError(candidate, error);
}

void TOutputFolder::NameTemporarily(TNewFile& file) {
  if (!file.FTempName.empty()) return;
  for (;;) {
    std::string name = NewTempName();
    std::string self = "/proc/self/fd/" + std::to_string(file.FFd);
    {
      std::lock_guard lock(Temporaries().Mutex);
      StartCleaner();
      if (::linkat(AT_FDCWD, self.c_str(), FDirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          ::linkat(file.FFd, "", FDirFd, name.c_str(), AT_EMPTY_PATH) == 0) {
        AddTemporary(FDirFd, name);
        file.FTempName = name;
        return;
      }
    }
    if (errno == EEXIST) continue;
    // A nameless file that cannot be linked: copy it into a named one.
    FTmpFileWorks = false;
    std::unique_ptr<TNewFile> named = CreateNamed(AnsiString(name));
    if (int error = CopyAll(file.FFd, named->FFd)) throw EFCreateError(name, error);
    std::swap(file.FFd, named->FFd);
    std::swap(file.FTempName, named->FTempName);  // registered by CreateNamed
    return;
  }
}
