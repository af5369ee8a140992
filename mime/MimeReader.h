// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "MidiRule.h"

// What holds MIDI files inside it rather than being one.
enum class TContainer { None, Archive, Tnef, OutlookMessage };

// One MIDI file of a message, as FindMimeMidiParts yields it. Nothing is decoded until
// Decode is called.
struct TMidiAttachment {
  // The declared name decoded to UTF-8 (not yet safe as a file name); empty if none.
  std::string Name;
  // Lower-case "type/subtype" as declared, without parameters; empty when the part declares
  // no usable type, and for a file found inside a text (a uuencoded, xxencoded, BinHex or
  // yEnc block, also in a part whose transfer encoding is x-yencode).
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
  // Not a MIDI file but a file that may hold some: an archive (by its declared name or its
  // first bytes, see LooksLikeArchive), a TNEF stream (winmail.dat), or an Outlook message
  // file (by its label, a .msg name, or an OLE2 file's first bytes: the caller tells an
  // Outlook message from other OLE2 files). Decode gives the file's bytes.
  TContainer Container = TContainer::None;
  // Declared a MIDI file (by its label or name) but its decoded bytes begin neither as one
  // nor as one behind a MacBinary header of 128 bytes: handed over all the same, for the
  // caller to say "not a MIDI file by its content".
  bool NotMidiByContent = false;
};

// A part or a block the reading found and did not hand over because its bytes cannot be had
// whole: the caller may say "skipped NAME: REASON".
struct TMimeSkip {
  // The name declared or found inside the encoding (UTF-8, not yet safe as a file name);
  // empty when there is none.
  std::string Name;
  // Why, in words: "unknown transfer encoding x-foo", "yEnc: its =yend line never comes",
  // "BinHex: the data fork's CRC does not match", "xxencoded block truncated: its end line
  // never comes".
  std::string Reason;
  // Declared a MIDI file, by its name's extension or its media type: a MIDI file was lost.
  bool DeclaredMidi = false;
};

// A piece of a yEnc file split in parts (=ypart) whose other pieces are not in the message,
// for a caller that joins pieces across messages (see TPartJoiner).
struct TMimePiece {
  std::string Name;  // from =ybegin, decoded to UTF-8; empty when it does not decode
  // The file's key: the raw name and size of =ybegin; pieces of one file share it.
  std::string Key;
  int Number = 0;  // part=, from 1
  int Total = 0;   // total= (or what the first piece's length tells); 0 when unknown
  // The piece as a yEnc block of its own (=ybegin, =ypart, the encoded lines, =yend), checked
  // whole: all the blocks of a file, in a text, are a text the reading joins.
  std::string Block;
};

// Limits of the standard reading, far above what any mail program writes (a mail of a
// thousand attachments is already rare) and low enough that GMime's objects, a few hundred
// bytes for each header field and over a kilobyte for each part, stay within a few MiB: past
// them the rest of a message is not read. Counted for each message parsed in one go (the
// mail, or an encoded forwarded message inside it), forwarded messages inside it included.
inline constexpr int kMaxMimeHeaderFields = 10000;  // header fields, all its parts' together
inline constexpr int kMaxMimeParts = 3000;          // parts at any depth
// Forwarded messages whose content is encoded are decoded and parsed again, at most this many
// inside one another.
inline constexpr int kMaxEncodedForwardDepth = 8;
// GMime reads no deeper into nested multiparts and forwarded messages than this.
inline constexpr int kMaxMimeNesting = 1024;

// A limit above that left part of a message unread.
struct TMimeLimit {
  // Which limit, and whether what it left may hold a MIDI file, in words: "not read past
  // 10,000 parts: the rest of the message may hold a MIDI file".
  std::string Text;
  // What was left holds a MIDI file's label, name or first bytes, an attachment that may be an
  // archive, or a forwarded message; a part read whole is never counted here.
  bool MayHoldMidi = false;
};

