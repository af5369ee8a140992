// SPDX-License-Identifier: MIT
#include "MessageSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "Emlx.h"
#include "FileStream.h"
#include "MailContent.h"
#include "MailSources.h"
#include "Messages.h"
#include "SysUtils.h"

TOpenFile::~TOpenFile() {
  if (FFd >= 0) ::close(FFd);
}

std::string MailStem(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string ReasonText(int osError) {
  // A share lock refused is reported as EBUSY: the file is in use.
  if (osError == EBUSY) return _("in use by another program");
  return std::strerror(osError);
}

std::string DescribeError(const Exception& error, std::string_view label) {
  std::string text;
  const char* what = nullptr;
  switch (error.Failure()) {
    case TFileFailure::None:
      text = error.Message();
      break;
    case TFileFailure::Open:
      what = _("cannot open");
      break;
    case TFileFailure::Create:
      what = _("cannot create");
      break;
    case TFileFailure::Read:
      what = _("cannot read");
      break;
    case TFileFailure::Write:
      what = _("cannot write");
      break;
  }
  if (what != nullptr) {
    // The message's own file is named once, by the label in front of it.
    if (!error.FileName().empty() && error.FileName() != label) text = error.FileName() + ": ";
    text += what;
  }
  if (error.OsError() != 0) text += ": " + ReasonText(error.OsError());
  return text;
}

bool IsMailFolder(const std::string& path) {
  return IsMaildir(path) || AppleMboxBundleFile(path).has_value();
}

namespace {

constexpr const char* kNotAMail = N_("a device or a socket, not a mail");

// A device or a socket named as a mail is refused: /dev/zero would be read until memory
// runs out. /dev/null ends at once (and holds a closed standard descriptor's place).
bool IsEndless(const struct stat& info, bool allowSocket) {
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) return false;
  return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || (!allowSocket && S_ISSOCK(info.st_mode));
}

TSourceMessage ErrorMessage(std::string label, std::string error) {
  TSourceMessage message;
  message.Label = std::move(label);
  message.Error = std::move(error);
  return message;
}

// The messages of an mbox read as a stream from fd, each a copy of its own, so memory stays
// bounded and a file cut short is a read error where the cut is met.
class TMboxStreamSource : public TMessageSource {
 public:
  TMboxStreamSource(std::shared_ptr<const TOpenFile> file, std::string label, std::string stem,
                    std::string first, bool named)
      : FFile(std::move(file)),
        FLabel(std::move(label)),
        FStem(std::move(stem)),
        FFirst(std::move(first)),
        FMbox(FFile->Fd(), FLabel, FFirst, true),
        FNamed(named) {}

  std::optional<TSourceMessage> Next() override {
    std::optional<TMboxMessage> next = FMbox.Next();
    if (!next) return std::nullopt;
    TSourceMessage message;
    message.Label = FLabel + "#" + std::to_string(next->Number);
    message.Stem = FStem + "-" + std::to_string(next->Number);
    message.NoteWhenEmpty = false;
    auto held = std::make_shared<const std::string>(next->Bytes());
    message.Bytes = *held;
    message.Size = held->size();
    message.Owner = std::move(held);
    return message;
  }

  bool NoteWhenEmpty() const override { return FNamed; }
  std::string Label() const override { return FLabel; }

 private:
  std::shared_ptr<const TOpenFile> FFile;
  std::string FLabel;
  std::string FStem;
  std::string FFirst;  // what was read of the stream before it was known to be an mbox
  TMboxFile FMbox;
  bool FNamed;
};

// An mbox that is a regular file, mapped whole (see TMailContent) and split where it lies:
// no message is copied but one with escaped lines. Each message reads from the mapping, so
// a file cut short while it is read reads as zeros past the cut and every message read from
// it since is a read error where the reader checks it (Mapped); the end of the mbox is one
// too. The pages before the oldest message still held are given back as messages are let
// go, so memory holds the messages in flight, not the mbox.
class TMboxMappedSource : public TMessageSource {
 public:
  TMboxMappedSource(std::shared_ptr<const TOpenFile> file,
                    std::shared_ptr<const TMailContent> content, std::string label,
                    std::string stem, bool named)
      : FFile(std::move(file)),
        FPages(std::make_shared<TPages>(std::move(content))),
        FLabel(std::move(label)),
        FStem(std::move(stem)),
        FSplitter(FPages->Content->Bytes()),
        FNamed(named) {}

  std::optional<TSourceMessage> Next() override {
    std::optional<TMboxMessage> next = FSplitter.Next();
    if (!next) {
      FPages->Content->CheckWhole(FFile->Fd());
      return std::nullopt;
    }
    TSourceMessage message;
    message.Label = FLabel + "#" + std::to_string(next->Number);
    message.Stem = FStem + "-" + std::to_string(next->Number);
    message.NoteWhenEmpty = false;
    auto held = std::make_shared<THeld>(FPages, next->Offset, next->End);
    if (next->Unescaped()) {
      held->Copy.assign(next->Bytes());
      message.Bytes = held->Copy;
    } else {
      message.Bytes = next->Bytes();
    }
    message.Size = message.Bytes.size();
    message.Owner = std::move(held);
    message.Mapped = FPages->Content;
    message.MappedFile = FFile;
    return message;
  }

  bool NoteWhenEmpty() const override { return FNamed; }
  std::string Label() const override { return FLabel; }

 private:
  // The mapping, and where the messages still held start. Messages may be let go on any
  // thread and in any order.
  struct TPages {
    explicit TPages(std::shared_ptr<const TMailContent> content) : Content(std::move(content)) {}
    std::shared_ptr<const TMailContent> Content;
    std::mutex Mutex;
    std::multiset<std::uint64_t> Held;  // the offsets of the messages held
    std::uint64_t End = 0;              // the end of the last message given
    std::uint64_t Dropped = 0;          // pages before this were given back
  };

  // A message's place in the mapping, held for as long as its bytes are.
  struct THeld {
    THeld(std::shared_ptr<TPages> pages, std::uint64_t begin, std::uint64_t end)
        : Pages(std::move(pages)), Begin(begin) {
      std::lock_guard lock(Pages->Mutex);
      Pages->Held.insert(begin);
      Pages->End = std::max(Pages->End, end);
    }
    ~THeld() {
      // A fault maps the pages about the one it needs that the file's cache holds, some
      // way back: 64 KiB on a stock system, a whole folio of the cache (up to 2 MiB) where
      // the file system keeps large ones. What lies that far behind the part given back
      // before is given back again.
      constexpr std::uint64_t kFaultAround = 2 << 20;
      std::lock_guard lock(Pages->Mutex);
      Pages->Held.erase(Pages->Held.find(Begin));
      const std::uint64_t oldest = Pages->Held.empty() ? Pages->End : *Pages->Held.begin();
      const std::uint64_t from = Pages->Dropped > kFaultAround ? Pages->Dropped - kFaultAround : 0;
      if (oldest > from) {
        Pages->Content->DropResident(static_cast<std::size_t>(from),
                                     static_cast<std::size_t>(oldest - from));
        Pages->Dropped = std::max(Pages->Dropped, oldest);
      }
    }
    THeld(const THeld&) = delete;
    THeld& operator=(const THeld&) = delete;
    std::shared_ptr<TPages> Pages;
    std::uint64_t Begin;
    std::string Copy;  // the message unescaped, when it had escaped lines
  };

  std::shared_ptr<const TOpenFile> FFile;
  std::shared_ptr<TPages> FPages;
  std::string FLabel;
  std::string FStem;
  TMboxSplitter FSplitter;
  bool FNamed;
};

// A Maildir message's unique name: its file name without the flags that follow ":2,"
// (or "!2," and ";2,", which programs use where ":" cannot be in a name). Moving the message
// from new/ to cur/ and changing its flags keep it.
std::string MaildirIdentity(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  for (std::size_t at = name.find("2,"); at != std::string::npos; at = name.find("2,", at + 1)) {
    if (at > 0 && (name[at - 1] == ':' || name[at - 1] == '!' || name[at - 1] == ';')) {
      name.resize(at - 1);
      break;
    }
  }
  return "maildir:" + name;
}

// One mail file, opened and checked by whoever made the probe.
class TMailSource : public TMessageSource {
 public:
  explicit TMailSource(const TProbe& probe) : FProbe(probe) {}

  std::optional<TSourceMessage> Next() override {
    if (FDone) return std::nullopt;
    FDone = true;
    TSourceMessage message;
    message.Label = FProbe.Path;
    message.Stem = MailStem(FProbe.Path);
    message.File = FProbe.File;
    message.NoteWhenEmpty = FProbe.Named;
    message.Size = static_cast<std::uint64_t>(FProbe.Info.st_size);
    if (FProbe.InMaildir) message.Identity = MaildirIdentity(FProbe.Path);
    return message;
  }

  std::string Label() const override { return FProbe.Path; }

 private:
  TProbe FProbe;
  bool FDone = false;
};

// Reads up to count bytes from the start of a stream, waiting for them as a reader of the
// whole would.
std::string ReadStart(TFileStream& stream, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    std::size_t more = stream.Read(bytes.data() + got, count - got);
    if (more == 0) break;
    got += more;
  }
  bytes.resize(got);
  return bytes;
}

