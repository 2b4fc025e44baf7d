/*
 * Answers a local page's request to measure how this machine reaches a set of allowed hosts.
 * netprobe_reply drives everything: it checks the caller, turns the JSON body into targets, claims
 * the shared 240 s window, then looks at proxies and the default route and probes the targets one
 * after another. Its refusals come before any network work, and only an admitted request moves the
 * window. Blocking work is handed to run_blocking or run_outbound and awaited, so the lambdas may
 * write to locals of the suspended coroutine. The functions in NetprobeOptions, where set, replace
 * the system resolver, connector and route lookup.
 */
#include "backend/diagnostics/network_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "backend/account/account_network.hpp"
#include "backend/core/local_page.hpp"
#include "backend/diagnostics/memory_telemetry.hpp"
#include "platform/environment.hpp"
#include "platform/json_document.hpp"
#include "platform/task_clock.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/web_url.hpp"

#ifndef ORV_DEFAULT_NETPROBE_DOMAINS
#define ORV_DEFAULT_NETPROBE_DOMAINS "orvanta.invalid,orvanta-cdn.invalid"
#endif

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

// Admission state shared by all requests. last_started is read and written only under mutex, and
// is empty until a probe is admitted or after a reset.
struct NetprobeWindow {
  std::mutex mutex;
  std::optional<TaskClock::time_point> last_started;
};
NetprobeWindow& netprobe_window() {
  static NetprobeWindow w;
  return w;
}

std::vector<std::string> netprobe_system_resolve(const std::string& host, uint16_t port,
                                                 std::chrono::milliseconds limit) {
  // getaddrinfo has no time limit of its own: it runs on a thread of its own
  // that is left to finish when the limit passes.
  auto result = std::make_shared<std::promise<std::vector<std::string>>>();
  // The promise is shared with the thread, so a lookup that outlasts the wait still has a valid
  // place to put its result, which is then dropped with the last reference.
  auto future = result->get_future();
  std::thread([host, port, result] {
    std::vector<std::string> out;
    addrinfo hints{};
    // Without a socket type getaddrinfo may list the same address once for each type. The family
    // stays unspecified, so both IPv4 and IPv6 addresses can come back.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) == 0) {
      for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (::inet_ntop(a->ai_family, src, text, sizeof text) != nullptr) out.emplace_back(text);
      }
      ::freeaddrinfo(list);
    }
    result->set_value(std::move(out));
  }).detach();
  // A time-out gives the same empty list as a failed lookup, so callers see one kind of DNS
  // failure.
  if (future.wait_for(limit) != std::future_status::ready) return {};
  return future.get();
}

// Takes a numeric address, not a host name: inet_pton refuses anything else, which counts as
// kFailed without a connect. A colon occurs only in IPv6 literals, so it decides the family.
ConnectOutcome netprobe_system_connect(const std::string& address, uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return ConnectOutcome::kFailed;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return ConnectOutcome::kFailed;
    len = sizeof *a4;
  }
  auto connected = tcp_connect(reinterpret_cast<const sockaddr*>(&storage), len, limit);
  if (connected) return ConnectOutcome::kConnected;
  // Only the error code "timed_out" is kept apart; a refused or unreachable address ends up as
  // kFailed.
  return connected.error().code == "timed_out" ? ConnectOutcome::kTimedOut : ConnectOutcome::kFailed;
}

bool netprobe_fake_ip(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  // inet_pton stores network byte order; after ntohl the first octet is in the top 8 bits whatever
  // the host's byte order.
  const uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 198 && (((v >> 16) & 0xFF) == 18 || ((v >> 16) & 0xFF) == 19);
}

