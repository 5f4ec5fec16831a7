#include "core/free_list/block_placement.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

const cust_error::ErrorEntry ErrNoFreeSpace{cust_error::kPlainErrors, 0, "ErrNoFreeSpace",
                                            "not free space for insert date"};
const cust_error::ErrorEntry ErrRecycleBusy{cust_error::kPlainErrors, 0, "ErrRecycleBusy",
                                            "not free space for insert date"};

RecycleVictimT RecycleVictim(MapIndexBlockT& index, int64_t series_id) {
  RecycleVictimT out;
  if (series_id != SeriesInfoId) {
    if (MapIndexBlockT::Entry own = index.Load(series_id)) {
      std::lock_guard lock(own->mutex());
      if (own->S() != own->E()) {
        out.block = own->S();
        return out;
      }
    }
  }
  struct Candidate {
    int64_t min, first;
  };
  auto qualifies = [](BlockIndexT& e) -> std::optional<Candidate> {
    std::lock_guard lock(e.mutex());
    if (e.S() == e.E() || e.RowCount() < 2) return std::nullopt;
    return Candidate{e.Min(), e.S()};
  };
  int64_t best = std::numeric_limits<int64_t>::max();
  for (const MapIndexBlockT::Entry& e : index.GetAll(/*include_system=*/false)) {
    if (e->Id() == SeriesInfoId || e->Id() == series_id) continue;
    auto better = [&](const std::optional<Candidate>& c) {
      return c && (out.block == kNoBlock || c->min < best);
    };
    if (!better(qualifies(*e))) continue;
    std::unique_lock<std::mutex> writer(e->writeMutex(), std::try_to_lock);
    if (!writer.owns_lock()) {
      out.busy = true;
      continue;
    }
    // Looked at again under the writer lock: its holder may have moved it.
    const std::optional<Candidate> c = qualifies(*e);
    if (!better(c)) continue;
    best = c->min;
    out.block = c->first;
    out.writer = std::move(writer);
  }
  return out;
}

BlockPlacerT::BlockPlacerT(EnvT env) : env_(std::move(env)), max_size_(env_.max_size) {
  image_.resize(static_cast<size_t>(env_.block_size));
}

void BlockPlacerT::SetMaxSize(int64_t max_size) {
  max_size_.store(max_size, std::memory_order_release);
  free_size_end_.store(false, std::memory_order_release);
}

cust_error::Result<int64_t> BlockPlacerT::AlignedEnd() {
  cust_error::Result<int64_t> end = env_.fs->Seek(0, kSeekEnd);
  if (!end.ok()) return end.error();
  const int64_t bs = env_.block_size;
  // A write torn by a full volume leaves a partial block at the end; the next
  // block starts on the following boundary so that its offset stays valid.
  int64_t at = (*end + bs - 1) / bs * bs;
  if (at < bs) at = bs;
  return at;
}

cust_error::Result<int64_t> BlockPlacerT::PlaceAtEnd() {
  cust_error::Result<int64_t> end = AlignedEnd();
  if (!end.ok()) return end.error();
  return std::max(*end, reserved_end_);
}

cust_error::Result<int64_t> BlockPlacerT::Recycle(int64_t series_id) {
  if (env_.index == nullptr || !env_.cut) return cust_error::Error(ErrNoFreeSpace);
  const RecycleVictimT victim = RecycleVictim(*env_.index, series_id);
  if (victim.block == kNoBlock) {
    return cust_error::Error(victim.busy ? ErrRecycleBusy : ErrNoFreeSpace);
  }
  return env_.cut(victim.block);
}

int64_t BlockPlacerT::FromRun(int64_t series_id) {
  for (size_t i = 0; i < runs_.size(); ++i) {
    RunT& r = runs_[i];
    if (r.series != series_id) continue;
    const int64_t at = r.next;
    r.next += env_.block_size;
    if (r.next >= r.end) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    return at;
  }
  return 0;
}

int64_t BlockPlacerT::RunSpare() const {
  int64_t n = 0;
  for (const RunT& r : runs_) n += (r.end - r.next) / env_.block_size;
  return n;
}

