/*
 * Seals and opens byte strings with OpenSSL's AES-GCM. CipherFor turns the key length into a
 * cipher and rejects other lengths before OpenSSL sees the key. EncryptAES draws a nonce and
 * leaves the sealing to EncryptAESWithNonce, which puts that nonce in front of the ciphertext;
 * DecryptAES reads it back from there, so the nonce needs no separate storage.
 */
#include "cobaltine/crypt/crypt.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "foundation/util/crypto.h"

namespace cobaltine {

using cust_error::Error;

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

cust_error::Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Error::Plain(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

// Passes on no length: OpenSSL reads as many bytes as the cipher demands, so the cipher must come
// from CipherFor with the same key.
const unsigned char* KeyBytes(std::string_view key) {
  return reinterpret_cast<const unsigned char*>(key.data());
}

Error CipherFailure() { return Error::Plain("cipher: operation failed"); }

}  // namespace

cust_error::Result<cross_def::Bytes> EncryptAESWithNonce(std::string_view key,
                                                         std::span<const uint8_t, kNonceSize> nonce,
                                                         std::span<const uint8_t> plain) {
  auto cipher = CipherFor(key);
  if (!cipher.ok()) return cipher.error();
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CipherFailure();
  // Sized for all three parts at once: 5 bytes of plaintext give 12 + 5 + 16 = 33.
  cross_def::Bytes out(kNonceSize + plain.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  // The order matters: the tag exists only after the final step. No nonce length is set, because
  // 12 bytes is OpenSSL's default for GCM.
  if (EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, KeyBytes(key), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plain.size()) != 1) {
    return CipherFailure();
  }
  return out;
}

cust_error::Result<cross_def::Bytes> EncryptAES(std::string_view key,
                                                std::span<const uint8_t> plain) {
  // A bad key size is reported before any random bytes are drawn.
  if (auto cipher = CipherFor(key); !cipher.ok()) return cipher.error();
  std::array<uint8_t, kNonceSize> nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Error::Plain("crypto/rand: no random bytes");
  }
  return EncryptAESWithNonce(key, nonce, plain);
}

cust_error::Result<cross_def::Bytes> DecryptAES(std::string_view key,
                                                std::span<const uint8_t> sealed) {
  auto cipher = CipherFor(key);
  if (!cipher.ok()) return cipher.error();
  // Anything below 28 bytes is refused here; otherwise the unsigned subtraction below would wrap
  // around.
  if (sealed.size() < kNonceSize + kTagSize) return util::ErrAuthentication;
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CipherFailure();
  cross_def::Bytes plain(n);
  // The tag is handed over as non-const by the API but only read.
  std::array<uint8_t, kTagSize> tag;
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  int len = 0;
  // The expected tag has to be set before the final step, which compares it.
  if (EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, KeyBytes(key), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return CipherFailure();
  }
  // `plain` is already filled here but not yet authenticated, so on a mismatch it is dropped and
  // only the error leaves.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return util::ErrAuthentication;
  }
  return plain;
}

}  // namespace cobaltine
