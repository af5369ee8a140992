// SPDX-License-Identifier: MIT
#include "ArchiveReader.h"

#include "Messages.h"
#include "MidiRule.h"
#include "SevenZipSizes.h"
#include "Text.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cwchar>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Enough of a member to tell an archive by its magic number (ustar's sits at 257).
constexpr std::size_t kSniffBytes = 512;
// The most data a 7-Zip link, folder or special file may carry and be left to libarchive,
// which reads a link's whole data into memory with its header: a link's target is a path.
constexpr std::uint64_t kMaxSevenZipSpecialBytes = 64 * 1024;

struct TArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using TArchivePtr = std::unique_ptr<archive, TArchiveFree>;

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string WideToUtf8(const wchar_t* wide) {
  std::string out;
  for (; *wide != L'\0'; ++wide) {
    auto code = static_cast<char32_t>(*wide);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) continue;
    AppendUtf8(out, code);
  }
  return out;
}

// The member's path as UTF-8. libarchive gives names as it found them when it has no charset
// to convert from (zip without its UTF-8 flag, old tar): those that are not UTF-8 come from
// Japanese systems of the time, in CP932.
std::string MemberPath(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  if (raw != nullptr) {
    if (IsValidUtf8(raw)) return raw;
    if (std::optional<std::string> decoded = ToUtf8(raw, "CP932")) return *decoded;
  }
  // libarchive ends the process when a conversion fails while errno says ENOMEM, and a
  // conversion that stops in an unfinished character leaves errno as it was.
  errno = 0;
  if (const wchar_t* wide = archive_entry_pathname_w(entry)) return WideToUtf8(wide);
  return raw != nullptr ? raw : "";
}

std::string BaseNameOf(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A plain compressed file's one member: the file's name without the compression's extension.
std::string RawMemberName(std::string_view archiveName) {
  std::string_view base =
      archiveName.substr(std::min(archiveName.size(), archiveName.find_last_of("/\\") + 1));
  for (std::string_view extension : {".gz", ".bz2", ".xz", ".lzma", ".z", ".zst", ".lz4", ".lz"})
    if (EndsWithNoCase(base, extension) && base.size() > extension.size())
      return std::string(base.substr(0, base.size() - extension.size()));
  return "data";
}

// libarchive converts names to the charset of the thread's locale; reading under C.UTF-8
// makes that UTF-8 whatever locale the program runs in. The handlers run under the
// caller's locale again.
class TUtf8Locale {
 public:
  TUtf8Locale() {
    static locale_t utf8 = Utf8Locale();
    if (utf8 != static_cast<locale_t>(0)) FPrevious = uselocale(utf8);
  }
  ~TUtf8Locale() {
    if (FPrevious != static_cast<locale_t>(0)) uselocale(FPrevious);
  }
  TUtf8Locale(const TUtf8Locale&) = delete;
  // C.UTF-8 for the names, with the messages of the user's language: notes are made inside.
  static locale_t Utf8Locale() {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (utf8 == static_cast<locale_t>(0) || messages == nullptr) return utf8;
    locale_t both = newlocale(LC_MESSAGES_MASK, messages, utf8);
    return both != static_cast<locale_t>(0) ? both : utf8;
  }
  TUtf8Locale& operator=(const TUtf8Locale&) = delete;

  // Runs call under the locale the reading started in.
  template <typename Call>
  void Outside(Call&& call) {
    if (FPrevious == static_cast<locale_t>(0)) return call();
    locale_t inside = uselocale(FPrevious);
    struct TBack {
      locale_t Inside;
      ~TBack() { uselocale(Inside); }
    } back{inside};
    call();
  }

 private:
  locale_t FPrevious = static_cast<locale_t>(0);
};

// The formats and compressions read. Not libarchive's "all": mtree would read files of this
// machine that the archive names, and some compressions run outside programs.
void SupportFormats(archive* a) {
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_lzma(a);
  archive_read_support_filter_lzip(a);
  archive_read_support_filter_compress(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_raw(a);
}

// What an archive, inner archives included, may still give and cost. Given counts the bytes
// of members handed on or opened; Work counts every byte libarchive decompresses, members
// passed over included.
struct TBudget {
  std::uint64_t Given = 0;
  std::uint64_t Work = 0;
};

// Formats whose members each carry their own compressed bytes, so that what a member cost
// can be told from the bytes read for it. Compressed streams (.tar.gz) and solid archives
// share their compressed bytes between members.
bool JudgesEachMember(archive* a) {
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE) return false;
  switch (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
    case ARCHIVE_FORMAT_LHA:
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5:
    case ARCHIVE_FORMAT_TAR:
    case ARCHIVE_FORMAT_CPIO:
      return true;
    default:
      return false;
  }
}

// The archive's bytes consumed so far.
std::uint64_t Consumed(archive* a) {
  la_int64_t consumed = archive_filter_bytes(a, -1);
  return consumed > 0 ? static_cast<std::uint64_t>(consumed) : 0;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes % (1ull << 30) == 0) return Fill(_("{1} GiB"), {std::to_string(bytes >> 30)});
  return Fill(_("{1} MiB"), {std::to_string((bytes + (1ull << 20) - 1) >> 20)});
}

