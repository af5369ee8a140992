// SPDX-License-Identifier: MIT
#include "SevenZipSizes.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>

#include "Text.h"

namespace {

using TStatus = TSevenZipHeader::TStatus;

constexpr std::string_view kSignature("7z\xBC\xAF\x27\x1C", 6);
constexpr std::size_t kSignatureHeaderBytes = 32;
// Where libarchive looks for the signature header in a self-extractor.
constexpr std::size_t kSfxFirst = 0x27000;
constexpr std::size_t kSfxLast = 0x60000;
// libarchive's own bound on counts of folders, streams and coders' streams.
constexpr std::uint64_t kLibarchiveMaxCount = 100000000;
// Only what libarchive reads from an attribute: the Unix mode in the high 16 bits.
constexpr std::uint32_t kUnixExtension = 0x8000;
constexpr std::uint32_t kDirectoryAttribute = 0x10;
constexpr std::uint32_t kArchiveAttribute = 0x20;
constexpr unsigned kTypeMask = 0170000, kTypeRegular = 0100000, kTypeDirectory = 0040000,
                   kTypeLink = 0120000;

enum : unsigned char {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kAttributes = 0x15,
  kEncodedHeader = 0x17,
  kDummy = 0x19,
};

std::uint64_t Le(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::uint32_t Crc32(std::string_view bytes) {
  return lzma_crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0);
}

// Reads a header front to back; any read past its end fails, and a failed reader stays so.
class TCursor {
 public:
  explicit TCursor(std::string_view bytes) : FBytes(bytes) {}

  bool Ok() const { return FOk; }
  std::size_t Position() const { return FPosition; }
  std::size_t Left() const { return FOk ? FBytes.size() - FPosition : 0; }
  void Fail() { FOk = false; }

  unsigned char Byte() {
    if (Left() < 1) {
      FOk = false;
      return 0xFF;
    }
    return static_cast<unsigned char>(FBytes[FPosition++]);
  }

  void Skip(std::uint64_t count) {
    if (Left() < count)
      FOk = false;
    else
      FPosition += static_cast<std::size_t>(count);
  }

  std::string_view Take(std::uint64_t count) {
    if (Left() < count) {
      FOk = false;
      return {};
    }
    std::string_view taken = FBytes.substr(FPosition, static_cast<std::size_t>(count));
    FPosition += static_cast<std::size_t>(count);
    return taken;
  }

  // 7-Zip's number: the first byte's leading ones tell how many bytes follow (up to 8).
  std::uint64_t Number() {
    unsigned char first = Byte();
    std::uint64_t value = 0;
    unsigned char mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if (first & mask) {
        value |= static_cast<std::uint64_t>(Byte()) << (8 * i);
        mask = static_cast<unsigned char>(mask >> 1);
        continue;
      }
      value += static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i);
      break;
    }
    return value;
  }

  // count bits, high bit first; count is bounded by the caller.
  std::vector<bool> Bools(std::size_t count) {
    if (Left() < (count + 7) / 8) {
      FOk = false;
      return {};
    }
    std::vector<bool> bits(count);
    for (std::size_t i = 0; i < count; ++i)
      bits[i] = (static_cast<unsigned char>(FBytes[FPosition + i / 8]) >> (7 - i % 8)) & 1;
    FPosition += (count + 7) / 8;
    return bits;
  }

  // A digest list: all-defined flag or bits, then 4 bytes for each defined one.
  void SkipDigests(std::size_t count) {
    if (count == 0) return Fail();
    std::size_t defined = count;
    if (Byte() == 0) {
      std::vector<bool> bits = Bools(count);
      defined = static_cast<std::size_t>(std::count(bits.begin(), bits.end(), true));
    }
    Skip(4 * static_cast<std::uint64_t>(defined));
  }

 private:
  std::string_view FBytes;
  std::size_t FPosition = 0;
  bool FOk = true;
};

