// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MessageSource.h"

// How tonbrix-extract reaches an IMAP account beyond its address.
struct TImapSettings {
  std::string CaFile;           // PEM certificates trusted besides the system's; may be empty
  std::string PasswordCommand;  // run by the shell; the first line it prints is the password
  // Read the folder named and every folder below it, or with none named every folder of the
  // account.
  bool Recursive = false;
  // Connections opened at most, one per job reading messages.
  std::size_t Connections = 2;
  // Whether each message's header fields will be asked for (for its date, sender, subject):
  // they are then fetched with its parts rather than one message at a time.
  bool Headers = false;
};

// An account's folder as an address names it: imaps://USER@HOST[:PORT][/FOLDER] (TLS from
// the first byte) or imap://... (plain until STARTTLS, which is then required). USER and
// FOLDER may hold %XX escapes ("%40" for an "@" in the user name).
struct TImapAddress {
  bool Tls = true;
  std::string User;
  std::string Host;
  std::uint16_t Port = 993;
  std::string Folder;  // UTF-8; INBOX when the address names none
  bool Named = false;  // whether it named one

  // "imaps://USER@HOST/FOLDER": the source's label, and with ";UID=n" a message's.
  std::string Label() const;
};

// Whether a command-line argument is an IMAP address rather than a path.
bool IsImapAddress(std::string_view argument);

// The address, or nullopt with error saying what is wrong with it.
std::optional<TImapAddress> ParseImapAddress(std::string_view text, std::string& error);

// The messages of the folder an address names (with Recursive, of the folders below it too),
// read-only (EXAMINE, BODY.PEEK): each comes
// as an item whose attachments are the parts that may hold a MIDI file, fetched section by
// section, each handed over as a mail of its own (its MIME header and body) so that the
// standard reading judges and decodes it. Connects when first pulled; what fails before the
// first message (the address, the password, TLS, the login, the folder) is one message with
// its Error. Never raises.
std::unique_ptr<TMessageSource> OpenImapAccount(const std::string& address,
                                                const TImapSettings& settings);

// Modified UTF-7 (RFC 3501, 5.1.3) of a UTF-8 folder name, as the wire carries it, and back.
std::string ImapFolderName(std::string_view utf8);
std::string ImapFolderText(std::string_view wire);
