// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// One MIDI file of a message, as FindMimeMidiParts yields it. Nothing is decoded until
// Decode is called.
struct TMidiAttachment {
  // The declared name decoded to UTF-8 (not yet safe as a file name); empty if none.
  std::string Name;
  // Lower-case "type/subtype" as declared, without parameters; empty when the part declares
  // no usable type (and for a uuencoded block inside a text).
  std::string MediaType;
  // Decodes the part's content and hands it to sink(const char*, std::size_t) in order, from
  // the bytes of the mail (or of the decoded forwarded message holding it); returns the
  // number of bytes handed over. May be called more than once, each call from the start.
  // Valid while the mail's bytes are; errors raised by the sink pass on.
  std::function<std::uint64_t(const std::function<void(const char*, std::size_t)>&)> Decode;
  // The content as it stands in the mail when it is Base64 there (so that decoding it is
  // decoding these bytes); empty otherwise, and for parts of a forwarded message that was
  // itself encoded.
  std::string_view Base64Content;
  // Not a MIDI file but an archive (by its declared name or its first bytes, see
  // LooksLikeArchive) that may hold some: Decode gives the archive's bytes.
  bool IsArchive = false;
};

// Calls onPart for every MIDI file of the message whose bytes are mail, and for every
// attached archive (IsArchive) that is not a text, in the order they stand, reading the message by
// the MIME standards: multiparts at any depth, forwarded messages (also Base64, quoted-printable or
// uuencoded ones), every transfer encoding, and uuencoded blocks inside texts. A part is a MIDI
// file by its media type, by its declared name's extension, or, when it declares neither a name nor
// a type other than application/octet-stream, by its first decoded bytes; a text is never one. The
// bytes must stay valid during the call. Never throws for malformed mail; errors raised by onPart
// pass on. Time and memory are linear in the mail's size.
void FindMimeMidiParts(std::string_view mail,
                       const std::function<void(const TMidiAttachment&)>& onPart);

// Whether a lower-case "type/subtype" is one of the media types that label MIDI files.
bool IsMidiMediaType(std::string_view mediaType);

// Whether a file name ends in one of the extensions of MIDI files, in any case.
bool HasMidiExtension(std::string_view name);

// Whether decoded bytes begin as a Standard MIDI File or an RIFF-wrapped one (RMID) does.
bool LooksLikeMidi(std::string_view firstBytes);