cust_error::Error BlockPlacerT::ListUntaken(const RunT& r, int64_t end) {
  cust_error::Error first;
  for (int64_t at = r.next; at < r.end && at + env_.block_size <= end; at += env_.block_size) {
    cust_error::Error err = env_.free_list->Put(at);
    if (err && !first) first = err;
  }
  return first;
}

void BlockPlacerT::DropRun(size_t i) {
  const RunT r = runs_[i];
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
  if (r.end == reserved_end_) {
    // Nothing was reserved behind it: the end moves back, unless the run was
    // filled and its places lie inside the data space.
    cust_error::Result<int64_t> end = AlignedEnd();
    if (end.ok() && *end <= r.next) {
      reserved_end_ = r.next;
      return;
    }
  }
  if (cust_error::Error err = ListUntaken(r, r.end)) logger::ErrorLogger.Println(err.Text());
}

cust_error::Error BlockPlacerT::ReleaseRuns() {
  cust_error::Result<int64_t> end = env_.fs->Seek(0, kSeekEnd);
  if (!end.ok()) return end.error();
  cust_error::Error first;
  for (const RunT& r : runs_) {
    cust_error::Error err = ListUntaken(r, *end);
    if (err && !first) first = err;
  }
  runs_.clear();
  reserved_end_ = 0;
  return first;
}

cust_error::Result<BlockPlacerT::ReservedT> BlockPlacerT::Take(int64_t series_id,
                                                               bool reserve_end, bool run) {
  if (env_.free_list->Check()) {
    cust_error::Result<int64_t> at = env_.free_list->Get();
    if (!at.ok()) return at.error();
    return ReservedT{*at, false};
  }
  // A run goes on for every reservation of its series; only a writer of
  // many rows starts one.
  if (reserve_end) {
    if (const int64_t at = FromRun(series_id)) return ReservedT{at, true};
  }
  // The end lies at or past the last reservation: a full base asks the
  // storage for its end no more.
  const int64_t max = max_size_.load(std::memory_order_acquire);
  const int64_t bs = env_.block_size;
  if (!IsFreeSizeEnd() && reserved_end_ + bs < max) {
    cust_error::Result<int64_t> end = PlaceAtEnd();
    if (!end.ok()) return end.error();
    if (*end + bs < max) {
      if (!reserve_end) return ReservedT{*end, true};
      int64_t blocks = 1;
      ReservedT out{*end, true};
      if (run && *end + kRunBlocks * bs < max) {
        if (RunSpare() + kRunBlocks - 1 > kRunSpareMax) {
          // The oldest run makes room, its series may have stopped writing;
          // the places it gives back come first. Runs being filled stay.
          const auto idle = std::find_if(runs_.begin(), runs_.end(),
                                         [](const RunT& r) { return !r.filling; });
          if (idle != runs_.end()) {
            DropRun(static_cast<size_t>(idle - runs_.begin()));
            return Take(series_id, reserve_end, run);
          }
        } else {
          blocks = kRunBlocks;
          runs_.push_back({series_id, *end + bs, *end + blocks * bs, /*filling=*/true});
          out.fill_end = *end + blocks * bs;
        }
      }
      reserved_end_ = *end + blocks * bs;
      return out;
    }
  }
  cust_error::Result<int64_t> at = Recycle(series_id);
  if (!at.ok()) return at.error();
  return ReservedT{.offset = *at, .recycled = true};
}

cust_error::Result<int64_t> BlockPlacerT::NextBlockForWrite(int64_t series_id) {
  cust_error::Result<ReservedT> r = Take(series_id, /*reserve_end=*/false, /*run=*/false);
  if (!r.ok()) return r.error();
  return r->offset;
}

cust_error::Result<BlockPlacerT::ReservedT> BlockPlacerT::Reserve(int64_t series_id, bool run) {
  return Take(series_id, /*reserve_end=*/true, run);
}

