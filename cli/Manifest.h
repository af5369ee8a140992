// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "MessageFacts.h"
#include "MidiRule.h"

// One MIDI file a run found, as its record says of it.
struct TManifestRow {
  std::string Source;                    // where the part was found, as the listing names it
  std::string Message;                   // the message that held it: MAIL, MBOX#n, STORE:/Folder#n
  const TMessageFacts* Facts = nullptr;  // of that message, when they were read
  unsigned Part = 0;                     // its number in the message, from 1
  std::string Name;                      // the name it declared (UTF-8), or empty
  std::string MediaType;                 // its declared type, or empty
  std::uint64_t Bytes = 0;
  std::string Sha256;
  std::optional<TMidiHeader> Midi;
  // "written", "listed", "already there", "duplicate", "skipped" or "failed".
  std::string Status;
  std::string Path;    // written, listed: its name; already there, duplicate: the file it is
  std::string Reason;  // skipped, failed: why
};

// Writes the records of a run as JSON Lines: one object per row, its fields always present
// (null where a value is unknown), in a stable order.
class TManifest {
 public:
  explicit TManifest(std::ostream& out) : FOut(out) {}
  void Write(const TManifestRow& row);

 private:
  std::ostream& FOut;
};
