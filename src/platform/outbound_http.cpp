#include "platform/outbound_http.hpp"
#include "platform/outbound_library.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ascii_text.hpp"

namespace orv::net {
namespace {

// OpenSSL frees its locks and tables at exit unless told not to; a service task
// still hashing or connecting on another thread then crashes the exiting
// process. The first initialisation decides, so it runs before main; the
// operating system reclaims the memory at exit anyway.
[[maybe_unused]] const bool kOpensslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using Clock = std::chrono::steady_clock;

// libcurl and the libraries it needs (TLS, HTTP/2, Kerberos, LDAP and more)
// are loaded by the first outbound use rather than at the program's start,
// where mapping and binding them cost several milliseconds of every start.
// Loaded once for the process, never unloaded. Where it cannot be loaded,
// that first use ends the program with the loader's words, as a program
// linked to it would not have started.
#define ORV_CURL_FUNCTIONS(X) \
  X(easy_setopt) \
  X(easy_getinfo) \
  X(slist_free_all) \
  X(slist_append) \
  X(share_setopt) \
  X(url_get) \
  X(multi_remove_handle) \
  X(free) \
  X(url_set) \
  X(url_cleanup) \
  X(url) \
  X(share_init) \
  X(share_cleanup) \
  X(multi_wakeup) \
  X(multi_strerror) \
  X(multi_setopt) \
  X(multi_poll) \
  X(multi_perform) \
  X(multi_init) \
  X(multi_info_read) \
  X(multi_cleanup) \
  X(multi_add_handle) \
  X(mime_type) \
  X(mime_name) \
  X(mime_init) \
  X(mime_free) \
  X(mime_filename) \
  X(mime_data) \
  X(mime_addpart) \
  X(global_init) \
  X(easy_strerror) \
  X(easy_reset) \
  X(easy_pause) \
  X(easy_init) \
  X(easy_cleanup)
struct CurlApi {
#define ORV_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  ORV_CURL_FUNCTIONS(ORV_CURL_FIELD)
#undef ORV_CURL_FIELD
};

// The hold of hold_outbound_library_load; made once, never destroyed (a
// thread may still wait on it at exit).
struct OutboundLoadHold {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  Clock::time_point until{};
};
OutboundLoadHold& outbound_load_hold() {
  static auto* hold = new OutboundLoadHold;
  return *hold;
}

const CurlApi& curl_api() {
  static const CurlApi api = [] {
    {
      OutboundLoadHold& hold = outbound_load_hold();
      std::unique_lock lock(hold.mutex);
      if (hold.held) hold.released.wait_until(lock, hold.until, [&] { return !hold.held; });
    }
    CurlApi a;
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    std::string missing;
    if (handle == nullptr) {
      const char* why = ::dlerror();
      missing = why != nullptr ? why : "libcurl.so.4 cannot be loaded";
    } else {
#define ORV_CURL_LOAD(name)                                                            \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(handle, "curl_" #name));        \
  if (a.name == nullptr && missing.empty()) missing = "libcurl.so.4 has no curl_" #name;
      ORV_CURL_FUNCTIONS(ORV_CURL_LOAD)
#undef ORV_CURL_LOAD
    }
    if (!missing.empty()) {
      std::fprintf(stderr, "orvanta: %s\n", missing.c_str());
      std::_Exit(127);
    }
    return a;
  }();
  return api;
}
#undef ORV_CURL_FUNCTIONS

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_api().global_init(CURL_GLOBAL_DEFAULT); });
}

bool outbound_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_header_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Replaces every URL-looking word of a curl message by its redacted form, so
// that a query (a signature, a token) never reaches an error text.
std::string redact_message(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    size_t start = scheme;
    while (start > i && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    size_t end = scheme;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"')
      ++end;
    out.append(text.substr(i, start - i));
    out.append(redact_url(text.substr(start, end - start)));
    i = end;
  }
  return out;
}

// Host and port of a URL through curl's own parser, for the custom resolver.
struct HostPort {
  std::string host;
  long port = 0;
};

std::optional<HostPort> url_host_port(const std::string& url) {
  CURLU* u = curl_api().url();
  if (!u) return std::nullopt;
  std::optional<HostPort> out;
  if (curl_api().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_api().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_api().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      HostPort hp{host, std::strtol(port, nullptr, 10)};
      if (!hp.host.empty() && hp.host.front() == '[' && hp.host.back() == ']')
        hp.host = hp.host.substr(1, hp.host.size() - 2);
      out = hp;
    }
    curl_api().free(host);
    curl_api().free(port);
  }
  curl_api().url_cleanup(u);
  return out;
}

