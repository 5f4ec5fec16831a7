// Cached row writes: the connection's queue of batches, its consumer, and the
// session's error ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cust_error/error.h"
#include "server/tcp/commands/conn.h"

namespace server::tcp {

struct ErrorInfoT {
  int64_t Number = 0;  // code of a numbered error, else 0
  std::string Name;    // the error's text
};

// Ring of the last failures of cached writes; its own lock. Its slots are
// made at the first failure, so a session without failures costs no ring.
class StackT {
 public:
  explicit StackT(size_t full_size = 1000);
  void Add(ErrorInfoT e);
  // Oldest first; empties the ring.
  std::vector<ErrorInfoT> Get();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One queued batch. Pack holds the batch in its first Len bytes; Ring is the
// session's ring when the batch was taken, so that failures of batches still
// queued at a drop reach the ring the session carries on.
struct CachePackT {
  std::string RemoteIp;
  int32_t Len = 0;
  std::vector<uint8_t> Pack;
  std::shared_ptr<StackT> Ring;
};

// Writes one batch as the consumer does: under the connection lock, through
// the binding of its base id; failures go to its ring.
void WriteCachedBatch(ConnT& conn, const CachePackT& pack);

// The queue of cached batches of one logged-in connection and its consumer
// thread, which writes them through the connection's bindings. It holds at
// most `capacity` batches and `max_bytes` bytes of them (a batch larger than
// that is taken alone), so one client cannot tie up more memory than that.
class CacheQueueT {
 public:
  static constexpr size_t kMaxBatches = 200;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  explicit CacheQueueT(ConnT& conn, size_t capacity = kMaxBatches, size_t max_bytes = kMaxBytes);
  ~CacheQueueT();  // CloseAndDrain
  CacheQueueT(const CacheQueueT&) = delete;
  CacheQueueT& operator=(const CacheQueueT&) = delete;

  // Starts the consumer; the system's refusal of a thread is the error, and
  // the queue then takes no batch (the caller writes them itself).
  cust_error::Error Start();
  // No batch waiting.
  bool Empty() const;
  // Refuses new batches, lets the consumer write every queued one, and joins it.
  // Without a started consumer the queued batches are written here. Wakes a
  // sender waiting for room, whose Push then fails.
  void CloseAndDrain();
  bool Closed() const;

  // Queues a batch, waiting while the queue is full (by count or by bytes).
  // False once the queue is closed: the batch stays with the caller.
  bool Push(std::unique_ptr<CachePackT>& pack);
  // Batch records are reused: take one for the next batch, give back one that
  // was not queued.
  std::unique_ptr<CachePackT> TakePack();
  void GiveBack(std::unique_ptr<CachePackT> pack);
  // Waits until every batch queued so far has been written.
  void WaitIdle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server::tcp
