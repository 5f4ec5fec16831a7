/*
 * Writes records and range results as JSON text by appending to one string that the caller passes
 * down. For a range result each record adds its time, value and quality in turn, then the two
 * continuation pointers and the flag follow. The value text is chosen at compile time from the
 * type held in the variant, and maps and lists call back into the same function for their items.
 * The row list of a range result is not read here, so a result filled with rows gives an empty
 * "Recs" array.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "core/record/record.h"
#include "foundation/text/json_writer.h"

namespace core {
namespace {

template <class T>
void AppendInt(std::string& out, T x) {
  // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so the conversion
  // always fits and its error code need not be read. No terminator is written; the end comes from
  // `res.ptr`.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), x);
  out.append(buf, res.ptr);
}

void AppendDouble(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  (void)util::AppendJsonDouble(out, x);  // finite: cannot fail
}

// The shortest text that reads back as the same single-precision value: the
// float's own shortest digits, laid out as for a double.
void AppendFloat(std::string& out, float x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof(buf), x);
  // The digits are read back as a double so that both widths share one layout. 0.1f gives "0.1",
  // which becomes the double 0.1 and prints as 0.1; widening the float directly would print
  // 0.10000000149011612.
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  AppendDouble(out, d);
}

template <class Range>
void AppendByteArray(std::string& out, const Range& bytes) {
  out.push_back('[');
  bool first = true;
  for (uint8_t b : bytes) {
    if (!first) out.push_back(',');
    first = false;
    AppendInt(out, unsigned{b});
  }
  out.push_back(']');
}

void AppendValueText(std::string& out, const cross_def::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The order of the branches matters: bool is an unsigned integral type in C++, so behind
        // the integral branches `true` would come out as 1.
        if constexpr (std::is_same_v<T, cross_def::Nothing>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          AppendFloat(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, v);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          AppendInt(out, int64_t{v});
        } else if constexpr (std::is_integral_v<T>) {
          AppendInt(out, uint64_t{v});
        } else if constexpr (std::is_same_v<T, cross_def::Array8> ||
                             std::is_same_v<T, cross_def::Bytes>) {
          AppendByteArray(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          util::AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, cross_def::MapPtr>) {
          // Reads never produce maps or lists; written as JSON all the same.
          util::AppendJsonObjectOf(out, v, [](std::string& o, const cross_def::Value& item) {
            AppendValueText(o, item);
          });
        } else {
          // A new alternative in the variant stops the build here instead of being written as a
          // list.
          static_assert(std::is_same_v<T, cross_def::ListPtr>);
          util::AppendJsonArrayOf(out, v, [](std::string& o, const cross_def::Value& item) {
            AppendValueText(o, item);
          });
        }
      },
      value.variant());
}

void AppendPointer(std::string& out, const std::optional<RecordPointerT>& p) {
  // A missing pointer is null here, whereas the free MarshalJSON for an optional pointer gives two
  // quotes, so the two are not interchangeable.
  if (p.has_value()) {
    out += p->MarshalJSON();
  } else {
    out += "null";
  }
}

}  // namespace

void RecT::AppendJSON(std::string& out) const {
  out += "{\"Time\":";
  AppendInt(out, Time);
  out += ",\"Value\":";
  // Only a value that is itself a string takes this branch. A list of strings goes through
  // AppendValueText and gets the blank after "Q":.
  if (const std::string* text = Value.If<std::string>()) {
    util::AppendJsonString(out, *text);
    out += ",\"Q\":";
  } else {
    AppendValueText(out, Value);
    out += ",\"Q\": ";
  }
  AppendInt(out, GetQ());
  out.push_back('}');
}

std::string RecT::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

std::string MarshalJSON(const RecWitchCP& r) {
  // A record of a scalar takes under 80 bytes; longer values grow the buffer.
  std::string out;
  out.reserve(128 + r.Recs.size() * 80);
  out += "{\"Recs\":[";
  bool first = true;
  for (const RecT& rec : r.Recs) {
    if (!first) out.push_back(',');
    first = false;
    rec.AppendJSON(out);
  }
  out += "],\"StartCP\":";
  AppendPointer(out, r.StartCP);
  out += ",\"EndCP\":";
  AppendPointer(out, r.EndCP);
  out += ",\"HasContinuation\":";
  out += r.HasContinuation ? "true" : "false";
  out.push_back('}');
  return out;
}

}  // namespace core
