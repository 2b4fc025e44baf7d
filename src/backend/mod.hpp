// The backend thread of the loopback service: it owns a multi-threaded async
// runtime, checks that the handed-over listener sits on the configured port,
// and blocks on the server until the server stops.
#pragma once

#include <filesystem>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/tcp_listener.hpp"

namespace orv {

// The body of the backend thread. Takes the chart front-end folder and the
// bound listener (blocking mode; owned from now on, closed on every path).
// Returns when the server has stopped or could not start; every failure is
// written to standard error ("inproc backend runtime failed: ..." or
// "inproc backend stopped: ...").
void backend_runtime_thread(std::filesystem::path front_end_dir, TcpListener listener);

// The thread's top-level routine: reads the runtime environment, checks that
// the listener's port equals its `inproc_port` (else the error text
// "reserved Inproc port mismatch: config=<p> listener=<q>"), then boots.
Task<Result<void>> reserved_port_check(std::filesystem::path front_end_dir, TcpListener listener);

}  // namespace orv
