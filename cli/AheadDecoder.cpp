// SPDX-License-Identifier: MIT
#include "AheadDecoder.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "Base64.h"
#include "Base64Runs.h"

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Decoded and written a piece at a time, so that a piece is still in the cache from the
// check that it belongs to the run.
constexpr std::size_t kPiece = std::size_t{64} << 10;

bool Skipped(unsigned char c) { return base64_detail::kTable[c] == base64_detail::kSkip; }

// The offset of the first byte in [at, end) of mail that a run may not hold, or end.
std::size_t FirstOutside(const unsigned char* mail, std::size_t at, std::size_t end) {
  return Base64RunEnd(reinterpret_cast<const char*>(mail), at, end);
}

// How far before a run its part's header is looked for.
constexpr std::size_t kHeaderReach = 1024;

// Whether the text before a run (its part's header, as a rule) may declare a MIDI file:
// a media type or name with "mid", "kar", "rmi" or "smf" in it, or application/octet-stream.
// Only a guess, to spare decoding what will not be asked for: a part it misses (a name in
// an encoded word, say) is decoded as usual.
bool MayBeMidi(std::string_view before) noexcept {
  for (std::string_view mark : {"mid", "kar", "rmi", "smf", "octet-stream"}) {
    const auto found = std::search(before.begin(), before.end(), mark.begin(), mark.end(),
                                   [](char a, char b) { return (a | 0x20) == b; });
    if (found != before.end()) return true;
  }
  return false;
}

}  // namespace

TAheadDecoder::TAheadDecoder(std::string_view mail, TOutputFolder& folder, std::size_t minimum)
    : FMail(mail), FFolder(folder), FMinimum(std::max<std::size_t>(minimum, 1)) {
  // Runs are published by the thread under the lock, where nothing may fail.
  FRuns.reserve(kMaxRuns);
  try {
    FThread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: every part is decoded as usual.
    FDone = true;
  }
}

TAheadDecoder::~TAheadDecoder() {
  {
    std::lock_guard lock(FMutex);
    FStop = true;
  }
  FProgress.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TAheadDecoder::Reached(std::size_t offset, bool done) {
  {
    std::lock_guard lock(FMutex);
    FReached = offset;
    FDone = FDone || done;
  }
  FProgress.notify_all();
}

void TAheadDecoder::Run() noexcept {
  const auto* mail = reinterpret_cast<const unsigned char*>(FMail.data());
  const std::size_t size = FMail.size();
  std::size_t at = 0;  // the start of a line
  std::size_t told = 0;
  while (at < size && !FStop) {
    std::size_t end = at;
    if (base64_detail::kTable[mail[at]] >= 0 && FStarted < kMaxRuns && at >= FSkipBefore) {
      end = ReadRun(at);
    }
    // On from the line after the byte that ended the run (every later line start before it
    // starts a shorter run of the same bytes).
    const void* lf = std::memchr(mail + end, '\n', size - end);
    at = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - mail) + 1
                       : size;
    if (at - told >= kPiece) {
      Reached(at);
      told = at;
    }
  }
  Reached(size, true);
}

