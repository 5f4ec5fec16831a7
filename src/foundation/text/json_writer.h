// A JSON writer for the places where the bytes are fixed by the system
// (configuration file, stored documents): escaped "<", ">" and "&", shortest
// number texts, integral doubles without ".0", optional sorted keys and a
// fixed indentation. The general JSON library's dump() differs in all of these.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "foundation/cust_error/result.h"

namespace util {

struct JsonWriteOptions {
  // Blanks per level; 0 writes the compact form without any blank.
  int indent = 0;
  // Object keys in byte order instead of their insertion order.
  bool sort_keys = false;
};

// Encodes `value`. Fails only for NaN, infinities, binary values and
// discarded values, which have no JSON text.
cust_error::Result<std::string> WriteJson(const nlohmann::ordered_json& value,
                                          const JsonWriteOptions& options = {});
cust_error::Result<std::string> WriteJson(const nlohmann::json& value,
                                          const JsonWriteOptions& options = {});

// Appends `s` as a quoted JSON string. Bytes that are not valid UTF-8 become
// \ufffd; "<", ">", "&", U+2028 and U+2029 are escaped.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the shortest text that reads back as `x`: fixed notation ("1",
// "0.25", "100000000000000000000") unless |x| < 1e-6 or |x| >= 1e21, which get
// the exponent form ("1e-07", "1.5e+21"). NaN and infinities fail.
cust_error::Error AppendJsonDouble(std::string& out, double x);

// The same text of a finite `x` written at `p`, which has room for
// kJsonDoubleChars; returns the end of the text.
inline constexpr size_t kJsonDoubleChars = 48;
char* WriteJsonDouble(char* p, double x);
// The same text through the library's shortest search alone, for values the
// quick path above does not take; tests hold the two to the same bytes.
char* WriteJsonDoubleByLibrary(char* p, double x);

// Numbers that are NaN or infinite (a failed sensor's value, an aggregate
// over it) have no JSON text: every reply of both protocols writes them as
// null, through these. The tree value, and the text at `p` (room for
// kJsonDoubleChars; returns the end of the text).
template <class Json>
Json JsonNumberOrNull(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}
char* WriteJsonNumberOrNull(char* p, double x);

// Appends the map behind `map` as a JSON object, keys as strings and each
// value by `item(out, value)`; a null pointer is "null".
template <class MapPtr, class Item>
void AppendJsonObjectOf(std::string& out, const MapPtr& map, Item item) {
  if (map == nullptr) {
    out += "null";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : *map) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, key);
    out.push_back(':');
    item(out, value);
  }
  out.push_back('}');
}

// The same for a list, as a JSON array.
template <class ListPtr, class Item>
void AppendJsonArrayOf(std::string& out, const ListPtr& list, Item item) {
  if (list == nullptr) {
    out += "null";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& value : *list) {
    if (!first) out.push_back(',');
    first = false;
    item(out, value);
  }
  out.push_back(']');
}

}  // namespace util
