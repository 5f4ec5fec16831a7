// Ordering of decoded values of one series: numbers and booleans of the same
// type. Values that cannot be ordered (texts, byte strings, maps, no value) or
// of different types compare false in all three ways. Nothing allocates.
#pragma once

#include "foundation/cross_def/value.h"

namespace util {

// Unsigned integers compare as unsigned; any comparison with NaN is false;
// false is less than true.
bool Equal(const cross_def::Value& a, const cross_def::Value& b);
bool Less(const cross_def::Value& a, const cross_def::Value& b);
bool More(const cross_def::Value& a, const cross_def::Value& b);

}  // namespace util
