// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "StoredAttachment.h"

// Reading of TNEF streams (winmail.dat, application/ms-tnef): the attachments they carry.
//
// Each attachment goes to onAttachment in the stream's order, Where its position from 1
// ("2"); the attachments of a message attached inside (an attachment whose data object is an
// embedded message, itself a TNEF stream) follow in its place with the path of positions
// ("3/1"), to 8 levels; the embedded message itself is not handed over. Data is the
// attachment's data attribute (else its MAPI binary data); Name the MAPI long file name
// (Unicode, or ANSI in the stream's OEM code page), else the attachment title, else the MAPI
// short file name, in UTF-8; MediaType the MAPI MIME tag when the stream has one.
//
// Every length and offset is checked against bytes: a length that runs past the end, a
// truncated stream, a wrong checksum, a property list that cannot be read, a limit met go to
// onNote and the reading goes on where it can (what was read whole before is still handed
// over). Memory stays within a small multiple of bytes. What onAttachment raises ends the
// reading and passes on.
void ReadTnef(std::string_view bytes, const TStoredAttachmentHandler& onAttachment,
              const TStoreNoteHandler& onNote);

// Whether firstBytes (at least 4) begin with the TNEF signature.
bool LooksLikeTnef(std::string_view firstBytes);
