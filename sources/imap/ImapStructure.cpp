// SPDX-License-Identifier: MIT
#include "ImapStructure.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "Base64.h"
#include "Containers.h"
#include "MidiRule.h"
#include "MimeReader.h"
#include "NameDecoding.h"

namespace {

// Lower-cases ASCII letters only, through AsciiLower; servers may report types and subtypes in any
// case, so every comparison below is made on lowered text.
std::string Lower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

// libetpan reports the well-known basic types as constants, and carries any other type's text in
// other; with neither, the part is called "application".
std::string MediaTypeName(int type, const char* other) {
  switch (type) {
    case MAILIMAP_MEDIA_BASIC_APPLICATION:
      return "application";
    case MAILIMAP_MEDIA_BASIC_AUDIO:
      return "audio";
    case MAILIMAP_MEDIA_BASIC_IMAGE:
      return "image";
    case MAILIMAP_MEDIA_BASIC_MESSAGE:
      return "message";
    case MAILIMAP_MEDIA_BASIC_VIDEO:
      return "video";
    default:
      return other != nullptr ? other : "application";
  }
}

// A header field's value rebuilt from what the server parsed of it, so that names are decoded
// by the rules of local mail (RFC 2231 pieces and RFC 2047 words alike).
std::string FieldValue(const std::string& head, const mailimap_body_fld_param* parameters) {
  // Each parameter is appended quoted, with a backslash before any quote or backslash in its
  // value: head "attachment" with filename a"b gives attachment; filename="a\"b".
  std::string value = head;
  if (parameters == nullptr || parameters->pa_list == nullptr) return value;
  for (clistiter* it = clist_begin(parameters->pa_list); it != nullptr; it = clist_next(it)) {
    const auto* parameter = static_cast<const mailimap_single_body_fld_param*>(clist_content(it));
    value += "; ";
    value += parameter->pa_name;
    value += "=\"";
    for (const char* c = parameter->pa_value; *c != '\0'; ++c) {
      if (*c == '"' || *c == '\\') value += '\\';
      value += *c;
    }
    value += '"';
  }
  return value;
}

// Declared ahead because JudgePart and WalkBody call each other for messages forwarded inside
// messages.
void WalkBody(const mailimap_body* body, const std::vector<std::uint32_t>& path,
              TSectionKind headerKind, const std::vector<std::uint32_t>& headerPart,
              std::vector<TCandidate>& out, int depth);

// Adds at most one candidate for a single part, or walks into a forwarded message. path is the
// part's section number, and headerKind with headerPart names the section whose fields describe
// the part.
void JudgePart(const mailimap_body_type_1part* part, const std::vector<std::uint32_t>& path,
               TSectionKind headerKind, const std::vector<std::uint32_t>& headerPart,
               std::vector<TCandidate>& out, int depth) {
  std::string type;
  const mailimap_body_fields* fields = nullptr;
  const mailimap_body* inner = nullptr;
  // Only the basic, message and text shapes are judged; any other shape yields no candidate.
  switch (part->bd_type) {
    case MAILIMAP_BODY_TYPE_1PART_BASIC:
      type = MediaTypeName(part->bd_data.bd_type_basic->bd_media_basic->med_type,
                           part->bd_data.bd_type_basic->bd_media_basic->med_basic_type) +
             "/" + part->bd_data.bd_type_basic->bd_media_basic->med_subtype;
      fields = part->bd_data.bd_type_basic->bd_fields;
      break;
    case MAILIMAP_BODY_TYPE_1PART_MSG:
      type = "message/rfc822";
      fields = part->bd_data.bd_type_msg->bd_fields;
      inner = part->bd_data.bd_type_msg->bd_body;
      break;
    case MAILIMAP_BODY_TYPE_1PART_TEXT:
      type = std::string("text/") + part->bd_data.bd_type_text->bd_media_text;
      fields = part->bd_data.bd_type_text->bd_fields;
      break;
    default:
      return;
  }
  type = Lower(std::move(type));
  // With no fields or no encoding reported, the part counts as 7bit.
  const int encoding = fields != nullptr && fields->bd_encoding != nullptr
                           ? fields->bd_encoding->enc_type
                           : MAILIMAP_BODY_FLD_ENC_7BIT;
  const bool encoded = encoding == MAILIMAP_BODY_FLD_ENC_BASE64 ||
                       encoding == MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE;
  // A forwarded message the server could read: its own parts are judged one by one.
  if (inner != nullptr && !encoded && depth < kMaxContainerDepth * 4) {
    // The server numbers a forwarded message's own body within its part. A single-part body of
    // part 2 is 2.1, while a multipart body's children become 2.1, 2.2 through WalkBody, so the
    // path is only extended here for the single-part case.
    const bool multipart = inner->bd_type == MAILIMAP_BODY_MPART;
    std::vector<std::uint32_t> innerPath = path;
    if (!multipart) innerPath.push_back(1);
    // The forwarded message's header section (for example 2.HEADER) describes the inner part when
    // that part is single; WalkBody gives multipart children their own MIME sections instead.
    WalkBody(inner, innerPath, TSectionKind::Header, path, out, depth + 1);
    return;
  }
  const std::string contentType =
      FieldValue(type, fields != nullptr ? fields->bd_parameter : nullptr);
  std::optional<std::string> disposition;
  if (part->bd_ext_1part != nullptr && part->bd_ext_1part->bd_disposition != nullptr) {
    disposition = FieldValue(part->bd_ext_1part->bd_disposition->dsp_type,
                             part->bd_ext_1part->bd_disposition->dsp_attributes);
  }
  // The part's name as the disposition or content type declares it, decoded by
  // DeclaredNameFromFields; it is empty when neither gives one.
  const std::string name = DeclaredNameFromFields(
      disposition ? std::optional<std::string_view>(*disposition) : std::nullopt, contentType);
  // The rules of local mail (see MimeReader): MIDI by label or name; containers, BinHex and
  // attached mails by label or name; texts and parts in the old transfer encodings for the
  // files inside them (uuencode, BinHex, yEnc). Any other nameless part by its first bytes:
  // a MIDI file when it is application/octet-stream, or an archive, TNEF or Outlook message.
  const bool whole = type.starts_with("text/") || encoding == MAILIMAP_BODY_FLD_ENC_OTHER ||
                     IsMidiMediaType(type) || HasMidiExtension(name) ||
                     type.starts_with("message/") || HasExtension(name, ".eml") ||
                     IsBinHexMediaType(type) || HasExtension(name, ".hqx") ||
                     ContainerOf(name, type, {}) != TContainer::None;
  // A part of some other type is only worth a look at its first bytes when it has no name. A named
  // part of such a type is dropped on the next line.
  const bool sniff = !whole && name.empty();
  if (!whole && !sniff) return;
  TCandidate candidate;
  candidate.Part = path;
  candidate.HeaderKind = headerKind;
  candidate.HeaderPart = headerPart;
  candidate.Sniff = sniff;
  // Only application/octet-stream parts may later be taken as MIDI by their first bytes; see
  // WorthFetching.
  candidate.OctetStream = type == "application/octet-stream";
  candidate.Encoding = encoding;
  // The size the server reported, 0 without fields; MostOctets adds it to its estimate.
  candidate.Octets = fields != nullptr ? fields->bd_size : 0;
  out.push_back(std::move(candidate));
}

void WalkBody(const mailimap_body* body, const std::vector<std::uint32_t>& path,
              TSectionKind headerKind, const std::vector<std::uint32_t>& headerPart,
              std::vector<TCandidate>& out, int depth) {
  if (body == nullptr) return;
  if (body->bd_type == MAILIMAP_BODY_1PART) {
    if (body->bd_data.bd_body_1part != nullptr) {
      JudgePart(body->bd_data.bd_body_1part, path, headerKind, headerPart, out, depth);
    }
    return;
  }
  const mailimap_body_type_mpart* multipart = body->bd_data.bd_body_mpart;
  // Nesting deeper than 1024 levels is not walked, which bounds the recursion on a hostile
  // structure.
  if (multipart == nullptr || multipart->bd_list == nullptr || depth > 1024) return;
  std::uint32_t number = 0;
  for (clistiter* it = clist_begin(multipart->bd_list); it != nullptr; it = clist_next(it)) {
    std::vector<std::uint32_t> child = path;
    // Children are numbered from 1 in answer order: path {} gives 1, 2, and path {2} gives 2.1,
    // 2.2. Each child's own MIME section describes it.
    child.push_back(++number);
    WalkBody(static_cast<const mailimap_body*>(clist_content(it)), child, TSectionKind::Mime, child,
             out, depth + 1);
  }
}

// The first bytes of a part as it is stored, decoded as far as they go.
std::string DecodedStart(std::string_view raw, int encoding) {
  // Only base64 is decoded; quoted-printable and the other encodings are returned as stored.
  if (encoding != MAILIMAP_BODY_FLD_ENC_BASE64) return std::string(raw);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : raw) {
    const int value = Base64Value(c);
    // Line breaks, padding "=" and any other character outside the alphabet are skipped.
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    // Every four alphabet characters give three bytes, and a last group of fewer than four is
    // dropped. For "TVRoZA==", "TVRo" gives "MTh", while "ZA" leaves two characters and adds
    // nothing.
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  return out;
}

// The wrapper's data holds the low layer it was made around.
mailstream_low* Inner(mailstream_low* low) { return static_cast<mailstream_low*>(low->data); }

// A read that returns nothing when bytes were asked for is an end of the connection. It is passed
// up as an error (-1) rather than as 0.
ssize_t EndRead(mailstream_low* low, void* buffer, size_t count) {
  const ssize_t got = mailstream_low_read(Inner(low), buffer, count);
  return got == 0 && count != 0 ? -1 : got;
}
ssize_t EndWrite(mailstream_low* low, const void* buffer, size_t count) {
  return mailstream_low_write(Inner(low), buffer, count);
}
int EndClose(mailstream_low* low) { return mailstream_low_close(Inner(low)); }
int EndFd(mailstream_low* low) { return mailstream_low_get_fd(Inner(low)); }
// Frees the wrapped layer first, then the wrapper itself.
void EndFree(mailstream_low* low) {
  mailstream_low_free(Inner(low));
  std::free(low);
}
void EndCancel(mailstream_low* low) { mailstream_low_cancel(Inner(low)); }
// Not every driver offers a cancel handle; without one this gives null.
struct mailstream_cancel* EndGetCancel(mailstream_low* low) {
  mailstream_low* inner = Inner(low);
  return inner->driver->mailstream_get_cancel != nullptr
             ? inner->driver->mailstream_get_cancel(inner)
             : nullptr;
}
carray* EndCertificates(mailstream_low* low) {
  return mailstream_low_get_certificate_chain(Inner(low));
}
int EndSetupIdle(mailstream_low* low) { return mailstream_low_setup_idle(Inner(low)); }
int EndUnsetupIdle(mailstream_low* low) { return mailstream_low_unsetup_idle(Inner(low)); }
int EndInterruptIdle(mailstream_low* low) { return mailstream_low_interrupt_idle(Inner(low)); }

// The entries follow the order of mailstream_low_driver's fields. Every entry except the read
// forwards to the wrapped layer unchanged.
mailstream_low_driver kEndIsLoss = {EndRead,      EndWrite,       EndClose,        EndFd,
                                    EndFree,      EndCancel,      EndGetCancel,    EndCertificates,
                                    EndSetupIdle, EndUnsetupIdle, EndInterruptIdle};

}  // namespace

