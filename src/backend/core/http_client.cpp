/*
 * Decides for a URL whether it is reached directly or through a proxy named in environment
 * variables, and keeps long-lived HTTP clients in step with those variables. The variables are
 * parsed into a SystemMatcher and hashed into a ProxySnapshot; a client built from a snapshot asks
 * proxy_url_build for its route. HttpClientHolder::client takes a new snapshot on each call and,
 * under its mutex, rebuilds the client when the hash differs. Callers get shared pointers, so a
 * replaced client lives on while a request still holds it. The later functions fix timeouts,
 * redirects and retries for particular uses, and one process-wide limiter bounds the log of
 * rebuilds.
 */
#include "backend/core/http_client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/outbound_peers.hpp"
#include "backend/core/runtime_env.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"
#include "json_reader.hpp"

namespace orv {

// Changing one of the two constants alone stops the build. With a larger reply cap, a body could
// be received in full and then refused by the reader.
static_assert(kJsonReplyCap == cme::kJsonMaxInput, "a JSON reply is taken up to what the reader accepts");
namespace {

// A variable that is set to valid text; an invalid byte sequence counts as unset.
std::optional<std::string> text_var(const char* name) {
  auto v = env::get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The first of the two names that is set and not empty.
std::optional<std::string> first_non_empty(const char* a, const char* b) {
  // Order is precedence: a name that is unset or holds only blanks falls through to the next, so
  // callers passing the upper-case name first let it win over the lower-case one.
  for (const char* name : {a, b}) {
    auto v = text_var(name);
    if (v && !trim_ascii_blank(*v).empty()) return std::string(trim_ascii_blank(*v));
  }
  return std::nullopt;
}

// A URL reduced to what the routing rules compare. For kIpv4 the last 12 bytes stay zero, for
// kName all 16 do, so check kind before reading bytes.
struct ParsedHost {
  std::string scheme;
  std::string host;  // lower case; IPv6 without brackets
  enum Kind { kName, kIpv4, kIpv6 } kind = kName;
  std::array<uint8_t, 16> bytes{};  // address bytes for kIpv4 (first 4) and kIpv6
};

// The IPv4 address a host name stands for when the transfer library reads it
// as one (as it does before any name lookup): one to four parts split by ".",
// each decimal, "0x" hexadecimal or "0" octal, the last part filling the bytes
// left ("127.1", "2130706433", "0x7f.0.0.1"); anything else is a name.
std::optional<std::array<uint8_t, 4>> numeric_ipv4_host(std::string_view host) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  std::size_t i = 0;
  for (;;) {
    // Also rejects a fifth part, an empty part ("1..2") and a trailing "." ("127.0.0.1."); such
    // hosts stay names.
    if (n == 4 || i >= host.size() || !std::isdigit(static_cast<unsigned char>(host[i]))) return std::nullopt;
    unsigned base = 10;
    if (host[i] == '0' && i + 1 < host.size() && (host[i + 1] == 'x' || host[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (host[i] == '0') {
      // The leading "0" is not skipped: it counts as an octal digit, so a plain "0" gives the
      // value 0. "08" fails the digit test below and makes the host a name.
      base = 8;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < host.size() && host[i] != '.'; ++i, ++digits) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
      unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : 99;
      if (d >= base) return std::nullopt;
      value = value * base + d;
      // Checked after each digit, so the 64-bit value cannot wrap: it is at most 0xffffffff before
      // the next multiplication by 16 or less.
      if (value > 0xffffffffu) return std::nullopt;
    }
    if (base == 16 && digits == 0) return std::nullopt;
    parts[n++] = value;
    if (i == host.size()) break;
    ++i;  // the "."; a part must follow it
  }
  const std::uint64_t last = parts[n - 1];
  if (last >> (8 * (5 - n)) != 0) return std::nullopt;
  std::uint64_t address = last;
  // The leading parts take one byte each from the top. "127.1" starts as 1, then adds 127 << 24,
  // giving 127.0.0.1.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (parts[k] > 0xff) return std::nullopt;
    address |= parts[k] << (8 * (3 - k));
  }
  return std::array<uint8_t, 4>{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                                uint8_t(address)};
}

// Yields nothing for text without a scheme, for an empty host and for host forms other than name,
// IPv4 or IPv6. Addresses are written back in one standard form and names in lower case, so later
// checks can compare plain text.
std::optional<ParsedHost> parse_host(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return std::nullopt;
  ParsedHost out;
  out.scheme = ascii_lower(r->scheme());
  switch (r->host_type()) {
    case boost::urls::host_type::ipv4: {
      out.kind = ParsedHost::kIpv4;
      auto b = r->host_ipv4_address().to_bytes();
      std::copy(b.begin(), b.end(), out.bytes.begin());
      out.host = r->host_ipv4_address().to_string();
      break;
    }
    case boost::urls::host_type::ipv6: {
      out.kind = ParsedHost::kIpv6;
      auto b = r->host_ipv6_address().to_bytes();
      std::copy(b.begin(), b.end(), out.bytes.begin());
      out.host = r->host_ipv6_address().to_string();
      break;
    }
    case boost::urls::host_type::name:
      // Percent escapes are decoded before lower-casing, so "ex%61mple.com" and "EXAMPLE.com" both
      // compare as "example.com".
      out.host = ascii_lower(r->encoded_host().decode());
      if (auto v4 = numeric_ipv4_host(out.host)) {
        out.kind = ParsedHost::kIpv4;
        std::copy(v4->begin(), v4->end(), out.bytes.begin());
        out.host = std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
                   std::to_string((*v4)[3]);
      }
      break;
    default:
      return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// Parses "a.b.c.d", an IPv6 literal, or either with "/bits".
struct Cidr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  int bits = 0;
};

std::optional<Cidr> parse_cidr(std::string_view entry) {
  std::string_view addr = entry;
  // -1 means no "/bits" was given; the entry then stands for one address, 32 bits for IPv4 or 128
  // for IPv6.
  int bits = -1;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    std::string_view b = entry.substr(slash + 1);
    // At most three digits keeps std::stoi within range; the limit for the address family is
    // checked once the family is known.
    if (b.empty() || b.size() > 3 || !std::all_of(b.begin(), b.end(), ::isdigit)) return std::nullopt;
    bits = std::stoi(std::string(b));
  }
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  Cidr c;
  if (auto v4 = boost::urls::parse_ipv4_address(addr)) {
    auto b = v4->to_bytes();
    std::copy(b.begin(), b.end(), c.bytes.begin());
    c.bits = bits < 0 ? 32 : bits;
    if (c.bits > 32) return std::nullopt;
    return c;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(addr)) {
    auto b = v6->to_bytes();
    std::copy(b.begin(), b.end(), c.bytes.begin());
    c.v6 = true;
    c.bits = bits < 0 ? 128 : bits;
    if (c.bits > 128) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

// Compares the first c.bits bits, whole bytes first. An IPv4 block never matches an IPv6 host or
// the reverse, and a name never matches because nothing is resolved here. With /0 no byte is
// compared, so each address of that family matches.
bool cidr_contains(const Cidr& c, const ParsedHost& h) {
  if (h.kind == ParsedHost::kName || c.v6 != (h.kind == ParsedHost::kIpv6)) return false;
  int full = c.bits / 8, rest = c.bits % 8;
  for (int i = 0; i < full; ++i)
    if (c.bytes[i] != h.bytes[i]) return false;
  if (rest) {
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    if ((c.bytes[full] & mask) != (h.bytes[full] & mask)) return false;
  }
  return true;
}

// Entries must already be in lower case, as from_environment stores them, because the comparison
// with the host is exact.
bool no_proxy_matches(const std::vector<std::string>& entries, const ParsedHost& h) {
  for (const auto& e : entries) {
    if (e == "*") return true;
    if (auto cidr = parse_cidr(e)) {
      if (cidr_contains(*cidr, h)) return true;
      // An entry that parses as an address or block is settled by its bits alone and is not tried
      // again as a domain suffix.
      continue;
    }
    std::string_view d = e;
    // "*.example.com", ".example.com" and "example.com" end up the same, so the first two also
    // exempt the bare domain.
    if (d.starts_with("*.")) d.remove_prefix(2);
    if (d.starts_with(".")) d.remove_prefix(1);
    // The port is dropped, so "example.com:8080" exempts that host on any port.
    if (auto colon = d.find(':'); colon != std::string_view::npos) d = d.substr(0, colon);
    if (d.empty()) continue;
    if (h.host == d) return true;
    // The character before the suffix must be a dot: "api.example.com" matches "example.com",
    // "notexample.com" does not.
    if (h.host.size() > d.size() && h.host.ends_with(d) && h.host[h.host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

// Normalises a proxy value from the environment into a URL with a scheme and,
// for SOCKS, a port.
std::optional<std::string> proxy_uri_to_url(std::string_view uri) {
  std::string text(trim_ascii_blank(uri));
  // Without this, "proxy:8080" would parse as a URI whose scheme is "proxy" and which has no host.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto r = boost::urls::parse_uri(text);
  if (!r || r->encoded_host().empty()) return std::nullopt;
  // The parse result is a read-only view into text; setting a port needs an owning copy.
  boost::urls::url u(*r);
  std::string scheme = ascii_lower(u.scheme());
  bool socks = scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  if (socks && !u.has_port()) u.set_port_number(1080);
  return std::string(u.buffer());
}

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Each pattern is preceded by its length so that different lists cannot render alike: the single
// pattern "a,b" gives "3:a,b," while "a" and "b" give "1:a,1:b,".
std::string render_bypass(const Bypass& b) {
  std::string out = "bypass{";
  for (const auto& p : b.patterns) out += std::to_string(p.size()) + ":" + p + ",";
  out += b.simple ? "s1" : "s0";
  out += b.http ? "h1" : "h0";
  out += b.https ? "t1" : "t0";
  return out + "}";
}

// Variables whose raw values enter the fingerprint. One that from_environment starts to read must
// be added here too, or be covered by canonical(), for its changes to trigger a rebuild.
constexpr const char* kFingerprintVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                            "all_proxy",  "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};

// Rate limit of "native_proxy.log": 12 records per 60 s window.
struct ProxyLogLimiter {
  std::mutex mutex;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::optional<std::chrono::steady_clock::time_point> window_start;
  int count = 0;

  // A fixed window that opens at the first call, not at a clock minute. The 13th call within 60 s
  // is refused; a call at 60 s or later opens a new window at its own time and is admitted as
  // number one. The clock is read with the mutex held, so a replacement clock must not call back
  // into the limiter.
  bool admit() {
    std::lock_guard lock(mutex);
    auto t = now ? now() : std::chrono::steady_clock::now();
    if (!window_start) window_start = t;
    if (t - *window_start >= std::chrono::seconds(60)) {
      window_start = t;
      count = 0;
    }
    if (count >= 12) return false;
    ++count;
    return true;
  }
};

ProxyLogLimiter& proxy_log_limiter() {
  static ProxyLogLimiter limiter;
  return limiter;
}

// Test-only peer mapping: "host:port:127.0.0.1:port" entries, comma separated,
// accepted only when they point at the loopback interface.
std::vector<std::string> test_connect_to() {
  std::vector<std::string> out;
  auto v = text_var("ORV_TEST_CONNECT_TO");
  if (!v) return out;
  std::string_view rest = *v;
  while (!rest.empty()) {
    // Without a further comma, substr takes everything left and rest becomes empty, which ends the
    // loop.
    size_t comma = rest.find(',');
    std::string_view item = trim_ascii_blank(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.find(":127.0.0.1:") != std::string_view::npos) out.emplace_back(item);
  }
  return out;
}

}  // namespace

SystemMatcher SystemMatcher::from_environment() {
  SystemMatcher m;
  m.all_ = first_non_empty("ALL_PROXY", "all_proxy");
  // Only the variable's presence counts, not its value. ALL_PROXY is read in either case, so it
  // can still serve http URLs here.
  if (text_var("REQUEST_METHOD")) {
    // CGI context: HTTP_PROXY may come from a request header, so only the
    // lower-case name counts.
    auto v = text_var("http_proxy");
    if (v && !trim_ascii_blank(*v).empty()) m.http_ = std::string(trim_ascii_blank(*v));
  } else {
    m.http_ = first_non_empty("HTTP_PROXY", "http_proxy");
  }
  m.https_ = first_non_empty("HTTPS_PROXY", "https_proxy");
  if (auto np = first_non_empty("NO_PROXY", "no_proxy")) {
    std::string_view rest = *np;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trim_ascii_blank(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (!item.empty()) m.no_proxy_.push_back(ascii_lower(item));
    }
  }
  return m;
}

// Picks the proxy by the URL's scheme, then applies the exemptions. A scheme-specific value hides
// ALL_PROXY; schemes other than http and https get no proxy. The value is returned as configured,
// and proxy_url_build turns it into a full URL.
std::optional<std::string> SystemMatcher::intercept(std::string_view url) const {
  auto h = parse_host(url);
  if (!h) return std::nullopt;
  const std::optional<std::string>* chosen = nullptr;
  if (h->scheme == "http")
    chosen = http_ ? &http_ : &all_;
  else if (h->scheme == "https")
    chosen = https_ ? &https_ : &all_;
  else
    return std::nullopt;
  if (!*chosen) return std::nullopt;
  if (no_proxy_matches(no_proxy_, *h)) return std::nullopt;
  return **chosen;
}

// An absent value renders as "-" and a present one as "=length:value", so the two cannot be
// confused. Proxy values appear verbatim, including any user name and password in them, so use the
// text for hashing and keep it out of logs.
std::string SystemMatcher::canonical() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? "=" + std::to_string(v->size()) + ":" + *v : "-"; };
  std::string out = "matcher{http" + opt(http_) + ";https" + opt(https_) + ";all" + opt(all_) + ";no=";
  for (const auto& e : no_proxy_) out += std::to_string(e.size()) + ":" + e + ",";
  return out + "}";
}

ProxySnapshot snapshot_system_proxy() {
  ProxySnapshot s;
  auto bypass = std::make_shared<Bypass>();  // no system proxy settings on this platform
  auto matcher = std::make_shared<SystemMatcher>(SystemMatcher::from_environment());
  std::string text = render_bypass(*bypass) + matcher->canonical();
  for (const char* name : kFingerprintVars) {
    // Reads the raw value, not text_var, so a change between unset and invalid text, or between
    // two invalid values, still alters the fingerprint.
    auto v = env::get(name);
    text += name;
    text += ":";
    text += v ? "=" + std::to_string(v->size()) + ":" + *v : std::string("unset");
    text += ";";
  }
  s.fingerprint = sha256(text);
  s.bypass = std::move(bypass);
  s.matcher = std::move(matcher);
  return s;
}

bool url_is_loopback(std::string_view url) {
  auto h = parse_host(url);
  if (!h) return false;
  switch (h->kind) {
    case ParsedHost::kIpv4:
      return h->bytes[0] == 127;
    case ParsedHost::kIpv6: {
      static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      return h->bytes == kLoopback;
    }
    case ParsedHost::kName:
      return h->host == "localhost" || h->host.ends_with(".localhost");
  }
  return false;
}

bool system_proxy_for_url(const Bypass& bypass, std::string_view url) {
  auto h = parse_host(url);
  if (!h) return false;
  if (h->scheme == "https" ? !bypass.https : h->scheme == "http" ? !bypass.http : true) return false;
  if (bypass.patterns.empty() && !bypass.simple) return false;
  // The system's exemption matching is not available on this platform: no
  // exemption, so the matcher decides.
  return false;
}

std::optional<std::string> proxy_url_build(const Bypass& bypass, const SystemMatcher& matcher, std::string_view url) {
  // Comes before the matcher, so loopback stays direct even with ALL_PROXY set and no NO_PROXY
  // entry.
  if (url_is_loopback(url)) return std::nullopt;
  if (system_proxy_for_url(bypass, url)) return std::nullopt;
  auto uri = matcher.intercept(url);
  if (!uri) return std::nullopt;
  return proxy_uri_to_url(*uri);
}

std::string_view classify_proxy_route(const Bypass& bypass, const SystemMatcher& matcher, std::string_view url) {
  // Must come first: url_is_loopback and intercept also give a negative answer for a URL that does
  // not parse, which would then be reported as "direct".
  if (!parse_host(url)) return "unknown";
  if (url_is_loopback(url)) return "loopback_direct";
  if (system_proxy_for_url(bypass, url)) return "direct";
  return matcher.intercept(url) ? "proxy" : "direct";
}

net::ClientBuilder apply_proxy_snapshot(net::ClientBuilder builder, const ProxySnapshot& snapshot) {
  // The rule holds its own references to the bypass and matcher, so a client keeps working with
  // the rules it was built from after the holder moves to a newer snapshot.
  builder.proxy_rule = [bypass = snapshot.bypass, matcher = snapshot.matcher](std::string_view url) {
    return proxy_url_build(*bypass, *matcher, url);
  };
  return builder;
}

// Sets no proxy rule; apply_proxy_snapshot must follow before build, as HttpClientHolder and
// proxied_client_builder do.
net::ClientBuilder fresh_client_builder() {
  net::ClientBuilder b;
  if (auto ca = text_var("ORV_TEST_CA_FILE"); ca && !ca->empty()) b.extra_ca_file = *ca;
  b.connect_to = test_connect_to();
  if (auto ceiling = outbound_peers::deadline_ceiling()) b.deadline_ceiling = *ceiling;
  return b;
}

Result<std::shared_ptr<HttpClientHolder>> HttpClientHolder::create(MakeBuilder make_builder) {
  // The constructor is private, which std::make_shared could not call. No lock is needed below
  // because nothing else can see the holder yet.
  std::shared_ptr<HttpClientHolder> h(new HttpClientHolder());
  h->make_builder_ = std::move(make_builder);
  h->snapshot_ = snapshot_system_proxy();
  auto client = apply_proxy_snapshot(h->make_builder_(), h->snapshot_).build();
  if (!client) return std::unexpected(client.error());
  h->client_ = std::move(*client);
  return h;
}

std::shared_ptr<net::HttpClient> HttpClientHolder::client() {
  // Held through the snapshot and the build, so concurrent callers wait and one of them does the
  // rebuild. make_builder_ runs under this lock and must not call client() on the same holder.
  std::lock_guard lock(mutex_);
  ProxySnapshot now = snapshot_system_proxy();
  if (now.fingerprint == snapshot_.fingerprint) return client_;
  auto rebuilt = apply_proxy_snapshot(make_builder_(), now).build();
  if (!rebuilt) {
    // snapshot_ is left as it was, so the next call sees the difference again and retries.
    log_proxy_configuration_change("client_build_failed");
    return client_;
  }
  // Snapshot and client are replaced together, and only after a successful build, so the stored
  // fingerprint describes the client in use.
  snapshot_ = std::move(now);
  client_ = std::move(*rebuilt);
  log_proxy_configuration_change("applied");
  return client_;
}

std::shared_ptr<net::HttpClient> shared_http_client(HttpClientHolder& holder) { return holder.client(); }

// The client is fixed here: a proxy change after this point affects later builders, not this one.
RequestBuilder::RequestBuilder(std::shared_ptr<net::HttpClient> client, std::string method, std::string url)
    : client_(std::move(client)) {
  request_.method = std::move(method);
  request_.url = std::move(url);
}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  // Appends without looking for the same name, so calling twice adds two entries; body() replaces
  // instead.
  request_.headers.push_back({std::move(name), std::move(value)});
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  request_.body = std::move(bytes);
  return *this;
}

// Leaves the request unchanged, so the same builder can send it again.
Result<net::HttpResponse> RequestBuilder::send() const { return client_->send(request_); }

RequestBuilder shared_client_request_str(HttpClientHolder& holder, std::string method, std::string url) {
  return RequestBuilder(shared_http_client(holder), std::move(method), std::move(url));
}

RequestBuilder shared_client_get(HttpClientHolder& holder, std::string url) {
  return shared_client_request_str(holder, "GET", std::move(url));
}

RequestBuilder market_router_request(HttpClientHolder& holder, std::string method, std::string url) {
  RequestBuilder request = shared_client_request_str(holder, std::move(method), std::move(url));
  // Set on the request and not on the client, so other requests sharing the holder keep their own
  // redirect behaviour.
  request.request().follow_redirects = false;
  return request;
}

// The snapshot is taken once. A client built from this keeps those proxy rules for life, unlike
// one in an HttpClientHolder.
net::ClientBuilder proxied_client_builder() { return apply_proxy_snapshot(fresh_client_builder(), snapshot_system_proxy()); }

Result<std::shared_ptr<net::HttpClient>> build_service_http_client(bool single_attempt) {
  auto b = proxied_client_builder();
  b.total_timeout = std::chrono::seconds(15);
  if (single_attempt) {
    b.follow_redirects = false;
    b.auto_retry = false;
  }
  return b.build();
}

Result<std::shared_ptr<HttpClientHolder>> build_upload_http_client() {
  // The holder runs this function again at each rebuild, so settings made inside it survive a
  // proxy change.
  return HttpClientHolder::create([] {
    auto b = fresh_client_builder();
    b.total_timeout = std::chrono::seconds(12);
    // One exchange: a 3xx is the service's answer. Followed, a 302 turns the
    // POST into a GET whose 2xx would read as a delivery.
    b.follow_redirects = false;
    b.auto_retry = false;
    return b;
  });
}

Result<std::shared_ptr<HttpClientHolder>> compile_service_client() {
  // Initialised on the first call, with concurrent first callers waiting for it. Each call returns
  // a copy of the result that shares the one holder.
  static const Result<std::shared_ptr<HttpClientHolder>> holder = HttpClientHolder::create([] {
    auto b = fresh_client_builder();
    b.follow_redirects = false;
    return b;
  });
  return holder;
}

std::filesystem::path proxy_log_folder() {
  // Evaluated for each admitted record, so a changed variable moves later records to the new
  // folder.
  if (auto dir = env::get("ORVANTA_LOG_DIR")) return std::filesystem::path(*dir);
  if (auto data = env::get("ORVANTA_APP_DATA_DIR")) return std::filesystem::path(*data) / "runtime";
  return default_app_data_dir() / "runtime";
}

void log_proxy_configuration_change(std::string_view outcome) {
  // Asked first, so a refused record costs no further work; it is dropped, not queued.
  if (!proxy_log_limiter().admit()) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  nlohmann::ordered_json record;
  // A system clock set before 1970 gives a negative count, which would become a huge number as
  // unsigned.
  record["epoch_ms"] = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  record["event"] = "proxy_configuration_change";
  record["in_flight"] = "preserved";
  record["outcome"] = std::string(outcome);
  // Conversion to plain json sorts keys by name. The four keys are already in that order; a new
  // one lands in its sorted place, not where it was added.
  submit_runtime_log(shared_runtime_log_writer(), proxy_log_folder(), "native_proxy.log", nlohmann::json(record));
}

namespace testing {
void reset_proxy_log_limiter(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& l = proxy_log_limiter();
  // The same mutex that admit() takes, so clock, window and count change as one. An empty function
  // brings back the steady clock.
  std::lock_guard lock(l.mutex);
  l.now = std::move(now);
  l.window_start.reset();
  l.count = 0;
}
}  // namespace testing

}  // namespace orv
