/*
 * Converts a series definition to and from three forms: a MessagePack map, a fixed-width legacy
 * record and JSON text; it also maps type codes to their class. The writers build a new buffer or
 * string and leave the object alone. The readers differ in what a failure leaves behind: decode
 * fills a separate series and moves it in at the end, DecodeSRD overwrites fields directly and
 * cannot fail, and UnmarshalJSON changes the object field by field. Small helpers per value kind
 * check type and range, and their errors carry the field's key up to the caller.
 */
#include "core/series/series.h"

#define MSGPACK_NO_BOOST
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "brisklet/brisklet.h"
#include "cobaltine/encoders/msgpack.h"
#include "foundation/util/big_endian.h"
#include "foundation/text/json_writer.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

SeriesT SeriesT::SystemSeries() {
  SeriesT s;
  s.Name = ".sys";
  s.Type = 0;
  s.Id = SeriesInfoId;
  s.Looping = {config::LoopNone, "", 0};
  s.Class = 1;
  s.System = true;
  return s;
}

std::pair<bool, uint8_t> ValidSeriesType(int64_t type) {
  if (type == 19 || type == 20 || type == 28) return {true, 1};
  if ((type >= 0 && type <= 11) || (type >= 13 && type <= 18) || (type >= 21 && type <= 27)) {
    return {true, 0};
  }
  // Code 12 and everything outside 0..28 end here. The class is 0 as well, the same as for a valid
  // fixed-size type, so the flag has to be looked at before the class.
  return {false, 0};
}

// ---- catalogue record ----

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// MessagePack stores text and map lengths in at most 32 bits. encode asks this of every length
// that varies before it packs anything.
bool FitsLength(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// The size must have passed FitsLength or be that of a short literal, since the casts would
// otherwise drop the high bits and cut the text silently.
void PackStr(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

Error RecordError(std::string_view key, std::string_view what) {
  return Error::Plain(fmt::format("series record: \"{}\": {}", key, what));
}

// Any integer kind that fits [lo, hi]; nil is 0. Never wraps: a value out of
// the field's range is an error, not a different number.
Error ReadInt(const cross_def::Value& v, std::string_view key, int64_t lo, int64_t hi,
              int64_t& out) {
  // Nil skips the range check below; that is right as long as each range passed in contains 0, as
  // those of ReadI64 and ReadU8 do.
  if (v.IsNothing()) {
    out = 0;
    return {};
  }
  std::optional<bool> in_range;  // empty: not an integer
  int64_t x = 0;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // bool counts as an integral type in C++, so it is shut out by name; otherwise true would
        // be read as 1.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_unsigned_v<T>) {
            // Compared as unsigned, so 2^63 fails against the int64 maximum instead of turning
            // negative first. Only the upper bound is tested here.
            in_range = hi >= 0 && static_cast<uint64_t>(n) <= static_cast<uint64_t>(hi);
          } else {
            in_range = n >= lo && n <= hi;
          }
          // For a value out of range this cast may give a different number, but in_range is then
          // false and x is never handed out.
          x = static_cast<int64_t>(n);
        }
      },
      v.variant());
  if (!in_range) return RecordError(key, "not an integer");
  // The test of x against lo serves the unsigned branch, which has not looked at the lower bound.
  if (!*in_range || x < lo) return RecordError(key, "integer out of range");
  out = x;
  return {};
}

Error ReadI64(const cross_def::Value& v, std::string_view key, int64_t& out) {
  return ReadInt(v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                 out);
}

Error ReadU8(const cross_def::Value& v, std::string_view key, uint8_t& out) {
  int64_t x = 0;
  // The range is checked at full width before narrowing: 256 and -1 are errors here, where the
  // bare cast would give 0 and 255.
  if (Error err = ReadInt(v, key, 0, 255, x)) return err;
  out = static_cast<uint8_t>(x);
  return {};
}

