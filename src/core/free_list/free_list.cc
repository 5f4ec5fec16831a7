/*
 * Keeps a persistent list of free block offsets in a ".dmi" file, with a mirror of it in memory.
 * Open loads the file, Put adds offsets and Get hands out the one at the front, marking its item
 * deleted on disk so that its slot can be reused. The live queue, the set of live blocks, the
 * reusable slots and the end position must change together, under one mutex. Writes become durable
 * through Sync, while Close rewrites the file with live items only.
 */
#include "core/free_list/free_list.h"

#include <unistd.h>

#include <cerrno>

#include "brisklet/brisklet.h"
#include "core/base_fs/file_io.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"

namespace core {

const cust_error::ErrorEntry ErrFreeListEmpty{cust_error::kPlainErrors, 0, "ErrFreeListEmpty",
                                              "empty"};
// Returned by Open when two live items name the same block.
const cust_error::ErrorEntry ErrBrokenDeleteItems{
    cust_error::kPlainErrors, 0, "ErrBrokenDeleteItems", "broken delete items hash"};
const cust_error::ErrorEntry ErrDecodeDeleteItem{cust_error::kPlainErrors, 0, "ErrDecodeDeleteItem",
                                                 "decode dIndex error"};
const cust_error::ErrorEntry ErrBlockAlreadyFree{cust_error::kPlainErrors, 0, "ErrBlockAlreadyFree",
                                                 "block already free"};

namespace {

// The packet type with its top bit set: the packet is length and payload.
constexpr int64_t kNoTypeByte = 0x80;

std::vector<uint8_t> Header() {
  std::vector<uint8_t> h(kDmiHeaderSize);
  util::PutU64(h.data(), 3);
  return h;
}

}  // namespace

// The item's own offset is not encoded, since its place in the file gives it. The bytes are copied
// out because the span does not own them and b ends with this call.
std::vector<uint8_t> delItemT::encode() const {
  brisklet::BriskletT b = brisklet::NewFlow(kNoTypeByte, kDmiItemBody);
  b.AddInt64(blockOffset);
  b.AddBool(deleted);
  std::optional<std::span<const uint8_t>> pack = b.GetPack();
  return std::vector<uint8_t>(pack->begin(), pack->end());
}

// Both values are read before either field is assigned, so a failed decode leaves the item as it
// was.
cust_error::Error delItemT::decode(std::span<const uint8_t> body) {
  brisklet::BriskletT r = brisklet::NewReader(body);
  std::optional<int64_t> off = r.GetInt64();
  std::optional<bool> del = r.GetBool();
  if (!off || !del) return cust_error::Error(ErrDecodeDeleteItem);
  blockOffset = *off;
  deleted = *del;
  return {};
}

// Only the descriptor is closed here. Deleted items stay in the file, and the next Open collects
// their slots.
DeleteBlockT::~DeleteBlockT() { CloseFd(); }

void DeleteBlockT::CloseFd() {
  if (fd_ >= 0) {
    if (cust_error::Error err = file_io::CloseFd(fd_, path_)) {
      logger::ErrorLogger.Println(err.Text());
    }
  }
  // Reset even after a failed close, so the number is never used or closed again through this
  // object.
  fd_ = -1;
}

// Callers hold mu_. The dirty flag is set before the write because a failed write may still have
// changed some bytes.
cust_error::Error DeleteBlockT::WriteAt(std::span<const uint8_t> bytes, int64_t pos) {
  if (fd_ < 0) return cust_error::Error::Plain("file already closed");
  dirty_ = true;
  return file_io::WriteFull(fd_, path_, bytes, pos, nullptr, io_.pwrite);
}

cust_error::Error DeleteBlockT::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || !dirty_) return {};
  if (cust_error::Error err = file_io::SyncFd(fd_, path_)) return err;
  // Cleared only after a successful sync, so a failed one leaves the work for the next call.
  dirty_ = false;
  return {};
}

