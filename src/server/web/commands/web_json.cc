/*
 * Reads typed values out of a request's JSON parameters and turns values, records, bases and
 * series into JSON. The readers look a key up through Member; integers then pass through TruncInt
 * and ReadInt, whose three-way answer NeedInt, IntOr and EngineTime turn into an error, a default
 * or a number. Values are written in two ways that must agree: ValueJson builds a tree,
 * AppendValueJson writes text. Range pages take the text path through a ChunkT, with PutScalar as
 * a quick route for scalars. RangeJsonBound estimates the size of such a page beforehand.
 */
#include "server/web/commands/web_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>

#include "foundation/text/json_writer.h"

namespace server::web {

using cust_error::Error;
using cust_error::Result;

namespace {

constexpr int64_t kNsPerMs = 1000000;
// 2^63 as a double: doubles at or above it do not fit int64.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

// The pointer leads into `p`, so it holds only while `p` lives and the member is not removed. A
// member whose value is JSON null still gives a non-null pointer.
const Json* Member(const Json& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

// A member of another type reads the same as a missing one, so callers of Text and Bool cannot
// tell the two apart. The text is a copy and outlives `p`.
std::optional<std::string> Text(const Json& p, std::string_view key) {
  const Json* v = Member(p, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Bool(const Json& p, std::string_view key) {
  const Json* v = Member(p, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* Object(const Json& p, std::string_view key) {
  const Json* v = Member(p, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

bool IsNumber(const Json& p, std::string_view key) {
  const Json* v = Member(p, key);
  return v != nullptr && v->is_number();
}

std::optional<int64_t> TruncInt(const Json& v, int64_t lo, int64_t hi) {
  int64_t x = 0;
  // nlohmann's is_number_integer() is true for unsigned numbers too, so they are excluded here and
  // get their own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    x = v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Checked before the cast, which would turn 18446744073709551615 into -1 and let it pass as a
    // valid number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    x = static_cast<int64_t>(u);
  } else if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Casting a double that does not fit int64 is undefined, so the range is checked first. The
    // limits are uneven because -2^63 is itself an int64 while 2^63 is not. NaN and the infinities
    // stop at isfinite.
    if (!std::isfinite(d) || d >= kTwo63 || d < -kTwo63) return std::nullopt;
    x = static_cast<int64_t>(d);
  } else {
    return std::nullopt;
  }
  // The limits apply to the truncated number: -0.5 becomes 0 and passes a `lo` of 0, while -2.9
  // becomes -2 and fails it.
  if (x < lo || x > hi) return std::nullopt;
  return x;
}

// `out` is written only on kOk. IntOr and EngineTime rely on this: they preload a default and keep
// it when the key is absent.
IntRead ReadInt(const Json& p, std::string_view key, int64_t& out, int64_t lo, int64_t hi) {
  const Json* v = Member(p, key);
  if (v == nullptr || !v->is_number()) return IntRead::kAbsent;
  std::optional<int64_t> x = TruncInt(*v, lo, hi);
  if (!x) return IntRead::kBad;
  out = *x;
  return IntRead::kOk;
}

// A missing key, a member that is no number and a number out of range all end in `err`; callers
// that must tell them apart use ReadInt.
Result<int64_t> NeedInt(const Json& p, std::string_view key, const Error& err, int64_t lo,
                        int64_t hi) {
  int64_t x = 0;
  if (ReadInt(p, key, x, lo, hi) != IntRead::kOk) return err;
  return x;
}

Result<int64_t> IntOr(const Json& p, std::string_view key, int64_t def, const Error& err,
                      int64_t lo, int64_t hi) {
  int64_t x = def;
  // Only kBad is an error. On kAbsent `x` still holds `def`, which is returned without being
  // checked against [lo, hi]. A text such as "5" counts as absent and so gives the default too.
  if (ReadInt(p, key, x, lo, hi) == IntRead::kBad) return err;
  return x;
}

Result<int64_t> EngineTime(const Json& p, std::string_view key, std::string_view ns_key,
                           bool millis, const Error& err) {
  int64_t t = 0;
  if (ReadInt(p, key, t) != IntRead::kOk) return err;
  // In the nanosecond form `ns_key` is never looked at, so a bad nanosecond part does no harm
  // there.
  if (!millis) return t;
  int64_t ns = 0;
  // Only a number out of range is refused; a missing or non-numeric part leaves `ns` at 0. The
  // part is not limited to one millisecond and may be negative.
  if (!ns_key.empty() && ReadInt(p, ns_key, ns) == IntRead::kBad) return err;
  int64_t out = 0;
  // Both steps are checked, as signed overflow is undefined. Time 1.9 with part 5 is cut to 1,
  // scaled to 1000000 and gives 1000005; 9300000000000 ms already overflows in the product.
  if (__builtin_mul_overflow(t, kNsPerMs, &out) || __builtin_add_overflow(out, ns, &out)) {
    return err;
  }
  return out;
}

WebTime ToWebTime(int64_t t, bool millis) {
  if (!millis) return {t, 0};
  const int64_t ms = t / kNsPerMs;  // toward zero
  // The remainder has the sign of `t` and stays below 1000000 in size, so it fits int32. For
  // -1500000 the result is -1 ms and -500000 ns, and EngineTime's sum of the two gives `t` back.
  return {ms, static_cast<int32_t>(t - ms * kNsPerMs)};
}

cross_def::Value ToValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      // The reader gives non-negative literals as unsigned.
      const uint64_t u = v.get<uint64_t>();
      // Small numbers become signed so that 5 and -5 end up as the same kind of value. Only those
      // above the int64 maximum stay unsigned.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
      return u;
    }
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::object: {
      cross_def::Map m;
      // Members are converted depth first, one call level for each level of nesting, so the
      // nesting of the input decides the stack used.
      for (auto it = v.begin(); it != v.end(); ++it) m.emplace(it.key(), ToValue(it.value()));
      return m;
    }
    case Json::value_t::array: {
      cross_def::List l;
      l.reserve(v.size());
      for (const Json& item : v) l.push_back(ToValue(item));
      return l;
    }
    default:
      return cross_def::Value();
  }
}

namespace {

// Each three bytes form a 24-bit word that is cut into four 6-bit indexes into the alphabet.
// Appends to `out` and adds no quotes.
void AppendBase64(std::string& out, const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for an input shorter than two bytes.
  for (; i + 2 < n; i += 3) {
    const uint32_t w = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(kAlphabet[(w >> 6) & 63]);
    out.push_back(kAlphabet[w & 63]);
  }
  // One or two bytes are left, and the missing ones count as zero bits. One byte gives two
  // characters and "==", two bytes give three and "=": "ab" becomes "YWI=".
  if (i < n) {
    uint32_t w = uint32_t{data[i]} << 16;
    if (i + 1 < n) w |= uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(w >> 6) & 63] : '=');
    out.push_back('=');
  }
}

template <class T>
void AppendInt(std::string& out, T x) {
  // The longest 64-bit integers take 20 characters, sign included. to_chars adds no terminator, so
  // the length comes from the pointer it returns.
  char buf[24];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, x).ptr - buf));
}

}  // namespace

