// SPDX-License-Identifier: MIT
#include "MimeReader.h"

#include "OutlookMessage.h"
#include "TnefReader.h"

#include "ArchiveReader.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Base64.h"
#include "BinHex.h"
#include "Messages.h"
#include "NameDecoding.h"
#include "PartJoiner.h"
#include "ShortenedMail.h"
#include "UuBlocks.h"
#include "XxEncoding.h"
#include "YEnc.h"

// A GMime stream over bytes it does not own: the mail as the caller holds it, or a decoded
// forwarded message. The parser, told to keep its stream, makes each part's content a
// substream of this one, so a part's content is a range of these bytes and nothing is copied.
// The bytes must outlive every stream made from them.
struct TViewStream {
  GMimeStream Parent;
  const char* Data;
  gint64 Size;
  // Set on the stream of a shortened mail's parse: whether the parser asked for anything but
  // kGMimeReadBytes at a multiple of it before the end (see ShortenedMail.h).
  gboolean Watched;
  gboolean Irregular;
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
  if (AsView(stream)->Watched && stream->position < end &&
      (length != kGMimeReadBytes || stream->position % gint64{kGMimeReadBytes} != 0)) {
    AsView(stream)->Irregular = TRUE;
  }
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
  view->Watched = FALSE;
  view->Irregular = FALSE;
}

namespace {

using TSink = std::function<void(const char*, std::size_t)>;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Forwarded messages whose content is encoded are decoded into a buffer and parsed again; a
// mail can nest them (quoted-printable ones without shrinking), so their depth is bounded to
// keep the work within a small multiple of the mail's size. GMime bounds the depth of what it
// parses in one go by itself (kMaxMimeNesting): a multipart at that depth holds its content
// as a prologue, and a forwarded message there is left a plain part.
static_assert(kMaxMimeNesting == 1024, "GMime's own depth limit");

// The limits that stop a parse, in words.
constexpr const char* kFields = "header fields";
constexpr const char* kParts = "parts";

// A count with its thousands set apart: 10,000.
std::string Thousands(int count) {
  // Built forwards: GCC 12 takes insert's overlapping copy here for a possible overflow.
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    if (at > 0 && (digits.size() - at) % 3 == 0) text.push_back(',');
    text.push_back(digits[at]);
  }
  return text;
}

// The bytes a sniff looks at: "RIFF", a size, "RMID".
constexpr std::size_t kSniffBytes = 12;

void InstallHooks();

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
    InstallHooks();
    return made;
  }();
  return options;
}

// What one parse has built so far; the hooks below count into the parse of their thread.
struct TParseCount {
  GMimeParser* Parser = nullptr;
  GMimeStream* Stream = nullptr;
  int Fields = 0;
  int Parts = 0;
  const char* Limit = nullptr;  // the limit that stopped the parse, if one did
  gint64 StoppedAt = -1;        // an offset the parser had not read past when it stopped
};
thread_local TParseCount* tParse = nullptr;

// Ends the parse where it stands: the stream gives no more bytes, so the parser builds what
// its buffer still holds (a few KiB) and returns.
void Stop(TParseCount& parse, const char* limit, gint64 at) {
  if (parse.Limit != nullptr) return;
  parse.Limit = limit;
  parse.StoppedAt = std::min(at, g_mime_parser_tell(parse.Parser));
  parse.Stream->bound_end = parse.Stream->position;
}

// Called for every header field as the parser reads it, before GMime builds anything of it.
void CountField(GMimeParser*, const char*, const char*, gint64 offset, gpointer data) {
  auto& parse = *static_cast<TParseCount*>(data);
  if (++parse.Fields > kMaxMimeHeaderFields) Stop(parse, kFields, offset);
}

void (*gMultipartAdd)(GMimeMultipart*, GMimeObject*) = nullptr;
void (*gMessageHeaderAdded)(GMimeObject*, GMimeHeader*) = nullptr;
void (*gObjectHeaderAdded)(GMimeObject*, GMimeHeader*) = nullptr;

// The parser adds every part but a message's root to its multipart as soon as it is built.
void CountPart(GMimeMultipart* multipart, GMimeObject* part) {
  gMultipartAdd(multipart, part);
  if (tParse != nullptr && ++tParse->Parts > kMaxMimeParts) {
    Stop(*tParse, kParts, g_mime_parser_tell(tParse->Parser));
  }
}

