// A network namespace of a test's own: a thread whose loopback interface and
// TCP counters no other process shares, so that a test can count what the
// kernel did for its own connections (delayed acknowledgements, say).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::test {

// Runs `body` on a new thread moved into a fresh network namespace with its
// loopback interface up; threads that `body` starts share that namespace.
// Returns why it could not (no right to make a namespace), or nothing once
// `body` has returned.
std::optional<std::string> run_in_private_network(const std::function<void()>& body);

// The calling thread's namespace's TcpExt counter of that name (for example
// "DelayedACKs": acknowledgements sent when a delayed-ACK timer ran out), or
// nothing when the kernel reports no such counter.
std::optional<std::uint64_t> tcp_ext_counter(std::string_view name);

}  // namespace orv::test
