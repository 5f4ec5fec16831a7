// The base commands: a session's own connections of bases, listing, reading,
// creating, changing, removing and repairing bases, their statistics and
// their transit values. Changes go through the catalogue's operations that
// the binary protocol uses too.
#include <optional>
#include <string>
#include <utility>

#include "core/bases/base_change.h"
#include "core/bases/bases.h"
#include "core/repair/repair.h"
#include "foundation/cust_error/errors.h"
#include "foundation/text/duration.h"
#include "foundation/util/path_validator.h"
#include "server/web/commands/command_util.h"
#include "server/web/commands/commands.h"

namespace server::web {

namespace {

using cust_error::Error;
using cust_error::Result;

constexpr const char* kDefaultFsType = "fs_mp";
constexpr const char* kDefaultDbSize = "500GB";
constexpr const char* kDefaultAutoSave = "1m";
// Both the default and the floor of the index cache size. AddBase uses it when the size is absent,
// and both AddBase and UpdateBase raise smaller numbers to it: 20 becomes 100, 500 stays 500.
constexpr int64_t kMinIndexCacheSize = 100;

// The object check and base lookup most commands start with.
Result<HeldBaseT> Lookup(SessionI& session, const InPacketT& in, OutPacketT& out) {
  // A refusal has already gone through Fail when it leaves here, so callers hand back b.error() as
  // it is and must not fill in the reply again. The same holds for NameOnly.
  if (!in.Param.is_object()) return Fail(out, Error(cust_error::BadPacket));
  auto b = LookupBase(session, in.Param, Error(cust_error::IncorrectBaseName),
                      Error(cust_error::IncorrectBaseName));
  if (!b.ok()) return Fail(out, b.error());
  return b;
}

// "baseName" without a catalogue lookup.
Result<std::string> NameOnly(const InPacketT& in, OutPacketT& out) {
  if (!in.Param.is_object()) return Fail(out, Error(cust_error::BadPacket));
  std::optional<std::string> name = Text(in.Param, "baseName");
  if (!name) return Fail(out, Error(cust_error::IncorrectBaseName));
  return std::move(*name);
}

// A retention object: the integer part of "type" as an 8-bit value and "lt".
// `bad` is the refusal of a number out of range.
Result<core::StoredLoopingT> ReadLooping(const Json& l, const Error& bad) {
  core::StoredLoopingT out;
  int64_t type = 0;
  if (ReadInt(l, "type", type) == IntRead::kBad) return bad;
  // Keeps the low eight bits, so 257 becomes 1 and -1 becomes 255; just a kBad read is refused. An
  // absent type is no error.
  out.Type = static_cast<uint8_t>(static_cast<uint64_t>(type));
  // The duration text is passed on unparsed. Each caller checks it, because AddBase and UpdateBase
  // answer a bad one with different errors.
  out.Lt = Text(l, "lt").value_or("");
  return out;
}

bool ParsesAsDuration(const std::string& text) { return util::ParseDuration(text).ok(); }

// A text setting that takes `def` when absent or empty.
std::string TextOr(const Json& p, std::string_view key, const char* def) {
  std::string v = Text(p, key).value_or("");
  return v.empty() ? def : v;
}

}  // namespace

Error ConnectBase(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto name = NameOnly(in, out);
  if (!name.ok()) return name.error();
  if (Error err = session.ConnectBase(*name)) {
    // An unknown base is reported as a wrong base name here, whereas DisconnectBase answers
    // BaseNotFound. Other errors pass through unchanged.
    if (cust_error::Is(err, cust_error::BaseNotFound)) err = cust_error::IncorrectBaseName;
    return Fail(out, err);
  }
  out.Param = OJson::object();
  return {};
}

Error DisconnectBase(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto name = NameOnly(in, out);
  if (!name.ok()) return name.error();
  Result<bool> released = session.DisconnectBase(*name);
  if (!released.ok()) return Fail(out, released.error());
  // Having nothing to release is not an error by itself: the request fails only if the catalogue
  // does not know the name either. Disconnecting twice from an existing base therefore succeeds
  // both times. When something was released, the catalogue is not asked.
  if (!*released && !session.Bases()->Get(*name).ok()) {
    return Fail(out, Error(cust_error::BaseNotFound));
  }
  out.Param = OJson::object();
  return {};
}

Error GetBaseList(const InPacketT&, OutPacketT& out, SessionI& session) {
  OJson list = OJson::array();
  // With no bases the reply still has BaseList, as an empty array.
  for (const core::BasesT::BasePtr& b : session.Bases()->GetList()) list.push_back(BaseJson(b->Settings()));
  out.Param = OJson::object();
  out.Param["BaseList"] = std::move(list);
  return {};
}

Error GetBase(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto b = Lookup(session, in, out);
  if (!b.ok()) return b.error();
  out.Param = OJson::object();
  out.Param["BaseInst"] = BaseJson(b->base->Settings());
  return {};
}

Error GetBaseStat(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto b = Lookup(session, in, out);
  if (!b.ok()) return b.error();
  out.Param = OJson::object();
  auto st = session.Bases()->GetInfo(*b->base);
  if (!st.ok()) {
    // BaseInfo is set to null before the refusal is filled in, so the member is not simply left
    // out when the statistics fail.
    out.Param["BaseInfo"] = nullptr;
    return Fail(out, st.error());
  }
  out.Param["BaseInfo"] = ValueJson(cross_def::Value(st->ToMap()));
  return {};
}

Error RepairBase(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto b = Lookup(session, in, out);
  if (!b.ok()) return b.error();
  core::BaseT& base = *b->base;
  // These checks do not claim the base. StartRepairBase can still refuse after them, and the
  // client then gets the same status error. Success means that the repair was started, not that it
  // has finished.
  if (base.IsStatus(core::BASE_CONNECTED) || base.IsStatus(core::BASE_HAS_CONNECTION) ||
      base.IsStatus(core::BASE_BUSY)) {
    return Fail(out, Error(cust_error::IncorrectBaseStatus));
  }
  // The repair marks the base busy before its task starts; its outcome goes
  // out as events.
  if (!core::StartRepairBase(base)) return Fail(out, Error(cust_error::IncorrectBaseStatus));
  out.Param = OJson::object();
  return {};
}

// Settings are read and checked before the catalogue's Add, so a request refused on the way
// creates nothing. Settings left out get defaults here, unlike in UpdateBase, where they stay
// unset.
Error AddBase(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return Fail(out, Error(cust_error::BadPacket));
  std::optional<std::string> name = Text(p, "baseName");
  if (!name || !util::ValidName(*name)) return Fail(out, Error(cust_error::IncorrectBaseName));
  const Error bad_props(cust_error::IncorrectNewBaseProperties);

  core::BaseSettingsT s;
  s.Name = *name;
  s.FsType = TextOr(p, "fs_type", kDefaultFsType);
  s.Comment = Text(p, "comment").value_or("");
  s.Path = Text(p, "path").value_or("");
  s.DbSize = TextOr(p, "db_size", kDefaultDbSize);
  s.AutoSave = Bool(p, "auto_save").value_or(false);
  s.AutoSaveDuration = TextOr(p, "auto_save_duration", kDefaultAutoSave);
  s.AutoSaveInterval = TextOr(p, "auto_save_interval", kDefaultAutoSave);
  s.UseIndexCache = Bool(p, "use_index_cache").value_or(false);
  auto cache = IntOr(p, "index_cache_size", kMinIndexCacheSize, bad_props);
  if (!cache.ok()) return Fail(out, cache.error());
  s.IndexCacheSize = std::max(*cache, kMinIndexCacheSize);
  if (const Json* l = Object(p, "looping")) {
    auto looping = ReadLooping(*l, bad_props);
    if (!looping.ok()) return Fail(out, looping.error());
    s.Looping = *looping;
  } else {
    // Without a looping object the type is 0 and the duration empty, and the empty text skips the
    // duration check below.
    s.Looping = core::StoredLoopingT{0, ""};
  }
  // The two auto-save texts are parsed only when auto-save is on; with it off they go to the
  // catalogue as given. An absent or empty text was already replaced by "1m".
  if (s.AutoSave &&
      (!ParsesAsDuration(s.AutoSaveDuration) || !ParsesAsDuration(s.AutoSaveInterval))) {
    return Fail(out, bad_props);
  }
  if (!s.Looping.Lt.empty()) {
    // The parser's own error goes to the client here, not bad_props as for the auto-save
    // durations.
    if (auto d = util::ParseDuration(s.Looping.Lt); !d.ok()) return Fail(out, d.error());
  }
  if (Error err = session.Bases()->Add(s)) return Fail(out, err);
  // Read back from the catalogue so that the reply shows the base's settings and not the
  // request's. If the base is gone again by now, the client gets Get's error although the Add
  // succeeded.
  auto added = session.Bases()->Get(s.Name);
  if (!added.ok()) return Fail(out, added.error());
  out.Param = OJson::object();
  out.Param["BaseInst"] = BaseJson((*added)->Settings());
  return {};
}

// The base to change is found by "baseName" beside BaseInst, while "name" inside BaseInst is the
// new name: baseName "a" with name "b" asks for a rename from a to b.
Error UpdateBase(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto b = Lookup(session, in, out);
  if (!b.ok()) return b.error();
  const Json* inst = Object(in.Param, "BaseInst");
  const Error bad_props(cust_error::IncorrectNewBaseProperties);
  if (inst == nullptr) return Fail(out, bad_props);

  // Everything is read and checked before anything moves.
  core::BaseChangeT ch;
  // These fields are optional values, so a member the client left out reaches core::UpdateBase as
  // unset and not as a default. Filling in defaults here, as AddBase does, would turn a partial
  // request into a change of every setting.
  ch.Comment = Text(*inst, "comment");
  ch.Name = Text(*inst, "name");
  ch.Path = Text(*inst, "path");
  ch.DbSize = Text(*inst, "db_size");
  ch.AutoSave = Bool(*inst, "auto_save");
  ch.AutoSaveDuration = Text(*inst, "auto_save_duration");
  ch.AutoSaveInterval = Text(*inst, "auto_save_interval");
  ch.UseIndexCache = Bool(*inst, "use_index_cache");
  int64_t cache = 0;
  // Three outcomes are kept apart: a bad number refuses the whole request, a good one is raised to
  // at least 100, and an absent one leaves the field unset so that the minimum is not applied by
  // accident.
  switch (ReadInt(*inst, "index_cache_size", cache)) {
    case IntRead::kBad:
      return Fail(out, bad_props);
    case IntRead::kOk:
      ch.IndexCacheSize = std::max(cache, kMinIndexCacheSize);
      break;
    case IntRead::kAbsent:
      break;
  }
  if (const Json* l = Object(*inst, "looping")) {
    auto looping = ReadLooping(*l, bad_props);
    if (!looping.ok()) return Fail(out, looping.error());
    if (!looping->Lt.empty() && !ParsesAsDuration(looping->Lt)) {
      return Fail(out, Error(cust_error::IncorrectPropLoopingDuration));
    }
    ch.Looping = *looping;
  }
  ch.EnsureTransitMap = true;
  ch.BadName = &cust_error::IncorrectBaseName;

  auto updated = core::UpdateBase(*session.Bases(), b->name, ch);
  if (!updated.ok()) return Fail(out, updated.error());
  out.Param = OJson::object();
  // Taken from the returned base, not from b->name, which is the name the request used to find it.
  out.Param["baseName"] = (*updated)->Name();
  out.Param["BaseInst"] = BaseJson((*updated)->Settings());
  return {};
}

Error RemoveBase(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto name = NameOnly(in, out);
  if (!name.ok()) return name.error();
  // There is no lookup beforehand: an unknown name is left for Remove to judge, and its error is
  // what the client sees.
  if (Error err = session.Bases()->Remove(*name)) {
    // The whole text, with a numbered error's "#" and code in it.
    out.Code = -1;
    out.Description = err.Text();
    return err;
  }
  // Success echoes the request's parameters, where the connect and disconnect commands answer with
  // an empty object.
  out.Param = in.Param;
  return {};
}

Error BaseGetTransitValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto b = Lookup(session, in, out);
  if (!b.ok()) return b.error();
  std::optional<std::string> key = Text(in.Param, "key");
  if (!key) return Fail(out, Error(cust_error::IncorrectBaseTransitValueKey));
  // The flag, not the value, tells whether the key exists. An unknown key gets the same error as a
  // request without one.
  auto [value, held] = b->base->GetTransitValue(*key);
  if (!held) return Fail(out, Error(cust_error::IncorrectBaseTransitValueKey));
  out.Param = OJson::object();
  out.Param["BaseInst"] = BaseJson(b->base->Settings());
  OJson entry = OJson::object();
  // The requested key becomes the member name: asking for "k1" gives a TransitionValue object
  // whose single member is "k1".
  entry[*key] = ValueJson(value);
  out.Param["TransitionValue"] = std::move(entry);
  return {};
}

Error BaseSetTransitValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto b = Lookup(session, in, out);
  if (!b.ok()) return b.error();
  std::optional<std::string> key = Text(in.Param, "key");
  if (!key) return Fail(out, Error(cust_error::IncorrectBaseTransitValueKey));
  const Json* val = Member(in.Param, "val");
  if (val == nullptr) return Fail(out, Error(cust_error::IncorrectBaseTransitValue));
  // The catalogue is passed along with the base, so the change goes through the core operation and
  // not straight to the base. On success out.Param is left untouched.
  if (Error err = core::SetBaseTransitValue(*session.Bases(), *b->base, *key, ToValue(*val))) {
    return Fail(out, err);
  }
  return {};
}

Error BaseRemoveTransitValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto b = Lookup(session, in, out);
  if (!b.ok()) return b.error();
  std::optional<std::string> key = Text(in.Param, "key");
  if (!key) return Fail(out, Error(cust_error::IncorrectBaseTransitValueKey));
  // Whether the key exists is not checked here; the core operation decides what removing an
  // unknown key means.
  if (Error err = core::RemoveBaseTransitValue(*session.Bases(), *b->base, *key)) {
    return Fail(out, err);
  }
  return {};
}

}  // namespace server::web
