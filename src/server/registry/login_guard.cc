#include "server/registry/login_guard.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "foundation/util/uid.h"
#include "server/registry/address.h"
#include "server/registry/users.h"

namespace server {

namespace {

// Host keys and pair keys cannot collide: a host never holds '\n'.
std::string HostKey(std::string_view host) { return "h\n" + std::string(host); }

std::string PairKey(std::string_view host, std::string_view login) {
  std::string key = "p\n" + std::string(host);
  key += '\n';
  key += LowerLogin(login);
  return key;
}

}  // namespace

LoginGuardT::LoginGuardT(OptionsT options) : options_(std::move(options)) {}

LoginGuardT::Clock::time_point LoginGuardT::Now() const {
  return options_.now ? options_.now() : Clock::now();
}

std::chrono::milliseconds LoginGuardT::DelayOf(int failures) const {
  if (failures <= options_.free_failures) return std::chrono::milliseconds(0);
  auto d = options_.first_delay;
  for (int i = options_.free_failures + 1; i < failures && d < options_.max_delay; ++i) d *= 2;
  return std::min(d, options_.max_delay);
}

LoginGuardT::EntryT& LoginGuardT::Touch(const std::string& key, Clock::time_point now,
                                        const std::string& keep) {
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    if (now - it->second.last >= options_.forget_after) it->second.failures = 0;
    return it->second;
  }
  // Room for the two keys of one attempt whatever the bound.
  const size_t bound = std::max<size_t>(options_.max_keys, 2);
  if (keys_.size() >= bound) {
    std::erase_if(keys_, [&](const auto& kv) {
      return kv.first != keep && now - kv.second.last >= options_.forget_after;
    });
  }
  if (keys_.size() >= bound) {
    // Still full within the minute: the key quiet the longest goes.
    auto oldest = keys_.end();
    for (auto i = keys_.begin(); i != keys_.end(); ++i) {
      if (i->first != keep && (oldest == keys_.end() || i->second.last < oldest->second.last)) {
        oldest = i;
      }
    }
    if (oldest != keys_.end()) keys_.erase(oldest);
  }
  return keys_[key];
}

LoginGuardT::AttemptT LoginGuardT::Attempt(std::string_view address, std::string_view login) {
  const std::string host = HostKey(HostOf(address));
  const std::string pair = PairKey(HostOf(address), login);
  const auto now = Now();
  std::lock_guard lock(mu_);
  // References into the table stay valid while it grows; Touch never drops
  // the key it is told to keep.
  EntryT& h = Touch(host, now, pair);
  EntryT& p = Touch(pair, now, host);
  // The attempt is checked once both keys are free again.
  Clock::time_point at = now;
  for (const EntryT* e : {&h, &p}) {
    if (e->failures > 0) at = std::max(at, e->last + DelayOf(e->failures));
  }
  if (at - now > options_.max_wait) return {false, options_.max_delay};
  for (EntryT* e : {&h, &p}) {
    ++e->failures;
    e->last = at;
  }
  return {true, std::chrono::ceil<std::chrono::milliseconds>(at - now)};
}

void LoginGuardT::Succeeded(std::string_view address, std::string_view login) {
  const std::string host = HostOf(address);
  std::lock_guard lock(mu_);
  keys_.erase(PairKey(host, login));
  if (auto it = keys_.find(HostKey(host)); it != keys_.end() && it->second.failures > 0) {
    --it->second.failures;
  }
}

size_t LoginGuardT::KeyCount() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

LoginGuardT& LoginGuard() {
  static LoginGuardT* guard = new LoginGuardT();
  return *guard;
}

std::string DecoySaltWith(std::string_view secret, std::string_view login) {
  const std::string lower = LowerLogin(login);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), mac.data(), &len);
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | mac[i];
  // 2^64 mod 10^8 is far below 2^64: the bias is below 10^-11.
  return LoginsT::SaltFromNumber(static_cast<uint32_t>(n % 100000000u));
}

std::string DecoySalt(std::string_view login) {
  static const std::string* secret = [] {
    std::array<uint8_t, 32> bytes{};
    util::CryptoRandomBytes(bytes);
    return new std::string(bytes.begin(), bytes.end());
  }();
  return DecoySaltWith(*secret, login);
}

}  // namespace server
