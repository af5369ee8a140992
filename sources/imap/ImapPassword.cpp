// SPDX-License-Identifier: MIT
#include "ImapPassword.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Messages.h"
#include "NameDecoding.h"
#include "SysUtils.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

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
// file or the entry is missing. The file may be a link, but what it leads to must be a file
// of the user's own that nobody else can read.
std::optional<std::string> FromNetrc(const std::string& user, const std::string& host) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const std::string path = std::string(home) + "/.netrc";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = Fill(_("{1} is not a file: not used"), {path});
  } else if (info.st_uid != ::geteuid()) {
    problem = Fill(_("{1} belongs to another user: not used"), {path});
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    problem = Fill(_("{1} can be read by others: not used (chmod 600 it)"), {path});
  }
  if (!problem.empty()) {
    ::close(fd);
    throw Exception(problem);
  }
  std::string text;
  char block[4096];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return NetrcPassword(text, user, host);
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

std::optional<std::string> NetrcPassword(std::string_view text, const std::string& user,
                                         const std::string& host) {
  std::size_t at = 0;
  // The next word: a run of characters other than white space, or a quoted string whose
  // backslash keeps the character after it; nullopt at the end.
  const auto next = [&]() -> std::optional<std::string> {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) return std::nullopt;
    std::string word;
    if (text[at] == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        word += text[at];
      }
      ++at;
      return word;
    }
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) {
      word += text[at++];
    }
    return word;
  };
  // Entries are "machine NAME" (or "default", for any other machine) followed by login,
  // password and account pairs; the first entry of host wins over default wherever it
  // stands.
  enum class TEntry { None, Host, Default };
  TEntry entry = TEntry::None;
  std::string login;
  std::optional<std::string> password;
  std::optional<std::string> found;
  std::optional<std::string> fallback;
  const auto close = [&] {
    if (password && (login.empty() || login == user)) {
      if (entry == TEntry::Host && !found) found = password;
      if (entry == TEntry::Default && !fallback) fallback = password;
    }
    entry = TEntry::None;
    login.clear();
    password.reset();
  };
  while (std::optional<std::string> token = next()) {
    if (*token == "machine") {
      close();
      const std::optional<std::string> name = next();
      // Host names are the same name in any case.
      entry = name && Lower(*name) == Lower(host) ? TEntry::Host : TEntry::None;
    } else if (*token == "default") {
      close();
      entry = TEntry::Default;
    } else if (*token == "login" || *token == "password" || *token == "account") {
      const std::optional<std::string> value = next();
      if (!value) break;
      if (*token == "login") login = *value;
      if (*token == "password") password = *value;
    } else if (*token == "macdef") {
      close();
      // A macro's lines run to the first empty line (its line ends may be CR LF); its words
      // are no entries.
      at = text.find('\n', at);
      while (at != std::string_view::npos) {
        const std::size_t end = text.find('\n', at + 1);
        const std::string_view line = text.substr(at + 1, end - std::min(end, at + 1));
        at = end;
        if (line.empty() || line == "\r") break;
      }
      if (at == std::string_view::npos) at = text.size();
    }
  }
  close();
  return found ? found : fallback;
}

std::string ImapPassword(const std::string& user, const std::string& host,
                         const std::string& command) {
  if (!command.empty()) return FromCommand(command);
  if (std::optional<std::string> password = FromNetrc(user, host)) return *password;
  return FromTerminal(user, host);
}
