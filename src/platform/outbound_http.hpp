// Outbound HTTP client over libcurl.
//
// A ClientBuilder holds a client's fixed settings (time limits, redirect policy,
// pool sizes, the proxy rule); build() turns it into an immutable HttpClient
// that many threads share. Each request runs on the calling thread (callers on
// the async runtime hand it to the blocking pool) with its own deadlines for
// the reply head and the body, and may stream the body to a sink. Connections
// are pooled per client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

struct sockaddr_in6;

namespace orv::net {

struct Header {
  std::string name;
  std::string value;
};

// Per-request proxy decision: the proxy URL to use, or nothing for a direct
// connection. The client never consults the environment on its own.
using ProxyRule = std::function<std::optional<std::string>(std::string_view url)>;

// One address of a host as a resolver gave it: the numeric text (no zone),
// and for IPv6 the flow information and scope id exactly as the system's
// socket address holds them (sin6_flowinfo, sin6_scope_id), 0 when none.
struct ResolvedAddress {
  std::string ip;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
};

// Replaces the client's name resolution: the addresses of a host, or an error
// that is reported as the request's failure. A connection to an IPv6 address
// carries the address's flow information and scope id.
using HostResolver = std::function<Result<std::vector<ResolvedAddress>>(const std::string& host)>;

// Sets the flow information and scope id of `address` from the resolved IPv6
// address equal to it; leaves it unchanged when none is.
void apply_resolved_address(sockaddr_in6& address, const std::vector<ResolvedAddress>& resolved);

class HttpClient;

struct ClientBuilder {
  std::chrono::milliseconds total_timeout{0};    // 0: no limit
  std::chrono::milliseconds connect_timeout{0};  // 0: no limit
  bool follow_redirects = true;
  long max_redirects = 10;
  bool auto_retry = true;  // one retry of a request that failed on a reused idle connection
  std::chrono::seconds idle_pool_keep{90};
  long max_idle_per_host = 0;  // idle connections kept for one host, 0: unlimited (64 in all)
  std::chrono::seconds tcp_keepalive_idle{15};
  std::chrono::seconds tcp_keepalive_interval{15};
  std::vector<Header> default_headers{{"Accept", "*/*"}};
  ProxyRule proxy_rule;   // unset: always direct
  HostResolver resolver;  // unset: the system resolver
  // Test-only: an extra trusted CA file, and host:port → 127.0.0.1:port maps
  // in curl's CONNECT_TO form ("host:port:127.0.0.1:port").
  std::string extra_ca_file;
  std::vector<std::string> connect_to;
  // Test-only: every limit of an exchange (connect, head, body, between two
  // pieces, total) longer than this is cut to it (0: none), so that a test
  // of a caller with long limits ends soon. It adds no limit a request does
  // not have: one with no total has none under test either.
  std::chrono::milliseconds deadline_ceiling{0};

  // Builds the client. Fails with `client_build_failed` when curl cannot be set up.
  Result<std::shared_ptr<HttpClient>> build() const;
};

struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: curl's default
};

// A request body that arrives while the request is being sent. The client
// reads it without blocking and sleeps until the waker is called.
class RequestBodySource {
 public:
  enum class Status { kData, kEnd, kWouldBlock, kFailed };
  virtual ~RequestBodySource() = default;
  // Copies up to `n` bytes into `buf` and sets `got` (kData), or reports the
  // end, that nothing is there yet, or that the body cannot be completed.
  virtual Status read(char* buf, size_t n, size_t& got) = 0;
  // Installs the function to call (from any thread) when read() may make
  // progress again.
  virtual void set_waker(std::function<void()> wake) = 0;
  // The announced total length, when known (else the body is sent chunked).
  virtual std::optional<uint64_t> length() const = 0;
};

// A thread-safe pipe: a producer pushes pieces, the client sends them.
class PipeBodySource final : public RequestBodySource {
 public:
  explicit PipeBodySource(std::optional<uint64_t> length = std::nullopt);
  ~PipeBodySource() override;
  void push(std::string piece);
  void finish();  // no more pieces
  void fail();    // the body cannot be completed; the request fails with `send_failed`
  // Bytes queued and not yet sent (the producer may wait while this is large).
  size_t buffered() const;

