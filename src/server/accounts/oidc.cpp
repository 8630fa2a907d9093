/*
 * Signs people in through an outside identity provider in two browser requests. The start stores a
 * state entry with a PKCE verifier and the digest of a browser cookie, then redirects to the
 * provider. The callback takes that entry out, trades the code for an access token, reads the
 * person's identity with it, and finds, links or creates the account. It ends in a session or,
 * with a second factor on, in a ticket. The entry lives in the flow state and accounts under the
 * server's lock, which is released before any call to the provider.
 */
#include "server/accounts/oidc.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <initializer_list>
#include <utility>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/http/client.hpp"
#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/accounts/accounts.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/accounts/limiter.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/baseaddress.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

constexpr auto kDocLife = std::chrono::hours(1);
// A failed discovery is not tried again for this long: a provider that is down costs one slow
// call, not one per start.
constexpr auto kFailureLife = std::chrono::seconds(30);
// Ten minutes, the same as the Max-Age=600 of the browser cookie set in oidcStart; change both
// together, since a callback needs the state and the cookie.
constexpr auto kStateLife = std::chrono::minutes(10);
// At most 30 starts per client network are accepted in any five minutes.
constexpr size_t kStartsPerNetwork = 30;
constexpr auto kStartWindow = std::chrono::minutes(5);
// No path of this server is longer; a longer return path leads home.
constexpr size_t kMaxReturn = 2048;
// The cookie that ties a sign-in to the browser that started it: 32 random bytes in hex.
constexpr std::string_view kBrowserCookie = "lf_oidc";
// 32 bytes written as two hex digits each; browserCookie refuses any other length.
constexpr size_t kBrowserCookieChars = 64;
constexpr auto kProviderTimeout = std::chrono::seconds(10);
// One MiB, the largest response body accepted from a provider.
constexpr size_t kProviderBody = size_t{1} << 20;
constexpr std::string_view kDefaultScopes = "openid email profile";
constexpr std::string_view kExpired = "sign-in expired, please try again";
constexpr std::string_view kUnverified =
    "your email address is not verified at the identity provider";
// Also serves as a marker: oidcCallback compares errors with it to answer 500 for a failed save
// and 403 for a refused person.
constexpr std::string_view kNotSaved = "The change could not be saved; try again";

// The browser routes answer their errors as short plain-text pages.
void plainError(http::Response& res, int status, std::string_view message) {
  // Messages can repeat text from the provider or the query, so the type is plain text and nosniff
  // keeps the browser from treating it as HTML.
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Cache-Control", "no-store");
  res.body = std::string(message) + "\n";
}

void redirect(http::Response& res, const std::string& location) {
  res.status = 302;
  res.headers.set("Location", location);
  res.headers.set("Cache-Control", "no-store");
}

Result<http::ClientResponse> providerCall(const http::ClientRequest& req) {
  http::ClientOptions options;
  options.timeout = kProviderTimeout;
  options.connectTimeout = kProviderTimeout;
  options.maxBody = kProviderBody;
  return http::fetch(req, options);
}

// Builds both the token request's body and the query of the authorization address. Everything
// outside the unreserved characters is percent-encoded, so "openid email" becomes "openid%20email"
// and a "&" inside a value cannot start a new pair.
std::string formEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [key, value] : kv) {
    if (!out.empty()) {
      out += '&';
    }
    out += boost::urls::encode(key, boost::urls::unreserved_chars);
    out += '=';
    out += boost::urls::encode(value, boost::urls::unreserved_chars);
  }
  return out;
}

// A string member of a JSON object, or empty.
std::string textOf(const json::Value& v, std::string_view key) {
  const auto* obj = v.if_object();
  const json::Value* member = obj != nullptr ? obj->if_contains(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->get_string()) : "";
}

// The redirect URI registered at the provider; none when the request gives no usable host.
std::optional<std::string> callbackAddress(Server& srv, const http::Request& req) EXCLUDES(srv.mu) {
  MutexLock lock(srv.mu);
  auto base = baseAddress(srv.st.Settings, req);
  if (!base) {
    return std::nullopt;
  }
  return *base + "/auth/oidc/callback";
}

