// The data commands: the newest row, the row at a time, ranges by time and
// from continuation pointers, bounds, pointers of times, aggregates, and row
// writes and deletions. Each connects its base on first use through the
// session, then reads or writes through the base's engine.
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/aggregates/aggregates.h"
#include "core/catalogue/map_series.h"
#include "core/engine/read_context.h"
#include "core/engine/series_ops.h"
#include "core/types/block_layout.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/text/byte_size.h"
#include "foundation/text/json_writer.h"
#include "ravel_shift/interface_to_type.h"
#include "server/web/commands/command_util.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/envelope.h"

namespace server::web {

namespace {

using cust_error::Error;
using cust_error::Result;

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// The series a data command works on, with its decoder and time form.
struct TargetT {
  HeldBaseT held;
  int64_t id = 0;
  core::SeriesPtr series;
  std::optional<ravel_shift::DecoderT> dec;
  bool millis = true;
  const ravel_shift::DecoderT* decoder() const { return dec && *dec ? &*dec : nullptr; }
  // A paged read of fixed-size rows hands over the stored rows, which the
  // page decodes as it writes them, instead of a record per row.
  bool rows() const { return series != nullptr && series->Class == core::kClassRows; }
  const ravel_shift::DecoderT* read_decoder() const { return rows() ? nullptr : decoder(); }
  core::RangeFormT form() const {
    return rows() ? core::RangeFormT::kRows : core::RangeFormT::kRecs;
  }
};

// The opening steps: "p" an object, "baseName", optionally "seriesId" before
// the base lookup. `p` is the request's parameters.
Error Start(const Json& p, OutPacketT& out, TargetT& t, bool read_id) {
  out.Param = OJson::object();
  if (!p.is_object()) return Fail(out, Error(cust_error::BadPacket));
  if (!p.contains("baseName") || !p["baseName"].is_string()) {
    return Fail(out, Error(cust_error::IncorrectBaseName));
  }
  if (read_id) {
    auto id = SeriesIdText(p, "seriesId", Error(cust_error::IncorrectSeriesId));
    if (!id.ok()) return Fail(out, id.error());
    t.id = *id;
  }
  return {};
}

// The base and its connection.
Error Connect(const Json& p, OutPacketT& out, SessionI& session, TargetT& t) {
  auto b = LookupBase(session, p, Error(cust_error::IncorrectBaseName), Error(cust_error::BaseNotFound));
  if (!b.ok()) return Fail(out, b.error());
  t.held = std::move(*b);
  return ConnectHeld(session, t.held, out);
}

// The opening with the series id, then the base and its connection.
Error Open(const Json& p, OutPacketT& out, SessionI& session, TargetT& t) {
  if (Error err = Start(p, out, t, true)) return err;
  return Connect(p, out, session, t);
}

// The series of `id` in the connected base, its decoder and time form.
Error FindSeries(OutPacketT& out, TargetT& t, int64_t id) {
  auto [s, found] = t.held.db->Series().Load(id);
  if (!found || s == nullptr) return Fail(out, Error(cust_error::IncorrectSeriesId));
  t.series = s;
  t.dec = t.held.base->Converter().GetConverter(s->Type);
  t.millis = MillisForm(s->ViewTimeMod);
  return {};
}

// Writes go to a series of the connected base, never to the engine's own
// series (reserved ids), which are refused before the base is looked up.
Error OpenWritable(const Json& p, OutPacketT& out, SessionI& session, TargetT& t) {
  if (Error err = Start(p, out, t, true)) return err;
  if (t.id <= core::EndReservedId) return Fail(out, Error(cust_error::SeriesInvalidId));
  if (Error err = Connect(p, out, session, t)) return err;
  return FindSeries(out, t, t.id);
}

// "Data" of a one-row read.
Error AnswerRec(OutPacketT& out, const Result<core::RecT>& rec, bool millis) {
  if (!rec.ok()) return Fail(out, rec.error());
  out.Param["Data"] = RecJson(*rec, millis);
  return {};
}

// A read that ran under `ctx`: one cut short answers as the data context's end.
Error FailRead(OutPacketT& out, const concurrency::Context& ctx, const Error& err) {
  if (ctx.Err() && cust_error::Is(err, concurrency::Canceled)) {
    return Fail(out, Error(cust_error::DataContextDone));
  }
  return Fail(out, err);
}

// "Data" of a range read as text, unless the page would not fit one reply.
Error AnswerRange(OutPacketT& out, const concurrency::Context& ctx, Result<core::RecWitchCP> res,
                  bool millis, const ravel_shift::DecoderT* decoder = nullptr) {
  if (!res.ok()) return FailRead(out, ctx, res.error());
  core::RecWitchCP r = std::move(*res);
  Error err;
  if (const size_t bound = RangeJsonBound(r); bound > kMaxReplyBytes) {
    err = Fail(out, Error::Plain(kReplyTooLarge));
  } else {
    BeginDataText(out, bound);
    AppendRangeJson(out.DataText, r, millis, decoder);
  }
  return err;
}

// Where a read from a continuation pointer starts, and which way it goes.
struct CursorT {
  core::RecordPointerT cp;
  int64_t direct = 0;
};

// The pointer of "cp" and "direct" as an unsigned byte (default towards newer
// rows). Pointers into the reserved series are no pointers a client was given.
Result<CursorT> ReadCursor(const Json& p) {
  std::optional<std::string> text = Text(p, "cp");
  if (!text) return Error(cust_error::IncorrectParamCP);
  CursorT c;
  if (Error err = c.cp.Decode(*text)) return err;
  if (c.cp.Id <= core::EndReservedId) return Error(cust_error::DataIncorrectCP);
  auto direct = IntOr(p, "direct", core::toMax, Error(cust_error::DataIncorrectDirection), 0, 255);
  if (!direct.ok()) return direct.error();
  c.direct = *direct;
  return c;
}

// The time window of "timeMin" and "timeMax".
struct WindowT {
  int64_t min = 0;
  int64_t max = 0;
};

Result<WindowT> ReadWindow(const Json& p, bool millis) {
  auto min = EngineTime(p, "timeMin", "", millis, Error(cust_error::IncorrectParamTimeMin));
  if (!min.ok()) return min.error();
  auto max = EngineTime(p, "timeMax", "", millis, Error(cust_error::IncorrectParamTimeMax));
  if (!max.ok()) return max.error();
  return WindowT{*min, *max};
}

// "limit" (default 0, at most one page).
Result<int64_t> ReadLimit(const Json& p) {
  auto limit = IntOr(p, "limit", 0, Error(cust_error::DataIncorrectLimit));
  if (limit.ok() && *limit > core::GetRangeLimitSimple) return core::GetRangeLimitSimple;
  return limit;
}

}  // namespace

Error GetLastValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Open(p, out, session, t)) return err;
  if (Error err = FindSeries(out, t, t.id)) return err;
  return AnswerRec(out, t.held.db->GetLastValue(t.id, t.decoder()), t.millis);
}

