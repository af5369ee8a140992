// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StoredAttachment.h"

class TMailContent;

// A file opened by a source, held by the messages read from it; closed with the last of them.
class TOpenFile {
 public:
  TOpenFile(int fd, std::string name) : FFd(fd), FName(std::move(name)) {}
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;

  int Fd() const { return FFd; }
  const std::string& Name() const { return FName; }

 private:
  int FFd;
  std::string FName;
};

// One message handed back by a source. Exactly one of File, Bytes (with Owner) and
// Attachments says where its content is; when Error is set there is none, and Error says
// why the message (or the file that held it) cannot be read; when Note is set there is none
// either, and Note says what the source could not read of itself and passed over.
// Where a source numbers its messages anew at times (an IMAP folder given a new UIDVALIDITY):
// the Identity of each message of the place starts with Generation, which starts with Place.
// A run with --new that finds messages of Place recorded, and none of Generation, says Note
// at Label once: what it read before is no longer known, and is read again.
struct TRenewal {
  std::string Place;
  std::string Generation;
  std::string Label;
  std::string Note;
};

struct TSourceMessage {
  std::string Label;  // names it in notes and listings: MAIL, MBOX#n, STORE:/Folder#n
  std::string Stem;   // stem of the name a part without a declared one gets
  std::string Error;  // what follows "Label: " when nothing can be read
  std::string Note;   // when set, no message but something to say of the source at Label
  // A mail file, opened and checked by the source, to be read whole from its start.
  std::shared_ptr<const TOpenFile> File;
  // The message's bytes when they are in memory, kept alive by Owner.
  std::string_view Bytes;
  std::shared_ptr<const void> Owner;
  // An item of a store that is not MIME (an Outlook message): hands its attachments over in
  // order, and what it cannot read of them as notes. May be called from any one thread; the
  // source serialises what must be.
  std::function<void(const TStoredAttachmentHandler&, const TStoreNoteHandler&)> Attachments;
  // For such an item, the internet header it came with (empty when it has none): what the
  // run knows of its date, sender and subject. Called on the thread that reads the item.
  std::function<std::string()> Header;
  // The mapped file that Bytes or Attachments read from, when they do, and that file, open:
  // what was read of it counts only while the file is still whole (see TMailContent).
  std::shared_ptr<const TMailContent> Mapped;
  std::shared_ptr<const TOpenFile> MappedFile;
  bool NoteWhenEmpty = true;  // say so when it holds no MIDI file
  std::uint64_t Size = 0;     // bytes, for the progress line
  // What names this message beyond the run, where its source has it cheaply and it stays
  // when the message's bytes or flags change: a Maildir message's unique name, a store's
  // path and item number. Empty otherwise (a run that needs one then takes a digest of the
  // bytes). Messages with equal identities are one message.
  std::string Identity;
  std::shared_ptr<const TRenewal> Renewal;  // shared by the messages of one generation
};

// Where messages come from: a mail file, an mbox, a Maildir, a folder, standard input, a
// store. Pulled: Next hands back one message at a time and the source never calls its
// reader. A source is used from one thread; the messages it gives may be read on others.
class TMessageSource {
 public:
  virtual ~TMessageSource() = default;

  // The next message, nullopt after the last. A message that cannot be read comes back with
  // its Error; raises an Exception (of the EStreamError family) only when the source as a
  // whole cannot go on, and the messages given before stand.
  virtual std::optional<TSourceMessage> Next() = 0;

  // Whether a run that found no MIDI file in all of this source says so (an mbox named on
  // the command line: its messages do not each say it).
  virtual bool NoteWhenEmpty() const { return false; }
  virtual std::string Label() const = 0;

  // Every file the source will read that it knows of already, as it was when looked at: the
  // run keeps its output from replacing any of them.
  virtual void ForEachInput(const std::function<void(const struct stat&)>&) const {}

  // With --new, before the first Next: whether a message of an Identity was read by an earlier
  // run, which the run then passes over. A source that fetches ahead of the reading (an IMAP
  // account) leaves such messages' content unfetched; it hands them out all the same.
  virtual void KnowReadBefore(std::function<bool(const std::string& identity)>) {}
};

// A source of the messages of one file: what the table of kinds below opens. The file was
// opened (and is held) by the caller, who has read its first bytes.
struct TProbe {
  std::string Path;     // as given or as found in a folder
  struct stat Info {};  // of what was opened
  std::shared_ptr<const TOpenFile> File;
  std::string_view Head;   // up to kProbeBytes from the start of a regular file
  bool Named = false;      // named on the command line, not found in a folder
  bool InMaildir = false;  // a message of a Maildir: a mail, whatever it begins with
};

inline constexpr std::size_t kProbeBytes = 1024;

// One kind of file that holds mail. Mine looks only at the probe (no I/O); Open makes the
// source, reading as little as it can before its first Next.
struct TSourceKind {
  const char* Name;
  bool (*Mine)(const TProbe& probe);
  std::unique_ptr<TMessageSource> (*Open)(const TProbe& probe);
};

// The two kinds every file falls back on: an mbox (by its first line) read as a stream of
// messages, each a copy of its own; any other file, one mail read whole.
std::unique_ptr<TMessageSource> OpenMboxFile(const TProbe& probe);
std::unique_ptr<TMessageSource> OpenMailFile(const TProbe& probe);

// The kinds of files, in the order they are tried; the last ("mail") takes every file.
const std::vector<TSourceKind>& SourceKinds();

// The kind the table picks for a probe.
const TSourceKind& KindOf(const TProbe& probe);

// Whether a folder is one store of mail that is read without -r: a Maildir (cur/ and new/),
// or a mailbox exported by Apple Mail (Name.mbox holding mbox and table_of_contents).
bool IsMailFolder(const std::string& path);

// Opens what a command-line argument names: "-" for standard input (stdinFd), a file (its
// kind found by the table when it is first pulled), a Maildir, or a folder walked with
// every file in it (see WalkFolder). Looks at the path now: a folder is walked now, so
// Inputs knows every file the source will read before anything is written; files are opened
// only when pulled, one at a time. Never raises: what cannot be opened is a message with its
// Error.
std::unique_ptr<TMessageSource> OpenArgument(const std::string& argument, int stdinFd);

// The text of an error of the Exception family in the user's language, with the system's
// reason where there is one: "FILE: cannot open: REASON" for a failure on a file, the file
// left out when it is label (what the text will follow). The window's text of the exception
// is never used for a failure on a file.
std::string DescribeError(const class Exception& error, std::string_view label = {});

// The system's reason for an errno, in words ("in use by another program" for EBUSY).
std::string ReasonText(int osError);

// The stem of a file name: what follows the last "/", without its last extension (a
// leading dot starts none).
std::string MailStem(const std::string& path);
