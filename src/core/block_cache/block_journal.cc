#include "core/block_cache/block_journal.h"

#include <xxhash.h>

#include <array>
#include <cstring>

#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"

namespace core {

using cust_error::Error;

BaseInterface JournalInterface(const BaseInterface& data) {
  BaseInterface bi = data;
  bi.Ext = kBlockJournalExt;
  return bi;
}

namespace {

// A record larger than this is taken as damage, never read.
constexpr int64_t kMaxImage = 64 * MB;

}  // namespace

uint64_t JournalCheck(std::span<const uint8_t> bytes) {
  const uint64_t h = XXH3_64bits(bytes.data(), bytes.size());
  return h == 0 ? 1 : h;
}

BlockJournalT::BlockJournalT(std::unique_ptr<FS> file) : file_(std::move(file)) {}

BlockJournalT::~BlockJournalT() = default;

Error BlockJournalT::MarkDone() {
  static constexpr std::array<uint8_t, 8> kDone{};
  if (Error err = file_->WriteAt(kDone, 0)) return err;
  live_ = false;
  return {};
}

Error BlockJournalT::WriteInPlace(FS& data, int64_t pos, std::span<const uint8_t> image) {
  std::lock_guard l(mu_);
  if (!file_) return ErrFileClosed;
  record_.resize(static_cast<size_t>(kHeadSize) + image.size());
  uint8_t* r = record_.data();
  util::PutU64(r + 8, kMagic);
  util::PutI64(r + 16, pos);
  util::PutI64(r + 24, static_cast<int64_t>(image.size()));
  std::memcpy(r + kHeadSize, image.data(), image.size());
  util::PutU64(r, JournalCheck(std::span<const uint8_t>(record_).subspan(8)));
  live_ = true;
  if (Error err = file_->WriteAt(record_, 0)) {
    // A record that reached the file all the same must not be written back
    // over later changes of the block: nothing of it is in place.
    (void)MarkDone();
    return err;
  }
  Error err = data.WriteAt(image, pos);
  // Also after a failed write: the block stays changed in memory and goes
  // out again, and the record must not outlive it over newer headers.
  Error done = MarkDone();
  return err ? err : done;
}

Error BlockJournalT::Replay(FS& data, const std::string& name, bool* replayed) {
  if (replayed != nullptr) *replayed = false;
  std::lock_guard l(mu_);
  if (!file_) return ErrFileClosed;
  cust_error::Result<int64_t> size = file_->Stat();
  if (!size.ok()) return size.error();
  if (*size < kHeadSize) return {};
  std::array<uint8_t, kHeadSize> head;
  if (Error err = file_->ReadAt(head, 0)) return err;
  const uint64_t check = util::GetU64(head.data());
  if (check == 0) return {};
  const int64_t pos = util::GetI64(head.data() + 16);
  const int64_t len = util::GetI64(head.data() + 24);
  const bool shaped = util::GetU64(head.data() + 8) == kMagic && pos > 0 && len > 0 &&
                      len <= kMaxImage && len <= *size - kHeadSize;
  bool whole = false;
  if (shaped) {
    record_.resize(static_cast<size_t>(kHeadSize + len));
    if (Error err = file_->ReadAt(record_, 0)) return err;
    whole = JournalCheck(std::span<const uint8_t>(record_).subspan(8)) == check;
  }
  // A torn record: the write in place had not begun.
  if (!whole) return MarkDone();
  if (Error err = data.WriteAt(std::span<const uint8_t>(record_).subspan(kHeadSize), pos)) {
    return err;
  }
  // Done only once the block is durable where it belongs.
  if (Error err = data.Sync()) return err;
  if (Error err = MarkDone()) return err;
  if (Error err = file_->Sync()) return err;
  logger::WarningLogger.Println("base \"" + name + "\": block at", pos, "of", len,
                                "bytes written again from the journal");
  if (replayed != nullptr) *replayed = true;
  return {};
}

Error BlockJournalT::Close() {
  std::lock_guard l(mu_);
  if (!file_) return {};
  Error err = live_ ? MarkDone() : Error();
  Error closed = file_->Close();
  file_.reset();
  return err ? err : closed;
}

}  // namespace core