std::string Base64(const uint8_t* data, size_t n) {
  std::string out;
  // The exact length, as each started group of three bytes takes four characters: 4 bytes give (4
  // + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  AppendBase64(out, data, n);
  return out;
}

// The order of the branches matters: bool is an integral type in C++, so it must be caught before
// the integer branches or true would come out as 1. Maps and lists recurse, and a null map or list
// pointer becomes JSON null.
OJson ValueJson(const cross_def::Value& value) {
  return std::visit(
      [](const auto& v) -> OJson {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cross_def::Nothing>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_floating_point_v<T>) {
          return util::JsonNumberOrNull<OJson>(static_cast<double>(v));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return int64_t{v};
        } else if constexpr (std::is_integral_v<T>) {
          return uint64_t{v};
        } else if constexpr (std::is_same_v<T, cross_def::Array8>) {
          OJson a = OJson::array();
          for (uint8_t b : v) a.push_back(unsigned{b});
          return a;
        } else if constexpr (std::is_same_v<T, cross_def::Bytes>) {
          return Base64(v.data(), v.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, cross_def::MapPtr>) {
          if (v == nullptr) return nullptr;
          OJson o = OJson::object();
          for (const auto& [key, item] : *v) o[key] = ValueJson(item);
          return o;
        } else {
          // The last branch takes what is left, so a new kind of value stops the build here
          // instead of being written as a list.
          static_assert(std::is_same_v<T, cross_def::ListPtr>);
          if (v == nullptr) return nullptr;
          OJson a = OJson::array();
          for (const cross_def::Value& item : *v) a.push_back(ValueJson(item));
          return a;
        }
      },
      value.variant());
}

