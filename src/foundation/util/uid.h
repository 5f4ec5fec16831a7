// Short identifiers: a prefix followed by the decimal digits (no leading
// zeros) of a number below 100000000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util {

// Identifiers that only label things (base uids, group ids, connection
// records). Drawn from one clock-seeded generator shared under a lock, so they
// are predictable and may repeat: callers that need uniqueness compare with
// what exists.
std::string GenSUid(std::string_view prefix);

// The same text form for identifiers that act as secrets (session keys and
// uids, salts): the number is drawn uniformly from the operating system's
// cryptographic source. Uniqueness is still the caller's check.
std::string GenSecretUid(std::string_view prefix);

// `digits` random lower-case hex digits from the cryptographic source (login
// keys).
std::string RandomHex(size_t digits);

// Fills `out` from the cryptographic source. A source that cannot deliver
// ends the process: handing out a guessable secret would be worse.
void CryptoRandomBytes(std::span<uint8_t> out);

// Maps one 32-bit draw onto 0..99999999 without bias; empty means draw again.
std::optional<uint32_t> SecretUidFromDraw(uint32_t draw);

// The text form shared by both identifier kinds (`number` below 100000000).
std::string FormatUid(std::string_view prefix, uint32_t number);

}  // namespace util