// An endpoint that is absent or not a string comes back from textOf as "", so one check covers
// both cases, and a document without all three endpoints counts as a failed discovery.
Result<OidcDoc> fetchDiscovery(const IdP& idp) {
  auto got =
      providerCall({.method = "GET", .url = idp.Issuer + "/.well-known/openid-configuration"});
  if (!got) {
    return fail(got.error());
  }
  if (got->status != 200) {
    return fail(format("discovery returned %d", got->status));
  }
  auto body = json::parse(got->body);
  if (!body) {
    return fail(body.error());
  }
  OidcDoc doc{textOf(*body, "authorization_endpoint"), textOf(*body, "token_endpoint"),
              textOf(*body, "userinfo_endpoint"), Time::now(), ""};
  if (doc.Auth.empty() || doc.Token.empty() || doc.UserInfo.empty()) {
    return fail("provider discovery document is missing endpoints");
  }
  return doc;
}

// Answers from the remembered document while it is fresh: an hour for a success, 30 seconds for a
// failure. A failure stored at 12:00:00 is repeated without a call until 12:00:30. No lock is held
// while fetching, so two sign-ins that both find nothing fresh each call the provider, and the
// later one's result is kept.
Result<OidcDoc> discover(Server& srv, const IdP& idp) EXCLUDES(srv.mu) {
  if (std::optional<OidcDoc> known = srv.flows->oidcDoc(idp.ID)) {
    const OidcDoc& doc = *known;
    auto life = doc.Failure.empty() ? std::chrono::nanoseconds(kDocLife) : kFailureLife;
    if (Time::now().before(doc.Fetched.add(life))) {
      return doc.Failure.empty() ? Result<OidcDoc>(doc) : fail(doc.Failure);
    }
  }
  auto doc = fetchDiscovery(idp);
  OidcDoc remembered;
  if (doc) {
    remembered = *doc;
  } else {
    // Only the time and the reason are set; the endpoints stay empty, so readers must look at
    // Failure before using them.
    remembered.Fetched = Time::now();
    remembered.Failure = doc.error().message();
  }
  srv.flows->putOidcDoc(idp.ID, std::move(remembered));
  return doc;
}

// Whether "email_verified" says `value`: as the boolean, or as its text in any case. It counts
// as false only when it says so, and as true (vouching for the address, which may then link an
// account) only when it says so.
bool verifiedSays(const json::Value& info, bool value) {
  const auto* obj = info.if_object();
  const json::Value* v = obj != nullptr ? obj->if_contains("email_verified") : nullptr;
  if (v == nullptr) {
    return false;
  }
  if (v->is_bool()) {
    return v->get_bool() == value;
  }
  return v->is_string() && lower(std::string_view(v->get_string())) == (value ? "true" : "false");
}

// The redirect address must be the one sent at the start, and the verifier the one whose digest
// was sent then, or the provider refuses the code. A bad status, a body that does not parse and a
// missing token all end in the same error, so "token exchange failed (200)" means the answer held
// no usable token.
Result<std::string> accessToken(const OidcDoc& doc, const IdP& idp, std::string_view code,
                                std::string_view redirectURI, std::string_view verifier) {
  http::ClientRequest req{.method = "POST", .url = doc.Token};
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  req.body = formEncode({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirectURI},
                         {"client_id", idp.ClientID},
                         {"client_secret", idp.ClientSecret},
                         {"code_verifier", verifier}});
  auto got = providerCall(req);
  if (!got) {
    return fail(got.error());
  }
  auto body = got->status == 200 ? json::parse(got->body) : Result<json::Value>();
  std::string token = got->status == 200 && body ? textOf(*body, "access_token") : "";
  if (token.empty()) {
    return fail(format("token exchange failed (%d)", got->status));
  }
  return token;
}

