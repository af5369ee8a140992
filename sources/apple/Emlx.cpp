// SPDX-License-Identifier: MIT
#include "Emlx.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "Messages.h"
#include "NameDecoding.h"

namespace fs = std::filesystem;

namespace {

// Deeper nesting than this is not looked into for parts to fill: real messages nest a few
// levels, and the walk costs a pass over the message a level.
constexpr int MaxDepth = 32;
constexpr std::size_t Base64LineLength = 76;

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The byte count of an .emlx's first line (without its line break), if it is one.
std::optional<std::uint64_t> ByteCount(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimBlanks(line);
  if (line.empty() || line.size() > 18 || !std::all_of(line.begin(), line.end(), IsDigit)) {
    return std::nullopt;
  }
  std::uint64_t count = 0;
  for (char c : line) count = count * 10 + static_cast<std::uint64_t>(c - '0');
  return count;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path.string());
  std::string bytes;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, in.gcount());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), path.string());
  return bytes;
}

class TBase64Writer {
 public:
  TBase64Writer(std::string& out, std::string_view lineEnding)
      : FOut(out), FLineEnding(lineEnding) {}

  void Feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      FGroup[FHeld++] = static_cast<unsigned char>(data[i]);
      if (FHeld == 3) Emit(3);
    }
  }
  void End() {
    if (FHeld > 0) Emit(FHeld);
  }

 private:
  void Emit(std::size_t held) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = held; i < 3; ++i) FGroup[i] = 0;
    const unsigned value = FGroup[0] << 16 | FGroup[1] << 8 | FGroup[2];
    if (FColumn == Base64LineLength) {
      FOut += FLineEnding;
      FColumn = 0;
    }
    FOut += alphabet[value >> 18 & 63];
    FOut += alphabet[value >> 12 & 63];
    FOut += held > 1 ? alphabet[value >> 6 & 63] : '=';
    FOut += held > 2 ? alphabet[value & 63] : '=';
    FColumn += 4;
    FHeld = 0;
  }

  std::string& FOut;
  std::string_view FLineEnding;
  unsigned char FGroup[3] = {};
  std::size_t FHeld = 0;
  std::size_t FColumn = 0;
};

struct TField {
  std::size_t Begin = 0;  // the field's first line
  std::size_t End = 0;    // past the line break of its last continuation line
  std::string Value;      // unfolded
};

// The header block of the entity at [begin, end): where its blank line starts and where its
// body starts; nullopt when no blank line ends the header.
struct THeader {
  std::size_t Begin = 0;
  std::size_t BlankLine = 0;
  std::size_t Body = 0;
};

std::optional<THeader> FindHeader(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t at = begin;
  while (at < end) {
    const std::size_t lineEnd = text.find('\n', at);
    if (lineEnd == std::string_view::npos || lineEnd >= end) return std::nullopt;
    const std::string_view line = text.substr(at, lineEnd - at);
    if (line.empty() || line == "\r") return THeader{begin, at, lineEnd + 1};
    at = lineEnd + 1;
  }
  return std::nullopt;
}

std::optional<TField> FindField(std::string_view text, const THeader& header,
                                std::string_view name) {
  std::size_t at = header.Begin;
  while (at < header.BlankLine) {
    std::size_t next = text.find('\n', at) + 1;
    while (next < header.BlankLine && IsBlank(text[next])) next = text.find('\n', next) + 1;
    const std::string_view field = text.substr(at, next - at);
    if (StartsWithNoCase(field, name) && field.size() > name.size() && field[name.size()] == ':') {
      TField found{at, next, {}};
      for (char c : field.substr(name.size() + 1)) {
        if (c != '\r' && c != '\n') found.Value.push_back(c);
      }
      return found;
    }
    at = next;
  }
  return std::nullopt;
}

struct TEdit {
  std::size_t Begin;
  std::size_t End;
  std::string Text;
};

class TPartialRestorer {
 public:
  TPartialRestorer(std::string_view message, fs::path attachments, const TStoreNoteHandler& onNote,
                   const TEmlxLimits& limits)
      : FText(message),
        FAttachments(std::move(attachments)),
        FOnNote(onNote),
        FLimits(limits),
        FLineEnding(LineEndingOf(message)) {}

