// RetentionT: the retention of an open base. Writers hand over the series
// they wrote to; a worker of its own takes them from a bounded queue and
// drops each series' oldest blocks once they are older than its lifetime.
// Owned by the engine instance, which opens it before the block set and
// stops it before the block set is closed.
//
// Locks: a step takes the series' writer lock, then blockDBMutex (the block
// set's order); lag_mu_ is a leaf. Step, Push and HandOver are called with
// no lock of the base held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base_record/base.h"
#include "core/block_index/block_index.h"
#include "foundation/concurrency/bounded_queue.h"
#include "foundation/cust_error/error.h"

namespace core {

class BlocksT;

class RetentionT {
 public:
  // `before_lock` runs when a step has passed its look without the file
  // lock, right before it takes that lock; empty: nothing.
  RetentionT(BaseT* base, std::function<void()> before_lock);
  ~RetentionT();
  RetentionT(const RetentionT&) = delete;
  RetentionT& operator=(const RetentionT&) = delete;

  // The block set the steps work on; set before Open.
  void SetBlocks(BlocksT* blocks) { blocks_ = blocks; }
  // The base whose rule applies to series without one of their own; null
  // once the base is closed.
  void SetBase(BaseT* base) { base_ = base; }
  // Hand-overs are taken from here on (the worker starts later, with Start).
  void Open() { open_.store(true); }
  void Start();
  // Closes the queue, lets go of waiting writers and joins the worker; the
  // queued steps still run first.
  void Stop();

  // One retention step: drops the series' oldest block when it is older than
  // the lifetime (`dropped`, when given, says whether it did). Takes
  // blockDBMutex itself, so callers must not hold it.
  cust_error::Error Step(BlockIndexT& m, bool* dropped = nullptr);
  // The age beyond which a series' oldest block goes, by its own rule, else
  // the base's, else the server's; 0 when its rows are kept for ever (or the
  // catalogue no longer knows it).
  int64_t Life(int64_t id);
  // Hands a written series' index to the worker. Writers call it AFTER they
  // released blockDBMutex: it waits while the queue is full, and the step
  // that would make room needs that lock. False, without waiting any
  // longer, once Stop has closed the queue.
  bool Push(std::shared_ptr<BlockIndexT> m);
  // Push for the writers, once per block written: a series already waiting
  // in the queue is not queued again (its step drops every block that has
  // aged out), so many writers of one base neither fill the queue nor wake
  // the worker for each block; a series without a retention rule is not
  // queued at all. A writer whose series is kLag blocks ahead of the worker
  // waits for it, so retention stays that close behind. Same rules as Push:
  // no lock held.
  static constexpr int kLag = 16;
  bool HandOver(std::shared_ptr<BlockIndexT> m);
  size_t QueueSizeForTest() const { return queue_.Size(); }

 private:
  void Worker();

  BlocksT* blocks_ = nullptr;
  BaseT* base_ = nullptr;
  std::function<void()> before_lock_;
  concurrency::BoundedQueue<std::shared_ptr<BlockIndexT>> queue_{10};
  std::atomic<bool> open_{false};
  // Writers waiting for the worker to take their series (HandOver); a leaf.
  std::mutex lag_mu_;
  std::condition_variable lag_cv_;
  std::atomic<int> lag_waiters_{0};
  std::thread worker_;
};

}  // namespace core
