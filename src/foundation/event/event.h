// The records of the event bus: one event, its payload and the event kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/cross_def/out_packet.h"
#include "foundation/cross_def/value.h"

namespace event {

// The out-packet of the bus. Same shape as cross_def::OutPacketT, but its own
// type: the catalogue's base-status events use this one, and only events
// carrying it are coalesced per base. The web commands publish the cross_def
// record.
struct OutPacketT : cross_def::OutPacketT {};

// A payload that is a JSON document already, written as it stands: the web
// commands' envelopes (their objects keep a fixed key order) and the clients'
// own events. Shared by every receiver and never changed.
using JsonDoc = std::shared_ptr<const nlohmann::ordered_json>;

// The payload of an event ("event" in JSON). The web layer writes it as:
//   cross_def::Value       the value itself (maps as objects, lists as arrays);
//   cross_def::OutPacketT  {"cmd", "id", "p", "code", "desc"}, every key present;
//   event::OutPacketT      the same object;
//   JsonDoc                the document.
using Payload = std::variant<cross_def::Value, cross_def::OutPacketT, OutPacketT, JsonDoc>;

// One event; in JSON {"type": Type, "event": Event}.
struct EventT {
  int64_t Type = 0;  // one of the kinds below, passed through unchanged
  Payload Event;
};

// Event kinds. The bus gives none of them a meaning of its own.
inline constexpr int64_t AddBase = 0;
inline constexpr int64_t RemoveBase = 1;
inline constexpr int64_t UpdateBase = 2;
inline constexpr int64_t AddSeries = 3;
inline constexpr int64_t RemoveSeries = 4;
inline constexpr int64_t UpdateSeries = 5;
inline constexpr int64_t AddUser = 6;
inline constexpr int64_t RemoveUser = 7;
inline constexpr int64_t UpdateUser = 8;
inline constexpr int64_t UpdateProps = 9;
inline constexpr int64_t BaseStatus = 10;
inline constexpr int64_t AddTask = 11;
inline constexpr int64_t RemoveTask = 12;
inline constexpr int64_t UpdateTask = 13;
inline constexpr int64_t TaskStatus = 14;
inline constexpr int64_t BaseRepairStatus = 15;
inline constexpr int64_t AddSchedule = 16;
inline constexpr int64_t RemoveSchedule = 17;
inline constexpr int64_t UpdateSchedule = 18;
inline constexpr int64_t AddGroup = 19;
inline constexpr int64_t UpdateGroup = 20;
inline constexpr int64_t RemoveGroup = 21;
inline constexpr int64_t AddGroupTags = 22;
inline constexpr int64_t RemoveGroupTags = 23;
inline constexpr int64_t SetBaseTransit = 24;
inline constexpr int64_t RemoveBaseTransit = 25;
inline constexpr int64_t SetSeriesTransit = 26;
inline constexpr int64_t RemoveSeriesTransit = 27;
inline constexpr int64_t CustomEvent = 2000;

}  // namespace event
