// SPDX-License-Identifier: MIT
#include "StoreSources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "DbxFile.h"
#include "Emlx.h"
#include "FileStream.h"
#include "MailContent.h"
#include "OutlookMessage.h"
#include "PstStore.h"
#include "SysUtils.h"
#include "TnefReader.h"

namespace {

TSourceMessage NoteMessage(const std::string& label, const std::string& text) {
  TSourceMessage message;
  message.Label = label;
  message.Note = text;
  return message;
}

class TDbxSource : public TMessageSource {
 public:
  explicit TDbxSource(const TProbe& probe) : FProbe(probe), FStem(MailStem(probe.Path)) {}

  std::optional<TSourceMessage> Next() override {
    if (!FReader) Open();
    // The reader's notes of what it passed over come before the message it went on to.
    if (!FNotes.empty()) return TakeNote();
    std::optional<TDbxMessage> next = std::exchange(FWaiting, std::nullopt);
    if (!next) {
      next = FReader->Next();
      // What the file held when it was read: a file cut short under the mapping reads as
      // zeros, which are not its messages.
      FContent->CheckWhole(FProbe.File->Fd());
      if (!FNotes.empty()) {
        FWaiting = std::move(next);
        return TakeNote();
      }
    }
    if (!next) return std::nullopt;
    TSourceMessage message;
    message.Label = FProbe.Path + "#" + std::to_string(next->Index);
    message.Stem = FStem + "-" + std::to_string(next->Index);
    message.NoteWhenEmpty = false;
    auto held = std::make_shared<const std::string>(std::move(next->Bytes));
    message.Bytes = *held;
    message.Size = held->size();
    message.Owner = std::move(held);
    return message;
  }

  bool NoteWhenEmpty() const override { return FProbe.Named; }
  std::string Label() const override { return FProbe.Path; }

 private:
  void Open() {
    int fd = ::fcntl(FProbe.File->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw EFOpenError(FProbe.Path, errno);
    TFileStream stream(fd, FProbe.Path, true);
    stream.HoldShared();
    FContent = TMailContent::Load(stream);
    FReader = std::make_unique<TDbxReader>(
        FContent->Bytes(), [this](const std::string& text) { FNotes.push_back(text); });
  }

  TSourceMessage TakeNote() {
    TSourceMessage note = NoteMessage(FProbe.Path, FNotes.front());
    FNotes.pop_front();
    return note;
  }

  TProbe FProbe;
  std::string FStem;
  std::shared_ptr<const TMailContent> FContent;
  std::unique_ptr<TDbxReader> FReader;
  std::deque<std::string> FNotes;
  std::optional<TDbxMessage> FWaiting;
};

// A source that holds nothing.
class TEmptySource : public TMessageSource {
 public:
  explicit TEmptySource(const TProbe& probe) : FProbe(probe) {}
  std::optional<TSourceMessage> Next() override { return std::nullopt; }
  bool NoteWhenEmpty() const override { return FProbe.Named; }
  std::string Label() const override { return FProbe.Path; }

 private:
  TProbe FProbe;
};

class TEmlxSource : public TMessageSource {
 public:
  explicit TEmlxSource(const TProbe& probe) : FProbe(probe) {}

  std::optional<TSourceMessage> Next() override {
    if (!FRead) {
      FRead = true;
      std::string bytes;
      try {
        bytes = ReadEmlx(FProbe.Path, [this](const std::string& text) { FNotes.push_back(text); });
      } catch (const std::system_error& error) {
        throw EReadError(FProbe.Path, error.code().value());
      }
      TSourceMessage message;
      message.Label = FProbe.Path;
      // Apple Mail's files are numbered: the stem keeps what the name says beyond that.
      message.Stem = MailStem(MailStem(FProbe.Path));
      message.NoteWhenEmpty = FProbe.Named;
      auto held = std::make_shared<const std::string>(std::move(bytes));
      message.Bytes = *held;
      message.Size = held->size();
      message.Owner = std::move(held);
      FMessage = std::move(message);
    }
    if (!FNotes.empty()) {
      TSourceMessage note = NoteMessage(FProbe.Path, FNotes.front());
      FNotes.pop_front();
      return note;
    }
    return std::exchange(FMessage, std::nullopt);
  }

  std::string Label() const override { return FProbe.Path; }

