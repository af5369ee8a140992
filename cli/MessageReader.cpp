// SPDX-License-Identifier: MIT
#include "MessageReader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "AheadDecoder.h"
#include "ArchiveReader.h"
#include "DeclaredName.h"
#include "MailContent.h"
#include "MailReader.h"
#include "Messages.h"
#include "MimeReader.h"
#include "PartialMessage.h"
#include "SafeFileName.h"
#include "SubjectPieces.h"

TMessageReader::TMessageReader(TOutputFolder& folder, bool classic, bool list)
    : FFolder(folder), FClassic(classic), FList(list) {
  MailLines = std::make_unique<TStringList>();
  AttachmentLines = std::make_unique<TStringList>();
}

TMessageOutcome TMessageReader::Read(const TSourceMessage& task, const TMessageEventSink& emit) {
  FTask = &task;
  FEmit = &emit;
  FOutcome = {};
  FMessage = {};
  FContent.reset();
  FContentFd = -1;
  try {
    if (FClassic) {
      ReadClassic(task);
    } else {
      ReadStandard(task);
    }
  } catch (const Exception& error) {
    Fail(DescribeError(error, task.Label));
  } catch (const std::bad_alloc&) {
    Fail(_("out of memory"));
  } catch (const EArchiveTooLarge&) {
    Fail(_("an attached archive larger than 1 GiB"));
  }
  FTask = nullptr;
  FEmit = nullptr;
  // A message that failed leaves nothing of its mail to the next one.
  FContent.reset();
  FContentFd = -1;
  return FOutcome;
}

// Points the reader's FAhead at a decoder for as long as it lives.
class TMessageReader::TAheadScope {
 public:
  TAheadScope(TMessageReader& reader, std::unique_ptr<TAheadDecoder> ahead)
      : FReader(reader), FAhead(std::move(ahead)) {
    FReader.FAhead = FAhead.get();
  }
  ~TAheadScope() { FReader.FAhead = nullptr; }
  TAheadScope(const TAheadScope&) = delete;
  TAheadScope& operator=(const TAheadScope&) = delete;

 private:
  TMessageReader& FReader;
  std::unique_ptr<TAheadDecoder> FAhead;
};

std::unique_ptr<TAheadDecoder> TMessageReader::StartAhead(const TMailContent& content) {
  // A large mail's Base64 runs are decoded beside the reading (on a second core), where the
  // files are kept; when listing, only sizes are wanted, which the reading gives soon
  // enough.
  if (!content.Mapped() || FList || FDecodeAheadRunMinimum == 0 ||
      content.Bytes().size() < FDecodeAheadFrom) {
    return nullptr;
  }
  return std::make_unique<TAheadDecoder>(content.Bytes(), FFolder, FDecodeAheadRunMinimum);
}

void TMessageReader::ReadClassic(const TSourceMessage& task) {
  if (task.File) {
    // As ScanMail reads a mail file, with the decoding of long runs started beside the split
    // into lines.
    std::unique_ptr<TFileStream> mail = OpenMessageFile(*task.File);
    std::shared_ptr<const TMailContent> content = TMailContent::Load(*mail);
    FContent = content;
    FContentFd = mail->Handle();
    if (!StartMessage(content->Bytes())) return;
    TAheadScope ahead(*this, StartAhead(*content));
    ReadMailLines(content, *MailLines);
    FindMidiParts(*MailLines, [this](const TMidiPart& part) { HandleMidiPart(part); });
    return;
  }
  // A message already in memory is read by the same rules, from its bytes.
  UseMapped(task);
  if (!StartMessage(task.Bytes)) return;
  MailLines->Clear();
  TMailLineReader reader(*MailLines);
  reader.Feed(task.Bytes);
  reader.Finish();
  FindMidiParts(*MailLines, [this](const TMidiPart& part) { HandleMidiPart(part); });
}

