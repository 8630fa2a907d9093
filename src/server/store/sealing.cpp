#include "server/store/sealing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.hpp"
#include "base/log.hpp"
#include "server/store/datadir.hpp"

namespace lf {

namespace {

constexpr const char* kKeyFile = "master.key";

// Writes all of the text, resuming after short writes; false with errno set on failure.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      errno = n == 0 ? EIO : errno;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates the key file with mode 0600 and makes it durable, file and directory entry, before
// anything is sealed with the key; never replaces a file that already exists. A file that
// could not be written whole is removed, so the next start does not read half a key.
Status writeNewKeyFile(const std::string& dir, const std::string& path, const std::string& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(format("write %s: %s", path, std::strerror(errno)));
  }
  bool written = writeAll(fd, key + "\n") && ::fsync(fd) == 0;
  int writeErr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return fail(format("write %s: %s", path, std::strerror(writeErr)));
  }
  return syncDirectory(dir);
}

// Reads the whole file; a directory or a failing read is an error, not an empty key.
Result<std::string> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(std::string(std::strerror(errno)));
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int readErr = errno;
      ::close(fd);
      return fail(std::string(std::strerror(readErr)));
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Error joinErrors(const std::vector<Error>& errors) {
  if (errors.size() == 1) {
    return errors.front();
  }
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) {
      text += '\n';
    }
    text += e.message();
  }
  return Error(text, errors.front());
}

Result<secretbox::Box> masterBox(const std::string& dir, const std::string& configuredKey) {
  if (!configuredKey.empty()) {
    return secretbox::New(configuredKey);
  }
  std::string path = (std::filesystem::path(dir) / kKeyFile).string();
  std::error_code ec;
  bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (exists) {
    auto text = readKeyFile(path);
    if (!text) {
      // Never replace a key file we cannot read: what it sealed would be lost for good.
      return fail(format("read %s: %s (fix its permissions or set LANTERFELL_MASTER_KEY)", path,
                         text.error().message()));
    }
    return secretbox::New(*text);
  }
  std::string key = secretbox::GenerateKey();
  if (auto st = writeNewKeyFile(dir, path, key); !st) {
    return fail(st.error());
  }
  logf(
      "no LANTERFELL_MASTER_KEY set: generated an encryption key in %s. For real protection copy "
      "its contents into your .env as LANTERFELL_MASTER_KEY=... and delete the file, so a backup "
      "of the data folder doesn't carry the key too",
      path);
  return secretbox::New(key);
}

}  // namespace lf
