// OrderedJsonWriter: writes JSON in the order of its calls, for the objects
// whose key order is fixed on the wire (reply envelopes, user and boundary
// records). Texts, numbers and nested documents are written as WriteJson
// writes them (json_writer.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/cust_error/error.h"

namespace util {

class OrderedJsonWriter {
 public:
  OrderedJsonWriter& BeginObject();
  OrderedJsonWriter& EndObject();
  OrderedJsonWriter& BeginArray();
  OrderedJsonWriter& EndArray();
  // The key of the next member of the open object.
  OrderedJsonWriter& Key(std::string_view key);

  OrderedJsonWriter& String(std::string_view s);
  OrderedJsonWriter& Int(int64_t x);
  OrderedJsonWriter& Bool(bool b);
  OrderedJsonWriter& Null();
  // A text that is JSON already, written as it stands.
  OrderedJsonWriter& Raw(std::string_view json);
  // A document; fails (writing nothing) where WriteJson fails.
  cust_error::Error Value(const nlohmann::ordered_json& v);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();  // the comma before a value, unless it follows a key

  std::string out_;
  std::vector<bool> first_;  // per open object or array: nothing written yet
  bool after_key_ = false;
};

}  // namespace util
