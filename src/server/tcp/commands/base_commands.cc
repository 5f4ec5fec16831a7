// Handlers of the commands on whole bases: create, open, describe, list,
// remove, update, close, repair, transit values and statistics. They reach
// bases only through the catalogue their connection hands them; opening and closing bind
// client base ids through the connection.
//
// Changes of a live base record (update, transit values) are stored at once
// through the catalogue's change of a stored record, under the base's lock.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cobaltine/structs/record_map.h"
#include "core/bases/base_change.h"
#include "core/bases/bases.h"
#include "core/repair/repair.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/logger/logger.h"
#include "foundation/text/duration.h"
#include "foundation/util/path_validator.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/tcp_encode.h"

namespace server::tcp {

namespace {

using cust_error::Error;

// Apart from the list command, a handler takes its whole payload first, reads the fields in wire
// order, then calls the catalogue or the connection and answers once. A payload that cannot be
// read ends the handler with its error and no reply; later refusals go out through ReplyError. The
// commands that change the catalogue publish their event only after ReplyDone has succeeded, so a
// refused command announces nothing. Absent trailing fields mostly fall back to defaults, which
// lets a client send a shorter request.
constexpr const char* kDefaultFsType = "fs_mp";
constexpr const char* kDefaultDbSize = "500GB";
// The describe and statistics commands answer an unknown base without a code.
constexpr std::string_view kPlainBaseNotFound = "base not found";

// The byte is widened to int64_t so that the event carries the type as an integer value.
cross_def::Map LoopingMap(uint8_t type, const std::string& lt) {
  return {{"type", static_cast<int64_t>(type)}, {"lt", lt}};
}

// Parses a non-empty lifetime text; the empty text is no lifetime.
Error CheckLifetime(const std::string& lt) {
  if (lt.empty()) return {};
  // Only the error is kept; the settings store the text itself, not the parsed duration. "5x"
  // fails here with an unknown unit.
  return util::ParseDuration(lt).error();
}

// Reads the base name a request starts with and finds that base. A missing
// name is an incorrect name; an unknown base is `unknown`, or the lookup's own
// error where that is empty. A failure is the reply's error.
cust_error::Result<core::BasesT::BasePtr> ReadBase(core::BasesT& bases, brisklet::BriskletT& r,
                                                   std::string& name, const Error& unknown = {}) {
  // Only a name that cannot be read is refused here. An empty but present name goes on to the
  // lookup.
  std::optional<std::string> text = r.GetString();
  if (!text) return Error(cust_error::BaseIncorrectName);
  name = std::move(*text);
  auto b = bases.Get(name);
  // A default Error tests false, which selects the lookup's own error. The transit commands pass
  // nothing and answer #10001, while repair passes its own error and answers #11002.
  if (!b.ok()) return unknown ? unknown : b.error();
  return b;
}

// The base and key the transit value commands start with.
struct TransitTarget {
  // The name as the request gave it, kept for the events published after the change.
  std::string name;
  core::BasesT::BasePtr base;
  std::string key;
};

// The base is resolved before the key is read, so an unknown base is reported even when the key is
// missing too. The reader is left just after the key, where the set command goes on to read the
// value.
cust_error::Result<TransitTarget> ReadTransitTarget(core::BasesT& bases, brisklet::BriskletT& r) {
  TransitTarget t;
  auto b = ReadBase(bases, r, t.name);
  if (!b.ok()) return b.error();
  t.base = std::move(*b);
  std::optional<std::string> key = r.GetString();
  if (!key) return Error(cust_error::IncorrectBaseTransitValueKey);
  t.key = std::move(*key);
  return t;
}

}  // namespace

// Only the name is required. A request that ends early leaves the remaining reads empty, and
// value_or turns them into defaults.
Error HandleBaseCreate(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);

