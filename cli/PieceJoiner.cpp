// SPDX-License-Identifier: MIT
#include "PieceJoiner.h"

#include <string_view>
#include <utility>

#include "Messages.h"
#include "MidiRule.h"
#include "MimeReader.h"
#include "PartialMessage.h"

namespace {

// A joined message is read from memory, whole; beyond this it is not made.
constexpr std::uint64_t kMaxJoinedBytes = std::uint64_t{1} << 30;

std::string KeyOf(TFilePiece::TKind kind, const std::string& key) {
  const char* prefix = kind == TFilePiece::TKind::Partial ? "partial"
                       : kind == TFilePiece::TKind::YEnc  ? "yenc"
                                                          : "subject";
  return prefix + std::string(1, '\0') + key;
}

std::string ListOf(const std::vector<int>& numbers, int more) {
  std::string list;
  for (int number : numbers) {
    list += (list.empty() ? std::string() : std::string(_(", "))) + std::to_string(number);
  }
  if (more > 0) list = Fill(_("{1} and {2} more"), {list, std::to_string(more)});
  return list;
}

}  // namespace

TPieceJoiner::TPieceJoiner(TOutputFolder& folder, std::uint64_t memoryBytes)
    : FFolder(folder), FMemoryBytes(memoryBytes) {}

TPieceJoiner::~TPieceJoiner() = default;

std::string TPieceJoiner::Describe(TFilePiece::TKind kind, const std::string& key,
                                   const std::string& name) const {
  if (!name.empty()) return name;
  switch (kind) {
    case TFilePiece::TKind::Partial:
      return Fill(_("the message in pieces \"{1}\""), {key});
    case TFilePiece::TKind::YEnc:
      return _("a yEnc file without a name");
    case TFilePiece::TKind::Subject:
      break;
  }
  return Fill(_("the posts \"{1}\""), {key.substr(0, key.find('\0'))});
}

void TPieceJoiner::Keep(TPartJoiner::THandle handle, THeld held) {
  held.Size = held.Bytes.size();
  if (FInMemory + held.Size > FMemoryBytes && !FSpillRefused) {
    try {
      if (!FSpill) FSpill = FFolder.Create("pieces");
      FSpill->WriteAt(FSpillEnd, held.Bytes);
      held.Spilled = true;
      held.Offset = FSpillEnd;
      FSpillEnd += held.Size;
      held.Bytes = std::string();
      ++FSpilledCount;
    } catch (const Exception&) {
      // No room in the folder (or no folder): kept in memory, as the rest will be.
      FSpillRefused = true;
    }
  }
  if (!held.Spilled) FInMemory += held.Size;
  FHeld.emplace(handle, std::move(held));
}

std::string TPieceJoiner::Release(TPartJoiner::THandle handle) {
  auto found = FHeld.find(handle);
  if (found == FHeld.end()) return std::string();
  THeld held = std::move(found->second);
  FHeld.erase(found);
  if (!held.Spilled) {
    FInMemory -= held.Size;
    return std::move(held.Bytes);
  }
  std::string bytes(held.Size, '\0');
  FSpill->ReadAt(held.Offset, bytes.data(), bytes.size(), Fill(_("pieces of {1}"), {held.Label}));
  // With nothing left in it, the scratch file is written over from its start.
  if (--FSpilledCount == 0) FSpillEnd = 0;
  return bytes;
}

std::string TPieceJoiner::Peek(TPartJoiner::THandle handle) {
  auto found = FHeld.find(handle);
  if (found == FHeld.end()) return std::string();
  const THeld& held = found->second;
  if (!held.Spilled) return held.Bytes;
  std::string bytes(held.Size, '\0');
  FSpill->ReadAt(held.Offset, bytes.data(), bytes.size(), Fill(_("pieces of {1}"), {held.Label}));
  return bytes;
}

