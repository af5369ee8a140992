// SPDX-License-Identifier: MIT
#include "PstStore.h"

#include <libpff.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "BfioMemory.h"
#include "CodePages.h"
#include "Messages.h"

namespace {

constexpr std::size_t MaxFolderDepth = 64;
constexpr int MaxMessageDepth = 8;
// A folder whose table lists this many unreadable items in a row is damaged past reading:
// the rest of it is one note, not one each.
constexpr int MaxFailuresInARow = 100;
constexpr std::string_view Signature = "!BDN";

constexpr std::uint32_t PidAttachFilename = 0x3704;
constexpr std::uint32_t PidAttachLongFilename = 0x3707;
constexpr std::uint32_t PidAttachMimeTag = 0x370E;
constexpr std::uint32_t PidMessageCodePage = 0x3FFD;
constexpr std::uint32_t PidInternetCodePage = 0x3FDE;
constexpr std::uint32_t PtLong = 0x0003;
constexpr std::uint32_t PtString8 = 0x001E;
constexpr std::uint32_t PtUnicode = 0x001F;

struct TError {
  libpff_error_t* Value = nullptr;
  ~TError() { libpff_error_free(&Value); }
};

// A libpff item, freed with its owner.
class TItem {
 public:
  TItem() = default;
  explicit TItem(libpff_item_t* item) : FItem(item) {}
  TItem(TItem&& other) noexcept : FItem(std::exchange(other.FItem, nullptr)) {}
  TItem& operator=(TItem&& other) noexcept {
    std::swap(FItem, other.FItem);
    return *this;
  }
  ~TItem() {
    if (FItem != nullptr) libpff_item_free(&FItem, nullptr);
  }
  libpff_item_t* Get() const { return FItem; }
  explicit operator bool() const { return FItem != nullptr; }

 private:
  libpff_item_t* FItem = nullptr;
};

// The raw value of a property of an item's first record set, with its MAPI type.
std::optional<std::pair<std::uint32_t, std::string>> Property(const TItem& item, std::uint32_t id,
                                                              std::size_t limit) {
  libpff_record_set_t* set = nullptr;
  TError error;
  if (libpff_item_get_record_set_by_index(item.Get(), 0, &set, &error.Value) != 1)
    return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::string>> result;
  libpff_record_entry_t* entry = nullptr;
  if (libpff_record_set_get_entry_by_type(
          set, id, 0, &entry, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, &error.Value) == 1) {
    std::uint32_t type = 0;
    std::size_t size = 0;
    if (libpff_record_entry_get_value_type(entry, &type, &error.Value) == 1 &&
        libpff_record_entry_get_data_size(entry, &size, &error.Value) == 1 && size <= limit) {
      std::string data(size, '\0');
      if (size == 0 ||
          libpff_record_entry_get_data(entry, reinterpret_cast<std::uint8_t*>(data.data()), size,
                                       &error.Value) == 1)
        result.emplace(type, std::move(data));
    }
    libpff_record_entry_free(&entry, nullptr);
  }
  libpff_record_set_free(&set, nullptr);
  return result;
}

std::optional<std::string> Text(const TItem& item, std::uint32_t id, std::uint32_t codePage,
                                std::size_t limit) {
  const auto value = Property(item, id, limit);
  if (!value) return std::nullopt;
  if (value->first == PtUnicode) return Utf16LeToUtf8(value->second);
  if (value->first == PtString8) return CodePageToUtf8(value->second, codePage);
  return std::nullopt;
}

std::optional<std::uint32_t> Long(const TItem& item, std::uint32_t id) {
  const auto value = Property(item, id, 8);
  if (!value || value->first != PtLong || value->second.size() < 4) return std::nullopt;
  std::uint32_t result = 0;
  for (int i = 3; i >= 0; --i)
    result = (result << 8) | static_cast<unsigned char>(value->second[static_cast<std::size_t>(i)]);
  return result;
}

std::uint32_t CodePageOf(const TItem& message, std::uint32_t inherited) {
  if (const auto page = Long(message, PidMessageCodePage)) return *page;
  if (const auto page = Long(message, PidInternetCodePage)) return *page;
  return inherited;
}

// A folder's path for notes; the root's is "/".
std::string Shown(const std::string& path) { return path.empty() ? std::string("/") : path; }

std::string FolderName(const TItem& folder) {
  std::size_t size = 0;
  TError error;
  if (libpff_folder_get_utf8_name_size(folder.Get(), &size, &error.Value) != 1 || size == 0 ||
      size > 65536)
    return std::string();
  std::string name(size, '\0');
  if (libpff_folder_get_utf8_name(folder.Get(), reinterpret_cast<std::uint8_t*>(name.data()), size,
                                  &error.Value) != 1)
    return std::string();
  name.resize(name.find('\0') == std::string::npos ? size : name.find('\0'));
  return name;
}

}  // namespace

