/*
 * Keeps the progress of the server's own update both in srv.selfUpd and in a log file.
 * beginSelfUpdate claims the running flag and clears both, selfNote adds to both, and
 * endSelfUpdate frees the flag but leaves the notes readable. A restarted process has no lines in
 * memory, so selfUpdateStatus falls back to the file's tail and judges the outcome by its last
 * line. finishSelfUpdateLog closes a record that stopped at the restart.
 */
#include "server/updates/selfupdate_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.hpp"
#include "server/agents/updates_hooks.hpp"
#include "server/updates/update_state.hpp"

namespace lf {

namespace {

constexpr size_t kKeptLines = 200;
// A note is one progress step or an error text; longer ones are cut.
constexpr size_t kLineBytes = 2048;
// The tail read back: enough for 200 notes of any length kept.
constexpr off_t kTailBytes = static_cast<off_t>(kKeptLines * (kLineBytes + 16));

// write may take just part of the text, so the remainder is offered again until none is left or a
// call makes no progress.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// createFlag is O_CREAT to make a missing file, or 0 to add only to one that exists.
void appendLine(const std::string& path, std::string_view line, int createFlag) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | createFlag, 0600);
  if (fd < 0) {
    return;
  }
  writeAll(fd, std::string(line) + "\n");
  ::close(fd);
}

void emptyLog(const std::string& path) {
  // The mode given to open counts only when the file is created; the fchmod below also sets it on
  // a file that was already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

std::string updateLogPath(const Server& srv) {
  return (std::filesystem::path(srv.dir()) / "update.log").string();
}

void selfNote(Server& srv, std::string_view stage, int64_t pct, std::string_view line) {
  MutexLock lock(srv.selfUpd->mu);
  if (!stage.empty()) {
    srv.selfUpd->stage = std::string(stage);
  }
  if (pct >= 0) {
    srv.selfUpd->pct = pct;
  }
  if (line.empty()) {
    return;
  }
  std::string stamped = timeStamp() + " " + cutValidUTF8(line, kLineBytes);
  std::vector<std::string>& lines = srv.selfUpd->lines;
  lines.push_back(stamped);
  if (lines.size() > kKeptLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kKeptLines));
  }
  // Appended while the mutex is still held, so the file keeps the same order of lines as the
  // memory.
  appendLine(updateLogPath(srv), stamped, O_CREAT);
}

bool beginSelfUpdate(Server& srv) {
  MutexLock lock(srv.selfUpd->mu);
  if (srv.selfUpd->running) {
    return false;
  }
  srv.selfUpd->running = true;
  srv.selfUpd->stage = "starting";
  srv.selfUpd->pct = 0;
  srv.selfUpd->lines.clear();
  emptyLog(updateLogPath(srv));
  return true;
}

void endSelfUpdate(Server& srv) {
  MutexLock lock(srv.selfUpd->mu);
  srv.selfUpd->running = false;
}

SelfUpdateStatus selfUpdateStatus(Server& srv) {
  SelfUpdateStatus out;
  {
    MutexLock lock(srv.selfUpd->mu);
    out = SelfUpdateStatus{srv.selfUpd->running, srv.selfUpd->stage, srv.selfUpd->pct,
                           srv.selfUpd->lines, srv.opts.Version};
  }
  if (!out.Lines.empty()) {
    return out;
  }
  // Read with the mutex released. Right after beginSelfUpdate the file is normally empty too, and
  // then the stage and percentage from memory stand.
  out.Lines = updateLogTail(updateLogPath(srv), kKeptLines);
  if (!out.Lines.empty()) {
    out.Pct = 100;
    out.Stage = out.Lines.back().find("Failed:") != std::string::npos ? "failed" : "done";
  }
  return out;
}

std::vector<std::string> updateLogTail(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return lines;
  }
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // kTailBytes is 200 * 2064 = 412800, so a file of 500000 bytes is read from offset 87200, most
    // likely in the middle of a line.
    off_t from = info.st_size > kTailBytes ? info.st_size - kTailBytes : 0;
    text.resize(static_cast<size_t>(info.st_size - from));
    ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from > 0) {
      // The first line is cut; drop it.
      size_t cut = text.find('\n');
      text.erase(0, cut == std::string::npos ? text.size() : cut + 1);
    }
  }
  ::close(fd);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // Text after the last line feed counts as a line: "a\nb" gives "a" and "b", while "a\n" gives
    // just "a".
    end = end == std::string::npos ? text.size() : end;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() > count) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  }
  return lines;
}

void Server::finishSelfUpdateLog() {
  std::vector<std::string> last = updateLogTail(updateLogPath(*this), 1);
  // Matches the note postUpdateApply leaves just before closing the server. The line added here
  // says "restarted", which does not contain "restarting", so a further start adds nothing.
  if (last.empty() || last.back().find("restarting") == std::string::npos || opts.Version.empty()) {
    return;
  }
  appendLine(updateLogPath(*this),
             timeStamp() + " Lanterfell restarted: now running " + opts.Version, 0);
}

}  // namespace lf
