/*
 * Moves session uids between a live set and a dropped map, both under one mutex. A connection's
 * uid starts as live, goes to the map with its state when stored, and then either returns to live
 * or leaves by expiry, eviction, user removal or the stop. Sessions that leave for good are moved
 * out under the lock and their bases released after it. The sweeper thread has its own mutex and
 * condition variable, so its waiting does not hold up session calls.
 */
#include "server/tcp/transport/sessions.h"

#include <malloc.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/logger/logger.h"
#include "foundation/util/uid.h"

namespace server::tcp {

namespace {

int64_t WholeSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A cap of 0 becomes 1; otherwise Store would look for the oldest entry of an empty map and
// dereference its end.
SessionsT::SessionsT(BaseHoldsT& dbs, NowFn now, size_t max_dropped)
    : dbs_(dbs),
      now_(now ? std::move(now) : NowFn([] { return std::chrono::system_clock::now(); })),
      max_dropped_(std::max<size_t>(max_dropped, 1)) {}

SessionsT::~SessionsT() { StopSweeper(); }

std::string SessionsT::Register() {
  std::lock_guard lock(mu_);
  for (;;) {
    std::string uid = util::GenSecretUid("q");
    if (live_.count(uid) != 0 || dropped_.count(uid) != 0) continue;
    live_.insert(uid);
    return uid;
  }
}

// Live is checked first, so a uid still in use is kBusy from any address. Results other than kOk
// change nothing: after kWrongAddress the right address can still resume.
SessionsT::Resume SessionsT::TakeBack(std::string_view uid, std::string_view ip, SessionT* out) {
  std::lock_guard lock(mu_);
  if (live_.count(uid) != 0) return Resume::kBusy;
  auto it = dropped_.find(uid);
  if (it == dropped_.end()) return Resume::kUnknown;
  if (it->second.Ip != ip) return Resume::kWrongAddress;
  *out = std::move(it->second);
  dropped_.erase(it);
  live_.insert(std::string(uid));
  return Resume::kOk;
}

void SessionsT::Store(const std::string& uid, SessionT s) {
  s.DropTime = now_();
  SessionT evicted;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    live_.erase(uid);
    if (dropped_.size() >= max_dropped_ && dropped_.count(uid) == 0) {
      auto oldest = std::min_element(dropped_.begin(), dropped_.end(), [](const auto& a,
                                                                         const auto& b) {
        // Equal drop times fall back on Order: with a cap of 2 and three stores at one clock
        // reading, the third evicts number 1.
        return std::tie(a.second.DropTime, a.second.Order) <
               std::tie(b.second.DropTime, b.second.Order);
      });
      evicted = std::move(oldest->second);
      dropped_.erase(oldest);
      full = true;
    }
    s.Order = ++stores_;
    dropped_[uid] = std::move(s);
  }
  if (full) {
    logger::ErrorLogger.Println("tcp: resumable sessions at their most (" +
                                    std::to_string(max_dropped_) + "): the oldest, of",
                                evicted.User != nullptr ? evicted.User->Login : "", "is dropped");
    Release(evicted.Dbs);
  }
}

void SessionsT::Forget(const std::string& uid) {
  std::lock_guard lock(mu_);
  live_.erase(uid);
}

void SessionsT::Release(std::map<int64_t, DbPair>& dbs) {
  std::set<int64_t> keys;
  // Ids may share a base: ids 1 and 2 on key 7 give one Disconnect(7). A failure is logged and the
  // remaining keys still follow.
  for (const auto& [id, pair] : dbs) {
    (void)id;
    keys.insert(pair.key);
  }
  dbs.clear();
  for (int64_t key : keys) {
    if (cust_error::Error e = dbs_.Disconnect(key)) {
      logger::ErrorLogger.Println("session expiry:", e.Text());
    }
  }
}

void SessionsT::Sweep() {
  std::vector<SessionT> expired;
  {
    std::lock_guard lock(mu_);
    const int64_t now = WholeSeconds(now_());
    for (auto it = dropped_.begin(); it != dropped_.end();) {
      // Fractions are cut on both sides: a drop at 100.9 s has its limit at 110 and expires from
      // 111.0. Until a sweep removes it, TakeBack still accepts it.
      if (WholeSeconds(it->second.DropTime + kSessionTimeOut) < now) {
        expired.push_back(std::move(it->second));
        it = dropped_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (SessionT& s : expired) Release(s.Dbs);
  // Thousands of sessions that came and went leave their memory free but
  // kept by the allocator; hand it back to the system.
  if (expired.size() >= 64) ::malloc_trim(0);
}

void SessionsT::DropAll() {
  std::map<std::string, SessionT, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(dropped_);
  }
  for (auto& [uid, s] : all) {
    (void)uid;
    Release(s.Dbs);
  }
}

void SessionsT::DropUser(std::string_view login) {
  std::vector<SessionT> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = dropped_.begin(); it != dropped_.end();) {
      if (it->second.User != nullptr && it->second.User->Login == login) {
        gone.push_back(std::move(it->second));
        it = dropped_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (SessionT& s : gone) Release(s.Dbs);
}

void SessionsT::StartSweeper() {
  std::lock_guard lock(sweeper_mu_);
  if (sweeper_.joinable()) return;
  sweeper_stop_ = false;
  sweeper_ = std::thread([this] {
    std::unique_lock lk(sweeper_mu_);
    while (!sweeper_stop_) {
      // The sweep runs unlocked so a stop can set the flag meanwhile; wait_for tests the flag
      // before sleeping, so that stop is not missed.
      lk.unlock();
      Sweep();
      lk.lock();
      sweeper_cv_.wait_for(lk, kSessionTimeOut, [this] { return sweeper_stop_; });
    }
  });
}

void SessionsT::StopSweeper() {
  std::thread t;
  {
    std::lock_guard lock(sweeper_mu_);
    sweeper_stop_ = true;
    // Joined outside the lock, because the sweeper needs this mutex to see the flag and finish.
    t = std::move(sweeper_);
  }
  sweeper_cv_.notify_all();
  if (t.joinable()) t.join();
}

bool SessionsT::IsLive(std::string_view uid) {
  std::lock_guard lock(mu_);
  return live_.count(uid) != 0;
}

bool SessionsT::IsDropped(std::string_view uid) {
  std::lock_guard lock(mu_);
  return dropped_.count(uid) != 0;
}

size_t SessionsT::DroppedCount() {
  std::lock_guard lock(mu_);
  return dropped_.size();
}

}  // namespace server::tcp
