// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <libintl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>

#include "ExtractCommand.h"
#include "ExtractRun.h"
#include "MessageSource.h"
#include "Messages.h"
#include "OutputFolder.h"
#include "SysUtils.h"

namespace {

// A standard descriptor that was closed would be handed out again by the next open: the
// output folder or a new file would then receive what is meant for the terminal. Each is
// held by /dev/null opened the wrong way round, so that using it fails as a closed one would.
void HoldClosedStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Every written file stays open until the run ends (see TOutputFolder): take all the
// open files the system allows this process.
void RaiseOpenFileLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1 << 20);
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// Where the catalogues were installed with the program: TONBRIX_LOCALEDIR_FROM_BINDIR from
// the program's own folder, or the folder of the configured prefix when the program cannot
// tell where it is.
std::string InstalledCatalogues() {
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed || self.empty()) return TONBRIX_INSTALLED_LOCALEDIR;
  return (self.parent_path() / TONBRIX_LOCALEDIR_FROM_BINDIR).lexically_normal().string();
}

// The language of the user's environment for the messages, from the catalogues installed
// with the program, or from those in TONBRIX_LOCALEDIR when it is set (the build tree's, for
// running the program before it is installed).
void UseUsersLanguage() {
  std::setlocale(LC_ALL, "");
  const char* dir = std::getenv("TONBRIX_LOCALEDIR");
  const std::string catalogues = dir != nullptr && *dir != '\0' ? dir : InstalledCatalogues();
  ::bindtextdomain(kTextDomain, catalogues.c_str());
  ::textdomain(kTextDomain);
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  RaiseOpenFileLimit();
  UseUsersLanguage();
  TExtractOptions options;
  if (auto status = ParseExtractArguments(argc, argv, options, std::cout, std::cerr)) {
    return *status;
  }
  EndCleanlyOnSignals();
  // Never in a pipe or a file: there a progress line would be noise in a log.
  options.Progress = ::isatty(STDERR_FILENO) == 1;
  try {
    TRunSummary summary;
    const int status = RunExtract(options, STDIN_FILENO, std::cout, std::cerr, &summary);
    // The last line of every run, after the progress line; a run that failed before reading
    // anything (its output folder) failed once.
    if (status == 1 && summary.Failed == 0) summary.Failed = 1;
    if (!options.Quiet && status != 2)
      std::cerr << kProgram << ": " << SummaryText(summary) << '\n';
    return status;
  } catch (const Exception& error) {
    std::cerr << kProgram << ": " << DescribeError(error) << '\n';
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << kProgram << ": " << _("out of memory") << '\n';
    return 1;
  } catch (const std::exception& error) {
    std::cerr << kProgram << ": " << error.what() << '\n';
    return 1;
  }
}
