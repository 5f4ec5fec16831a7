#include "core/free_list/block_placement.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/types/block_io.h"
#include "core/types/series_ids.h"
#include "core/types/thread_buffer.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

const cust_error::ErrorEntry ErrNoFreeSpace{cust_error::kPlainErrors, 0, "ErrNoFreeSpace",
                                            "not free space for insert date"};
const cust_error::ErrorEntry ErrRecycleBusy{cust_error::kPlainErrors, 0, "ErrRecycleBusy",
                                            "not free space for insert date"};

cust_error::Error ListFreedPlace(FS& fs, DeleteBlockT& free_list, int64_t block_size, int64_t at) {
  return ListFreedPlaces(fs, free_list, block_size, at, at + block_size);
}

cust_error::Error ListFreedPlaces(FS& fs, DeleteBlockT& free_list, int64_t block_size, int64_t from,
                                  int64_t to) {
  constexpr int64_t kChunk = 64;  // places a write covers at most
  if (from >= to) return {};
  cust_error::Result<int64_t> end = fs.Stat();
  if (!end.ok()) return end.error();
  // What the full repair writes over a place that holds no block.
  BlockInfoT h{0, 0, 0, 0, 0, 0, 0, 0};
  h.Delete = 1;
  h.PreviewBlock = kNoBlock;
  h.NextBlock = kNoBlock;
  cust_error::Error first;
  std::vector<uint8_t> image;
  std::vector<int64_t> places;
  for (int64_t at = from; at < to;) {
    places.clear();
    for (; at < to && static_cast<int64_t>(places.size()) < kChunk; at += block_size) {
      places.push_back(at);
    }
    // Places past the end have no header to write, and writing one would
    // leave a tail of no whole block.
    const auto inside = static_cast<int64_t>(
        std::count_if(places.begin(), places.end(), [&](int64_t p) { return p < *end; }));
    cust_error::Error err;
    if (inside > 0) {
      const int64_t past = places[static_cast<size_t>(inside - 1)] + block_size;
      err = fs.Grow(past);
      if (!err && inside == 1) {
        err = WriteBlockInfo(fs, places[0], h);
      } else if (!err) {
        // Places given back together hold no block (a run's are zeros):
        // whole places with their headers go in one call.
        image.assign(static_cast<size_t>(past - places[0]), 0);
        for (int64_t i = 0; i < inside; ++i) {
          EncodeBlockInfo(h, std::span(image).subspan(static_cast<size_t>(i * block_size),
                                                      static_cast<size_t>(blockInfoSize)));
        }
        err = fs.WriteAt(image, places[0]);
      }
    }
    // A failed header write lists nothing of its places.
    if (!err) err = free_list.Put(places);
    if (err && !first) first = err;
  }
  return first;
}

cust_error::Error ReleasePlaces(FS& fs, DeleteBlockT& free_list, int64_t block_size,
                                std::vector<int64_t> places) {
  if (places.empty()) return {};
  cust_error::Result<int64_t> end = fs.Seek(0, kSeekEnd);
  if (!end.ok()) return end.error();
  std::sort(places.begin(), places.end());
  int64_t keep = *end;
  while (!places.empty() && places.back() + block_size == keep) {
    keep = places.back();
    places.pop_back();
  }
  cust_error::Error first;
  if (keep < *end) first = fs.Truncate(keep);
  // Places side by side go in one call.
  for (size_t i = 0; i < places.size();) {
    size_t j = i + 1;
    while (j < places.size() && places[j] == places[j - 1] + block_size) ++j;
    cust_error::Error err =
        ListFreedPlaces(fs, free_list, block_size, places[i], places[j - 1] + block_size);
    if (err && !first) first = err;
    i = j;
  }
  return first;
}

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
  volume_full_.store(false);
}

std::string BlockPlacerT::BaseName() const {
  return env_.base != nullptr ? env_.base->Name() : std::string();
}

void BlockPlacerT::VolumeFull(const cust_error::Error& err) {
  free_size_end_.store(true, std::memory_order_release);
  if (volume_full_.exchange(true)) return;
  full_takes_ = 0;
  logger::WarningLogger.Println("base \"" + BaseName() + "\": " + err.Text() +
                                ": the volume is full, the base recycles its oldest blocks");
}

