// Cached row writes: the batch is acknowledged on receipt and written later
// by the connection's consumer thread; failures go to the session's ring,
// which command 35 empties.
#include "server/tcp/commands/cached_writes.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/row_batch.h"
#include "server/tcp/commands/tcp_encode.h"

namespace server::tcp {

using cust_error::Error;

// ---- error ring ----

struct StackT::Impl {
  std::mutex mu;
  size_t full = 0;
  std::vector<ErrorInfoT> slots;  // empty until the first entry, then `full` long
  size_t size = 0;                // entries held
  size_t cursor = 0;              // where the next entry goes
  size_t start = 0;               // the oldest entry
};

StackT::StackT(size_t full_size) : impl_(std::make_shared<Impl>()) { impl_->full = full_size; }

void StackT::Add(ErrorInfoT e) {
  Impl& r = *impl_;
  std::lock_guard l(r.mu);
  const size_t full = r.full;
  if (full == 0) return;
  if (r.slots.empty()) r.slots.resize(full);
  if (r.size == full) r.start = (r.start + 1) % full;  // the oldest is lost
  r.slots[r.cursor] = std::move(e);
  r.cursor = (r.cursor + 1) % full;
  if (r.size < full) ++r.size;
}

std::vector<ErrorInfoT> StackT::Get() {
  Impl& r = *impl_;
  std::lock_guard l(r.mu);
  std::vector<ErrorInfoT> out;
  out.reserve(r.size);
  for (size_t i = 0; i < r.size; ++i) {
    out.push_back(std::move(r.slots[(r.start + i) % r.full]));
  }
  r.size = 0;
  r.start = r.cursor;
  return out;
}

namespace {

ErrorInfoT InfoOf(const Error& err) { return ErrorInfoT{err.Code(), err.Text()}; }

void AddTo(const CachePackT& pack, const Error& err) {
  if (pack.Ring != nullptr) pack.Ring->Add(InfoOf(err));
}

// Pooled records keep their buffers, but one huge batch must not pin its
// memory for the connection's life.
constexpr size_t kMaxPooledPacks = 16;
constexpr size_t kMaxPooledBytes = size_t{1} << 20;

}  // namespace

void WriteCachedBatch(ConnT& conn, const CachePackT& pack) {
  const size_t len = static_cast<size_t>(pack.Len < 0 ? 0 : pack.Len);
  if (len < kBatchIdSize || pack.Pack.size() < len) {
    logger::ErrorLogger.Println("broken packet from " + pack.RemoteIp);
    return;
  }
  // Only the batch's own bytes: a reused buffer may hold more.
  const std::span<const uint8_t> batch(pack.Pack.data(), len);
  const int64_t id = BatchBaseId(batch);
  // The client was told the batch arrived: rows that never reach the base
  // are said in the log, where the operator sees them even after a stop.
  // `done`: the rows written or entered in the ring one by one.
  auto lost = [&](int64_t done, const Error& err) {
    AddTo(pack, err);
    const int64_t rows = CountRows(batch);
    if (rows <= done) return;
    logger::ErrorLogger.Println("cached batch from " + pack.RemoteIp + ": " +
                                std::to_string(rows - done) + " of " + std::to_string(rows) +
                                " rows not written: " + err.Text());
  };

  // Binding and unbinding wait for the whole batch.
  std::lock_guard l(conn.ConnLock());
  const DbPair* b = conn.FindBinding(id);
  if (b == nullptr || b->Db == nullptr || b->Db->IsClose()) {
    // Unbound or closed since it was acknowledged: the client must learn that
    // the batch was not written.
    lost(0, Error(cust_error::BaseNotOpened));
    return;
  }
  const std::shared_ptr<std::atomic<int64_t>> use = b->use;
  const std::shared_ptr<core::Sorvik> db = b->Db;
  use->fetch_add(1);
  int64_t failed = 0;
  // No stop here: the server's stop drains the queue, and every batch in it
  // was acknowledged, so each one is written whole.
  BatchResultT res = WriteRowBatch(*db, batch, BatchPolicyT{.check_class = true},
                                   [&pack, &failed](const Error& err) {
                                     ++failed;
                                     AddTo(pack, err);
                                     return true;
                                   });
  use->fetch_sub(1);
  switch (res.end) {
    case BatchResultT::kBroken:
      logger::ErrorLogger.Println("broken packet from " + pack.RemoteIp);
      break;
    case BatchResultT::kClosed:
    case BatchResultT::kStopped:
    case BatchResultT::kServerStop:
      lost(res.written + failed, res.err);
      break;
    case BatchResultT::kComplete:
      break;
  }
}

// ---- queue and consumer ----

struct CacheQueueT::Impl {
  Impl(ConnT& c, size_t cap, size_t bytes)
      : conn(c), capacity(cap == 0 ? 1 : cap), max_bytes(bytes == 0 ? 1 : bytes) {}

