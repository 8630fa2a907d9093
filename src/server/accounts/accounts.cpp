// People's accounts and dashboard sessions: first-run setup, password sign-in, sign-out, the
// caller's own account, password change and the session list.

#include "server/accounts/accounts.hpp"

#include "base/bcrypt.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "server/accounts/checktimes.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/accounts/idps.hpp"

#include "server/accounts/limiter.hpp"
#include "server/accounts/orgs.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

// Runs the dashboard's sign-in life cycle: it creates the first administrator, checks passwords,
// opens and ends sessions and lets a signed-in person change their own account. A sign-in passes
// the attempt limit, then a bcrypt check, then gets either a second-factor ticket or a session,
// which is stored under the SHA-256 digest of a random token while the token itself goes out as a
// cookie. Accounts and sessions live in srv.st under srv.mu, and session ends are mirrored in
// srv.flows, so ending a session means updating both. Changes are noted in srv.touched before
// saveTouched runs, with the lock still held.
constexpr auto kSessionLife = std::chrono::hours(24 * 14);
constexpr auto kTicketLife = std::chrono::minutes(5);
// Added to a failed sign-in on top of the time a password check takes, which slows down guessing.
constexpr auto kFailedLoginDelay = std::chrono::milliseconds(300);
// The header comes from the client and is kept with the session, so its stored length is bounded,
// in bytes.
constexpr size_t kMaxUserAgent = 200;
constexpr size_t kLoginAttempts = 8;
constexpr auto kLoginWindow = std::chrono::minutes(5);
// Longer input cannot belong to an account: an e-mail address has at most 254 bytes, and
// libxcrypt refuses passphrases over 512 bytes. Such a sign-in fails like any wrong one.
constexpr size_t kMaxEmail = 254;
constexpr size_t kMaxPassword = 512;

struct PublicInfo {
  bool NeedsSetup = false;
  std::vector<ProviderBrief> Providers;
};
// Pairs each JSON key with its member. The pointer argument is unnamed and serves just to pick the
// overload for the type, so renaming a key here changes what clients see.
constexpr auto fieldsOf(const PublicInfo*) {
  return std::tuple{json::field("needsSetup", &PublicInfo::NeedsSetup),
                    json::field("providers", &PublicInfo::Providers)};
}

struct SetupInput {
  std::string Email, Name, Password, OrgName;
};
constexpr auto fieldsOf(const SetupInput*) {
  return std::tuple{
      json::field("email", &SetupInput::Email), json::field("name", &SetupInput::Name),
      json::field("password", &SetupInput::Password), json::field("orgName", &SetupInput::OrgName)};
}

struct LoginInput {
  std::string Email, Password;
};
constexpr auto fieldsOf(const LoginInput*) {
  return std::tuple{json::field("email", &LoginInput::Email),
                    json::field("password", &LoginInput::Password)};
}

// Sent instead of a session cookie when the password was right but the second factor is still due.
struct TicketReply {
  bool NeedTotp = true;
  std::string Ticket;
};
constexpr auto fieldsOf(const TicketReply*) {
  return std::tuple{json::field("needTotp", &TicketReply::NeedTotp),
                    json::field("ticket", &TicketReply::Ticket)};
}

// Role is a label to show, while Admin carries the actual right, so a client need not compare role
// names.
struct OrgBrief {
  std::string ID, Name, Role;
  bool Admin = false;
};
constexpr auto fieldsOf(const OrgBrief*) {
  return std::tuple{json::field("id", &OrgBrief::ID), json::field("name", &OrgBrief::Name),
                    json::field("role", &OrgBrief::Role), json::field("admin", &OrgBrief::Admin)};
}

// HasPassword and BackupCodes are a yes/no and a count: neither the hash nor the codes are part of
// the answer.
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
constexpr auto fieldsOf(const NameInput*) {
  return std::tuple{json::field("name", &NameInput::Name)};
}

// Current is not looked at when the account has no password yet.
struct PasswordInput {
  std::string Current, New;
};
constexpr auto fieldsOf(const PasswordInput*) {
  return std::tuple{json::field("current", &PasswordInput::Current),
                    json::field("new", &PasswordInput::New)};
}

