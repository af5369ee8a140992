// SPDX-License-Identifier: MIT
#include "Classes.h"

#include <algorithm>
#include <cstring>

// An entry, or a run of entries, is one 64-bit word:
//   bits 62-63  kind: an entry in the mail, an entry stored apart, a run of empty entries,
//               a run of short lines in the mail
//   bit 61      the entry (the run's first) joins the previous one (see ForEachRun)
//   bit 60      entries: the entry begins with "-", so it may be a delimiter line (runs of
//               lines hold no such line): walks for one need not read the others' bytes
//   entries:    bits 0-39 position (in the mail or among the bytes stored apart),
//               bits 40-59 length; the largest length means "longer": the true length
//               is stored in the 8 bytes before the entry's own
//   runs:       bits 0-39 position of the first line (runs of lines), bits 40-47 the
//               number of entries
// Runs never reach past a multiple of kBlock entries, so Blocks can say where each block
// of kBlock entries starts, and whether all its words hold one entry each (then the entry
// at an index is found without walking the words).
namespace {

constexpr std::size_t kBlock = 128;
constexpr std::uint64_t kMailEntry = 0, kSideEntry = 1, kEmptyRun = 2, kLineRun = 3;
constexpr int kKindShift = 62;
constexpr std::uint64_t kJoins = std::uint64_t{1} << 61;
constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << 40) - 1;
constexpr std::uint64_t kHyphen = std::uint64_t{1} << 60;
constexpr std::uint64_t kLengthMask = (std::uint64_t{1} << 20) - 1;
constexpr std::uint64_t kRunCountMask = 0xFF;
constexpr std::uint64_t kOneEntryPerWord = std::uint64_t{1} << 63;

std::uint64_t Kind(std::uint64_t word) { return word >> kKindShift; }
std::size_t Position(std::uint64_t word) { return word & kPositionMask; }
std::size_t RunCount(std::uint64_t word) {
  return Kind(word) == kEmptyRun ? (word & kRunCountMask) : ((word >> 40) & kRunCountMask);
}
std::size_t Entries(std::uint64_t word) { return Kind(word) >= kEmptyRun ? RunCount(word) : 1; }

std::size_t Stripped(const char* line, std::size_t length) {
  while (length > 0 && static_cast<unsigned char>(line[length - 1]) <= 32) --length;
  return length;
}

}  // namespace

TStringList::TStringList() : FStorage(std::make_shared<TStorage>()) {}

void TStringList::Locate(std::size_t index, std::size_t& word, std::size_t& inWord) const noexcept {
  const std::uint64_t block = FStorage->Blocks[index / kBlock];
  word = block & ~kOneEntryPerWord;
  std::size_t rest = index % kBlock;
  if (block & kOneEntryPerWord) {
    word += rest;
    rest = 0;
  } else {
    const std::vector<std::uint64_t>& words = FStorage->Words;
    while (rest >= Entries(words[word])) rest -= Entries(words[word++]);
  }
  inWord = rest;
}

void TStringList::Load(TCursor& cursor) const noexcept {
  const TStorage& storage = *FStorage;
  const std::uint64_t word = storage.Words[cursor.Word];
  const bool first = cursor.InWord == 0;
  cursor.Joins = first && (word & kJoins) != 0;
  switch (Kind(word)) {
    case kMailEntry:
      cursor.Data = storage.Mail->Bytes().data() + Position(word);
      cursor.Length = (word >> 40) & kLengthMask;
      break;
    case kSideEntry: {
      cursor.Data = storage.Side.data() + Position(word);
      cursor.Length = (word >> 40) & kLengthMask;
      if (cursor.Length == kLengthMask) {
        std::uint64_t length;
        std::memcpy(&length, cursor.Data - sizeof length, sizeof length);
        cursor.Length = length;
      }
      break;
    }
    case kEmptyRun:
      cursor.Data = "";
      cursor.Length = 0;
      break;
    default: {
      const std::string_view mail = storage.Mail->Bytes();
      const std::size_t start = std::min(first ? Position(word) : cursor.LineEnd, mail.size());
      const auto* lf =
          static_cast<const char*>(std::memchr(mail.data() + start, '\n', mail.size() - start));
      // The run was made of whole lines: the LF is there, unless the mail was found cut short
      // (its missing bytes read as zeros); then the entries left read as empty.
      const std::size_t end = lf != nullptr ? static_cast<std::size_t>(lf - mail.data()) : start;
      cursor.Data = mail.data() + start;
      cursor.Length = Stripped(cursor.Data, end - start);
      cursor.LineEnd = end + 1;
      cursor.Joins = !first || (word & kJoins) != 0;
    }
  }
}