  std::optional<std::string> name = r.GetString();
  // The order of the tests matters: the name may be dereferenced only once it is known to be
  // present.
  if (!name || name->empty() || !util::ValidName(*name)) {
    return ReplyError(c, Error(cust_error::BaseIncorrectName));
  }
  core::BaseSettingsT s;
  s.Name = *name;
  s.Comment = r.GetString().value_or("");
  s.Path = r.GetString().value_or("");
  if (s.Path.empty()) {
    // Without a configuration the path stays empty and goes to the catalogue that way.
    if (config::CfgT* cfg = c.Config()) s.Path = cfg->DbPath();
  }
  s.FsType = r.GetString().value_or("");
  if (s.FsType.empty()) s.FsType = kDefaultFsType;
  s.DbSize = r.GetString().value_or("");
  if (s.DbSize.empty()) s.DbSize = kDefaultDbSize;
  s.Looping.Type = r.GetByte().value_or(0);
  s.Looping.Lt = r.GetString().value_or("");
  // Checked before Add, so a bad lifetime creates no base. The fields after it may stay unread,
  // because the payload has already been taken whole from the connection.
  if (Error err = CheckLifetime(s.Looping.Lt)) return ReplyError(c, err);
  s.AutoAddSeries = r.GetBool().value_or(false);
  s.AutoSave = r.GetBool().value_or(false);
  s.AutoSaveDuration = r.GetString().value_or("");
  s.AutoSaveInterval = r.GetString().value_or("");

  // The first step that changes anything. A name that is already in the catalogue is refused here.
  if (Error err = c.Bases().Add(s)) return ReplyError(c, err);
  if (Error err = ReplyDone(c)) return err;
  // Built from the request's settings, not from the stored base, so the path appears as it was
  // before the catalogue cleaned it: the event may carry a trailing slash that the describe
  // command no longer shows.
  cross_def::Map inst{{"name", s.Name},
                      {"comment", s.Comment},
                      {"path", s.Path},
                      {"fs", s.FsType},
                      {"db_size", s.DbSize},
                      {"looping", LoopingMap(s.Looping.Type, s.Looping.Lt)},
                      {"auto_save", s.AutoSave},
                      {"auto_add_series", s.AutoAddSeries},
                      {"auto_save_duration", s.AutoSaveDuration},
                      {"auto_save_interval", s.AutoSaveInterval}};
  PublishCommand(event::AddBase, "addBase", {{"BaseInst", std::move(inst)}});
  return {};
}

