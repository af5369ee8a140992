// SPDX-License-Identifier: MIT
// A run of tonbrix-extract: the output folder, the sources the arguments name, and the
// messages they give handed to the run in order.
#include "ExtractCommand.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "ExtractRun.h"
#include "ImapAccount.h"
#include "MessageSource.h"
#include "Messages.h"
#include "OutputFolder.h"
#include "SeenMessages.h"

namespace {

// Opens the output folder, creating it when missing; -1 after reporting why it cannot be.
int OpenOutputFolder(const std::string& dir, bool create, std::ostream& err) {
  std::error_code created;
  if (create) std::filesystem::create_directories(dir, created);
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) return dirFd;
  int error = errno;
  struct stat info {};
  std::string reason;
  if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && error == ENOENT) {
    reason = _("a symbolic link to nothing");
  } else {
    reason = ReasonText(created && error == ENOENT ? created.value() : error);
  }
  err << kProgram << ": " << dir << ": " << Fill(_("cannot use the output folder: {1}"), {reason})
      << '\n';
  return -1;
}

// With --new: whether an earlier run read the message. Otherwise its Identity is made its
// key, for the run to record once the message is committed.
bool ReadBefore(TSeenMessages& seen, TSourceMessage& message, TExtractRun& run) {
  message.Identity = TSeenMessages::KeyOf(message);
  try {
    return !message.Identity.empty() && seen.Seen(message.Identity);
  } catch (const Exception& error) {
    run.Drain();  // in its place among the output of the messages before it
    run.Error(seen.Label(), DescribeError(error));
    return false;
  }
}

// With --new: says once when the place the message comes from was numbered anew since an
// earlier run (its messages are read again).
void NoteRenewal(TSeenMessages& seen, const TRenewal& renewal, TExtractRun& run) {
  try {
    if (!seen.Renewed(renewal.Place, renewal.Generation)) return;
    run.Drain();  // in its place among the output of the messages before it
    run.Note(renewal.Label, renewal.Note);
  } catch (const Exception& error) {
    run.Drain();
    run.Error(seen.Label(), DescribeError(error));
  }
}

// Hands every message of source to the run, in order, but those an earlier --new run read
// when seen is given; what cannot be read is reported in its place. An mbox named by itself
// that held no MIDI file at all says so once (not when messages of it were left out).
void ReadSource(TExtractRun& run, TMessageSource& source, TSeenMessages* seen) {
  bool leftOut = false;
  // Counted from when the source knows what it is: the messages before it are committed
  // first, so that their parts are not counted as its own.
  std::optional<unsigned> before;
  const auto count = [&run, &source, &before] {
    if (before || !source.NoteWhenEmpty()) return;
    run.Drain();
    before = run.PartsFound();
  };
  for (;;) {
    std::optional<TSourceMessage> message;
    try {
      message = source.Next();
    } catch (const Exception& error) {
      run.Drain();  // in its place among the output of the messages before it
      run.Error(source.Label(), DescribeError(error, source.Label()));
      return;
    } catch (const std::bad_alloc&) {
      run.Drain();
      run.Error(source.Label(), _("out of memory"));
      return;
    }
    count();
    if (!message || run.Stopped()) break;
    if (!message->Error.empty()) {
      run.Drain();  // in its place among the output of the messages before it
      run.Error(message->Label, message->Error);
      continue;
    }
    if (!message->Note.empty()) {
      run.Drain();
      run.Note(message->Label, message->Note);
      continue;
    }
    if (seen != nullptr && message->Renewal) NoteRenewal(*seen, *message->Renewal, run);
    if (seen != nullptr && ReadBefore(*seen, *message, run)) {
      leftOut = true;
      continue;
    }
    run.Submit(std::move(*message));
  }
  if (before && !run.Stopped()) {
    run.Drain();
    if (run.PartsFound() == *before && !leftOut) run.Note(source.Label(), _("no MIDI attachment"));
  }
}

// The file a run's record is written to: under a temporary name beside it until the run
// ends, so that a run that fails or is stopped leaves the record of an earlier run whole.
class TManifestFile {
 public:
  // Reports and returns false when the file cannot be made.
  bool Open(const std::string& path, std::ostream& err) {
    FPath = path;
    FTemp = path + ".XXXXXX";
    int fd = ::mkostemp(FTemp.data(), O_CLOEXEC);
    if (fd < 0) {
      err << kProgram << ": " << path << ": "
          << Fill(_("cannot write the manifest: {1}"), {ReasonText(errno)}) << '\n';
      FTemp.clear();
      return false;
    }
    ::fchmod(fd, 0644 & ~CurrentUmask());
    ::close(fd);
    FStream.open(FTemp, std::ios::binary | std::ios::trunc);
    return true;
  }
  ~TManifestFile() {
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
  }
  std::ostream& Stream() { return FStream; }
  // Gives the record its name; false after reporting why it could not be.
  bool Close(std::ostream& err) {
    FStream.flush();
    const bool written = static_cast<bool>(FStream);
    FStream.close();
    if (!written || ::rename(FTemp.c_str(), FPath.c_str()) != 0) {
      err << kProgram << ": " << FPath << ": "
          << Fill(_("cannot write the manifest: {1}"), {ReasonText(written ? errno : EIO)}) << '\n';
      return false;
    }
    FTemp.clear();
    return true;
  }

