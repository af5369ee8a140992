// SPDX-License-Identifier: MIT
// Inside the IMAP client only (ImapAccount.cpp, and the fuzz target over the server's
// answers): what is planned of each message from the structure the server gives of it, and
// what is made of the sections fetched. Takes libetpan's parsed answers as they come.
#pragma once

#include <libetpan/libetpan.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "StoredAttachment.h"

// Makes stream fail a read at its end instead of giving nothing: libetpan reads the rest of a
// literal the server announced ("{N}") until it has N bytes, and takes a read of none for
// "not yet", so a connection closed cleanly inside one (a TLS close_notify, a plain socket's
// end) would have it read forever. Everything else goes to the stream's own driver.
void EndIsLoss(mailstream* stream);

// A section of a message: its part numbers and what of it.
enum class TSectionKind { Body, Mime, Header };

// A part of a message that may hold a MIDI file.
struct TCandidate {
  std::vector<std::uint32_t> Part;  // its section, numbers from 1
  TSectionKind HeaderKind = TSectionKind::Mime;
  std::vector<std::uint32_t> HeaderPart;  // where its header fields are
  bool Sniff = false;                     // judged by its first bytes before it is fetched
  bool OctetStream = false;               // when sniffed: may be a MIDI file by its bytes
  int Encoding = MAILIMAP_BODY_FLD_ENC_7BIT;
};

struct TStructure {
  std::uint32_t Uid = 0;
  std::uint32_t Size = 0;
  std::vector<TCandidate> Candidates;
  // A piece of a message sent in pieces (message/partial): read whole, as a mail on disk is,
  // so that the run joins it with the other pieces.
  bool Whole = false;
};

// What is sniffed of a nameless part before it is fetched: 16 Base64 characters are the 12
// bytes LooksLikeMidi needs; an archive's magic number may stand at byte 257 (a tar's), and
// 360 characters decode to past it even with their line ends.
inline constexpr std::uint32_t kSniffOctets = 360;

// Each message of the answer to UID FETCH (UID RFC822.SIZE BODYSTRUCTURE) that has a UID,
// with the parts of it that may hold a MIDI file, in the order of the message. Every
// candidate's Part is non-empty, and so is its HeaderPart unless HeaderKind is Header.
std::vector<TStructure> StructuresOf(const clist* fetched);

// What StructuresOf reads: each message's UID, size and BODYSTRUCTURE (a new object, for
// mailimap_uid_fetch, freed by the caller).
mailimap_fetch_type* NewStructureFetch();

// A PEEK at section (taken over), whole or count bytes from first: for mailimap_uid_fetch,
// freed by the caller.
mailimap_fetch_type* NewSectionFetch(mailimap_section* section, std::uint32_t first,
                                     std::uint32_t count);

// The bytes of the BODY[...] section in the answer to a UID FETCH of one (the last, should
// the server give several); empty when it gives none.
std::string SectionOf(const clist* fetched);

// The section of a message to ask for: of part (the whole message when empty), kind of it.
mailimap_section* NewSection(const std::vector<std::uint32_t>& part, TSectionKind kind);

// A section's numbers as IMAP writes them: "1.2.3".
std::string SectionText(const std::vector<std::uint32_t>& part);

// Whether a sniffed candidate, whose first octets (as stored, in its transfer encoding) are
// raw, is worth fetching: a MIDI file when it is application/octet-stream, or a container.
bool WorthFetching(const TCandidate& candidate, std::string_view raw);

// The part fetched, as a mail of its own for the standard reading to judge and decode: its
// header fields (a bare line end when the server gave none) and its body.
std::string PartMail(std::string header, std::string_view body);

// That mail as the attachment handed over, at the candidate's section; valid while mail is.
TStoredAttachment PartAttachment(const TCandidate& candidate, std::string_view mail);
