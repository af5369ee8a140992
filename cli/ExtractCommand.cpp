// SPDX-License-Identifier: MIT
#include "ExtractCommand.h"

#include <fcntl.h>
#include <sys/resource.h>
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
    reason = ReasonText(created && error == ENOENT ? created.value() : error);
  }
  err << kProgram << ": " << dir << ": cannot use the output folder: " << reason << '\n';
  return -1;
}

// Reads the messages of a run on a few threads and commits their parts on the calling
// thread, in the order the messages were submitted: names, numbers and output are those of
// a serial run, and at most a few messages per thread are held at once.
class TExtractRun {
 public:
  TExtractRun(const TExtractOptions& options, TOutputFolder& folder, std::ostream& out,
              std::ostream& err)
      : FOptions(options), FFolder(folder), FOut(out), FErr(err) {
    FJobs = options.Jobs != 0 ? options.Jobs : std::max(1u, std::thread::hardware_concurrency());
    // Each message in flight may hold new files open until it is committed: keep them within
    // what the limit of open files leaves beside the committed files the folder holds.
    struct rlimit files {};
    const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    const std::size_t held = folder.MaxHeld() + 64;
    const std::size_t budget = limit > held + 64 ? static_cast<std::size_t>(limit) - held - 64 : 4;
    FJobs = static_cast<unsigned>(std::clamp<std::size_t>(budget / 4, 1, FJobs));
    FMaxWaitingEvents = std::clamp<std::size_t>(budget / (2 * FJobs), 1, 32);
    // Decoding beside the reading holds up to three more descriptors per thread: only where
    // the budget has them to spare.
    FDecodeAhead = budget >= FJobs * (2 * FMaxWaitingEvents + 4);
    FMainReader = NewReader();
  }

  ~TExtractRun() {
    StopWorkers();
    ClearProgress();
  }