// Puts a wrapper with the driver above over the stream's current low layer and copies that layer's
// timeout, so waits stay as they were. If the wrapper cannot be made, it throws bad_alloc before
// the stream is changed.
void EndIsLoss(mailstream* stream) {
  mailstream_low* inner = mailstream_get_low(stream);
  mailstream_low* outer = mailstream_low_new(inner, &kEndIsLoss);
  if (outer == nullptr) throw std::bad_alloc();
  mailstream_low_set_timeout(outer, inner->timeout);
  mailstream_set_low(stream, outer);
}

// Builds one TStructure per distinct UID that came with a BODYSTRUCTURE, in the order of the
// answer.
std::vector<TStructure> StructuresOf(const clist* fetched) {
  std::vector<TStructure> structures;
  std::set<std::uint32_t> seen;
  for (clistiter* it = clist_begin(fetched); it != nullptr; it = clist_next(it)) {
    const auto* message = static_cast<const mailimap_msg_att*>(clist_content(it));
    TStructure structure;
    const mailimap_body* body = nullptr;
    for (clistiter* item = clist_begin(message->att_list); item != nullptr;
         item = clist_next(item)) {
      const auto* att = static_cast<const mailimap_msg_att_item*>(clist_content(item));
      if (att->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
      const mailimap_msg_att_static* value = att->att_data.att_static;
      if (value->att_type == MAILIMAP_MSG_ATT_UID) structure.Uid = value->att_data.att_uid;
      if (value->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) {
        structure.Size = value->att_data.att_rfc822_size;
      }
      if (value->att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE) {
        body = value->att_data.att_bodystructure;
      }
    }
    // A FETCH without a structure is no answer to the question: a flag changed by another
    // client, which a server reports with the UID while a UID command runs. A message
    // told twice would be read twice, the first reading letting go of the second's parts.
    if (structure.Uid == 0 || body == nullptr || !seen.insert(structure.Uid).second) continue;
    // A message/partial body is one piece of a split message, so its parts cannot be judged; the
    // message is marked Whole and fetched entire.
    if (body->bd_type == MAILIMAP_BODY_1PART && body->bd_data.bd_body_1part != nullptr &&
        body->bd_data.bd_body_1part->bd_type == MAILIMAP_BODY_TYPE_1PART_BASIC &&
        body->bd_data.bd_body_1part->bd_data.bd_type_basic->bd_media_basic->med_type ==
            MAILIMAP_MEDIA_BASIC_MESSAGE &&
        Lower(body->bd_data.bd_body_1part->bd_data.bd_type_basic->bd_media_basic->med_subtype) ==
            "partial") {
      structure.Whole = true;
    } else {
      const bool multipart = body->bd_type == MAILIMAP_BODY_MPART;
      // A single-part message's body is section 1, while a multipart message's children are
      // numbered from 1 under the empty path. Either way the message's own HEADER describes the
      // top level.
      WalkBody(body, multipart ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{1},
               TSectionKind::Header, {}, structure.Candidates, 0);
    }
    structures.push_back(std::move(structure));
  }
  return structures;
}

// An empty part means the message itself: its HEADER for Header, and the whole message for Body or
// Mime. Otherwise the part numbers are copied into heap cells for the section's id list.
mailimap_section* NewSection(const std::vector<std::uint32_t>& part, TSectionKind kind) {
  if (part.empty()) {
    return kind == TSectionKind::Header ? mailimap_section_new_header()
                                        : mailimap_section_new(nullptr);
  }
  clist* ids = clist_new();
  for (std::uint32_t number : part) {
    auto* id = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t)));
    *id = number;
    clist_append(ids, id);
  }
  mailimap_section_part* sectionPart = mailimap_section_part_new(ids);
  switch (kind) {
    case TSectionKind::Body:
      return mailimap_section_new_part(sectionPart);
    case TSectionKind::Mime:
      return mailimap_section_new_part_mime(sectionPart);
    case TSectionKind::Header:
      return mailimap_section_new_part_header(sectionPart);
  }
  // Reached only with a kind outside the enumeration.
  return nullptr;
}

