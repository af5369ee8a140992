// SPDX-License-Identifier: MIT
// Inside the IMAP client only (ImapAccount.cpp, and the fuzz target over the server's
// answers): what is planned of each message from the structure the server gives of it, and
// what is made of the sections fetched. Takes libetpan's parsed answers as they come.
#pragma once

#include <libetpan/libetpan.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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
  std::uint32_t Octets = 0;  // its size as stored, as the server says
};

struct TStructure {
  std::uint32_t Uid = 0;
  std::uint32_t Size = 0;
  std::vector<TCandidate> Candidates;
  // A piece of a message sent in pieces (message/partial): read whole, as a mail on disk is,
  // so that the run joins it with the other pieces.
  bool Whole = false;
  // Read by an earlier run: nothing of it is fetched.
  bool Known = false;
};

// What is sniffed of a nameless part before it is fetched: 16 Base64 characters are the 12
// bytes LooksLikeMidi needs; an archive's magic number may stand at byte 257 (a tar's), and
// 360 characters decode to past it even with their line ends.
inline constexpr std::uint32_t kSniffOctets = 360;

// Each message of the answer to UID FETCH (UID RFC822.SIZE BODYSTRUCTURE) that has a UID and
// a structure, once (as first told), with the parts of it that may hold a MIDI file, in the
// order of the message. Every candidate's Part is non-empty, and so is its HeaderPart unless
// HeaderKind is Header.
std::vector<TStructure> StructuresOf(const clist* fetched);

// What StructuresOf reads: each message's UID, size and BODYSTRUCTURE (a new object, for
// mailimap_uid_fetch, freed by the caller).
mailimap_fetch_type* NewStructureFetch();

// The section of a message to ask for: of part (the whole message when empty), kind of it.
mailimap_section* NewSection(const std::vector<std::uint32_t>& part, TSectionKind kind);

// A section asked of a message: of Part (the whole message when empty), Kind of it; with
// Count, only its first Count octets.
struct TSectionAsk {
  std::vector<std::uint32_t> Part;
  TSectionKind Kind = TSectionKind::Body;
  std::uint32_t Count = 0;
  auto operator<=>(const TSectionAsk&) const = default;
};

// How a section is known in an answer, whatever stretch of it was asked: "1.2", "1.2.MIME",
// "1.2.HEADER", "HEADER", "" (the whole message).
std::string SectionKey(const std::vector<std::uint32_t>& part, TSectionKind kind);

// A PEEK at each of asks (at least one), with the UID: for mailimap_uid_fetch, freed by the
// caller.
mailimap_fetch_type* NewSectionsFetch(const std::vector<TSectionAsk>& asks);

// The sections fetched, by message UID and SectionKey.
using TFetchedSections = std::map<std::pair<std::uint32_t, std::string>, std::string>;

// Adds to into each BODY[...] section of an answer to UID FETCH that was asked: of a message
// of uids, by a key of keys. What the server sends unasked (another message, another
// section) is left out; a section it sends twice keeps the last.
void CollectSections(const clist* fetched, const std::set<std::uint32_t>& uids,
                     const std::set<std::string>& keys, TFetchedSections& into);

// What is to be fetched of one message, and about how many octets the server will send.
struct TMessageAsks {
  std::uint32_t Uid = 0;
  std::vector<TSectionAsk> Asks;
  std::uint64_t Octets = 0;
};

// One UID FETCH: the same sections of each of its messages.
struct TFetchCommand {
  std::vector<std::uint32_t> Uids;
  std::vector<TSectionAsk> Asks;
};

// The fewest commands that fetch what each message asks: the messages that ask the same
// sections share one, in the order of their first message, at most kMessagesPerFetch of
// them. Messages that ask nothing have none.
std::vector<TFetchCommand> PlanFetches(const std::vector<TMessageAsks>& messages);

// Messages in one command at most: the UID set stays a short line.
inline constexpr std::size_t kMessagesPerFetch = 200;

// Where the messages (in the order given; each with what it would cost were all its parts
// fetched) are cut into runs fetched together: a run ends before the message that would take
// it beyond budget octets or beyond most messages. A message over budget is a run of its own.
// The offsets where runs start, the first being 0 (none when there are no messages).
std::vector<std::size_t> CutIntoRuns(const std::vector<std::uint64_t>& octets, std::uint64_t budget,
                                     std::size_t most);

// Carries out one command, adding what the server sent to the sections given; raises what
// the exchange raises.
using TFetcher = std::function<void(const TFetchCommand&, TFetchedSections&)>;

// Fetches what is worth having of messages by fetch, with as few commands as their shapes
// allow: first the first kSniffOctets of each sniffed candidate, dropping from messages
// those not worth fetching, then each message's candidates with their header fields (and
// with headers, each message's own; a message read whole, whole). Nothing of a Known
// message. The sections fetched.
TFetchedSections FetchParts(std::vector<TStructure>& messages, bool headers, const TFetcher& fetch);

// What fetching all of a message's candidates (and its header fields) would cost at most.
std::uint64_t MostOctets(const TStructure& structure);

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