struct TPstStore::TImpl {
  libbfio_handle_t* Handle = nullptr;
  libpff_file_t* File = nullptr;
  bool IsOpen = false;
  std::uint64_t Size = 0;
  std::uint32_t AnsiCodePage = 1252;

  // A folder being walked: its messages first, then its sub-folders.
  struct TFrame {
    TItem Folder;
    std::string Path;
    int Messages = 0;
    int NextMessage = 0;
    int Folders = 0;
    int NextFolder = 0;
    int FailuresInARow = 0;
  };
  std::vector<TFrame> Stack;
  bool Started = false;
  int Orphans = -1;
  int NextOrphan = 0;

  ~TImpl() {
    Stack.clear();
    if (File != nullptr) {
      if (IsOpen) libpff_file_close(File, nullptr);
      libpff_file_free(&File, nullptr);
    }
    if (Handle != nullptr) libbfio_handle_free(&Handle, nullptr);
  }

  void Push(TItem folder, std::string path, const TStoreNoteHandler& onNote) {
    TFrame frame;
    TError error;
    if (libpff_folder_get_number_of_sub_messages(folder.Get(), &frame.Messages, &error.Value) !=
        1) {
      onNote(Fill(_("folder {1}'s messages cannot be read"), {Shown(path)}));
      frame.Messages = 0;
    }
    if (libpff_folder_get_number_of_sub_folders(folder.Get(), &frame.Folders, &error.Value) != 1) {
      onNote(Fill(_("folder {1}'s sub-folders cannot be read"), {Shown(path)}));
      frame.Folders = 0;
    }
    frame.Folder = std::move(folder);
    frame.Path = std::move(path);
    Stack.push_back(std::move(frame));
  }
};

struct TPstMessage::TImpl {
  TItem Message;
  std::string Label;
  std::uint64_t StoreSize = 0;
  std::uint32_t AnsiCodePage = 1252;

  void Read(const TItem& message, const std::string& where, std::uint32_t codePage, int depth,
            const TStoredAttachmentHandler& onAttachment, const TStoreNoteHandler& onNote) const {
    codePage = CodePageOf(message, codePage);
    int count = 0;
    TError error;
    // 0 (none) or -1 (a damaged attachment table) leave count at 0.
    if (libpff_message_get_number_of_attachments(message.Get(), &count, &error.Value) == -1) {
      onNote(where.empty()
                 ? Fill(_("{1}: the attachments cannot be read"), {Label})
                 : Fill(_("{1} attachment {2}: the attachments cannot be read"), {Label, where}));
      return;
    }
    for (int i = 0; i < count; ++i) {
      const std::string position =
          (where.empty() ? std::string() : where + "/") + std::to_string(i + 1);
      libpff_item_t* raw = nullptr;
      if (libpff_message_get_attachment(message.Get(), i, &raw, &error.Value) != 1) {
        onNote(Fill(_("{1} attachment {2} cannot be read"), {Label, position}));
        continue;
      }
      const TItem attachment(raw);
      int type = 0;
      if (libpff_attachment_get_type(attachment.Get(), &type, &error.Value) != 1) {
        onNote(Fill(_("{1} attachment {2} cannot be read"), {Label, position}));
        continue;
      }
      if (type == LIBPFF_ATTACHMENT_TYPE_ITEM) {
        if (depth + 1 >= MaxMessageDepth) {
          onNote(Fill(_("{1} attachment {2} is a message nested deeper than {3} levels; left out"),
                      {Label, position, std::to_string(MaxMessageDepth)}));
          continue;
        }
        libpff_item_t* inner = nullptr;
        if (libpff_attachment_get_item(attachment.Get(), &inner, &error.Value) != 1) {
          onNote(Fill(_("{1} attachment {2}, an attached message, cannot be read"),
                      {Label, position}));
          continue;
        }
        Read(TItem(inner), position, codePage, depth + 1, onAttachment, onNote);
        continue;
      }
      if (type != LIBPFF_ATTACHMENT_TYPE_DATA) continue;  // by reference: no bytes here
      size64_t size = 0;
      if (libpff_attachment_get_data_size(attachment.Get(), &size, &error.Value) != 1) {
        size = 0;  // an attachment without data
      }
      if (size > StoreSize) {
        onNote(Fill(_("{1} attachment {2} claims {3} bytes, more than the store holds"),
                    {Label, position, std::to_string(size)}));
        continue;
      }
      std::string data(static_cast<std::size_t>(size), '\0');
      if (size > 0) {
        if (libpff_attachment_data_seek_offset(attachment.Get(), 0, SEEK_SET, &error.Value) != 0 ||
            libpff_attachment_data_read_buffer(
                attachment.Get(), reinterpret_cast<std::uint8_t*>(data.data()), data.size(),
                &error.Value) != static_cast<ssize_t>(data.size())) {
          onNote(Fill(_("{1} attachment {2}'s data cannot be read"), {Label, position}));
          continue;
        }
      }
      const std::size_t limit = static_cast<std::size_t>(StoreSize);
      TStoredAttachment stored;
      stored.Name =
          Text(attachment, PidAttachLongFilename, codePage, limit).value_or(std::string());
      if (stored.Name.empty())
        stored.Name = Text(attachment, PidAttachFilename, codePage, limit).value_or(std::string());
      stored.MediaType =
          Text(attachment, PidAttachMimeTag, codePage, limit).value_or(std::string());
      stored.Data = data;
      stored.Where = position;
      onAttachment(stored);
    }
  }
};

