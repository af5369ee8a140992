// SPDX-License-Identifier: MIT
// An IMAP account's folder as a source of messages: the protocol through libetpan's
// mailimap, the server's certificate checked with GnuTLS. Nothing of either leaves this file.
#include "ImapAccount.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <libetpan/libetpan.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Base64.h"
#include "ImapPassword.h"
#include "ImapStructure.h"
#include "Messages.h"
#include "NameDecoding.h"
#include "SysUtils.h"

namespace {

// Messages whose structure one UID FETCH asks for.
constexpr std::size_t kStructureBatch = 200;
constexpr time_t kTimeoutSeconds = 120;

std::string Lower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct TImapFree {
  void operator()(mailimap* imap) const { mailimap_free(imap); }
};

bool Succeeded(int rc) {
  return rc == MAILIMAP_NO_ERROR || rc == MAILIMAP_NO_ERROR_AUTHENTICATED ||
         rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED;
}

// Stands between libetpan and the connection: its parser recurses once per parenthesis and
// keeps a whole answer in memory, and its timeout is per read. An answer nested deeper than
// kMaxNesting, longer than kMaxAnswer bytes or slower than kAnswerSeconds ends the
// connection as lost before the parser sees it.
constexpr int kMaxNesting = 100;
constexpr std::uint64_t kMaxAnswer = std::uint64_t{1} << 30;
constexpr time_t kAnswerSeconds = 600;

// A greeting is one short line; until the first command, the server is held to this.
constexpr std::uint64_t kMaxGreeting = std::uint64_t{64} << 10;

struct TStreamGuard {
  mailstream_low* Inner = nullptr;
  std::uint64_t Answered = 0;  // bytes since the last command
  std::uint64_t Limit = kMaxGreeting;
  time_t Asked = 0;  // when the last command was sent
  int Depth = 0;
  bool Quoted = false;
  bool Escaped = false;
  std::uint64_t Literal = 0;  // literal bytes still to come
  std::uint64_t Number = 0;   // of a "{n}" being read
  int Brace = 0;              // 0: none, 1: in "{...", 2: after "}"
  bool Refused = false;

  bool Scan(const char* data, std::size_t size) {
    Answered += size;
    if (Answered > Limit) return false;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (Literal > 0) {
        --Literal;
        continue;
      }
      if (Quoted) {
        if (Escaped) {
          Escaped = false;
        } else if (c == '\\') {
          Escaped = true;
        } else if (c == '"') {
          Quoted = false;
        }
        continue;
      }
      if (Brace == 1) {
        if (c >= '0' && c <= '9') {
          Number = Number * 10 + static_cast<std::uint64_t>(c - '0');
          if (Number > kMaxAnswer) return false;
          continue;
        }
        Brace = c == '}' ? 2 : 0;
        if (c == '+') Brace = 1;
        continue;
      }
      if (c == '\n') {
        if (Brace == 2) {
          Literal = Number;
        } else {
          Depth = 0;
        }
        Brace = 0;
        continue;
      }
      if (Brace == 2 && c != '\r') Brace = 0;
      if (c == '"') Quoted = true;
      if (c == '{') {
        Brace = 1;
        Number = 0;
      }
      if (c == '(' || c == '[') {
        if (++Depth > kMaxNesting) return false;
      }
      if ((c == ')' || c == ']') && Depth > 0) --Depth;
    }
    return true;
  }
};

TStreamGuard* GuardOf(mailstream_low* s) { return static_cast<TStreamGuard*>(s->data); }

ssize_t GuardRead(mailstream_low* s, void* buf, size_t count) {
  TStreamGuard* guard = GuardOf(s);
  // Once refused, the connection stays refused: libetpan reads on after an error.
  if (guard->Refused || std::time(nullptr) - guard->Asked > kAnswerSeconds) {
    guard->Refused = true;
    return -1;
  }
  const ssize_t got = mailstream_low_read(guard->Inner, buf, count);
  if (got > 0 && !guard->Scan(static_cast<const char*>(buf), static_cast<std::size_t>(got))) {
    guard->Refused = true;
    return -1;
  }
  return got;
}
ssize_t GuardWrite(mailstream_low* s, const void* buf, size_t count) {
  TStreamGuard* guard = GuardOf(s);
  guard->Answered = 0;
  guard->Limit = kMaxAnswer;
  guard->Asked = std::time(nullptr);
  return mailstream_low_write(guard->Inner, buf, count);
}
int GuardClose(mailstream_low* s) { return mailstream_low_close(GuardOf(s)->Inner); }
int GuardFd(mailstream_low* s) { return mailstream_low_get_fd(GuardOf(s)->Inner); }
void GuardFree(mailstream_low* s) {
  TStreamGuard* guard = GuardOf(s);
  mailstream_low_free(guard->Inner);
  delete guard;
  std::free(s);
}
void GuardCancel(mailstream_low* s) { mailstream_low_cancel(GuardOf(s)->Inner); }
struct mailstream_cancel* GuardGetCancel(mailstream_low* s) {
  return mailstream_low_get_cancel(GuardOf(s)->Inner);
}
carray* GuardChain(mailstream_low* s) {
  return mailstream_low_get_certificate_chain(GuardOf(s)->Inner);
}
mailstream_low_driver kGuardDriver{GuardRead, GuardWrite,  GuardClose,     GuardFd,
                                   GuardFree, GuardCancel, GuardGetCancel, GuardChain,
                                   nullptr,   nullptr,     nullptr};