// {2, 1} gives "2.1", and {} gives "".
std::string SectionText(const std::vector<std::uint32_t>& part) {
  std::string text;
  for (std::uint32_t number : part) {
    if (!text.empty()) text += '.';
    text += std::to_string(number);
  }
  return text;
}

// The decoded start is taken as MIDI only for an octet-stream part. Any candidate is kept when its
// first bytes alone show a known container, since ContainerOf gets no name or type here.
bool WorthFetching(const TCandidate& candidate, std::string_view raw) {
  const std::string head = DecodedStart(raw, candidate.Encoding);
  const bool midi = candidate.OctetStream && LooksLikeMidi(head.substr(0, kMidiSniffBytes));
  return midi || ContainerOf({}, {}, head) != TContainer::None;
}

// Without a header, a lone empty line goes first so that the body is not read as header fields.
std::string PartMail(std::string header, std::string_view body) {
  if (header.empty()) header = "\r\n";
  header += body;
  return header;
}

// Where records the part's section number, for example "2.1".
TStoredAttachment PartAttachment(const TCandidate& candidate, std::string_view mail) {
  TStoredAttachment attachment;
  attachment.MediaType = "message/rfc822";
  attachment.Data = mail;
  attachment.Where = SectionText(candidate.Part);
  return attachment;
}

