// A base bound to client base id 1 with one series of each value class, row
// batches built record by record, and the rows a series holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/record/record.h"
#include "core/series/series.h"
#include "server/tcp/commands/commands_fixture_for_test.h"

namespace server::tcp::testing {

constexpr int64_t kBaseId = 1;
constexpr int64_t kFixed = 10;  // class 0 (LINT)
constexpr int64_t kBlob = 20;   // class 1 (STRING)
constexpr int64_t kOther = 30;  // class 0, a second one
constexpr int64_t kMissing = 99;

inline std::string Numbered(const cust_error::ErrorEntry& e) { return cust_error::Error(e).Text(); }

// A row batch: the base id, then records.
struct Batch {
  explicit Batch(int64_t base = kBaseId) { r.I(base); }
  Batch& Fixed(int64_t series, int64_t t, int64_t v, uint8_t q = 1) {
    r.I(series).B(0).I(t).I(v).Raw(Q(q));
    return *this;
  }
  Batch& Blob(int64_t series, int64_t t, std::string_view v, uint8_t q = 1) {
    r.I(series).B(1).I(t).S(v).Raw(Q(q));
    return *this;
  }
  // A record of a class that carries no value bytes (21 bytes).
  Batch& NoValue(int64_t series, int64_t t, uint8_t cls = 2) {
    r.I(series).B(cls).I(t).Raw(Q(1));
    return *this;
  }
  Batch& Cut(size_t n) {
    r.bytes.resize(r.bytes.size() - n);
    return *this;
  }
  static std::vector<uint8_t> Q(uint8_t q) { return {0, 0, 0, q}; }
  Req r;  // framed by the fixture's Run as commands 29 and 32 take it
};

class RowWritesFixture : public CommandsFixture {
 protected:
  RowWritesFixture() {
    MakeBase("b");
    EXPECT_FALSE(conn_->BindBase(kBaseId, "b"));
    auto db = conn_->ResolveBase(kBaseId);
    EXPECT_TRUE(db.ok());
    if (db.ok()) db_ = *db;
    AddSeries(kFixed, 6);
    AddSeries(kBlob, 19);
    AddSeries(kOther, 6);
  }

  void AddSeries(int64_t id, int64_t type) {
    core::SeriesT s;
    s.Id = id;
    s.Name = "s" + std::to_string(id);
    s.Type = type;
    ASSERT_FALSE(db_->Series().Add(s));
  }

  // time -> value bytes (a fixed value as its 8 bytes).
  std::map<int64_t, std::vector<uint8_t>> Rows(int64_t id) {
    std::map<int64_t, std::vector<uint8_t>> out;
    auto r = db_->GetRange(id, INT64_MIN, INT64_MAX, nullptr, 0, false,
                           concurrency::Context::Background());
    if (!r.ok()) return out;
    for (const core::RecT& rec : r->Recs) {
      if (const auto* a = rec.Value.If<cross_def::Array8>()) {
        out[rec.Time].assign(a->begin(), a->end());
      } else if (const auto* b = rec.Value.If<cross_def::Bytes>()) {
        out[rec.Time] = *b;
      } else if (const auto* s = rec.Value.If<std::string>()) {
        out[rec.Time].assign(s->begin(), s->end());
      } else {
        out[rec.Time] = {0xEE};  // a form no test expects
      }
    }
    return out;
  }
  std::vector<int64_t> Times(int64_t id) {
    std::vector<int64_t> t;
    for (const auto& [time, v] : Rows(id)) t.push_back(time);
    return t;
  }
  static std::vector<uint8_t> Word(int64_t v) {
    Req r;
    r.I(v);
    return r.bytes;
  }
  static std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

  std::shared_ptr<core::Sorvik> db_;
};

}  // namespace server::tcp::testing