// A message parses its address fields (From, Sender, Reply-To, To, Cc, Bcc) into lists as
// each is added, and GMime's list parser (address_list_parse) takes time growing with the
// square of a list of bare words (a,a,a,...: 11 s for 64 KiB, minutes for 2 MiB). Nothing here
// reads them, so they are kept as fields of the message only, as any other field.
void MessageHeaderAdded(GMimeObject* object, GMimeHeader* header) {
  const char* name = g_mime_header_get_name(header);
  for (const char* address : {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"}) {
    if (name != nullptr && g_ascii_strcasecmp(name, address) == 0) {
      gObjectHeaderAdded(object, header);
      return;
    }
  }
  gMessageHeaderAdded(object, header);
}

// Points GMime's classes at the hooks above, once, before any parse. A class derived from
// one of them copied its handlers when it was made, so each is pointed over too.
void InstallHooks() {
  auto* message = static_cast<GMimeObjectClass*>(g_type_class_ref(GMIME_TYPE_MESSAGE));
  gMessageHeaderAdded = message->header_added;
  gObjectHeaderAdded =
      static_cast<GMimeObjectClass*>(g_type_class_peek_parent(message))->header_added;
  message->header_added = MessageHeaderAdded;
  auto* multipart = static_cast<GMimeMultipartClass*>(g_type_class_ref(GMIME_TYPE_MULTIPART));
  gMultipartAdd = multipart->add;
  for (GType type :
       {GMIME_TYPE_MULTIPART, GMIME_TYPE_MULTIPART_SIGNED, GMIME_TYPE_MULTIPART_ENCRYPTED}) {
    auto* derived = static_cast<GMimeMultipartClass*>(g_type_class_ref(type));
    if (derived->add == gMultipartAdd) derived->add = CountPart;
  }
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

enum class TEncoding {
  Identity,
  Base64,
  QuotedPrintable,
  Uuencode,
  Xxencode,
  BinHex,
  YEnc,
  Unknown
};

using TDecoder = std::function<std::uint64_t(const TSink&)>;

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
    case TEncoding::Xxencode:
      return DecodeXxLines(content, counting);
    case TEncoding::BinHex:
    case TEncoding::YEnc:
    case TEncoding::Unknown:
      // Read by their own decoders, from the text the transfer encoding leaves.
      return count;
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

// Thrown by a sink that has all the bytes it wants.
struct TEnough {};

// The first count bytes that decoder gives (fewer when it gives fewer).
std::string FirstBytesOf(const TDecoder& decoder, std::size_t count) {
  std::string first;
  try {
    decoder([&first, count](const char* data, std::size_t size) {
      first.append(data, std::min(size, count - first.size()));
      if (first.size() == count) throw TEnough();
    });
  } catch (const TEnough&) {
  }
  return first;
}

// Whether the first bytes of a file declared MIDI begin as one, or as one behind a MacBinary
// header.
bool MidiByContent(std::string_view first) {
  return LooksLikeMidi(first) || (first.size() > kMacBinaryHeaderBytes &&
                                  LooksLikeMidi(first.substr(kMacBinaryHeaderBytes)));
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

}  // namespace

// An OLE2 file (a Word document as much as a message) is told from an Outlook message only
// when it is read whole.
TContainer ContainerOf(std::string_view name, std::string_view mediaType,
                       std::string_view firstBytes) {
  if (LooksLikeArchive(name, firstBytes)) return TContainer::Archive;
  const std::string_view base = name.substr(std::min(name.size(), name.find_last_of("/\\") + 1));
  if (mediaType == "application/ms-tnef" || mediaType == "application/vnd.ms-tnef" ||
      (base.size() == 11 && EndsWithNoCase(base, "winmail.dat")) || LooksLikeTnef(firstBytes)) {
    return TContainer::Tnef;
  }
  if (mediaType == "application/vnd.ms-outlook" || EndsWithNoCase(name, ".msg") ||
      LooksLikeOutlookMessage(firstBytes)) {
    return TContainer::OutlookMessage;
  }
  return TContainer::None;
}

bool HasExtension(std::string_view name, std::string_view extension) {
  return EndsWithNoCase(name, extension);
}

namespace {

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

// How a part's content is encoded, by its Content-Transfer-Encoding field as it stands (GMime
// reads only some of the labels written in the wild); label is set to the value in lower case.
TEncoding EncodingOf(GMimeObject* object, std::string& label) {
  const std::optional<std::string> field = UnfoldedField(object, "Content-Transfer-Encoding");
  if (!field) return TEncoding::Identity;
  std::string_view value = TrimBlanks(*field);
  value = TrimBlanks(value.substr(0, value.find_first_of(";(")));
  label.assign(value);
  std::transform(label.begin(), label.end(), label.begin(), AsciiLower);
  const auto is = [&label](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), label) != names.end();
  };
  if (is({"", "7bit", "8bit", "7-bit", "8-bit", "binary"})) return TEncoding::Identity;
  if (is({"base64"})) return TEncoding::Base64;
  if (is({"quoted-printable"})) return TEncoding::QuotedPrintable;
  if (is({"x-uuencode", "x-uue", "uuencode", "uue", "x-uu"})) return TEncoding::Uuencode;
  if (is({"x-xxencode", "xxencode", "x-xxe", "x-xx"})) return TEncoding::Xxencode;
  if (is({"x-binhex", "x-binhex40", "binhex", "binhex40", "x-mac-binhex40", "mac-binhex40"})) {
    return TEncoding::BinHex;
  }
  if (is({"x-yencode", "x-yenc", "yencode", "yenc"})) return TEncoding::YEnc;
  return TEncoding::Unknown;
}

// Media types whose content is BinHex text, whatever the transfer encoding around it.
bool IsBinHexType(std::string_view mediaType) {
  return mediaType == "application/mac-binhex40" || mediaType == "application/mac-binhex" ||
         mediaType == "application/x-binhex40" || mediaType == "application/x-mac-binhex40" ||
         mediaType == "application/binhex" || mediaType == "application/binhex4";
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

// A message parsed in one go: the mail, or the decoded bytes of an encoded forwarded message.
struct TParsed {
  std::string_view Bytes;
  bool Forwarded = false;             // the bytes are an encoded forwarded message's
  std::shared_ptr<GMimeObject> Root;  // null when there is none
  const char* Limit = nullptr;        // the limit that stopped the parse, if one did
  // Where what a limit left unread begins (Bytes.size() when nothing was): the last line
  // beginning with "--" before the parser stopped, so that the part it was in, headers and
  // all, counts as unread.
  std::size_t ReadTo = 0;
  // The copy GMime read in place of Bytes, when it read one (see ShortenedMail.h); the parts'
  // contents are taken from Bytes all the same.
  std::unique_ptr<const TShortenedMail> Shortened;
};

TContent ContentOf(GMimePart* part, const TBuffer& source, const TParsed& parse) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  GMimeStream* stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
  if (stream == nullptr) return {};
  if (G_TYPE_CHECK_INSTANCE_TYPE(stream, tonbrix_view_stream_get_type())) {
    const gint64 start = std::clamp<gint64>(stream->bound_start, 0, AsView(stream)->Size);
    const gint64 end = std::max(start, ViewEnd(stream));
    const TShortenedMail* shortened = parse.Shortened.get();
    if (shortened != nullptr && AsView(stream)->Data == shortened->Bytes.data()) {
      // The range of the mail that the copy's range stands for: its first and last bytes are
      // bytes the copy kept (the parse showed every stretch left out inside a content).
      const auto first = static_cast<std::size_t>(start);
      const std::size_t from = shortened->MailOffset(first);
      const std::size_t to =
          end > start ? shortened->MailOffset(static_cast<std::size_t>(end) - 1) + 1 : from;
      return {parse.Bytes.substr(from, to - from), source};
    }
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

std::size_t StartOfUnread(std::string_view bytes, gint64 stoppedAt) {
  std::size_t at =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<gint64>(stoppedAt, 0)), bytes.size());
  while (at > 0) {
    const std::size_t line = bytes.rfind('\n', at - 1);
    const std::size_t start = line == std::string_view::npos ? 0 : line + 1;
    if (bytes.substr(start, 2) == "--") return start;
    if (line == std::string_view::npos) return 0;
    at = line;
  }
  return 0;
}

// Whether the parse of a shortened copy shows every stretch left out of it strictly inside the
// content of a part that is no multipart nor forwarded message (and not in a prologue or an
// epilogue): the parser then scanned the lines around it for boundaries only, and would have
// scanned the lines left out the same way, finding none. A limit that stopped the parse at
// stoppedAt left it the bytes of its last read, up to readTo, to build its last parts from: a
// stretch at or past readTo was never reached, as it would not have been in the mail, but one
// in between was read on after the stop where the mail holds the stretch's own bytes.
bool StretchesInContents(GMimeObject* root, const TShortenedMail& shortened, std::size_t stoppedAt,
                         std::size_t readTo) {
  std::vector<std::pair<gint64, gint64>> contents;
  std::vector<GMimeObject*> objects{root};
  while (!objects.empty()) {
    GMimeObject* object = objects.back();
    objects.pop_back();
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (GMimeObject* inner = message ? g_mime_message_get_mime_part(message) : nullptr) {
        objects.push_back(inner);
      }
    } else if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) objects.push_back(child);
      }
    } else if (GMIME_IS_PART(object)) {
      GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
      GMimeStream* stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
      if (stream != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(stream, tonbrix_view_stream_get_type()) &&
          AsView(stream)->Data == shortened.Bytes.data()) {
        contents.emplace_back(stream->bound_start, ViewEnd(stream));
      }
    }
  }
  std::sort(contents.begin(), contents.end());
  for (const TShortenedMail::TCut& cut : shortened.Cuts) {
    if (cut.At >= readTo) break;
    if (cut.At >= stoppedAt) return false;
    const auto at = static_cast<gint64>(cut.At);
    const auto after =
        std::upper_bound(contents.begin(), contents.end(), at,
                         [](gint64 offset, const std::pair<gint64, gint64>& content) {
                           return offset <= content.first;
                         });
    if (after == contents.begin() || at >= std::prev(after)->second) return false;
  }
  return true;
}