  ConnT& conn;
  const size_t capacity;
  const size_t max_bytes;

  mutable std::mutex mu;
  std::condition_variable room;    // a sender waits for a free place
  std::condition_variable filled;  // the consumer waits for a batch
  std::condition_variable idle;    // WaitIdle
  std::deque<std::unique_ptr<CachePackT>> queue;
  size_t bytes = 0;  // of the batches in `queue`
  std::vector<std::unique_ptr<CachePackT>> pool;
  bool closed = false;
  bool started = false;
  bool busy = false;  // the consumer is writing a batch
  int64_t taken = 0;

  std::mutex join_mu;
  std::thread consumer;

  void GiveBackLocked(std::unique_ptr<CachePackT> p) {
    if (p == nullptr || pool.size() >= kMaxPooledPacks || p->Pack.capacity() > kMaxPooledBytes) {
      return;
    }
    p->Len = 0;
    p->Pack.clear();
    p->Ring.reset();
    pool.push_back(std::move(p));
  }

  // Writes batches until the queue is closed and empty.
  void Run() {
    std::unique_lock l(mu);
    for (;;) {
      filled.wait(l, [&] { return closed || !queue.empty(); });
      if (queue.empty()) break;
      std::unique_ptr<CachePackT> p = std::move(queue.front());
      queue.pop_front();
      bytes -= p->Pack.capacity();
      busy = true;
      const size_t waiting = queue.size();
      room.notify_all();
      ++taken;
      l.unlock();
      if (taken >= 12 && (taken - 12) % 11 == 0) {
        logger::DebugLogger.Println("cache fill size:", waiting);
      }
      WriteCachedBatch(conn, *p);
      l.lock();
      busy = false;
      GiveBackLocked(std::move(p));
      if (queue.empty()) idle.notify_all();
    }
    idle.notify_all();
  }
};

CacheQueueT::CacheQueueT(ConnT& conn, size_t capacity, size_t max_bytes)
    : impl_(std::make_unique<Impl>(conn, capacity, max_bytes)) {}

CacheQueueT::~CacheQueueT() { CloseAndDrain(); }

Error CacheQueueT::Start() {
  std::lock_guard jl(impl_->join_mu);
  {
    std::lock_guard l(impl_->mu);
    if (impl_->started || impl_->closed) return {};
    impl_->started = true;
  }
  try {
    impl_->consumer = std::thread([this] {
      impl_->Run();
      logger::DebugLogger.Println("tcp buffer cache closed");
    });
  } catch (const std::system_error& e) {
    std::lock_guard l(impl_->mu);
    impl_->started = false;
    impl_->closed = true;
    return Error::Plain(std::string("no thread for the cached writes: ") + e.what());
  }
  return {};
}

bool CacheQueueT::Empty() const {
  std::lock_guard l(impl_->mu);
  return impl_->queue.empty();
}

bool CacheQueueT::Closed() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed;
}

void CacheQueueT::CloseAndDrain() {
  std::lock_guard jl(impl_->join_mu);
  bool started;
  {
    std::lock_guard l(impl_->mu);
    impl_->closed = true;
    started = impl_->started;
    impl_->room.notify_all();
    impl_->filled.notify_all();
  }
  if (started) {
    if (impl_->consumer.joinable() && impl_->consumer.get_id() != std::this_thread::get_id()) {
      impl_->consumer.join();
    }
    return;
  }
  // No consumer ever ran: what was queued is written here.
  impl_->Run();
}