std::optional<TPieceJoiner::TJoined> TPieceJoiner::GiveUp(const std::string& key,
                                                          const std::string& what,
                                                          const std::string& label,
                                                          const std::string& why,
                                                          std::vector<TNote>& notes) {
  const TPartJoiner::TResult result = FJoiner.GiveUp(key, why);
  std::string labels;
  for (TPartJoiner::THandle held : result.Pieces) {
    if (auto found = FHeld.find(held); found != FHeld.end()) {
      labels += (labels.empty() ? "" : ", ") + found->second.Label;
    }
    Release(held);
  }
  labels += (labels.empty() ? "" : ", ") + label;
  notes.push_back({labels, Fill(_("{1}: {2}; nothing written for it"), {what, why}), true});
  return std::nullopt;
}

std::string TPieceJoiner::Join(TFilePiece::TKind kind, const std::vector<std::string>& pieces) {
  if (kind == TFilePiece::TKind::Partial) {
    std::vector<std::string_view> views(pieces.begin(), pieces.end());
    return JoinPartialMessage(views);
  }
  // The blocks (or the lines of one block) in one text, which the reading reads as one
  // message.
  std::string joined = "MIME-Version: 1.0\nContent-Type: text/plain\n\n";
  for (const std::string& piece : pieces) joined += piece;
  return joined;
}

std::optional<TPieceJoiner::TJoined> TPieceJoiner::Add(TFilePiece piece, const std::string& label,
                                                       const std::string& stem,
                                                       std::vector<TNote>& notes) {
  const TPartJoiner::THandle handle = FNext++;
  const std::string key = KeyOf(piece.Kind, piece.Key);
  const std::string what = Describe(piece.Kind, piece.Key, piece.Name);
  const TPartJoiner::TResult result =
      FJoiner.Add(key, piece.Number, piece.Total, handle, piece.Bytes.size());
  switch (result.Outcome) {
    case TPartJoiner::TOutcome::Held:
      Keep(handle, {piece.Kind, piece.Name, std::move(piece.Bytes), false, 0, 0, label, stem});
      return std::nullopt;
    case TPartJoiner::TOutcome::Duplicate:
      // The same piece posted twice is left out; another file's piece under the same key
      // (two senders' ids that clash) makes both files unknowable: nothing is joined of them.
      if (result.Pieces.empty() || Peek(result.Pieces.front()) == piece.Bytes) {
        notes.push_back({label, Fill(_("{1}: {2}; left out"), {what, result.Text}), false});
        return std::nullopt;
      }
      return GiveUp(key, what, label,
                    Fill(_("piece {1} came twice with other bytes (two files under one name)"),
                         {std::to_string(piece.Number)}),
                    notes);
    case TPartJoiner::TOutcome::Late:
      notes.push_back({label, Fill(_("{1}: {2}; left out"), {what, result.Text}), false});
      return std::nullopt;
    case TPartJoiner::TOutcome::Conflict: {
      std::string labels;
      for (TPartJoiner::THandle held : result.Pieces) {
        if (auto found = FHeld.find(held); found != FHeld.end()) {
          labels += (labels.empty() ? "" : ", ") + found->second.Label;
        }
        Release(held);
      }
      labels += (labels.empty() ? "" : ", ") + label;
      notes.push_back(
          {labels, Fill(_("{1}: {2}; nothing written for it"), {what, result.Text}), true});
      return std::nullopt;
    }
    case TPartJoiner::TOutcome::Complete:
      break;
  }
  Keep(handle, {piece.Kind, piece.Name, std::move(piece.Bytes), false, 0, 0, label, stem});
  TJoined joined;
  std::uint64_t total = 0;
  for (TPartJoiner::THandle held : result.Pieces) {
    const THeld& one = FHeld.at(held);
    total += one.Size;
    joined.Label += (joined.Label.empty() ? "" : ", ") + one.Label;
    if (joined.Stem.empty()) joined.Stem = one.Stem;
  }
  if (total > kMaxJoinedBytes) {
    for (TPartJoiner::THandle held : result.Pieces) Release(held);
    notes.push_back(
        {joined.Label, Fill(_("{1}: its pieces hold more than 1 GiB; not joined"), {what}), true});
    return std::nullopt;
  }
  std::vector<std::string> pieces;
  pieces.reserve(result.Pieces.size());
  for (TPartJoiner::THandle held : result.Pieces) pieces.push_back(Release(held));
  joined.Bytes = std::make_shared<const std::string>(Join(piece.Kind, pieces));
  return joined;
}

