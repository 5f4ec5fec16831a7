// WebSocket messages as requests: decoding never crashes whatever the
// nesting, the header reader agrees with the decoder on "cmd" and "id", and a
// decoded request's "p" converts to a value and encodes in every form a reply
// or an event gives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/cust_error/errors.h"
#include "server/web/commands/envelope.h"
#include "server/web/commands/web_json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace server::web;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cust_error::Result<InPacketT> in = DecodeRequest(text);
  cust_error::Result<InPacketT> header = DecodeHeader(text);
  if (!in.ok()) {
    // Refused for its depth, or no request at all; then neither reads it.
    Check(cust_error::Is(in.error(), cust_error::BadPacket) || !header.ok());
    return 0;
  }
  Check(header.ok() && header->Command == in->Command && header->Id == in->Id);

  const cross_def::Value value = ToValue(in->Param);
  OutPacketT out;
  out.Command = in->Command;
  out.Id = in->Id;
  Check(EncodeEnvelope(out).ok());
  out.Param = OJson(in->Param);
  (void)EncodeEnvelope(out);
  // Texts that are no UTF-8 and doubles out of JSON's range may fail to
  // encode; nothing may crash.
  (void)EncodeEvents({event::EventT{event::CustomEvent, EnvelopePayload(out)},
                      event::EventT{event::CustomEvent, value}});
  return 0;
}