void TStringList::Seek(TCursor& cursor, std::size_t index) const noexcept {
  cursor.Index = index;
  Locate(index, cursor.Word, cursor.InWord);
  const std::uint64_t word = FStorage->Words[cursor.Word];
  if (Kind(word) == kLineRun && cursor.InWord > 0) {
    // Walk the run's lines up to the one asked for.
    const std::size_t wanted = cursor.InWord;
    cursor.InWord = 0;
    Load(cursor);
    while (cursor.InWord + 1 < wanted) {
      ++cursor.InWord;
      Load(cursor);
    }
    ++cursor.InWord;
  }
  Load(cursor);
}

void TStringList::Step(TCursor& cursor) const noexcept {
  ++cursor.Index;
  if (++cursor.InWord >= Entries(FStorage->Words[cursor.Word])) {
    ++cursor.Word;
    cursor.InWord = 0;
  }
  Load(cursor);
}

std::string_view TStringList::operator[](std::size_t index) const noexcept {
  const std::size_t at = FFirst + index;
  if (!FCacheValid || (FCache.Index != at && FCache.Index + 1 != at)) {
    Seek(FCache, at);
    FCacheValid = true;
  } else if (FCache.Index + 1 == at) {
    Step(FCache);
  }
  return std::string_view(FCache.Data, FCache.Length);
}

std::size_t TStringList::NextEmpty(std::size_t from) const noexcept {
  return NextStop(from, false);
}

std::size_t TStringList::NextEmptyOrHyphen(std::size_t from) const noexcept {
  return NextStop(from, true);
}

std::size_t TStringList::NextStop(std::size_t from, bool hyphen) const noexcept {
  if (from >= FCount) return FCount;
  const std::vector<std::uint64_t>& words = FStorage->Words;
  std::size_t at = FFirst + from;
  const std::size_t end = FFirst + FCount;
  std::size_t word, inWord;
  Locate(at, word, inWord);
  while (at < end) {
    const std::uint64_t packed = words[word++];
    switch (Kind(packed)) {
      case kEmptyRun:
        return at - FFirst;
      case kLineRun:
        at += RunCount(packed) - inWord;
        break;
      default:
        if (((packed >> 40) & kLengthMask) == 0 || (hyphen && (packed & kHyphen) != 0)) {
          return at - FFirst;
        }
        ++at;
    }
    inWord = 0;
  }
  return FCount;
}