// Parses bytes as a message, within the limits; from shortened, a copy of bytes, when it is
// given and its parse shows it may stand for bytes (else from bytes).
std::unique_ptr<TParsed> ParseMessage(std::string_view bytes,
                                      std::unique_ptr<const TShortenedMail> shortened = nullptr) {
  auto parsed = std::make_unique<TParsed>();
  parsed->Bytes = bytes;
  parsed->ReadTo = bytes.size();
  const std::string_view read = shortened ? std::string_view(shortened->Bytes) : bytes;
  const auto size = static_cast<gint64>(read.size());
  TOwned<GMimeStream> stream(NewViewStream(read.data(), size, 0, size));
  AsView(stream.get())->Watched = shortened != nullptr;
  TOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  TParseCount count;
  count.Parser = parser.get();
  count.Stream = stream.get();
  g_mime_parser_set_header_regex(parser.get(), "^", CountField, &count);
  TParseCount* const outer = tParse;
  tParse = &count;
  TOwned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), ParserOptions()));
  tParse = outer;
  GMimeObject* root = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
  gint64 stoppedAt = count.StoppedAt;
  if (shortened) {
    // A read the copy's stretches may have moved, or a stretch the parse read as anything but
    // plain content lines: the mail itself is parsed. (A limit's stop ends the stream's view
    // at the end of the parser's last read.)
    const auto readTo = static_cast<std::size_t>(ViewEnd(stream.get()));
    const std::size_t stop = count.Limit != nullptr
                                 ? static_cast<std::size_t>(std::clamp<gint64>(stoppedAt, 0, size))
                                 : readTo;
    if (AsView(stream.get())->Irregular || root == nullptr ||
        !StretchesInContents(root, *shortened, stop, readTo)) {
      return ParseMessage(bytes);
    }
    // Where the unread part begins is looked for backwards from there, among lines that start
    // with "--": no stretch holds one.
    stoppedAt = static_cast<gint64>(shortened->MailOffset(stop));
    parsed->Shortened = std::move(shortened);
  }
  if (count.Limit != nullptr) {
    parsed->Limit = count.Limit;
    parsed->ReadTo = StartOfUnread(bytes, stoppedAt);
  }
  if (root != nullptr) parsed->Root = Share(root);
  return parsed;
}

