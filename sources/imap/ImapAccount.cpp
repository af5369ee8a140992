// SPDX-License-Identifier: MIT
// An IMAP account's folder as a source of messages: the protocol through libetpan's
// mailimap, the server's certificate checked with GnuTLS. Nothing of either leaves this file.
#include "ImapAccount.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <libetpan/libetpan.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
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

struct TStreamGuard {
  mailstream_low* Inner = nullptr;
  std::uint64_t Answered = 0;  // bytes since the last command
  time_t Asked = 0;            // when the last command was sent
  int Depth = 0;
  bool Quoted = false;
  bool Escaped = false;
  std::uint64_t Literal = 0;  // literal bytes still to come
  std::uint64_t Number = 0;   // of a "{n}" being read
  int Brace = 0;              // 0: none, 1: in "{...", 2: after "}"
  bool Refused = false;

  bool Scan(const char* data, std::size_t size) {
    Answered += size;
    if (Answered > kMaxAnswer) return false;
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

// A folder the server refused to open: the others of the account may still be read.
class ERefused : public Exception {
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
    if (FImap && FLoggedIn && FImap->imap_stream != nullptr) mailimap_logout(FImap.get());
    // mailimap_free says LOGOUT itself to any stream still open: an untrusted one is closed
    // unheard.
    if (FImap && !FLoggedIn && FImap->imap_stream != nullptr) {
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

  // The structure of each message of uids that the server still has.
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
          return rc;
        },
        _("reading the structure of messages"));
    return structures;
  }

  // The section of message uid, or of its octets from first on, count of them (count 0: all).
  std::string Fetch(std::uint32_t uid, const std::vector<std::uint32_t>& part, TSectionKind kind,
                    std::uint32_t first = 0, std::uint32_t count = 0) {
    std::string bytes;
    Run(
        [&](mailimap* imap) {
          bytes.clear();
          mailimap_set* set = mailimap_set_new_single(uid);
          mailimap_section* section = NewSection(part, kind);
          mailimap_fetch_type* type = NewSectionFetch(section, first, count);
          clist* result = nullptr;
          const int rc = mailimap_uid_fetch(imap, set, type, &result);
          mailimap_fetch_type_free(type);
          mailimap_set_free(set);
          if (!Succeeded(rc)) return rc;
          bytes = SectionOf(result);
          mailimap_fetch_list_free(result);
          return rc;
        },
        Fill(_("fetching UID {1}"), {std::to_string(uid)}));
    return bytes;
  }

