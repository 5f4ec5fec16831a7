// RecT, RecWitchCP and RecordPointerT: what every read of the storage engine
// hands to the protocol layers: records in ascending time order with the
// continuation pointers a client gives back to go on reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/row.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"

namespace core {

struct RecT {
  int64_t Time = 0;
  cross_def::Value Value;
  std::array<uint8_t, 4> Q{};

  // The quality bytes read big-endian.
  uint32_t GetQ() const {
    return (uint32_t{Q[0]} << 24) | (uint32_t{Q[1]} << 16) | (uint32_t{Q[2]} << 8) | Q[3];
  }

  // The JSON form: a text value goes through the JSON writer
  // ({"Time":t,"Value":"...","Q":q}); any other value is laid out as
  // {"Time":t,"Value":v,"Q": q} (one blank after "Q":). Slots and byte strings
  // are arrays of unsigned numbers. Values with no JSON text (no value, NaN,
  // infinities) are written as null so the answer stays valid JSON.
  std::string MarshalJSON() const;
  // Appends the same bytes to `out`, so a page of records is built in one buffer.
  void AppendJSON(std::string& out) const;
};

using RecList = std::vector<RecT>;

// Record lists are pooled process-wide (safe for concurrent use). NewRecs
// hands out a pooled list (keeping whatever capacity it had, at least
// `capacity`) or a new one; FreeRecs empties `list`, gives its storage back and
// leaves `list` empty, so a stale reference sees nothing. The pool keeps a
// bounded number of lists of bounded size; the rest are simply released.
// A range result (RecWitchCP) gives its lists back itself; these two are
// for the lists a read works on before they go into its result.
RecList NewRecs(size_t capacity);
void FreeRecs(RecList& list);
// The same for row lists, kept per thread: NewRows hands out this thread's
// spare list (emptied, with at least `capacity` room) or a new one; FreeRows
// leaves `rows` empty and keeps its room as the spare when that is larger.
std::vector<RowT> NewRows(size_t capacity);
void FreeRows(std::vector<RowT>& rows);

// One length-prefixed field of the pointer text: the lower-case hexadecimal
// text of `number` ("-" and the magnitude when negative), preceded by its
// length as two hexadecimal digits. 4050 gives "03fd2".
std::string intToStringWithLen(int64_t number);

// A position in a series; the row index is only a hint, reads find the row
// again by its time within the block.
struct RecordPointerT {
  int64_t Id = 0;
  int64_t Offset = 0;
  int64_t RowIndex = 0;
  int64_t Time = 0;
  std::string cp;  // the text it was decoded from; empty when made by a read

  // The text a client hands back: four hexadecimal digits of the CRC-16/X-25
  // of the body, then the body: Id, Offset and Time as length-prefixed fields
  // and RowIndex without a prefix.
  std::string String() const;
  // Parses a pointer text; every fault gives DataIncorrectCP and leaves the
  // pointer unchanged. Texts are bounded (no field beyond 255 characters).
  cust_error::Error Decode(std::string_view text);
  // The pointer text as a JSON string.
  std::string MarshalJSON() const;
  // Takes a JSON string and decodes its text; anything else is DataIncorrectCP.
  cust_error::Error UnmarshalJSON(std::string_view json);
};

// For a pointer that may be missing: the empty text, and the JSON text "" (two quotes).
std::string String(const std::optional<RecordPointerT>& p);
std::string MarshalJSON(const std::optional<RecordPointerT>& p);

// How a paged read hands over the rows of a fixed-size series read without a
// decoder: as records, or as the stored rows themselves, which a binary
// answer copies out without building a record (and its value) per row.
enum class RangeFormT { kRecs, kRows };

// A range result owns its lists: they go back to the pool when the result
// goes, so no reader gives them back by hand. Move-only; a moved-from result
// holds nothing and gives nothing back.
struct RecWitchCP {
  RecWitchCP() = default;
  RecWitchCP(RecWitchCP&& o) noexcept
      : Recs(std::exchange(o.Recs, RecList())),
        Rows(std::exchange(o.Rows, std::vector<RowT>())),
        StartCP(std::move(o.StartCP)),
        EndCP(std::move(o.EndCP)),
        HasContinuation(o.HasContinuation) {}
  RecWitchCP& operator=(RecWitchCP&& o) noexcept {
    if (this == &o) return *this;
    Release();
    Recs = std::exchange(o.Recs, RecList());
    Rows = std::exchange(o.Rows, std::vector<RowT>());
    StartCP = std::move(o.StartCP);
    EndCP = std::move(o.EndCP);
    HasContinuation = o.HasContinuation;
    return *this;
  }
  RecWitchCP(const RecWitchCP&) = delete;
  RecWitchCP& operator=(const RecWitchCP&) = delete;
  ~RecWitchCP() { Release(); }

  RecList Recs;
  // Filled instead of Recs by a read asked for RangeFormT::kRows, when the
  // series keeps rows and no decoder is given; in the same order Recs would be.
  std::vector<RowT> Rows;
  std::optional<RecordPointerT> StartCP;
  std::optional<RecordPointerT> EndCP;
  bool HasContinuation = false;

 private:
  void Release() {
    FreeRecs(Recs);
    FreeRows(Rows);
  }
};

// {"Recs":[...],"StartCP":"..."|null,"EndCP":"..."|null,"HasContinuation":b},
// the form the web range read sends.
std::string MarshalJSON(const RecWitchCP& r);

}  // namespace core
