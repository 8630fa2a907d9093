/*
 * Handles the identity-provider records held in the server state. A save decodes, bounds and
 * normalises the body before it takes the write lock, then adds a record or replaces the one named
 * by the path. Replacing or deleting also drops the provider's discovery document, which may come
 * from an issuer no longer configured. Listings work on copies.
 */
#include "server/accounts/idps.hpp"

#include "base/text.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/core/server.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

// The issuer as discovery uses it: trimmed, without trailing slashes.
std::string issuerOf(std::string_view raw) {
  std::string issuer = trimmed(raw);
  while (issuer.ends_with('/')) {
    issuer.pop_back();
  }
  return issuer;
}

// Checks and normalises a provider from a request body; false after answering the error.
bool validIdP(http::Response& res, IdP& in) {
  in.Name = trimmed(in.Name);
  if (!withinBounds(res,
                    {textBound("name", in.Name), textBound("issuer", in.Issuer, limits::kTextChars),
                     textBound("clientId", in.ClientID, limits::kTextChars),
                     textBound("clientSecret", in.ClientSecret, limits::kTextChars),
                     textBound("scopes", in.Scopes, limits::kTextChars),
                     listBound("allowedDomains", in.AllowedDomains.size()),
                     entriesBound("allowedDomains", in.AllowedDomains)})) {
    return false;
  }
  in.Issuer = issuerOf(in.Issuer);
  if (in.Name.empty() || in.Issuer.empty() || in.ClientID.empty()) {
    fail(res, 400, "name, issuer URL and client ID are required");
    return false;
  }
  if (!in.Issuer.starts_with("https://") && !in.Issuer.starts_with("http://")) {
    fail(res, 400, "issuer must be a URL");
    return false;
  }
  return true;
}

}  // namespace

std::vector<ProviderBrief> providerList(const state& st) {
  std::vector<ProviderBrief> list;
  list.reserve(st.IdPs.size());
  for (const IdP& p : st.IdPs) {
    list.push_back({p.ID, p.Name});
  }
  return list;
}

void listIdPs(Server& srv, http::Request&, http::Response& res, const principal&) {
  std::vector<IdP> list;
  {
    MutexLock lock(srv.mu);
    list = srv.st.IdPs;
  }
  for (IdP& p : list) {
    // Only the copies are blanked; the stored secret stays in place.
    p.ClientSecret.clear();
  }
  writeJSON(res, 200, list);
}

void saveIdP(Server& srv, http::Request& req, http::Response& res, const principal&) {
  IdP in;
  if (!decode(res, req, in) || !validIdP(res, in)) {
    return;
  }
  std::string id(req.param("id"));
  WriteLock lock(srv);
  // Without an id in the path this is a new provider.
  if (id.empty()) {
    in.ID = newID();
    srv.st.IdPs.push_back(std::move(in));
    srv.touched.add(srv.st.IdPs.back());
  } else {
    IdP* p = findByID(srv.st.IdPs, id);
    if (p == nullptr) {
      fail(res, 404, "no such provider");
      return;
    }
    // The stored id wins over whatever the body carried.
    in.ID = p->ID;
    // Listings leave the secret out, so an empty one means unchanged. A secret can therefore be
    // replaced here but not cleared.
    if (in.ClientSecret.empty()) {
      in.ClientSecret = p->ClientSecret;
    }
    *p = std::move(in);
    srv.touched.add(*p);
    srv.flows->dropOidcDoc(id);
  }
  if (stored(res, srv.saveTouched())) {
    writeOK(res);
  }
}

void deleteIdP(Server& srv, http::Request& req, http::Response& res, const principal&) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  // An unknown id changes nothing, skips the save and still answers ok.
  if (std::erase_if(srv.st.IdPs, [&](const IdP& p) { return p.ID == id; }) > 0) {
    srv.touched.removed<IdP>(id);
    srv.flows->dropOidcDoc(id);
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  writeOK(res);
}

}  // namespace lf