  void Submit(TMessageTask task) {
    // Threads pay only from the second message on: a run of one mail starts none.
    if (FJobs > 1 && FWorkers.empty()) {
      if (!FFirst) {
        FFirst = std::move(task);
        return;
      }
      StartWorkers();
      TMessageTask first = std::move(*FFirst);
      FFirst.reset();
      if (FWorkers.empty()) {
        ReadHere(first);
      } else {
        Enqueue(std::move(first));
      }
    }
    if (FWorkers.empty()) {
      ReadHere(task);
      return;
    }
    Enqueue(std::move(task));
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
  // Why standard output could not be written, or 0.
  int OutError() const { return FOutError; }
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
  struct TCancelled {};
  // Events that a worker ahead of the committed message may hold (each may hold a new
  // file open): at most 32, and fewer when the limit of open files is low.
  std::size_t FMaxWaitingEvents = 32;

  void Enqueue(TMessageTask task) {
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

  // Reads a message on this thread, committing its parts as they come.
  void ReadHere(const TMessageTask& task) {
    TMessageOutcome outcome =
        FMainReader->Read(task, [this, &task](TMessageEvent&& event) { CommitEvent(task, event); });
    EndMessage(task, outcome);
  }

  std::unique_ptr<TMessageReader> NewReader() {
    auto reader = std::make_unique<TMessageReader>(FFolder, FOptions.Classic, FOptions.List);
    reader->DecodeAhead(FOptions.DecodeAheadFrom,
                        FDecodeAhead ? FOptions.DecodeAheadRunMinimum : 0);
    return reader;
  }

  void StartWorkers() {
    for (unsigned i = 0; i < FJobs; ++i) {
      try {
        StartWorker();
      } catch (const std::system_error&) {
        // No more threads to be had: carry on with those there are, or on this one.
        FJobs = std::max<unsigned>(1, static_cast<unsigned>(FWorkers.size()));
        return;
      }
    }
  }

  void StartWorker() {
    {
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
          TMessageOutcome outcome;
          try {
            outcome = reader->Read(slot->Task, [this, &slot](TMessageEvent&& event) {
              std::unique_lock lock(FMutex);
              FTaken.wait(lock, [this, &slot] {
                return FStopping || slot->Events.size() < FMaxWaitingEvents;
              });
              // The run is ending (an error on the committing thread): drop the message.
              if (FStopping) throw TCancelled();
              slot->Events.push_back(std::move(event));
              lock.unlock();
              FDone.notify_all();
            });
          } catch (const TCancelled&) {
          } catch (const std::exception&) {
            // Read reports every failure of the message itself; only a failure to hand an
            // event over comes here, and ends the message.
            outcome.Failed = true;
          }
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
    FTaken.notify_all();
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
    // Whoever reads the list (a pipe, a script) gets each message's files as they are done.
    // The first failure's reason, while errno still holds it.
    errno = 0;
    FOut.flush();
    if (!FOut && FOutError == 0) FOutError = errno != 0 ? errno : EIO;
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
    ClearProgress();
    if (FOptions.List) {
      AnsiString name = FFolder.ReserveName(event.Base, event.Fallback);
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
  std::ostream& FOut;
  std::ostream& FErr;
  unsigned FJobs;
  bool FDecodeAhead = false;
  bool FFailed = false;
  int FOutError = 0;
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

// One input of the run, found before anything is written: a mail, an mbox, or standard
// input, or an error to report in its place.
struct TInput {
  std::string Path;    // as given, or as found in a folder; "-" for standard input
  std::string Error;   // when set, reported instead of reading anything
  bool Found = false;  // found in a folder or a Maildir: no note when it holds no MIDI
  bool InMaildir = false;
  bool HasInfo = false;  // Info holds what the path was when the run started
  struct stat Info {};   // of a file found in a folder, as the walk saw it (lstat)
};

// A device or a socket named as a mail is refused: /dev/zero would be read until memory
// runs out. /dev/null ends at once (and holds a closed standard descriptor's place).
bool IsEndless(const struct stat& info, bool allowSocket) {
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) return false;
  return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || (!allowSocket && S_ISSOCK(info.st_mode));
}

constexpr const char* kNotAMail = "a device or a socket, not a mail";

// Adds a file found in a folder, unless it is a link (never followed out of the folder).
void AddFound(std::vector<TInput>& inputs, const std::filesystem::path& path, bool inMaildir) {
  TInput input;
  input.Path = path.string();
  input.Found = true;
  input.InMaildir = inMaildir;
  input.HasInfo = ::lstat(input.Path.c_str(), &input.Info) == 0;
  if (!input.HasInfo || !S_ISREG(input.Info.st_mode)) return;
  inputs.push_back(std::move(input));
}

// Resolves the arguments into inputs: folders walked, Maildirs listed. Everything that will
// be read is known before the first file is written, so no output can replace it.
std::vector<TInput> PlanInputs(const TExtractOptions& options) {
  std::vector<TInput> inputs;
  for (const std::string& argument : options.Mails) {
    TInput input;
    input.Path = argument;
    struct stat& info = input.Info;
    input.HasInfo = argument != "-" && ::stat(argument.c_str(), &info) == 0;
    if (!input.HasInfo || S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) {
      inputs.push_back(std::move(input));  // opening it tells what is wrong, if anything
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (IsEndless(info, false)) input.Error = kNotAMail;
      inputs.push_back(std::move(input));
      continue;
    }
    try {
      if (IsMaildir(argument)) {
        for (const std::filesystem::path& message : MaildirMessages(argument)) {
          AddFound(inputs, message, true);
        }
        continue;
      }
      std::vector<TFoundFile> files =
          WalkFolder(argument, [&inputs](const std::filesystem::path& path, int osError) {
            TInput note;
            note.Path = path.string();
            note.Error = osError == kFolderTooDeep
                             ? "not read: a folder more than " + std::to_string(kMaxFolderDepth) +
                                   " folders deep"
                             : "cannot read the folder: " + ReasonText(osError);
            inputs.push_back(std::move(note));
          });
      for (const TFoundFile& file : files) AddFound(inputs, file.Path, file.InMaildir);
    } catch (const Exception& error) {
      input.Error = DescribeError(error);
      inputs.push_back(std::move(input));
    }
  }
  return inputs;
}

// Submits the messages of an mbox read as a stream from fd (first holds what was read of it
// already): each message is a copy of its own, so memory stays bounded and a file cut
// short only ends early.
void SubmitMboxStream(TExtractRun& run, int fd, const std::string& label, const std::string& stem,
                      std::string_view first) {
  TMboxFile mbox(fd, label, first, true);
  while (std::optional<TMboxMessage> message = mbox.Next()) {
    TMessageTask task;
    task.Label = label + "#" + std::to_string(message->Number);
    task.Stem = stem + "-" + std::to_string(message->Number);
    task.NoteWhenEmpty = false;
    auto held = std::make_shared<const std::string>(message->Bytes());
    task.Bytes = *held;
    task.Owned = held;
    task.Size = held->size();
    run.Submit(std::move(task));
  }
}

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

constexpr std::size_t kMboxSniffBytes = 1024;

// Reads a stream (standard input, a FIFO) as an mbox when it begins like one, else as one
// mail.
void SubmitStream(TExtractRun& run, TFileStream& stream, const std::string& label,
                  const std::string& stem) {
  stream.SetWriterWait(-1);
  // Standard input may be a file (< mail): one cut short while it is read is an error.
  std::optional<std::uint64_t> sizeAtOpen;
  if (struct stat info{}; ::fstat(stream.Handle(), &info) == 0 && S_ISREG(info.st_mode)) {
    sizeAtOpen = static_cast<std::uint64_t>(info.st_size);
  }
  std::string first = ReadStart(stream, kMboxSniffBytes);
  if (LooksLikeMbox(first)) {
    const unsigned before = run.PartsFound();
    SubmitMboxStream(run, stream.Handle(), label, stem, first);
    run.Drain();
    if (run.PartsFound() == before) run.Note(label, "no MIDI attachment");
    return;
  }
  auto bytes = std::make_shared<std::string>(std::move(first));
  char block[1 << 16];
  while (std::size_t got = stream.Read(block, sizeof block)) bytes->append(block, got);
  if (int cut = CutShort(stream.Handle(), sizeAtOpen)) throw EReadError(label, cut);
  TMessageTask task;
  task.Label = label;
  task.Stem = stem;
  task.Bytes = *bytes;
  task.Owned = bytes;
  task.Size = bytes->size();
  run.Submit(std::move(task));
}

// Submits one input: standard input, a FIFO, a mail file or an mbox file.
void SubmitInput(TExtractRun& run, const TInput& input, int stdinFd) {
  if (!input.Error.empty()) {
    run.Drain();  // in its place among the output of the inputs before it
    run.Error(input.Path, input.Error);
    return;
  }
  if (input.Path == "-") {
    struct stat info {};
    // A terminal may have a mail pasted in, a socket may bring one (inetd, socat).
    if (::fstat(stdinFd, &info) == 0 && ::isatty(stdinFd) == 0 && IsEndless(info, true)) {
      run.Drain();
      run.Error("-", kNotAMail);
      return;
    }
    TFileStream stream(stdinFd, "-", false);
    SubmitStream(run, stream, "-", "stdin");
    return;
  }
  if (input.HasInfo && S_ISFIFO(input.Info.st_mode)) {
    TFileStream stream(input.Path, fmOpenRead | fmShareDenyNone);
    SubmitStream(run, stream, input.Path, MailStem(input.Path));
    return;
  }
  // A regular file: an mbox by its first line, else a mail. A file found in a folder is
  // opened only if it is still the file the walk found (no link put in its place since).
  int fd = ::open(input.Path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | (input.Found ? O_NOFOLLOW : 0));
  if (fd < 0) throw EFOpenError(input.Path, errno);
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw EFOpenError(input.Path, errno);
  // Judged by what was opened: a found file replaced by another one, or by a FIFO (which
  // ext4 may give the same inode number at once), is not read.
  const bool wasRegular = input.HasInfo && S_ISREG(input.Info.st_mode);
  if ((wasRegular && !S_ISREG(info.st_mode)) ||
      (input.Found && (info.st_dev != input.Info.st_dev || info.st_ino != input.Info.st_ino))) {
    throw EFOpenError(input.Path, ESTALE);
  }
  char head[kMboxSniffBytes];
  ssize_t got = S_ISREG(info.st_mode) ? ::pread(fd, head, sizeof head, 0) : 0;
  if (!input.InMaildir && got > 0 &&
      LooksLikeMbox(std::string_view(head, static_cast<std::size_t>(got)))) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    run.Drain();
    const unsigned before = run.PartsFound();
    SubmitMboxStream(run, fd, input.Path, MailStem(input.Path), {});
    // The stream's messages are copies, but what is submitted is committed before the
    // descriptor closes, and the note needs the count.
    run.Drain();
    if (run.PartsFound() == before && !input.Found) run.Note(input.Path, "no MIDI attachment");
    return;
  }
  TMessageTask task;
  task.Label = input.Path;
  task.Stem = MailStem(input.Path);
  task.Path = input.Path;
  task.NoteWhenEmpty = !input.Found;
  task.Size = static_cast<std::uint64_t>(info.st_size);
  task.Regular = S_ISREG(info.st_mode);
  if (input.Found) task.Identity = {info.st_dev, info.st_ino};
  run.Submit(std::move(task));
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
  // Below this, parts would fail one by one for want of descriptors: say so once instead.
  if (struct rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMinOpenFiles) {
    err << kProgram << ": the limit of open files (ulimit -n) is " << files.rlim_cur
        << "; a run needs at least " << kMinOpenFiles << '\n';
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
  bool failed = false;
  int outError = 0;
  {
    const std::vector<TInput> inputs = PlanInputs(options);
    TOutputFolder folder(dirFd, options.OutputDir, options.Force);
    if (!options.List) folder.RemoveLeftovers();
    // No output may replace a mail of this run, whatever --force says: not one named, not
    // one found in a folder, nor where standard input, output and error lead.
    for (const TInput& input : inputs) {
      if (input.HasInfo) folder.ProtectInput(input.Info);
    }
    for (int fd : {stdinFd, static_cast<int>(STDOUT_FILENO), static_cast<int>(STDERR_FILENO)}) {
      struct stat info {};
      if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) folder.ProtectInput(info);
    }
    TExtractRun run(options, folder, out, err);
    for (const TInput& input : inputs) {
      // One input that fails (one file of a folder among them) does not end the others.
      try {
        SubmitInput(run, input, stdinFd);
      } catch (const Exception& error) {
        run.Drain();
        run.Error(input.Path, DescribeError(error));
      } catch (const std::bad_alloc&) {
        run.Drain();
        run.Error(input.Path, "out of memory");
      }
    }
    run.Drain();
    failed = run.Failed();
    outError = run.OutError();
  }
  if (dirFd >= 0) ::close(dirFd);
  // The list of written files is part of the result: losing it is a failure.
  errno = 0;
  out.flush();
  if (!out) {
    int error = outError != 0 ? outError : errno;
    err << kProgram << ": standard output: " << (error != 0 ? ReasonText(error) : "write error")
        << '\n';
    failed = true;
  }
  return failed ? 1 : 0;
}
