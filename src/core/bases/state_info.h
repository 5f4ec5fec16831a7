// Figures of the server about itself for the web interface's server
// information: open bases and their connections, live client connections of
// both protocols, and the memory the process has allocated.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/cust_error/error.h"

namespace core {

class BasesT;

// Live connections of the binary protocol: its connection handling adds 1
// when it takes up a connection and subtracts 1 when that connection ends.
extern std::atomic<int64_t> TcpConnections;
// WebSocket connections being served: the handler of the path "ws" adds 1 on
// entry (before the upgrade) and subtracts 1 on every way out.
extern std::atomic<int64_t> WebApiConnections;

// Bytes the process has allocated and not yet freed (mallinfo2: uordblks +
// hblkhd).
uint64_t ProcessAllocatedBytes();

// The reply record, and the process-wide record that fills it on request.
// Its JSON form has the field names as keys, in this order.
//
// Web sessions call GetServerInfo on their own tasks at any time: each call
// fills the record under the record's lock and hands out a copy, so two calls
// neither mix their sums nor change a record a reply is still encoded from.
class StateInfoT {
 public:
  struct Seams {
    BasesT* bases = nullptr;              // null: the process-wide Bases at each call
    std::function<uint64_t()> allocated;  // empty: ProcessAllocatedBytes
  };

  StateInfoT() = default;
  explicit StateInfoT(Seams seams) : seams_(std::move(seams)) {}
  // Copies the figures (and the seams); the lock is the record's own.
  StateInfoT(const StateInfoT& o) { CopyFigures(o); }
  StateInfoT& operator=(const StateInfoT& o) {
    if (this != &o) CopyFigures(o);
    return *this;
  }

  // A copy of the freshly filled record; the error is always none.
  std::pair<StateInfoT, cust_error::Error> GetServerInfo();
  std::string ToJson() const;

  std::string CacheMemSize;       // always empty
  std::string IndexMemSize;       // always empty
  std::string TotalBaseMemUsage;  // TotalBaseMemBytesUsage, readable, two decimals
  uint64_t TotalBaseMemBytesUsage = 0;
  int64_t CountOpenedBases = 0;
  int64_t ConnectionsToBases = 0;  // connection counts of the open bases
  int64_t TcpConnectionsCount = 0;
  int64_t WebApiConnections = 0;

 private:
  void CopyFigures(const StateInfoT& o);

  Seams seams_;
  std::mutex mu_;
};

// The process-wide record; never destroyed.
StateInfoT& StateInfo();

}  // namespace core