Error curl_error(CURLcode code, const char* errbuf) {
  std::string kind;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = "invalid_url";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = "dns_failure";
      break;
    case CURLE_COULDNT_CONNECT:
      kind = "connect_failed";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      kind = "tls_failed";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = "timeout";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = "too_many_redirects";
      break;
    case CURLE_SEND_ERROR:
      kind = "send_failed";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      kind = "recv_failed";
      break;
    default:
      kind = "request_failed";
  }
  std::string text = curl_api().easy_strerror(code);
  if (errbuf && *errbuf) text = redact_message(trim_header_blank(errbuf));
  return Error{kind, text};
}

// Curl codes of failures that end a request before any of it was written to
// a connection: bad URL, name resolution, connecting, the TLS handshake and
// the peer's certificate, the proxy hand-shake.
bool fails_before_sending(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// The numbers of a failed transfer. A failure counts as unsent only when the
// transfer never got past connecting (no pre-transfer time): a code that
// usually comes before sending (an unsupported protocol, a failed connect)
// also ends a transfer whose request went out, when curl refuses the reply
// or its own retry on a fresh connection fails.
TransferFailure transfer_failure(CURL* h, CURLcode done_code, const std::string& kind) {
  TransferFailure f;
  f.curl_code = static_cast<int>(done_code);
  curl_api().easy_getinfo(h, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_api().easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);
  f.timed_out = done_code == CURLE_OPERATION_TIMEDOUT || kind == "timeout" || kind == "head_timeout" ||
                kind == "body_timeout";
  if (kind == "timeout" || kind == "head_timeout" || kind == "body_timeout") f.curl_code = CURLE_OPERATION_TIMEDOUT;
  curl_off_t pretransfer = 0;
  curl_api().easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // An HTTP proxy that answered CONNECT with a refusal opened no tunnel: the
  // request never reached the target.
  long connect_code = 0;
  curl_api().easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (done_code != CURLE_OK && connect_code != 0 && (connect_code < 200 || connect_code > 299))
    f.proxy_connect_status = static_cast<int>(connect_code);
  if (done_code != CURLE_OK)
    f.request_not_sent = pretransfer == 0 && (fails_before_sending(done_code) || f.proxy_connect_status != 0 ||
                                              done_code == CURLE_OPERATION_TIMEDOUT);
  else
    f.request_not_sent = pretransfer == 0 && kind != "aborted" && kind != "send_failed";
  return f;
}

// One reusable transfer: a multi handle (which owns the connection cache) and
// its easy handle. Reusing the pair reuses its idle connection: the cache
// keeps at most one, to the host the slot is filed under.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string host_key;
  ~Slot() {
    if (multi && easy) curl_api().multi_remove_handle(multi, easy);
    if (easy) curl_api().easy_cleanup(easy);
    if (multi) curl_api().multi_cleanup(multi);
  }
};

// The host a request's connection goes to: scheme, host and port of the URL
// and the proxy in between (curl keys its connection reuse the same way).
std::string slot_host_key(const std::string& url, const std::string& proxy) {
  auto hp = url_host_port(url);
  const std::string scheme = url.substr(0, url.find(':'));
  std::string host = hp ? hp->host + ":" + std::to_string(hp->port) : url;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + host + "|" + proxy;
}

// State of one request while curl runs it.
struct Transfer {
  const HttpRequest* request = nullptr;
  const ResponseSink* sink = nullptr;
  bool follow_redirects = true;
  HttpResponse response;
  bool in_head_block = false;
  bool head_done = false;
  bool sink_refused = false;
  bool upload_paused = false;
  bool upload_failed = false;
  bool over_cap = false;          // the body passed the request's max_body_bytes
  std::uint64_t body_bytes = 0;   // body bytes delivered so far (decoded)
  Clock::time_point last_data;
  Clock::time_point head_at;

  void reset_head() {
    response.status = 0;
    response.reason.clear();
    response.headers.clear();
  }
};

// A whole body is collected in one string: room for an announced length is
// made once (up to kBodyReserveCap, the rest grows as it comes) instead of
// the string doubling, and copying, its way up.
constexpr std::size_t kBodyReserveCap = 16u << 20;
constexpr long kReceiveBufferBytes = 256L * 1024;

