// Resource sign-in: the info the sign-in page shows, the password, PIN, account and share-link
// methods, the hand-off to the edge and the list of a user's resources. E-mailed codes are in
// visitor_codes.cpp.

#include "server/visitors/resauth.hpp"

#include "base/bcrypt.hpp"
#include "base/crypto.hpp"
#include "lib/authtoken/authtoken.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"
#include "server/mail/mail.hpp"
#include "server/network/publicurl.hpp"

namespace lf {

namespace {

constexpr auto kFailedSecretDelay = std::chrono::milliseconds(300);
// libxcrypt refuses longer passphrases; such a guess fails like any wrong one.
constexpr size_t kMaxSecret = 512;

constexpr std::string_view kNotSetUp =
    "This server is not set up for sign-ins yet. Ask the administrator to finish setting it up.";
constexpr std::string_view kSignInFirst = "Sign in first, then try again.";

struct Provider {
  std::string ID;
  std::string Name;
};
constexpr auto fieldsOf(const Provider*) {
  return std::tuple{json::field("id", &Provider::ID), json::field("name", &Provider::Name)};
}

struct InfoUser {
  std::string Email;
  std::string Name;
  bool Allowed = false;
};
constexpr auto fieldsOf(const InfoUser*) {
  return std::tuple{json::field("email", &InfoUser::Email), json::field("name", &InfoUser::Name),
                    json::field("allowed", &InfoUser::Allowed)};
}

struct Info {
  std::string Name;
  std::string Host;
  bool SSO = false;
  bool Password = false;
  bool Pin = false;
  bool Email = false;
  std::vector<Provider> Providers;
  std::optional<InfoUser> User;
};
constexpr auto fieldsOf(const Info*) {
  using json::field;
  return std::tuple{field("name", &Info::Name),
                    field("host", &Info::Host),
                    field("sso", &Info::SSO),
                    field("password", &Info::Password),
                    field("pin", &Info::Pin),
                    field("email", &Info::Email),
                    field("providers", &Info::Providers),
                    field("user", &Info::User)};
}

struct Redirect {
  std::string To;
};
constexpr auto fieldsOf(const Redirect*) {
  return std::tuple{json::field("redirect", &Redirect::To)};
}

struct Resource {
  std::string Name;
  std::string URL;
  std::string Org;
};
constexpr auto fieldsOf(const Resource*) {
  return std::tuple{json::field("name", &Resource::Name), json::field("url", &Resource::URL),
                    json::field("org", &Resource::Org)};
}

// One of the mapping's shared secrets: which stored hash, whether its switch is on, the subject
// of a match and the refusal of a wrong guess.
struct SharedSecret {
  std::string Secret::*hash;
  bool on;
  std::string subject;
  std::string_view wrong;
};

// The guess against the stored hash, or the fallback hash when none is stored or the switch is
// off, so that every wrong guess costs one bcrypt comparison and the same pause.
void checkSecret(Server& srv, http::Response& res, const VisitorCall& c, std::string_view guess,
                 const SharedSecret& secret) {
  std::string hash;
  {
    MutexLock lock(srv.mu);
    if (auto it = srv.st.Secrets.find(c.Mapping.ID); secret.on && it != srv.st.Secrets.end()) {
      hash = it->second.*secret.hash;
    }
  }
  bool real = !hash.empty();
  bool plausible = guess.size() <= kMaxSecret;
  bool matches = bcryptMatches(plausible ? guess : "", real ? hash : srv.dummyHash);
  if (real && plausible && matches) {
    grant(srv, res, c.Mapping, c.In.Return, secret.subject);
    return;
  }
  srv.delayReply(res, kFailedSecretDelay, [message = std::string(secret.wrong)](http::Response& r) {
    fail(r, 401, message);
  });
}

}  // namespace

void grant(Server& srv, http::Response& res, const model::Mapping& m, std::string_view returnTo,
           const std::string& subject) {
  std::string key;
  {
    MutexLock lock(srv.mu);
    if (const model::Edge* edge = findByID(srv.st.Edges, m.EdgeID)) {
      key = edge->AuthKey;
    }
  }
  if (m.EdgeID.empty() || key.empty()) {
    fail(res, 500, kNotSetUp);
    return;
  }
  std::string token = authtoken::Issue(key, m.ID, subject, m.AuthEpoch, Time::now());
  auto address = authtoken::CallbackAddress(returnTo, token);
  if (!address) {
    // checkReturn admitted the address, so this does not happen; refuse rather than guess.
    fail(res, 400, address.error().message());
    return;
  }
  srv.audit(m.OrgID, subject, "resource.login", m.Name);
  writeJSON(res, 200, Redirect{std::move(*address)});
}

void resourceInfo(Server& srv, http::Request& req, http::Response& res) {
  auto caller = principalFrom(srv, req);
  Info info;
  {
    MutexLock lock(srv.mu);
    const model::Mapping* m = protectedMappingLocked(srv, req.param("id"));
    if (m == nullptr) {
      fail(res, 404,
           "This page does not need a sign-in, or it no longer exists. Check the address, or ask "
           "the person who shared it.");
      return;
    }
    info.Name = m->Name;
    info.Host = m->Hostname;
    info.SSO = m->Auth.SSO;
    info.Password = m->Auth.Password;
    info.Pin = m->Auth.Pin;
    info.Email = m->Auth.Email && mailConfigured(srv.st.Settings);
    if (m->Auth.SSO) {
      for (const IdP& p : srv.st.IdPs) {
        info.Providers.push_back({p.ID, p.Name});
      }
    }
    // API keys carry no user; a user deleted since the cookie was read is left out.
    if (caller && !caller->User.ID.empty()) {
      if (const User* u = findByID(srv.st.Users, caller->User.ID)) {
        info.User = InfoUser{u->Email, u->Name, canAccessLocked(srv, *u, *m)};
      }
    }
  }
  writeJSON(res, 200, info);
}

void resourcePassword(Server& srv, http::Request&, http::Response& res, const VisitorCall& c) {
  checkSecret(srv, res, c, c.In.Password,
              {&Secret::PasswordHash, c.Mapping.Auth.Password, "password",
               "That password is not right. Check it and try again."});
}

void resourcePin(Server& srv, http::Request&, http::Response& res, const VisitorCall& c) {
  checkSecret(srv, res, c, c.In.Pin,
              {&Secret::PinHash, c.Mapping.Auth.Pin, "pin",
               "That PIN is not right. Check it and try again."});
}

void resourceSSO(Server& srv, http::Request& req, http::Response& res, const VisitorCall& c) {
  auto caller = principalFrom(srv, req);
  if (!caller || caller->User.ID.empty() || !c.Mapping.Auth.SSO) {
    fail(res, 401, kSignInFirst);
    return;
  }
  std::optional<std::string> email;
  bool allowed = false;
  {
    MutexLock lock(srv.mu);
    if (const User* u = findByID(srv.st.Users, caller->User.ID)) {
      email = u->Email;
      allowed = canAccessLocked(srv, *u, c.Mapping);
    }
  }
  if (!email) {
    fail(res, 401, kSignInFirst);
    return;
  }
  if (!allowed) {
    fail(res, 403,
         "Your account does not have access to this page. Ask the person who shared it to add "
         "you.");
    return;
  }
  grant(srv, res, c.Mapping, c.In.Return, *email);
}

void resourceShare(Server& srv, http::Request&, http::Response& res, const VisitorCall& c) {
  std::string digest = sha256Hex(c.In.Token);
  std::optional<std::string> subject;
  {
    WriteLock lock(srv);
    Time now = Time::now();
    for (ShareLink& link : srv.st.Shares) {
      if (link.MappingID != c.Mapping.ID || link.TokenHash != digest) {
        continue;
      }
      bool fresh = link.Expires.isZero() || now.before(link.Expires);
      bool usesLeft = link.MaxUses == 0 || link.MaxUses > link.Uses;
      if (fresh && usesLeft) {
        link.Uses += 1;
        srv.touched.add(link);
        subject = "share:" + (link.Name.empty() ? std::string("link") : link.Name);
      }
      break;
    }
    // The edges never see share links, so the count is saved without a version bump.
    if (subject && !stored(res, srv.saveTouched())) {
      return;
    }
  }
  if (!subject) {
    fail(res, 401, "This share link is invalid, expired or already used up. Ask for a new one.");
    return;
  }
  grant(srv, res, c.Mapping, c.In.Return, *subject);
}

void myResources(Server& srv, http::Request&, http::Response& res, const principal& p) {
  std::vector<Resource> list;
  {
    MutexLock lock(srv.mu);
    for (const model::Mapping& m : srv.st.Mappings) {
      std::string url = publicURL(m);
      if (!m.Enabled || url.empty()) {
        continue;
      }
      bool may = m.Auth.Protected()
                     ? m.Auth.SSO && canAccessLocked(srv, p.User, m)
                     : p.User.ServerAdmin || findMember(srv.st, p.User.ID, m.OrgID) != nullptr;
      if (may) {
        const Org* org = findByID(srv.st.Orgs, m.OrgID);
        list.push_back({m.Name, std::move(url), org ? org->Name : ""});
      }
    }
  }
  writeJSON(res, 200, list);
}

}  // namespace lf