  std::string Restore() {
    Walk(0, FText.size(), "", 0);
    std::string out;
    std::size_t at = 0;
    for (const TEdit& edit : FEdits) {
      out.append(FText.substr(at, edit.Begin - at));
      out += edit.Text;
      at = edit.End;
    }
    out.append(FText.substr(at));
    return out;
  }

 private:
  static std::string_view LineEndingOf(std::string_view text) {
    const std::size_t first = text.find('\n');
    return first != std::string_view::npos && first > 0 && text[first - 1] == '\r' ? "\r\n" : "\n";
  }

  void Note(const std::string& text) const {
    if (FOnNote) FOnNote(text);
  }

  void Walk(std::size_t begin, std::size_t end, const std::string& path, int depth) {
    const std::optional<THeader> header = FindHeader(FText, begin, end);
    if (!header) return;
    const std::optional<TField> type = FindField(FText, *header, "Content-Type");
    if (type && StartsWithNoCase(TrimBlanks(type->Value), "multipart/")) {
      const std::optional<std::string> boundary = ParameterValue(type->Value, "boundary");
      if (boundary && depth < MaxDepth) WalkParts(header->Body, end, "--" + *boundary, path, depth);
      return;
    }
    if (FindField(FText, *header, "X-Apple-Content-Length")) {
      Fill(*header, end, path.empty() ? "1" : path);
    }
  }

  // The parts between the delimiter lines of a multipart body at [begin, end).
  void WalkParts(std::size_t begin, std::size_t end, const std::string& delimiter,
                 const std::string& path, int depth) {
    std::size_t partBegin = std::string_view::npos;
    unsigned number = 0;
    std::size_t at = begin;
    while (at < end) {
      const bool lineStart = at == begin || FText[at - 1] == '\n';
      const std::size_t line = lineStart && FText.compare(at, delimiter.size(), delimiter) == 0
                                   ? at
                                   : FText.find("\n" + delimiter, at);
      if (line == std::string_view::npos || line >= end) break;
      const std::size_t delimiterAt = FText[line] == '\n' ? line + 1 : line;
      if (delimiterAt + delimiter.size() > end) break;
      if (partBegin != std::string_view::npos) {
        // The line break before a delimiter belongs to the delimiter.
        std::size_t partEnd = delimiterAt > partBegin ? delimiterAt - 1 : partBegin;
        if (partEnd > partBegin && FText[partEnd - 1] == '\r') --partEnd;
        Walk(partBegin, std::max(partBegin, partEnd), Child(path, ++number), depth + 1);
      }
      const std::size_t after = delimiterAt + delimiter.size();
      if (FText.compare(after, 2, "--") == 0) return;
      const std::size_t next = FText.find('\n', after);
      if (next == std::string_view::npos || next >= end) return;
      partBegin = next + 1;
      at = partBegin;
    }
    if (partBegin != std::string_view::npos) Walk(partBegin, end, Child(path, ++number), depth + 1);
  }

  static std::string Child(const std::string& path, unsigned number) {
    return path.empty() ? std::to_string(number) : path + "." + std::to_string(number);
  }

