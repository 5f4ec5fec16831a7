// MsgT: documents as MessagePack. Integers are written at the width of their
// kind (an int16 is always 0xd1 and two bytes), float as float32, double as
// float64, texts as str, byte strings and 8-byte arrays as bin, maps with
// their keys in byte order. Reading keeps the kind the bytes hold (0xcd reads
// as uint16; fixints read as int8); bin reads as bytes; extension types are
// refused.
#pragma once

#include "cobaltine/encoders/encoder.h"

namespace cobaltine {

class MsgT final : public EncoderT {
 public:
  cust_error::Result<cross_def::Bytes> Marshal(const cross_def::Value& value) const override;
  // The same bytes as Marshal: MessagePack has no indented form.
  cust_error::Result<cross_def::Bytes> MarshalIndent(const cross_def::Value& value,
                                                     std::string_view prefix,
                                                     std::string_view indent) const override;
  cust_error::Error Unmarshal(std::span<const uint8_t> data, cross_def::Value& out) const override;
  // Records are keyed by their "db" names.
  std::string_view RecordTagName() const override;
};

extern const MsgT Msg;

}  // namespace cobaltine
