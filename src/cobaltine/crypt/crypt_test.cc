/*
 * Checks the sealing code from four sides: exact bytes under a fixed nonce, round trips under
 * random nonces, refusal of damaged input, and the key size check. The fixed vectors pin the file
 * layout and the cipher, which a round trip alone could not do, since a change made equally to
 * both directions would still pass it.
 */
#include "cobaltine/crypt/crypt.h"

#include <gtest/gtest.h>

#include <array>

#include "cobaltine/test_util.h"
#include "foundation/util/crypto.h"

namespace cobaltine {
namespace {

using cobaltine_test::FromHex;
using cobaltine_test::Hex;
using cobaltine_test::kUdlKey;

// Counts up from 0 so that the nonce is easy to spot as the first 12 bytes of each expected
// result.
constexpr std::array<uint8_t, kNonceSize> kNonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Vectors computed with an independent AES-GCM implementation.
TEST(CryptTest, FixedNonceGivesKnownBytes) {
  struct Case {
    const char* key;
    const char* plain_hex;
    const char* sealed_hex;
  } cases[] = {
      {"0123456789abcdef", "68656c6c6f",
       "000102030405060708090a0b955aa87171dbd5e6c66b954c2304d2c86154a36c9e"},
      {kUdlKey,
       "86a561646d696ec3a667726f75707391a161a468617368a6633066666565a26964d200000007a56c6576656c"
       "cc03a56c6f67696ea26f70",
       "000102030405060708090a0bab40da18b471bc6f0ebb03d104bfa2954769a7ef5dcf1c2d43ecddd2dd400eed"
       "d979361e49b2b27cf453de3016af6656438cf49faadfe5db010ec298a26fd2a16c9617069e8d80"},
  };
  for (const Case& tc : cases) {
    auto sealed = EncryptAESWithNonce(tc.key, kNonce, FromHex(tc.plain_hex));
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_EQ(Hex(*sealed), tc.sealed_hex);
    // Opening uses the sealed bytes alone, which shows that the nonce is taken from them.
    auto plain = DecryptAES(tc.key, *sealed);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(Hex(*plain), tc.plain_hex);
  }
}

TEST(CryptTest, RoundTripWithFreshNonces) {
  const cross_def::Bytes plain = FromHex("00ff10");
  auto a = EncryptAES(kUdlKey, plain);
  auto b = EncryptAES(kUdlKey, plain);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), kNonceSize + plain.size() + kTagSize);
  // Sealing the same plaintext twice must give different nonces; a chance collision of 96 random
  // bits is negligible.
  EXPECT_NE(cross_def::Bytes(a->begin(), a->begin() + kNonceSize),
            cross_def::Bytes(b->begin(), b->begin() + kNonceSize));
  for (const auto* sealed : {&*a, &*b}) {
    auto opened = DecryptAES(kUdlKey, *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plain);
  }
  // An empty plaintext is valid: the result is just nonce and tag, 28 bytes, the shortest input
  // that DecryptAES goes on to check.
  auto empty = EncryptAES(kUdlKey, {});
  ASSERT_TRUE(empty.ok());
  auto opened = DecryptAES(kUdlKey, *empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(CryptTest, DamagedInputFailsAuthentication) {
  auto sealed = EncryptAES(kUdlKey, FromHex("0102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(sealed.ok());
  cross_def::Bytes flipped_body = *sealed;
  // Index 15 is the fourth ciphertext byte; the 15-byte plaintext puts the ciphertext at indexes
  // 12 to 26.
  flipped_body[kNonceSize + 3] ^= 0x01;
  cross_def::Bytes flipped_tag = *sealed;
  flipped_tag.back() ^= 0x80;
  cross_def::Bytes flipped_nonce = *sealed;
  // The nonce is not encrypted, but the tag depends on it, so changing one bit must fail as well.
  flipped_nonce[0] ^= 0x01;
  struct Case {
    const char* name;
    std::string key;
    cross_def::Bytes data;
  } cases[] = {
      {"empty", kUdlKey, {}},
      {"shorter than the nonce", kUdlKey, cross_def::Bytes(5, 1)},
      {"nonce but no tag", kUdlKey, cross_def::Bytes(20, 1)},
      {"other key", "fedcba9876543210fedcba9876543210", *sealed},
      {"flipped ciphertext", kUdlKey, flipped_body},
      {"flipped tag", kUdlKey, flipped_tag},
      {"flipped nonce", kUdlKey, flipped_nonce},
  };
  // The short inputs fail the length check (20 bytes is still under 28), the others the tag check;
  // callers get the same error for both.
  for (const Case& tc : cases) {
    auto r = DecryptAES(tc.key, tc.data);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_TRUE(cust_error::Is(r.error(), util::ErrAuthentication)) << tc.name;
  }
}

TEST(CryptTest, KeySizeIsChecked) {
  // These keys have 0, 5 and 17 bytes, the last one byte over a valid size.
  for (const char* key : {"", "short", "0123456789abcdef0"}) {
    auto sealed = EncryptAES(key, FromHex("01"));
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().Text(),
              "crypto/aes: invalid key size " + std::to_string(std::string(key).size()));
    // 40 bytes is long enough for a nonce and a tag, so the length of the data cannot be what
    // fails here.
    EXPECT_FALSE(DecryptAES(key, cross_def::Bytes(40, 0)).ok());
  }
  EXPECT_TRUE(EncryptAES("0123456789abcdef01234567", FromHex("01")).ok());  // AES-192
}

}  // namespace
}  // namespace cobaltine