void reserve_announced_body(HttpResponse& response, std::uint64_t max_body_bytes) {
  auto length = response.header("content-length");
  if (!length) return;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec != std::errc() || end != length->data() + length->size()) return;
  std::size_t room = kBodyReserveCap;
  if (max_body_bytes != 0 && max_body_bytes < room) room = static_cast<std::size_t>(max_body_bytes);
  response.body.reserve(std::min(n, room));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::string_view body = trim_header_blank(line);
  if (line.starts_with("HTTP/")) {
    t->reset_head();
    t->in_head_block = true;
    size_t sp = body.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = body.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t->response.status = status;
      if (sp2 != std::string_view::npos) t->response.reason = std::string(trim_header_blank(rest.substr(sp2 + 1)));
    }
    return line.size();
  }
  if (!t->in_head_block) return line.size();
  if (body.empty()) {
    t->in_head_block = false;
    int s = t->response.status;
    bool informational = s >= 100 && s < 200;
    bool followed = t->follow_redirects && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                    t->response.header("location").has_value();
    if (!informational && !followed) {
      t->head_done = true;
      t->last_data = Clock::now();
      t->head_at = t->last_data;
      if (!t->sink) reserve_announced_body(t->response, t->request->max_body_bytes);
      if (t->sink && t->sink->on_head &&
          !t->sink->on_head(t->response.status, t->response.reason, t->response.headers)) {
        t->sink_refused = true;
        return 0;
      }
    }
    return line.size();
  }
  size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.push_back(
        Header{std::string(body.substr(0, colon)), std::string(trim_header_blank(body.substr(colon + 1)))});
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_data = Clock::now();
  t->body_bytes += n;
  if (t->request->max_body_bytes != 0 && t->body_bytes > t->request->max_body_bytes) {
    t->over_cap = true;
    return 0;
  }
  if (t->sink) {
    if (t->sink->on_data && !t->sink->on_data(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_upload(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t got = 0;
  switch (t->request->body_source->read(buf, size * count, got)) {
    case RequestBodySource::Status::kData:
      return got;
    case RequestBodySource::Status::kEnd:
      return 0;
    case RequestBodySource::Status::kWouldBlock:
      t->upload_paused = true;
      return CURL_READFUNC_PAUSE;
    case RequestBodySource::Status::kFailed:
      t->upload_failed = true;
      return CURL_READFUNC_ABORT;
  }
  return CURL_READFUNC_ABORT;
}

// Opens the socket of a connection to a resolved address: an IPv6 address
// first gets the flow information and scope id its resolver gave (the
// address curl was handed as text carries neither).
curl_socket_t open_resolved_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto* resolved = static_cast<const std::vector<ResolvedAddress>*>(user);
  if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6))
    apply_resolved_address(*reinterpret_cast<sockaddr_in6*>(&address->addr), *resolved);
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

struct PipeBodySource::State {
  mutable std::mutex mutex;
  std::deque<std::string> pieces;
  size_t offset = 0;  // consumed bytes of pieces.front()
  size_t buffered = 0;
  bool finished = false;
  bool failed = false;
  std::function<void()> wake;
};

PipeBodySource::PipeBodySource(std::optional<uint64_t> length)
    : state_(std::make_unique<State>()), length_(length) {}
PipeBodySource::~PipeBodySource() = default;

void PipeBodySource::push(std::string piece) {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (piece.empty() || state_->finished || state_->failed) return;
    state_->buffered += piece.size();
    state_->pieces.push_back(std::move(piece));
    wake = state_->wake;
  }
  if (wake) wake();
}

void PipeBodySource::finish() {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    wake = state_->wake;
  }
  if (wake) wake();
}

void PipeBodySource::fail() {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->failed = true;
    wake = state_->wake;
  }
  if (wake) wake();
}

size_t PipeBodySource::buffered() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffered;
}

