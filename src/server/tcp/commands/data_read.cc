// Handlers of the data read commands. Each reaches its base through the
// client base id bound by BaseOpen and reads through that base's engine.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisklet/brisklet.h"
#include "core/aggregates/aggregates.h"
#include "core/catalogue/map_series.h"
#include "core/engine/read_context.h"
#include "core/engine/series_ops.h"
#include "core/engine/sorvik.h"
#include "core/record/record.h"
#include "core/types/series_ids.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/tcp_encode.h"
#include "server/tcp/commands/tcp_read_encode.h"

namespace server::tcp {

namespace {

using cust_error::Error;
using cust_error::Result;

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

bool Tracing() { return logger::DebugLevel() > 2; }

// The engine of the client base id that opens every payload.
Result<std::shared_ptr<core::Sorvik>> Resolve(ConnT& c, brisklet::BriskletT& r) {
  std::optional<int64_t> id = r.GetInt64();
  if (!id) return cust_error::BaseIdNotFound;
  return c.ResolveBase(*id);
}

ravel_shift::ConvertT Converter(core::Sorvik& db) {
  core::BaseT* b = db.DB();
  return b != nullptr ? b->Converter() : ravel_shift::ConvertT{};
}

// A reply of `size` payload bytes passes what the connection may send; the
// client is told so and pages with a smaller count.
bool TooLarge(ConnT& c, size_t size) {
  return size > static_cast<uint64_t>(c.MaxReply());
}

// Series ids at or below the reserved end are the catalogue's own records,
// which no client reads.
bool Reserved(int64_t sid) { return sid <= core::EndReservedId; }

// A long read that ended without an answer. While the connection is torn
// down nobody waits for one; otherwise the client would wait for ever, so it
// hears why. A cancelled context reads as DataContextDone, the error clients
// know for a read cut short.
Error AnswerCutShort(ConnT& c, const char* cmd, Error err) {
  if (c.TearingDown()) {
    logger::DebugLogger.Println(cmd, "stopped:", err.Text());
    return err;
  }
  if (cust_error::Is(err, concurrency::Canceled)) {
    (void)ReplyError(c, Error(cust_error::DataContextDone));
  } else {
    (void)ReplyError(c, err);
  }
  return err;
}

Error Fail(ConnT& c, Error err) {
  (void)ReplyError(c, err);
  return err;
}
Error Fail(ConnT& c, const char* text) { return Fail(c, Error::Plain(text)); }

// A command's payload and the base its first field names. The reader views
// the payload, so the two live together.
struct Request {
  std::vector<uint8_t> payload;
  brisklet::BriskletT r;
  std::shared_ptr<core::Sorvik> db;
};

// A payload that cannot be read owes no reply; a base that does not resolve
// is answered.
Error Open(ConnT& c, Request& q) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  q.payload = std::move(*payload);
  q.r = brisklet::NewReader(q.payload);
  auto db = Resolve(c, q.r);
  if (!db.ok()) return Fail(c, db.error());
  q.db = std::move(*db);
  return {};
}

// A failure of a read that runs under `ctx`: one cut short by it answers as such.
Error FailRead(ConnT& c, const char* cmd, const concurrency::Context& ctx, Error err) {
  if (ctx.Err()) return AnswerCutShort(c, cmd, err);
  return Fail(c, err);
}

// A slot answer copies stored rows out as they are (see RangeFormT).
core::RangeFormT RowsFor(int cls) {
  return cls == kWireSlot ? core::RangeFormT::kRows : core::RangeFormT::kRecs;
}

// The range reply of 23, 24 and 25, its records written by `cls`.
Error AnswerRange(ConnT& c, const char* cmd, core::Sorvik& db, Result<core::RecWitchCP> res,
                  int cls, const concurrency::Context& ctx) {
  if (!res.ok()) return FailRead(c, cmd, ctx, res.error());
  const core::RecWitchCP& r = *res;
  const size_t size = RangeReplySize(r, cls);
  if (TooLarge(c, size)) return Fail(c, kReplyTooLarge);
  brisklet::BriskletT w = brisklet::NewFlow(0, static_cast<int64_t>(size));
  if (Error err = AddRangeReply(w, r, cls, Converter(db), ctx)) return FailRead(c, cmd, ctx, err);
  return ReplyData(c, w);
}

// The record form of 30 and 33.
Error SendRecord(ConnT& c, core::Sorvik& db, const core::RecT& rec, int cls) {
  const size_t size = RecordSize(rec, cls);
  if (TooLarge(c, size)) return Fail(c, kReplyTooLarge);
  brisklet::BriskletT w = brisklet::NewFlow(0, static_cast<int64_t>(size));
  if (Error err = AddRecord(w, rec, cls, Converter(db))) return Fail(c, err);
  return ReplyData(c, w);
}

// The decoder of a thinned read; none for a read of stored bytes, or for a
// type whose values have no decoder.
std::optional<ravel_shift::DecoderT> ThinningDecoder(core::Sorvik& db, int64_t type,
                                                     int64_t density) {
  if (density == 0) return std::nullopt;
  ravel_shift::DecoderT d = Converter(db).GetConverter(type);
  if (!d) return std::nullopt;
  return d;
}

// Texts that several commands answer with.
constexpr const char* kBadDirect = "invalid direct";
constexpr const char* kBadMinTime = "invalid minimal time";
constexpr const char* kBadMaxTime = "invalid maximal time";
constexpr const char* kBadDpi = "invalid dpi";
constexpr const char* kNoSeries = "invalid record pointer";

// The span and density that end a thinned range read (24 and 25), and what
// its series makes of them.
struct ThinnedSpan {
  int64_t from = 0;
  int64_t to = 0;
  int16_t density = 0;
  int cls = 0;
  std::optional<ravel_shift::DecoderT> dec;
  const ravel_shift::DecoderT* decoder() const { return dec ? &*dec : nullptr; }
};

Error ReadThinnedSpan(ConnT& c, brisklet::BriskletT& r, core::Sorvik& db, int64_t sid,
                      ThinnedSpan& out) {
  std::optional<int64_t> from = r.GetInt64();
  if (!from) return Fail(c, kBadMinTime);
  std::optional<int64_t> to = r.GetInt64();
  if (!to) return Fail(c, kBadMaxTime);
  std::optional<int16_t> density = r.GetInt16();
  if (!density) return Fail(c, kBadDpi);
  auto [series, found] = db.Series().Load(sid);
  if (!found) return Fail(c, kNoSeries);
  Result<int> cls = WireClass(series->Type);
  if (!cls.ok()) return Fail(c, cls.error());
  out = {*from, *to, *density, *cls, ThinningDecoder(db, series->Type, *density)};
  return {};
}

}  // namespace

