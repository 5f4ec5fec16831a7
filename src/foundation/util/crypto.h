// MD5 digests and the opening of legacy files sealed with AES-256-GCM.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace util {

// Data too short to hold the nonce and the tag.
extern const cust_error::ErrorEntry ErrCiphertextShort;
// The tag does not check: wrong passphrase or altered data.
extern const cust_error::ErrorEntry ErrAuthentication;

// Lower-case hex MD5 of the text's bytes (32 characters).
std::string CreateHash(std::string_view text);

// Opens nonce(12) | ciphertext | tag(16) with AES-256-GCM, no additional data.
// The key is the 32 ASCII characters of CreateHash(passphrase), taken as
// bytes. Nothing of the plaintext is returned unless the tag checks.
cust_error::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> data,
                                                 std::string_view passphrase);

}  // namespace util