// Standard input or a FIFO: an mbox when it begins like one, else one mail, held in memory.
// Nothing is read before the first Next.
class TStreamSource : public TMessageSource {
 public:
  TStreamSource(std::unique_ptr<TFileStream> stream, std::string label, std::string stem)
      : FStream(std::move(stream)), FLabel(std::move(label)), FStem(std::move(stem)) {}

  std::optional<TSourceMessage> Next() override {
    if (FMbox) return FMbox->Next();
    if (FDone) return std::nullopt;
    FDone = true;
    FStream->SetWriterWait(-1);
    // Standard input may be a file (< mail): one cut short while it is read is an error.
    std::optional<std::uint64_t> sizeAtOpen;
    if (struct stat info{}; ::fstat(FStream->Handle(), &info) == 0 && S_ISREG(info.st_mode)) {
      sizeAtOpen = static_cast<std::uint64_t>(info.st_size);
    }
    std::string first = ReadStart(*FStream, kProbeBytes);
    if (LooksLikeMbox(first)) {
      const int fd = ::fcntl(FStream->Handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw EReadError(FLabel, errno);
      FMbox = std::make_unique<TMboxStreamSource>(std::make_shared<const TOpenFile>(fd, FLabel),
                                                  FLabel, FStem, std::move(first), true);
      return FMbox->Next();
    }
    auto bytes = std::make_shared<std::string>(std::move(first));
    char block[1 << 16];
    while (std::size_t got = FStream->Read(block, sizeof block)) bytes->append(block, got);
    if (int cut = CutShort(FStream->Handle(), sizeAtOpen)) throw EReadError(FLabel, cut);
    TSourceMessage message;
    message.Label = FLabel;
    message.Stem = FStem;
    message.Bytes = *bytes;
    message.Size = bytes->size();
    message.Owner = std::move(bytes);
    return message;
  }

  bool NoteWhenEmpty() const override { return FMbox != nullptr; }
  std::string Label() const override { return FLabel; }

 private:
  std::unique_ptr<TFileStream> FStream;
  std::string FLabel;
  std::string FStem;
  std::unique_ptr<TMboxStreamSource> FMbox;
  bool FDone = false;
};

// One path found or named: what is known of it before it is opened.
struct TEntry {
  std::string Path;
  std::string Error;   // reported in its place instead of reading it
  bool Named = false;  // named on the command line
  bool InMaildir = false;
  bool HasInfo = false;
  struct stat Info {};  // as looked at when the run started (lstat for a found file)
};

// The files an argument names (itself, a Maildir's messages, a folder's files), each opened
// and recognised by the table of kinds only when its turn comes.
class TPathSource : public TMessageSource {
 public:
  explicit TPathSource(std::string label) : FLabel(std::move(label)) {}

