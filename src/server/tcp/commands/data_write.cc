// Handlers of the row writes and deletions: one row, a batch written before
// the reply, the row at one time and the rows of a span. They reach a base
// only through the client base id bound on this connection.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/sorvik.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/row_batch.h"
#include "server/tcp/commands/tcp_encode.h"

namespace server::tcp {

namespace {

using cust_error::Error;
using cust_error::Result;

constexpr std::string_view kInvalidTime = "invalid time";

// Rows as the client sent them; the server's stop ends the batch early.
BatchPolicyT StopPolicy(const ConnT& c) {
  BatchPolicyT p;
  p.stop = c.ServerStop();
  return p;
}

Result<std::shared_ptr<core::Sorvik>> ResolveId(ConnT& c, brisklet::BriskletT& r) {
  std::optional<int64_t> id = r.GetInt();
  if (!id) return Error(cust_error::BaseIdNotFound);
  return c.ResolveBase(*id);
}

// The system series are written only by the engine's own catalogue.
Result<int64_t> SeriesId(brisklet::BriskletT& r) {
  std::optional<int64_t> id = r.GetInt();
  if (!id) return Error(cust_error::SeriesIdNotFound);
  if (*id <= core::EndReservedId) return Error(cust_error::SeriesInvalidId);
  return *id;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 15]);
  }
  return s;
}

Error ReplyBroken(ConnT& c) {
  std::string text = "broken packet from " + std::string(c.RemoteAddr());
  logger::ErrorLogger.Println(text);
  return ReplyError(c, text);
}

// A row command up to its series id. The reader views the payload, so the two
// live together.
struct RowRequest {
  std::vector<uint8_t> payload;
  brisklet::BriskletT r;
  std::shared_ptr<core::Sorvik> db;
  int64_t series = 0;
};

// Set when the command ends here, to what its handler returns: a payload that
// cannot be read owes no reply, a bad base or series id is answered.
std::optional<Error> Open(ConnT& c, RowRequest& q) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  q.payload = std::move(*payload);
  q.r = brisklet::NewReader(q.payload);
  auto db = ResolveId(c, q.r);
  if (!db.ok()) return ReplyError(c, db.error());
  auto series = SeriesId(q.r);
  if (!series.ok()) return ReplyError(c, series.error());
  q.db = std::move(*db);
  q.series = *series;
  return std::nullopt;
}

}  // namespace

Error HandleDataAddRow(ConnT& c) {
  RowRequest req;
  if (std::optional<Error> done = Open(c, req)) return *done;
  brisklet::BriskletT& r = req.r;
  // A missing class byte reads as 0; the time then fails.
  const uint8_t cls = r.GetByte().value_or(0);
  std::optional<int64_t> time = r.GetInt();
  if (!time) return ReplyError(c, kInvalidTime);
  std::span<const uint8_t> value;
  if (cls == 0) {
    auto v = r.GetBytes(8);
    if (!v) return ReplyError(c, std::string_view("invalid value"));
    value = *v;
  } else if (cls == 1) {
    std::optional<int32_t> len = r.GetInt32();
    if (!len || *len <= 0) return ReplyError(c, std::string_view("invalid len value"));
    auto v = r.GetBytes(*len);
    if (!v) return ReplyError(c, std::string_view("invalid value"));
    value = *v;
  }
  auto q = r.GetBytes(4);
  if (!q) return ReplyError(c, std::string_view("invalid quality"));
  core::QualityT quality{(*q)[0], (*q)[1], (*q)[2], (*q)[3]};

  if (logger::DebugLevel() > 2) {
    logger::DebugLogger.Println("DataAddRow", req.series, *time, Hex(value), Hex(*q));
  }
  auto w = req.db->Add(req.series, *time, cross_def::Bytes(value.begin(), value.end()), quality);
  if (!w.ok()) return ReplyError(c, w.error());
  return ReplyDone(c);
}

Error HandleDataDeleteRow(ConnT& c) {
  RowRequest req;
  if (std::optional<Error> done = Open(c, req)) return *done;
  brisklet::BriskletT& r = req.r;
  std::optional<int64_t> time = r.GetInt();
  if (!time) return ReplyError(c, kInvalidTime);

  if (logger::DebugLevel() > 2) {
    logger::DebugLogger.Println("DataDeleteRow", req.series, *time, *time);
  }
  auto n = req.db->DelRows(req.series, *time, *time);
  if (!n.ok()) return ReplyError(c, n.error());
  if (*n == 0) return ReplyError(c, Error(cust_error::DataRecNotFound));
  return ReplyDone(c);
}

Error HandleDataDeleteRows(ConnT& c) {
  RowRequest req;
  if (std::optional<Error> done = Open(c, req)) return *done;
  brisklet::BriskletT& r = req.r;
  std::optional<int64_t> from = r.GetInt();
  std::optional<int64_t> to = from ? r.GetInt() : std::nullopt;
  if (!from || !to) return ReplyError(c, kInvalidTime);

  if (logger::DebugLevel() > 2) {
    logger::DebugLogger.Println("DataDeleteRows", req.series, *from, *to);
  }
  auto n = req.db->DelRows(req.series, *from, *to);
  if (!n.ok()) return ReplyError(c, n.error());
  brisklet::BriskletT w = brisklet::NewFlow(0, 8);
  w.AddInt(*n);
  return ReplyData(c, w);
}

Error HandleDataAddRows(ConnT& c) {
  auto len = c.GetLenPacket();
  if (!len.ok()) return len.error();
  std::vector<uint8_t> batch;
  if (Error err = c.GetBuff(batch, *len)) {
    logger::ErrorLogger.Println(err.Text());
    (void)ReplyError(c, err);
    return err;
  }
  if (batch.size() < kBatchIdSize || batch.size() < static_cast<size_t>(*len)) {
    return ReplyBroken(c);
  }
  const int64_t id = BatchBaseId(batch);
  if (logger::DebugLevel() > 2) logger::DebugLogger.Println("AddRows", id, batch.size());
  // A closed base is refused rather than answered done with nothing written.
  auto db = c.ResolveBase(id);
  if (!db.ok()) return ReplyError(c, db.error());

  BatchResultT res = WriteRowBatch(**db, batch, StopPolicy(c));
  switch (res.end) {
    case BatchResultT::kComplete:
      return ReplyDone(c);
    case BatchResultT::kBroken:
      return ReplyBroken(c);
    case BatchResultT::kStopped:
    case BatchResultT::kClosed:
    case BatchResultT::kServerStop:
      return ReplyError(c, res.err);
  }
  return {};
}

}  // namespace server::tcp