// The client chooses the id and sends it before the name. The close command later takes that id
// alone.
Error HandleBaseOpen(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<int64_t> id = r.GetInt64();
  if (!id) return ReplyError(c, Error(cust_error::BaseIncorrectId));
  std::optional<std::string> name = r.GetString();
  if (!name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  // An id that is already bound is refused and keeps its first binding. The log gets the name as
  // well, which the reply does not carry.
  if (Error err = c.BindBase(*id, *name)) {
    logger::ErrorLogger.Println("tcp: open base", *name, err.Text());
    return ReplyError(c, err);
  }
  return ReplyDone(c);
}

Error HandleBaseGetInfo(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::string name;
  auto b = ReadBase(c.Bases(), r, name, Error::Plain(std::string(kPlainBaseNotFound)));
  if (!b.ok()) return ReplyError(c, b.error());
  // A copy, so the size computed for the buffer and the record written into it come from the same
  // values.
  const core::BaseSettingsT s = (*b)->Settings();
  brisklet::BriskletT w = brisklet::NewFlow(0, BaseRecordSize(s));
  AddBaseRecord(w, s);
  return ReplyData(c, w);
}

// The request carries no payload.
Error HandleBaseGetList(ConnT& c) {
  std::vector<core::BaseSettingsT> list;
  // Eight bytes for the count that precedes the records. An empty catalogue therefore answers with
  // just eight zero bytes.
  int64_t size = 8;
  for (const core::BasesT::BasePtr& b : c.Bases().GetList()) {
    // The settings are copied in a first pass because the count and the total size must be known
    // before writing starts. A base that changes meanwhile cannot make the two disagree.
    list.push_back(b->Settings());
    size += BaseRecordSize(list.back());
  }
  brisklet::BriskletT w = brisklet::NewFlow(0, size);
  w.AddInt64(static_cast<int64_t>(list.size()));
  for (const core::BaseSettingsT& s : list) AddBaseRecord(w, s);
  return ReplyData(c, w);
}

// A base in use and an unknown base are the two refusals a client can tell apart.
Error HandleBaseRemove(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> name = r.GetString();
  if (!name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  if (Error err = c.Bases().Remove(*name)) {
    if (cust_error::Is(err, cust_error::BaseInUsed)) return ReplyError(c, err);
    // Clients only tell "in use" from "no such base"; the cause goes to the log.
    logger::ErrorLogger.Println("tcp: remove base", *name, err.Text());
    return ReplyError(c, Error(cust_error::BaseIncorrectName));
  }
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::RemoveBase, "removeBase", {{"baseName", *name}});
  return {};
}

// Fields left out do not all behave alike. Comment, looping, flags and the auto-save texts are
// cleared, whereas name, path and size keep their current values. The file kind is not part of the
// request and stays as it is.
Error HandleBaseUpdate(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> current = r.GetString();
  if (!current) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  auto found = c.Bases().Get(*current);
  if (!found.ok()) return ReplyError(c, found.error());
  // Taken before the change, to supply the path when none is sent and to compare the size text.
  const core::BaseSettingsT old = (*found)->Settings();

  std::string name = r.GetString().value_or("");
  if (name.empty()) {
    // An empty new name means no rename. The current name needs no format check, as the lookup has
    // already found it.
    name = *current;
  } else if (!util::ValidName(name)) {
    return ReplyError(c, Error(cust_error::BaseIncorrectName));
  }
  const std::string comment = r.GetString().value_or("");
  std::string path = r.GetString().value_or("");
  if (path.empty()) path = old.Path;

  std::optional<std::string> size = r.GetString();
  // The size stays optional so that "not sent" differs from "sent empty". With "64MB" stored, no
  // field keeps 64MB, an empty text becomes "500GB", and "32MB" is passed on as it is.
  if (size && *size != old.DbSize && size->empty()) *size = kDefaultDbSize;

  // Holds a value from the start, so a request without the type byte resets looping instead of
  // keeping the old one, and the event below can dereference it.
  std::optional<core::StoredLoopingT> looping = core::StoredLoopingT{};
  if (std::optional<uint8_t> type = r.GetByte()) {
    looping->Type = *type;
    // Read only after a type byte, since the lifetime follows it on the wire.
    looping->Lt = r.GetString().value_or("");
    if (Error err = CheckLifetime(looping->Lt)) return ReplyError(c, err);
  }
  const bool auto_add = r.GetBool().value_or(false);
  const bool auto_save = r.GetBool().value_or(false);
  const std::string duration = r.GetString().value_or("");
  const std::string interval = r.GetString().value_or("");

  // Filled only once the request's own checks have passed, so a refusal above leaves the base
  // untouched.
  core::BaseChangeT change;
  change.Name = name;
  change.Path = path;
  change.Comment = comment;
  change.DbSize = size;
  change.Looping = looping;
  change.AutoAddSeries = auto_add;
  change.AutoSave = auto_save;
  change.AutoSaveDuration = duration;
  change.AutoSaveInterval = interval;
  change.BadName = &cust_error::BaseIncorrectName;
  if (auto b = core::UpdateBase(c.Bases(), *current, change); !b.ok()) {
    return ReplyError(c, b.error());
  }
  if (Error err = ReplyDone(c)) return err;
  // Describes the request rather than the stored record: a size that was not sent appears as an
  // empty text although the base keeps its old one.
  cross_def::Map inst{{"name", name},
                      {"comment", comment},
                      {"path", path},
                      {"db_size", size.value_or("")},
                      {"looping", LoopingMap(looping->Type, looping->Lt)},
                      {"auto_save", auto_save},
                      {"auto_add_series", auto_add},
                      {"auto_save_duration", duration},
                      {"auto_save_interval", interval}};
  // baseName is the name before the change, while BaseInst holds the new one. Listeners need both
  // to follow a rename.
  PublishCommand(event::UpdateBase, "updateBase",
                 {{"baseName", *current}, {"BaseInst", std::move(inst)}});
  return {};
}

// Works by id alone. Once an id has been unbound, closing it again is refused as an incorrect id.
Error HandleBaseClose(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<int64_t> id = r.GetInt64();
  if (!id) return ReplyError(c, Error(cust_error::BaseIncorrectId));
  if (Error err = c.UnbindBase(*id)) {
    logger::ErrorLogger.Println("tcp: close base", *id, err.Text());
    return ReplyError(c, err);
  }
  return ReplyDone(c);
}

Error HandleBaseRepair(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::string name;
  auto b = ReadBase(c.Bases(), r, name, Error(cust_error::IncorrectBaseName));
  if (!b.ok()) return ReplyError(c, b.error());
  core::BaseT& base = **b;
  // Repair is refused while the base is open, has a connection or is busy.
  if (base.IsStatus(core::BASE_CONNECTED) || base.IsStatus(core::BASE_HAS_CONNECTION) ||
      base.IsStatus(core::BASE_BUSY)) {
    return ReplyError(c, Error(cust_error::IncorrectBaseStatus));
  }
  // The outcome goes out as repair events; the reply only says it ended.
  core::RepairBase(base);
  return ReplyDone(c);
}

Error HandleBaseGetTransitValue(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  auto t = ReadTransitTarget(c.Bases(), r);
  if (!t.ok()) return ReplyError(c, t.error());
  auto [value, held] = t->base->GetTransitValue(t->key);
  // The flag, not the value, tells whether the key exists, because a stored null is a value too.
  if (!held) return ReplyError(c, Error(cust_error::IncorrectBaseTransitValueKey));
  brisklet::BriskletT w = brisklet::NewFlow(0, 64);
  // Values a web client stored (lists, nulls) have no tagged form.
  if (Error err = w.AddAny(value)) return ReplyError(c, err);
  return ReplyData(c, w);
}

Error HandleBaseSetTransitValue(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  auto t = ReadTransitTarget(c.Bases(), r);
  if (!t.ok()) return ReplyError(c, t.error());
  std::optional<cross_def::Value> value = r.GetAny();
  // Covers both a missing value and one whose tag the reader does not accept.
  if (!value) return ReplyError(c, Error(cust_error::IncorrectBaseTransitValue));
  if (Error err = core::SetBaseTransitValue(c.Bases(), *t->base, t->key, *value)) {
    return ReplyError(c, err);
  }
  // Taken after the change, so the settings in the event already include the new value.
  cross_def::Map stored = cobaltine::Map(t->base->Settings(), "json");
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::SetBaseTransit, "baseSetTransitValue",
                 {{"BaseInst", std::move(stored)},
                  {"baseName", t->name},
                  {"key", t->key},
                  {"val", std::move(*value)}});
  return {};
}