void TMessageReader::ReadStandard(const TSourceMessage& task) {
  if (task.Attachments) {
    UseMapped(task);
    if (!StartMessage(task.Header && (FRecords.Facts || FRecords.Filters()) ? task.Header()
                                                                            : std::string())) {
      return;
    }
    ReadAttachmentsOf(task);
    if (FContent) FContent->CheckWhole(FContentFd);
    return;
  }
  std::unique_ptr<TFileStream> mail;
  std::string_view bytes = task.Bytes;
  UseMapped(task);
  if (task.File) {
    // Held open, shared, until the message is done, as the window holds a mail; mapped,
    // not copied.
    mail = OpenMessageFile(*task.File);
    FContent = TMailContent::Load(*mail);
    FContentFd = mail->Handle();
    bytes = FContent->Bytes();
  }
  if (TakeAsPiece(bytes)) {
    if (FContent) FContent->CheckWhole(FContentFd);
    FContent.reset();
    return;
  }
  if (!StartMessage(bytes)) {
    FContent.reset();
    return;
  }
  {
    // Only a mail file of its own is decoded beside its reading: a store's mapping holds more.
    TAheadScope ahead(*this, mail ? StartAhead(*FContent) : nullptr);
    // What a limit left unread fails the message when a MIDI file may be in it.
    const auto onLimit = [this](const TMimeLimit& limit) {
      limit.MayHoldMidi ? Fail(limit.Text) : Note(limit.Text);
    };
    FindMimeMidiParts(
        bytes,
        [this](const TMidiAttachment& part) {
          if (part.Container != TContainer::None) {
            ReadContainer(part);
          } else if (std::uint64_t size = 0; auto file = TakeDecoded(part.Base64Content, size)) {
            NewPart(part.Name, FTask->Label);
            FPart.MediaType = part.MediaType;
            EmitDecoded(std::move(file), size, *FContent);
          } else {
            AddPart(
                part.Name, FTask->Label, [&part](const TSink& sink) { part.Decode(sink); },
                part.MediaType);
          }
          if (part.NotMidiByContent) {
            Note(part.Name.empty()
                     ? std::string(_("a part without a name: not a MIDI file by its content"))
                     : Fill(_("{1}: not a MIDI file by its content"), {part.Name}));
          }
        },
        onLimit, [this](const TMimeSkip& skip) { Skipped(skip); },
        [this](const TMimePiece& piece) {
          EmitPiece({TFilePiece::TKind::YEnc, piece.Key, piece.Name, piece.Number, piece.Total,
                     piece.Block});
        },
        // GMime's parse, which would go over every line of the long Base64 bodies that the
        // decoding then takes whole, reads a copy without most of them.
        TMimeReading{.ShortenFrom = kShortenFrom});
  }
  if (FContent) FContent->CheckWhole(FContentFd);
  FContent.reset();
}

void TMessageReader::UseMapped(const TSourceMessage& task) {
  FContent = task.Mapped;
  FContentFd = task.MappedFile ? task.MappedFile->Fd() : -1;
}

bool TMessageReader::TakeAsPiece(std::string_view message) {
  const std::optional<TPartialPiece> partial = ReadPartialPiece(message);
  if (!partial) {
    std::optional<TFilePiece> piece = ReadSubjectPiece(message);
    if (!piece) return false;
    EmitPiece(std::move(*piece));
    return true;
  }
  if (message.size() > kMaxArchiveBytes) {
    Fail(_("a piece of a message sent in pieces larger than 1 GiB: not joined"));
    return true;
  }
  EmitPiece({TFilePiece::TKind::Partial, partial->Id, std::string(), partial->Number,
             partial->Total, std::string(message)});
  return true;
}

void TMessageReader::EmitPiece(TFilePiece piece) {
  ++FOutcome.Pieces;
  TMessageEvent event;
  event.Kind = TMessageEvent::TKind::Piece;
  event.Piece = std::make_unique<TFilePiece>(std::move(piece));
  (*FEmit)(std::move(event));
}

void TMessageReader::Skipped(const TMimeSkip& skip) {
  const std::string text = skip.Name.empty()
                               ? Fill(_("skipped a file without a name: {1}"), {skip.Reason})
                               : Fill(_("skipped {1}: {2}"), {skip.Name, skip.Reason});
  skip.DeclaredMidi ? Fail(text) : Note(text);
}

std::unique_ptr<TNewFile> TMessageReader::TakeDecoded(std::string_view content,
                                                      std::uint64_t& size) {
  if (FAhead == nullptr || content.empty()) return nullptr;
  return FAhead->Take(content, size);
}

void TMessageReader::EmitDecoded(std::unique_ptr<TNewFile> file, std::uint64_t size,
                                 const TMailContent& mail) {
  // As for a part decoded here: nothing read from a mail cut short is committed.
  if (mail.Truncated(FContentFd)) {
    Fail(DescribeError(EReadError(mail.FileName(), EIO), FTask->Label));
    return;
  }
  FPart.File = std::move(file);
  FPart.Bytes = size;
  EmitPart();
}

