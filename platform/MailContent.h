// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "AnsiString.h"

class TFileStream;

// How far ahead of itself a pass over a mail asks for bytes, and the asking. A mail is read
// front to back from memory rather than cache, and the processor's own prefetcher stops at
// each page, beyond which a mapped mail's pages lie anywhere: asking a few pages ahead keeps
// a pass fed (the decoder is about 1.6 times as fast on a 64 MiB body). Asking never faults.
inline constexpr std::size_t kPrefetchDistance = 2048;
inline void PrefetchAhead(const void* at) noexcept {
  __builtin_prefetch(static_cast<const char*>(at) + kPrefetchDistance);
}

// The whole of a mail's bytes, held for as long as anything reads them. A regular file is
// mapped read-only, so the mail costs no private copy; anything else (a pipe, a FIFO, a
// terminal) is read into memory to its end. Bytes that reach a regular file between the
// first look at its size and the end of loading are taken in as well.
//
// A mapped file that shrinks while it is mapped would kill the process with SIGBUS on the
// next access past its new end. Instead the missing pages read as zeros and the content is
// marked truncated: Truncated() turns true and CheckWhole() raises EReadError. A caller that
// writes anything made from Bytes() must ask before it commits that output.
//
// The content does not keep the stream's share lock: TFileStream releases it when it closes.
class TMailContent {
 public:
  // Loads everything from stream's current position to its end. Raises EReadError (naming
  // the stream's file) when the stream cannot be read, as TFileStream::Read does.
  static std::shared_ptr<const TMailContent> Load(TFileStream& stream);

  // Maps stream's regular file from its current position to its end, as Load does; null,
  // with nothing read, when it is no regular file, is empty, or cannot be mapped (every
  // place the SIGBUS handler watches is taken). For callers that must not hold a large file
  // in memory.
  static std::shared_ptr<const TMailContent> Map(TFileStream& stream);

  // Takes bytes already in memory (tests, and inputs that arrive as one buffer).
  static std::shared_ptr<const TMailContent> FromBytes(std::string bytes);

  ~TMailContent();
  TMailContent(const TMailContent&) = delete;
  TMailContent& operator=(const TMailContent&) = delete;

  // Valid as long as this object lives; never changes size.
  std::string_view Bytes() const noexcept { return {FData, FSize}; }

  // True when the mapped file was found shorter than its mapping (see above). A cut inside
  // the last page reads as zeros without a fault: given fd (the file the content was loaded
  // from, still open), the file's size is looked at too.
  bool Truncated(int fd = -1) const noexcept;
  // Raises EReadError(FileName(), EIO) when Truncated(fd).
  void CheckWhole(int fd = -1) const;

  bool Mapped() const noexcept { return FSlot >= 0; }

  // Lets the system take back the memory that holds the whole pages of this range of a
  // mapped mail; they are read from the file again when next touched. Nothing for a mail
  // read into memory. For mails whose entries are mostly stored apart (a mail whose lines
  // end in CR alone), so that the mail and the entries are not both held at once.
  void DropResident(std::size_t offset, std::size_t length) const noexcept;
  const AnsiString& FileName() const noexcept { return FFileName; }

 private:
  TMailContent() = default;

  AnsiString FFileName;
  const char* FData = "";
  std::size_t FSize = 0;
  void* FMapping = nullptr;  // what to unmap: a file mapping or an anonymous buffer
  std::size_t FMappingSize = 0;
  int FSlot = -1;  // the file mapping's place among those the SIGBUS handler watches
  std::string FOwned;
};
