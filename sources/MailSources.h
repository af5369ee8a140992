// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AnsiString.h"

// True when firstBytes (the start of a file; a few hundred bytes are enough) begins with an
// mbox "From " line: "From ", a sender address, then a date with a month name, a time
// (hh:mm) and a four-digit year, in the forms mail programs write (asctime, with or without
// seconds and a zone). Recognises mboxo, mboxrd, mboxcl and mboxcl2 alike; names play no part.
bool LooksLikeMbox(std::string_view firstBytes);

// True when path is a folder holding the folders cur/ and new/ (not symbolic links to folders).
bool IsMaildir(const std::filesystem::path& path);

// One message of an mbox, without its "From " line and without the blank line that the mbox
// puts after it. Bytes() is a view into the mbox's bytes, or into the message's own copy when
// lines escaped as mboxrd says (">From ", ">>From ", ...) had to lose their first ">" or when
// the mbox was read as a stream.
class TMboxMessage {
 public:
  std::size_t Number = 0;    // 1 for the first message
  std::uint64_t Offset = 0;  // where its "From " line starts in the mbox
  std::uint64_t End = 0;     // where the next message's "From " line (or the mbox) ends it

  std::string_view Bytes() const { return FOwnsCopy ? std::string_view(FCopy) : FRaw; }
  // True when escaped lines were unescaped (Bytes() then differs from the mbox's bytes).
  bool Unescaped() const { return FUnescaped; }

 private:
  friend class TMboxSplitter;
  friend class TMboxFile;
  std::string_view FRaw;
  std::string FCopy;
  bool FOwnsCopy = false;
  bool FUnescaped = false;
};

// Finds the messages of an mbox in one pass over its bytes, never copying them except for a
// message that has escaped lines. A message starts at every line in LooksLikeMbox's form
// (an empty line before it is usual but not needed); a "From " line of any other form, such
// as prose, is part of the body. A Content-Length header is honoured (mboxcl, mboxcl2) when the
// length leads exactly to the end of the bytes or to the next "From " line (after at most one line
// break); such a message is taken verbatim, as mboxcl2 writers do not escape. Otherwise lines
// of the form ">...>From " lose one ">" (mboxrd; mboxo's ">From " is read the same way).
// Bytes before the first "From " line belong to no message. The bytes must outlive the
// splitter and the messages it returns.
// With final false the bytes are the start of a longer stream: Next() then gives a message
// only once the bytes decide where it ends, and otherwise nullopt with NeedsMore() true; a
// Content-Length beyond 64 MiB is then not honoured, so that a stream is never held whole
// to judge one.
class TMboxSplitter {
 public:
  explicit TMboxSplitter(std::string_view mbox = {}, bool final = true);

  // The next message, nullopt after the last one (or when more bytes are needed).
  std::optional<TMboxMessage> Next();
  bool NeedsMore() const { return FNeedsMore; }

 private:
  // Not a position (and not npos): more bytes must decide.
  static constexpr std::size_t kUndecided = static_cast<std::size_t>(-2);

  bool Decidable(std::size_t pos) const;
  std::size_t FindSeparator(std::size_t from) const;
  std::size_t ContentLengthEnd(std::size_t bodyStart, std::uint64_t length) const;
  std::optional<TMboxMessage> NeedMore() {
    FNeedsMore = true;
    return std::nullopt;
  }

  std::string_view FMbox;
  bool FFinal = true;
  bool FStarted = false;
  bool FNeedsMore = false;
  std::size_t FPos = 0;
  std::size_t FCount = 0;
};

