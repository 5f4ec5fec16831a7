/*
 * Builds JSON text directly in one output string. Values and keys pass through Separate, which
 * decides on the comma from a stack with one flag per open container. Nesting and key-value
 * pairing are left to the caller's order of calls.
 */
#include "foundation/text/ordered_json_writer.h"

#include <charconv>

#include "foundation/text/json_writer.h"

namespace util {

// A value after a key takes no comma and uses up the flag. At the root the stack is empty, so no
// comma is written there either.
void OrderedJsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

OrderedJsonWriter& OrderedJsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which must still see the parent's flag.
  first_.push_back(true);
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::Int(int64_t x) {
  Separate();
  // The longest int64_t text, -9223372036854775808, has 20 characters.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

cust_error::Error OrderedJsonWriter::Value(const nlohmann::ordered_json& v) {
  // Encoding comes first, so a failure leaves both text and comma state untouched.
  cust_error::Result<std::string> text = WriteJson(v);
  if (!text.ok()) return text.error();
  Raw(*text);
  return {};
}

}  // namespace util
