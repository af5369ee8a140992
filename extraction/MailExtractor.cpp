// SPDX-License-Identifier: MIT
#include "MailExtractor.h"

#include "Base64.h"
#include "MailReader.h"

void TMailExtractor::ScanMail(const AnsiString& fileName) {
  std::unique_ptr<TFileStream> mail = OpenMail(fileName);
  ScanMail(*mail);
}

std::unique_ptr<TFileStream> TMailExtractor::OpenMail(const AnsiString& fileName) {
  return std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyNone);
}

void TMailExtractor::ScanMail(TFileStream& mail) {
  ReadMailLines(mail, *MailLines);
  FindMidiParts(*MailLines, [this](const TMidiPart& part) { HandleMidiPart(part); });
}

void TMailExtractor::HandleMidiPart(const TMidiPart& part) {
  SaveAttachment(*MailLines, part.BodyStart);
}

void TMailExtractor::SaveAttachment(const TStringList& mailLines, std::size_t bodyStart) {
  AnsiString fileName;
  if (!AskOutputFile(fileName)) return;
  GatherBody(mailLines, bodyStart, *AttachmentLines);
  std::unique_ptr<TFileStream> stream = CreateOutputStream(fileName);
  DecodeBase64(*AttachmentLines, *stream);
}

std::unique_ptr<TFileStream> TMailExtractor::CreateOutputStream(const AnsiString& fileName) {
  return std::make_unique<TFileStream>(fileName, fmCreate);
}

namespace {
// Smaller outputs are written in one or two calls anyway.
constexpr std::size_t kPreallocateFrom = std::size_t{4} << 20;
}  // namespace

void TMailExtractor::DecodeBase64(const TStringList& lines, TFileStream& stream) {
  ShowStatusText(AnsiString(kDecodingText));
  // The most the body can give: three bytes for every four bytes of the mail that it spans
  // (a body read from a mail stands in it from its first entry to its last).
  if (const TMailContent* mail = lines.Mail(); mail != nullptr && lines.Count() > 0) {
    const std::string_view bytes = mail->Bytes();
    const std::string_view first = lines[0], last = lines[lines.Count() - 1];
    auto inMail = [&bytes](std::string_view entry) {
      return entry.data() >= bytes.data() &&
             entry.data() + entry.size() <= bytes.data() + bytes.size();
    };
    if (inMail(first) && inMail(last) && last.data() >= first.data()) {
      const auto text = static_cast<std::size_t>(last.data() + last.size() - first.data());
      if (text >= kPreallocateFrom) stream.Preallocate(text / 4 * 3 + 3);
    }
  }
  try {
    DecodeLines(lines,
                [&stream](const char* bytes, std::size_t count) { stream.Write(bytes, count); });
    // A mapped mail cut short under the scan reads as zeros past its new end: what was
    // decoded from it is not the part.
    if (const TMailContent* mail = lines.Mail()) mail->CheckWhole();
    stream.Flush();
  } catch (...) {
    // "Done." would report success beside the error box.
    ShowStatusText(AnsiString());
    throw;
  }
  ShowStatusText(AnsiString(kDoneText));
}
