#pragma once
// A loopback release server: answers the latest-release listing of one repository and serves
// the release's assets (archives, the checksum list) from memory. Tests build the assets
// themselves (packArchive) and may replace the listing or any asset while it runs. Counts the
// listing requests. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/http/server.hpp"
#include "base/http/wakehub.hpp"
#include "base/mutex.hpp"

namespace lf::standins {

// One file of an archive: its full name inside the archive and its bytes.
struct ArchiveEntry {
  std::string name;
  std::string bytes;
};
// A gzip-compressed tar ("tar.gz") or a zip ("zip") holding the entries as regular files.
std::string packArchive(const std::vector<ArchiveEntry>& entries, const std::string& format);

class ReleaseServer {
 public:
  static Result<std::unique_ptr<ReleaseServer>> open();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string base() const;
  // The latest release of the repository ("owner/name"): its tag and flags, listing every
  // asset added so far with its download address. `raw`, when set, is sent instead.
  void publish(const std::string& repo, const std::string& tag, bool prerelease = false,
               bool draft = false) EXCLUDES(mu_);
  void publishRaw(const std::string& repo, const std::string& body) EXCLUDES(mu_);
  void addAsset(const std::string& repo, const std::string& name, std::string bytes) EXCLUDES(mu_);
  // "SHA256SUMS" listing the digest of every asset added so far.
  void addChecksums(const std::string& repo) EXCLUDES(mu_);
  int listings() const EXCLUDES(mu_);

 private:
  ReleaseServer() = default;
  void serve(const http::Request& req, http::Response& res) EXCLUDES(mu_);

  struct Repo {
    std::string listing;  // JSON
    std::vector<std::pair<std::string, std::string>> assets;
  };
  mutable Mutex mu_;
  std::map<std::string, Repo> repos_ GUARDED_BY(mu_);
  int listings_ GUARDED_BY(mu_) = 0;
  uint16_t port_ = 0;
  http::WakeHub hub_;
  std::unique_ptr<http::HttpServer> http_;
};

}  // namespace lf::standins
