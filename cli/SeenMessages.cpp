// SPDX-License-Identifier: MIT
#include "SeenMessages.h"

#include "Messages.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

#include "MailContent.h"
#include "MessageFacts.h"
#include "SysUtils.h"

namespace {

// PRAGMA application_id of the state files, "TBXS", and the version of their layout.
constexpr int kApplicationId = 0x54425853;
constexpr int kLayout = 1;

std::string Joined(const std::string& displayDir, const std::string& name) {
  if (displayDir.empty()) return name;
  return displayDir.back() == '/' ? displayDir + name : displayDir + "/" + name;
}

// Runs one statement that gives at most one integer.
std::optional<std::int64_t> Integer(sqlite3* db, const char* sql, int& rc) {
  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  std::optional<std::int64_t> value;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
      rc = SQLITE_DONE;
    }
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE ? value : std::nullopt;
}

bool Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool IsDamage(int rc) { return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT; }

// What is wrong with the open database: empty when it is sound. SQLite's quick check reads
// every page of it; damage shows as a failure or as rows other than "ok".
std::string Damage(sqlite3* db, int& rc) {
  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &statement, nullptr);
  std::string found;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      std::string row = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      if (row != "ok" && found.empty()) found = row;
    }
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE && !IsDamage(rc)) return {};
  if (rc != SQLITE_DONE) found = sqlite3_errstr(rc);
  rc = SQLITE_OK;
  return found;
}

// The real path of the open folder dirFd, when the system tells it.
std::optional<std::string> FolderPath(int dirFd) {
  const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
  std::string path(4096, '\0');
  const ssize_t size = ::readlink(link.c_str(), path.data(), path.size());
  if (size <= 0 || static_cast<std::size_t>(size) >= path.size() || path[0] != '/') {
    return std::nullopt;
  }
  path.resize(static_cast<std::size_t>(size));
  // The path may have changed since (or been removed): only one that leads to it is kept.
  struct stat atPath {
  }, open{};
  if (::stat(path.c_str(), &atPath) != 0 || ::fstat(dirFd, &open) != 0 ||
      atPath.st_dev != open.st_dev || atPath.st_ino != open.st_ino) {
    return std::nullopt;
  }
  return path;
}

// Moves name (and its journal, if any) aside in dirFd; the new name, or nullopt with errno.
std::optional<std::string> MoveAside(int dirFd, const std::string& name) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = name + ".damaged-" + stamp;
  struct stat info {};
  for (unsigned n = 2; ::fstatat(dirFd, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
    aside = name + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  if (::renameat(dirFd, name.c_str(), dirFd, aside.c_str()) != 0) return std::nullopt;
  // A journal left beside the damaged file belongs to it: the new file must not take it for
  // its own.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    ::renameat(dirFd, (name + suffix).c_str(), dirFd, (aside + suffix).c_str());
  }
  return aside;
}

}  // namespace

TSeenMessages::TSeenMessages(sqlite3* db, std::string label, bool write)
    : FDb(db), FLabel(std::move(label)), FWrite(write) {}

TSeenMessages::~TSeenMessages() {
  if (FDb == nullptr) return;
  try {
    Flush();
  } catch (const Exception&) {
    // Only a run cut short gets here: its last marks are lost, and it reads them again.
  }
  sqlite3_finalize(FSelect);
  sqlite3_finalize(FSelectPrefix);
  sqlite3_close_v2(FDb);
}

