// SPDX-License-Identifier: MIT
#include "StoreSources.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <system_error>
#include <utility>

#include "DbxFile.h"
#include "Emlx.h"
#include "FileStream.h"
#include "MailContent.h"
#include "SysUtils.h"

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
      FContent->CheckWhole();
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
