// SPDX-License-Identifier: MIT
#include "MidiRule.h"

#include <algorithm>
#include <cstdint>

bool IsMidiMediaType(std::string_view mediaType) {
  for (std::string_view midi : {"audio/mid", "audio/midi", "audio/x-midi", "audio/x-mid",
                                "audio/sp-midi", "application/x-midi"}) {
    if (mediaType == midi) return true;
  }
  return false;
}

bool HasMidiExtension(std::string_view name) {
  const auto endsWith = [name](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size()),
                      [](char wanted, char c) {
                        return wanted ==
                               (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
                      });
  };
  for (std::string_view extension : {".mid", ".midi", ".kar", ".rmi", ".smf"}) {
    if (endsWith(extension)) return true;
  }
  return false;
}

bool LooksLikeMidi(std::string_view firstBytes) {
  return firstBytes.substr(0, 4) == "MThd" ||
         (firstBytes.size() >= 12 && firstBytes.substr(0, 4) == "RIFF" &&
          firstBytes.substr(8, 4) == "RMID");
}

namespace {

std::uint32_t BigEndian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::uint32_t LittleEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the "MThd" chunk of an RIFF MIDI file starts: at its "data" chunk's content.
std::size_t RiffMidiData(std::string_view bytes) {
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = LittleEndian32(bytes, at + 4);
    if (bytes.substr(at, 4) == "data") return at + 8;
    // Chunks are padded to an even size.
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return std::string_view::npos;
}

}  // namespace

TMidiHeader ReadMidiHeader(std::string_view bytes) {
  TMidiHeader header;
  bytes = bytes.substr(0, kMidiHeaderBytes);
  std::size_t at = 0;
  if (bytes.substr(0, 4) != "MThd" && bytes.size() > 128 && bytes[0] == 0 &&
      (bytes.substr(128, 4) == "MThd" || bytes.substr(128, 4) == "RIFF")) {
    at = 128;  // a MacBinary header before the file
  }
  if (bytes.size() >= at + 12 && bytes.substr(at, 4) == "RIFF" &&
      bytes.substr(at + 8, 4) == "RMID") {
    const std::size_t data = RiffMidiData(bytes.substr(at));
    if (data == std::string_view::npos) {
      header.Error = "an RIFF MIDI file without its data chunk";
      return header;
    }
    at += data;
  }
  if (bytes.substr(at, 4) != "MThd") {
    header.Error = "no MIDI header (MThd)";
    return header;
  }
  if (bytes.size() < at + 14) {
    header.Error = "the MIDI header is cut short";
    return header;
  }
  const std::uint32_t length = BigEndian(bytes, at + 4, 4);
  header.Format = static_cast<int>(BigEndian(bytes, at + 8, 2));
  header.Tracks = static_cast<int>(BigEndian(bytes, at + 10, 2));
  header.Division = static_cast<std::int16_t>(BigEndian(bytes, at + 12, 2));
  if (length < 6) {
    header.Error = "a MIDI header of " + std::to_string(length) + " bytes";
  } else if (header.Format > 2) {
    header.Error = "MIDI format " + std::to_string(header.Format) + " is not one of 0, 1, 2";
  } else if (header.Tracks == 0) {
    header.Error = "a MIDI file of no track";
  } else if (header.Format == 0 && header.Tracks != 1) {
    header.Error = "MIDI format 0 with " + std::to_string(header.Tracks) + " tracks";
  } else if (header.Division == 0) {
    header.Error = "a MIDI division of 0";
  } else {
    header.Valid = true;
  }
  return header;
}
