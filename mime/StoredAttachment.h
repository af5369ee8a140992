// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <string_view>

// One attachment of a message that is not MIME: an item of an Outlook store, an Outlook
// message file, a TNEF stream. The reader that finds it hands it over, one at a time, to
// whoever decides what it is (a MIDI file, an archive, a TNEF stream, a message file).
struct TStoredAttachment {
  std::string Name;       // UTF-8: the long file name, else the short one; may be empty
  std::string MediaType;  // as the store declares it (a MIME tag), may be empty
  std::string_view Data;  // the attachment's bytes, valid only during the call
  // Where it lies, for listings and notes: its position from 1 in its message ("2"), and
  // for one inside an attached message, the path of positions ("3/1").
  std::string Where;
};

// Takes each attachment in the order of its message. What it raises ends the reading and
// passes on.
using TStoredAttachmentHandler = std::function<void(const TStoredAttachment& attachment)>;

// Takes what a reader has to say of an item it could not read whole (a damaged attachment, a
// limit met): the text follows "SOURCE: " in a note. The reading goes on after it.
using TStoreNoteHandler = std::function<void(const std::string& text)>;