// How FindMimeMidiParts goes about its reading; no choice changes what it finds.
struct TMimeReading {
  // When the stretches of long runs of Base64 lines in the mail's bodies that can be left out
  // of GMime's parse add up to this many bytes or more, the parse reads a copy without them
  // (see ShortenedMail.h), and each part's content is taken from the mail at the range the
  // copy's range stands for. A parse of the copy that reads it otherwise than in whole reads,
  // or shows a stretch anywhere but strictly inside a part's content (of those before the
  // place a limit stopped it at, or in the rest of its last read), is put aside, and the mail
  // itself parsed. 0: the mail itself is always parsed.
  std::size_t ShortenFrom = 0;
  // When given, set to the bytes GMime's parse of the mail read: the copy's size when the
  // parse kept to the copy, else the mail's.
  std::size_t* Parsed = nullptr;
};
// Where leaving out runs pays for the pass that finds them and the copy.
inline constexpr std::size_t kShortenFrom = std::size_t{16} << 10;

// Calls onPart for every MIDI file of the message whose bytes are mail, and for every
// attached archive, TNEF stream or Outlook message (Container) that is not a text, in the order
// they stand, reading the message by the MIME standards: multiparts at any depth, forwarded
// messages (also Base64, quoted-printable or uuencoded ones), and files inside texts. A part is a
// MIDI file by its media type, by its declared name's extension, or, when it declares neither a
// name nor a type other than application/octet-stream, by its first decoded bytes; a text is never
// one.
//
// Transfer encodings read: 7bit, 8bit, binary, base64, quoted-printable, uuencode (x-uuencode,
// x-uue, uuencode), xxencode (x-xxencode), BinHex 4.0 (x-binhex; a part labelled
// application/mac-binhex40 is read as BinHex text whatever its encoding, named from the BinHex
// header when it declares no name or a .hqx one) and yEnc (x-yencode); uuencoded and
// xxencoded blocks are told apart by their lines, not by the label. Inside texts (whatever
// their encoding, an unknown one read as it stands): uuencoded and xxencoded blocks, BinHex
// texts after their "(This file must be converted" line, and yEnc blocks, read from the bytes
// as they stand; a yEnc file in pieces is joined when all its pieces are in this one message.
//
// Never handed over, and told to onSkip (when given) as a TMimeSkip: a part in any other
// transfer encoding (unless a text); a block or BinHex text that ends before its data does; a
// BinHex data fork or yEnc block whose CRC does not match; yEnc pieces that never complete; a
// message/partial piece (see PartialMessage.h). When onPiece is given, the yEnc pieces whose
// file does not complete in the message go to it instead, each once. Inside texts only what may be
// a MIDI file is told of. Parts declared MIDI whose bytes are not are handed over, flagged
// NotMidiByContent.
//
// The bytes must stay valid during the call. Never throws for malformed mail; errors raised by
// onPart, onLimit and onSkip pass on. Time and memory are linear in the mail's size, whatever
// its headers hold (address lists are never parsed), and GMime's objects for it stay within the
// limits above: onLimit (when given) is called for each limit that left something unread, a
// forwarded message past the depths as it stands, the others after the last part; a part cut by
// a limit is never handed to onPart.
void FindMimeMidiParts(std::string_view mail,
                       const std::function<void(const TMidiAttachment&)>& onPart,
                       const std::function<void(const TMimeLimit&)>& onLimit = {},
                       const std::function<void(const TMimeSkip&)>& onSkip = {},
                       const std::function<void(const TMimePiece&)>& onPiece = {},
                       const TMimeReading& reading = {});

// What a part that is no MIDI file may hold MIDI files in, by its declared name, its
// lower-case media type and its first kContainerSniffBytes decoded bytes (see
// TMidiAttachment::Container).
TContainer ContainerOf(std::string_view name, std::string_view mediaType,
                       std::string_view firstBytes);
inline constexpr std::size_t kContainerSniffBytes = 512;

// Whether name ends in extension (".eml"), in any case.
bool HasExtension(std::string_view name, std::string_view extension);

// Whether a lower-case media type labels BinHex text, whatever the transfer encoding around it.
bool IsBinHexMediaType(std::string_view mediaType);

// The bytes of a MacBinary header, which a file from a Macintosh may carry before its own.
inline constexpr std::size_t kMacBinaryHeaderBytes = 128;
