// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A member is read only up to this many bytes; a larger one is skipped.
inline constexpr std::uint64_t kMaxArchiveMemberBytes = 64ull << 20;
// Uncompressed bytes allowed per compressed byte: a member whose own compressed bytes are
// known may expand to at most this many times them, and all members handed on or opened
// together to at most this many times the size of the archive they come from.
inline constexpr std::uint64_t kMaxArchiveExpansion = 1000;
// What libarchive may decompress for one archive, members passed over included: this, or
// kMaxArchiveExpansion times the archive's size when that is more. Enough to pass over a
// 1 GiB member of a .tar.gz and read what follows it.
inline constexpr std::uint64_t kMinArchiveWorkBytes = 2ull << 30;

// True when an attachment is an archive worth opening: its declared name ends in .zip, .lzh,
// .lha, .7z, .tar, .tgz, .tar.gz, .tar.bz2, .tar.xz or .gz (any case), or its first bytes
// (the first 262 are enough) carry the magic number of a zip, 7z, gzip, bzip2, xz, ustar tar
// or LHA ("-lh?-"/"-lz?-" at offset 2) file.
bool LooksLikeArchive(std::string_view declaredName, std::string_view firstBytes);

// A MIDI file found in an archive. Path and BaseName are hostile input, returned as stored
// (they may hold "../" or start with "/"); the caller makes a file name of them.
struct TArchiveMember {
  std::string Path;        // the member's path in its archive, decoded to UTF-8 where it could be
  std::string BaseName;    // what follows Path's last "/" or "\"
  std::string Container;   // for a member of an archive inside the archive: that archive's Path
  std::string_view Bytes;  // the member's content, valid during the call only
};

using TArchiveMemberHandler = std::function<void(const TArchiveMember& member)>;
// A note for the user, such as "songs.zip: big.mid: larger than 64 MiB, skipped".
using TArchiveNoteHandler = std::function<void(const std::string& note)>;

// Reads the archive held in archiveBytes (any format and compression libarchive knows, a
// plain .gz, .bz2 or .xz file as one member named after archiveName without that extension)
// and calls onMember, in archive order, for every regular member whose name passes
// HasMidiExtension or whose content LooksLikeMidi. A member that is itself an archive
// (LooksLikeArchive by its name or content) is opened in turn, one level deep only. Member
// names that are not valid UTF-8 are read as CP932 (old Japanese archives).
// Limits: a member larger than kMaxArchiveMemberBytes is skipped; so is one that expands to
// more than kMaxArchiveExpansion times its own compressed bytes where the format keeps them
// apart (zip, LHA, RAR, uncompressed tar and cpio), and one that would bring what the archive
// gave (inner archives included) past kMaxArchiveExpansion times its size. Sizes are counted
// while reading, never taken from the archive's word, except to skip sooner. Skipped members
// are passed over, not read into memory, and the rest is still read; members that are not
// regular files (links, folders) are passed over the same way. Reading stops, with a note
// naming the member it stopped at, once libarchive has decompressed kMinArchiveWorkBytes or
// kMaxArchiveExpansion times the archive's size, whichever is more, members passed over
// included. A MIDI member found and not handed on (skipped for a limit, encrypted,
// unreadable, or where reading stopped) is told through onLostMidi, or onNote when that is
// empty; everything else (other members skipped, encrypted members, a truncated, corrupt or
// unreadable archive) through onNote. Notes start with archiveName, never raise, and members
// read before stay delivered. Only what the handlers raise propagates.
// A 7-Zip archive's header is read here first (ReadSevenZipHeader): one that declares more
// than the work budget, more than kMaxSevenZipEntries members or a header larger than
// kMaxSevenZipHeaderBytes is not read, with a note, and its MIDI members by name are told
// as lost; links, folders and special files declaring more than 64 KiB of data (libarchive
// would read a link's whole data into memory with its header) are made regular members in a
// copy of the archive and passed over, counted as work, so that what follows is still read.
// Known gap: a 7-Zip header packed with another coder than copy, LZMA or LZMA2 (after at
// most one filter) is not read here, and libarchive reads such an archive as it is.
void ReadArchiveMidiMembers(std::string_view archiveBytes, std::string_view archiveName,
                            const TArchiveMemberHandler& onMember,
                            const TArchiveNoteHandler& onNote,
                            const TArchiveNoteHandler& onLostMidi = nullptr);
