// Helpers of the row write tests: row series made in memory, rows written
// through Add with a value derived from their time, and a series' chain read
// back block by block from the index's first block along the next links.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"

namespace core::testing {

inline constexpr int64_t kLint = 6;  // a 64-bit integer series

// A row series known to the catalogue in memory only (it does not survive a
// reopen), with its first block.
inline void MemRowSeries(EngineFixture& f, int64_t id, config::LoopingT looping = {}) {
  auto s = std::make_shared<SeriesT>();
  s->Id = id;
  s->Name = "s" + std::to_string(id);
  s->Type = kLint;
  s->Looping = looping;
  f.db()->Series().SetSeries(s);
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  auto b = f.blocks().AddNewBlockIndex(id, true);
  ASSERT_TRUE(b.ok()) << b.error().Text();
}

inline QualityT Q(uint8_t b) { return {b, b, b, b}; }

// The value every helper writes at time t unless told otherwise.
inline cross_def::Value ValueAt(int64_t t) {
  // Wraps on purpose for extreme times: any value will do, overflow may not.
  return cross_def::Value(static_cast<int64_t>(static_cast<uint64_t>(t) * 3 + 1));
}

inline std::array<uint8_t, 8> SlotOf(EngineFixture& f, const cross_def::Value& v) {
  std::array<uint8_t, 8> slot{};
  EXPECT_FALSE(f.base().Converter().ValToBinaryAs(v, slot));
  return slot;
}

inline void Put(EngineFixture& f, int64_t id, std::initializer_list<int64_t> times, uint8_t q = 1) {
  for (int64_t t : times) {
    auto r = f.db()->Add(id, t, ValueAt(t), Q(q));
    ASSERT_TRUE(r.ok()) << "time " << t << ": " << r.error().Text();
  }
}

inline void PutRange(EngineFixture& f, int64_t id, int64_t from, int64_t to, int64_t step) {
  for (int64_t t = from; t <= to; t += step) {
    auto r = f.db()->Add(id, t, ValueAt(t), Q(1));
    ASSERT_TRUE(r.ok()) << "time " << t << ": " << r.error().Text();
  }
}

// The series' blocks in chain order, payloads loaded.
inline std::vector<RowBlockPtr> Chain(EngineFixture& f, int64_t id) {
  std::vector<RowBlockPtr> out;
  auto [m, found] = f.db()->GetBlockIndex(id);
  if (!found) return out;
  int64_t at;
  {
    std::lock_guard<std::mutex> l(m->mutex());
    at = m->S();
  }
  while (at != kNoBlock && out.size() < 10000) {
    auto b = f.blocks().GetBlockFullData(at, id);
    EXPECT_TRUE(b.ok()) << "block " << at << ": " << b.error().Text();
    if (!b.ok()) break;
    out.push_back(*b);
    at = (*b)->NextBlock;
  }
  return out;
}

// Row times per block, in chain order.
inline std::vector<std::vector<int64_t>> Layout(EngineFixture& f, int64_t id) {
  std::vector<std::vector<int64_t>> out;
  for (const RowBlockPtr& b : Chain(f, id)) {
    std::vector<int64_t> times;
    for (int64_t i = 0; i < b->RowsInUse(); ++i) times.push_back(b->Rows[size_t(i)].Time);
    out.push_back(times);
  }
  return out;
}

inline std::optional<RowT> RowAt(EngineFixture& f, int64_t id, int64_t t) {
  for (const RowBlockPtr& b : Chain(f, id)) {
    for (int64_t i = 0; i < b->RowsInUse(); ++i) {
      if (b->Rows[size_t(i)].Time == t) return b->Rows[size_t(i)];
    }
  }
  return std::nullopt;
}

inline int64_t RowCount(EngineFixture& f, int64_t id) {
  auto [m, found] = f.db()->GetBlockIndex(id);
  if (!found) return -1;
  std::lock_guard<std::mutex> l(m->mutex());
  return m->RowCount();
}

}  // namespace core::testing
