#pragma once
// The in-memory tables of single sign-on: discovered provider endpoints (or a discovery that
// failed a moment ago) and the states of sign-ins in flight. Both live under the server's mu
// and are lost on restart.

#include <string>

#include "base/time.hpp"

namespace lf {

// A provider's endpoints as its discovery document gave them, or, when Failure is set, why the
// last discovery failed: remembered briefly so that a flood of starts does not call out again.
struct OidcDoc {
  std::string Auth;
  std::string Token;
  std::string UserInfo;
  Time Fetched;
  std::string Failure;
};

// One sign-in between its start and its callback; used at most once.
// Browser is the digest of the cookie the start set, so only the browser that started the
// sign-in can finish it.
struct OAuthState {
  std::string IdPID;
  std::string Verifier;
  std::string Return;
  std::string Browser;
};

}  // namespace lf
