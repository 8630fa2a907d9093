/*
 * Builds archives in memory and serves them, with release listings, from a map of repositories.
 * The usual order is addAsset, then addChecksums, then publish, because the last two each take a
 * snapshot of the assets present at that moment. Every request goes through serve, which takes the
 * same mutex as the publishing methods, so content can change while the server runs.
 */
#include "standins/release_server.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/http/router.hpp"

namespace lf::standins {

namespace {

// Write callback for libarchive: the client pointer is the output string, and returning n reports
// that all bytes were taken.
la_ssize_t appendTo(archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

constexpr std::string_view kListingPrefix = "/api/v1/repos/";
constexpr std::string_view kListingSuffix = "/releases/latest";
constexpr std::string_view kAssetPrefix = "/download/";

}  // namespace

std::string packArchive(const std::vector<ArchiveEntry>& entries, const std::string& format) {
  std::string out;
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    // Any format other than "zip" ends up here as a gzip-compressed tar.
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // Keeps libarchive from padding the last block, so the string ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // The size has to be known before the header is written, as it is part of the entry's header.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  // Closing writes out what is still buffered and the archive's trailer, so it must come before
  // out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Result<std::unique_ptr<ReleaseServer>> ReleaseServer::open() {
  std::unique_ptr<ReleaseServer> rs(new ReleaseServer());
  ReleaseServer* self = rs.get();
  // With no other routes, this fallback gets every request. The captured pointer stays valid when
  // the unique_ptr is returned.
  http::Route all{"", "/",
                  [self](http::Request& req, http::Response& res) { self->serve(req, res); }};
  auto router = std::make_shared<const http::Router>(std::vector<http::Route>{}, std::move(all));
  rs->http_ =
      std::make_unique<http::HttpServer>(router, rs->hub_, http::ServerOptions{.ioThreads = 2});
  auto bound = rs->http_->listen("127.0.0.1:0");
  if (!bound) {
    return fail(bound.error());
  }
  // Set before start(), since base() reads it without a lock.
  rs->port_ = *bound;
  rs->http_->start();
  return rs;
}

ReleaseServer::~ReleaseServer() { http_->stop(); }

std::string ReleaseServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReleaseServer::publish(const std::string& repo, const std::string& tag, bool prerelease,
                            bool draft) {
  MutexLock lock(mu_);
  Repo& r = repos_[repo];
  boost::json::array assets;
  for (const auto& [name, bytes] : r.assets) {
    assets.push_back(boost::json::object{
        {"name", name},
        {"browser_download_url", base() + std::string(kAssetPrefix) + repo + "/" + name}});
  }
  // The listing is stored as text: assets added later can be downloaded at once but are not listed
  // until the next publish.
  r.listing = boost::json::serialize(boost::json::object{
      {"tag_name", tag}, {"prerelease", prerelease}, {"draft", draft}, {"assets", assets}});
}

// The body is not checked, so it may be malformed JSON. A later publish replaces it, and an empty
// body makes the listing answer 404.
void ReleaseServer::publishRaw(const std::string& repo, const std::string& body) {
  MutexLock lock(mu_);
  repos_[repo].listing = body;
}

void ReleaseServer::addAsset(const std::string& repo, const std::string& name, std::string bytes) {
  MutexLock lock(mu_);
  repos_[repo].assets.emplace_back(name, std::move(bytes));
}

void ReleaseServer::addChecksums(const std::string& repo) {
  MutexLock lock(mu_);
  Repo& r = repos_[repo];
  std::string sums;
  for (const auto& [name, bytes] : r.assets) {
    // Digest, two spaces and name, the line format that sha256sum uses. The list itself is added
    // after the loop, so it does not contain its own digest.
    sums += sha256Hex(bytes) + "  " + name + "\n";
  }
  r.assets.emplace_back("SHA256SUMS", std::move(sums));
}

int ReleaseServer::listings() const {
  MutexLock lock(mu_);
  return listings_;
}

void ReleaseServer::serve(const http::Request& req, http::Response& res) {
  MutexLock lock(mu_);
  // The default answer; only a published listing or a known asset changes it to 200.
  res.status = 404;
  std::string_view path = req.path;
  if (path.starts_with(kListingPrefix) && path.ends_with(kListingSuffix)) {
    // Counts requests for unknown or unpublished repositories as well.
    ++listings_;
    // Cuts out what lies between prefix and suffix: "/api/v1/repos/ann/tool/releases/latest" has
    // 38 characters, and 38 - 14 - 16 leaves the 8 of "ann/tool".
    std::string repo(path.substr(kListingPrefix.size(),
                                 path.size() - kListingPrefix.size() - kListingSuffix.size()));
    auto it = repos_.find(repo);
    if (it != repos_.end() && !it->second.listing.empty()) {
      res.status = 200;
      res.headers.set("Content-Type", "application/json");
      res.body = it->second.listing;
    }
    return;
  }
  if (path.starts_with(kAssetPrefix)) {
    std::string_view rest = path.substr(kAssetPrefix.size());
    // The repository name contains a slash itself, so the last one separates the asset:
    // "ann/tool/SHA256SUMS" splits into "ann/tool" and "SHA256SUMS". Asset names therefore cannot
    // contain a slash.
    size_t cut = rest.rfind('/');
    auto it = cut == std::string_view::npos ? repos_.end()
                                            : repos_.find(std::string(rest.substr(0, cut)));
    if (it == repos_.end()) {
      return;
    }
    for (const auto& [name, bytes] : it->second.assets) {
      if (name == rest.substr(cut + 1)) {
        res.status = 200;
        res.body = bytes;  // a later asset of the same name wins, as in the listing
      }
    }
  }
}

}  // namespace lf::standins
