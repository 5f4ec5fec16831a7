// The series commands: looking series up, listing, creating, changing and
// removing them, the search over the names of bases and series, and the
// transit values of a series. Creation shares its operation with the binary
// protocol (the series with its first block, taken out again on failure).
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/catalogue/map_series.h"
#include "core/engine/series_ops.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/text/duration.h"
#include "server/web/commands/command_util.h"
#include "server/web/commands/commands.h"

namespace server::web {

namespace {

using cust_error::Error;
using cust_error::Result;

constexpr int64_t kDefaultSeriesType = 27;  // SANY

Error BadPacket(OutPacketT& out) { return Fail(out, Error(cust_error::BadPacket)); }

// "baseName" (a text) and the base, both refused with 11002.
Result<HeldBaseT> Base(SessionI& session, const Json& p, OutPacketT& out) {
  auto b = LookupBase(session, p, Error(cust_error::IncorrectBaseName),
                      Error(cust_error::IncorrectBaseName));
  // The reply is filled here, so callers hand b.error() on and do not call Fail a second time.
  if (!b.ok()) return Fail(out, b.error());
  return b;
}

// A retention object of a series; `lt_code` is the default code of a
// lifetime that does not parse.
Result<config::LoopingT> ReadSeriesLooping(const Json& l, OutPacketT& out, int64_t lt_code) {
  config::LoopingT looping;
  int64_t type = 0;
  if (ReadInt(l, "type", type) == IntRead::kBad) {
    return Fail(out, Error(cust_error::IncorrectPropLoopingType));
  }
  // The number is cut to its low eight bits, so 257 is stored as 1 and -1 as 255. A missing type
  // leaves 0, since just kBad is refused above.
  looping.Type = static_cast<uint8_t>(static_cast<uint64_t>(type));
  looping.Lt = Text(l, "lt").value_or("");
  // An empty lifetime is accepted and leaves LifeTime at its default. For a text that does not
  // parse, AddSeries passes 11000 as the default code and UpdateSeries passes -1.
  if (!looping.Lt.empty()) {
    auto d = util::ParseDuration(looping.Lt);
    if (!d.ok()) return Fail(out, d.error(), lt_code);
    looping.LifeTime = *d;
  }
  return looping;
}

// A type number as a series type and its class; 11034 for any other.
Result<std::pair<int64_t, uint8_t>> ReadType(const Json& v) {
  // Unlike Base, this returns the bare error and does not touch the reply, so the caller has to
  // pass it to Fail. UpdateSeries also needs the class from the pair, to compare it with the
  // present one.
  std::optional<int64_t> type = TruncInt(v);
  if (!type) return Error(cust_error::IncorrectNewSeriesType);
  auto [valid, cls] = core::ValidSeriesType(*type);
  if (!valid) return Error(cust_error::IncorrectNewSeriesType);
  return std::pair{*type, cls};
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char. The change goes byte by byte, so a letter encoded in several bytes
  // is not treated as one letter.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The opening of the transit value commands; the connection's failure gets
// `connect_code` when it carries no number.
Result<HeldBaseT> TransitStart(const Json& p, OutPacketT& out, SessionI& session, int64_t& id,
                               bool need_key, std::string* key, int64_t connect_code = -1) {
  // The checks run from the packet's shape to base name, series id, key, base and connection, and
  // the first failure decides the answer. The texts are checked before the lookup, so a malformed
  // packet does not connect a base. key may be null when need_key is false; otherwise it has to
  // point to a string.
  if (!p.is_object()) return BadPacket(out);
  if (!Text(p, "baseName")) return Fail(out, Error(cust_error::IncorrectBaseName));
  auto sid = SeriesIdText(p, "seriesId", Error(cust_error::IncorrectSeriesId));
  if (!sid.ok()) return Fail(out, sid.error());
  id = *sid;
  if (need_key) {
    std::optional<std::string> k = Text(p, "key");
    if (!k) return Fail(out, Error(cust_error::IncorrectSeriesTransitValueKey));
    *key = std::move(*k);
  }
  auto b = Base(session, p, out);
  if (!b.ok()) return b.error();
  // The failure is filled in here once more so that connect_code can apply; SeriesStart passes the
  // same failure on without this step.
  if (Error err = ConnectHeld(session, *b, out)) {
    FillError(out, err, connect_code);
    return err;
  }
  return b;
}

// A failed change of transit values answers 16008, whatever the cause.
Error TransitChanged(OutPacketT& out, const Error& err) {
  if (!err) return {};
  // The reply carries a fixed code, so the log line is where this function keeps the real cause.
  // On success it leaves out untouched.
  logger::DebugLogger.Println("series transit value:", err.Text());
  return Fail(out, Error(cust_error::IncorrectSeriesTransitValue));
}

}  // namespace

// The series is found by a walk over the catalogue that compares names exactly, case included.
// Deleted series are passed over and the first match answers; without a match the command is
// refused with IncorrectSeriesName.
Error GetSeries(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  if (!Text(p, "baseName")) return Fail(out, Error(cust_error::IncorrectBaseName));
  std::optional<std::string> name = Text(p, "seriesName");
  if (!name) return Fail(out, Error(cust_error::IncorrectSeriesName));
  auto b = Base(session, p, out);
  if (!b.ok()) return b.error();
  if (Error err = ConnectHeld(session, *b, out)) return err;
  out.Param = OJson::object();
  for (const core::SeriesPtr& s : b->db->Series().GetAll()) {
    if (s->deleted || s->Name != *name) continue;
    out.Param["SeriesInst"] = SeriesJson(*s);
    return {};
  }
  return Fail(out, Error(cust_error::IncorrectSeriesName));
}

Error GetSeriesById(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  if (!Text(p, "baseName")) return Fail(out, Error(cust_error::IncorrectBaseName));
  // This asks just whether the text is there. It is parsed after the base is connected, so an
  // unreadable id is refused later than in SeriesStart, and an unknown base is reported first.
  if (!Text(p, "seriesId")) return Fail(out, Error(cust_error::IncorrectSeriesId));
  auto b = Base(session, p, out);
  if (!b.ok()) return b.error();
  if (Error err = ConnectHeld(session, *b, out)) return err;
  auto id = SeriesIdText(p, "seriesId", Error(cust_error::IncorrectSeriesId));
  if (!id.ok()) return Fail(out, id.error());
  out.Param = OJson::object();
  core::SeriesPtr s = UserSeries(*b->db, *id);
  if (s == nullptr) return Fail(out, Error(cust_error::IncorrectSeriesName));
  out.Param["SeriesInst"] = SeriesJson(*s);
  return {};
}

Error GetSeriesList(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto b = Base(session, p, out);
  if (!b.ok()) return b.error();
  if (Error err = ConnectHeld(session, *b, out)) return err;
  OJson list = OJson::array();
  for (const core::SeriesPtr& s : b->db->Series().GetAll()) {
    if (!s->deleted) list.push_back(SeriesJson(*s));
  }
  out.Param = OJson::object();
  out.Param["SeriesList"] = std::move(list);
  return {};
}

// The description of the series is read and checked in full before ConnectHeld, so a request
// refused for its contents does not connect the base.
Error AddSeries(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto b = Base(session, p, out);
  if (!b.ok()) return b.error();
  const Json* inst = Object(p, "SeriesInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::IncorrectNewSeriesPropertes));

  core::SeriesT s;
  bool free_id = true;
  if (Text(*inst, "id")) {
    auto id = SeriesIdText(*inst, "id", Error(cust_error::IncorrectNewSeriesId));
    if (!id.ok()) return Fail(out, id.error());
    s.Id = *id;
    free_id = false;
  }
  std::optional<std::string> name = Text(*inst, "name");
  s.Type = kDefaultSeriesType;
  // A type that is missing or not a number is passed over and the default stays; a number that is
  // no series type is refused.
  if (const Json* t = Member(*inst, "type"); t != nullptr && t->is_number()) {
    auto type = ReadType(*t);
    if (!type.ok()) return Fail(out, type.error());
    s.Type = type->first;
  }
  // s.Type is either the default or has passed ReadType, so the validity is dropped and just the
  // class is taken. The call is needed for the default, whose class has not been looked up yet.
  auto [valid, cls] = core::ValidSeriesType(s.Type);
  (void)valid;
  s.Class = cls;
  int64_t mode = 0;
  if (ReadInt(*inst, "view_time_mod", mode) == IntRead::kBad) {
    return Fail(out, Error(cust_error::IncorrectNewSeriesPropertes));
  }
  s.ViewTimeMod = mode;
  s.Comment = Text(*inst, "comment").value_or("");
  if (const Json* l = Object(*inst, "looping")) {
    auto looping = ReadSeriesLooping(*l, out, 11000);
    if (!looping.ok()) return looping.error();
    // ReadSeriesLooping lets an empty lifetime through, but retention by duration cannot do
    // without one, so that pair is refused here.
    if (looping->Type == config::LoopDuration && looping->Lt.empty()) {
      return Fail(out, Error(cust_error::IncorrectPropLoopingDuration));
    }
    s.Looping = *looping;
  } else {
    s.Looping = config::LoopingT{};
    s.Looping.Type = 0;
  }

  if (Error err = ConnectHeld(session, *b, out)) return err;
  // A series named by nobody is named by its id, drawn with it.
  if (name) s.Name = *name;
  // Id 42 without a name becomes a series named "42" with kGiven. A name without an id goes with
  // kFree. With neither, the name is left empty for CreateSeries to set from the id it draws
  // (kFreeNamedById).
  if (!name && !free_id) s.Name = std::to_string(s.Id);
  const core::NewIdT how = !free_id ? core::NewIdT::kGiven
                           : name   ? core::NewIdT::kFree
                                    : core::NewIdT::kFreeNamedById;
  if (Error err = core::CreateSeries(*b->db, s, how)) return Fail(out, err);
  out.Param = OJson::object();
  out.Param["BaseInst"] = BaseJson(b->base->Settings());
  // The reply is built from s after the creation, so CreateSeries has to leave the drawn id and
  // name in it.
  out.Param["SeriesInst"] = SeriesJson(s);
  return {};
}

namespace {

// The opening of a command on one series: "baseName", "seriesId", and the
// base connected for the session.
Result<HeldBaseT> SeriesStart(const Json& p, OutPacketT& out, SessionI& session, int64_t& id) {
  if (!p.is_object()) return BadPacket(out);
  if (!Text(p, "baseName")) return Fail(out, Error(cust_error::IncorrectBaseName));
  auto sid = SeriesIdText(p, "seriesId", Error(cust_error::IncorrectSeriesId));
  if (!sid.ok()) return Fail(out, sid.error());
  id = *sid;
  auto b = Base(session, p, out);
  if (!b.ok()) return b.error();
  if (Error err = ConnectHeld(session, *b, out)) return err;
  return b;
}

}  // namespace

// The change is partial: members absent from "SeriesInst" keep their present values. The checks
// work on a copy, so a refusal part way through leaves the catalogue as it was.
Error UpdateSeries(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  int64_t id = 0;
  auto b = SeriesStart(p, out, session, id);
  if (!b.ok()) return b.error();
  core::SeriesPtr current = UserSeries(*b->db, id);
  if (current == nullptr) return Fail(out, Error(cust_error::IncorrectSeriesId));
  const Json* inst = Object(p, "SeriesInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::IncorrectNewSeriesPropertes));

  // A copy: the catalogue's record is replaced by Update in one step.
  core::SeriesT s = *current;
  if (std::optional<std::string> name = Text(*inst, "name")) {
    if (name->empty()) return Fail(out, Error(cust_error::IncorrectNewSeriesName));
    s.Name = std::move(*name);
  }
  int64_t mode = 0;
  switch (ReadInt(*inst, "view_time_mod", mode)) {
    case IntRead::kBad:
      return Fail(out, Error(cust_error::IncorrectNewSeriesPropertes));
    case IntRead::kOk:
      s.ViewTimeMod = mode;
      break;
    // An absent mode keeps the copied value, while AddSeries falls back to 0.
    case IntRead::kAbsent:
      break;
  }
  if (const Json* t = Member(*inst, "type"); t != nullptr && t->is_number()) {
    auto type = ReadType(*t);
    if (!type.ok()) return Fail(out, type.error());
    // A type may change within its class but not across classes, so a valid type number of another
    // class is refused like an invalid one.
    if (type->second != current->Class) return Fail(out, Error(cust_error::IncorrectNewSeriesType));
    s.Type = type->first;
  }
  if (std::optional<std::string> comment = Text(*inst, "comment")) s.Comment = std::move(*comment);
  if (const Json* l = Object(*inst, "looping")) {
    // The retention is replaced as a whole, not merged: an object with "lt" alone sets Type to 0.
    auto looping = ReadSeriesLooping(*l, out, -1);
    if (!looping.ok()) return looping.error();
    s.Looping = *looping;
  }
  if (Error err = b->db->Series().Update(s)) return Fail(out, err);
  out.Param = OJson::object();
  out.Param["BaseInst"] = BaseJson(b->base->Settings());
  out.Param["SeriesInst"] = SeriesJson(s);
  return {};
}

Error RemoveSeries(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  int64_t id = 0;
  auto b = SeriesStart(p, out, session, id);
  if (!b.ok()) return b.error();
  if (Error err = b->db->DelSeries(id)) return Fail(out, err);
  // The reply repeats the request's own parameters.
  out.Param = p;
  return {};
}

Error FindItems(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  std::optional<std::string> text = Text(p, "findString");
  if (!text) return Fail(out, Error(cust_error::IncorrectSearchString));
  // Both sides are lowered and then matched as a substring, so "EM" finds series "Temp" of base
  // "plant" and gives type 1 with path "plant/Temp". An empty findString is found at position 0 of
  // any name, so it lists each base and the live series of each base that is searched.
  const std::string needle = Lower(*text);
  const concurrency::Context& ctx = session.Context();
  OJson hits = OJson::array();
  auto hit = [&](int type, const std::string& name, const std::string& path) {
    hits.push_back(OJson{{"type", type}, {"name", name}, {"path", path}});
  };
  for (const core::BasesT::BasePtr& base : session.Bases()->GetList()) {
    // A cancelled search returns no error, drops the hits collected so far and leaves out.Param as
    // it was. The check is repeated per series below, so one large base does not delay the stop.
    if (ctx.Err()) {
      logger::DebugLogger.Println("FindItems canceled");
      return {};
    }
    const std::string& bname = base->Name();
    if (Lower(bname).find(needle) != std::string::npos) hit(0, bname, bname);
    // Closed bases are not opened for a search; nor is one searched that
    // only lingers open after a command.
    std::shared_ptr<core::Sorvik> db = base->Db();
    // The base's own name was matched above, so a closed base can still be found by name while its
    // series are left out.
    if (db == nullptr || db->IsClose() || base->Lingering()) continue;
    for (const core::SeriesPtr& s : db->Series().GetAll()) {
      if (ctx.Err()) {
        logger::DebugLogger.Println("FindItems canceled");
        return {};
      }
      if (s->deleted) continue;
      if (Lower(s->Name).find(needle) != std::string::npos) hit(1, s->Name, bname + "/" + s->Name);
    }
  }
  out.Param = OJson::object();
  out.Param["FindItems"] = std::move(hits);
  return {};
}

Error SeriesGetTransitValues(const InPacketT& in, OutPacketT& out, SessionI& session) {
  int64_t id = 0;
  auto b = TransitStart(in.Param, out, session, id, false, nullptr, 11000);
  if (!b.ok()) return b.error();
  auto values = b->db->Series().GetTransitValues(id);
  if (!values.ok()) return Fail(out, values.error(), 16000);
  out.Param = OJson::object();
  // Null and an empty object are different answers: null when the result holds no set of values,
  // {} when it holds a set with nothing in it. Below, the first star opens the Result and the
  // second the optional.
  if (!values->has_value()) {
    out.Param["Values"] = nullptr;
  } else {
    OJson m = OJson::object();
    for (const auto& [k, v] : **values) m[k] = v;
    out.Param["Values"] = std::move(m);
  }
  return {};
}

Error SeriesGetTransitValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  int64_t id = 0;
  std::string key;
  auto b = TransitStart(in.Param, out, session, id, true, &key);
  if (!b.ok()) return b.error();
  auto value = b->db->Series().GetTransitValue(id, key);
  if (!value.ok()) return Fail(out, value.error(), 16000);
  out.Param = OJson::object();
  out.Param["Value"] = *value;
  return {};
}

Error SeriesSetTransitValues(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  if (!Text(p, "baseName")) return Fail(out, Error(cust_error::IncorrectBaseName));
  // TransitStart repeats the checks of name and id. Making them here first lets them decide the
  // answer before "vals" is looked at, and "vals" is still judged before a base is connected.
  if (!SeriesIdText(p, "seriesId", Error(cust_error::IncorrectSeriesId)).ok()) {
    return Fail(out, Error(cust_error::IncorrectSeriesId));
  }
  // Every value is checked before anything changes.
  const Json* vals = Object(p, "vals");
  if (vals == nullptr) return Fail(out, Error(cust_error::IncorrectSetSeriesTransitValue));
  std::map<std::string, std::string> values;
  for (auto it = vals->begin(); it != vals->end(); ++it) {
    if (!it.value().is_string()) return Fail(out, Error(cust_error::IncorrectSetSeriesTransitValue));
    values.emplace(it.key(), it.value().get<std::string>());
  }
  int64_t id = 0;
  auto b = TransitStart(p, out, session, id, false, nullptr);
  if (!b.ok()) return b.error();
  return TransitChanged(out, b->db->Series().SetTransitValues(id, std::move(values)));
}

Error SeriesSetTransitValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  if (!Text(p, "baseName")) return Fail(out, Error(cust_error::IncorrectBaseName));
  if (!SeriesIdText(p, "seriesId", Error(cust_error::IncorrectSeriesId)).ok()) {
    return Fail(out, Error(cust_error::IncorrectSeriesId));
  }
  // Name, id, key and value are judged in this order before a base is connected; TransitStart then
  // reads the id and the key again to hand them over.
  if (!Text(p, "key")) return Fail(out, Error(cust_error::IncorrectSeriesTransitValueKey));
  std::optional<std::string> val = Text(p, "val");
  if (!val) return Fail(out, Error(cust_error::IncorrectSetSeriesTransitValue));
  int64_t id = 0;
  std::string key;
  auto b = TransitStart(p, out, session, id, true, &key);
  if (!b.ok()) return b.error();
  return TransitChanged(out, b->db->Series().SetTransitValue(id, key, *val));
}

Error SeriesRemoveTransitValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  int64_t id = 0;
  std::string key;
  auto b = TransitStart(in.Param, out, session, id, true, &key);
  if (!b.ok()) return b.error();
  return TransitChanged(out, b->db->Series().RemoveTransitValue(id, key));
}

Error SeriesRemoveTransitValues(const InPacketT& in, OutPacketT& out, SessionI& session) {
  int64_t id = 0;
  // No key is asked for, so the key pointer may be null: TransitStart does not touch it when
  // need_key is false.
  auto b = TransitStart(in.Param, out, session, id, false, nullptr);
  if (!b.ok()) return b.error();
  return TransitChanged(out, b->db->Series().RemoveTransitValues(id));
}

}  // namespace server::web