struct TCoder {
  std::string_view Method;
  std::string_view Properties;
  std::uint64_t InStreams = 1;
  std::uint64_t OutStreams = 1;
};

struct TFolder {
  std::vector<TCoder> Coders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> BindPairs;  // in index, out index
  std::vector<std::uint64_t> UnpackSizes;                          // one per out stream
  std::uint64_t UnpackStreams = 0;
  std::uint32_t Digest = 0;
  bool DigestDefined = false;

  // The folder's output: the one out stream no bind pair takes.
  std::uint64_t UnpackedSize() const {
    for (std::size_t n = UnpackSizes.size(); n-- > 0;) {
      bool bound = std::any_of(BindPairs.begin(), BindPairs.end(),
                               [&](const auto& pair) { return pair.second == n; });
      if (!bound) return UnpackSizes[n];
    }
    return 0;
  }
};

struct TStreams {
  std::uint64_t PackPos = 0;
  std::vector<std::uint64_t> PackSizes;
  std::vector<TFolder> Folders;
  std::vector<std::uint64_t> StreamSizes;  // each file stream's unpacked size
};

// The header's parse, refusing what libarchive refuses and stopping at any count past the
// caps; a cap reached sets Capped.
class THeaderParser {
 public:
  THeaderParser(std::string_view header, std::uint64_t headerOffset)
      : FIn(header), FHeaderOffset(headerOffset) {}

  TCursor& In() { return FIn; }
  bool Capped() const { return FCapped; }

  // A count past libarchive's bound fails; one past ours fails and says so.
  std::uint64_t Count(std::uint64_t value, std::uint64_t cap = kMaxSevenZipEntries) {
    if (value > kLibarchiveMaxCount) {
      FIn.Fail();
    } else if (value > cap) {
      FCapped = true;
      FIn.Fail();
    }
    return FIn.Ok() ? value : 0;
  }

  bool StreamsInfo(TStreams& streams) {
    unsigned char id = FIn.Byte();
    if (id == kPackInfo) {
      streams.PackPos = FIn.Number();
      std::uint64_t count = Count(FIn.Number());
      if (count == 0 || FIn.Byte() != kSize) return false;
      std::uint64_t position = streams.PackPos;
      for (std::uint64_t i = 0; i < count && FIn.Ok(); ++i) {
        std::uint64_t size = FIn.Number();
        if (size > std::numeric_limits<std::uint64_t>::max() - position) return false;
        position += size;
        if (position > FHeaderOffset) return false;
        streams.PackSizes.push_back(size);
      }
      id = FIn.Byte();
      if (id == kCRC) {
        FIn.SkipDigests(static_cast<std::size_t>(count));
        if (FIn.Byte() != kEnd) return false;
      } else if (id != kEnd) {
        return false;
      }
      id = FIn.Byte();
    }
    if (id == kUnPackInfo) {
      if (!CodersInfo(streams)) return false;
      id = FIn.Byte();
    }
    if (id == kSubStreamsInfo) {
      if (!SubStreamsInfo(streams)) return false;
      id = FIn.Byte();
    }
    return FIn.Ok() && id == kEnd;
  }