// Runs discovery, the token request and the userinfo request in turn and stops at the first
// failure. The identity is taken from the userinfo answer.
Result<OidcIdentity> oidcExchange(Server& srv, const IdP& idp, std::string_view code,
                                  std::string_view redirectURI, std::string_view verifier)
    EXCLUDES(srv.mu) {
  auto doc = discover(srv, idp);
  if (!doc) {
    return fail(doc.error());
  }
  auto token = accessToken(*doc, idp, code, redirectURI, verifier);
  if (!token) {
    return fail(token.error());
  }
  http::ClientRequest req{.method = "GET", .url = doc->UserInfo};
  req.headers.set("Authorization", "Bearer " + *token);
  req.headers.set("Accept", "application/json");
  auto got = providerCall(req);
  if (!got) {
    return fail(got.error());
  }
  auto info = got->status == 200 ? json::parse(got->body) : Result<json::Value>();
  if (got->status != 200 || !info || !info->is_object()) {
    return fail(format("userinfo failed (%d)", got->status));
  }
  // Only an explicit "false" stops the sign-in here. When the claim is absent, Verified stays
  // false and linkByAddress decides what that means for an existing account.
  if (verifiedSays(*info, false)) {
    return fail(std::string(kUnverified));
  }
  // The address is trimmed and lowered here, which domainAllowed relies on when it compares
  // endings.
  OidcIdentity who{lowerTrimmed(textOf(*info, "email")), textOf(*info, "name"),
                   textOf(*info, "sub"), verifiedSays(*info, true)};
  if (who.Subject.empty() || who.Email.empty()) {
    return fail("the identity provider did not return an email address");
  }
  if (who.Name.empty()) {
    who.Name = textOf(*info, "preferred_username");
  }
  return who;
}

bool domainAllowed(const IdP& idp, std::string_view email) {
  if (idp.AllowedDomains.empty()) {
    return true;
  }
  for (const std::string& d : idp.AllowedDomains) {
    if (email.ends_with("@" + lowerTrimmed(d))) {
      return true;
    }
  }
  return false;
}

// The role a new account gets: the provider's when it belongs to the organization, else the
// organization's built-in Member role.
std::string roleForNewAccount(const state& st, const IdP& idp) {
  // The fallback is only remembered while scanning, because the provider's own role may come later
  // in the list and wins.
  const Role* fallback = nullptr;
  for (const Role& r : st.Roles) {
    if (r.OrgID != idp.OrgID) {
      continue;
    }
    if (r.ID == idp.RoleID) {
      return r.ID;
    }
    if (r.Builtin && !r.Admin && fallback == nullptr) {
      fallback = &r;
    }
  }
  return fallback != nullptr ? fallback->ID : "";
}

// Creates the account already linked to the provider's subject, so the next sign-in finds it by
// subject. If the organization is gone or has no fitting role, the account is still created,
// without a membership. The caller holds the lock, so no other sign-in can add the same person
// between the lookups and this push.
Result<std::string> provision(Server& srv, const IdP& idp, const OidcIdentity& who)
    REQUIRES(srv.mu) {
  User u;
  u.ID = newID();
  u.Email = who.Email;
  u.Name = who.Name.empty() ? who.Email : who.Name;
  u.IdP = idp.ID;
  u.IdPSub = who.Subject;
  u.Created = Time::now();
  srv.st.Users.push_back(u);
  srv.touched.add(u);
  if (findByID(srv.st.Orgs, idp.OrgID) != nullptr) {
    std::string role = roleForNewAccount(srv.st, idp);
    if (!role.empty()) {
      srv.st.Members.push_back({u.ID, idp.OrgID, role});
      srv.touched.add(srv.st.Members.back());
    }
  }
  if (auto saved = srv.saveTouched(); !saved) {
    // Puts the fixed message in front and keeps the cause behind it, so that oidcCallback
    // recognizes a failed save.
    return fail(Error(std::string(kNotSaved), saved.error()));
  }
  return u.ID;
}

// The browser's sign-in cookie when it carries one this server made.
std::optional<std::string> browserCookie(const http::Request& req) {
  auto c = req.cookie(kBrowserCookie);
  // The cast matters: isxdigit is undefined for negative values, which a plain char can hold. A
  // malformed cookie counts as none, and oidcStart then makes a new one.
  if (!c || c->size() != kBrowserCookieChars || !std::all_of(c->begin(), c->end(), [](char ch) {
        return std::isxdigit(static_cast<unsigned char>(ch));
      })) {
    return std::nullopt;
  }
  return c;
}

