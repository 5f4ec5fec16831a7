// The time limit every read of the engine runs under.
#pragma once

#include "foundation/concurrency/context.h"

namespace core {

// A child of `parent` that also ends once the configuration's web time-out
// has passed. Without a configuration (tests) only the caller's end applies.
concurrency::Context ReadContext(const concurrency::Context& parent);

}  // namespace core
