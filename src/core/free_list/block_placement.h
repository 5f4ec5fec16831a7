// BlockPlacerT: where a new block of a base goes, and the first write of a
// new block. Places come from the free list first, then from the end of the
// data space while it stays below the base's maximum size, then from
// recycling the oldest block of a series. A volume that runs full stops the
// growth (and sets BASE_OVERFLOW) until the maximum size is set again.
//
// Owned by the block set; its callers serialise every call (the base's
// block-file lock, or the opener and closer running alone) except
// WriteReserved, which runs beside them. Takes no lock of its own; the free
// list, the index entries and the storage take theirs.
//
// A place can be reserved (Reserve) and written later with no lock held
// (WriteReserved), so that only the choice of a place is serialised: a place
// at the end of the data space counts as taken from the reservation on.
//
// A series that adds block after block can reserve a run of places at the end
// at once, so that each of its blocks lies right after the one before and a
// roll-over writes both in one go. The run's writer grows the data space over
// it and fills its places with zeros first (FillRun), so places nobody took
// yet lie inside the data space: an unclean stop leaves them as never-written
// places, which the fast check lists as free; a clean close cuts those at the
// end off and lists the others with a freed header (ReleaseRuns).
//
// Writers that add a block now and then (many series written in turn) share
// one stretch of places at the end, handed out in order; it is a run of no
// series, filled by the writer that opens it before anyone else takes from
// it, and given back as runs are.
//
// Every write that would lengthen the data space comes after a Grow to whole
// blocks, so a kill in the middle of it leaves a length of whole blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/block_cache/row_block.h"
#include "core/block_index/map_index_block.h"
#include "core/free_list/free_list.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

// Lists a place that holds no block in the free list, with the header of a
// freed block (deleted, both links -1) written first when the place lies in
// the data space, so that the list and the headers agree. A failed header write lists nothing: a
// place that cannot be written is better left unlisted.
cust_error::Error ListFreedPlace(FS& fs, DeleteBlockT& free_list, int64_t block_size, int64_t at);
// The same for the places from `from` up to `to`, side by side: the headers
// of a few dozen places go in one write (their other bytes zeros) and their
// items in one free-list call. Returns the first failure; every place is
// tried.
cust_error::Error ListFreedPlaces(FS& fs, DeleteBlockT& free_list, int64_t block_size, int64_t from,
                                  int64_t to);
// Gives up places that hold no block: those that end the data space are cut
// off (no header needed, no space either), the others listed as above.
// Returns the first failure; every place is tried.
cust_error::Error ReleasePlaces(FS& fs, DeleteBlockT& free_list, int64_t block_size,
                                std::vector<int64_t> places);

// "not free space for insert date": no place and nothing to recycle.
extern const cust_error::ErrorEntry ErrNoFreeSpace;
// The same text: nothing to recycle now, because every series that could
// give up a block was being written. Worth asking again once they let go.
extern const cust_error::ErrorEntry ErrRecycleBusy;

// The first block of the series to recycle for a new block of `series_id`,
// or -1 when none qualifies: the series itself when it has two blocks or
// more (never for the series catalogue), else the ordinary series with the
// smallest Min among those with two blocks or more and at least 2 rows and
// whose writer lock is free. That lock comes back held in `writer` and must
// stay held until the cut: a writer of that series may otherwise be linking
// a rolled-over block without blockDBMutex. It is only tried, never waited
// for, since the caller holds blockDBMutex, which comes after it.
struct RecycleVictimT {
  int64_t block = kNoBlock;
  std::unique_lock<std::mutex> writer;  // the victim series' (not held for the own series)
  bool busy = false;                    // a series that qualified was passed over for its lock
};
RecycleVictimT RecycleVictim(MapIndexBlockT& index, int64_t series_id);

// What WriteNewBlock did. When `Moved()`, a disk-full retry put the block at
// `offset` instead of `abandoned`: a predecessor already linked to the
// abandoned place must be relinked by the caller.
struct WrittenBlockT {
  int64_t offset = 0;     // where the block lies now (also on failure, when placed)
  int64_t abandoned = 0;  // the place given up, 0 when none
  cust_error::Error err;
  bool Moved() const { return abandoned != 0; }
};

class BlockPlacerT {
 public:
  // Cuts the block at the given offset out of its chain (the block set's cut
  // of a chain's first block) and returns a place it freed, taken for the
  // caller: listed as free no more.
  using CutFn = std::function<cust_error::Result<int64_t>(int64_t first_block)>;

  struct EnvT {
    FS* fs = nullptr;
    DeleteBlockT* free_list = nullptr;
    BaseT* base = nullptr;            // takes BASE_OVERFLOW; may be null
    MapIndexBlockT* index = nullptr;  // recycling candidates; null: never recycles
    CutFn cut{};                      // empty: never recycles
    int64_t block_size = 0;
    int64_t max_size = 0;  // bytes; the data space stays below it
  };

  // Blocks of a run, and the most places all runs may hold untaken: what an
  // unclean stop can leave unwritten inside the data space (4 MB of 4 KB
  // blocks).
  static constexpr int64_t kRunBlocks = 64;
  static constexpr int64_t kRunSpareMax = 1024;
  // The series of the shared stretch, whose places any series takes. It
  // holds kRunBlocks places too, beside the runs' bound.
  static constexpr int64_t kAnySeries = std::numeric_limits<int64_t>::min();

  explicit BlockPlacerT(EnvT env);
  BlockPlacerT(const BlockPlacerT&) = delete;
  BlockPlacerT& operator=(const BlockPlacerT&) = delete;

