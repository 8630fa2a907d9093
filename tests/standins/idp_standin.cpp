/*
 * Acts as an OpenID Connect provider on a loopback port, with one handler for each step of a
 * login. discovery() names the addresses, authorize() stores a code with its challenge and
 * redirect address, token() trades that code for an access token, and userInfo() answers whoever
 * presents such a token. The handlers share codes_, tokens_, the counters and the behaviour b_
 * under mu_; b_ is read anew for each request, so set() can change the provider between two steps
 * of one login.
 */
#include "standins/idp_standin.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/crypto.hpp"
#include "base/http/router.hpp"

namespace lf::standins {

namespace {

// The decoded parameters of a query or form text.
std::map<std::string, std::string> paramsOf(std::string_view text) {
  // Text that does not parse gives an empty map, and of a repeated key the last value counts.
  // Callers look keys up with [], so a missing parameter reads as empty text.
  std::map<std::string, std::string> out;
  auto parsed = boost::urls::parse_query(text);
  if (!parsed) {
    return out;
  }
  // A plus sign stands for a space in form encoding: "a+b%21" becomes "a b!".
  boost::urls::encoding_opts plusIsSpace(true, false, false);
  for (auto p : *parsed) {
    out[p.key.decode(plusIsSpace)] = p.has_value ? p.value.decode(plusIsSpace) : "";
  }
  return out;
}

// Escapes all but unreserved characters, so a state of "a+b&c" travels as "a%2Bb%26c" and cannot
// start a parameter of its own.
std::string enc(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

void answer(http::Response& res, int status, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  res.body = std::move(body);
}

}  // namespace

Result<std::unique_ptr<IdPStandIn>> IdPStandIn::open(IdPBehaviour behaviour) {
  std::unique_ptr<IdPStandIn> idp(new IdPStandIn());
  idp->set(std::move(behaviour));
  // The routes keep this plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move.
  IdPStandIn* self = idp.get();
  std::vector<http::Route> routes{
      {"GET", "/.well-known/openid-configuration",
       [self](http::Request&, http::Response& res) { self->discovery(res); }},
      {"GET", "/authorize",
       [self](http::Request& req, http::Response& res) { self->authorize(req, res); }},
      {"POST", "/token",
       [self](http::Request& req, http::Response& res) { self->token(req, res); }},
      {"GET", "/userinfo",
       [self](http::Request& req, http::Response& res) { self->userInfo(req, res); }}};
  http::Route none{"", "/", [](http::Request&, http::Response& res) { answer(res, 404, "{}"); }};
  auto router = std::make_shared<const http::Router>(std::move(routes), std::move(none));
  idp->http_ =
      std::make_unique<http::HttpServer>(router, idp->hub_, http::ServerOptions{.ioThreads = 2});
  auto bound = idp->http_->listen("127.0.0.1:0");
  if (!bound) {
    return fail(bound.error());
  }
  // Port 0 let the system choose. The port is stored before start() because discovery() builds its
  // addresses from it through issuer().
  idp->port_ = *bound;
  idp->http_->start();
  return idp;
}

IdPStandIn::~IdPStandIn() {
  // A handler held in discovery() would not return by itself, so it is let go before the server
  // stops.
  release();
  http_->stop();
}

std::string IdPStandIn::issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }

void IdPStandIn::set(IdPBehaviour behaviour) {
  MutexLock lock(mu_);
  // Replaces the whole behaviour but keeps issued codes, tokens and counters. It notifies nobody,
  // so held requests need release().
  b_ = std::move(behaviour);
}

int IdPStandIn::discoveries() const {
  MutexLock lock(mu_);
  return discoveries_;
}

int IdPStandIn::heldDiscoveries() const {
  MutexLock lock(mu_);
  return held_;
}

void IdPStandIn::release() {
  {
    MutexLock lock(mu_);
    b_.holdDiscovery = false;
  }
  released_.notifyAll();
}

std::string IdPStandIn::lastAuthQuery() const {
  MutexLock lock(mu_);
  return lastAuthQuery_;
}

int IdPStandIn::refusedExchanges() const {
  MutexLock lock(mu_);
  return refused_;
}

void IdPStandIn::discovery(http::Response& res) {
  MutexLock lock(mu_);
  ++discoveries_;
  ++held_;
  // The wait gives up mu_, so other requests, heldDiscoveries() and release() can go on meanwhile.
  // The behaviour is read after it, so a held request answers by what is set when it wakes.
  released_.wait(mu_, [this]() REQUIRES(mu_) { return !b_.holdDiscovery; });
  --held_;
  if (b_.discoveryStatus != 200) {
    answer(res, b_.discoveryStatus, "{}");
    return;
  }
  std::string auth = issuer() + "/authorize" + (b_.authQuery.empty() ? "" : "?" + b_.authQuery);
  std::string body = R"({"issuer":")" + issuer() + R"(","authorization_endpoint":")" + auth +
                     R"(","userinfo_endpoint":")" + issuer() + "/userinfo\"";
  if (!b_.discoveryWithoutToken) {
    body += R"(,"token_endpoint":")" + issuer() + "/token\"";
  }
  answer(res, 200, body + "}");
}

