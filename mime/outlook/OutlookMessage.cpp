// SPDX-License-Identifier: MIT
#include "OutlookMessage.h"

#include <libolecf.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BfioMemory.h"
#include "CodePages.h"
#include "Messages.h"

namespace {

constexpr int MaxDepth = 8;
// More attachments than a message holds in practice; a directory claiming more is damaged.
constexpr std::size_t MaxAttachments = 10000;

constexpr std::string_view OleSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};
constexpr std::string_view PropertiesStream = "__properties_version1.0";
constexpr std::string_view AttachPrefix = "__attach_version1.0_#";
constexpr std::string_view EmbeddedMessage = "__substg1.0_3701000D";
constexpr std::string_view AttachData = "__substg1.0_37010102";
constexpr std::uint32_t TagMessageCodePage = 0x3FFD0003;
constexpr std::uint32_t TagInternetCodePage = 0x3FDE0003;

std::uint32_t U32(std::string_view b, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return value;
}

// libolecf's and libbfio's objects, freed with their owners.
struct TOleError {
  libolecf_error_t* Value = nullptr;
  ~TOleError() { libolecf_error_free(&Value); }
};

class TItem {
 public:
  TItem() = default;
  explicit TItem(libolecf_item_t* item) : FItem(item) {}
  TItem(TItem&& other) noexcept : FItem(std::exchange(other.FItem, nullptr)) {}
  TItem& operator=(TItem&& other) noexcept {
    std::swap(FItem, other.FItem);
    return *this;
  }
  ~TItem() {
    if (FItem != nullptr) libolecf_item_free(&FItem, nullptr);
  }
  libolecf_item_t* Get() const { return FItem; }
  explicit operator bool() const { return FItem != nullptr; }

  // The sub-item of that name, or none.
  TItem Child(std::string_view name) const {
    libolecf_item_t* child = nullptr;
    TOleError error;
    if (libolecf_item_get_sub_item_by_utf8_name(FItem,
                                                reinterpret_cast<const uint8_t*>(name.data()),
                                                name.size(), &child, &error.Value) != 1)
      return TItem();
    return TItem(child);
  }

  std::string Name() const {
    size_t size = 0;
    TOleError error;
    if (libolecf_item_get_utf8_name_size(FItem, &size, &error.Value) != 1 || size == 0 ||
        size > 1024)
      return std::string();
    std::string name(size, '\0');
    if (libolecf_item_get_utf8_name(FItem, reinterpret_cast<uint8_t*>(name.data()), size,
                                    &error.Value) != 1)
      return std::string();
    name.resize(name.find('\0') == std::string::npos ? size : name.find('\0'));
    return name;
  }

  bool IsStorage() const {
    uint8_t type = 0;
    TOleError error;
    return libolecf_item_get_type(FItem, &type, &error.Value) == 1 &&
           type == LIBOLECF_ITEM_TYPE_STORAGE;
  }

 private:
  libolecf_item_t* FItem = nullptr;
};

// The whole of a stream, nullopt when it cannot be read or claims more than limit bytes.
std::optional<std::string> ReadStream(const TItem& stream, std::size_t limit) {
  uint32_t size = 0;
  TOleError error;
  if (libolecf_item_get_size(stream.Get(), &size, &error.Value) != 1 || size > limit)
    return std::nullopt;
  std::string bytes(size, '\0');
  if (size == 0) return bytes;
  const ssize_t read = libolecf_stream_read_buffer_at_offset(
      stream.Get(), reinterpret_cast<uint8_t*>(bytes.data()), size, 0, &error.Value);
  if (read != static_cast<ssize_t>(size)) return std::nullopt;
  return bytes;
}

class TMessageReader {
 public:
  TMessageReader(std::size_t fileSize, const TStoredAttachmentHandler& onAttachment,
                 const TStoreNoteHandler& onNote)
      : FFileSize(fileSize), FOnAttachment(onAttachment), FOnNote(onNote) {}

