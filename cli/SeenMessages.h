// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "MessageSource.h"

struct sqlite3;
struct sqlite3_stmt;

// The messages that runs with --new have read into an output folder, kept in that folder in
// one SQLite database (kSeenFileName), so that the next such run reads only the others.
//
// A message is known by a key: the identity its source gives (TSourceMessage::Identity),
// else the SHA-256 digest of its bytes. The database keeps each key once.
//
// The database uses SQLite's rollback journal, not its write-ahead log: the log needs shared
// memory beside the file, which file systems of USB sticks reached through FUSE, and network
// shares, do not give reliably, while the journal needs only the file locks the output
// folder already relies on. Every write is one transaction begun with BEGIN IMMEDIATE, and a
// run that finds the file locked by another waits for it (up to kSeenBusyWait), so two runs
// into one folder at once both keep every mark; a run killed in the middle of one leaves the
// journal, with which the next opening undoes the half-made transaction.
//
// Used from one thread.
class TSeenMessages {
 public:
  ~TSeenMessages();
  TSeenMessages(const TSeenMessages&) = delete;
  TSeenMessages& operator=(const TSeenMessages&) = delete;

  // Opens the state of the output folder dirFd, whose paths are printed as displayDir + "/"
  // + name ("" for the current folder). With write the file is created when missing;
  // without (a listing) a missing file is an empty state and nothing is ever written. A file
  // that is not such a database, or fails SQLite's check, is damaged: with write it is moved
  // aside under kSeenFileName + ".damaged-" + the UTC time, with its journal, and never read
  // again. Returns nullptr with error set ("PATH: what", one line) when the state cannot be
  // used, damaged included: a run with --new then reads nothing.
  static std::unique_ptr<TSeenMessages> Open(int dirFd, const std::string& displayDir, bool write,
                                             std::string& error);

  // The key of a message: its identity, else "sha256:" and the digest of its bytes (of its
  // file, or of the store item's file when it has only attachments). Empty when its bytes
  // cannot be read: such a message is read, and never recorded.
  static std::string KeyOf(const TSourceMessage& message);

  // Whether an earlier run recorded key. Keys recorded in this run do not count: a message
  // twice in the sources is read twice, as without --new, whatever the number of threads.
  // Raises Exception when the database cannot be read (once; from then on nothing is seen
  // and nothing is recorded).
  bool Seen(const std::string& key);

  // Whether an earlier run recorded keys that start with place and none that start with
  // generation (which starts with place): the source numbered the place anew since. Answers
  // true at most once for a generation in a run. Raises Exception as Seen.
  bool Renewed(const std::string& place, const std::string& generation);

  // Records key as read. Marks are written in one transaction at most every
  // kSeenWriteEvery, and by Flush: a run killed before then reads those messages again.
  // Raises Exception when they cannot be written (once, as Seen). Not for a listing.
  void Mark(const std::string& key);
  void Flush();

  // The state file as printed, to label its errors.
  const std::string& Label() const { return FLabel; }

 private:
  TSeenMessages(sqlite3* db, std::string label, bool write);
  // Raises what went wrong with the database, and leaves it alone from then on.
  [[noreturn]] void Fail(const std::string& what);
  // Whether a recorded key starts with prefix.
  bool HoldsPrefix(const std::string& prefix);

  sqlite3* FDb;  // nullptr: no state yet (a listing before any run)
  std::string FLabel;
  bool FWrite;
  bool FFailed = false;
  sqlite3_stmt* FSelect = nullptr;
  sqlite3_stmt* FSelectPrefix = nullptr;
  std::unordered_set<std::string> FGenerations;  // asked of by Renewed
  std::unordered_set<std::string> FMine;         // recorded in this run
  std::vector<std::string> FPending;             // recorded, not yet written
  std::chrono::steady_clock::time_point FWritten = std::chrono::steady_clock::now();
};

inline constexpr const char* kSeenFileName = ".tonbrix-seen.sqlite";
inline constexpr std::chrono::seconds kSeenBusyWait{60};
inline constexpr std::chrono::seconds kSeenWriteEvery{1};
