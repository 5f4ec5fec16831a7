// DeleteBlockT: the free-block list of one base and its ".dmi" file. Freed
// blocks are handed out again first in, first out. Taken items are marked in
// place and their positions reused, so the file does not grow with churn.
// The compaction at close goes through a temporary file and a rename; when
// the list runs empty the file is cut to its header in place.
//
// Owned by the block set of the base. Its lock is a leaf: no other lock is
// taken while it is held.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/block_index/index_file.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

// "empty": Get with no free block listed.
extern const cust_error::ErrorEntry ErrFreeListEmpty;
// "broken delete items hash": two live items name the same block.
extern const cust_error::ErrorEntry ErrBrokenDeleteItems;
// "decode dIndex error": an item body shorter than 9 bytes.
extern const cust_error::ErrorEntry ErrDecodeDeleteItem;
// "block already free": Put of a block that is listed already; listing it
// twice would hand it out twice and leave a file that does not open.
extern const cust_error::ErrorEntry ErrBlockAlreadyFree;

inline constexpr int64_t kDmiHeaderSize = 8;
inline constexpr int64_t kDmiItemSize = 13;  // 4-byte length, 8-byte offset, flag
inline constexpr uint32_t kDmiItemBody = 9;

struct delItemT {
  int64_t offset = 0;       // position of the item in the ".dmi" file
  int64_t blockOffset = 0;  // the free block in the data space
  bool deleted = false;     // taken again

  // The 13-byte item: length 9, block offset, flag.
  std::vector<uint8_t> encode() const;
  // Reads the 9 bytes of a body (after the length); `offset` is left alone.
  cust_error::Error decode(std::span<const uint8_t> body);
};

class DeleteBlockT {
 public:
  explicit DeleteBlockT(IndexFileIo io = {}) : io_(std::move(io)) {}
  ~DeleteBlockT();
  DeleteBlockT(const DeleteBlockT&) = delete;
  DeleteBlockT& operator=(const DeleteBlockT&) = delete;

  // Opens or creates base path + ".dmi" and loads it. A torn last item (a
  // length or body cut by the end of the file) ends the list with a warning
  // and is cut off, so the next item lands on a whole boundary.
  cust_error::Error Open(const std::string& base_path);
  // Rewrites the file with the live items alone and closes it.
  cust_error::Error Close();
  // Lists a freed block. Offsets of 0 or below: CoreInvalidDataPointer.
  cust_error::Error Put(int64_t block_offset);
  // Lists several freed blocks in hand-out order under one lock, items that
  // lie side by side in the file in one write. A bad offset, or one listed
  // already or twice here, lists none. A failed write keeps those listed
  // whose items were written before it.
  cust_error::Error Put(std::span<const int64_t> block_offsets);
  // Makes the item writes since the last sync durable; nothing to do when
  // there were none (or the file is closed).
  cust_error::Error Sync();
  // Takes the oldest free block. When the file cannot record the taking, the
  // block stays listed and the error comes back.
  cust_error::Result<int64_t> Get();
  bool Check() const;

  // Live block offsets in hand-out order.
  std::vector<int64_t> LiveForTest() const;
  // Whether an item write has not been synced yet.
  bool Unsynced() const;
  // Whether the block is listed as free now.
  bool Listed(int64_t block_offset) const;
  // Free blocks listed now.
  int64_t LiveCount() const;

 private:
  struct Item {
    int64_t pos;
    int64_t block;
    uint32_t len;  // body length as stored; only 9 is reused in place
  };

  cust_error::Error WriteAt(std::span<const uint8_t> bytes, int64_t pos);
  cust_error::Error MarkTaken(const Item& it);
  void CloseFd();

  IndexFileIo io_;
  mutable std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  bool dirty_ = false;  // an item write not yet synced
  int64_t end_ = 0;     // end of the last whole item: where the file grows
  std::deque<Item> live_;
  std::unordered_set<int64_t> live_set_;
  std::deque<int64_t> free_;
};

}  // namespace core
