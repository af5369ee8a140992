// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "AnsiString.h"
#include "SysUtils.h"

// Writes all count bytes to fd, resuming after short writes; returns 0 or the errno that
// stopped it (ENOSPC when the system reports no progress without an error).
int WriteAll(int fd, const char* data, std::size_t count);

// Open modes of TFileStream, as the class library names them.
enum : unsigned {
  fmOpenRead = 0x0000,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// Where and how fmCreate makes its file. The defaults give the class library's behaviour:
// a path relative to the working folder, an existing file emptied, links followed.
struct TCreateOptions {
  int DirFd = AT_FDCWD;    // folder that a relative name is taken in
  bool Exclusive = false;  // fail with EEXIST instead of emptying an existing file
  bool NoFollow = false;   // fail with ELOOP instead of writing through a symbolic link
};

// A file opened by name, with the class library's share modes kept as open-file-description
// locks, so they hold between streams of one process as between processes:
// - fmOpenRead | fmShareDenyNone opens for reading, shared with readers and writers, and
//   holds a read lock, so no stream can create (and so empty) the file while it is open.
//   Raises EFOpenError when the file cannot be opened or is a folder.
// - fmCreate creates the file or empties an existing one, opened for reading and writing
//   and shared with no one: the write lock is taken before the file is emptied. Raises
//   EFCreateError when the file cannot be created or another stream holds it open.
// Writes are buffered; a write that does not reach the file whole raises EWriteError,
// also from Flush. Once a stream has filled its buffer, full buffers are written by a
// thread of its own while the next one fills (the copy into the system's cache takes as
// long as decoding): a failure there is raised by the next Write or by Flush. The destructor
// writes what is still buffered (ignoring failure, as it cannot report it) and closes the
// file.
class TFileStream {
 public:
  TFileStream(const AnsiString& fileName, unsigned mode, const TCreateOptions& options = {});
  // Adopts an open descriptor: for reading (standard input, say), or with forWriting for
  // buffered writes (a file the caller created itself). Closes it only if owned.
  TFileStream(int handle, const AnsiString& fileName, bool ownsHandle, bool forWriting = false);
  // Holds an adopted file for reading as opening it by name would: shared, refused (EFOpenError,
  // EBUSY) while another holder denies reading. Reads from the start of the file.
  void HoldShared();
  ~TFileStream();

  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Reads up to count bytes; 0 only at the end of the file. A descriptor without data yet
  // (EAGAIN on a non-blocking pipe) is waited for; a FIFO opened by name is waited for until
  // a writer connects, at most WriterWait() milliseconds, and reads as empty if none does.
  // Any other failure raises EReadError naming the file, with the system's errno.
  std::size_t Read(void* buffer, std::size_t count);

  // How long the first read of a FIFO opened by name waits for a writer, in milliseconds;
  // -1 waits for ever. Opening never waits.
  int WriterWait() const noexcept { return FWriterWait; }
  void SetWriterWait(int milliseconds) noexcept { FWriterWait = milliseconds; }
  static constexpr int kDefaultWriterWait = 3000;

  void Write(const void* buffer, std::size_t count) {
    if (FBuffer && count < kWriteThrough && count <= kBufferSize - FUsed) {
      std::memcpy(FBuffer.get() + FUsed, buffer, count);
      FUsed += count;
      return;
    }
    WriteThrough(buffer, count);
  }

  // Writes out what is buffered; raises EWriteError when not all of it reached the file.
  void Flush();

  // Asks the file system to set aside room for bytes more bytes, so a large output is laid
  // out in one piece; only advice, ignored where it is not supported. The file's size is
  // what is written: room left over is given back when the stream closes.
  void Preallocate(std::size_t bytes) noexcept;

  const AnsiString& FileName() const noexcept { return FFileName; }
  int Handle() const noexcept { return FHandle; }

 private:
  // Small writes (the decoder's) gather into one write call per MiB; large ones are not
  // worth copying and go to the file at once.
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
  static constexpr std::size_t kWriteThrough = std::size_t{256} << 10;

  void WriteThrough(const void* buffer, std::size_t count);
  // Passes the full buffer to the writing thread (started on first use) and takes the
  // other; raises the writing thread's failure, if any.
  void HandOff();
  // Waits for the writing thread to finish what it holds; raises its failure, if any.
  void Drain();
  // Waits, and returns the writing thread's failure (0 if none) without raising it.
  int WaitForWriter() noexcept;

  AnsiString FFileName;
  int FHandle = -1;
  bool FOwnsHandle = true;
  bool FLocked = false;
  bool FPreallocated = false;
  bool FAwaitWriter = false;
  int FWriterWait = kDefaultWriterWait;
  std::unique_ptr<char[]> FBuffer;
  std::size_t FUsed = 0;
  struct TWriter;
  std::unique_ptr<TWriter> FWriter;  // the writing thread, once a buffer has filled
};
