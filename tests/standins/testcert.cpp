/*
 * Builds a P-256 key and a self-signed certificate with OpenSSL and writes both as PEM files. The
 * constructor fills in the fields, adds the extensions, signs, and only then writes; need() turns
 * a failed check into an exception, and the Free deleter releases the OpenSSL objects on that path
 * too.
 */
#include "standins/testcert.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace lf::test {

namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
  void operator()(FILE* f) const { std::fclose(f); }
};

void need(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The same certificate is passed as issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  need(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

template <class Write>
void writePEM(const std::string& path, Write write) {
  std::unique_ptr<FILE, Free> f(std::fopen(path.c_str(), "w"));
  need(f != nullptr && write(f.get()) == 1, "write PEM");
}

}  // namespace

TestCert::TestCert() : dir_(std::make_unique<TempDir>()) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  need(key != nullptr, "key");
  std::unique_ptr<X509, Free> cert(X509_new());
  need(cert != nullptr, "certificate");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  // The one certificate is both the trusted root and the server's own, hence CA and keyCertSign
  // beside serverAuth.
  addExtension(c, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(c, NID_ext_key_usage, "serverAuth");
  // Clients that connect by address match the IP entries, not the name; "IP:::1" is the prefix
  // "IP:" followed by "::1".
  addExtension(c, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1,IP:0.0.0.0");
  // The signature covers all fields and extensions, so nothing may be changed after it. X509_sign
  // returns the signature's length, hence the test for more than 0.
  need(X509_sign(c, key.get(), EVP_sha256()) > 0, "sign");
  cert_ = dir_->file("cert.pem");
  key_ = dir_->file("key.pem");
  writePEM(cert_, [&](FILE* f) { return PEM_write_X509(f, c); });
  writePEM(key_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace lf::test
