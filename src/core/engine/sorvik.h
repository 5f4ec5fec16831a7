// Sorvik: the engine instance of one open base. Made by Open when a base is
// connected, lives until Close. Owns the block set, the retention (with its
// worker) and two background tasks (index saver, optional auto-save
// scanner); every read, write and delete of rows goes through it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/block_cache/row_block.h"
#include "core/block_index/block_index.h"
#include "core/block_index/map_index_block.h"
#include "core/engine/retention.h"
#include "core/record/record.h"
#include "foundation/concurrency/clock.h"
#include "foundation/concurrency/context.h"
#include "foundation/concurrency/group_commit.h"
#include "foundation/concurrency/wait_group.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "ravel_shift/convert.h"

namespace core {

using QualityT = std::array<uint8_t, 4>;

// Largest blob record (quality bytes and value) a writer accepts.
inline constexpr int64_t kMaxBlobSize = int64_t{64} << 20;

// Reads: the most records one paged read returns, and the walk directions.
inline constexpr int64_t GetRangeLimitSimple = 10000;
inline constexpr int64_t toMax = 1;  // towards newer records
inline constexpr int64_t toMin = 2;  // towards older records

// The block set stays inside the engine (blocks.h); users of the engine see
// it only by name.
class BlocksT;
class CatalogueStoreT;
class MapSeries;
struct BlocksOptions;

using OpenFsFn = std::function<cust_error::Result<std::unique_ptr<FS>>(const BaseInterface&)>;

// The LastUpdate stamp of write blocks: Unix seconds on the real clock; on
// an injected clock, that clock's own seconds.
int64_t UnixSeconds(concurrency::Clock* clock);

// Seams for tests and for the neighbours that are built elsewhere.
struct SorvikOptions {
  OpenFsFn open_fs;                     // empty: BaseInterface::OpenFile
  MapIndexBlockT::Options index;        // clock of the debounced save, range size
  IndexFileIo io;                       // ".dmi" writer hooks
  concurrency::Clock* clock = nullptr;  // timers of the saver and scanner; null: real
  // The fast check run when the open marker is found; empty: passes.
  std::function<cust_error::Error(BaseT&)> check_base;
  // Starts a repair task of the base; empty: none is started.
  std::function<void(BaseT&)> repair_base;
  // The process default size text for a base without one.
  std::string size_db = "500GB";
  std::chrono::nanoseconds index_save_period = std::chrono::seconds(600);
  // Largest blob record accepted; 0 or less: kMaxBlobSize.
  int64_t max_blob_size = 0;
  // Runs when a retention step has passed its look without the file lock,
  // right before it takes that lock; empty: nothing.
  std::function<void()> retention_before_lock;
};

class Sorvik : public std::enable_shared_from_this<Sorvik> {
 public:
  // Opens the base and links the new instance into it (`b.Db()`).
  static cust_error::Error Open(BaseT& b, std::string_view from, SorvikOptions opts = {});

  Sorvik(BaseT* b, SorvikOptions opts);
  ~Sorvik();
  Sorvik(const Sorvik&) = delete;
  Sorvik& operator=(const Sorvik&) = delete;

  // What the engine's own steps give back (Insert, GetBlobValue).
  struct InsertResult {
    RowBlockPtr block;
    int replaced = 0;
  };
  struct BlobValue {
    RecT rec;
    int64_t next = kNoBlock;  // the block after the record
  };

  // Stops the tasks, writes everything back and removes the open marker.
  cust_error::Error Close();
  // Makes every block and free-list write made before the call durable (a
  // sync of the data space, and of the free-block list when it changed).
  // Callers that ask while a sync runs share the next one. Takes no engine
  // lock; the caller holds a connection of the base, so no Close runs.
  cust_error::Error SyncData();
  bool IsClose() const;
  int64_t RowsPerBlock() const;
  // A block in the file, header included, in bytes.
  int64_t BlockBytes() const;
  BlocksT& GetBlockList() { return *blockList_; }
  MapSeries& Series();
  std::pair<std::shared_ptr<BlockIndexT>, bool> GetBlockIndex(int64_t id);
  BaseT* DB() { return DB_; }
  const std::string& path() const { return path_; }

