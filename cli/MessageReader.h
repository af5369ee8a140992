// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AheadDecoder.h"
#include "AnsiString.h"
#include "MailContent.h"
#include "MailExtractor.h"
#include "MimeReader.h"
#include "OutputFolder.h"

// An attached archive is decoded into memory to be opened; beyond this it is not.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;
struct EArchiveTooLarge {};

// One message to read: a mail file, standard input, or a message of an mbox.
struct TMessageTask {
  std::string Label;       // names the message in messages and listings: MAIL or MBOX#n
  std::string Stem;        // stem of the name a part without a declared one gets
  std::string Path;        // the mail file to open; empty when Bytes holds the message
  std::string_view Bytes;  // the message, when it is already in memory
  std::shared_ptr<const std::string> Owned;  // keeps Bytes alive when the task owns them
  bool NoteWhenEmpty = true;                 // say so when the message holds no MIDI file
  std::uint64_t Size = 0;                    // bytes, for the progress line
  // For a file found in a folder: the device and inode it had then. A file that is no
  // longer that one when it is opened (a link put in its place) is not read.
  std::optional<std::pair<dev_t, ino_t>> Identity;
  // Path was a regular file when the run looked: what is opened there must be one too (a
  // FIFO put in its place would be waited on for ever).
  bool Regular = false;
};

// What reading one message gave, in the order of the message, for the main thread to put in
// place: parts written into new, still nameless files of the output folder, and errors.
struct TMessageEvent {
  enum class TKind { Part, Error, Note } Kind = TKind::Part;
  std::string Text;                // Error, Note: what follows "MAIL: "
  unsigned Number = 0;             // Part: its number in the message, from 1
  AnsiString Base;                 // Part: the safe name wanted
  AnsiString Fallback;             // Part: the name to use when the file system refuses Base
  std::string Source;              // Part: where it came from, for listings
  std::uint64_t Bytes = 0;         // Part: decoded size
  std::unique_ptr<TNewFile> File;  // Part: its content, unless only listing
};

// Takes each event of a message as soon as it is ready, in order.
using TMessageEventSink = std::function<void(TMessageEvent&& event)>;

// The sum of a message's events.
struct TMessageOutcome {
  unsigned Parts = 0;
  bool Failed = false;
};

// Reads messages by the chosen rules and writes their MIDI files into new files of the
// output folder, one message at a time; one reader per thread. The classic reading is the
// window's (the host operations of TMailExtractor); the standard one reads MIME.
class TMessageReader : public TMailExtractor {
 public:
  TMessageReader(TOutputFolder& folder, bool classic, bool list);

  // Mail files of from bytes and more, read the standard way, have their Base64 runs of
  // runMinimum bytes and more decoded beside the parse (see TAheadDecoder); 0 turns it off.
  void DecodeAhead(std::size_t from, std::size_t runMinimum) {
    FDecodeAheadFrom = from;
    FDecodeAheadRunMinimum = runMinimum;
  }

  // Hands every event of the message to emit, in order. Never raises: every failure is an
  // Error event (what emit raises passes on).
  TMessageOutcome Read(const TMessageTask& task, const TMessageEventSink& emit);

 protected:
  void HandleMidiPart(const TMidiPart& part) override;
  bool AskOutputFile(AnsiString& fileName) override;
  void ShowStatusText(const AnsiString&) override {}
  std::unique_ptr<TFileStream> CreateOutputStream(const AnsiString& fileName) override;
  // A FIFO's writer is waited for as long as it takes, as cat would.
  std::unique_ptr<TFileStream> OpenMail(const AnsiString& fileName) override;

 private:
  using TSink = std::function<void(const char*, std::size_t)>;

  void ReadClassic(const TMessageTask& task);
  void ReadStandard(const TMessageTask& task);
  class TAheadScope;
  // The decoder of a large mail's Base64 runs, when the mail is one (see TAheadDecoder).
  std::unique_ptr<TAheadDecoder> StartAhead(const TMailContent& content);
  // The file that the decoder beside the reading wrote with what decoding content (a range
  // of the mail) gives, and its size; null when it has none.
  std::unique_ptr<TNewFile> TakeDecoded(std::string_view content, std::uint64_t& size);
  // Hands on the part begun with NewPart with its bytes in file, or its error when mail was
  // cut short while it was read.
  void EmitDecoded(std::unique_ptr<TNewFile> file, std::uint64_t size, const TMailContent& mail);
  // Writes the MIDI members of an attached archive. A MIDI member skipped (for its size, its
  // expansion, the archive's budget, its encryption, or as unreadable) is an error of the
  // message; what is said of other members is a note.
  void ReadArchive(const TMidiAttachment& part);
  void Note(const std::string& text);
  // Writes (or, when listing, measures) one part whose bytes decode(sink) gives.
  void AddPart(const AnsiString& declaredName, const std::string& source,
               const std::function<void(const TSink&)>& decode);
  // Starts the event of a part (FPart); EmitPart hands it on.
  void NewPart(const AnsiString& declaredName, const std::string& source);
  void EmitPart();
  void Fail(const std::string& text);

  TOutputFolder& FFolder;
  bool FClassic;
  bool FList;
  std::size_t FDecodeAheadFrom = 0;
  std::size_t FDecodeAheadRunMinimum = 0;
  const TMessageTask* FTask = nullptr;
  const TMessageEventSink* FEmit = nullptr;
  TMessageOutcome FOutcome;
  TMessageEvent FPart;                           // the part being read
  std::shared_ptr<const TMailContent> FContent;  // the mail file being read, if any
  TAheadDecoder* FAhead = nullptr;               // decoding beside the reading, if it is
};

// The file name's stem: what follows the last "/", without its last extension (a leading
// dot starts none).
std::string MailStem(const std::string& path);

// The text of an error of the Exception family, with the system's reason where there is one.
std::string DescribeError(const Exception& error);

// The system's reason for an errno, in words ("in use by another program" for EBUSY).
std::string ReasonText(int osError);
