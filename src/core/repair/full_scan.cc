// The full repair: rebuilds a base's free list and block index from its
// blocks alone, mending the headers it can on the way.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base_fs/file_io.h"
#include "core/base_fs/fs.h"
#include "core/block_cache/row_block.h"
#include "core/block_index/index_file.h"
#include "core/repair/repair.h"
#include "core/series/series.h"
#include "core/types/block_io.h"
#include "core/types/block_layout.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/buff_reader.h"
#include "foundation/util/file.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

// The block pass reads the data space this many bytes (whole blocks) at a
// time: one system call per chunk instead of one per header.
constexpr int64_t kChunkBytes = 8 * MB;

constexpr uint64_t kSeriesFileVersion = 3;
constexpr int64_t kSeriesFileHeader = 8;
constexpr uint32_t kLengthInvalidBit = 0x80000000u;
const char* const kSeriesExt = ".srd";
const char* const kFreeListExt = ".dmi";

const cust_error::ErrorEntry ErrBlockOffsetZero{cust_error::kPlainErrors, 0, "ErrBlockOffsetZero",
                                                "block offset is zero"};
const cust_error::ErrorEntry ErrInvalidBaseFormat{cust_error::kPlainErrors, 0,
                                                  "ErrInvalidBaseFormat", "invalid base format"};

// Whole blocks of the data space, read a chunk at a time in file order.
class ChunkReader {
 public:
  ChunkReader(FS& fs, int64_t block_size, int64_t end) : fs_(fs), bs_(block_size), end_(end) {
    const int64_t blocks = std::max<int64_t>(1, kChunkBytes / bs_);
    buf_.resize(static_cast<size_t>(std::min(blocks * bs_, std::max(end_, bs_))));
  }

  // The image of the block at `at`; util::ErrEOF past the last whole block.
  Result<std::span<const uint8_t>> Block(int64_t at) {
    if (at < pos_ || at + bs_ > pos_ + len_) {
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(buf_.size()), end_ - at);
      if (n < bs_) return Error(util::ErrEOF);
      const int64_t whole = n - n % bs_;
      if (Error err = fs_.ReadAt({buf_.data(), static_cast<size_t>(whole)}, at)) return err;
      pos_ = at;
      len_ = whole;
    }
    return std::span<const uint8_t>(buf_.data() + (at - pos_), static_cast<size_t>(bs_));
  }

 private:
  FS& fs_;
  const int64_t bs_;
  const int64_t end_;
  std::vector<uint8_t> buf_;
  int64_t pos_ = 0;
  int64_t len_ = 0;
};

void DebugRepaired(const std::string& base, const char* what) {
  if (logger::DebugLevel() > 0) {
    logger::InfoLogger.Println("repair: base \"" + base + "\" " + what);
  }
}

BlockInfoT ToHeader(const SmallBlockInfoT& b, int64_t id) {
  BlockInfoT h;
  h.PreviewBlock = b.PreviewBlock;
  h.NextBlock = b.NextBlock;
  h.Min = b.Min;
  h.Max = b.Max;
  h.Offset = b.Offset;
  h.Id = id;
  h.Class = b.Class;
  return h;
}

SmallBlockInfoT ToSmall(int64_t at, const BlockInfoT& h) {
  return SmallBlockInfoT{at, h.Offset, h.Min, h.Max, h.NextBlock, h.PreviewBlock, h.Class};
}

// Time order of a series' blocks. Blob parts of one record share their Min
// and go by part number. Row blocks of equal Min put the wider block first,
// so that the one that may hold the other is the one kept.
bool Before(const SmallBlockInfoT& a, const SmallBlockInfoT& b) {
  if (a.Min != b.Min) return a.Min < b.Min;
  if (a.Class == kClassBlob && b.Class == kClassBlob) {
    if (BlobPart(a.Offset) != BlobPart(b.Offset)) return BlobPart(a.Offset) < BlobPart(b.Offset);
  } else if (a.Max != b.Max) {
    return a.Max > b.Max;
  }
  return a.BlockOffset < b.BlockOffset;
}

// The row times of a class 0 block as the disk holds them.
Result<std::vector<int64_t>> RowTimes(FS& fs, const SmallBlockInfoT& b, int64_t units) {
  const int64_t n = std::clamp<int64_t>(b.Offset, 0, units);
  std::vector<uint8_t> image(static_cast<size_t>(blockInfoSize + n * rowSize));
  if (Error err = fs.ReadAt(image, b.BlockOffset)) return err;
  std::vector<int64_t> times(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    times[static_cast<size_t>(i)] = util::GetI64(image.data() + blockInfoSize + i * rowSize);
  }
  return times;
}

