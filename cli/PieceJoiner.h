// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MessageReader.h"
#include "OutputFolder.h"
#include "PartJoiner.h"

// Joins the files a run reads in pieces spread over its messages (message/partial messages,
// yEnc pieces), in the order the pieces are committed, so that the result is the same
// whatever the number of threads. Used on the committing thread only.
//
// The pieces are held in memory while what is held stays within memoryBytes; past that they
// go into one nameless file of the output folder (see TOutputFolder::Create), which vanishes
// with the joiner, even when the run is killed. Without a folder to write into (a listing of
// a folder that does not exist), everything stays in memory.
class TPieceJoiner {
 public:
  TPieceJoiner(TOutputFolder& folder, std::uint64_t memoryBytes);
  ~TPieceJoiner();
  TPieceJoiner(const TPieceJoiner&) = delete;
  TPieceJoiner& operator=(const TPieceJoiner&) = delete;

  // A message that the pieces of a file make, to be read as one more message of the run.
  struct TJoined {
    std::string Label;  // the labels of the messages the pieces came from, by number
    std::string Stem;   // the first piece's message's
    std::shared_ptr<const std::string> Bytes;
  };

  // What the joiner has to say of a file, labelled with the messages it concerns. Lost: a
  // MIDI file may have been in it and nothing is written for it.
  struct TNote {
    std::string Label;
    std::string Text;
    bool Lost = false;
  };

  // Takes a piece of the message labelled label (whose parts get names from stem when they
  // declare none). Returns the joined message when this piece completes its file; what is
  // to be said (a piece that came twice, pieces that disagree) goes to notes.
  std::optional<TJoined> Add(TFilePiece piece, const std::string& label, const std::string& stem,
                             std::vector<TNote>& notes);

  // The files still incomplete, one note each (which pieces are missing), and forgets them.
  // For the end of the run.
  std::vector<TNote> Finish();

  // Bytes of the pieces held now, in memory and in the folder.
  std::uint64_t HeldBytes() const { return FJoiner.HeldBytes(); }
  // Bytes of the pieces held in memory now.
  std::uint64_t HeldInMemory() const { return FInMemory; }

 private:
  struct THeld {
    TFilePiece::TKind Kind = TFilePiece::TKind::Partial;
    std::string Name;
    std::string Bytes;  // when in memory
    bool Spilled = false;
    std::uint64_t Offset = 0;  // when spilled: where in FSpill
    std::uint64_t Size = 0;
    std::string Label;
    std::string Stem;
  };

  TOutputFolder& FFolder;
  std::uint64_t FMemoryBytes;
  TPartJoiner FJoiner;
  std::map<TPartJoiner::THandle, THeld> FHeld;
  TPartJoiner::THandle FNext = 0;
  std::uint64_t FInMemory = 0;
  std::unique_ptr<TNewFile> FSpill;
  bool FSpillRefused = false;
  std::size_t FSpilledCount = 0;  // pieces held in FSpill
  std::uint64_t FSpillEnd = 0;

  // Takes a held piece's bytes back and forgets it.
  std::string Release(TPartJoiner::THandle handle);
  // The bytes of a piece held, left held.
  std::string Peek(TPartJoiner::THandle handle);
  // Gives up the file key: its pieces let go, one lost note naming every message they came
  // from and label's.
  std::optional<TJoined> GiveUp(const std::string& key, const std::string& what,
                                const std::string& label, const std::string& why,
                                std::vector<TNote>& notes);
  void Keep(TPartJoiner::THandle handle, THeld held);
  // The message the pieces make, from their bytes in order.
  static std::string Join(TFilePiece::TKind kind, const std::vector<std::string>& pieces);
  // Whether an incomplete file may hold a MIDI file: its first piece tells, when held.
  bool MayHoldMidi(const TPartJoiner::TPending& pending);
  std::string Describe(TFilePiece::TKind kind, const std::string& key,
                       const std::string& name) const;
};
