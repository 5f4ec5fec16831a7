// EncoderT: how a collection turns documents into file bytes and back. Two
// shared instances exist, Json and Msg (json.h, msgpack.h); options refer to
// them by address.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

// Decoders refuse values nested deeper than this, so that a damaged or
// hostile file cannot exhaust the stack of a reader.
inline constexpr int kMaxDocumentDepth = 64;

class EncoderT {
 public:
  virtual ~EncoderT() = default;

  virtual cust_error::Result<cross_def::Bytes> Marshal(const cross_def::Value& value) const = 0;
  // Indented form where the encoding has one: `prefix` begins every line but
  // the first, `indent` is repeated once per level.
  virtual cust_error::Result<cross_def::Bytes> MarshalIndent(const cross_def::Value& value,
                                                             std::string_view prefix,
                                                             std::string_view indent) const = 0;
  // Decodes one whole value; bytes after it are an error.
  virtual cust_error::Error Unmarshal(std::span<const uint8_t> data,
                                      cross_def::Value& out) const = 0;

  // The field tag by which records are keyed before they are encoded.
  virtual std::string_view RecordTagName() const = 0;
};

}  // namespace cobaltine
