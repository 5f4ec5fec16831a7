// BlockTimesT: the first time of every block of one series' chain, in chain
// order, so that the block holding a time is found by a binary search rather
// than by a walk along the chain. A row series keeps each block once it has
// rolled over (the write block is left out, so an append into it changes
// nothing here); a blob series keeps each record's head at the record's time.
// Kept in memory only: the ".bmi" file does not hold it, so an entry read
// from the file starts incomplete and its locator fills it from the chain.
//
// The list is a guide, never the truth: an item may be stale (its block
// freed, placed again or given to another series since, or its first time
// moved), and a block may be missing. Users read the header of the block
// they are pointed at and step back to the item before when it does not
// fit. The chain is in time order, so any live block of the series that
// starts at or before a time lies at or before the block holding it.
//
// Lock: its own, a leaf (nothing else is taken under it). Readers hold it
// shared for one binary search, writers exclusively for one update; a
// roll-over appends in constant time (amortised), a retention step drops
// the first item in constant time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

namespace core {

class BlockTimesT {
 public:
  struct Item {
    int64_t time;  // the block's first time (a blob record's time)
    int64_t at;    // the block's offset

    bool operator==(const Item&) const = default;
  };

  BlockTimesT() = default;
  BlockTimesT(const BlockTimesT&) = delete;
  BlockTimesT& operator=(const BlockTimesT&) = delete;

  // Fills `out` with the offsets of the items that start at or before `t`,
  // the latest first, as many as fit; returns how many it wrote.
  size_t Find(int64_t t, std::span<int64_t> out) const;

  // Whether every block of the chain is known (since the entry was made, or
  // since a fill from the chain). An incomplete list still only points at
  // blocks that were the series' own.
  bool Complete() const { return complete_.load(std::memory_order_acquire); }

  // A block rolled over, or a record appended, at the chain's end.
  void Append(int64_t time, int64_t at);
  // A block or record placed anywhere in the chain (a split, an insert);
  // an item of the same time takes the new offset.
  void Put(int64_t time, int64_t at);
  // A block or record that leaves the chain; `time` is where to look first.
  void Erase(int64_t time, int64_t at);
  // The block at `at` starts at `time` now (rows went in or out at its
  // front). Nothing happens when the block is not near `time` in the list.
  void Retime(int64_t time, int64_t at);
  // The chain is empty: nothing to find, and nothing missing.
  void Clear();

  // A fill from the chain. BeginFill is false while another fill runs (the
  // caller then does without). Every change made from BeginFill to Publish
  // is kept aside and made again on the filled list, so that a fill taken
  // from a chain that moved on meanwhile (a roll-over, a retention step, a
  // split) still ends with the list the chain has. Publish takes `items` in
  // chain order; AbandonFill ends a fill that gave up.
  bool BeginFill();
  void Publish(std::vector<Item> items);
  void AbandonFill();

  // A copy of the list, for tests and checks.
  std::vector<Item> Items() const;

 private:
  enum class OpKind { kPut, kErase, kRetime, kClear };
  struct Op {
    OpKind kind;
    Item item;
  };

  // The changes themselves, with mu_ held exclusively.
  void PutLocked(std::vector<Item>& v, size_t& head, int64_t time, int64_t at);
  void EraseLocked(std::vector<Item>& v, size_t& head, int64_t time, int64_t at);
  void RetimeLocked(std::vector<Item>& v, size_t head, int64_t time, int64_t at);
  void Apply(std::vector<Item>& v, size_t& head, const Op& op);
  void Record(OpKind kind, int64_t time, int64_t at);

  mutable std::shared_mutex mu_;
  std::vector<Item> items_;  // from head_ on, ascending by time
  size_t head_ = 0;          // items before it have left the chain's front
  bool filling_ = false;
  std::vector<Op> during_fill_;  // the changes since BeginFill
  std::atomic<bool> complete_{false};
};

}  // namespace core
