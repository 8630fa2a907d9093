#pragma once
// A loopback OpenID Connect identity provider: discovery document, authorization with the code
// flow and PKCE (S256), token and user-information endpoints. The authorization step answers
// at once for the configured person (no login form) by redirecting back with a code; the token
// step checks the client, the redirect address and the PKCE verifier against the challenge.
// Each endpoint can be told to misbehave. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/http/server.hpp"
#include "base/http/wakehub.hpp"
#include "base/mutex.hpp"

namespace lf::standins {

struct IdPBehaviour {
  std::string clientID = "lanterfell";
  std::string clientSecret = "s3cret-of-the-client";
  // The user-information answer for a valid access token, as JSON text.
  std::string userInfo = R"({"sub":"sub-1","email":"Ann@Example.com","name":"Ann"})";
  int discoveryStatus = 200;
  // Discovery requests wait, each holding the connection, until release() (a provider that
  // hangs); they then answer as told.
  bool holdDiscovery = false;
  bool discoveryWithoutToken = false;  // leave "token_endpoint" out
  std::string authQuery{};             // a query the authorization endpoint address carries
  std::string authError{};             // non-empty: authorization answers with this error
  int tokenStatus = 0;                 // non-zero: the token endpoint answers this instead
  int userInfoStatus = 0;              // non-zero: user information answers this instead
};

class IdPStandIn {
 public:
  static Result<std::unique_ptr<IdPStandIn>> open(IdPBehaviour behaviour);
  ~IdPStandIn();
  IdPStandIn(const IdPStandIn&) = delete;
  IdPStandIn& operator=(const IdPStandIn&) = delete;

  // http://127.0.0.1:PORT, the issuer.
  std::string issuer() const;
  void set(IdPBehaviour behaviour) EXCLUDES(mu_);
  int discoveries() const EXCLUDES(mu_);
  // Discovery requests waiting now, and the call that lets them all answer.
  int heldDiscoveries() const EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  // The query parameters of the last authorization request, raw text.
  std::string lastAuthQuery() const EXCLUDES(mu_);
  // Token requests refused for a wrong client, redirect address, code or verifier.
  int refusedExchanges() const EXCLUDES(mu_);

 private:
  IdPStandIn() = default;
  void discovery(http::Response& res) EXCLUDES(mu_);
  void authorize(const http::Request& req, http::Response& res) EXCLUDES(mu_);
  void token(const http::Request& req, http::Response& res) EXCLUDES(mu_);
  void userInfo(const http::Request& req, http::Response& res) EXCLUDES(mu_);

  struct Grant {
    std::string challenge;
    std::string redirectURI;
  };
  mutable Mutex mu_;
  IdPBehaviour b_ GUARDED_BY(mu_);
  std::map<std::string, Grant> codes_ GUARDED_BY(mu_);
  std::map<std::string, bool> tokens_ GUARDED_BY(mu_);
  int discoveries_ GUARDED_BY(mu_) = 0;
  int held_ GUARDED_BY(mu_) = 0;
  CondVar released_;
  int refused_ GUARDED_BY(mu_) = 0;
  std::string lastAuthQuery_ GUARDED_BY(mu_);
  uint16_t port_ = 0;
  http::WakeHub hub_;
  std::unique_ptr<http::HttpServer> http_;
};

}  // namespace lf::standins
