/*
 * Turns the text of a WebSocket message into a request, and replies and events back into JSON
 * text. Encoding goes through an ordered writer, so members come out in the order they are
 * written, and an error from a nested value is returned in place of the partial text. A reply that
 * carries ready JSON text is not parsed again: the rest of the envelope is spliced around that
 * text. The room estimate lets a caller reserve those extra bytes before moving such a reply in.
 * Single payloads and event lists share one dispatcher over the payload's alternatives.
 */
#include "server/web/envelope.h"

#include "cobaltine/encoders/json.h"
#include "foundation/util/json_writer.h"
#include "foundation/util/ordered_json_writer.h"

namespace server::web {

namespace {

using cust_error::Error;

// Folds ASCII letters of `key` only; `lower` is compared as it stands and must already be lower
// case. "CMD" matches "cmd".
bool KeyIs(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

Error TextField(const nlohmann::json& v, std::string_view name, std::string& out) {
  // Null leaves `out` as it was, so it neither fails nor clears a text set earlier.
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return Error::Plain("json: cannot unmarshal " + std::string(v.type_name()) +
                        " into field " + std::string(name) + " of type string");
  }
  out = v.get<std::string>();
  return {};
}

Error AppendValue(util::OrderedJsonWriter& w, const cross_def::Value& v) {
  cust_error::Result<cross_def::Bytes> text = cobaltine::Json.Marshal(v);
  if (!text.ok()) return text.error();
  // Marshal has already produced JSON, so it goes in raw; String would quote it a second time.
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
  // The last alternative is taken for granted: std::get throws on any other, so a new kind of
  // payload needs its own branch above.
  const auto& doc = std::get<event::JsonDoc>(payload);
  if (!doc) {
    w.Null();
    return {};
  }
  return w.Value(*doc);
}

}  // namespace

cust_error::Result<InPacketT> DecodeRequest(std::string_view text) {
  // Without exceptions a syntax error comes back as a discarded value, which has to be tested
  // before the document is used.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::Plain("invalid character in JSON request");
  if (!doc.is_object()) {
    return Error::Plain("json: cannot unmarshal " + std::string(doc.type_name()) +
                        " into a request");
  }
  InPacketT in;
  // Members come in sorted key order, capitals first. With both "ID" and "id" in the request, "id"
  // is read last and wins.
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

namespace {

// The envelope of `out` with `data` (out.DataText or what was taken of it).
cust_error::Result<std::string> Envelope(const OutPacketT& out, std::string data) {
  util::OrderedJsonWriter w;
  w.BeginObject().Key("cmd").String(out.Command).Key("id").String(out.Id).Key("p");
  // Without data there is no "Data" member at all, and `p` may be of any type, null included.
  if (data.empty()) {
    if (Error err = w.Value(out.Param)) return err;
    w.Key("code").Int(out.Code).Key("desc").String(out.Description).EndObject();
    return w.Take();
  }
  // "Data" needs an object to live in. A null `p` counts as an empty one; a number, text or array
  // cannot take a member.
  if (!out.Param.is_null() && !out.Param.is_object()) {
    return Error::Plain("json: data beside a p of type " + std::string(out.Param.type_name()));
  }
  std::string head = w.Take();
  // True for null as well as for {}, so the branch below has at least one member to put the comma
  // after. With p {"a":1} and data [2], the closing brace turns into a comma and the result is
  // {"a":1,"Data":[2]}.
  if (out.Param.empty()) {
    head += '{';
  } else {
    cust_error::Result<std::string> p = util::WriteJson(out.Param);
    if (!p.ok()) return p.error();
    p->back() = ',';  // the object goes on with "Data"
    head += *p;
  }
  head += "\"Data\":";
  util::OrderedJsonWriter tail;
  tail.BeginObject().Key("code").Int(out.Code).Key("desc").String(out.Description).EndObject();
  // Inserting at the front shifts the data inside its own buffer; it is reallocated only when the
  // capacity is too small for the added text.
  data.insert(0, head);
  data += '}';
  data += ',';
  data.append(tail.Text(), 1);  // without its "{"
  return data;
}

}  // namespace

cust_error::Result<std::string> EncodeEnvelope(const OutPacketT& out) {
  return Envelope(out, out.DataText);
}

cust_error::Result<std::string> EncodeEnvelope(OutPacketT&& out) {
  // `out` is still read after its DataText has been moved away, which works because Envelope takes
  // the data from its second parameter alone.
  return Envelope(out, std::move(out.DataText));
}

size_t EnvelopeRoom(const OutPacketT& out) {
  // Texts escaped at their widest, keys, the code and the braces.
  return 6 * (out.Command.size() + out.Id.size() + out.Description.size()) + 96;
}

cust_error::Result<std::string> EncodePayload(const event::Payload& payload) {
  util::OrderedJsonWriter w;
  if (Error err = AppendPayload(w, payload)) return err;
  return w.Take();
}

// One payload that cannot be encoded fails the whole list; no shortened array is returned.
cust_error::Result<std::string> EncodeEvents(const std::vector<event::EventT>& events) {
  util::OrderedJsonWriter w;
  w.BeginArray();
  for (const event::EventT& e : events) {
    w.BeginObject().Key("type").Int(e.Type).Key("event");
    if (Error err = AppendPayload(w, e.Event)) return err;
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace server::web
