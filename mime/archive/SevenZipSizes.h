// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The largest 7-Zip header read: a packed header is decoded to at most this many bytes.
inline constexpr std::uint64_t kMaxSevenZipHeaderBytes = 64ull << 20;
// The most members (and streams) a 7-Zip header may declare to be read.
inline constexpr std::uint64_t kMaxSevenZipEntries = 1ull << 20;

// What a member of a 7-Zip archive is, as libarchive will take it.
enum class TSevenZipKind { Regular, Directory, Link, Other };

struct TSevenZipEntry {
  std::string Path;        // the member's name, UTF-16LE decoded to UTF-8
  std::uint64_t Size = 0;  // its declared unpacked bytes; 0 without a stream
  TSevenZipKind Kind = TSevenZipKind::Regular;
  std::size_t AttributeOffset = 0;  // where its 4 attribute bytes sit in THeader::Header
  bool HasAttributes = false;
};

struct TSevenZipHeader {
  enum class TStatus {
    Unknown,         // not a 7-Zip archive, or a header this reader cannot follow
    TooManyEntries,  // it declares more than kMaxSevenZipEntries members or streams
    HeaderTooLarge,  // its packed header declares more than kMaxSevenZipHeaderBytes
    Read,
  };
  TStatus Status = TStatus::Unknown;
  std::uint64_t Start = 0;              // where the signature header is (past a self-extractor)
  std::uint64_t UnpackedTotal = 0;      // all folders' declared output, saturated at 2^64 - 1
  std::vector<TSevenZipEntry> Entries;  // in archive order, as libarchive gives them
  std::string Header;                   // the plain header (decoded when it was packed)
};

// Reads the header of the 7-Zip archive in archive: the signature header at its start, or,
// for a Windows or ELF self-extractor, where libarchive finds it. A packed header is
// decoded when its coders are copy, LZMA or LZMA2, possibly after one branch-call or delta
// filter; anything else leaves the status Unknown. Parses as libarchive 3.6 does, so that
// what it declares is what libarchive will act on; nothing is allocated from a declared
// size beyond the caps above, and the time taken is linear in the header's size.
TSevenZipHeader ReadSevenZipHeader(std::string_view archive);

// The archive with the members at indexes (into header.Entries, each with attributes)
// marked as plain Windows files, so that libarchive reads them as regular members: the
// archive's bytes, then the header so changed, uncompressed, with the signature header
// pointing to it. header must come from ReadSevenZipHeader(archive) with status Read.
std::string WithRegularEntries(std::string_view archive, const TSevenZipHeader& header,
                               const std::vector<std::size_t>& indexes);