// A server's own words, for a message: its control characters (which could drive the
// terminal) shown as "?".
std::string ServerText(const char* text) {
  std::string shown = text != nullptr ? text : "";
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

void Guard(mailstream* stream) {
  auto* guard = new TStreamGuard;
  guard->Inner = mailstream_get_low(stream);
  // The connection is the run's alone: not a password command's, nor any program's it starts.
  if (const int fd = mailstream_low_get_fd(guard->Inner); fd >= 0) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  guard->Asked = std::time(nullptr);
  mailstream_low* low = mailstream_low_new(guard, &kGuardDriver);
  mailstream_low_set_timeout(low, mailstream_low_get_timeout(guard->Inner));
  mailstream_set_low(stream, low);
}

// A TCP connection to host:port, trying each address the name has in turn within the
// timeout; close-on-exec (the connection is the run's alone, not a password command's), with
// Nagle's delay off (each command is small and waits for its answer). -1 when none answers.
int TcpConnect(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  address->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::poll(&wait, 1, static_cast<int>(kTimeoutSeconds * 1000)) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    const int one = 1;
    if (!connected || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// A folder the server refused to open: the others of the account may still be read.
class ERefused : public Exception {
 public:
  using Exception::Exception;
};

// An exchange the server answered with a refusal: the connection goes on.
class EDeclined : public Exception {
 public:
  using Exception::Exception;
};

// One connection to the account, in one folder at a time. Used under its owner's lock.
class TImapSession {
 public:
  TImapSession(TImapAddress address, TImapSettings settings)
      : FAddress(std::move(address)), FSettings(std::move(settings)) {}
  ~TImapSession() {
    // libetpan's LOGOUT dereferences a stream that never opened, and waits on a peer that
    // was never trusted: only a session that logged in says goodbye.
    if (FImap && FLoggedIn && !FBroken && FImap->imap_stream != nullptr) {
      mailimap_logout(FImap.get());
    }
    // mailimap_free says LOGOUT itself to any stream still open: an untrusted one, or one
    // lost, is closed unheard.
    if (FImap && (!FLoggedIn || FBroken) && FImap->imap_stream != nullptr) {
      mailstream_close(FImap->imap_stream);
      FImap->imap_stream = nullptr;
    }
  }

  // Connects, checks the certificate and logs in (and opens again the folder that was open);
  // raises Exception with the reason.
  void Open() {
    Connect();
    if (FPassword.empty())
      FPassword = ImapPassword(FAddress.User, FAddress.Host, FSettings.PasswordCommand);
    Login();
    if (!FSelected.empty()) Examine(FSelected);
  }

  // Opens folder (UTF-8) read-only unless it is open already; its UIDVALIDITY. A folder the
  // server refuses raises ERefused.
  std::uint32_t Use(const std::string& folder) {
    if (folder != FSelected) Examine(folder);
    return FUidValidity;
  }

  // Every folder of the account that can be opened, by its UTF-8 name: those the server marks
  // \Noselect or \NonExistent left out, and those it marks \Junk or \Trash unless named.
  std::vector<std::string> Folders(const std::string& named) {
    std::vector<std::string> folders;
    Run(
        [&](mailimap* imap) {
          folders.clear();
          clist* result = nullptr;
          const int rc = mailimap_list(imap, "", "*", &result);
          if (!Succeeded(rc)) return rc;
          for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
            const auto* entry = static_cast<const mailimap_mailbox_list*>(clist_content(it));
            const std::string name = ImapFolderText(entry->mb_name);
            bool usable = true;
            bool junk = false;
            if (const mailimap_mbx_list_flags* flags = entry->mb_flag) {
              if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG &&
                  flags->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT) {
                usable = false;
              }
              for (clistiter* o = clist_begin(flags->mbf_oflags); o != nullptr; o = clist_next(o)) {
                const auto* flag = static_cast<const mailimap_mbx_list_oflag*>(clist_content(o));
                if (flag->of_type != MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT || !flag->of_flag_ext) {
                  continue;
                }
                std::string text = Lower(flag->of_flag_ext);
                if (text.starts_with('\\')) text.erase(0, 1);
                if (text == "noselect" || text == "nonexistent") usable = false;
                if (text == "junk" || text == "trash") junk = true;
              }
            }
            const char delimiter = entry->mb_delimiter;
            const bool below = named.empty() || name == named ||
                               (delimiter != 0 && name.starts_with(named + delimiter));
            if (usable && below && (!junk || name == named)) folders.push_back(name);
          }
          mailimap_list_result_free(result);
          return rc;
        },
        _("listing the folders"));
    return folders;
  }

  std::vector<std::uint32_t> Uids() {
    std::vector<std::uint32_t> uids;
    Run(
        [&](mailimap* imap) {
          mailimap_search_key* key = mailimap_search_key_new_all();
          clist* result = nullptr;
          const int rc = mailimap_uid_search(imap, nullptr, key, &result);
          mailimap_search_key_free(key);
          if (Succeeded(rc) && result != nullptr) {
            uids.clear();
            for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
              uids.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
            }
            mailimap_search_result_free(result);
          }
          return rc;
        },
        _("searching the folder"));
    return uids;
  }

  // The structure of each message of uids that the server still has (of those alone).
  std::vector<TStructure> Structures(const std::vector<std::uint32_t>& uids) {
    std::vector<TStructure> structures;
    Run(
        [&](mailimap* imap) {
          structures.clear();
          mailimap_set* set = mailimap_set_new_empty();
          for (std::uint32_t uid : uids) mailimap_set_add_single(set, uid);
          mailimap_fetch_type* type = NewStructureFetch();
          clist* result = nullptr;
          const int rc = mailimap_uid_fetch(imap, set, type, &result);
          mailimap_fetch_type_free(type);
          mailimap_set_free(set);
          if (!Succeeded(rc)) return rc;
          structures = StructuresOf(result);
          mailimap_fetch_list_free(result);
          const std::set<std::uint32_t> asked(uids.begin(), uids.end());
          std::erase_if(structures, [&](const TStructure& structure) {
            return !asked.contains(structure.Uid);
          });
          return rc;
        },
        _("reading the structure of messages"));
    return structures;
  }

  // Adds to into the sections command asks of its messages, in one exchange. libetpan takes a
  // refusal that comes after some of them for success: what is missing is missing.
  void Fetch(const TFetchCommand& command, TFetchedSections& into) {
    const std::set<std::uint32_t> uids(command.Uids.begin(), command.Uids.end());
    std::set<std::string> keys;
    for (const TSectionAsk& ask : command.Asks) keys.insert(SectionKey(ask.Part, ask.Kind));
    std::string what = Fill(_("fetching UID {1}"), {std::to_string(command.Uids.front())});
    if (command.Uids.size() > 1) {
      what = Fill(_("fetching {1} messages from UID {2}"),
                  {std::to_string(command.Uids.size()), std::to_string(command.Uids.front())});
    }
    Run(
        [&](mailimap* imap) {
          mailimap_set* set = mailimap_set_new_empty();
          for (std::uint32_t uid : command.Uids) mailimap_set_add_single(set, uid);
          mailimap_fetch_type* type = NewSectionsFetch(command.Asks);
          clist* result = nullptr;
          const int rc = mailimap_uid_fetch(imap, set, type, &result);
          mailimap_fetch_type_free(type);
          mailimap_set_free(set);
          if (!Succeeded(rc)) return rc;
          CollectSections(result, uids, keys, into);
          mailimap_fetch_list_free(result);
          return rc;
        },
        what);
  }

  // The section of message uid, kind of part (empty when the server gives none).
  std::string Fetch(std::uint32_t uid, const std::vector<std::uint32_t>& part, TSectionKind kind) {
    TFetchedSections fetched;
    Fetch(TFetchCommand{{uid}, {TSectionAsk{part, kind, 0}}}, fetched);
    auto found = fetched.find({uid, SectionKey(part, kind)});
    return found != fetched.end() ? std::move(found->second) : std::string();
  }

  // Lost twice (or lost, then not opened again): nothing more can be asked of it.
  bool Broken() const noexcept { return FBroken; }

  // The password the session logs in with, found when it first opened; another session of
  // the same account takes it from there instead of asking again.
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string password) { FPassword = std::move(password); }

 private:
  // Runs an exchange; a connection lost on the way is opened once more and the exchange
  // repeated, a second loss ends the session. A refusal raises with the server's text.
  template <typename Exchange>
  void Run(Exchange exchange, const std::string& what) {
    if (FBroken) {
      throw Exception(Fill(_("the connection to {1} was lost while {2}"), {FAddress.Host, what}));
    }
    int rc = exchange(FImap.get());
    if (Lost(rc) && !FReconnected) {
      FReconnected = true;
      const std::uint32_t validity = FUidValidity;
      FBroken = true;  // until it is open again
      Open();
      FBroken = false;
      if (FUidValidity != validity) {
        throw Exception(_("the folder changed on the server (its UIDVALIDITY) while it was read"));
      }
      rc = exchange(FImap.get());
    }
    if (Lost(rc)) {
      FBroken = true;
      throw Exception(Fill(_("the connection to {1} was lost while {2}"), {FAddress.Host, what}));
    }
    if (!Succeeded(rc)) Refused(what);
  }

  static bool Lost(int rc) {
    return rc == MAILIMAP_ERROR_STREAM || rc == MAILIMAP_ERROR_CONNECTION_REFUSED ||
           rc == MAILIMAP_ERROR_SSL || rc == MAILIMAP_ERROR_PARSE;
  }

  [[noreturn]] void Refused(const std::string& what) {
    const std::string text = ServerText(FImap ? FImap->imap_response : nullptr);
    if (text.empty()) throw EDeclined(Fill(_("the server refused {1}"), {what}));
    throw EDeclined(Fill(_("the server refused {1}: {2}"), {what, text}));
  }

  static void TlsSetUp(mailstream_ssl_context* context, void* data) {
    const auto* session = static_cast<const TImapSession*>(data);
    mailstream_ssl_set_server_name(context, const_cast<char*>(session->FAddress.Host.c_str()));
  }

  void Connect() {
    FLoggedIn = false;
    std::signal(SIGPIPE, SIG_IGN);
    // A session opened again lets go of the old stream unheard: mailimap_free would say
    // LOGOUT on it, and wait on a peer that is gone.
    if (FImap && FImap->imap_stream != nullptr) {
      mailstream_close(FImap->imap_stream);
      FImap->imap_stream = nullptr;
    }
    FImap.reset(mailimap_new(0, nullptr));
    if (!FImap) throw std::bad_alloc();
    mailimap_set_timeout(FImap.get(), kTimeoutSeconds);
    const std::string where = FAddress.Host + ":" + std::to_string(FAddress.Port);
    const int fd = TcpConnect(FAddress.Host, FAddress.Port);
    if (fd < 0) throw Exception(Fill(_("cannot connect to {1}"), {where}));
    mailstream* stream = FAddress.Tls ? mailstream_ssl_open_with_callback_timeout(
                                            fd, kTimeoutSeconds, &TImapSession::TlsSetUp, this)
                                      : mailstream_socket_open_timeout(fd, kTimeoutSeconds);
    if (stream == nullptr) {
      ::close(fd);
      throw Exception(
          Fill(FAddress.Tls ? _("cannot connect to {1} over TLS") : _("cannot connect to {1}"),
               {where}));
    }
    // The session's from here, to be closed with it. Every byte the server sends goes
    // through the guard, its greeting too; over TLS the certificate is checked before the
    // server is heard at all.
    FImap->imap_stream = stream;
    Guard(stream);
    if (FAddress.Tls) {
      CheckCertificate();
      EndIsLoss(stream);
    }
    if (!Succeeded(mailimap_connect(FImap.get(), stream))) {
      throw Exception(Fill(_("cannot connect to {1}"), {where}));
    }
    if (FAddress.Tls) return;
    mailimap_capability_data* capabilities = nullptr;
    if (Succeeded(mailimap_capability(FImap.get(), &capabilities)) && capabilities) {
      mailimap_capability_data_free(capabilities);
    }
    // Credentials never travel in plain text.
    if (!mailimap_has_extension(FImap.get(), const_cast<char*>("STARTTLS"))) {
      throw Exception(
          Fill(_("{1} offers no STARTTLS: the password is not sent without TLS"), {where}));
    }
    if (!Succeeded(
            mailimap_socket_starttls_with_callback(FImap.get(), &TImapSession::TlsSetUp, this))) {
      throw Exception(Fill(_("{1}: STARTTLS failed"), {where}));
    }
    Guard(FImap->imap_stream);
    CheckCertificate();
    EndIsLoss(FImap->imap_stream);
  }

  // The chain the server sent, checked against the system's CAs and --cacert, and against
  // the host name, before any password is sent.
  void CheckCertificate() {
    carray* chain = mailstream_get_certificate_chain(FImap->imap_stream);
    if (chain == nullptr || carray_count(chain) == 0) {
      if (chain != nullptr) mailstream_certificate_chain_free(chain);
      throw Exception(_("the server's certificate cannot be read"));
    }
    std::vector<gnutls_x509_crt_t> certificates;
    gnutls_x509_trust_list_t trust = nullptr;
    std::string problem;
    gnutls_x509_trust_list_init(&trust, 0);
    gnutls_x509_trust_list_add_system_trust(trust, 0, 0);
    if (!FSettings.CaFile.empty() &&
        gnutls_x509_trust_list_add_trust_file(trust, FSettings.CaFile.c_str(), nullptr,
                                              GNUTLS_X509_FMT_PEM, 0, 0) <= 0) {
      problem = Fill(_("--cacert {1}: no certificate can be read from it"), {FSettings.CaFile});
    }
    for (unsigned i = 0; problem.empty() && i < carray_count(chain); ++i) {
      const auto* der = static_cast<const MMAPString*>(carray_get(chain, i));
      gnutls_x509_crt_t certificate = nullptr;
      gnutls_x509_crt_init(&certificate);
      gnutls_datum_t datum{reinterpret_cast<unsigned char*>(der->str),
                           static_cast<unsigned>(der->len)};
      if (gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER) < 0) {
        gnutls_x509_crt_deinit(certificate);
        problem = _("the server's certificate cannot be read");
        break;
      }
      certificates.push_back(certificate);
    }
    mailstream_certificate_chain_free(chain);
    if (problem.empty()) {
      gnutls_typed_vdata_st host[2]{};
      host[0].type = GNUTLS_DT_DNS_HOSTNAME;
      host[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(FAddress.Host.c_str()));
      host[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
      host[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
      unsigned status = 0;
      const int rc = gnutls_x509_trust_list_verify_crt2(trust, certificates.data(),
                                                        static_cast<unsigned>(certificates.size()),
                                                        host, 2, 0, &status, nullptr);
      if (rc < 0 || status != 0) {
        gnutls_datum_t text{};
        std::string reason = gnutls_strerror(rc);
        if (rc >= 0 &&
            gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
          reason.assign(reinterpret_cast<const char*>(text.data), text.size);
          gnutls_free(text.data);
          while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        }
        problem = Fill(_("the server's certificate is not trusted for {1}: {2}"),
                       {FAddress.Host, reason});
      }
    }
    for (gnutls_x509_crt_t certificate : certificates) gnutls_x509_crt_deinit(certificate);
    gnutls_x509_trust_list_deinit(trust, 1);
    if (!problem.empty()) throw Exception(problem);
  }

  void Login() {
    mailimap_capability_data* capabilities = nullptr;
    if (Succeeded(mailimap_capability(FImap.get(), &capabilities)) && capabilities) {
      mailimap_capability_data_free(capabilities);
    }
    int rc = mailimap_login(FImap.get(), FAddress.User.c_str(), FPassword.c_str());
    // A password command may give an OAuth 2 token instead (as Gmail and Outlook.com need).
    if (!Succeeded(rc) && rc != MAILIMAP_ERROR_STREAM &&
        mailimap_has_authentication(FImap.get(), const_cast<char*>("XOAUTH2"))) {
      rc = mailimap_oauth2_authenticate(FImap.get(), FAddress.User.c_str(), FPassword.c_str());
    }
    if (Lost(rc)) {
      throw Exception(Fill(_("the connection to {1} was lost while logging in"), {FAddress.Host}));
    }
    if (!Succeeded(rc)) {
      const std::string text = ServerText(FImap->imap_response);
      throw Exception(Fill(_("login as {1} refused: {2}"), {FAddress.User, text}));
    }
    FLoggedIn = true;
  }

  // folder is a copy: it may be FSelected, which is cleared until the server answers.
  void Examine(std::string folder) {
    FSelected.clear();
    const std::string wire = ImapFolderName(folder);
    const int rc = mailimap_examine(FImap.get(), wire.c_str());
    if (Lost(rc)) {
      throw Exception(Fill(_("the connection to {1} was lost while opening the folder {2}"),
                           {FAddress.Host, folder}));
    }
    if (!Succeeded(rc)) {
      const std::string text = ServerText(FImap->imap_response);
      throw ERefused(Fill(_("cannot open the folder {1}: {2}"), {folder, text}));
    }
    FSelected = folder;
    FUidValidity =
        FImap->imap_selection_info != nullptr ? FImap->imap_selection_info->sel_uidvalidity : 0;
  }

  TImapAddress FAddress;
  TImapSettings FSettings;
  std::unique_ptr<mailimap, TImapFree> FImap;
  std::string FPassword;
  std::string FSelected;  // the folder open, UTF-8
  std::uint32_t FUidValidity = 0;
  bool FReconnected = false;
  bool FBroken = false;
  bool FLoggedIn = false;
};