  // Puts the attachment of the part at path back into its body at [header.Body, end).
  void Fill(const THeader& header, std::size_t end, const std::string& path) {
    if (FText.substr(header.Body, end - header.Body).find_first_not_of(" \t\r\n") !=
        std::string_view::npos) {
      return;  // the body is there already
    }
    const fs::path folder = FAttachments / path;
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, error), last; !error && it != last;
         it.increment(error)) {
      // A link is never followed: it could lead out of the mailbox.
      if (fs::is_regular_file(it->symlink_status(error))) files.push_back(it->path());
    }
    if (files.empty()) {
      Note(::Fill(_("the attachment of part {1} is not in {2}"), {path, folder.string()}));
      return;
    }
    std::sort(files.begin(), files.end());
    const fs::path& file = files.front();
    const std::uint64_t size = fs::file_size(file, error);
    const std::uint64_t encoded = (size + 2) / 3 * 4 * (Base64LineLength + 2) / Base64LineLength;
    if (error || size > FLimits.MaxAttachmentBytes || FAdded + encoded > FLimits.MaxAddedBytes) {
      Note(::Fill(error ? _("the attachment of part {1} ({2}) cannot be read")
                        : _("the attachment of part {1} ({2}) is larger than the limit"),
                  {path, file.string()}));
      return;
    }
    std::string body;
    body.reserve(encoded);
    TBase64Writer writer(body, FLineEnding);
    std::ifstream in(file, std::ios::binary);
    char buffer[1 << 16];
    // Only the bytes counted above are read, should the file grow meanwhile.
    std::uint64_t left = size;
    while (left > 0) {
      in.read(buffer, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof buffer, left)));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      writer.Feed(buffer, got);
      left -= got;
    }
    if (left > 0) {
      Note(::Fill(_("the attachment of part {1} ({2}) cannot be read whole"),
                  {path, file.string()}));
      return;
    }
    writer.End();
    FAdded += body.size();
    const std::string encoding = "Content-Transfer-Encoding: base64" + std::string(FLineEnding);
    if (std::optional<TField> old = FindField(FText, header, "Content-Transfer-Encoding")) {
      FEdits.push_back({old->Begin, old->End, encoding});
    } else {
      FEdits.push_back({header.BlankLine, header.BlankLine, encoding});
    }
    FEdits.push_back({header.Body, end, std::move(body)});
  }

  std::string_view FText;
  fs::path FAttachments;
  const TStoreNoteHandler& FOnNote;
  const TEmlxLimits& FLimits;
  std::string_view FLineEnding;
  std::vector<TEdit> FEdits;
  std::uint64_t FAdded = 0;
};

}  // namespace

bool LooksLikeEmlx(std::string_view firstBytes, std::string_view fileName) {
  if (!EndsWithNoCase(fileName, ".emlx")) return false;
  const std::size_t lineEnd = firstBytes.find('\n');
  return lineEnd != std::string_view::npos && ByteCount(firstBytes.substr(0, lineEnd));
}

std::string ReadEmlx(const fs::path& path, const TStoreNoteHandler& onNote,
                     const TEmlxLimits& limits) {
  auto note = [&onNote](const std::string& text) {
    if (onNote) onNote(text);
  };
  std::string file = ReadWhole(path);
  const std::size_t lineEnd = file.find('\n');
  const std::optional<std::uint64_t> count =
      lineEnd == std::string::npos ? std::nullopt
                                   : ByteCount(std::string_view(file).substr(0, lineEnd));
  std::string message;
  if (!count) {
    note(_("the first line is not a byte count; the whole file is read as the message"));
    message = std::move(file);
  } else {
    const std::size_t start = lineEnd + 1;
    const std::uint64_t available = file.size() - start;
    if (*count > available) {
      note(Fill(_("the byte count says {1} bytes, the file holds {2}"),
                {std::to_string(*count), std::to_string(available)}));
    } else if (*count < available && file[start + *count] != '<') {
      note(Fill(_("no property list follows the {1} bytes the count gives; the message may be "
                  "longer"),
                {std::to_string(*count)}));
    }
    // In place: the file is read once and not copied.
    file.resize(start + std::min(*count, available));
    file.erase(0, start);
    message = std::move(file);
  }
  const std::string name = path.filename().string();
  if (!EndsWithNoCase(name, ".partial.emlx")) return message;
  const std::string number = name.substr(0, name.find('.'));
  const fs::path attachments = path.parent_path().parent_path() / "Attachments" / number;
  return TPartialRestorer(message, attachments, onNote, limits).Restore();
}

std::optional<fs::path> AppleMboxBundleFile(const fs::path& folder) {
  std::error_code error;
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();  // "Inbox.mbox/"
  if (!EndsWithNoCase(name.string(), ".mbox") || !fs::is_directory(folder, error)) {
    return std::nullopt;
  }
  const fs::path mbox = folder / "mbox";
  if (fs::is_regular_file(mbox, error) &&
      fs::is_regular_file(folder / "table_of_contents", error)) {
    return mbox;
  }
  return std::nullopt;
}
