// SPDX-License-Identifier: MIT
// The command line of tonbrix-extract: its options, help and usage errors.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "ExtractCommand.h"
#include "ExtractRun.h"
#include "Messages.h"

#ifndef TONBRIX_VERSION
// Used when the build defines no version; --version prints it after the program name.
#define TONBRIX_VERSION "0.0"
#endif

namespace {

// A day (YYYY-MM-DD) as the seconds since 1970 of its start in the local time zone.
std::optional<std::int64_t> ParseDay(const std::string& text) {
  std::tm day{};
  int year = 0;
  int month = 0;
  int mday = 0;
  char end = 0;
  // The trailing %c makes sscanf return 4 when anything follows the day, so only a count of
  // exactly 3 passes. The size test refuses short fields: a one-digit month gives nine characters
  // and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &mday, &end) != 3 ||
      text.size() != 10 || month < 1 || month > 12 || mday < 1 || mday > 31) {
    return std::nullopt;
  }
  day.tm_year = year - 1900;
  day.tm_mon = month - 1;
  day.tm_mday = mday;
  // A value of -1 lets mktime decide whether daylight saving applies at that local midnight.
  day.tm_isdst = -1;
  // mktime normalises day in place, which is what the tm_mday comparison below relies on.
  const std::time_t seconds = std::mktime(&day);
  // mktime moves a day that does not exist (February 30th) to one that does.
  if (seconds == static_cast<std::time_t>(-1) || day.tm_mday != mday) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// A size in bytes, or with K or M for 1024 and 1024 * 1024 of them.
std::optional<std::uint64_t> ParseSize(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no sign or leading blank. A number too large for 64 bits gives an error and
  // is refused. An empty text leaves rest at the start and is refused too.
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest == text.data()) return std::nullopt;
  std::uint64_t unit = 1;
  if (rest != end) {
    // Exactly one suffix letter may follow, so "12KB" is refused.
    if (rest + 1 != end) return std::nullopt;
    switch (*rest) {
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024 * 1024;
        break;
      default:
        return std::nullopt;
    }
  }
  // Refuses a product that would wrap. For example, "16K" gives 16 * 1024 = 16384, while with M
  // any value above UINT64_MAX / 1048576 is refused.
  if (value > UINT64_MAX / unit) return std::nullopt;
  return value * unit;
}

// Help with the usage line written as the manual writes it.
class TUsageFormatter : public CLI::Formatter {
 public:
  // Both arguments are ignored: the usage line is always this fixed text with the program name
  // filled in.
  std::string make_usage(const CLI::App*, std::string) const override {
    // The options of a run's records and choices are many: the help lists them below.
    return Fill(_("Usage: {1} [--classic] [-o DIR] [-f] [-l] [-r] [-j N] [-q] [OPTION]... MAIL..."),
                {kProgram}) +
           "\n";
  }
};

// What an option that takes a value needs, said when it is given none or a wrong one; empty
// for any other. name is the name CLI11 reports it by, its long one.
std::string NeedsText(std::string_view name) {
  // Matched against the long name only, since OptionOf takes the name from the start of CLI11's
  // text.
  if (name == "--output-dir") return _("-o needs a DIR, the folder to write into");
  if (name == "--jobs") return _("-j needs a number of jobs from 1 to 1024");
  if (name == "--manifest") return _("--manifest needs a FILE (- for standard output)");
  if (name == "--since") return _("--since needs a date as YYYY-MM-DD");
  if (name == "--before") return _("--before needs a date as YYYY-MM-DD");
  if (name == "--from") return _("--from needs a PATTERN to look for in the sender's address");
  if (name == "--name") return _("--name needs a TEMPLATE");
  if (name == "--min-size") return _("--min-size needs a number of bytes");
  if (name == "--cacert") return _("--cacert needs a FILE of PEM certificates");
  if (name == "--password-command") {
    return _("--password-command needs a COMMAND that prints the password");
  }
  return std::string();
}