  // A message's storage: the root, or an embedded message's. headerSize is that of its
  // property stream's header (32 at the root, 24 inside).
  void ReadMessage(const TItem& message, std::size_t headerSize, const std::string& where,
                   std::uint32_t codePage, int depth) {
    codePage = MessageCodePage(message, headerSize).value_or(codePage);
    int count = 0;
    TOleError error;
    if (libolecf_item_get_number_of_sub_items(message.Get(), &count, &error.Value) != 1) {
      FOnNote(Fill(_("{1}'s storage cannot be read"), {In(where)}));
      return;
    }
    // The attachments by their number: the directory's order is that of its tree.
    std::vector<std::pair<std::uint32_t, int>> attachments;
    for (int i = 0; i < count; ++i) {
      libolecf_item_t* raw = nullptr;
      if (libolecf_item_get_sub_item(message.Get(), i, &raw, &error.Value) != 1) {
        FOnNote(Fill(_("{1} has a directory entry that cannot be read"), {In(where)}));
        continue;
      }
      const TItem child(raw);
      const std::string name = child.Name();
      if (name.size() != AttachPrefix.size() + 8 ||
          name.compare(0, AttachPrefix.size(), AttachPrefix) != 0)
        continue;
      const std::string number = name.substr(AttachPrefix.size());
      if (number.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) continue;
      if (attachments.size() >= MaxAttachments) {
        FOnNote(Fill(_("{1} has more than {2} attachments; the rest are left out"),
                     {In(where), std::to_string(MaxAttachments)}));
        break;
      }
      attachments.emplace_back(static_cast<std::uint32_t>(std::stoul(number, nullptr, 16)), i);
    }
    std::sort(attachments.begin(), attachments.end());
    for (std::size_t k = 0; k < attachments.size(); ++k) {
      const std::string position =
          (where.empty() ? std::string() : where + "/") + std::to_string(k + 1);
      libolecf_item_t* raw = nullptr;
      if (libolecf_item_get_sub_item(message.Get(), attachments[k].second, &raw, &error.Value) !=
          1) {
        FOnNote(Fill(_("attachment {1} cannot be read"), {position}));
        continue;
      }
      ReadAttachment(TItem(raw), position, codePage, depth);
    }
  }

  static std::string In(const std::string& where) {
    return where.empty() ? std::string(_("the message"))
                         : Fill(_("the message in attachment {1}"), {where});
  }

  // The code page a message's property stream declares, if any.
  std::optional<std::uint32_t> MessageCodePage(const TItem& message, std::size_t headerSize) {
    const TItem stream = message.Child(PropertiesStream);
    if (!stream) return std::nullopt;
    const auto bytes = ReadStream(stream, FFileSize);
    if (!bytes || bytes->size() < headerSize) return std::nullopt;
    std::optional<std::uint32_t> message_, internet;
    for (std::size_t at = headerSize; at + 16 <= bytes->size(); at += 16) {
      const std::uint32_t tag = U32(*bytes, at);
      if (tag == TagMessageCodePage) message_ = U32(*bytes, at + 8);
      if (tag == TagInternetCodePage) internet = U32(*bytes, at + 8);
    }
    return message_ ? message_ : internet;
  }

  // A string property of a storage, as UTF-8: the Unicode stream, else the ANSI one.
  std::optional<std::string> Text(const TItem& storage, std::string_view id,
                                  std::uint32_t codePage) {
    const std::string base = "__substg1.0_" + std::string(id);
    if (const TItem unicode = storage.Child(base + "001F"))
      if (const auto bytes = ReadStream(unicode, FFileSize)) return Utf16LeToUtf8(*bytes);
    if (const TItem ansi = storage.Child(base + "001E"))
      if (const auto bytes = ReadStream(ansi, FFileSize)) return CodePageToUtf8(*bytes, codePage);
    return std::nullopt;
  }

 private:
  void ReadAttachment(const TItem& attachment, const std::string& where, std::uint32_t codePage,
                      int depth) {
    if (const TItem embedded = attachment.Child(EmbeddedMessage);
        embedded && embedded.IsStorage()) {
      if (depth + 1 >= MaxDepth) {
        FOnNote(Fill(_("attachment {1} is a message nested deeper than {2} levels; left out"),
                     {where, std::to_string(MaxDepth)}));
        return;
      }
      ReadMessage(embedded, 24, where, codePage, depth + 1);
      return;
    }
    const TItem dataStream = attachment.Child(AttachData);
    if (!dataStream) return;  // by reference, or an OLE object: no file of its own
    const auto data = ReadStream(dataStream, FFileSize);
    if (!data) {
      FOnNote(Fill(_("attachment {1}'s data cannot be read"), {where}));
      return;
    }
    TStoredAttachment stored;
    stored.Name = Text(attachment, "3707", codePage).value_or(std::string());
    if (stored.Name.empty())
      stored.Name = Text(attachment, "3704", codePage).value_or(std::string());
    stored.MediaType = Text(attachment, "370E", codePage).value_or(std::string());
    stored.Data = *data;
    stored.Where = where;
    FOnAttachment(stored);
  }

  std::size_t FFileSize;
  const TStoredAttachmentHandler& FOnAttachment;
  const TStoreNoteHandler& FOnNote;
};