// ID is the first 16 characters of the session's digest, enough for deleteSession to find it again
// without showing the whole key.
struct SessionEntry {
  std::string ID;
  Time Created, Expires;
  std::string IP, UA;
  bool Current = false;
};
constexpr auto fieldsOf(const SessionEntry*) {
  using json::field;
  return std::tuple{
      field("id", &SessionEntry::ID),           field("created", &SessionEntry::Created),
      field("expires", &SessionEntry::Expires), field("ip", &SessionEntry::IP),
      field("ua", &SessionEntry::UA),           field("current", &SessionEntry::Current)};
}

// The digest of the session cookie of this request, or empty.
std::string currentSessionDigest(const http::Request& req) {
  // Sessions are keyed by digest, so the cookie's token has to be hashed before it can be compared
  // with a stored key.
  auto token = req.cookie(kSessionCookie);
  return token ? sha256Hex(*token) : std::string();
}

// Ends the user's sessions whose digest `pick` chooses, also in the flow state, so that ended
// sessions take no room from the user's live ones.
template <class Pick>
void endSessionsLocked(Server& srv, std::string_view userID, Pick pick) REQUIRES(srv.mu) {
  for (auto it = srv.st.Sessions.begin(); it != srv.st.Sessions.end();) {
    if (it->second.UserID == userID && pick(it->first)) {
      // Both notes use the key held in the map entry, so they come before the erase that destroys
      // it.
      srv.flows->dropSessionEnd(it->first);
      srv.touched.removed<Session>(it->first);
      // erase returns the next entry; advancing the old iterator instead would be undefined
      // behaviour.
      it = srv.st.Sessions.erase(it);
    } else {
      ++it;
    }
  }
}

// After a matching password: a second-factor ticket, or the session.
void signIn(Server& srv, http::Request& req, http::Response& res, const User& user)
    EXCLUDES(srv.mu) {
  // The ticket is no session: no cookie is set and no login is audited on this path, since the
  // second step is still to come.
  if (user.TOTPEnabled) {
    TicketReply reply{true, issueTicket(srv, user.ID)};
    writeJSON(res, 200, reply);
    return;
  }
  // stored has already answered with the error when the save failed, so nothing more may be
  // written to res.
  if (!stored(res, startSession(srv, req, res, user.ID))) {
    return;
  }
  srv.audit("", user.Email, "login", clientIP(req));
  writeOK(res);
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  // Counted in bytes: "abcdefg" has 7 and is refused, "abcdefgh" has 8 and passes.
  if (password.size() < 8) {
    return fail("password must be at least 8 characters");
  }
  // Cost 10 means 2^10 = 1024 rounds, slow on purpose, which is why callers hash before they take
  // srv.mu.
  return bcryptHash(password, 10);
}

std::string newID() { return randHex(6); }

Status createFirstAdmin(Server& srv, std::string_view email, std::string_view name,
                        std::string_view password, std::string_view orgName) {
  auto hash = hashPassword(password);
  if (!hash) {
    return fail(hash.error());
  }
  std::string mail = lowerTrimmed(email);
  if (mail.find('@') == std::string::npos) {
    return fail("enter a valid email address");
  }
  WriteLock lock(srv);
  // Checked under the same lock that adds the user, so of two setups racing each other the second
  // finds a user and fails.
  if (!srv.st.Users.empty()) {
    return fail("Lanterfell is already set up. Sign in instead.");
  }
  User u;
  u.ID = newID();
  u.Email = mail;
  u.Name = std::string(name);
  u.PassHash = std::move(*hash);
  u.ServerAdmin = true;
  u.Created = Time::now();
  srv.st.Users.push_back(u);
  srv.touched.add(u);
  // The organization and its admin role must exist first, because the membership below is built
  // from their IDs.
  auto [org, adminRole] = newOrgLocked(srv, trimmed(orgName), true);
  srv.st.Members.push_back(Member{u.ID, org.ID, adminRole.ID});
  srv.touched.add(srv.st.Members.back());
  return srv.saveTouched();
}

