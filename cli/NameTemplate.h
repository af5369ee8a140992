// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a part's name may be made of (--name): each value as the mail gives it (UTF-8).
struct TNameFields {
  std::string Name;                  // the part's name: the declared one made safe, or the fallback
  std::optional<std::int64_t> Date;  // the mail's, seconds since 1970
  std::string From;                  // the sender's address
  std::string Subject;
  std::string Source;   // the stem of the mail's file
  unsigned Number = 0;  // the part's number in its message
};

// A name made of fields: "{subject}-{n}.mid", "{date:%Y-%m-%d} {name}". Fields: {name},
// {stem} and {ext} (the name without and after its last "."), {date:FORMAT} (strftime, in
// local time; "undated" for a mail without a usable date), {from}, {subject}, {source},
// {n}. A "/" in the template makes a folder inside the output folder ("{from}/{name}").
// Each value is made safe to stand inside one name ("/" and "\" give "_"), and each folder
// and the file name are made safe as a declared name is: none is "." or ".." or hidden, so
// a name made never leaves the output folder.
class TNameTemplate {
 public:
  // The template, or nullopt with error set when it is not one: an unknown field, a brace
  // left open, or a "/" that would leave the output folder or make a folder without a name
  // ("/x", "a//b", "x/", "../x", "./x").
  static std::optional<TNameTemplate> Parse(std::string_view text, std::string& error);

  // The name for these fields, with its folders ("a/b/name"); empty when nothing usable is
  // left of a name without folders (the fallback name is then used). A folder of which
  // nothing usable is left is "_"; a file name of which nothing is left, inside folders, is
  // fields.Name.
  std::string Render(const TNameFields& fields) const;

  // How many folders deep the names made lie.
  unsigned Depth() const {
    return static_cast<unsigned>(std::count_if(FPieces.begin(), FPieces.end(), [](const TPiece& p) {
      return p.Kind == TPiece::TKind::Slash;
    }));
  }

  // Whether any field needs the mail's header (date, from, subject).
  bool NeedsHeader() const { return FNeedsHeader; }

 private:
  struct TPiece {
    enum class TKind { Text, Slash, Name, Stem, Ext, Date, From, Subject, Source, Number } Kind;
    std::string Text;  // Text: the text; Date: its format
  };
  std::vector<TPiece> FPieces;
  bool FNeedsHeader = false;
};
