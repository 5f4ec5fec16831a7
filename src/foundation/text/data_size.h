// Size texts ("500gb", "1 kilobytes", "15e"): a count of bytes with binary
// multiples, for the maximum size of a base.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace util {

// Reasons of a refused size text; recognise them with cust_error::Is. The
// error itself reads `UnmarshalText: parsing "<input>": <reason>`.
extern const cust_error::ErrorEntry ErrSyntax;  // "invalid syntax"
extern const cust_error::ErrorEntry ErrRange;   // "value out of range"
// "Gb" and the like name bits; refused rather than read as bytes.
extern const cust_error::ErrorEntry ErrBits;

class ByteSize {
 public:
  ByteSize() = default;
  explicit ByteSize(uint64_t bytes) : bytes_(bytes) {}

  // Digits, optional blanks, an optional unit (case-insensitive, "Kb"-style
  // bit units refused); the empty text is 0 bytes. On a syntax error or
  // ErrBits the size becomes 0, on a range error 2^64-1.
  cust_error::Error UnmarshalText(std::string_view text);

  uint64_t Bytes() const { return bytes_; }
  // The size as the signed 64-bit count that a base keeps. A size above
  // 2^63-1 (more than any volume holds) is 2^63-1, never a negative number,
  // so that it meets the free-space check as the larger size it is.
  int64_t ToInt64() const;

 private:
  uint64_t bytes_ = 0;
};

// Parses a size text for a base's maximum size ("db_size", the default of the
// command line): the errors of UnmarshalText, else the size as ToInt64 gives
// it. Every caller that stores the size signed uses this.
cust_error::Result<int64_t> ParseSizeInt64(std::string_view text);

}  // namespace util