std::size_t TAheadDecoder::ReadRun(std::size_t start) {
  const auto* mail = reinterpret_cast<const unsigned char*>(FMail.data());
  const std::size_t size = FMail.size();
  // A run is taken up only once it is known to be long.
  std::size_t checked = FirstOutside(mail, start, std::min(size, start + FMinimum));
  if (checked < start + FMinimum) return checked;
  const std::size_t reach = std::min(start, kHeaderReach);
  if (!MayBeMidi(FMail.substr(start - reach, reach))) {
    // Passed over whole: a later line of it would see only its own letters before it.
    Reached(start);
    while (checked < size && !FStop) {
      const std::size_t limit = std::min(size, checked + 16 * kPiece);
      checked = FirstOutside(mail, checked, limit);
      if (checked < limit) break;
    }
    return checked;
  }
  // One finished run waits to be taken at a time, so that the files kept for parts not yet
  // asked for cost at most one part's room on disk and two descriptors; Take lets it go
  // once the parts have passed it.
  Reached(start);
  {
    std::unique_lock lock(FMutex);
    FProgress.wait(lock, [this] { return FStop || FRuns.empty(); });
  }
  if (FStop || start < FSkipBefore) return checked;
  ++FStarted;
  TRun run;
  run.First = start;
  {
    std::lock_guard lock(FMutex);
    FInRun = start;
  }
  // On every way out: the file let go unless it was kept, and then Take told.
  struct TLetGo {
    TAheadDecoder& Decoder;
    TRun& Run;
    ~TLetGo() {
      Run.File.reset();
      {
        std::lock_guard lock(Decoder.FMutex);
        Decoder.FInRun = kNone;
      }
      Decoder.FProgress.notify_all();
    }
  } letGo{*this, run};
  try {
    run.File = FFolder.Create(AnsiString("part"));
    // Not preallocated: the run's length is not known until it ends, and room set aside
    // beyond it would be taken from the other parts of the mail.
    std::unique_ptr<TFileStream> stream = run.File->OpenStream(AnsiString("part"));
    TBase64Decoder decoder;
    auto sink = [&](const char* bytes, std::size_t count) {
      stream->Write(bytes, count);
      run.Bytes += count;
    };
    bool going = true;
    std::size_t done = start;
    bool ended = checked == size;
    for (;;) {
      if (going && checked > done) {
        going = decoder.Feed(FMail.substr(done, checked - done), sink);
      }
      done = checked;
      if (ended) break;
      // Stopped, or passed over by the parts already taken: the run is of no use.
      if (FStop || start < FSkipBefore) return checked;
      const std::size_t limit = std::min(size, checked + kPiece);
      checked = FirstOutside(mail, checked, limit);
      ended = checked < limit || checked == size;
    }
    if (going) decoder.End(sink);
    stream->Flush();
  } catch (...) {
    // Nothing is lost: the part is decoded as usual, and meets the same failure there.
    return checked;
  }
  run.Last = checked;
  while (run.Last > start && Skipped(mail[run.Last - 1])) --run.Last;
  {
    std::lock_guard lock(FMutex);
    // Kept only if no part past its start has been asked for meanwhile (see Release).
    if (start >= FSkipBefore) FRuns.push_back(std::move(run));
    FReached = checked;
  }
  return checked;
}

std::unique_ptr<TNewFile> TAheadDecoder::Take(std::string_view content, std::uint64_t& bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(FMail.data());
  const auto from = reinterpret_cast<std::uintptr_t>(content.data());
  if (from < begin || from - begin > FMail.size() ||
      content.size() > FMail.size() - (from - begin)) {
    return nullptr;
  }
  const auto* mail = reinterpret_cast<const unsigned char*>(FMail.data());
  std::size_t first = from - begin;
  std::size_t last = first + content.size();
  while (first < last && Skipped(mail[first])) ++first;
  while (last > first && Skipped(mail[last - 1])) --last;
  std::unique_ptr<TNewFile> taken;
  std::unique_lock lock(FMutex);
  // Parts come in the order they stand: runs before this one will not be asked for.
  Release(first);
  FProgress.notify_all();
  // A short part is decoded as usual at once, without waiting for the thread (the rare run
  // of mostly empty lines that is this short is then decoded twice, which costs little).
  if (last - first >= FMinimum / 2) {
    FProgress.wait(lock, [&] { return FDone || FReached > first; });
    for (TRun& run : FRuns) {
      if (run.First == first && run.Last == last && run.File) {
        bytes = run.Bytes;
        taken = std::move(run.File);
      }
    }
  }
  // Nor will runs that start inside this part: they go now, and a run being decoded there
  // is given up, so that a part decoded as usual never stands beside them on disk.
  Release(last);
  FProgress.wait(lock, [&] { return FInRun == kNone || FInRun >= last; });
  lock.unlock();
  FProgress.notify_all();
  return taken;
}

void TAheadDecoder::Release(std::size_t offset) {
  if (offset > FSkipBefore) FSkipBefore = offset;
  std::erase_if(FRuns, [offset](const TRun& run) { return run.First < offset; });
}
