// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StoredAttachment.h"

// Outlook Express 5 and 6 store each mail folder as one .dbx file: a header, a B-tree of
// pointers to message info objects, and each message's RFC 822 text as a chain of blocks
// (each with its own header: its own offset, its size, the length of text it holds, the next
// block). A store folder also holds Folders.dbx, the list of folders, which holds no message.

// True when firstBytes (at least the first 16 bytes of a file) begin a .dbx file of messages.
// False for Folders.dbx and the store's other .dbx files.
bool LooksLikeDbx(std::string_view firstBytes);

// True when firstBytes begin Folders.dbx, the list of a store's folders: a reader may pass it
// over silently, as it holds no message of its own.
bool LooksLikeDbxFolderList(std::string_view firstBytes);

struct TDbxMessage {
  std::uint32_t Index = 0;  // position from 1 in the file's tree, counting unreadable ones
  std::string Bytes;        // the message's RFC 822 text, as the blocks hold it
  // False when the chain of blocks broke off (a loop, a block outside the file, a length
  // past its block): Bytes is then what came before the break, and a note said so.
  bool Complete = true;
};

// Reads the messages of a .dbx file one at a time, in the order of its tree; the messages
// that the tree no longer holds (deleted, their space not yet reused) are not read.
// Nothing in the file is trusted: every offset is checked against the file, every object is
// visited at most once (a tree or chain that loops, or objects that two parents share, end
// with a note), and all messages together hold no more text than the file. The work is linear in
// the file's size, the memory the file's size over 8 besides the message in hand. A file that is
// not a message .dbx (Folders.dbx included) gives one note and no message.
class TDbxReader {
 public:
  // file must stay valid for the reader's life. onNote takes each message or object that
  // could not be read (and may be empty).
  TDbxReader(std::string_view file, TStoreNoteHandler onNote);

  // The next message, or nullopt when the tree is exhausted. A message whose text cannot be
  // found at all is noted and passed over (its index is not given again).
  std::optional<TDbxMessage> Next();

 private:
  struct TFrame {
    std::uint32_t Node;
    std::uint32_t Entries;
    std::uint32_t NextEntry;
  };

  void Note(const std::string& text) const;
  bool Visit(std::uint64_t offset, std::uint64_t size, const char* what);
  void EnterNode(std::uint32_t offset);
  std::optional<std::uint32_t> MessagePointer(std::uint32_t info, std::uint32_t index);
  std::optional<TDbxMessage> ReadChain(std::uint32_t first, std::uint32_t index);

  std::string_view FFile;
  TStoreNoteHandler FOnNote;
  std::vector<bool> FVisited;  // offsets of objects already read, one bit per byte
  std::vector<TFrame> FStack;
  std::uint32_t FNextIndex = 1;
  std::uint32_t FDeclaredCount = 0;
  std::uint64_t FGiven = 0;  // the text of all messages so far
  bool FCountChecked = false;
};