void IdPStandIn::authorize(const http::Request& req, http::Response& res) {
  auto q = paramsOf(req.query);
  MutexLock lock(mu_);
  lastAuthQuery_ = req.query;
  std::string back = q["redirect_uri"] + "?state=" + enc(q["state"]);
  // A configured error goes before the checks of the request: with state "abc" and authError
  // "access_denied", the address ends in "?state=abc&error=access_denied".
  if (!b_.authError.empty()) {
    back += "&error=" + enc(b_.authError);
  } else if (q["client_id"] == b_.clientID && q["response_type"] == "code" &&
             q["code_challenge_method"] == "S256") {
    std::string code = randHex(8);
    codes_[code] = Grant{q["code_challenge"], q["redirect_uri"]};
    back += "&code=" + code;
  } else {
    back += "&error=invalid_request";
  }
  res.status = 302;
  res.headers.set("Location", back);
}

void IdPStandIn::token(const http::Request& req, http::Response& res) {
  auto f = paramsOf(req.body);
  MutexLock lock(mu_);
  // Answers before the code is looked up, so the code is not used up, refused_ does not rise, and
  // the same code can still be exchanged once tokenStatus is 0 again.
  if (b_.tokenStatus != 0) {
    answer(res, b_.tokenStatus, R"({"error":"server_error"})");
    return;
  }
  auto grant = codes_.find(f["code"]);
  // The test against end() must come first, as later terms read the grant. The last one is PKCE:
  // the hash of the verifier sent now must equal the challenge stored by authorize().
  bool ok = grant != codes_.end() && f["grant_type"] == "authorization_code" &&
            f["client_id"] == b_.clientID && f["client_secret"] == b_.clientSecret &&
            f["redirect_uri"] == grant->second.redirectURI &&
            base64UrlEncode(sha256(f["code_verifier"])) == grant->second.challenge;
  // Runs after ok is computed, which needs the grant, and also when ok is false: a failed exchange
  // uses up the code as well.
  if (grant != codes_.end()) {
    codes_.erase(grant);  // a code is good for one exchange
  }
  if (!ok) {
    ++refused_;
    answer(res, 400, R"({"error":"invalid_grant"})");
    return;
  }
  std::string token = randHex(16);
  tokens_[token] = true;
  answer(res, 200, R"({"access_token":")" + token + R"(","token_type":"Bearer"})");
}

void IdPStandIn::userInfo(const http::Request& req, http::Response& res) {
  std::string auth(req.header("Authorization"));
  MutexLock lock(mu_);
  if (b_.userInfoStatus != 0) {
    answer(res, b_.userInfoStatus, "{}");
    return;
  }
  // "Bearer " has 7 characters, so substr(7) is the token. Tokens do not expire here, and being in
  // the map is what counts, not the stored value.
  if (!auth.starts_with("Bearer ") || !tokens_.contains(auth.substr(7))) {
    answer(res, 401, R"({"error":"invalid_token"})");
    return;
  }
  answer(res, 200, b_.userInfo);
}

}  // namespace lf::standins