// Must match ValueJson branch by branch; a kind changed in one has to change in the other, and in
// PutScalar if it is a scalar. Nested items come back through this function and land in the same
// `out`, so no text is built in between.
void AppendValueJson(std::string& out, const cross_def::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cross_def::Nothing>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<T>) {
          char buf[util::kJsonDoubleChars];
          out.append(buf, util::WriteJsonNumberOrNull(buf, static_cast<double>(v)));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          AppendInt(out, int64_t{v});
        } else if constexpr (std::is_integral_v<T>) {
          AppendInt(out, uint64_t{v});
        } else if constexpr (std::is_same_v<T, cross_def::Array8>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            AppendInt(out, unsigned{v[i]});
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, cross_def::Bytes>) {
          // The base64 alphabet needs no escapes.
          out.push_back('"');
          AppendBase64(out, v.data(), v.size());
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, std::string>) {
          util::AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, cross_def::MapPtr>) {
          util::AppendJsonObjectOf(out, v, [](std::string& o, const cross_def::Value& item) {
            AppendValueJson(o, item);
          });
        } else {
          static_assert(std::is_same_v<T, cross_def::ListPtr>);
          util::AppendJsonArrayOf(out, v, [](std::string& o, const cross_def::Value& item) {
            AppendValueJson(o, item);
          });
        }
      },
      value.variant());
}

OJson RecJson(const core::RecT& r, bool millis) {
  const WebTime t = ToWebTime(r.Time, millis);
  OJson o = OJson::object();
  o["Time"] = t.Time;
  o["NsOfTime"] = t.NsOfTime;
  o["Value"] = ValueJson(r.Value);
  o["Q"] = r.GetQ();
  return o;
}

namespace {

void AppendPointer(std::string& out, const std::optional<core::RecordPointerT>& p) {
  if (!p) {
    out += "null";
    return;
  }
  util::AppendJsonString(out, p->String());
}

// The characters of the literal `s` at `p`.
template <size_t N>
char* Put(char* p, const char (&s)[N]) {
  // N counts the literal's terminating zero, which must not get into the JSON.
  std::memcpy(p, s, N - 1);
  return p + (N - 1);
}

template <class T>
char* PutInt(char* p, T x) {
  // The caller must have 24 bytes free at `p`; the size is assumed here, not checked.
  return std::to_chars(p, p + 24, x).ptr;
}

// The text of a scalar value at `p` (room for util::kJsonDoubleChars), as
// AppendValueJson writes it; nullptr for the other kinds.
char* PutScalar(char* p, const cross_def::Value& value) {
  return std::visit(
      [p](const auto& v) -> char* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cross_def::Nothing>) {
          return Put(p, "null");
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? Put(p, "true") : Put(p, "false");
        } else if constexpr (std::is_floating_point_v<T>) {
          return util::WriteJsonNumberOrNull(p, static_cast<double>(v));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return PutInt(p, int64_t{v});
        } else if constexpr (std::is_integral_v<T>) {
          return PutInt(p, uint64_t{v});
        } else {
          // Nothing has been written at `p` in this case, so the caller can go on from the same
          // position by another way.
          return nullptr;
        }
      },
      value.variant());
}

