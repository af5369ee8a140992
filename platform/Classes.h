// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "AnsiString.h"
#include "MailContent.h"

// The class library's list of 8-bit strings, unsorted: entries keep the order they were
// added in, and duplicates and empty entries are all held.
//
// A list read from a mail holds no copy of its lines: an entry is a packed word that points
// into the mail's bytes, which the list keeps alive (AttachMail). Only entries that the
// reading rules made out of bytes that do not stand together in the mail are stored apart,
// as are entries added with Add. Runs of empty entries and of short lines cost one word per
// run, so no shape of mail makes the list much larger than the mail itself. A run of
// another list's entries can be taken over without copying them (AssignRange); either list
// is copied only if it is then changed.
//
// Reading a list (operator[], NextEmpty, ForEachRun) does not change what it holds, but
// operator[] keeps a position to make reading in order fast: one list is not to be read
// from two threads at once.
class TStringList {
 public:
  TStringList();

  std::size_t Count() const noexcept { return FCount; }

  // The entry at index (0 <= index < Count()); valid until the list is next changed.
  std::string_view operator[](std::size_t index) const noexcept;

  void Add(std::string_view entry);
  void Clear();

  // Room for entries holding chars bytes in all, so filling the list reallocates less.
  void Reserve(std::size_t chars, std::size_t entries);

  // Makes this list hold count entries of source from index first on (all within source).
  void AssignRange(const TStringList& source, std::size_t first, std::size_t count);

  // All entries back to back, without line ends.
  AnsiString Chars() const;

  // Every entry followed by CR LF, the last one included; empty for an empty list.
  AnsiString Text() const;

  // The index of the first empty entry at index from or later, or Count() if there is none.
  // Runs of lines are passed over without reading the mail.
  std::size_t NextEmpty(std::size_t from) const noexcept;
  // The same, stopping also at an entry that begins with "-".
  std::size_t NextEmptyOrHyphen(std::size_t from) const noexcept;

  // Hands all entries, in order, to visit(std::string_view), which returns false to stop.
  // Entries that stand in the mail one after the other, with nothing but bytes 1 to 32
  // (line ends, stripped blanks and controls) between them, come in one call together with
  // those bytes: for readers to which those bytes mean nothing, such as the Base64 decoder,
  // this is the same as visiting the entries one by one, and much faster.
  template <class Visit>
  void ForEachRun(Visit&& visit) const;

  // Building a list over a mail's bytes, as the mail reader does. AttachMail empties the
  // list and keeps mail alive for as long as any entry may point into it. Positions are
  // offsets into mail->Bytes(); joins tells that the previous entry also stands in the mail
  // and only bytes 1 to 32 lie between its end and position.
  void AttachMail(std::shared_ptr<const TMailContent> mail);
  // An entry of length bytes at position.
  void AddMailEntry(std::size_t position, std::size_t length, bool joins);
  // A whole short line at position, ended by the LF at lineEnd - 1, no longer than
  // kShortLine bytes, not beginning with "-", holding no NUL or 0x1A, and no CR before its
  // last byte above 32: its entry is the line stripped of trailing bytes 0 to 32, and is not
  // empty. Such lines are held in runs.
  void AddMailLine(std::size_t position, std::size_t lineEnd, bool joins);
  void AddEmpty();
  static constexpr std::size_t kShortLine = 40;

  // How many bytes of entries are stored apart (not in the mail).
  std::size_t StoredApartBytes() const noexcept { return FStorage->Side.size(); }

  // The mail the entries point into, or null.
  const TMailContent* Mail() const noexcept { return FStorage->Mail.get(); }

 private:
  struct TStorage {
    std::shared_ptr<const TMailContent> Mail;
    AnsiString Side;                    // the bytes of entries stored apart
    std::vector<std::uint64_t> Words;   // the entries, packed (see Classes.cpp)
    std::vector<std::uint64_t> Blocks;  // where every kBlock-th entry's word is
    std::size_t Count = 0;
    std::size_t LineRunEnd = 0;  // where the line after the last run of lines would start
  };

  // A position among the entries, and the entry there.
  struct TCursor {
    std::size_t Index = 0;  // in the storage
    std::size_t Word = 0;
    std::size_t InWord = 0;
    std::size_t LineEnd = 0;  // in a run of lines: just past this line's LF
    const char* Data = "";
    std::size_t Length = 0;
    bool Joins = false;  // stands in the mail right after the previous entry (see above)
  };

  void ForEachRunOf(bool (*visit)(void* context, std::string_view run), void* context) const;
  std::size_t NextStop(std::size_t from, bool hyphen) const noexcept;
  // Calls visit(std::string_view) for every entry, in order.
  template <class Visit>
  void ForEachEntry(Visit&& visit) const {
    if (FCount == 0) return;
    TCursor cursor;
    Seek(cursor, FFirst);
    for (std::size_t i = 0;; ++i) {
      visit(std::string_view(cursor.Data, cursor.Length));
      if (i + 1 == FCount) break;
      Step(cursor);
    }
  }
  void Seek(TCursor& cursor, std::size_t index) const noexcept;
  void Step(TCursor& cursor) const noexcept;
  void Load(TCursor& cursor) const noexcept;
  void Locate(std::size_t index, std::size_t& word, std::size_t& inWord) const noexcept;
  void StartWord(std::uint64_t word);
  void ExtendWord();
  bool OwnsTail() const noexcept {
    return FStorage.use_count() == 1 && FFirst + FCount == FStorage->Count;
  }
  void Detach();

  std::shared_ptr<TStorage> FStorage;
  std::size_t FFirst = 0;
  std::size_t FCount = 0;
  mutable TCursor FCache;
  mutable bool FCacheValid = false;
};

template <class Visit>
void TStringList::ForEachRun(Visit&& visit) const {
  using TVisit = std::remove_reference_t<Visit>;
  ForEachRunOf([](void* context,
                  std::string_view run) -> bool { return (*static_cast<TVisit*>(context))(run); },
               const_cast<void*>(static_cast<const void*>(&visit)));
}
