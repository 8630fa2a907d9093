#pragma once
// The data directory: created private (mode 0700, with its missing parents), and locked for
// the life of one server so that no second process uses it at the same time. A DirLock is
// owned by one object and is not shared between threads.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace lf {

// Creates the directory and every missing parent with mode 0700 and sets the directory itself
// to 0700 where it may; parents that exist already are left as they are.
Status makeDataDir(const std::string& dir);

// The events file that belongs to a configuration file: "x/lanterfell.db" has
// "x/lanterfell-events.db".
std::string eventsFileOf(const std::string& configPath);

// Flushes the directory's entries (a file just created in it) to disk.
Status syncDirectory(const std::string& dir);

// Writes the file in the directory with mode 0600, replacing an earlier one whole: the text goes
// into a fresh file first, which is then renamed over the old one and made durable.
Status writePrivateFile(const std::string& dir, const std::string& name, std::string_view text);

// An exclusive lock on a directory, held until the object is destroyed. The lock belongs to
// the lock's own open file description: a second lock on the same directory fails, also in
// the same process, and the kernel drops it when the process ends, however it ends.
class DirLock {
 public:
  // Fails at once, without waiting, when another holder has the directory.
  static Result<DirLock> take(const std::string& dir);

  DirLock() = default;
  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace lf
