#pragma once
// Visitor sign-in for protected web mappings. The visitor frame wraps the six sign-in routes:
// a body of text values only, a rate limit per kind, client and mapping, the protected-mapping
// lookup and the return-address check. Each method then proves the visitor's right and `grant`
// answers with the edge's callback address carrying a signed hand-off token. Also the info the
// sign-in page shows and the list of resources a signed-in user may open.
// Lookups take mu briefly; bcrypt, the failure pause and the code mail run without it.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "lib/model/model.hpp"
#include "server/http/guards.hpp"

namespace lf {

// The body of a sign-in request; a missing key reads as empty text.
struct VisitorInput {
  std::string Return;
  std::string Password;
  std::string Pin;
  std::string Token;
  std::string Email;
  std::string Code;
};

constexpr auto fieldsOf(const VisitorInput*) {
  return std::tuple{json::field("return", &VisitorInput::Return),
                    json::field("password", &VisitorInput::Password),
                    json::field("pin", &VisitorInput::Pin),
                    json::field("token", &VisitorInput::Token),
                    json::field("email", &VisitorInput::Email),
                    json::field("code", &VisitorInput::Code)};
}

// What the frame hands a sign-in method: a copy of the protected mapping and the body, whose
// return address has passed checkReturn.
struct VisitorCall {
  model::Mapping Mapping;
  VisitorInput In;
};

using VisitorHandler = void (*)(Server&, http::Request&, http::Response&, const VisitorCall&);

// The visitor frame around one sign-in method of the given kind.
Guarded asVisitor(Server& srv, std::string kind, VisitorHandler h);

// Whether the address may receive the visitor after signing in to the mapping: an http or
// https address whose scheme, host and port are the mapping's. The error is the message for
// the visitor.
Status checkReturn(const model::Mapping& m, std::string_view address);

// The enabled, protected web mapping with this id, or nullptr.
const model::Mapping* protectedMappingLocked(Server& srv, std::string_view id) REQUIRES(srv.mu);

// Whether the user may open the protected mapping with a server account.
bool canAccessLocked(Server& srv, const User& user, const model::Mapping& m) REQUIRES(srv.mu);

// Whether the address (trimmed, any case) is a plain address (mailaddress.hpp) and on the list,
// or under one of its "*@" domains.
bool mailAllowed(const std::vector<std::string>& allowed, std::string_view address);

// The hand-off: signs a callback token for the mapping's edge and answers
// {"redirect": callback address}, with the audit entry "resource.login".
void grant(Server& srv, http::Response& res, const model::Mapping& m, std::string_view returnTo,
           const std::string& subject) EXCLUDES(srv.mu);

void resourceInfo(Server& srv, http::Request& req, http::Response& res);
void resourcePassword(Server& srv, http::Request& req, http::Response& res, const VisitorCall& c);
void resourcePin(Server& srv, http::Request& req, http::Response& res, const VisitorCall& c);
void resourceSSO(Server& srv, http::Request& req, http::Response& res, const VisitorCall& c);
void resourceShare(Server& srv, http::Request& req, http::Response& res, const VisitorCall& c);
void resourceEmailStart(Server& srv, http::Request& req, http::Response& res, const VisitorCall& c);
void resourceEmailVerify(Server& srv, http::Request& req, http::Response& res,
                         const VisitorCall& c);
void myResources(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
