// WebSocket messages as requests: decoding never crashes, and a decoded
// request's envelope always encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/web/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cust_error::Result<server::web::InPacketT> in = server::web::DecodeRequest(text);
  if (!in.ok()) return 0;
  server::web::OutPacketT out;
  out.Command = in->Command;
  out.Id = in->Id;
  if (!server::web::EncodeEnvelope(out).ok()) std::abort();
  return 0;
}