// Resources of one run that the repair opened itself.
struct OwnResources {
  std::unique_ptr<FS> fs;
  std::unique_ptr<DeleteBlockT> free_list;
  std::unique_ptr<MapIndexBlockT> index;
};

class FullScanRun {
 public:
  // `rebuild`: the fast check's rebuild of a base about to open (see
  // Repair::RebuildIndex) instead of a full repair.
  explicit FullScanRun(Repair& r, bool rebuild = false) : r_(r), rebuild_(rebuild) {}

  Error Run();

  // What a rebuild took back and left.
  int64_t IndexedBlocks() const { return indexed_blocks_; }
  const std::set<int64_t>& IndexedSeries() const { return indexed_series_; }
  int64_t ForeignBlocks() const { return foreign_blocks_; }

 private:
  Error Open();
  Error Close();
  Error Prepare();
  Error ResetIndex();
  Error BlockPass();
  // False when the rows cannot be kept (see RowsDamage); `*why` says why.
  bool CheckRowBlock(std::span<const uint8_t> image, BlockInfoT& h, bool* changed,
                     const char** why);
  Error FreeLost(int64_t at, BlockInfoT h);
  // Frees a block whose content no reader would accept, with its rows.
  Error Drop(int64_t at, const BlockInfoT& h, const char* why);
  Error SeriesPass();
  Error OverlapPass(int64_t id, std::vector<SmallBlockInfoT>& list);
  Error DropOtherClass(int64_t id, std::vector<SmallBlockInfoT>& list);
  bool InCatalogue(int64_t id) const;
  void TakeCatalogue(const std::vector<SmallBlockInfoT>& system_series);
  Error PlaceEmptyRowBlocks(int64_t id, std::vector<SmallBlockInfoT>& list);
  void IndexPass(int64_t id, std::vector<SmallBlockInfoT>& list);
  Error Finish();

  FS& fs() { return *r_.scanFs; }
  DeleteBlockT& free_list() { return *r_.scanFree; }
  MapIndexBlockT& index() { return *r_.scanIndex; }

  Repair& r_;
  const bool rebuild_;
  OwnResources own_;
  std::string stem_;
  int64_t bs_ = 0;
  int64_t units_ = 0;
  int64_t size_ = 0;
  // Empty row blocks freed as lost: the link of the block before one of
  // them was right, so moving it is no fault.
  std::map<int64_t, int64_t> emptyRowBlocks_;  // offset -> series
  // A rebuild keeps the empty row blocks until it knows their series: the
  // only block of a series that has no row on disk yet is its write block.
  std::map<int64_t, std::vector<SmallBlockInfoT>> emptyRows_;
  // A rebuild's catalogue: the record times of the system series.
  std::set<int64_t> catalogue_;
  std::vector<RowT> rows_;  // the rows of the row block being checked
  int64_t indexed_blocks_ = 0;
  std::set<int64_t> indexed_series_;
  int64_t foreign_blocks_ = 0;
};

Error FullScanRun::Run() {
  if (Error err = Open()) return err;
  Error err = Prepare();
  if (!err) err = BlockPass();
  if (!err) err = SeriesPass();
  if (!err) err = Finish();
  Error closed = Close();
  return err ? err : closed;
}

Error FullScanRun::Open() {
  BaseT& b = *r_.baseInstance;
  const BaseSettingsT s = b.Settings();
  stem_ = r_.path.empty() ? BasePath(s.Path, b.Name()) : r_.path;
  if (r_.blocks != nullptr && r_.blocks->fs() != nullptr) {
    r_.scanFs = r_.blocks->fs();
    r_.scanFree = &r_.blocks->DeleteBlocks();
    r_.scanIndex = &r_.blocks->mapIndex();
    return {};
  }
  int64_t max_size = b.Size();
  if (max_size <= 0) {
    Result<int64_t> parsed = b.ParseDbSize(r_.opts.size_db);
    if (!parsed.ok()) return parsed.error();
    max_size = *parsed;
  }
  BaseInterface bi{BlockSize(b.RowsPerBlock()), s.Path, b.Name(),
                   s.FsType.empty() ? "fs_mp" : s.FsType, max_size};
  Result<std::unique_ptr<FS>> fs = r_.opts.open_fs ? r_.opts.open_fs(bi) : bi.OpenFile();
  if (!fs.ok()) return fs.error();
  own_.fs = std::move(*fs);
  own_.free_list = std::make_unique<DeleteBlockT>(r_.opts.io);
  own_.index = std::make_unique<MapIndexBlockT>(r_.opts.index);
  r_.scanFs = own_.fs.get();
  r_.scanFree = own_.free_list.get();
  r_.scanIndex = own_.index.get();
  return {};
}

