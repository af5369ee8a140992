// SPDX-License-Identifier: MIT
#include "ExtractCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "MailSources.h"
#include "MessageReader.h"
#include "OutputFolder.h"

#ifndef TONBRIX_VERSION
#define TONBRIX_VERSION "0.0"
#endif

namespace {

constexpr const char* kProgram = "tonbrix-extract";

std::string Reason(int osError) {
  if (osError == EBUSY) return "in use by another program";
  return std::strerror(osError);
}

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
    reason = "a symbolic link to nothing";
  } else {
    reason = Reason(created && error == ENOENT ? created.value() : error);
  }
  err << kProgram << ": " << dir << ": cannot use the output folder: " << reason << '\n';
  return -1;
}

// Reads the messages of a run on a few threads and commits their parts on the calling
// thread, in the order the messages were submitted: names, numbers and output are those of
// a serial run, and at most a few messages per thread are held at once.
class TExtractRun {
 public:
  TExtractRun(const TExtractOptions& options, TOutputFolder& folder, int stdinFd, std::ostream& out,
              std::ostream& err)
      : FOptions(options), FFolder(folder), FStdinFd(stdinFd), FOut(out), FErr(err) {
    FJobs = options.Jobs != 0 ? options.Jobs : std::max(1u, std::thread::hardware_concurrency());
    FMainReader = NewReader();
  }

  ~TExtractRun() {
    StopWorkers();
    ClearProgress();
  }

  void Submit(TMessageTask task) {
    if (FJobs == 1) {
      ReadHere(task);
      return;
    }
    // Threads pay only from the second message on: a run of one mail starts none.
    if (FWorkers.empty()) {
      if (!FFirst) {
        FFirst = std::move(task);
        return;
      }
      StartWorkers();
      TMessageTask first = std::move(*FFirst);
      FFirst.reset();
      Submit(std::move(first));
    }
    while (FInFlight.size() >= 2 * FJobs) CommitFront();
    auto slot = std::make_shared<TSlot>();
    slot->Task = std::move(task);
    {
      std::lock_guard lock(FMutex);
      FInFlight.push_back(slot);
      FPending.push_back(slot);
    }
    FWork.notify_one();
  }

  // Commits everything submitted so far.
  void Drain() {
    if (FFirst) {
      TMessageTask first = std::move(*FFirst);
      FFirst.reset();
      ReadHere(first);
    }
    while (!FInFlight.empty()) CommitFront();
  }

  void Note(const std::string& label, const std::string& text) {
    if (FOptions.Quiet) return;
    ClearProgress();
    FErr << kProgram << ": " << label << ": " << text << '\n';
  }

  void Error(const std::string& label, const std::string& text) {
    FFailed = true;
    ClearProgress();
    FErr << kProgram << ": " << label << ": " << text << '\n';
  }

  bool Failed() const { return FFailed; }
  unsigned PartsFound() const { return FPartsFound; }

 private:
  // A message being read on a worker. Its events wait here until the calling thread, which
  // commits one message after the other, comes to it; a worker ahead of that waits once it
  // holds kMaxWaitingEvents, so the open files of parts not yet committed stay few.
  struct TSlot {
    TMessageTask Task;
    std::deque<TMessageEvent> Events;
    TMessageOutcome Outcome;
    bool Done = false;
  };
  static constexpr std::size_t kMaxWaitingEvents = 32;

  // Reads a message on this thread, committing its parts as they come.
  void ReadHere(const TMessageTask& task) {
    TMessageOutcome outcome =
        FMainReader->Read(task, [this, &task](TMessageEvent&& event) { CommitEvent(task, event); });
    EndMessage(task, outcome);
  }

  std::unique_ptr<TMessageReader> NewReader() {
    return std::make_unique<TMessageReader>(FFolder, FOptions.Classic, FOptions.List, FStdinFd);
  }

  void StartWorkers() {
    for (unsigned i = 0; i < FJobs; ++i) {
      FWorkers.emplace_back([this, reader = NewReader()] {
        for (;;) {
          std::shared_ptr<TSlot> slot;
          {
            std::unique_lock lock(FMutex);
            FWork.wait(lock, [this] { return FStopping || !FPending.empty(); });
            if (FPending.empty()) return;
            slot = FPending.front();
            FPending.pop_front();
          }
          TMessageOutcome outcome = reader->Read(slot->Task, [this, &slot](TMessageEvent&& event) {
            std::unique_lock lock(FMutex);
            FTaken.wait(lock, [&slot] { return slot->Events.size() < kMaxWaitingEvents; });
            slot->Events.push_back(std::move(event));
            lock.unlock();
            FDone.notify_all();
          });
          {
            std::lock_guard lock(FMutex);
            slot->Outcome = outcome;
            slot->Done = true;
          }
          FDone.notify_all();
        }
      });
    }
  }