// Takes the sign-in state out of the table, whatever happens next; none when it is unknown,
// expired, its provider is gone, or another browser started it.
std::optional<std::pair<OAuthState, IdP>> takeState(Server& srv, const http::Request& req)
    EXCLUDES(srv.mu) {
  auto browser = browserCookie(req);
  auto s = srv.flows->takeOAuthState(req.queryValue("state"), Time::now());
  // The state holds only the digest of the cookie, so the cookie's value is hashed before
  // comparing.
  if (!s || !browser || !constantTimeEquals(sha256Hex(*browser), s->Browser)) {
    return std::nullopt;
  }
  MutexLock lock(srv.mu);
  const IdP* idp = findByID(srv.st.IdPs, s->IdPID);
  if (idp == nullptr) {
    return std::nullopt;
  }
  // The provider is copied because its record may change or vanish once the lock is released,
  // while the calls to it are still running.
  return std::pair{std::move(*s), *idp};
}

// Links the account found by the identity's address, unless it belongs to someone else's
// identity: an account linked to a provider that still exists signs in only through its own
// subject, and an address the provider does not vouch for links nothing.
Result<std::string> linkByAddress(Server& srv, User& u, const IdP& idp, const OidcIdentity& who)
    REQUIRES(srv.mu) {
  // When the provider the account was linked to has been deleted, the old link no longer counts
  // and may be replaced below.
  if (!u.IdP.empty() && findByID(srv.st.IdPs, u.IdP) != nullptr) {
    return fail("this email address belongs to an account that signs in another way");
  }
  if (!who.Verified) {
    return fail(std::string(kUnverified));
  }
  u.IdP = idp.ID;
  u.IdPSub = who.Subject;
  srv.touched.add(u);
  std::string id = u.ID;
  if (auto saved = srv.saveTouched(); !saved) {
    return fail(Error(std::string(kNotSaved), saved.error()));
  }
  return id;
}

bool secondFactorOn(Server& srv, const std::string& userID) EXCLUDES(srv.mu) {
  MutexLock lock(srv.mu);
  const User* u = findByID(srv.st.Users, userID);
  return u != nullptr && u->TOTPEnabled;
}

}  // namespace

std::string safeReturn(std::string_view ret) {
  // Bytes up to 0x20 cover the control characters and the space. Thus "/maps?x=1" is kept, while
  // "//other.example/x", "maps" and an empty value all give "/"; browsers read a leading "//" as
  // the start of a host name.
  bool plain = ret.size() <= kMaxReturn && std::none_of(ret.begin(), ret.end(), [](char ch) {
                 auto u = static_cast<unsigned char>(ch);
                 return u <= 0x20 || u == 0x7f || ch == '\\';
               });
  if (plain && ret.starts_with("/") && !ret.starts_with("//")) {
    return std::string(ret);
  }
  return "/";
}

Result<std::string> oidcUser(Server& srv, const IdP& idp, const OidcIdentity& who) {
  // The subject is looked up first, so a linked person keeps the account when the address at the
  // provider changes, and the domain list is not applied to them. The provider is compared too,
  // because a subject is unique only within its issuer.
  for (const User& u : srv.st.Users) {
    if (u.IdP == idp.ID && u.IdPSub == who.Subject) {
      return u.ID;
    }
  }
  if (!domainAllowed(idp, who.Email)) {
    return fail("your email domain is not allowed to sign in here");
  }
  // An existing account is never replaced by a new one: when linking is refused, that refusal is
  // the answer even if AutoProvision is on.
  if (User* u = findUserByEmail(srv.st, who.Email); u != nullptr) {
    return linkByAddress(srv, *u, idp, who);
  }
  if (idp.AutoProvision) {
    return provision(srv, idp, who);
  }
  return fail("no account exists for " + who.Email + "; ask an administrator to invite you");
}

