// Stop requests by SIGINT and SIGTERM, caught from the first instruction of
// main, so that a stop at any moment of start-up is seen and what was started
// can be stopped. Whatever thread the kernel picks runs the handler, which
// only records the signal.
#pragma once

namespace orv {

// Installs the handlers of SIGINT and SIGTERM. Call once, first in main.
void install_stop_signals();

// The signal that asked to stop (the first one), or 0 when none came yet.
int stop_signal_received();

// Blocks until a stop signal has come (at once when one came before the
// call); returns it.
int wait_for_stop_signal();

}  // namespace orv