// Whether bytes a limit left unread may hold a MIDI file: a MIDI label or name, a MIDI
// file's first bytes (as they are, or in Base64), an archive's name or first bytes, a
// forwarded message or a uuencoded block; compared without regard to case. Linear.
bool MayHoldMidi(std::string_view bytes) {
  static constexpr std::array<std::string_view, 20> kSigns = {
      "midi", ".mid",  "/mid",  ".kar",     ".rmi",   ".smf",         "mthd",
      "rmid", "tvroz", "uklgr", "message/", "begin ", "application/", ".zip",
      ".lzh", ".lha",  ".7z",   ".tar",     ".gz",    "pk\x03\x04"};
  constexpr std::size_t kChunk = 1 << 16;
  constexpr std::size_t kOverlap = 16;  // longer than every sign
  std::string lower;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t from = at >= kOverlap ? at - kOverlap : 0;
    const std::string_view chunk = bytes.substr(from, at + kChunk - from);
    lower.assign(chunk);
    std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
    for (std::string_view sign : kSigns) {
      if (std::string_view(lower).find(sign) != std::string_view::npos) return true;
    }
  }
  return false;
}

struct TFrame {
  TBuffer Buffer;  // before Object: an object goes before the bytes its streams stand on
  std::shared_ptr<GMimeObject> Object;
  const TParsed* Parse = nullptr;  // the parse Object comes from
  int EncodedDepth = 0;
  int Nesting = 0;  // the depth GMime's parser gave Object
};

class TWalker {
 public:
  TWalker(const std::function<void(const TMidiAttachment&)>& onPart,
          const std::function<void(const TMimeLimit&)>& onLimit,
          const std::function<void(const TMimeSkip&)>& onSkip,
          const std::function<void(const TMimePiece&)>& onPiece)
      : FOnPart(onPart), FOnLimit(onLimit), FOnSkip(onSkip), FOnPiece(onPiece) {}