void oidcStart(Server& srv, http::Request& req, http::Response& res) {
  std::optional<IdP> idp;
  {
    // Copied under the lock, since discovery below may take seconds and must not hold it.
    MutexLock lock(srv.mu);
    if (const IdP* p = findByID(srv.st.IdPs, req.param("id")); p != nullptr) {
      idp = *p;
    }
  }
  if (!idp) {
    plainError(res, 404, "unknown provider");
    return;
  }
  std::string network = clientNetwork(req);
  // Comes before discovery, so a start over the limit costs no call to the provider.
  if (!allowAttempt(srv, "oidc|" + network, kStartsPerNetwork, kStartWindow, network)) {
    plainError(res, 429, "too many sign-ins started; wait a few minutes and try again");
    return;
  }
  auto doc = discover(srv, *idp);
  if (!doc) {
    plainError(res, 502, "identity provider unreachable: " + doc.error().message());
    return;
  }
  std::string key = randHex(16);
  std::string verifier = randHex(32);
  // The provider sees only this digest now; the verifier stays in the flow state until the token
  // request, which proves that both requests come from the same party.
  std::string challenge = base64UrlEncode(sha256(verifier));
  auto redirectURI = callbackAddress(srv, req);
  if (!redirectURI) {
    plainError(res, 400, kNoBaseAddress);
    return;
  }
  // One cookie serves every sign-in the browser has in flight, so parallel tabs all finish.
  std::string browser = browserCookie(req).value_or(randHex(kBrowserCookieChars / 2));
  Time now = Time::now();
  OAuthState s{idp->ID, verifier, safeReturn(req.queryValue("return")), sha256Hex(browser)};
  // Refused when the table does not take the entry. This comes before the cookie and redirect are
  // set, so the browser is never sent off with a state that was not stored.
  if (!srv.flows->putOAuthState(key, network, std::move(s), now.add(kStateLife), now)) {
    plainError(res, 503, "too many sign-ins are in progress; try again in a few minutes");
    return;
  }
  bool secure = false;
  {
    MutexLock lock(srv.mu);
    secure = secureCookiesLocked(srv, req);
  }
  std::string scope = idp->Scopes.empty() ? std::string(kDefaultScopes) : idp->Scopes;
  // An authorization endpoint may carry a query of its own: ".../auth?tenant=a" goes on with "&",
  // ".../auth" with "?".
  std::string location = doc->Auth + (doc->Auth.find('?') == std::string::npos ? "?" : "&") +
                         formEncode({{"client_id", idp->ClientID},
                                     {"code_challenge", challenge},
                                     {"code_challenge_method", "S256"},
                                     {"redirect_uri", *redirectURI},
                                     {"response_type", "code"},
                                     {"scope", scope},
                                     {"state", key}});
  // SameSite must be Lax: the callback is a navigation coming from the provider's site, and with
  // Strict the browser would hold the cookie back. A cookie already in use is sent again with its
  // old value, which renews its ten minutes.
  res.headers.add("Set-Cookie", std::string(kBrowserCookie) + "=" + browser +
                                    "; Path=/auth/oidc/; Max-Age=600; HttpOnly; SameSite=Lax" +
                                    (secure ? "; Secure" : ""));
  redirect(res, location);
}

void oidcCallback(Server& srv, http::Request& req, http::Response& res) {
  // Taken before anything else, so the state is spent even if a later step fails; the person then
  // has to start again.
  auto taken = takeState(srv, req);
  if (!taken) {
    plainError(res, 400, kExpired);
    return;
  }
  auto& [flow, idp] = *taken;
  if (std::string err = req.queryValue("error"); !err.empty()) {
    plainError(res, 400, "identity provider said: " + err);
    return;
  }
  // Worked out anew from this request, so it matches the start's address only if both requests
  // lead to the same base address.
  auto redirectURI = callbackAddress(srv, req);
  if (!redirectURI) {
    plainError(res, 400, kNoBaseAddress);
    return;
  }
  auto who = oidcExchange(srv, idp, req.queryValue("code"), *redirectURI, flow.Verifier);
  if (!who) {
    plainError(res, 400, "sign-in failed: " + who.error().message());
    return;
  }
  Result<std::string> userID;
  {
    // The scope ends before secondFactorOn and startSession; secondFactorOn takes the same lock
    // itself and would block on it.
    WriteLock lock(srv);
    userID = oidcUser(srv, idp, *who);
  }
  // Only refusals are answered here. A failed save goes on to the 500 below, and its test of
  // userID keeps startSession from running without a user.
  if (!userID && !userID.error().is(kNotSaved)) {
    plainError(res, 403, userID.error().message());
    return;
  }
  if (userID && secondFactorOn(srv, *userID)) {
    // The dashboard reads the ticket from the fragment, which no server and no Referer sees,
    // and finishes with the second step as after a password.
    redirect(res, "/#totp=" + issueTicket(srv, *userID));
    return;
  }
  if (!userID || !startSession(srv, req, res, *userID)) {
    plainError(res, 500, kNotSaved);
    return;
  }
  srv.audit("", who->Email, "login", "oidc:" + idp.Name);
  // The path went through safeReturn when the sign-in started, so it is used as stored.
  redirect(res, flow.Return);
}

}  // namespace lf
