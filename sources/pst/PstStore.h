// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "StoredAttachment.h"

class TPstMessage;

// An Outlook store (.pst, .ost; ANSI or Unicode) read through libpff, one message at a time.
//
// Next gives the messages depth-first over the folders from the root: a folder's own messages
// in their order, then each of its sub-folders in turn, every folder (mail, calendar,
// deleted items alike), to 64 levels of folders; then the store's orphan items (items no
// folder lists). What cannot be read (a folder, a message, a limit met) goes to the note
// handler given to Next, and the walk goes on with the next item.
class TPstStore {
 public:
  // The store at path, or nullptr with a reason in error when libpff cannot open it.
  // ansiCodePage is the Windows code page of an ANSI store's text where nothing in the store
  // says it: folder names, and the names in messages that declare no code page (an ANSI
  // store records none for itself; a Unicode store needs none). libpff knows the Windows
  // code pages 874, 932, 936, 949, 950 and 1250 to 1258; another reads as 1252.
  static std::unique_ptr<TPstStore> Open(const std::string& path, std::string& error,
                                         std::uint32_t ansiCodePage = 1252);
  // The same over a store's bytes in memory, which must outlive the store and its messages.
  static std::unique_ptr<TPstStore> OpenBytes(std::string_view bytes, std::string& error,
                                              std::uint32_t ansiCodePage = 1252);

  ~TPstStore();
  TPstStore(const TPstStore&) = delete;
  TPstStore& operator=(const TPstStore&) = delete;

  // The next message, nullptr when none is left.
  std::unique_ptr<TPstMessage> Next(const TStoreNoteHandler& onNote);

  struct TImpl;

 private:
  explicit TPstStore(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> FImpl;
};

// One message of a store; valid only while its store is.
class TPstMessage {
 public:
  ~TPstMessage();
  TPstMessage(const TPstMessage&) = delete;
  TPstMessage& operator=(const TPstMessage&) = delete;

  // Its place in the store, to follow the store's name: ":/Folder/Sub#N", N its position
  // from 1 among its folder's messages, folder names in UTF-8 (":/?orphans#N" for orphans).
  const std::string& Label() const;

  // The item's identifier in the store (libpff's descriptor identifier), unique in it and kept
  // while the store is changed; nullopt when it cannot be read.
  std::optional<std::uint32_t> Identifier() const;

  // Hands its attachments to onAttachment in their order, Where their position from 1 ("2");
  // the attachments of a message attached inside follow in its place ("3/1"), to 8 levels;
  // the attached message itself is not handed over. Name is the long file name, else the
  // short one (Unicode, or ANSI in the message's code page: PR_MESSAGE_CODEPAGE, else
  // PR_INTERNET_CPID, else that of the message around it, else the store's ANSI code page),
  // in UTF-8; MediaType
  // the MIME tag. An attachment that cannot be read, or that claims more bytes than the store
  // has, goes to onNote and the next one is read. What onAttachment raises passes on.
  void ReadAttachments(const TStoredAttachmentHandler& onAttachment,
                       const TStoreNoteHandler& onNote) const;

  // The internet header it came with (PR_TRANSPORT_MESSAGE_HEADERS) in UTF-8; empty when it
  // has none (a message written or sent from the store).
  std::string Header() const;

  struct TImpl;
  explicit TPstMessage(std::unique_ptr<TImpl> impl);

 private:
  std::unique_ptr<TImpl> FImpl;
};

// Whether firstBytes (at least 4) begin with the signature of an Outlook store, "!BDN".
bool LooksLikePst(std::string_view firstBytes);