cust_error::Error BlockPlacerT::WriteReserved(const RowBlockT& b) {
  if (b.BlockOffset <= 0) return cust_error::Error(cust_error::CoreInvalidDataPointer);
  // Beside other writers: an image of this thread's own.
  thread_local std::vector<uint8_t> image;
  image.resize(static_cast<size_t>(env_.block_size));
  b.EncodeImage(image);
  return env_.fs->WriteAt(image, b.BlockOffset);
}

void BlockPlacerT::FillRun(const ReservedT& r) {
  static const std::vector<uint8_t> zeros(size_t{256} << 10);
  // The first place too, although its block follows: a run with no hole in
  // it is all stored in place by the file kind.
  for (int64_t at = r.offset; at < r.fill_end;) {
    const int64_t n = std::min<int64_t>(r.fill_end - at, static_cast<int64_t>(zeros.size()));
    if (cust_error::Error err =
            env_.fs->WriteAt(std::span(zeros.data(), static_cast<size_t>(n)), at)) {
      logger::ErrorLogger.Println("fill run", at, err.Text());
      return;
    }
    at += n;
  }
}

void BlockPlacerT::RunFilled(const ReservedT& r) {
  for (RunT& run : runs_) {
    if (run.end == r.fill_end) run.filling = false;
  }
}

void BlockPlacerT::Abandon(const ReservedT& r) {
  if (r.at_end && r.offset + env_.block_size == reserved_end_) {
    cust_error::Result<int64_t> end = env_.fs->Seek(0, kSeekEnd);
    // Nothing was placed behind it: the data space ends before it again.
    if (end.ok() && *end <= reserved_end_) {
      reserved_end_ = r.offset;
      if (*end > r.offset) {
        if (cust_error::Error err = env_.fs->Truncate(r.offset)) {
          logger::ErrorLogger.Println(err.Text());
        }
      }
      return;
    }
  }
  // A place inside the data space (or with blocks behind it) stays free.
  if (cust_error::Error err = env_.free_list->Put(r.offset)) {
    logger::ErrorLogger.Println(err.Text());
  }
}

WrittenBlockT BlockPlacerT::WriteNewBlock(RowBlockT& b) {
  WrittenBlockT out;
  b.EncodeImage(image_);
  auto place = [&]() -> cust_error::Error {
    cust_error::Result<int64_t> at = NextBlockForWrite(b.Id);
    if (!at.ok()) return at.error();
    if (*at == 0) return cust_error::Error(cust_error::CoreInvalidDataPointer);
    b.BlockOffset = *at;
    return {};
  };
  if (b.BlockOffset <= 0) {
    if ((out.err = place())) return out;
  }
  out.offset = b.BlockOffset;
  cust_error::Result<int64_t> end_before = env_.fs->Seek(0, kSeekEnd);
  cust_error::Error err = env_.fs->WriteAt(image_, b.BlockOffset);
  if (!err) return out;
  if (!IsDiskFull(err)) {
    out.err = err;
    return out;
  }

  free_size_end_.store(true, std::memory_order_release);
  logger::ErrorLogger.Println(err.Text());
  const int64_t first = b.BlockOffset;
  // Cut a torn tail off, so the data space ends on a block boundary again;
  // reserved places before it stay, their writes may still be on the way.
  if (end_before.ok() && first >= *end_before) {
    if (cust_error::Error terr = env_.fs->Truncate(std::max(*end_before, reserved_end_))) {
      logger::ErrorLogger.Println(terr.Text());
    }
  }
  if ((out.err = place())) return out;
  out.abandoned = first;
  out.offset = b.BlockOffset;
  if ((out.err = env_.fs->WriteAt(image_, b.BlockOffset))) return out;
  // A place inside the data space that failed stays free for later.
  if (end_before.ok() && first < *end_before) {
    if (cust_error::Error perr = env_.free_list->Put(first)) {
      logger::ErrorLogger.Println(perr.Text());
    }
  }
  if (env_.base != nullptr) env_.base->SetStatus(BASE_OVERFLOW, ALL);
  return out;
}

}  // namespace core
