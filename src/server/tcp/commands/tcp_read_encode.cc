/*
 * Encodes stored values, records and ranges for the data read replies, and aggregate figures as
 * JSON. A caller gets the class of a series type from WireClass, sizes the buffer with the size
 * functions and then appends with the matching writers, which must agree byte for byte. A range
 * reply builds on AddRecord, which builds on AddValue; the first error ends the chain and is
 * handed up.
 */
#include "server/tcp/commands/tcp_read_encode.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <variant>

#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/text/json_writer.h"

namespace server::tcp {

namespace {

using cust_error::Error;

// The context is looked at every so many records: reading the clock for
// each one would cost more than writing it.
constexpr size_t kContextEvery = 256;

const std::string* TextOf(const cross_def::Value& v) { return v.If<std::string>(); }
const cross_def::Bytes* BytesOf(const cross_def::Value& v) { return v.If<cross_def::Bytes>(); }

// Gives 0 for a value that is neither text nor bytes, matching the zero length AddValue writes for
// it.
size_t BlobSize(const cross_def::Value& v) {
  if (const std::string* s = TextOf(v)) return s->size();
  if (const cross_def::Bytes* b = BytesOf(v)) return b->size();
  return 0;
}

// Tries the cheapest form first: a stored slot is copied unchanged. The one-character text must be
// caught before the general conversion, because it goes back as a character code. Nothing is
// appended when the conversion fails.
Error AddSlot(brisklet::BriskletT& w, const cross_def::Value& v,
              const ravel_shift::ConvertT& conv) {
  if (const cross_def::Array8* a = v.If<cross_def::Array8>()) {
    w.AddBytes(a->data(), a->size());
    return {};
  }
  cross_def::Array8 slot{};
  if (const std::string* s = TextOf(v); s != nullptr && s->size() == 1) {
    conv.PutWord(static_cast<uint8_t>((*s)[0]), slot);
  } else if (Error err = conv.ValToBinaryAs(v, slot)) {
    return err;
  }
  w.AddBytes(slot.data(), slot.size());
  return {};
}

// Calls itself for maps and lists. A null map pointer becomes an empty object and a null list
// pointer an empty array; only Nothing becomes null. Raw bytes become an array of numbers.
nlohmann::json ToJson(const cross_def::Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cross_def::Nothing>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, cross_def::MapPtr>) {
          nlohmann::json o = nlohmann::json::object();
          if (x != nullptr) {
            for (const auto& [k, e] : *x) o[k] = ToJson(e);
          }
          return o;
        } else if constexpr (std::is_same_v<T, cross_def::ListPtr>) {
          nlohmann::json a = nlohmann::json::array();
          if (x != nullptr) {
            for (const auto& e : *x) a.push_back(ToJson(e));
          }
          return a;
        } else if constexpr (std::is_same_v<T, cross_def::Array8> ||
                             std::is_same_v<T, cross_def::Bytes>) {
          nlohmann::json a = nlohmann::json::array();
          for (uint8_t b : x) a.push_back(b);
          return a;
        } else if constexpr (std::is_floating_point_v<T>) {
          // As the web writes them: one NaN must not fail the whole reply.
          return util::JsonNumberOrNull<nlohmann::json>(static_cast<double>(x));
        } else {
          return x;
        }
      },
      v.variant());
}

}  // namespace

cust_error::Result<int> WireClass(int64_t type) {
  auto [valid, cls] = core::ValidSeriesType(type);
  if (!valid) return cust_error::IncorrectNewSeriesType;
  return static_cast<int>(cls);
}

size_t ValueSize(const cross_def::Value& v, int cls) {
  return cls == kWireBytes ? 4 + BlobSize(v) : ravel_shift::kSlotSize;
}

Error AddValue(brisklet::BriskletT& w, const cross_def::Value& v, int cls,
               const ravel_shift::ConvertT& conv) {
  if (cls == kWireSlot) return AddSlot(w, v, conv);
  if (cls != kWireBytes) return cust_error::DataBadValueFormat;
  if (const std::string* s = TextOf(v)) {
    w.AddString(*s);
  } else if (const cross_def::Bytes* b = BytesOf(v)) {
    w.AddInt32(static_cast<int32_t>(b->size()));
    w.AddBytes(*b);
  } else {
    w.AddInt32(0);
  }
  return {};
}

// 8 bytes of time and 4 of quality around the value, so a slot record takes 8 + 8 + 4 = 20 bytes.
size_t RecordSize(const core::RecT& r, int cls) { return 8 + ValueSize(r.Value, cls) + 4; }

Error AddRecord(brisklet::BriskletT& w, const core::RecT& r, int cls,
                const ravel_shift::ConvertT& conv) {
  w.AddInt64(r.Time);
  if (Error err = AddValue(w, r.Value, cls, conv)) return err;
  w.AddBytes(r.Q.data(), r.Q.size());
  return {};
}

size_t RangeReplySize(const core::RecWitchCP& r, int cls) {
  size_t n = 4 + core::String(r.StartCP).size() + 4 + core::String(r.EndCP).size() + 1 + 8;
  for (const core::RecT& rec : r.Recs) n += RecordSize(rec, cls);
  return n + r.Rows.size() * static_cast<size_t>(core::rowSize);
}

// The pointers and the flag are already in `w` when an error can first arise, so after a failure
// the caller must drop the buffer.
Error AddRangeReply(brisklet::BriskletT& w, const core::RecWitchCP& r, int cls,
                    const ravel_shift::ConvertT& conv, const concurrency::Context& ctx) {
  w.AddString(core::String(r.StartCP));
  w.AddString(core::String(r.EndCP));
  w.AddBool(r.HasContinuation);
  // Stored rows are slots already: only a slot answer can carry them.
  if (!r.Rows.empty() && cls != kWireSlot) return cust_error::DataBadValueFormat;
  w.AddInt64(static_cast<int64_t>(r.Recs.size() + r.Rows.size()));
  for (size_t i = 0; i < r.Recs.size(); ++i) {
    // True for record 0 as well, so a context that has already ended stops the reply before any
    // record is written.
    if (i % kContextEvery == 0) {
      if (Error err = ctx.Err()) return err;
    }
    if (Error err = AddRecord(w, r.Recs[i], cls, conv)) return err;
  }
  if (r.Rows.empty()) return {};
  constexpr auto kRowBytes = static_cast<size_t>(core::rowSize);
  // Room for all the rows is taken at once and then filled in place, chunk by chunk.
  std::span<uint8_t> room(w.AddRoom(r.Rows.size() * kRowBytes), r.Rows.size() * kRowBytes);
  const std::span<const core::RowT> rows(r.Rows);
  for (size_t i = 0; i < rows.size(); i += kContextEvery) {
    if (Error err = ctx.Err()) return err;
    // The last chunk may be shorter: 600 rows are packed as 256, 256 and 88, with a look at the
    // context before each.
    const size_t n = std::min(kContextEvery, rows.size() - i);
    core::PackRows(rows.subspan(i, n), room.subspan(i * kRowBytes, n * kRowBytes));
  }
  return {};
}

cust_error::Result<std::string> AggregatesJson(const cross_def::Map& figures) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : figures) o[k] = ToJson(v);
  return util::WriteJson(o, util::JsonWriteOptions{.indent = 0, .sort_keys = true});
}

}  // namespace server::tcp
