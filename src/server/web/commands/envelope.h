// The JSON forms of the WebSocket protocol: a request decoded from one
// message, a reply envelope and a list of events encoded for the writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/cust_error/result.h"
#include "foundation/event/event.h"
#include "server/web/commands/command.h"

namespace server::web {

// The deepest nesting of arrays and objects a message may have. A deeper one
// is refused before anything is built from it, so nothing that walks a
// request (its copies, its conversion to values, the writers of its replies
// and events) recurses deeper than this and a few levels of envelope.
inline constexpr int kMaxRequestDepth = 64;

// One message as a request: a JSON object whose keys "cmd", "id" and "p"
// are matched without regard to letter case (others ignored); "cmd" and "id"
// must be texts or null. Anything else fails with the decoder's text. A
// message nested deeper than kMaxRequestDepth fails with BadPacket (only
// then), to be answered with the "cmd" and "id" that DecodeHeader reads.
cust_error::Result<InPacketT> DecodeRequest(std::string_view text);

// The "cmd" and "id" of a message as DecodeRequest reads them, with "p" and
// every other key skipped unbuilt whatever their depth. Fails where the
// message is no request (not JSON, not an object, a key of the wrong type).
cust_error::Result<InPacketT> DecodeHeader(std::string_view text);

// {"cmd","id","p","code","desc"} in that order, with out.Data() as p's
// last member "Data". The second form writes the envelope around DataText in
// DataText's own buffer (a page is not copied when its room was reserved,
// EnvelopeRoom, nor moved when it was begun by BeginDataText) and leaves
// `out` without it.
cust_error::Result<std::string> EncodeEnvelope(const OutPacketT& out);
cust_error::Result<std::string> EncodeEnvelope(OutPacketT&& out);

// The bytes the envelope takes around a DataText when "p" holds nothing else.
size_t EnvelopeRoom(const OutPacketT& out);

// Starts out.DataText with the envelope's head as `out` stands now, room
// reserved for `data_bytes` of "Data" and the envelope's end: the handler
// appends the data, and the encoder finds the head in place (or puts the
// right one there if the packet changed meanwhile).
void BeginDataText(OutPacketT& out, size_t data_bytes);

// [{"type": kind, "event": payload}, ...].
cust_error::Result<std::string> EncodeEvents(const std::vector<event::EventT>& events);

}  // namespace server::web