TContainerHandlers TMessageReader::ContainerHandlers() {
  return {[this](const TContainedMidi& midi) {
            AddPart(midi.Name, midi.Source, [&midi](const TSink& sink) {
              if (!midi.Bytes.empty()) sink(midi.Bytes.data(), midi.Bytes.size());
            });
            if (midi.NotMidiByContent) {
              Note(midi.Name.empty() ? std::string(_("a part: not a MIDI file by its content"))
                                     : Fill(_("{1}: not a MIDI file by its content"), {midi.Name}));
            }
          },
          [this](const std::string& note) { Note(note); },
          // A MIDI file found and not written fails the message, as any part would.
          [this](const std::string& lost) { Fail(lost); }};
}

void TMessageReader::ReadContainer(const TMidiAttachment& part) {
  std::string bytes;
  part.Decode([&bytes](const char* data, std::size_t count) {
    if (bytes.size() + count > kMaxArchiveBytes) throw EArchiveTooLarge();
    bytes.append(data, count);
  });
  ::ReadContainer(part.Container, part.Name, bytes, FTask->Label, ContainerHandlers());
}

void TMessageReader::ReadAttachmentsOf(const TSourceMessage& task) {
  const TContainerHandlers handlers = ContainerHandlers();
  task.Attachments(
      [&](const TStoredAttachment& attachment) {
        ReadStoredAttachment(attachment, task.Label, handlers);
      },
      [this](const std::string& note) { Note(note); });
}

void TMessageReader::Note(const std::string& text) {
  TMessageEvent event;
  event.Kind = TMessageEvent::TKind::Note;
  event.Text = text;
  (*FEmit)(std::move(event));
}

void TMessageReader::HandleMidiPart(const TMidiPart& part) {
  NewPart(DeclaredFileName(*MailLines, part.HeaderStart), FTask->Label);
  if (FList) {
    GatherBody(*MailLines, part.BodyStart, *AttachmentLines);
    DecodeLines(*AttachmentLines, [this](const char* bytes, std::size_t count) {
      FPart.Bytes += count;
      Measure(bytes, count);
    });
    EmitPart();
    return;
  }
  if (FAhead != nullptr) {
    // The body decodes as one range of the mail when its entries stand together there.
    GatherBody(*MailLines, part.BodyStart, *AttachmentLines);
    std::string_view only;
    int runs = 0;
    AttachmentLines->ForEachRun([&](std::string_view run) {
      only = run;
      return ++runs < 2;
    });
    std::uint64_t size = 0;
    if (auto file = runs == 1 ? TakeDecoded(only, size) : nullptr) {
      EmitDecoded(std::move(file), size, *MailLines->Mail());
      return;
    }
  }
  try {
    FPart.File = FFolder.Create(FPart.Base);
    SaveAttachment(*MailLines, part.BodyStart);
    // What was decoded from a mapped mail cut short under the reading is not the part.
    if (FContent) FContent->CheckWhole(FContentFd);
    // The window's decoder writes the file without counting.
    FPart.Bytes = FPart.File->Size(FPart.Base);
  } catch (const EReadError&) {
    FPart.File.reset();
    throw;
  } catch (const EWriteError& error) {
    Fail(FFolder.DisplayPath(FPart.Base) + ": " + DescribeError(error, FTask->Label),
         error.OsError());
    return;
  } catch (const Exception& error) {
    // One part that cannot be written does not keep the others from being tried.
    Fail(DescribeError(error, FTask->Label), error.OsError());
    return;
  }
  EmitPart();
}

std::unique_ptr<TFileStream> TMessageReader::OpenMail(const AnsiString& fileName) {
  auto mail = std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyNone);
  mail->SetWriterWait(-1);
  return mail;
}

