/*
 * Decides when each host's login attempts may be checked, and derives decoy salts. Attempt queues
 * a ticket, Next turns the ticket's state into a step for the caller, and End records the outcome;
 * all three rely on Advance to move the turn along. Failure counts live in keys_ and tickets in
 * lines_, both under one mutex. Whenever that mutex is free, the front ticket of a line holds the
 * turn, so code that removes a holder must run Advance before unlocking. Wake functions are
 * collected under the lock and run after its release.
 */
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

// The host has no '\n', so the first one after the prefix ends it, whatever the login contains.
// Lower-casing makes "Admin" and "admin" share one count.
std::string PairKey(std::string_view host, std::string_view login) {
  std::string key = "p\n" + std::string(host);
  key += '\n';
  key += LowerLogin(login);
  return key;
}

}  // namespace

// One attempt as the guard sees it; every field but the first five is
// guarded by the guard's lock.
struct LoginGuardT::TicketT {
  // Only kInLine and kTurn tickets are in a line. A ticket goes from kInLine to kTurn or kRefused,
  // and from kTurn to kDone, or to kExpired when its hold runs out.
  enum State { kInLine, kTurn, kExpired, kRefused, kDone };

  std::string host;  // its line
  std::string host_key;
  std::string pair_key;
  Clock::time_point came;
  WakeFn wake;
  State state = kInLine;
  Clock::time_point check_at;    // kTurn
  Clock::time_point hold_until;  // kTurn
};

namespace {

// Rounds up so that a caller who sleeps the returned time does not come back early: 0.3 ms left
// gives 1 ms, where truncation would give 0. A moment already past gives 0.
std::chrono::milliseconds NotBelowZero(LoginGuardT::Clock::duration d) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(d));
}

}  // namespace

LoginGuardT::LoginGuardT(OptionsT options) : options_(std::move(options)) {}

LoginGuardT::Clock::time_point LoginGuardT::Now() const {
  return options_.now ? options_.now() : Clock::now();
}

