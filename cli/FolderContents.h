// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The files of an output folder by content, to tell whether a new file's bytes are there
// already under any name. The folder is listed once, on the first look-up; a file is read
// (for its SHA-256) only when a new file of its size comes, and only once. Hidden files and
// anything but regular files are passed over; so are links, and folders deeper than depth
// (the folders the run's names make).
class TFolderContents {
 public:
  // dirFd is the open folder (not owned).
  explicit TFolderContents(int dirFd, unsigned depth = 0) : FDirFd(dirFd), FDepth(depth) {}

  // The name (with its folders: "a/song.mid") of a file of size bytes whose SHA-256 is
  // sha256, if the folder holds one.
  std::optional<std::string> Find(std::uint64_t size, const std::string& sha256);
  // The SHA-256 of the open file fd, or "-" when it cannot be read to its end.
  static std::string DigestOf(int fd);
  // A file the run wrote.
  void Add(const std::string& name, std::uint64_t size, const std::string& sha256);

 private:
  struct TEntry {
    std::string Name;
    std::string Sha256;  // empty until read; "-" when it could not be
  };
  void List();
  void List(int dirFd, const std::string& prefix, unsigned depth);
  int FDirFd;
  unsigned FDepth;
  bool FListed = false;
  std::map<std::uint64_t, std::vector<TEntry>> FBySize;
};