std::unique_ptr<TFileStream> TMessageReader::OpenMessageFile(const TOpenFile& file) {
  int fd = ::fcntl(file.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw EFOpenError(file.Name(), errno);
  auto mail = std::make_unique<TFileStream>(fd, file.Name(), true);
  mail->HoldShared();
  return mail;
}

bool TMessageReader::AskOutputFile(AnsiString& fileName) {
  fileName = FPart.Base;
  return true;
}

std::unique_ptr<TFileStream> TMessageReader::CreateOutputStream(const AnsiString& fileName) {
  // The part goes into the new, nameless file made for it; the committing thread names it.
  return FPart.File->OpenStream(fileName);
}

void TMessageReader::AddPart(const AnsiString& declaredName, const std::string& source,
                             const std::function<void(const TSink&)>& decode,
                             const std::string& mediaType) {
  NewPart(declaredName, source);
  FPart.MediaType = mediaType;
  if (FList) {
    decode([this](const char* bytes, std::size_t count) {
      FPart.Bytes += count;
      Measure(bytes, count);
    });
    EmitPart();
    return;
  }
  try {
    FPart.File = FFolder.Create(FPart.Base);
    std::unique_ptr<TFileStream> stream = FPart.File->OpenStream(FPart.Base);
    decode([this, &stream](const char* bytes, std::size_t count) {
      stream->Write(bytes, count);
      FPart.Bytes += count;
    });
    // A mapped mail cut short under the reading reads as zeros past its new end: what was
    // decoded from it is not the part.
    if (FContent) FContent->CheckWhole(FContentFd);
    stream->Flush();
  } catch (const EWriteError& error) {
    Fail(FFolder.DisplayPath(FPart.Base) + ": " + DescribeError(error, FTask->Label),
         error.OsError());
    return;
  } catch (const EReadError&) {
    FPart.File.reset();
    throw;
  } catch (const Exception& error) {
    Fail(DescribeError(error, FTask->Label), error.OsError());
    return;
  }
  EmitPart();
}

void TMessageReader::NewPart(const AnsiString& declaredName, const std::string& source) {
  FPart = {};
  FPart.Number = ++FOutcome.Parts;
  FPart.Source = source;
  FPart.Fallback = SafeFileName(FTask->Stem + ".mid");
  if (FPart.Fallback.empty()) FPart.Fallback = "attachment.mid";
  FPart.Base = SafeFileName(declaredName);
  if (FPart.Base.empty()) FPart.Base = FPart.Fallback;
  FPart.DeclaredName = declaredName;
  if (FRecords.Names != nullptr) {
    std::string named = FRecords.Names->Render(
        {FPart.Base, FMessage.Date, FMessage.From, FMessage.Subject, FTask->Stem, FPart.Number});
    if (!named.empty()) FPart.Base = named;
  }
  FDigest = FRecords.Digests ? std::make_unique<TSha256>() : nullptr;
  FHead.clear();
}

void TMessageReader::EmitPart() {
  if (FDigest) {
    if (FPart.File) MeasureFile();
    FPart.Sha256 = FDigest->Hex();
    FPart.Midi = ReadMidiHeader(FHead);
    FDigest.reset();
  }
  (*FEmit)(std::move(FPart));
}

void TMessageReader::Measure(const char* bytes, std::size_t count) {
  if (!FDigest) return;
  FDigest->Add(bytes, count);
  if (FHead.size() < kMidiHeaderBytes) {
    FHead.append(bytes, std::min(count, kMidiHeaderBytes - FHead.size()));
  }
}

void TMessageReader::MeasureFile() {
  // The part was written by one of several ways (here, by the window's decoder, beside the
  // reading): what lies in its file is what is recorded.
  std::string chunk;
  for (std::uint64_t at = 0; at < FPart.Bytes;) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(FPart.Bytes - at, std::uint64_t{1} << 20));
    chunk.resize(step);
    FPart.File->ReadAt(at, chunk.data(), step, FPart.Base);
    Measure(chunk.data(), step);
    at += step;
  }
}

bool TMessageReader::StartMessage(std::string_view message) {
  if (!FRecords.Facts && !FRecords.Filters()) return true;
  auto facts = std::make_unique<TMessageFacts>(ReadMessageFacts(message));
  FMessage = *facts;
  bool passed = true;
  if (FRecords.Since && (!facts->Date || *facts->Date < *FRecords.Since)) passed = false;
  if (FRecords.Before && (!facts->Date || *facts->Date >= *FRecords.Before)) passed = false;
  if (!FRecords.FromPattern.empty()) {
    const auto lower = [](std::string text) {
      for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return text;
    };
    if (lower(facts->From).find(lower(FRecords.FromPattern)) == std::string::npos) passed = false;
  }
  TMessageEvent event;
  event.Kind = TMessageEvent::TKind::Facts;
  event.Facts = std::move(facts);
  event.Filtered = !passed;
  (*FEmit)(std::move(event));
  return passed;
}

void TMessageReader::Fail(const std::string& text, int osError) {
  FPart.File.reset();
  FOutcome.Failed = true;
  TMessageEvent event;
  event.Kind = TMessageEvent::TKind::Error;
  event.Text = text;
  event.OsError = osError;
  (*FEmit)(std::move(event));
}
