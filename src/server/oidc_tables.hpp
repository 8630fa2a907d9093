#pragma once
// The in-memory tables of single sign-on: discovered provider endpoints and the states of
// sign-ins in flight. Both live under the server's mu and are lost on restart.

#include <string>

#include "base/time.hpp"

namespace lf {

// A provider's endpoints as its discovery document gave them.
struct OidcDoc {
  std::string Auth;
  std::string Token;
  std::string UserInfo;
  Time Fetched;
};

// One sign-in between its start and its callback; used at most once.
struct OAuthState {
  std::string IdPID;
  std::string Verifier;
  std::string Return;
  Time Expires;
};

}  // namespace lf
