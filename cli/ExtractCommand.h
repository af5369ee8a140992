// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// Extracts every MIDI part of every mail as options say, reading "-" from stdinFd. Paths
// written (or, with List, the listing) go to out; errors to err as
// "tonbrix-extract: MAIL: MESSAGE". Messages are read in parallel when Jobs allows, but
// names, numbers and everything printed are those of reading them one after another.
// Returns 1 if anything failed, 2 for a folder given without Recursive, else 0.
int RunExtract(const TExtractOptions& options, int stdinFd, std::ostream& out, std::ostream& err);