Error GetValue(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Open(p, out, session, t)) return err;
  if (!IsNumber(p, "time")) return Fail(out, Error(cust_error::IncorrectParamTime));
  if (Error err = FindSeries(out, t, t.id)) return err;
  auto time = EngineTime(p, "time", "", t.millis, Error(cust_error::IncorrectParamTime));
  if (!time.ok()) return Fail(out, time.error());
  return AnswerRec(out, t.held.db->GetValueAtTime(t.id, *time, t.decoder(), false), t.millis);
}

Error GetRange(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Open(p, out, session, t)) return err;
  if (!IsNumber(p, "timeMin")) return Fail(out, Error(cust_error::IncorrectParamTimeMin));
  auto dpi = IntOr(p, "dpi", 0, Error(cust_error::IncorrectParamValue));
  if (!dpi.ok()) return Fail(out, dpi.error());
  const bool outer = Bool(p, "outerRange").value_or(false);
  if (!IsNumber(p, "timeMax")) return Fail(out, Error(cust_error::IncorrectParamTimeMax));
  if (Error err = FindSeries(out, t, t.id)) return err;
  auto w = ReadWindow(p, t.millis);
  if (!w.ok()) return Fail(out, w.error());
  const concurrency::Context ctx = core::ReadContext(session.Context());
  return AnswerRange(
      out, ctx, t.held.db->GetRange(t.id, w->min, w->max, t.decoder(), *dpi, outer, ctx), t.millis);
}