Error FullScanRun::Close() {
  // The list is written whole here also when it is the block set's: the
  // private instance's close leaves the free list alone.
  Error first = r_.scanFree != nullptr ? r_.scanFree->Close() : Error();
  if (own_.fs) {
    Error err = own_.fs->Close();
    if (!first) first = err;
  }
  r_.scanFs = nullptr;
  r_.scanFree = nullptr;
  r_.scanIndex = nullptr;
  return first;
}

Error FullScanRun::Prepare() {
  BaseT& b = *r_.baseInstance;
  Result<int64_t> size = fs().Stat();
  if (!size.ok()) return size.error();
  if (*size == 0) {
    if (Error err = r_.WriteInfoBlock()) return err;
    size = fs().Stat();
    if (!size.ok()) return size.error();
  }
  if (Error err = b.GetInfoBlock(fs())) return err;
  if (Error err = r_.GetInfoBlock()) return err;

  // Headers are rewritten at offsets counted in the info block's blocks;
  // with another block size in the base record every rewrite would land
  // inside some other block.
  const int64_t own_rows = b.RowsPerBlock();
  if (r_.infoBlock.units != static_cast<uint64_t>(own_rows)) {
    Error err = Error::WithContext(
        cust_error::BaseUnknownFormat,
        "repair refused: the info block has " + std::to_string(r_.infoBlock.units) +
            " rows per block, the base record " + std::to_string(own_rows));
    logger::ErrorLogger.Println("repair base \"" + r_.base + "\": " + err.Text());
    return err;
  }
  units_ = own_rows;
  bs_ = BlockSize(units_);
  size_ = *size;
  if (size_ % bs_ != 0) {
    const int64_t whole = size_ - size_ % bs_;
    if (whole <= bs_) {
      logger::ErrorLogger.Println(Error(cust_error::InvalidBaseSize).Text());
      return cust_error::InvalidBaseSize;
    }
    if (Error err = fs().Truncate(whole)) return err;
    size_ = whole;
  }

  if (Error err = ResetIndex()) return err;
  r_.writeBlocks.clear();
  r_.blockChain.clear();
  r_.offset = bs_;
  // A rebuild keeps the free list the engine wrote as it freed blocks: a
  // freed block's header may not have reached the disk yet.
  if (rebuild_) return {};
  // The free list is rebuilt from nothing.
  if (Error err = free_list().Close()) {
    logger::ErrorLogger.Println("repair base \"" + r_.base + "\": " + err.Text());
  }
  const std::string dmi = stem_ + kFreeListExt;
  if (::unlink(dmi.c_str()) != 0 && errno != ENOENT) {
    return file_io::SysError("remove", dmi, errno);
  }
  return free_list().Open(stem_);
}

// Leaves the index empty and bound to the base's ".bmi", which keeps its old
// content until the index is saved at the end.
Error FullScanRun::ResetIndex() {
  MapIndexBlockT& idx = index();
  if (rebuild_) {
    // The check opened it already.
  } else if (Error err = idx.Open(stem_)) {
    // An index that does not load is worth nothing: start from an empty one.
    logger::WarningLogger.Println("repair base \"" + r_.base + "\": " + err.Text());
    std::vector<uint8_t> header(8);
    util::PutU64(header.data(), kIndexFileVersion);
    if (Error werr = ReplaceFile(stem_ + kIndexFileExt, header, r_.opts.index.io)) return werr;
    if (Error oerr = idx.Open(stem_)) return oerr;
  }
  for (const MapIndexBlockT::Entry& e : idx.GetAll(true)) idx.Delete(e->Id());
  return {};
}

Error FullScanRun::FreeLost(int64_t at, BlockInfoT h) {
  if (Error err = free_list().Put(at)) {
    logger::ErrorLogger.Println("repair base \"" + r_.base + "\": " + err.Text());
    return err;
  }
  h.Delete = 1;
  h.PreviewBlock = kNoBlock;
  h.NextBlock = kNoBlock;
  if (r_.WriteInfoBlock(at, h)) ++r_.errCount;
  DebugRepaired(r_.base, "lost deleted block repaired");
  return {};
}