Status createFirstAdminFromOptions(Server& srv) {
  if (srv.opts.AdminEmail.empty() || srv.opts.AdminPassword.empty()) {
    return {};
  }
  {
    MutexLock lock(srv.mu);
    // Skips the costly hash on later starts and makes an existing account a success rather than an
    // error. The lock is released before createFirstAdmin, which takes it itself and checks again.
    if (!srv.st.Users.empty()) {
      return {};
    }
  }
  return createFirstAdmin(srv, srv.opts.AdminEmail, "Admin", srv.opts.AdminPassword, "Default");
}

bool secureCookiesLocked(Server& srv, const http::Request& req) {
  return req.tls || srv.st.Settings.DashboardURL.starts_with("https://");
}

std::string issueTicket(Server& srv, const std::string& userID) {
  std::string ticket = randHex(16);
  Time now = Time::now();
  // The ticket runs out five minutes after now; the same instant is handed over as the current
  // time, so both are measured from one clock reading.
  srv.flows->putTicket(ticket, userID, now.add(kTicketLife), now);
  return ticket;
}

// Rebuilds the end times in srv.flows from the loaded sessions. Digests handed back in ended are
// dropped from the state and noted in srv.touched, but nothing is saved here, so that is left to a
// later save.
void indexSessionsLocked(Server& srv) {
  Time now = Time::now();
  std::vector<std::string> ended;
  for (const auto& [digest, s] : srv.st.Sessions) {
    srv.flows->putSessionEnd(digest, s.UserID, s.Expires, now, ended);
  }
  // Erasing waits until the loop above is over, as removing the entry being visited would
  // invalidate its iterator.
  for (const std::string& digest : ended) {
    srv.st.Sessions.erase(digest);
    srv.touched.removed<Session>(digest);
  }
}

// Makes the token, registers its end, stores the session and sets the cookie last, so that a
// client gets no cookie for a session that was not saved.
Status startSession(Server& srv, http::Request& req, http::Response& res,
                    const std::string& userID) {
  std::string token = randHex(kSessionTokenBytes);
  Time now = Time::now();
  bool secure = false;
  std::string digest = sha256Hex(token);
  std::vector<std::string> ended;
  // Runs before the lock is taken; the digests it returns in ended are then removed in the same
  // save that adds the new session.
  srv.flows->putSessionEnd(digest, userID, now.add(kSessionLife), now, ended);
  {
    WriteLock lock(srv);
    for (const std::string& gone : ended) {
      srv.st.Sessions.erase(gone);
      srv.touched.removed<Session>(gone);
    }
    Session s;
    s.UA = std::string(req.header("User-Agent").substr(0, kMaxUserAgent));
    s.UserID = userID;
    s.Expires = now.add(kSessionLife);
    s.Created = now;
    s.IP = clientIP(req);
    srv.st.Sessions[digest] = std::move(s);
    srv.touched.addEntry<Session>(digest);
    // Read here because it looks at the settings, which srv.mu guards; the cookie itself is built
    // after the lock is released.
    secure = secureCookiesLocked(srv, req);
    if (auto saved = srv.saveTouched(); !saved) {
      return saved;
    }
  }
  // Max-Age is kSessionLife in seconds: 14 * 24 * 3600 = 1209600. Change the two together, or the
  // browser and the server will disagree on when the session ends.
  std::string cookie = std::string(kSessionCookie) + "=" + token +
                       "; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax";
  if (secure) {
    cookie += "; Secure";
  }
  res.headers.add("Set-Cookie", cookie);
  return {};
}

void getPublic(Server& srv, http::Request&, http::Response& res) {
  PublicInfo info;
  {
    MutexLock lock(srv.mu);
    info.NeedsSetup = srv.st.Users.empty();
    info.Providers = providerList(srv.st);
  }
  writeJSON(res, 200, info);
}