  void Add(TEntry entry) { FEntries.push_back(std::move(entry)); }

  // Adds a file found in a folder, unless it is a link (never followed out of the folder).
  void AddFound(const std::filesystem::path& path, bool inMaildir) {
    TEntry entry;
    entry.Path = path.string();
    entry.InMaildir = inMaildir;
    entry.HasInfo = ::lstat(entry.Path.c_str(), &entry.Info) == 0;
    if (!entry.HasInfo || !S_ISREG(entry.Info.st_mode)) return;
    FEntries.push_back(std::move(entry));
  }

  std::optional<TSourceMessage> Next() override {
    for (;;) {
      if (FCurrent) {
        try {
          if (std::optional<TSourceMessage> message = FCurrent->Next()) return message;
        } catch (const Exception& error) {
          FCurrent.reset();
          return ErrorMessage(FCurrentLabel, DescribeError(error, FCurrentLabel));
        } catch (const std::bad_alloc&) {
          FCurrent.reset();
          return ErrorMessage(FCurrentLabel, _("out of memory"));
        }
        FCurrent.reset();
      }
      if (FNext == FEntries.size()) return std::nullopt;
      const TEntry& entry = FEntries[FNext++];
      if (!entry.Error.empty()) return ErrorMessage(entry.Path, entry.Error);
      try {
        FCurrentLabel = entry.Path;
        FCurrent = OpenEntry(entry);
        // Only a file named by itself says that all of it held nothing (an mbox: its messages
        // do not each say it); files found in folders never do.
        if (entry.Named) FNoteWhenEmpty = FCurrent->NoteWhenEmpty();
      } catch (const Exception& error) {
        return ErrorMessage(entry.Path, DescribeError(error, entry.Path));
      }
    }
  }