  // Check and repair run on a private instance over a block set they open
  // themselves (BlocksT::OpenStore): no background tasks, never handed to
  // clients. Its Close writes back only what the run asks for.
  struct CloseFlags {
    bool free_list = true;      // rewrite and close the free-block list
    bool remove_marker = true;  // remove the open marker after a clean close
    bool series_count = true;   // store the catalogue's size in the base record
  };
  static std::shared_ptr<Sorvik> ForRepair(BaseT& b, BlocksOptions bo, std::string stem,
                                           CloseFlags flags);

  // Writing rows and blob records.
  cust_error::Result<RowBlockPtr> Add(int64_t id, int64_t time, const cross_def::Value& value,
                                      QualityT q);

  // Many rows in a row, as a batch writes them: Add's work, with the
  // series' writer lock taken once for a run of up to kHoldRows rows of one
  // series, and blockDBMutex once for a run of rows that need it (a
  // roll-over, an older row, a new series) instead of once per row. After a
  // run that held blockDBMutex for kHoldRows rows it lets the writers that
  // wait for it in first; a short hold (a roll-over) just lets it go. Release
  // lets both locks go and hands the written series to retention; call it
  // before anything that may wait. Finish (also at destruction) releases and
  // then writes the older blocks the rows changed, each once: the batch is
  // acknowledged after it.
  class RowsWriter {
   public:
    static constexpr int kHoldRows = 64;
    explicit RowsWriter(Sorvik& db) : db_(db), marked_(ChangesMarkedHere()) {}
    RowsWriter(const RowsWriter&) = delete;
    RowsWriter& operator=(const RowsWriter&) = delete;
    ~RowsWriter() { (void)Finish(); }

    // No block handle comes back: nobody needs it, and copying one for
    // every row is two atomic operations.
    cust_error::Error Add(int64_t id, int64_t time, const cross_def::Value& value, QualityT q);
    void Release();
    // The write error of a changed older block (logged; the block stays
    // changed in the cache and is written again at eviction or close).
    cust_error::Error Finish();

   private:
    void HandOverLater(std::shared_ptr<BlockIndexT> m);
    void DropRowLocks();
    // Takes the writer lock of `id` and finds its entry and write block,
    // from the series met before in this writer while both tables are
    // unchanged since.
    void FindSeries(BlocksT& bl, int64_t id);
    struct KnownSeries;
    void Use(KnownSeries* k);
    // Appends the first row of a run with the run's locks taken first, so
    // that they stay for its next rows; false (nothing locked) when the row
    // needs more.
    bool AppendFirst(int64_t time, const cross_def::Value& value, QualityT q, bool* hand_over);

    // A series met before in this writer, as the tables had it.
    struct KnownSeries {
      std::shared_ptr<BlockIndexT> entry;
      RowBlockPtr block;
      uint64_t index_version = 0;
      uint64_t block_version = 0;
    };

    Sorvik& db_;
    // ChangesMarkedHere when the rows since the last Finish began.
    uint64_t marked_;
    std::unique_lock<std::mutex> series_;  // the writer lock of series id_
    std::unique_lock<std::mutex> file_;
    bool long_file_run_ = false;  // the last run held blockDBMutex for kHoldRows rows
    int64_t id_ = 0;
    // Of id_, while series_ is held: its entry and write block, owned by its
    // item in known_ (taken without a count per row).
    KnownSeries* known_id_ = nullptr;
    BlockIndexT* entry_ = nullptr;
    RowBlockT* block_ = nullptr;
    int rows_ = 0;
    // Rows of id_ one after another, across runs: a series that filled a
    // whole block in one streak rolls over into places reserved in a row.
    int64_t streak_ = 0;
    std::vector<std::shared_ptr<BlockIndexT>> hand_over_;
    // After an append into block_ with room, its lock and entry_'s stay taken
    // for the run's next appends (nothing else is locked while they are).
    std::unique_lock<std::mutex> block_lock_;
    std::unique_lock<std::mutex> entry_lock_;
    // Batches that go round many series meet each series again and again;
    // a lookup in the base's tables takes a lock that every writer of the
    // base shares.
    std::unordered_map<int64_t, KnownSeries> known_;
  };

