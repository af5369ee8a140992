// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What makes a file a MIDI file, for every reader of the command line (mail parts, archive
// members, attachments of Outlook stores): the window keeps the design's rules of its own.

// Whether a lower-case "type/subtype" is one of the media types that label MIDI files.
bool IsMidiMediaType(std::string_view mediaType);

// Whether a file name ends in one of the extensions of MIDI files (.mid, .midi, .kar, .rmi,
// .smf), in any case.
bool HasMidiExtension(std::string_view name);

// Whether decoded bytes begin as a Standard MIDI File ("MThd") or an RIFF-wrapped one
// ("RIFF", a size, "RMID") does.
bool LooksLikeMidi(std::string_view firstBytes);

// How many first bytes LooksLikeMidi needs to decide.
inline constexpr std::size_t kMidiSniffBytes = 12;

// What a Standard MIDI File's header says of it, read from its first bytes (the "MThd"
// chunk, also inside an RIFF "RMID" file's "data" chunk or behind a MacBinary header).
struct TMidiHeader {
  bool Valid = false;
  int Format = 0;     // 0, 1 or 2
  int Tracks = 0;     // as declared
  int Division = 0;   // ticks per quarter note; negative: SMPTE frames (the raw 16 bits)
  std::string Error;  // why it is not a valid Standard MIDI File, when it is not
};

// How many first bytes ReadMidiHeader looks at, at most.
inline constexpr std::size_t kMidiHeaderBytes = 512;

TMidiHeader ReadMidiHeader(std::string_view firstBytes);