void postSetup(Server& srv, http::Request& req, http::Response& res) {
  SetupInput in;
  if (!decode(res, req, in) || !withinBounds(res, {textBound("name", trimmed(in.Name)),
                                                   textBound("orgName", trimmed(in.OrgName))})) {
    return;
  }
  // Blank fields get defaults, so a setup with just an e-mail and a password yields "Admin" in
  // "Default".
  std::string orgName = trimmed(in.OrgName).empty() ? "Default" : in.OrgName;
  std::string name = trimmed(in.Name).empty() ? "Admin" : in.Name;
  if (auto made = createFirstAdmin(srv, in.Email, name, in.Password, orgName); !made) {
    fail(res, 400, made.error().message());
    return;
  }
  writeOK(res);
}

namespace {

// A password check of sign-in, timed for the sign-ins that have none to make.
bool timedCheck(std::string_view password, std::string_view hash) {
  auto start = std::chrono::steady_clock::now();
  bool matches = bcryptMatches(password, hash);
  checkTimes().record(std::chrono::steady_clock::now() - start);
  return matches;
}

}  // namespace

void postLogin(Server& srv, http::Request& req, http::Response& res) {
  LoginInput in;
  if (!decode(res, req, in)) {
    return;
  }
  // The cut to 255 bytes bounds the work on huge input yet leaves one byte too many: a 300-byte
  // address without blanks is still longer than kMaxEmail and is found implausible below.
  std::string email = lowerTrimmed(std::string_view(in.Email).substr(0, kMaxEmail + 1));
  bool plausible = email.size() <= kMaxEmail && in.Password.size() <= kMaxPassword;
  std::string ip = clientIP(req);
  // A digest keeps the key small whatever was sent.
  if (!allowAttempt(srv, "login|" + ip + "|" + sha256Hex(email), kLoginAttempts, kLoginWindow,
                    clientNetwork(req))) {
    fail(res, 429, "Too many attempts. Wait a few minutes and try again.");
    return;
  }
  std::optional<User> user;
  if (plausible) {
    MutexLock lock(srv.mu);
    if (User* u = findUserByEmail(srv.st, email); u != nullptr && !u->PassHash.empty()) {
      // Copied, because the bcrypt check runs without the lock and a pointer into Users could
      // dangle by then. An account with no password is treated like an unknown one.
      user = *u;
    }
  }
  // Say a check takes 60 ms. A wrong password spends those 60 and then waits 300; an unknown
  // e-mail spends none and waits 300 + 60 = 360, so both answers take about as long.
  auto pause = kFailedLoginDelay;
  if (user) {
    if (timedCheck(in.Password, user->PassHash)) {
      signIn(srv, req, res, *user);
      return;
    }
  } else if (auto took = checkTimes().sample()) {
    // No hash to check: the answer waits as long as a check takes, so its time tells nothing
    // about the account, and it spends no hashing thread.
    pause += std::chrono::round<std::chrono::milliseconds>(*took);
  } else {
    timedCheck("", srv.dummyHash);  // no check timed yet: take as long as one by making one
  }
  // The address was cut by bytes and may end inside a character, so it is trimmed to valid UTF-8
  // for the log.
  srv.audit("", cutValidUTF8(email, kMaxEmail), "login.failed", ip);
  // An unknown address, an account without a password and a wrong password share this one answer.
  // The lambda captures nothing, so it does not depend on locals of this call.
  srv.delayReply(res, pause, [](http::Response& r) {
    fail(r, 401, "That email and password do not match. Check them and try again.");
  });
}