  void StopWorkers() {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
      FPending.clear();
    }
    FWork.notify_all();
    for (std::thread& worker : FWorkers) worker.join();
    FWorkers.clear();
  }

  // Commits the oldest message's events as they come, until it is done.
  void CommitFront() {
    std::shared_ptr<TSlot> slot = FInFlight.front();
    for (bool done = false; !done;) {
      std::deque<TMessageEvent> events;
      {
        std::unique_lock lock(FMutex);
        FDone.wait(lock, [&slot] { return slot->Done || !slot->Events.empty(); });
        events.swap(slot->Events);
        // Done with nothing left: every event was taken before the flag was set.
        done = slot->Done && events.empty();
      }
      FTaken.notify_all();
      for (TMessageEvent& event : events) CommitEvent(slot->Task, event);
    }
    FInFlight.pop_front();
    EndMessage(slot->Task, slot->Outcome);
  }

  void CommitEvent(const TMessageTask& task, TMessageEvent& event) {
    switch (event.Kind) {
      case TMessageEvent::TKind::Part:
        CommitPart(task, event);
        break;
      case TMessageEvent::TKind::Error:
        Error(task.Label, event.Text);
        break;
      case TMessageEvent::TKind::Note:
        Note(task.Label, event.Text);
        break;
    }
  }

  void EndMessage(const TMessageTask& task, const TMessageOutcome& outcome) {
    FPartsFound += outcome.Parts;
    if (outcome.Parts == 0 && !outcome.Failed && task.NoteWhenEmpty) {
      Note(task.Label, "no MIDI attachment");
    }
    if (task.OnCommitted) task.OnCommitted();
    // Whoever reads the list (a pipe, a script) gets each message's files as they are done.
    FOut.flush();
    ShowProgress(task);
  }

  // A line on a terminal, rewritten in place, once the run has taken a second.
  void ShowProgress(const TMessageTask& task) {
    if (!FOptions.Progress || FOptions.Quiet) return;
    ++FMessagesDone;
    FBytesDone += task.Size;
    const auto now = std::chrono::steady_clock::now();
    if (now - FStart < std::chrono::seconds(1) || now - FShown < std::chrono::milliseconds(200)) {
      return;
    }
    FShown = now;
    const double seconds = std::chrono::duration<double>(now - FStart).count();
    const double megabytes = static_cast<double>(FBytesDone) / 1e6;
    char line[160];
    std::snprintf(line, sizeof line, "\r%llu messages, %.1f MB, %.1f MB/s, %u MIDI files\033[K",
                  static_cast<unsigned long long>(FMessagesDone), megabytes, megabytes / seconds,
                  FPartsFound);
    FErr << line << std::flush;
    FProgressShown = true;
  }

  void ClearProgress() {
    if (!FProgressShown) return;
    FErr << "\r\033[K" << std::flush;
    FProgressShown = false;
  }

  void CommitPart(const TMessageTask& task, TMessageEvent& event) {
    if (FOptions.List) {
      AnsiString name = FFolder.ReserveName(event.Base);
      FOut << event.Source << '\t' << event.Number << '\t' << event.Bytes << '\t' << name << '\n';
      return;
    }
    try {
      AnsiString name = FFolder.Commit(*event.File, event.Base, event.Fallback);
      FOut << FFolder.DisplayPath(name) << '\n';
    } catch (const Exception& error) {
      Error(task.Label, DescribeError(error));
    }
    event.File.reset();
  }

  const TExtractOptions& FOptions;
  TOutputFolder& FFolder;
  int FStdinFd;
  std::ostream& FOut;
  std::ostream& FErr;
  unsigned FJobs;
  bool FFailed = false;
  unsigned FPartsFound = 0;
  std::uint64_t FMessagesDone = 0;
  std::uint64_t FBytesDone = 0;
  const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point FShown;
  bool FProgressShown = false;
  std::unique_ptr<TMessageReader> FMainReader;
  std::optional<TMessageTask> FFirst;  // the first message, held until a second one comes

  std::mutex FMutex;
  std::condition_variable FWork;
  std::condition_variable FDone;                 // a slot has new events, or is done
  std::condition_variable FTaken;                // events were taken from a slot
  std::deque<std::shared_ptr<TSlot>> FInFlight;  // submitted, not yet committed; in order
  std::deque<std::shared_ptr<TSlot>> FPending;   // not yet taken by a worker
  bool FStopping = false;
  std::vector<std::thread> FWorkers;
};