// An OLE2 compound file opened over bytes in memory.
class TCompoundFile {
 public:
  explicit TCompoundFile(std::string_view bytes) : FHandle(NewMemoryBfioHandle(bytes)) {
    TOleError error;
    if (FHandle == nullptr || libolecf_file_initialize(&FFile, &error.Value) != 1) return;
    FOpen =
        libolecf_file_open_file_io_handle(FFile, FHandle, LIBOLECF_OPEN_READ, &error.Value) == 1;
  }
  ~TCompoundFile() {
    if (FFile != nullptr) {
      if (FOpen) libolecf_file_close(FFile, nullptr);
      libolecf_file_free(&FFile, nullptr);
    }
    if (FHandle != nullptr) libbfio_handle_free(&FHandle, nullptr);
  }
  TCompoundFile(const TCompoundFile&) = delete;
  TCompoundFile& operator=(const TCompoundFile&) = delete;

  // The root storage, or none when the file could not be opened.
  TItem Root() const {
    if (!FOpen) return TItem();
    libolecf_item_t* root = nullptr;
    TOleError error;
    if (libolecf_file_get_root_item(FFile, &root, &error.Value) != 1) return TItem();
    return TItem(root);
  }

 private:
  libbfio_handle_t* FHandle = nullptr;
  libolecf_file_t* FFile = nullptr;
  bool FOpen = false;
};

// Why the compound file's header cannot be right for a file of its size, or empty. libolecf
// follows the sector counts of the header as given: one claiming 2^32 sectors of a table in
// a file of a few sectors keeps it busy for seconds.
std::string HeaderFault(std::string_view bytes) {
  if (bytes.size() < 512) return _("an OLE2 compound file cut short in its header");
  const std::uint32_t shift = U32(bytes, 0x1E) & 0xFFFF;
  if (shift != 9 && shift != 12) {
    return _("an OLE2 compound file that has a sector size that is not 512 or 4096");
  }
  const std::size_t sectors = bytes.size() >> shift;
  for (const std::size_t at : {std::size_t{0x2C}, std::size_t{0x40}, std::size_t{0x48}})
    if (U32(bytes, at) > sectors) {
      return _("an OLE2 compound file that claims more sectors than the file holds");
    }
  return std::string();
}

bool HoldsMessage(const TItem& root) {
  if (root.Child(PropertiesStream)) return true;
  int count = 0;
  TOleError error;
  if (libolecf_item_get_number_of_sub_items(root.Get(), &count, &error.Value) != 1) return false;
  for (int i = 0; i < count; ++i) {
    libolecf_item_t* raw = nullptr;
    if (libolecf_item_get_sub_item(root.Get(), i, &raw, &error.Value) != 1) continue;
    if (TItem(raw).Name().starts_with("__substg1.0_")) return true;
  }
  return false;
}

}  // namespace

void ReadOutlookMessage(std::string_view bytes, const TStoredAttachmentHandler& onAttachment,
                        const TStoreNoteHandler& onNote) {
  if (!LooksLikeOutlookMessage(bytes)) {
    onNote(_("not an OLE2 compound file"));
    return;
  }
  if (const std::string fault = HeaderFault(bytes); !fault.empty()) {
    onNote(fault);
    return;
  }
  const TCompoundFile file(bytes);
  const TItem root = file.Root();
  if (!root) {
    onNote(_("an OLE2 compound file that cannot be read"));
    return;
  }
  if (!HoldsMessage(root)) {
    onNote(_("an OLE2 compound file that holds no Outlook message"));
    return;
  }
  TMessageReader(bytes.size(), onAttachment, onNote).ReadMessage(root, 32, std::string(), 1252, 0);
}

std::string ReadOutlookMessageHeader(std::string_view bytes) {
  if (!LooksLikeOutlookMessage(bytes) || !HeaderFault(bytes).empty()) return std::string();
  const TCompoundFile file(bytes);
  const TItem root = file.Root();
  if (!root || !HoldsMessage(root)) return std::string();
  const TStoredAttachmentHandler none = [](const TStoredAttachment&) {};
  const TStoreNoteHandler quiet = [](const std::string&) {};
  TMessageReader reader(bytes.size(), none, quiet);
  const std::uint32_t codePage = reader.MessageCodePage(root, 32).value_or(1252);
  // PR_TRANSPORT_MESSAGE_HEADERS: the header the message came with.
  return reader.Text(root, "007D", codePage).value_or(std::string());
}

bool LooksLikeOutlookMessage(std::string_view firstBytes) {
  return firstBytes.substr(0, OleSignature.size()) == OleSignature;
}

bool IsOutlookMessage(std::string_view bytes) {
  if (!LooksLikeOutlookMessage(bytes) || !HeaderFault(bytes).empty()) return false;
  const TCompoundFile file(bytes);
  const TItem root = file.Root();
  return root && HoldsMessage(root);
}
