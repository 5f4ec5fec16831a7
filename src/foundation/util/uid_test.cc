#include "foundation/util/uid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace util {
namespace {

// Prefix, then 1 to 8 digits without a leading zero unless the number is 0.
bool HasUidForm(const std::string& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  std::string_view digits = std::string_view(s).substr(prefix.size());
  if (digits.empty() || digits.size() > 8) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

TEST(Uid, FormatHasNoLeadingZeros) {
  struct Case {
    uint32_t n;
    const char* text;
  } cases[] = {{0, "s0"}, {7, "s7"}, {10, "s10"}, {99999999, "s99999999"}};
  for (const auto& c : cases) EXPECT_EQ(FormatUid("s", c.n), c.text);
}

TEST(Uid, BothSourcesGiveTheTextForm) {
  for (int i = 0; i < 2000; ++i) {
    std::string a = GenSUid("s");
    std::string b = GenSecretUid("f");
    ASSERT_TRUE(HasUidForm(a, "s")) << a;
    ASSERT_TRUE(HasUidForm(b, "f")) << b;
  }
  EXPECT_TRUE(HasUidForm(GenSUid(""), ""));
}

TEST(Uid, SecretDrawIsUnbiased) {
  // 42 * 10^8 is the largest multiple of the range below 2^32: the draws
  // above it would make the low numbers more likely, so they are redrawn.
  struct Case {
    uint32_t draw;
    std::optional<uint32_t> number;
  } cases[] = {
      {0, 0u},
      {99999999, 99999999u},
      {100000000, 0u},
      {4199999999u, 99999999u},
      {4200000000u, std::nullopt},
      {0xFFFFFFFFu, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretUidFromDraw(c.draw), c.number) << c.draw;
}

TEST(Uid, SharedGeneratorIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> out(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&out, t] {
      for (int i = 0; i < 500; ++i) out[t].push_back(GenSUid("q"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : out) all.insert(v.begin(), v.end());
  // 2000 draws from 10^8 values: a few collisions at most, never a stuck
  // generator handing out the same number.
  EXPECT_GT(all.size(), 1990u);
}

TEST(Uid, RandomHexIsLowerCaseHexOfTheAskedLength) {
  for (size_t n : {0u, 1u, 31u, 32u}) {
    std::string h = RandomHex(n);
    ASSERT_EQ(h.size(), n);
    for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
  }
  EXPECT_NE(RandomHex(32), RandomHex(32));
}

}  // namespace
}  // namespace util