Error HandleDataGetBoundary(ConnT& c) {
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<int64_t> sid = r.GetInt64();
  if (!sid) return Fail(c, cust_error::BaseIdNotFound);
  if (Reserved(*sid)) return Fail(c, cust_error::SeriesInvalidId);
  if (Tracing()) logger::DebugLogger.Println("DataGetBoundary", *sid);

  Result<core::SeriesBoundsT> b = core::SeriesBounds(db, *sid, false);
  if (!b.ok()) return Fail(c, b.error());
  const std::string head_text = b->Start.String();
  const std::string last_text = b->End.String();

  brisklet::BriskletT w =
      brisklet::NewFlow(0, static_cast<int64_t>(24 + 4 + head_text.size() + 4 + last_text.size()));
  w.AddInt64(b->Min);
  w.AddInt64(b->Max);
  w.AddInt64(b->Rows);
  w.AddString(head_text);
  w.AddString(last_text);
  return ReplyData(c, w);
}

Error HandleDataGetCP(ConnT& c) {
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<int64_t> sid = r.GetInt64();
  if (!sid) return Fail(c, cust_error::SeriesIdNotFound);
  std::optional<int64_t> t = r.GetInt64();
  if (!t) return Fail(c, "invalid time");
  if (Reserved(*sid)) return Fail(c, cust_error::SeriesInvalidId);
  if (Tracing()) logger::DebugLogger.Println("DataGetCP", *sid, *t);

  Result<core::RecordPointerT> cp = db.GetCP(*sid, *t);
  if (!cp.ok()) return Fail(c, cp.error());
  const std::string text = cp->String();
  brisklet::BriskletT w = brisklet::NewFlow(0, static_cast<int64_t>(4 + text.size()));
  w.AddString(text);
  return ReplyData(c, w);
}

