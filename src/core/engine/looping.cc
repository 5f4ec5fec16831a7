// Background tasks of an open base: the auto-save scanner, the retention step
// and its worker, and the index saver.
#include "foundation/config/looping.h"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

constexpr concurrency::Clock::duration kScanPeriodFallback = std::chrono::seconds(30);
constexpr concurrency::Clock::duration kAgeThresholdFallback = std::chrono::seconds(29);
constexpr concurrency::Clock::duration kIndexSavePeriodFallback = std::chrono::seconds(600);

// Waits `d` on `clock`; true when `ctx` ended first (or had ended already).
bool SleepOrCancel(const concurrency::Context& ctx, concurrency::Clock::duration d,
                   concurrency::Clock* clock) {
  if (ctx.Done()) return true;
  concurrency::Context::WithTimeout(ctx, d, clock).Wait();
  return ctx.Done();
}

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

int64_t UnixSeconds(concurrency::Clock* clock) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (clock == nullptr || clock == concurrency::Clock::Real()) {
    return duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return duration_cast<seconds>(clock->Now().time_since_epoch()).count();
}

int64_t Sorvik::UnixNow() const { return UnixSeconds(clock()); }

void BlocksT::CheckOlderForSave(const concurrency::Context& ctx, concurrency::Clock::duration d,
                                concurrency::Clock::duration i, concurrency::Clock* clock) {
  if (clock == nullptr) clock = concurrency::Clock::Real();
  const concurrency::Clock::duration period = i < std::chrono::seconds(1) ? kScanPeriodFallback : i;
  const int64_t threshold =
      (d < std::chrono::seconds(1) ? kAgeThresholdFallback : d) / std::chrono::seconds(1);
  while (!SleepOrCancel(ctx, period, clock)) {
    const int64_t now = UnixSeconds(clock);
    for (const RowBlockPtr& b : operateBlocks_.GetAll()) {
      if (!b->NeedUpdate.load()) continue;
      // A block being written is left for a later scan, never waited for.
      std::unique_lock<std::mutex> l(b->mx, std::try_to_lock);
      if (!l.owns_lock()) continue;
      // A freed block keeps its record in memory until its series lets go of
      // it; writing it would put stale rows over whatever reuses its place.
      if (b->Class != kClassRows || b->Delete != 0 || b->BlockOffset <= 0) continue;
      if (!b->NeedUpdate.load() || now - b->LastUpdate <= threshold) continue;
      if (!UpdateBlock(*b)) b->NeedUpdate.store(false);  // a failure is logged there
    }
    // Older blocks changed by inserts sit in the block cache; without this
    // they would reach the disk only at eviction or close.
    if (CacheBlock_) {
      if (Error err = CacheBlock_->SaveChanged()) {
        logger::ErrorLogger.Println("auto-save of cached blocks:", err.Text());
      }
    }
  }
}

int64_t Sorvik::RetentionLife(int64_t id) {
  if (blockList_ == nullptr) return 0;
  // The catalogue's record is the current one; a series it no longer knows
  // is being deleted.
  auto [series, known] = blockList_->mapSeries().Load(id);
  if (!known || !series) return 0;
  config::LoopingT rule = series->Looping;
  if (rule.Type == config::LoopInherit) {
    config::LoopingT base;
    if (DB_ != nullptr) base = DB_->LoopingSetting().ToConfig();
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

Error Sorvik::validLooping(BlockIndexT& m, bool* dropped) {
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
  BlocksT& bl = *blockList_;
  const int64_t life = RetentionLife(id);
  if (life <= 0) return {};

  // Most steps keep every block: decide that without the file lock.
  FirstBlockCacheT& cache = bl.cacheFirstBlock();
  if (!MayDrop(View(m), life, cache.Lookup(id), &due)) return {};

  if (opts_.retention_before_lock) opts_.retention_before_lock();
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

void Sorvik::LoopingWorker() {
  while (std::optional<std::shared_ptr<BlockIndexT>> m = chLooping.Pop()) {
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
      if (Error err = validLooping(**m, &dropped)) {
        logger::ErrorLogger.Println(err.Text());
        break;
      }
    }
  }
  logger::DebugLogger.Println("looping worker closed");
}

void Sorvik::IndexWorker() {
  concurrency::Clock::duration period = opts_.index_save_period;
  if (period <= concurrency::Clock::duration::zero()) period = kIndexSavePeriodFallback;
  for (;;) {
    if (SleepOrCancel(ctx, period, clock())) {
      logger::DebugLogger.Println("looping autosave index closed");
      return;
    }
    if (logger::DebugLevel() == 2) {
      logger::DebugLogger.Println("looping autosave index started",
                                  DB_ != nullptr ? DB_->Name() : path_);
    }
    if (Error err = blockList_->mapIndex().Save()) logger::ErrorLogger.Println(err.Text());
  }
}

bool Sorvik::PushLooping(std::shared_ptr<BlockIndexT> m) {
  if (!m || !chLoopingIsOpen.load()) return false;
  return chLooping.Push(std::move(m));
}

bool Sorvik::HandOver(std::shared_ptr<BlockIndexT> m) {
  if (!m || !chLoopingIsOpen.load()) return false;
  // A series whose rows are kept for ever has no step to run: queueing it
  // would wake the worker for every block of every writer.
  if (RetentionLife(m->Id()) <= 0) {
    m->SetRetentionDue(std::numeric_limits<int64_t>::max());
    return true;
  }
  const int before = m->HandOverBlock();
  if (before == 0) {
    BlockIndexT& entry = *m;
    if (PushLooping(std::move(m))) return true;
    entry.TakeHandedOver();
    return false;
  }
  // Queued already: its step will see this block too.
  if (before + 1 < kRetentionLag) return true;
  lag_waiters_.fetch_add(1);
  {
    std::unique_lock<std::mutex> l(lag_mu_);
    // Close wakes nobody here: the bounded wait sees the closed queue.
    while (m->HandedOver() >= kRetentionLag && chLoopingIsOpen.load()) {
      lag_cv_.wait_for(l, std::chrono::milliseconds(50));
    }
  }
  lag_waiters_.fetch_sub(1);
  return chLoopingIsOpen.load();
}

}  // namespace core
