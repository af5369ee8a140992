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
#include "Containers.h"
#include "MailContent.h"
#include "MailExtractor.h"
#include "MessageFacts.h"
#include "MessageSource.h"
#include "MidiRule.h"
#include "MimeReader.h"
#include "NameTemplate.h"
#include "OutputFolder.h"

// An attached archive is decoded into memory to be opened; beyond this it is not.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;
struct EArchiveTooLarge {};

// A piece of a file sent in pieces over several messages, for TPieceJoiner to join with
// the others the run reads.
struct TFilePiece {
  enum class TKind {
    Partial,  // a message/partial message (RFC 2046): Bytes is the whole message
    YEnc,     // a yEnc piece (=ypart): Bytes is its block, checked whole
    Subject,  // a plain message numbered by its subject (see SubjectPieces.h)
  } Kind = TKind::Partial;
  std::string Key;   // pieces of one file share it (and their Kind)
  std::string Name;  // the file's name when the piece tells it (UTF-8), for notes
  int Number = 0;    // from 1
  int Total = 0;     // 0 when this piece does not say
  std::string Bytes;
};

// What reading one message gave, in the order of the message, for the main thread to put in
// place: parts written into new, still nameless files of the output folder, and errors.
struct TMessageEvent {
  enum class TKind { Part, Error, Note, Piece, Facts } Kind = TKind::Part;
  std::string Text;                   // Error, Note: what follows "MAIL: "
  int OsError = 0;                    // Error: what the system said, when a part's file failed
  unsigned Number = 0;                // Part: its number in the message, from 1
  AnsiString Base;                    // Part: the safe name wanted
  AnsiString Fallback;                // Part: the name to use when the file system refuses Base
  std::string Source;                 // Part: where it came from, for listings
  std::uint64_t Bytes = 0;            // Part: decoded size
  std::unique_ptr<TNewFile> File;     // Part: its content, unless only listing
  std::unique_ptr<TFilePiece> Piece;  // Piece
  std::string DeclaredName;           // Part: the name it declared (UTF-8), or empty
  std::string MediaType;              // Part: its declared "type/subtype", when known
  // Part, when the reader records digests: its SHA-256 and what its MIDI header says.
  std::string Sha256;
  std::optional<TMidiHeader> Midi;
  // Facts: what the message's header says, before its parts; Filtered when the reader's
  // filters passed the message over (then nothing else of it follows).
  std::unique_ptr<TMessageFacts> Facts;
  bool Filtered = false;
};

// What a reader records of each message besides its parts, and which messages it passes over.
struct TReaderRecords {
  bool Facts = false;    // a Facts event for each message, before its parts
  bool Digests = false;  // each part's SHA-256 and MIDI header
  // Messages sent before Since or from Before on (seconds since 1970), or whose From holds
  // no FromPattern (any case), are passed over; one without a usable date fails the dates.
  std::optional<std::int64_t> Since;
  std::optional<std::int64_t> Before;
  std::string FromPattern;
  const TNameTemplate* Names = nullptr;  // what parts are named by, when not their own names
  bool Filters() const { return Since || Before || !FromPattern.empty(); }
};

// Takes each event of a message as soon as it is ready, in order.
using TMessageEventSink = std::function<void(TMessageEvent&& event)>;

// The sum of a message's events.
struct TMessageOutcome {
  unsigned Parts = 0;
  unsigned Pieces = 0;  // pieces of files in pieces handed on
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

  void Records(const TReaderRecords& records) { FRecords = records; }

  // Hands every event of the message to emit, in order. Never raises: every failure is an
  // Error event (what emit raises passes on).
  TMessageOutcome Read(const TSourceMessage& task, const TMessageEventSink& emit);

 protected:
  void HandleMidiPart(const TMidiPart& part) override;
  bool AskOutputFile(AnsiString& fileName) override;
  void ShowStatusText(const AnsiString&) override {}
  std::unique_ptr<TFileStream> CreateOutputStream(const AnsiString& fileName) override;
  // A FIFO's writer is waited for as long as it takes, as cat would.
  std::unique_ptr<TFileStream> OpenMail(const AnsiString& fileName) override;
  // The message's file, as its source opened it, held shared for the reading.
  std::unique_ptr<TFileStream> OpenMessageFile(const TOpenFile& file);