// The connections to one account, opened as they are first needed, up to a number; each is
// used by one thread at a time.
class TSessionPool {
 public:
  TSessionPool(TImapAddress address, TImapSettings settings, std::size_t most)
      : FAddress(std::move(address)),
        FSettings(std::move(settings)),
        FMost(std::max<std::size_t>(most, 1)) {}

  // A session held by its taker alone until it goes out of scope.
  class THold {
   public:
    THold(TSessionPool& pool, TImapSession& session) : FPool(&pool), FSession(&session) {}
    THold(THold&& other) noexcept
        : FPool(std::exchange(other.FPool, nullptr)), FSession(other.FSession) {}
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    THold& operator=(THold&&) = delete;
    ~THold() {
      if (FPool != nullptr) FPool->Give(*FSession);
    }
    TImapSession& operator*() const { return *FSession; }
    TImapSession* operator->() const { return FSession; }

   private:
    TSessionPool* FPool;
    TImapSession* FSession;
  };

  // A free session; while none is free and fewer than most are open, a new one. The first
  // is opened by the caller's thread with everything it may raise; a later one that cannot
  // be opened (a server that limits its connections) leaves the run to those open.
  THold Take() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      if (!FFree.empty()) {
        TImapSession* session = FFree.back();
        FFree.pop_back();
        return THold(*this, *session);
      }
      if (FSessions.size() + FOpening >= FMost) {
        FGiven.wait(lock);
        continue;
      }
      ++FOpening;
      const bool first = !FHasPassword && FOpening == 1;
      lock.unlock();
      auto session = std::make_unique<TImapSession>(FAddress, FSettings);
      try {
        if (!first) session->SetPassword(FPassword);
        session->Open();
      } catch (const Exception&) {
        lock.lock();
        --FOpening;
        if (FSessions.empty()) {
          FGiven.notify_all();
          throw;
        }
        // The server takes no more connections: the run goes on over those open (and should
        // they all be lost meanwhile, a new one is tried again).
        FMost = FSessions.size();
        continue;
      }
      lock.lock();
      --FOpening;
      if (first) {
        FPassword = session->Password();
        FHasPassword = true;
      }
      FSessions.push_back(std::move(session));
      return THold(*this, *FSessions.back());
    }
  }

 private:
  // A session lost for good leaves the pool, and the runs go on over the others; when it
  // was the last, the next taker opens a new one.
  void Give(TImapSession& session) {
    std::unique_ptr<TImapSession> broken;
    {
      std::lock_guard<std::mutex> hold(FLock);
      if (!session.Broken()) {
        FFree.push_back(&session);
      } else {
        const auto at = std::find_if(FSessions.begin(), FSessions.end(),
                                     [&](const auto& held) { return held.get() == &session; });
        broken = std::move(*at);
        FSessions.erase(at);
        FMost = std::max<std::size_t>(FSessions.size() + FOpening, 1);
      }
    }
    FGiven.notify_all();
  }

  TImapAddress FAddress;
  TImapSettings FSettings;
  std::mutex FLock;
  std::condition_variable FGiven;
  std::size_t FMost;
  std::size_t FOpening = 0;
  std::string FPassword;  // the first session's, for the others
  bool FHasPassword = false;
  std::vector<std::unique_ptr<TImapSession>> FSessions;
  std::vector<TImapSession*> FFree;
};

