// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "StoredAttachment.h"

// Apple Mail keeps each message of a mailbox as Name.mbox/Messages/NUMBER.emlx: a first line
// with the message's length in bytes (padded with blanks), that many bytes of RFC 822
// message, then an XML property list of the program's own flags. A message whose attachments
// were not downloaded whole is NUMBER.partial.emlx: each such attachment part keeps its
// header (with an X-Apple-Content-Length field) but an empty body, and the attachment lies in
// Name.mbox/Attachments/NUMBER/PART/FILENAME beside Messages, PART being the part's MIME path
// as IMAP numbers it ("2", "2.3").

// True when fileName ends in ".emlx" (".partial.emlx" included) and firstBytes begin with a
// line of decimal digits (blanks after them allowed).
bool LooksLikeEmlx(std::string_view firstBytes, std::string_view fileName);

struct TEmlxLimits {
  // An attachment file larger than this is not put back: its part stays empty and a note says
  // so. The message read is at most the .emlx file plus 4/3 of this for each part.
  std::uint64_t MaxAttachmentBytes = std::uint64_t{256} << 20;
  // The attachments put back into one message, together, as Base64.
  std::uint64_t MaxAddedBytes = std::uint64_t{1} << 30;
};

// The RFC 822 message of the .emlx or .partial.emlx file at path, the property list left
// out. For a .partial.emlx, each attachment found in the Attachments folder is put back into
// its part as Base64 (the part's Content-Transfer-Encoding becoming base64); every other byte
// is the file's own. onNote (may be empty) takes what could not be done: a first line that
// is no byte count or a count the file does not hold (the bytes there are taken), an
// attachment file that is missing or too large (its part is left as it is). Throws
// std::system_error only when the file itself cannot be read.
std::string ReadEmlx(const std::filesystem::path& path, const TStoreNoteHandler& onNote,
                     const TEmlxLimits& limits = {});

// Apple Mail exports a mailbox as a folder Name.mbox holding a file "mbox" (the messages, in
// mbox form) and a file "table_of_contents". For such a folder, the path of its mbox file;
// nullopt for anything else (Apple Mail's own Name.mbox folders of .emlx messages included).
std::optional<std::filesystem::path> AppleMboxBundleFile(const std::filesystem::path& folder);