Error FullScanRun::Drop(int64_t at, const BlockInfoT& h, const char* why) {
  ++r_.errCount;
  ++r_.repairCount;
  const int64_t rows = h.Class == kClassBlob ? 0 : std::clamp<int64_t>(h.Offset, 0, units_);
  logger::WarningLogger.Println("repair base \"" + r_.base + "\": block", at, "of series", h.Id,
                                "dropped (" + std::string(why) + "),", rows, "rows lost");
  BlockInfoT freed = h;
  // A free place of an unknown class would be refused by every later read.
  if (!KnownClass(freed.Class)) freed.Class = kClassRows;
  return FreeLost(at, freed);
}

bool FullScanRun::CheckRowBlock(std::span<const uint8_t> image, BlockInfoT& h, bool* changed,
                                const char** why) {
  if (h.Offset > units_) {
    h.Offset = units_;
    ++r_.errCount;
    ++r_.repairCount;
    *changed = true;
    DebugRepaired(r_.base, "broken block sets 0x0ff repaired");
  }
  const uint8_t* rows = image.data() + blockInfoSize;
  auto time = [&](int64_t i) { return util::GetI64(rows + i * rowSize); };
  const int64_t n = h.Offset;
  // Bounds are mended from the rows first: what is left to refuse is order.
  auto sound = [&] {
    rows_.resize(static_cast<size_t>(units_));
    const std::span<RowT> rows(rows_.data(), static_cast<size_t>(n));
    DecodeRows(image, rows);
    *why = RowsDamage(h, rows);
    return *why == nullptr;
  };
  if (h.Min <= h.Max && h.Min == time(0) && h.Max == time(n - 1)) return sound();
  int64_t lo = time(0), hi = time(0);
  for (int64_t i = 1; i < n; ++i) {
    lo = std::min(lo, time(i));
    hi = std::max(hi, time(i));
  }
  if (lo != h.Min || hi != h.Max) {
    h.Min = lo;
    h.Max = hi;
    ++r_.errCount;
    ++r_.repairCount;
    *changed = true;
    DebugRepaired(r_.base, "broken block sets repaired");
  }
  return sound();
}

Error FullScanRun::BlockPass() {
  ChunkReader rd(fs(), bs_, size_);
  const bool v3 = r_.infoBlock.version > 2;
  for (int64_t at = bs_;; at += bs_) {
    r_.Progress(at, 2 * size_);
    Result<std::span<const uint8_t>> image = rd.Block(at);
    if (!image.ok()) {
      if (cust_error::Is(image.error(), util::ErrEOF)) break;
      r_.SendEvent(image.error());
      return image.error();
    }
    BlockInfoT h = DecodeBlockInfo(*image);
    if (rebuild_ && free_list().Listed(at)) continue;
    if (h.Delete != 0) {
      if (Error err = free_list().Put(at)) {
        logger::ErrorLogger.Println("repair base \"" + r_.base + "\": " + err.Text());
        return err;
      }
      continue;
    }
    // A place reserved ahead and never written: no series' block.
    if (NeverWritten(h)) {
      if (Error err = FreeLost(at, h)) return err;
      continue;
    }
    if (!KnownClass(h.Class)) {
      if (Error err = Drop(at, h, "unknown class")) return err;
      continue;
    }
    if (h.Class == kClassBlob) {
      // The empty block at the end of a blob chain is its write block, not a
      // lost one: freeing it would make the newest record the write block.
      if (h.Offset == 0 && (v3 || h.Min == kEmptyMin)) {
        r_.writeBlocks[h.Id].push_back(ToSmall(at, h));
        continue;
      }
      if (h.Min == kEmptyMin) {
        if (Error err = FreeLost(at, h)) return err;
        continue;
      }
    } else if (h.Offset == 0) {
      if (rebuild_ && h.Class == kClassRows) {
        emptyRows_[h.Id].push_back(ToSmall(at, h));
        continue;
      }
      if (h.Class == kClassRows) emptyRowBlocks_.emplace(at, h.Id);
      if (Error err = FreeLost(at, h)) return err;
      continue;
    } else if (h.Class == kClassRows && h.Offset < 0) {
      // A row count below 0 leaves no row to trust: the block is lost.
      ++r_.errCount;
      ++r_.repairCount;
      DebugRepaired(r_.base, "broken block sets repaired");
      if (Error err = FreeLost(at, h)) return err;
      continue;
    }
    if (h.Class == kClassRows) {
      bool changed = false;
      const char* why = nullptr;
      if (!CheckRowBlock(*image, h, &changed, &why)) {
        if (Error err = Drop(at, h, why)) return err;
        continue;
      }
      if (changed && r_.WriteInfoBlock(at, h)) ++r_.errCount;
    }
    r_.blockChain[h.Id].push_back(ToSmall(at, h));
  }
  r_.Progress(size_, 2 * size_);
  return {};
}

