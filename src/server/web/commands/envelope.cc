/*
 * Turns the text of one message into a request, and replies and events back into JSON text.
 * DecodeRequest scans the nesting before it parses, while DecodeHeader takes parser events through
 * HeaderReader; both match keys with KeyIs and settle repeated keys alike, so a change to one
 * needs the same change in the other. An envelope may be built in place: BeginDataText writes its
 * head into DataText and notes the length in DataAt, the handler appends, and Envelope checks that
 * head and adds the end. Encoding errors are returned at once and the half-written text is dropped
 * with its writer.
 */
#include "server/web/commands/envelope.h"

#include <algorithm>
#include <map>

#include "cobaltine/encoders/json.h"
#include "foundation/cust_error/errors.h"
#include "foundation/text/json_writer.h"
#include "foundation/text/ordered_json_writer.h"
#include "server/web/commands/reply_buffers.h"

namespace server::web {

namespace {

using cust_error::Error;

// `lower` must already be in lower case, since only `key` is folded. Only the ASCII letters A to Z
// are folded, so the result does not hang on the locale.
bool KeyIs(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

Error NotText(std::string_view type, std::string_view name) {
  return Error::Plain("json: cannot unmarshal " + std::string(type) + " into field " +
                      std::string(name) + " of type string");
}

// Worded as DecodeRequest words its own refusal of a message that is not an object, so both
// decoders give the same text.
Error NotRequest(std::string_view type) {
  return Error::Plain("json: cannot unmarshal " + std::string(type) + " into a request");
}

Error TextField(const nlohmann::json& v, std::string_view name, std::string& out) {
  // A null leaves `out` as it was rather than clearing it: with {"CMD":"a","cmd":null} the command
  // stays "a".
  if (v.is_null()) return {};
  if (!v.is_string()) return NotText(v.type_name(), name);
  out = v.get<std::string>();
  return {};
}

// Whether `text` nests arrays and objects deeper than `limit`, texts skipped.
// Malformed text is left to the parser.
bool NestsDeeper(std::string_view text, int limit) {
  int depth = 0;
  bool in_text = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64 the 65th open bracket ends the scan, whether or not the text is ever
      // closed.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket can take this below zero, but the parser stops at that bracket or
      // earlier, so what follows it is not built.
      --depth;
    }
  }
  return false;
}

// Reads "cmd" and "id" from the parser's events and builds nothing else.
// The parser keeps its nesting on a heap stack, so any depth is safe. The
// keys are applied as DecodeRequest applies them: in byte order, the last of
// equal keys winning.
class HeaderReader {
 public:
  // The type names are spelled as the library's type_name() gives them, one "number" for all three
  // number events, so that errors read the same from both decoders.
  bool null() { return Scalar("null", {}); }
  bool boolean(bool) { return Scalar("boolean", {}); }
  bool number_integer(int64_t) { return Scalar("number", {}); }
  bool number_unsigned(uint64_t) { return Scalar("number", {}); }
  bool number_float(double, const std::string&) { return Scalar("number", {}); }
  bool string(std::string& s) { return Scalar("string", std::move(s)); }
  bool binary(std::vector<uint8_t>&) { return Scalar("binary", {}); }
  bool start_object(std::size_t) { return Open("object"); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    key_.clear();
    // Depth 1 is inside the request object itself. In {"p":[{"id":"inner"}],"id":"outer"} the
    // first "id" arrives at depth 3 and is passed over.
    if (depth_ == 1 && (KeyIs(k, "cmd") || KeyIs(k, "id"))) key_ = std::move(k);
    return true;
  }
  // Stops the parse without setting err_, which is how DecodeHeader tells malformed JSON from a
  // message of the wrong kind.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Error err() const { return err_; }