// Octets of parts a run of messages fetched together holds at most (a message with more is
// a run of its own): what the run keeps in memory until its messages are read.
constexpr std::uint64_t kRunOctets = std::uint64_t{4} << 20;
// Messages in a run at most: runs enough for every connection, each a few commands.
constexpr std::size_t kRunMessages = 100;

// A run of messages of one folder whose parts are fetched together, by as few commands as
// their shapes allow, on one connection: first the first octets of each nameless part, then
// the parts worth having, with their header fields.
struct TFetchRun {
  std::string Folder;
  std::uint32_t Validity = 0;
  std::size_t Index = 0;  // its place among the source's runs
  bool Headers = false;   // each message's header fields too
  // Its messages; a sniffed candidate not worth fetching is dropped when the run is fetched.
  std::vector<TStructure> Messages;

  std::mutex Lock;
  std::condition_variable Fetched;
  bool Done = false;
  std::string Error;  // why it could not be fetched
  TFetchedSections Sections;
  std::map<std::uint32_t, std::string> Refused;  // why the server gave nothing of a message

  // Waits until the run is fetched; raises its error, or why message uid was not given.
  void Wait(std::uint32_t uid) {
    std::unique_lock<std::mutex> lock(Lock);
    Fetched.wait(lock, [this] { return Done; });
    if (!Error.empty()) throw Exception(Error);
    if (auto refused = Refused.find(uid); refused != Refused.end()) {
      throw Exception(refused->second);
    }
  }