cust_error::Error DeleteBlockT::Open(const std::string& base_path) {
  std::lock_guard lock(mu_);
  CloseFd();
  live_.clear();
  live_set_.clear();
  free_.clear();
  dirty_ = false;
  path_ = base_path + ".dmi";

  cust_error::Result<std::vector<uint8_t>> data = ReadOrCreateFile(path_);
  if (!data.ok()) return data.error();
  cust_error::Result<int> fd = file_io::OpenRw(path_, /*create=*/true);
  if (!fd.ok()) return fd.error();
  fd_ = *fd;

  const std::vector<uint8_t>& d = *data;
  if (d.empty()) {
    end_ = kDmiHeaderSize;
    return WriteAt(Header(), 0);
  }
  if (d.size() < static_cast<size_t>(kDmiHeaderSize)) {
    // A header torn while the file was created: nothing was listed yet.
    logger::WarningLogger.Printf("{}: header of {} bytes rewritten", path_, d.size());
    end_ = kDmiHeaderSize;
    return WriteAt(Header(), 0);
  }
  if (util::GetU64(d.data()) != 3) {
    logger::InfoLogger.Println("start convert old format base (del)");
  }

  const size_t size = d.size();
  size_t pos = kDmiHeaderSize;
  // Each pass reads four length bytes and then the body. With 40 bytes in the file and pos at 34,
  // a length of 9 exceeds the 2 bytes that follow it, so the loop stops with pos still 34 and
  // those last 6 bytes are cut off below.
  while (pos < size) {
    const size_t left = size - pos;
    if (left < 4) {
      logger::WarningLogger.Printf("{}: torn length at {}, list ends there", path_, pos);
      break;
    }
    const uint32_t len = util::GetU32(d.data() + pos);
    // Bounded by what remains before anything is taken from the bytes.
    if (len > left - 4) {
      logger::WarningLogger.Printf("{}: item at {} of length {} runs past the end, list ends there",
                                   path_, pos, len);
      break;
    }
    delItemT item;
    item.offset = static_cast<int64_t>(pos);
    if (cust_error::Error err = item.decode(std::span(d).subspan(pos + 4, len))) return err;
    if (item.deleted) {
      // Only slots of the standard length are reused. A standard item written over a longer one
      // would leave old bytes behind it that the next Open would read as a length.
      if (len == kDmiItemBody) free_.push_back(item.offset);
    } else if (item.blockOffset <= 0) {
      logger::WarningLogger.Printf("{}: item at {} names block {}, dropped", path_, pos,
                                   item.blockOffset);
      if (len == kDmiItemBody) {
        delItemT taken = item;
        taken.deleted = true;
        if (cust_error::Error err = WriteAt(taken.encode(), item.offset)) return err;
        free_.push_back(item.offset);
      }
    } else {
      // A block listed twice could be handed out twice, so loading fails instead.
      if (!live_set_.insert(item.blockOffset).second)
        return cust_error::Error(ErrBrokenDeleteItems);
      live_.push_back({item.offset, item.blockOffset, len});
    }
    pos += 4 + len;
  }
  end_ = static_cast<int64_t>(pos);
  // Without the cut, leftover bytes could follow the next appended item and be parsed as items.
  if (pos < size && ::ftruncate(fd_, end_) != 0) {
    return file_io::SysError("truncate", path_, errno);
  }
  return {};
}

// Takes no lock itself, because the span overload locks mu_ and a std::mutex cannot be locked
// twice by one thread.
cust_error::Error DeleteBlockT::Put(int64_t block_offset) {
  return Put(std::span<const int64_t>(&block_offset, 1));
}