void BlockPlacerT::RecheckFull() {
  if (!volume_full_ || ++full_takes_ < kFullRecheckTakes) return;
  full_takes_ = 0;
  if (env_.fs->Free() < static_cast<uint64_t>(kRegrowBlocks * env_.block_size)) return;
  volume_full_.store(false);
  free_size_end_.store(false, std::memory_order_release);
  logger::InfoLogger.Println("base \"" + BaseName() +
                             "\": space on the volume again, the base grows");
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

int64_t BlockPlacerT::FromRun(int64_t series_id, bool* grown) {
  for (size_t i = 0; i < runs_.size(); ++i) {
    RunT& r = runs_[i];
    if (r.series != series_id) continue;
    // A series' own run is filled by its writer before it rolls over again;
    // the shared stretch waits for the writer that fills it.
    if (r.filling && series_id == kAnySeries) continue;
    *grown = r.grown;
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
  const int64_t bs = env_.block_size;
  const int64_t last = std::min(r.end, end);
  if (last < r.next + bs) return {};
  return ListFreedPlaces(*env_.fs, *env_.free_list, bs, r.next, r.next + (last - r.next) / bs * bs);
}

void BlockPlacerT::GiveBack(int64_t from, int64_t to) {
  if (from >= to) return;
  if (to == reserved_end_) {
    cust_error::Result<int64_t> end = env_.fs->Seek(0, kSeekEnd);
    if (end.ok() && *end <= to) {
      reserved_end_ = from;
      if (*end > from) {
        if (cust_error::Error err = env_.fs->Truncate(from))
          logger::ErrorLogger.Println(err.Text());
      }
      return;
    }
  }
  if (cust_error::Error err = ListUntaken(RunT{0, from, to}, to)) {
    logger::ErrorLogger.Println(err.Text());
  }
}

void BlockPlacerT::DropRun(size_t i) {
  const RunT r = runs_[i];
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
  // Nothing reserved behind it: the end moves back and cuts what it grew.
  GiveBack(r.next, r.end);
}

cust_error::Error BlockPlacerT::ReleaseRuns() {
  cust_error::Result<int64_t> end = env_.fs->Seek(0, kSeekEnd);
  if (!end.ok()) return end.error();
  const int64_t bs = env_.block_size;
  std::vector<int64_t> untaken;
  for (const RunT& r : runs_) {
    for (int64_t at = r.next; at < r.end && at + bs <= *end; at += bs) untaken.push_back(at);
  }
  runs_.clear();
  reserved_end_ = 0;
  return ReleasePlaces(*env_.fs, *env_.free_list, bs, std::move(untaken));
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
  bool grown = false;
  if (reserve_end) {
    if (const int64_t at = FromRun(series_id, &grown)) {
      return ReservedT{.offset = at, .at_end = true, .grow = !grown};
    }
    // A writer that does not start a run of its own takes the next grown
    // place that any series may take.
    if (!run) {
      if (const int64_t at = FromRun(kAnySeries, &grown)) {
        return ReservedT{.offset = at, .at_end = true, .grow = !grown};
      }
    }
  }
  RecheckFull();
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
      ReservedT out{.offset = *end, .at_end = true, .grow = true};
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
      if (blocks == 1) {
        if (const int64_t at = FromRun(kAnySeries, &grown)) {
          return ReservedT{.offset = at, .at_end = true, .grow = !grown};
        }
        // Series that roll over one by one share a stretch, grown and filled
        // with zeros by the writer that opens it (FillRun), as a run is: its
        // blocks then overwrite storage that is there, which the file kinds
        // store in place instead of queueing a growing write each. Nobody
        // takes from it before the fill is done; meanwhile places go one at
        // a time. Its untaken places read as free after a kill.
        const bool filling = std::any_of(runs_.begin(), runs_.end(), [](const RunT& r) {
          return r.series == kAnySeries && r.filling;
        });
        if (*end + kRunBlocks * bs < max && !filling) {
          blocks = kRunBlocks;
          runs_.push_back({kAnySeries, *end + bs, *end + blocks * bs, /*filling=*/true});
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
  thread_local ThreadBufferT buffer;
  const std::span<uint8_t> image = buffer.Get(static_cast<size_t>(env_.block_size));
  b.EncodeImage(image);
  return env_.fs->WriteAt(image, b.BlockOffset);
}

cust_error::Error BlockPlacerT::Ready(const ReservedT& r) {
  if (!r.grow) return {};
  return env_.fs->Grow(r.offset + env_.block_size);
}

cust_error::Error BlockPlacerT::FillRun(const ReservedT& r) {
  static const std::vector<uint8_t> zeros(size_t{256} << 10);
  // Grown first: a fill cut short by a kill or a full volume leaves whole
  // blocks.
  if (cust_error::Error err = env_.fs->Grow(r.fill_end)) {
    logger::ErrorLogger.Println("fill run", r.offset, err.Text());
    return err;
  }
  // The first place too, although its block follows: a run with no hole in
  // it is all stored in place by the file kind.
  for (int64_t at = r.offset; at < r.fill_end;) {
    const int64_t n = std::min<int64_t>(r.fill_end - at, static_cast<int64_t>(zeros.size()));
    if (cust_error::Error err =
            env_.fs->WriteAt(std::span(zeros.data(), static_cast<size_t>(n)), at)) {
      logger::ErrorLogger.Println("fill run", at, err.Text());
      return err;
    }
    at += n;
  }
  return {};
}

void BlockPlacerT::RunFilled(const ReservedT& r, const cust_error::Error& filled) {
  for (size_t i = 0; i < runs_.size(); ++i) {
    RunT& run = runs_[i];
    if (run.end != r.fill_end) continue;
    run.filling = false;
    if (!filled) {
      run.grown = true;
      return;
    }
    // Places that may not be written are no run's: given back. The first
    // place stays the caller's, whose write meets the failure itself.
    if (IsDiskFull(filled)) VolumeFull(filled);
    const RunT gone = run;
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    GiveBack(gone.next, gone.end);
    return;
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
  cust_error::Error err = ListFreedPlace(*env_.fs, *env_.free_list, env_.block_size, r.offset);
  if (!err) return;
  // Unlisted it would be lost until a check: the run it came last from
  // hands it out again, to a write that covers it whole.
  if (r.at_end) {
    for (RunT& run : runs_) {
      if (run.next != r.offset + env_.block_size) continue;
      run.next = r.offset;
      return;
    }
  }
  logger::ErrorLogger.Println(err.Text());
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
  // A block past the end grows the data space to whole blocks first.
  auto write = [&]() -> cust_error::Error {
    const int64_t past = b.BlockOffset + env_.block_size;
    if (!end_before.ok() || past > *end_before) {
      if (cust_error::Error err = env_.fs->Grow(past)) return err;
    }
    return env_.fs->WriteAt(image_, b.BlockOffset);
  };
  cust_error::Error err = write();
  if (!err) return out;
  const int64_t first = b.BlockOffset;
  // The place grown for it goes again, so the data space ends where it did;
  // reserved places before it stay, their writes may still be on the way.
  if (end_before.ok() && first >= *end_before) {
    if (cust_error::Error terr = env_.fs->Truncate(std::max(*end_before, reserved_end_))) {
      logger::ErrorLogger.Println(terr.Text());
    }
  }
  if (!IsDiskFull(err)) {
    out.err = err;
    return out;
  }

  VolumeFull(err);
  if ((out.err = place())) return out;
  out.abandoned = first;
  out.offset = b.BlockOffset;
  if ((out.err = write())) return out;
  // A place inside the data space that failed stays free for later.
  if (end_before.ok() && first < *end_before) {
    if (cust_error::Error perr =
            ListFreedPlace(*env_.fs, *env_.free_list, env_.block_size, first)) {
      logger::ErrorLogger.Println(perr.Text());
    }
  }
  if (env_.base != nullptr) env_.base->SetStatus(BASE_OVERFLOW, ALL);
  return out;
}

}  // namespace core
