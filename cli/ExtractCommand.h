// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "NameTemplate.h"

// What the command line of tonbrix-extract asks for.
struct TExtractOptions {
  std::string OutputDir;           // empty: the current folder
  bool Force = false;              // replace files present before the run
  bool List = false;               // write nothing; list the parts
  std::vector<std::string> Mails;  // "-" is standard input; also mboxes, Maildirs, folders
  bool Classic = false;            // read by the window's rules instead of MIME
  bool Recursive = false;          // walk folders
  unsigned Jobs = 0;               // threads reading messages; 0: one per core
  bool Quiet = false;              // no notes, no progress line
  bool Progress = false;           // a progress line on err; set when err is a terminal
  std::string Manifest{};          // a record of every MIDI file found (JSON Lines); "-": out
  bool Json = false;               // with List: the listing as that record
  bool Unique = false;             // write no file whose bytes the output folder holds
  bool Dates = true;               // a written file gets its mail's Date as its time
  // Only messages sent from Since and before Before (seconds since 1970), from an address
  // holding From, and parts of MinSize bytes and more.
  std::optional<std::int64_t> Since{};
  std::optional<std::int64_t> Before{};
  std::string From{};
  std::uint64_t MinSize = 0;
  std::optional<TNameTemplate> Names{};  // what parts are named by, instead of their own names
  // Read only the messages that no earlier run with New into the same output folder has
  // read, and record those read (see TSeenMessages); a listing records nothing.
  bool New = false;
  // For imaps:// and imap:// accounts: certificates trusted besides the system's (PEM), and
  // the command whose first line of output is the password.
  std::string CaCert{};
  std::string PasswordCommand{};
  // Mails from this size on have their long Base64 runs (of RunMinimum bytes and more)
  // decoded beside the parse; smaller values are for tests.
  std::size_t DecodeAheadFrom = std::size_t{8} << 20;
  std::size_t DecodeAheadRunMinimum = std::size_t{4} << 20;
  // Pieces of files sent in pieces are held in memory up to this many bytes in all, the
  // rest in a nameless file of the output folder; smaller values are for tests.
  std::size_t JoinInMemory = std::size_t{4} << 20;
};

// Parses the arguments. Returns the exit status when the program ends here: 0 after
// --help or --version (printed to out), 2 after a usage error (explained on err).
std::optional<int> ParseExtractArguments(int argc, const char* const* argv,
                                         TExtractOptions& options, std::ostream& out,
                                         std::ostream& err);

// What a run did, for the line that ends it.
struct TRunSummary {
  std::uint64_t Messages = 0;      // read (passed over by the filters: not counted)
  std::uint64_t Written = 0;       // MIDI files written, or listed
  std::uint64_t AlreadyThere = 0;  // found with the same bytes in the output folder
  std::uint64_t Skipped = 0;       // not written by a filter, or as a duplicate
  std::uint64_t Failed = 0;        // errors reported
  bool Listed = false;
};

// "N messages read, N MIDI files written, N already there, N skipped, N failed".
std::string SummaryText(const TRunSummary& summary);

// Extracts every MIDI part of every mail as options say, reading "-" from stdinFd. Paths
// written (or, with List, the listing) go to out; errors to err as
// "tonbrix-extract: MAIL: MESSAGE". Messages are read in parallel when Jobs allows, but
// names, numbers and everything printed are those of reading them one after another.
// Returns 1 if anything failed, 2 for a folder given without Recursive, else 0.
// What the run did goes to summary when it is given.
int RunExtract(const TExtractOptions& options, int stdinFd, std::ostream& out, std::ostream& err,
               TRunSummary* summary = nullptr);
