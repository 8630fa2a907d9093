/*
 * Starts executables for the updater in two ways. verifyVersion runs a file as a child with a time
 * limit and compares what it prints with the expected name and tag. Restart instead replaces the
 * current process with the file, passing on its arguments and environment.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "lib/selfupdate/selfupdate.hpp"

extern char** environ;

namespace lf::selfupdate {

namespace {

// Tested before a read is appended, so the text can go past it by less than one 4096-byte buffer.
// Later output is still read but dropped, which keeps the child from blocking on a full pipe.
constexpr size_t kMaxVersionOutput = 64 * 1024;

// Closes whatever ends are still open on each return path; -1 marks an end that is not open.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

// Reads the child's output until it closes it or the time is up; false on time-out.
bool readUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
  char buf[4096];
  for (;;) {
    // Worked out anew on each pass, so interruptions and small reads can't stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return ready == 0 ? false : true;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return true;
    }
    if (out.size() < kMaxVersionOutput) {
      out.append(buf, static_cast<size_t>(n));
    }
  }
}

// Reaps the child, so no zombie remains; success means a normal exit with status 0.
Status waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(std::strerror(errno));
    }
  }
  if (WIFSIGNALED(status)) {
    return fail(format("signal: %d", WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return fail(format("exit status %d", WEXITSTATUS(status)));
  }
  return {};
}

// Runs the file with "-version"; its standard output.
Result<std::string> versionOutput(const std::string& path, std::chrono::milliseconds timeout) {
  Pipe out;
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copy on its standard
  // output doesn't inherit that flag.
  if (::pipe2(out.fds, O_CLOEXEC) != 0) {
    return fail(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string arg0 = path;
  std::string arg1 = "-version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number directly, so rc is used below and not errno.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return fail(format("running %s: %s", path, std::strerror(rc)));
  }
  ::close(out.fds[1]);
  // The parent's write end has to be closed before reading, or end of file would never arrive. The
  // -1 stops ~Pipe from closing that number a second time.
  out.fds[1] = -1;
  std::string text;
  if (!readUntil(out.fds[0], std::chrono::steady_clock::now() + timeout, text)) {
    ::kill(pid, SIGKILL);
    (void)waitFor(pid);
    return fail(format("%s -version did not finish within %d seconds", path,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  if (Status st = waitFor(pid); !st) {
    return fail(st.error());
  }
  return text;
}

// Every descriptor above standard error is closed by the exec. Libraries do not always open
// theirs close-on-exec (the listening socket among them); one carried over would keep the new
// process from listening on the same port.
void closeOnExec() {
#if defined(__linux__)
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return;
  }
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", the three standard streams, and the descriptor this listing is being
    // read through, which closedir closes.
    if (*end != '\0' || end == entry->d_name || fd <= 2 || fd == own) {
      continue;
    }
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(dir);
#endif
}

}  // namespace

// With app "app" and tag "v1.2.0" the trimmed output has to be exactly "app v1.2.0"; any extra
// text fails the check.
Status verifyVersion(const std::string& path, const std::string& app, const std::string& tag,
                     std::chrono::milliseconds timeout) {
  auto out = versionOutput(path, timeout);
  if (!out) {
    return fail(out.error());
  }
  std::string got = trimmed(*out);
  std::string want = app + " " + tag;
  if (got != want) {
    return fail(format("it reports %q, expected %q", got, want));
  }
  return {};
}

// Returns only on failure, since a successful execve doesn't come back.
Status Restart(const std::string& path) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are separated by NUL bytes: "app\0-x\0" gives "app" and "-x". Empty arguments in
  // between are kept.
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    end = end == std::string::npos ? all.size() : end;
    args.emplace_back(all.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) {
    args.push_back(path);
  }
  // These pointers refer into the strings of args, which must not change from here until the exec.
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  closeOnExec();
  ::execve(path.c_str(), argv.data(), environ);
  return fail(format("restarting into %s: %s", path, std::strerror(errno)));
}

}  // namespace lf::selfupdate
