// SPDX-License-Identifier: MIT
#include "Containers.h"

#include "SysUtils.h"

#include "ArchiveReader.h"
#include "Messages.h"
#include "MidiRule.h"
#include "OutlookMessage.h"
#include "TnefReader.h"

namespace {

// Attached containers are decoded into memory to be opened; beyond this they are not.
constexpr std::size_t kMaxContainerBytes = std::size_t{1} << 30;

std::string Lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// The parts of a mail attached to a store's item or found in a container.
void ReadAttachedMail(std::string_view mail, const std::string& source,
                      const TContainerHandlers& handlers, int depth) {
  FindMimeMidiParts(
      mail,
      [&](const TMidiAttachment& part) {
        std::string bytes;
        part.Decode([&bytes, &part](const char* data, std::size_t count) {
          if (bytes.size() + count > kMaxContainerBytes) {
            throw Exception(Fill(_("{1}: larger than 1 GiB, not read"), {part.Name}));
          }
          bytes.append(data, count);
        });
        if (part.Container != TContainer::None) {
          ReadContainer(part.Container, part.Name, bytes, source, handlers, depth + 1);
          return;
        }
        handlers.OnMidi({part.Name, source, bytes, part.NotMidiByContent});
      },
      // What the reading could not give is said as for a mail of its own: a loss where a MIDI
      // file may be in it.
      [&](const TMimeLimit& limit) {
        (limit.MayHoldMidi ? handlers.OnLost : handlers.OnNote)(source + ": " + limit.Text);
      },
      [&](const TMimeSkip& skip) {
        (skip.DeclaredMidi ? handlers.OnLost : handlers.OnNote)(
            source + ": " +
            (skip.Name.empty() ? Fill(_("skipped a file without a name: {1}"), {skip.Reason})
                               : Fill(_("skipped {1}: {2}"), {skip.Name, skip.Reason})));
      },
      // A piece of a file split over messages, inside an attachment, is not joined.
      [&](const TMimePiece& piece) {
        handlers.OnNote(source + ": " +
                        Fill(_("{1}: a piece of a file sent in pieces, not joined"), {piece.Name}));
      });
}

}  // namespace

void ReadContainer(TContainer container, const std::string& name, std::string_view bytes,
                   const std::string& source, const TContainerHandlers& handlers, int depth) {
  switch (container) {
    case TContainer::None:
      return;
    case TContainer::Archive: {
      const std::string archiveName = name.empty() ? "archive" : name;
      ReadArchiveMidiMembers(
          bytes, archiveName,
          [&](const TArchiveMember& member) {
            std::string where = source + ":" + archiveName + ":";
            if (!member.Container.empty()) where += member.Container + ":";
            where += member.Path;
            handlers.OnMidi({member.BaseName, where, member.Bytes, false});
          },
          handlers.OnNote, handlers.OnLost);
      return;
    }
    case TContainer::Tnef:
    case TContainer::OutlookMessage: {
      const bool tnef = container == TContainer::Tnef;
      // An OLE2 file that is no message (a Word document) holds no attachments of ours.
      if (!tnef && !IsOutlookMessage(bytes)) return;
      const std::string inner = source + ":" +
                                (!name.empty() ? name
                                 : tnef        ? "winmail.dat"
                                               : "message.msg");
      const auto onAttachment = [&](const TStoredAttachment& attachment) {
        ReadStoredAttachment(attachment, inner, handlers, depth + 1);
      };
      const auto onNote = [&](const std::string& note) { handlers.OnNote(inner + ": " + note); };
      tnef ? ReadTnef(bytes, onAttachment, onNote)
           : ReadOutlookMessage(bytes, onAttachment, onNote);
      return;
    }
  }
}

void ReadStoredAttachment(const TStoredAttachment& attachment, const std::string& source,
                          const TContainerHandlers& handlers, int depth) {
  const std::string mediaType = Lower(attachment.MediaType);
  const std::string_view bytes = attachment.Data;
  const bool content = LooksLikeMidi(bytes.substr(0, kMidiSniffBytes));
  const bool midi = IsMidiMediaType(mediaType) || HasMidiExtension(attachment.Name) ||
                    (attachment.Name.empty() &&
                     (mediaType.empty() || mediaType == "application/octet-stream") && content);
  if (midi) {
    handlers.OnMidi({attachment.Name, source, bytes, !content});
    return;
  }
  const bool mail = mediaType == "message/rfc822" || HasExtension(attachment.Name, ".eml");
  const TContainer container =
      mail ? TContainer::None
           : ContainerOf(attachment.Name, mediaType, bytes.substr(0, kContainerSniffBytes));
  if (!mail && container == TContainer::None) return;
  if (depth >= kMaxContainerDepth) {
    // What lies deeper may hold MIDI files: not reading it loses them.
    handlers.OnLost(source + ": " +
                    Fill(_("{1}: inside {2} others, not read"),
                         {attachment.Name, std::to_string(kMaxContainerDepth)}));
    return;
  }
  if (mail) {
    ReadAttachedMail(bytes, source, handlers, depth);
  } else {
    ReadContainer(container, attachment.Name, bytes, source, handlers, depth);
  }
}
