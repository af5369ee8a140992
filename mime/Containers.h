// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "MimeReader.h"
#include "StoredAttachment.h"

// A MIDI file found inside something that holds files: an archive, a TNEF stream, an Outlook
// message, an attachment of a store's item, a mail attached to one.
struct TContainedMidi {
  std::string Name;        // as declared (UTF-8), not yet safe as a file name; may be empty
  std::string Source;      // where it lay, for listings: "MAIL:songs.zip:dir/a.mid"
  std::string_view Bytes;  // its content, valid during the call only
  // Declared a MIDI file (by its label or name) but its bytes do not begin as one.
  bool NotMidiByContent = false;
};

// What reading a container tells. OnMidi takes each MIDI file in order; OnNote what is said
// of other things (a damaged item, a limit met); OnLost a MIDI file that was found and could
// not be read (the caller's run has then failed). What a handler raises passes on.
struct TContainerHandlers {
  std::function<void(const TContainedMidi&)> OnMidi;
  std::function<void(const std::string&)> OnNote;
  std::function<void(const std::string&)> OnLost;
};

// Containers inside one another (archives, TNEF streams, Outlook messages, attached mails)
// are read this deep.
inline constexpr int kMaxContainerDepth = 8;

// The MIDI files inside the container held in bytes, of the kind given and declared name
// (may be empty), found at source: an archive's members (see ReadArchiveMidiMembers), a TNEF
// stream's or an Outlook message's attachments (an OLE2 file that is no message holds none).
// depth counts the containers around it.
void ReadContainer(TContainer container, const std::string& name, std::string_view bytes,
                   const std::string& source, const TContainerHandlers& handlers, int depth = 0);

// One attachment of a store's item or of a container, by the rules of a mail's parts: a MIDI
// file by its media type, its name, or (nameless, untyped or application/octet-stream) its
// content; else a container or an attached mail, read in turn to kMaxContainerDepth.
void ReadStoredAttachment(const TStoredAttachment& attachment, const std::string& source,
                          const TContainerHandlers& handlers, int depth = 0);
