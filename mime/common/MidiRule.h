// SPDX-License-Identifier: MIT
#pragma once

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