Error GetBoundary(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Open(p, out, session, t)) return err;
  core::Sorvik& db = *t.held.db;
  auto [series, known] = db.Series().Load(t.id);
  Result<core::SeriesBoundsT> b = core::SeriesBounds(db, t.id, true);
  if (!b.ok()) {
    if (!known && !db.GetBlockIndex(t.id).second) {
      return Fail(out, Error(cust_error::IncorrectSeriesId));
    }
    return Fail(out, b.error());
  }
  const bool millis = known && MillisForm(series->ViewTimeMod);
  const int64_t div = millis ? 1000000 : 1;
  const uint64_t bytes = static_cast<uint64_t>(b->Blocks) * static_cast<uint64_t>(db.BlockBytes());
  OJson data = OJson::object();
  data["Min"] = b->Min / div;
  data["Max"] = b->Max / div;
  data["Count"] = b->Rows;
  data["Size"] = util::LenReadable(bytes, 2);
  data["StartCP"] = b->Start.String();
  data["EndCP"] = b->End.String();
  out.Param["Data"] = std::move(data);
  return {};
}

Error GetFromCP(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Start(p, out, t, false)) return err;
  auto c = ReadCursor(p);
  if (!c.ok()) return Fail(out, c.error());
  auto id = SeriesIdText(p, "seriesId", Error(cust_error::IncorrectSeriesId));
  if (!id.ok()) return Fail(out, id.error());
  auto limit = ReadLimit(p);
  if (!limit.ok()) return Fail(out, limit.error());
  if (Error err = Connect(p, out, session, t)) return err;
  if (Error err = FindSeries(out, t, *id)) return err;
  // The pointer names its own series, which decodes what it reads.
  if (Error err = FindSeries(out, t, c->cp.Id)) return err;
  const concurrency::Context ctx = core::ReadContext(session.Context());
  return AnswerRange(out, ctx,
                     t.held.db->GetRangeFromCP(c->cp, kMinTime, kMaxTime, *limit, c->direct,
                                               t.read_decoder(), ctx, t.form()),
                     t.millis, t.decoder());
}

Error GetRangeFromCP(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Start(p, out, t, true)) return err;
  auto limit = ReadLimit(p);
  if (!limit.ok()) return Fail(out, limit.error());
  auto c = ReadCursor(p);
  if (!c.ok()) return Fail(out, c.error());
  if (Error err = Connect(p, out, session, t)) return err;
  if (!IsNumber(p, "timeMin")) return Fail(out, Error(cust_error::IncorrectParamTimeMin));
  if (!IsNumber(p, "timeMax")) return Fail(out, Error(cust_error::IncorrectParamTimeMax));
  if (Error err = FindSeries(out, t, t.id)) return err;
  if (Error err = FindSeries(out, t, c->cp.Id)) return err;
  auto w = ReadWindow(p, t.millis);
  if (!w.ok()) return Fail(out, w.error());
  int64_t dpi = 0;
  const IntRead thin = ReadInt(p, "dpi", dpi);
  if (thin == IntRead::kBad) return Fail(out, Error(cust_error::IncorrectParamValue));
  const concurrency::Context ctx = core::ReadContext(session.Context());
  core::Sorvik& db = *t.held.db;
  Result<core::RecWitchCP> res =
      thin == IntRead::kOk
          ? db.GetRangeFromCP_DPI(c->cp, w->min, w->max, *limit, c->direct, t.decoder(), dpi, ctx)
          : db.GetRangeFromCP(c->cp, w->min, w->max, *limit, c->direct, t.read_decoder(), ctx,
                              t.form());
  return AnswerRange(out, ctx, std::move(res), t.millis, t.decoder());
}

Error GetCP(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Start(p, out, t, true)) return err;
  if (!IsNumber(p, "time")) return Fail(out, Error(cust_error::IncorrectParamTime));
  if (Error err = Connect(p, out, session, t)) return err;
  if (Error err = FindSeries(out, t, t.id)) return err;
  auto time = EngineTime(p, "time", "nsOfTime", t.millis, Error(cust_error::IncorrectParamTime));
  if (!time.ok()) return Fail(out, time.error());
  Result<core::RecordPointerT> cp = t.held.db->GetCP(t.id, *time);
  if (!cp.ok()) return Fail(out, cp.error());
  out.Param["CP"] = cp->String();
  return {};
}

