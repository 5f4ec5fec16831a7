/*
 * Parses sizes such as "10 MB" into a byte count with 1024-based units. UnmarshalText reads the
 * leading digits, trims and lower-cases the rest, and looks it up in a table of shifts. On failure
 * it still sets the value: the 64-bit maximum when out of range, 0 otherwise. ParseSizeInt64 wraps
 * this for callers who need a signed result.
 */
#include "foundation/text/data_size.h"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace util {

const cust_error::ErrorEntry ErrSyntax{cust_error::kPlainErrors, 0, "ErrSyntax", "invalid syntax"};
const cust_error::ErrorEntry ErrRange{cust_error::kPlainErrors, 0, "ErrRange",
                                      "value out of range"};
const cust_error::ErrorEntry ErrBits{
    cust_error::kPlainErrors, 0, "ErrBits",
    "unit with capital unit prefix and lower case unit (b) - bits, not bytes "};

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct Unit {
  std::string_view name;
  int shift;
};

constexpr Unit kUnits[] = {
    {"", 0},      {"b", 0},         {"byte", 0},       {"k", 10}, {"kb", 10},
    {"kilo", 10}, {"kilobyte", 10}, {"kilobytes", 10}, {"m", 20}, {"mb", 20},
    {"mega", 20}, {"megabyte", 20}, {"megabytes", 20}, {"g", 30}, {"gb", 30},
    {"giga", 30}, {"gigabyte", 30}, {"gigabytes", 30}, {"t", 40}, {"tb", 40},
    {"tera", 40}, {"terabyte", 40}, {"terabytes", 40}, {"p", 50}, {"pb", 50},
    {"peta", 50}, {"petabyte", 50}, {"petabytes", 50}, {"e", 60}, {"eb", 60},
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The input in double quotes, with quotes, backslashes and control bytes
// escaped so that an error line stays one line.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      q += fmt::format("\\x{:02x}", c);
    } else {
      q += static_cast<char>(c);
    }
  }
  q += '"';
  return q;
}

cust_error::Error SizeError(std::string_view input, const cust_error::ErrorEntry& reason) {
  return cust_error::Error::Plain(
      fmt::format("UnmarshalText: parsing {}: {}", Quote(input), reason.message), reason);
}

// Matches a capital prefix with a small b, such as "Mb". "mb" and "MB" do not match and count as
// megabytes.
bool IsBitsUnit(std::string_view unit) {
  return unit.size() == 2 && std::string_view("EGKMPT").find(unit[0]) != std::string_view::npos &&
         unit[1] == 'b';
}

}  // namespace

cust_error::Error ByteSize::UnmarshalText(std::string_view text) {
  uint64_t val = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a final 5 still fits and gives the maximum, while a 6 is refused.
    if (val > (kMaxU64 - digit) / 10) {
      bytes_ = kMaxU64;
      return SizeError(text, ErrRange);
    }
    val = val * 10 + digit;
  }
  // Text that does not start with a digit is refused, which includes a sign or a leading blank.
  // Empty text passes on and yields 0 through the empty unit name.
  if (i == 0 && !text.empty()) {
    bytes_ = 0;
    return SizeError(text, ErrSyntax);
  }
  const std::string_view unit = Trim(text.substr(i));
  // Must come before lower-casing, which would turn "Mb" into "mb" and accept it as megabytes.
  if (IsBitsUnit(unit)) {
    bytes_ = 0;
    return SizeError(text, ErrBits);
  }
  std::string lower(unit);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Unit& u : kUnits) {
    if (u.name != lower) continue;
    // Keeps the shift from losing high bits: for "e" the limit is 15, so "15e" fits and "16e" is
    // out of range.
    if (val > (kMaxU64 >> u.shift)) {
      bytes_ = kMaxU64;
      return SizeError(text, ErrRange);
    }
    bytes_ = val << u.shift;
    return {};
  }
  bytes_ = 0;
  return SizeError(text, ErrSyntax);
}

int64_t ByteSize::ToInt64() const {
  // Values above the signed maximum are clamped to it, as a plain cast would make them negative.
  return bytes_ > kMaxI64 ? static_cast<int64_t>(kMaxI64) : static_cast<int64_t>(bytes_);
}

cust_error::Result<int64_t> ParseSizeInt64(std::string_view text) {
  ByteSize size;
  // A range error is returned as an error here; the maximum left in `size` is not passed on.
  if (cust_error::Error err = size.UnmarshalText(text)) return err;
  return size.ToInt64();
}

}  // namespace util