 private:
  bool Folder(TFolder& folder) {
    std::uint64_t coders = FIn.Number();
    if (coders > 4) return false;
    std::uint64_t inTotal = 0, outTotal = 0;
    for (std::uint64_t i = 0; i < coders && FIn.Ok(); ++i) {
      unsigned char flags = FIn.Byte();
      if (flags & 0x80) return false;
      TCoder coder;
      coder.Method = FIn.Take(flags & 0x0F);
      if (flags & 0x10) {
        coder.InStreams = Count(FIn.Number(), kLibarchiveMaxCount);
        coder.OutStreams = Count(FIn.Number(), kLibarchiveMaxCount);
      }
      if (flags & 0x20) coder.Properties = FIn.Take(FIn.Number());
      inTotal += coder.InStreams;
      outTotal += coder.OutStreams;
      folder.Coders.push_back(coder);
    }
    if (!FIn.Ok() || outTotal == 0 || inTotal < outTotal - 1) return false;
    std::uint64_t pairs = outTotal - 1;
    // Each pair takes two bytes at least: no more pairs than the header has bytes.
    if (pairs > FIn.Left() / 2 + 1) return false;
    for (std::uint64_t i = 0; i < pairs && FIn.Ok(); ++i) {
      std::uint64_t in = Count(FIn.Number(), kLibarchiveMaxCount);
      std::uint64_t out = Count(FIn.Number(), kLibarchiveMaxCount);
      folder.BindPairs.emplace_back(in, out);
    }
    std::uint64_t packed = inTotal - pairs;
    if (packed == 1) {
      std::uint64_t free = 0;
      for (; free < inTotal; ++free)
        if (std::none_of(folder.BindPairs.begin(), folder.BindPairs.end(),
                         [&](const auto& pair) { return pair.first == free; }))
          break;
      if (free == inTotal) return false;
    } else {
      if (packed > FIn.Left()) return false;
      for (std::uint64_t i = 0; i < packed && FIn.Ok(); ++i)
        Count(FIn.Number(), kLibarchiveMaxCount);
    }
    // One unpack size per out stream follows; each takes a byte at least.
    if (outTotal > FIn.Left()) return false;
    folder.UnpackSizes.resize(static_cast<std::size_t>(outTotal));
    return FIn.Ok();
  }

  bool CodersInfo(TStreams& streams) {
    if (FIn.Byte() != kFolder) return false;
    std::uint64_t count = Count(FIn.Number());
    unsigned char external = FIn.Byte();
    if (external == 1) {
      Count(FIn.Number(), kLibarchiveMaxCount);
      if (count > 0) return false;
    } else if (external != 0) {
      return false;
    }
    // A folder takes two bytes at least.
    if (count > FIn.Left() / 2) return false;
    streams.Folders.resize(static_cast<std::size_t>(count));
    if (external == 0)
      for (TFolder& folder : streams.Folders)
        if (!Folder(folder)) return false;
    std::uint64_t packIndex = 0;
    for (const TFolder& folder : streams.Folders) {
      std::uint64_t inTotal = 0;
      for (const TCoder& coder : folder.Coders) inTotal += coder.InStreams;
      packIndex += inTotal - folder.BindPairs.size();
      if (packIndex > streams.PackSizes.size()) return false;
    }
    if (FIn.Byte() != kCodersUnPackSize) return false;
    for (TFolder& folder : streams.Folders)
      for (std::uint64_t& size : folder.UnpackSizes) size = FIn.Number();
    unsigned char id = FIn.Byte();
    if (id == kEnd) return FIn.Ok();
    if (id != kCRC || streams.Folders.empty()) return false;
    std::vector<bool> defined(streams.Folders.size(), true);
    if (FIn.Byte() == 0) defined = FIn.Bools(streams.Folders.size());
    for (std::size_t i = 0; i < streams.Folders.size() && FIn.Ok(); ++i)
      if (defined[i]) {
        streams.Folders[i].DigestDefined = true;
        streams.Folders[i].Digest =
            static_cast<std::uint32_t>(Le(FIn.Take(4), 0, FIn.Ok() ? 4 : 0));
      }
    return FIn.Byte() == kEnd && FIn.Ok();
  }

