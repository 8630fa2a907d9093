/*
 * Turns a mapping's plain password and PIN into bcrypt hashes and merges them into the state in
 * two phases. hashSecrets uses no server state, so it can run before mu is taken;
 * applySecretsLocked then runs under mu with its result. Between them travels one HashChange per
 * secret, whose three states (nothing, empty text, a hash) mean keep, remove and replace.
 */
#include "server/network/mapping_secrets.hpp"

#include <algorithm>

#include "base/bcrypt.hpp"

namespace lf {

namespace {

Result<HashChange> hashResourcePassword(const std::optional<std::string>& given) {
  if (!given) {
    return HashChange{};
  }
  if (given->empty()) {
    // An engaged optional holding empty text, unlike the disengaged one above, so
    // applySecretsLocked overwrites the stored hash with it.
    return HashChange{std::string()};
  }
  if (given->size() < 6) {
    return fail("a resource password needs at least 6 characters");
  }
  auto hash = bcryptHash(*given, 10);
  if (!hash) {
    return fail(hash.error());
  }
  return HashChange{std::move(*hash)};
}

Result<HashChange> hashPin(const std::optional<std::string>& given) {
  if (!given) {
    return HashChange{};
  }
  if (given->empty()) {
    return HashChange{std::string()};
  }
  if (given->size() < 4 || given->size() > 12) {
    return fail("A PIN is 4 to 12 digits.");
  }
  if (!std::all_of(given->begin(), given->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("a PIN is digits only");
  }
  auto hash = bcryptHash(*given, 10);
  if (!hash) {
    return fail(hash.error());
  }
  return HashChange{std::move(*hash)};
}

}  // namespace

Result<HashedSecrets> hashSecrets(const SecretInput& in) {
  auto password = hashResourcePassword(in.NewPassword);
  if (!password) {
    return fail(password.error());
  }
  auto pin = hashPin(in.NewPin);
  if (!pin) {
    return fail(pin.error());
  }
  return HashedSecrets{std::move(*password), std::move(*pin)};
}

void applySecretsLocked(Server& srv, model::Mapping& m, const HashChange& password,
                        const HashChange& pin) {
  Secret sec;
  if (auto it = srv.st.Secrets.find(m.ID); it != srv.st.Secrets.end()) {
    sec = it->second;
  }
  if (password) {
    sec.PasswordHash = *password;
  }
  if (pin) {
    sec.PinHash = *pin;
  }
  // A flag switched off in the request drops its hash, even one just given. Afterwards the flags
  // follow the hashes, so asking for a password with none stored or given ends with Auth.Password
  // false.
  if (!m.Auth.Password) {
    sec.PasswordHash.clear();
  }
  if (!m.Auth.Pin) {
    sec.PinHash.clear();
  }
  m.Auth.Password = !sec.PasswordHash.empty();
  m.Auth.Pin = !sec.PinHash.empty();
  srv.touched.addEntry<Secret>(m.ID);
  if (m.Auth.Password || m.Auth.Pin) {
    srv.st.Secrets[m.ID] = std::move(sec);
  } else {
    srv.st.Secrets.erase(m.ID);
    srv.touched.removed<Secret>(m.ID);
  }
}

}  // namespace lf
