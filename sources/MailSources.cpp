// SPDX-License-Identifier: MIT
#include "MailSources.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "SysUtils.h"

namespace {

// A From line longer than this is not one: the check never reads further, which keeps a
// file of endless "From " lines linear.
constexpr std::size_t kMaxFromLine = 1024;
constexpr std::uint64_t kMaxStreamContentLength = 64ull << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

bool IsMonth(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() != 3) return false;
  char lower[3];
  for (int i = 0; i < 3; ++i) lower[i] = static_cast<char>(word[i] | 0x20);
  return std::find(kMonths.begin(), kMonths.end(), std::string_view(lower, 3)) != kMonths.end();
}

// hh:mm or hh:mm:ss, hours of one or two digits.
bool IsTime(std::string_view word) {
  std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
  if (!AllDigits(word.substr(0, colon))) return false;
  std::string_view rest = word.substr(colon + 1);
  if (rest.size() == 2) return AllDigits(rest);
  return rest.size() == 5 && rest[2] == ':' && AllDigits(rest.substr(0, 2)) &&
         AllDigits(rest.substr(3));
}

// The line that starts at text (without its line break): "From ", an address, a date.
bool IsFromLine(std::string_view text) {
  if (text.substr(0, 5) != "From ") return false;
  text = text.substr(0, kMaxFromLine);
  std::size_t lineEnd = text.find('\n');
  if (lineEnd != std::string_view::npos) text = text.substr(0, lineEnd);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string_view rest = text.substr(5);

  // The sender: a word, or a quoted local part with blanks in it ("a b"@host).
  std::size_t addressEnd = 0;
  if (!rest.empty() && rest[0] == '"') {
    std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    addressEnd = rest.find(' ', close);
  } else {
    addressEnd = rest.find(' ');
  }
  if (addressEnd == 0 || addressEnd == std::string_view::npos) return false;
  rest = rest.substr(addressEnd);

  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  // A month, its day, a time; a four-digit year somewhere after the month.
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (!IsMonth(words[i]) || !AllDigits(words[i + 1]) || words[i + 1].size() > 2 ||
        !IsTime(words[i + 2]))
      continue;
    for (std::size_t j = i + 1; j < words.size(); ++j)
      if (words[j].size() == 4 && AllDigits(words[j])) return true;
  }
  return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if ((text[i] | 0x20) != (prefix[i] | 0x20)) return false;
  return true;
}

// The end of the line starting at pos, its line break included.
std::size_t LineEnd(std::string_view text, std::size_t pos) {
  const void* newline = std::memchr(text.data() + pos, '\n', text.size() - pos);
  return newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1
                 : text.size();
}

// The next "From " at or after from. Sixteen places are looked at in one step for an "F"
// with "r" after it and a space three further on: Base64 text holds no space, so the bodies
// that make up most of a mailbox pass at the pace of memory, where memmem stops at every
// "F". What is left at the end is searched by memmem.
std::size_t FindFrom(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  const char* data = text.data();
  const __m128i f = _mm_set1_epi8('F');
  const __m128i r = _mm_set1_epi8('r');
  const __m128i space = _mm_set1_epi8(' ');
  for (; from + 20 <= text.size(); from += 16) {
    const char* at = data + from;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i fifth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4));
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(first, f), _mm_cmpeq_epi8(second, r)),
                      _mm_cmpeq_epi8(fifth, space))));
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t p = from + static_cast<std::size_t>(__builtin_ctz(hits));
      if (std::memcmp(data + p, "From ", 5) == 0) return p;
    }
  }
#endif
  // A stretch at a time: a search costs in proportion to what it passes, also where
  // sanitizers check every byte a call may read.
  constexpr std::size_t kStretch = 64 * 1024;
  while (from + 5 <= text.size()) {
    std::size_t length = std::min(kStretch, text.size() - from);
    const void* hit = ::memmem(text.data() + from, length, "From ", 5);
    if (hit != nullptr)
      return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (from + length == text.size()) break;
    from += length - 4;  // a match may straddle two stretches
  }
  return std::string_view::npos;
}

