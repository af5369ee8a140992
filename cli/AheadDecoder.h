// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "OutputFolder.h"

// Decodes the long runs of Base64 lines of a large mail on a thread of its own, into new
// files of the output folder, while the MIME parser reads the same mail on the caller's
// thread; once the parser has told which parts are MIDI files, a part whose content is such
// a run takes the file already written instead of being decoded again. On two cores this
// puts the parse and the decoding side by side.
//
// Only runs whose part's header may declare a MIDI file are decoded (see MayBeMidi).
// A run starts at a line that starts with a Base64 letter and goes on to the first byte that
// is neither in the alphabet nor "=", CR or LF (see Base64Runs.h). Decoding skips every byte
// outside the alphabet but NUL and "=" (see TBase64Decoder), so two ranges of the mail decode alike
// when their first and last bytes that are not skipped stand at the same places: that is the test a
// part's content must pass to take a run's file. Whatever fails (no such run, a run not yet
// reached, a write that failed) leaves the part to be decoded as usual, which gives the same bytes,
// or the same error.
class TAheadDecoder {
 public:
  // Runs decoded at most: a run past these is left to be decoded as usual.
  static constexpr std::size_t kMaxRuns = 4;

  // Starts reading mail, which must stay valid and unchanged while this object lives; runs
  // shorter than minimum bytes are left alone (a short one is not worth a file).
  TAheadDecoder(std::string_view mail, TOutputFolder& folder, std::size_t minimum);
  // Stops the thread; the files of runs nobody took are dropped.
  ~TAheadDecoder();
  TAheadDecoder(const TAheadDecoder&) = delete;
  TAheadDecoder& operator=(const TAheadDecoder&) = delete;

  // The file holding what decoding content (a range of the mail) gives, written and complete,
  // with its size in bytes; null when no run decoded gives it. Waits until the thread has
  // passed content's start. Parts are asked for in the order they stand in the mail: the
  // files of runs that start before content's end are let go.
  std::unique_ptr<TNewFile> Take(std::string_view content, std::uint64_t& bytes);

 private:
  struct TRun {
    std::size_t First = 0;  // offset of its first byte that decoding does not skip
    std::size_t Last = 0;   // offset past its last such byte
    std::uint64_t Bytes = 0;
    std::unique_ptr<TNewFile> File;
  };

  void Run() noexcept;
  // Reads the run that starts at offset start; returns the offset of the byte that ends it.
  std::size_t ReadRun(std::size_t start);
  // Publishes how far the thread has gone (and, when done, that it has ended).
  void Reached(std::size_t offset, bool done = false);
  // Drops the runs that start before offset, and stops the thread's run if it does; under
  // the lock.
  void Release(std::size_t offset);

  std::string_view FMail;
  TOutputFolder& FFolder;
  std::size_t FMinimum;
  std::atomic<bool> FStop = false;
  // Take has been asked for a part starting here: runs that start before it are of no use.
  std::atomic<std::size_t> FSkipBefore = 0;
  std::mutex FMutex;
  std::condition_variable FProgress;
  std::size_t FReached = 0;                           // every run starting before this is decided
  std::size_t FInRun = static_cast<std::size_t>(-1);  // start of the run being decoded, if any
  bool FDone = false;
  std::vector<TRun> FRuns;
  std::size_t FStarted = 0;  // runs given files so far
  std::thread FThread;
};
