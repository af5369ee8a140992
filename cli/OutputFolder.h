// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "AnsiString.h"
#include "FileStream.h"

// A file being written for an output folder: nameless until TOutputFolder::Commit puts it
// in place. Destroying it before then removes it, so a failed or interrupted part never
// leaves a partial file under a name.
class TNewFile {
 public:
  ~TNewFile();
  TNewFile(const TNewFile&) = delete;
  TNewFile& operator=(const TNewFile&) = delete;

  // A stream that writes into the file (buffered; Flush it before Commit). It holds its own
  // descriptor, so it may be destroyed before or after the file is committed.
  std::unique_ptr<TFileStream> OpenStream(const AnsiString& displayName) const;

 private:
  friend class TOutputFolder;
  TNewFile(int dirFd, int fd, std::string tempName)
      : FDirFd(dirFd), FFd(fd), FTempName(std::move(tempName)) {}

  int FDirFd;
  int FFd;                // open for writing
  std::string FTempName;  // its name in the folder while it has one, else empty
  bool FCommitted = false;
};

// The folder that tonbrix-extract writes into. Every output is written as a new file in the
// folder and given its name only when complete, by a link or rename that never writes into
// an existing file: a name that is taken (by anything: a file, a link, a FIFO, a device, a
// folder) is never written through. Names are tried as base, base-2, base-3, ...; the
// numbering goes on from where it stopped for each base, so many parts of one name cost
// linear time.
// Without Force no existing name is ever replaced. With Force a name is replaced only when
// it holds a regular file that was present before the run (created before this folder was
// opened), that is not one of the run's inputs, that no other program holds open with a
// lock (another run's outputs are held so until it ends; so is a mail being read), and
// that the user may write; the old file
// is swapped out atomically, so a reader sees the old or the new content, never a mix, and
// a file with other hard links keeps its content under those links.
class TOutputFolder {
 public:
  // dirFd is the open output folder (not owned); displayDir is what printed paths start
  // with ("" for the current folder).
  TOutputFolder(int dirFd, std::string displayDir, bool force);
  virtual ~TOutputFolder();
  TOutputFolder(const TOutputFolder&) = delete;
  TOutputFolder& operator=(const TOutputFolder&) = delete;

  // The file (by device and inode) is an input of the run: it is never replaced.
  void ProtectInput(const struct stat& info);

  // Starts a new file in the folder for a part to be named intendedName (named in errors).
  // Raises EFCreateError when the folder takes no new file. Safe to call from several
  // threads, also while another thread commits.
  std::unique_ptr<TNewFile> Create(const AnsiString& intendedName);

  // Puts file in place under the first free name of base, base-2, ... and returns that
  // name. A name the file system refuses (characters it does not take) falls back to the
  // names of fallback. Raises EFCreateError when no name can be had.
  AnsiString Commit(TNewFile& file, const AnsiString& base, const AnsiString& fallback);

  // The name Commit would give now, without creating anything; it is taken for the rest of
  // the run. For listing.
  AnsiString ReserveName(const AnsiString& base);

  // How many committed files the folder holds open at most (see Commit).
  std::size_t MaxHeld() const noexcept { return FMaxHeld; }

  // The path of name as printed: displayDir joined with name.
  std::string DisplayPath(const AnsiString& name) const;

 protected:
  enum class TPlaceResult { Placed, Taken, Refused };
  // Gives file the name candidate if it is free (atomically: never replacing). Returns
  // Taken when the name exists, Refused when the file system does not take the name;
  // raises EFCreateError for any other failure. Virtual so tests can stand in for file
  // systems that refuse characters.
  virtual TPlaceResult LinkNoReplace(TNewFile& file, const AnsiString& candidate);

 private:
  TPlaceResult Place(TNewFile& file, const AnsiString& candidate);
  TPlaceResult Replace(TNewFile& file, const AnsiString& candidate, const struct stat& old);
  // True when the existing entry candidate (described by info) may be replaced.
  bool Replaceable(const AnsiString& candidate, const struct stat& info) const;
  // Gives a nameless file a temporary name in the folder, so it can be renamed.
  void NameTemporarily(TNewFile& file);
  // Keeps a committed file open, and so locked, until the run ends.
  void Hold(TNewFile& file);

  int FDirFd;
  std::string FDisplayDir;
  bool FForce;
  std::set<std::pair<dev_t, ino_t>> FInputs;
  std::set<AnsiString> FTaken;                 // names given in this run
  std::map<AnsiString, unsigned> FNextNumber;  // per base: the next number to try
  // The folder's clock when the run started: files born after it were made during the
  // run. Birth time where the file system keeps it, else the change time.
  bool FHasBirthTime = false;
  std::int64_t FStartBirth = 0;
  std::int64_t FStartChange = 0;
  std::deque<int> FHeld;  // committed files, held open and locked
  std::size_t FMaxHeld;   // what the limit of open files leaves for them
  // Create runs on the reading threads, the rest on the committing one.
  std::atomic<bool> FTmpFileWorks = true;
  std::atomic<unsigned> FTempCounter = 0;
};
