// Stop requests by SIGINT and SIGTERM, caught from the first instruction of
// main, so that a stop at any moment of start-up is seen and what was started
// can be stopped. Whatever thread the kernel picks runs the handler, which
// only records the signal.
//
// And the stop of a service runtime: AsyncRuntime::shutdown() fires its
// runtime's signal before the workers stop. A task parked at that moment is
// never resumed, so work it left running outside the runtime's threads (a
// download on the blocking pool) subscribes to this signal to end at once
// instead of at its own time limit.
#pragma once

#include <memory>

namespace orv {

namespace http {
class AbandonSignal;
}

// Installs the handlers of SIGINT and SIGTERM. Call once, first in main.
void install_stop_signals();

// The signal that asked to stop (the first one), or 0 when none came yet.
int stop_signal_received();

// Blocks until a stop signal has come (at once when one came before the
// call); returns it.
int wait_for_stop_signal();

// The stop signal of the runtime whose worker thread calls this; null on
// other threads (a test's own I/O context, the blocking pool).
std::shared_ptr<http::AbandonSignal> current_runtime_stop_signal();

// Makes `signal` the calling thread's runtime stop signal; each runtime
// worker calls it once as it starts.
void set_current_runtime_stop_signal(std::shared_ptr<http::AbandonSignal> signal);

}  // namespace orv
