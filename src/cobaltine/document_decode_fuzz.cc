// Document files are read back from disk, where anything may have damaged
// them: both decoders must refuse bad bytes without crashing or hanging.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cobaltine/crypt/crypt.h"
#include "cobaltine/encoders/json.h"
#include "cobaltine/encoders/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  cross_def::Value v;
  (void)cobaltine::Json.Unmarshal(bytes, v);
  if (!cobaltine::Msg.Unmarshal(bytes, v)) {
    // What decodes must encode again.
    (void)cobaltine::Msg.Marshal(v);
    (void)cobaltine::Json.Marshal(v);
  }
  (void)cobaltine::DecryptAES("0123456789abcdef0123456789abcdef", bytes);
  return 0;
}
