// SPDX-License-Identifier: MIT
#include "OpenMail.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "SysUtils.h"

namespace {

using TClock = std::chrono::steady_clock;

// Reads the FIFO open in fifo until its writer closes it, into a file in memory that the
// returned stream reads from the start. The FIFO is polled rather than read blocking, so
// that a writer who never comes, or never closes, costs no more than the time allowed.
std::unique_ptr<TFileStream> ReadFifo(TFileStream& fifo, const TFifoLimits& limits) {
  const AnsiString& fileName = fifo.FileName();
  const int fd = fifo.Handle();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    throw EReadError(fileName, errno);
  }
  const int copy = ::memfd_create("tonbrix-mail", MFD_CLOEXEC);
  if (copy < 0) throw EReadError(fileName, errno);
  auto mail = std::make_unique<TFileStream>(copy, fileName, true);
  const TClock::time_point deadline = TClock::now() + limits.Wait;
  constexpr std::size_t kBlockSize = 64 * 1024;
  auto block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  std::size_t total = 0;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) throw EReadError(fileName, ETIMEDOUT);
    // Until a writer has come, the FIFO is not ready at all: no end of file is reported
    // before a writer has opened and closed it.
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (polled < 0 && errno != EINTR) throw EReadError(fileName, errno);
    if (polled <= 0) continue;
    // One byte past the limit tells a FIFO that holds too much from one that fills it.
    const std::size_t want = std::min(kBlockSize, limits.Size + 1 - total);
    const ssize_t got = ::read(fd, block.get(), want);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw EReadError(fileName, errno);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (total > limits.Size) throw EReadError(fileName, EFBIG);
    if (int error = WriteAll(copy, block.get(), static_cast<std::size_t>(got))) {
      throw EReadError(fileName, error);
    }
  }
  if (::lseek(copy, 0, SEEK_SET) != 0) throw EReadError(fileName, errno);
  return mail;
}

}  // namespace

std::unique_ptr<TFileStream> OpenMailWithinLimits(const AnsiString& fileName,
                                                  const TFifoLimits& limits) {
  // Looked at before it is opened: opening a device can do something by itself (rewind a
  // tape, start a watchdog), and reading one may never end.
  struct stat info {};
  if (::stat(fileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    throw EFOpenError(fileName, S_ISDIR(info.st_mode) ? EISDIR : ENODEV);
  }
  auto mail = std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyNone);
  // What was opened counts, should the name have been replaced in between.
  if (::fstat(mail->Handle(), &info) != 0) throw EFOpenError(fileName, errno);
  if (S_ISREG(info.st_mode)) return mail;
  if (S_ISFIFO(info.st_mode)) return ReadFifo(*mail, limits);
  throw EFOpenError(fileName, ENODEV);
}