// Removing a key that the base does not hold still ends as done and still publishes the event.
Error HandleBaseRemoveTransitValue(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  auto t = ReadTransitTarget(c.Bases(), r);
  if (!t.ok()) return ReplyError(c, t.error());
  if (Error err = core::RemoveBaseTransitValue(c.Bases(), *t->base, t->key)) {
    return ReplyError(c, err);
  }
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::RemoveBaseTransit, "baseRemoveTransitValue",
                 {{"baseName", t->name}, {"key", t->key}});
  return {};
}

Error HandleBaseGetStat(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::string name;
  auto b = ReadBase(c.Bases(), r, name, Error::Plain(std::string(kPlainBaseNotFound)));
  if (!b.ok()) return ReplyError(c, b.error());
  auto st = c.Bases().GetInfo(**b);
  if (!st.ok()) return ReplyError(c, st.error());
  // Nine fields of eight bytes: the base size, then three counters and a percentage for the disk
  // and the same four for memory, 1 + 2 * 4 = 9, hence 72 bytes.
  brisklet::BriskletT w = brisklet::NewFlow(0, 9 * 8);
  w.AddInt64(st->BaseSize);
  // The order is part of the reply format: disk first, then memory.
  for (const core::UnitStat* u : {&st->DiskStat, &st->MemStat}) {
    w.AddUInt64(u->Total);
    w.AddUInt64(u->Free);
    w.AddUInt64(u->Used);
    w.AddFloat(u->UsedPercent);
  }
  return ReplyData(c, w);
}

}  // namespace server::tcp