Error HandleDataGetFromCP(ConnT& c) {
  // The engine's own limit would start only once it is called; this one
  // covers the encoding too.
  const concurrency::Context ctx = core::ReadContext(c.Ctx());
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<std::string_view> text = r.GetStringView();
  if (!text) return Fail(c, "invalid CP");
  core::RecordPointerT cp;
  if (cp.Decode(*text)) return Fail(c, cust_error::DataIncorrectCP);
  if (Reserved(cp.Id)) return Fail(c, cust_error::SeriesInvalidId);
  auto [series, found] = db.Series().Load(cp.Id);
  if (!found) return Fail(c, kNoSeries);
  // 0 and 3 are the engine's to refuse.
  std::optional<uint8_t> dir = r.GetByte();
  if (!dir || *dir > 3) return Fail(c, kBadDirect);
  std::optional<int64_t> count = r.GetInt64();
  if (!count || *count < 1) return Fail(c, kBadDirect);
  if (Tracing()) {
    logger::DebugLogger.Println("DataGetFromCP", cp.Id, cp.Offset, cp.RowIndex, cp.Time, *count,
                                static_cast<int>(*dir));
  }

  Result<core::RecWitchCP> res =
      db.GetRangeFromCP(cp, kMinTime, kMaxTime, *count, *dir, nullptr, ctx, RowsFor(series->Class));
  return AnswerRange(c, "DataGetFromCP", db, std::move(res), series->Class, ctx);
}

Error HandleDateGetRangeFromCP(ConnT& c) {
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<std::string_view> text = r.GetStringView();
  if (!text) return Fail(c, "invalid CP");
  core::RecordPointerT cp;
  if (cp.Decode(*text)) return Fail(c, cust_error::DataIncorrectCP);
  if (Reserved(cp.Id)) return Fail(c, cust_error::SeriesInvalidId);
  std::optional<uint8_t> dir = r.GetByte();
  if (!dir) return Fail(c, kBadDirect);
  std::optional<int64_t> count = r.GetInt64();
  if (!count || *count < 1) return Fail(c, kBadDirect);
  ThinnedSpan span;
  if (Error err = ReadThinnedSpan(c, r, db, cp.Id, span)) return err;
  if (Tracing()) {
    logger::DebugLogger.Println("DataGetRangeFromCP", cp.Id, cp.Offset, cp.RowIndex, cp.Time,
                                span.from, span.to, *count, static_cast<int>(*dir), span.density);
  }

  const concurrency::Context& ctx = c.Ctx();
  Result<core::RecWitchCP> res =
      db.GetRangeFromCP_DPI(cp, span.from, span.to, *count, *dir, span.decoder(), span.density,
                            ctx, RowsFor(span.cls));
  return AnswerRange(c, "DataGetRangeFromCP", db, std::move(res), span.cls, ctx);
}

Error HandleDateGetRangeDirection(ConnT& c) {
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<int64_t> sid = r.GetInt64();
  if (!sid) return Fail(c, cust_error::SeriesIdNotFound);
  if (Reserved(*sid)) return Fail(c, cust_error::SeriesInvalidId);
  std::optional<uint8_t> dir = r.GetByte();
  if (!dir) return Fail(c, kBadDirect);
  int64_t limit = r.GetInt64().value_or(0);
  if (limit < 0) return Fail(c, "invalid limit");
  if (limit == 0 || limit > core::GetRangeLimitSimple) limit = core::GetRangeLimitSimple;
  ThinnedSpan span;
  if (Error err = ReadThinnedSpan(c, r, db, *sid, span)) return err;
  if (Tracing()) {
    logger::DebugLogger.Println("GetRangeDirection", *sid, span.from, span.to, limit,
                                static_cast<int>(*dir), span.density);
  }

  const concurrency::Context& ctx = c.Ctx();
  Result<core::RecWitchCP> res =
      db.GetRangeDirection(*sid, span.from, span.to, limit, *dir, span.decoder(), span.density,
                           ctx, RowsFor(span.cls));
  return AnswerRange(c, "GetRangeDirection", db, std::move(res), span.cls, ctx);
}

