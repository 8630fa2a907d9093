#pragma once
// The shared password and PIN of a mapping: checked and hashed (bcrypt, slow: before mu is
// taken), then stored apart from the mapping in state.Secrets, with the mapping's Auth.Password
// and Auth.Pin kept in line with what is stored.

#include <optional>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "server/core/server.hpp"

namespace lf {

// The two keys of a mapping request beyond the mapping's own: absent or null keeps what is
// set, empty text removes it, other text sets it.
struct SecretInput {
  std::optional<std::string> NewPassword;
  std::optional<std::string> NewPin;
};
constexpr auto fieldsOf(const SecretInput*) {
  return std::tuple{json::field("newPassword", &SecretInput::NewPassword),
                    json::field("newPin", &SecretInput::NewPin)};
}

// A hash to store: nullopt for no change, empty text to remove.
using HashChange = std::optional<std::string>;

struct HashedSecrets {
  HashChange password;
  HashChange pin;
};

// Checks and hashes what is given; the error is a message for people.
Result<HashedSecrets> hashSecrets(const SecretInput& in);

// Stores or drops the mapping's password and PIN hashes and sets its Auth.Password and
// Auth.Pin to match what is stored.
void applySecretsLocked(Server& srv, model::Mapping& m, const HashChange& password,
                        const HashChange& pin) REQUIRES(srv.mu);

}  // namespace lf