// Reads all of fd into memory; raises EReadError naming name.
std::shared_ptr<const std::string> ReadAll(int fd, const std::string& name) {
  auto bytes = std::make_shared<std::string>();
  TFileStream stream(fd, name, false);
  char block[64 * 1024];
  for (;;) {
    std::size_t got = stream.Read(block, sizeof block);
    if (got == 0) break;
    bytes->append(block, got);
  }
  return bytes;
}

// Submits the messages of an mbox held in bytes (kept alive by owner).
void SubmitMboxMessages(TExtractRun& run, const std::string& label,
                        std::shared_ptr<const std::string> owner, std::string_view bytes) {
  const std::string stem = MailStem(label);
  TMboxSplitter splitter(bytes);
  while (std::optional<TMboxMessage> message = splitter.Next()) {
    TMessageTask task;
    task.Label = label + "#" + std::to_string(message->Number);
    task.Stem = stem + "-" + std::to_string(message->Number);
    task.NoteWhenEmpty = false;
    if (message->Unescaped()) {
      auto copy = std::make_shared<const std::string>(message->Bytes());
      task.Bytes = *copy;
      task.Owned = copy;
    } else {
      task.Bytes = message->Bytes();
      task.Owned = owner;
    }
    task.Size = task.Bytes.size();
    run.Submit(std::move(task));
  }
}

// Submits the messages of the mbox file at path, mapped and released as they are done.
void SubmitMboxFile(TExtractRun& run, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError(path, errno);
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closer{fd};
  auto mbox = std::make_shared<TMboxFile>(fd, path);
  const std::string stem = MailStem(path);
  while (std::optional<TMboxMessage> message = mbox->Next()) {
    TMessageTask task;
    task.Label = path + "#" + std::to_string(message->Number);
    task.Stem = stem + "-" + std::to_string(message->Number);
    task.NoteWhenEmpty = false;
    auto held = std::make_shared<TMboxMessage>(std::move(*message));
    task.Bytes = held->Bytes();
    task.Size = task.Bytes.size();
    // Committed in order, so everything before this message's end is done with.
    task.OnCommitted = [mbox, held] { mbox->Release(held->End); };
    run.Submit(std::move(task));
  }
  // The mapping lives as long as the tasks that point into it.
  run.Drain();
}

void SubmitMailFile(TExtractRun& run, const std::string& path, bool noteWhenEmpty,
                    std::uint64_t size = 0) {
  TMessageTask task;
  task.Size = size;
  task.Label = path;
  task.Stem = MailStem(path);
  task.Path = path;
  task.NoteWhenEmpty = noteWhenEmpty;
  run.Submit(std::move(task));
}

// A regular file holds an mbox when its first line is an mbox "From " line.
bool IsMboxFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[512];
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return got > 0 && LooksLikeMbox(std::string_view(head, static_cast<std::size_t>(got)));
}

// A device or a socket is no mail: /dev/zero would be read until memory runs out. (A
// terminal on standard input is read: a mail may be pasted.)
struct ENotAMail {};

bool IsEndless(const struct stat& info) {
  // /dev/null ends at once (and holds a closed standard descriptor's place, see main).
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) return false;
  return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISSOCK(info.st_mode);
}

// Submits one argument of the command line: standard input, a mail, an mbox, a Maildir or
// (walked) a folder.
void SubmitArgument(TExtractRun& run, const std::string& argument, int stdinFd) {
  if (argument == "-") {
    struct stat info {};
    if (::fstat(stdinFd, &info) == 0 && IsEndless(info) && ::isatty(stdinFd) == 0) {
      throw ENotAMail();
    }
    std::shared_ptr<const std::string> bytes = ReadAll(stdinFd, "-");
    if (LooksLikeMbox(std::string_view(*bytes).substr(0, 512))) {
      SubmitMboxMessages(run, "stdin", bytes, *bytes);
      return;
    }
    TMessageTask task;
    task.Label = "-";
    task.Stem = "stdin";
    task.Bytes = *bytes;
    task.Owned = bytes;
    task.Size = bytes->size();
    run.Submit(std::move(task));
    return;
  }
  struct stat info {};
  if (::stat(argument.c_str(), &info) == 0 && IsEndless(info)) throw ENotAMail();
  if (::stat(argument.c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
    // Opening it tells what is wrong, or reads a FIFO as one mail.
    SubmitMailFile(run, argument, true);
    return;
  }
  if (S_ISREG(info.st_mode)) {
    if (IsMboxFile(argument)) {
      const unsigned before = run.PartsFound();
      SubmitMboxFile(run, argument);
      if (run.PartsFound() == before) run.Note(argument, "no MIDI attachment");
    } else {
      SubmitMailFile(run, argument, true, static_cast<std::uint64_t>(info.st_size));
    }
    return;
  }
  if (IsMaildir(argument)) {
    for (const std::filesystem::path& message : MaildirMessages(argument)) {
      std::error_code unknown;
      SubmitMailFile(run, message.string(), false, std::filesystem::file_size(message, unknown));
    }
    return;
  }
  std::vector<TFoundFile> files =
      WalkFolder(argument, [&run](const std::filesystem::path& path, int osError) {
        run.Error(path.string(), "cannot read the folder: " + Reason(osError));
      });
  for (const TFoundFile& file : files) {
    const std::string path = file.Path.string();
    if (!file.InMaildir && IsMboxFile(path)) {
      SubmitMboxFile(run, path);
    } else {
      std::error_code unknown;
      SubmitMailFile(run, path, false, std::filesystem::file_size(file.Path, unknown));
    }
  }
}

// Help with the usage line written as the manual writes it.
class TUsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kProgram +
           " [--classic] [-o DIR] [-f] [-l] [-r] [-j N] [-q] MAIL...\n";
  }
};

}  // namespace