// Asks for UID, RFC822.SIZE and BODYSTRUCTURE, the three attributes StructuresOf reads.
mailimap_fetch_type* NewStructureFetch() {
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_bodystructure());
  return type;
}

// Builds keys in the form AnsweredKey gives back: ({2}, Mime) is "2.MIME", ({}, Header) is
// "HEADER", and ({2, 1}, Body) is "2.1".
std::string SectionKey(const std::vector<std::uint32_t>& part, TSectionKind kind) {
  std::string key = SectionText(part);
  if (kind == TSectionKind::Body) return key;
  if (!key.empty()) key += '.';
  key += kind == TSectionKind::Mime ? "MIME" : "HEADER";
  return key;
}

// BODY.PEEK leaves \Seen unset. A nonzero Count asks for only the first Count octets, as the
// sniffing round does.
mailimap_fetch_type* NewSectionsFetch(const std::vector<TSectionAsk>& asks) {
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  for (const TSectionAsk& ask : asks) {
    mailimap_section* section = NewSection(ask.Part, ask.Kind);
    mailimap_fetch_type_new_fetch_att_list_add(
        type, ask.Count != 0
                  ? mailimap_fetch_att_new_body_peek_section_partial(section, 0, ask.Count)
                  : mailimap_fetch_att_new_body_peek_section(section));
  }
  return type;
}

