// Check and repair of a base that was not closed cleanly.
//
// CheckBase is the fast check the opener runs when it finds the open marker:
// it walks every series' chain from the block the index holds as its last,
// mends the index's ends and counts, and saves the index. RepairBase is the
// full repair of a damaged base. Both run on a private engine instance
// (dbForRepair) that no client can reach, with BASE_BUSY set on the base for
// the whole run, and both go through Scan, which keeps the registry of
// running scans (RepairState) and reports the outcome as a BaseRepairStatus
// event to every observer.
//
// Lock order: the base lock (RepairBase holds it for its whole run), then the
// base's status lock, then the event bus lock; the registry's lock is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base_record/base.h"
#include "core/engine/blocks.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/error.h"

namespace event {
class EventSystemT;
}

namespace core {

// Kinds of scan (`typ`).
inline constexpr int64_t FastScan = 0;
inline constexpr int64_t FullScan = 1;

// "repair already started": a scan of the same base and stem is running.
extern const cust_error::ErrorEntry ErrRepairStarted;

// One block header as the full repair keeps it per series.
struct SmallBlockInfoT {
  int64_t BlockOffset = 0;
  int64_t Offset = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t NextBlock = kNoBlock;
  int64_t PreviewBlock = kNoBlock;
  uint8_t Class = kClassRows;

  bool operator==(const SmallBlockInfoT&) const = default;
};

// Seams of a check or repair run; the defaults are the process's own.
struct RepairOptions {
  OpenFsFn open_fs;                    // empty: BaseInterface::OpenFile
  MapIndexBlockT::Options index;       // range size of the index entries
  IndexFileIo io;                      // ".dmi" writer hooks
  event::EventSystemT* bus = nullptr;  // null: the process-wide bus
  // The process default size text for a base without one (RepairBase).
  std::string size_db = "500GB";
  // Runs a repair task; empty: a detached thread. Tests keep the thread.
  std::function<void(std::function<void()>)> run_task;
};

class Repair;

// The process-wide registry of running scans, keyed by base name + stem.
class RepairState {
 public:
  static RepairState& Global();

  // False, changing nothing, when the key is taken.
  bool Register(const std::string& key, Repair* r);
  void Unregister(const std::string& key);
  bool Running(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, Repair*> m_;
};

class Repair {
 public:
  Repair(BaseT* baseInstance, std::string base, std::string path, int64_t typ,
         RepairOptions opts = {});
  Repair(const Repair&) = delete;
  Repair& operator=(const Repair&) = delete;

  // Registers the scan, runs it by `typ` (another kind does nothing and
  // succeeds), sends the BaseRepairStatus event, unregisters.
  cust_error::Error Scan();
  // The BaseRepairStatus event to every observer at once, on this task.
  void SendEvent(const cust_error::Error& err);
  // Progress of a full repair: sends an event when the whole percentage of
  // `done` out of `total` has risen, so each percentage goes out once.
  void Progress(int64_t done, int64_t total);

  std::string Key() const { return base + path; }

  // The fast check proper (fast_scan.cc).
  cust_error::Error FastCheck();

  // The full repair (full_scan.cc).
  cust_error::Error FullRepair();
  // The fast check's way out when the saved index missed series: the full
  // repair's block and index passes on the check's block set, keeping the
  // free list, taking back no series the catalogue does not keep and leaving
  // their blocks alone; `saved` are the series of the saved index, `reached`
  // the blocks its chains reached (for the log line).
  cust_error::Error RebuildIndex(const std::set<int64_t>& saved, int64_t reached);
  // Reads block 0 into infoBlock.
  cust_error::Error GetInfoBlock();
  cust_error::Error WriteInfoBlock();
  // Writes the 50 header bytes of the block at `at` (full repair); offset 0
  // is refused with "block offset is zero", a write failure is logged.
  cust_error::Error WriteInfoBlock(int64_t at, const BlockInfoT& h);
  // Lists the block at `at` in the free list (a failure is logged and
  // returned) and rewrites `h` there as deleted, both links -1.
  cust_error::Error FreeBlock(int64_t at, BlockInfoT h);
  // The series records of the base into `series`, and back.
  cust_error::Error ReadSeries();
  cust_error::Error WriteSeries();

  // Mends one blob series' chain (blob_repair.cc).
  cust_error::Error RepairBlobChain(int64_t id, std::vector<SmallBlockInfoT>& list);
  // Ends a blob series' list with its empty write block: the one of
  // `writeBlocks` the chain leads to, else another of them, else a new
  // block; the rest are freed (blob_repair.cc).
  cust_error::Error AttachBlobWriteBlock(int64_t id, std::vector<SmallBlockInfoT>& list);

  InfoBlockT infoBlock;
  BaseT* baseInstance = nullptr;
  std::string base;  // the base's name
  std::string path;  // the base's file stem
  int64_t typ = FastScan;
  int64_t errCount = 0;
  int64_t repairCount = 0;
  std::map<int64_t, std::vector<SmallBlockInfoT>> blockChain;
  BlocksT* blocks = nullptr;  // the block set of dbForRepair
  std::map<int64_t, SeriesPtr> series;
  bool seriesNeedUpdate = false;
  int64_t offset = 0;
  int64_t fileCap = 0;
  std::atomic<int64_t> state{0};

  // The private engine instance of the run.
  std::shared_ptr<Sorvik> dbForRepair;
  RepairOptions opts;

  // What a full repair works on: the storage, free list and index of
  // `blocks` when it has storage, else its own, opened from the base record
  // (full_scan.cc). Set for the run only.
  FS* scanFs = nullptr;
  DeleteBlockT* scanFree = nullptr;
  MapIndexBlockT* scanIndex = nullptr;
  // Records must be linked whole (the rebuild at opening, where no link is
  // damaged but a stop may have cut a record's writing short).
  bool strictRecords = false;
  // Empty blob blocks (`Offset` 0) of each series found by the block pass:
  // the candidates for its write block.
  std::map<int64_t, std::vector<SmallBlockInfoT>> writeBlocks;
  // Runs after a full repair's scan succeeded, before the outcome is told:
  // its failure is the repair's (RepairBase opens the base with it).
  std::function<cust_error::Error()> verify;
};

// The fast check; no error means that the base may be opened.
cust_error::Error CheckBase(BaseT& b, const RepairOptions& opts = {});
// The full repair; the outcome goes to the log, the status bits and the
// events. A base busy with another check or repair is left alone.
void RepairBase(BaseT& b, const RepairOptions& opts = {});
// Sets BASE_BUSY (false, starting nothing, when it is set already) and only
// then starts RepairBase on a task of its own, so that no connection slips
// in between the request and the repair.
bool StartRepairBase(BaseT& b, const RepairOptions& opts = {});

// Fills the opener's check and repair seams with CheckBase and
// StartRepairBase; the storage, index and size seams of `opts` are taken from
// `so`, so that the check sees the base as the opener does.
void UseRepair(SorvikOptions& so, RepairOptions opts = {});

}  // namespace core
