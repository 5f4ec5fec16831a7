// What every read of the engine shares: the time limit it runs under, and
// whether it decodes values.
#pragma once

#include "foundation/concurrency/clock.h"
#include "foundation/concurrency/context.h"
#include "ravel_shift/convert.h"

namespace core {

// A child of `parent` that also ends once the configuration's web time-out
// has passed. Without a configuration (tests) only the caller's end applies.
concurrency::Context ReadContext(const concurrency::Context& parent);

// The time limit of locating the block a change starts at (a deletion, an
// older row): the configuration's web time-out from now on `clock`, no limit
// when none is set.
concurrency::Context LocateLimit(concurrency::Clock* clock);

// Whether a read was given a decoder; without one it hands out stored slots.
inline bool HasDecoder(const ravel_shift::DecoderT* d) { return d != nullptr && static_cast<bool>(*d); }

}  // namespace core
