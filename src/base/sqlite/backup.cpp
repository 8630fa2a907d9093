#include "base/sqlite/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.hpp"
#include "base/sqlite/sqlite.hpp"

namespace lf::sqlite {
namespace {

// How long the copy waits for a writer that holds the file during WAL recovery.
constexpr int kBusyMillis = 5000;

Status openSource(const std::string& path, sqlite3** db) {
  // Read-write without create: a missing file is an error, and a reader of a WAL database needs
  // to write its shared-memory index even though it changes no page.
  int code =
      sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    return fail(
        format("open %s: %s", path, *db != nullptr ? sqlite3_errmsg(*db) : sqlite3_errstr(code)));
  }
  sqlite3_busy_timeout(*db, kBusyMillis);
  return {};
}

// Creates the empty temporary file private to its owner before SQLite opens it, since the copy
// holds password hashes and sealed secrets.
Status createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(format("create %s: %s", path, std::strerror(errno)));
  }
  ::close(fd);
  return {};
}

// Copies every page in one step, so the copy is one snapshot; in WAL mode that read holds no
// writer back.
Status copyPages(sqlite3* from, sqlite3* to, const std::string& source) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    return fail(format("back up %s: %s", source, sqlite3_errmsg(to)));
  }
  int code = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (code != SQLITE_DONE) {
    return fail(format("back up %s: %s", source, sqlite3_errstr(code)));
  }
  return {};
}

Status checkIntegrity(Conn& copy, const std::string& path) {
  Result<Stmt> check = copy.prepare("PRAGMA integrity_check");
  if (!check) {
    return fail(check.error());
  }
  Result<bool> row = check->step();
  if (!row) {
    return fail(row.error());
  }
  std::string verdict = *row ? std::string(check->text(0)) : "no answer";
  if (verdict != "ok") {
    return fail(format("integrity check of %s: %s", path, verdict));
  }
  return {};
}

Status syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return fail(format("flush %s: %s", path, std::strerror(err)));
  }
  ::close(fd);
  return {};
}

Status writeCopy(const std::string& source, const std::string& temp) {
  if (Status s = createPrivate(temp); !s) {
    return s;
  }
  Result<Conn> copy = Conn::open(temp);
  if (!copy) {
    return fail(copy.error());
  }
  sqlite3* from = nullptr;
  Status opened = openSource(source, &from);
  Status copied = opened ? copyPages(from, copy->raw(), source) : opened;
  sqlite3_close_v2(from);
  if (!copied) {
    return copied;
  }
  // The copy stands alone: a rollback journal, so it is one file until a server opens it.
  if (Status s = copy->exec("PRAGMA journal_mode = DELETE"); !s) {
    return s;
  }
  return checkIntegrity(*copy, temp);
}

}  // namespace

Status backupDatabase(const std::string& source, const std::string& dest) {
  namespace fs = std::filesystem;
  if (!fs::exists(source)) {
    return fail(format("no database at %s", source));
  }
  std::string temp = dest + ".partial";
  Status written = writeCopy(source, temp);
  if (written) {
    written = syncFile(temp);
  }
  std::error_code ec;
  if (written) {
    fs::rename(temp, dest, ec);
    if (ec) {
      written = fail(format("rename %s to %s: %s", temp, dest, ec.message()));
    }
  }
  if (!written) {
    fs::remove(temp, ec);
    return written;
  }
  fs::path dir = fs::absolute(dest).parent_path();
  return syncFile(dir.string());
}

}  // namespace lf::sqlite