  // The place for a new block of the series.
  cust_error::Result<int64_t> NextBlockForWrite(int64_t series_id);
  // Writes the block whole at its BlockOffset, placing it first when it has
  // none; on a full volume it retries once at a recycled place. The block's
  // BlockOffset is the place written (or tried last).
  WrittenBlockT WriteNewBlock(RowBlockT& b);

  // A place taken now and written by the caller later, beside the other
  // calls: from the free list, the end of the data space or recycling, as
  // NextBlockForWrite. A full base recycles for every new block, so only the
  // cut and the choice are serialised there too; a full volume met by the
  // write is left to the serialised path (WriteNewBlock).
  struct ReservedT {
    int64_t offset = 0;
    bool at_end = false;  // taken from the end of the data space
    // The first place of a new run: its other places, up to here, are the
    // caller's to fill (FillRun). 0: nothing to fill.
    int64_t fill_end = 0;
    bool recycled = false;  // freed from the oldest block of a series
    bool grow = false;      // may lie past the data space's end: see Ready
  };
  // A series with a run takes its places from it; with `run` a series
  // without one (or whose run is used up) reserves a new one.
  cust_error::Result<ReservedT> Reserve(int64_t series_id, bool run = false);
  // Writes the block whole at its BlockOffset, a reserved place. Safe beside
  // every other call: it touches the storage alone.
  cust_error::Error WriteReserved(const RowBlockT& b);
  // Grows the data space over a reserved place that may lie past its end,
  // before anything is written there. Beside every other call.
  cust_error::Error Ready(const ReservedT& r);
  // Writes zeros over every place of the run `r` starts, its first too,
  // beside every other call, so that the run's blocks later overwrite
  // storage that is already there instead of growing it one block at a time
  // (growing writes queue for the file one by one, and cost most). A place
  // of zeros reads as never written. A failure is logged and leaves the
  // places as they are: the blocks' own writes meet it. Then RunFilled with
  // the outcome, under the callers' lock: until then the run is never given
  // back, as its places are being written. A failed fill gives the run's
  // other places back (a full volume also stops the growth).
  cust_error::Error FillRun(const ReservedT& r);
  void RunFilled(const ReservedT& r, const cust_error::Error& filled);
  // Gives back a reserved place whose write failed: the end of the data space
  // when nothing lies behind it (a torn tail is cut off), else the free list;
  // when that cannot be written either, the run it was the last place taken
  // of.
  void Abandon(const ReservedT& r);

  // Gives up the places of runs that nobody took: those at the end of the
  // data space are cut off, those before a written block are listed free;
  // places behind its end are given up. Called at close, once no
  // reservation is pending.
  cust_error::Error ReleaseRuns();

  // A new maximum size lets the data space grow again. Places of runs
  // reserved before a smaller one are still handed out.
  void SetMaxSize(int64_t max_size);
  bool IsFreeSizeEnd() const { return free_size_end_.load(std::memory_order_acquire); }

  // Takes between two looks at the volume's free space while a full volume
  // stops the growth, and the space that lets it grow again.
  static constexpr int64_t kFullRecheckTakes = 64;
  static constexpr int64_t kRegrowBlocks = 2 * kRunBlocks;

 private:
  // The volume ran full: growth stops, logged once per spell.
  void VolumeFull(const cust_error::Error& err);
  // While growth is stopped by a full volume: whether space came back.
  void RecheckFull();
  std::string BaseName() const;
  // The end of the data space on a whole block boundary, past the info block.
  cust_error::Result<int64_t> AlignedEnd();
  // AlignedEnd, or past the last reserved place when that lies further.
  cust_error::Result<int64_t> PlaceAtEnd();
  cust_error::Result<int64_t> Recycle(int64_t series_id);
  // The place for a new block; with `reserve_end` a place at the end counts
  // as taken until the data space reaches past it.
  cust_error::Result<ReservedT> Take(int64_t series_id, bool reserve_end, bool run);
  // The next place of the series' run, 0 when it has none; `*grown` says
  // whether the data space already reaches over it.
  int64_t FromRun(int64_t series_id, bool* grown);
  struct RunT {
    int64_t series = 0;
    int64_t next = 0;  // the next place to hand out
    int64_t end = 0;   // past the run's last place
    bool filling = false;
    bool grown = false;  // the data space reaches past `end`
  };
  // Places of all runs not handed out yet.
  int64_t RunSpare() const;
  // Lists the run's untaken places that end at or before `end`.
  cust_error::Error ListUntaken(const RunT& r, int64_t end);
  // Gives back [from, to), places nobody took: the data space is cut when
  // they end it and nothing is reserved behind them, else they are listed.
  void GiveBack(int64_t from, int64_t to);
  // Gives a run's places back: listed free, or the reservation's end moves
  // back when nothing was reserved behind them.
  void DropRun(size_t i);

  EnvT env_;
  std::atomic<int64_t> max_size_;
  std::atomic<bool> free_size_end_{false};
  // free_size_end_ was set by a full volume; a new maximum size clears it
  // without the callers' lock.
  std::atomic<bool> volume_full_{false};
  int64_t full_takes_ = 0;
  std::vector<uint8_t> image_;
  // End of the last place reserved at the end of the data space; its write
  // may not have reached the storage yet.
  int64_t reserved_end_ = 0;
  std::vector<RunT> runs_;  // oldest first; a few at most
};

}  // namespace core