Error FullScanRun::SeriesPass() {
  std::set<int64_t> ids;
  r_.fileCap = 0;
  for (const auto& [id, list] : r_.blockChain) {
    ids.insert(id);
    r_.fileCap += static_cast<int64_t>(list.size());
  }
  for (const auto& [id, list] : r_.writeBlocks) {
    ids.insert(id);
    r_.fileCap += static_cast<int64_t>(list.size());
  }
  for (const auto& [id, list] : emptyRows_) {
    ids.insert(id);
    r_.fileCap += static_cast<int64_t>(list.size());
  }
  r_.offset = 0;
  if (rebuild_) {
    // A rebuild writes no series file: it reads one only when a repair left it.
    Result<bool> legacy = util::IsExistsFile(stem_ + kSeriesExt);
    if (legacy.ok() && *legacy && r_.ReadSeries()) {
      logger::WarningLogger.Println("base \"" + r_.base + "\": " + stem_ + kSeriesExt +
                                    " does not read: its series are not taken back");
    }
  } else if (r_.ReadSeries()) {
    r_.seriesNeedUpdate = true;
  }

  // The system series' id comes first: its records name the catalogue.
  for (int64_t id : ids) {
    std::vector<SmallBlockInfoT>& list = r_.blockChain[id];
    if (rebuild_) {
      if (!InCatalogue(id)) {
        // A deleted series, or one whose record is lost: not taken back.
        foreign_blocks_ +=
            static_cast<int64_t>(list.size() + r_.writeBlocks[id].size() + emptyRows_[id].size());
        r_.writeBlocks.erase(id);
        continue;
      }
      if (Error err = PlaceEmptyRowBlocks(id, list)) return err;
      if (list.empty() && r_.writeBlocks[id].empty()) continue;
    }
    if (Error err = DropOtherClass(id, list)) return err;
    std::sort(list.begin(), list.end(), Before);
    const bool blob = list.empty() || list.front().Class == kClassBlob;
    if (blob) {
      if (!list.empty() && r_.infoBlock.version > 2) {
        if (Error err = r_.RepairBlobChain(id, list)) return err;
      } else {
        if (Error err = r_.AttachBlobWriteBlock(id, list)) return err;
      }
    } else {
      // Empty blob blocks under the id of a row series belong to no chain.
      auto it = r_.writeBlocks.find(id);
      if (it != r_.writeBlocks.end()) {
        for (const SmallBlockInfoT& b : it->second) {
          if (Error err = FreeLost(b.BlockOffset, ToHeader(b, id))) return err;
        }
        r_.writeBlocks.erase(it);
      }
      if (list.front().Class == kClassRows) {
        if (Error err = OverlapPass(id, list)) return err;
      }
    }
    IndexPass(id, list);
    if (rebuild_ && id == SeriesInfoId) TakeCatalogue(list);
  }
  r_.Progress(2 * r_.fileCap, 2 * r_.fileCap);
  return {};
}

bool FullScanRun::InCatalogue(int64_t id) const {
  return id <= EndReservedId || catalogue_.count(id) != 0 || r_.series.count(id) != 0;
}

void FullScanRun::TakeCatalogue(const std::vector<SmallBlockInfoT>& system_series) {
  for (const SmallBlockInfoT& b : system_series) {
    if (b.Class == kClassBlob && b.Offset != 0 && b.Min != kEmptyMin && BlobPart(b.Offset) <= 1) {
      catalogue_.insert(b.Min);  // a record's time is its series' id
    }
  }
}

// A series with rows on disk loses its empty write blocks, as the full repair
// frees them; a series with none keeps one as its chain, so that it opens
// with its entry and write block as its creation left them.
Error FullScanRun::PlaceEmptyRowBlocks(int64_t id, std::vector<SmallBlockInfoT>& list) {
  auto it = emptyRows_.find(id);
  if (it == emptyRows_.end()) return {};
  size_t from = 0;
  if (list.empty() && r_.writeBlocks[id].empty()) {
    list.push_back(it->second.front());
    from = 1;
  }
  for (size_t i = from; i < it->second.size(); ++i) {
    const SmallBlockInfoT& b = it->second[i];
    emptyRowBlocks_.emplace(b.BlockOffset, id);
    if (Error err = FreeLost(b.BlockOffset, ToHeader(b, id))) return err;
  }
  return {};
}

