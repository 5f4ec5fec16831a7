/*
 * Carries a handler from the request's parameters to a connected base and its series. LookupBase
 * only finds the base and leaves `db` null, so ConnectHeld has to succeed before the engine is
 * used. Failures come back as errors, except in UserSeries, which answers with a null pointer.
 */
#include "server/web/commands/command_util.h"

#include "core/catalogue/map_series.h"
#include "foundation/cust_error/errors.h"
#include "ravel_shift/parse.h"

namespace server::web {

using cust_error::Error;
using cust_error::Result;

// Returning the error lets a handler fill the reply and leave in one statement.
Error Fail(OutPacketT& out, const Error& err, int64_t code) {
  FillError(out, err, code);
  return err;
}

Result<HeldBaseT> LookupBase(SessionI& session, const Json& p, const Error& bad_name,
                            const Error& unknown) {
  std::optional<std::string> name = Text(p, "baseName");
  if (!name) return bad_name;
  auto b = session.Bases()->Get(*name);
  if (!b.ok()) return unknown ? unknown : b.error();
  return HeldBaseT{std::move(*name), std::move(*b), nullptr};
}

Error ConnectHeld(SessionI& session, HeldBaseT& b, OutPacketT& out) {
  if (Error err = session.DoBaseConnect(b.name, out)) return err;
  // The base may have been closed and opened again before this connection.
  auto fresh = session.Bases()->Get(b.name);
  if (!fresh.ok()) return Fail(out, fresh.error());
  b.base = std::move(*fresh);
  b.db = b.base->Db();
  // An engine that is missing or already closed counts as a base that is not open.
  if (b.db == nullptr || b.db->IsClose()) return Fail(out, Error(cust_error::BaseNotOpened));
  return {};
}

Result<int64_t> SeriesIdText(const Json& p, std::string_view key, const Error& err) {
  std::optional<std::string> text = Text(p, key);
  if (!text) return err;
  auto id = ravel_shift::ParseInt64(*text);
  if (id.err) return err;
  return id.value;
}

core::SeriesPtr UserSeries(core::Sorvik& db, int64_t id) {
  auto [s, found] = db.Series().LoadSeries(id);
  // A series marked deleted is treated like an unknown one.
  if (!found || s == nullptr || s->deleted) return nullptr;
  return s;
}

}  // namespace server::web