RequestBodySource::Status PipeBodySource::read(char* buf, size_t n, size_t& got) {
  std::lock_guard lock(state_->mutex);
  got = 0;
  if (state_->failed) return Status::kFailed;
  while (got < n && !state_->pieces.empty()) {
    std::string& front = state_->pieces.front();
    size_t take = std::min(n - got, front.size() - state_->offset);
    std::memcpy(buf + got, front.data() + state_->offset, take);
    got += take;
    state_->offset += take;
    state_->buffered -= take;
    if (state_->offset == front.size()) {
      state_->pieces.pop_front();
      state_->offset = 0;
    }
  }
  if (got > 0) return Status::kData;
  return state_->finished ? Status::kEnd : Status::kWouldBlock;
}

void PipeBodySource::set_waker(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  state_->wake = std::move(wake);
}

void apply_resolved_address(sockaddr_in6& address, const std::vector<ResolvedAddress>& resolved) {
  for (const auto& r : resolved) {
    in6_addr ip{};
    if (::inet_pton(AF_INET6, r.ip.c_str(), &ip) != 1 || std::memcmp(&ip, &address.sin6_addr, sizeof ip) != 0) continue;
    address.sin6_flowinfo = r.flowinfo;
    address.sin6_scope_id = r.scope_id;
    return;
  }
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (outbound_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string redact_url(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut));
}

struct HttpClient::Impl {
  ClientBuilder settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  // Idle slots by host key; at most max_idle_per_host for each host (0: no
  // limit), and never more than kMaxIdleSlots in all.
  static constexpr size_t kMaxIdleSlots = 64;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle;
  size_t idle_count = 0;
  size_t max_idle_per_host = 0;

  ~Impl() {
    idle.clear();
    if (share) curl_api().share_cleanup(share);
  }

