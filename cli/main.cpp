// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

#include "ExtractCommand.h"
#include "OutputFolder.h"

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

// Ctrl-C, a kill or a closed terminal ends the run without leaving its temporary files:
// the signals are taken by a thread of their own (every other thread blocks them), which
// removes the files and then lets the signal end the process as it would have, so the
// shell sees the status it expects (130, 143, 129).
void EndCleanlyOnSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // One ignored on the way in (nohup's SIGHUP, a background job's SIGINT) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(&signals, signal);
    }
  }
  if (sigisemptyset(&signals) || ::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
  try {
    std::thread([signals] {
      int signal = 0;
      while (::sigwait(&signals, &signal) != 0) {
      }
      RemoveRunTemporaries();
      ::signal(signal, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(signal);
      ::_exit(128 + signal);
    }).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);  // no thread: the signals' usual way
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  RaiseOpenFileLimit();
  TExtractOptions options;
  if (auto status = ParseExtractArguments(argc, argv, options, std::cout, std::cerr)) {
    return *status;
  }
  EndCleanlyOnSignals();
  // Never in a pipe or a file: there a progress line would be noise in a log.
  options.Progress = ::isatty(STDERR_FILENO) == 1;
  try {
    return RunExtract(options, STDIN_FILENO, std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "tonbrix-extract: " << error.what() << '\n';
    return 1;
  }
}