  // Reads. `decoder` null: fixed-size values come back as their 8 raw bytes,
  // blob values as bytes.
  cust_error::Result<RecT> GetLastValue(int64_t id, const ravel_shift::DecoderT* decoder);
  cust_error::Result<RecT> GetValueAtTime(int64_t id, int64_t t,
                                          const ravel_shift::DecoderT* decoder, bool toRight);
  cust_error::Result<RecordPointerT> GetCP(int64_t id, int64_t time);
  cust_error::Result<RecWitchCP> GetRange(int64_t id, int64_t min, int64_t max,
                                          const ravel_shift::DecoderT* decoder, int64_t density,
                                          bool outer, const concurrency::Context& ctx);
  // `form` kRows gives a fixed-size series' rows in Rows when no decoder is
  // given and nothing is thinned (see RangeFormT).
  cust_error::Result<RecWitchCP> GetRangeDirection(int64_t id, int64_t min, int64_t max,
                                                   int64_t limit, int64_t direction,
                                                   const ravel_shift::DecoderT* decoder,
                                                   int64_t density, const concurrency::Context& ctx,
                                                   RangeFormT form = RangeFormT::kRecs);
  cust_error::Result<RecWitchCP> GetRangeFromCP(const RecordPointerT& cp, int64_t min, int64_t max,
                                                int64_t limit, int64_t direction,
                                                const ravel_shift::DecoderT* decoder,
                                                const concurrency::Context& ctx,
                                                RangeFormT form = RangeFormT::kRecs);

  // Deleting rows and series (delete_rows.cc).
  // DelSeries and DelRows take blockDBMutex themselves, so that a deletion and
  // a write never change one series at once, and refuse ids up to
  // EndReservedId (SeriesInvalidId). DelRows gives the rows (records of a
  // blob series) deleted with timeStart <= time <= timeEnd.
  cust_error::Error DelSeries(int64_t id);
  cust_error::Result<int64_t> DelRows(int64_t id, int64_t timeStart, int64_t timeEnd);

  // Thinned range reads (range_thin.cc).
  // A paged read from a pointer reduced to about `dpi` records; density 0 or
  // one covering the span is GetRangeFromCP. Backwards, the windows are read
  // newest first from `cp` down to min, each paged from its own end.
  cust_error::Result<RecWitchCP> GetRangeFromCP_DPI(const RecordPointerT& cp, int64_t min,
                                                    int64_t max, int64_t limit, int64_t direction,
                                                    const ravel_shift::DecoderT* decoder,
                                                    int64_t dpi, const concurrency::Context& ctx,
                                                    RangeFormT form = RangeFormT::kRecs);

  // Gives a series just added to the catalogue its first block and index
  // entry (series_ops.cc). Takes blockDBMutex itself.
  cust_error::Error AddFirstBlock(int64_t id);

  // The timers' clock: the one of the options, else the real one.
  concurrency::Clock* clock() const;
  // The base's value converter, its byte order read once at the first use.
  ravel_shift::ConvertT Conv();

 private:
  // What only the engine itself calls; its tests reach it through the peer
  // (sorvik_for_test.h).
  friend class SorvikTestPeer;
  // The record steps of the paged range reads (range_read.cc).
  friend struct BlobReads;
  // The catalogue's side of the engine (CatalogueStoreT), in sorvik.cc.
  class CatalogueStore;

