// Cached row writes: the connection's queue of batches, its consumer, and the
// session's error ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/tcp/conn.h"

namespace server::tcp {

struct ErrorInfoT {
  int64_t Number = 0;  // code of a numbered error, else 0
  std::string Name;    // the error's text
};

// Ring of the last failures of cached writes; its own lock.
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

// The queue of cached batches of one logged-in connection (200 batches) and
// its consumer thread, which writes them through the connection's bindings.
class CacheQueueT {
 public:
  CacheQueueT(ConnT& conn, size_t capacity = 200);
  ~CacheQueueT();  // CloseAndDrain
  CacheQueueT(const CacheQueueT&) = delete;
  CacheQueueT& operator=(const CacheQueueT&) = delete;

  // Starts the consumer.
  void Start();
  // No batch waiting.
  bool Empty() const;
  // Refuses new batches, lets the consumer write every queued one, and joins it.
  void CloseAndDrain();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server::tcp
