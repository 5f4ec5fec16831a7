#include "foundation/text/duration.h"

#include <array>

namespace util {
namespace {

using cust_error::Error;

constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Fixed at compile time, so no parse can see it half-built.
constexpr std::array<Unit, 9> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60000000000},
    {"h", 3600000000000},
    {"d", 86400000000000},
}};

// Length of the UTF-8 sequence at s[i], or 0 when the bytes are not valid
// UTF-8 (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Printable ASCII as is (quote and backslash escaped); every byte of any other
// character, and every invalid byte, as \xHH.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t width = Utf8Length(s, i);
    if (width == 0) width = 1;
    for (size_t j = 0; j < width; ++j) {
      const unsigned char x = static_cast<unsigned char>(s[i + j]);
      out += "\\x";
      out.push_back(kHex[x >> 4]);
      out.push_back(kHex[x & 0xF]);
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view orig) {
  return Error::Plain("time: invalid duration " + Quote(orig));
}

// Leading decimal digits of s; false when the value passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; digits past what the numerator can hold are
// consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

cust_error::Result<int64_t> Parse(std::string_view orig, bool with_days) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return Invalid(orig);

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Invalid(orig);
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Invalid(orig);

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error::Plain("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);

    uint64_t unit = 0;
    for (const Unit& e : kUnits) {
      if (e.name == u && (with_days || e.name != "d")) unit = e.ns;
    }
    if (unit == 0) {
      return Error::Plain("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // Computed in doubles so fractions round as stored texts expect; the product stays below
      // one unit, so the conversion back cannot overflow.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    d += v;
    if (d > kLimit) return Invalid(orig);
  }
  if (neg) return static_cast<int64_t>(0 - d);  // 2^63 wraps to the minimum
  if (d > kLimit - 1) return Invalid(orig);
  return static_cast<int64_t>(d);
}

// Writes the fraction of v (prec digits) without trailing zeros into buf
// ending at w; returns the new start and v without those digits.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

cust_error::Result<int64_t> ParseDuration(std::string_view text) { return Parse(text, true); }

cust_error::Result<int64_t> ParseDurationNoDays(std::string_view text) {
  return Parse(text, false);
}

std::string DurationString(int64_t d) {
  char buf[32];
  size_t w = sizeof(buf);
  const bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < static_cast<uint64_t>(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string ShortDur(int64_t d) {
  std::string s = DurationString(d);
  if (EndsWith(s, "m0s")) s.resize(s.size() - 2);
  if (EndsWith(s, "h0m")) s.resize(s.size() - 2);
  return s;
}

}  // namespace util
