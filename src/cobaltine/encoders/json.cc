/*
 * Converts Values to JSON text and back. Encoding runs a recursive Writer that appends to one
 * string; decoding lets nlohmann's event parser drive a Builder, which keeps a stack of open
 * containers and puts each finished value into the one above it. Types that JSON lacks do not
 * survive a round trip: Bytes are written as base64 and come back as a string, an Array8 comes
 * back as a list, and a float as a double.
 */
#include "cobaltine/encoders/json.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cobaltine/structs/field.h"
#include "foundation/text/json_writer.h"

namespace cobaltine {

using cross_def::Value;
using cust_error::Error;

const JsonT Json;

namespace {

// Serves one document. It keeps only views of the prefix and indent, so both must outlive it.
class Writer {
 public:
  Writer(std::string_view prefix, std::string_view indent, bool pretty)
      : prefix_(prefix), indent_(indent), pretty_(pretty) {}

  // Picks the WriteOne overload for the type held; lists and maps call back here with depth + 1.
  Error Write(const Value& v, int depth) {
    return std::visit([&](const auto& x) { return WriteOne(x, depth); }, v.variant());
  }

  std::string& out() { return out_; }

 private:
  void NewLine(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  template <class I>
  void Int(I x) {
    // 24 characters hold any 64-bit integer, the longest having 20, sign included.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
  }

  Error WriteOne(const cross_def::Nothing&, int) {
    out_ += "null";
    return {};
  }
  // A bool is integral too, but a non-template overload wins over the template below, so it is
  // written as true and not as 1.
  Error WriteOne(bool b, int) {
    out_ += b ? "true" : "false";
    return {};
  }
  template <class I>
  requires std::is_integral_v<I> Error WriteOne(I x, int) {
    Int(x);
    return {};
  }
  Error WriteOne(double x, int) { return util::AppendJsonDouble(out_, x); }
  Error WriteOne(float x, int) {
    // The shortest digits of the float itself, not of its double widening
    // (0.1f is "0.1", not "0.10000000149011612").
    char buf[32];
    // One byte of the buffer is held back for the terminator that strtod needs. Reading the short
    // digits back gives a double that prints the same way.
    auto res = std::to_chars(buf, buf + sizeof buf - 1, x);
    if (res.ec != std::errc()) return util::AppendJsonDouble(out_, x);
    *res.ptr = '\0';
    return util::AppendJsonDouble(out_, std::strtod(buf, nullptr));
  }
  Error WriteOne(const cross_def::Array8& a, int depth) {
    out_ += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_ += ',';
      NewLine(depth + 1);
      Int(a[i]);
    }
    NewLine(depth);
    out_ += ']';
    return {};
  }
  Error WriteOne(const std::string& s, int) {
    util::AppendJsonString(out_, s);
    return {};
  }
  Error WriteOne(const cross_def::Bytes& b, int) {
    // Every 3 bytes or part of them take 4 characters, and EVP_EncodeBlock adds a NUL: 5 bytes
    // need 8 + 1. The returned length leaves out the NUL, so the resize cuts it off.
    std::string b64(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), b.data(),
                            static_cast<int>(b.size()));
    b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
    out_ += '"';
    out_ += b64;
    out_ += '"';
    return {};
  }
  Error WriteOne(const cross_def::MapPtr& m, int depth) {
    if (!m) {
      out_ += "null";
      return {};
    }
    // Without this case the indented form would break the line between the braces of an empty map.
    if (m->empty()) {
      out_ += "{}";
      return {};
    }
    out_ += '{';
    bool first = true;
    // std::map keeps its keys in byte order: the written order.
    for (const auto& [k, v] : *m) {
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      util::AppendJsonString(out_, k);
      out_ += pretty_ ? ": " : ":";
      if (Error err = Write(v, depth + 1)) return err;
    }
    // Back at the map's own depth, so that the closing brace lines up with the line that opened
    // it.
    NewLine(depth);
    out_ += '}';
    return {};
  }
  Error WriteOne(const cross_def::ListPtr& l, int depth) {
    if (!l) {
      out_ += "null";
      return {};
    }
    if (l->empty()) {
      out_ += "[]";
      return {};
    }
    out_ += '[';
    bool first = true;
    for (const Value& v : *l) {
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      if (Error err = Write(v, depth + 1)) return err;
    }
    NewLine(depth);
    out_ += ']';
    return {};
  }