TPstStore::TPstStore(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}
TPstStore::~TPstStore() = default;

namespace {

std::string ErrorText(libpff_error_t* error) {
  char text[512] = "";
  if (error != nullptr) libpff_error_sprint(error, text, sizeof text);
  return text;
}

}  // namespace

namespace {

// libpff decodes folder names of an ANSI store in its file's code page; one it does not know
// leaves its default, 1252.
std::uint32_t SetAnsiCodePage(libpff_file_t* file, std::uint32_t codePage) {
  TError error;
  if (libpff_file_set_ascii_codepage(file, static_cast<int>(codePage), &error.Value) == 1)
    return codePage;
  return 1252;
}

}  // namespace

std::unique_ptr<TPstStore> TPstStore::Open(const std::string& path, std::string& error,
                                           std::uint32_t ansiCodePage) {
  auto impl = std::make_unique<TImpl>();
  TError failure;
  if (libpff_file_initialize(&impl->File, &failure.Value) != 1) {
    error = _("out of memory");
    return nullptr;
  }
  impl->AnsiCodePage = SetAnsiCodePage(impl->File, ansiCodePage);
  if (libpff_file_open(impl->File, path.c_str(), LIBPFF_OPEN_READ, &failure.Value) != 1) {
    error = Fill(_("not a readable Outlook store: {1}"), {ErrorText(failure.Value)});
    return nullptr;
  }
  impl->IsOpen = true;
  size64_t size = 0;
  if (libpff_file_get_size(impl->File, &size, &failure.Value) == 1) impl->Size = size;
  return std::unique_ptr<TPstStore>(new TPstStore(std::move(impl)));
}

std::unique_ptr<TPstStore> TPstStore::OpenBytes(std::string_view bytes, std::string& error,
                                                std::uint32_t ansiCodePage) {
  auto impl = std::make_unique<TImpl>();
  impl->Handle = NewMemoryBfioHandle(bytes);
  TError failure;
  if (impl->Handle == nullptr || libpff_file_initialize(&impl->File, &failure.Value) != 1) {
    error = _("out of memory");
    return nullptr;
  }
  impl->AnsiCodePage = SetAnsiCodePage(impl->File, ansiCodePage);
  if (libpff_file_open_file_io_handle(impl->File, impl->Handle, LIBPFF_OPEN_READ, &failure.Value) !=
      1) {
    error = Fill(_("not a readable Outlook store: {1}"), {ErrorText(failure.Value)});
    return nullptr;
  }
  impl->IsOpen = true;
  impl->Size = bytes.size();
  return std::unique_ptr<TPstStore>(new TPstStore(std::move(impl)));
}