// Where the records of a page are written: a stack chunk that goes to the
// page in one large copy when it fills. Copies of whole chunks write whole
// cache lines of the page; an append per record cost as much as the
// record's formatting.
class ChunkT {
 public:
  // Keeps a reference, so the page must outlive the chunk. Text between `buf_` and `end_` is not
  // in the page yet; it gets there by a flush, at the latest in the destructor.
  explicit ChunkT(std::string& out) : out_(out) {}
  // A copy would flush the same pending text a second time, and its `end_` would point into the
  // other chunk's buffer.
  ChunkT(const ChunkT&) = delete;
  ChunkT& operator=(const ChunkT&) = delete;
  ~ChunkT() { Flush(); }

  // At least kRecordRoom bytes to write at; Done() says where the text ends.
  char* Room() {
    // Flushes only when fewer than kRecordRoom bytes are left, so several records gather in the
    // 32768-byte buffer. A flush moves `end_` back to the start, which makes pointers from earlier
    // Room() calls stale.
    if (static_cast<size_t>(std::end(buf_) - end_) < kRecordRoom) Flush();
    return end_;
  }
  // Until this is called the text written since Room() does not count, and a flush would drop it.
  void Done(char* p) { end_ = p; }
  // The page itself, for texts of any length, once the chunk is in it.
  std::string& Page() {
    // The pending text goes first; otherwise what the caller appends would land ahead of it.
    Flush();
    return out_;
  }

  // A record's keys, times, quality and a scalar value, with room to spare.
  static constexpr size_t kRecordRoom = 192;

 private:
  void Flush() {
    out_.append(buf_, static_cast<size_t>(end_ - buf_));
    end_ = buf_;
  }

  std::string& out_;
  char buf_[32 << 10];
  char* end_ = buf_;
};

// A record, with the comma before it unless it is the first.
void AppendRecJson(ChunkT& chunk, const core::RecT& r, bool millis, bool first) {
  const WebTime t = ToWebTime(r.Time, millis);
  char* p = chunk.Room();
  if (!first) *p++ = ',';
  p = Put(p, "{\"Time\":");
  p = PutInt(p, t.Time);
  p = Put(p, ",\"NsOfTime\":");
  p = PutInt(p, t.NsOfTime);
  p = Put(p, ",\"Value\":");
  if (char* end = PutScalar(p, r.Value)) {
    p = end;
  } else {
    // Done() must come before Page(), or the keys just written would be missing from the page.
    // After that `p` is stale, so a new position is fetched for the rest of the record.
    chunk.Done(p);
    AppendValueJson(chunk.Page(), r.Value);
    p = chunk.Room();
  }
  p = Put(p, ",\"Q\":");
  p = PutInt(p, r.GetQ());
  *p++ = '}';
  chunk.Done(p);
}

// Keys and separators (36), a time with its nanosecond part (21 at most in
// either form), a quality (10), and a little to spare.
constexpr size_t kRecordFrame = 72;

size_t ValueBound(const cross_def::Value& value) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v.size() * 6 + 2;
        } else if constexpr (std::is_same_v<T, cross_def::Bytes>) {
          // Base64 with its quotes: 4 bytes give 4 / 3 * 4 + 6 = 10, just the 8 characters and two
          // quotes needed.
          return v.size() / 3 * 4 + 6;
        } else if constexpr (std::is_same_v<T, cross_def::Array8>) {
          // Eight numbers of at most three digits, seven commas and two brackets make 33, within
          // the 34 allowed.
          return 8 * 4 + 2;
        } else {
          return 32;  // scalars; reads give no maps or lists
        }
      },
      value.variant());
}

}  // namespace

std::string RangeJsonText(const core::RecWitchCP& r, bool millis, size_t room) {
  std::string out;
  // The bound only sets the reserve. Values it does not foresee, such as maps, make the string
  // grow but do not spoil the text.
  out.reserve(RangeJsonBound(r) + room);
  AppendRangeJson(out, r, millis);
  return out;
}