// str or bin (texts are bytes); nil is empty.
Error ReadText(const cross_def::Value& v, std::string_view key, std::string& out) {
  if (v.IsNothing()) {
    out.clear();
  } else if (const std::string* s = v.If<std::string>()) {
    out = *s;
  } else if (const cross_def::Bytes* b = v.If<cross_def::Bytes>()) {
    out.assign(b->begin(), b->end());
  } else {
    return RecordError(key, "not a text");
  }
  return {};
}

// Numbers are not taken for booleans: an integer 1 is an error, not true.
Error ReadBool(const cross_def::Value& v, std::string_view key, bool& out) {
  if (v.IsNothing()) {
    out = false;
  } else if (const bool* b = v.If<bool>()) {
    out = *b;
  } else {
    return RecordError(key, "not a boolean");
  }
  return {};
}

Error ReadTransit(const cross_def::Value& v,
                  std::optional<std::map<std::string, std::string>>& out) {
  if (v.IsNothing()) {
    out.reset();
    return {};
  }
  const cross_def::Map* m = v.AsMap();
  if (m == nullptr) return RecordError("TransitValues", "not a map");
  // Collected aside, so a bad item leaves `out` as it was. An empty map ends as a present but
  // empty value, distinct from the null that nil gives.
  std::map<std::string, std::string> values;
  for (const auto& [k, item] : *m) {
    std::string text;
    if (Error err = ReadText(item, "TransitValues", text)) return err;
    values.emplace(k, std::move(text));
  }
  out = std::move(values);
  return {};
}

