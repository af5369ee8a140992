// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A member is read only up to this many bytes; a larger one is skipped.
inline constexpr std::uint64_t kMaxArchiveMemberBytes = 64ull << 20;
// Uncompressed bytes allowed per byte of archive: a member, and all members together, may
// expand to at most this many times the size of the archive they come from.
inline constexpr std::uint64_t kMaxArchiveExpansion = 1000;

// True when an attachment is an archive worth opening: its declared name ends in .zip, .lzh,
// .lha, .7z, .tar, .tgz, .tar.gz, .tar.bz2, .tar.xz or .gz (any case), or its first bytes
// (the first 262 are enough) carry the magic number of a zip, 7z, gzip, bzip2, xz, ustar tar
// or LHA ("-lh?-"/"-lz?-" at offset 2) file.
bool LooksLikeArchive(std::string_view declaredName, std::string_view firstBytes);

// True when a member name ends in .mid, .midi, .kar or .rmi (any case).
bool IsMidiMemberName(std::string_view name);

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
// IsMidiMemberName or whose content starts with "MThd". A member that is itself an archive
// (LooksLikeArchive by its name or content) is opened in turn, one level deep only. Member
// names that are not valid UTF-8 are read as CP932 (old Japanese archives).
// Limits: a member larger than kMaxArchiveMemberBytes or than kMaxArchiveExpansion times its
// archive's size is skipped, and reading stops once the archive as a whole (inner archives
// included) has given kMaxArchiveExpansion times its size; sizes are counted while reading,
// never taken from the archive's word. A skipped member, an encrypted one, and a truncated,
// corrupt or unreadable archive each give a note through onNote (archiveName first) and
// never raise; members read before stay delivered. Only what the handlers raise propagates.
void ReadArchiveMidiMembers(std::string_view archiveBytes, std::string_view archiveName,
                            const TArchiveMemberHandler& onMember,
                            const TArchiveNoteHandler& onNote);