  cust_error::Result<RowBlockPtr> AddInBlock(const RowBlockPtr& block, int64_t id, int64_t timeRec,
                                             const cross_def::Value& value, QualityT q);
  // A row not newer than the series' newest row; replaced is 1 when a row of
  // that time was overwritten. The caller holds blockDBMutex and the series'
  // write block's lock, as AddInBlock does; the series' RowCount is the
  // caller's to raise.
  cust_error::Result<InsertResult> Insert(int64_t id, int64_t time, const cross_def::Value& value,
                                          QualityT q);
  // Insert, with the series' write block `w` (the table's, locked by the
  // caller) and index entry `m` already at hand.
  cust_error::Result<InsertResult> InsertInto(const RowBlockPtr& w, BlockIndexT& m, int64_t id,
                                              int64_t time, const cross_def::Value& value,
                                              QualityT q);
  // Blob records. AddInBlockBlob takes the series' write block (held in the
  // write-block table) and gives it back, also when the record went before
  // the newest one; InsertBlockBlob gives the written record's head.
  cust_error::Result<RowBlockPtr> AddInBlockBlob(const RowBlockPtr& block, int64_t id, int64_t time,
                                                 const cross_def::Value& value, QualityT q);
  cust_error::Result<RowBlockPtr> InsertBlockBlob(int64_t id, int64_t time,
                                                  const cross_def::Value& value,
                                                  BlockIndexT& mapIndex, QualityT q);
  cust_error::Result<RowBlockPtr> UpdateBlobChain(const RowBlockPtr& block, int64_t id,
                                                  int64_t time, const cross_def::Value& value,
                                                  QualityT q);
  // The record at a head; `convert` null or empty: the value as bytes. On an
  // error the caller goes on at the head's NextBlock.
  cust_error::Result<BlobValue> GetBlobValue(const RowBlockPtr& block,
                                             const ravel_shift::DecoderT* convert);
  cust_error::Result<RowBlockPtr> GetBlobPreviewBlock(int64_t offset, int64_t id);
  // The caller holds blockDBMutex (the catalogue takes it before its own
  // lock; a series added inside Add arrives with it held).
  cust_error::Error AddBlobFromSeries(int64_t idSeriesStore, int64_t idSeries,
                                      const cross_def::Value& value);
  cust_error::Result<RecWitchCP> GetRangeWithCP(int64_t id, int64_t min, int64_t max,
                                                const ravel_shift::DecoderT* decoder, bool outer,
                                                const concurrency::Context& ctx);
  cust_error::Result<RecWitchCP> GetFromCP(const RecordPointerT& cp, int64_t limit,
                                           int64_t direction, const ravel_shift::DecoderT* decoder,
                                           const concurrency::Context& ctx);
  // One row out of the write block, or out of an older block of the chain;
  // the caller holds blockDBMutex.
  cust_error::Error DelRowInOperateBlock(const RowBlockPtr& w, int64_t time, BlockIndexT& m);
  cust_error::Error DelRowInBlock(const RowBlockPtr& b, int64_t time, BlockIndexT& m);
  // The density branch of GetRange, after its clamping; `ctx` is the read's
  // time-limited context. A negative density is refused (IncorrectParamValue).
  cust_error::Result<RecWitchCP> GetRangeThinned(int64_t id, int64_t min, int64_t max,
                                                 const ravel_shift::DecoderT* decoder, int64_t dpi,
                                                 bool outer, const concurrency::Context& ctx);
  // The retention of the base (its queue, worker and hand-over).
  RetentionT& Retention() { return retention_; }
  void IndexWorker();
  // The stamp writers put into LastUpdate and the auto-save scanner compares
  // with: seconds on the instance clock (see UnixSeconds).
  int64_t UnixNow() const;

