// POST /app/telemetry/netprobe: how this machine reaches the maker's
// services. For up to 6 allowed targets (https or wss on hosts under the
// allowed service domains, ports 443, 9448-9450) it resolves the host, makes
// 5 direct TCP connects to the first address and times both; it reports
// whether a proxy is configured (the proxy environment), whether the default
// route runs through a tunnel, whether DNS answers with fake-IP addresses
// (198.18.0.0/15), and the route kind the service client would take. At most
// one probe is admitted per 240 s, and only for the application's own page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::diagnostics {

struct ProbeTarget {
  std::string label, service, host;
  uint16_t port = 443;
  std::string route_url;  // "https://<host>/"
};

enum class SystemProxyState { kEnabled, kDisabled, kUnknown };
enum class ConnectOutcome { kConnected, kFailed, kTimedOut };

// Outside facilities and limits of the probe; tests use loopback and short
// pauses.
struct NetprobeOptions {
  // Addresses of host:port in resolver order; empty on failure or time-out.
  std::function<std::vector<std::string>(const std::string& host, uint16_t port, std::chrono::milliseconds limit)> resolve;
  std::function<ConnectOutcome(const std::string& address, uint16_t port, std::chrono::milliseconds limit)> connect;
  std::chrono::milliseconds dns_limit{3000};
  std::chrono::milliseconds connect_limit{2000};
  std::chrono::milliseconds pause{150};
  std::function<std::optional<std::string>()> default_route;  // the interface name
};
NetprobeOptions& netprobe_options();

// The allowed service domains: ORVANTA_NETPROBE_DOMAINS (comma-separated),
// else the build default.
std::vector<std::string> netprobe_domains();

// Keeps ASCII letters, digits, "-" and "_", at most 24 of them.
std::string sanitize_probe_tag(std::string_view text);

// The allowed targets among the first 6, or nothing (also when one of them is
// malformed).
std::optional<std::vector<ProbeTarget>> select_probe_targets(const nlohmann::json& body,
                                                             const std::vector<std::string>& domains);

// "tunnel" (utun, tun, ipsec, ppp, wg), "physical", or "unknown" without a name.
std::string classify_route_interface(const std::optional<std::string>& name);

// The interface of the default route in /proc/net/route.
std::optional<std::string> query_default_route();

// Enabled when a proxy variable is set (ALL_PROXY, HTTPS_PROXY, HTTP_PROXY,
// either case), else disabled.
SystemProxyState query_system_proxies();


// The route: refuses what is not the page of the service on `service_port`
// ({"ok":false,"reason":"not_local_page"}), else probes the targets of `body`.
Task<nlohmann::json> netprobe_reply(const http::Headers& headers, std::uint16_t service_port, std::string body);

// Forgets the last admitted probe (tests).
void reset_netprobe_window();

}  // namespace orv::diagnostics