  std::string out_;
  std::string_view prefix_;
  std::string_view indent_;
  bool pretty_;
};

cust_error::Result<cross_def::Bytes> Encode(const Value& value, std::string_view prefix,
                                            std::string_view indent, bool pretty) {
  Writer w(prefix, indent, pretty);
  // On failure the text written so far is discarded with the writer.
  if (Error err = w.Write(value, 0)) return err;
  const std::string& s = w.out();
  return cross_def::Bytes(s.begin(), s.end());
}

// Builds Values straight from the parser's events, with no JSON tree between.
class Builder {
 public:
  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value(b)); }
  bool number_integer(int64_t x) { return Add(Value(x)); }
  // The parser reports non-negative integers as unsigned. Those that fit become int64_t, so 5 and
  // -5 decode to the same type; only values above INT64_MAX stay uint64_t.
  bool number_unsigned(uint64_t x) {
    if (x <= static_cast<uint64_t>(INT64_MAX)) return Add(Value(static_cast<int64_t>(x)));
    return Add(Value(x));
  }
  bool number_float(double x, const std::string&) { return Add(Value(x)); }
  bool string(std::string& s) { return Add(Value(std::move(s))); }
  // Required by the parser's event interface; JSON text has no binary values.
  bool binary(std::vector<uint8_t>& b) { return Add(Value(cross_def::Bytes(std::move(b)))); }
  bool start_object(std::size_t) { return Open(true); }
  bool key(std::string& k) {
    // The key waits in its own map's frame until the value is complete. In {"a":{"b":1}} "a" stays
    // in the outer frame while the inner map is built.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // An error already recorded is kept, as it is the first cause.
    if (!err_) err_ = Error::Plain(std::string("json: ") + ex.what());
    return false;
  }

  Error err() const { return err_; }
  Value& root() { return root_; }

 private:
  struct Frame {
    bool is_map;
    cross_def::Map map;
    cross_def::List list;
    std::string key;
  };

  bool Open(bool is_map) {
    // Counts open containers: 64 may be open at once and the 65th is refused. Returning false
    // stops the parser, and Unmarshal then reports err_.
    if (stack_.size() >= static_cast<size_t>(kMaxDocumentDepth)) {
      err_ = Error::Plain("json: document nested too deeply");
      return false;
    }
    stack_.push_back(Frame{is_map, {}, {}, {}});
    return true;
  }
  // The frame is popped before Add runs, so the finished container lands in its parent, or in
  // root_ if it was the outermost.
  bool Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return f.is_map ? Add(Value(std::move(f.map))) : Add(Value(std::move(f.list)));
  }
  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.is_map) {
      // A repeated key keeps the last value.
      top.map.insert_or_assign(std::move(top.key), std::move(v));
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  Error err_;
};

}  // namespace

cust_error::Result<cross_def::Bytes> JsonT::Marshal(const Value& value) const {
  return Encode(value, {}, {}, false);
}

cust_error::Result<cross_def::Bytes> JsonT::MarshalIndent(const Value& value,
                                                          std::string_view prefix,
                                                          std::string_view indent) const {
  return Encode(value, prefix, indent, true);
}

// `out` is assigned only after the whole text has parsed, so a failed decode leaves it as it was.
Error JsonT::Unmarshal(std::span<const uint8_t> data, Value& out) const {
  Builder b;
  bool ok = false;
  try {
    // The final true selects strict parsing, which makes bytes after the value an error.
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &b,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& ex) {
    return Error::Plain(std::string("json: ") + ex.what());
  }
  // Prefers the recorded cause, such as too deep nesting, to the general message.
  if (!ok) return b.err() ? b.err() : Error::Plain("json: invalid document");
  out = std::move(b.root());
  return {};
}

std::string_view JsonT::RecordTagName() const { return DefaultTagName(); }

}  // namespace cobaltine