void postLogout(Server& srv, http::Request& req, http::Response& res, const principal&) {
  // Without a session cookie there is nothing to end, and the answer still clears the cookie.
  if (std::string digest = currentSessionDigest(req); !digest.empty()) {
    {
      WriteLock lock(srv);
      srv.st.Sessions.erase(digest);
      srv.touched.removed<Session>(digest);
      if (!stored(res, srv.saveTouched())) {
        return;
      }
    }
    srv.flows->dropSessionEnd(digest);
  }
  // Max-Age=0 makes the browser drop the cookie at once; the name and Path must match those it was
  // set with.
  res.headers.add("Set-Cookie",
                  std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  writeOK(res);
}

void getMe(Server& srv, http::Request&, http::Response& res, const principal& p) {
  Account a;
  {
    MutexLock lock(srv.mu);
    const User* u = findByID(srv.st.Users, p.User.ID);
    if (u == nullptr) {
      fail(res, 401, "Sign in to continue.");
      return;
    }
    a = Account{u->ID,
                u->Email,
                u->Name,
                u->ServerAdmin,
                u->TOTPEnabled,
                !u->PassHash.empty(),
                {},
                static_cast<int64_t>(u->BackupCodes.size()),
                srv.st.Settings.DashboardURL};
    // A server administrator gets every organization, member or not; others get those they belong
    // to. A membership whose role is not found yields an empty name and no admin right.
    for (const Org& o : srv.st.Orgs) {
      if (u->ServerAdmin) {
        a.Orgs.push_back({o.ID, o.Name, "Server admin", true});
      } else if (const Member* m = findMember(srv.st, u->ID, o.ID)) {
        const Role* r = findByID(srv.st.Roles, m->RoleID);
        a.Orgs.push_back({o.ID, o.Name, r ? r->Name : "", r != nullptr && r->Admin});
      }
    }
  }
  writeJSON(res, 200, a);
}

void putMe(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  NameInput in;
  if (!decode(res, req, in) || !withinBounds(res, {textBound("name", trimmed(in.Name))})) {
    return;
  }
  WriteLock lock(srv);
  // A blank name leaves the old one in place and still answers OK.
  if (User* u = findByID(srv.st.Users, p.User.ID); u != nullptr && !trimmed(in.Name).empty()) {
    u->Name = trimmed(in.Name);
    srv.touched.add(*u);
  }
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeOK(res);
}

void postPassword(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  PasswordInput in;
  if (!decode(res, req, in)) {
    return;
  }
  // An account without a hash, such as one that has had no password so far, sets its first one
  // without giving a current one.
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
    WriteLock lock(srv);
    // Looked up again under the lock, since the account may have been deleted while bcrypt was
    // running.
    User* u = findByID(srv.st.Users, p.User.ID);
    if (u == nullptr) {
      fail(res, 401, "Sign in to continue.");
      return;
    }
    u->PassHash = std::move(*hash);
    srv.touched.add(*u);
    // Ends the user's other sessions in the same save as the new hash, so whoever knew the old
    // password is signed out while the caller stays in.
    endSessionsLocked(srv, p.User.ID, [&](const std::string& d) { return d != current; });
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  srv.audit("", p.User.Email, "password.change", "");
  writeOK(res);
}

void getSessions(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  std::string current = currentSessionDigest(req);
  std::vector<SessionEntry> list;
  {
    MutexLock lock(srv.mu);
    Time now = Time::now();
    for (const auto& [digest, s] : srv.st.Sessions) {
      // An expired session can still be in the map, so it is filtered out here.
      if (s.UserID == p.User.ID && now.before(s.Expires)) {
        list.push_back({digest.substr(0, 16), s.Created, s.Expires, s.IP, s.UA, digest == current});
      }
    }
  }
  // Newest first; the map's own order follows the digests, not time.
  std::sort(list.begin(), list.end(),
            [](const SessionEntry& a, const SessionEntry& b) { return a.Created > b.Created; });
  writeJSON(res, 200, list);
}

void deleteSession(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  std::string_view id = req.param("id");
  WriteLock lock(srv);
  // An empty id is a prefix of every digest and would end all the user's sessions, so at least the
  // 16 characters listed by getSessions are needed. A shorter or unknown id ends nothing and still
  // answers OK.
  if (id.size() >= 16) {
    endSessionsLocked(srv, p.User.ID, [&](const std::string& d) { return d.starts_with(id); });
  }
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeOK(res);
}

void revokeOtherSessions(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  std::string current = currentSessionDigest(req);
  WriteLock lock(srv);
  // With no session cookie current is empty and equals no digest, so all the user's sessions end.
  endSessionsLocked(srv, p.User.ID, [&](const std::string& d) { return d != current; });
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeOK(res);
}

}  // namespace lf
