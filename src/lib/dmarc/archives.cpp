// The gzip and zip layers, read with libarchive straight from memory: entries are only ever
// read as bytes, never extracted, and every read stops one byte past the layer limit.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/format.hpp"
#include "lib/dmarc/layers.hpp"

namespace lf::dmarc {

namespace {

// A report comes as one file; an archive with more entries than this is not one.
constexpr int64_t kMaxZipEntries = 1000;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string errorOf(archive* a) {
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "unknown error";
}

// The current entry's bytes; more than the layer limit is refused as soon as it is read.
// A read error is given after `damaged`.
Result<std::string> readEntry(archive* a, std::string_view damaged) {
  std::string out;
  std::array<char, 64 * 1024> buf{};
  while (true) {
    size_t want = std::min(buf.size(), kLayerLimit + 1 - out.size());
    la_ssize_t n = archive_read_data(a, buf.data(), want);
    if (n < 0) {
      return fail(format("%s: %s", damaged, errorOf(a)));
    }
    if (n == 0) {
      return out;
    }
    out.append(buf.data(), static_cast<size_t>(n));
    if (out.size() > kLayerLimit) {
      return fail("report is too large");
    }
  }
}

uint32_t littleEndian(std::string_view s, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = width; i > 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + i - 1]);
  }
  return v;
}

// The entry count the archive's end record declares (0 when there is none). The record is
// in the last 22 bytes plus a comment of at most 65,535 bytes, so this looks at those only.
int64_t declaredEntries(std::string_view zip) {
  constexpr size_t kRecord = 22;
  if (zip.size() < kRecord) {
    return 0;
  }
  size_t lowest = zip.size() > kRecord + 0xffff ? zip.size() - kRecord - 0xffff : 0;
  for (size_t at = zip.size() - kRecord + 1; at-- > lowest;) {
    if (zip.compare(at, 4, "PK\x05\x06") == 0) {
      return littleEndian(zip, at + 10, 2);
    }
  }
  return 0;
}

ArchivePtr newReader() { return ArchivePtr(archive_read_new(), &archive_read_free); }

}  // namespace

Result<std::string> gunzip(std::string_view data) {
  ArchivePtr a = newReader();
  // The filter is set rather than detected, so that gzip inside gzip is left for the next
  // layer (and counts towards the depth limit) instead of being unpacked here as well.
  if (!a || archive_read_append_filter(a.get(), ARCHIVE_FILTER_GZIP) != ARCHIVE_OK ||
      archive_read_support_format_raw(a.get()) != ARCHIVE_OK) {
    return fail("the gzip reader could not be set up");
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail(format("the gzip data is damaged: %s", errorOf(a.get())));
  }
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(a.get(), &entry);
  if (r == ARCHIVE_EOF) {
    return std::string();
  }
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    return fail(format("the gzip data is damaged: %s", errorOf(a.get())));
  }
  return readEntry(a.get(), "the gzip data is damaged");
}

Result<std::string> firstZipFile(std::string_view data) {
  if (int64_t n = declaredEntries(data); n > kMaxZipEntries) {
    return fail(format("the zip archive holds %d entries; a DMARC report comes as one file", n));
  }
  ArchivePtr a = newReader();
  if (!a || archive_read_support_format_zip(a.get()) != ARCHIVE_OK) {
    return fail("the zip reader could not be set up");
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail(format("the zip archive is damaged: %s", errorOf(a.get())));
  }
  for (int64_t seen = 0; seen < kMaxZipEntries; ++seen) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) {
      return fail("empty zip");
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(format("the zip archive is damaged: %s", errorOf(a.get())));
    }
    if (archive_entry_filetype(entry) != AE_IFDIR) {
      return readEntry(a.get(), "the zip archive is damaged");
    }
  }
  return fail(
      format("the zip archive holds more than %d folders before its first file", kMaxZipEntries));
}

}  // namespace lf::dmarc
