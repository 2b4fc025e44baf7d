// The process's limit on open descriptors, raised once at start-up so that
// the loopback service can hold many connections (its cap follows the limit).
#pragma once

#include <cstdint>

namespace orv {

// Raises the soft limit on open descriptors to `want`, or to the hard limit
// when that is lower; never lowers it. Returns the soft limit in force
// afterwards (0 when it cannot be read). Children inherit the raised limit.
std::uint64_t raise_descriptor_limit(std::uint64_t want = 65536);

}  // namespace orv