class TArchiveWalk {
 public:
  // workLimit is the outer archive's whole budget of work, for notes.
  TArchiveWalk(const TArchiveMemberHandler& onMember, const TArchiveNoteHandler& onNote,
               const TArchiveNoteHandler& onLostMidi, std::uint64_t workLimit)
      : FOnMember(onMember), FOnNote(onNote), FOnLostMidi(onLostMidi), FWorkLimit(workLimit) {}

  // Reads one archive within budget, which is lowered by what it gave and cost. False when
  // the budget ran out. name heads its notes; fileName is the archive's own file name.
  bool Read(std::string_view bytes, const std::string& name, std::string_view fileName,
            const std::string& container, int depth, TBudget& budget) {
    if (bytes.empty()) {
      Note(name + ": " + _("empty, not an archive"));
      return true;
    }
    std::string rewritten;
    std::vector<std::string> passOver;
    if (!CheckSevenZip(bytes, name, budget, rewritten, passOver)) return true;
    std::size_t failedHeader = 0;
    TOutcome outcome =
        ReadOnce(bytes, name, fileName, container, depth, budget, passOver, false, failedHeader);
    // libarchive's LHA reader gives up on a name it cannot convert from the locale's charset
    // (without saying why); such names come from Japanese systems of the time: CP932. The
    // members before the failed header were delivered already.
    if (outcome == TOutcome::RetryAsCp932)
      outcome =
          ReadOnce(bytes, name, fileName, container, depth, budget, passOver, true, failedHeader);
    if (outcome == TOutcome::RetryAsCp932)
      Note(name + ": " + _("unreadable member name; the rest is not read"));
    return outcome != TOutcome::OutOfBudget;
  }

 private:
  enum class TOutcome { Done, OutOfBudget, RetryAsCp932 };

  // Reads what a 7-Zip archive's header declares before libarchive does. False, with notes,
  // when the archive is not to be read: it declares more than the work budget allows, or a
  // header or member count past the caps. Links, folders and special files declaring more
  // than kMaxSevenZipSpecialBytes are made regular members in a copy of the archive (bytes
  // then points into rewritten) and are passed over while reading, with the note passOver
  // holds at their index. Archives whose header is not understood are left as they are.
  bool CheckSevenZip(std::string_view& bytes, const std::string& name, const TBudget& budget,
                     std::string& rewritten, std::vector<std::string>& passOver) {
    TSevenZipHeader header = ReadSevenZipHeader(bytes);
    switch (header.Status) {
      case TSevenZipHeader::TStatus::Unknown:
        return true;
      case TSevenZipHeader::TStatus::TooManyEntries:
        Note(name + ": " +
             Fill(_("declares more than {1} members; not read"),
                  {std::to_string(kMaxSevenZipEntries)}));
        return false;
      case TSevenZipHeader::TStatus::HeaderTooLarge:
        Note(name + ": " +
             Fill(_("its header is larger than {1}; not read"),
                  {SizeText(kMaxSevenZipHeaderBytes)}));
        return false;
      case TSevenZipHeader::TStatus::Read:
        break;
    }
    if (header.UnpackedTotal > budget.Work) {
      std::string reason = Fill(_("the archive declares {1}, more than the {2} it may expand to"),
                                {SizeText(header.UnpackedTotal), SizeText(budget.Work)});
      Note(name + ": " + Fill(_("{1}; not read"), {reason}));
      for (const TSevenZipEntry& entry : header.Entries)
        if (entry.Kind == TSevenZipKind::Regular && HasMidiExtension(BaseNameOf(entry.Path)))
          LostMidi(name + ": " + entry.Path + ": " + Fill(_("not read, {1}"), {reason}));
      return false;
    }
    std::vector<std::size_t> special;
    for (std::size_t i = 0; i < header.Entries.size(); ++i) {
      const TSevenZipEntry& entry = header.Entries[i];
      if (entry.Kind != TSevenZipKind::Regular && entry.Size > kMaxSevenZipSpecialBytes &&
          entry.HasAttributes)
        special.push_back(i);
    }
    if (special.empty()) return true;
    rewritten = WithRegularEntries(bytes, header, special);
    bytes = rewritten;
    passOver.assign(header.Entries.size(), std::string());
    for (std::size_t i : special) {
      const TSevenZipEntry& entry = header.Entries[i];
      const char* format = entry.Kind == TSevenZipKind::Link
                               ? _("a link declaring {1} of data, passed over")
                           : entry.Kind == TSevenZipKind::Directory
                               ? _("a folder declaring {1} of data, passed over")
                               : _("a special file declaring {1} of data, "
                                   "passed over");
      passOver[i] = Fill(format, {SizeText(entry.Size)});
    }
    return true;
  }

