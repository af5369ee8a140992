// SPDX-License-Identifier: MIT
#include "ImapPassword.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "Messages.h"
#include "SysUtils.h"

namespace {

std::string FirstLine(std::string text) {
  const std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::string FromCommand(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw Exception(Fill(_("--password-command cannot be run: {1}"), {std::strerror(errno)}));
  }
  std::string output;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) {
    output.append(block, got);
  }
  const int status = ::pclose(pipe);
  if (status != 0) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    throw Exception(Fill(_("--password-command failed (exit status {1})"), {std::to_string(code)}));
  }
  std::string line = FirstLine(std::move(output));
  if (line.empty()) throw Exception(_("--password-command printed no password"));
  return line;
}

// The entry of ~/.netrc for host (and user, where the entry names a login); nullopt when the
// file or the entry is missing.
std::optional<std::string> FromNetrc(const std::string& user, const std::string& host) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const std::string path = std::string(home) + "/.netrc";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    throw Exception(Fill(_("{1} can be read by others: not used (chmod 600 it)"), {path}));
  }
  std::string text;
  char block[4096];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::istringstream words(text);
  std::vector<std::string> tokens{std::istream_iterator<std::string>(words), {}};
  // Entries are "machine NAME" (or "default") followed by login, password, account pairs.
  bool inEntry = false;
  std::string login;
  std::optional<std::string> password;
  std::optional<std::string> found;
  const auto close = [&] {
    if (inEntry && password && (login.empty() || login == user) && !found) found = password;
    inEntry = false;
    login.clear();
    password.reset();
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == "machine" || token == "default") {
      close();
      if (token == "default") {
        inEntry = true;
      } else if (i + 1 < tokens.size()) {
        inEntry = tokens[++i] == host;
      }
    } else if ((token == "login" || token == "password" || token == "account") &&
               i + 1 < tokens.size()) {
      const std::string& value = tokens[++i];
      if (token == "login") login = value;
      if (token == "password") password = value;
    } else if (token == "macdef") {
      close();
      // A macro runs to the next empty line; its words are no entries.
      break;
    }
  }
  close();
  return found;
}

std::string FromTerminal(const std::string& user, const std::string& host) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    throw Exception(
        _("no password: give --password-command, add the account to ~/.netrc, or run on a "
          "terminal"));
  }
  const std::string prompt = Fill(_("Password for {1}@{2}: "), {user, host});
  (void)!::write(tty, prompt.data(), prompt.size());
  termios saved{};
  const bool terminal = ::tcgetattr(tty, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  if (terminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  return FirstLine(std::move(line));
}

}  // namespace

std::string ImapPassword(const std::string& user, const std::string& host,
                         const std::string& command) {
  if (!command.empty()) return FromCommand(command);
  if (std::optional<std::string> password = FromNetrc(user, host)) return *password;
  return FromTerminal(user, host);
}
