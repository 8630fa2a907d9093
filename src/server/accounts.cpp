// People's accounts and dashboard sessions: first-run setup, password sign-in, sign-out, the
// caller's own account, password change and the session list.

#include "base/bcrypt.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "server/reply.hpp"
#include "server/server.hpp"

namespace lf {

namespace {

// Must agree with the Max-Age that startSession writes by hand: 14 days * 86400 seconds = 1209600.
constexpr auto kSessionLife = std::chrono::hours(24 * 14);
constexpr auto kTicketLife = std::chrono::minutes(5);
constexpr auto kFailedLoginDelay = std::chrono::milliseconds(300);
constexpr size_t kMaxUserAgent = 200;
// Counted per client address and email together within kLoginWindow, as the key in postLogin
// shows.
constexpr size_t kLoginAttempts = 8;
constexpr auto kLoginWindow = std::chrono::minutes(5);

struct ProviderBrief {
  std::string ID;
  std::string Name;
};
// The pointer parameter has no name and is never read: its type alone selects the overload that
// lists a struct's JSON fields.
constexpr auto fieldsOf(const ProviderBrief*) {
  return std::tuple{json::field("id", &ProviderBrief::ID), json::field("name", &ProviderBrief::Name)};
}

struct PublicInfo {
  bool NeedsSetup = false;
  std::vector<ProviderBrief> Providers;
};
constexpr auto fieldsOf(const PublicInfo*) {
  return std::tuple{json::field("needsSetup", &PublicInfo::NeedsSetup),
                    json::field("providers", &PublicInfo::Providers)};
}

struct SetupInput {
  std::string Email, Name, Password, OrgName;
};
constexpr auto fieldsOf(const SetupInput*) {
  return std::tuple{json::field("email", &SetupInput::Email), json::field("name", &SetupInput::Name),
                    json::field("password", &SetupInput::Password),
                    json::field("orgName", &SetupInput::OrgName)};
}

struct LoginInput {
  std::string Email, Password;
};
constexpr auto fieldsOf(const LoginInput*) {
  return std::tuple{json::field("email", &LoginInput::Email),
                    json::field("password", &LoginInput::Password)};
}

struct TicketReply {
  bool NeedTotp = true;
  std::string Ticket;
};
constexpr auto fieldsOf(const TicketReply*) {
  return std::tuple{json::field("needTotp", &TicketReply::NeedTotp),
                    json::field("ticket", &TicketReply::Ticket)};
}

struct OrgBrief {
  std::string ID, Name, Role;
  bool Admin = false;
};
constexpr auto fieldsOf(const OrgBrief*) {
  return std::tuple{json::field("id", &OrgBrief::ID), json::field("name", &OrgBrief::Name),
                    json::field("role", &OrgBrief::Role), json::field("admin", &OrgBrief::Admin)};
}

// getMe fills this by position, so a field added or moved here has to be matched there.
struct Account {
  std::string ID, Email, Name;
  bool ServerAdmin = false, TOTPEnabled = false, HasPassword = false;
  std::vector<OrgBrief> Orgs;
  int64_t BackupCodes = 0;
  std::string DashboardURL;
};
constexpr auto fieldsOf(const Account*) {
  using json::field;
  return std::tuple{field("id", &Account::ID),
                    field("email", &Account::Email),
                    field("name", &Account::Name),
                    field("serverAdmin", &Account::ServerAdmin),
                    field("totpEnabled", &Account::TOTPEnabled),
                    field("hasPassword", &Account::HasPassword),
                    field("orgs", &Account::Orgs),
                    field("backupCodes", &Account::BackupCodes),
                    field("dashboardUrl", &Account::DashboardURL)};
}

struct NameInput {
  std::string Name;
};
constexpr auto fieldsOf(const NameInput*) { return std::tuple{json::field("name", &NameInput::Name)}; }

struct PasswordInput {
  std::string Current, New;
};
constexpr auto fieldsOf(const PasswordInput*) {
  return std::tuple{json::field("current", &PasswordInput::Current),
                    json::field("new", &PasswordInput::New)};
}

// ID carries only the first 16 characters of the session's digest. getSessions fills the entry by
// position, so the order of the fields matters.
struct SessionEntry {
  std::string ID;
  Time Created, Expires;
  std::string IP, UA;
  bool Current = false;
};
constexpr auto fieldsOf(const SessionEntry*) {
  using json::field;
  return std::tuple{field("id", &SessionEntry::ID),           field("created", &SessionEntry::Created),
                    field("expires", &SessionEntry::Expires), field("ip", &SessionEntry::IP),
                    field("ua", &SessionEntry::UA),           field("current", &SessionEntry::Current)};
}

// The digest of the session cookie of this request, or empty.
std::string currentSessionDigest(const http::Request& req) {
  // The cookie holds the raw token while st.Sessions is keyed by its digest, so the token is
  // hashed before it can be compared with a key.
  auto token = req.cookie(kSessionCookie);
  return token ? sha256Hex(*token) : std::string();
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  // size() counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice
  // towards the eight.
  if (password.size() < 8) {
    return fail("password must be at least 8 characters");
  }
  return bcryptHash(password, 10);
}

std::string newID() { return randHex(6); }

Status Server::createFirstAdmin(std::string_view email, std::string_view name,
                                std::string_view password, std::string_view orgName) {
  // Hashing comes before the lock because bcrypt is slow on purpose, and other requests would wait
  // on mu meanwhile.
  auto hash = hashPassword(password);
  if (!hash) {
    return fail(hash.error());
  }
  std::string mail = lowerTrimmed(email);
  if (mail.find('@') == std::string::npos) {
    return fail("enter a valid email address");
  }
  std::lock_guard lock(mu);
  // Checked under the same lock that adds the user, so of two set-ups running at once only one can
  // create the first administrator.
  if (!st.Users.empty()) {
    return fail("Lanterfell is already set up. Sign in instead.");
  }
  User u;
  u.ID = newID();
  u.Email = mail;
  u.Name = std::string(name);
  u.PassHash = std::move(*hash);
  u.ServerAdmin = true;
  u.Created = Time::now();
  st.Users.push_back(u);
  auto [org, adminRole] = newOrgLocked(trimmed(orgName), true);
  // The membership joins the new user to the new organisation through the administrator role that
  // newOrgLocked returned with it.
  st.Members.push_back(Member{u.ID, org.ID, adminRole.ID});
  return save();
}

// The first administrator from the start-up options, when the store has no users yet.
Status Server::createFirstAdminFromOptions() {
  if (opts.AdminEmail.empty() || opts.AdminPassword.empty()) {
    return {};
  }
  {
    // Finding users here is a quiet success, so starting again with the same options is no error.
    // The block ends the lock before createFirstAdmin takes mu itself; that call checks for users
    // again, which covers the gap between the two.
    std::lock_guard lock(mu);
    if (!st.Users.empty()) {
      return {};
    }
  }
  return createFirstAdmin(opts.AdminEmail, "Admin", opts.AdminPassword, "Default");
}

void Server::startSession(http::Request& req, http::Response& res, const std::string& userID) {
  std::string token = randHex(24);
  Time now = Time::now();
  bool secure = req.tls;
  {
    std::lock_guard lock(mu);
    // Expired sessions are swept out at each new sign-in. One whose expiry equals the present
    // moment counts as expired.
    std::erase_if(st.Sessions, [&](const auto& kv) { return !now.before(kv.second.Expires); });
    Session s;
    s.UA = std::string(req.header("User-Agent").substr(0, kMaxUserAgent));
    s.UserID = userID;
    s.Expires = now.add(kSessionLife);
    s.Created = now;
    s.IP = clientIP(req);
    // Only the digest is stored; the token itself leaves in the cookie, so a stored key cannot be
    // used as a cookie value.
    st.Sessions[sha256Hex(token)] = std::move(s);
    // A dashboard address with https marks the cookie Secure even when this connection is not TLS,
    // as happens behind a proxy that ends TLS. The setting is read here because st needs the lock.
    secure = secure || st.Settings.DashboardURL.starts_with("https://");
    (void)save();
  }
  std::string cookie = std::string(kSessionCookie) + "=" + token +
                       "; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax";
  if (secure) {
    cookie += "; Secure";
  }
  res.headers.add("Set-Cookie", cookie);
}

void Server::getPublic(http::Request&, http::Response& res) {
  PublicInfo info;
  {
    std::lock_guard lock(mu);
    info.NeedsSetup = st.Users.empty();
    for (const IdP& p : st.IdPs) {
      info.Providers.push_back({p.ID, p.Name});
    }
  }
  writeJSON(res, 200, info);
}

void Server::postSetup(http::Request& req, http::Response& res) {
  SetupInput in;
  if (!decode(res, req, in)) {
    return;
  }
  // Blankness is judged on the trimmed text, so a name of spaces alone also gets the default.
  std::string orgName = trimmed(in.OrgName).empty() ? "Default" : in.OrgName;
  std::string name = trimmed(in.Name).empty() ? "Admin" : in.Name;
  if (auto made = createFirstAdmin(in.Email, name, in.Password, orgName); !made) {
    fail(res, 400, made.error().message());
    return;
  }
  writeOK(res);
}

void Server::postLogin(http::Request& req, http::Response& res) {
  LoginInput in;
  if (!decode(res, req, in)) {
    return;
  }
  std::string email = lowerTrimmed(in.Email);
  std::string ip = clientIP(req);
  // The email is already trimmed and in lower case, so spelling it with other capitals does not
  // open a fresh allowance. The check comes before the lookup and the bcrypt work, so refused
  // attempts cost neither.
  if (!allow("login|" + ip + "|" + email, kLoginAttempts, kLoginWindow)) {
    fail(res, 429, "Too many attempts. Wait a few minutes and try again.");
    return;
  }
  std::optional<User> user;
  std::string hash = dummyHash;
  {
    std::lock_guard lock(mu);
    if (User* u = userByEmailLocked(email)) {
      // Copied because the pointer may only be used under the lock, and the slow comparison below
      // runs after it is released.
      user = *u;
      if (!u->PassHash.empty()) {
        hash = u->PassHash;
      }
    }
  }
  bool matches = bcryptMatches(in.Password, hash);
  // A match alone is not enough: it may have been made against dummyHash, so the account must
  // exist and have a password of its own.
  if (user && !user->PassHash.empty() && matches) {
    if (user->TOTPEnabled) {
      // With a second factor enabled, the right password earns only a ticket that lasts five
      // minutes; no session starts and no cookie is set here.
      TicketReply reply{true, randHex(16)};
      std::lock_guard lock(mu);
      Time now = Time::now();
      // Stale tickets are dropped whenever a new one is issued, which keeps abandoned sign-ins
      // from piling up in the map.
      std::erase_if(tickets, [&](const auto& kv) { return !now.before(kv.second.Expires); });
      tickets[reply.Ticket] = Ticket{user->ID, now.add(kTicketLife)};
      writeJSON(res, 200, reply);
      return;
    }
    startSession(req, res, user->ID);
    audit("", user->Email, "login", ip);
    writeOK(res);
    return;
  }
  audit("", email, "login.failed", ip);
  // The same answer serves an unknown email and a wrong password, so the text does not reveal
  // which it was.
  delayReply(res, kFailedLoginDelay, [](http::Response& r) {
    fail(r, 401, "That email and password do not match. Check them and try again.");
  });
}

void Server::postLogout(http::Request& req, http::Response& res, const principal&) {
  // Without a session cookie there is nothing to erase, yet the reply still clears the cookie and
  // succeeds.
  if (std::string digest = currentSessionDigest(req); !digest.empty()) {
    std::lock_guard lock(mu);
    st.Sessions.erase(digest);
    (void)save();
  }
  // Max-Age=0 makes the browser discard the cookie. Name and Path must equal those set by
  // startSession, or the browser would keep the old one.
  res.headers.add("Set-Cookie",
                  std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  writeOK(res);
}

void Server::getMe(http::Request&, http::Response& res, const principal& p) {
  Account a;
  {
    std::lock_guard lock(mu);
    // Looked up again under the lock so that the reply shows the stored account as it is now, and
    // a removed account gets 401.
    const User* u = findUserLocked(p.User.ID);
    if (u == nullptr) {
      fail(res, 401, "Sign in to continue.");
      return;
    }
    a = Account{u->ID,           u->Email, u->Name, u->ServerAdmin, u->TOTPEnabled,
                !u->PassHash.empty(), {}, static_cast<int64_t>(u->BackupCodes.size()),
                st.Settings.DashboardURL};
    for (const Org& o : st.Orgs) {
      // A server administrator is listed in every organisation, member or not, under a fixed role
      // label; anyone else sees only those with a membership.
      if (u->ServerAdmin) {
        a.Orgs.push_back({o.ID, o.Name, "Server admin", true});
      } else if (const Member* m = memberLocked(u->ID, o.ID)) {
        const Role* r = findRoleLocked(m->RoleID);
        // A membership whose role cannot be found still lists the organisation, with an empty role
        // name and no administrator rights.
        a.Orgs.push_back({o.ID, o.Name, r ? r->Name : "", r != nullptr && r->Admin});
      }
    }
  }
  writeJSON(res, 200, a);
}

void Server::putMe(http::Request& req, http::Response& res, const principal& p) {
  NameInput in;
  if (!decode(res, req, in)) {
    return;
  }
  std::lock_guard lock(mu);
  // A blank name leaves the old one in place, and the reply is still a success.
  if (User* u = findUserLocked(p.User.ID); u != nullptr && !trimmed(in.Name).empty()) {
    u->Name = trimmed(in.Name);
  }
  (void)save();
  writeOK(res);
}

void Server::postPassword(http::Request& req, http::Response& res, const principal& p) {
  PasswordInput in;
  if (!decode(res, req, in)) {
    return;
  }
  // An account without a password has nothing to compare, so the current one is not asked for and
  // this call sets its first.
  if (!p.User.PassHash.empty() && !bcryptMatches(in.Current, p.User.PassHash)) {
    fail(res, 400, "Your current password is not right. Check it and try again.");
    return;
  }
  auto hash = hashPassword(in.New);
  if (!hash) {
    fail(res, 400, hash.error().message());
    return;
  }
  std::string current = currentSessionDigest(req);
  {
    std::lock_guard lock(mu);
    User* u = findUserLocked(p.User.ID);
    if (u == nullptr) {
      fail(res, 401, "Sign in to continue.");
      return;
    }
    u->PassHash = std::move(*hash);
    // Ends the user's other sessions and keeps the one making this request. If the request has no
    // session cookie, current is empty, equals no digest, and all of the user's sessions go.
    std::erase_if(st.Sessions, [&](const auto& kv) {
      return kv.second.UserID == p.User.ID && kv.first != current;
    });
    (void)save();
  }
  audit("", p.User.Email, "password.change", "");
  writeOK(res);
}

void Server::getSessions(http::Request& req, http::Response& res, const principal& p) {
  std::string current = currentSessionDigest(req);
  std::vector<SessionEntry> list;
  {
    std::lock_guard lock(mu);
    Time now = Time::now();
    for (const auto& [digest, s] : st.Sessions) {
      // Expired sessions stay in the store until the sweep in startSession, so they are filtered
      // out here.
      if (s.UserID == p.User.ID && now.before(s.Expires)) {
        list.push_back({digest.substr(0, 16), s.Created, s.Expires, s.IP, s.UA, digest == current});
      }
    }
  }
  std::sort(list.begin(), list.end(),
            [](const SessionEntry& a, const SessionEntry& b) { return a.Created > b.Created; });
  writeJSON(res, 200, list);
}

void Server::deleteSession(http::Request& req, http::Response& res, const principal& p) {
  std::string_view id = req.param("id");
  std::lock_guard lock(mu);
  // Matches the 16 characters that getSessions hands out. The minimum matters because an id is
  // compared as a prefix: an empty one would fit every digest and end all the caller's sessions.
  if (id.size() >= 16) {
    std::erase_if(st.Sessions, [&](const auto& kv) {
      // The owner is checked as well as the prefix, so another user's session is left alone. An id
      // that matches nothing still gets a success reply.
      return kv.second.UserID == p.User.ID && kv.first.starts_with(id);
    });
  }
  (void)save();
  writeOK(res);
}

void Server::revokeOtherSessions(http::Request& req, http::Response& res, const principal& p) {
  std::string current = currentSessionDigest(req);
  std::lock_guard lock(mu);
  std::erase_if(st.Sessions, [&](const auto& kv) {
    return kv.second.UserID == p.User.ID && kv.first != current;
  });
  (void)save();
  writeOK(res);
}

}  // namespace lf
