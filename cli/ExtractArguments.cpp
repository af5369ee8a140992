// SPDX-License-Identifier: MIT
// The command line of tonbrix-extract: its options, help and usage errors.
#include <CLI/CLI.hpp>

#include "ExtractCommand.h"
#include "ExtractRun.h"

#ifndef TONBRIX_VERSION
#define TONBRIX_VERSION "0.0"
#endif

namespace {

// Help with the usage line written as the manual writes it.
class TUsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kProgram +
           " [--classic] [-o DIR] [-f] [-l] [-r] [-j N] [-q] MAIL...\n";
  }
};

}  // namespace

std::optional<int> ParseExtractArguments(int argc, const char* const* argv,
                                         TExtractOptions& options, std::ostream& out,
                                         std::ostream& err) {
  CLI::App app{
      "Writes every MIDI file attached to saved e-mails (.eml), mboxes, Maildirs and mail "
      "programs' stores (.pst, .msg, .dbx, .emlx) to a file of its own.",
      kProgram};
  app.formatter(std::make_shared<TUsageFormatter>());
  app.set_version_flag("--version", std::string(kProgram) + " " + TONBRIX_VERSION);
  app.add_flag("--classic", options.Classic,
               "Read mail by the desktop program's rules, not by the MIME standards");
  app.add_option("-o,--output-dir", options.OutputDir,
                 "Folder to write into (created if missing; default: the current folder)")
      ->option_text("DIR");
  app.add_flag("-f,--force", options.Force, "Replace files that were present before the run");
  app.add_flag("-l,--list", options.List,
               "Write nothing; print MAIL, part number, decoded bytes and name for every part");
  app.add_flag("-r,--recursive", options.Recursive,
               "Read every mail and mbox in the folders given, and in their subfolders");
  app.add_option("-j,--jobs", options.Jobs,
                 "Read N messages at a time (default: one per core); the output stays the same")
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("-q,--quiet", options.Quiet, "Print no notes (such as: no MIDI attachment)");
  app.add_option("MAIL", options.Mails,
                 "Mail files, mboxes, Maildirs or stores to read (folders with -r); - reads "
                 "standard input")
      ->required()
      ->option_text("...");
  app.footer(
      "Exit status: 0 when everything was extracted, 1 when something failed, "
      "2 for a usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    err << kProgram << ": " << error.what() << "\nTry '" << kProgram << " --help'.\n";
    return 2;
  }
  return std::nullopt;
}
