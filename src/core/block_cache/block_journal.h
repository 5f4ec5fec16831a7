// BlockJournalT: the double-write journal of one base, a side file (base
// path + ".rwj") that makes a block rewritten in place whole again after a
// kill inside the write. Rows appended to a block go out before its header
// and need no journal; a block whose stored rows changed (an older row put
// between, a value replaced, a row taken out) cannot be written so that
// every prefix of the write is a whole block.
//
// The file holds one record, rewritten for each such write: its new image,
// its place and length, and a check over them. The record goes out first,
// then the image in place, then the record is marked done (its check
// zeroed), so that a later change of the block is never overwritten by the
// image again. The next open writes a whole record that is not done back to
// its place (Replay); a torn one is passed over: the write in place had not
// begun. Nothing is synced on the way: a killed process leaves every write it
// made in the page cache, in order.
//
// Owned by the block set, which opens it with the data space; the block
// cache and the block store hold it for their writes in place. Lock order:
// the journal's lock is taken under every lock of the write path (a block's
// own lock, the cache's locks), before the storage's own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base_fs/fs.h"
#include "foundation/cust_error/error.h"

namespace core {

inline constexpr const char* kBlockJournalExt = ".rwj";

// The side file of the base whose data space `data` opens.
BaseInterface JournalInterface(const BaseInterface& data);

// The check of a record's bytes after the check itself; never 0, which marks
// a record done.
uint64_t JournalCheck(std::span<const uint8_t> bytes);

class BlockJournalT {
 public:
  // Record layout, big-endian: check, magic, place, length, then the image.
  static constexpr int64_t kHeadSize = 32;
  static constexpr uint64_t kMagic = 0x71726a0000000001;  // "qrj", version 1

  explicit BlockJournalT(std::unique_ptr<FS> file);
  ~BlockJournalT();
  BlockJournalT(const BlockJournalT&) = delete;
  BlockJournalT& operator=(const BlockJournalT&) = delete;

  // Writes `image` at `pos` of `data` by way of the journal. A failure to
  // write the record (a full volume) writes nothing in place and is the
  // error returned.
  cust_error::Error WriteInPlace(FS& data, int64_t pos, std::span<const uint8_t> image);
  // Writes a whole record that is not done back to its place in `data`,
  // syncs it there and marks the record done; `*replayed` (when given) says
  // whether it did. `name` is the base's, for the log.
  cust_error::Error Replay(FS& data, const std::string& name, bool* replayed = nullptr);
  cust_error::Error Close();

 private:
  cust_error::Error MarkDone();

  std::mutex mu_;
  std::unique_ptr<FS> file_;
  std::vector<uint8_t> record_;  // reused: no allocation per write
  bool live_ = false;            // the file may hold a record not done
};

}  // namespace core
