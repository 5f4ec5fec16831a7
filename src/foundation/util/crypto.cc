/*
 * Computes hex MD5 digests and opens sealed data through OpenSSL's EVP calls. Decrypt checks the
 * length, derives the key with CreateHash, splits the input into nonce, body and tag, and then
 * works in a fixed order: cipher, nonce length, key and nonce, data, expected tag, final check.
 * Until that check passes, the decrypted bytes stay in a local buffer. The contexts are held by
 * unique_ptr, so early returns free them too.
 */
#include "foundation/util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace util {

const cust_error::ErrorEntry ErrCiphertextShort{cust_error::kPlainErrors, 0, "ErrCiphertextShort",
                                                "ciphertext too short"};
const cust_error::ErrorEntry ErrAuthentication{cust_error::kPlainErrors, 0, "ErrAuthentication",
                                               "message authentication failed"};

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Failures of the library itself (not of the data) are out of memory or a
// broken installation; they still come back as errors, never as plaintext.
cust_error::Error LibraryError(const char* step) {
  return cust_error::Error::Plain(std::string("decrypt: ") + step + " failed");
}

}  // namespace

std::string CreateHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    throw std::bad_alloc();  // MD5 itself cannot fail on valid input
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first, so the byte 0x3c becomes "3c".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

cust_error::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> data,
                                                 std::string_view passphrase) {
  // The least is 28 bytes, a nonce and a tag around an empty ciphertext. This check also keeps the
  // subtractions below from wrapping around.
  if (data.size() < kNonceSize + kTagSize) return ErrCiphertextShort;
  // EVP_DecryptUpdate takes the length as an int.
  if (data.size() - kNonceSize - kTagSize > INT_MAX) {
    return cust_error::Error::Plain("decrypt: data too large");
  }
  const std::string key = CreateHash(passphrase);
  const uint8_t* nonce = data.data();
  std::span<const uint8_t> body = data.subspan(kNonceSize, data.size() - kNonceSize - kTagSize);
  std::span<const uint8_t> tag = data.last(kTagSize);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return LibraryError("context");
  // The first init only selects the cipher; the nonce length has to be set before the second one
  // reads the nonce.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1) {
    return LibraryError("init");
  }
  std::vector<uint8_t> plain(body.size());
  int len = 0;
  // With an empty body len stays 0, and the final call still checks the tag.
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(),
                                         static_cast<int>(body.size())) != 1) {
    return LibraryError("update");
  }
  // The library wants a writable tag buffer.
  uint8_t tag_copy[kTagSize];
  std::copy(tag.begin(), tag.end(), tag_copy);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy) != 1) {
    return LibraryError("tag");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
    // These bytes are decrypted but failed the check, so they are wiped before the buffer is
    // freed; unlike a plain memset, this call is not optimised away.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrAuthentication;
  }
  plain.resize(static_cast<size_t>(len + tail));
  return plain;
}

}  // namespace util