  bool SubStreamsInfo(TStreams& streams) {
    for (TFolder& folder : streams.Folders) folder.UnpackStreams = 1;
    unsigned char id = FIn.Byte();
    std::uint64_t total = streams.Folders.size();
    if (id == kNumUnPackStream) {
      total = 0;
      for (TFolder& folder : streams.Folders) {
        folder.UnpackStreams = Count(FIn.Number(), kLibarchiveMaxCount);
        total += folder.UnpackStreams;
        Count(total);
      }
      id = FIn.Byte();
    }
    if (!FIn.Ok()) return false;
    streams.StreamSizes.reserve(static_cast<std::size_t>(total));
    for (const TFolder& folder : streams.Folders) {
      if (folder.UnpackStreams == 0) continue;
      std::uint64_t sum = 0;
      if (id == kSize)
        for (std::uint64_t i = 1; i < folder.UnpackStreams && FIn.Ok(); ++i) {
          std::uint64_t size = FIn.Number();
          sum += size;
          streams.StreamSizes.push_back(size);
        }
      // As libarchive: the last stream has what is left of the folder, wrapping below 0.
      streams.StreamSizes.push_back(folder.UnpackedSize() - sum);
    }
    if (id == kSize) id = FIn.Byte();
    if (id == kCRC) {
      std::uint64_t digests = 0;
      for (const TFolder& folder : streams.Folders)
        if (folder.UnpackStreams != 1 || !folder.DigestDefined) digests += folder.UnpackStreams;
      FIn.SkipDigests(static_cast<std::size_t>(digests));
      id = FIn.Byte();
    }
    return FIn.Ok() && id == kEnd;
  }

  TCursor FIn;
  std::uint64_t FHeaderOffset;
  bool FCapped = false;
};

std::string Utf16ToUtf8(std::string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
    char32_t code = static_cast<char32_t>(Le(utf16, i, 2));
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < utf16.size()) {
      char32_t low = static_cast<char32_t>(Le(utf16, i + 2, 2));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    AppendUtf8(out, code);
  }
  return out;
}

// The 7-Zip method ids liblzma decodes, as its filter ids.
std::optional<lzma_vli> FilterOf(std::string_view method) {
  using namespace std::string_view_literals;
  if (method == "\x03\x01\x01"sv) return LZMA_FILTER_LZMA1;
  if (method == "\x21"sv) return LZMA_FILTER_LZMA2;
  if (method == "\x03"sv) return LZMA_FILTER_DELTA;
  if (method == "\x03\x03\x01\x03"sv) return LZMA_FILTER_X86;
  if (method == "\x03\x03\x02\x05"sv) return LZMA_FILTER_POWERPC;
  if (method == "\x03\x03\x04\x01"sv) return LZMA_FILTER_IA64;
  if (method == "\x03\x03\x05\x01"sv) return LZMA_FILTER_ARM;
  if (method == "\x03\x03\x07\x01"sv) return LZMA_FILTER_ARMTHUMB;
  if (method == "\x03\x03\x08\x05"sv) return LZMA_FILTER_SPARC;
  return std::nullopt;
}

struct TFilterOptionsFree {
  std::array<lzma_filter, 3>& Filters;
  ~TFilterOptionsFree() {
    for (lzma_filter& filter : Filters) std::free(filter.options);
  }
};

