// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "AnsiString.h"
#include "FileStream.h"

class TOutputFolder;
class TFolderLock;

// Removes the run's temporary files (the named files that stand in for nameless ones where
// the file system has none, and names held for a moment while a file is put in place), and
// keeps any more from being made: for a signal that ends the run. Safe to call from any
// thread; it does not return the lock it takes, so call it only just before the process ends.
// On a FUSE file system the files are removed a moment after the process has ended, by a
// child of it, as removing a file still open there leaves a hidden copy.
void RemoveRunTemporaries();

// Lets SIGINT, SIGTERM and SIGHUP end the run after removing its temporary files (see
// RemoveRunTemporaries), then as the signal would have, so the shell sees the status it
// expects (130, 143, 129); a signal ignored on the way in stays ignored. The thread that does
// the removing starts with the run's first named temporary file: a run that has none (only
// nameless files, which vanish by themselves) pays nothing for it. For the program's main.
void EndCleanlyOnSignals();

// The smallest limit of open files (ulimit -n) a run works with: the standard descriptors,
// the output folder, a mail, a new file and its stream, and what the libraries open.
inline constexpr unsigned kMinOpenFiles = 10;

// The limit of open files the run shares out (the soft limit, 1024 when it cannot be had):
// the folder keeps committed files open, each message in flight holds its new files and its
// mail, and a run below kMinOpenFiles does not start.
std::size_t OpenFilesLimit() noexcept;

// Whether a failure to create or write a file (errno error) may be the folder's or its
// disk's rather than that file's alone: see TOutputFolder::TakesFiles.
bool MayBeTheFolders(int error) noexcept;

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

  // Writes bytes at offset, unbuffered; raises EWriteError. For a file used as scratch space
  // and never committed.
  void WriteAt(std::uint64_t offset, std::string_view bytes);
  // Reads size bytes at offset into out (what WriteAt wrote); raises EReadError naming
  // displayName when they cannot be had.
  void ReadAt(std::uint64_t offset, char* out, std::size_t size,
              const AnsiString& displayName) const;

  // How many bytes the file holds now; raises EReadError naming displayName when that
  // cannot be had.
  std::uint64_t Size(const AnsiString& displayName) const;

  // The modification time (seconds since 1970) the file gets when it is committed.
  void SetModified(std::int64_t seconds) { FModified = seconds; }

 private:
  friend class TOutputFolder;
  TNewFile(TOutputFolder& folder, int dirFd, int fd, std::string tempName)
      : FFolder(folder), FDirFd(dirFd), FFd(fd), FTempName(std::move(tempName)) {}

  TOutputFolder& FFolder;
  int FDirFd;
  int FFd;                // open for writing
  std::string FTempName;  // its name in the folder while it has one, else empty
  bool FCommitted = false;
  std::optional<std::int64_t> FModified;
};