namespace {

// The key of a section as the server names it in an answer; nullopt for one never asked
// (TEXT, HEADER.FIELDS).
std::optional<std::string> AnsweredKey(const mailimap_section* section) {
  // What the section names: the whole message when nothing.
  const auto* named = section != nullptr ? section->sec_spec : nullptr;
  // A section naming nothing is the whole message, whose key is the empty string.
  if (named == nullptr) return std::string();
  if (named->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT) {
    const mailimap_section_msgtext* text = named->sec_data.sec_msgtext;
    if (text == nullptr || text->sec_type != MAILIMAP_SECTION_MSGTEXT_HEADER) return std::nullopt;
    return std::string("HEADER");
  }
  if (named->sec_type != MAILIMAP_SECTION_SPEC_SECTION_PART ||
      named->sec_data.sec_part == nullptr) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> part;
  for (clistiter* it = clist_begin(named->sec_data.sec_part->sec_id); it != nullptr;
       it = clist_next(it)) {
    part.push_back(*static_cast<const std::uint32_t*>(clist_content(it)));
  }
  const mailimap_section_text* text = named->sec_text;
  // No text specifier means the part's body, which is keyed by its bare number.
  if (text == nullptr) return SectionKey(part, TSectionKind::Body);
  if (text->sec_type == MAILIMAP_SECTION_TEXT_MIME) return SectionKey(part, TSectionKind::Mime);
  if (text->sec_type == MAILIMAP_SECTION_TEXT_SECTION_MSGTEXT && text->sec_msgtext != nullptr &&
      text->sec_msgtext->sec_type == MAILIMAP_SECTION_MSGTEXT_HEADER) {
    return SectionKey(part, TSectionKind::Header);
  }
  return std::nullopt;
}

}  // namespace

// Answers are kept only for the UIDs and keys that were asked for, so unsolicited FETCH responses
// are ignored. A section answered twice keeps its later bytes.
void CollectSections(const clist* fetched, const std::set<std::uint32_t>& uids,
                     const std::set<std::string>& keys, TFetchedSections& into) {
  for (clistiter* it = clist_begin(fetched); it != nullptr; it = clist_next(it)) {
    const auto* message = static_cast<const mailimap_msg_att*>(clist_content(it));
    std::uint32_t uid = 0;
    std::vector<const mailimap_msg_att_body_section*> sections;
    for (clistiter* item = clist_begin(message->att_list); item != nullptr;
         item = clist_next(item)) {
      const auto* value = static_cast<const mailimap_msg_att_item*>(clist_content(item));
      if (value->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
      const mailimap_msg_att_static* att = value->att_data.att_static;
      if (att->att_type == MAILIMAP_MSG_ATT_UID) uid = att->att_data.att_uid;
      if (att->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && att->att_data.att_body_section) {
        sections.push_back(att->att_data.att_body_section);
      }
    }
    if (!uids.contains(uid)) continue;
    for (const mailimap_msg_att_body_section* section : sections) {
      std::optional<std::string> key = AnsweredKey(section->sec_section);
      if (!key || !keys.contains(*key)) continue;
      std::string& bytes = into[{uid, std::move(*key)}];
      if (section->sec_body_part != nullptr) {
        // A NIL body still leaves an entry, holding an empty string.
        bytes.assign(section->sec_body_part, section->sec_length);
      } else {
        bytes.clear();
      }
    }
  }
}

// Messages asking for the same list of sections share a command until it holds kMessagesPerFetch
// UIDs, and then a new one is opened for that list. With A and B asking [1] and C asking [1, 2],
// the result is {A, B} for [1] and {C} for [1, 2]. Messages asking for nothing get no command.
std::vector<TFetchCommand> PlanFetches(const std::vector<TMessageAsks>& messages) {
  std::vector<TFetchCommand> commands;
  // The command still taking messages for each list of sections.
  std::map<std::vector<TSectionAsk>, std::size_t> open;
  for (const TMessageAsks& message : messages) {
    if (message.Asks.empty()) continue;
    auto [at, added] = open.try_emplace(message.Asks, commands.size());
    if (added || commands[at->second].Uids.size() >= kMessagesPerFetch) {
      at->second = commands.size();
      commands.push_back({{}, message.Asks});
    }
    commands[at->second].Uids.push_back(message.Uid);
  }
  return commands;
}

// Returns the index at which each run starts. A run closes when it holds most items or when the
// next item would take it past budget, and an item larger than budget still makes a run alone.
// Octets 5, 5, 5 with budget 10 give starts 0 and 2, and empty input gives none.
std::vector<std::size_t> CutIntoRuns(const std::vector<std::uint64_t>& octets, std::uint64_t budget,
                                     std::size_t most) {
  std::vector<std::size_t> starts;
  std::uint64_t inRun = 0;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const bool full = !starts.empty() && (i - starts.back() >= most || inRun + octets[i] > budget);
    if (starts.empty() || full) {
      starts.push_back(i);
      inRun = 0;
    }
    inRun += octets[i];
  }
  return starts;
}

