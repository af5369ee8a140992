// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Joins files sent in numbered pieces: message/partial messages (key: their "id", numbered by
// "number", "total" on at least the last) and yEnc pieces (key: the name and size of
// =ybegin, numbered by "part=", "total=" on each). It keeps only bookkeeping, never the bytes:
// the caller holds each piece under a handle of its own choosing (an index into what it keeps
// in memory, or the offset of a piece it wrote to a file of its own once what it holds passes
// a few MiB; HeldBytes tells it when) and joins the pieces in the order Add gives them back.
// Across the messages of a run, one joiner serves them all; at the end, Pending says which
// files stayed incomplete. No I/O; every call takes time logarithmic in what is held.
class TPartJoiner {
 public:
  using THandle = std::uint64_t;

  enum class TOutcome {
    Held,       // kept; the file is not complete yet
    Complete,   // kept, and with it every piece is there: Pieces holds them in order
    Duplicate,  // a piece of this number is already held: this one is not kept
    Conflict,   // its number or total disagrees with the others' (a total that lies, a number
                // past it, a number below 1): the file is given up, Pieces holds what was held
    Late,       // its file was completed or given up before: not kept
  };

  struct TResult {
    TOutcome Outcome = TOutcome::Held;
    // Complete: the handles of all pieces, by number. Conflict: the handles that were held,
    // for the caller to free. Duplicate: the handle of the piece of that number held already,
    // for the caller to compare. Empty otherwise.
    std::vector<THandle> Pieces;
    std::string Text;  // for Duplicate, Conflict and Late, why, in words
  };

  // Adds piece number of the file key, of total pieces (0 when this piece does not say),
  // held by the caller as handle, of bytes bytes. A file is complete when a total is known
  // and every number from 1 to it is held.
  TResult Add(const std::string& key, int number, int total, THandle handle, std::uint64_t bytes);

  // Gives up the file key (two files sent under one key, say): a Conflict with the handles
  // held, for the caller to free; its later pieces are Late.
  TResult GiveUp(const std::string& key, std::string text) {
    return Release(key, TOutcome::Conflict, std::move(text));
  }

  struct TPending {
    std::string Key;
    int Total = 0;  // 0 when no piece said
    // The numbers not held, up to the total or the highest held: the first kListedMissing of
    // them, and how many in all.
    std::vector<int> Missing;
    int MissingCount = 0;
    std::vector<THandle> Held;  // by number, for the caller to free
  };

  static constexpr int kListedMissing = 16;

  // The files not complete, by key; call at the end of a run for notes. Time linear in the
  // pieces held, whatever the totals say.
  std::vector<TPending> Pending() const;

  // The bytes of the pieces held now (as Add was told them).
  std::uint64_t HeldBytes() const { return FHeldBytes; }

 private:
  struct TFile {
    int Total = 0;
    std::map<int, std::pair<THandle, std::uint64_t>> Pieces;
  };
  std::map<std::string, TFile> FFiles;
  std::set<std::string> FDone;  // keys completed or given up
  std::uint64_t FHeldBytes = 0;

  TResult Release(const std::string& key, TOutcome outcome, std::string text);
};