// The option that CLI11's text of error starts with ("--jobs: Value 0 not in range ..."), or
// an empty view.
std::string_view OptionOf(const CLI::Error& error) {
  std::string_view text = error.what();
  if (!text.starts_with('-')) return {};
  // With no colon, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find(':'));
}

// A usage error in the program's words: CLI11's own texts are not the program's voice, nor
// in the user's language.
std::string UsageErrorText(const CLI::ParseError& error, const CLI::App& app) {
  // Each leftover argument gets its own message. Every message after the first is prefixed with
  // the program name, because the caller prefixes only the first. A lone "-" counts as an
  // argument, not an option.
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    std::string text;
    for (const std::string& extra : app.remaining()) {
      if (!text.empty()) text += '\n' + std::string(kProgram) + ": ";
      const bool option = extra.size() > 1 && extra.front() == '-';
      text += Fill(option ? _("unknown option {1}") : _("unexpected argument {1}"), {extra});
    }
    // With nothing remaining, the error falls through to the cases below.
    if (!text.empty()) return text;
  }
  // Only a missing MAIL gets this text; any other required error falls through.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
      app.get_option("MAIL")->count() == 0) {
    return _("no MAIL given (- reads standard input)");
  }
  // An error that names no option gives an empty view, which NeedsText turns into an empty string.
  if (std::string needs = NeedsText(OptionOf(error)); !needs.empty()) return needs;
  // Any other: CLI11's text, lower case, as a last resort.
  std::string text = error.what();
  // Only an ASCII capital at the very start is lowered; the rest is left as CLI11 wrote it.
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() += 'a' - 'A';
  return text;
}

}  // namespace

