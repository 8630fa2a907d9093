// Mappings (published services): create, change, delete and sign out their visitors. Shared
// passwords and PINs are hashed before the lock is taken and kept apart from the mapping.

#include <algorithm>

#include "server/core/agent_presence.hpp"
#include "server/http/reply.hpp"
#include "server/network/mapping_secrets.hpp"
#include "server/network/mappings.hpp"

#include "server/core/cascade.hpp"
#include "server/core/write_lock.hpp"
#include "server/network/validate.hpp"

namespace lf {

namespace {

// Whether visitors signed in before this change must sign in again.
bool authChanged(const HashedSecrets& given, model::Auth before, model::Auth after) {
  // A given secret counts even when it is empty text that removes one; the flags compared below
  // can't show one password replaced by another.
  if (given.password || given.pin) {
    return true;
  }
  // Both are copies, so clearing the session length leaves the caller's records alone. A change of
  // SessionHours by itself then compares equal and signs nobody out.
  before.SessionHours = 0;
  after.SessionHours = 0;
  return json::encode(before) != json::encode(after);
}

struct MappingRequest {
  model::Mapping mapping;
  HashedSecrets secrets;
};

// Reads the body and hashes any new password or PIN; false when the reply is already written.
bool readMappingRequest(http::Request& req, http::Response& res, MappingRequest& out) {
  json::Value body;
  if (!decodeBody(res, req, body)) {
    return false;
  }
  SecretInput secrets;
  // The same body is decoded twice, once for the mapping's own keys and once for the two secret
  // keys.
  if (!json::decodeValue(body, out.mapping) || !json::decodeValue(body, secrets)) {
    fail(res, 400, "invalid request body");
    return false;
  }
  auto hashed = hashSecrets(secrets);
  if (!hashed) {
    fail(res, 400, hashed.error().message());
    return false;
  }
  out.secrets = std::move(*hashed);
  return true;
}

// Matches on id and organization together, so another organization's mapping looks the same as a
// missing one. The pointer leads into st.Mappings and holds only until that list changes.
model::Mapping* orgMappingLocked(Server& srv, std::string_view orgID, std::string_view id)
    REQUIRES(srv.mu) {
  for (model::Mapping& m : srv.st.Mappings) {
    if (m.ID == id && m.OrgID == orgID) {
      return &m;
    }
  }
  return nullptr;
}

}  // namespace

void createMapping(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  MappingRequest in;
  if (!readMappingRequest(req, res, in)) {
    return;
  }
  model::Mapping& m = in.mapping;
  WriteLock lock(srv);
  // ctx was made before the lock was taken, with slow hashing in between, so the organization is
  // checked again under the lock.
  const Org* org = orgStillAllowedLocked(srv, ctx, res);
  if (org == nullptr) {
    return;
  }
  // Whatever the body set in these two fields is discarded; the real ID is assigned once
  // validation has passed.
  m.ID.clear();
  m.AuthEpoch = 0;
  if (auto ok = validateMapping(*org, m, srv.st); !ok) {
    fail(res, 400, ok.error().message());
    return;
  }
  m.ID = newID();
  // Needs the final ID, which keys the Secrets entry, and must come before the copy into the list
  // because it corrects m.Auth.
  applySecretsLocked(srv, m, in.secrets.password, in.secrets.pin);
  srv.st.Mappings.push_back(m);
  srv.touched.add(m);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "mapping.create", m.Name);
  writeJSON(res, 200, m);
}

void updateMapping(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  MappingRequest in;
  if (!readMappingRequest(req, res, in)) {
    return;
  }
  std::string id(req.param("id"));
  WriteLock lock(srv);
  const Org* org = orgStillAllowedLocked(srv, ctx, res);
  if (org == nullptr) {
    return;
  }
  model::Mapping* old = orgMappingLocked(srv, ctx.Org.ID, id);
  if (old == nullptr) {
    fail(res, 404, "no such port");
    return;
  }
  model::Mapping& m = in.mapping;
  // The id in the path wins over one in the body.
  m.ID = id;
  if (auto ok = validateMapping(*org, m, srv.st); !ok) {
    fail(res, 400, ok.error().message());
    return;
  }
  applySecretsLocked(srv, m, in.secrets.password, in.secrets.pin);
  // Comes after applySecretsLocked, which settles m.Auth, and before *old is overwritten. The
  // count goes on from the stored one, not the body's: from 3, a new PIN gives 4 and a mere rename
  // leaves 3.
  m.AuthEpoch = old->AuthEpoch + (authChanged(in.secrets, old->Auth, m.Auth) ? 1 : 0);
  *old = m;
  srv.touched.add(m);
  srv.presence->mappingChanged(id);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "mapping.update", m.Name);
  writeJSON(res, 200, m);
}

void deleteMapping(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  model::Mapping* m = orgMappingLocked(srv, ctx.Org.ID, id);
  if (m == nullptr) {
    fail(res, 404, "no such port");
    return;
  }
  // Copied because the removal below destroys the record m points to, and the audit entry still
  // needs the name.
  std::string name = m->Name;
  removeMappingsLocked(srv, [&](const model::Mapping& x) { return x.ID == id; });
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "mapping.delete", name);
  writeOK(res);
}

void revokeMappingVisitors(Server& srv, http::Request& req, http::Response& res,
                           const orgCtx& ctx) {
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  model::Mapping* m = orgMappingLocked(srv, ctx.Org.ID, req.param("id"));
  if (m == nullptr) {
    fail(res, 404, "no such port");
    return;
  }
  // Raises the same counter that updateMapping raises after a sign-in change, here with no other
  // field touched.
  ++m->AuthEpoch;
  srv.touched.add(*m);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "mapping.signout-visitors", m->Name);
  writeOK(res);
}

}  // namespace lf
