// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A message sent in pieces, each a message of type message/partial (RFC 2046, 5.2.2): the
// pieces' bodies, in the order of their numbers, make the original message, whose header
// is the first piece's header merged with the header at the start of its body. Functions
// over bytes; the joining across the messages of a run is TPartJoiner's (key: Id).

struct TPartialPiece {
  std::string Id;  // "id", as it stands once unquoted
  int Number = 0;  // "number", from 1
  int Total = 0;   // "total"; 0 when this piece does not say (only the last one must)
};

// The piece a whole message is, when its Content-Type is message/partial with an id and a
// number of 1 or more; nullopt otherwise (and for any header that does not read). Linear in
// the message's header; the body is not read.
std::optional<TPartialPiece> ReadPartialPiece(std::string_view message);

// The original message of pieces, whole messages in the order of their numbers: the first
// piece's header fields but Content-*, Subject, Message-ID, Encrypted and MIME-Version, then
// those fields (and only those) of the header at the start of its body, then the rest of that
// body and the bodies of the other pieces, as they stand. Linear in the pieces' size.
std::string JoinPartialMessage(const std::vector<std::string_view>& pieces);