std::optional<int> ParseExtractArguments(int argc, const char* const* argv,
                                         TExtractOptions& options, std::ostream& out,
                                         std::ostream& err) {
  CLI::App app{
      _("Writes every MIDI file attached to saved e-mails (.eml), mboxes, Maildirs and mail "
        "programs' stores (.pst, .msg, .dbx, .emlx) to a file of its own."),
      kProgram};
  // The positionals label is passed through _ so the help can show it in the user's language.
  auto formatter = std::make_shared<TUsageFormatter>();
  formatter->label("Positionals", _("Positionals"));
  app.formatter(formatter);
  // Before the first option: each takes the group of the defaults when it is added.
  app.option_defaults()->group(_("Options"));
  // Help and version are thrown by parse as CallForHelp and CallForVersion, and are handled in the
  // catch blocks below.
  app.set_help_flag("-h,--help", _("Print this help message and exit"));
  app.set_version_flag("--version", std::string(kProgram) + " " + TONBRIX_VERSION,
                       _("Display program version information and exit"));
  app.add_flag("--classic", options.Classic,
               _("Read mail by the desktop program's rules, not by the MIME standards"));
  app.add_option("-o,--output-dir", options.OutputDir,
                 _("Folder to write into (created if missing; default: the current folder)"))
      ->option_text("DIR");
  app.add_flag("-f,--force", options.Force, _("Replace files that were present before the run"));
  app.add_flag("-l,--list", options.List,
               _("Write nothing; print MAIL, part number, decoded bytes and name for every part"));
  app.add_flag("-r,--recursive", options.Recursive,
               _("Read every mail and mbox in the folders given, and in their subfolders"));
  app.add_option("-j,--jobs", options.Jobs,
                 _("Read N messages at a time (default: one per core); the output stays the same"))
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("-q,--quiet", options.Quiet,
               _("Print no notes (such as: no MIDI attachment) and no summary at the end"));
  app.add_option("--manifest", options.Manifest,
                 _("Write a record of every MIDI file found to FILE, one JSON object per line "
                   "(- for standard output)"))
      ->option_text("FILE");
  app.add_flag("--json", options.Json, _("With -l: list as the manifest's JSON lines"));
  app.add_flag("--unique", options.Unique,
               _("Write no MIDI file whose bytes are in the output folder already, or were "
                 "written in this run"));
  // Read as a flag here and inverted into options.Dates after parsing.
  bool noDates = false;
  app.add_flag("--no-dates", noDates,
               _("Give written files the time of the run, not the date their mail was sent"));
  // These are kept as raw text and checked after parse, so that an error can quote exactly what
  // was given.
  std::string since;
  std::string before;
  std::string minSize;
  app.add_option("--since", since, _("Read only mails sent on DATE (YYYY-MM-DD) or later"))
      ->option_text("DATE");
  app.add_option("--before", before, _("Read only mails sent before DATE (YYYY-MM-DD)"))
      ->option_text("DATE");
  app.add_option("--from", options.From,
                 _("Read only mails whose sender's address holds PATTERN (in any case)"))
      ->option_text("PATTERN");
  std::string names;
  app.add_option("--name", names,
                 _("Name each MIDI file by TEMPLATE: {name} {stem} {ext} {date:FORMAT} {from} "
                   "{subject} {source} {n}, e.g. \"{date:%Y-%m-%d} {name}\"; a \"/\" makes "
                   "folders"))
      ->option_text("TEMPLATE");
  app.add_option("--min-size", minSize,
                 _("Write only MIDI files of BYTES and more (K and M for KiB and MiB)"))
      ->option_text("BYTES");
  app.add_flag("--new", options.New,
               _("Read only messages that no earlier --new run into this folder has read"));
  app.add_option("--cacert", options.CaCert,
                 _("With imaps://: trust the certificates in FILE (PEM) besides the system's"))
      ->option_text("FILE");
  app.add_option("--password-command", options.PasswordCommand,
                 _("With imaps://: run COMMAND by the shell and take the first line it prints "
                   "as the password (else ~/.netrc, else a prompt)"))
      ->option_text("COMMAND");
  app.add_option("MAIL", options.Mails,
                 _("Mail files, mboxes, Maildirs or stores to read (folders with -r); - reads "
                   "standard input; imaps://USER@HOST[:PORT][/FOLDER] reads a folder of an "
                   "IMAP account"))
      ->required()
      ->option_text("...");
  app.footer(
      _("Exit status: 0 when everything was extracted, 1 when something failed, "
        "2 for a usage error."));
  // Any ParseError ends the run with status 2 before an option is checked further.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    err << kProgram << ": " << UsageErrorText(error, app) << '\n'
        << Fill(_("Try '{1} --help'."), {kProgram}) << '\n';
    // Status 2 is the usage-error status named in the footer.
    return 2;
  }
  // Gives the same two-line report as a parse error and returns 2 for the caller to pass on.
  const auto usage = [&err](const std::string& text) {
    err << kProgram << ": " << text << '\n' << Fill(_("Try '{1} --help'."), {kProgram}) << '\n';
    return 2;
  };
  // The flag means no dates, so the option is stored as its opposite.
  options.Dates = !noDates;
  // The assignment happens inside the test. An empty text means the option was not given, and
  // Since stays unset.
  if (!since.empty() && !(options.Since = ParseDay(since))) {
    return usage(Fill(_("--since needs a date as YYYY-MM-DD, not {1}"), {since}));
  }
  if (!before.empty() && !(options.Before = ParseDay(before))) {
    return usage(Fill(_("--before needs a date as YYYY-MM-DD, not {1}"), {before}));
  }
  if (!minSize.empty()) {
    std::optional<std::uint64_t> size = ParseSize(minSize);
    if (!size) return usage(Fill(_("--min-size needs a number of bytes, not {1}"), {minSize}));
    options.MinSize = *size;
  }
  if (!names.empty()) {
    std::string error;
    // On failure Parse returns something that tests false and fills error, which is shown after
    // the template.
    options.Names = TNameTemplate::Parse(names, error);
    if (!options.Names) return usage("--name " + names + ": " + error);
  }
  // --json only changes how -l lists, so without -l it has nothing to act on.
  if (options.Json && !options.List) return usage(_("--json lists: add -l"));
  // Two JSON line streams on standard output would interleave.
  if (options.Json && options.Manifest == "-") {
    return usage(_("--json and --manifest - would both write to standard output"));
  }
  // No value means the arguments are valid and the run should go on. A value is the exit status to
  // end with.
  return std::nullopt;
}