// The output of the header's folder: copy, or LZMA/LZMA2 after at most one filter.
std::optional<std::string> DecodeFolder(const TFolder& folder, std::string_view packed) {
  std::uint64_t size = folder.UnpackedSize();
  using namespace std::string_view_literals;
  if (folder.Coders.size() == 1 && folder.Coders[0].Method == "\x00"sv) {
    if (packed.size() < size) return std::nullopt;
    return std::string(packed.substr(0, static_cast<std::size_t>(size)));
  }
  // Coders in 7-Zip's order are the filters' order in liblzma's chain: the first is applied
  // last when decoding, and takes the second's output.
  std::size_t count = folder.Coders.size();
  if (count < 1 || count > 2) return std::nullopt;
  if (count == 2 && (folder.BindPairs.size() != 1 || folder.BindPairs[0].first != 0 ||
                     folder.BindPairs[0].second != 1))
    return std::nullopt;
  std::array<lzma_filter, 3> filters{};
  for (lzma_filter& filter : filters) filter = {LZMA_VLI_UNKNOWN, nullptr};
  TFilterOptionsFree owner{filters};
  for (std::size_t i = 0; i < count; ++i) {
    const TCoder& coder = folder.Coders[i];
    std::optional<lzma_vli> id = FilterOf(coder.Method);
    bool lzma = id && (*id == LZMA_FILTER_LZMA1 || *id == LZMA_FILTER_LZMA2);
    if (!id || coder.InStreams != 1 || coder.OutStreams != 1 || lzma != (i == count - 1))
      return std::nullopt;
    filters[i].id = *id;
    if (lzma_properties_decode(&filters[i], nullptr,
                               reinterpret_cast<const std::uint8_t*>(coder.Properties.data()),
                               coder.Properties.size()) != LZMA_OK)
      return std::nullopt;
    if (lzma) {
      // No dictionary need be larger than what is decoded: a declared one is not allocated.
      auto* options = static_cast<lzma_options_lzma*>(filters[i].options);
      std::uint64_t wanted = std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN);
      options->dict_size =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(options->dict_size, wanted));
      options->dict_size = std::max<std::uint32_t>(options->dict_size, LZMA_DICT_SIZE_MIN);
    }
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters.data()) != LZMA_OK) return std::nullopt;
  struct TEnd {
    lzma_stream& Stream;
    ~TEnd() { lzma_end(&Stream); }
  } end{stream};
  std::string out;
  stream.next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  stream.avail_in = packed.size();
  // The output grows with what is decoded, not with what was declared.
  while (stream.total_out < size) {
    std::size_t done = static_cast<std::size_t>(stream.total_out);
    if (done == out.size())
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(size, std::max<std::size_t>(out.size() * 2, 64 * 1024))));
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + done;
    stream.avail_out = out.size() - done;
    lzma_ret status = lzma_code(&stream, LZMA_RUN);
    if (status == LZMA_STREAM_END) break;
    if (status != LZMA_OK) return std::nullopt;
    if (stream.avail_in == 0 && stream.total_out == done) break;  // the input ran out
  }
  if (stream.total_out != size) return std::nullopt;
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::optional<std::size_t> FindSignatureHeader(std::string_view archive) {
  if (archive.substr(0, kSignature.size()) == kSignature) return 0;
  using namespace std::string_view_literals;
  if (archive.substr(0, 2) != "MZ"sv && archive.substr(0, 4) !=
                                            "\x7F"
                                            "ELF"sv)
    return std::nullopt;
  // libarchive takes the first signature whose header's CRC holds in this window.
  for (std::size_t at = archive.find(kSignature, kSfxFirst);
       at != std::string_view::npos && at + kSignatureHeaderBytes < archive.size() && at < kSfxLast;
       at = archive.find(kSignature, at + 1))
    if (Crc32(archive.substr(at + 12, 20)) == Le(archive, at + 8, 4)) return at;
  return std::nullopt;
}

