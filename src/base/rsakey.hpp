#pragma once
// RSA key pairs on OpenSSL: a fresh key from the system's secure random source, written as the
// PEM text of its PKCS #8 form and the base64 of its DER SubjectPublicKeyInfo. Stateless and
// safe to call from any thread; generating a 2048-bit key takes a noticeable fraction of a
// second, so callers keep it off latency-sensitive threads and out of locks.

#include <string>

#include "base/error.hpp"

namespace lf {

struct RSAKeyPair {
  std::string PrivatePEM;  // "-----BEGIN PRIVATE KEY-----" (PKCS #8), unencrypted
  std::string PublicB64;   // standard base64 with padding of the DER SubjectPublicKeyInfo
};

Result<RSAKeyPair> generateRSAKey(unsigned bits);

}  // namespace lf