bool CacheQueueT::Push(std::unique_ptr<CachePackT>& pack) {
  Impl& q = *impl_;
  std::unique_lock l(q.mu);
  // Counted by the buffer the batch holds, which is what it costs; a batch
  // larger than the bound waits for an empty queue rather than for ever.
  const size_t cost = pack->Pack.capacity();
  q.room.wait(l, [&] {
    return q.closed || (q.queue.size() < q.capacity &&
                        (q.queue.empty() || q.bytes + cost <= q.max_bytes));
  });
  if (q.closed) return false;
  q.bytes += cost;
  q.queue.push_back(std::move(pack));
  q.filled.notify_one();
  return true;
}

std::unique_ptr<CachePackT> CacheQueueT::TakePack() {
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->pool.empty()) {
      std::unique_ptr<CachePackT> p = std::move(impl_->pool.back());
      impl_->pool.pop_back();
      return p;
    }
  }
  return std::make_unique<CachePackT>();
}

void CacheQueueT::GiveBack(std::unique_ptr<CachePackT> pack) {
  std::lock_guard l(impl_->mu);
  impl_->GiveBackLocked(std::move(pack));
}

void CacheQueueT::WaitIdle() {
  Impl& q = *impl_;
  std::unique_lock l(q.mu);
  q.idle.wait(l, [&] { return !q.started || (q.queue.empty() && !q.busy); });
}

// ---- commands ----

cust_error::Error HandleDataAddRowCache(ConnT& c) {
  auto len = c.GetLenPacket();
  if (!len.ok()) return len.error();
  CacheQueueT* q = c.CacheQueue();
  std::unique_ptr<CachePackT> pack = q != nullptr ? q->TakePack() : std::make_unique<CachePackT>();
  auto give_back = [&] {
    if (q != nullptr) q->GiveBack(std::move(pack));
  };
  if (Error err = c.GetBuff(pack->Pack, *len)) {
    give_back();
    return err;
  }
  pack->Len = *len;
  if (static_cast<size_t>(*len) < kBatchIdSize || pack->Pack.size() < static_cast<size_t>(*len)) {
    give_back();
    std::string text = "broken packet from " + std::string(c.RemoteAddr());
    logger::ErrorLogger.Println(text);
    return ReplyError(c, text);
  }
  const int64_t id = BatchBaseId(pack->Pack);
  // Refused now, while the client can still be answered.
  auto db = c.ResolveBase(id);
  if (!db.ok()) {
    give_back();
    return ReplyError(c, db.error());
  }
  brisklet::BriskletT w = brisklet::NewFlow(0, 8);
  w.AddInt(*len);
  if (Error err = ReplyData(c, w)) {
    give_back();
    return err;
  }
  pack->RemoteIp = std::string(c.RemoteAddr());
  pack->Ring = c.ErrorStack();
  if (logger::DebugLevel() > 2) logger::DebugLogger.Println("AddRowCache", id, *len);
  // Without a queue to take it (before it is made, or once it is closed) the
  // acknowledged batch is written here rather than lost.
  if (q == nullptr || !q->Push(pack)) {
    WriteCachedBatch(c, *pack);
    give_back();
  }
  return {};
}

cust_error::Error HandleGetAddRowCacheErrors(ConnT& c) {
  std::shared_ptr<StackT> ring = c.ErrorStack();
  std::vector<ErrorInfoT> entries = ring != nullptr ? ring->Get() : std::vector<ErrorInfoT>{};
  int64_t size = 8;
  for (const ErrorInfoT& e : entries) size += 8 + 4 + static_cast<int64_t>(e.Name.size());
  brisklet::BriskletT w = brisklet::NewFlow(0, size);
  w.AddInt(static_cast<int64_t>(entries.size()));
  for (const ErrorInfoT& e : entries) {
    w.AddInt(e.Number);
    w.AddString(e.Name);
  }
  return ReplyData(c, w);
}

}  // namespace server::tcp
