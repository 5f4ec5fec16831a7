/*
 * Checks CreateHash against known digests, and Decrypt against a fixed vector and data sealed on
 * the spot. Seal builds the layout that Decrypt takes apart, using OpenSSL's encryption calls. It
 * gets its key from CreateHash, so a mistake there would cancel out in the round trips; the fixed
 * vector does not depend on it. The refusal cases change one bit of that vector, cut it short, or
 * use another passphrase or no data.
 */
#include "foundation/util/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace util {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time; a single digit left at the end is ignored.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Seals the way the legacy writer did: key = hex MD5 of the passphrase as 32
// ASCII bytes, nonce | ciphertext | tag.
Bytes Seal(std::string_view plain, std::string_view passphrase) {
  const std::string key = CreateHash(passphrase);
  Bytes out(12);
  EXPECT_EQ(RAND_bytes(out.data(), 12), 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // No nonce length is set because 12 bytes is the default for GCM.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), out.data()),
            1);
  // The init has already read the nonce, so the buffer may move here; the calls below ask for
  // data() again.
  out.resize(12 + plain.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 12, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  int tail = 0;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &tail), 1);
  // The tag can be fetched only after the final call.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Made once outside the code under test: passphrase "correct horse", nonce
// 000102..0b, plaintext "legacy users file".
constexpr std::string_view kFixedVector =
    "000102030405060708090a0b6f093cb42206bfc476148746da049d5566bb0ab8e4429a47a8078540a0dd12"
    "9d8a";

TEST(CreateHash, LowerCaseHexMd5) {
  EXPECT_EQ(CreateHash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CreateHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(CreateHash("correct horse"), "3cb4e732631f47e6eb961f34554b7cde");
}

TEST(Decrypt, OpensFixedVectorAndFreshSeals) {
  auto fixed = Decrypt(FromHex(kFixedVector), "correct horse");
  ASSERT_TRUE(fixed.ok()) << fixed.error().Text();
  EXPECT_EQ(*fixed, ToBytes("legacy users file"));

  // The empty text seals to 28 bytes, the shortest input that Decrypt accepts.
  for (std::string_view plain : {"", "x", "a longer plaintext that spans several AES blocks."}) {
    auto r = Decrypt(Seal(plain, "pass"), "pass");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, ToBytes(plain));
  }
}

TEST(Decrypt, RefusesWrongKeyAlteredAndShortData) {
  const Bytes good = FromHex(kFixedVector);
  Bytes flipped_body = good;
  // The ciphertext starts at index 12, so this changes its third byte, while the other two copies
  // change the last byte of the tag and the first of the nonce.
  flipped_body[14] ^= 1;
  Bytes flipped_tag = good;
  ASSERT_FALSE(flipped_tag.empty());
  flipped_tag.back() ^= 0x80;
  Bytes flipped_nonce = good;
  flipped_nonce[0] ^= 1;

  // The cut at 27 bytes is one short of nonce plus tag, the longest input still refused for its
  // length.
  struct Case {
    const char* name;
    Bytes data;
    std::string passphrase;
    const cust_error::ErrorEntry& err;
  } cases[] = {
      {"wrong key", good, "correct horsE", ErrAuthentication},
      {"altered ciphertext", flipped_body, "correct horse", ErrAuthentication},
      {"altered tag", flipped_tag, "correct horse", ErrAuthentication},
      {"altered nonce", flipped_nonce, "correct horse", ErrAuthentication},
      {"empty", {}, "correct horse", ErrCiphertextShort},
      {"shorter than the nonce", Bytes(good.begin(), good.begin() + 11), "correct horse",
       ErrCiphertextShort},
      {"nonce but no whole tag", Bytes(good.begin(), good.begin() + 27), "correct horse",
       ErrCiphertextShort},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.data, c.passphrase);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(cust_error::Is(r.error(), c.err)) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace util