// With the defaults, 3 failures give 250 ms, 4 give 500 and 7 give 4000. The loop stops once the
// cap is reached, so a huge count neither overflows the delay nor costs more steps.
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
    // Only the count is reset here; CountFailure sets `last` right afterwards.
    if (now - it->second.last >= options_.forget_after) it->second.failures = 0;
    return it->second;
  }
  // Room for the two keys of one attempt whatever the bound.
  const size_t bound = std::max<size_t>(options_.max_keys, 2);
  if (keys_.size() >= bound) {
    // `keep` is spared even when it has expired, because CountFailure may already hold a reference
    // to its entry.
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

int LoginGuardT::FailuresOf(const std::string& key, Clock::time_point now) const {
  auto it = keys_.find(key);
  if (it == keys_.end() || now - it->second.last >= options_.forget_after) return 0;
  return it->second.failures;
}

LoginGuardT::Clock::time_point LoginGuardT::FreeAt(const std::string& key,
                                                   Clock::time_point now) const {
  const int failures = FailuresOf(key, now);
  if (failures == 0) return now;
  // A nonzero count proves the key is present, so at() cannot throw.
  return std::max(now, keys_.at(key).last + DelayOf(failures));
}

void LoginGuardT::CountFailure(const std::string& host, const std::string& pair,
                               Clock::time_point at) {
  // References into the table stay valid while it grows; Touch never drops
  // the key it is told to keep.
  EntryT& h = Touch(host, at, pair);
  EntryT& p = Touch(pair, at, host);
  for (EntryT* e : {&h, &p}) {
    ++e->failures;
    // Refused can set `last` in the future. A failure reported before that moment must not pull it
    // back and shorten the wait.
    e->last = std::max(e->last, at);
  }
}

void LoginGuardT::Advance(const std::string& host, Clock::time_point now, const TicketT* self,
                          Wakes* wakes) {
  auto line = lines_.find(host);
  if (line == lines_.end()) return;
  while (!line->second.empty()) {
    // A copy of the pointer, so the ticket survives pop_front for the rest of this pass.
    const std::shared_ptr<TicketT> t = line->second.front();
    if (t->state == TicketT::kTurn) {
      if (now < t->hold_until) break;
      // Never reported: counted as failed, so silence buys no free check.
      CountFailure(t->host_key, t->pair_key, now);
      t->state = TicketT::kExpired;
      line->second.pop_front();
      continue;
    }
    const Clock::time_point at =
        std::max({now, FreeAt(t->host_key, now), FreeAt(t->pair_key, now)});
    // Measured from arrival, not from now. With eight failures, the last at 7750 ms, a ticket that
    // came at 0 could be checked at 11750 ms and is refused; the loop then tries the one behind
    // it.
    if (at - t->came >= options_.max_wait) {
      t->state = TicketT::kRefused;
      line->second.pop_front();
    } else {
      t->state = TicketT::kTurn;
      t->check_at = at;
      // The hold starts at the check time, so the back-off does not eat into it: a check due at
      // 250 ms holds the turn until 5250 ms.
      t->hold_until = at + options_.hold;
    }
    if (t.get() != self && t->wake) wakes->push_back(t->wake);
    if (t->state == TicketT::kTurn) break;
  }
  if (line->second.empty()) lines_.erase(line);
}

void LoginGuardT::Leave(TicketT& t) {
  auto line = lines_.find(t.host);
  if (line == lines_.end()) return;
  std::erase_if(line->second, [&](const auto& p) { return p.get() == &t; });
  if (line->second.empty()) lines_.erase(line);
}

// Counts from arrival: a ticket refused on arrival is answered after 4000 ms, one refused 10 s
// later at once.
LoginGuardT::StepT LoginGuardT::Refusal(const TicketT& t, Clock::time_point now) const {
  return {StepT::kRefuse, NotBelowZero(t.came + options_.max_delay - now)};
}

LoginGuardT::AttemptT LoginGuardT::Attempt(std::string_view address, std::string_view login,
                                           WakeFn wake) {
  auto t = std::make_shared<TicketT>();
  t->host = HostOf(address);
  t->host_key = HostKey(t->host);
  t->pair_key = PairKey(t->host, login);
  t->wake = std::move(wake);
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    // Read under the lock, so arrival times follow the order of the line.
    t->came = Now();
    LineT& line = lines_[t->host];
    // The minimum of 1 lets a new, empty line accept its first ticket, so the refusing branch
    // cannot leave an empty line in the map.
    if (line.size() >= std::max<size_t>(options_.max_in_line, 1)) {
      t->state = TicketT::kRefused;
    } else {
      line.push_back(t);
      // Advance may refuse this very ticket and erase the line, so `line` must not be used after
      // this call.
      Advance(t->host, t->came, t.get(), &wakes);
    }
  }
  // Run without the lock because a wake function may call back into the guard, and mu_ is not
  // recursive.
  for (const WakeFn& w : wakes) w();
  return AttemptT(this, std::move(t));
}

LoginGuardT::StepT LoginGuardT::Next(TicketT& t) {
  Wakes wakes;
  StepT step;
  {
    std::lock_guard lock(mu_);
    const auto now = Now();
    // A holder asking again after its own hold is expired here and gets a refusal. Before that,
    // repeated calls keep check_at fixed and merely return a shrinking wait.
    if (t.state == TicketT::kInLine || t.state == TicketT::kTurn) Advance(t.host, now, &t, &wakes);
    if (t.state == TicketT::kTurn) {
      step = {StepT::kCheck, NotBelowZero(t.check_at - now)};
    } else if (t.state != TicketT::kInLine) {
      step = Refusal(t, now);
    } else if (now - t.came >= options_.max_wait) {
      Leave(t);
      t.state = TicketT::kRefused;
      step = Refusal(t, now);
    } else {
      // Woken when the holder reports; else its hold or our own bound ends the wait.
      const TicketT& holder = *lines_.at(t.host).front();
      // Advance has just run and this ticket is still in line, so the front is another ticket that
      // holds the turn. Behind a hold ending in 5 s a newcomer waits 5000 ms; behind one ending in
      // 30 s, its own 10000 ms bound.
      step = {StepT::kWait,
              NotBelowZero(std::min(t.came + options_.max_wait, holder.hold_until) - now)};
    }
  }
  for (const WakeFn& w : wakes) w();
  return step;
}

