// SPDX-License-Identifier: MIT
#include "DbxFile.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Messages.h"

namespace {

// The layout, as the public descriptions of the format give it.
constexpr std::string_view MessageSignature{"\xCF\xAD\x12\xFE\xC5\xFD\x74\x6F\x66\xE3\xD1\x11", 12};
constexpr std::string_view FolderListSignature{"\xCF\xAD\x12\xFE\xC6\xFD\x74\x6F\x66\xE3\xD1\x11",
                                               12};
constexpr std::uint32_t HeaderSize = 0x24BC;
constexpr std::uint32_t HeaderCountAt = 0xC4;     // messages in the tree
constexpr std::uint32_t HeaderTreeRootAt = 0xE4;  // the tree's root node

// A tree node: its own offset, unused, the child before its first entry, its parent, its id,
// the number of its entries, unused, the values under that first child; then the entries of
// three words each: a value (a message info's offset), the child after it, the values there.
constexpr std::uint32_t NodeHeaderSize = 0x18;
constexpr std::uint32_t NodeEntrySize = 12;
constexpr std::uint32_t NodeMaxEntries = 0x33;  // what a node's 0x27C bytes hold

// A message info: its own offset, the length of its body, the object's length (2 bytes), the
// number of entries in its index (1 byte), a change count (1 byte); then the index, four bytes
// an entry (the entry's number in the low 7 bits of the first byte, a flag in the high bit
// saying the next 3 bytes are the value itself rather than its offset in the data that
// follows the index).
constexpr std::uint32_t InfoHeaderSize = 12;
constexpr std::uint32_t InfoMessagePointer = 0x04;

// A block of message text: its own offset, the size of its body, the length of the text in
// it, the next block (0 for the last); then the body.
constexpr std::uint32_t BlockHeaderSize = 16;

std::uint32_t Word(std::string_view file, std::uint64_t at) {
  unsigned char bytes[4];
  std::memcpy(bytes, file.data() + at, 4);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string Hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

}  // namespace

bool LooksLikeDbx(std::string_view firstBytes) { return firstBytes.starts_with(MessageSignature); }

bool LooksLikeDbxFolderList(std::string_view firstBytes) {
  return firstBytes.starts_with(FolderListSignature);
}

TDbxReader::TDbxReader(std::string_view file, TStoreNoteHandler onNote)
    : FFile(file), FOnNote(std::move(onNote)) {
  if (LooksLikeDbxFolderList(file)) {
    Note(_("a list of folders (Folders.dbx), which holds no message"));
    return;
  }
  if (!LooksLikeDbx(file)) {
    Note(_("not a .dbx file of messages"));
    return;
  }
  if (file.size() < HeaderSize) {
    Note(_("the file ends inside its header"));
    return;
  }
  FVisited.assign(file.size(), false);
  FDeclaredCount = Word(file, HeaderCountAt);
  const std::uint32_t root = Word(file, HeaderTreeRootAt);
  if (root != 0) EnterNode(root);
}

void TDbxReader::Note(const std::string& text) const {
  if (FOnNote) FOnNote(text);
}

// Checks that an object of size bytes at offset lies in the file past the header, starts with
// its own offset, and has not been read before; marks it read.
bool TDbxReader::Visit(std::uint64_t offset, std::uint64_t size, const char* what) {
  if (offset < HeaderSize || offset + size > FFile.size()) {
    Note(Fill(_("{1} at {2} lies outside the file"), {what, Hex(offset)}));
    return false;
  }
  if (Word(FFile, offset) != offset) {
    Note(Fill(_("{1} at {2} does not start with its own offset"), {what, Hex(offset)}));
    return false;
  }
  if (FVisited[offset]) {
    Note(Fill(_("{1} at {2} was reached a second time"), {what, Hex(offset)}));
    return false;
  }
  FVisited[offset] = true;
  return true;
}

// Pushes the node at offset and the chain of first children below it.
void TDbxReader::EnterNode(std::uint32_t offset) {
  while (offset != 0) {
    if (!Visit(offset, NodeHeaderSize, _("a tree node"))) return;
    std::uint32_t entries = static_cast<unsigned char>(FFile[offset + 0x11]);
    if (entries > NodeMaxEntries) {
      Note(Fill(_("the tree node at {1} claims {2} entries; {3} are read"),
                {Hex(offset), std::to_string(entries), std::to_string(NodeMaxEntries)}));
      entries = NodeMaxEntries;
    }
    const std::uint64_t fits = (FFile.size() - offset - NodeHeaderSize) / NodeEntrySize;
    if (entries > fits) {
      Note(Fill(_("the tree node at {1} runs past the end of the file"), {Hex(offset)}));
      entries = static_cast<std::uint32_t>(fits);
    }
    FStack.push_back({offset, entries, 0});
    offset = Word(FFile, offset + 0x08);
  }
}

std::optional<TDbxMessage> TDbxReader::Next() {
  while (!FStack.empty()) {
    TFrame& frame = FStack.back();
    if (frame.NextEntry == frame.Entries) {
      FStack.pop_back();
      continue;
    }
    const std::uint64_t entry =
        std::uint64_t{frame.Node} + NodeHeaderSize + std::uint64_t{frame.NextEntry} * NodeEntrySize;
    ++frame.NextEntry;
    const std::uint32_t info = Word(FFile, entry);
    const std::uint32_t child = Word(FFile, entry + 4);
    // frame is not used past here: entering the child may move the stack.
    if (child != 0) EnterNode(child);
    const std::uint32_t index = FNextIndex++;
    if (std::optional<std::uint32_t> first = MessagePointer(info, index)) {
      if (std::optional<TDbxMessage> message = ReadChain(*first, index)) return message;
    }
  }
  if (!FCountChecked && !FVisited.empty()) {
    FCountChecked = true;
    if (FNextIndex - 1 != FDeclaredCount) {
      Note(Fill(PluralText("the header counts {1} message, the tree holds {2}",
                           "the header counts {1} messages, the tree holds {2}", FDeclaredCount),
                {std::to_string(FDeclaredCount), std::to_string(FNextIndex - 1)}));
    }
  }
  return std::nullopt;
}

// The offset of the first block of the message whose info object is at info.
std::optional<std::uint32_t> TDbxReader::MessagePointer(std::uint32_t info, std::uint32_t index) {
  const std::string message = Fill(_("message {1}"), {std::to_string(index)}) + ": ";
  if (!Visit(info, InfoHeaderSize, _("its info object"))) {
    Note(message + _("passed over"));
    return std::nullopt;
  }
  const std::uint64_t bodySize = Word(FFile, info + 4);
  const std::uint32_t entries = static_cast<unsigned char>(FFile[info + 10]);
  const std::uint64_t bodyStart = std::uint64_t{info} + InfoHeaderSize;
  const std::uint64_t bodyEnd = std::min<std::uint64_t>(bodyStart + bodySize, FFile.size());
  const std::uint64_t dataStart = bodyStart + std::uint64_t{entries} * 4;
  if (dataStart > bodyEnd) {
    Note(message + _("its info object's index runs past the object"));
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t at = bodyStart + std::uint64_t{i} * 4;
    const auto id = static_cast<unsigned char>(FFile[at]);
    if ((id & 0x7F) != InfoMessagePointer) continue;
    const std::uint32_t value = Word(FFile, at) >> 8;
    if (id & 0x80) return value;
    if (dataStart + value + 4 > bodyEnd) {
      Note(message + _("its info object points past itself"));
      return std::nullopt;
    }
    return Word(FFile, dataStart + value);
  }
  Note(message + _("its info object holds no text"));
  return std::nullopt;
}

std::optional<TDbxMessage> TDbxReader::ReadChain(std::uint32_t first, std::uint32_t index) {
  TDbxMessage message;
  message.Index = index;
  const std::string prefix = Fill(_("message {1}"), {std::to_string(index)}) + ": ";
  std::uint32_t block = first;
  while (block != 0) {
    if (!Visit(block, BlockHeaderSize, _("a block of its text"))) {
      message.Complete = false;
      break;
    }
    const std::uint64_t size = Word(FFile, block + 4);
    const std::uint64_t length = Word(FFile, block + 8);
    const std::uint64_t start = std::uint64_t{block} + BlockHeaderSize;
    const std::uint64_t available = FFile.size() - start;
    message.Bytes.append(FFile.substr(start, std::min({length, size, available})));
    if (length > size || length > available) {
      message.Complete = false;
      Note(prefix + Fill(_("the block at {1} claims more text than it holds"), {Hex(block)}));
      break;
    }
    if (FGiven + message.Bytes.size() > FFile.size()) {
      // Blocks that overlap could give more text than the file holds, and again for each
      // message; real ones never do. Capping the sum keeps the work linear in the file.
      message.Complete = false;
      message.Bytes.resize(FFile.size() - FGiven);
      Note(prefix + _("its blocks overlap others"));
      break;
    }
    block = Word(FFile, block + 12);
  }
  FGiven += message.Bytes.size();
  if (message.Complete) return message;
  if (message.Bytes.empty()) {
    Note(prefix + _("none of its text could be read; passed over"));
    return std::nullopt;
  }
  Note(prefix + Fill(_("only the first {1} bytes of its text could be read"),
                     {std::to_string(message.Bytes.size())}));
  return message;
}
