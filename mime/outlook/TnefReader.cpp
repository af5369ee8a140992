// SPDX-License-Identifier: MIT
#include "TnefReader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CodePages.h"
#include "Messages.h"

namespace {

constexpr std::uint32_t Signature = 0x223E9F78;
constexpr int MaxDepth = 8;
// More attachments than any mail program writes; a stream claiming more is damaged. With
// about 200 bytes kept for each until the stream's end, this also bounds the memory a stream
// of many tiny attachments takes.
constexpr std::size_t MaxAttachments = 10000;

constexpr std::uint8_t LevelAttachment = 2;
constexpr std::uint32_t AttAttachData = 0x0006800F;
constexpr std::uint32_t AttAttachTitle = 0x00018010;
constexpr std::uint32_t AttAttachRenddata = 0x00069002;
constexpr std::uint32_t AttAttachment = 0x00069005;
constexpr std::uint32_t AttOemCodepage = 0x00069007;

constexpr std::uint16_t PtString8 = 0x001E;
constexpr std::uint16_t PtUnicode = 0x001F;
constexpr std::uint16_t PtBinary = 0x0102;
constexpr std::uint16_t PtObject = 0x000D;
constexpr std::uint16_t MultiValued = 0x1000;

constexpr std::uint16_t PidAttachDataBinary = 0x3701;
constexpr std::uint16_t PidAttachFilename = 0x3704;
constexpr std::uint16_t PidAttachMethod = 0x3705;
constexpr std::uint16_t PidAttachLongFilename = 0x3707;
constexpr std::uint16_t PidAttachMimeTag = 0x370E;
constexpr std::uint32_t AttachEmbeddedMessage = 5;

// IID_IMessage, {00020307-0000-0000-C000-000000000046}, as it stands before an embedded
// message's TNEF stream in a data object.
constexpr std::string_view IidMessage{
    "\x07\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16};

std::uint32_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t U32(std::string_view b, std::size_t at) {
  return U16(b, at) | (U16(b, at + 2) << 16);
}

// A string property as it stands: Unicode, or ANSI to decode in the stream's code page.
struct TText {
  std::string_view Bytes;
  bool Unicode = false;
};

struct TAttachment {
  std::optional<std::string_view> Data;        // attAttachData
  std::optional<std::string_view> MapiData;    // PR_ATTACH_DATA_BIN
  std::optional<std::string_view> DataObject;  // PR_ATTACH_DATA_OBJ, after its IID
  bool ObjectIsMessage = false;
  std::uint32_t Method = 0;
  std::optional<std::string_view> Title;  // attAttachTitle, ANSI
  std::optional<TText> LongName;
  std::optional<TText> ShortName;
  std::optional<TText> MimeTag;
};

std::string Decode(const TText& text, std::uint32_t codePage) {
  return text.Unicode ? Utf16LeToUtf8(text.Bytes) : CodePageToUtf8(text.Bytes, codePage);
}

// Reads a bounded cursor over bytes: every read says whether it fitted.
class TCursor {
 public:
  explicit TCursor(std::string_view bytes) : FBytes(bytes) {}
  std::size_t Left() const { return FBytes.size() - FAt; }
  std::size_t At() const { return FAt; }
  bool Take(std::size_t count, std::string_view& out) {
    if (count > Left()) return false;
    out = FBytes.substr(FAt, count);
    FAt += count;
    return true;
  }
  bool Skip(std::size_t count) {
    std::string_view ignored;
    return Take(count, ignored);
  }
  bool U32(std::uint32_t& out) {
    std::string_view b;
    if (!Take(4, b)) return false;
    out = ::U32(b, 0);
    return true;
  }

 private:
  std::string_view FBytes;
  std::size_t FAt = 0;
};

// Size of a fixed-size MAPI value as TNEF writes it (padded to 4), 0 for variable ones.
std::size_t FixedSize(std::uint16_t type) {
  switch (type) {
    case 0x0002:  // PtShort
    case 0x0003:  // PtLong
    case 0x0004:  // PtFloat
    case 0x000A:  // PtError
    case 0x000B:  // PtBoolean
      return 4;
    case 0x0005:  // PtDouble
    case 0x0006:  // PtCurrency
    case 0x0007:  // PtAppTime
    case 0x0014:  // PtI8
    case 0x0040:  // PtSysTime
      return 8;
    case 0x0048:  // PtClsid
      return 16;
    default:
      return 0;
  }
}

bool IsVariable(std::uint16_t type) {
  return type == PtString8 || type == PtUnicode || type == PtBinary || type == PtObject;
}

// The MAPI properties of an attAttachment attribute, into attachment. false (with what was
// read kept) when the list runs past its attribute or holds a type it cannot size.
bool ReadAttachmentProperties(std::string_view bytes, TAttachment& attachment) {
  TCursor cursor(bytes);
  std::uint32_t count = 0;
  if (!cursor.U32(count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t tag = 0;
    if (!cursor.U32(tag)) return false;
    const auto baseType = static_cast<std::uint16_t>(tag & 0xFFFF & ~MultiValued);
    const bool multi = (tag & MultiValued) != 0;
    const auto id = static_cast<std::uint16_t>(tag >> 16);
    if (id >= 0x8000) {  // a named property: its GUID, then a number or a name
      std::uint32_t kind = 0;
      if (!cursor.Skip(16) || !cursor.U32(kind)) return false;
      std::uint32_t value = 0;
      if (!cursor.U32(value)) return false;
      if (kind == 1 && !cursor.Skip((static_cast<std::size_t>(value) + 3) & ~std::size_t{3}))
        return false;
    }
    std::uint32_t values = 1;
    if (multi || IsVariable(baseType)) {
      if (!cursor.U32(values)) return false;
    }
    const std::size_t fixed = FixedSize(baseType);
    if (fixed == 0 && !IsVariable(baseType)) return false;
    // Each value takes at least 4 bytes: a lying count ends at the attribute's end.
    if (values > cursor.Left() / 4 + 1) return false;
    for (std::uint32_t v = 0; v < values; ++v) {
      std::string_view value;
      if (fixed != 0) {
        if (!cursor.Take(fixed, value)) return false;
      } else {
        std::uint32_t length = 0;
        if (!cursor.U32(length) || !cursor.Take(length, value)) return false;
        if (!cursor.Skip((4 - length % 4) % 4)) return false;
      }
      if (multi || v != 0) continue;
      const bool text = baseType == PtString8 || baseType == PtUnicode;
      if (id == PidAttachMethod && fixed == 4) attachment.Method = U32(value, 0);
      if (id == PidAttachLongFilename && text)
        attachment.LongName = TText{value, baseType == PtUnicode};
      if (id == PidAttachFilename && text)
        attachment.ShortName = TText{value, baseType == PtUnicode};
      if (id == PidAttachMimeTag && text) attachment.MimeTag = TText{value, baseType == PtUnicode};
      if (id == PidAttachDataBinary && baseType == PtBinary) attachment.MapiData = value;
      if (id == PidAttachDataBinary && baseType == PtObject && value.size() >= 16) {
        attachment.ObjectIsMessage = value.substr(0, 16) == IidMessage;
        attachment.DataObject = value.substr(16);
      }
    }
  }
  return true;
}

class TReader {
 public:
  TReader(const TStoredAttachmentHandler& onAttachment, const TStoreNoteHandler& onNote)
      : FOnAttachment(onAttachment), FOnNote(onNote) {}

  void Read(std::string_view bytes, const std::string& where, std::uint32_t codePage, int depth) {
    // Follows what it is said of: "TNEF stream in attachment 2".
    const std::string in = where.empty() ? std::string() : Fill(_(" in attachment {1}"), {where});
    TCursor cursor(bytes);
    std::uint32_t signature = 0;
    if (!cursor.U32(signature) || signature != Signature || !cursor.Skip(2)) {
      FOnNote(Fill(_("not a TNEF stream{1}"), {in}));
      return;
    }
    std::vector<TAttachment> attachments;
    bool limitNoted = false;
    while (cursor.Left() > 0) {
      const std::size_t start = cursor.At();
      std::string_view head;
      if (!cursor.Take(9, head)) {
        FOnNote(Fill(_("TNEF stream{1} cut short in an attribute's header at offset {2}"),
                     {in, std::to_string(start)}));
        break;
      }
      const auto level = static_cast<std::uint8_t>(head[0]);
      const std::uint32_t id = U32(head, 1);
      const std::uint32_t length = U32(head, 5);
      std::string_view data;
      std::string_view checksum;
      if (!cursor.Take(length, data) || !cursor.Take(2, checksum)) {
        FOnNote(Fill(_("TNEF attribute{1} at offset {2} claims {3} bytes, more than the stream "
                       "holds"),
                     {in, std::to_string(start), std::to_string(length)}));
        break;
      }
      std::uint32_t sum = 0;
      for (char c : data) sum += static_cast<unsigned char>(c);
      if ((sum & 0xFFFF) != U16(checksum, 0))
        FOnNote(Fill(_("TNEF attribute{1} at offset {2} has a wrong checksum"),
                     {in, std::to_string(start)}));
      if (id == AttOemCodepage && data.size() >= 4) {
        codePage = U32(data, 0);
        continue;
      }
      if (level != LevelAttachment) continue;
      if (id == AttAttachRenddata || attachments.empty()) {
        if (attachments.size() >= MaxAttachments) {
          if (!limitNoted)
            FOnNote(Fill(_("TNEF stream{1} has more than {2} attachments; the rest are left out"),
                         {in, std::to_string(MaxAttachments)}));
          limitNoted = true;
          continue;
        }
        attachments.emplace_back();
      }
      if (limitNoted) continue;
      TAttachment& attachment = attachments.back();
      if (id == AttAttachData) attachment.Data = data;
      if (id == AttAttachTitle) attachment.Title = data;
      if (id == AttAttachment && !ReadAttachmentProperties(data, attachment))
        FOnNote(Fill(_("TNEF attachment {1} has MAPI properties that cannot be read whole"),
                     {Position(where, attachments.size())}));
    }
    for (std::size_t i = 0; i < attachments.size(); ++i)
      Deliver(attachments[i], Position(where, i + 1), codePage, depth);
  }

 private:
  static std::string Position(const std::string& where, std::size_t index) {
    return where.empty() ? std::to_string(index) : where + "/" + std::to_string(index);
  }

  void Deliver(const TAttachment& attachment, const std::string& where, std::uint32_t codePage,
               int depth) {
    if (attachment.DataObject &&
        (attachment.ObjectIsMessage || attachment.Method == AttachEmbeddedMessage)) {
      if (depth + 1 >= MaxDepth) {
        FOnNote(Fill(_("TNEF attachment {1} is a message nested deeper than {2} levels; left out"),
                     {where, std::to_string(MaxDepth)}));
        return;
      }
      Read(*attachment.DataObject, where, codePage, depth + 1);
      return;
    }
    TStoredAttachment stored;
    if (attachment.LongName) stored.Name = Decode(*attachment.LongName, codePage);
    if (stored.Name.empty() && attachment.Title)
      stored.Name = CodePageToUtf8(*attachment.Title, codePage);
    if (stored.Name.empty() && attachment.ShortName)
      stored.Name = Decode(*attachment.ShortName, codePage);
    if (attachment.MimeTag) stored.MediaType = Decode(*attachment.MimeTag, codePage);
    if (attachment.Data)
      stored.Data = *attachment.Data;
    else if (attachment.MapiData)
      stored.Data = *attachment.MapiData;
    else if (attachment.DataObject)
      stored.Data = *attachment.DataObject;
    else
      return;  // an attachment without data (a link, an OLE object drawn only)
    stored.Where = where;
    FOnAttachment(stored);
  }

  const TStoredAttachmentHandler& FOnAttachment;
  const TStoreNoteHandler& FOnNote;
};

}  // namespace

void ReadTnef(std::string_view bytes, const TStoredAttachmentHandler& onAttachment,
              const TStoreNoteHandler& onNote) {
  // Without an OEM code page, ANSI text is Windows' Western one.
  TReader(onAttachment, onNote).Read(bytes, std::string(), 1252, 0);
}

bool LooksLikeTnef(std::string_view firstBytes) {
  return firstBytes.size() >= 4 && U32(firstBytes, 0) == Signature;
}