void LoginGuardT::End(TicketT& t, bool ok) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    const auto now = Now();
    switch (t.state) {
      case TicketT::kTurn:
        if (ok) {
          keys_.erase(t.pair_key);
        } else {
          CountFailure(t.host_key, t.pair_key, now);
        }
        // The order matters: the outcome is recorded and the ticket removed first, so Advance sees
        // the next ticket at the front and computes its check time from the new counts.
        Leave(t);
        t.state = TicketT::kDone;
        Advance(t.host, now, &t, &wakes);
        break;
      case TicketT::kExpired:
        // Reported after its hold: a success takes back the failure counted then.
        if (ok) {
          keys_.erase(t.pair_key);
          // The host entry may have been dropped or reset since the hold ended, hence both tests.
          // A late failure changes nothing, as it was counted on expiry.
          if (auto h = keys_.find(t.host_key); h != keys_.end() && h->second.failures > 0) {
            --h->second.failures;
          }
        }
        t.state = TicketT::kDone;
        break;
      case TicketT::kInLine:
        // A ticket still in line is not at the front, so removing it passes no turn on.
        Leave(t);
        t.state = TicketT::kDone;
        break;
      default:
        t.state = TicketT::kDone;
        break;
    }
  }
  for (const WakeFn& w : wakes) w();
}

std::chrono::milliseconds LoginGuardT::Refused(std::string_view address, std::string_view login) {
  const std::string host = HostOf(address);
  const std::string host_key = HostKey(host);
  const std::string pair_key = PairKey(host, login);
  std::lock_guard lock(mu_);
  const auto now = Now();
  const Clock::time_point at = std::max({now, FreeAt(host_key, now), FreeAt(pair_key, now)});
  if (at - now >= options_.max_wait) return options_.max_delay;
  // Counted at the time of the answer, not now, so calls made together queue up behind each other:
  // the fourth is due at 250 ms, the fifth 500 ms after that, at 750.
  CountFailure(host_key, pair_key, at);
  return NotBelowZero(at - now);
}

LoginGuardT::FailuresT LoginGuardT::Failures(std::string_view address,
                                             std::string_view login) const {
  const std::string host = HostOf(address);
  std::lock_guard lock(mu_);
  const auto now = Now();
  return {FailuresOf(HostKey(host), now), FailuresOf(PairKey(host, login), now)};
}

size_t LoginGuardT::InLine(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto line = lines_.find(HostOf(address));
  return line == lines_.end() ? 0 : line->second.size();
}

size_t LoginGuardT::KeyCount() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

LoginGuardT::AttemptT::AttemptT(LoginGuardT* guard, std::shared_ptr<TicketT> ticket)
    : guard_(guard), ticket_(std::move(ticket)) {}

LoginGuardT::AttemptT::AttemptT(AttemptT&& other) noexcept
    : guard_(other.guard_), ticket_(std::move(other.ticket_)) {}

LoginGuardT::AttemptT& LoginGuardT::AttemptT::operator=(AttemptT&& other) noexcept {
  if (this != &other) {
    // The attempt held until now ends first, and counts as failed if it had the turn.
    End(false);
    guard_ = other.guard_;
    ticket_ = std::move(other.ticket_);
  }
  return *this;
}

LoginGuardT::AttemptT::~AttemptT() { End(false); }

LoginGuardT::StepT LoginGuardT::AttemptT::Next() {
  if (!ticket_) return {StepT::kRefuse, std::chrono::milliseconds(0)};
  return guard_->Next(*ticket_);
}

void LoginGuardT::AttemptT::Succeeded() { End(true); }

void LoginGuardT::AttemptT::Failed() { End(false); }

void LoginGuardT::AttemptT::End(bool ok) {
  if (!ticket_) return;
  guard_->End(*ticket_, ok);
  // Dropping the ticket makes a second end a no-op, so the destructor adds no failure after
  // Succeeded.
  ticket_.reset();
}

LoginGuardT& LoginGuard() {
  // Never deleted, so attempts that end during process exit still find a live guard.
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
  // Packs the first eight MAC bytes, highest first. The remainder keeps the last eight decimal
  // digits, so 1234567890123 would give 67890123, which fits 32 bits.
  for (int i = 0; i < 8; ++i) n = (n << 8) | mac[i];
  // 2^64 mod 10^8 is far below 2^64: the bias is below 10^-11.
  return LoginsT::SaltFromNumber(static_cast<uint32_t>(n % 100000000u));
}

std::string DecoySalt(std::string_view login) {
  // Initialized once, even when several threads make the first call together.
  static const std::string* secret = [] {
    std::array<uint8_t, 32> bytes{};
    util::CryptoRandomBytes(bytes);
    return new std::string(bytes.begin(), bytes.end());
  }();
  return DecoySaltWith(*secret, login);
}

}  // namespace server