std::optional<int> ParseExtractArguments(int argc, const char* const* argv,
                                         TExtractOptions& options, std::ostream& out,
                                         std::ostream& err) {
  CLI::App app{
      "Writes every MIDI file attached to saved e-mails (.eml), mboxes and Maildirs to a file "
      "of its own.",
      kProgram};
  app.formatter(std::make_shared<TUsageFormatter>());
  app.set_version_flag("--version", std::string(kProgram) + " " + TONBRIX_VERSION);
  app.add_flag("--classic", options.Classic,
               "Read mail by the desktop program's rules, not by the MIME standards");
  app.add_option("-o,--output-dir", options.OutputDir,
                 "Folder to write into (created if missing; default: the current folder)")
      ->option_text("DIR");
  app.add_flag("-f,--force", options.Force, "Replace files that were present before the run");
  app.add_flag("-l,--list", options.List,
               "Write nothing; print MAIL, part number, decoded bytes and name for every part");
  app.add_flag("-r,--recursive", options.Recursive,
               "Read every mail and mbox in the folders given, and in their subfolders");
  app.add_option("-j,--jobs", options.Jobs,
                 "Read N messages at a time (default: one per core); the output stays the same")
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("-q,--quiet", options.Quiet, "Print no notes (such as: no MIDI attachment)");
  app.add_option("MAIL", options.Mails,
                 "Mail files, mboxes or Maildirs to read (folders with -r); - reads standard "
                 "input")
      ->required()
      ->option_text("...");
  app.footer(
      "Exit status: 0 when everything was extracted, 1 when something failed, "
      "2 for a usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    err << kProgram << ": " << error.what() << "\nTry '" << kProgram << " --help'.\n";
    return 2;
  }
  return std::nullopt;
}

int RunExtract(const TExtractOptions& options, int stdinFd, std::ostream& out, std::ostream& err) {
  // A folder is read only when asked to, before anything is written.
  if (!options.Recursive) {
    for (const std::string& mail : options.Mails) {
      struct stat info {};
      if (mail != "-" && ::stat(mail.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
          !IsMaildir(mail)) {
        err << kProgram << ": " << mail << ": is a folder; add -r to read the mails in it\n"
            << "Try '" << kProgram << " --help'.\n";
        return 2;
      }
    }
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
  bool failed = false;
  {
    TOutputFolder folder(dirFd, options.OutputDir, options.Force);
    // No output may replace a mail of this run, whatever --force says.
    for (const std::string& mail : options.Mails) {
      struct stat info {};
      if ((mail == "-" ? ::fstat(stdinFd, &info) : ::stat(mail.c_str(), &info)) == 0) {
        folder.ProtectInput(info);
      }
    }
    TExtractRun run(options, folder, stdinFd, out, err);
    for (const std::string& mail : options.Mails) {
      try {
        SubmitArgument(run, mail, stdinFd);
      } catch (const Exception& error) {
        run.Drain();
        run.Error(mail, DescribeError(error));
      } catch (const ENotAMail&) {
        run.Drain();
        run.Error(mail, "a device or a socket, not a mail");
      }
    }
    run.Drain();
    failed = run.Failed();
  }
  if (dirFd >= 0) ::close(dirFd);
  // The list of written files is part of the result: losing it is a failure.
  errno = 0;
  out.flush();
  if (!out) {
    int error = errno;
    err << kProgram << ": standard output: " << (error != 0 ? Reason(error) : "write error")
        << '\n';
    failed = true;
  }
  return failed ? 1 : 0;
}
