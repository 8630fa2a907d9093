#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/format.hpp"
#include "lib/selfupdate/selfupdate.hpp"

namespace lf::selfupdate {

namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

std::string readerError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "the archive is damaged";
}

// "<folder>/<app>": exactly one "/", and the last element is the application's name. A folder
// of "." or ".." names no folder of the release, so such an entry is not the executable.
bool isTheExecutable(std::string_view name, std::string_view app) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view folder = name.substr(0, slash);
  return !folder.empty() && folder != "." && folder != ".." && name.substr(slash + 1) == app;
}

Result<std::string> readEntry(archive* a, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      return fail(readerError(a));
    }
    if (n == 0) {
      return out;
    }
    if (static_cast<size_t>(n) > limit - out.size()) {
      return fail(format("the executable in the archive is larger than %d bytes", limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Entries are only ever read into memory; no name from the archive becomes a path.
Result<std::string> unpackExecutable(std::string_view bytes, std::string_view app, size_t limit) {
  Reader a(archive_read_new());
  if (!a) {
    return fail("out of memory opening the archive");
  }
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(readerError(a.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      return fail(format("no %s inside the archive", app));
    }
    if (rc < ARCHIVE_WARN) {
      return fail(readerError(a.get()));
    }
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) == AE_IFREG && name != nullptr &&
        isTheExecutable(name, app)) {
      return readEntry(a.get(), limit);
    }
    archive_read_data_skip(a.get());
  }
}

}  // namespace lf::selfupdate
