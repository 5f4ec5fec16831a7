#include "core/engine/retention.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/engine/blocks.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/config/config.h"
#include "foundation/config/looping.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

// a - b > c for any two times, without overflow.
bool Exceeds(int64_t a, int64_t b, int64_t c) {
  return static_cast<__int128>(a) - static_cast<__int128>(b) > c;
}

// The time after which a row ages out a block whose newest row is at
// `newest`; none when that lies beyond the time line.
int64_t DueAfter(int64_t newest, int64_t life) {
  int64_t due;
  if (__builtin_add_overflow(newest, life, &due)) return std::numeric_limits<int64_t>::max();
  return due;
}

// The newest time in a block: its last row, or for a blob block the time of
// the record it starts.
int64_t NewestTime(const RowBlockT& b) { return b.Class == kClassBlob ? b.Min : b.Max; }

struct IndexViewT {
  int64_t min, max, s, e;
};

IndexViewT View(BlockIndexT& m) {
  std::lock_guard<std::mutex> l(m.mutex());
  return {m.Min(), m.Max(), m.S(), m.E()};
}

// Whether the series can lose its first block at all: more than one block,
// rows spanning more than the lifetime, and no cached newest time of the
// first block that says it is still young. The cache answers only "keep":
// a "drop" is always checked against the block itself. On "keep", `due`
// is the time a row must pass to change that: the first block's newest row
// (the oldest row bounds it) plus the lifetime, or none while there is one
// block only, whose next block is handed over anyway.
bool MayDrop(const IndexViewT& v, int64_t life, const std::optional<FirstBlockInfoT>& cached,
             int64_t* due) {
  *due = std::numeric_limits<int64_t>::max();
  if (v.s == kNoBlock || v.s == v.e || v.min > v.max) return false;
  if (!Exceeds(v.max, v.min, life)) {
    *due = DueAfter(v.min, life);
    return false;
  }
  if (cached && cached->min == v.min && cached->blockOffset == v.s &&
      !Exceeds(v.max, cached->max, life)) {
    *due = DueAfter(cached->max, life);
    return false;
  }
  return true;
}

}  // namespace

RetentionT::RetentionT(BaseT* base, std::function<void()> before_lock)
    : base_(base), before_lock_(std::move(before_lock)) {}

RetentionT::~RetentionT() { Stop(); }

void RetentionT::Start() {
  worker_ = std::thread([this] { Worker(); });
}

void RetentionT::Stop() {
  open_.store(false);
  queue_.Close();
  if (worker_.joinable()) worker_.join();
}

int64_t RetentionT::Life(int64_t id) {
  if (blocks_ == nullptr) return 0;
  // The catalogue's record is the current one; a series it no longer knows
  // is being deleted.
  auto [series, known] = blocks_->mapSeries().Load(id);
  if (!known || !series) return 0;
  config::LoopingT rule = series->Looping;
  if (rule.Type == config::LoopInherit) {
    config::LoopingT base;
    if (base_ != nullptr) base = base_->LoopingSetting().ToConfig();
    if (base.Type != config::LoopInherit) {
      rule = base;
    } else if (config::CfgT* cfg = config::Cfg()) {
      rule = cfg->Looping();
    } else {
      return 0;
    }
  }
  if (rule.Type != config::LoopDuration || rule.LifeTime <= 0) return 0;
  return rule.LifeTime;
}

