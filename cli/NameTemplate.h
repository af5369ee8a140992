// SPDX-License-Identifier: MIT
#pragma once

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
// {n}. Each value is made safe to stand inside one file name ("/" and "\" give "_"), and
// the name made is made safe as a declared one is.
class TNameTemplate {
 public:
  // The template, or nullopt with error set when it is not one: an unknown field, a brace
  // left open, or a "/" (a template names a file of the output folder, never a folder).
  static std::optional<TNameTemplate> Parse(std::string_view text, std::string& error);

  // The name for these fields; empty when nothing usable is left (the fallback name is then
  // used).
  std::string Render(const TNameFields& fields) const;

  // Whether any field needs the mail's header (date, from, subject).
  bool NeedsHeader() const { return FNeedsHeader; }

 private:
  struct TPiece {
    enum class TKind { Text, Name, Stem, Ext, Date, From, Subject, Source, Number } Kind;
    std::string Text;  // Text: the text; Date: its format
  };
  std::vector<TPiece> FPieces;
  bool FNeedsHeader = false;
};
