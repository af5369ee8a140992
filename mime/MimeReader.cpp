// SPDX-License-Identifier: MIT
#include "MimeReader.h"

#include "ArchiveReader.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "Base64.h"
#include "NameDecoding.h"
#include "UuBlocks.h"

// A GMime stream over bytes it does not own: the mail as the caller holds it, or a decoded
// forwarded message. The parser, told to keep its stream, makes each part's content a
// substream of this one, so a part's content is a range of these bytes and nothing is copied.
// The bytes must outlive every stream made from them.
struct TViewStream {
  GMimeStream Parent;
  const char* Data;
  gint64 Size;
};

struct TViewStreamClass {
  GMimeStreamClass ParentClass;
};

G_DEFINE_TYPE(TViewStream, tonbrix_view_stream, GMIME_TYPE_STREAM)

namespace {

TViewStream* AsView(GMimeStream* stream) { return reinterpret_cast<TViewStream*>(stream); }

gint64 ViewEnd(GMimeStream* stream) {
  const gint64 size = AsView(stream)->Size;
  return stream->bound_end < 0 ? size : std::min(stream->bound_end, size);
}

ssize_t ViewRead(GMimeStream* stream, char* buffer, size_t length) {
  const gint64 end = ViewEnd(stream);
  if (stream->position < stream->bound_start || stream->position >= end) return 0;
  const auto count = static_cast<size_t>(std::min<gint64>(
      end - stream->position,
      static_cast<gint64>(std::min<size_t>(length, std::numeric_limits<ssize_t>::max()))));
  const char* from = AsView(stream)->Data + stream->position;
  std::memcpy(buffer, from, count);
  // The parser reads the mail a buffer at a time and scans each before it reads on: the
  // next buffer's bytes are asked for now, to arrive while it scans this one.
  stream->position += static_cast<gint64>(count);
  const auto next = static_cast<std::size_t>(
      std::min<gint64>(static_cast<gint64>(count), AsView(stream)->Size - stream->position));
  for (std::size_t ahead = 0; ahead < next; ahead += 64) __builtin_prefetch(from + count + ahead);
  return static_cast<ssize_t>(count);
}

ssize_t ViewWrite(GMimeStream*, const char*, size_t) {
  errno = EBADF;
  return -1;
}

int ViewFlush(GMimeStream*) { return 0; }

int ViewClose(GMimeStream*) { return 0; }

gboolean ViewEos(GMimeStream* stream) { return stream->position >= ViewEnd(stream); }

int ViewReset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  return 0;
}

gint64 ViewSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 target = offset;
  if (whence == GMIME_STREAM_SEEK_CUR) target = stream->position + offset;
  if (whence == GMIME_STREAM_SEEK_END) target = ViewEnd(stream) + offset;
  if (target < stream->bound_start || target > ViewEnd(stream)) {
    errno = EINVAL;
    return -1;
  }
  stream->position = target;
  return target;
}

gint64 ViewTell(GMimeStream* stream) { return stream->position; }

gint64 ViewLength(GMimeStream* stream) { return ViewEnd(stream) - stream->bound_start; }

GMimeStream* NewViewStream(const char* data, gint64 size, gint64 start, gint64 end) {
  auto* view = static_cast<TViewStream*>(g_object_new(tonbrix_view_stream_get_type(), nullptr));
  view->Data = data;
  view->Size = size;
  g_mime_stream_construct(&view->Parent, start, end);
  return &view->Parent;
}

GMimeStream* ViewSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  return NewViewStream(AsView(stream)->Data, AsView(stream)->Size, start, end);
}

}  // namespace

static void tonbrix_view_stream_class_init(TViewStreamClass* viewClass) {
  GMimeStreamClass* streamClass = &viewClass->ParentClass;
  streamClass->read = ViewRead;
  streamClass->write = ViewWrite;
  streamClass->flush = ViewFlush;
  streamClass->close = ViewClose;
  streamClass->eos = ViewEos;
  streamClass->reset = ViewReset;
  streamClass->seek = ViewSeek;
  streamClass->tell = ViewTell;
  streamClass->length = ViewLength;
  streamClass->substream = ViewSubstream;
}

static void tonbrix_view_stream_init(TViewStream* view) {
  view->Data = nullptr;
  view->Size = 0;
}