// The FilesInfo section and the members' kinds, as libarchive derives them.
bool ReadFiles(THeaderParser& parser, const TStreams& streams, TSevenZipHeader& result) {
  TCursor& in = parser.In();
  std::uint64_t files = parser.Count(in.Number());
  if (!in.Ok()) return false;
  // libarchive's own sanity rule: at most one file per stream, or one bit of header each.
  if (files > streams.StreamSizes.size() && (files + 7) / 8 > in.Left()) return false;
  std::size_t count = static_cast<std::size_t>(files);
  result.Entries.resize(count);
  std::vector<bool> emptyStream, emptyFile;
  std::size_t emptyStreams = 0;
  std::vector<std::uint32_t> attributes(count, 0);
  bool attributesSeen = false;
  for (;;) {
    unsigned char type = in.Byte();
    if (!in.Ok()) return false;
    if (type == kEnd) break;
    std::uint64_t size = in.Number();
    if (!in.Ok() || size > in.Left()) return false;
    switch (type) {
      case kEmptyStream:
        if (!emptyStream.empty() || count == 0) return false;
        emptyStream = in.Bools(count);
        emptyStreams =
            static_cast<std::size_t>(std::count(emptyStream.begin(), emptyStream.end(), true));
        break;
      case kEmptyFile:
        if (emptyStreams == 0) {
          in.Skip(size);
          break;
        }
        if (!emptyFile.empty()) return false;
        emptyFile = in.Bools(emptyStreams);
        break;
      case kName: {
        in.Byte();  // external
        if (size == 0) return false;
        std::uint64_t length = size - 1;
        if ((length & 1) || length < 4 * files) return false;
        std::string_view names = in.Take(length);
        if (!in.Ok()) return false;
        std::size_t at = 0;
        for (TSevenZipEntry& entry : result.Entries) {
          std::size_t end = at;
          while (end + 1 < names.size() && (names[end] != 0 || names[end + 1] != 0)) end += 2;
          if (end + 1 >= names.size()) return false;
          entry.Path = Utf16ToUtf8(names.substr(at, end - at));
          at = end + 2;
        }
        break;
      }
      case kCTime:
      case kATime:
      case kMTime: {
        std::size_t defined = count;
        if (in.Byte() == 0) {
          std::vector<bool> bits = in.Bools(count);
          defined = static_cast<std::size_t>(std::count(bits.begin(), bits.end(), true));
        }
        if (in.Byte() != 0) parser.Count(in.Number(), kLibarchiveMaxCount);
        in.Skip(8 * static_cast<std::uint64_t>(defined));
        break;
      }
      case kAttributes: {
        // As libarchive reads it: the all-defined flag and the external flag, then the bits.
        std::string_view flags = in.Take(2);
        if (!in.Ok() || attributesSeen) return false;
        attributesSeen = true;
        std::vector<bool> defined(count, true);
        if (flags[0] == 0) defined = in.Bools(count);
        for (std::size_t i = 0; i < count && in.Ok(); ++i)
          if (defined[i]) {
            result.Entries[i].AttributeOffset = in.Position();
            result.Entries[i].HasAttributes = true;
            std::string_view bytes = in.Take(4);
            if (in.Ok()) attributes[i] = static_cast<std::uint32_t>(Le(bytes, 0, 4));
          }
        break;
      }
      case kDummy:
        if (size == 0) break;
        [[fallthrough]];
      default:
        in.Skip(size);
        break;
    }
    if (!in.Ok()) return false;
  }
  std::size_t streamIndex = 0, emptyIndex = 0;
  for (std::size_t i = 0; i < count; ++i) {
    TSevenZipEntry& entry = result.Entries[i];
    bool hasStream = emptyStream.empty() || !emptyStream[i];
    unsigned mode = attributes[i] >> 16;
    if (!(attributes[i] & kUnixExtension))
      mode = (attributes[i] & kDirectoryAttribute) ? kTypeDirectory : kTypeRegular;
    if (hasStream) {
      if (streamIndex >= streams.StreamSizes.size()) return false;
      if (mode == 0) mode = kTypeRegular;
      entry.Size = streams.StreamSizes[streamIndex++];
    } else {
      bool directory = true;
      if (!emptyFile.empty()) directory = emptyIndex < emptyFile.size() && !emptyFile[emptyIndex++];
      if (mode == 0 || directory) mode = directory ? kTypeDirectory : kTypeRegular;
    }
    mode &= kTypeMask;
    entry.Kind = mode == kTypeRegular     ? TSevenZipKind::Regular
                 : mode == kTypeDirectory ? TSevenZipKind::Directory
                 : mode == kTypeLink      ? TSevenZipKind::Link
                                          : TSevenZipKind::Other;
  }
  return true;
}

}  // namespace

