// SPDX-License-Identifier: MIT
#include "MidiRule.h"

#include <algorithm>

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