namespace {

using TSink = std::function<void(const char*, std::size_t)>;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Forwarded messages whose content is encoded are decoded into a buffer and parsed again; a
// mail can nest them, so their depth is bounded to keep the work within a small multiple of
// the mail's size. GMime bounds the depth of what it parses in one go by itself.
constexpr int kMaxEncodedMessageDepth = 8;

// The bytes a sniff looks at: "RIFF", a size, "RMID".
constexpr std::size_t kSniffBytes = 12;

// GMime's options for every parse, made once; GMime's tables stay for the life of the
// program, as shutting it down would leave later readings without them.
GMimeParserOptions* ParserOptions() {
  static GMimeParserOptions* const options = [] {
    g_mime_init();
    GMimeParserOptions* made = g_mime_parser_options_new();
    // Names are decoded from the raw fields by our own rules; GMime's lenient decoding of
    // encoded words in parameters takes time growing with the square of a value that holds
    // many words that never close, while the strict one stays linear.
    g_mime_parser_options_set_rfc2047_compliance_mode(made, GMIME_RFC_COMPLIANCE_STRICT);
    return made;
  }();
  return options;
}

struct TGObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using TOwned = std::unique_ptr<T, TGObjectUnref>;

std::shared_ptr<GMimeObject> Share(GMimeObject* object) {
  g_object_ref(object);
  return std::shared_ptr<GMimeObject>(object, [](GMimeObject* owned) { g_object_unref(owned); });
}

enum class TEncoding { Identity, Base64, QuotedPrintable, Uuencode };

TEncoding EncodingOf(GMimePart* part) {
  switch (g_mime_part_get_content_encoding(part)) {
    case GMIME_CONTENT_ENCODING_BASE64:
      return TEncoding::Base64;
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      return TEncoding::QuotedPrintable;
    case GMIME_CONTENT_ENCODING_UUENCODE:
      return TEncoding::Uuencode;
    default:
      return TEncoding::Identity;
  }
}

// Decodes content (for uuencode: the encoded lines of one block) and hands the bytes to
// sink; stops early once at least limit bytes were handed over. Base64 goes through the
// project's own decoder straight from the bytes; the other encodings through GMime's.
std::uint64_t DecodeContent(std::string_view content, TEncoding encoding, const TSink& sink,
                            std::uint64_t limit = kNoLimit) {
  std::uint64_t count = 0;
  auto counting = [&](const char* bytes, std::size_t size) {
    count += size;
    sink(bytes, size);
  };
  // A sniff needs a few bytes only: small steps keep it from decoding a whole body.
  const std::size_t step = limit == kNoLimit ? std::size_t{1} << 16 : 64;
  switch (encoding) {
    case TEncoding::Identity:
      if (!content.empty()) counting(content.data(), content.size());
      return count;
    case TEncoding::Base64: {
      TBase64Decoder decoder;
      if (limit == kNoLimit) {
        if (decoder.Feed(content, counting)) decoder.End(counting);
        return count;
      }
      for (std::size_t at = 0; at < content.size() && count < limit; at += step) {
        if (!decoder.Feed(content.substr(at, step), counting)) return count;
      }
      if (count < limit) decoder.End(counting);
      return count;
    }
    case TEncoding::QuotedPrintable:
    case TEncoding::Uuencode: {
      GMimeEncoding state;
      g_mime_encoding_init_decode(&state, encoding == TEncoding::Uuencode
                                              ? GMIME_CONTENT_ENCODING_UUENCODE
                                              : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
      // The lines handed over come after the begin line.
      if (encoding == TEncoding::Uuencode) state.state |= GMIME_UUDECODE_STATE_BEGIN;
      std::vector<char> out(g_mime_encoding_outlen(&state, step) + 16);
      for (std::size_t at = 0; at < content.size() && count < limit; at += step) {
        const std::string_view chunk = content.substr(at, step);
        const std::size_t made =
            g_mime_encoding_step(&state, chunk.data(), chunk.size(), out.data());
        if (made > 0) counting(out.data(), made);
      }
      static const char kNothing = 0;
      if (count < limit) {
        const std::size_t made = g_mime_encoding_flush(&state, &kNothing, 0, out.data());
        if (made > 0) counting(out.data(), made);
      }
      return count;
    }
  }
  return count;
}

std::string DecodeToString(std::string_view content, TEncoding encoding) {
  std::string bytes;
  bytes.reserve(content.size());
  DecodeContent(content, encoding,
                [&bytes](const char* data, std::size_t size) { bytes.append(data, size); });
  return bytes;
}

// The first count decoded bytes of content (fewer when it is shorter).
std::string FirstBytes(std::string_view content, TEncoding encoding, std::size_t count) {
  std::string first;
  DecodeContent(
      content, encoding,
      [&first, count](const char* data, std::size_t size) {
        first.append(data, std::min(size, count - std::min(first.size(), count)));
      },
      count);
  return first;
}

bool SniffsAsMidi(std::string_view content, TEncoding encoding) {
  return LooksLikeMidi(FirstBytes(content, encoding, kSniffBytes));
}

// The bytes an archive's magic number is looked for in (a tar's stands at 257).
constexpr std::size_t kArchiveSniffBytes = 262;

bool IsTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// The first field named name of a part's header, unfolded (its line ends dropped); nullopt
// when the part has none. GMime keeps each field's raw bytes, so the names are decoded by
// the same rules in both ways of reading.
std::optional<std::string> UnfoldedField(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  if (header == nullptr) return std::nullopt;
  std::string value;
  if (const char* raw = g_mime_header_get_raw_value(header)) {
    for (; *raw != '\0'; ++raw) {
      if (*raw != '\r' && *raw != '\n') value.push_back(*raw);
    }
  }
  return value;
}

// "type/subtype" of a Content-Type value in lower case, or empty when it has none usable.
std::string UsableMediaType(const std::optional<std::string>& field) {
  if (!field) return std::string();
  std::string_view value = *field;
  value = TrimBlanks(value.substr(0, value.find(';')));
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::string();
  const std::string_view type = TrimBlanks(value.substr(0, slash));
  const std::string_view subtype = TrimBlanks(value.substr(slash + 1));
  if (type.empty() || subtype.empty() || !std::all_of(type.begin(), type.end(), IsTokenChar) ||
      !std::all_of(subtype.begin(), subtype.end(), IsTokenChar)) {
    return std::string();
  }
  std::string mediaType;
  mediaType.reserve(type.size() + 1 + subtype.size());
  mediaType.append(type).append("/").append(subtype);
  std::transform(mediaType.begin(), mediaType.end(), mediaType.begin(), AsciiLower);
  return mediaType;
}

bool IsMessageType(std::string_view mediaType) {
  return mediaType == "message/rfc822" || mediaType == "message/global" ||
         mediaType == "message/rfc2822" || mediaType == "message/news";
}

bool IsTextType(std::string_view mediaType) {
  return mediaType.empty() || mediaType.substr(0, 5) == "text/";
}

// The bytes of a parsed tree's source that objects of one frame stand in; null for the mail.
using TBuffer = std::shared_ptr<const std::string>;

// A part's content as a range of the bytes it was parsed from, with what keeps them alive.
struct TContent {
  std::string_view Bytes;
  TBuffer Keep;
};

TContent ContentOf(GMimePart* part, const TBuffer& source) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  GMimeStream* stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
  if (stream == nullptr) return {};
  if (G_TYPE_CHECK_INSTANCE_TYPE(stream, tonbrix_view_stream_get_type())) {
    const gint64 start = std::clamp<gint64>(stream->bound_start, 0, AsView(stream)->Size);
    const gint64 end = std::max(start, ViewEnd(stream));
    return {std::string_view(AsView(stream)->Data + start, static_cast<std::size_t>(end - start)),
            source};
  }
  // GMime kept this content in a stream of its own: read it out.
  auto copy = std::make_shared<std::string>();
  g_mime_stream_reset(stream);
  std::array<char, 1 << 16> buffer;
  ssize_t count;
  while ((count = g_mime_stream_read(stream, buffer.data(), buffer.size())) > 0) {
    copy->append(buffer.data(), static_cast<std::size_t>(count));
  }
  return {*copy, copy};
}

// Parses bytes as a message; the root of its parts, or null when there is none.
std::shared_ptr<GMimeObject> ParseMessage(std::string_view bytes) {
  const auto size = static_cast<gint64>(bytes.size());
  TOwned<GMimeStream> stream(NewViewStream(bytes.data(), size, 0, size));
  TOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  TOwned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), ParserOptions()));
  GMimeObject* root = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
  return root ? Share(root) : nullptr;
}

