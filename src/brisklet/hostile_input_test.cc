// Input a peer controls must fail fast: no allocation sized by a count or
// length it sent, no recursion deeper than the map limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "brisklet/brisklet.h"
#include "brisklet/test_hex.h"
#include "foundation/util/big_endian.h"

namespace {

// Largest single allocation made by this thread while tracking is on.
thread_local bool g_tracking = false;
// The counters are per thread, so allocations on other threads cannot disturb a test.
thread_local size_t g_largest = 0;
thread_local size_t g_count = 0;

// Requests are counted before malloc runs, so a huge one that fails is still seen. Zero bytes
// become 1 because operator new must not return null on success, while malloc(0) may.
void* Allocate(size_t n) {
  if (g_tracking) {
    ++g_count;
    if (n > g_largest) g_largest = n;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These replace the global operators for the whole test program, so allocations inside the
// standard containers are counted as well.
[[gnu::noinline]] void* operator new(size_t n) { return Allocate(n); }
[[gnu::noinline]] void* operator new[](size_t n) { return Allocate(n); }
// The nothrow forms must report failure as null, so the exception from Allocate stops here.
[[gnu::noinline]] void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
// Memory comes from malloc in every form of new above, so every form of delete must use free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace brisklet {
namespace {

using testing::Unhex;

// Counts allocations between construction and destruction. Keep just the code under test inside
// the scope, since building inputs allocates too. Scopes do not nest: an inner one resets the
// counts and turns tracking off when it ends.
struct AllocationScope {
  AllocationScope() {
    g_largest = 0;
    g_count = 0;
    g_tracking = true;
  }
  ~AllocationScope() { g_tracking = false; }
};

std::vector<uint8_t> Be64(int64_t v) {
  std::vector<uint8_t> b(8);
  util::PutI64(b.data(), v);
  return b;
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) {
  out.insert(out.end(), b.begin(), b.end());
}

// Each case claims more than its bytes can hold. In the first, 13 bytes follow the count, room for
// one 12-byte minimum entry against a claim of 2^62. The second adds a complete first entry, so a
// reader that checked late would already have stored something.
TEST(HostileInputTest, CountsAndLengthsBeyondTheBytesFailWithoutAllocating) {
  struct Case {
    const char* name;
    std::string hex;
    bool map;  // read with GetMap, else GetAny
  } cases[] = {
      {"map count 2^62", "40 00 00 00 00 00 00 00  00 00 00 01 61 00 00 00 00 00 00 00 01", true},
      {"map count 2^62, whole first entry",
       "40 00 00 00 00 00 00 00  00 00 00 01 61 00 00 00 00 00 00 00 04 05", true},
      {"map count max", "7f ff ff ff ff ff ff ff  00 00 00 00 00 00 00 00 00 00 00 00", true},
      {"nested map count 2^62", "00 00 00 00 00 00 00 05  40 00 00 00 00 00 00 00  00 00 00 00",
       false},
      {"bytes length 2^40", "00 00 00 00 00 00 00 06  00 00 01 00 00 00 00 00  01 02 03", false},
      {"bytes length max", "00 00 00 00 00 00 00 06  7f ff ff ff ff ff ff ff  01", false},
      {"bytes length negative", "00 00 00 00 00 00 00 06  80 00 00 00 00 00 00 00  01", false},
      {"text length 4 GiB - 1", "00 00 00 00 00 00 00 00  ff ff ff ff  41 42", false},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> in = Unhex(c.hex);
    BriskletT r = NewReader(in);
    bool ok;
    size_t count;
    {
      AllocationScope scope;
      ok = c.map ? r.GetMap().has_value() : r.GetAny().has_value();
      // Copied while the scope is open, before the checks below can allocate anything themselves.
      count = g_count;
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(count, 0u) << c.name;
  }
}

// count-1 maps nested in one another: {"a": {"a": ... {}}}, `levels` maps in all.
std::vector<uint8_t> NestedMaps(int levels) {
  // One level is a count of 1, the key "a" and a map tag: 8 + 5 + 8 = 21 bytes. The innermost map
  // is a lone count of 0, so two levels take 21 + 8 = 29 bytes.
  std::vector<uint8_t> level = Be64(1);
  Append(level, Unhex("00 00 00 01 61"));
  Append(level, Be64(static_cast<int64_t>(Tag::Map)));
  std::vector<uint8_t> out;
  out.reserve(level.size() * levels + 8);
  for (int i = 1; i < levels; ++i) Append(out, level);
  Append(out, Be64(0));
  return out;
}

// The limit itself passes and one more fails. At 20000 levels the reader must stop at the limit
// instead of recursing through the input and using up the stack.
TEST(HostileInputTest, MapNestingIsBounded) {
  struct Case {
    int levels;
    bool ok;
  } cases[] = {{1, true}, {kMaxMapDepth, true}, {kMaxMapDepth + 1, false}, {20000, false}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> map = NestedMaps(c.levels);
    BriskletT r = NewReader(map);
    EXPECT_EQ(r.GetMap().has_value(), c.ok) << c.levels;

    // The same map behind a tag must meet the same limit: being wrapped as a value does not count
    // as a level.
    std::vector<uint8_t> any = Be64(static_cast<int64_t>(Tag::Map));
    Append(any, map);
    BriskletT a = NewReader(any);
    EXPECT_EQ(a.GetAny().has_value(), c.ok) << c.levels;
  }
}

TEST(HostileInputTest, WritersRefuseMapsReadersWouldRefuse) {
  // Wraps levels - 1 times around an empty map, so nested(1) is the empty map itself.
  auto nested = [](int levels) {
    cross_def::Map m;
    for (int i = 1; i < levels; ++i) m = cross_def::Map{{"a", cross_def::Value(std::move(m))}};
    return m;
  };
  BriskletT w = NewFlow(0, -1);
  EXPECT_FALSE(w.AddMap(nested(kMaxMapDepth)));
  EXPECT_FALSE(w.AddAny(cross_def::Value(nested(kMaxMapDepth))));
  const size_t written = w.PayloadSize();
  EXPECT_TRUE(cust_error::Is(w.AddMap(nested(kMaxMapDepth + 1)), InvalidType));
  EXPECT_TRUE(cust_error::Is(w.AddAny(cross_def::Value(nested(kMaxMapDepth + 1))), InvalidType));
  // The refusal comes before the first byte is written, so the writer can still be used
  // afterwards.
  EXPECT_EQ(w.PayloadSize(), written);
}

// The first seven reads take 32 of the 64 bytes. GetStringView then sees the length 0x01010101,
// far more than is left, so its failure path is covered as well.
TEST(HostileInputTest, ScalarReadsDoNotAllocate) {
  const std::vector<uint8_t> in(64, 0x01);
  BriskletT r = NewReader(in);
  AllocationScope scope;
  (void)r.GetInt();
  (void)r.GetInt32();
  (void)r.GetInt16();
  (void)r.GetFloat();
  (void)r.GetByte();
  (void)r.GetBool();
  (void)r.GetBytes(8);
  (void)r.GetStringView();
  EXPECT_EQ(g_count, 0u);
}

}  // namespace
}  // namespace brisklet
