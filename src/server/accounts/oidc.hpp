#pragma once
// Single sign-on with OpenID Connect providers: the authorization code flow with PKCE (S256)
// as a confidential client. The two routes run on the outbound pool, because they call the
// provider; the provider calls never hold mu.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "server/core/server.hpp"

namespace lf {

// What the provider says about the person signing in.
struct OidcIdentity {
  std::string Email;  // lower case
  std::string Name;
  std::string Subject;
  bool Verified = false;  // the provider vouches for the address
};

// The local path to go to after sign-in: `ret` when it is a path of this server, else "/".
// Paths with control characters, white space or backslashes lead home too: browsers drop or
// turn some of them into "/", which would make another host's address of the path.
std::string safeReturn(std::string_view ret);

// The account for the identity: linked to this subject, linked now by a verified address, or
// created; the error is the reason shown to the person.
Result<std::string> oidcUser(Server& srv, const IdP& idp, const OidcIdentity& who) REQUIRES(srv.mu);

void oidcStart(Server& srv, http::Request& req, http::Response& res);
void oidcCallback(Server& srv, http::Request& req, http::Response& res);

}  // namespace lf
