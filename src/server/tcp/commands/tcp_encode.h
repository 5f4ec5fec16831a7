// What is shared by the base and series command handlers: the wire records of
// a base and of a series, the replies and their failure log, and the bus
// their events go to.
#pragma once

#include <cstdint>
#include <string>

#include "brisklet/brisklet.h"
#include "core/base_record/base.h"
#include "core/series/series.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/event/event_system.h"
#include "server/tcp/commands/conn.h"

namespace server::tcp {

// The base record of the describe and list replies: name, path, comment,
// status, looping type and lifetime, maximum size, file-system kind, the
// automatic-series and auto-save flags, auto-save duration and interval.
// BaseT::Settings() carries the live status bits.
void AddBaseRecord(brisklet::BriskletT& w, const core::BaseSettingsT& s);
int64_t BaseRecordSize(const core::BaseSettingsT& s);

// The series record: id, name, class, type, low byte of the view-time mode,
// comment, looping type and lifetime.
void AddSeriesRecord(brisklet::BriskletT& w, const core::SeriesT& s);
int64_t SeriesRecordSize(const core::SeriesT& s);

// Replies. Each returns the write failure, which the done and data replies
// also log ("error write response ...").
cust_error::Error ReplyDone(ConnT& c);
cust_error::Error ReplyData(ConnT& c, brisklet::BriskletT& w);
cust_error::Error ReplyError(ConnT& c, const cust_error::Error& err);
cust_error::Error ReplyError(ConnT& c, std::string_view text);

// Reads the request's payload; a failure is logged (no reply is owed).
cust_error::Result<std::vector<uint8_t>> ReadPayload(ConnT& c);

// The bus the commands publish on: the process-wide one unless a test set
// its own (null puts the process-wide one back).
event::EventSystemT& Bus();
void SetBusForTest(event::EventSystemT* bus);
// A command's event: only "cmd" and "p" are filled; the key is -1.
void PublishCommand(int64_t kind, std::string cmd, cross_def::Map p);

}  // namespace server::tcp