cust_error::Error DeleteBlockT::Put(std::span<const int64_t> block_offsets) {
  std::lock_guard lock(mu_);
  std::unordered_set<int64_t> seen;
  // The whole batch is checked before the first write, so a rejected one changes neither file nor
  // memory.
  for (int64_t b : block_offsets) {
    if (b <= 0) return cust_error::Error(cust_error::CoreInvalidDataPointer);
    if (live_set_.contains(b) || (block_offsets.size() > 1 && !seen.insert(b).second)) {
      return cust_error::Error(ErrBlockAlreadyFree);
    }
  }
  // Positions as single puts would take them: reused ones first, then the end.
  std::vector<int64_t> pos;
  pos.reserve(block_offsets.size());
  int64_t end = end_;
  for (size_t i = 0; i < block_offsets.size(); ++i) {
    if (i < free_.size()) {
      pos.push_back(free_[i]);
    } else {
      pos.push_back(end);
      end += kDmiItemSize;
    }
  }
  std::vector<uint8_t> bytes;
  // Adjacent positions are joined into one write. If items took 13 bytes, positions 21, 34 and 60
  // would give 26 bytes at 21 and then 13 at 60. Memory follows each successful write, so after a
  // failure the earlier runs stay listed and the later ones do not.
  for (size_t i = 0; i < pos.size();) {
    size_t j = i;
    bytes.clear();
    do {
      std::vector<uint8_t> item = delItemT{pos[j], block_offsets[j], false}.encode();
      bytes.insert(bytes.end(), item.begin(), item.end());
      ++j;
    } while (j < pos.size() && pos[j] == pos[j - 1] + kDmiItemSize);
    if (cust_error::Error err = WriteAt(bytes, pos[i])) return err;
    for (; i < j; ++i) {
      // Reused slots lie below end_, so equality means an append. Otherwise the slot is the front
      // of free_, since positions were taken from it in order.
      if (pos[i] == end_) {
        end_ += kDmiItemSize;
      } else {
        free_.pop_front();
      }
      live_.push_back({pos[i], block_offsets[i], kDmiItemBody});
      live_set_.insert(block_offsets[i]);
    }
  }
  return {};
}

cust_error::Error DeleteBlockT::MarkTaken(const Item& it) {
  // Only the flag changes, so an item of another length keeps its framing.
  const uint8_t one = 1;
  // The flag follows the 4 length bytes and the 8-byte block offset, so an item at 100 has it at
  // 112.
  return WriteAt(std::span(&one, 1), it.pos + 4 + 8);
}

cust_error::Result<int64_t> DeleteBlockT::Get() {
  std::lock_guard lock(mu_);
  if (live_.empty()) return cust_error::Error(ErrFreeListEmpty);
  const Item it = live_.front();

  if (live_.size() == 1) {
    // Cut in place: a base at its maximum size takes its only free block for
    // every new one, so this must cost no more than the mark below. Durable
    // at the next Sync, as the marks are.
    if (io_.ftruncate(fd_, static_cast<off_t>(kDmiHeaderSize)) == 0) {
      dirty_ = true;
      live_.clear();
      live_set_.clear();
      // The cut removed the reusable slots as well, so their positions must be forgotten.
      free_.clear();
      end_ = kDmiHeaderSize;
      return it.block;
    }
    // The old length stays: mark the item there instead.
    logger::ErrorLogger.Println(file_io::SysError("truncate", path_, errno).Text());
  }
  // Until the mark is on disk the block stays listed: handing it out unmarked
  // would make it free again at the next open while a series uses it.
  if (cust_error::Error err = MarkTaken(it)) return err;
  live_.pop_front();
  live_set_.erase(it.block);
  if (it.len == kDmiItemBody) free_.push_back(it.pos);
  return it.block;
}

// Another thread may empty the list right after this returns, so callers of Get still have to
// handle ErrFreeListEmpty.
bool DeleteBlockT::Check() const {
  std::lock_guard lock(mu_);
  return !live_.empty();
}

std::vector<int64_t> DeleteBlockT::LiveForTest() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const Item& it : live_) out.push_back(it.block);
  return out;
}

cust_error::Error DeleteBlockT::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  std::vector<uint8_t> bytes = Header();
  bytes.reserve(kDmiHeaderSize + kDmiItemSize * live_.size());
  // Written in queue order, so the next Open hands blocks out in the same sequence.
  for (const Item& it : live_) {
    std::vector<uint8_t> item = delItemT{0, it.block, false}.encode();
    bytes.insert(bytes.end(), item.begin(), item.end());
  }
  CloseFd();
  live_.clear();
  live_set_.clear();
  free_.clear();
  return ReplaceFile(path_, bytes, io_);
}

bool DeleteBlockT::Unsynced() const {
  std::lock_guard lock(mu_);
  // The dirty flag may outlive Close, hence the descriptor test.
  return fd_ >= 0 && dirty_;
}

bool DeleteBlockT::Listed(int64_t block_offset) const {
  std::lock_guard<std::mutex> lk(mu_);
  return live_set_.count(block_offset) != 0;
}

int64_t DeleteBlockT::LiveCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int64_t>(live_.size());
}

}  // namespace core