  // The member being read: where its notes start, and whether it is wanted as MIDI.
  struct TMember {
    std::string Where;
    bool Midi = false;
  };

  TOutcome ReadOnce(std::string_view bytes, const std::string& name, std::string_view fileName,
                    const std::string& container, int depth, TBudget& budget,
                    const std::vector<std::string>& passOver, bool lhaCp932,
                    std::size_t& failedHeader) {
    TArchivePtr owner(archive_read_new());
    archive* a = owner.get();
    if (a == nullptr) {
      Note(name + ": " + _("cannot be read (out of memory)"));
      return TOutcome::Done;
    }
    SupportFormats(a);
    if (lhaCp932) archive_read_set_format_option(a, "lha", "hdrcharset", "CP932");
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
      Note(name + ": " + Fill(_("not a readable archive ({1})"), {ErrorOf(a)}));
      return TOutcome::Done;
    }
    std::size_t headerIndex = 0;
    std::size_t skipHeaders = lhaCp932 ? failedHeader : 0;

    std::size_t encryptedUnnamed = 0;
    std::string content;
    std::string previous;  // the last member seen, for a note on what is left unread
    for (;;) {
      archive_entry* entry = nullptr;
      // Readers convert names inside (the zip reader, to look for a trailing "/"), where an
      // errno of ENOMEM left from an earlier failure would end the process (see MemberPath).
      errno = 0;
      int status = archive_read_next_header(a, &entry);
      if (status == ARCHIVE_EOF) break;
      ++headerIndex;
      if (status == ARCHIVE_FATAL && !lhaCp932 && archive_error_string(a) == nullptr &&
          (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_LHA) {
        failedHeader = headerIndex - 1;
        return TOutcome::RetryAsCp932;
      }
      if (headerIndex <= skipHeaders) continue;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        Note(name + ": " + Fill(_("{1}; the rest is not read"), {ErrorOf(a)}));
        break;
      }
      bool raw = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
      if (raw && archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE) {
        Note(name + ": " + _("not an archive"));
        break;
      }
      std::string path = raw ? RawMemberName(fileName) : MemberPath(entry);
      std::string base = BaseNameOf(path);
      TMember member{name + ": " + path, HasMidiExtension(base)};
      previous = path;
      // A 7-Zip link or folder with much data, made a regular member so that libarchive
      // streams its data rather than holding it.
      if (headerIndex <= passOver.size() && !passOver[headerIndex - 1].empty()) {
        member.Midi = false;
        Note(member.Where + ": " + passOver[headerIndex - 1]);
        if (!SkipRest(a, budget, member)) return TOutcome::OutOfBudget;
        continue;
      }
      // Links, folders, devices: their data, if any, is passed over, counted like any other.
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
        if (!SkipRest(a, budget, member)) return TOutcome::OutOfBudget;
        continue;
      }
      bool archiveByName = !member.Midi && LooksLikeArchive(base, {});
      // Archives are opened one level deep: deeper ones are named, not read.
      if (depth > 0 && archiveByName) {
        Note(member.Where + ": " + _("an archive inside an archive inside the mail, not opened"));
        if (!SkipRest(a, budget, member)) return TOutcome::OutOfBudget;
        continue;
      }