 private:
  TProbe FProbe;
  bool FRead = false;
  std::deque<std::string> FNotes;
  std::optional<TSourceMessage> FMessage;
};

// The whole of a store's file, mapped: one cut short while it is read reads as zeros and
// is a read error where it is checked.
std::shared_ptr<const TMailContent> LoadWhole(const TProbe& probe) {
  int fd = ::fcntl(probe.File->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw EFOpenError(probe.Path, errno);
  TFileStream stream(fd, probe.Path, true);
  stream.HoldShared();
  return TMailContent::Load(stream);
}

// Runs handOver with lock let go, and takes it again before going on, also when handOver
// raises: what libpff frees on the way out is freed under the lock.
template <typename F>
void HandOverUnlocked(std::unique_lock<std::mutex>& lock, F handOver) {
  lock.unlock();
  try {
    handOver();
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
}

// An Outlook store. libpff is not to be entered from two threads at once: the walk (on the
// run's thread) and each message's attachments (on the thread that reads it) take turns.
class TPstSource : public TMessageSource {
 public:
  explicit TPstSource(const TProbe& probe) : FProbe(probe), FStem(MailStem(probe.Path)) {}

  std::optional<TSourceMessage> Next() override {
    if (!FShared) Open();
    std::unique_ptr<TPstMessage> next;
    {
      std::lock_guard lock(FShared->Mutex);
      if (FNotes.empty()) {
        next = FShared->Store->Next([this](const std::string& text) { FNotes.push_back(text); });
        FShared->Content->CheckWhole(FProbe.File->Fd());
      }
    }
    if (!FNotes.empty()) {
      // What the walk passed over comes before the message it went on to.
      if (next) FWaiting = std::move(next);
      TSourceMessage note = NoteMessage(FProbe.Path, FNotes.front());
      FNotes.pop_front();
      return note;
    }
    if (!next) next = std::move(FWaiting);
    if (!next) return std::nullopt;
    ++FCount;
    TSourceMessage message;
    message.Label = FProbe.Path + next->Label();
    message.Stem = FStem + "-" + std::to_string(FCount);
    message.NoteWhenEmpty = false;
    std::optional<std::uint32_t> identifier;
    {
      std::lock_guard lock(FShared->Mutex);
      identifier = next->Identifier();
    }
    if (identifier) {
      message.Identity = "pst:" + StorePath() + "#" + std::to_string(*identifier);
    }
    std::shared_ptr<const TPstMessage> item = std::move(next);
    message.Mapped = FShared->Content;
    message.MappedFile = FProbe.File;
    message.Attachments = [shared = FShared, item](const TStoredAttachmentHandler& onAttachment,
                                                   const TStoreNoteHandler& onNote) {
      // libpff is held only while it works: what the reader does with an attachment may wait
      // for the run's thread, which may be waiting for libpff to give the next message.
      std::unique_lock lock(shared->Mutex);
      item->ReadAttachments(
          [&lock, &onAttachment](const TStoredAttachment& attachment) {
            HandOverUnlocked(lock, [&] { onAttachment(attachment); });
          },
          [&lock, &onNote](const std::string& text) {
            HandOverUnlocked(lock, [&] { onNote(text); });
          });
    };
    message.Header = [shared = FShared, item] {
      std::lock_guard lock(shared->Mutex);
      return item->Header();
    };
    return message;
  }

  bool NoteWhenEmpty() const override { return FProbe.Named; }
  std::string Label() const override { return FProbe.Path; }

 private:
  struct TShared {
    std::mutex Mutex;
    std::shared_ptr<const TMailContent> Content;
    std::unique_ptr<TPstStore> Store;
  };

  void Open() {
    auto shared = std::make_shared<TShared>();
    shared->Content = LoadWhole(FProbe);
    std::string error;
    shared->Store =
        TPstStore::OpenBytes(shared->Content->Bytes(), error,
                             WindowsCodePageOfLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                                     std::getenv("LANG")));
    // The store's reader says what it is: "not a readable Outlook store: ...".
    if (!shared->Store) throw Exception(error);
    FShared = std::move(shared);
  }

  // The store's path from the root, so that the identities of its messages are the same
  // from any working folder; as given when it cannot be had.
  const std::string& StorePath() {
    if (FStorePath.empty()) {
      std::error_code error;
      std::filesystem::path path = std::filesystem::weakly_canonical(FProbe.Path, error);
      FStorePath = error ? FProbe.Path : path.string();
    }
    return FStorePath;
  }

  TProbe FProbe;
  std::string FStem;
  std::string FStorePath;
  std::shared_ptr<TShared> FShared;
  std::deque<std::string> FNotes;
  std::unique_ptr<TPstMessage> FWaiting;
  std::size_t FCount = 0;
};

// A file of one item whose attachments a reader of ours gives: an Outlook message (.msg), a
// TNEF stream (winmail.dat). An OLE2 file that is not a message is read as a mail, which it
// is not either: it gives nothing, as any other file that holds no mail.
class TItemFileSource : public TMessageSource {
 public:
  using TReader = void (*)(std::string_view, const TStoredAttachmentHandler&,
                           const TStoreNoteHandler&);
  using THeaderReader = std::string (*)(std::string_view);
  TItemFileSource(const TProbe& probe, TReader reader, bool (*whole)(std::string_view),
                  THeaderReader header = nullptr)
      : FProbe(probe), FReader(reader), FWhole(whole), FHeader(header) {}

  std::optional<TSourceMessage> Next() override {
    if (FDone) return std::nullopt;
    FDone = true;
    std::shared_ptr<const TMailContent> content = LoadWhole(FProbe);
    TSourceMessage message;
    message.Label = FProbe.Path;
    message.Stem = MailStem(FProbe.Path);
    message.NoteWhenEmpty = FProbe.Named;
    message.Size = content->Bytes().size();
    if (FWhole != nullptr && !FWhole(content->Bytes())) {
      message.Bytes = content->Bytes();
      message.Mapped = content;
      message.MappedFile = FProbe.File;
      message.Owner = std::move(content);
      return message;
    }
    message.Mapped = content;
    message.MappedFile = FProbe.File;
    message.Attachments = [content, reader = FReader](const TStoredAttachmentHandler& onAttachment,
                                                      const TStoreNoteHandler& onNote) {
      reader(content->Bytes(), onAttachment, onNote);
    };
    if (FHeader != nullptr) {
      message.Header = [content, header = FHeader] { return header(content->Bytes()); };
    }
    return message;
  }

  std::string Label() const override { return FProbe.Path; }

 private:
  TProbe FProbe;
  TReader FReader;
  bool (*FWhole)(std::string_view);
  THeaderReader FHeader;
  bool FDone = false;
};

}  // namespace

std::unique_ptr<TMessageSource> OpenDbxFile(const TProbe& probe) {
  return std::make_unique<TDbxSource>(probe);
}

std::unique_ptr<TMessageSource> OpenDbxFolderList(const TProbe& probe) {
  return std::make_unique<TEmptySource>(probe);
}

std::unique_ptr<TMessageSource> OpenEmlxFile(const TProbe& probe) {
  return std::make_unique<TEmlxSource>(probe);
}

std::unique_ptr<TMessageSource> OpenPstFile(const TProbe& probe) {
  return std::make_unique<TPstSource>(probe);
}

std::unique_ptr<TMessageSource> OpenOutlookMessageFile(const TProbe& probe) {
  return std::make_unique<TItemFileSource>(probe, ReadOutlookMessage, IsOutlookMessage,
                                           ReadOutlookMessageHeader);
}

std::unique_ptr<TMessageSource> OpenTnefFile(const TProbe& probe) {
  return std::make_unique<TItemFileSource>(probe, ReadTnef, nullptr);
}

unsigned WindowsCodePageOfLocale(const char* lcAll, const char* lcCtype, const char* lang) {
  const char* name = lcAll != nullptr && *lcAll != '\0'       ? lcAll
                     : lcCtype != nullptr && *lcCtype != '\0' ? lcCtype
                                                              : lang;
  if (name == nullptr) return 1252;
  const std::string_view locale(name);
  static constexpr std::pair<std::string_view, unsigned> kPages[] = {
      {"ja", 932},  {"zh_TW", 950}, {"zh_HK", 950}, {"zh", 936},  {"ko", 949},  {"th", 874},
      {"pl", 1250}, {"cs", 1250},   {"sk", 1250},   {"hu", 1250}, {"sl", 1250}, {"hr", 1250},
      {"ro", 1250}, {"ru", 1251},   {"uk", 1251},   {"bg", 1251}, {"be", 1251}, {"sr", 1251},
      {"el", 1253}, {"tr", 1254},   {"he", 1255},   {"ar", 1256}, {"fa", 1256}, {"et", 1257},
      {"lv", 1257}, {"lt", 1257},   {"vi", 1258}};
  for (const auto& [prefix, page] : kPages) {
    // A language is its letters up to "_", "." or "@" (or the end): "ja_JP.UTF-8", "ja".
    if (locale.substr(0, prefix.size()) != prefix) continue;
    const char next = locale.size() > prefix.size() ? locale[prefix.size()] : '\0';
    if (prefix.size() == 2 && next != '\0' && next != '_' && next != '.' && next != '@') continue;
    return page;
  }
  return 1252;
}
