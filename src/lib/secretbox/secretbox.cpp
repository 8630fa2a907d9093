#include "lib/secretbox/secretbox.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "base/crypto.hpp"

namespace lf::secretbox {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kSpace = " \t\n\v\f\r";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Sealing only fails when OpenSSL cannot allocate or lacks AES-GCM; neither can be handled
// by a caller that is about to store a secret.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: secret sealing: %s\n", what);
  std::abort();
}

// Fetched once; the object is immutable and shared by every context.
const EVP_CIPHER* aesGcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) {
    fatal("AES-256-GCM is not available");
  }
  return cipher;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A fresh context per call keeps a Box free of shared mutable state.
CtxPtr newContext(const unsigned char* key, const unsigned char* nonce, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) {
    fatal("out of memory");
  }
  // The cipher's default IV length is the standard 12 bytes.
  if (EVP_CipherInit_ex(ctx.get(), aesGcm(), nullptr, key, nonce, encrypt ? 1 : 0) != 1) {
    fatal("cipher set-up failed");
  }
  return ctx;
}

// GCM is a stream mode, so output is exactly as long as input. OpenSSL takes int lengths,
// hence the pieces.
void cipherUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* in, size_t n, unsigned char* out) {
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t done = 0; done < n;) {
    size_t len = std::min(kPiece, n - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(len)) != 1 ||
        static_cast<size_t>(written) != len) {
      fatal("cipher update failed");
    }
    done += len;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) {
    return {};
  }
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Wipes a temporary copy of key material before it is freed.
void wipe(std::optional<std::string>& s) {
  if (s) {
    OPENSSL_cleanse(s->data(), s->size());
  }
}

// The 32 key bytes named by the text: base64 first, then hexadecimal, else a pass phrase.
std::string keyBytes(std::string_view text) {
  std::optional<std::string> b64 = base64Decode(text);
  if (b64 && b64->size() == kKeySize) {
    return *std::move(b64);
  }
  wipe(b64);
  std::optional<std::string> hex = hexDecode(text);
  if (hex && hex->size() == kKeySize) {
    return *std::move(hex);
  }
  wipe(hex);
  return sha256(text);
}

}  // namespace

std::string GenerateKey() {
  std::string key = randomBytes(kKeySize);
  std::string text = base64Encode(key);
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

Result<Box> New(std::string_view key) {
  std::string_view text = trimSpace(key);
  if (text.empty()) {
    return fail("empty key");
  }
  std::string bytes = keyBytes(text);
  Box::Key k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  Box box(k);
  OPENSSL_cleanse(k.data(), k.size());
  return box;
}

Box::~Box() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string Box::Seal(std::string_view plain) const {
  // A value that looks sealed is sealed all the same: it may be what someone typed, and only
  // sealing it brings it back from Open exactly as it was.
  if (plain.empty()) {
    return {};
  }
  // Layout: nonce | ciphertext | tag.
  std::string raw = randomBytes(kNonceSize);
  raw.resize(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = bytesOf(raw);
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();

  CtxPtr ctx = newContext(key_.data(), nonce, true);
  cipherUpdate(ctx.get(), bytesOf(plain), plain.size(), body);
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    fatal("cipher finish failed");
  }
  return std::string(kPrefix) + base64Encode(raw);
}

Result<std::string> Box::Open(std::string_view text) const {
  if (!text.starts_with(kPrefix)) {
    return std::string(text);
  }
  std::optional<std::string> raw = base64Decode(text.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    return fail(std::string(kDamaged));
  }
  size_t n = raw->size() - kNonceSize - kTagSize;
  unsigned char* nonce = bytesOf(*raw);
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + n;

  std::string plain(n, '\0');
  CtxPtr ctx = newContext(key_.data(), nonce, false);
  cipherUpdate(ctx.get(), body, n, bytesOf(plain));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    fatal("setting the tag failed");
  }
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + n, &written) != 1) {
    // Never hand out plaintext that did not authenticate.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(std::string(kWrongKey));
  }
  return plain;
}

}  // namespace lf::secretbox