// A series' blocks are all of one class: one of the other class among them
// (its class byte damaged) would break every walk of the chain. The class
// most of them have is taken as the series'.
Error FullScanRun::DropOtherClass(int64_t id, std::vector<SmallBlockInfoT>& list) {
  const auto blobs = static_cast<size_t>(std::count_if(
      list.begin(), list.end(), [](const SmallBlockInfoT& b) { return b.Class == kClassBlob; }));
  if (blobs == 0 || blobs == list.size()) return {};
  const uint8_t keep = 2 * blobs > list.size() ? kClassBlob : kClassRows;
  std::vector<SmallBlockInfoT> kept;
  kept.reserve(list.size());
  for (const SmallBlockInfoT& b : list) {
    if (b.Class == keep) {
      kept.push_back(b);
    } else if (Error err = Drop(b.BlockOffset, ToHeader(b, id), "class unlike its series'")) {
      return err;
    }
  }
  list = std::move(kept);
  return {};
}

// Drops blocks that another block of the series holds already: the second of
// two with the same Min, and blocks inside the block kept before them. A
// block is freed only when the kept one has every row time it has; one that
// holds rows of its own stays on disk, out of the chain, found and not
// mended, so that no row is destroyed.
Error FullScanRun::OverlapPass(int64_t id, std::vector<SmallBlockInfoT>& list) {
  std::vector<SmallBlockInfoT> kept;
  kept.reserve(list.size());
  std::vector<int64_t> kept_times;
  int64_t kept_times_of = kNoBlock;
  for (const SmallBlockInfoT& b : list) {
    if (kept.empty()) {
      kept.push_back(b);
      continue;
    }
    const SmallBlockInfoT& k = kept.back();
    if (b.Min > k.Min && b.Max > k.Max) {
      kept.push_back(b);
      continue;
    }
    if (kept_times_of != k.BlockOffset) {
      Result<std::vector<int64_t>> t = RowTimes(fs(), k, units_);
      if (!t.ok()) return t.error();
      kept_times = std::move(*t);
      std::sort(kept_times.begin(), kept_times.end());
      kept_times_of = k.BlockOffset;
    }
    Result<std::vector<int64_t>> mine = RowTimes(fs(), b, units_);
    if (!mine.ok()) return mine.error();
    const bool held = std::all_of(mine->begin(), mine->end(), [&](int64_t t) {
      return std::binary_search(kept_times.begin(), kept_times.end(), t);
    });
    ++r_.errCount;
    if (!held) {
      logger::WarningLogger.Println("repair base \"" + r_.base + "\": block", b.BlockOffset,
                                    "of series", id, "overlaps block", k.BlockOffset,
                                    "with rows of its own: left out of the chain");
      continue;
    }
    if (Error err = r_.FreeBlock(b.BlockOffset, ToHeader(b, id))) return err;
    ++r_.repairCount;
  }
  list = std::move(kept);
  return {};
}

