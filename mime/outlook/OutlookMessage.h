// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "StoredAttachment.h"

// Reading of Outlook message files (.msg): OLE2 compound files holding one message's MAPI
// properties.
//
// Each attachment goes to onAttachment in the order of its storage's number, Where its
// position from 1 ("2"); the attachments of a message attached inside (an attachment whose
// data is an embedded message storage) follow in its place with the path of positions ("3/1"),
// to 8 levels; the embedded message itself is not handed over. Data is the attachment's
// binary data; Name its long file name, else its short one (Unicode, or ANSI in the message's
// code page: PR_MESSAGE_CODEPAGE, else PR_INTERNET_CPID, else that of the message around it,
// else 1252), in UTF-8; MediaType its MIME tag when it has one.
//
// Nothing is read beyond bytes, and no stream is read that claims more than bytes hold. A file
// that is not an OLE2 compound file, or not a message, an attachment or an embedded message
// that cannot be read, a limit met go to onNote and the reading goes on with the next
// attachment. Memory stays within a small multiple of bytes. What onAttachment raises ends the
// reading and passes on.
void ReadOutlookMessage(std::string_view bytes, const TStoredAttachmentHandler& onAttachment,
                        const TStoreNoteHandler& onNote);

// The internet header a received message came with (PR_TRANSPORT_MESSAGE_HEADERS), as UTF-8;
// empty when the file holds none (a message written or sent here) or is not a message.
std::string ReadOutlookMessageHeader(std::string_view bytes);

// Whether firstBytes (at least 8) begin with the OLE2 compound file signature. Word and Excel
// files and other compound files begin so too: which it is shows only in the file's directory
// (see IsOutlookMessage), which may lie anywhere in the file.
bool LooksLikeOutlookMessage(std::string_view firstBytes);

// Whether bytes, a whole file, are an OLE2 compound file whose root holds a message's
// property stream ("__properties_version1.0") or MAPI property streams ("__substg1.0_...").
bool IsOutlookMessage(std::string_view bytes);