bool IsEmptyLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

// A line of the form ">...>From " starts at lineStart (and ends before lineEnd).
bool IsEscapedFromLine(std::string_view text, std::size_t lineStart, std::size_t lineEnd) {
  std::size_t i = lineStart;
  while (i < lineEnd && text[i] == '>') ++i;
  return i > lineStart && text.substr(i, std::min<std::size_t>(5, lineEnd - i)) == "From ";
}

// The message's bytes with one ">" taken from each escaped From line.
std::string Unescape(std::string_view message) {
  std::string copy;
  copy.reserve(message.size());
  for (std::size_t pos = 0; pos < message.size();) {
    std::size_t end = LineEnd(message, pos);
    if (IsEscapedFromLine(message, pos, end))
      copy.append(message.substr(pos + 1, end - pos - 1));
    else
      copy.append(message.substr(pos, end - pos));
    pos = end;
  }
  return copy;
}

class TFd {
 public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  int Release() { return std::exchange(FFd, -1); }

 private:
  int FFd;
};

// The regular files of a Maildir's sub-folder (cur or new) open as dirFd.
void ListMaildirFolder(int dirFd, const std::filesystem::path& path,
                       std::vector<std::pair<std::string, std::filesystem::path>>& out) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) throw EFOpenError(path.string(), errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    int error = errno;
    ::close(listFd);
    throw EFOpenError(path.string(), error);
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    out.emplace_back(name, path / name);
  }
  ::closedir(dir);
}

// Delivery time first (the leading digits as a number; none sorts last), then the name.
bool DeliveredBefore(const std::string& a, const std::string& b) {
  auto stamp = [](const std::string& name) {
    std::size_t digits = 0;
    while (digits < name.size() && IsDigit(name[digits])) ++digits;
    std::size_t zeros = 0;
    while (zeros + 1 < digits && name[zeros] == '0') ++zeros;
    return std::string_view(name).substr(zeros, digits - zeros);
  };
  std::string_view stampA = stamp(a);
  std::string_view stampB = stamp(b);
  if (stampA.empty() != stampB.empty()) return !stampA.empty();
  if (stampA.size() != stampB.size()) return stampA.size() < stampB.size();
  if (stampA != stampB) return stampA < stampB;
  return a < b;
}

std::vector<std::filesystem::path> MaildirFiles(int maildirFd, const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::filesystem::path>> entries;
  for (const char* sub : {"cur", "new"}) {
    TFd subFd(::openat(maildirFd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (subFd.Get() < 0) throw EFOpenError((path / sub).string(), errno);
    ListMaildirFolder(subFd.Get(), path / sub, entries);
  }
  // stable: the same name in cur/ and in new/ keeps cur/ first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return DeliveredBefore(a.first, b.first); });
  std::vector<std::filesystem::path> files;
  files.reserve(entries.size());
  for (auto& entry : entries) files.push_back(std::move(entry.second));
  return files;
}

bool IsFolderAt(int dirFd, const char* name) {
  struct stat info {};
  return ::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

class TFolderWalk {
 public:
  TFolderWalk(std::vector<TFoundFile>& out, const TWalkNoteHandler& onNote)
      : FOut(out), FOnNote(onNote) {}

  void Walk(int dirFd, const std::filesystem::path& path, int depth) {
    struct stat self {};
    if (::fstat(dirFd, &self) != 0) return Note(path, errno);
    if (!FSeen.emplace(self.st_dev, self.st_ino).second) return;

    std::vector<std::string> names;
    int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
      int error = errno;
      if (listFd >= 0) ::close(listFd);
      return Note(path, error);
    }
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int readError = errno;
    ::closedir(dir);
    if (readError != 0) Note(path, readError);
    std::sort(names.begin(), names.end());

    bool maildir = IsFolderAt(dirFd, "cur") && IsFolderAt(dirFd, "new");
    if (maildir) {
      try {
        for (auto& file : MaildirFiles(dirFd, path)) FOut.push_back({std::move(file), true});
      } catch (const EFOpenError& error) {
        Note(path, error.OsError());
      }
    }
    for (const std::string& name : names) {
      if (maildir && (name == "cur" || name == "new" || name == "tmp")) continue;
      struct stat info {};
      if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        Note(path / name, errno);
        continue;
      }
      if (S_ISREG(info.st_mode)) {
        if (!maildir) FOut.push_back({path / name, false});
      } else if (S_ISDIR(info.st_mode)) {
        if (depth + 1 > kMaxFolderDepth) {
          Note(path / name, kFolderTooDeep);
          continue;
        }
        TFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.Get() < 0) {
          Note(path / name, errno);
          continue;
        }
        Walk(child.Get(), path / name, depth + 1);
      }
    }
  }

 private:
  void Note(const std::filesystem::path& path, int osError) {
    if (FOnNote) FOnNote(path, osError);
  }

  std::vector<TFoundFile>& FOut;
  const TWalkNoteHandler& FOnNote;
  std::set<std::pair<dev_t, ino_t>> FSeen;
};

}  // namespace

