// Steps that many web command handlers share: the object check of "p", the
// base lookup and first-use connection, series ids as decimal texts, and the
// error filling of a failed step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/bases/bases.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "server/web/commands/command.h"
#include "server/web/commands/web_json.h"

namespace server::web {

// Puts `err` into the reply (FillError with `code`) and gives it back as the
// handler's failure.
cust_error::Error Fail(OutPacketT& out, const cust_error::Error& err, int64_t code = -1);

// A base the session holds, with its engine taken after the connection.
struct HeldBaseT {
  std::string name;
  core::BasesT::BasePtr base;
  std::shared_ptr<core::Sorvik> db;
};

// The base named by p.baseName, in the session's catalogue: `bad_name` when the key is no text,
// `unknown` when no base has that name (empty: the catalogue's error).
cust_error::Result<HeldBaseT> LookupBase(SessionI& session, const Json& p,
                                         const cust_error::Error& bad_name,
                                         const cust_error::Error& unknown);
// Connects the session to the looked-up base on its first use (a failure is
// in the reply already) and takes the base's engine afresh.
cust_error::Error ConnectHeld(SessionI& session, HeldBaseT& b, OutPacketT& out);

// A series id: a decimal text (optional sign) within the 64-bit range.
cust_error::Result<int64_t> SeriesIdText(const Json& p, std::string_view key,
                                         const cust_error::Error& err);

// The user series of an open base (the catalogue's own series not among them).
core::SeriesPtr UserSeries(core::Sorvik& db, int64_t id);

}  // namespace server::web
