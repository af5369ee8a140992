// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

#include "FileStream.h"
#include "TestSupport.h"

using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace {
const std::string kCreateJa = "を作成できません";

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}
}  // namespace

TEST(FileStream, CreateEmptiesAnExistingFileAndWritesEveryByte) {
  TTempDir dir;
  WriteFile(dir / "out.mid", std::string(1000, 'x'));
  // Small writes of one to three bytes, as the decoder makes them, and one larger than
  // the buffer, in one stream.
  const std::string small = Pattern(300000), large = Pattern(1 << 20);
  {
    TFileStream stream(dir / "out.mid", fmCreate);
    for (std::size_t i = 0; i < small.size(); i += 3) stream.Write(small.data() + i, 3);
    stream.Write(large.data(), large.size());
    stream.Flush();
  }
  EXPECT_EQ(ReadFile(dir / "out.mid"), small + large);
}

// Past the first buffer, full buffers are written by the stream's own thread while the next
// fills: the file still gets every byte in order, whether the writes are small, larger than
// the buffer, or flushed half-way, and whether Flush or the destructor ends the stream.
TEST(FileStream, BuffersWrittenBehindArriveWholeAndInOrder) {
  TTempDir dir;
  const std::string bytes = Pattern(9 << 20);
  for (bool flushAtEnd : {true, false}) {
    std::size_t at = 0, step = 1;
    {
      TFileStream stream(dir / "out.mid", fmCreate);
      while (at < bytes.size()) {
        // 1 byte to 300 KiB, past the size written straight through.
        step = step * 7 % 307201 + 1;
        const std::size_t count = std::min(step, bytes.size() - at);
        stream.Write(bytes.data() + at, count);
        at += count;
        if (at > bytes.size() / 2 && at - count <= bytes.size() / 2) stream.Flush();
      }
      if (flushAtEnd) stream.Flush();
    }
    EXPECT_EQ(ReadFile(dir / "out.mid"), bytes) << (flushAtEnd ? "flushed" : "destroyed");
  }
}

TEST(FileStream, DestructorWritesWhatIsStillBuffered) {
  TTempDir dir;
  { TFileStream(dir / "out.mid", fmCreate).Write("MThd", 4); }
  EXPECT_EQ(ReadFile(dir / "out.mid"), "MThd");
}

TEST(FileStream, CreateErrorNamesTheFile) {
  TTempDir dir;
  WriteFile(dir / "file", "x");
  std::filesystem::create_directory(dir.Path() / "folder");
  // Both fail for root too: a parent that is a file, a name that is a folder.
  for (const std::string& name : {dir / "file/out.mid", dir / "folder"}) {
    try {
      TFileStream stream(name, fmCreate);
      ADD_FAILURE() << "created " << name;
    } catch (const EFCreateError& error) {
      EXPECT_EQ(error.Message(), "ファイル " + name + " を作成できません");
      EXPECT_NE(error.OsError(), 0);
    }
  }
  EXPECT_EQ(ReadFile(dir / "file"), "x");
}

TEST(FileStream, FullDiskRaisesWriteErrorAtTheWriteOrTheFinalFlush) {
  const std::string bytes = Pattern(1 << 20);
  {
    TFileStream stream("/dev/full", fmCreate);
    EXPECT_THROW(stream.Write(bytes.data(), bytes.size()), EWriteError);
  }
  TFileStream stream("/dev/full", fmCreate);
  stream.Write("MThd", 4);  // buffered: nothing reaches the device yet
  try {
    stream.Flush();
    ADD_FAILURE() << "flush to /dev/full succeeded";
  } catch (const EWriteError& error) {
    EXPECT_EQ(error.Message(), "ストリームへの書き込みエラー");
    EXPECT_EQ(error.OsError(), ENOSPC);
  }
  // Buffers written behind: the failure comes out of a later Write, or out of Flush.
  TFileStream behind("/dev/full", fmCreate);
  int failures = 0;
  try {
    for (int i = 0; i < 200; ++i) behind.Write(bytes.data(), 24 << 10);
    behind.Flush();
  } catch (const EWriteError& error) {
    EXPECT_EQ(error.OsError(), ENOSPC);
    ++failures;
  }
  EXPECT_EQ(failures, 1);
}

TEST(FileStream, OpenErrorNamesTheFile) {
  TTempDir dir;
  std::filesystem::create_directory(dir.Path() / "folder");
  for (const std::string& name : {dir / "missing.eml", std::string(), dir / "folder"}) {
    try {
      TFileStream stream(name, fmOpenRead | fmShareDenyNone);
      ADD_FAILURE() << "opened '" << name << "'";
    } catch (const EFOpenError& error) {
      EXPECT_EQ(error.Message(), "ファイル " + name + " を開けません");
    }
  }
}

// A file open for reading cannot be created (emptied) by another stream, and a file
// being written cannot be opened by a second writer; readers share with each other.
TEST(FileStream, ShareModesHoldBetweenStreams) {
  TTempDir dir;
  const std::string mail = dir / "song.eml";
  WriteFile(mail, "mail bytes");
  {
    TFileStream reader(mail, fmOpenRead | fmShareDenyNone);
    TFileStream secondReader(mail, fmOpenRead | fmShareDenyNone);
    EXPECT_THROW((TFileStream{mail, fmCreate}), EFCreateError);
  }
  EXPECT_EQ(ReadFile(mail), "mail bytes");
  TFileStream writer(dir / "out.mid", fmCreate);
  EXPECT_THROW((TFileStream{dir / "out.mid", fmCreate}), EFCreateError);
  EXPECT_THROW((TFileStream{dir / "out.mid", fmOpenRead | fmShareDenyNone}), EFOpenError);
}