bool LooksLikeMbox(std::string_view firstBytes) { return IsFromLine(firstBytes); }

bool IsMaildir(const std::filesystem::path& path) {
  // As the walk sees it: cur/ and new/ themselves, not links to folders elsewhere.
  std::error_code error;
  return std::filesystem::symlink_status(path / "cur", error).type() ==
             std::filesystem::file_type::directory &&
         std::filesystem::symlink_status(path / "new", error).type() ==
             std::filesystem::file_type::directory;
}

TMboxSplitter::TMboxSplitter(std::string_view mbox, bool final) : FMbox(mbox), FFinal(final) {}

// Whether the bytes from pos on are enough to tell a From line there: a From line is judged
// on its first kMaxFromLine bytes, and two line-break bytes may come before it.
bool TMboxSplitter::Decidable(std::size_t pos) const {
  return FFinal || FMbox.size() - pos >= kMaxFromLine + 2;
}

std::size_t TMboxSplitter::FindSeparator(std::size_t from) const {
  const char* data = FMbox.data();
  std::size_t size = FMbox.size();
  while (from + 5 <= size) {
    std::size_t p = FindFrom(FMbox, from);
    if (p == std::string_view::npos) break;
    from = p + 5;
    // A line in the full form of a "From " line separates messages also when no empty line
    // comes before it: some writers (mblaze's mexport) put none, and the form (address,
    // date, time, year) is what keeps prose such as "From here on" in the body.
    if (p == 0 || data[p - 1] != '\n') continue;
    if (!Decidable(p)) return kUndecided;
    if (IsFromLine(FMbox.substr(p))) return p;
  }
  return FFinal ? size : kUndecided;
}

// Where the next message starts when the body is length bytes long: npos when the length
// does not lead to a From line or the end, kUndecided when more bytes must tell.
std::size_t TMboxSplitter::ContentLengthEnd(std::size_t bodyStart, std::uint64_t length) const {
  std::size_t size = FMbox.size();
  // A stream would have to be held in memory up to where the length leads before it could
  // be judged: there, a length beyond kMaxStreamContentLength is not taken.
  if (!FFinal && length > kMaxStreamContentLength) return std::string_view::npos;
  if (length > size - bodyStart) return FFinal ? std::string_view::npos : kUndecided;
  std::size_t bodyEnd = bodyStart + static_cast<std::size_t>(length);
  if (!Decidable(bodyEnd)) return kUndecided;
  for (std::string_view gap : {"", "\n", "\r\n"}) {
    if (FMbox.substr(bodyEnd, gap.size()) != gap) continue;
    std::size_t next = bodyEnd + gap.size();
    if (next == size || IsFromLine(FMbox.substr(next))) return next;
  }
  return std::string_view::npos;
}

