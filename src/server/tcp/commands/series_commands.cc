// Handlers of the series commands. They name the base by its name and hold a
// catalogue connection of it for their own length, so a command on a base
// that nobody holds opens it; the catalogue closes it again a moment after
// the last such command, so that a burst of them opens it once.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/series_ops.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/logger/logger.h"
#include "foundation/text/duration.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/tcp_encode.h"

namespace server::tcp {

namespace {

using cust_error::Error;

// A catalogue connection of one base, released on every way out.
class HeldBase {
 public:
  HeldBase(core::BasesT& bases, std::string name) : bases_(bases), name_(std::move(name)) {}
  ~HeldBase() {
    if (held_) (void)bases_.Disconnect(name_, -1, core::LastCloseT::kLinger);
  }
  HeldBase(const HeldBase&) = delete;
  HeldBase& operator=(const HeldBase&) = delete;

  Error Take(std::string_view from) {
    if (Error err = bases_.Connect(name_, -1, from)) return err;
    held_ = true;
    // Held open now, so the base can be neither moved nor removed.
    auto b = bases_.Get(name_);
    if (!b.ok()) return b.error();
    base_ = *b;
    db_ = base_->Db();
    if (db_ == nullptr || db_->IsClose()) return cust_error::BaseNotOpened;
    return {};
  }

  // Take, but an unknown base is the lookup's error rather than the
  // connection's.
  Error Open(std::string_view from) {
    if (auto b = bases_.Get(name_); !b.ok()) return b.error();
    return Take(from);
  }

  core::BaseT& base() { return *base_; }
  core::Sorvik& db() { return *db_; }