std::unique_ptr<TSeenMessages> TSeenMessages::Open(int dirFd, const std::string& displayDir,
                                                   bool write, std::string& error) {
  const std::string label = Joined(displayDir, kSeenFileName);

  struct stat info {};
  if (!write && ::fstatat(dirFd, kSeenFileName, &info, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    return std::unique_ptr<TSeenMessages>(new TSeenMessages(nullptr, label, false));
  }
  // Opened inside the folder already open, by its path now, without a symbolic link on the
  // way (SQLite finds the journal by the same path, and refuses links).
  std::string path = FolderPath(dirFd).value_or(displayDir.empty() ? "." : displayDir);
  path = Joined(path, kSeenFileName);

  sqlite3* db = nullptr;
  const int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  const auto fail = [&](const std::string& what) {
    error = label + ": " + what;
    sqlite3_close_v2(db);
    return nullptr;
  };
  if (rc != SQLITE_OK) return fail(Fill(_("cannot open: {1}"), {sqlite3_errmsg(db)}));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(kSeenBusyWait.count() * 1000));

  std::string damage = Damage(db, rc);
  if (rc != SQLITE_OK) return fail(Fill(_("cannot be read: {1}"), {sqlite3_errmsg(db)}));
  if (damage.empty()) {
    // A run that has just made the file may not have written its layout yet: the layout is
    // judged, and made, in one transaction.
    if (write && !Execute(db, "BEGIN IMMEDIATE")) {
      return fail(Fill(_("cannot be read: {1}"), {sqlite3_errmsg(db)}));
    }
    const std::optional<std::int64_t> id = Integer(db, "PRAGMA application_id", rc);
    const std::optional<std::int64_t> layout = Integer(db, "PRAGMA user_version", rc);
    const std::optional<std::int64_t> tables =
        Integer(db, "SELECT count(*) FROM sqlite_schema", rc);
    const std::optional<std::int64_t> ours = Integer(
        db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'seen'", rc);
    if (!id || !layout || !tables || !ours) {
      if (!IsDamage(rc)) return fail(Fill(_("cannot be read: {1}"), {sqlite3_errmsg(db)}));
      damage = sqlite3_errstr(rc);
    } else if (*id == kApplicationId && *layout > kLayout) {
      return fail(_("made by a newer tonbrix-extract; left as it is"));
    } else if (*id == kApplicationId && *layout == kLayout && *ours == 1) {
    } else if (*id == 0 && *layout == 0 && *tables == 0) {
      if (!write) return std::unique_ptr<TSeenMessages>(new TSeenMessages(nullptr, label, false));
      const std::string layoutSql =
          "CREATE TABLE seen (key TEXT PRIMARY KEY NOT NULL, at INTEGER NOT NULL) WITHOUT ROWID;"
          "PRAGMA application_id = " +
          std::to_string(kApplicationId) + "; PRAGMA user_version = " + std::to_string(kLayout);
      if (!Execute(db, layoutSql.c_str())) {
        return fail(Fill(_("cannot be written: {1}"), {sqlite3_errmsg(db)}));
      }
    } else {
      damage = _("not a state file of tonbrix-extract");
    }
    if (write && damage.empty() && !Execute(db, "COMMIT")) {
      return fail(Fill(_("cannot be written: {1}"), {sqlite3_errmsg(db)}));
    }
  }
  if (!damage.empty()) {
    sqlite3_close_v2(db);
    db = nullptr;
    if (!write) return fail(Fill(_("damaged ({1}); a run without -l moves it aside"), {damage}));
    const std::optional<std::string> aside = MoveAside(dirFd, kSeenFileName);
    if (!aside) {
      return fail(
          Fill(_("damaged ({1}), and cannot be moved aside: {2}"), {damage, std::strerror(errno)}));
    }
    return fail(Fill(_("damaged ({1}); moved aside to {2}; nothing was read: the next run with "
                       "--new reads every message as new"),
                     {damage, Joined(displayDir, *aside)}));
  }
  return std::unique_ptr<TSeenMessages>(new TSeenMessages(db, label, write));
}

std::string TSeenMessages::KeyOf(const TSourceMessage& message) {
  if (!message.Identity.empty()) return message.Identity;
  TSha256 digest;
  if (message.File) {
    std::string block(std::size_t{1} << 20, '\0');
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(message.File->Fd(), block.data(), block.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {};
      if (got == 0) break;
      digest.Add(block.data(), static_cast<std::size_t>(got));
      at += got;
    }
  } else if (message.Attachments) {
    if (!message.Mapped) return {};
    digest.Add(message.Mapped->Bytes().data(), message.Mapped->Bytes().size());
  } else {
    digest.Add(message.Bytes.data(), message.Bytes.size());
  }
  return "sha256:" + digest.Hex();
}

bool TSeenMessages::Seen(const std::string& key) {
  if (FDb == nullptr || FFailed || FMine.count(key) != 0) return false;
  if (FSelect == nullptr && sqlite3_prepare_v2(FDb, "SELECT 1 FROM seen WHERE key = ?1", -1,
                                               &FSelect, nullptr) != SQLITE_OK) {
    Fail(Fill(_("cannot be read: {1}"), {sqlite3_errmsg(FDb)}));
  }
  sqlite3_bind_text(FSelect, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(FSelect);
  sqlite3_reset(FSelect);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Fail(Fill(_("cannot be read: {1}"), {sqlite3_errstr(rc)}));
  }
  return rc == SQLITE_ROW;
}

bool TSeenMessages::Renewed(const std::string& place, const std::string& generation) {
  if (FDb == nullptr || FFailed || !FGenerations.insert(generation).second) return false;
  return HoldsPrefix(place) && !HoldsPrefix(generation);
}

bool TSeenMessages::HoldsPrefix(const std::string& prefix) {
  // The keys from prefix up to it with its last byte raised, through the key's own index
  // (keys compare byte by byte).
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return false;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  if (FSelectPrefix == nullptr &&
      sqlite3_prepare_v2(FDb, "SELECT 1 FROM seen WHERE key >= ?1 AND key < ?2 LIMIT 1", -1,
                         &FSelectPrefix, nullptr) != SQLITE_OK) {
    Fail(Fill(_("cannot be read: {1}"), {sqlite3_errmsg(FDb)}));
  }
  sqlite3_bind_text(FSelectPrefix, 1, prefix.data(), static_cast<int>(prefix.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(FSelectPrefix, 2, end.data(), static_cast<int>(end.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(FSelectPrefix);
  sqlite3_reset(FSelectPrefix);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Fail(Fill(_("cannot be read: {1}"), {sqlite3_errstr(rc)}));
  }
  return rc == SQLITE_ROW;
}

void TSeenMessages::Mark(const std::string& key) {
  if (FDb == nullptr || !FWrite || FFailed || key.empty()) return;
  if (!FMine.insert(key).second) return;
  FPending.push_back(key);
  if (std::chrono::steady_clock::now() - FWritten >= kSeenWriteEvery) Flush();
}

void TSeenMessages::Flush() {
  FWritten = std::chrono::steady_clock::now();
  if (FDb == nullptr || FFailed || FPending.empty()) return;
  if (!Execute(FDb, "BEGIN IMMEDIATE")) {
    Fail(Fill(_("cannot record the messages read: {1}"), {sqlite3_errmsg(FDb)}));
  }
  sqlite3_stmt* insert = nullptr;
  bool written = sqlite3_prepare_v2(FDb, "INSERT OR IGNORE INTO seen (key, at) VALUES (?1, ?2)", -1,
                                    &insert, nullptr) == SQLITE_OK;
  const sqlite3_int64 now = std::time(nullptr);
  for (std::size_t i = 0; written && i < FPending.size(); ++i) {
    const std::string& key = FPending[i];
    sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, now);
    written = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!written || !Execute(FDb, "COMMIT")) {
    const std::string reason = sqlite3_errmsg(FDb);
    Execute(FDb, "ROLLBACK");
    Fail(Fill(_("cannot record the messages read: {1}"), {reason}));
  }
  FPending.clear();
  FWritten = std::chrono::steady_clock::now();
}

void TSeenMessages::Fail(const std::string& what) {
  FFailed = true;
  FPending.clear();
  throw Exception(what);
}