// Rounds down to whole milliseconds, so 1.9 ms gives 1, and turns a negative duration into 0
// before the unsigned cast.
uint64_t netprobe_ms(TaskClock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Builds the report of one target: one lookup, then five connects in sequence to the first
// address. With the default options, using up every limit takes 3000 + 5 * (2000 + 150) ms, or
// 13.75 s. Both arguments are references and must outlive the awaited task.
Task<Json> netprobe_target(const ProbeTarget& t, const NetprobeOptions& o) {
  Json r = Json::object();
  r["label"] = t.label;
  r["service"] = t.service;
  r["inproc_route"] = account::classify_route_kind(t.route_url);
  const auto dns_start = std::chrono::steady_clock::now();
  std::vector<std::string> addresses;
  co_await run_outbound([&]() noexcept {
    // The lambda is noexcept, so an exception leaving it would end the process. A resolver that
    // throws is reported as a lookup without addresses instead.
    try {
      addresses = o.resolve ? o.resolve(t.host, t.port, o.dns_limit) : netprobe_system_resolve(t.host, t.port, o.dns_limit);
    } catch (...) {
      addresses.clear();
    }
  });
  r["dns_ms"] = netprobe_ms(std::chrono::steady_clock::now() - dns_start);
  r["dns_ok"] = !addresses.empty();
  // All addresses are examined here, although only the first one is connected to.
  r["fake_ip"] = std::any_of(addresses.begin(), addresses.end(), netprobe_fake_ip);
  uint64_t connected = 0, failed = 0, timed_out = 0;
  std::vector<uint64_t> times;
  if (!addresses.empty()) {
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ConnectOutcome outcome = ConnectOutcome::kFailed;
      co_await run_outbound([&]() noexcept {
        outcome = o.connect ? o.connect(addresses.front(), t.port, o.connect_limit)
                            : netprobe_system_connect(addresses.front(), t.port, o.connect_limit);
      });
      if (outcome == ConnectOutcome::kConnected) {
        ++connected;
        // Only successful connects are timed, so time-outs do not distort the minimum, median and
        // maximum.
        times.push_back(netprobe_ms(std::chrono::steady_clock::now() - start));
      } else if (outcome == ConnectOutcome::kTimedOut) {
        ++timed_out;
      } else {
        ++failed;
      }
      // The pause also follows the fifth attempt, which spaces this target from the next one.
      co_await sleep_for_ms(o.pause.count());
    }
  }
  // Without an address no connect is tried: attempts and the three counters are 0 and the connect
  // times are null.
  r["attempts"] = addresses.empty() ? 0 : 5;
  r["connected"] = connected;
  r["failed"] = failed;
  r["timed_out"] = timed_out;
  std::sort(times.begin(), times.end());
  r["connect_min_ms"] = times.empty() ? Json() : Json(times.front());
  // For an even count this is the upper of the two middle values: four sorted times use index 2,
  // five use index 2 as well, and two use index 1. The vector must be sorted first.
  r["connect_p50_ms"] = times.empty() ? Json() : Json(times[times.size() / 2]);
  r["connect_max_ms"] = times.empty() ? Json() : Json(times.back());
  co_return r;
}

}  // namespace

// One object for the process, handed out by reference and not locked; netprobe_reply copies it
// when a probe starts, so later changes affect only later probes.
NetprobeOptions& netprobe_options() {
  static NetprobeOptions options;
  return options;
}

// Reads the environment on each call; a non-empty variable replaces the built-in list rather than
// adding to it. Entries are trimmed and lower-cased and blank ones dropped: " A.invalid,
// ,b.invalid" gives "a.invalid" and "b.invalid".
std::vector<std::string> netprobe_domains() {
  std::string text = ORV_DEFAULT_NETPROBE_DOMAINS;
  if (auto v = env::get("ORVANTA_NETPROBE_DOMAINS"); v && !v->empty()) text = *v;
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string d; std::getline(in, d, ',');) {
    // For an entry of blanks only, find_first_not_of gives npos and the whole string is erased;
    // the next line then computes npos + 1, which wraps to 0 and is valid on the empty string.
    d.erase(0, d.find_first_not_of(" \t"));
    d.erase(d.find_last_not_of(" \t") + 1);
    for (char& c : d)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!d.empty()) out.push_back(d);
  }
  return out;
}

std::string sanitize_probe_tag(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, so dropped ones do not use it up.
    if (out.size() == 24) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

// Two kinds of bad entry are told apart: a malformed one (no object, no string url, unparsable
// URL, empty host) refuses the whole request, while a well-formed but disallowed one is skipped.
// `domains` must be in lower case, as netprobe_domains returns them, because the host is
// lower-cased before the comparison.
std::optional<std::vector<ProbeTarget>> select_probe_targets(const Json& body, const std::vector<std::string>& domains) {
  if (!body.is_object() || !body.contains("targets") || !body["targets"].is_array()) return std::nullopt;
  std::vector<ProbeTarget> out;
  size_t examined = 0;
  for (const Json& e : body["targets"]) {
    // Skipped entries count towards the six. The loop stops before looking at a seventh, so a
    // malformed one there refuses nothing.
    if (examined++ == 6) break;
    if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) return std::nullopt;
    auto url = boost::urls::parse_uri(e["url"].get_ref<const std::string&>());
    if (!url) return std::nullopt;
    // A port past 65535 makes the URL unparsable; an empty one is no port.
    const auto written_port = url_port(*url);
    if (!written_port) return std::nullopt;
    std::string scheme(url->scheme());
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "https" && scheme != "wss") continue;
    std::string host(url->encoded_host());
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host.empty()) return std::nullopt;
    // A percent-encoded host is not probed: as written it names no host, and
    // decoding it would judge the domain on other bytes than the page sent.
    if (host.find('%') != std::string::npos) continue;
    const bool allowed = std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
      // The leading dot ties the match to a label boundary: for "orvanta.invalid",
      // "api.orvanta.invalid" passes but "xorvanta.invalid" does not. The size test demands at
      // least one character before the dot, and the bare domain is not accepted either.
      return host.size() > d.size() + 1 && host.ends_with("." + d);
    });
    if (!allowed) continue;
    const uint16_t port = written_port->value_or(443);
    if (port != 443 && port != 9448 && port != 9449 && port != 9450) continue;
    ProbeTarget t;
    t.label = e.contains("label") && e["label"].is_string() ? sanitize_probe_tag(e["label"].get<std::string>()) : "";
    t.service = e.contains("service") && e["service"].is_string() ? sanitize_probe_tag(e["service"].get<std::string>()) : "";
    t.host = host;
    t.port = port;
    // The page's path and port are left out, and a wss target gets an https URL too; the route
    // kind is judged on scheme and host alone.
    t.route_url = "https://" + host + "/";
    out.push_back(std::move(t));
  }
  // A list in which every entry was skipped gives the same result as a malformed one, so a
  // returned list has at least one target.
  if (out.empty()) return std::nullopt;
  return out;
}

