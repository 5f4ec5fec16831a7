// The JSON forms of the WebSocket protocol: a request decoded from one
// message, a reply envelope and a list of events encoded for the writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/cust_error/result.h"
#include "foundation/event/event.h"
#include "server/web/command.h"

namespace server::web {

// One message as a request: a JSON object whose keys "cmd", "id" and "p"
// are matched without regard to letter case (others ignored); "cmd" and "id"
// must be texts or null. Anything else fails with the decoder's text.
cust_error::Result<InPacketT> DecodeRequest(std::string_view text);

// {"cmd","id","p","code","desc"} in that order, with out.DataText as p's
// last member "Data". The second form writes the envelope around DataText in
// DataText's own buffer (a page is not copied when its room was reserved,
// EnvelopeRoom) and leaves `out` without it.
cust_error::Result<std::string> EncodeEnvelope(const OutPacketT& out);
cust_error::Result<std::string> EncodeEnvelope(OutPacketT&& out);

// The bytes the envelope takes around a DataText when "p" holds nothing else.
size_t EnvelopeRoom(const OutPacketT& out);

// The JSON text of one event payload.
cust_error::Result<std::string> EncodePayload(const event::Payload& payload);

// [{"type": kind, "event": payload}, ...].
cust_error::Result<std::string> EncodeEvents(const std::vector<event::EventT>& events);

}  // namespace server::web
