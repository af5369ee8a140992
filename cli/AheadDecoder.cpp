// SPDX-License-Identifier: MIT
#include "AheadDecoder.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "Base64.h"
#include "CpuFeatures.h"
#include "MailContent.h"

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Decoded and written a piece at a time, so that a piece is still in the cache from the
// check that it belongs to the run.
constexpr std::size_t kPiece = std::size_t{64} << 10;

bool Skipped(unsigned char c) { return base64_detail::kTable[c] == base64_detail::kSkip; }

bool InRun(unsigned char c) {
  return base64_detail::kTable[c] >= 0 || c == '=' || c == '\r' || c == '\n';
}

std::size_t FirstOutsideBytes(const unsigned char* mail, std::size_t at, std::size_t end) {
  while (at < end && InRun(mail[at])) ++at;
  return at;
}

// A mask of the bytes a run may hold among 16: letters (folded to lower case), digits,
// "+", "/", "=", CR and LF. Bytes from 0x80 on compare as negative and are never in.
int InRunMask(__m128i c) {
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
  const __m128i sign =
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('+')), _mm_cmpeq_epi8(c, _mm_set1_epi8('/')));
  const __m128i other = _mm_or_si128(
      _mm_cmpeq_epi8(c, _mm_set1_epi8('=')),
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\n'))));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(sign, other)));
}

std::size_t FirstOutsideSse2(const unsigned char* mail, std::size_t at, std::size_t end) {
  for (; end - at >= 16; at += 16) {
    PrefetchAhead(mail + at);
    const int outside =
        ~InRunMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mail + at))) & 0xFFFF;
    if (outside != 0) return at + static_cast<std::size_t>(__builtin_ctz(outside));
  }
  return FirstOutsideBytes(mail, at, end);
}

#define TONBRIX_AVX2 __attribute__((target("avx2")))
TONBRIX_AVX2 inline __m256i Above(__m256i c, char limit) {
  return _mm256_cmpgt_epi8(c, _mm256_set1_epi8(limit));
}
TONBRIX_AVX2 inline __m256i Below(__m256i c, char limit) {
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(limit), c);
}
TONBRIX_AVX2 inline __m256i Is(__m256i c, char value) {
  return _mm256_cmpeq_epi8(c, _mm256_set1_epi8(value));
}

// As InRunMask, 32 bytes at a time.
TONBRIX_AVX2 std::size_t FirstOutsideAvx2(const unsigned char* mail, std::size_t at,
                                          std::size_t end) {
  for (; end - at >= 32; at += 32) {
    PrefetchAhead(mail + at);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mail + at));
    const __m256i lower = _mm256_or_si256(c, _mm256_set1_epi8(0x20));
    const __m256i letter = _mm256_and_si256(Above(lower, 'a' - 1), Below(lower, 'z' + 1));
    const __m256i digit = _mm256_and_si256(Above(c, '0' - 1), Below(c, '9' + 1));
    const __m256i sign = _mm256_or_si256(Is(c, '+'), Is(c, '/'));
    const __m256i other = _mm256_or_si256(Is(c, '='), _mm256_or_si256(Is(c, '\r'), Is(c, '\n')));
    const __m256i in =
        _mm256_or_si256(_mm256_or_si256(letter, digit), _mm256_or_si256(sign, other));
    const auto outside = ~static_cast<unsigned>(_mm256_movemask_epi8(in));
    if (outside != 0) return at + static_cast<std::size_t>(__builtin_ctz(outside));
  }
  return FirstOutsideSse2(mail, at, end);
}
#undef TONBRIX_AVX2

// The offset of the first byte in [at, end) of mail that a run may not hold, or end.
using TFirstOutside = std::size_t (*)(const unsigned char*, std::size_t, std::size_t);
const TFirstOutside FirstOutside = [] {
  return CpuFeatures().Avx2 ? FirstOutsideAvx2 : FirstOutsideSse2;
}();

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