struct TFrame {
  TBuffer Buffer;  // before Object: an object goes before the bytes its streams stand on
  std::shared_ptr<GMimeObject> Object;
  int EncodedDepth = 0;
};

class TWalker {
 public:
  explicit TWalker(const std::function<void(const TMidiAttachment&)>& onPart) : FOnPart(onPart) {}

  void Walk(std::string_view mail) {
    if (auto root = ParseMessage(mail)) FStack.push_back({nullptr, std::move(root), 0});
    while (!FStack.empty()) {
      TFrame frame = std::move(FStack.back());
      FStack.pop_back();
      GMimeObject* object = frame.Object.get();
      if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject* inner = message ? g_mime_message_get_mime_part(message) : nullptr;
        if (inner) FStack.push_back({frame.Buffer, Share(inner), frame.EncodedDepth});
      } else if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        // Pushed last to first, so that they are taken in the order they stand.
        for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
          if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) {
            FStack.push_back({frame.Buffer, Share(child), frame.EncodedDepth});
          }
        }
      } else if (GMIME_IS_PART(object)) {
        VisitLeaf(frame);
      }
    }
  }

 private:
  const std::function<void(const TMidiAttachment&)>& FOnPart;
  std::vector<TFrame> FStack;

  void VisitLeaf(const TFrame& frame) {
    GMimeObject* object = frame.Object.get();
    GMimePart* part = GMIME_PART(object);
    const std::optional<std::string> type = UnfoldedField(object, "Content-Type");
    std::string name = DeclaredNameFromFields(UnfoldedField(object, "Content-Disposition"), type);
    const std::string mediaType = UsableMediaType(type);
    const TEncoding encoding = EncodingOf(part);
    TContent content = ContentOf(part, frame.Buffer);
    if (encoding == TEncoding::Uuencode) {
      bool found = false;
      FindUuBlocks(content.Bytes, [&](const TUuBlock& block) {
        if (found) return;
        found = true;
        content.Bytes = block.Lines;
        if (name.empty()) name = DecodeHeaderText(block.Name).value_or(std::string());
      });
    }
    bool midi = IsMidiMediaType(mediaType) || HasMidiExtension(name);
    if (!midi && IsMessageType(mediaType)) {
      // GMime leaves an encoded forwarded message (and one nested past its depth limit)
      // as a plain part; only the encoded ones are read here, from their decoded bytes.
      if (encoding != TEncoding::Identity && frame.EncodedDepth < kMaxEncodedMessageDepth) {
        auto decoded = std::make_shared<const std::string>(DecodeToString(content.Bytes, encoding));
        if (auto root = ParseMessage(*decoded)) {
          FStack.push_back({decoded, std::move(root), frame.EncodedDepth + 1});
        }
      }
      return;
    }
    if (!midi && name.empty() && (mediaType.empty() || mediaType == "application/octet-stream")) {
      midi = SniffsAsMidi(content.Bytes, encoding);
    }
    if (midi) {
      Yield(std::move(name), mediaType, content, encoding);
    } else if (IsTextType(mediaType)) {
      ScanText(content, encoding);
    } else if (LooksLikeArchive(name, FirstBytes(content.Bytes, encoding, kArchiveSniffBytes))) {
      Yield(std::move(name), mediaType, content, encoding, true);
    }
  }

  // Uuencoded blocks inside a text, as older mailers sent files.
  void ScanText(const TContent& content, TEncoding encoding) {
    TContent text = content;
    if (encoding != TEncoding::Identity) {
      auto decoded = std::make_shared<const std::string>(DecodeToString(content.Bytes, encoding));
      text = {*decoded, decoded};
    }
    FindUuBlocks(text.Bytes, [&](const TUuBlock& block) {
      std::string name = DecodeHeaderText(block.Name).value_or(std::string());
      if (HasMidiExtension(name) ||
          (name.empty() && SniffsAsMidi(block.Lines, TEncoding::Uuencode))) {
        Yield(std::move(name), std::string(), {block.Lines, text.Keep}, TEncoding::Uuencode);
      }
    });
  }

  void Yield(std::string name, std::string mediaType, const TContent& content, TEncoding encoding,
             bool archive = false) {
    TMidiAttachment attachment;
    attachment.IsArchive = archive;
    attachment.Name = std::move(name);
    attachment.MediaType = std::move(mediaType);
    if (encoding == TEncoding::Base64 && content.Keep == nullptr) {
      attachment.Base64Content = content.Bytes;
    }
    attachment.Decode = [bytes = content.Bytes, keep = content.Keep, encoding](const TSink& sink) {
      return DecodeContent(bytes, encoding, sink);
    };
    FOnPart(attachment);
  }
};

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

}  // namespace

bool IsMidiMediaType(std::string_view mediaType) {
  for (std::string_view midi : {"audio/mid", "audio/midi", "audio/x-midi", "audio/x-mid",
                                "audio/sp-midi", "application/x-midi"}) {
    if (mediaType == midi) return true;
  }
  return false;
}

bool HasMidiExtension(std::string_view name) {
  for (std::string_view extension : {".mid", ".midi", ".kar", ".rmi", ".smf"}) {
    if (EndsWithNoCase(name, extension)) return true;
  }
  return false;
}

bool LooksLikeMidi(std::string_view firstBytes) {
  return firstBytes.substr(0, 4) == "MThd" ||
         (firstBytes.size() >= 12 && firstBytes.substr(0, 4) == "RIFF" &&
          firstBytes.substr(8, 4) == "RMID");
}

void FindMimeMidiParts(std::string_view mail,
                       const std::function<void(const TMidiAttachment&)>& onPart) {
  ParserOptions();
  TWalker(onPart).Walk(mail);
}
