/*
 * Fills a record of server figures from the list of bases, two atomic connection counters and
 * malloc's statistics, and renders it as JSON. A request locks the shared record, counts the bases
 * anew, loads the counters and hands out a copy, so that encoding runs on the copy and needs no
 * lock.
 */
#include "core/bases/state_info.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "core/bases/bases.h"
#include "core/engine/sorvik.h"
#include "foundation/text/byte_size.h"

namespace core {

std::atomic<int64_t> TcpConnections{0};
std::atomic<int64_t> WebApiConnections{0};

uint64_t ProcessAllocatedBytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  // Large blocks that malloc maps directly are counted in hblkhd and not in uordblks, so the sum
  // needs both.
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

// Takes no lock itself, and leaves out the mutex, which cannot be copied. A new figure must be
// added here too, or replies carry its default.
void StateInfoT::CopyFigures(const StateInfoT& o) {
  seams_ = o.seams_;
  CacheMemSize = o.CacheMemSize;
  IndexMemSize = o.IndexMemSize;
  TotalBaseMemUsage = o.TotalBaseMemUsage;
  TotalBaseMemBytesUsage = o.TotalBaseMemBytesUsage;
  CountOpenedBases = o.CountOpenedBases;
  ConnectionsToBases = o.ConnectionsToBases;
  TcpConnectionsCount = o.TcpConnectionsCount;
  WebApiConnections = o.WebApiConnections;
}

std::pair<StateInfoT, cust_error::Error> StateInfoT::GetServerInfo() {
  std::lock_guard lk(mu_);
  BasesT* bases = seams_.bases != nullptr ? seams_.bases : Bases;
  CountOpenedBases = 0;
  ConnectionsToBases = 0;
  if (bases != nullptr) {
    for (const BasesT::BasePtr& b : bases->GetList()) {
      std::shared_ptr<Sorvik> db = b->Db();
      // A base left open after a command is held by no one: not counted.
      if (db == nullptr || db->IsClose() || b->Lingering()) continue;
      ConnectionsToBases += b->GetConnectionsCount();
      ++CountOpenedBases;
    }
  }
  TcpConnectionsCount = core::TcpConnections.load();
  // The qualifier picks the global counter: inside the class the bare name is the field.
  WebApiConnections = core::WebApiConnections.load();
  TotalBaseMemBytesUsage = seams_.allocated ? seams_.allocated() : ProcessAllocatedBytes();
  TotalBaseMemUsage = util::LenReadable(TotalBaseMemBytesUsage, 2);
  // The copy is made before lk is released, so it holds one fill.
  return {StateInfoT(*this), {}};
}

std::string StateInfoT::ToJson() const {
  // The ordered form keeps the keys as inserted; plain json would sort them.
  nlohmann::ordered_json j;
  j["CacheMemSize"] = CacheMemSize;
  j["IndexMemSize"] = IndexMemSize;
  j["TotalBaseMemUsage"] = TotalBaseMemUsage;
  j["TotalBaseMemBytesUsage"] = TotalBaseMemBytesUsage;
  j["CountOpenedBases"] = CountOpenedBases;
  j["ConnectionsToBases"] = ConnectionsToBases;
  j["TcpConnectionsCount"] = TcpConnectionsCount;
  j["WebApiConnections"] = WebApiConnections;
  return j.dump();
}

StateInfoT& StateInfo() {
  static StateInfoT* s = new StateInfoT;
  return *s;
}

}  // namespace core