      if (archive_entry_is_encrypted(entry)) {
        if (member.Midi)
          LostMidi(member.Where + ": " + _("encrypted, skipped"));
        else if (archiveByName)
          Note(member.Where + ": " + _("encrypted, skipped"));
        else
          ++encryptedUnnamed;
        if (!SkipRest(a, budget, member)) return TOutcome::OutOfBudget;
        continue;
      }
      std::uint64_t givenLimit = std::min(kMaxArchiveMemberBytes, budget.Given);
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
          static_cast<std::uint64_t>(archive_entry_size(entry)) > givenLimit) {
        if (member.Midi || archiveByName) Skipped(member, LimitReason(budget));
        if (!SkipRest(a, budget, member)) return TOutcome::OutOfBudget;
        continue;
      }

      content.clear();
      bool wanted = member.Midi;
      bool decided = member.Midi;
      bool failed = false;
      bool tooLarge = false;
      bool judged = JudgesEachMember(a);
      std::uint64_t consumedBefore = Consumed(a);
      for (;;) {
        la_ssize_t got = archive_read_data(a, FChunk.data(), FChunk.size());
        if (got == 0) break;
        if (got < 0) {
          std::string text = member.Where + ": " + Fill(_("{1}, skipped"), {ErrorOf(a)});
          if (member.Midi)
            LostMidi(text);
          else
            Note(text);
          if (got == ARCHIVE_FATAL) return TOutcome::Done;
          failed = true;
          break;
        }
        if (!SpendWork(budget, static_cast<std::uint64_t>(got), member))
          return TOutcome::OutOfBudget;
        if (content.size() + static_cast<std::size_t>(got) > givenLimit) {
          tooLarge = true;
          break;
        }
        content.append(FChunk.data(), static_cast<std::size_t>(got));
        if (!decided && content.size() >= kSniffBytes) {
          decided = true;
          bool archive = archiveByName || LooksLikeArchive({}, content);
          wanted = LooksLikeMidi(content) || (archive && depth == 0);
          if (!wanted) {
            if (archive)
              Note(member.Where + ": " +
                   _("an archive inside an archive inside the mail, not opened"));
            break;
          }
        }
      }
      if (failed) continue;
      if (tooLarge) {
        if (wanted || !decided || archiveByName) Skipped(member, LimitReason(budget));
        if (!SkipRest(a, budget, member)) return TOutcome::OutOfBudget;
        continue;
      }
      if (decided && !wanted) {
        if (!SkipRest(a, budget, member)) return TOutcome::OutOfBudget;
        continue;
      }
      bool midi = member.Midi || LooksLikeMidi(content);
      bool inner = !midi && (archiveByName || LooksLikeArchive({}, content));
      if (!midi && !inner) continue;
      member.Midi = midi;
      // A member whose own compressed bytes are known is judged by them.
      std::uint64_t packed = Consumed(a) - std::min(Consumed(a), consumedBefore);
      if (judged && content.size() > kMaxArchiveExpansion * packed) {
        Skipped(member, _("expands to more than 1000 times its compressed size"));
        continue;
      }
      budget.Given -= content.size();

      if (midi) {
        TArchiveMember found{path, base, container, content};
        FLocale.Outside([&] { FOnMember(found); });
      } else {
        if (depth > 0) {
          Note(member.Where + ": " + _("an archive inside an archive inside the mail, not opened"));
          continue;
        }
        // The member's bytes were counted as given; what the inner archive gives counts
        // again, within what the outer one may still give.
        budget.Given += content.size();
        TBudget innerBudget{std::min(budget.Given, kMaxArchiveExpansion *
                                                       static_cast<std::uint64_t>(content.size())),
                            budget.Work};
        TBudget before = innerBudget;
        // The member's bytes are the inner archive's: keep them while it is read.
        std::string innerBytes = std::move(content);
        content = std::string();
        bool within = Read(innerBytes, member.Where, path, path, depth + 1, innerBudget);
        budget.Given -= before.Given - innerBudget.Given;
        budget.Work -= before.Work - innerBudget.Work;
        if (!within && budget.Work == 0) return TOutcome::OutOfBudget;
      }
    }
    if (encryptedUnnamed > 0)
      Note(name + ": " +
           Fill(PluralText("{1} encrypted member not read", "{1} encrypted members not read",
                           encryptedUnnamed),
                {std::to_string(encryptedUnnamed)}));
    return TOutcome::Done;
  }

  static std::string LimitReason(const TBudget& budget) {
    return kMaxArchiveMemberBytes <= budget.Given
               ? _("larger than 64 MiB")
               : _("expands to more than 1000 times the archive's size");
  }

  static std::string ErrorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : _("unreadable");
  }

  // Counts bytes libarchive decompressed; false, with a note on what is left, past the budget.
  bool SpendWork(TBudget& budget, std::uint64_t bytes, const TMember& member) {
    if (bytes > budget.Work) {
      budget.Work = 0;
      std::string text = member.Where + ": the archive expands to more than " +
                         SizeText(FWorkLimit) + "; this member and the rest are not read";
      if (member.Midi)
        LostMidi(text);
      else
        Note(text);
      return false;
    }
    budget.Work -= bytes;
    return true;
  }

  // Passes over the rest of the current member. Formats that can jump over it do so; for the
  // others (compressed streams, solid archives) libarchive would decompress it unseen, so it
  // is read here and counted against the budget.
  bool SkipRest(archive* a, TBudget& budget, const TMember& member) {
    int format = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    bool canJump = format == ARCHIVE_FORMAT_ZIP ||
                   ((format == ARCHIVE_FORMAT_TAR || format == ARCHIVE_FORMAT_CPIO) &&
                    archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE);
    if (canJump) {
      archive_read_data_skip(a);
      return true;
    }
    for (;;) {
      la_ssize_t got = archive_read_data(a, FChunk.data(), FChunk.size());
      if (got <= 0) return true;
      if (!SpendWork(budget, static_cast<std::uint64_t>(got), member)) return false;
    }
  }

  // A member that would have been handed on or opened, skipped for a limit.
  void Skipped(const TMember& member, const std::string& reason) {
    std::string text = member.Where + ": " + Fill(_("{1}, skipped"), {reason});
    if (member.Midi)
      LostMidi(text);
    else
      Note(text);
  }

  void Note(const std::string& text) {
    if (FOnNote) FLocale.Outside([&] { FOnNote(text); });
  }

  void LostMidi(const std::string& text) {
    if (!FOnLostMidi) return Note(text);
    FLocale.Outside([&] { FOnLostMidi(text); });
  }

  const TArchiveMemberHandler& FOnMember;
  const TArchiveNoteHandler& FOnNote;
  const TArchiveNoteHandler& FOnLostMidi;
  std::uint64_t FWorkLimit;
  TUtf8Locale FLocale;
  std::vector<char> FChunk = std::vector<char>(kChunk);
};

}  // namespace