std::unique_ptr<TPstMessage> TPstStore::Next(const TStoreNoteHandler& onNote) {
  TImpl& s = *FImpl;
  TError error;
  if (!s.Started) {
    s.Started = true;
    libpff_item_t* root = nullptr;
    if (libpff_file_get_root_folder(s.File, &root, &error.Value) == 1)
      s.Push(TItem(root), std::string(), onNote);
    else
      onNote(_("the store's root folder cannot be read"));
  }
  while (!s.Stack.empty()) {
    TImpl::TFrame& frame = s.Stack.back();
    if (frame.NextMessage < frame.Messages) {
      const int index = frame.NextMessage++;
      const std::string label = ":" + (frame.Path.empty() ? std::string("/") : frame.Path) + "#" +
                                std::to_string(index + 1);
      libpff_item_t* raw = nullptr;
      if (libpff_folder_get_sub_message(frame.Folder.Get(), index, &raw, &error.Value) != 1) {
        onNote(Fill(_("{1} cannot be read"), {label}));
        if (++frame.FailuresInARow >= MaxFailuresInARow && frame.NextMessage < frame.Messages) {
          onNote(Fill(_("folder {1}: {2} messages in a row cannot be read; its other {3} are left "
                        "out"),
                      {Shown(frame.Path), std::to_string(MaxFailuresInARow),
                       std::to_string(frame.Messages - frame.NextMessage)}));
          frame.NextMessage = frame.Messages;
        }
        continue;
      }
      frame.FailuresInARow = 0;
      auto impl = std::make_unique<TPstMessage::TImpl>();
      impl->Message = TItem(raw);
      impl->Label = label;
      impl->StoreSize = s.Size;
      impl->AnsiCodePage = s.AnsiCodePage;
      return std::make_unique<TPstMessage>(std::move(impl));
    }
    if (frame.NextFolder < frame.Folders) {
      const int index = frame.NextFolder++;
      libpff_item_t* raw = nullptr;
      if (libpff_folder_get_sub_folder(frame.Folder.Get(), index, &raw, &error.Value) != 1) {
        onNote(Fill(_("folder {1} of {2} cannot be read"),
                    {std::to_string(index + 1), Shown(frame.Path)}));
        if (++frame.FailuresInARow >= MaxFailuresInARow && frame.NextFolder < frame.Folders) {
          onNote(Fill(_("folder {1}: {2} sub-folders in a row cannot be read; its other {3} are "
                        "left out"),
                      {Shown(frame.Path), std::to_string(MaxFailuresInARow),
                       std::to_string(frame.Folders - frame.NextFolder)}));
          frame.NextFolder = frame.Folders;
        }
        continue;
      }
      frame.FailuresInARow = 0;
      TItem folder(raw);
      std::string path = frame.Path + "/" + FolderName(folder);
      if (s.Stack.size() >= MaxFolderDepth) {
        onNote(Fill(_("folder {1} lies deeper than {2} levels; left out"),
                    {path, std::to_string(MaxFolderDepth)}));
        continue;
      }
      s.Push(std::move(folder), std::move(path), onNote);
      continue;
    }
    s.Stack.pop_back();
  }
  if (s.Orphans < 0) {
    s.Orphans = 0;
    if (libpff_file_get_number_of_orphan_items(s.File, &s.Orphans, &error.Value) != 1)
      s.Orphans = 0;
  }
  while (s.NextOrphan < s.Orphans) {
    const int index = s.NextOrphan++;
    libpff_item_t* raw = nullptr;
    if (libpff_file_get_orphan_item_by_index(s.File, index, &raw, &error.Value) != 1) continue;
    TItem item(raw);
    std::uint8_t type = 0;
    if (libpff_item_get_type(item.Get(), &type, &error.Value) != 1 ||
        type == LIBPFF_ITEM_TYPE_FOLDER || type == LIBPFF_ITEM_TYPE_UNDEFINED)
      continue;
    auto impl = std::make_unique<TPstMessage::TImpl>();
    impl->Message = std::move(item);
    impl->Label = ":/?orphans#" + std::to_string(index + 1);
    impl->StoreSize = s.Size;
    impl->AnsiCodePage = s.AnsiCodePage;
    return std::make_unique<TPstMessage>(std::move(impl));
  }
  return nullptr;
}

TPstMessage::TPstMessage(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}
TPstMessage::~TPstMessage() = default;

const std::string& TPstMessage::Label() const { return FImpl->Label; }

std::string TPstMessage::Header() const {
  std::size_t size = 0;
  TError error;
  // Headers beyond 1 MiB are not what a message came with.
  if (libpff_message_get_utf8_transport_headers_size(FImpl->Message.Get(), &size, &error.Value) !=
          1 ||
      size == 0 || size > (std::size_t{1} << 20))
    return std::string();
  std::string header(size, '\0');
  if (libpff_message_get_utf8_transport_headers(FImpl->Message.Get(),
                                                reinterpret_cast<std::uint8_t*>(header.data()),
                                                size, &error.Value) != 1)
    return std::string();
  header.resize(header.find('\0') == std::string::npos ? size : header.find('\0'));
  return header;
}

std::optional<std::uint32_t> TPstMessage::Identifier() const {
  std::uint32_t identifier = 0;
  TError error;
  if (libpff_item_get_identifier(FImpl->Message.Get(), &identifier, &error.Value) != 1) {
    return std::nullopt;
  }
  return identifier;
}

void TPstMessage::ReadAttachments(const TStoredAttachmentHandler& onAttachment,
                                  const TStoreNoteHandler& onNote) const {
  FImpl->Read(FImpl->Message, std::string(), FImpl->AnsiCodePage, 0, onAttachment, onNote);
}

bool LooksLikePst(std::string_view firstBytes) { return firstBytes.substr(0, 4) == Signature; }