Error AddRow(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = OpenWritable(p, out, session, t)) return err;
  auto time = EngineTime(p, "time", "nsOfTime", t.millis, Error(cust_error::IncorrectParamTime));
  if (!time.ok()) return Fail(out, time.error());
  // The quality keeps the low 32 bits of its integer.
  auto q = NeedInt(p, "q", Error(cust_error::IncorrectParamQuality));
  if (!q.ok()) return Fail(out, q.error());
  const uint32_t qw = static_cast<uint32_t>(static_cast<uint64_t>(*q));
  const core::QualityT quality{static_cast<uint8_t>(qw >> 24), static_cast<uint8_t>(qw >> 16),
                               static_cast<uint8_t>(qw >> 8), static_cast<uint8_t>(qw)};
  const Json* v = Member(p, "value");
  if (v == nullptr || v->is_null()) return Fail(out, Error(cust_error::IncorrectParamValue));
  const cross_def::Value value = ToValue(*v);

  core::Sorvik& db = *t.held.db;
  if (t.series->Class == 0) {
    auto typed = ravel_shift::InterfaceToType(t.series->Type, value);
    if (typed.err) return Fail(out, typed.err);
    auto bytes = t.held.base->Converter().ValToBinary(typed.value);
    if (!bytes.ok()) return Fail(out, bytes.error());
    cross_def::Bytes slot = std::move(*bytes);
    // Short values sit at the end of a zero-filled slot.
    if (slot.size() < ravel_shift::kSlotSize) {
      slot.insert(slot.begin(), ravel_shift::kSlotSize - slot.size(), uint8_t{0});
    }
    if (auto w = db.Add(t.id, *time, slot, quality); !w.ok()) return Fail(out, w.error());
    return {};
  }
  if (auto w = db.Add(t.id, *time, value, quality); !w.ok()) return Fail(out, w.error());
  return {};
}

Error DeleteRow(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = OpenWritable(p, out, session, t)) return err;
  auto start =
      EngineTime(p, "timeStart", "nsOfTimeStart", t.millis, Error(cust_error::IncorrectParamTime));
  if (!start.ok()) return Fail(out, start.error());
  int64_t end = *start;
  if (IsNumber(p, "timeEnd")) {
    auto e =
        EngineTime(p, "timeEnd", "nsOfTimeEnd", t.millis, Error(cust_error::IncorrectParamTime));
    if (!e.ok()) return Fail(out, e.error());
    end = *e;
  }
  Result<int64_t> n = t.held.db->DelRows(t.id, *start, end);
  if (!n.ok()) return Fail(out, n.error());
  // A span without rows is "rec not found", as for a single row over TCP.
  if (*n == 0) return Fail(out, Error(cust_error::DataRecNotFound));
  out.Param["Data"] = OJson{{"count", *n}};
  return {};
}

Error GetMath(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  TargetT t;
  if (Error err = Open(p, out, session, t)) return err;
  // Always milliseconds, whatever the series' form.
  auto w = ReadWindow(p, true);
  if (!w.ok()) return Fail(out, w.error());
  if (Error err = FindSeries(out, t, t.id)) return err;
  auto mask = NeedInt(p, "algorithm", Error(cust_error::IncorrectParamAlgorithms));
  if (!mask.ok()) return Fail(out, mask.error());
  const concurrency::Context ctx = core::ReadContext(session.Context());
  Result<cross_def::Map> figures =
      core::GetRangeForMath(*t.held.db, t.id, w->min, w->max, *mask, ctx);
  if (!figures.ok()) return FailRead(out, ctx, figures.error());
  OJson data = OJson::object();
  for (const auto& [key, value] : *figures) {
    if (key == "work_time" || key == "stop_time") {
      auto ns = ravel_shift::GetFloat(value);
      data[key] = util::JsonNumberOrNull<OJson>(ns.value / 1e6);
      continue;
    }
    data[key] = ValueJson(value);
  }
  out.Param["Data"] = std::move(data);
  return {};
}

}  // namespace server::web
