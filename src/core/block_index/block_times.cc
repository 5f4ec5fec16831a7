/*
 * Keeps a list of block start times, sorted by time, that readers search under a shared lock.
 * Single changes go through Record, which takes the lock exclusively, hands the change to Apply
 * and, while a fill runs, also notes it down. Publish replays those notes on the list the fill
 * brought and swaps it in. Items before the head index are dropped but still in the vector, so
 * each search starts from the head.
 */
#include "core/block_index/block_times.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace core {

namespace {

using Items = std::vector<BlockTimesT::Item>;

// First item of v[head..] whose time is not below `time`.
Items::iterator LowerBound(Items& v, size_t head, int64_t time) {
  return std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(head), v.end(), time,
                          [](const BlockTimesT::Item& x, int64_t t) { return x.time < t; });
}

constexpr size_t kNone = static_cast<size_t>(-1);

// The item for `at`: near `time` first, where it is unless its time is
// stale; then, when `anywhere`, in the whole list.
size_t IndexOf(Items& v, size_t head, int64_t time, int64_t at, bool anywhere) {
  // With times 10, 20, 30, 40, 50 and the item of 30 now looked up at 34, the search lands on 40
  // (index 3); the window of two items to either side still holds index 2.
  const auto p = static_cast<size_t>(LowerBound(v, head, time) - v.begin());
  // A stale time leaves the item a step or two from where its time sorts.
  const size_t lo = p >= head + 2 ? p - 2 : head;
  const size_t hi = std::min(v.size(), p + 3);
  for (size_t i = lo; i < hi; ++i) {
    if (v[i].at == at) return i;
  }
  if (!anywhere) return kNone;
  for (size_t i = head; i < v.size(); ++i) {
    if (v[i].at == at) return i;
  }
  return kNone;
}

}  // namespace

// With times 10, 20, 30 and t = 25, the search stops at 30 and the offsets of 20 and 10 come out,
// in that order.
size_t BlockTimesT::Find(int64_t t, std::span<int64_t> out) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
  const auto p =
      std::upper_bound(first, items_.end(), t, [](int64_t v, const Item& x) { return v < x.time; });
  const auto n = std::min(out.size(), static_cast<size_t>(p - first));
  for (size_t k = 0; k < n; ++k) out[k] = (p - 1 - static_cast<std::ptrdiff_t>(k))->at;
  return n;
}

void BlockTimesT::PutLocked(std::vector<Item>& v, size_t& head, int64_t time, int64_t at) {
  // The empty test must come first, as back() needs an item. Equal times fall through to the
  // search below, where the new offset replaces the old one, so times stay strictly ascending.
  if (head == v.size() || v.back().time < time) {
    v.push_back({time, at});
    return;
  }
  const auto p = LowerBound(v, head, time);
  if (p != v.end() && p->time == time) {
    p->at = at;
    return;
  }
  v.insert(p, {time, at});
}

void BlockTimesT::EraseLocked(std::vector<Item>& v, size_t& head, int64_t time, int64_t at) {
  // A block without rows has no time and is never listed.
  if (time == std::numeric_limits<int64_t>::max()) return;
  const size_t i = IndexOf(v, head, time, at, true);
  if (i == kNone) return;
  if (i != head) {
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
  // Retention takes the first block at every step: the list is cut back
  // once the items it passed over are as many as those it holds.
  ++head;
  // A cut moves no more items than were passed over since the last one, which keeps the cost per
  // step constant on average; the floor of 64 spares short lists a cut at nearly every step.
  if (head >= 64 && head * 2 >= v.size()) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

// Looks the block up by its new time, while the list still has the old one. If the new time
// reaches a neighbour's, the item is taken out and put in again; on an equal time it takes over
// the neighbour's item, and that offset leaves the list.
void BlockTimesT::RetimeLocked(std::vector<Item>& v, size_t head, int64_t time, int64_t at) {
  const size_t i = IndexOf(v, head, time, at, false);
  if (i == kNone) return;
  const bool after_prev = i == head || v[i - 1].time < time;
  const bool before_next = i + 1 == v.size() || time < v[i + 1].time;
  if (after_prev && before_next) {
    v[i].time = time;
    return;
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  PutLocked(v, head, time, at);
}

void BlockTimesT::Apply(std::vector<Item>& v, size_t& head, const Op& op) {
  switch (op.kind) {
    case OpKind::kPut:
      // A replayed append may find its block already at the end of the filled list; adjusting its
      // time avoids listing one offset twice.
      if (head < v.size() && v.back().at == op.item.at) {
        RetimeLocked(v, head, op.item.time, op.item.at);
      } else {
        PutLocked(v, head, op.item.time, op.item.at);
      }
      return;
    case OpKind::kErase:
      EraseLocked(v, head, op.item.time, op.item.at);
      return;
    case OpKind::kRetime:
      RetimeLocked(v, head, op.item.time, op.item.at);
      return;
    case OpKind::kClear:
      v.clear();
      head = 0;
      return;
  }
}

void BlockTimesT::Record(OpKind kind, int64_t time, int64_t at) {
  const Op op{kind, {time, at}};
  std::lock_guard<std::shared_mutex> l(mu_);
  Apply(items_, head_, op);
  if (filling_) during_fill_.push_back(op);
}

void BlockTimesT::Append(int64_t time, int64_t at) { Record(OpKind::kPut, time, at); }

void BlockTimesT::Put(int64_t time, int64_t at) { Record(OpKind::kPut, time, at); }

void BlockTimesT::Erase(int64_t time, int64_t at) { Record(OpKind::kErase, time, at); }

void BlockTimesT::Retime(int64_t time, int64_t at) { Record(OpKind::kRetime, time, at); }

void BlockTimesT::Clear() {
  Record(OpKind::kClear, 0, 0);
  complete_.store(true, std::memory_order_release);
}

// A true result must be followed by Publish or AbandonFill: until then other fills are refused and
// the notes keep growing.
bool BlockTimesT::BeginFill() {
  std::lock_guard<std::shared_mutex> l(mu_);
  if (filling_) return false;
  filling_ = true;
  during_fill_.clear();
  return true;
}

void BlockTimesT::Publish(std::vector<Item> items) {
  std::lock_guard<std::shared_mutex> l(mu_);
  if (!filling_) return;
  size_t head = 0;
  for (const Op& op : during_fill_) Apply(items, head, op);
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
  // The live list is replaced, not merged: an item added before BeginFill stays only if the fill
  // found it too.
  items_ = std::move(items);
  head_ = 0;
  filling_ = false;
  during_fill_.clear();
  during_fill_.shrink_to_fit();
  complete_.store(true, std::memory_order_release);
}

void BlockTimesT::AbandonFill() {
  std::lock_guard<std::shared_mutex> l(mu_);
  filling_ = false;
  during_fill_.clear();
}

std::vector<BlockTimesT::Item> BlockTimesT::Items() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return {items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end()};
}

}  // namespace core