Error ReadLooping(const cross_def::Value& v, config::LoopingT& out) {
  // Entries missing from the map keep these defaults. A failure further on can leave `out` half
  // filled, which does no harm because decode passes a field of its temporary series.
  out = {};
  if (v.IsNothing()) return {};
  const cross_def::Map* m = v.AsMap();
  if (m == nullptr) return RecordError("Looping", "not a map");
  for (const auto& [k, item] : *m) {
    Error err;
    if (k == "Type") {
      err = ReadU8(item, "Looping.Type", out.Type);
    } else if (k == "Lt") {
      err = ReadText(item, "Looping.Lt", out.Lt);
    } else if (k == "LifeTime") {
      err = ReadI64(item, "Looping.LifeTime", out.LifeTime);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> SeriesT::encode() const {
  if (!FitsLength(Name.size()) || !FitsLength(Comment.size()) || !FitsLength(Looping.Lt.size())) {
    return Error::Plain("series record: text too long");
  }
  if (TransitValues) {
    if (!FitsLength(TransitValues->size())) {
      return Error::Plain("series record: too many transit values");
    }
    for (const auto& [k, v] : *TransitValues) {
      if (!FitsLength(k.size()) || !FitsLength(v.size())) {
        return Error::Plain("series record: transit value too long");
      }
    }
  }
  msgpack::sbuffer buf;
  Packer pk(buf);
  // The count must equal the number of key and value pairs packed below, TransitValues included
  // even when nil. A new field needs it raised, or a reader would take the extra pair for bytes
  // after the map.
  pk.pack_map(9);
  PackStr(pk, "Name");
  PackStr(pk, Name);
  PackStr(pk, "Type");
  // The fixed form takes a marker and 8 bytes whatever the value, so changing a number never
  // changes the length of the record.
  pk.pack_fix_int64(Type);
  PackStr(pk, "Id");
  pk.pack_fix_int64(Id);
  PackStr(pk, "Comment");
  PackStr(pk, Comment);
  PackStr(pk, "ViewTimeMod");
  pk.pack_fix_int64(ViewTimeMod);
  PackStr(pk, "TransitValues");
  // Nil and an empty map are written differently, so decode can restore which of the two the
  // series had.
  if (TransitValues) {
    pk.pack_map(static_cast<uint32_t>(TransitValues->size()));
    for (const auto& [k, v] : *TransitValues) {
      PackStr(pk, k);
      PackStr(pk, v);
    }
  } else {
    pk.pack_nil();
  }
  PackStr(pk, "Looping");
  // A count of its own for the nested map: Type, Lt and LifeTime.
  pk.pack_map(3);
  PackStr(pk, "Type");
  pk.pack_fix_uint8(Looping.Type);
  PackStr(pk, "Lt");
  PackStr(pk, Looping.Lt);
  PackStr(pk, "LifeTime");
  pk.pack_fix_int64(Looping.LifeTime);
  PackStr(pk, "Class");
  pk.pack_fix_uint8(Class);
  PackStr(pk, "System");
  System ? pk.pack_true() : pk.pack_false();
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  return std::vector<uint8_t>(p, p + buf.size());
}

Error SeriesT::decode(std::span<const uint8_t> data) {
  // The store's reader bounds depth and counts by the bytes that remain.
  cross_def::Value doc;
  if (Error err = cobaltine::Msg.Unmarshal(data, doc)) {
    return Error::Plain("series record: " + err.Text(), err);
  }
  const cross_def::Map* m = doc.AsMap();
  if (m == nullptr) return Error::Plain("series record: not a map");
  // Everything is read into this fresh series and moved over the object only after the last entry
  // has passed. That keeps the object whole on failure, and brings offset and deleted back to
  // their defaults on success.
  SeriesT s;
  for (const auto& [k, v] : *m) {
    Error err;
    if (k == "Name") {
      err = ReadText(v, k, s.Name);
    } else if (k == "Type") {
      err = ReadI64(v, k, s.Type);
    } else if (k == "Id") {
      err = ReadI64(v, k, s.Id);
    } else if (k == "Comment") {
      err = ReadText(v, k, s.Comment);
    } else if (k == "ViewTimeMod") {
      err = ReadI64(v, k, s.ViewTimeMod);
    } else if (k == "TransitValues") {
      err = ReadTransit(v, s.TransitValues);
    } else if (k == "Looping") {
      err = ReadLooping(v, s.Looping);
    } else if (k == "Class") {
      err = ReadU8(v, k, s.Class);
    } else if (k == "System") {
      err = ReadBool(v, k, s.System);
    }
    // A key that matches no branch leaves err empty, which is how unknown keys are passed over.
    if (err) return err;
  }
  *this = std::move(s);
  return {};
}

// ---- legacy record ----

namespace {

// Offsets within the body, i.e. after the length word.
constexpr size_t kSrdId = 0;
// Each offset is the one before plus that field's width: 0 + 8 = 8, 8 + 1 = 9, 9 + 8 = 17, 17 +
// 255 = 272, 272 + 255 = 527, and so on to 537 + 50 = 587.
constexpr size_t kSrdClass = 8;
constexpr size_t kSrdType = 9;
constexpr size_t kSrdName = 17;
constexpr size_t kSrdComment = 272;
constexpr size_t kSrdDeleted = 527;
constexpr size_t kSrdViewTimeMod = 528;
constexpr size_t kSrdLoopType = 536;
constexpr size_t kSrdLt = 537;
constexpr size_t kSrdTextSize = 255;
constexpr size_t kSrdLtSize = 50;
// Ties the end of the last field to the public record size. It does not see the order of writes in
// EncodeSRD, which has to be kept in step by hand.
static_assert(kSrdLt + kSrdLtSize == SeriesSRDSize);

// Writes exactly `width` bytes: "abc" in a field of 50 becomes 3 bytes and 47 zeros. A text that
// fills the field has no closing zero, and the cut counts bytes, so it may fall inside a
// multi-byte character. `width` must not exceed kSrdTextSize, the length of the zero array.
void PutText(brisklet::BriskletT& w, std::string_view s, size_t width) {
  const size_t n = std::min(s.size(), width);
  w.AddBytes(s.data(), n);
  static constexpr uint8_t kZeros[kSrdTextSize] = {};
  w.AddBytes(kZeros, width - n);
}

// A field only partly inside a short record counts as missing.
int64_t GetI64At(std::span<const uint8_t> b, size_t at) {
  // With 12 bytes and a field at 9, 12 >= 17 fails and the result is 0, though three bytes of the
  // field are there.
  return b.size() >= at + 8 ? util::GetI64(b.data() + at) : 0;
}

uint8_t GetU8At(std::span<const uint8_t> b, size_t at) { return b.size() > at ? b[at] : 0; }

// Up to the first zero byte; what of the field lies inside the record.
std::string GetTextAt(std::span<const uint8_t> b, size_t at, size_t width) {
  // Must come before the subtraction below, which would wrap around for a record that ends ahead
  // of the field.
  if (b.size() <= at) return {};
  // In a record of 300 bytes the comment at 272 gets min(255, 28) = 28 bytes.
  std::span<const uint8_t> f = b.subspan(at, std::min(width, b.size() - at));
  // Without a zero byte the search ends at the field's end, so a text of full width is read whole.
  auto end = std::find(f.begin(), f.end(), uint8_t{0});
  return std::string(f.begin(), end);
}

}  // namespace

Result<std::vector<uint8_t>> SeriesT::EncodeSRD() const {
  // A packet type with its top bit set: length word, no type byte.
  brisklet::BriskletT w = brisklet::NewFlow(0x80, static_cast<int64_t>(SeriesSRDSize));
  // DecodeSRD reads by offset, so the order and widths of these writes must match the kSrd
  // constants exactly.
  w.AddInt64(Id);
  w.AddByte(Class);
  w.AddInt64(Type);
  PutText(w, Name, kSrdTextSize);
  PutText(w, Comment, kSrdTextSize);
  w.AddBool(deleted);
  w.AddInt64(ViewTimeMod);
  w.AddByte(Looping.Type);
  PutText(w, Looping.Lt, kSrdLtSize);
  std::optional<std::span<const uint8_t>> pack = w.GetPack();
  if (!pack) return Error::Plain("series legacy record: packet too long");
  return std::vector<uint8_t>(pack->begin(), pack->end());
}

void SeriesT::DecodeSRD(std::span<const uint8_t> body) {
  Id = GetI64At(body, kSrdId);
  Class = GetU8At(body, kSrdClass);
  Type = GetI64At(body, kSrdType);
  Name = GetTextAt(body, kSrdName, kSrdTextSize);
  Comment = GetTextAt(body, kSrdComment, kSrdTextSize);
  // Any nonzero byte counts as the mark, not just 1.
  deleted = GetU8At(body, kSrdDeleted) != 0;
  ViewTimeMod = GetI64At(body, kSrdViewTimeMod);
  Looping.Type = GetU8At(body, kSrdLoopType);
  Looping.Lt = GetTextAt(body, kSrdLt, kSrdLtSize);
  // The object may have held another series before, so fields the legacy record lacks are cleared
  // rather than left over.
  Looping.LifeTime = 0;
  TransitValues.reset();
  System = false;
}

// ---- JSON form ----

std::string SeriesT::MarshalJSON() const {
  std::string out = "{\"name\":";
  util::AppendJsonString(out, Name);
  // The id goes out in quotes because many JSON readers keep numbers as doubles, which are exact
  // only up to 2^53.
  out += fmt::format(",\"type\":{},\"id\":\"{}\",\"comment\":", Type, Id);
  util::AppendJsonString(out, Comment);
  out += fmt::format(",\"view_time_mod\":{},\"looping\":{{\"type\":{},\"lt\":", ViewTimeMod,
                     Looping.Type);
  util::AppendJsonString(out, Looping.Lt);
  // Doubled braces are fmt's escape for single ones: the text opens by closing "looping" and ends
  // by closing the whole object, as in },"class":1}.
  out += fmt::format("}},\"class\":{}}}", Class);
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

Error JsonError(std::string_view key, std::string_view what) {
  return Error::Plain(fmt::format("series: \"{}\": {}", key, what));
}

// Folds only the ASCII letters, 'A' (65) to 'a' (97); other bytes must be equal, so the result
// does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value for `key`: the exact key, else the first that equals it without
// regard to case; null when absent or null.
const Json* Find(const Json& obj, std::string_view key) {
  const Json* fold = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      // An exact key decides even when its value is null: with "NAME" set and "name" null the
      // field counts as absent.
      return it.value().is_null() ? nullptr : &it.value();
    }
    // Only remembered, not returned, because an exact match may still follow.
    if (fold == nullptr && EqualFold(it.key(), key)) fold = &it.value();
  }
  return fold != nullptr && !fold->is_null() ? fold : nullptr;
}

Error JsonInt(const Json& v, std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  int64_t x = 0;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too. Testing unsigned first keeps 2^63 from wrapping to a negative number. Numbers such as 1.0
  // or 1e2 are floats and end as "not an integer".
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // The cast needs hi to be non-negative, which both callers' limits are.
    if (u > static_cast<uint64_t>(hi)) return JsonError(key, "integer out of range");
    x = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    x = v.get<int64_t>();
  } else {
    return JsonError(key, "not an integer");
  }
  if (x < lo || x > hi) return JsonError(key, "integer out of range");
  out = x;
  return {};
}

Error JsonI64(const Json& v, std::string_view key, int64_t& out) {
  return JsonInt(v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                 out);
}

Error JsonU8(const Json& v, std::string_view key, uint8_t& out) {
  int64_t x = 0;
  if (Error err = JsonInt(v, key, 0, 255, x)) return err;
  out = static_cast<uint8_t>(x);
  return {};
}

Error JsonText(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return JsonError(key, "not a text");
  out = v.get<std::string>();
  return {};
}

// A signed decimal text, as the form carries the id; the empty text is 0.
Error ParseId(std::string_view text, int64_t& out) {
  if (text.empty()) {
    out = 0;
    return {};
  }
  std::string_view digits = text;
  // from_chars takes a minus but no plus, so one plus is removed. The look at the second character
  // keeps "+-5" from passing as -5; a lone "+" stays and is refused.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t x = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (ec == std::errc::result_out_of_range) {
    return JsonError("id", fmt::format("value out of range: \"{}\"", text));
  }
  // The whole text must be used up: from_chars alone would accept "12a" as 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return JsonError("id", fmt::format("invalid integer: \"{}\"", text));
  }
  out = x;
  return {};
}

}  // namespace

