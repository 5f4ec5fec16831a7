/*
 * Makes identifiers and hex text from two separate sources. GenSUid scales a draw from a
 * mutex-guarded Mersenne Twister, while GenSecretUid and RandomHex take their bytes from
 * CryptoRandomBytes, which asks OpenSSL first and getrandom second. Both identifier makers end in
 * FormatUid, so their text form is the same.
 */
#include "foundation/util/uid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

#include "foundation/util/big_endian.h"

namespace util {

namespace {

constexpr uint32_t kUidRange = 100000000;

struct SharedGenerator {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count())};
};

SharedGenerator& Shared() {
  static auto* g = new SharedGenerator();  // immortal: callers may outlive main
  return *g;
}

bool GetRandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal can interrupt the call before it delivers bytes; that is no failure, so it is
      // repeated.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string FormatUid(std::string_view prefix, uint32_t number) {
  std::string s(prefix);
  s += std::to_string(number);
  return s;
}

std::string GenSUid(std::string_view prefix) {
  double r;
  {
    SharedGenerator& g = Shared();
    std::lock_guard<std::mutex> lock(g.mu);
    do {
      // 53 random bits give a double in [0, 1) exactly.
      r = static_cast<double>(g.gen() >> 11) * 0x1.0p-53;
    } while (r >= 1.0);
  }
  // The cast truncates: 0.5 gives 50000000, and r below 1 keeps the number at 99999999 or less.
  return FormatUid(prefix, static_cast<uint32_t>(r * kUidRange));
}

void CryptoRandomBytes(std::span<uint8_t> out) {
  constexpr size_t kChunk = 1 << 20;  // RAND_bytes takes an int count
  bool ok = true;
  for (size_t i = 0; ok && i < out.size(); i += kChunk) {
    const size_t n = std::min(kChunk, out.size() - i);
    ok = RAND_bytes(out.data() + i, static_cast<int>(n)) == 1;
  }
  // The fallback fills the whole span again, including chunks that RAND_bytes had already written.
  if (ok || GetRandomFill(out)) return;
  std::fputs("fatal: no cryptographic random source\n", stderr);
  std::abort();
}

std::optional<uint32_t> SecretUidFromDraw(uint32_t draw) {
  // Largest multiple of the range that fits in 32 bits: draws at or above it
  // would favour the low numbers.
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kUidRange * kUidRange;
  // 2^32 holds the range 42 times, so the limit is 4200000000 and about 2.2% of draws are
  // rejected.
  if (draw >= kLimit) return std::nullopt;
  return draw % kUidRange;
}

std::string GenSecretUid(std::string_view prefix) {
  for (;;) {
    uint8_t b[4];
    CryptoRandomBytes(b);
    if (std::optional<uint32_t> n = SecretUidFromDraw(GetU32(b))) return FormatUid(prefix, *n);
  }
}

std::string RandomHex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Rounded up for odd counts: 31 digits take 16 bytes, and the low half of the last one stays
  // unused.
  std::string bytes((digits + 1) / 2, '\0');
  CryptoRandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  std::string s;
  s.reserve(digits);
  for (size_t i = 0; i < digits; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i / 2]);
    // Even positions take the high half of a byte and odd ones the low half, so 0x3A becomes "3a".
    s += kHex[i % 2 == 0 ? b >> 4 : b & 0xF];
  }
  return s;
}

}  // namespace util