  bool NoteWhenEmpty() const override { return FNoteWhenEmpty; }
  std::string Label() const override { return FLabel; }

  void ForEachInput(const std::function<void(const struct stat&)>& f) const override {
    for (const TEntry& entry : FEntries) {
      if (entry.HasInfo) f(entry.Info);
    }
  }

 private:
  std::unique_ptr<TMessageSource> OpenEntry(const TEntry& entry) {
    // A file found in a folder is opened only if it is still the file the walk found (no
    // link put in its place since).
    int fd = ::open(entry.Path.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (entry.Named ? 0 : O_NOFOLLOW));
    if (fd < 0) throw EFOpenError(entry.Path, errno);
    auto file = std::make_shared<const TOpenFile>(fd, entry.Path);
    TProbe probe;
    probe.Path = entry.Path;
    probe.Named = entry.Named;
    probe.InMaildir = entry.InMaildir;
    if (::fstat(fd, &probe.Info) != 0) throw EFOpenError(entry.Path, errno);
    // Judged by what was opened: a found file replaced by another one, or by a FIFO (which
    // ext4 may give the same inode number at once), is not read.
    const bool wasRegular = entry.HasInfo && S_ISREG(entry.Info.st_mode);
    if ((wasRegular && !S_ISREG(probe.Info.st_mode)) ||
        (!entry.Named &&
         (probe.Info.st_dev != entry.Info.st_dev || probe.Info.st_ino != entry.Info.st_ino))) {
      throw EFOpenError(entry.Path, ESTALE);
    }
    if (IsEndless(probe.Info, false)) throw Exception(_(kNotAMail));
    if (S_ISFIFO(probe.Info.st_mode)) {
      // Opened by its name again, as the stream that waits for a FIFO's writer opens it.
      auto stream = std::make_unique<TFileStream>(entry.Path, fmOpenRead | fmShareDenyNone);
      return std::make_unique<TStreamSource>(std::move(stream), entry.Path, MailStem(entry.Path));
    }
    if (S_ISREG(probe.Info.st_mode)) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      ssize_t got;
      do {
        got = ::pread(fd, FHead, sizeof FHead, 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw EReadError(entry.Path, errno);
      probe.Head = std::string_view(FHead, static_cast<std::size_t>(got));
    }
    probe.File = std::move(file);
    return KindOf(probe).Open(probe);
  }

  std::string FLabel;
  std::vector<TEntry> FEntries;
  std::size_t FNext = 0;
  std::unique_ptr<TMessageSource> FCurrent;
  std::string FCurrentLabel;
  bool FNoteWhenEmpty = false;
  char FHead[kProbeBytes];
};

}  // namespace

std::unique_ptr<TMessageSource> OpenMboxFile(const TProbe& probe) {
  if (S_ISREG(probe.Info.st_mode)) {
    // Mapped through a descriptor of its own: mapping moves the offset a stream reads from.
    const int fd = ::fcntl(probe.File->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw EFOpenError(probe.Path, errno);
    TFileStream stream(fd, probe.Path, true);
    if (std::shared_ptr<const TMailContent> content = TMailContent::Map(stream)) {
      return std::make_unique<TMboxMappedSource>(probe.File, std::move(content), probe.Path,
                                                 MailStem(probe.Path), probe.Named);
    }
    // Not mapped (the mappings watched for a cut are all taken): read as a stream, from
    // its start.
    if (::lseek(probe.File->Fd(), 0, SEEK_SET) < 0) throw EReadError(probe.Path, errno);
  }
  return std::make_unique<TMboxStreamSource>(probe.File, probe.Path, MailStem(probe.Path),
                                             std::string(), probe.Named);
}

std::unique_ptr<TMessageSource> OpenMailFile(const TProbe& probe) {
  return std::make_unique<TMailSource>(probe);
}

const TSourceKind& KindOf(const TProbe& probe) {
  const std::vector<TSourceKind>& kinds = SourceKinds();
  for (const TSourceKind& kind : kinds) {
    if (kind.Mine(probe)) return kind;
  }
  return kinds.back();
}

std::unique_ptr<TMessageSource> OpenArgument(const std::string& argument, int stdinFd) {
  auto source = std::make_unique<TPathSource>(argument);
  if (argument == "-") {
    struct stat info {};
    // A terminal may have a mail pasted in, a socket may bring one (inetd, socat).
    if (::fstat(stdinFd, &info) == 0 && ::isatty(stdinFd) == 0 && IsEndless(info, true)) {
      source->Add({.Path = "-", .Error = _(kNotAMail)});
      return source;
    }
    return std::make_unique<TStreamSource>(std::make_unique<TFileStream>(stdinFd, "-", false), "-",
                                           "stdin");
  }
  TEntry entry;
  entry.Path = argument;
  entry.Named = true;
  entry.HasInfo = ::stat(argument.c_str(), &entry.Info) == 0;
  if (!entry.HasInfo || !S_ISDIR(entry.Info.st_mode)) {
    // Opening it tells what is wrong, if anything.
    source->Add(std::move(entry));
    return source;
  }
  try {
    // An exported Apple Mail mailbox is read as its mbox, as if named.
    if (std::optional<std::filesystem::path> mbox = AppleMboxBundleFile(argument)) {
      entry.Path = mbox->string();
      entry.HasInfo = ::stat(entry.Path.c_str(), &entry.Info) == 0;
      source->Add(std::move(entry));
      return source;
    }
    if (IsMaildir(argument)) {
      for (const std::filesystem::path& message : MaildirMessages(argument)) {
        source->AddFound(message, true);
      }
      return source;
    }
    std::vector<TFoundFile> files =
        WalkFolder(argument, [&source](const std::filesystem::path& path, int osError) {
          TEntry note;
          note.Path = path.string();
          note.Error = osError == kFolderTooDeep
                           ? Fill(PluralText("not read: a folder more than {1} folder deep",
                                             "not read: a folder more than {1} folders deep",
                                             kMaxFolderDepth),
                                  {std::to_string(kMaxFolderDepth)})
                           : Fill(_("cannot read the folder: {1}"), {ReasonText(osError)});
          source->Add(std::move(note));
        });
    for (const TFoundFile& file : files) source->AddFound(file.Path, file.InMaildir);
  } catch (const Exception& error) {
    entry.Error = DescribeError(error, entry.Path);
    source->Add(std::move(entry));
  }
  return source;
}
