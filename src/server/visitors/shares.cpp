#include "server/visitors/shares.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/guards.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"
#include "server/network/publicurl.hpp"

namespace lf {

namespace {

// A hundred years: far beyond any use, and well inside what a time can hold.
constexpr int64_t kMaxHours = 876600;

struct ShareIn {
  std::string Name;
  int64_t Hours = 0;
  int64_t MaxUses = 0;
};
constexpr auto fieldsOf(const ShareIn*) {
  return std::tuple{json::field("name", &ShareIn::Name), json::field("hours", &ShareIn::Hours),
                    json::field("maxUses", &ShareIn::MaxUses)};
}

struct ShareURL {
  std::string URL;
};
constexpr auto fieldsOf(const ShareURL*) { return std::tuple{json::field("url", &ShareURL::URL)}; }

// The organization's mapping of the path, looked up under mu.
model::Mapping* orgMappingLocked(Server& srv, const orgCtx& c, std::string_view id)
    REQUIRES(srv.mu) {
  model::Mapping* m = findByID(srv.st.Mappings, id);
  return m != nullptr && m->OrgID == c.Org.ID ? m : nullptr;
}

}  // namespace

void listShares(Server& srv, http::Request& req, http::Response& res, const orgCtx& c) {
  std::vector<ShareLink> list;
  {
    MutexLock lock(srv.mu);
    for (const ShareLink& s : srv.st.Shares) {
      if (s.OrgID == c.Org.ID && s.MappingID == req.param("id")) {
        list.push_back(s);
        list.back().TokenHash.clear();
      }
    }
  }
  writeJSON(res, 200, list);
}

void createShare(Server& srv, http::Request& req, http::Response& res, const orgCtx& c) {
  ShareIn in;
  if (!decode(res, req, in)) {
    return;
  }
  if (in.Hours > kMaxHours) {
    failf(res, 400, "hours must be at most %d (100 years); 0 makes a link that never expires",
          kMaxHours);
    return;
  }
  if (in.MaxUses < 0) {
    fail(res, 400, "maxUses must be 0 (unlimited) or a positive number of uses");
    return;
  }
  if (!withinBounds(res, {textBound("name", in.Name)})) {
    return;
  }
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, c, res) == nullptr) {
    return;
  }
  const model::Mapping* m = orgMappingLocked(srv, c, req.param("id"));
  if (m == nullptr) {
    fail(res, 404, "no such port");
    return;
  }
  std::string url = publicURL(*m);
  if (url.empty()) {
    fail(res, 400, "share links need a web port with one concrete hostname");
    return;
  }
  if (!m->Auth.Protected()) {
    fail(res, 400, "this port has no login in front of it, so there is nothing to share past");
    return;
  }
  std::string token = randHex(20);
  ShareLink link;
  link.ID = newID();
  link.MappingID = m->ID;
  link.OrgID = c.Org.ID;
  link.Name = trimmed(in.Name);
  link.TokenHash = sha256Hex(token);
  link.MaxUses = in.MaxUses;
  link.Created = Time::now();
  if (in.Hours > 0) {
    link.Expires = link.Created.add(std::chrono::hours(in.Hours));
  }
  std::string mappingName = m->Name;
  srv.touched.add(link);
  srv.st.Shares.push_back(std::move(link));
  // The edges never see share links, so no version bump.
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  srv.audit(c.Org.ID, c.Actor, "share.create", mappingName);
  writeJSON(res, 200, ShareURL{url + "/?lf_share=" + token});
}

void deleteShare(Server& srv, http::Request& req, http::Response& res, const orgCtx& c) {
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, c, res) == nullptr) {
    return;
  }
  std::string_view id = req.param("share");
  for (const ShareLink& s : srv.st.Shares) {
    if (s.ID == id && s.OrgID == c.Org.ID) {
      srv.touched.removed<ShareLink>(s.ID);
      // Whoever came in through the link, or any other way, signs in again.
      if (model::Mapping* m = findByID(srv.st.Mappings, s.MappingID)) {
        m->AuthEpoch += 1;
        srv.touched.add(*m);
      }
    }
  }
  std::erase_if(srv.st.Shares,
                [&](const ShareLink& s) { return s.ID == id && s.OrgID == c.Org.ID; });
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  writeOK(res);
}

}  // namespace lf