  // For callers that hold blockDBMutex: DelRows that also takes the system
  // series, and the removal of a series' catalogue entry and record.
  cust_error::Result<int64_t> DelRowsHeld(int64_t id, int64_t timeStart, int64_t timeEnd);
  cust_error::Error DelSeriesRecordHeld(int64_t id);
  // Add under blockDBMutex, which the caller holds; `m` and `hand_over` say
  // whether the series goes to retention once the lock is released.
  cust_error::Result<RowBlockPtr> AddHeld(int64_t id, int64_t time, const cross_def::Value& value,
                                          QualityT q, std::shared_ptr<BlockIndexT>* m,
                                          bool* hand_over);
  // One walk of GetRangeWithCP; `moved` (null: a freed block is an error)
  // is set when it met a block freed or reused under it.
  cust_error::Result<RecWitchCP> RangeWithCPOnce(int64_t id, int64_t min, int64_t max,
                                                 const ravel_shift::DecoderT* decoder, bool outer,
                                                 const concurrency::Context& rctx, bool* moved);
  // One look at the newest row or record; GetLastValue looks again while a
  // record appended meanwhile is not finished.
  cust_error::Result<RecT> LastValueOnce(int64_t id, const ravel_shift::DecoderT* decoder);
  // Blob records (blob.cc): the record bytes within the size limit, an
  // insert that hands back the new head, and the index update of a record.
  cust_error::Result<cross_def::Bytes> BlobRecord(const cross_def::Value& value, QualityT q) const;
  cust_error::Result<RowBlockPtr> InsertBlobRecord(const RowBlockPtr& blockStart,
                                                   const RowBlockPtr& blockEnd, int64_t id,
                                                   int64_t time, const cross_def::Value& value,
                                                   QualityT q);
  cust_error::Error RecordBlobIndex(const RowBlockT& head, int64_t blocks, int64_t records);
  void StopTasks();
  // Makes every index save of the block set sync the data space before the
  // new ".bmi" replaces the old one.
  static void SyncDataBeforeIndexRename(Sorvik* self, BlocksOptions& bo);
  // The common write, without blockDBMutex: a row newer than every row of
  // the series into its write block `w`, when that has room. The caller
  // holds the series' writer lock, which keeps every other change of the
  // series out; the block's and the entry's own locks are taken here.
  // False: nothing was written and the full path (AddHeld) decides.
  bool AppendHeld(BlockIndexT& m, RowBlockT& w, int64_t id, int64_t t,
                  const cross_def::Value& value, QualityT q, bool* hand_over);
  // Its two halves: whether `w` is a write block of `id` that rows append to
  // (under w's lock), and the append of a converted slot under both locks.
  static bool Appendable(const RowBlockT& w, int64_t id);
  bool AppendLocked(BlockIndexT& m, RowBlockT& w, int64_t t, const std::array<uint8_t, 8>& slot,
                    QualityT q, bool* hand_over);
  // AppendHeld, and when the write block is full, its roll-over with
  // blockDBMutex held for the placement alone (BlocksT::RollOverAside) and
  // the append into the new block. The caller holds the writer lock only.
  // An error: the full block was linked to its successor but could not be
  // written; the full path must not meet the half-linked block. `run`: the
  // caller adds many rows of the series (see RollOverAside).
  cust_error::Result<bool> AppendOrRoll(BlockIndexT& m, RowBlockT& w, int64_t id, int64_t t,
                                        const cross_def::Value& value, QualityT q, bool* hand_over,
                                        bool run = false);
  // The block's and the entry's bookkeeping of a row put into the write
  // block, under both their locks.
  void RowWritten(RowBlockT& w, BlockIndexT& m, int64_t t, int replaced);
  // The row path of AddInBlock once the series index has been looked up;
  // `hand_over` tells whether the write is one the retention worker must see.
  cust_error::Result<RowBlockPtr> AddRow(const RowBlockPtr& block, BlockIndexT* m, int64_t id,
                                         int64_t timeRec, const cross_def::Value& value, QualityT q,
                                         bool* hand_over = nullptr);
  // The base's AutoSave, read once at the first write (the auto-save scanner
  // is started or not at opening, too).
  bool AutoSaveOn();
  // How many changed older blocks the calling thread has listed for writing
  // (BlocksT::MarkChanged), and the write of them (BlocksT::WriteChanged)
  // when it listed any since `mark`: a write that changed no older block
  // never waits for another's. The write error, logged.
  static uint64_t ChangesMarkedHere();
  cust_error::Error WriteChangedSince(uint64_t mark);

  SorvikOptions opts_;
  CloseFlags close_flags_;
  std::string path_;
  std::unique_ptr<CatalogueStoreT> catalogue_;  // outlives the block set's catalogue
  std::unique_ptr<BlocksT> blockList_;
  BaseT* DB_ = nullptr;
  RetentionT retention_;
  concurrency::Context ctx;
  concurrency::WaitGroup wg;
  // The background tasks, joined by StopTasks so that none outlives Close.
  std::vector<std::thread> tasks_;
  concurrency::GroupCommit data_sync_;
  std::atomic<int> auto_save_{-1};  // -1 until the first write reads the setting
  std::atomic<int> conv_order_{-1};
};

}  // namespace core
