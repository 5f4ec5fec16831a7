// The wire forms of the data read replies: a value by its class, the record
// (time, value, quality), the range reply and the aggregate figures as JSON.
#pragma once

#include <cstddef>
#include <string>

#include "brisklet/brisklet.h"
#include "core/record/record.h"
#include "foundation/concurrency/context.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "ravel_shift/convert.h"

namespace server::tcp {

// Value classes on the wire: an 8-byte slot, or an I32 length and bytes.
inline constexpr int kWireSlot = 0;
inline constexpr int kWireBytes = 1;

// The wire class of a series type code; IncorrectNewSeriesType for a code
// without one (LTIME, negative, above BANY).
cust_error::Result<int> WireClass(int64_t type);

// Bytes AddValue writes for `v`.
size_t ValueSize(const cross_def::Value& v, int cls);

// Appends a value by class. A slot is always 8 bytes: a stored slot as it is,
// a decoded value in the slot form of `conv` (a one-character text, which is
// what CHAR decodes to, back in the word's low-order byte). A byte string is
// a text or bytes; any other value goes out as length 0 so that the client
// keeps reading in step. A class other than the two is DataBadValueFormat.
cust_error::Error AddValue(brisklet::BriskletT& w, const cross_def::Value& v, int cls,
                           const ravel_shift::ConvertT& conv);

// One record: I time, the value, the four quality bytes.
size_t RecordSize(const core::RecT& r, int cls);
cust_error::Error AddRecord(brisklet::BriskletT& w, const core::RecT& r, int cls,
                            const ravel_shift::ConvertT& conv);

// The range reply's payload: S start pointer, S end pointer, B more, I count,
// the records. `ctx` is looked at while records are written: once it has
// ended the reply is given up with the context's error. Stored rows (Rows)
// follow the records as slots; in any other class they are DataBadValueFormat.
size_t RangeReplySize(const core::RecWitchCP& r, int cls);
cust_error::Error AddRangeReply(brisklet::BriskletT& w, const core::RecWitchCP& r, int cls,
                                const ravel_shift::ConvertT& conv, const concurrency::Context& ctx);

// The aggregate figures as one compact JSON object, keys in ascending order;
// a figure that is NaN or infinite is null, as on the web.
cust_error::Result<std::string> AggregatesJson(const cross_def::Map& figures);

}  // namespace server::tcp