void AppendRangeJson(std::string& out, const core::RecWitchCP& r, bool millis,
                     const ravel_shift::DecoderT* decoder) {
  out += "{\"Recs\":[";
  {
    // The inner scope is needed: the chunk's destructor flushes the last records into `out`, and
    // this must happen before the closing keys are appended to `out` directly.
    ChunkT chunk(out);
    bool first = true;
    for (const core::RecT& rec : r.Recs) {
      AppendRecJson(chunk, rec, millis, first);
      first = false;
    }
  // One record filled again row by row: its value is a scalar or a slot, so
  // nothing is allocated per row.
  const bool decode = decoder != nullptr && static_cast<bool>(*decoder);
  core::RecT rec;
  for (const core::RowT& row : r.Rows) {
    rec.Time = row.Time;
    // Without a usable decoder the row's raw 8 bytes go out as an array of numbers.
    rec.Value = decode ? (*decoder)(row.Val) : cross_def::Value(cross_def::Array8(row.Val));
      rec.Q = row.Q;
      // `first` carries over from the loop above, so the first row gets a comma when records came
      // before it.
      AppendRecJson(chunk, rec, millis, first);
      first = false;
    }
  }
  out += "],\"StartCP\":";
  AppendPointer(out, r.StartCP);
  out += ",\"EndCP\":";
  AppendPointer(out, r.EndCP);
  out += ",\"HasContinuation\":";
  out += r.HasContinuation ? "true" : "false";
  out.push_back('}');
}

size_t RangeJsonBound(const core::RecWitchCP& r) {
  // 256 is the allowance for the text around the records: the outer keys, the two pointers and the
  // flag. A thousand rows and no records give 256 + 1000 * 122 = 122256.
  size_t n = 256;
  for (const core::RecT& rec : r.Recs) n += kRecordFrame + ValueBound(rec.Value);
  // A row's value is a scalar, a slot or a text of at most its 8 bytes.
  return n + r.Rows.size() * (kRecordFrame + 8 * 6 + 2);
}

OJson BaseJson(const core::BaseSettingsT& s) {
  OJson o = OJson::object();
  o["uid"] = s.Uid;
  o["name"] = s.Name;
  o["comment"] = s.Comment;
  o["path"] = s.Path;
  o["data_size"] = s.DataSize;
  o["status"] = s.StatusFlag;
  // nlohmann reads a braced list of pairs that each start with a string as an object, so this is
  // {"type":...,"lt":...} and not an array.
  o["looping"] = OJson{{"type", s.Looping.Type}, {"lt", s.Looping.Lt}};
  o["db_size"] = s.DbSize;
  o["use_index_cache"] = s.UseIndexCache;
  o["index_cache_size"] = s.IndexCacheSize;
  o["fs_type"] = s.FsType;
  o["auto_add_series"] = s.AutoAddSeries;
  o["auto_save"] = s.AutoSave;
  o["auto_save_duration"] = s.AutoSaveDuration;
  o["auto_save_interval"] = s.AutoSaveInterval;
  // The key is written in both cases, so a reader finds null rather than a missing key when the
  // setting is absent.
  if (s.TransitValues) {
    o["transit_values"] = ValueJson(cross_def::Value(*s.TransitValues));
  } else {
    o["transit_values"] = nullptr;
  }
  return o;
}

OJson SeriesJson(const core::SeriesT& s) {
  OJson o = OJson::object();
  o["name"] = s.Name;
  o["type"] = s.Type;
  // As text the id keeps all its digits even in clients that hold numbers as doubles, which are
  // exact only up to 2^53.
  o["id"] = std::to_string(s.Id);
  o["comment"] = s.Comment;
  o["view_time_mod"] = s.ViewTimeMod;
  o["looping"] = OJson{{"type", s.Looping.Type}, {"lt", s.Looping.Lt}};
  o["class"] = s.Class;
  return o;
}

}  // namespace server::web