std::optional<TMboxMessage> TMboxSplitter::Next() {
  FNeedsMore = false;
  std::size_t size = FMbox.size();
  if (!FStarted) {
    if (!Decidable(0)) return NeedMore();
    std::size_t first = IsFromLine(FMbox) ? 0 : FindSeparator(0);
    if (first == kUndecided) return NeedMore();
    FPos = first;
    FStarted = true;
  }
  if (FPos >= size) return FFinal ? std::nullopt : NeedMore();
  std::size_t start = FPos;
  std::size_t messageStart = LineEnd(FMbox, start);

  // The header block: up to and including its empty line.
  std::optional<std::uint64_t> contentLength;
  bool escaped = false;
  bool headerEnded = false;
  std::size_t bodyStart = messageStart;
  while (bodyStart < size) {
    std::size_t lineStart = bodyStart;
    bodyStart = LineEnd(FMbox, lineStart);
    std::string_view line = FMbox.substr(lineStart, bodyStart - lineStart);
    if (IsEmptyLine(line)) {
      headerEnded = true;
      break;
    }
    if (IsEscapedFromLine(FMbox, lineStart, bodyStart)) escaped = true;
    if (StartsWithNoCase(line, "Content-Length:")) {
      std::string_view value = line.substr(15);
      while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
      std::size_t digits = 0;
      while (digits < value.size() && IsDigit(value[digits])) ++digits;
      if (digits > 0 && digits <= 18) {
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < digits; ++i) number = number * 10 + (value[i] - '0');
        std::string_view after = value.substr(digits);
        if (after.find_first_not_of(" \t\r\n") == std::string_view::npos) contentLength = number;
      }
    }
  }
  if (!FFinal && !headerEnded) return NeedMore();

  TMboxMessage message;
  std::size_t next = std::string_view::npos;
  if (contentLength) {
    next = ContentLengthEnd(bodyStart, *contentLength);
    if (next == kUndecided) return NeedMore();
  }
  if (next != std::string_view::npos) {
    message.FRaw = FMbox.substr(messageStart, bodyStart + *contentLength - messageStart);
  } else {
    // One pass over the body: every "From " is either the next separator or, at the start of
    // a line after ">"s, an escaped line of this message.
    next = size;
    const char* data = FMbox.data();
    bool found = false;
    for (std::size_t from = bodyStart; from + 5 <= size;) {
      std::size_t p = FindFrom(FMbox, from);
      if (p == std::string_view::npos) break;
      from = p + 5;
      if (p == 0) continue;
      if (data[p - 1] == '>') {
        std::size_t q = p - 1;
        while (q > bodyStart && data[q - 1] == '>') --q;
        if (q == 0 || data[q - 1] == '\n') escaped = true;
        continue;
      }
      if (data[p - 1] != '\n') continue;
      if (!Decidable(p)) return NeedMore();
      if (IsFromLine(FMbox.substr(p))) {
        next = p;
        found = true;
        break;
      }
    }
    if (!found && !FFinal) return NeedMore();
    // The blank line that the mbox puts before the next "From " line is not the message's.
    std::string_view body = FMbox.substr(messageStart, next - messageStart);
    if (body == "\r\n" || (body.size() >= 4 && body.substr(body.size() - 4) == "\r\n\r\n"))
      body.remove_suffix(2);
    else if (body == "\n" || (body.size() >= 2 && body.substr(body.size() - 2) == "\n\n"))
      body.remove_suffix(1);
    message.FRaw = body;
    if (escaped) {
      message.FCopy = Unescape(body);
      message.FOwnsCopy = true;
      message.FUnescaped = true;
    }
  }
  message.Number = ++FCount;
  message.Offset = start;
  message.End = next;
  FPos = next;
  return message;
}

TMboxFile::TMboxFile(int fd, const AnsiString& fileName, std::string_view alreadyRead, bool stream)
    : FFileName(fileName) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw EReadError(fileName, errno);
  if (stream || !S_ISREG(info.st_mode)) {
    FFd = fd;
    FBuffer.assign(alreadyRead);
    if (S_ISREG(info.st_mode)) FSizeAtOpen = static_cast<std::uint64_t>(info.st_size);
    return;
  }
  FSize = static_cast<std::uint64_t>(info.st_size);
  if (FSize > 0) {
    void* map = ::mmap(nullptr, FSize, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) throw EReadError(fileName, errno);
    FMap = map;
    ::madvise(FMap, FSize, MADV_SEQUENTIAL);
  }
  FSplitter = TMboxSplitter(std::string_view(static_cast<const char*>(FMap), FSize));
}

