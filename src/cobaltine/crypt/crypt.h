// Sealing of document files with AES in GCM mode: nonce(12) | ciphertext |
// tag(16), no additional data. The key's bytes are the AES key, so 16, 24 or
// 32 bytes select AES-128, -192 or -256.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Seals under a fresh nonce from the system's cryptographic source.
cust_error::Result<cross_def::Bytes> EncryptAES(std::string_view key,
                                                std::span<const uint8_t> plain);

// The same with a given nonce; only for fixed test vectors, since a nonce
// used twice under one key gives the key stream away.
cust_error::Result<cross_def::Bytes> EncryptAESWithNonce(std::string_view key,
                                                         std::span<const uint8_t, kNonceSize> nonce,
                                                         std::span<const uint8_t> plain);

// Opens sealed bytes. A wrong key, altered bytes and input too short to hold
// a nonce and a tag all fail with util::ErrAuthentication; no plaintext is
// returned unless the tag checks.
cust_error::Result<cross_def::Bytes> DecryptAES(std::string_view key,
                                                std::span<const uint8_t> sealed);

}  // namespace cobaltine
