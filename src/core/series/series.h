// SeriesT: the definition of one series of a base, as the base's catalogue
// keeps it in memory and stores it (a record of the base's system series, or
// a record of the legacy ".srd" file of old bases).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/series_ids.h"
#include "foundation/config/looping.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

class SeriesT {
 public:
  std::string Name;
  int64_t Type = 0;  // value type code, 0..28
  int64_t Id = 0;
  std::string Comment;
  int64_t ViewTimeMod = 0;
  // Authoritative only in the stored record; null when the record has none.
  std::optional<std::map<std::string, std::string>> TransitValues;
  config::LoopingT Looping;
  uint8_t Class = 0;  // 0 fixed-size rows, 1 blob records
  bool System = false;

  // In memory only: where the record lies in a legacy file, and its mark.
  int64_t offset = 0;
  bool deleted = false;

  // The constant record of the system series (never stored).
  static SeriesT SystemSeries();

  // The catalogue record: a MessagePack map of the nine stored fields in a
  // fixed order, every integer at its fixed width. Fails only for a text or
  // map too long for a 32-bit MessagePack length.
  cust_error::Result<std::vector<uint8_t>> encode() const;
  // Reads a catalogue record: entries by key in any order, integers of any
  // width that fits the field (never wrapped), texts as str or bin, nil as
  // zero, unknown keys passed over, missing fields zero. Bytes after the map
  // are refused. The in-memory fields are reset too. On failure the record
  // is unchanged.
  cust_error::Error decode(std::span<const uint8_t> data);

  // The legacy ".srd" record: the 4-byte length word (SeriesSRDSize) and the
  // fixed fields, texts cut to their field widths.
  cust_error::Result<std::vector<uint8_t>> EncodeSRD() const;
  // Reads the bytes after the length word; never fails. In a short record an
  // integer not wholly inside reads as 0 and a text keeps what is inside;
  // bytes past SeriesSRDSize are ignored.
  // `offset` is left to the caller; LifeTime is 0, transit values null and
  // System false, as the legacy record stores none of them.
  void DecodeSRD(std::span<const uint8_t> body);

  // The JSON form of web replies (compact; "id" as decimal text so that
  // clients keep all 64 bits). Transit values and System are not part of it.
  std::string MarshalJSON() const;
  // Reads the JSON form. Keys match exactly, else without regard to case;
  // unknown keys and nulls change nothing. Fields are set in the order of the
  // form, so a failing field leaves the ones before it set. "looping"
  // replaces Looping whole (LifeTime 0); "id" may be the empty text (0).
  cust_error::Error UnmarshalJSON(std::string_view text);

  bool operator==(const SeriesT&) const = default;
};

// Length of a legacy record after its length word.
inline constexpr size_t SeriesSRDSize = 587;

// Valid type codes and their class: 0..11, 13..18, 21..27 give class 0;
// 19, 20 and 28 give class 1; everything else is invalid.
std::pair<bool, uint8_t> ValidSeriesType(int64_t type);

}  // namespace core