void FullScanRun::IndexPass(int64_t id, std::vector<SmallBlockInfoT>& list) {
  MapIndexBlockT& idx = index();
  MapIndexBlockT::Entry e;
  int64_t rows = 0, lo = kEmptyMin, hi = kEmptyMax;
  for (size_t i = 0; i < list.size(); ++i) {
    SmallBlockInfoT& b = list[i];
    ++r_.offset;
    // A write block added for a blob chain is one block more than counted.
    r_.Progress(std::min(r_.fileCap + r_.offset, 2 * r_.fileCap), 2 * r_.fileCap);

    const int64_t prev = i == 0 ? kNoBlock : list[i - 1].BlockOffset;
    const int64_t next = i + 1 < list.size() ? list[i + 1].BlockOffset : kNoBlock;
    if (b.PreviewBlock != prev || b.NextBlock != next) {
      auto freed = emptyRowBlocks_.find(b.NextBlock);
      const bool empty_tail = b.PreviewBlock == prev && next == kNoBlock &&
                              freed != emptyRowBlocks_.end() && freed->second == id;
      b.PreviewBlock = prev;
      b.NextBlock = next;
      if (!empty_tail) {
        ++r_.errCount;
        ++r_.repairCount;
        DebugRepaired(r_.base, "lost chain repaired");
      }
      std::array<uint8_t, blockInfoSize> raw{};
      if (fs().ReadAt(raw, b.BlockOffset)) {
        ++r_.errCount;
      } else {
        BlockInfoT h = DecodeBlockInfo(raw);
        h.PreviewBlock = prev;
        h.NextBlock = next;
        if (r_.WriteInfoBlock(b.BlockOffset, h)) ++r_.errCount;
      }
    }

    if (b.Class == kClassRows) {
      rows = b.Offset;
      lo = b.Min;
      hi = b.Max;
    } else if (b.Class == kClassBlob) {
      if (b.Min == kEmptyMin) {
        rows = 0;
        lo = kEmptyMin;
        hi = kEmptyMax;
      } else {
        const uint32_t part = BlobPart(b.Offset);
        rows = part == 0 || part == 1 ? 1 : 0;
        lo = hi = b.Min;
      }
    } else {
      rows = 0;  // bounds of the block before; its rows are counted already
    }

    if (!rebuild_ && id != SeriesInfoId && r_.series.find(id) == r_.series.end()) {
      auto s = std::make_shared<SeriesT>();
      s->Name = std::to_string(id) + "-???";
      s->Type = list.front().Class == kClassBlob ? 28 : 27;
      s->Id = id;
      s->Class = list.front().Class;
      r_.series.emplace(id, std::move(s));
      r_.seriesNeedUpdate = true;
    }

    const int64_t at = b.BlockOffset;
    if (!e) {
      e = std::make_shared<BlockIndexT>(id);
      e->SetCount(1);
      e->SetRowCount(rows);
      e->SetS(at);
      e->SetE(at);
      e->SetMin(lo);
      e->SetMax(hi);
      e->MutableSubIndex().push_back({1, at, at, lo, hi});
      continue;
    }
    e->AddCount(1);
    e->AddRowCount(rows);
    if (hi > e->Max()) {
      e->SetE(at);
      e->SetMax(hi);
    }
    if (lo < e->Min()) {
      e->SetS(at);
      e->SetMin(lo);
    }
    std::vector<BlockSubIndexT>& sub = e->MutableSubIndex();
    // A record's later parts stay in its head's range, as the writers keep
    // them: a range that began inside a record would send a reader there.
    const bool later_part = b.Class == kClassBlob && b.Offset != 0 && BlobPart(b.Offset) > 1;
    if (sub.back().Count < idx.index_block_size() || later_part) {
      BlockSubIndexT& last = sub.back();
      ++last.Count;
      if (hi > last.Max) {
        last.E = at;
        last.Max = hi;
      }
      if (lo < last.Min) {
        last.S = at;
        last.Min = lo;
      }
    } else {
      sub.push_back({1, at, at, lo, hi});
    }
  }
  if (e) {
    indexed_blocks_ += e->Count();
    indexed_series_.insert(id);
    idx.Store(id, e);
  }
}

Error FullScanRun::Finish() {
  if (!rebuild_ && r_.WriteSeries()) ++r_.errCount;

  MapIndexBlockT& idx = index();
  if (rebuild_) {
    idx.SetChanged();
  } else {
    MapIndexBlockT old(r_.opts.index);
    const bool loaded = !old.Open(stem_);
    const bool same = loaded && old.Len() == idx.Len() &&
                      (old.Load(SeriesInfoId) != nullptr) == (idx.Load(SeriesInfoId) != nullptr);
    if (!same) idx.SetChanged();
  }

  const int64_t recorded = static_cast<int64_t>(r_.infoBlock.seriesOffset);
  if (MapIndexBlockT::Entry sys = idx.Load(SeriesInfoId)) {
    if (sys->S() != recorded) {
      if (Error err = WriteInfoSeriesOffset(fs(), sys->S())) return err;
      r_.baseInstance->SetSystemSeriesOffset(sys->S());
    }
  } else if (recorded != 0) {
    if (Error err = WriteInfoSeriesOffset(fs(), 0)) return err;
    r_.baseInstance->SetSystemSeriesOffset(0);
  }
  return idx.Save();
}

}  // namespace

Error Repair::FullRepair() {
  if (baseInstance == nullptr) return cust_error::BaseInstanceNotFound;
  state.store(-1);
  errCount = 0;
  repairCount = 0;
  seriesNeedUpdate = false;
  series.clear();
  Error err = FullScanRun(*this).Run();
  writeBlocks.clear();
  state.store(-1);
  return err;
}

