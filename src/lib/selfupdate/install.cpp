/*
 * Takes a program from looking up the newest release to restarting into it. CheckOnce fills in
 * defaults and calls update, which picks the archive and checksum list by name, downloads both and
 * hands the bytes to install to be verified, unpacked, tried out and swapped in. Each step returns
 * its error to the one above, and CheckOnce reports it once at the end. The installing mutex is
 * the one piece of state that separate runs share.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/mutex.hpp"
#include "lib/selfupdate/internal.hpp"

namespace lf::selfupdate {

namespace {

using detail::send;

// Null when no asset has the name; among duplicates the last one wins. The pointer refers into
// r.Assets, so the release has to outlive it and stay unmodified.
const detail::Asset* lastNamed(const detail::Release& r, std::string_view name) {
  const detail::Asset* found = nullptr;
  for (const auto& a : r.Assets) {
    if (a.Name == name) {
      found = &a;
    }
  }
  return found;
}

Result<std::string> runningExecutable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    return fail("finding the running executable: " + ec.message());
  }
  return path.string();
}

// Writes the bytes as a new executable file (mode 0755) and makes them durable.
Status writeExecutable(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    return fail(std::strerror(errno));
  }
  Status st;
  // A short write moves done forward and the loop sends the rest; an interrupted one leaves done
  // alone and is tried again.
  for (size_t done = 0; done < bytes.size() && st;) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) {
      st = fail(std::strerror(errno));
    } else if (n > 0) {
      done += static_cast<size_t>(n);
    }
  }
  // The mode given to open is cut down by the umask and ignored for a leftover file, so it is set
  // again here. The fsync comes before the caller's rename, so the final name is not given to data
  // that is still unwritten.
  if (st && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)) {
    st = fail(std::strerror(errno));
  }
  ::close(fd);
  return st;
}

// The line shown the first time the download reaches each quarter.
Status download(const Context& ctx, const Config& cfg, const detail::Asset& archive,
                std::string& out) {
  int64_t shownQuarter = 0;
  auto progress = [&](size_t got, std::optional<size_t> total) {
    // Without a usable total there is no percentage, so -1 is sent; this also keeps the divisions
    // below from dividing by zero.
    if (!total || *total == 0) {
      send(cfg, "downloading", -1, "");
      return;
    }
    int64_t pct = static_cast<int64_t>(got * 100 / *total);
    std::string line;
    // Going from 24% to 26% moves the quarter from 0 to 1 and gives a line; a jump from 20% to 80%
    // gives a single line, for quarter 3.
    if (pct / 25 > shownQuarter) {
      shownQuarter = pct / 25;
      line = format("Downloaded %.1f of %.1f MB (%d%%)", static_cast<double>(got) / 1e6,
                    static_cast<double>(*total) / 1e6, pct);
    }
    // Maps the download onto 6 to 86 of the whole run: half the bytes give 46. That fits between
    // the 6 sent before the download and the 88 that install starts with.
    send(cfg, "downloading", 6 + static_cast<int64_t>(got * 80 / *total), std::move(line));
  };
  auto body = detail::get(ctx, cfg, archive.URL, detail::kArchiveLimit, progress);
  if (!body) {
    return fail(body.error());
  }
  out = std::move(*body);
  return {};
}

// Steps after the download: verify, unpack, check the new file, put it in place.
// Held from writing the new file to renaming it, so that two installs in one process (the
// periodic check and one started by an administrator) never write the same file at once.
Mutex installing;

Status install(const Config& cfg, const std::string& tag, const std::string& archiveName,
               const std::string& archive, const std::string& expected) {
  send(cfg, "verifying", 88, "Verifying the checksum");
  // The comparison is exact, which is why checksumFor lower-cases the listed digest. It comes
  // before unpacking, so bytes that don't match are never parsed as an archive.
  if (sha256Hex(archive) != expected) {
    return fail(format("checksum mismatch for %s: not installing", archiveName));
  }
  send(cfg, "verifying", 90, "The checksum matches");
  send(cfg, "installing", 92, "Unpacking the new binary");
  auto exe = unpackExecutable(archive, cfg.App, detail::kArchiveLimit);
  if (!exe) {
    return fail(exe.error());
  }
  auto target = cfg.ExePath.empty() ? runningExecutable() : Result<std::string>(cfg.ExePath);
  if (!target) {
    return fail(target.error());
  }
  // A second install in this process fails at once instead of waiting. The guard below adopts the
  // lock already taken here, so each later return releases it.
  if (!installing.try_lock()) {
    return fail("another update is being installed right now; will retry");
  }
  MutexLock held(installing, std::adopt_lock);
  std::filesystem::path at(*target);
  // For /opt/bin/app this is /opt/bin/.app.new. Staying in the same folder keeps both names on one
  // file system, which rename needs to replace the target in a single step.
  std::string fresh = (at.parent_path() / ("." + at.filename().string() + ".new")).string();
  if (Status w = writeExecutable(fresh, *exe); !w) {
    std::remove(fresh.c_str());
    return fail(Error(format("can't write next to %s (is its folder writable by this user?): %s",
                             *target, w.error().message()),
                      w.error()));
  }
  send(cfg, "installing", 94, "Checking that the new binary starts");
  // Runs against the new file while the target is still untouched, so a failure costs no more than
  // the temporary file.
  if (Status v = cfg.Verify(fresh, tag); !v) {
    std::remove(fresh.c_str());
    return fail(Error(
        "the new binary failed its check, keeping the old one: " + v.error().message(), v.error()));
  }
  send(cfg, "installing", 97, "Replacing " + *target);
  if (std::rename(fresh.c_str(), target->c_str()) != 0) {
    // errno is saved first because the remove that follows may change it.
    Error why(std::strerror(errno));
    std::remove(fresh.c_str());
    return fail(Error(format("replacing %s: %s", *target, why.message()), why));
  }
  return {};
}

// Everything up to the restart; the tag installed, empty when there was nothing newer.
Result<std::string> update(const Context& ctx, const Config& cfg) {
  if (!isReleaseVersion(cfg.Current)) {
    return fail(format("%q is not a release version", cfg.Current));
  }
  send(cfg, "checking", 2, "Checking " + cfg.Server + " for the newest release of " + cfg.App);
  auto rel = detail::latestRelease(ctx, cfg);
  if (!rel) {
    return fail(rel.error());
  }
  // The empty tag returned here is a success that tells CheckOnce there is nothing to restart
  // into.
  if (rel->Draft || rel->Prerelease || !newerVersion(rel->Tag, cfg.Current)) {
    send(cfg, "done", 100, "Already on the newest release (" + cfg.Current + ")");
    return std::string();
  }
  if (cfg.GOOS == "windows") {
    return fail("auto-update is not supported on Windows");
  }
  // App "app" with tag "v1.2.0" on linux and amd64 gives app_v1.2.0_linux_amd64.tar.gz. The same
  // name is then looked up in the checksum list.
  std::string name = format("%s_%s_%s_%s.tar.gz", cfg.App, rel->Tag, cfg.GOOS, cfg.GOARCH);
  const detail::Asset* archive = lastNamed(*rel, name);
  const detail::Asset* sums = lastNamed(*rel, "SHA256SUMS");
  if (archive == nullptr || sums == nullptr) {
    return fail(
        format("release %s has no %s with SHA256SUMS yet (it may still be building); "
               "will retry",
               rel->Tag, name));
  }
  cfg.Logf(format("auto-update: %s is available (running %s); downloading %s", rel->Tag,
                  cfg.Current, name));
  send(cfg, "checking", 5, rel->Tag + " is available (running " + cfg.Current + ")");
  auto list = detail::get(ctx, cfg, sums->URL, detail::kListingLimit);
  if (!list) {
    return fail(list.error());
  }
  // Looked up before the archive is fetched, so a list without this name ends the run without the
  // large download.
  auto expected = checksumFor(*list, name);
  if (!expected) {
    return fail(format("SHA256SUMS does not list %s", name));
  }
  send(cfg, "downloading", 6, "Downloading " + name);
  std::string bytes;
  if (Status d = download(ctx, cfg, *archive, bytes); !d) {
    return fail(d.error());
  }
  if (Status i = install(cfg, rel->Tag, name, bytes, *expected); !i) {
    return fail(i.error());
  }
  return rel->Tag;
}

}  // namespace

// Finds the digest for a file name in text with one "digest name" pair per line, lower-cased;
// "AB12 *app.tar.gz" gives "ab12" for app.tar.gz. The last matching line wins, as in lastNamed,
// and no match gives nullopt.
std::optional<std::string> checksumFor(std::string_view list, std::string_view name) {
  std::optional<std::string> found;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    // Without a final newline end is npos, which substr takes as the rest of the text, so the last
    // line still counts.
    std::string_view line = list.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
        ++i;
      }
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
        ++i;
      }
      if (i > start) {
        fields.push_back(line.substr(start, i - start));
      }
    }
    // Blank lines and names containing white space don't split into exactly two fields and are
    // skipped.
    if (fields.size() != 2) {
      continue;
    }
    std::string_view file = fields[1];
    // sha256sum puts a star before the name of a file read in binary mode; it isn't part of the
    // name.
    if (file.starts_with('*')) {
      file.remove_prefix(1);
    }
    if (file == name) {
      std::string digest(fields[0]);
      for (char& c : digest) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      found = std::move(digest);
    }
  }
  return found;
}

// Works on its own copy of the configuration, so the defaults and the resolved path don't reach
// the caller's.
Installed CheckOnce(const Context& ctx, Config cfg) {
  detail::applyDefaults(cfg);
  // Resolved before the file is replaced, after which the link names a deleted file; a
  // failure here fails the run when the path is needed.
  if (cfg.ExePath.empty()) {
    cfg.ExePath = runningExecutable().value_or("");
  }
  auto tag = update(ctx, cfg);
  Installed out;
  if (tag && !tag->empty()) {
    out.Tag = *tag;
    cfg.Logf(format("auto-update: installed %s, restarting", *tag));
    send(cfg, "restarting", 100, "Installed " + *tag + "; restarting into it");
    // Tag is already set at this point, so a failed restart returns both the installed tag and an
    // error: the new file stays in place.
    if (Status r = cfg.Restart(cfg.ExePath); !r) {
      out.Outcome = fail(Error(format("installed %s but could not restart into it (it will "
                                      "start with the next restart): %s",
                                      *tag, r.error().message()),
                               r.error()));
    }
  } else if (!tag) {
    out.Outcome = fail(tag.error());
  }
  if (!out.Outcome) {
    send(cfg, "failed", -1, "Failed: " + out.Outcome.error().message());
  }
  return out;
}

}  // namespace lf::selfupdate