bool TPieceJoiner::MayHoldMidi(const TPartJoiner::TPending& pending) {
  if (pending.Held.empty()) return false;
  const THeld& first = FHeld.at(pending.Held.front());
  // yEnc pieces are handed on only for MIDI files and files without a name.
  if (first.Kind == TFilePiece::TKind::YEnc) return true;
  // The first post names the file on its begin line.
  if (first.Kind == TFilePiece::TKind::Subject) {
    const bool firstHeld = pending.Missing.empty() || pending.Missing.front() != 1;
    return !firstHeld || first.Name.empty() || HasMidiExtension(first.Name);
  }
  // Without the first piece, nothing tells what the message held.
  if (!pending.Missing.empty() && pending.Missing.front() == 1) return true;
  std::string bytes;
  if (first.Spilled) {
    bytes.resize(first.Size);
    FSpill->ReadAt(first.Offset, bytes.data(), bytes.size(),
                   Fill(_("pieces of {1}"), {first.Label}));
  }
  const std::string start = JoinPartialMessage({first.Spilled ? bytes : first.Bytes});
  bool may = false;
  FindMimeMidiParts(
      start, [&may](const TMidiAttachment&) { may = true; },
      [&may](const TMimeLimit& limit) { may = may || limit.MayHoldMidi; },
      [&may](const TMimeSkip& skip) { may = may || skip.DeclaredMidi; },
      [&may](const TMimePiece&) { may = true; });
  return may;
}

std::vector<TPieceJoiner::TNote> TPieceJoiner::Finish() {
  std::vector<TNote> notes;
  for (const TPartJoiner::TPending& pending : FJoiner.Pending()) {
    if (pending.Held.empty()) continue;
    const THeld& first = FHeld.at(pending.Held.front());
    std::string labels;
    for (TPartJoiner::THandle held : pending.Held) {
      labels += (labels.empty() ? "" : ", ") + FHeld.at(held).Label;
    }
    const std::string id = pending.Key.substr(pending.Key.find('\0') + 1);
    const int more = pending.MissingCount - static_cast<int>(pending.Missing.size());
    const std::string what = Describe(first.Kind, id, first.Name);
    const std::string total = std::to_string(pending.Total);
    std::string text;
    if (pending.Missing.empty()) {
      text = pending.Total > 0
                 ? Fill(_("{1}: sent in pieces ({2}), the last piece not found; nothing written "
                          "for it"),
                        {what, total})
                 : Fill(_("{1}: sent in pieces, the last piece not found; nothing written for it"),
                        {what});
    } else {
      const std::string missing = ListOf(pending.Missing, more);
      const auto count = static_cast<unsigned long>(pending.MissingCount);
      text = pending.Total > 0
                 ? Fill(PluralText("{1}: sent in pieces ({2}), piece {3} not found; nothing "
                                   "written for it",
                                   "{1}: sent in pieces ({2}), pieces {3} not found; nothing "
                                   "written for it",
                                   count),
                        {what, total, missing})
                 : Fill(PluralText("{1}: sent in pieces, piece {3} not found; nothing written "
                                   "for it",
                                   "{1}: sent in pieces, pieces {3} not found; nothing written "
                                   "for it",
                                   count),
                        {what, total, missing});
    }
    bool lost = true;
    try {
      lost = MayHoldMidi(pending);
    } catch (const Exception&) {
    }
    notes.push_back({labels, text, lost});
    for (TPartJoiner::THandle held : pending.Held) {
      try {
        Release(held);
      } catch (const Exception&) {
      }
    }
  }
  FJoiner = TPartJoiner();
  return notes;
}
