// SPDX-License-Identifier: MIT
#include "ExtractRun.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "Messages.h"

namespace {

// A source as the listing prints it: its fields are split by tabs and its rows by line
// breaks, which names inside archives and stores may hold; control characters become "?".
std::string ListedText(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

}  // namespace

bool ReadsMessageHeaders(const TExtractOptions& options) {
  return !options.Manifest.empty() || (options.List && options.Json) ||
         (options.Dates && !options.List) || (options.Names && options.Names->NeedsHeader()) ||
         options.Since || options.Before || !options.From.empty();
}

TExtractRun::TExtractRun(const TExtractOptions& options, TOutputFolder& folder, int dirFd,
                         std::ostream& out, std::ostream& err, std::ostream* manifest)
    : FOptions(options),
      FFolder(folder),
      FOut(out),
      FErr(err),
      // A listing writes nothing, not even scratch files.
      FJoiner(folder, options.List ? UINT64_MAX : options.JoinInMemory) {
  FJobs = options.Jobs != 0 ? options.Jobs : std::max(1u, std::thread::hardware_concurrency());
  // Each message in flight may hold new files open until it is committed: keep them within
  // what the limit of open files leaves beside the committed files the folder holds.
  const std::size_t limit = OpenFilesLimit();
  const std::size_t held = folder.MaxHeld() + 64;
  const std::size_t budget = limit > held + 64 ? limit - held - 64 : 4;
  FJobs = static_cast<unsigned>(std::clamp<std::size_t>(budget / 4, 1, FJobs));
  // Each of the 2 * FJobs messages in flight holds its waiting events' files and its mail.
  FMaxWaitingEvents = std::clamp<std::size_t>(budget / (2 * FJobs), 2, 33) - 1;
  // Decoding beside the reading holds up to three more descriptors per thread: only where
  // the budget has them to spare.
  FDecodeAhead = budget >= FJobs * (2 * FMaxWaitingEvents + 4);
  FSummary.Listed = options.List;
  const bool json = options.List && options.Json;
  if (manifest != nullptr) FManifest.emplace(*manifest);
  if (json) FListing.emplace(out);
  if (options.Unique && dirFd >= 0)
    FContents.emplace(dirFd, options.Names ? options.Names->Depth() : 0);
  FRecords.Facts =
      FManifest.has_value() || FListing.has_value() || (options.Dates && !options.List);
  // A listing judges a part already there by its digest: it has no file to compare.
  FRecords.Digests =
      FManifest.has_value() || FListing.has_value() || options.Unique || options.List;
  FRecords.Since = options.Since;
  FRecords.Before = options.Before;
  FRecords.FromPattern = options.From;
  if (options.Names) {
    FRecords.Names = &*options.Names;
    if (options.Names->NeedsHeader()) FRecords.Facts = true;
  }
  FMainReader = NewReader();
}

TExtractRun::~TExtractRun() {
  StopWorkers();
  ClearProgress();
}

void TExtractRun::Submit(TSourceMessage task) {
  // Threads pay only from the second message on: a run of one mail starts none.
  if (FJobs > 1 && FWorkers.empty()) {
    if (!FFirst) {
      FFirst = std::move(task);
      return;
    }
    StartWorkers();
    TSourceMessage first = std::move(*FFirst);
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

void TExtractRun::Drain() {
  if (FFirst) {
    TSourceMessage first = std::move(*FFirst);
    FFirst.reset();
    ReadHere(first);
  }
  while (!FInFlight.empty()) CommitFront();
}

void TExtractRun::Finish() {
  Drain();
  for (const TPieceJoiner::TNote& note : FJoiner.Finish()) {
    note.Lost ? Error(note.Label, note.Text) : Note(note.Label, note.Text);
  }
}

void TExtractRun::Note(const std::string& label, const std::string& text) {
  if (FOptions.Quiet) return;
  ClearProgress();
  FErr << kProgram << ": " << label << ": " << text << '\n';
}

void TExtractRun::Error(const std::string& label, const std::string& text) {
  FFailed = true;
  ++FSummary.Failed;
  ++FErrors;
  ClearProgress();
  FErr << kProgram << ": " << label << ": " << text << '\n';
}

void TExtractRun::Enqueue(TSourceMessage task) {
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

void TExtractRun::ReadHere(const TSourceMessage& task) {
  FErrorsAtStart = FErrors;
  FSkippedAtStart = FSummary.Skipped;
  TMessageOutcome outcome =
      FMainReader->Read(task, [this, &task](TMessageEvent&& event) { CommitEvent(task, event); });
  EndMessage(task, outcome);
}

std::unique_ptr<TMessageReader> TExtractRun::NewReader() {
  auto reader = std::make_unique<TMessageReader>(FFolder, FOptions.Classic, FOptions.List);
  reader->DecodeAhead(FOptions.DecodeAheadFrom, FDecodeAhead ? FOptions.DecodeAheadRunMinimum : 0);
  reader->Records(FRecords);
  return reader;
}

void TExtractRun::StartWorkers() {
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

void TExtractRun::StartWorker() {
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

void TExtractRun::StopWorkers() {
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

void TExtractRun::CommitFront() {
  std::shared_ptr<TSlot> slot = FInFlight.front();
  FErrorsAtStart = FErrors;
  FSkippedAtStart = FSummary.Skipped;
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

void TExtractRun::CommitEvent(const TSourceMessage& task, TMessageEvent& event) {
  switch (event.Kind) {
    case TMessageEvent::TKind::Part:
      CommitPart(task, event);
      break;
    case TMessageEvent::TKind::Error:
      PartFailed(task, event.Text, event.OsError);
      break;
    case TMessageEvent::TKind::Note:
      Note(task.Label, event.Text);
      break;
    case TMessageEvent::TKind::Piece:
      CommitPiece(task, event);
      break;
    case TMessageEvent::TKind::Facts:
      FFacts = std::move(event.Facts);
      FFiltered = event.Filtered;
      break;
  }
}

void TExtractRun::EndMessage(const TSourceMessage& task, const TMessageOutcome& outcome) {
  // A message that failed without saying why (an error in handing its events over) still
  // fails the run.
  if (outcome.Failed) FFailed = true;
  FPartsFound += outcome.Parts;
  if (!FFiltered) ++FSummary.Messages;
  const bool filtered = FFiltered;
  FFacts.reset();
  FFiltered = false;
  if (outcome.Parts == 0 && outcome.Pieces == 0 && !outcome.Failed && task.NoteWhenEmpty &&
      !filtered) {
    Note(task.Label, _("no MIDI attachment"));
  }
  // Not a message a filter passed over, or whose parts it (or --unique) left unwritten: a run
  // with other options may want them.
  if (FOnCommitted && !outcome.Failed && !filtered && FErrors == FErrorsAtStart &&
      FSummary.Skipped == FSkippedAtStart) {
    FOnCommitted(task);
  }
  ReadJoined();
  // Whoever reads the list (a pipe, a script) gets each message's files as they are done.
  // The first failure's reason, while errno still holds it.
  errno = 0;
  FOut.flush();
  if (!FOut && FOutError == 0) FOutError = errno != 0 ? errno : EIO;
  ShowProgress(task);
}

void TExtractRun::ShowProgress(const TSourceMessage& task) {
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
  char size[32];
  char rate[32];
  std::snprintf(size, sizeof size, "%.1f", megabytes);
  std::snprintf(rate, sizeof rate, "%.1f", megabytes / seconds);
  const std::string messages = Fill(PluralText("{1} message", "{1} messages", FMessagesDone),
                                    {std::to_string(FMessagesDone)});
  const std::string files = Fill(PluralText("{1} MIDI file", "{1} MIDI files", FPartsFound),
                                 {std::to_string(FPartsFound)});
  FErr << '\r' << Fill(_("{1}, {2} MB, {3} MB/s, {4}"), {messages, size, rate, files}) << "\033[K"
       << std::flush;
  FProgressShown = true;
}

void TExtractRun::ClearProgress() {
  if (!FProgressShown) return;
  FErr << "\r\033[K" << std::flush;
  FProgressShown = false;
}

void TExtractRun::CommitPart(const TSourceMessage& task, TMessageEvent& event) {
  ClearProgress();
  TManifestRow row;
  if (FOptions.MinSize > 0 && event.Bytes < FOptions.MinSize) {
    row.Status = "skipped";
    row.Reason = Fill(_("smaller than {1} bytes"), {std::to_string(FOptions.MinSize)});
    ++FSummary.Skipped;
  } else if (FOptions.List) {
    ListPart(task, event, row);
  } else {
    PlacePart(task, event, row);
  }
  event.File.reset();
  Record(task, event, row);
}

void TExtractRun::ListPart(const TSourceMessage& task, const TMessageEvent& event,
                           TManifestRow& row) {
  try {
    ListName(event, row);
  } catch (const Exception& error) {
    // A folder a name leads into that cannot be entered (a file in its place, say).
    row.Status = "failed";
    row.Reason = DescribeError(error, task.Label);
    Error(task.Label, row.Reason);
  }
}

void TExtractRun::ListName(const TMessageEvent& event, TManifestRow& row) {
  // What the run would do, judged by the part's digest as the run judges by its bytes.
  std::optional<std::string> same;
  if (FContents) same = FContents->Find(event.Bytes, event.Sha256);
  if (same) {
    FFolder.Keep(*same);
    row.Status = "duplicate";
    row.Path = *same;
    ++FSummary.Skipped;
  } else if (auto there = FFolder.FindSameBefore(
                 event.Bytes, event.Base, event.Fallback, [&event] { return event.Sha256; },
                 [](int) { return true; })) {
    row.Status = "already there";
    row.Path = *there;
    ++FSummary.AlreadyThere;
  } else {
    row.Status = "listed";
    row.Path = FFolder.ReserveName(event.Base, event.Fallback);
    ++FSummary.Written;
    if (FContents) FContents->Add(row.Path, event.Bytes, event.Sha256);
  }
  // A part already there, or a duplicate, is listed under the name of the file that holds
  // its bytes, as the run would leave it.
  if (!FOptions.Json) {
    FOut << ListedText(event.Source) << '\t' << event.Number << '\t' << event.Bytes << '\t'
         << row.Path << '\n';
  }
}

void TExtractRun::PlacePart(const TSourceMessage& task, TMessageEvent& event, TManifestRow& row) {
  try {
    // A file of the same bytes in the folder: under the name this part would take (another
    // run's output, as a second run on the same mail finds), or with --unique under any.
    std::optional<std::string> same;
    if (FContents) same = FContents->Find(event.Bytes, event.Sha256);
    if (same) {
      FFolder.Keep(*same);
      row.Status = "duplicate";
      row.Path = FFolder.DisplayPath(*same);
      ++FSummary.Skipped;
      Note(task.Label, Fill(_("{1}: the same bytes as {2}, not written"), {event.Base, row.Path}));
      return;
    }
    if (auto there = FFolder.FindSameBefore(*event.File, event.Bytes, event.Base, event.Fallback)) {
      row.Status = "already there";
      row.Path = FFolder.DisplayPath(*there);
      ++FSummary.AlreadyThere;
      Note(task.Label, Fill(_("{1}: already there"), {row.Path}));
      return;
    }
    if (FOptions.Dates && FFacts && FFacts->Date) event.File->SetModified(*FFacts->Date);
    AnsiString name = FFolder.Commit(*event.File, event.Base, event.Fallback);
    row.Status = "written";
    row.Path = FFolder.DisplayPath(name);
    ++FSummary.Written;
    if (FContents) FContents->Add(name, event.Bytes, event.Sha256);
    FOut << row.Path << '\n';
  } catch (const Exception& error) {
    row.Status = "failed";
    row.Reason = DescribeError(error, task.Label);
    PartFailed(task, row.Reason, error.OsError());
  }
}

void TExtractRun::PartFailed(const TSourceMessage& task, const std::string& text, int osError) {
  int why = 0;
  if (!FFolderRefuses && MayBeTheFolders(osError) && !FOptions.List && !FFolder.TakesFiles(why)) {
    // A folder that takes nothing more would fail every part to come, each with its line.
    FFolderRefuses = true;
    std::string folder = FFolder.DisplayPath("");
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    Error(task.Label, Fill(_("{1}: the output folder takes no more files: {2}; the run stops"),
                           {folder.empty() ? std::string(".") : folder, ReasonText(why)}));
    return;
  }
  if (!FFolderRefuses || !MayBeTheFolders(osError)) {
    Error(task.Label, text);
    return;
  }
  // Counted as failed, and said once above.
  FFailed = true;
  ++FSummary.Failed;
  ++FErrors;
}

void TExtractRun::Record(const TSourceMessage& task, const TMessageEvent& event,
                         TManifestRow& row) {
  if (!FManifest && !FListing) return;
  row.Source = ListedText(event.Source);
  row.Message = task.Label;
  row.Facts = FFacts.get();
  row.Part = event.Number;
  row.Name = event.DeclaredName;
  row.MediaType = event.MediaType;
  row.Bytes = event.Bytes;
  row.Sha256 = event.Sha256;
  row.Midi = event.Midi;
  if (FManifest) FManifest->Write(row);
  if (FListing) FListing->Write(row);
}

void TExtractRun::CommitPiece(const TSourceMessage& task, TMessageEvent& event) {
  std::vector<TPieceJoiner::TNote> notes;
  try {
    if (auto joined = FJoiner.Add(std::move(*event.Piece), task.Label, task.Stem, notes)) {
      FJoined.push_back(std::move(*joined));
    }
  } catch (const Exception& error) {
    Error(task.Label, DescribeError(error, task.Label));
  } catch (const std::bad_alloc&) {
    Error(task.Label, _("out of memory"));
  }
  event.Piece.reset();
  for (const TPieceJoiner::TNote& note : notes) {
    note.Lost ? Error(note.Label, note.Text) : Note(note.Label, note.Text);
  }
}

void TExtractRun::ReadJoined() {
  // Pieces found in a joined message may complete more: they queue behind it.
  while (!FJoined.empty()) {
    const TPieceJoiner::TJoined joined = std::move(FJoined.front());
    FJoined.pop_front();
    TSourceMessage task;
    task.Label = joined.Label;
    task.Stem = joined.Stem;
    task.Bytes = *joined.Bytes;
    task.Owner = joined.Bytes;
    task.NoteWhenEmpty = false;
    if (!FJoinedReader) FJoinedReader = NewReader();
    const TMessageOutcome outcome = FJoinedReader->Read(
        task, [this, &task](TMessageEvent&& event) { CommitEvent(task, event); });
    FPartsFound += outcome.Parts;
    if (outcome.Failed) FFailed = true;
    FFacts.reset();
    FFiltered = false;
  }
}