  static void lock_fn(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock_fn(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  // An idle slot of that host, else a new one filed under it.
  std::unique_ptr<Slot> acquire(const std::string& host_key) {
    {
      std::lock_guard lock(pool_mutex);
      if (auto it = idle.find(host_key); it != idle.end()) {
        auto slot = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        --idle_count;
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_api().multi_init();
    slot->easy = curl_api().easy_init();
    if (!slot->multi || !slot->easy) return nullptr;
    curl_api().multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    slot->host_key = host_key;
    return slot;
  }

  // A slot past its host's limit is closed (outside the lock), not kept.
  void release(std::unique_ptr<Slot> slot, bool reusable) {
    curl_api().multi_remove_handle(slot->multi, slot->easy);
    if (!reusable) return;
    curl_api().easy_reset(slot->easy);
    std::lock_guard lock(pool_mutex);
    auto& list = idle[slot->host_key];
    const bool room = (max_idle_per_host == 0 || list.size() < max_idle_per_host) && idle_count < kMaxIdleSlots;
    if (room) {
      list.push_back(std::move(slot));
      ++idle_count;
    } else if (list.empty()) {
      idle.erase(slot->host_key);
    }
  }

  Result<HttpResponse> run(const HttpRequest& request, const ResponseSink* sink);
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientBuilder& HttpClient::settings() const { return impl_->settings; }

Result<std::shared_ptr<HttpClient>> ClientBuilder::build() const {
  global_init_once();
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->settings = *this;
  if (max_idle_per_host > 0) impl->max_idle_per_host = static_cast<size_t>(max_idle_per_host);
  impl->share = curl_api().share_init();
  if (!impl->share) return fail("client_build_failed", "cannot create the connection share");
  curl_api().share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock_fn);
  curl_api().share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock_fn);
  curl_api().share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_api().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_api().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (!extra_ca_file.empty()) {
    FILE* f = std::fopen(extra_ca_file.c_str(), "rb");
    if (!f) return fail("client_build_failed", "cannot read the CA file");
    std::fclose(f);
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return impl_->run(request, nullptr); }

Result<void> HttpClient::send_streaming(const HttpRequest& request, const ResponseSink& sink) const {
  auto r = impl_->run(request, &sink);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int> send_and_drop(const HttpClient& client, HttpRequest request) {
  request.decompress = false;
  int status = 0;
  ResponseSink drop;
  drop.on_head = [&](int code, std::string_view, const std::vector<Header>&) {
    status = code;
    return true;
  };
  drop.on_data = [](std::string_view) { return true; };
  auto sent = client.send_streaming(request, drop);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return status;
}

Result<HttpResponse> send_reading_body_if(const HttpClient& client, const HttpRequest& request,
                                          const std::function<bool(int status)>& wanted) {
  HttpResponse out;
  bool stopped_at_head = false;
  ResponseSink sink;
  sink.on_head = [&](int status, std::string_view reason, const std::vector<Header>& headers) {
    out.status = status;
    out.reason = std::string(reason);
    out.headers = headers;
    stopped_at_head = !wanted(status);
    return !stopped_at_head;
  };
  sink.on_data = [&](std::string_view chunk) {
    out.body.append(chunk);
    return true;
  };
  auto sent = client.send_streaming(request, sink);
  if (!sent && !stopped_at_head) return std::unexpected(std::move(sent.error()));
  return out;
}

Result<void> get_and_drop(const HttpClient& client, std::string url, std::chrono::milliseconds total_timeout) {
  HttpRequest request;
  request.url = std::move(url);
  request.total_timeout = total_timeout;
  auto sent = send_and_drop(client, std::move(request));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// Names under the reserved ".invalid" domain never resolve; they are refused
// here rather than sent to the system resolver.
static bool is_reserved_invalid_host(const std::string& url) {
  auto hp = url_host_port(url);
  if (!hp) return false;
  std::string host = hp->host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

Result<HttpResponse> HttpClient::Impl::run(const HttpRequest& request, const ResponseSink* sink) {
  auto unsent = [&](int curl_code) {
    if (request.failure_detail) *request.failure_detail = TransferFailure{curl_code, 0, 0, false, true};
  };
  if (is_reserved_invalid_host(request.url)) {
    unsent(CURLE_COULDNT_RESOLVE_HOST);
    if (request.failure_detail) request.failure_detail->name_not_found = true;
    return fail("dns_failure", "the host name lies in the reserved .invalid domain");
  }
  // A line break would add a header line at the server; a NUL would cut the
  // text short unseen. Such a request is never sent (its text is not echoed:
  // it may carry a credential).
  if (!is_header_line_safe(request.url)) {
    unsent(CURLE_URL_MALFORMAT);
    return fail("invalid_url", "the URL holds CR, LF or NUL");
  }
  const std::vector<Header>* header_lists[] = {&settings.default_headers, &request.headers};
  for (const std::vector<Header>* list : header_lists) {
    for (const Header& h : *list) {
      if (is_header_line_safe(h.name) && is_header_line_safe(h.value)) continue;
      unsent(0);
      return fail("invalid_header", "a request header holds CR, LF or NUL");
    }
  }
  // Every deadline of the request counts from here, name resolution included.
  const auto start = Clock::now();
  // A test's ceiling shortens each limit the request has; it adds none, so a
  // request without a limit on the whole exchange has none under test either.
  const auto cut = [&](std::chrono::milliseconds limit) {
    const auto ceiling = settings.deadline_ceiling;
    return ceiling.count() > 0 && limit > ceiling ? ceiling : limit;
  };
  const auto total = cut(request.total_timeout.count() > 0 ? request.total_timeout : settings.total_timeout);
  const auto head_limit = cut(request.head_timeout);
  const auto body_limit = cut(request.body_timeout);
  const auto body_idle_limit = cut(request.body_idle_timeout);
  std::optional<Clock::time_point> total_deadline;
  if (total.count() > 0) total_deadline = start + total;
  std::optional<Clock::time_point> head_deadline;
  if (head_limit.count() > 0) head_deadline = start + head_limit;
  std::string proxy;
  if (settings.proxy_rule) {
    if (auto p = settings.proxy_rule(request.url)) proxy = *p;
  }
  auto slot = acquire(slot_host_key(request.url, proxy));
  if (!slot) {
    unsent(0);
    return fail("request_failed", "cannot create a transfer");
  }
  CURL* h = slot->easy;
  const ClientBuilder& s = settings;

  Transfer t;
  t.request = &request;
  t.sink = sink;
  t.follow_redirects = s.follow_redirects && request.follow_redirects;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_api().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_api().easy_setopt(h, CURLOPT_SHARE, share);
  curl_api().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Replies are read in pieces of up to 256 KB: libcurl's 16 KB default costs
  // a receive call, a callback and an append per piece of a large reply. The
  // buffer stays with the handle, so an idle pool holds at most
  // kMaxIdleSlots x 256 KB.
  curl_api().easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follow_redirects ? 1L : 0L);
  curl_api().easy_setopt(h, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_api().easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_pool_keep.count()));
  curl_api().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_api().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive_idle.count()));
  curl_api().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive_interval.count()));
  if (!s.auto_retry) {
    curl_api().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_api().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (const auto connect = cut(s.connect_timeout); connect.count() > 0)
    curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (!s.extra_ca_file.empty()) curl_api().easy_setopt(h, CURLOPT_CAINFO, s.extra_ca_file.c_str());
  if (request.decompress) curl_api().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_api().easy_setopt(h, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
  curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_api().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // An HTTP proxy's answer to CONNECT is not the target's reply head: without
  // this, a failure after the tunnel (a TLS refusal) would count as a reply.
  curl_api().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // Proxy: only the rule decides; an empty proxy switches curl's own
  // environment lookup off.
  curl_api().easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_api().easy_setopt(h, CURLOPT_NOPROXY, "");

  curl_slist* connect_to = nullptr;
  for (const auto& c : s.connect_to) connect_to = curl_api().slist_append(connect_to, c.c_str());
  if (connect_to) curl_api().easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);

  curl_slist* resolve = nullptr;
  Result<std::vector<ResolvedAddress>> resolved = std::vector<ResolvedAddress>{};  // outlives the transfer
  if (s.resolver) {
    auto hp = url_host_port(request.url);
    if (!hp) {
      slot.reset();
      curl_api().slist_free_all(connect_to);
      unsent(CURLE_URL_MALFORMAT);
      return fail("invalid_url", "the URL cannot be parsed");
    }
    resolved = s.resolver(hp->host);
    auto& addrs = resolved;
    if (!addrs) {
      release(std::move(slot), true);
      curl_api().slist_free_all(connect_to);
      unsent(CURLE_COULDNT_RESOLVE_HOST);
      return std::unexpected(addrs.error());
    }
    // A late answer of the resolver gets no fresh time: what is left of the
    // request's limits is all the transfer has.
    const auto resolved_at = Clock::now();
    const bool late = (total_deadline && resolved_at >= *total_deadline) ||
                      (head_deadline && resolved_at >= *head_deadline);
    if (late || (request.cancel && request.cancel->load())) {
      release(std::move(slot), true);
      curl_api().slist_free_all(connect_to);
      if (request.failure_detail) {
        *request.failure_detail = TransferFailure{CURLE_OPERATION_TIMEDOUT, 0, 0, late, true};
        if (!late) request.failure_detail->curl_code = 0;
      }
      if (!late) return fail("cancelled", "the request was cancelled");
      return fail(total_deadline && resolved_at >= *total_deadline ? "timeout" : "head_timeout",
                  "name resolution took the request's whole time limit");
    }
    std::string entry = hp->host + ":" + std::to_string(hp->port) + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      if (i) entry += ",";
      const std::string& a = (*addrs)[i].ip;
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    resolve = curl_api().slist_append(resolve, entry.c_str());
    curl_api().easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_api().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_resolved_socket);
    curl_api().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &*resolved);
  }

