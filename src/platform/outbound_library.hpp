// When the outbound HTTP library (libcurl and the libraries it needs) is
// loaded. It is loaded by its first use, not at the program's start; while a
// library loads, every thread start of the process waits for it (the loader
// holds its lock), so a start-up whose critical path starts threads can hold
// the load back until those threads are made.
#pragma once

#include <chrono>

namespace orv::net {

// From now on a first use of the library waits until the hold is released,
// or for `limit` at most, before it loads the library. Nothing changes for a
// use after the library is loaded.
void hold_outbound_library_load(std::chrono::milliseconds limit);

// Lets a waiting or later first use load the library. Idempotent; nothing
// happens without a hold.
void release_outbound_library_load();

}  // namespace orv::net