 private:
  // Runs an exchange; a connection lost on the way is opened once more and the exchange
  // repeated, a second loss ends the session. A refusal raises with the server's text.
  template <typename Exchange>
  void Run(Exchange exchange, const std::string& what) {
    int rc = exchange(FImap.get());
    if (Lost(rc) && !FReconnected) {
      FReconnected = true;
      const std::uint32_t validity = FUidValidity;
      Open();
      if (FUidValidity != validity) {
        throw Exception(_("the folder changed on the server (its UIDVALIDITY) while it was read"));
      }
      rc = exchange(FImap.get());
    }
    if (Lost(rc)) {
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
    if (text.empty()) throw Exception(Fill(_("the server refused {1}"), {what}));
    throw Exception(Fill(_("the server refused {1}: {2}"), {what, text}));
  }

  static void TlsSetUp(mailstream_ssl_context* context, void* data) {
    const auto* session = static_cast<const TImapSession*>(data);
    mailstream_ssl_set_server_name(context, const_cast<char*>(session->FAddress.Host.c_str()));
  }

  void Connect() {
    FLoggedIn = false;
    std::signal(SIGPIPE, SIG_IGN);
    FImap.reset(mailimap_new(0, nullptr));
    if (!FImap) throw std::bad_alloc();
    mailimap_set_timeout(FImap.get(), kTimeoutSeconds);
    const std::string where = FAddress.Host + ":" + std::to_string(FAddress.Port);
    int rc = 0;
    if (FAddress.Tls) {
      rc = mailimap_ssl_connect_with_callback(FImap.get(), FAddress.Host.c_str(), FAddress.Port,
                                              &TImapSession::TlsSetUp, this);
    } else {
      rc = mailimap_socket_connect(FImap.get(), FAddress.Host.c_str(), FAddress.Port);
      if (Succeeded(rc)) {
        Guard(FImap->imap_stream);
        mailimap_capability_data* capabilities = nullptr;
        if (Succeeded(mailimap_capability(FImap.get(), &capabilities)) && capabilities) {
          mailimap_capability_data_free(capabilities);
        }
        // Credentials never travel in plain text.
        if (!mailimap_has_extension(FImap.get(), const_cast<char*>("STARTTLS"))) {
          throw Exception(
              Fill(_("{1} offers no STARTTLS: the password is not sent without TLS"), {where}));
        }
        rc = mailimap_socket_starttls_with_callback(FImap.get(), &TImapSession::TlsSetUp, this);
        if (!Succeeded(rc)) {
          throw Exception(Fill(_("{1}: STARTTLS failed"), {where}));
        }
      }
    }
    if (!Succeeded(rc)) {
      throw Exception(Fill(rc == MAILIMAP_ERROR_SSL ? _("cannot connect to {1} over TLS")
                                                    : _("cannot connect to {1}"),
                           {where}));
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
  bool FLoggedIn = false;
};

// The session behind a lock: messages are read on the run's threads, one at a time here.
struct TSharedSession {
  std::mutex Lock;
  TImapSession Session;
  TSharedSession(TImapAddress address, TImapSettings settings)
      : Session(std::move(address), std::move(settings)) {}
};

class TImapSource : public TMessageSource {
 public:
  TImapSource(std::string argument, TImapSettings settings)
      : FArgument(std::move(argument)), FSettings(std::move(settings)) {}

  std::optional<TSourceMessage> Next() override {
    if (FDone) return std::nullopt;
    for (;;) {
      try {
        if (!FShared) Start();
        while (FPending.empty() && FNextUid == FUids.size() && FNextFolder < FFolders.size()) {
          FFolder = FFolders[FNextFolder++];
          FUids.clear();
          FNextUid = 0;
          try {
            std::lock_guard<std::mutex> hold(FShared->Lock);
            FValidity = FShared->Session.Use(FFolder);
            FUids = FShared->Session.Uids();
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
        while (FPending.empty() && FNextUid < FUids.size()) {
          const std::size_t count = std::min(kStructureBatch, FUids.size() - FNextUid);
          std::vector<std::uint32_t> batch(
              FUids.begin() + static_cast<std::ptrdiff_t>(FNextUid),
              FUids.begin() + static_cast<std::ptrdiff_t>(FNextUid + count));
          FNextUid += count;
          std::vector<TStructure> structures;
          {
            std::lock_guard<std::mutex> hold(FShared->Lock);
            Use(FShared->Session, FFolder, FValidity);
            structures = FShared->Session.Structures(batch);
          }
          for (TStructure& structure : structures) FPending.push_back(std::move(structure));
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
      TStructure structure = std::move(FPending.front());
      FPending.pop_front();
      TSourceMessage message = Message(structure);
      if (structure.Whole) {
        try {
          auto bytes = std::make_shared<std::string>();
          {
            std::lock_guard<std::mutex> hold(FShared->Lock);
            Use(FShared->Session, FFolder, FValidity);
            *bytes = FShared->Session.Fetch(structure.Uid, {}, TSectionKind::Body);
          }
          message.Attachments = nullptr;
          message.Header = nullptr;
          message.Bytes = *bytes;
          message.Owner = std::move(bytes);
        } catch (const Exception& error) {
          message.Attachments = nullptr;
          message.Header = nullptr;
          message.Error = error.Message();
        }
      }
      return message;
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
    FShared = std::make_shared<TSharedSession>(*FAddress, FSettings);
    std::lock_guard<std::mutex> hold(FShared->Lock);
    FShared->Session.Open();
    if (FSettings.Recursive) {
      FFolders = FShared->Session.Folders(FAddress->Named ? FAddress->Folder : std::string());
      // INBOX first, as mail programs show it, then the rest by name.
      std::sort(FFolders.begin(), FFolders.end(), [](const std::string& a, const std::string& b) {
        return std::make_pair(a != "INBOX", a) < std::make_pair(b != "INBOX", b);
      });
    } else {
      FFolders = {FAddress->Folder};
    }
  }

  // Opens folder for an exchange about the messages read from it, as it was then.
  static void Use(TImapSession& session, const std::string& folder, std::uint32_t validity) {
    if (session.Use(folder) != validity) {
      throw Exception(Fill(
          _("the folder {1} changed on the server (its UIDVALIDITY) while it was read"), {folder}));
    }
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

  TSourceMessage Message(TStructure& structure) const {
    TSourceMessage message;
    const std::string uid = std::to_string(structure.Uid);
    TImapAddress folderAddress = *FAddress;
    folderAddress.Folder = FFolder;
    message.Label = folderAddress.Label() + ";UID=" + uid;
    message.Stem = FFolder + "-" + uid;
    for (char& c : message.Stem) c = c == '/' ? '-' : c;
    message.NoteWhenEmpty = false;
    message.Size = structure.Size;
    message.Identity = FRenewal->Generation + uid;
    message.Renewal = FRenewal;
    std::shared_ptr<TSharedSession> shared = FShared;
    const std::uint32_t number = structure.Uid;
    const std::string folder = FFolder;
    const std::uint32_t validity = FValidity;
    auto candidates =
        std::make_shared<const std::vector<TCandidate>>(std::move(structure.Candidates));
    message.Attachments = [shared, number, candidates, folder, validity](
                              const TStoredAttachmentHandler& onAttachment,
                              const TStoreNoteHandler&) {
      for (const TCandidate& candidate : *candidates) {
        std::string mail;
        {
          std::lock_guard<std::mutex> hold(shared->Lock);
          TImapSession& session = shared->Session;
          Use(session, folder, validity);
          if (candidate.Sniff &&
              !WorthFetching(candidate, session.Fetch(number, candidate.Part, TSectionKind::Body, 0,
                                                      kSniffOctets))) {
            continue;
          }
          mail = PartMail(session.Fetch(number, candidate.HeaderPart, candidate.HeaderKind),
                          session.Fetch(number, candidate.Part, TSectionKind::Body));
        }
        // The part with its own header is a mail of its own, read by the standard rules.
        onAttachment(PartAttachment(candidate, mail));
      }
    };
    message.Header = [shared, number, folder, validity]() {
      std::lock_guard<std::mutex> hold(shared->Lock);
      Use(shared->Session, folder, validity);
      return shared->Session.Fetch(number, {}, TSectionKind::Header);
    };
    return message;
  }

  std::string FArgument;
  TImapSettings FSettings;
  std::optional<TImapAddress> FAddress;
  std::shared_ptr<TSharedSession> FShared;
  std::vector<std::string> FFolders;  // UTF-8 names, in the order read
  std::size_t FNextFolder = 0;
  std::string FFolder;  // the folder being read
  std::uint32_t FValidity = 0;
  std::shared_ptr<const TRenewal> FRenewal;  // of the folder being read
  std::vector<std::uint32_t> FUids;
  std::size_t FNextUid = 0;
  std::deque<TStructure> FPending;
  bool FDone = false;
  bool FFailed = false;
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