Error HandleDataGetValueAtTime(ConnT& c) {
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<int64_t> sid = r.GetInt64();
  if (!sid) return Fail(c, cust_error::SeriesIdNotFound);
  std::optional<int64_t> t = r.GetInt64();
  if (!t) return Fail(c, "invalid time");
  if (Reserved(*sid)) return Fail(c, cust_error::SeriesInvalidId);
  if (Tracing()) logger::DebugLogger.Println("GetValueAtTime", *sid, *t);

  Result<core::RecT> rec = db.GetValueAtTime(*sid, *t, nullptr, false);
  if (!rec.ok()) return Fail(c, rec.error());
  auto [series, found] = db.Series().Load(*sid);
  if (!found) return Fail(c, kNoSeries);
  const cross_def::Value& v = rec->Value;
  const bool fits =
      series->Class == kWireSlot
          ? v.Is<cross_def::Array8>()
          : series->Class == kWireBytes && (v.Is<cross_def::Bytes>() || v.Is<std::string>());
  if (!fits) return Fail(c, cust_error::DataBadValueFormat);
  return SendRecord(c, db, *rec, series->Class);
}

Error HandleDataMathFunc(ConnT& c) {
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<int64_t> sid = r.GetInt64();
  if (!sid) return Fail(c, cust_error::SeriesIdNotFound);
  std::optional<int64_t> from = r.GetInt64();
  if (!from) return Fail(c, kBadMinTime);
  std::optional<int64_t> to = r.GetInt64();
  if (!to) return Fail(c, kBadMaxTime);
  std::optional<int64_t> mask = r.GetInt64();
  if (!mask) return Fail(c, "invalid algorithm");
  if (Reserved(*sid)) return Fail(c, cust_error::SeriesInvalidId);
  if (Tracing()) logger::DebugLogger.Println("DataMathFunc", *sid, *from, *to, *mask);

  const concurrency::Context& ctx = c.Ctx();
  Result<cross_def::Map> figures = core::GetRangeForMath(db, *sid, *from, *to, *mask, ctx);
  if (!figures.ok()) return FailRead(c, "DataMathFunc", ctx, figures.error());
  Result<std::string> json = AggregatesJson(*figures);
  if (!json.ok()) return Fail(c, json.error());
  brisklet::BriskletT w = brisklet::NewFlow(0, static_cast<int64_t>(4 + json->size()));
  w.AddString(*json);
  return ReplyData(c, w);
}

Error HandleDataGetLastValue(ConnT& c) {
  Request req;
  if (Error err = Open(c, req)) return err;
  brisklet::BriskletT& r = req.r;
  core::Sorvik& db = *req.db;
  std::optional<int64_t> sid = r.GetInt64();
  if (!sid) return Fail(c, cust_error::BaseIdNotFound);
  if (Reserved(*sid)) return Fail(c, cust_error::SeriesInvalidId);
  auto [series, found] = db.Series().Load(*sid);
  if (!found) return Fail(c, kNoSeries);
  Result<int> cls = WireClass(series->Type);
  if (!cls.ok()) return Fail(c, cls.error());
  if (Tracing()) logger::DebugLogger.Println("GetLastValue", *sid);

  Result<core::RecT> rec = db.GetLastValue(*sid, nullptr);
  if (!rec.ok()) return Fail(c, rec.error());
  if (series->Class == kWireSlot && !rec->Value.Is<cross_def::Array8>()) {
    return Fail(c, cust_error::DataBadValueFormat);
  }
  return SendRecord(c, db, *rec, *cls);
}

}  // namespace server::tcp
