// SPDX-License-Identifier: MIT
#include "FileStream.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// Takes a lock of the given type on the whole file, on this open file description.
// Returns 0, or EBUSY when another holder refuses it. Filesystems without lock
// support are not a refusal: the file is used unlocked there.
int LockWhole(int fd, short type) {
  // Share modes protect files' contents; devices and pipes (/dev/null, a FIFO) are not
  // held exclusively.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  int error = errno;
  // Reported as EBUSY: the file is in use, which is what a refusal means to the user.
  return (error == EAGAIN || error == EACCES) ? EBUSY : 0;
}

}  // namespace

// The thread that writes a stream's full buffers. It holds one buffer while the stream
// fills the other; a failure is kept until the stream asks, and nothing more is written
// until it has.
struct TFileStream::TWriter {
  std::mutex Mutex;
  std::condition_variable Wake;  // a buffer to write, or the end
  std::condition_variable Done;  // the buffer is written
  std::unique_ptr<char[]> Held;  // the buffer the stream is not filling
  std::size_t Pending = 0;       // bytes of Held to write; 0 when idle
  bool Stop = false;
  int Error = 0;
  std::thread Thread;

  void Run(int fd) {
    std::unique_lock lock(Mutex);
    for (;;) {
      Wake.wait(lock, [this] { return Pending > 0 || Stop; });
      if (Pending == 0) return;
      const std::size_t count = Pending;
      const bool failed = Error != 0;
      lock.unlock();
      const int error = failed ? 0 : WriteAll(fd, Held.get(), count);
      lock.lock();
      if (Error == 0) Error = error;
      Pending = 0;
      Done.notify_all();
    }
  }
};

TFileStream::TFileStream(const AnsiString& fileName, unsigned mode, const TCreateOptions& options)
    : FFileName(fileName) {
  if (mode == fmCreate) {
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (options.Exclusive) flags |= O_EXCL;
    if (options.NoFollow) flags |= O_NOFOLLOW;
    // Not O_TRUNC: the file may be held by another stream, and must not be emptied
    // before our own lock on it is granted.
    FHandle = ::openat(options.DirFd, fileName.c_str(), flags, 0666);
    if (FHandle < 0) throw EFCreateError(fileName, errno);
    if (int refused = LockWhole(FHandle, F_WRLCK)) {
      ::close(FHandle);
      throw EFCreateError(fileName, refused);
    }
    struct stat info {};
    if (::fstat(FHandle, &info) == 0 && S_ISREG(info.st_mode) && info.st_size != 0 &&
        ::ftruncate(FHandle, 0) != 0) {
      int error = errno;
      ::close(FHandle);
      throw EFCreateError(fileName, error);
    }
    FLocked = true;
    FBuffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    return;
  }

  // Opened without blocking, so that a FIFO with no writer yet does not hold the program in
  // open() for ever; reads block again as usual, and the first read of a FIFO waits for its
  // writer with poll(), which (unlike read()) does not take "no writer yet" for the end.
  FHandle = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (FHandle < 0) throw EFOpenError(fileName, errno);
  ::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK);
  struct stat info {};
  if (::fstat(FHandle, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(FHandle);
    throw EFOpenError(fileName, EISDIR);
  }
  FAwaitWriter = S_ISFIFO(info.st_mode);
  if (int refused = LockWhole(FHandle, F_RDLCK)) {
    ::close(FHandle);
    throw EFOpenError(fileName, refused);
  }
  FLocked = true;
}

TFileStream::TFileStream(int handle, const AnsiString& fileName, bool ownsHandle, bool forWriting)
    : FFileName(fileName), FHandle(handle), FOwnsHandle(ownsHandle) {
  if (forWriting) FBuffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
}

void TFileStream::HoldShared() {
  if (int refused = LockWhole(FHandle, F_RDLCK)) throw EFOpenError(FFileName, refused);
  FLocked = true;
  ::lseek(FHandle, 0, SEEK_SET);
}

