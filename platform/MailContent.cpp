// SPDX-License-Identifier: MIT
#include "MailContent.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "FileStream.h"
#include "SysUtils.h"

namespace {

// The file mappings the SIGBUS handler may mend. A fixed table, so that the handler reads
// it without locks or allocation; a mail that finds no free place is read instead.
struct TWatchedMapping {
  std::atomic<bool> Used{false};
  std::atomic<std::uintptr_t> Begin{0};
  std::atomic<std::uintptr_t> End{0};
  std::atomic<bool> Truncated{false};
};
constexpr int kWatchedMappings = 64;
TWatchedMapping gWatched[kWatchedMappings];
struct sigaction gPreviousBusAction {};
std::uintptr_t gPageSize = 4096;
std::once_flag gHandlerInstalled;

// A page of a mapped mail past the file's (new) end: put zero pages over the rest of that
// mapping, so the access that faulted, and every later one, reads zeros; the owner learns of
// it through Truncated(). Any other SIGBUS goes where it went before.
void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (TWatchedMapping& watched : gWatched) {
    const std::uintptr_t begin = watched.Begin.load(std::memory_order_acquire);
    const std::uintptr_t end = watched.End.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= end) continue;
    const std::uintptr_t page = address & ~(gPageSize - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      watched.Truncated.store(true, std::memory_order_release);
      return;
    }
  }
  if ((gPreviousBusAction.sa_flags & SA_SIGINFO) != 0 && gPreviousBusAction.sa_sigaction) {
    gPreviousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
    gPreviousBusAction.sa_handler(signal);
    return;
  }
  // Returning retries the access, which now meets the default action.
  ::signal(SIGBUS, SIG_DFL);
}

void InstallBusHandler() {
  std::call_once(gHandlerInstalled, [] {
    gPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPreviousBusAction);
  });
}

int Watch(const void* data, std::size_t size) {
  for (int slot = 0; slot < kWatchedMappings; ++slot) {
    if (gWatched[slot].Used.exchange(true)) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    gWatched[slot].Truncated.store(false);
    gWatched[slot].End.store((begin + size + gPageSize - 1) & ~(gPageSize - 1));
    gWatched[slot].Begin.store(begin, std::memory_order_release);
    return slot;
  }
  return -1;
}

void Unwatch(int slot) {
  gWatched[slot].Begin.store(0, std::memory_order_release);
  gWatched[slot].End.store(0);
  gWatched[slot].Used.store(false);
}

}  // namespace

std::shared_ptr<const TMailContent> TMailContent::FromBytes(std::string bytes) {
  std::shared_ptr<TMailContent> content(new TMailContent);
  content->FOwned = std::move(bytes);
  content->FData = content->FOwned.data();
  content->FSize = content->FOwned.size();
  return content;
}

std::shared_ptr<const TMailContent> TMailContent::Map(TFileStream& stream) {
  std::shared_ptr<TMailContent> content(new TMailContent);
  content->FFileName = stream.FileName();
  const int fd = stream.Handle();
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    InstallBusHandler();
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) offset = 0;
    const off_t aligned = offset & ~static_cast<off_t>(gPageSize - 1);
    off_t end = info.st_size;
    // A file that grows while it is mapped is mapped again, larger, until it holds still.
    for (int attempt = 0; offset < end && attempt < 16; ++attempt) {
      const auto length = static_cast<std::size_t>(end - aligned);
      void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, aligned);
      if (mapping == MAP_FAILED) break;
      const int slot = Watch(mapping, length);
      if (slot < 0) {
        ::munmap(mapping, length);
        break;
      }
      content->FMapping = mapping;
      content->FMappingSize = length;
      content->FSlot = slot;
      content->FData = static_cast<const char*>(mapping) + (offset - aligned);
      content->FSize = static_cast<std::size_t>(end - offset);
      if (::fstat(fd, &info) != 0 || info.st_size <= end) break;
      Unwatch(slot);
      ::munmap(mapping, length);
      content->FMapping = nullptr;
      content->FSlot = -1;
      end = info.st_size;
    }
    if (content->FSlot >= 0) {
      ::madvise(content->FMapping, content->FMappingSize, MADV_SEQUENTIAL);
      // Consumed, as reading it would have.
      ::lseek(fd, end, SEEK_SET);
      return content;
    }
  }
  return nullptr;
}

std::shared_ptr<const TMailContent> TMailContent::Load(TFileStream& stream) {
  if (std::shared_ptr<const TMailContent> mapped = Map(stream)) return mapped;
  std::shared_ptr<TMailContent> content(new TMailContent);
  content->FFileName = stream.FileName();

  // Read into an anonymous mapping that grows in place (mremap), so the mail is never
  // copied to a larger buffer and its pages are touched only as the bytes arrive.
  std::size_t capacity = std::size_t{1} << 20;
  void* buffer =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) throw EReadError(stream.FileName(), errno);
  content->FMapping = buffer;
  content->FMappingSize = capacity;
  std::size_t used = 0;
  for (;;) {
    if (capacity - used < (std::size_t{64} << 10)) {
      void* larger = ::mremap(buffer, capacity, 2 * capacity, MREMAP_MAYMOVE);
      if (larger == MAP_FAILED) throw EReadError(stream.FileName(), errno);
      buffer = larger;
      capacity *= 2;
      content->FMapping = buffer;
      content->FMappingSize = capacity;
    }
    const std::size_t got = stream.Read(static_cast<char*>(buffer) + used, capacity - used);
    if (got == 0) break;
    used += got;
  }
  content->FData = static_cast<const char*>(buffer);
  content->FSize = used;
  return content;
}

TMailContent::~TMailContent() {
  if (FSlot >= 0) Unwatch(FSlot);
  if (FMapping != nullptr) ::munmap(FMapping, FMappingSize);
}

void TMailContent::DropResident(std::size_t offset, std::size_t length) const noexcept {
  if (FSlot < 0 || offset >= FSize) return;
  length = std::min(length, FSize - offset);
  const auto begin = reinterpret_cast<std::uintptr_t>(FData + offset);
  const std::uintptr_t first = (begin + gPageSize - 1) & ~(gPageSize - 1);
  const std::uintptr_t last = (begin + length) & ~(gPageSize - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

bool TMailContent::Truncated(int fd) const noexcept {
  if (FSlot < 0) return false;
  if (gWatched[FSlot].Truncated.load(std::memory_order_acquire)) return true;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) >= FSize) {
    return false;
  }
  gWatched[FSlot].Truncated.store(true, std::memory_order_release);
  return true;
}

void TMailContent::CheckWhole(int fd) const {
  if (Truncated(fd)) throw EReadError(FFileName, EIO);
}
