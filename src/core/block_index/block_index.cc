#include "core/block_index/block_index.h"

#include <optional>

#include "brisklet/brisklet.h"
#include "foundation/logger/logger.h"

namespace core {

const cust_error::ErrorEntry ErrLoadIndex{cust_error::kPlainErrors, 0, "ErrLoadIndex",
                                          "error load index"};

namespace {
// A packet type with the top bit set: the record carries its length and no
// type byte.
constexpr int64_t kRecordPacketType = 0x80;
}  // namespace

void BlockIndexT::SetS(int64_t offset) {
  Mark(s_, offset);
  if (cust_error::Error err = SyncSystemSeriesOffset()) {
    logger::ErrorLogger.Println(err.Text());
  }
}

cust_error::Error BlockIndexT::SyncSystemSeriesOffset() {
  if (id_ != SeriesInfoId || refBase == nullptr) return {};
  if (refBase->SystemSeriesOffset() == s_) return {};
  return refBase->UpdateSystemSeriesOffset(s_);
}

void BlockIndexT::EncodeTo(std::vector<uint8_t>& out) const {
  const size_t n = sub_index_.size();
  brisklet::BriskletT b = brisklet::NewFlow(
      kRecordPacketType, static_cast<int64_t>(kIndexRecordFixed + kIndexRangeSize * n));
  b.AddInt64(id_);
  b.AddInt64(max_);
  b.AddInt64(min_);
  b.AddInt64(s_);
  b.AddInt64(e_);
  b.AddInt64(count_);
  b.AddInt64(row_count_);
  b.AddInt64(static_cast<int64_t>(n));
  for (const BlockSubIndexT& r : sub_index_) {
    b.AddInt64(r.S);
    b.AddInt64(r.E);
    b.AddInt64(r.Max);
    b.AddInt64(r.Min);
    b.AddInt64(r.Count);
  }
  // The payload of a record is far below the 4-byte length limit.
  std::optional<std::span<const uint8_t>> pack = b.GetPack();
  out.insert(out.end(), pack->begin(), pack->end());
}

std::vector<uint8_t> BlockIndexT::encode() const {
  std::vector<uint8_t> out;
  out.reserve(4 + kIndexRecordFixed + kIndexRangeSize * sub_index_.size());
  EncodeTo(out);
  return out;
}

cust_error::Error BlockIndexT::decode(std::span<const uint8_t> payload) {
  brisklet::BriskletT r = brisklet::NewReader(payload);
  int64_t* const fixed[] = {&id_, &max_, &min_, &s_, &e_, &count_, &row_count_};
  for (int64_t* f : fixed) *f = r.GetInt64().value_or(0);
  const int64_t n = r.GetInt64().value_or(0);
  sub_index_.clear();
  MarkDirty();
  if (n <= 0) return {};
  // The count comes from the file: bound it by the bytes that are there
  // before anything is allocated.
  if (static_cast<uint64_t>(n) > r.Remaining() / kIndexRangeSize) {
    return cust_error::Error(ErrLoadIndex);
  }
  sub_index_.reserve(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    BlockSubIndexT s;
    s.S = *r.GetInt64();
    s.E = *r.GetInt64();
    s.Max = *r.GetInt64();
    s.Min = *r.GetInt64();
    s.Count = *r.GetInt64();
    sub_index_.push_back(s);
  }
  return {};
}

}  // namespace core