  void Walk(std::string_view mail, const TMimeReading& reading) {
    std::unique_ptr<const TShortenedMail> shortened;
    if (reading.ShortenFrom > 0) {
      if (std::optional<TShortenedMail> made = ShortenBase64Runs(mail, reading.ShortenFrom)) {
        shortened = std::make_unique<const TShortenedMail>(std::move(*made));
      }
    }
    Push(nullptr, ParseMessage(mail, std::move(shortened)), 0);
    if (reading.Parsed != nullptr) {
      const TShortenedMail* kept = FParses.front()->Shortened.get();
      *reading.Parsed = kept != nullptr ? kept->Bytes.size() : mail.size();
    }
    while (!FStack.empty()) {
      TFrame frame = std::move(FStack.back());
      FStack.pop_back();
      GMimeObject* object = frame.Object.get();
      if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject* inner = message ? g_mime_message_get_mime_part(message) : nullptr;
        // The parser reads a forwarded message's root two levels below its part.
        if (inner) {
          FStack.push_back(
              {frame.Buffer, Share(inner), frame.Parse, frame.EncodedDepth, frame.Nesting + 2});
        }
      } else if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        if (frame.Nesting >= kMaxMimeNesting) {
          const char* prologue = g_mime_multipart_get_prologue(multipart);
          Unread(Fill(_("parts nested more than {1} deep were not read"),
                      {Thousands(kMaxMimeNesting)}),
                 prologue ? std::string_view(prologue) : std::string_view());
        }
        // Pushed last to first, so that they are taken in the order they stand.
        for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
          if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) {
            FStack.push_back(
                {frame.Buffer, Share(child), frame.Parse, frame.EncodedDepth, frame.Nesting + 1});
          }
        }
      } else if (GMIME_IS_PART(object)) {
        VisitLeaf(frame);
      }
    }
    for (const auto& parse : FParses) {
      if (parse->Limit == nullptr) continue;
      const std::string count =
          Thousands(parse->Limit == kParts ? kMaxMimeParts : kMaxMimeHeaderFields);
      const char* format =
          parse->Limit == kParts
              ? (parse->Forwarded ? _("not read past {1} parts in an encoded forwarded message")
                                  : _("not read past {1} parts"))
              : (parse->Forwarded
                     ? _("not read past {1} header fields in an encoded forwarded message")
                     : _("not read past {1} header fields"));
      Unread(Fill(format, {count}), parse->Bytes.substr(parse->ReadTo));
    }
    for (const TPartJoiner::TPending& pending : FYEncJoiner.Pending()) {
      if (FOnPiece) {
        for (TPartJoiner::THandle handle : pending.Held) HandOver(FYEncPieces[handle]);
        continue;
      }
      std::string missing;
      for (int number : pending.Missing) {
        missing +=
            (missing.empty() ? std::string() : std::string(_(", "))) + std::to_string(number);
      }
      if (pending.MissingCount > static_cast<int>(pending.Missing.size())) {
        missing = Fill(_("{1} and {2} more"),
                       {missing, std::to_string(pending.MissingCount -
                                                static_cast<int>(pending.Missing.size()))});
      }
      const TYEncPiece& held = FYEncPieces[pending.Held.empty() ? 0 : pending.Held.front()];
      const std::string total = std::to_string(pending.Total);
      std::string reason;
      if (missing.empty()) {
        reason = pending.Total > 0
                     ? Fill(_("yEnc file in pieces: of {1}, the last not in this message"), {total})
                     : _("yEnc file in pieces: their number unknown, the last not in this message");
      } else {
        reason = Fill(pending.Total > 0
                          ? _("yEnc file in pieces: of {1}, piece {2} not in this message")
                          : _("yEnc file in pieces: their number unknown, piece {2} not in this "
                              "message"),
                      {total, missing});
      }
      Skip(held.Name, reason);
    }
  }

 private:
  const std::function<void(const TMidiAttachment&)>& FOnPart;
  const std::function<void(const TMimeLimit&)>& FOnLimit;
  const std::function<void(const TMimeSkip&)>& FOnSkip;
  const std::function<void(const TMimePiece&)>& FOnPiece;
  std::vector<TFrame> FStack;
  // Pieces of yEnc files split in parts, joined across the message's texts.
  struct TYEncPiece {
    std::string Name;
    TYEncBlock Block;
    TBuffer Keep;
    std::string Key;
    int Total = 0;
  };

  // A piece as a block of its own, for joining with pieces of other messages.
  void HandOver(const TYEncPiece& piece) {
    const TYEncBlock& block = piece.Block;
    TMimePiece out;
    out.Name = piece.Name;
    out.Key = piece.Key;
    out.Number = block.Part;
    out.Total = piece.Total;
    out.Block = "=ybegin part=" + std::to_string(block.Part);
    if (block.Total > 0) out.Block += " total=" + std::to_string(block.Total);
    out.Block += " size=" + std::to_string(block.Size) + " name=";
    out.Block.append(block.Name);
    out.Block += "\n=ypart begin=" + std::to_string(block.Begin) +
                 " end=" + std::to_string(block.End) + "\n";
    out.Block.append(block.Data);
    if (!block.Data.empty() && block.Data.back() != '\n') out.Block += '\n';
    char crc[40];
    out.Block += "=yend size=" + std::to_string(block.End - block.Begin + 1) +
                 " part=" + std::to_string(block.Part);
    if (block.PartCrc32) {
      std::snprintf(crc, sizeof crc, " pcrc32=%08x", static_cast<unsigned>(*block.PartCrc32));
      out.Block += crc;
    }
    if (block.Crc32) {
      std::snprintf(crc, sizeof crc, " crc32=%08x", static_cast<unsigned>(*block.Crc32));
      out.Block += crc;
    }
    out.Block += '\n';
    FOnPiece(out);
  }
  std::vector<TYEncPiece> FYEncPieces;
  TPartJoiner FYEncJoiner;
  std::vector<std::unique_ptr<TParsed>> FParses;  // every parse so far, for its limit

  void Push(const TBuffer& buffer, std::unique_ptr<TParsed> parsed, int encodedDepth) {
    parsed->Forwarded = buffer != nullptr;
    if (parsed->Root) FStack.push_back({buffer, parsed->Root, parsed.get(), encodedDepth, 0});
    FParses.push_back(std::move(parsed));
  }

  // Tells of a limit that left the bytes unread.
  void Unread(const std::string& what, std::string_view unread) {
    if (!FOnLimit) return;
    TMimeLimit limit;
    limit.MayHoldMidi = MayHoldMidi(unread);
    limit.Text = Fill(limit.MayHoldMidi ? _("{1}: what was left may hold a MIDI file")
                                        : _("{1}: what was left holds no MIDI file"),
                      {what});
    FOnLimit(limit);
  }

  // Whether content (of a part of parse) lies wholly before what a limit left unread.
  static bool ReadWhole(const TParsed& parse, std::string_view content) {
    if (parse.Limit == nullptr) return true;
    const char* begin = parse.Bytes.data();
    if (content.data() < begin || content.data() > begin + parse.Bytes.size()) return false;
    return static_cast<std::size_t>(content.data() - begin) + content.size() <= parse.ReadTo;
  }

  void Skip(std::string name, std::string reason, bool declaredMidi = false) {
    if (!FOnSkip) return;
    TMimeSkip skip;
    skip.Name = std::move(name);
    skip.Reason = std::move(reason);
    skip.DeclaredMidi = declaredMidi || HasMidiExtension(skip.Name);
    FOnSkip(skip);
  }

  static TContent Decoded(const TContent& content, TEncoding encoding) {
    if (encoding == TEncoding::Identity) return content;
    auto decoded = std::make_shared<const std::string>(DecodeToString(content.Bytes, encoding));
    return {*decoded, decoded};
  }

  static TDecoder DecoderOf(const TContent& content, TEncoding encoding) {
    return [bytes = content.Bytes, keep = content.Keep, encoding](const TSink& sink) {
      return DecodeContent(bytes, encoding, sink);
    };
  }

  void VisitLeaf(const TFrame& frame) {
    GMimeObject* object = frame.Object.get();
    GMimePart* part = GMIME_PART(object);
    const std::optional<std::string> type = UnfoldedField(object, "Content-Type");
    std::string name = DeclaredNameFromFields(UnfoldedField(object, "Content-Disposition"), type);
    const std::string mediaType = UsableMediaType(type);
    std::string label;
    TEncoding encoding = EncodingOf(object, label);
    TContent content = ContentOf(part, frame.Buffer, *frame.Parse);
    // A part that runs into what a limit left unread is counted with it.
    if (!ReadWhole(*frame.Parse, content.Bytes)) return;
    if (encoding == TEncoding::Unknown) {
      // Its bytes cannot be had: handing them over as they stand would give a wrong file.
      // A text is still looked through as it stands, for blocks that check themselves.
      if (IsTextType(mediaType) && !HasMidiExtension(name)) {
        ScanText(content, TEncoding::Identity);
      } else {
        const bool declared = IsMidiMediaType(mediaType);
        Skip(std::move(name), Fill(_("unknown transfer encoding {1}"), {label}), declared);
      }
      return;
    }
    if (mediaType == "message/partial") {
      // Its file, if any, is whole only with the other pieces, in other messages: see
      // PartialMessage.h.
      Skip(std::move(name), _("a piece of a message sent in pieces (message/partial), read only "
                              "once joined with the others"));
      return;
    }
    if (encoding == TEncoding::BinHex || IsBinHexType(mediaType)) {
      VisitBinHex(std::move(name), mediaType, content,
                  encoding == TEncoding::BinHex ? TEncoding::Identity : encoding);
      return;
    }
    if (encoding == TEncoding::YEnc) {
      // As a text: the blocks stand among lines of their own.
      ScanText(content, TEncoding::Identity);
      return;
    }
    bool truncated = false;
    if (encoding == TEncoding::Uuencode || encoding == TEncoding::Xxencode) {
      bool found = false;
      FindUuBlocks(content.Bytes, [&](const TUuBlock& block) {
        if (found) return;
        found = true;
        content.Bytes = block.Lines;
        truncated = !block.Ended;
        // By the lines, not the label: the two are mixed up in the wild.
        encoding = LooksXxEncoded(block.Lines) ? TEncoding::Xxencode : TEncoding::Uuencode;
        if (name.empty()) name = DecodeHeaderText(block.Name).value_or(std::string());
      });
    }
    bool midi = IsMidiMediaType(mediaType) || HasMidiExtension(name);
    if (!midi && IsMessageType(mediaType)) {
      // GMime leaves an encoded forwarded message (and one nested past its depth limit)
      // as a plain part; only the encoded ones are read here, from their decoded bytes.
      if (encoding == TEncoding::Identity) {
        if (frame.Nesting >= kMaxMimeNesting) {
          Unread(Fill(_("a forwarded message nested more than {1} deep was not read"),
                      {Thousands(kMaxMimeNesting)}),
                 content.Bytes);
        }
        return;
      }
      auto decoded = std::make_shared<const std::string>(DecodeToString(content.Bytes, encoding));
      if (frame.EncodedDepth < kMaxEncodedForwardDepth) {
        Push(decoded, ParseMessage(*decoded), frame.EncodedDepth + 1);
      } else {
        Unread(Fill(_("a forwarded message encoded inside {1} others was not read"),
                    {std::to_string(kMaxEncodedForwardDepth)}),
               *decoded);
      }
      return;
    }
    if (!midi && name.empty() && (mediaType.empty() || mediaType == "application/octet-stream")) {
      midi = SniffsAsMidi(content.Bytes, encoding);
    }
    const TContainer container =
        midi || IsTextType(mediaType)
            ? TContainer::None
            : ContainerOf(name, mediaType, FirstBytes(content.Bytes, encoding, kArchiveSniffBytes));
    if (truncated && (midi || container != TContainer::None)) {
      Skip(std::move(name), encoding == TEncoding::Xxencode
                                ? _("xxencoded block truncated: its end line never comes")
                                : _("uuencoded block truncated: its end line never comes"));
      return;
    }
    if (midi || container != TContainer::None) {
      Yield(std::move(name), mediaType, DecoderOf(content, encoding), container,
            encoding == TEncoding::Base64 && content.Keep == nullptr ? content.Bytes
                                                                     : std::string_view());
    } else if (IsTextType(mediaType)) {
      ScanText(content, encoding);
    }
  }

  // A part labelled as BinHex: its first BinHex text, colon lines with or without the line
  // that announces them.
  void VisitBinHex(std::string name, const std::string& mediaType, const TContent& content,
                   TEncoding encoding) {
    const TContent text = Decoded(content, encoding);
    bool found = false;
    FindBinHex(text.Bytes, false, [&](std::string_view encoded) {
      if (found) return;
      found = true;
      OfferBinHex(std::move(name), mediaType, encoded, text.Keep, false);
    });
    if (!found) Skip(std::move(name), _("BinHex: no BinHex text in it"));
  }

  void OfferBinHex(std::string name, const std::string& mediaType, std::string_view encoded,
                   const TBuffer& keep, bool inText) {
    const TBinHexFile file = ReadBinHex(encoded);
    if (name.empty() || EndsWithNoCase(name, ".hqx")) {
      name = DecodeHeaderText(file.Name).value_or(std::string());
    }
    const bool declared =
        IsMidiMediaType(mediaType) || HasMidiExtension(name) || file.Type == "Midi";
    if (!file.Error.empty()) {
      if (!inText || declared || name.empty()) Skip(std::move(name), "BinHex: " + file.Error);
      return;
    }
    TDecoder decoder = [encoded, keep](const TSink& sink) {
      std::uint64_t count = 0;
      const TSink counting = [&](const char* bytes, std::size_t size) {
        count += size;
        sink(bytes, size);
      };
      ReadBinHex(encoded, &counting);
      return count;
    };
    const bool midi = declared || ((name.empty() || !inText) &&
                                   LooksLikeMidi(FirstBytesOf(decoder, kSniffBytes)));
    if (midi) {
      Yield(std::move(name), inText ? std::string() : mediaType, decoder);
    } else if (!inText) {
      const TContainer container =
          ContainerOf(name, mediaType, FirstBytesOf(decoder, kArchiveSniffBytes));
      if (container != TContainer::None) Yield(std::move(name), mediaType, decoder, container);
    }
  }

  // Files inside a text, as older mailers and news readers sent them: uuencoded and
  // xxencoded blocks, BinHex texts and yEnc blocks, handed over in the order they stand.
  void ScanText(const TContent& content, TEncoding encoding) {
    const TContent text = Decoded(content, encoding);
    std::multimap<const char*, std::function<void()>> found;
    FindUuBlocks(text.Bytes, [&](const TUuBlock& block) {
      std::string name = DecodeHeaderText(block.Name).value_or(std::string());
      const TEncoding blockEncoding =
          LooksXxEncoded(block.Lines) ? TEncoding::Xxencode : TEncoding::Uuencode;
      if (!HasMidiExtension(name) && !(name.empty() && SniffsAsMidi(block.Lines, blockEncoding))) {
        return;
      }
      found.emplace(block.Lines.data(), [this, name, block, blockEncoding, &text]() mutable {
        if (!block.Ended) {
          Skip(std::move(name), blockEncoding == TEncoding::Xxencode
                                    ? _("xxencoded block truncated: its end line never comes")
                                    : _("uuencoded block truncated: its end line never comes"));
          return;
        }
        Yield(std::move(name), std::string(), DecoderOf({block.Lines, text.Keep}, blockEncoding));
      });
    });
    FindBinHex(text.Bytes, true, [&](std::string_view encoded) {
      found.emplace(encoded.data(), [this, encoded, &text] {
        OfferBinHex(std::string(), std::string(), encoded, text.Keep, true);
      });
    });
    FindYEncBlocks(text.Bytes, [&](const TYEncBlock& block) {
      found.emplace(block.Data.data(), [this, block, &text] { OfferYEnc(block, text.Keep); });
    });
    for (auto& [at, offer] : found) offer();
  }

  void OfferYEnc(const TYEncBlock& block, const TBuffer& keep) {
    std::string name = DecodeHeaderText(block.Name).value_or(std::string());
    const std::string error = CheckYEncBlock(block);
    if (block.Part > 0 || block.Begin > 0) {
      OfferYEncPiece(std::move(name), block, keep, error);
      return;
    }
    const bool named = HasMidiExtension(name);
    if (!error.empty()) {
      if (named || name.empty()) Skip(std::move(name), "yEnc: " + error);
      return;
    }
    TDecoder decoder = [data = block.Data, keep](const TSink& sink) {
      return DecodeYEnc(data, &sink);
    };
    if (named || (name.empty() && LooksLikeMidi(FirstBytesOf(decoder, kSniffBytes)))) {
      Yield(std::move(name), std::string(), decoder);
    }
  }

  // A piece of a yEnc file split in parts, held until every piece of its file is there.
  void OfferYEncPiece(std::string name, const TYEncBlock& block, const TBuffer& keep,
                      const std::string& error) {
    // Pieces of other files are neither joined nor told of.
    if (!name.empty() && !HasMidiExtension(name)) return;
    if (!error.empty()) {
      Skip(std::move(name), Fill(_("yEnc piece {1}: {2}"), {std::to_string(block.Part), error}));
      return;
    }
    int total = block.Total;
    // Older encoders leave out total=: the first piece's length tells it.
    if (total == 0 && block.Part == 1 && block.End >= block.Begin && block.Begin == 1) {
      total = static_cast<int>(
          std::min<std::uint64_t>((block.Size + block.End - 1) / block.End, 1 << 20));
    }
    const std::string key = std::string(block.Name) + '\0' + std::to_string(block.Size);
    FYEncPieces.push_back({name, block, keep, key, total});
    const TPartJoiner::TResult result =
        FYEncJoiner.Add(key, block.Part, total, FYEncPieces.size() - 1, block.Data.size());
    if (result.Outcome == TPartJoiner::TOutcome::Complete) {
      JoinYEnc(std::move(name), block.Size, result.Pieces);
    } else if (result.Outcome != TPartJoiner::TOutcome::Held) {
      Skip(std::move(name), "yEnc: " + result.Text);
    }
  }

  void JoinYEnc(std::string name, std::uint64_t size,
                const std::vector<TPartJoiner::THandle>& handles) {
    std::vector<TYEncPiece> pieces;
    std::uint64_t next = 1;
    std::uint32_t crc = 0;
    std::optional<std::uint32_t> expected;
    for (TPartJoiner::THandle handle : handles) {
      const TYEncPiece& piece = FYEncPieces[handle];
      if (piece.Block.Begin != next || piece.Block.End < piece.Block.Begin) {
        Skip(std::move(name), _("yEnc: its pieces do not follow one another"));
        return;
      }
      next = piece.Block.End + 1;
      crc = CombineCrc(crc, piece.Block.Data);
      if (piece.Block.Crc32) expected = piece.Block.Crc32;
      pieces.push_back(piece);
    }
    if (next != size + 1) {
      Skip(std::move(name), Fill(_("yEnc: its pieces hold {1} bytes instead of {2}"),
                                 {std::to_string(next - 1), std::to_string(size)}));
      return;
    }
    if (expected && *expected != crc) {
      Skip(std::move(name), _("yEnc: its CRC-32 does not match"));
      return;
    }
    TDecoder decoder = [pieces = std::move(pieces)](const TSink& sink) {
      std::uint64_t count = 0;
      for (const TYEncPiece& piece : pieces) count += DecodeYEnc(piece.Block.Data, &sink);
      return count;
    };
    if (!name.empty() || LooksLikeMidi(FirstBytesOf(decoder, kSniffBytes))) {
      Yield(std::move(name), std::string(), std::move(decoder));
    }
  }

  // The CRC-32 of the bytes so far (crc) followed by the decoded bytes of data.
  static std::uint32_t CombineCrc(std::uint32_t crc, std::string_view data) {
    const TSink add = [&crc](const char* bytes, std::size_t size) {
      crc = YEncCrc32(crc, std::string_view(bytes, size));
    };
    DecodeYEnc(data, &add);
    return crc;
  }

  void Yield(std::string name, std::string mediaType, TDecoder decoder,
             TContainer container = TContainer::None,
             std::string_view base64Content = std::string_view()) {
    TMidiAttachment attachment;
    attachment.Container = container;
    attachment.Name = std::move(name);
    attachment.MediaType = std::move(mediaType);
    attachment.Base64Content = base64Content;
    if (container == TContainer::None) {
      attachment.NotMidiByContent =
          !MidiByContent(FirstBytesOf(decoder, kMacBinaryHeaderBytes + kSniffBytes));
    }
    attachment.Decode = std::move(decoder);
    FOnPart(attachment);
  }
};

}  // namespace

void FindMimeMidiParts(std::string_view mail,
                       const std::function<void(const TMidiAttachment&)>& onPart,
                       const std::function<void(const TMimeLimit&)>& onLimit,
                       const std::function<void(const TMimeSkip&)>& onSkip,
                       const std::function<void(const TMimePiece&)>& onPiece,
                       const TMimeReading& reading) {
  ParserOptions();
  TWalker(onPart, onLimit, onSkip, onPiece).Walk(mail, reading);
}

bool IsBinHexMediaType(std::string_view mediaType) { return IsBinHexType(mediaType); }
