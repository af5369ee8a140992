// SPDX-License-Identifier: MIT
#include "OutputFolder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "SafeFileName.h"

namespace {

// Beyond this many numbered names for one base the folder is taken to be hostile. The
// numbering goes on per base, so the bound is only against a folder full of such names.
constexpr unsigned kMaxNumberedNames = 100000000;

// Errors by which a file system refuses a name itself (characters FAT does not take, a
// name too long for it), as opposed to refusing the folder or the device.
bool IsNameRefusal(int error) {
  return error == EINVAL || error == EILSEQ || error == ENAMETOOLONG;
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

}  // namespace

TNewFile::~TNewFile() {
  if (!FCommitted && !FTempName.empty()) ::unlinkat(FDirFd, FTempName.c_str(), 0);
  if (FFd >= 0) ::close(FFd);
}

std::unique_ptr<TFileStream> TNewFile::OpenStream(const AnsiString& displayName) const {
  int fd = ::fcntl(FFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw EFCreateError(displayName, errno);
  return std::make_unique<TFileStream>(fd, displayName, true, true);
}

TOutputFolder::TOutputFolder(int dirFd, std::string displayDir, bool force)
    : FDirFd(dirFd), FDisplayDir(std::move(displayDir)), FForce(force) {
  struct rlimit files {};
  rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  // Half the limit: the rest is for the mails, the parts being written and the libraries.
  FMaxHeld =
      std::max<std::size_t>(16, static_cast<std::size_t>(std::min<rlim_t>(limit / 2, 65536)));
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
}

void TOutputFolder::ProtectInput(const struct stat& info) {
  FInputs.emplace(info.st_dev, info.st_ino);
}

std::unique_ptr<TNewFile> TOutputFolder::Create(const AnsiString& intendedName) {
  if (FTmpFileWorks) {
    int fd = ::openat(FDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      HoldInUse(fd);
      return std::unique_ptr<TNewFile>(new TNewFile(FDirFd, fd, {}));
    }
    // File systems without nameless files say so in several ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw EFCreateError(intendedName, errno);
    }
    FTmpFileWorks = false;
  }
  for (;;) {
    std::string name =
        ".tonbrix-" + std::to_string(::getpid()) + "-" + std::to_string(++FTempCounter) + ".part";
    int fd =
        ::openat(FDirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      HoldInUse(fd);
      return std::unique_ptr<TNewFile>(new TNewFile(FDirFd, fd, name));
    }
    if (errno != EEXIST) throw EFCreateError(intendedName, errno);
  }
}

AnsiString TOutputFolder::Commit(TNewFile& file, const AnsiString& base,
                                 const AnsiString& fallback) {
  for (const AnsiString* name : {&base, &fallback}) {
    if (name->empty() || (name == &fallback && fallback == base)) continue;
    unsigned& next = FNextNumber[*name];
    if (next == 0) next = 1;
    bool refused = false;
    for (; next <= kMaxNumberedNames && !refused; ++next) {
      AnsiString candidate = next == 1 ? *name : NumberedFileName(*name, next);
      if (FTaken.count(candidate) != 0) continue;
      TPlaceResult result = Place(file, candidate);
      if (result == TPlaceResult::Placed) {
        FTaken.insert(candidate);
        ++next;
        file.FCommitted = true;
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

AnsiString TOutputFolder::ReserveName(const AnsiString& base) {
  unsigned& next = FNextNumber[base];
  if (next == 0) next = 1;
  for (; next <= kMaxNumberedNames; ++next) {
    AnsiString candidate = next == 1 ? base : NumberedFileName(base, next);
    if (FTaken.count(candidate) != 0) continue;
    struct stat info {};
    if (::fstatat(FDirFd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        (FForce && Replaceable(candidate, info))) {
      FTaken.insert(candidate);
      ++next;
      return candidate;
    }
  }
  return base;
}

std::string TOutputFolder::DisplayPath(const AnsiString& name) const {
  if (FDisplayDir.empty()) return name;
  std::string path = FDisplayDir;
  if (path.back() != '/') path += '/';
  return path + name;
}

TOutputFolder::TPlaceResult TOutputFolder::Place(TNewFile& file, const AnsiString& candidate) {
  if (!FForce) return LinkNoReplace(file, candidate);
  struct stat info {};
  if (::fstatat(FDirFd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return LinkNoReplace(file, candidate);
    if (IsNameRefusal(errno)) return TPlaceResult::Refused;
    throw EFCreateError(candidate, errno);
  }
  if (!Replaceable(candidate, info)) return TPlaceResult::Taken;
  // Replacing is allowed by the folder's permissions alone; a file its owner made
  // read-only is left alone, as writing into it would have been refused.
  if (::faccessat(FDirFd, candidate.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    throw EFCreateError(candidate, errno);
  }
  return Replace(file, candidate, info);
}

bool TOutputFolder::Replaceable(const AnsiString& candidate, const struct stat& info) const {
  if (!S_ISREG(info.st_mode) || FInputs.count({info.st_dev, info.st_ino}) != 0) return false;
  struct statx times {};
  if (::statx(FDirFd, candidate.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &times) !=
      0) {
    return false;
  }
  // Born after the start's tick: made during the run. File times move in ticks of a few
  // milliseconds, so a file born in the start's own tick counts as older: a run started
  // right after another one replaces its files, as it should. Another run still going on
  // holds its files locked, whenever they were made: those stay its output.
  bool before = FHasBirthTime && (times.stx_mask & STATX_BTIME) != 0
                    ? Nanoseconds(times.stx_btime) <= FStartBirth
                    : Nanoseconds(times.stx_ctime) <= FStartChange;
  return before && !InUse(FDirFd, candidate.c_str(), info);
}

void TOutputFolder::Hold(TNewFile& file) {
  // Each written file stays open, and so marked in use, until the run ends; past the
  // limit of open files the oldest are let go.
  if (FHeld.size() >= FMaxHeld) {
    ::close(FHeld.front());
    FHeld.pop_front();
  }
  FHeld.push_back(file.FFd);
  file.FFd = -1;
}

TOutputFolder::~TOutputFolder() {
  for (int fd : FHeld) ::close(fd);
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
    if (error != ENOENT && error != EPERM && error != EACCES) {
      throw EFCreateError(candidate, error);
    }
    // No /proc, or no right to link from it: give the file a name the long way.
    NameTemporarily(file);
  }
  if (::renameat2(FDirFd, file.FTempName.c_str(), FDirFd, candidate.c_str(), RENAME_NOREPLACE) ==
      0) {
    file.FTempName.clear();
    return TPlaceResult::Placed;
  }
  int error = errno;
  if (error == EINVAL) {
    // Either the name is refused or the file system knows no RENAME_NOREPLACE; a hard link
    // tells which, and never replaces either.
    if (::linkat(FDirFd, file.FTempName.c_str(), FDirFd, candidate.c_str(), 0) == 0) {
      ::unlinkat(FDirFd, file.FTempName.c_str(), 0);
      file.FTempName.clear();
      return TPlaceResult::Placed;
    }
    error = errno;
  }
  if (error == EEXIST) return TPlaceResult::Taken;
  if (IsNameRefusal(error)) return TPlaceResult::Refused;
  throw EFCreateError(candidate, error);
}

TOutputFolder::TPlaceResult TOutputFolder::Replace(TNewFile& file, const AnsiString& candidate,
                                                   const struct stat& old) {
  NameTemporarily(file);
  const char* temp = file.FTempName.c_str();
  if (::renameat2(FDirFd, temp, FDirFd, candidate.c_str(), RENAME_EXCHANGE) == 0) {
    // Swapped: the old entry now has the temporary name. It must be the file looked at;
    // one that another process put there in between is given its name back.
    struct stat swapped {};
    if (::fstatat(FDirFd, temp, &swapped, AT_SYMLINK_NOFOLLOW) == 0 &&
        swapped.st_dev == old.st_dev && swapped.st_ino == old.st_ino) {
      ::unlinkat(FDirFd, temp, 0);
      file.FTempName.clear();
      return TPlaceResult::Placed;
    }
    ::renameat2(FDirFd, temp, FDirFd, candidate.c_str(), RENAME_EXCHANGE);
    return TPlaceResult::Taken;
  }
  int error = errno;
  if (error == ENOENT) return LinkNoReplace(file, candidate);  // gone in the meantime
  if (error == EINVAL) {
    // No exchange on this file system: a plain rename, which still never writes into the
    // old file.
    if (::renameat(FDirFd, temp, FDirFd, candidate.c_str()) == 0) {
      file.FTempName.clear();
      return TPlaceResult::Placed;
    }
    error = errno;
  }
  if (IsNameRefusal(error)) return TPlaceResult::Refused;
  throw EFCreateError(candidate, error);
}

void TOutputFolder::NameTemporarily(TNewFile& file) {
  if (!file.FTempName.empty()) return;
  for (;;) {
    std::string name =
        ".tonbrix-" + std::to_string(::getpid()) + "-" + std::to_string(++FTempCounter) + ".part";
    std::string self = "/proc/self/fd/" + std::to_string(file.FFd);
    if (::linkat(AT_FDCWD, self.c_str(), FDirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(file.FFd, "", FDirFd, name.c_str(), AT_EMPTY_PATH) == 0) {
      file.FTempName = name;
      return;
    }
    if (errno == EEXIST) continue;
    // A nameless file that cannot be linked: copy it into a named one.
    FTmpFileWorks = false;
    std::unique_ptr<TNewFile> named = Create(AnsiString(name));
    if (int error = CopyAll(file.FFd, named->FFd)) throw EFCreateError(name, error);
    std::swap(file.FFd, named->FFd);
    std::swap(file.FTempName, named->FTempName);
    return;
  }
}
