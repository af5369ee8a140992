// SPDX-License-Identifier: MIT
#include "DeclaredName.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The header block's fields, unfolded: name and value of each, first occurrence only.
std::map<AnsiString, AnsiString> HeaderFields(const TStringList& lines, std::size_t start) {
  // Fields stay in the order they appear so that a continuation entry appends to the field just
  // before it. Duplicates are dropped only later, when the map is built.
  std::vector<std::pair<AnsiString, AnsiString>> fields;
  for (std::size_t i = start; i < lines.Count() && !lines[i].empty(); ++i) {
    std::string_view entry = lines[i];
    if (IsBlank(entry.front())) {
      if (!fields.empty()) fields.back().second.append(entry);
      continue;
    }
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      // An entry with no colon still takes a slot, under an empty name. Continuation entries after
      // it then join that slot rather than the field before it.
      fields.emplace_back(AnsiString(), AnsiString());
      continue;
    }
    AnsiString name(TrimBlanks(entry.substr(0, colon)));
    // Names are lowered so the look-ups in DeclaredFileName match "Content-Type" written in any
    // case.
    std::transform(name.begin(), name.end(), name.begin(), AsciiLower);
    fields.emplace_back(std::move(name), AnsiString(entry.substr(colon + 1)));
  }
  std::map<AnsiString, AnsiString> firsts;
  // map::emplace leaves an existing key alone, so the first field of each name wins and later
  // repeats are dropped.
  for (auto& [name, value] : fields) firsts.emplace(std::move(name), std::move(value));
  return firsts;
}

}  // namespace

AnsiString DeclaredFileName(const TStringList& lines, std::size_t headerStart) {
  std::map<AnsiString, AnsiString> fields = HeaderFields(lines, headerStart);
  // The view points into fields, which outlives the call below. An absent field gives nullopt, not
  // an empty value.
  auto field = [&](const char* name) -> std::optional<std::string_view> {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  return DeclaredNameFromFields(field("content-disposition"), field("content-type"));
}
