#include <mutex>
#include <utility>
#include <vector>

#include "core/record/record.h"

namespace core {
namespace {

// Enough for the pages in flight on a busy server; a list grown far beyond
// the largest page is released rather than pinned for the process lifetime.
constexpr size_t kMaxPooledLists = 32;
constexpr size_t kMaxPooledCapacity = 1 << 16;

struct RecsPool {
  std::mutex mu;
  std::vector<RecList> lists;
};

// Never destroyed, so a thread that outlives main can still give lists back.
RecsPool& Pool() {
  static RecsPool* const pool = new RecsPool;
  return *pool;
}

// Each thread keeps one spare row list: a connection reads a page and
// writes it out on its own thread, so the next page takes the same room.
thread_local std::vector<RowT> spare_rows;

}  // namespace

std::vector<RowT> NewRows(size_t capacity) {
  std::vector<RowT> rows = std::move(spare_rows);
  spare_rows = std::vector<RowT>();
  rows.clear();
  rows.reserve(capacity);
  return rows;
}

void FreeRows(std::vector<RowT>& rows) {
  std::vector<RowT> taken = std::move(rows);
  rows = std::vector<RowT>();
  if (taken.capacity() > kMaxPooledCapacity || taken.capacity() <= spare_rows.capacity()) return;
  spare_rows = std::move(taken);
}

RecList NewRecs(size_t capacity) {
  RecList list;
  {
    RecsPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.lists.empty()) {
      list = std::move(pool.lists.back());
      pool.lists.pop_back();
    }
  }
  list.reserve(capacity);
  return list;
}

void FreeRecs(RecList& list) {
  RecList taken = std::move(list);
  list = RecList();
  taken.clear();  // values are destroyed outside the lock
  if (taken.capacity() == 0 || taken.capacity() > kMaxPooledCapacity) return;
  RecsPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.lists.size() < kMaxPooledLists) pool.lists.push_back(std::move(taken));
}

}  // namespace core
