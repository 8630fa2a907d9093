/*
 * Prepares and guards the directory a server keeps its files in, through direct POSIX calls whose
 * failures come back as errors carrying the path and the errno text. Directories are created from
 * the outermost missing one inwards. A private file reaches its name by write, fsync, rename and a
 * sync of the directory, in that order, so a crash leaves the old text or the new. The lock lives
 * in an open descriptor that one DirLock owns at a time.
 */
#include "server/store/datadir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/format.hpp"

namespace lf {

namespace {

namespace fs = std::filesystem;

// Compared with all twelve mode bits, so a directory at 02700 gets the chmod too.
constexpr mode_t kPrivate = 0700;

// The directories of the path that do not exist yet, innermost first.
std::vector<fs::path> missingDirs(const std::string& dir) {
  fs::path path = fs::path(dir).lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) {
    path = path.parent_path();  // "data/" names "data"
  }
  std::vector<fs::path> missing;
  std::error_code ec;
  // With only "a" present, "a/b/c" yields "a/b/c", then "a/b". A relative path ends at an empty
  // parent, while the root is its own parent and needs the break.
  for (fs::path p = path; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  return missing;
}

}  // namespace

Status makeDataDir(const std::string& dir) {
  std::vector<fs::path> missing = missingDirs(dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST passes because another process may create the directory after the check; the stat
    // below still rejects something that is no directory.
    if (::mkdir(it->c_str(), kPrivate) != 0 && errno != EEXIST) {
      return fail(format("create %s: %s", dir, std::strerror(errno)));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return fail(format("create %s: %s", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(format("create %s: %s", dir, std::strerror(ENOTDIR)));
  }
  // Tightening a directory that existed is best effort: one that we may use but do not own
  // stays as its owner set it.
  if ((info.st_mode & 07777) != kPrivate) {
    (void)::chmod(dir.c_str(), kPrivate);
  }
  return {};
}

std::string eventsFileOf(const std::string& configPath) {
  std::filesystem::path path(configPath);
  // Only the last extension moves behind the suffix: "a.b.db" gives "a.b-events.db".
  path.replace_filename(path.stem().string() + "-events" + path.extension().string());
  return path.string();
}

Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(format("sync %s: %s", dir, std::strerror(errno)));
  }
  int rc = ::fsync(fd);
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return fail(format("sync %s: %s", dir, std::strerror(err)));
  }
  return {};
}

Status writePrivateFile(const std::string& dir, const std::string& name, std::string_view text) {
  std::string path = (fs::path(dir) / name).string();
  std::string fresh = path + ".new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(format("write %s: %s", path, std::strerror(errno)));
  }
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(format("write %s: %s", path, std::strerror(err)));
  }
  // A fresh file left over from an earlier attempt may carry other permissions.
  bool written = ::fchmod(fd, 0600) == 0 &&
                 std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                 std::fflush(file) == 0 && ::fsync(fd) == 0;
  int err = errno;
  // fclose stands first so that the stream, which owns the descriptor since fdopen, is closed
  // after a failed write too.
  written = std::fclose(file) == 0 && written;
  if (!written || std::rename(fresh.c_str(), path.c_str()) != 0) {
    err = written ? errno : err;
    ::unlink(fresh.c_str());
    return fail(format("write %s: %s", path, std::strerror(err)));
  }
  // An error from here leaves the new file already in place under its name.
  return syncDirectory(dir);
}

Result<DirLock> DirLock::take(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(format("open data directory %s: %s", dir, std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(format("data directory %s is in use by another lanterfell process", dir));
    }
    return fail(format("lock data directory %s: %s", dir, std::strerror(err)));
  }
  return DirLock(fd);
}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    // The source is left at -1, so its destructor does not release the lock it gave away.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
DirLock::~DirLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace lf