  Status read(char* buf, size_t n, size_t& got) override;
  void set_waker(std::function<void()> wake) override;
  std::optional<uint64_t> length() const override { return length_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<uint64_t> length_;
};

// What a failed request knows about its failure, by number, for callers that
// classify failures without reading message texts.
struct TransferFailure {
  int curl_code = 0;         // the CURLcode; 0 when the failure came from outside curl
  long os_errno = 0;         // the last socket error number (CURLINFO_OS_ERRNO), 0 when none
  long verify_result = 0;    // the X.509 verify result of the peer (0: verified or not checked)
  bool timed_out = false;    // a time limit ended the request
  bool request_not_sent = false;  // failed before any byte of the request reached a connection
  int head_status = 0;       // status of a reply head that arrived before the failure, else 0
  int proxy_connect_status = 0;  // an HTTP proxy's non-2xx answer to CONNECT (no tunnel), else 0
  bool name_not_found = false;   // the host name certainly has no address (a reserved name)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // when non-empty, replaces `body`
  std::shared_ptr<RequestBodySource> body_source;  // when set, replaces `body`
  // Deadlines, 0 = none: from the start until the reply head is complete; from
  // the head to the end of the body; between two pieces of the body. `total`
  // caps the whole exchange (the client's total_timeout applies when it is 0).
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds body_timeout{0};
  std::chrono::milliseconds body_idle_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  bool decompress = true;  // advertise and decode gzip/deflate/br/zstd
  // Largest reply body taken, counted after decoding (0: no limit). A longer
  // body ends the transfer with `body_too_large`, its rest never read.
  std::uint64_t max_body_bytes = 0;
  // Send the URL's path exactly as given (no removal of dot segments), for
  // forwards that must pass on the bytes a gate judged.
  bool path_as_is = false;
  // False: a 3xx reply is the answer, even on a client that follows redirects.
  bool follow_redirects = true;
  const std::atomic<bool>* cancel = nullptr;  // set to true to abandon the request
  TransferFailure* failure_detail = nullptr;  // when set, filled in on failure
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string body;
  std::string effective_url;
  std::string peer_ip;  // address of the connection's far end (a proxy when one was used), "" when unknown
  long peer_port = 0;

  // First header of that name (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives a streamed reply. Returning false from either callback abandons the
// transfer (the request then fails with `aborted`).
struct ResponseSink {
  std::function<bool(int status, std::string_view reason, const std::vector<Header>& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

// Failure codes of a request (Error::code): `invalid_url`, `dns_failure`,
// `connect_failed`, `tls_failed`, `head_timeout`, `body_timeout`, `timeout`,
// `too_many_redirects`, `send_failed`, `recv_failed`, `aborted`, `cancelled`,
// `request_failed`, `body_too_large` (a body past the request's
// max_body_bytes), `invalid_header` (a header name or value holding CR, LF or
// NUL; such a request, or a URL holding them, is never sent). Messages never
// contain the URL's query.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Blocks the calling thread.
  Result<HttpResponse> send(const HttpRequest& request) const;
  // Sends the request and streams the reply into `sink`. Blocks the calling thread.
  Result<void> send_streaming(const HttpRequest& request, const ResponseSink& sink) const;

  const ClientBuilder& settings() const;

 private:
  friend struct ClientBuilder;
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends `request` and reads the reply to its end, dropping each piece of the
// body as it arrives, undecoded. Returns the reply's status, or the failure.
Result<int> send_and_drop(const HttpClient& client, HttpRequest request);

// Sends `request` and reads the reply's body only when `wanted(status)`; any
// other status ends the transfer at its head and comes back with an empty
// body (no effective URL or peer address), so a refusal whose body drips or
// never ends is taken at once. Failures as HttpClient::send.
Result<HttpResponse> send_reading_body_if(const HttpClient& client, const HttpRequest& request,
                                          const std::function<bool(int status)>& wanted);

// GETs `url` within `total_timeout` and reads the reply to its end, dropping
// each piece as it arrives, undecoded: a warm-up whose only use is the connection.
Result<void> get_and_drop(const HttpClient& client, std::string url, std::chrono::milliseconds total_timeout);

// The URL without its query and fragment, for logs and error texts.
std::string redact_url(std::string_view url);

}  // namespace orv::net