  // The section of message uid (empty when the server gave none).
  std::string Section(std::uint32_t uid, const std::string& key) {
    std::lock_guard<std::mutex> hold(Lock);
    auto found = Sections.find({uid, key});
    return found != Sections.end() ? found->second : std::string();
  }

  // The section of message uid, taken out of the run (empty when the server gave none).
  std::string Take(std::uint32_t uid, const std::string& key) {
    std::lock_guard<std::mutex> hold(Lock);
    auto found = Sections.find({uid, key});
    if (found == Sections.end()) return {};
    std::string bytes = std::move(found->second);
    Sections.erase(found);
    return bytes;
  }

  // Lets go of what was fetched of message uid. (Its sections end where another UID's start:
  // uid + 1 would wrap at the highest UID a server may give, 4294967295.)
  void Drop(std::uint32_t uid) {
    std::lock_guard<std::mutex> hold(Lock);
    auto at = Sections.lower_bound({uid, std::string()});
    while (at != Sections.end() && at->first.first == uid) at = Sections.erase(at);
  }
};

// Opens folder for an exchange about the messages read from it, as it was then.
void Use(TImapSession& session, const std::string& folder, std::uint32_t validity) {
  if (session.Use(folder) != validity) {
    throw Exception(Fill(
        _("the folder {1} changed on the server (its UIDVALIDITY) while it was read"), {folder}));
  }
}