TMboxFile::~TMboxFile() {
  if (FMap != nullptr) ::munmap(FMap, FSize);
}

std::optional<TMboxMessage> TMboxFile::Next() {
  return Streamed() ? NextFromStream() : FSplitter.Next();
}

std::optional<TMboxMessage> TMboxFile::NextFromStream() {
  for (;;) {
    // A fresh look at the window each time: it starts at the next message's From line.
    std::string_view window(FBuffer.data() + FStart, FBuffer.size() - FStart);
    TMboxSplitter splitter(window, FEof);
    std::optional<TMboxMessage> message = splitter.Next();
    if (message) {
      if (!message->FOwnsCopy) {
        message->FCopy.assign(message->FRaw);
        message->FOwnsCopy = true;
      }
      message->FRaw = {};
      message->Number = ++FCount;
      message->Offset += FBase + FStart;
      message->End += FBase + FStart;
      FStart = static_cast<std::size_t>(message->End - FBase);
      return message;
    }
    if (!splitter.NeedsMore() || !ReadMore()) return std::nullopt;
  }
}

// Reads on until the window has at least doubled (1 MiB at least), so that looking at it
// again from its start costs no more, in all, than a few passes over the stream.
bool TMboxFile::ReadMore() {
  if (FEof) return false;
  if (FStart > 0) {
    FBuffer.erase(0, FStart);
    FBase += FStart;
    FStart = 0;
  }
  std::size_t want = std::max<std::size_t>(FBuffer.size(), 1 << 20);
  std::size_t have = FBuffer.size();
  FBuffer.resize(have + want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(FFd, FBuffer.data() + have + got, want - got);
    if (n == 0) {
      FBuffer.resize(have + got);
      // A file that ends before the size it had when it was opened was cut short while it was
      // read (another program truncated or rewrote it): the last message and those after it
      // are not what the mbox held, and must not pass for its end.
      if (int cut = CutShort(FFd, FSizeAtOpen)) throw EReadError(FFileName, cut);
      FEof = true;
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{FFd, POLLIN, 0};
        ::poll(&wait, 1, -1);
        continue;
      }
      int error = errno;
      FBuffer.resize(have + got);
      throw EReadError(FFileName, error);
    }
    got += static_cast<std::size_t>(n);
  }
  FBuffer.resize(have + got);
  return true;
}

int CutShort(int fd, std::optional<std::uint64_t> sizeAtOpen) {
  if (!sizeAtOpen) return 0;
  struct stat now {};
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (::fstat(fd, &now) != 0) return errno;
  if (static_cast<std::uint64_t>(now.st_size) < *sizeAtOpen ||
      (at >= 0 && static_cast<std::uint64_t>(at) < *sizeAtOpen)) {
    return EIO;
  }
  return 0;
}

void TMboxFile::Release(std::uint64_t offset) {
  static const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t end = std::min(offset, FSize) / kPage * kPage;
  if (FMap == nullptr || end <= FReleased) return;
  // Dropping a file mapping's pages only unmaps them from this process; they read back.
  ::madvise(static_cast<char*>(FMap) + FReleased, end - FReleased, MADV_DONTNEED);
  FReleased = end;
}

std::vector<std::filesystem::path> MaildirMessages(const std::filesystem::path& maildir) {
  TFd fd(::open(maildir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) throw EFOpenError(maildir.string(), errno);
  return MaildirFiles(fd.Get(), maildir);
}

std::vector<TFoundFile> WalkFolder(const std::filesystem::path& folder,
                                   const TWalkNoteHandler& onNote) {
  TFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) throw EFOpenError(folder.string(), errno);
  std::vector<TFoundFile> found;
  TFolderWalk(found, onNote).Walk(fd.Get(), folder, 0);
  return found;
}
