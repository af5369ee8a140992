// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string_view>

#include "MessageReader.h"

// Files posted in pieces the way of news, before MIME: a uuencoded or xxencoded file cut
// into plain messages whose subjects number them ("[2/3]", "(2/3)", "part 2 of 3", "2/3"),
// the first holding the begin line, the last the end line (as uuenview -o cuts them, or
// older news readers post them).
//
// The piece a message is, when it is one: a message that is not MIME or is a plain text in
// 7bit or 8bit, whose subject ends in such a marker (of 2 to 100,000 pieces), and whose body
// holds an encoded block cut short (a begin line whose end never comes), an end line
// after encoded data without its begin line, or at least three full lines of encoded data and no
// begin line; nullopt otherwise. Its Key is the subject without the marker, the total and the From
// field; its Bytes are the body's begin, end and encoded lines only (what stands between, a
// news reader's "Part 2 of 3" lines or a signature, is left), so that the pieces' Bytes, in
// order, make the block. One pass over the message.
std::optional<TFilePiece> ReadSubjectPiece(std::string_view message);
