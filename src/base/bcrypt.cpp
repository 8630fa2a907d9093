/*
 * Makes and checks bcrypt hashes with crypt_rn. Hashing builds a setting string from 16 random
 * bytes and the cost; checking passes the stored hash itself as the setting, since it begins with
 * the prefix, cost and salt needed to repeat the computation. Both treat a null result or one
 * starting with '*' as failure.
 */
#include "base/bcrypt.hpp"

#include <crypt.h>

#include <memory>

#include "base/crypto.hpp"

namespace lf {

namespace {

bool isBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

Result<std::string> bcryptHash(std::string_view password, int cost) {
  // crypt_rn reads a C string, so bytes after a NUL would be ignored and different passwords would
  // share one hash.
  if (password.find('\0') != std::string_view::npos) {
    return fail("password must not contain a NUL character");
  }
  std::string random = randomBytes(16);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random.data(),
                       static_cast<int>(random.size()), salt, sizeof salt) == nullptr) {
    return fail("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();  // 32 KiB: keep it off the stack
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return fail("bcrypt: hashing failed");
  }
  return std::string(out);
}

bool bcryptMatches(std::string_view password, std::string_view hash) {
  if (!isBcrypt(hash) || password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return false;
  }
  return constantTimeEquals(out, hash);
}

}  // namespace lf