// Fetches run on session. A message the server does not give in a command of several (one
// expunged meanwhile by another client, or one it fails to read) is asked for alone, so
// that a refusal is its own and not the others', and is not taken for a message of nothing.
void FetchRun(TImapSession& session, TFetchRun& run) {
  Use(session, run.Folder, run.Validity);
  std::map<std::uint32_t, std::string> refused;
  const auto alone = [&](std::uint32_t uid, const std::vector<TSectionAsk>& asks,
                         TFetchedSections& into) {
    try {
      session.Fetch(TFetchCommand{{uid}, asks}, into);
    } catch (const EDeclined& error) {
      refused.emplace(uid, error.Message());
    }
  };
  TFetchedSections sections = FetchParts(run.Messages, run.Headers,
                                         [&](const TFetchCommand& command, TFetchedSections& into) {
                                           if (command.Uids.size() == 1)
                                             return alone(command.Uids.front(), command.Asks, into);
                                           try {
                                             session.Fetch(command, into);
                                           } catch (const EDeclined&) {
                                           }
                                           for (std::uint32_t uid : command.Uids) {
                                             auto given = into.lower_bound({uid, std::string()});
                                             if (given == into.end() || given->first.first != uid)
                                               alone(uid, command.Asks, into);
                                           }
                                         });
  std::lock_guard<std::mutex> hold(run.Lock);
  run.Sections = std::move(sections);
  run.Refused = std::move(refused);
}

class TImapSource : public TMessageSource {
 public:
  TImapSource(std::string argument, TImapSettings settings)
      : FArgument(std::move(argument)), FSettings(std::move(settings)) {}

  // The messages handed out may outlive the source (the run commits them after it lets the
  // source go): the fetchers finish the runs those messages wait on before they end.
  ~TImapSource() override {
    {
      std::lock_guard<std::mutex> hold(FQueueLock);
      FStopping = true;
    }
    FQueueChanged.notify_all();
    for (std::thread& fetcher : FFetchers) fetcher.join();
    // What is left no message waits on; it is told it was not fetched all the same.
    for (const std::shared_ptr<TFetchRun>& run : FQueue) Finish(*run, _("the run stopped"));
  }

  std::optional<TSourceMessage> Next() override {
    if (FDone) return std::nullopt;
    for (;;) {
      try {
        if (!FPool) Start();
        while (FPending.empty() && FNextUid == FUids.size() && FNextFolder < FFolders.size()) {
          FFolder = FFolders[FNextFolder++];
          FUids.clear();
          FNextUid = 0;
          try {
            TSessionPool::THold session = FPool->Take();
            FValidity = session->Use(FFolder);
            FUids = session->Uids();
            FRenewal = Renewal();
          } catch (const ERefused& error) {
            // The other folders may still be read.
            FFailed = true;
            TImapAddress folderAddress = *FAddress;
            folderAddress.Folder = FFolder;
            TSourceMessage message;
            message.Label = folderAddress.Label();
            message.Error = error.Message();
            return message;
          }
        }
        // The next structures are asked for while half of those known are still to be read,
        // so that the fetchers always have runs ahead.
        while (FPending.size() < kStructureBatch / 2 && FNextUid < FUids.size()) {
          const std::size_t count = std::min(kStructureBatch, FUids.size() - FNextUid);
          std::vector<std::uint32_t> batch(
              FUids.begin() + static_cast<std::ptrdiff_t>(FNextUid),
              FUids.begin() + static_cast<std::ptrdiff_t>(FNextUid + count));
          FNextUid += count;
          std::vector<TStructure> structures;
          {
            TSessionPool::THold session = FPool->Take();
            Use(*session, FFolder, FValidity);
            structures = session->Structures(batch);
          }
          Queue(std::move(structures));
        }
      } catch (const Exception& error) {
        FDone = true;
        FFailed = true;
        TSourceMessage message;
        message.Label = Label();
        message.Error = error.Message();
        return message;
      }
      if (FPending.empty()) {
        if (FNextUid < FUids.size() || FNextFolder < FFolders.size()) continue;
        FDone = true;
        return std::nullopt;
      }
      auto [run, position] = FPending.front();
      FPending.pop_front();
      Reach(run->Index);
      return Message(run, position);
    }
  }

  // An account that could not be read says so once, by its error.
  bool NoteWhenEmpty() const override { return !FFailed; }

  std::string Label() const override {
    if (FAddress) return FAddress->Label();
    // Never the password of an address that holds one ("USER:PASSWORD@HOST").
    const std::size_t start = FArgument.find("//");
    const std::size_t at = FArgument.find('@');
    const std::size_t colon = FArgument.find(':', start == std::string::npos ? 0 : start + 2);
    if (start == std::string::npos || at == std::string::npos || colon > at) return FArgument;
    return FArgument.substr(0, colon) + FArgument.substr(at);
  }

 private:
  void Start() {
    std::string error;
    FAddress = ParseImapAddress(FArgument, error);
    if (!FAddress) throw Exception(error);
    FConnections = std::max<std::size_t>(FSettings.Connections, 1);
    FPool = std::make_shared<TSessionPool>(*FAddress, FSettings, FConnections);
    TSessionPool::THold session = FPool->Take();
    if (FSettings.Recursive) {
      FFolders = session->Folders(FAddress->Named ? FAddress->Folder : std::string());
      // INBOX first, as mail programs show it, then the rest by name.
      std::sort(FFolders.begin(), FFolders.end(), [](const std::string& a, const std::string& b) {
        return std::make_pair(a != "INBOX", a) < std::make_pair(b != "INBOX", b);
      });
    } else {
      FFolders = {FAddress->Folder};
    }
  }

  void KnowReadBefore(std::function<bool(const std::string& identity)> known) override {
    FReadBefore = std::move(known);
  }