Error Repair::RebuildIndex(const std::set<int64_t>& saved, int64_t reached) {
  FullScanRun run(*this, true);
  strictRecords = true;
  Error err = run.Run();
  strictRecords = false;
  writeBlocks.clear();
  if (err) return err;
  int64_t series_back = 0;
  for (int64_t id : run.IndexedSeries()) series_back += saved.count(id) == 0 ? 1 : 0;
  logger::InfoLogger.Println(
      "base \"" + base + "\": index rebuilt from the block headers,", series_back, "series and",
      std::max<int64_t>(0, run.IndexedBlocks() - reached), "blocks taken back,",
      run.ForeignBlocks(), "blocks of series not in the catalogue left for a full repair");
  return {};
}

Error Repair::GetInfoBlock() {
  if (scanFs == nullptr) return cust_error::BaseNotOpened;
  std::array<uint8_t, kInfoFieldsSize> raw{};
  if (Error err = scanFs->ReadAt(raw, 0)) return err;
  infoBlock = DecodeInfoBlock(raw);
  if (infoBlock.typ != 0) {
    // The sizes and the first block of the system series are type 0 fields.
    const InfoBlockT fresh;
    infoBlock.timeSize = fresh.timeSize;
    infoBlock.valSize = fresh.valSize;
    infoBlock.qSize = fresh.qSize;
    infoBlock.seriesOffset = 0;
  }
  return CheckFormatVersion(infoBlock.version);
}

// The info block of a new base, written over an empty data store.
Error Repair::WriteInfoBlock() {
  if (scanFs == nullptr) return cust_error::BaseNotOpened;
  const std::vector<uint8_t> info = baseInstance->GenerateInfoBlock();
  return scanFs->WriteAt(info, 0);
}

Error Repair::WriteInfoBlock(int64_t at, const BlockInfoT& h) {
  if (at == 0) return ErrBlockOffsetZero;
  if (scanFs == nullptr) return cust_error::BaseNotOpened;
  if (Error err = WriteBlockInfo(*scanFs, at, h)) {
    logger::ErrorLogger.Println("repair base \"" + base + "\": header at", at, err.Text());
    return err;
  }
  return {};
}

Error Repair::FreeBlock(int64_t at, BlockInfoT h) {
  if (Error err = scanFree->Put(at)) {
    logger::ErrorLogger.Println("repair base \"" + base + "\": " + err.Text());
    return err;
  }
  h.Delete = 1;
  h.PreviewBlock = kNoBlock;
  h.NextBlock = kNoBlock;
  return WriteInfoBlock(at, h);
}

Error Repair::ReadSeries() {
  const std::string srd =
      (path.empty() ? BasePath(baseInstance->Settings().Path, baseInstance->Name()) : path) +
      kSeriesExt;
  Result<std::vector<uint8_t>> data = ReadOrCreateFile(srd);
  if (!data.ok()) return data.error();
  const std::vector<uint8_t>& b = *data;
  if (b.empty()) {
    std::vector<uint8_t> header(kSeriesFileHeader);
    util::PutU64(header.data(), kSeriesFileVersion);
    return ReplaceFile(srd, header);
  }
  if (b.size() < static_cast<size_t>(kSeriesFileHeader)) return Error(util::ErrEOF);
  const uint64_t v = util::GetU64(b.data());
  if (v < 1 || v > 3) return ErrInvalidBaseFormat;
  size_t pos = kSeriesFileHeader;
  while (b.size() - pos >= 4) {
    const uint32_t len = util::GetU32(b.data() + pos);
    if (len & kLengthInvalidBit) return cust_error::MapSeriesDataBroken;
    pos += 4;
    if (len > b.size() - pos) return Error(util::ErrEOF);
    auto s = std::make_shared<SeriesT>();
    s->DecodeSRD({b.data() + pos, len});
    s->offset = static_cast<int64_t>(pos - 4);
    pos += len;
    if (s->deleted) continue;
    series.emplace(s->Id, std::move(s));  // the first record of an id wins
  }
  return {};
}

Error Repair::WriteSeries() {
  if (!seriesNeedUpdate) return {};
  const std::string srd =
      (path.empty() ? BasePath(baseInstance->Settings().Path, baseInstance->Name()) : path) +
      kSeriesExt;
  std::vector<uint8_t> bytes(kSeriesFileHeader);
  util::PutU64(bytes.data(), kSeriesFileVersion);
  for (const auto& [id, s] : series) {
    if (s->deleted) continue;
    Result<std::vector<uint8_t>> rec = s->EncodeSRD();
    if (!rec.ok()) return rec.error();
    bytes.insert(bytes.end(), rec->begin(), rec->end());
  }
  return ReplaceFile(srd, bytes);
}

}  // namespace core