void TStringList::ForEachRunOf(bool (*visit)(void*, std::string_view), void* context) const {
  if (FCount == 0) return;
  const TStorage& storage = *FStorage;
  const char* mail = storage.Mail ? storage.Mail->Bytes().data() : nullptr;
  const char* begin = nullptr;
  const char* end = nullptr;
  // Adds an entry to the run, or hands the run over and starts a new one with it.
  auto take = [&](const char* data, std::size_t length, bool joins) {
    if (joins && begin != nullptr) {
      end = data + length;
      return true;
    }
    if (begin != nullptr &&
        !visit(context, std::string_view(begin, static_cast<std::size_t>(end - begin)))) {
      return false;
    }
    begin = data;
    end = data + length;
    return true;
  };
  std::size_t at = FFirst;
  const std::size_t last = FFirst + FCount;
  std::size_t word, inWord;
  Locate(at, word, inWord);
  while (at < last) {
    const std::uint64_t packed = storage.Words[word++];
    switch (Kind(packed)) {
      case kMailEntry:
        if (!take(mail + Position(packed), (packed >> 40) & kLengthMask, (packed & kJoins) != 0))
          return;
        ++at;
        break;
      case kSideEntry: {
        TCursor cursor;
        cursor.Word = word - 1;
        Load(cursor);
        if (!take(cursor.Data, cursor.Length, false)) return;
        ++at;
        break;
      }
      case kEmptyRun:
        // Empty entries give no bytes; they only end the run.
        if (!take("", 0, false)) return;
        at += std::min(RunCount(packed) - inWord, last - at);
        break;
      default: {
        const std::size_t count = RunCount(packed);
        const char* line = mail + Position(packed);
        const char* const mailEnd = mail + storage.Mail->Bytes().size();
        for (std::size_t k = 0; k < count && at < last; ++k) {
          const auto* lf = static_cast<const char*>(
              std::memchr(line, '\n', static_cast<std::size_t>(mailEnd - line)));
          // Only in a mail found cut short (see Load): the rest of the run reads as empty.
          if (lf == nullptr) lf = line;
          if (k >= inWord) {
            if (!take(line, Stripped(line, static_cast<std::size_t>(lf - line)),
                      k > 0 || (packed & kJoins) != 0)) {
              return;
            }
            ++at;
          }
          line = std::min(lf + 1, mailEnd);
        }
      }
    }
    inWord = 0;
  }
  if (begin != nullptr)
    visit(context, std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void TStringList::StartWord(std::uint64_t word) {
  TStorage& storage = *FStorage;
  if (storage.Count % kBlock == 0)
    storage.Blocks.push_back(storage.Words.size() | kOneEntryPerWord);
  storage.Words.push_back(word);
  ++storage.Count;
  ++FCount;
}

void TStringList::ExtendWord() {
  TStorage& storage = *FStorage;
  std::uint64_t& word = storage.Words.back();
  word += Kind(word) == kEmptyRun ? 1 : (std::uint64_t{1} << 40);
  storage.Blocks.back() &= ~kOneEntryPerWord;
  ++storage.Count;
  ++FCount;
}

void TStringList::Add(std::string_view entry) {
  if (!OwnsTail()) Detach();
  FCacheValid = false;
  AnsiString& side = FStorage->Side;
  std::uint64_t length = entry.size();
  if (length >= kLengthMask) {
    side.append(reinterpret_cast<const char*>(&length), sizeof length);
    length = kLengthMask;
  }
  const std::uint64_t position = side.size();
  side.append(entry);
  StartWord((kSideEntry << kKindShift) | (!entry.empty() && entry[0] == '-' ? kHyphen : 0) |
            (length << 40) | position);
}

void TStringList::AttachMail(std::shared_ptr<const TMailContent> mail) {
  Clear();
  FStorage->Mail = std::move(mail);
}

void TStringList::AddMailEntry(std::size_t position, std::size_t length, bool joins) {
  FCacheValid = false;
  const bool hyphen = length > 0 && FStorage->Mail->Bytes()[position] == '-';
  StartWord((kMailEntry << kKindShift) | (joins ? kJoins : 0) | (hyphen ? kHyphen : 0) |
            (static_cast<std::uint64_t>(length) << 40) | position);
}

void TStringList::AddMailLine(std::size_t position, std::size_t lineEnd, bool joins) {
  FCacheValid = false;
  TStorage& storage = *FStorage;
  if (!storage.Words.empty() && storage.Count % kBlock != 0 &&
      Kind(storage.Words.back()) == kLineRun && storage.LineRunEnd == position &&
      RunCount(storage.Words.back()) < kBlock) {
    ExtendWord();
  } else {
    StartWord((kLineRun << kKindShift) | (joins ? kJoins : 0) | (std::uint64_t{1} << 40) |
              position);
  }
  storage.LineRunEnd = lineEnd;
}

void TStringList::AddEmpty() {
  FCacheValid = false;
  TStorage& storage = *FStorage;
  if (!storage.Words.empty() && storage.Count % kBlock != 0 &&
      Kind(storage.Words.back()) == kEmptyRun && RunCount(storage.Words.back()) < kBlock) {
    ExtendWord();
  } else {
    StartWord((kEmptyRun << kKindShift) | 1);
  }
}

void TStringList::Clear() {
  FCacheValid = false;
  if (FStorage.use_count() > 1) {
    FStorage = std::make_shared<TStorage>();
  } else {
    *FStorage = TStorage();
  }
  FFirst = FCount = 0;
}

void TStringList::Reserve(std::size_t chars, std::size_t entries) {
  if (!OwnsTail()) Detach();
  FStorage->Side.reserve(chars);
  FStorage->Words.reserve(entries);
  FStorage->Blocks.reserve(entries / kBlock + 1);
}

void TStringList::AssignRange(const TStringList& source, std::size_t first, std::size_t count) {
  FCacheValid = false;
  FStorage = source.FStorage;
  FFirst = source.FFirst + first;
  FCount = count;
}

void TStringList::Detach() {
  TStringList own;
  ForEachEntry([&own](std::string_view entry) { own.Add(entry); });
  FStorage = std::move(own.FStorage);
  FFirst = 0;
  FCacheValid = false;
}

AnsiString TStringList::Chars() const {
  AnsiString chars;
  ForEachEntry([&chars](std::string_view entry) { chars.append(entry); });
  return chars;
}

AnsiString TStringList::Text() const {
  AnsiString text;
  ForEachEntry([&text](std::string_view entry) {
    text.append(entry);
    text.append("\r\n");
  });
  return text;
}