 private:
  core::BasesT& bases_;
  std::string name_;
  bool held_ = false;
  core::BasesT::BasePtr base_;
  std::shared_ptr<core::Sorvik> db_;
};

cross_def::Map LoopingMap(uint8_t type, const std::string& lt) {
  return {{"type", static_cast<int64_t>(type)}, {"lt", lt}};
}

cross_def::Map BaseInst(const core::BaseT& b) {
  const core::BaseSettingsT s = b.Settings();
  return {{"name", s.Name},
          {"comment", s.Comment},
          {"path", s.Path},
          {"looping", LoopingMap(s.Looping.Type, s.Looping.Lt)}};
}

cross_def::Map SeriesInst(const core::SeriesT& s) {
  return {{"name", s.Name},
          {"type", s.Type},
          {"class", static_cast<int64_t>(s.Class)},
          {"view_time_mod", s.ViewTimeMod},
          {"id", std::to_string(s.Id)},
          {"comment", s.Comment},
          {"looping", LoopingMap(s.Looping.Type, s.Looping.Lt)}};
}

// The fields after the series id that create and update share.
struct SeriesFields {
  std::string name;
  int64_t type = 0;
  uint8_t cls = 0;
  std::string comment;
  config::LoopingT looping;
};

// Reads type to lifetime; the name is read by the caller, whose rules differ.
// A failure is the reply's error.
Error ReadSeriesTail(brisklet::BriskletT& r, SeriesFields& f, bool check_type) {
  std::optional<int64_t> type = r.GetInt64();
  if (!type) return cust_error::SeriesIncorrectType;
  f.type = *type;
  if (check_type) {
    auto [valid, cls] = core::ValidSeriesType(f.type);
    if (!valid) return cust_error::SeriesIncorrectType;
    f.cls = cls;
  }
  // The view-time mode must be there but is not taken: these commands store 0.
  if (!r.GetByte()) return cust_error::SeriesIncorrectTimeMode;
  std::optional<std::string> comment = r.GetString();
  if (!comment) return Error::Plain("incorrect series comment");
  f.comment = std::move(*comment);
  std::optional<uint8_t> loop_type = r.GetByte();
  if (!loop_type) return Error::Plain("incorrect series looping type");
  f.looping.Type = *loop_type;
  std::optional<std::string> lt = r.GetString();
  if (!lt) return Error::Plain("incorrect series looping duration time");
  f.looping.Lt = std::move(*lt);
  return {};
}

// The lifetime in nanoseconds; the empty text is none.
Error ParseLifetime(config::LoopingT& l) {
  l.LifeTime = 0;
  if (l.Lt.empty()) return {};
  auto d = util::ParseDuration(l.Lt);
  if (!d.ok()) return d.error();
  l.LifeTime = *d;
  return {};
}

}  // namespace

Error HandleSeriesCreate(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> base_name = r.GetString();
  if (!base_name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  if (auto b = c.Bases().Get(*base_name); !b.ok()) return ReplyError(c, b.error());
  std::optional<int64_t> id = r.GetInt64();
  if (!id) return ReplyError(c, std::string_view("incorrect id"));
  std::optional<std::string> name = r.GetString();
  if (!name) return ReplyError(c, Error(cust_error::SeriesIncorrectName));
  SeriesFields f;
  f.name = std::move(*name);
  if (Error err = ReadSeriesTail(r, f, true)) return ReplyError(c, err);
  if (Error err = ParseLifetime(f.looping)) return ReplyError(c, err);
  // Reserved ids belong to the engine's own series.
  if (*id == core::SeriesInfoId) return ReplyError(c, Error(cust_error::IncorrectNewSeriesId));
  if (*id <= core::EndReservedId) return ReplyError(c, Error(cust_error::SeriesInvalidId));

  core::SeriesT s;
  s.Name = f.name;
  s.Class = f.cls;
  s.Type = f.type;
  s.Id = *id;
  s.Comment = f.comment;
  s.Looping = f.looping;

  HeldBase held(c.Bases(), *base_name);
  if (Error err = held.Take(c.RemoteAddr())) return ReplyError(c, err);
  logger::DebugLogger.Println("tcp: create series " + s.Name + " on base - " +
                              std::string(c.RemoteAddr()) + "->" + *base_name);
  if (Error err = core::CreateSeries(held.db(), s, core::NewIdT::kGiven)) {
    logger::ErrorLogger.Println("tcp: create series", s.Id, err.Text());
    return ReplyError(c, err);
  }
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::AddSeries, "addSeries",
                 {{"BaseInst", BaseInst(held.base())}, {"SeriesInst", SeriesInst(s)}});
  return {};
}

Error HandleSeriesRemove(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> base_name = r.GetString();
  if (!base_name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  std::optional<int64_t> id = r.GetInt64();
  if (!id) return ReplyError(c, Error(cust_error::SeriesIncorrectName));
  HeldBase held(c.Bases(), *base_name);
  if (Error err = held.Open(c.RemoteAddr())) return ReplyError(c, err);
  if (Error err = held.db().DelSeries(*id)) return ReplyError(c, err);
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::RemoveSeries, "removeSeries",
                 {{"baseName", *base_name}, {"seriesId", std::to_string(*id)}});
  return {};
}

Error HandleSeriesUpdate(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> base_name = r.GetString();
  if (!base_name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  std::optional<int64_t> id = r.GetInt64();
  if (!id) return ReplyError(c, Error(cust_error::SeriesIncorrectName));
  if (auto b = c.Bases().Get(*base_name); !b.ok()) return ReplyError(c, b.error());
  std::optional<std::string> name = r.GetString();
  if (!name || name->empty()) return ReplyError(c, Error(cust_error::SeriesIncorrectName));
  SeriesFields f;
  f.name = std::move(*name);
  if (Error err = ReadSeriesTail(r, f, false)) return ReplyError(c, err);

  HeldBase held(c.Bases(), *base_name);
  if (Error err = held.Take(c.RemoteAddr())) return ReplyError(c, err);
  core::MapSeries& ms = held.db().Series();
  // Clients' series only: the catalogue's own series is not theirs to change.
  auto [current, found] = ms.LoadSeries(*id);
  if (!found) return ReplyError(c, Error(cust_error::SeriesIdNotFound));
  auto [valid, cls] = core::ValidSeriesType(f.type);
  if (!valid || cls != current->Class) return ReplyError(c, Error(cust_error::SeriesIncorrectType));
  if (Error err = ParseLifetime(f.looping)) return ReplyError(c, err);

  // Writers and other commands read the shared record while this runs: the
  // change is made on a copy, which Update puts in its place once stored
  // (with the stored transit values).
  core::SeriesT s = *current;
  s.Type = f.type;
  s.Name = f.name;
  s.Comment = f.comment;
  s.Looping = f.looping;
  s.ViewTimeMod = 0;
  if (Error err = ms.Update(s)) return ReplyError(c, err);
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::UpdateSeries, "updateSeries",
                 {{"BaseInst", BaseInst(held.base())}, {"SeriesInst", SeriesInst(s)}});
  return {};
}

Error HandleSeriesGetAll(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> base_name = r.GetString();
  if (!base_name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  HeldBase held(c.Bases(), *base_name);
  if (Error err = held.Open(c.RemoteAddr())) return ReplyError(c, err);
  // Records are replaced, never changed, so the copied pointers stay consistent.
  std::vector<core::SeriesPtr> all = held.db().Series().GetAll();
  std::erase_if(all, [](const core::SeriesPtr& s) { return s->deleted; });
  int64_t size = 8;
  for (const core::SeriesPtr& s : all) size += SeriesRecordSize(*s);
  brisklet::BriskletT w = brisklet::NewFlow(0, size);
  w.AddInt64(static_cast<int64_t>(all.size()));
  for (const core::SeriesPtr& s : all) AddSeriesRecord(w, *s);
  return ReplyData(c, w);
}

Error HandleSeriesGetInfo(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> base_name = r.GetString();
  if (!base_name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  std::optional<std::string> name = r.GetString();
  if (!name) return ReplyError(c, Error(cust_error::SeriesIncorrectName));
  HeldBase held(c.Bases(), *base_name);
  if (Error err = held.Open(c.RemoteAddr())) return ReplyError(c, err);
  for (const core::SeriesPtr& s : held.db().Series().GetAll()) {
    if (s->deleted || s->Name != *name) continue;
    brisklet::BriskletT w = brisklet::NewFlow(0, SeriesRecordSize(*s));
    AddSeriesRecord(w, *s);
    return ReplyData(c, w);
  }
  return ReplyError(c, Error(cust_error::SeriesNotFound));
}

Error HandleSeriesGetInfoById(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> base_name = r.GetString();
  if (!base_name) return ReplyError(c, Error(cust_error::BaseIncorrectName));
  std::optional<int64_t> id = r.GetInt64();
  if (!id) return ReplyError(c, Error(cust_error::SeriesIdNotFound));
  HeldBase held(c.Bases(), *base_name);
  if (Error err = held.Open(c.RemoteAddr())) return ReplyError(c, err);
  auto [s, found] = held.db().Series().LoadSeries(*id);
  if (!found || s->deleted) return ReplyError(c, Error(cust_error::SeriesNotFound));
  brisklet::BriskletT w = brisklet::NewFlow(0, SeriesRecordSize(*s));
  AddSeriesRecord(w, *s);
  return ReplyData(c, w);
}

}  // namespace server::tcp