TFileStream::~TFileStream() {
  if (FWriter) {
    WaitForWriter();
    {
      std::lock_guard lock(FWriter->Mutex);
      FWriter->Stop = true;
    }
    FWriter->Wake.notify_one();
    FWriter->Thread.join();
  }
  if (FUsed > 0) WriteAll(FHandle, FBuffer.get(), FUsed);
  if (FPreallocated) {
    const off_t end = ::lseek(FHandle, 0, SEEK_CUR);
    if (end >= 0) [[maybe_unused]]
      int ignored = ::ftruncate(FHandle, end);
  }
  if (FLocked) {
    // A mapping of the file keeps its open file description, and with it the lock, alive
    // after close(): the share mode ends with the stream, so the lock is released here.
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    ::fcntl(FHandle, F_OFD_SETLK, &unlock);
  }
  if (FOwnsHandle && FHandle >= 0) ::close(FHandle);
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  if (FAwaitWriter) {
    // Until a writer has connected, a FIFO opened without blocking reports neither data nor
    // hang-up; after one has come (and perhaps gone) it reports either.
    pollfd wait{FHandle, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&wait, 1, FWriterWait)) < 0 && errno == EINTR) {
    }
    if (ready < 0) throw EReadError(FFileName, errno);
    if (ready == 0) return 0;
    FAwaitWriter = false;
  }
  for (;;) {
    ssize_t got = ::read(FHandle, buffer, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A descriptor someone else made non-blocking (a pipe on standard input): no data
      // yet is not the end.
      pollfd wait{FHandle, POLLIN, 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) throw EReadError(FFileName, errno);
      continue;
    }
    throw EReadError(FFileName, errno);
  }
}

void TFileStream::Preallocate(std::size_t bytes) noexcept {
  // Advice for a stream about to be written: once its thread writes, the file's offset
  // runs behind the stream's.
  if (bytes == 0 || FHandle < 0 || FWriter) return;
  struct stat info {};
  if (::fstat(FHandle, &info) != 0 || !S_ISREG(info.st_mode)) return;
  const off_t at = ::lseek(FHandle, 0, SEEK_CUR);
  if (at < 0) return;
  // EOPNOTSUPP and the like: the file system lays the file out as it is written instead.
  if (::fallocate(FHandle, FALLOC_FL_KEEP_SIZE, at + static_cast<off_t>(FUsed),
                  static_cast<off_t>(bytes)) == 0) {
    FPreallocated = true;
  }
}

void TFileStream::Flush() {
  const int behind = WaitForWriter();
  std::size_t used = FUsed;
  // Whatever happens, these bytes are not offered again: the file keeps what reached it.
  FUsed = 0;
  if (behind != 0) throw EWriteError(behind);
  if (used == 0) return;
  if (int error = WriteAll(FHandle, FBuffer.get(), used)) throw EWriteError(error);
}

void TFileStream::WriteThrough(const void* buffer, std::size_t count) {
  if (!FBuffer) throw EWriteError(EBADF);
  if (count >= kWriteThrough) {
    Flush();
    if (int error = WriteAll(FHandle, static_cast<const char*>(buffer), count)) {
      throw EWriteError(error);
    }
    return;
  }
  HandOff();
  std::memcpy(FBuffer.get(), buffer, count);
  FUsed = count;
}

void TFileStream::HandOff() {
  if (FUsed == 0) return;
  if (!FWriter) {
    auto writer = std::make_unique<TWriter>();
    writer->Held = std::make_unique_for_overwrite<char[]>(kBufferSize);
    try {
      writer->Thread = std::thread([made = writer.get(), fd = FHandle] { made->Run(fd); });
    } catch (const std::system_error&) {
      // No thread to be had: the buffer is written here, as it is at the end.
      Flush();
      return;
    }
    FWriter = std::move(writer);
  }
  Drain();
  {
    std::lock_guard lock(FWriter->Mutex);
    std::swap(FBuffer, FWriter->Held);
    FWriter->Pending = FUsed;
  }
  FWriter->Wake.notify_one();
  FUsed = 0;
}

void TFileStream::Drain() {
  if (int error = WaitForWriter()) throw EWriteError(error);
}

int TFileStream::WaitForWriter() noexcept {
  if (!FWriter) return 0;
  std::unique_lock lock(FWriter->Mutex);
  FWriter->Done.wait(lock, [this] { return FWriter->Pending == 0; });
  return std::exchange(FWriter->Error, 0);
}

int WriteAll(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    ssize_t written = ::write(fd, data, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return ENOSPC;
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}
