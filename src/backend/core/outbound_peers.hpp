// The outbound peers of the service and the desktop program, in one table.
//
// Every outside service (and every loopback or raw peer) the process talks
// to is one OutboundPeer: the setting that points it at a fake, its
// deadlines and reply cap as the code applies them, the route or task that
// calls it, and the call sites (file and function) that belong to it.
// scripts/check-outbound-peers.py, run by `make test`, fails when a call
// site of the outbound client, the loopback client or a raw connect under
// src/ is in no entry, or when an entry names a call site that is gone; the
// harness tests drive each entry against a hostile peer in every mode.
//
// Deadlines: a test shortens every deadline of the curl client at once with
// the setting ORV_TEST_OUTBOUND_DEADLINE_MS (see deadline_ceiling()); it adds
// none, so a call with no total still has none, and a peer that drips under
// its other limits shows it. The table keeps the values the code applies
// without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orv::outbound_peers {

// How the peer is reached.
enum class Transport {
  kCurl,      // net::HttpClient (platform/outbound_http.hpp)
  kLoopback,  // net::LoopbackClient (platform/loopback_client.hpp)
  kRaw,       // a socket of its own (tcp_connect, asio, ::connect)
};

// A function that sends to the peer. `file` is relative to the source tree's
// root; `function` is the unqualified name of the enclosing function.
struct CallSite {
  std::string_view file;
  std::string_view function;
};

struct OutboundPeer {
  std::string_view name;     // snake_case, unique
  std::string_view setting;  // the setting (environment variable) that points it elsewhere
  Transport transport = Transport::kCurl;
  bool https_only = false;   // refuses a non-loopback http:// base (the harness uses TLS)
  // Deadlines as the code applies them, 0 where that part has none of its own
  // (the total then bounds it): the reply head, the whole body, the longest
  // silence between two reads of the body, the whole exchange. A limit
  // between reads bounds nothing alone: a peer that drips under it holds the
  // call until the body's or the total limit ends it.
  std::chrono::milliseconds head{0};
  std::chrono::milliseconds body{0};
  std::chrono::milliseconds gap{0};
  std::chrono::milliseconds total{0};
  std::uint64_t reply_cap = 0;  // largest reply body taken (after decoding), 0: streamed or dropped
  std::string_view caller;      // the route or task that calls it
  std::span<const CallSite> sites;
  std::string_view harness;     // the harness test that drives this entry
};

// Every entry, in a fixed order (names unique).
std::span<const OutboundPeer> table();

// The entry of that name, or nullptr.
const OutboundPeer* find(std::string_view name);

// The test-only ceiling on every deadline of an outbound request: the value of
// ORV_TEST_OUTBOUND_DEADLINE_MS (1 ms .. 10 min) when set, else nothing. Never
// set in normal operation.
std::optional<std::chrono::milliseconds> deadline_ceiling();

}  // namespace orv::outbound_peers
