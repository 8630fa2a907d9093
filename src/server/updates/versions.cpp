#include "server/updates/versions.hpp"

#include <array>
#include <thread>

#include "server/http/reply.hpp"
#include "server/updates/server_update.hpp"
#include "server/updates/update_state.hpp"

namespace lf {

namespace {

constexpr auto kCacheFor = std::chrono::minutes(10);
constexpr auto kLookupTimeout = std::chrono::seconds(15);
constexpr std::array<std::string_view, 3> kPrograms = {"lanterfell", "strovane", "pellix"};

// The three lookups at once under one deadline; a program whose lookup fails or finds no tag
// is left out.
std::map<std::string, std::string> lookUpVersions(const Server& srv) {
  Mutex mu;
  std::map<std::string, std::string> found;
  selfupdate::Context ctx{{}, std::chrono::steady_clock::now() + kLookupTimeout};
  {
    std::vector<std::jthread> lookups;
    for (std::string_view app : kPrograms) {
      selfupdate::Config cfg = updateConfig(srv, std::string(app), "");
      lookups.emplace_back([&mu, &found, &ctx, cfg = std::move(cfg)] {
        auto latest = selfupdate::Check(ctx, cfg);
        if (latest && !latest->Tag.empty()) {
          MutexLock lock(mu);
          found[cfg.App] = latest->Tag;
        }
      });
    }
  }  // joins all three
  MutexLock lock(mu);
  return found;
}

}  // namespace

void getVersions(Server& srv, http::Request&, http::Response& res, const principal&) {
  if (!requireReleaseServer(srv, res)) {
    return;
  }
  MutexLock lock(srv.versions->mu);
  auto now = std::chrono::steady_clock::now();
  // An empty result is kept as long as any other, so a release server that is down is asked
  // once per period rather than on every dashboard refresh.
  if (!srv.versions->fetched || now - *srv.versions->fetched >= kCacheFor) {
    srv.versions->tags = lookUpVersions(srv);
    srv.versions->fetched = now;
  }
  writeJSON(res, 200, srv.versions->tags);
}

}  // namespace lf
