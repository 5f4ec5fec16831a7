// Parses arbitrary text as a condition and matches it against a small
// document of every entry kind. Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cobaltine/conditions/condition.h"

namespace {

const cross_def::Map& Doc() {
  static const cross_def::Map* const doc = new cross_def::Map{
      {"a", int64_t{1}},
      {"b", 2.5},
      {"c", true},
      {"s", "base1"},
      {"p", "^ba"},
      {"u", uint64_t{18446744073709551615u}},
      {"l", cross_def::List{"x", "y"}},
      {"n", cross_def::List{int64_t{1}, 2.0}},
      {"m", cross_def::Map{{"k", int64_t{1}}}},
      {"z", cross_def::Value()},
      {"C1", int8_t{-1}},
  };
  return *doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cond = cobaltine::ParseCondition(text);
  if (!cond.ok()) {
    (void)cond.error().Text();
    return 0;
  }
  (void)cond->String();
  const auto r = cond->Match(Doc());
  if (!r.ok()) (void)r.error().Text();
  return 0;
}
