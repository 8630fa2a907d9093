// Mappings (published services): create, change, delete and sign out their visitors. Shared
// passwords and PINs are hashed before the lock is taken and kept apart from the mapping.

#include <algorithm>

#include "base/bcrypt.hpp"
#include "server/reply.hpp"
#include "server/server.hpp"
#include "server/validate.hpp"

namespace lf {

namespace {

// The two keys of a mapping request beyond the mapping's own: absent or null keeps what is
// set, empty text removes it, other text sets it.
struct SecretInput {
  // The outer optional carries the difference between "keep" (nullopt) and "remove" (empty text),
  // which a plain string would lose.
  std::optional<std::string> NewPassword;
  std::optional<std::string> NewPin;
};
constexpr auto fieldsOf(const SecretInput*) {
  return std::tuple{json::field("newPassword", &SecretInput::NewPassword),
                    json::field("newPin", &SecretInput::NewPin)};
}

// A hash to store: nullopt for no change, empty text to remove.
using HashChange = std::optional<std::string>;

struct HashedSecrets {
  HashChange password;
  HashChange pin;
};

Result<HashChange> hashResourcePassword(const std::optional<std::string>& given) {
  if (!given) {
    return HashChange{};
  }
  // Tested before the length rule, which would otherwise refuse a removal as too short.
  if (given->empty()) {
    return HashChange{std::string()};
  }
  if (given->size() < 6) {
    return fail("a resource password needs at least 6 characters");
  }
  auto hash = bcryptHash(*given, 10);
  if (!hash) {
    return fail(hash.error());
  }
  return HashChange{std::move(*hash)};
}

Result<HashChange> hashPin(const std::optional<std::string>& given) {
  if (!given) {
    return HashChange{};
  }
  if (given->empty()) {
    return HashChange{std::string()};
  }
  if (given->size() < 4 || given->size() > 12) {
    return fail("A PIN is 4 to 12 digits.");
  }
  // The PIN stays text throughout, so leading zeros count: "0042" is a valid four-digit PIN and
  // differs from "42", which is too short.
  if (!std::all_of(given->begin(), given->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("a PIN is digits only");
  }
  auto hash = bcryptHash(*given, 10);
  if (!hash) {
    return fail(hash.error());
  }
  return HashChange{std::move(*hash)};
}

Result<HashedSecrets> hashSecrets(const SecretInput& in) {
  auto password = hashResourcePassword(in.NewPassword);
  if (!password) {
    return fail(password.error());
  }
  auto pin = hashPin(in.NewPin);
  if (!pin) {
    return fail(pin.error());
  }
  return HashedSecrets{std::move(*password), std::move(*pin)};
}

// Whether visitors signed in before this change must sign in again.
bool authChanged(const HashedSecrets& given, model::Auth before, model::Auth after) {
  // Any supplied key counts, even one that repeats the current password or removes it; the hashes
  // themselves are not compared.
  if (given.password || given.pin) {
    return true;
  }
  // Both parameters are copies, so the session length can be blanked to leave it out of the
  // comparison. Going from 8 to 24 hours alone keeps visitors signed in, while switching the PIN
  // off does not.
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
  // The body is parsed once and read twice, since the mapping and its new secrets arrive in the
  // same JSON object.
  json::Value body;
  if (!decodeBody(res, req, body)) {
    return false;
  }
  SecretInput secrets;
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

}  // namespace

// Starts from the stored hashes, applies the requested changes, drops what the mapping has
// switched off, then sets the flags from what is left. The mapping needs its final id beforehand,
// because that is the key in st.Secrets.
void Server::applySecretsLocked(model::Mapping& m, const HashChange& password,
                                const HashChange& pin) {
  Secret sec;
  if (auto it = st.Secrets.find(m.ID); it != st.Secrets.end()) {
    sec = it->second;
  }
  if (password) {
    sec.PasswordHash = *password;
  }
  if (pin) {
    sec.PinHash = *pin;
  }
  // A switched-off method loses its hash even if a new password came in the same request, so
  // turning it on again later needs a new one.
  if (!m.Auth.Password) {
    sec.PasswordHash.clear();
  }
  if (!m.Auth.Pin) {
    sec.PinHash.clear();
  }
  // From here a flag is true only if a hash exists: a request with Pin on, no newPin and no stored
  // PIN ends with Pin off.
  m.Auth.Password = !sec.PasswordHash.empty();
  m.Auth.Pin = !sec.PinHash.empty();
  if (m.Auth.Password || m.Auth.Pin) {
    st.Secrets[m.ID] = std::move(sec);
  } else {
    st.Secrets.erase(m.ID);
  }
}

// Clears what is kept under the mapping's id, including its share links, but not the mapping
// itself; the caller erases that from st.Mappings.
void Server::dropMappingLocked(const std::string& id) {
  st.Secrets.erase(id);
  st.Totals.erase(id);
  status.erase(id);
  std::erase_if(st.Shares, [&](const ShareLink& s) { return s.MappingID == id; });
}

// The pointer leads into st.Mappings, so use it only under mu and before anything adds or erases a
// mapping.
model::Mapping* Server::orgMappingLocked(std::string_view orgID, std::string_view id) {
  for (model::Mapping& m : st.Mappings) {
    if (m.ID == id && m.OrgID == orgID) {
      return &m;
    }
  }
  return nullptr;
}

void Server::createMapping(http::Request& req, http::Response& res, const orgCtx& ctx) {
  MappingRequest in;
  if (!readMappingRequest(req, res, in)) {
    return;
  }
  model::Mapping& m = in.mapping;
  std::lock_guard lock(mu);
  // The id and epoch are the server's to set, so values sent by the client are discarded.
  m.ID.clear();
  m.AuthEpoch = 0;
  if (auto ok = validateMapping(ctx.Org, m, st); !ok) {
    fail(res, 400, ok.error().message());
    return;
  }
  m.ID = newID();
  // Has to come after the id is set and before the push_back, which copies the mapping with its
  // corrected flags.
  applySecretsLocked(m, in.secrets.password, in.secrets.pin);
  st.Mappings.push_back(m);
  bump();
  audit(ctx.Org.ID, ctx.Actor, "mapping.create", m.Name);
  writeJSON(res, 200, m);
}

void Server::updateMapping(http::Request& req, http::Response& res, const orgCtx& ctx) {
  MappingRequest in;
  if (!readMappingRequest(req, res, in)) {
    return;
  }
  std::string id(req.param("id"));
  std::lock_guard lock(mu);
  model::Mapping* old = orgMappingLocked(ctx.Org.ID, id);
  if (old == nullptr) {
    fail(res, 404, "no such port");
    return;
  }
  model::Mapping& m = in.mapping;
  m.ID = id;
  if (auto ok = validateMapping(ctx.Org, m, st); !ok) {
    fail(res, 400, ok.error().message());
    return;
  }
  applySecretsLocked(m, in.secrets.password, in.secrets.pin);
  // Continues from the stored epoch, not the one in the body: from 3, a new PIN gives 4 and a mere
  // rename stays at 3. It needs the flags settled by applySecretsLocked and the old Auth, so it
  // stands between that call and the overwrite.
  m.AuthEpoch = old->AuthEpoch + (authChanged(in.secrets, old->Auth, m.Auth) ? 1 : 0);
  *old = m;
  // The status held so far described the mapping as it was before this change.
  status.erase(id);
  bump();
  audit(ctx.Org.ID, ctx.Actor, "mapping.update", m.Name);
  writeJSON(res, 200, m);
}

void Server::deleteMapping(http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  std::lock_guard lock(mu);
  model::Mapping* m = orgMappingLocked(ctx.Org.ID, id);
  if (m == nullptr) {
    fail(res, 404, "no such port");
    return;
  }
  // Kept for the audit entry, as m no longer points to this mapping after the erase below.
  std::string name = m->Name;
  dropMappingLocked(id);
  std::erase_if(st.Mappings, [&](const model::Mapping& x) { return x.ID == id; });
  bump();
  audit(ctx.Org.ID, ctx.Actor, "mapping.delete", name);
  writeOK(res);
}

void Server::revokeMappingVisitors(http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::lock_guard lock(mu);
  model::Mapping* m = orgMappingLocked(ctx.Org.ID, req.param("id"));
  if (m == nullptr) {
    fail(res, 404, "no such port");
    return;
  }
  // Raises the same counter as a changed password does but leaves the hashes alone, so visitors
  // can sign in again with the password or PIN they already have.
  ++m->AuthEpoch;
  bump();
  audit(ctx.Org.ID, ctx.Actor, "mapping.signout-visitors", m->Name);
  writeOK(res);
}

}  // namespace lf
