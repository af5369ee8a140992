// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ExtractCommand.h"
#include "FolderContents.h"
#include "Manifest.h"
#include "MessageReader.h"
#include "MessageSource.h"
#include "OutputFolder.h"
#include "PieceJoiner.h"

inline constexpr const char* kProgram = "tonbrix-extract";

// Whether a run with options reads each message's header fields (for a record, a listing,
// dates, names or filters).
bool ReadsMessageHeaders(const TExtractOptions& options);

// Reads the messages of a run on a few threads and commits their parts on the calling
// thread, in the order the messages were submitted: names, numbers and output are those of
// a serial run, and at most a few messages per thread are held at once.
class TExtractRun {
 public:
  // manifest, when given, gets a record of every MIDI file found (see TManifest).
  TExtractRun(const TExtractOptions& options, TOutputFolder& folder, int dirFd, std::ostream& out,
              std::ostream& err, std::ostream* manifest = nullptr);
  ~TExtractRun();

  void Submit(TSourceMessage task);

  // Commits everything submitted so far.
  void Drain();
  // Commits everything, then tells of the files whose pieces did not all come: the end of
  // the run.
  void Finish();
  void Note(const std::string& label, const std::string& text);

  void Error(const std::string& label, const std::string& text);

  bool Failed() const { return FFailed; }
  // Whether the output folder took no more files: the run stops reading (said once).
  bool Stopped() const { return FFolderRefuses; }
  // Why standard output could not be written, or 0.
  int OutError() const { return FOutError; }
  unsigned PartsFound() const { return FPartsFound; }
  const TRunSummary& Summary() const { return FSummary; }

  // Called on this thread after each message submitted that was read to its end and whose
  // parts were all committed without an error, none left out by a filter (never for the
  // messages joined from pieces).
  void OnCommitted(std::function<void(const TSourceMessage&)> handler) {
    FOnCommitted = std::move(handler);
  }

 private:
  // A message being read on a worker. Its events wait here until the calling thread, which
  // commits one message after the other, comes to it; a worker ahead of that waits once it
  // holds kMaxWaitingEvents, so the open files of parts not yet committed stay few.
  struct TSlot {
    TSourceMessage Task;
    std::deque<TMessageEvent> Events;
    TMessageOutcome Outcome;
    bool Done = false;
  };
  struct TCancelled {};
  // Events that a worker ahead of the committed message may hold (each may hold a new
  // file open): at most 32, and fewer when the limit of open files is low.
  std::size_t FMaxWaitingEvents = 32;
  void Enqueue(TSourceMessage task);

  // Reads a message on this thread, committing its parts as they come.
  void ReadHere(const TSourceMessage& task);
  std::unique_ptr<TMessageReader> NewReader();

  void StartWorkers();
  void StartWorker();

  void StopWorkers();

  // Commits the oldest message's events as they come, until it is done.
  void CommitFront();
  void CommitEvent(const TSourceMessage& task, TMessageEvent& event);

  void EndMessage(const TSourceMessage& task, const TMessageOutcome& outcome);

  // A line on a terminal, rewritten in place, once the run has taken a second.
  void ShowProgress(const TSourceMessage& task);
  void ClearProgress();

  void CommitPart(const TSourceMessage& task, TMessageEvent& event);
  // Lists the part as the run would write it, or as already there; fills row.
  void ListPart(const TSourceMessage& task, const TMessageEvent& event, TManifestRow& row);
  void ListName(const TMessageEvent& event, TManifestRow& row);
  // Puts the part's file in place, or finds it there already; fills row.
  void PlacePart(const TSourceMessage& task, TMessageEvent& event, TManifestRow& row);
  // A part's file failed (osError: why): reported, unless the folder takes no file any more,
  // which stops the run with one message.
  void PartFailed(const TSourceMessage& task, const std::string& text, int osError);
  void Record(const TSourceMessage& task, const TMessageEvent& event, TManifestRow& row);
  // Hands a piece to the joiner; a file it completes is read after the message.
  void CommitPiece(const TSourceMessage& task, TMessageEvent& event);
  // Reads the messages the joiner made, as messages of the run, in the order they were made.
  void ReadJoined();
  const TExtractOptions& FOptions;
  TOutputFolder& FFolder;
  TReaderRecords FRecords;
  std::optional<TManifest> FManifest;        // --manifest
  std::optional<TManifest> FListing;         // -l --json
  std::optional<TFolderContents> FContents;  // with Unique
  std::unique_ptr<TMessageFacts> FFacts;     // of the message being committed
  bool FFiltered = false;                    // that message was passed over
  TRunSummary FSummary;
  std::ostream& FOut;
  std::ostream& FErr;
  unsigned FJobs;
  bool FDecodeAhead = false;
  bool FFailed = false;
  bool FFolderRefuses = false;
  int FOutError = 0;
  unsigned FPartsFound = 0;
  std::uint64_t FMessagesDone = 0;
  std::uint64_t FBytesDone = 0;
  const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point FShown;
  bool FProgressShown = false;
  std::unique_ptr<TMessageReader> FMainReader;
  TPieceJoiner FJoiner;
  std::deque<TPieceJoiner::TJoined> FJoined;      // made, not yet read
  std::unique_ptr<TMessageReader> FJoinedReader;  // reads them, on the committing thread
  std::optional<TSourceMessage> FFirst;  // the first message, held until a second one comes
  std::mutex FMutex;
  std::condition_variable FWork;
  std::condition_variable FDone;                 // a slot has new events, or is done
  std::condition_variable FTaken;                // events were taken from a slot
  std::deque<std::shared_ptr<TSlot>> FInFlight;  // submitted, not yet committed; in order
  std::deque<std::shared_ptr<TSlot>> FPending;   // not yet taken by a worker
  bool FStopping = false;
  std::vector<std::thread> FWorkers;
  std::function<void(const TSourceMessage&)> FOnCommitted;
  unsigned FErrors = 0;         // errors reported so far
  unsigned FErrorsAtStart = 0;  // before the message being committed
  std::uint64_t FSkippedAtStart = 0;
};