Error RetentionT::Step(BlockIndexT& m, bool* dropped) {
  if (dropped != nullptr) *dropped = false;
  // Until a step says otherwise, only a block's first row hands the series
  // over: a failed or undecided step is tried again there.
  int64_t due = std::numeric_limits<int64_t>::max();
  struct SetDue {
    BlockIndexT& m;
    const int64_t& due;
    ~SetDue() { m.SetRetentionDue(due); }
  } set_due{m, due};
  int64_t id;
  {
    std::lock_guard<std::mutex> l(m.mutex());
    if (!m.linkSeries) return {};
    id = m.Id();
  }
  BlocksT& bl = *blocks_;
  const int64_t life = Life(id);
  if (life <= 0) return {};

  // Most steps keep every block: decide that without the file lock.
  FirstBlockCacheT& cache = bl.cacheFirstBlock();
  if (!MayDrop(View(m), life, cache.Lookup(id), &due)) return {};

  if (before_lock_) before_lock_();
  std::lock_guard<std::mutex> writer(m.writeMutex());
  std::unique_lock<std::mutex> file = bl.LockFile();
  // Writers are held off from here on; the series may have gone, or got a new
  // index, while this step waited for the lock.
  if (bl.mapIndex().Load(id).get() != &m || !bl.mapSeries().Load(id).second) return {};
  const IndexViewT v = View(m);
  if (!MayDrop(v, life, cache.Lookup(id), &due)) return {};

  Result<RowBlockPtr> first = bl.GetBlockInfoByOffset(v.s, id);
  if (!first.ok()) return first.error();
  RowBlockT& b = **first;
  if (b.Id != id) {
    return Error::WithContext(cust_error::BaseBlockDataCorrupt,
                              "first block " + std::to_string(v.s) + " of series " +
                                  std::to_string(id) + " belongs to series " +
                                  std::to_string(b.Id));
  }
  const int64_t newest = NewestTime(b);
  cache.Store(id, {b.Min, newest, v.s});
  if (!Exceeds(v.max, newest, life)) {
    due = DueAfter(newest, life);
    return {};
  }

  Error err = bl.DelLastBlock(b, m);
  // The next step, which the worker runs at once, looks at the new first
  // block; a failure waits for the next block.
  // The first block is another one now (or half-dropped on a failure).
  cache.Delete(id);
  if (dropped != nullptr) *dropped = !err;
  return err;
}

void RetentionT::Worker() {
  while (std::optional<std::shared_ptr<BlockIndexT>> m = queue_.Pop()) {
    if (!*m) continue;
    // Cleared first: a block written from here on hands the series over
    // again. One hand-over may stand for many blocks, so the step goes on
    // while it drops; each drop takes the locks afresh, writers go between.
    (*m)->TakeHandedOver();
    if (lag_waiters_.load() > 0) {
      std::lock_guard<std::mutex> l(lag_mu_);
      lag_cv_.notify_all();
    }
    for (bool dropped = true; dropped;) {
      if (Error err = Step(**m, &dropped)) {
        logger::ErrorLogger.Println(err.Text());
        break;
      }
    }
  }
  logger::DebugLogger.Println("looping worker closed");
}

bool RetentionT::Push(std::shared_ptr<BlockIndexT> m) {
  if (!m || !open_.load()) return false;
  return queue_.Push(std::move(m));
}

bool RetentionT::HandOver(std::shared_ptr<BlockIndexT> m) {
  if (!m || !open_.load()) return false;
  // A series whose rows are kept for ever has no step to run: queueing it
  // would wake the worker for every block of every writer.
  if (Life(m->Id()) <= 0) {
    m->SetRetentionDue(std::numeric_limits<int64_t>::max());
    return true;
  }
  const int before = m->HandOverBlock();
  if (before == 0) {
    BlockIndexT& entry = *m;
    if (Push(std::move(m))) return true;
    entry.TakeHandedOver();
    return false;
  }
  // Queued already: its step will see this block too.
  if (before + 1 < kLag) return true;
  lag_waiters_.fetch_add(1);
  {
    std::unique_lock<std::mutex> l(lag_mu_);
    // Close wakes nobody here: the bounded wait sees the closed queue.
    while (m->HandedOver() >= kLag && open_.load()) {
      lag_cv_.wait_for(l, std::chrono::milliseconds(50));
    }
  }
  lag_waiters_.fetch_sub(1);
  return open_.load();
}

}  // namespace core