// An mbox file opened for splitting with bounded memory. A regular file is mapped read-only,
// whole and from its start, and the pages of messages already handled are given back
// (Release); a file cut short while mapped faults (SIGBUS). Anything else (a pipe, a
// terminal, a socket) is read as a stream in growing windows, alreadyRead being what the caller
// read from it before (to classify it, say); each message is then a copy of its own, and memory
// holds about three times the largest message (bytes before the first From line are held until it
// comes). The descriptor is not closed. Raises EReadError (naming fileName) when the file cannot be
// read or mapped.
class TMboxFile {
 public:
  // With stream true a regular file is read as a stream too: every message is then a copy
  // of its own, and a file cut short while it is read raises EReadError (EIO) where the cut
  // is met, before the message it cut is given.
  TMboxFile(int fd, const AnsiString& fileName, std::string_view alreadyRead = {},
            bool stream = false);
  ~TMboxFile();
  TMboxFile(const TMboxFile&) = delete;
  TMboxFile& operator=(const TMboxFile&) = delete;

  // The next message; its Bytes() stay valid until Release passes its End, or the file is
  // destroyed (a released range reads again from the file, only more slowly).
  std::optional<TMboxMessage> Next();

  // Drops from memory the mapped pages that lie wholly before offset. Pages are dropped only
  // from this process (the file's cache stays), so releasing is cheap and safe to repeat.
  void Release(std::uint64_t offset);

  // Whether the file is read as a stream rather than mapped.
  bool Streamed() const { return FFd >= 0; }

 private:
  std::optional<TMboxMessage> NextFromStream();
  bool ReadMore();

  AnsiString FFileName;
  void* FMap = nullptr;
  std::uint64_t FSize = 0;
  std::uint64_t FReleased = 0;
  TMboxSplitter FSplitter;
  // Stream reading: the window FBuffer[FStart..] holds the stream from offset FBase + FStart.
  int FFd = -1;
  bool FEof = false;
  std::optional<std::uint64_t> FSizeAtOpen;  // of a regular file read as a stream
  std::string FBuffer;
  std::size_t FStart = 0;
  std::uint64_t FBase = 0;
  std::size_t FCount = 0;
};

// For a regular file read to its end through fd, whose size was sizeAtOpen when reading
// began (nullopt for anything else): EIO when the file was cut short while it was read (it
// is now smaller, or its end came before that size), else 0 (or the errno of a failed look).
int CutShort(int fd, std::optional<std::uint64_t> sizeAtOpen);

// The messages of a Maildir (a folder holding cur/ and new/; tmp/ is never read): the regular
// files of cur/ and new/ whose names do not start with ".", in order of delivery time (the
// number that begins the file name, compared as a number; names without one come last), then
// of name (byte order). Symbolic links are skipped. Raises EFOpenError when cur/ or new/
// cannot be read.
std::vector<std::filesystem::path> MaildirMessages(const std::filesystem::path& maildir);

// One file found by WalkFolder.
struct TFoundFile {
  std::filesystem::path Path;  // the folder given, joined with the names walked
  bool InMaildir = false;      // a message of a Maildir (a single mail, never an mbox)
};

// Told to a walk's note handler, in place of an errno, for a folder not walked because it
// lies deeper than kMaxFolderDepth.
inline constexpr int kFolderTooDeep = -1;
inline constexpr int kMaxFolderDepth = 256;

using TWalkNoteHandler = std::function<void(const std::filesystem::path& path, int osError)>;

// Every regular file under folder, depth first, the entries of each folder in byte order of
// their names, a subfolder's files in the place of its name. A Maildir met on the way (the
// folder itself included) gives its messages in MaildirMessages' order, then its subfolders
// other than cur/, new/ and tmp/ are walked (Maildir++ keeps folders there); other files in a
// Maildir are not mail and are left out. The folder given is followed if it is a symbolic
// link; symbolic links inside it are never followed, so the walk cannot leave the folder nor
// loop (what a link inside points at is walked where it really lies, if inside); a folder
// reached twice (a bind mount) is walked once, and folders deeper than kMaxFolderDepth levels
// are left out, each told to onNote with kFolderTooDeep. A folder that cannot be read is reported
// to onNote with its errno and skipped. Raises EFOpenError when folder itself cannot be opened.
std::vector<TFoundFile> WalkFolder(const std::filesystem::path& folder,
                                   const TWalkNoteHandler& onNote = {});
