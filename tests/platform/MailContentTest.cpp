// SPDX-License-Identifier: MIT
#include "MailContent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "FileStream.h"
#include "TestSupport.h"

using tonbrix_test::TTempDir;
using tonbrix_test::WriteFile;

namespace {
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23);
  return bytes;
}
}  // namespace

TEST(MailContent, RegularFileIsMappedAndAPipeIsRead) {
  TTempDir dir;
  const std::string bytes = Pattern(300001);
  WriteFile(dir / "mail.eml", bytes);
  TFileStream file(dir / "mail.eml", fmOpenRead | fmShareDenyNone);
  auto mapped = TMailContent::Load(file);
  EXPECT_TRUE(mapped->Mapped());
  EXPECT_TRUE(mapped->Bytes() == bytes);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t put = ::write(ends[1], bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::close(ends[1]);
  });
  TFileStream pipe(ends[0], "-", true);
  auto read = TMailContent::Load(pipe);
  writer.join();
  EXPECT_FALSE(read->Mapped());
  EXPECT_TRUE(read->Bytes() == bytes);
}

// A descriptor handed over part-way through a file (standard input after a reader before
// us) gives the rest of the file, and is left at its end, as reading it would.
TEST(MailContent, AdoptedDescriptorGivesTheRestOfTheFile) {
  TTempDir dir;
  const std::string bytes = Pattern(10000);
  WriteFile(dir / "mail.eml", bytes);
  const int fd = ::open((dir / "mail.eml").c_str(), O_RDONLY);
  ASSERT_EQ(::lseek(fd, 5000, SEEK_SET), 5000);
  TFileStream stream(fd, "-", true);
  auto content = TMailContent::Load(stream);
  EXPECT_TRUE(content->Bytes() == bytes.substr(5000));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10000);
}

// A mapped mail cut short by another program reads as zeros past its new end instead of
// killing the process, and says so.
TEST(MailContent, FileCutShortWhileMappedReadsAsZerosAndIsAnError) {
  TTempDir dir;
  const std::size_t size = 1 << 20;
  WriteFile(dir / "mail.eml", Pattern(size));
  TFileStream stream(dir / "mail.eml", fmOpenRead | fmShareDenyNone);
  auto content = TMailContent::Load(stream);
  ASSERT_TRUE(content->Mapped());
  EXPECT_FALSE(content->Truncated());
  ASSERT_EQ(::truncate((dir / "mail.eml").c_str(), 8192), 0);
  const std::string_view bytes = content->Bytes();
  std::size_t zeros = 0;
  for (char c : bytes) zeros += c == '\0' ? 1 : 0;
  EXPECT_EQ(zeros, size - 8192);
  EXPECT_TRUE(bytes.substr(0, 8192) == Pattern(size).substr(0, 8192));
  EXPECT_TRUE(content->Truncated());
  try {
    content->CheckWhole();
    ADD_FAILURE() << "no error";
  } catch (const EReadError& error) {
    EXPECT_EQ(error.Message(), "ファイル " + (dir / "mail.eml") + " を読み込めません");
    EXPECT_EQ(error.OsError(), EIO);
  }
}

// A cut inside the last page faults nowhere: the page reads as zeros past the new end. The
// file's size, looked at through the descriptor the mail was read from, tells it.
TEST(MailContent, FileCutInsideItsLastPageIsAnErrorWhenTheFileIsLookedAt) {
  TTempDir dir;
  const std::size_t size = 3000;
  WriteFile(dir / "mail.eml", Pattern(size));
  TFileStream stream(dir / "mail.eml", fmOpenRead | fmShareDenyNone);
  auto content = TMailContent::Load(stream);
  ASSERT_TRUE(content->Mapped());
  EXPECT_FALSE(content->Truncated(stream.Handle()));
  ASSERT_EQ(::truncate((dir / "mail.eml").c_str(), 100), 0);
  std::size_t zeros = 0;
  for (char c : content->Bytes()) zeros += c == '\0' ? 1 : 0;
  EXPECT_EQ(zeros, size - 100);
  // Without a look at the file, nothing says so; with one, the content is cut from then on.
  EXPECT_FALSE(content->Truncated());
  EXPECT_THROW(content->CheckWhole(stream.Handle()), EReadError);
  EXPECT_TRUE(content->Truncated());
}

// Pages let go come back from the file, unchanged.
TEST(MailContent, DroppedPagesReadTheSameAgain) {
  TTempDir dir;
  const std::string bytes = Pattern(1 << 20);
  WriteFile(dir / "mail.eml", bytes);
  TFileStream stream(dir / "mail.eml", fmOpenRead | fmShareDenyNone);
  auto content = TMailContent::Load(stream);
  ASSERT_TRUE(content->Bytes() == bytes);
  content->DropResident(100, bytes.size());
  EXPECT_TRUE(content->Bytes() == bytes);
  EXPECT_FALSE(content->Truncated());
}