TSevenZipHeader ReadSevenZipHeader(std::string_view archive) {
  TSevenZipHeader result;
  std::optional<std::size_t> start = FindSignatureHeader(archive);
  if (!start || archive.size() - *start < kSignatureHeaderBytes) return result;
  result.Start = *start;
  // The start header's CRC is not checked: libarchive reads on without it.
  std::uint64_t nextOffset = Le(archive, *start + 12, 8);
  std::uint64_t nextSize = Le(archive, *start + 20, 8);
  std::uint64_t held = archive.size() - *start - kSignatureHeaderBytes;
  if (nextSize == 0) {
    result.Status = TStatus::Read;  // no members
    return result;
  }
  if (nextOffset > held || nextSize > held - nextOffset) return result;
  std::string_view body = archive.substr(*start + kSignatureHeaderBytes);
  std::string_view header =
      body.substr(static_cast<std::size_t>(nextOffset), static_cast<std::size_t>(nextSize));
  auto failed = [&](const THeaderParser& parser) {
    result.Status = parser.Capped() ? TStatus::TooManyEntries : TStatus::Unknown;
    result.Entries.clear();
    return result;
  };

  if (!header.empty() && static_cast<unsigned char>(header[0]) == kEncodedHeader) {
    THeaderParser parser(header.substr(1), nextOffset);
    TStreams streams;
    if (!parser.StreamsInfo(streams) || streams.PackSizes.empty() || streams.Folders.empty())
      return failed(parser);
    std::uint64_t packEnd = streams.PackPos + streams.PackSizes[0];
    if (packEnd > nextOffset || streams.PackSizes[0] == 0) return result;
    const TFolder& folder = streams.Folders[0];
    if (folder.UnpackedSize() > kMaxSevenZipHeaderBytes) {
      result.Status = TStatus::HeaderTooLarge;
      return result;
    }
    std::optional<std::string> decoded =
        DecodeFolder(folder, body.substr(static_cast<std::size_t>(streams.PackPos),
                                         static_cast<std::size_t>(streams.PackSizes[0])));
    if (!decoded || decoded->empty() || static_cast<unsigned char>((*decoded)[0]) != kHeader)
      return result;
    result.Header = std::move(*decoded);
  } else {
    result.Header = std::string(header);
  }

  THeaderParser parser(result.Header, nextOffset);
  TCursor& in = parser.In();
  if (in.Byte() != kHeader) return result;
  unsigned char id = in.Byte();
  if (id == kArchiveProperties) {
    while (in.Ok() && in.Byte() != kEnd) in.Skip(in.Number());
    id = in.Byte();
  }
  TStreams streams;
  if (id == kMainStreamsInfo) {
    if (!parser.StreamsInfo(streams)) return failed(parser);
    id = in.Byte();
  }
  if (in.Ok() && id == kFilesInfo) {
    if (!ReadFiles(parser, streams, result)) return failed(parser);
    id = in.Byte();
  }
  if (!in.Ok() || id != kEnd) return failed(parser);
  for (const TFolder& folder : streams.Folders) {
    std::uint64_t size = folder.UnpackedSize();
    result.UnpackedTotal = size > std::numeric_limits<std::uint64_t>::max() - result.UnpackedTotal
                               ? std::numeric_limits<std::uint64_t>::max()
                               : result.UnpackedTotal + size;
  }
  result.Status = TStatus::Read;
  return result;
}

std::string WithRegularEntries(std::string_view archive, const TSevenZipHeader& header,
                               const std::vector<std::size_t>& indexes) {
  std::string plain = header.Header;
  for (std::size_t index : indexes) {
    const TSevenZipEntry& entry = header.Entries.at(index);
    if (!entry.HasAttributes) continue;
    for (int i = 0; i < 4; ++i)
      plain[entry.AttributeOffset + static_cast<std::size_t>(i)] =
          static_cast<char>((kArchiveAttribute >> (8 * i)) & 0xFF);
  }
  std::string out(archive);
  std::size_t start = static_cast<std::size_t>(header.Start);
  std::uint64_t offset = out.size() - start - kSignatureHeaderBytes;
  out += plain;
  auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  put(start + 12, offset, 8);
  put(start + 20, plain.size(), 8);
  put(start + 28, Crc32(plain), 4);
  put(start + 8, Crc32(std::string_view(out).substr(start + 12, 20)), 4);
  return out;
}
