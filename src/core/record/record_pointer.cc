#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/record/record.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/crc.h"

namespace core {
namespace {

using cust_error::Error;

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kCrcDigits = 4;
constexpr size_t kLenDigits = 2;
// Two hexadecimal digits cannot state a longer field; the row index, which
// has no prefix, gets the same bound.
constexpr size_t kMaxField = 0xff;
constexpr size_t kMaxText = kCrcDigits + 3 * (kLenDigits + kMaxField) + kMaxField;
// Room for the longest text with every character escaped, plus some blanks.
constexpr size_t kMaxJson = 6 * kMaxText + 64;

void AppendHex(std::string& out, int64_t number) {
  uint64_t mag = static_cast<uint64_t>(number);
  if (number < 0) {
    out.push_back('-');
    mag = 0 - mag;  // also right for the most negative value
  }
  char buf[16];
  size_t n = 0;
  do {
    buf[n++] = kHex[mag & 0xF];
    mag >>= 4;
  } while (mag != 0);
  while (n > 0) out.push_back(buf[--n]);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A signed 64-bit hexadecimal number: optional sign, at least one digit of
// either case, no prefix, in range.
bool ParseHexInt(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0 || mag > (UINT64_MAX >> 4)) return false;
    mag = (mag << 4) | static_cast<uint64_t>(d);
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  out = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

std::string CrcText(std::string_view body) {
  const auto crc = static_cast<uint16_t>(util::CalculateCRC(util::X25, body));
  std::string out(kCrcDigits, '0');
  for (size_t i = 0; i < kCrcDigits; ++i) out[i] = kHex[(crc >> (12 - 4 * i)) & 0xF];
  return out;
}

// Takes one length-prefixed field off the front of `rest`.
bool TakeField(std::string_view& rest, int64_t& out) {
  if (rest.size() < kLenDigits) return false;
  const int hi = HexDigit(rest[0]);
  const int lo = HexDigit(rest[1]);
  if (hi < 0 || lo < 0) return false;  // a signed length is no length
  const size_t len = static_cast<size_t>(hi * 16 + lo);
  rest.remove_prefix(kLenDigits);
  if (len == 0 || len > rest.size()) return false;
  if (!ParseHexInt(rest.substr(0, len), out)) return false;
  rest.remove_prefix(len);
  return true;
}

}  // namespace

std::string intToStringWithLen(int64_t number) {
  std::string digits;
  AppendHex(digits, number);
  std::string out;
  out.reserve(kLenDigits + digits.size());
  out.push_back(kHex[(digits.size() >> 4) & 0xF]);
  out.push_back(kHex[digits.size() & 0xF]);
  out += digits;
  return out;
}

std::string RecordPointerT::String() const {
  std::string body = intToStringWithLen(Id);
  body += intToStringWithLen(Offset);
  body += intToStringWithLen(Time);
  AppendHex(body, RowIndex);
  return CrcText(body) + body;
}

Error RecordPointerT::Decode(std::string_view text) {
  if (text.size() < kCrcDigits || text.size() > kMaxText) return cust_error::DataIncorrectCP;
  std::string_view body = text.substr(kCrcDigits);
  // Exact comparison: a checksum in upper case is refused as well.
  if (CrcText(body) != text.substr(0, kCrcDigits)) return cust_error::DataIncorrectCP;
  int64_t id = 0, offset = 0, time = 0, row = 0;
  if (!TakeField(body, id) || !TakeField(body, offset) || !TakeField(body, time) ||
      body.size() > kMaxField || !ParseHexInt(body, row)) {
    return cust_error::DataIncorrectCP;
  }
  Id = id;
  Offset = offset;
  Time = time;
  RowIndex = row;
  cp.assign(text);
  return {};
}

std::string RecordPointerT::MarshalJSON() const { return '"' + String() + '"'; }

Error RecordPointerT::UnmarshalJSON(std::string_view json) {
  if (json.size() > kMaxJson) return cust_error::DataIncorrectCP;
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  } catch (const nlohmann::json::exception&) {
    return cust_error::DataIncorrectCP;
  }
  if (!v.is_string()) return cust_error::DataIncorrectCP;
  return Decode(v.get_ref<const std::string&>());
}

std::string String(const std::optional<RecordPointerT>& p) {
  return p.has_value() ? p->String() : std::string();
}

std::string MarshalJSON(const std::optional<RecordPointerT>& p) {
  return p.has_value() ? p->MarshalJSON() : std::string("\"\"");
}

}  // namespace core
