// Compiling the patterns of =~ and !~ (RE2 syntax, matched unanchored).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/cust_error/result.h"

namespace re2 {
class RE2;
}

namespace cobaltine {

// A pattern that does not compile fails with a plain error naming the cause.
cust_error::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern);

// True when `pattern` occurs somewhere in `text`.
bool PatternMatches(const re2::RE2& pattern, std::string_view text);

// Patterns compiled by this process so far; lets tests see that a parsed
// condition does not compile its pattern again for every document.
uint64_t PatternCompileCount();

}  // namespace cobaltine
