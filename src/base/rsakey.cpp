#include "base/rsakey.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "base/crypto.hpp"

namespace lf {

namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
};

// The failure with OpenSSL's own reason, which says what went wrong.
Error openSSLError(std::string_view what) {
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  return Error(std::string(what) + ": " + reason);
}

Result<std::string> privatePEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> out(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes the PKCS #8 form ("PRIVATE KEY").
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openSSLError("write private key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> publicDER(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) {
    return fail(openSSLError("encode public key"));
  }
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key, &p) != len) {
    return fail(openSSLError("encode public key"));
  }
  return der;
}

}  // namespace

Result<RSAKeyPair> generateRSAKey(unsigned bits) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(bits));
  if (!key) {
    return fail(openSSLError("generate RSA key"));
  }
  auto pem = privatePEM(key.get());
  if (!pem) {
    return fail(pem.error());
  }
  auto der = publicDER(key.get());
  if (!der) {
    return fail(der.error());
  }
  return RSAKeyPair{std::move(*pem), base64Encode(*der)};
}

}  // namespace lf