  // Cuts structures (of the folder being read) into runs and hands them to the fetchers;
  // nothing is fetched of a message read before.
  void Queue(std::vector<TStructure> structures) {
    for (TStructure& structure : structures) {
      structure.Known =
          FReadBefore && FReadBefore(FRenewal->Generation + std::to_string(structure.Uid));
    }
    std::vector<std::uint64_t> octets;
    for (const TStructure& structure : structures) octets.push_back(MostOctets(structure));
    const std::vector<std::size_t> starts = CutIntoRuns(octets, kRunOctets, kRunMessages);
    for (std::size_t r = 0; r < starts.size(); ++r) {
      const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : structures.size();
      auto run = std::make_shared<TFetchRun>();
      run->Folder = FFolder;
      run->Validity = FValidity;
      run->Headers = FSettings.Headers;
      run->Messages.assign(
          std::make_move_iterator(structures.begin() + static_cast<std::ptrdiff_t>(starts[r])),
          std::make_move_iterator(structures.begin() + static_cast<std::ptrdiff_t>(end)));
      for (std::size_t i = 0; i < run->Messages.size(); ++i) FPending.emplace_back(run, i);
      {
        std::lock_guard<std::mutex> hold(FQueueLock);
        run->Index = FRuns++;
        FQueue.push_back(std::move(run));
      }
      FQueueChanged.notify_one();
    }
    while (FFetchers.size() < FConnections) {
      try {
        FFetchers.emplace_back([this] { Fetcher(); });
      } catch (const std::system_error& error) {
        // No more threads to be had: the runs go on over the fetchers there are.
        if (FFetchers.empty()) {
          throw Exception(Fill(_("cannot start a thread to fetch the messages: {1}"),
                               {ReasonText(error.code().value())}));
        }
        std::lock_guard<std::mutex> hold(FQueueLock);
        FConnections = FFetchers.size();
      }
    }
  }

  // The run at index is being read: the fetchers may go as far as FConnections runs past it.
  void Reach(std::size_t index) {
    {
      std::lock_guard<std::mutex> hold(FQueueLock);
      if (index < FReached) return;
      FReached = index + 1;
    }
    FQueueChanged.notify_all();
  }

  // A fetcher's thread: takes the runs in order, each on a connection of its own, no further
  // ahead of the reading than the connections go, so that what waits in memory stays small.
  // Once the source stops, it takes only the runs whose messages were handed out.
  void Fetcher() noexcept {
    for (;;) {
      std::shared_ptr<TFetchRun> run;
      {
        std::unique_lock<std::mutex> lock(FQueueLock);
        const auto next = [this] {
          return !FQueue.empty() &&
                 FQueue.front()->Index < FReached + (FStopping ? 0 : FConnections);
        };
        FQueueChanged.wait(lock, [&] { return FStopping || next(); });
        if (!next()) return;
        run = std::move(FQueue.front());
        FQueue.pop_front();
      }
      std::string error;
      try {
        TSessionPool::THold session = FPool->Take();
        FetchRun(*session, *run);
      } catch (const Exception& failure) {
        error = failure.Message();
      } catch (const std::exception& failure) {
        error = failure.what();
      }
      Finish(*run, error);
    }
  }

  static void Finish(TFetchRun& run, const std::string& error) {
    {
      std::lock_guard<std::mutex> hold(run.Lock);
      run.Done = true;
      run.Error = error;
    }
    run.Fetched.notify_all();
  }

  // What the messages of the folder being read are known by beyond the run.
  std::shared_ptr<const TRenewal> Renewal() const {
    TImapAddress folderAddress = *FAddress;
    folderAddress.Folder = FFolder;
    auto renewal = std::make_shared<TRenewal>();
    renewal->Label = folderAddress.Label();
    renewal->Place = renewal->Label + ";UIDVALIDITY=";
    renewal->Generation = renewal->Place + std::to_string(FValidity) + ";UID=";
    renewal->Note =
        _("the folder was renewed on the server (UIDVALIDITY changed); its messages "
          "are read again");
    return renewal;
  }

  TSourceMessage Message(const std::shared_ptr<TFetchRun>& run, std::size_t position) {
    const TStructure& structure = run->Messages[position];
    TSourceMessage message;
    const std::uint32_t number = structure.Uid;
    const std::string uid = std::to_string(number);
    TImapAddress folderAddress = *FAddress;
    folderAddress.Folder = FFolder;
    message.Label = folderAddress.Label() + ";UID=" + uid;
    message.Stem = FFolder + "-" + uid;
    for (char& c : message.Stem) c = c == '/' ? '-' : c;
    message.NoteWhenEmpty = false;
    message.Size = structure.Size;
    message.Identity = FRenewal->Generation + uid;
    message.Renewal = FRenewal;
    // Read before: passed over by the run, with nothing fetched to read.
    if (structure.Known) return message;
    if (structure.Whole) {
      // A piece of a message sent in pieces is read whole, as a mail on disk is.
      try {
        run->Wait(number);
        auto bytes =
            std::make_shared<std::string>(run->Take(number, SectionKey({}, TSectionKind::Body)));
        run->Drop(number);
        message.Bytes = *bytes;
        message.Owner = std::move(bytes);
      } catch (const Exception& error) {
        message.Error = error.Message();
      }
      return message;
    }
    message.Attachments = [run, position, number](const TStoredAttachmentHandler& onAttachment,
                                                  const TStoreNoteHandler&) {
      run->Wait(number);
      // The candidates left once the run was fetched: those sniffed and not worth it are gone.
      for (const TCandidate& candidate : run->Messages[position].Candidates) {
        // The part with its own header is a mail of its own, read by the standard rules.
        // A header may be shared by parts; a part's body is its own, taken rather than copied.
        const std::string mail =
            PartMail(run->Section(number, SectionKey(candidate.HeaderPart, candidate.HeaderKind)),
                     run->Take(number, SectionKey(candidate.Part, TSectionKind::Body)));
        onAttachment(PartAttachment(candidate, mail));
      }
      run->Drop(number);
    };
    std::shared_ptr<TSessionPool> pool = FPool;
    const std::string folder = FFolder;
    const std::uint32_t validity = FValidity;
    message.Header = [run, number, pool, folder, validity]() {
      if (run->Headers) {
        run->Wait(number);
        return run->Section(number, SectionKey({}, TSectionKind::Header));
      }
      TSessionPool::THold session = pool->Take();
      Use(*session, folder, validity);
      return session->Fetch(number, {}, TSectionKind::Header);
    };
    return message;
  }

