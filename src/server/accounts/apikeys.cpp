// API keys: issuing, listing and revoking organization and server keys.

#include "server/accounts/apikeys.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

constexpr size_t kKeyIDBytes = 4;
constexpr size_t kKeySecretBytes = 24;
// A key id has 8 characters; a longer path value names no key and is cut for the audit row.
constexpr size_t kMaxAuditedID = 64;

struct NameInput {
  std::string Name;
};
constexpr auto fieldsOf(const NameInput*) {
  return std::tuple{json::field("name", &NameInput::Name)};
}

struct IssuedKey {
  std::string ID, Key;
};
constexpr auto fieldsOf(const IssuedKey*) {
  return std::tuple{json::field("id", &IssuedKey::ID), json::field("key", &IssuedKey::Key)};
}

// The keys of the owner (an organization, or the server when empty), without their digests.
void listOwnedKeys(Server& srv, http::Response& res, std::string_view owner) {
  std::vector<APIKey> list;
  {
    MutexLock lock(srv.mu);
    for (const APIKey& k : srv.st.APIKeys) {
      if (k.OrgID == owner) {
        list.push_back(k);
        list.back().Hash.clear();
      }
    }
  }
  writeJSON(res, 200, list);
}

// Whether the caller may still change the owner's keys: an organization's context is checked
// again, the server's keys are settled by their guard.
bool ownerStillAllowedLocked(Server& srv, const orgCtx* org, http::Response& res) REQUIRES(srv.mu) {
  return org == nullptr || orgStillAllowedLocked(srv, *org, res) != nullptr;
}

// Issues a key of the owner (empty: a server key, with no organization context) named by the
// body; the full key text is in the reply and nowhere else.
void issueKey(Server& srv, http::Request& req, http::Response& res, const std::string& owner,
              const std::string& actor, const orgCtx* org) {
  NameInput in;
  if (!decode(res, req, in) || !requireName(res, in.Name)) {
    return;
  }
  APIKey key;
  key.OrgID = owner;
  key.Name = in.Name;
  std::string secret = randHex(kKeySecretBytes);
  key.Hash = sha256Hex(secret);
  {
    WriteLock lock(srv);
    if (!ownerStillAllowedLocked(srv, org, res)) {
      return;
    }
    // The guard finds a key by its id, so ids stay unique.
    do {
      key.ID = randHex(kKeyIDBytes);
    } while (findByID(srv.st.APIKeys, key.ID) != nullptr);
    key.Created = Time::now();
    srv.st.APIKeys.push_back(key);
    srv.touched.add(key);
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  srv.audit(owner, actor, "apikey.create", key.Name);
  writeJSON(res, 200, IssuedKey{key.ID, std::string(kAPIKeyMarker) + key.ID + "_" + secret});
}

// Removes the key of the path if the owner holds it; answers ok either way.
void deleteOwnedKey(Server& srv, http::Request& req, http::Response& res, const std::string& owner,
                    const std::string& actor, const orgCtx* org) {
  std::string id(req.param("id"));
  {
    WriteLock lock(srv);
    if (!ownerStillAllowedLocked(srv, org, res)) {
      return;
    }
    if (const APIKey* key = findByID(srv.st.APIKeys, id); key != nullptr && key->OrgID == owner) {
      srv.touched.removed(*key);
    }
    std::erase_if(srv.st.APIKeys, [&](const APIKey& k) { return k.ID == id && k.OrgID == owner; });
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  srv.audit(owner, actor, "apikey.delete", cutValidUTF8(id, kMaxAuditedID));
  writeOK(res);
}

}  // namespace

void listKeys(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  listOwnedKeys(srv, res, ctx.Org.ID);
}

void createKey(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  issueKey(srv, req, res, ctx.Org.ID, ctx.Actor, &ctx);
}

void deleteKey(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  deleteOwnedKey(srv, req, res, ctx.Org.ID, ctx.Actor, &ctx);
}

void listServerKeys(Server& srv, http::Request&, http::Response& res, const principal&) {
  listOwnedKeys(srv, res, "");
}

void createServerKey(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  issueKey(srv, req, res, "", p.User.Email, nullptr);
}

void deleteServerKey(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  deleteOwnedKey(srv, req, res, "", p.User.Email, nullptr);
}

}  // namespace lf
