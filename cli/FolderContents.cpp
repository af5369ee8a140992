// SPDX-License-Identifier: MIT
#include "FolderContents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MessageFacts.h"

namespace {

// Opens name ("a/b/song.mid") below the folder dirFd, following no link on the way.
int OpenBelow(int dirFd, const std::string& name) {
  int at = dirFd;
  std::size_t from = 0;
  for (std::size_t slash; (slash = name.find('/', from)) != std::string::npos; from = slash + 1) {
    const std::string step = name.substr(from, slash - from);
    int next = ::openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at != dirFd) ::close(at);
    if (next < 0) return -1;
    at = next;
  }
  int fd =
      ::openat(at, name.c_str() + from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (at != dirFd) ::close(at);
  return fd;
}

// The SHA-256 of the regular file name in the folder, or "-" when it cannot be read.
std::string DigestOfName(int dirFd, const std::string& name) {
  int fd = OpenBelow(dirFd, name);
  if (fd < 0) return "-";
  struct stat info {};
  std::string digest = "-";
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) digest = TFolderContents::DigestOf(fd);
  ::close(fd);
  return digest;
}

}  // namespace

std::string TFolderContents::DigestOf(int fd) {
  TSha256 digest;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "-";
    if (n == 0) break;
    digest.Add(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return digest.Hex();
}

void TFolderContents::List() {
  FListed = true;
  List(FDirFd, "", FDepth);
}

void TFolderContents::List(int dirFd, const std::string& prefix, unsigned depth) {
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) && depth > 0) {
      int inner = ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) {
        List(inner, prefix + entry->d_name + "/", depth - 1);
        ::close(inner);
      }
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    FBySize[static_cast<std::uint64_t>(info.st_size)].push_back(
        {prefix + entry->d_name, std::string()});
  }
  ::closedir(dir);
}

std::optional<std::string> TFolderContents::Find(std::uint64_t size, const std::string& sha256) {
  if (!FListed) List();
  auto same = FBySize.find(size);
  if (same == FBySize.end()) return std::nullopt;
  for (TEntry& entry : same->second) {
    if (entry.Sha256.empty()) entry.Sha256 = DigestOfName(FDirFd, entry.Name);
    if (entry.Sha256 == sha256) return entry.Name;
  }
  return std::nullopt;
}

void TFolderContents::Add(const std::string& name, std::uint64_t size, const std::string& sha256) {
  if (!FListed) List();
  std::vector<TEntry>& entries = FBySize[size];
  for (TEntry& entry : entries) {
    if (entry.Name == name) {
      entry.Sha256 = sha256;
      return;
    }
  }
  entries.push_back({name, sha256});
}
