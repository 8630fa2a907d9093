#pragma once
// bcrypt password hashes through libxcrypt. Each call takes tens of milliseconds at cost 10:
// call them outside any lock, on a blocking route. Reentrant.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lf {

// A "$2b$" hash of the password with the given cost.
Result<std::string> bcryptHash(std::string_view password, int cost = 10);
// True when the password matches a "$2a$", "$2b$" or "$2y$" hash; false for anything else.
bool bcryptMatches(std::string_view password, std::string_view hash);

}  // namespace lf
