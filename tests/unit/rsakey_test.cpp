// RSA key pairs as the DKIM keys need them: the private half as PKCS #8 PEM, the public half as
// base64 DER SubjectPublicKeyInfo, read back by OpenSSL as one 2048-bit RSA key.

#include "base/rsakey.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/crypto.hpp"

namespace lf {
namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;

Key readPrivate(const std::string& pem) {
  std::unique_ptr<BIO, Free> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

Key readPublic(const std::string& b64) {
  auto der = base64Decode(b64);
  if (!der) {
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return Key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
}

TEST(RSAKey, BothHalvesReadBackAsOneKeyOfTheAskedSize) {
  auto pair = generateRSAKey(2048);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(pair->PrivatePEM.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS #8";
  EXPECT_TRUE(pair->PrivatePEM.ends_with("-----END PRIVATE KEY-----\n"));
  Key priv = readPrivate(pair->PrivatePEM);
  Key pub = readPublic(pair->PublicB64);
  ASSERT_TRUE(priv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);

  auto again = generateRSAKey(2048);
  ASSERT_TRUE(again);
  EXPECT_NE(again->PublicB64, pair->PublicB64);
  EXPECT_NE(EVP_PKEY_eq(readPrivate(again->PrivatePEM).get(), pub.get()), 1);
}

TEST(RSAKey, AnImpossibleSizeIsAnError) {
  auto pair = generateRSAKey(16);
  ASSERT_FALSE(pair);
  EXPECT_TRUE(pair.error().message().starts_with("generate RSA key: ")) << pair.error().message();
}

}  // namespace
}  // namespace lf