// Estimates the octets a message's fetch brings. A Known message fetches nothing, and a Whole
// message brings its full size. Candidates of 1000 and 500 give 2048 + 3048 + 2548 = 7644.
std::uint64_t MostOctets(const TStructure& structure) {
  // A header's fields, as a guess: the structure does not give their size.
  constexpr std::uint64_t kHeaderOctets = 2048;
  if (structure.Known) return 0;
  if (structure.Whole) return structure.Size;
  std::uint64_t octets = kHeaderOctets;
  for (const TCandidate& candidate : structure.Candidates) {
    octets += candidate.Octets + kHeaderOctets;
  }
  return octets;
}

// Works in two rounds. The first fetches the first kSniffOctets of every sniff candidate.
// Candidates whose start shows neither MIDI nor a container are then dropped, and the second round
// fetches each remaining candidate's header section and body. Only the second round's sections are
// returned.
TFetchedSections FetchParts(std::vector<TStructure>& messages, bool headers,
                            const TFetcher& fetch) {
  std::vector<TMessageAsks> sniffs;
  for (const TStructure& message : messages) {
    TMessageAsks asks{message.Uid, {}, 0};
    for (const TCandidate& candidate : message.Candidates) {
      if (candidate.Sniff && !message.Known)
        asks.Asks.push_back({candidate.Part, TSectionKind::Body, kSniffOctets});
    }
    sniffs.push_back(std::move(asks));
  }
  TFetchedSections starts;
  for (const TFetchCommand& command : PlanFetches(sniffs)) fetch(command, starts);

  std::vector<TMessageAsks> parts;
  for (TStructure& message : messages) {
    std::erase_if(message.Candidates, [&](const TCandidate& candidate) {
      if (!candidate.Sniff) return false;
      auto found = starts.find({message.Uid, SectionKey(candidate.Part, TSectionKind::Body)});
      // A start the server did not return is judged as empty, and so the candidate is dropped.
      return !WorthFetching(candidate, found != starts.end() ? found->second : std::string());
    });
    TMessageAsks asks{message.Uid, {}, 0};
    // Known messages lose their candidates and ask for nothing, so PlanFetches gives them no
    // command.
    if (message.Known) {
      message.Candidates.clear();
      parts.push_back(std::move(asks));
      continue;
    }
    // Adds a section only once. For example, a single-part message's candidate names the message
    // HEADER, which the headers option may already have asked for.
    const auto ask = [&asks](TSectionAsk section) {
      if (std::find(asks.Asks.begin(), asks.Asks.end(), section) == asks.Asks.end()) {
        asks.Asks.push_back(std::move(section));
      }
    };
    // A Whole message's full text holds its header as well, so no separate HEADER is asked for it.
    if (message.Whole) ask({{}, TSectionKind::Body, 0});
    if (headers && !message.Whole) ask({{}, TSectionKind::Header, 0});
    for (const TCandidate& candidate : message.Candidates) {
      ask({candidate.HeaderPart, candidate.HeaderKind, 0});
      ask({candidate.Part, TSectionKind::Body, 0});
    }
    parts.push_back(std::move(asks));
  }
  TFetchedSections sections;
  for (const TFetchCommand& command : PlanFetches(parts)) fetch(command, sections);
  return sections;
}