 private:
  static mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
  std::string FPath;
  std::string FTemp;
  std::ofstream FStream;
};

}  // namespace

std::string SummaryText(const TRunSummary& summary) {
  const auto count = [](std::uint64_t n, const char* format) {
    return Fill(format, {std::to_string(n)});
  };
  const std::uint64_t written = summary.Written;
  return Fill(
      _("{1}, {2}, {3} already there, {4} skipped, {5} failed"),
      {count(summary.Messages,
             PluralText("{1} message read", "{1} messages read", summary.Messages)),
       count(written, summary.Listed
                          ? PluralText("{1} MIDI file listed", "{1} MIDI files listed", written)
                          : PluralText("{1} MIDI file written", "{1} MIDI files written", written)),
       std::to_string(summary.AlreadyThere), std::to_string(summary.Skipped),
       std::to_string(summary.Failed)});
}

int RunExtract(const TExtractOptions& options, int stdinFd, std::ostream& out, std::ostream& err,
               TRunSummary* summary) {
  // A folder is read only when asked to, before anything is written.
  if (!options.Recursive) {
    for (const std::string& mail : options.Mails) {
      struct stat info {};
      if (mail != "-" && ::stat(mail.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
          !IsMailFolder(mail)) {
        err << kProgram << ": " << mail << ": " << _("is a folder; add -r to read the mails in it")
            << '\n'
            << Fill(_("Try '{1} --help'."), {kProgram}) << '\n';
        return 2;
      }
    }
  }
  // Below this, parts would fail one by one for want of descriptors: say so once instead.
  if (const std::size_t limit = OpenFilesLimit(); limit < kMinOpenFiles) {
    err << kProgram << ": "
        << Fill(_("the limit of open files (ulimit -n) is {1}; a run needs at least {2}"),
                {std::to_string(limit), std::to_string(kMinOpenFiles)})
        << '\n';
    return 1;
  }
  std::string dir = options.OutputDir.empty() ? "." : options.OutputDir;
  int dirFd = -1;
  struct stat dirInfo {};
  // A listing makes no folder; for one that does not exist yet it gives the names that an
  // empty one would (every look-up in it then fails, as in an empty folder).
  if (!options.List || ::stat(dir.c_str(), &dirInfo) == 0 || errno != ENOENT) {
    dirFd = OpenOutputFolder(dir, !options.List, err);
    if (dirFd < 0) return 1;
  }
  // Without a folder (a listing of one not made yet) no message was read before.
  std::unique_ptr<TSeenMessages> seen;
  if (options.New && dirFd >= 0) {
    std::string error;
    seen = TSeenMessages::Open(dirFd, options.OutputDir, !options.List, error);
    if (!seen) {
      err << kProgram << ": " << error << '\n';
      ::close(dirFd);
      return 1;
    }
  }
  bool failed = false;
  int outError = 0;
  {
    // Everything that will be read is looked at (folders walked) before the first file is
    // written, so no output can replace it.
    std::vector<std::unique_ptr<TMessageSource>> sources;
    TImapSettings imap{options.CaCert, options.PasswordCommand, options.Recursive};
    // One connection per job; a server limits how many one user may open, so two unless -j
    // asks for more.
    imap.Connections = options.Jobs != 0 ? options.Jobs : 2;
    imap.Headers = ReadsMessageHeaders(options);
    for (const std::string& argument : options.Mails) {
      sources.push_back(IsImapAddress(argument) ? OpenImapAccount(argument, imap)
                                                : OpenArgument(argument, stdinFd));
    }
    TOutputFolder folder(dirFd, options.OutputDir, options.Force);
    if (!options.List) {
      folder.RemoveLeftovers();
      // A folder that takes no file says so once, before anything is read.
      try {
        folder.Create("tonbrix-extract");
      } catch (const Exception& error) {
        err << kProgram << ": " << dir << ": "
            << Fill(_("cannot write into the output folder: {1}"),
                    {ReasonText(error.OsError() != 0 ? error.OsError() : EIO)})
            << '\n';
        ::close(dirFd);
        return 1;
      }
    }
    // No output may replace a mail of this run, whatever --force says: not one named, not
    // one found in a folder, nor where standard input, output and error lead.
    for (const auto& source : sources) {
      source->ForEachInput([&folder](const struct stat& info) { folder.ProtectInput(info); });
    }
    for (int fd : {stdinFd, static_cast<int>(STDOUT_FILENO), static_cast<int>(STDERR_FILENO)}) {
      struct stat info {};
      if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) folder.ProtectInput(info);
    }
    // The record may not take the place of a mail of the run.
    TManifestFile manifestFile;
    std::ostream* manifest = nullptr;
    if (options.Manifest == "-") {
      manifest = &out;
    } else if (!options.Manifest.empty()) {
      struct stat info {};
      bool input = false;
      if (::stat(options.Manifest.c_str(), &info) == 0) {
        const auto same = [&info](const struct stat& other) {
          return other.st_dev == info.st_dev && other.st_ino == info.st_ino;
        };
        for (const auto& source : sources) {
          source->ForEachInput([&](const struct stat& mail) { input = input || same(mail); });
        }
        // Nor where standard input comes from or where the list of written files goes.
        for (int fd : {stdinFd, static_cast<int>(STDOUT_FILENO)}) {
          struct stat other {};
          if (fd >= 0 && ::fstat(fd, &other) == 0 && S_ISREG(other.st_mode) && same(other)) {
            input = true;
          }
        }
      }
      if (input) {
        err << kProgram << ": " << options.Manifest << ": "
            << _("is a mail or the output of this run; the manifest goes elsewhere") << '\n';
        if (dirFd >= 0) ::close(dirFd);
        return 2;
      }
      // A manifest in the output folder, or in a folder of it that names lead into, keeps its
      // name from the parts.
      const std::filesystem::path manifestPath =
          std::filesystem::absolute(options.Manifest).lexically_normal();
      struct stat folderInfo {};
      if (dirFd >= 0 && ::fstat(dirFd, &folderInfo) == 0) {
        std::string name = manifestPath.filename().string();
        std::filesystem::path parent = manifestPath.parent_path();
        const unsigned depth = options.Names ? options.Names->Depth() : 0;
        for (unsigned up = 0; up <= depth; ++up) {
          struct stat parentInfo {};
          if (::stat(parent.c_str(), &parentInfo) != 0) break;
          if (parentInfo.st_dev == folderInfo.st_dev && parentInfo.st_ino == folderInfo.st_ino) {
            folder.Keep(name);
            break;
          }
          if (!parent.has_relative_path()) break;
          name = parent.filename().string() + "/" + name;
          parent = parent.parent_path();
        }
      }
      if (!manifestFile.Open(options.Manifest, err)) {
        if (dirFd >= 0) ::close(dirFd);
        return 1;
      }
      manifest = &manifestFile.Stream();
    }
    TExtractRun run(options, folder, dirFd, out, err, manifest);
    const auto record = [&run, &seen](const auto& write) {
      try {
        write();
      } catch (const Exception& error) {
        run.Error(seen->Label(), DescribeError(error));
      }
    };
    if (seen && !options.List) {
      run.OnCommitted(
          [&](const TSourceMessage& message) { record([&] { seen->Mark(message.Identity); }); });
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto& source = sources[i];
      if (run.Stopped()) break;
      // A terminal gives no sign that the run waits for it.
      if (options.Mails[i] == "-" && ::isatty(stdinFd) == 1) {
        run.Drain();
        run.Note("-", _("reading mail from standard input (end with Ctrl-D)"));
      }
      if (seen) {
        // A record that cannot be read is reported where each message is looked up.
        source->KnowReadBefore([&seen](const std::string& identity) {
          try {
            return seen->Seen(identity);
          } catch (const Exception&) {
            return false;
          }
        });
      }
      ReadSource(run, *source, seen.get());
      source.reset();  // its files are closed once its messages are committed
    }
    run.Finish();
    if (seen) record([&] { seen->Flush(); });
    failed = run.Failed();
    outError = run.OutError();
    if (summary != nullptr) *summary = run.Summary();
    if (manifest == &manifestFile.Stream() && !manifestFile.Close(err)) {
      failed = true;
      if (summary != nullptr) ++summary->Failed;
    }
  }
  seen.reset();
  if (dirFd >= 0) ::close(dirFd);
  // The list of written files is part of the result: losing it is a failure.
  errno = 0;
  out.flush();
  if (!out) {
    int error = outError != 0 ? outError : errno;
    err << kProgram << ": " << _("standard output") << ": "
        << (error != 0 ? ReasonText(error) : std::string(_("write error"))) << '\n';
    failed = true;
  }
  return failed ? 1 : 0;
}
