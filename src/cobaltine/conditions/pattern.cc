/*
 * Compiles condition patterns into shared, immutable RE2 objects and searches texts with them.
 * Each CompilePattern call builds a new object and is counted, even when it fails, so a caller
 * saves work only by keeping the returned pointer.
 */
#include "cobaltine/conditions/pattern.h"

#include <re2/re2.h>

#include <atomic>
#include <string>

namespace cobaltine {
namespace {

// Relaxed ordering is enough, as the count guards no other data.
std::atomic<uint64_t> compile_count{0};

}  // namespace

cust_error::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern) {
  compile_count.fetch_add(1, std::memory_order_relaxed);
  RE2::Options opts;
  opts.set_log_errors(false);  // the error goes to the caller, not to stderr
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return cust_error::Error::Plain("error parsing regexp: " + re->error());
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool PatternMatches(const re2::RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

uint64_t PatternCompileCount() { return compile_count.load(std::memory_order_relaxed); }

}  // namespace cobaltine