// The folder that tonbrix-extract writes into. Every output is written as a new file in the
// folder and given its name only when complete, by a link or rename that never writes into
// an existing file: a name that is taken (by anything: a file, a link, a FIFO, a device, a
// folder) is never written through. Names are tried as base, base-2, base-3, ...; the
// numbering goes on from where it stopped for each base, so many parts of one name cost
// linear time. Names given in the run are compared without regard to case (Latin letters),
// as FAT, exFAT and NTFS compare them: "Song.mid" and "song.mid" are one name, on every disk.
// File systems without nameless files, hard links or renames that refuse to replace (FAT,
// exFAT and NTFS through FUSE, network shares) get the same guarantees another way: the new
// file is written under a hidden temporary name, the final name is created exclusively as
// a placeholder, and the finished file is renamed onto that placeholder. On such folders
// (and wherever the file system is one of Windows' families), names holding characters
// Windows refuses (":", "?", "*", ...) give way to the fallback name at once, in a listing
// as in a run, so that both agree.
// Without Force no existing name is ever replaced. With Force a name is replaced only when
// it holds a regular file that was present before the run (created before this folder was
// opened), that is not one of the run's inputs, that no other program holds open with a
// lock (another run's outputs are held so until it ends; so is a mail being read), and
// that the folder lets the user replace (as "cp -f" does: a read-only file is replaced, a
// file of another user in a folder with the sticky bit is not, and its part goes under the
// next free name); the old file is swapped out atomically where the file system can, so a
// reader sees the old or the new content, never a mix, and a file with other hard links
// keeps its content under those links.
// A name with "/" ("Ann/song.mid") names a file in a folder inside this one, made by the
// first Commit that needs it: each step is a folder entered without following a link, on the
// same disk as this folder, and everything said here holds inside it as well.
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

  // A file that was in the folder before the run under one of the names Commit would try
  // for base (or fallback) and that holds exactly the size bytes of file: its name, for a
  // part not to be written a second time. Names given in this run are passed over; the
  // look-up ends at the first name not taken, and with Force at the first file Commit would
  // replace.
  // The name found is kept for the rest of the run (see Keep).
  std::optional<AnsiString> FindSameBefore(const TNewFile& file, std::uint64_t size,
                                           const AnsiString& base, const AnsiString& fallback);
  // The same for a part known by digest() (its SHA-256, asked for only when a file of its size
  // is there) and holdsSame(fd) (whether the open regular file of size bytes holds its bytes).
  std::optional<AnsiString> FindSameBefore(std::uint64_t size, const AnsiString& base,
                                           const AnsiString& fallback,
                                           const std::function<std::string()>& digest,
                                           const std::function<bool(int fd)>& holdsSame);

  // Keeps name from being given or replaced for the rest of the run: a file that stands for
  // a part, or one the run writes itself.
  void Keep(const AnsiString& name);

  // The name Commit would give now, without creating anything; it is taken for the rest of
  // the run. For listing.
  AnsiString ReserveName(const AnsiString& base, const AnsiString& fallback);

  // Removes what runs killed outright (SIGKILL, a power cut) left in the folder: hidden
  // temporary files of this program whose process is gone and that nobody holds open.
  // Nothing else is touched.
  void RemoveLeftovers();

  // Whether a file of one byte can be made and written in the folder now; when not, error is
  // why. For telling a folder that takes nothing more (a disk full, gone, read-only) from a
  // part that failed by itself.
  bool TakesFiles(int& error);

  // How many committed files the folder holds open at most (see Commit).
  std::size_t MaxHeld() const noexcept { return FMaxHeld; }

  // Closes the committed files held open (their marks of use go with them), to free
  // descriptors when the limit of open files is reached. Safe to call from any thread.
  // Returns false when none was held.
  bool LetGoOfHeld();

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
  friend class TNewFile;
  TPlaceResult Place(TNewFile& file, const AnsiString& candidate);
  // The way of placing for file systems that can neither link nor rename without
  // replacing: an exclusive placeholder under candidate, then a rename onto it.
  TPlaceResult PlaceOverPlaceholder(TNewFile& file, const AnsiString& candidate);
  // Creates candidate exclusively, held open and locked as in use, and registered as a
  // temporary of the run; the caller holds the temporaries' lock. Returns its descriptor, or
  // -1 with otherwise set to Taken (the name exists) or Refused (the file system refuses
  // it); raises EFCreateError for any other failure.
  int CreateExclusively(const AnsiString& candidate, TPlaceResult& otherwise);
  // The way of placing where renames cannot be trusted (fusefat): an exclusive new file
  // under candidate, into which the finished file is copied. A folderLock given is let go
  // once the name is taken (or found taken).
  TPlaceResult CopyIntoPlace(TNewFile& file, const AnsiString& candidate,
                             TFolderLock* folderLock = nullptr);
  // Opens a new temporary file under a hidden name of this process.
  std::unique_ptr<TNewFile> CreateNamed(const AnsiString& intendedName);
  // Whether name may not be given here: taken in this run, or refused up front.
  bool RefusedUpFront(const AnsiString& name) const;
  // Whether the folder's file system is known to refuse name (see the class comment).
  bool RefusedHere(const AnsiString& name) const;
  TPlaceResult Replace(TNewFile& file, const AnsiString& candidate, const struct stat& old);
  // True when the existing entry candidate (described by info) may be replaced.
  bool Replaceable(const AnsiString& candidate, const struct stat& info) const;
  // Gives a nameless file a temporary name in the folder, so it can be renamed.
  void NameTemporarily(TNewFile& file);
  // Keeps a committed file open, and so locked, until the run ends.
  void Hold(TNewFile& file);

  // A folder inside root, at path (ending in "/") below it, not open yet (see Opened).
  TOutputFolder(TOutputFolder& root, const std::string& path);
  // The folder that holds name's last step, and that step. With create the folders are made
  // where missing (raising EFCreateError when one cannot be made or entered); without, a
  // folder not there yet is one without entries.
  std::pair<TOutputFolder*, AnsiString> Within(const AnsiString& name, bool create);
  // Opens the folder at path (steps separated by "/") below this one, making what is missing
  // with create; -1 without create when it is not there.
  int OpenSubfolder(const std::string& path, bool create);
  // Uses the folder (one inside root) now open at dirFd; the first time, also reads what it
  // holds. Root keeps only the latest few such folders open (see Within).
  void Opened(int dirFd);
  // Moves file (started in another folder of the run) to this folder before it is placed.
  void TakeOver(TNewFile& file);

  int FDirFd;
  std::string FDisplayDir;
  bool FForce;
  std::set<std::pair<dev_t, ino_t>> FInputs;
  std::set<std::string> FTaken;                // names given in this run, case folded
  std::map<AnsiString, unsigned> FNextNumber;  // per base: the next number to try
  // Per name: the numbered names FindSameBefore has looked at, and their regular files by
  // size (number, SHA-256 once read).
  struct TChain {
    unsigned Looked = 0;
    bool Ended = false;
    std::map<std::uint64_t, std::vector<std::pair<unsigned, std::string>>> BySize;
  };
  std::map<AnsiString, TChain> FChains;
  // The folder's clock when the run started: files born after it were made during the
  // run. Birth time where the file system keeps it, else the change time.
  bool FHasBirthTime = false;
  std::int64_t FStartBirth = 0;
  std::int64_t FStartChange = 0;
  std::unordered_set<std::string> FPresentAtStart;  // with Force: the names then, case folded
  std::mutex FHeldMutex;
  std::deque<int> FHeld;        // committed files, held open and locked
  std::size_t FMaxHeld;         // what the limit of open files leaves for them
  TOutputFolder* FRoot = this;  // the output folder itself; committed files are held there
  std::string FPath;            // below the output folder, ending in "/"; empty for it
  bool FOwnsFd = false;
  bool FEntered = false;           // a folder inside: opened once, what it held then read
  bool FRemovesLeftovers = false;  // the output folder: RemoveLeftovers was asked for
  // The folders inside this one that names led to, by path (case folded), and those of them
  // open now, the latest used first.
  std::map<std::string, std::unique_ptr<TOutputFolder>> FSubfolders;
  std::list<TOutputFolder*> FOpenSubfolders;
  std::list<TOutputFolder*>::iterator FOpenAt;  // a folder inside, while open
  // Names with characters Windows refuses are not tried (see the class comment).
  bool FRefusesWindowsNames = false;
  // Files are copied into place rather than renamed (see CopyIntoPlace).
  bool FCopyIntoPlace = false;
  // File times move in whole seconds or two (FAT, exFAT, NTFS, FUSE).
  bool FCoarseClock = false;
  // Create runs on the reading threads, the rest on the committing one.
  std::atomic<bool> FTmpFileWorks = true;
  std::atomic<bool> FNoReplaceWorks = true;  // renameat2(RENAME_NOREPLACE) or linkat
};