 private:
  using TSink = std::function<void(const char*, std::size_t)>;

  void ReadClassic(const TSourceMessage& task);
  void ReadStandard(const TSourceMessage& task);
  // Hands the message on as a piece when it is one (message/partial, or numbered by its
  // subject: see SubjectPieces.h); whether it was.
  bool TakeAsPiece(std::string_view message);
  void EmitPiece(TFilePiece piece);
  // What the standard reading skipped: a note, or a failure when a MIDI file was lost.
  void Skipped(const TMimeSkip& skip);
  class TAheadScope;
  // The decoder of a large mail's Base64 runs, when the mail is one (see TAheadDecoder).
  std::unique_ptr<TAheadDecoder> StartAhead(const TMailContent& content);
  // The file that the decoder beside the reading wrote with what decoding content (a range
  // of the mail) gives, and its size; null when it has none.
  std::unique_ptr<TNewFile> TakeDecoded(std::string_view content, std::uint64_t& size);
  // Hands on the part begun with NewPart with its bytes in file, or its error when mail was
  // cut short while it was read.
  void EmitDecoded(std::unique_ptr<TNewFile> file, std::uint64_t size, const TMailContent& mail);
  // Writes the MIDI files inside a part that holds some (Container): an archive's members
  // (one skipped for its size, its expansion, the archive's budget, its encryption, or as
  // unreadable is an error of the message; what is said of other members is a note), the
  // attachments of a TNEF stream or of an Outlook message.
  void ReadContainer(const TMidiAttachment& part);
  // What the containers' reading (mime/Containers.h) finds, written as parts of the message.
  TContainerHandlers ContainerHandlers();
  // The attachments of an item of a store that is not MIME (TSourceMessage::Attachments).
  void ReadAttachmentsOf(const TSourceMessage& task);
  // Reads what the message's source mapped (TSourceMessage::Mapped) as its own mapped mail:
  // every part is then checked against a cut of that file before it is kept.
  void UseMapped(const TSourceMessage& task);
  void Note(const std::string& text);
  // Writes (or, when listing, measures) one part whose bytes decode(sink) gives.
  void AddPart(const AnsiString& declaredName, const std::string& source,
               const std::function<void(const TSink&)>& decode,
               const std::string& mediaType = std::string());
  // Starts the event of a part (FPart); EmitPart hands it on.
  void NewPart(const AnsiString& declaredName, const std::string& source);
  void EmitPart();
  // osError: what the system said, when writing a part failed.
  void Fail(const std::string& text, int osError = 0);
  // Hands on the facts of the message when they are recorded; false when the filters pass
  // the message over.
  bool StartMessage(std::string_view message);
  // Feeds the part's digest and first bytes (FPart), when digests are recorded.
  void Measure(const char* bytes, std::size_t count);
  // Reads the part's file back for its digest, when digests are recorded.
  void MeasureFile();

  TOutputFolder& FFolder;
  TReaderRecords FRecords;
  std::unique_ptr<TSha256> FDigest;  // of the part being read
  std::string FHead;                 // its first bytes
  TMessageFacts FMessage;            // the message's facts, when they were read
  bool FClassic;
  bool FList;
  std::size_t FDecodeAheadFrom = 0;
  std::size_t FDecodeAheadRunMinimum = 0;
  const TSourceMessage* FTask = nullptr;
  const TMessageEventSink* FEmit = nullptr;
  TMessageOutcome FOutcome;
  TMessageEvent FPart;                           // the part being read
  std::shared_ptr<const TMailContent> FContent;  // the mapped file being read, if any
  int FContentFd = -1;                           // that file, open, to see it is whole
  TAheadDecoder* FAhead = nullptr;               // decoding beside the reading, if it is
};