  // Call it once, after a parse that succeeded: it moves the texts out of seen_. Types are judged
  // here and not as the values arrive, because a later equal key may still replace a bad one:
  // {"id":7,"id":"x"} gives "x".
  cust_error::Result<InPacketT> Take() {
    InPacketT in;
    for (auto& [key, v] : seen_) {
      const bool cmd = KeyIs(key, "cmd");
      // Skipped as TextField skips it, so a null does not undo the text of an earlier spelling of
      // the key.
      if (v.type == "null") continue;
      if (v.type != "string") return NotText(v.type, cmd ? "cmd" : "id");
      (cmd ? in.Command : in.Id) = std::move(v.text);
    }
    return in;
  }

 private:
  struct SeenT {
    std::string_view type;
    std::string text;
  };

  bool Scalar(std::string_view type, std::string text) {
    if (depth_ == 0) return Fail(NotRequest(type));
    if (depth_ == 1 && !key_.empty()) seen_[std::move(key_)] = SeenT{type, std::move(text)};
    // Needed even after the move above, because a map that already holds the key leaves the moved
    // argument untouched.
    key_.clear();
    return true;
  }
  bool Open(std::string_view type) {
    if (depth_ == 0 && type != "object") return Fail(NotRequest(type));
    // Only the type of an object or array is kept, which is enough for Take to refuse it; its
    // contents arrive at greater depth and are ignored.
    if (depth_ == 1 && !key_.empty()) seen_[std::move(key_)] = SeenT{type, {}};
    key_.clear();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Fail(Error err) {
    err_ = std::move(err);
    return false;
  }

  int64_t depth_ = 0;
  std::string key_;  // the "cmd" or "id" key whose value comes next
  std::map<std::string, SeenT> seen_;
  Error err_;
};

Error AppendValue(util::OrderedJsonWriter& w, const cross_def::Value& v) {
  cust_error::Result<cross_def::Bytes> text = cobaltine::Json.Marshal(v);
  if (!text.ok()) return text.error();
  // The marshalled bytes are a finished JSON value, so they go in raw; written as a string they
  // would be quoted and escaped again.
  w.Raw(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  return {};
}

Error AppendPacket(util::OrderedJsonWriter& w, const cross_def::OutPacketT& p) {
  w.BeginObject().Key("cmd").String(p.Command).Key("id").String(p.Id).Key("p");
  if (Error err = AppendValue(w, cross_def::Value(p.Param))) return err;
  w.Key("code").Int(p.Code).Key("desc").String(p.Description).EndObject();
  return {};
}

Error AppendPayload(util::OrderedJsonWriter& w, const event::Payload& payload) {
  if (const auto* v = std::get_if<cross_def::Value>(&payload)) return AppendValue(w, *v);
  if (const auto* p = std::get_if<cross_def::OutPacketT>(&payload)) return AppendPacket(w, *p);
  if (const auto* p = std::get_if<event::OutPacketT>(&payload)) return AppendPacket(w, *p);
  // std::get throws if the payload holds another alternative, so a kind added to event::Payload
  // needs its own branch above this line.
  const auto& doc = std::get<event::JsonDoc>(payload);
  if (!doc) {
    w.Null();
    return {};
  }
  return w.Value(*doc);
}

}  // namespace

cust_error::Result<InPacketT> DecodeRequest(std::string_view text) {
  // Must come before the parse, which would otherwise build the whole tree of a deeply nested
  // message.
  if (NestsDeeper(text, kMaxRequestDepth)) return Error(cust_error::BadPacket);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::Plain("invalid character in JSON request");
  if (!doc.is_object()) {
    return Error::Plain("json: cannot unmarshal " + std::string(doc.type_name()) +
                        " into a request");
  }
  InPacketT in;
  // The object is sorted by key bytes, capitals first, so of "CMD" and "cmd" the lower-case one is
  // read last and wins.
  for (auto& [key, value] : doc.items()) {
    if (KeyIs(key, "cmd")) {
      if (Error err = TextField(value, "cmd", in.Command)) return err;
    } else if (KeyIs(key, "id")) {
      if (Error err = TextField(value, "id", in.Id)) return err;
    } else if (KeyIs(key, "p")) {
      in.Param = std::move(value);
    }
  }
  return in;
}

cust_error::Result<InPacketT> DecodeHeader(std::string_view text) {
  HeaderReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  // An error held by the reader names the wrong type at the top of the message; without one the
  // text was not valid JSON.
  if (!ok) return reader.err() ? reader.err() : Error::Plain("invalid character in JSON request");
  return reader.Take();
}

namespace {

// The envelope's text up to and including p's key "Data".
cust_error::Result<std::string> DataHead(const OutPacketT& out) {
  // "Data" is added as a member of p, so p has to be an object, or null, which counts as an empty
  // one.
  if (!out.Param.is_null() && !out.Param.is_object()) {
    return Error::Plain("json: data beside a p of type " + std::string(out.Param.type_name()));
  }
  util::OrderedJsonWriter w;
  w.BeginObject().Key("cmd").String(out.Command).Key("id").String(out.Id).Key("p");
  std::string head = w.Take();
  // True for null and for {}. A p of {"a":1} instead becomes {"a":1, and the key "Data" follows
  // the comma.
  if (out.Param.empty()) {
    head += '{';
  } else {
    cust_error::Result<std::string> p = util::WriteJson(out.Param);
    if (!p.ok()) return p.error();
    p->back() = ',';  // the object goes on with "Data"
    head += *p;
  }
  head += "\"Data\":";
  return head;
}

// The envelope of `out` with `data` (out.DataText or what was taken of it).
cust_error::Result<std::string> Envelope(const OutPacketT& out, std::string data) {
  // The smaller of the two keeps the cuts below in range if DataText has become shorter than the
  // head noted in DataAt.
  const size_t at = std::min(out.DataAt, data.size());
  // Nothing follows the head, so p is written as it stands, without "Data".
  if (data.size() == at) {
    util::OrderedJsonWriter w;
    w.BeginObject().Key("cmd").String(out.Command).Key("id").String(out.Id).Key("p");
    if (Error err = w.Value(out.Param)) return err;
    w.Key("code").Int(out.Code).Key("desc").String(out.Description).EndObject();
    return w.Take();
  }
  cust_error::Result<std::string> head = DataHead(out);
  if (!head.ok()) return head.error();
  // A head written with the page stands unless the packet changed since.
  if (std::string_view(data).substr(0, at) != *head) data.replace(0, at, *head);
  util::OrderedJsonWriter tail;
  tail.BeginObject().Key("code").Int(out.Code).Key("desc").String(out.Description).EndObject();
  // Closes p; the envelope's own closing brace comes with the tail.
  data += '}';
  data += ',';
  data.append(tail.Text(), 1);  // without its "{"
  return data;
}

}  // namespace

void BeginDataText(OutPacketT& out, size_t data_bytes) {
  // Reset first, so that a head that fails leaves DataAt saying that DataText holds none.
  out.DataAt = 0;
  cust_error::Result<std::string> head = DataHead(out);
  const size_t room = data_bytes + EnvelopeRoom(out);
  out.DataText = ReplyBuffersT::Process().Take((head.ok() ? head->size() : 0) + room);
  // Else the envelope fails later with this error; the page is written alone.
  if (!head.ok()) return;
  out.DataText += *head;
  out.DataAt = out.DataText.size();
}

cust_error::Result<std::string> EncodeEnvelope(const OutPacketT& out) {
  return Envelope(out, out.DataText);
}

cust_error::Result<std::string> EncodeEnvelope(OutPacketT&& out) {
  // Only DataText is moved from; Envelope still reads the other fields through `out`.
  return Envelope(out, std::move(out.DataText));
}

size_t EnvelopeRoom(const OutPacketT& out) {
  // Texts escaped at their widest, keys, the code and the braces.
  return 6 * (out.Command.size() + out.Id.size() + out.Description.size()) + 96;
}

cust_error::Result<std::string> EncodeEvents(const std::vector<event::EventT>& events) {
  util::OrderedJsonWriter w;
  w.BeginArray();
  for (const event::EventT& e : events) {
    w.BeginObject().Key("type").Int(e.Type).Key("event");
    // One payload that fails to encode fails the whole list; an empty list gives [].
    if (Error err = AppendPayload(w, e.Event)) return err;
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace server::web
