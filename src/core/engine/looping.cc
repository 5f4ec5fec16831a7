// Background tasks of an open base: the auto-save scanner and the index
// saver (retention has its own worker, retention.cc).
#include <chrono>
#include <memory>
#include <string>

#include "core/engine/blocks.h"
#include "core/engine/sorvik.h"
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

}  // namespace core