  // Headers: the client's defaults unless the request names the same header.
  curl_slist* headers = nullptr;
  for (const auto& d : s.default_headers) {
    bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                  [&](const Header& h2) { return outbound_iequals(h2.name, d.name); });
    if (!overridden) headers = curl_api().slist_append(headers, (d.name + ": " + d.value).c_str());
  }
  bool has_expect = false;
  for (const auto& hd : request.headers) {
    if (outbound_iequals(hd.name, "expect")) has_expect = true;
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    headers = curl_api().slist_append(headers, line.c_str());
  }
  if (!has_expect) headers = curl_api().slist_append(headers, "Expect:");
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  const std::string& method = request.method;
  if (request.body_source) {
    curl_api().easy_setopt(h, CURLOPT_READFUNCTION, &on_upload);
    curl_api().easy_setopt(h, CURLOPT_READDATA, &t);
    auto len = request.body_source->length();
    if (method == "POST") {
      curl_api().easy_setopt(h, CURLOPT_POST, 1L);
      curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, len ? static_cast<curl_off_t>(*len) : curl_off_t{-1});
    } else {
      curl_api().easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_api().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, len ? static_cast<curl_off_t>(*len) : curl_off_t{-1});
      curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!len) headers = curl_api().slist_append(headers, "Transfer-Encoding: chunked");
    curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    CURLM* multi = slot->multi;
    request.body_source->set_waker([multi] { curl_api().multi_wakeup(multi); });
  } else if (!request.multipart.empty()) {
    mime = curl_api().mime_init(h);
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_api().mime_addpart(mime);
      curl_api().mime_name(p, part.name.c_str());
      curl_api().mime_data(p, part.data.data(), part.data.size());
      if (!part.filename.empty()) curl_api().mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_api().mime_type(p, part.content_type.c_str());
    }
    curl_api().easy_setopt(h, CURLOPT_MIMEPOST, mime);
    if (method != "POST") curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_api().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto cleanup_lists = [&] {
    curl_api().slist_free_all(headers);
    curl_api().slist_free_all(connect_to);
    curl_api().slist_free_all(resolve);
    if (mime) curl_api().mime_free(mime);
  };

  t.last_data = Clock::now();

  curl_api().multi_add_handle(slot->multi, h);
  std::optional<Error> failure;
  CURLcode done_code = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_api().multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) {
      failure = Error{"request_failed", curl_api().multi_strerror(mc)};
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_api().multi_info_read(slot->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) {
      finished = true;
      break;
    }
    if (t.upload_paused) {
      t.upload_paused = false;
      curl_api().easy_pause(h, CURLPAUSE_CONT);  // read() says again whether data is there
    }
    auto now = Clock::now();
    if (request.cancel && request.cancel->load()) {
      failure = Error{"cancelled", "the request was cancelled"};
      break;
    }
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point d) {
      if (!next || d < *next) next = d;
    };
    if (!t.head_done && head_deadline) {
      if (now >= *head_deadline) {
        failure = Error{"head_timeout", "no reply head within the time limit"};
        break;
      }
      consider(*head_deadline);
    }
    if (t.head_done && body_limit.count() > 0) {
      auto d = t.head_at + body_limit;
      if (now >= d) {
        failure = Error{"body_timeout", "the reply body was not complete within the time limit"};
        break;
      }
      consider(d);
    }
    if (t.head_done && body_idle_limit.count() > 0) {
      auto d = t.last_data + body_idle_limit;
      if (now >= d) {
        failure = Error{"body_timeout", "the reply body stalled past the time limit"};
        break;
      }
      consider(d);
    }
    if (total_deadline) {
      if (now >= *total_deadline) {
        failure = Error{"timeout", "the request exceeded its time limit"};
        break;
      }
      consider(*total_deadline);
    }
    int wait_ms = 50;
    if (next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 50));
    }
    curl_api().multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
  }

  char* effective = nullptr;
  curl_api().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.response.effective_url = effective;
  char* peer_ip = nullptr;
  if (curl_api().easy_getinfo(h, CURLINFO_PRIMARY_IP, &peer_ip) == CURLE_OK && peer_ip) t.response.peer_ip = peer_ip;
  curl_api().easy_getinfo(h, CURLINFO_PRIMARY_PORT, &t.response.peer_port);

  if (request.body_source) request.body_source->set_waker(nullptr);
  if (!failure && done_code != CURLE_OK) {
    if (t.upload_failed)
      failure = Error{"send_failed", "the request body could not be completed"};
    else if (t.over_cap && done_code == CURLE_WRITE_ERROR)
      failure = Error{"body_too_large",
                      "reply larger than " + std::to_string(request.max_body_bytes) + " bytes"};
    else if (t.sink_refused && (done_code == CURLE_WRITE_ERROR || done_code == CURLE_ABORTED_BY_CALLBACK))
      failure = Error{"aborted", "the receiver abandoned the reply"};
    else
      failure = curl_error(done_code, errbuf.data());
  }
  if (failure && request.failure_detail) {
    *request.failure_detail = transfer_failure(h, done_code, failure->code);
    if (t.head_done) request.failure_detail->head_status = t.response.status;
  }
  // A transfer abandoned half-way leaves its connection in an unknown state:
  // do not return it to the pool.
  release(std::move(slot), !failure);
  cleanup_lists();
  if (failure) return std::unexpected(*failure);
  return std::move(t.response);
}

void hold_outbound_library_load(std::chrono::milliseconds limit) {
  OutboundLoadHold& hold = outbound_load_hold();
  std::lock_guard lock(hold.mutex);
  hold.held = true;
  hold.until = Clock::now() + limit;
}

void release_outbound_library_load() {
  OutboundLoadHold& hold = outbound_load_hold();
  {
    std::lock_guard lock(hold.mutex);
    hold.held = false;
  }
  hold.released.notify_all();
}

}  // namespace orv::net
