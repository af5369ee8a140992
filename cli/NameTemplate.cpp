// SPDX-License-Identifier: MIT
#include "NameTemplate.h"

#include <ctime>

#include "Messages.h"
#include "SafeFileName.h"

namespace {

// A value put inside one name: it never adds a folder.
std::string Inside(std::string value) {
  // Both slash kinds become "_", so a sender or subject like "a/b" or "a\b" gives "a_b" and cannot
  // add a folder level when the piece is joined into the name.
  for (char& c : value) {
    if (c == '/' || c == '\\') c = '_';
  }
  return value;
}

// A missing date and one that localtime_r cannot convert both give "undated".
std::string DateText(std::optional<std::int64_t> date, const std::string& format) {
  if (!date) return "undated";
  const std::time_t seconds = static_cast<std::time_t>(*date);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "undated";
  char text[256];
  // strftime returns 0 when the result does not fit in 256 bytes (or is empty), so such a format
  // gives an empty string.
  const std::size_t size = std::strftime(text, sizeof text, format.c_str(), &local);
  return std::string(text, size);
}

}  // namespace

std::optional<TNameTemplate> TNameTemplate::Parse(std::string_view text, std::string& error) {
  TNameTemplate parsed;
  using TKind = TPiece::TKind;
  std::string literal;
  // Each literal run is emitted as one Text piece just before the next slash, field or end of
  // text, so two Text pieces never sit side by side.
  const auto flush = [&] {
    if (!literal.empty()) parsed.FPieces.push_back({TKind::Text, literal});
    literal.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '/') {
      // What lies between two slashes is one folder's name: never empty, never a step out.
      const bool first = parsed.FPieces.empty() && literal.empty();
      const bool last = at + 1 == text.size();
      if (first || last ||
          (literal.empty() && !parsed.FPieces.empty() &&
           parsed.FPieces.back().Kind == TKind::Slash)) {
        error = _("a folder without a name: \"/\" only between names");
        return std::nullopt;
      }
      // The folder's text comes from the raw template, fields included: in "x/../y", at the second
      // slash (at 4) the previous slash is at 1, so folder = substr(2, 2) = "..".
      const std::size_t start = text.rfind('/', at - 1);
      const std::string_view folder =
          text.substr(start == std::string_view::npos ? 0 : start + 1,
                      at - (start == std::string_view::npos ? 0 : start + 1));
      if (folder == "." || folder == "..") {
        error = Fill(_("a folder named \"{1}\": names stay inside the output folder"), {folder});
        return std::nullopt;
      }
      flush();
      parsed.FPieces.push_back({TKind::Slash, {}});
      ++at;
      continue;
    }
    if (c == '}') {
      error = _("a \"}\" without its \"{\"");
      return std::nullopt;
    }
    if (c != '{') {
      literal.push_back(c);
      ++at;
      continue;
    }
    // The first "}" after the "{" closes the field, so "{a{b}" yields the field "a{b", which is
    // then rejected as unknown.
    const std::size_t close = text.find('}', at);
    if (close == std::string_view::npos) {
      error = _("a \"{\" without its \"}\"");
      return std::nullopt;
    }
    const std::string_view field = text.substr(at + 1, close - at - 1);
    at = close + 1;
    flush();
    if (field == "name") {
      parsed.FPieces.push_back({TKind::Name, {}});
    } else if (field == "stem") {
      parsed.FPieces.push_back({TKind::Stem, {}});
    } else if (field == "ext") {
      parsed.FPieces.push_back({TKind::Ext, {}});
    } else if (field == "from") {
      parsed.FPieces.push_back({TKind::From, {}});
      parsed.FNeedsHeader = true;
    } else if (field == "subject") {
      parsed.FPieces.push_back({TKind::Subject, {}});
      parsed.FNeedsHeader = true;
    } else if (field == "source") {
      parsed.FPieces.push_back({TKind::Source, {}});
    } else if (field == "n") {
      parsed.FPieces.push_back({TKind::Number, {}});
    } else if (field == "date" || field.starts_with("date:")) {
      // Everything after "date:" is the strftime format; "{date:}" falls back to the same
      // "%Y-%m-%d" as "{date}".
      std::string format = field == "date" ? "%Y-%m-%d" : std::string(field.substr(5));
      if (format.empty()) format = "%Y-%m-%d";
      parsed.FPieces.push_back({TKind::Date, format});
      parsed.FNeedsHeader = true;
    } else {
      error = Fill(_("no field {{1}}; the fields are {name} {stem} {ext} {date:FORMAT} {from} "
                     "{subject} {source} {n}"),
                   {field});
      return std::nullopt;
    }
  }
  flush();
  return parsed;
}

std::string TNameTemplate::Render(const TNameFields& fields) const {
  // The extension is cut at the last dot, but a leading dot does not count: "song.mid" gives stem
  // "song" and ext "mid", while ".mid" has stem ".mid" and ext "".
  const std::size_t dot = fields.Name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot > 0;
  std::string folders;
  std::string name;
  for (const TPiece& piece : FPieces) {
    switch (piece.Kind) {
      case TPiece::TKind::Text:
        name += piece.Text;
        break;
      case TPiece::TKind::Slash: {
        // Each folder is the text gathered since the previous slash; if SafeFileName leaves
        // nothing, it becomes "_" so the path keeps its depth.
        AnsiString folder = SafeFileName(name);
        folders += (folder.empty() ? AnsiString("_") : folder) + "/";
        name.clear();
        break;
      }
      case TPiece::TKind::Name:
        name += Inside(fields.Name);
        break;
      case TPiece::TKind::Stem:
        name += Inside(hasExt ? fields.Name.substr(0, dot) : fields.Name);
        break;
      case TPiece::TKind::Ext:
        name += Inside(hasExt ? fields.Name.substr(dot + 1) : "");
        break;
      case TPiece::TKind::Date:
        name += Inside(DateText(fields.Date, piece.Text));
        break;
      case TPiece::TKind::From:
        name += Inside(fields.From);
        break;
      case TPiece::TKind::Subject:
        name += Inside(fields.Subject);
        break;
      case TPiece::TKind::Source:
        name += Inside(fields.Source);
        break;
      case TPiece::TKind::Number:
        // The number is digits only, so it skips Inside.
        name += std::to_string(fields.Number);
        break;
    }
  }
  AnsiString file = SafeFileName(name);
  // Without folders an empty result is returned as is, for the caller to replace; inside folders,
  // an empty file name falls back to the part's own name made safe.
  if (folders.empty()) return file;
  return folders + (file.empty() ? SafeFileName(fields.Name) : file);
}
