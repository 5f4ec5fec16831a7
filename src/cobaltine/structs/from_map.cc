/*
 * Supplies the non-template part of map decoding: it sorts a value into one of three number forms
 * and builds the errors for values a field cannot take. Each error pairs a text that names the
 * field with a cause callers can test for. The path segments belong to the running decoders, so
 * errors keep the rendered text and not the segments.
 */
#include "cobaltine/structs/from_map.h"

#include <fmt/format.h>

#include <vector>

#include "cobaltine/structs/errors.h"
#include "cobaltine/structs/key_text.h"

namespace cobaltine::structs_detail {

namespace {

std::string_view KindName(const cross_def::Value& v) {
  // Must follow the order of ValueVariant's alternatives, because index() selects the name. The
  // assertion compares counts only, so swapped entries would still compile.
  static constexpr std::string_view kNames[] = {
      "null",   "bool",  "int8",   "int16",  "int32", "int64", "uint8", "uint16", "uint32",
      "uint64", "float", "double", "array8", "text",  "bytes", "map",   "list"};
  static_assert(std::size(kNames) == std::variant_size_v<cross_def::ValueVariant>);
  return kNames[v.index()];
}

}  // namespace

std::string RenderPath(const PathT* path) {
  std::vector<const PathT*> segs;
  // Links run from the innermost segment outwards, hence the reversed walk below: "read" with
  // parent "perm" renders as perm.read.
  for (const PathT* p = path; p != nullptr; p = p->parent) segs.push_back(p);
  std::string out;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    const PathT& seg = **it;
    if (seg.in_list) {
      out += fmt::format("[{}]", seg.index);
    } else if (seg.in_map) {
      out += fmt::format("[{}]", seg.key);
    } else {
      if (!out.empty()) out += '.';
      out += seg.key;
    }
  }
  return out;
}

cust_error::Error WrongKind(const PathT* path, std::string_view expected,
                            const cross_def::Value& got) {
  return cust_error::Error::Plain(
      fmt::format("field \"{}\": expected {}, got {}", RenderPath(path), expected, KindName(got)),
      DecodeWrongKind);
}

cust_error::Error OutOfRange(const PathT* path, std::string_view type,
                             const cross_def::Value& got) {
  // A value without a key text leaves a gap in the message and does not hide the range error.
  cust_error::Result<std::string> text = KeyText(got);
  return cust_error::Error::Plain(
      fmt::format("field \"{}\": {} {} does not fit {}", RenderPath(path), KindName(got),
                  text.ok() ? *text : std::string(), type),
      DecodeOutOfRange);
}

cust_error::Error BadText(const PathT* path, cust_error::Error cause) {
  // Rendered before the next line moves the cause away.
  std::string text = fmt::format("field \"{}\": {}", RenderPath(path), cause.Text());
  return cust_error::Error::Plain(std::move(text), std::move(cause));
}

std::optional<NumberT> AsNumber(const cross_def::Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<NumberT> {
        using X = std::decay_t<decltype(x)>;
        // bool counts as an integral type, so without this branch true would decode as the number
        // 1.
        if constexpr (std::is_same_v<X, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<X> && std::is_signed_v<X>) {
          return NumberT{NumberT::kSigned, static_cast<int64_t>(x), 0, 0};
        } else if constexpr (std::is_integral_v<X>) {
          return NumberT{NumberT::kUnsigned, 0, static_cast<uint64_t>(x), 0};
        } else if constexpr (std::is_floating_point_v<X>) {
          return NumberT{NumberT::kFloating, 0, 0, static_cast<double>(x)};
        } else {
          return std::nullopt;
        }
      },
      v.variant());
}

}  // namespace cobaltine::structs_detail
