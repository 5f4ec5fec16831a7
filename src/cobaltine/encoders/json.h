// JsonT: documents as JSON text. Map members are written in byte order of
// their keys, "<", ">" and "&" escaped, numbers in their shortest form, byte
// strings as base64 texts, 8-byte arrays as lists of numbers. Reading keeps
// integer literals exact: int64, or uint64 above the int64 range; other
// numbers are doubles.
#pragma once

#include "cobaltine/encoders/encoder.h"

namespace cobaltine {

class JsonT final : public EncoderT {
 public:
  cust_error::Result<cross_def::Bytes> Marshal(const cross_def::Value& value) const override;
  cust_error::Result<cross_def::Bytes> MarshalIndent(const cross_def::Value& value,
                                                     std::string_view prefix,
                                                     std::string_view indent) const override;
  cust_error::Error Unmarshal(std::span<const uint8_t> data, cross_def::Value& out) const override;
  // Records are keyed by DefaultTagName() ("db" in the server), the names
  // under which the server's records are read back from their documents.
  std::string_view RecordTagName() const override;
};

extern const JsonT Json;

}  // namespace cobaltine