Error SeriesT::UnmarshalJSON(std::string_view text) {
  // With exceptions off, broken text comes back as a discarded value, which the next line turns
  // into an error.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::Plain("series: invalid JSON");
  // A JSON null succeeds and leaves the series as it was.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error::Plain("series: not a JSON object");

  if (const Json* v = Find(doc, "name")) {
    if (Error err = JsonText(*v, "name", Name)) return err;
  }
  if (const Json* v = Find(doc, "type")) {
    if (Error err = JsonI64(*v, "type", Type)) return err;
  }
  if (const Json* v = Find(doc, "id")) {
    std::string id;
    // Only text is accepted, so an id sent as a bare number is an error.
    if (Error err = JsonText(*v, "id", id)) return err;
    if (Error err = ParseId(id, Id)) return err;
  }
  if (const Json* v = Find(doc, "comment")) {
    if (Error err = JsonText(*v, "comment", Comment)) return err;
  }
  if (const Json* v = Find(doc, "view_time_mod")) {
    if (Error err = JsonI64(*v, "view_time_mod", ViewTimeMod)) return err;
  }
  if (const Json* v = Find(doc, "looping")) {
    if (!v->is_object()) return JsonError("looping", "not an object");
    // Begun from defaults and moved in after both members have passed: a missing "lt" becomes
    // empty instead of keeping the old one, and a bad member leaves Looping untouched.
    config::LoopingT loop;
    if (const Json* t = Find(*v, "type")) {
      if (Error err = JsonU8(*t, "looping.type", loop.Type)) return err;
    }
    if (const Json* lt = Find(*v, "lt")) {
      if (Error err = JsonText(*lt, "looping.lt", loop.Lt)) return err;
    }
    Looping = std::move(loop);
  }
  if (const Json* v = Find(doc, "class")) {
    if (Error err = JsonU8(*v, "class", Class)) return err;
  }
  return {};
}

}  // namespace core