TEST(FileStream, ShareModesHoldBetweenProcesses) {
  TTempDir dir;
  const std::string mail = dir / "song.eml";
  WriteFile(mail, "mail bytes");
  TFileStream reader(mail, fmOpenRead | fmShareDenyNone);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      TFileStream writer(mail, fmCreate);
      _exit(0);
    } catch (const EFCreateError& error) {
      _exit(error.OsError() == EBUSY ? 3 : 4);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the other process could create the open mail";
  EXPECT_EQ(ReadFile(mail), "mail bytes");
}

TEST(FileStream, ExclusiveAndNoFollowOptionsRefuseExistingNamesAndLinks) {
  TTempDir dir;
  WriteFile(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir.Path() / "link.mid");
  auto createError = [&](const std::string& name, TCreateOptions options) {
    try {
      TFileStream stream(name, fmCreate, options);
    } catch (const EFCreateError& error) {
      return error.OsError();
    }
    return 0;
  };
  EXPECT_EQ(createError(dir / "link.mid", {AT_FDCWD, false, true}), ELOOP);
  EXPECT_EQ(createError(dir / "link.mid", {AT_FDCWD, true, false}), EEXIST);
  EXPECT_EQ(createError(dir / "target", {AT_FDCWD, true, true}), EEXIST);
  EXPECT_EQ(ReadFile(dir / "target"), "keep");
}

namespace {

std::string ReadAll(TFileStream& stream) {
  std::string bytes;
  char block[4096];
  while (std::size_t got = stream.Read(block, sizeof block)) bytes.append(block, got);
  return bytes;
}

struct UnreadableCase {
  const char* Name;
  int (*Open)(const std::string& dir);  // a descriptor that reading fails on
  int Error;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.Name; }

class UnreadableInput : public testing::TestWithParam<UnreadableCase> {};

}  // namespace

// Reading that fails is an error naming the file, never an early end of the mail.
TEST_P(UnreadableInput, RaisesReadErrorNamingTheFile) {
  TTempDir dir;
  const int fd = GetParam().Open(dir.Path().string());
  TFileStream stream(fd, "input.eml", false);
  try {
    ReadAll(stream);
    ADD_FAILURE() << "read to an end";
  } catch (const EReadError& error) {
    EXPECT_EQ(error.Message(), "ファイル input.eml を読み込めません");
    EXPECT_EQ(error.OsError(), GetParam().Error) << std::strerror(error.OsError());
  }
  if (GetParam().Error != EBADF) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, UnreadableInput,
    testing::Values(
        UnreadableCase{
            "Folder", [](const std::string& dir) { return ::open(dir.c_str(), O_RDONLY); }, EISDIR},
        UnreadableCase{"ClosedDescriptor",
                       [](const std::string&) {
                         const int fd = ::open("/dev/null", O_RDONLY);
                         ::close(fd);
                         return fd;
                       },
                       EBADF},
        UnreadableCase{"ProcessMemory",
                       [](const std::string&) { return ::open("/proc/self/mem", O_RDONLY); }, EIO}),
    [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.Name; });

// A pipe whose reading end someone made non-blocking, fed slowly: "no data yet" (EAGAIN) is
// waited out and every byte arrives.
TEST(FileStream, NonBlockingPipeWithASlowWriterIsReadWhole) {
  ::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
  const std::string bytes = Pattern(300004);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += 50000) {
      ::usleep(20000);
      const std::size_t count = std::min<std::size_t>(50000, bytes.size() - at);
      for (std::size_t done = 0; done < count;) {
        const ssize_t put = ::write(ends[1], bytes.data() + at + done, count - done);
        if (put < 0) break;  // the reader gave up
        done += static_cast<std::size_t>(put);
      }
    }
    ::close(ends[1]);
  });
  TFileStream stream(ends[0], "-", true);
  const std::string got = ReadAll(stream);
  writer.join();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

// A FIFO opened by name before its writer: the first read waits for the writer instead of
// taking "no writer yet" for an empty mail.
TEST(FileStream, FifoWhoseWriterComesLateIsWaitedFor) {
  TTempDir dir;
  const std::string fifo = dir / "late.eml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = Pattern(100000);
  TFileStream stream(fifo, fmOpenRead | fmShareDenyNone);
  std::thread writer([&] {
    ::usleep(300000);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
  const std::string got = ReadAll(stream);
  writer.join();
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
}

// Room set aside for a large output is given back: the file holds what was written, and
// no more blocks than that.
TEST(FileStream, PreallocatedRoomLeftOverIsGivenBack) {
  TTempDir dir;
  const std::string bytes = Pattern(5000);
  {
    TFileStream stream(dir / "out.mid", fmCreate);
    stream.Preallocate(std::size_t{64} << 20);
    stream.Write(bytes.data(), bytes.size());
  }
  EXPECT_EQ(ReadFile(dir / "out.mid"), bytes);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out.mid").c_str(), &info), 0);
  EXPECT_LT(info.st_blocks * 512, 1 << 20);
}
