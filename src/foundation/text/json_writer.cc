#include "foundation/text/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace util {
namespace {

using cust_error::Error;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (!cont(1)) return 0;
    cp = (char32_t{c} & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (char32_t{c} & 0x0F) << 12 | char32_t{b(1) & 0x3Fu} << 6 | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (char32_t{c} & 0x07) << 18 | char32_t{b(1) & 0x3Fu} << 12 | char32_t{b(2) & 0x3Fu} << 6 |
         (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

template <class Json>
class Writer {
 public:
  Writer(std::string& out, const JsonWriteOptions& opt) : out_(out), opt_(opt) {}

  Error Write(const Json& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        return {};
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return {};
      case nlohmann::json::value_t::number_integer:
        AppendInt(v.template get<int64_t>());
        return {};
      case nlohmann::json::value_t::number_unsigned:
        AppendInt(v.template get<uint64_t>());
        return {};
      case nlohmann::json::value_t::number_float:
        return AppendJsonDouble(out_, v.template get<double>());
      case nlohmann::json::value_t::string:
        AppendJsonString(out_, v.template get_ref<const std::string&>());
        return {};
      case nlohmann::json::value_t::array:
        return WriteArray(v, depth);
      case nlohmann::json::value_t::object:
        return WriteObject(v, depth);
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        break;
    }
    return Error::Plain(std::string("json: unsupported type: ") + v.type_name());
  }

 private:
  template <class T>
  void AppendInt(T x) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), x);
    out_.append(buf, res.ptr);
  }

  void NewLine(int depth) {
    if (opt_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(opt_.indent), ' ');
  }

  Error WriteArray(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return {};
    }
    out_.push_back('[');
    bool first = true;
    for (const Json& e : v) {
      if (!first) out_.push_back(',');
      first = false;
      NewLine(depth + 1);
      if (Error err = Write(e, depth + 1)) return err;
    }
    NewLine(depth);
    out_.push_back(']');
    return {};
  }

  Error WriteObject(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return {};
    }
    using Item = std::pair<const std::string*, const Json*>;
    std::vector<Item> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (opt_.sort_keys) {
      std::sort(items.begin(), items.end(),
                [](const Item& a, const Item& b) { return *a.first < *b.first; });
    }
    out_.push_back('{');
    bool first = true;
    for (const Item& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      NewLine(depth + 1);
      AppendJsonString(out_, *item.first);
      out_.push_back(':');
      if (opt_.indent > 0) out_.push_back(' ');
      if (Error err = Write(*item.second, depth + 1)) return err;
    }
    NewLine(depth);
    out_.push_back('}');
    return {};
  }

  std::string& out_;
  const JsonWriteOptions& opt_;
};

template <class Json>
cust_error::Result<std::string> WriteAny(const Json& value, const JsonWriteOptions& options) {
  std::string out;
  Writer<Json> w(out, options);
  if (Error err = w.Write(value, 0)) return err;
  return out;
}

}  // namespace

cust_error::Result<std::string> WriteJson(const nlohmann::ordered_json& value,
                                          const JsonWriteOptions& options) {
  return WriteAny(value, options);
}

cust_error::Result<std::string> WriteJson(const nlohmann::json& value,
                                          const JsonWriteOptions& options) {
  return WriteAny(value, options);
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  const auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

namespace {

constexpr int kFewDecimals = 4;
constexpr double kPow10[kFewDecimals + 1] = {1, 10, 100, 1000, 10000};
constexpr int64_t kPow10Int[kFewDecimals + 1] = {1, 10, 100, 1000, 10000};

// A value that is not integral, written when it has four decimals or fewer:
// process values mostly do, and the library's shortest search costs far more
// than trying them. The text m/10^k reads back as the correctly rounded
// quotient m / 10^k, so one division checks it. Below 1e10 a double's
// spacing is under 10^-4, so at most one text of four decimals or fewer
// reads back as `x`, and no text of more decimals is as short: the first k
// that works gives the library's own digits. nullptr when none does.
char* WriteFewDecimals(char* p, double x) {
  const double a = std::fabs(x);
  if (!(a < 1e10)) return nullptr;
  for (int k = 1; k <= kFewDecimals; ++k) {
    const double scaled = a * kPow10[k];
    const auto m = static_cast<int64_t>(scaled + 0.5);
    // A last decimal 0 is a shorter text that did not read back.
    if (m % 10 == 0 || static_cast<double>(m) / kPow10[k] != a) continue;
    if (x < 0) *p++ = '-';
    p = std::to_chars(p, p + kJsonDoubleChars, m / kPow10Int[k]).ptr;
    *p++ = '.';
    int64_t frac = m % kPow10Int[k];
    for (int i = k - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    return p + k;
  }
  return nullptr;
}

// Integral values, common in process data, are their integer's digits; -0
// keeps its sign through the library. nullptr for the others.
char* WriteIntegral(char* p, double x) {
  if (!(std::fabs(x) < 9007199254740992.0)) return nullptr;
  const auto i = static_cast<int64_t>(x);
  if (static_cast<double>(i) != x || (i == 0 && std::signbit(x))) return nullptr;
  return std::to_chars(p, p + kJsonDoubleChars, i).ptr;
}

}  // namespace

char* WriteJsonDouble(char* p, double x) {
  if (char* end = WriteIntegral(p, x)) return end;
  if (char* end = WriteFewDecimals(p, x)) return end;
  return WriteJsonDoubleByLibrary(p, x);
}

char* WriteJsonDoubleByLibrary(char* p, double x) {
  if (char* end = WriteIntegral(p, x)) return end;
  const double a = std::fabs(x);
  if (a < 9007199254740992.0) {
    if (a == 0 || a >= 1e-6) {
      // Below 2^53 the library's shortest fixed text is exactly the shortest
      // digits laid out; above it, it writes an integer's whole binary value.
      return std::to_chars(p, p + kJsonDoubleChars, x, std::chars_format::fixed).ptr;
    }
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof(sci), x, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  if (a < 1e-6 || a >= 1e21) return std::copy(text.begin(), text.end(), p);
  // Lay the same digits out in fixed notation; a large integral value gets
  // zeros after its shortest digits rather than its exact binary expansion.
  const size_t e_pos = text.find('e');
  char digits[24];
  size_t n = 0;
  size_t i = 0;
  if (text[0] == '-') {
    *p++ = '-';
    i = 1;
  }
  for (; i < e_pos; ++i) {
    if (text[i] != '.') digits[n++] = text[i];
  }
  int exp = 0;
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exp);
  const int len = static_cast<int>(n);
  if (exp >= len - 1) {
    p = std::copy(digits, digits + n, p);
    return std::fill_n(p, exp - (len - 1), '0');
  }
  if (exp >= 0) {
    const size_t whole = static_cast<size_t>(exp + 1);
    p = std::copy(digits, digits + whole, p);
    *p++ = '.';
    return std::copy(digits + whole, digits + n, p);
  }
  *p++ = '0';
  *p++ = '.';
  p = std::fill_n(p, -exp - 1, '0');
  return std::copy(digits, digits + n, p);
}

Error AppendJsonDouble(std::string& out, double x) {
  if (std::isnan(x)) return Error::Plain("json: unsupported value: NaN");
  if (std::isinf(x))
    return Error::Plain(x > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[kJsonDoubleChars];
  out.append(buf, WriteJsonDouble(buf, x));
  return {};
}

char* WriteJsonNumberOrNull(char* p, double x) {
  if (std::isfinite(x)) return WriteJsonDouble(p, x);
  static constexpr char kNull[] = "null";
  return std::copy(kNull, kNull + 4, p);
}

}  // namespace util