bool LooksLikeArchive(std::string_view declaredName, std::string_view firstBytes) {
  for (std::string_view extension :
       {".zip", ".lzh", ".lha", ".7z", ".tar", ".tgz", ".tar.gz", ".tar.bz2", ".tar.xz", ".gz"})
    if (EndsWithNoCase(declaredName, extension)) return true;
  auto startsWith = [&](std::string_view magic) {
    return firstBytes.substr(0, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (startsWith("PK\x03\x04"sv) || startsWith("PK\x05\x06"sv) || startsWith("PK\x07\x08"sv) ||
      startsWith("7z\xBC\xAF\x27\x1C"sv) || startsWith("\x1F\x8B"sv) ||
      startsWith("\xFD"
                 "7zXZ\x00"sv))
    return true;
  if (startsWith("BZh") && firstBytes.size() > 3 && firstBytes[3] >= '1' && firstBytes[3] <= '9')
    return true;
  if (firstBytes.size() >= 262 && firstBytes.substr(257, 5) == "ustar") return true;
  return firstBytes.size() >= 7 && firstBytes[2] == '-' && firstBytes[3] == 'l' &&
         (firstBytes[4] == 'h' || firstBytes[4] == 'z') && firstBytes[6] == '-';
}

void ReadArchiveMidiMembers(std::string_view archiveBytes, std::string_view archiveName,
                            const TArchiveMemberHandler& onMember,
                            const TArchiveNoteHandler& onNote,
                            const TArchiveNoteHandler& onLostMidi) {
  std::uint64_t expansion = kMaxArchiveExpansion * static_cast<std::uint64_t>(archiveBytes.size());
  TBudget budget{expansion, std::max(expansion, kMinArchiveWorkBytes)};
  TArchiveWalk(onMember, onNote, onLostMidi, budget.Work)
      .Read(archiveBytes, std::string(archiveName), archiveName, {}, 0, budget);
}