  std::string FArgument;
  TImapSettings FSettings;
  std::function<bool(const std::string&)> FReadBefore;  // with --new
  std::optional<TImapAddress> FAddress;
  std::size_t FConnections = 1;
  std::shared_ptr<TSessionPool> FPool;
  std::vector<std::string> FFolders;  // UTF-8 names, in the order read
  std::size_t FNextFolder = 0;
  std::string FFolder;  // the folder being read
  std::uint32_t FValidity = 0;
  std::shared_ptr<const TRenewal> FRenewal;  // of the folder being read
  std::vector<std::uint32_t> FUids;
  std::size_t FNextUid = 0;
  // The messages of runs queued, not yet handed out: each run's, by its place in the run.
  std::deque<std::pair<std::shared_ptr<TFetchRun>, std::size_t>> FPending;
  bool FDone = false;
  bool FFailed = false;

  // The runs for the fetchers, in order, under FQueueLock.
  std::mutex FQueueLock;
  std::condition_variable FQueueChanged;
  std::deque<std::shared_ptr<TFetchRun>> FQueue;
  std::size_t FRuns = 0;     // runs queued so far
  std::size_t FReached = 0;  // runs up to the one whose messages are being read
  bool FStopping = false;
  std::vector<std::thread> FFetchers;
};

}  // namespace

std::string TImapAddress::Label() const {
  std::string label = Tls ? "imaps://" : "imap://";
  label += User + "@" + (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host);
  if (Port != (Tls ? 993 : 143)) label += ":" + std::to_string(Port);
  return label + "/" + Folder;
}

bool IsImapAddress(std::string_view argument) {
  return argument.starts_with("imaps://") || argument.starts_with("imap://");
}

std::optional<TImapAddress> ParseImapAddress(std::string_view text, std::string& error) {
  TImapAddress address;
  std::string_view rest;
  if (text.starts_with("imaps://")) {
    rest = text.substr(8);
  } else if (text.starts_with("imap://")) {
    address.Tls = false;
    address.Port = 143;
    rest = text.substr(7);
  } else {
    error = Fill(_("{1}: not an imaps:// or imap:// address"), {text});
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    error = Fill(_("{1}: the address needs a user name (imaps://USER@HOST)"), {text});
    return std::nullopt;
  }
  // A password written into the address would show in listings, notes and the process's
  // arguments: it is refused, and not repeated.
  if (authority.substr(0, at).find(':') != std::string_view::npos) {
    error =
        _("the address holds a password: give it by --password-command, ~/.netrc or the "
          "prompt instead");
    return std::nullopt;
  }
  address.User = PercentDecoded(authority.substr(0, at));
  // A line break in the user name would end the LOGIN command and start another.
  if (std::any_of(address.User.begin(), address.User.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    error = Fill(_("{1}: the user name holds a control character"), {text});
    return std::nullopt;
  }
  std::string_view host = authority.substr(at + 1);
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        value = 70000;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (port.empty() || value == 0 || value > 65535) {
      error = Fill(_("{1}: the port must be a number from 1 to 65535"), {text});
      return std::nullopt;
    }
    address.Port = static_cast<std::uint16_t>(value);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    error = Fill(_("{1}: the address needs a host name"), {text});
    return std::nullopt;
  }
  address.Host = std::string(host);
  std::string folder = PercentDecoded(path);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  address.Named = !folder.empty();
  address.Folder = folder.empty() ? "INBOX" : folder;
  return address;
}

std::string ImapFolderText(std::string_view wire) {
  std::string out;
  const auto put = [&out](std::uint32_t point) {
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | (point >> 6));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  };
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] != '&') {
      out += wire[i];
      continue;
    }
    const std::size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) {
      out.append(wire.substr(i));
      break;
    }
    if (end == i + 1) {
      out += '&';
      i = end;
      continue;
    }
    std::uint32_t bits = 0;
    int count = 0;
    char16_t high = 0;
    for (char c : wire.substr(i + 1, end - i - 1)) {
      const int value = c == ',' ? 63 : Base64Value(c);
      if (value < 0) continue;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      count += 6;
      if (count < 16) continue;
      count -= 16;
      const auto unit = static_cast<char16_t>((bits >> count) & 0xFFFF);
      if (unit >= 0xD800 && unit < 0xDC00) {
        high = unit;
      } else if (unit >= 0xDC00 && unit < 0xE000 && high != 0) {
        put(0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
      } else {
        put(unit);
      }
    }
    i = end;
  }
  return out;
}

std::string ImapFolderName(std::string_view utf8) {
  std::string out;
  std::u16string pending;
  const auto flush = [&] {
    if (pending.empty()) return;
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    out += '&';
    std::uint32_t bits = 0;
    int count = 0;
    for (char16_t unit : pending) {
      bits = (bits << 16) | unit;
      count += 16;
      while (count >= 6) {
        count -= 6;
        out += kAlphabet[(bits >> count) & 0x3F];
      }
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    out += '-';
    pending.clear();
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      flush();
      out += byte == '&' ? std::string("&-") : std::string(1, static_cast<char>(byte));
      ++i;
      continue;
    }
    // A UTF-8 sequence to one code point; a byte that starts none stands for itself.
    std::uint32_t point = byte;
    int more = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    if (more > 0) point = byte & (0x3F >> more);
    ++i;
    for (; more > 0 && i < utf8.size(); --more, ++i) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      pending += static_cast<char16_t>(0xD800 + (point >> 10));
      pending += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
      pending += static_cast<char16_t>(point);
    }
  }
  flush();
  return out;
}

std::unique_ptr<TMessageSource> OpenImapAccount(const std::string& address,
                                                const TImapSettings& settings) {
  return std::make_unique<TImapSource>(address, settings);
}