// Judges by name prefix alone: "tun0" and "wg0" are tunnels, "eth0" and "wlan0" are physical, as
// is any other name.
std::string classify_route_interface(const std::optional<std::string>& name) {
  if (!name) return "unknown";
  for (const char* p : {"utun", "tun", "ipsec", "ppp", "wg"})
    if (name->starts_with(p)) return "tunnel";
  return "physical";
}

// Returns the first matching row in file order, without comparing metrics. If the file cannot be
// read, the loop never runs and the result is empty, which classify_route_interface turns into
// "unknown".
std::optional<std::string> query_default_route() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest == "00000000" && mask == "00000000") return iface;
  }
  return std::nullopt;
}

SystemProxyState query_system_proxies() {
  // A variable that is set but empty does not count as a proxy.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    if (auto v = env::get(name); v && !v->empty()) return SystemProxyState::kEnabled;
  return SystemProxyState::kDisabled;
}

// The order of the checks matters: a request from elsewhere or without allowed targets is refused
// before the window is touched, so it cannot use up the slot of a valid one.
Task<Json> netprobe_reply(const http::Headers& headers, std::uint16_t service_port, std::string body) {
  auto refuse = [](const char* reason) { return Json{{"ok", false}, {"reason", reason}}; };
  if (!is_local_page_request(headers, service_port)) co_return refuse("not_local_page");
  const Json parsed = parse_json_or_discarded(body);
  if (parsed.is_discarded()) co_return refuse("no_allowed_targets");
  auto targets = select_probe_targets(parsed, netprobe_domains());
  if (!targets) co_return refuse("no_allowed_targets");
  TaskClock& clock = telemetry_clock();
  {
    // The test and the update share one lock, so two simultaneous requests cannot both be
    // admitted. The block releases the mutex before the first co_await, so it is not held across a
    // suspension.
    std::lock_guard lock(netprobe_window().mutex);
    auto& last = netprobe_window().last_started;
    // The interval runs from the previous admission, not from its end: 239 s later is refused,
    // exactly 240 s later is admitted.
    if (last && clock.now() - *last < std::chrono::seconds(240)) co_return refuse("rate_limited");
    last = clock.now();
  }
  const NetprobeOptions options = netprobe_options();
  SystemProxyState proxies = SystemProxyState::kUnknown;
  co_await run_blocking([&]() noexcept { proxies = query_system_proxies(); });
  std::optional<std::string> iface;
  co_await run_blocking([&]() noexcept { iface = options.default_route ? options.default_route() : query_default_route(); });
  const std::string route = classify_route_interface(iface);
  Json results = Json::array();
  bool fake = false;
  for (const auto& t : *targets) {
    Json r = co_await netprobe_target(t, options);
    fake = fake || r["fake_ip"].get<bool>();
    results.push_back(std::move(r));
  }
  // Only the first matching cause is named: fake-IP answers outrank a tunnel, which outranks a
  // proxy. With a fake address and default route "tun0" the state is "fake_ip_dns", while
  // default_route still says "tunnel".
  std::string state = fake ? "fake_ip_dns"
                      : route == "tunnel" ? "tunnel_default_route"
                      : proxies == SystemProxyState::kEnabled ? "system_proxy"
                      : proxies == SystemProxyState::kDisabled ? "none"
                                                              : "unknown";
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  Json out = Json::object();
  out["ok"] = true;
  out["at"] = std::max<int64_t>(0, at);
  out["proxy_state"] = state;
  out["system_proxy"] = proxies == SystemProxyState::kUnknown ? Json() : Json(proxies == SystemProxyState::kEnabled);
  out["default_route"] = route;
  out["targets"] = std::move(results);
  co_return out;
}

void reset_netprobe_window() {
  std::lock_guard lock(netprobe_window().mutex);
  netprobe_window().last_started.reset();
}

}  // namespace orv::diagnostics
