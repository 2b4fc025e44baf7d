// A hostile peer on 127.0.0.1 for tests: it accepts connections like any
// outside service and then misbehaves in one chosen way (never answers,
// drips, never ends, overflows a cap, plants bytes where a careful client
// must refuse them), so that each outbound caller can be driven against every
// form of bad peer through the same setting that points it at a fake.
//
// Every connection runs on its own thread; the peer counts connections and
// bytes sent, and stop() (or the destructor) ends every connection at once,
// also one that is in the middle of a drip or an endless stream, and joins
// every thread. HostileTlsPeer puts a TLS terminator signed by a test CA in
// front of one, for callers that only speak https.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

enum class HostileMode {
  kNeverAnswers,       // reads the request and stays silent
  kSlowHead,           // a status line, then header bytes one per drip interval, forever
  kSlowBody,           // a whole head announcing a large body (or slow_body_bytes), then one body byte per drip interval
  kEndlessHead,        // a status line, then header lines as fast as the client takes them
  kInformationalOnly,  // "100 Continue" heads, one per drip interval, never a final status
  kEndlessBody,        // a 200 head, then a chunked body that never ends
  kNoLineFeed,         // bytes that never hold a line feed (nor a carriage return)
  kBodyPastCap,        // the valid body padded to body_cap + 1 bytes
  kNulAfterJson,       // the valid body and a NUL byte after it
  kLeadingBom,         // a UTF-8 byte-order mark, then the valid body
  kHeaderCr,           // a bare CR inside the values of the planted headers
  kHeaderLf,           // a bare LF inside the values of the planted headers
  kHeaderNul,          // a NUL inside the values of the planted headers
  kRedirectElsewhere,  // a 302 to another origin (the peer's second listener, named "localhost")
  kGzipBomb,           // a small gzip body that inflates to gzip_inflated_bytes
  kCloseMidBody,       // announces the valid body padded to twice its size, sends half, closes
};

// Every mode, in declaration order, and each one's name ("never_answers", ...).
const std::vector<HostileMode>& all_hostile_modes();
std::string_view hostile_mode_name(HostileMode mode);

struct HostileOptions {
  HostileMode mode = HostileMode::kNeverAnswers;
  // The reply a good peer would give; the modes that send a body build theirs from it.
  std::string valid_body = "{}";
  std::string content_type = "application/json";
  // Planted in every reply head (as X-Peer-Token) and, in the header modes,
  // after the bad byte: a client that lets it reach a reply or a log shows it.
  std::string secret = "hostile-peer-secret-7Qx";
  // Headers whose values carry the bad byte in the header modes.
  std::vector<std::string> planted_headers{"Content-Type", "ETag", "X-Request-Id", "Content-Disposition"};
  std::chrono::milliseconds drip_interval{500};
  // kSlowBody: when set, the head announces exactly this many bytes (the
  // valid body padded with spaces, or the valid body when longer), all of
  // which are then dripped: only a total deadline ends a client that checks
  // the length. Unset: 1 GiB announced, 64 KiB dripped again and again.
  std::optional<std::uint64_t> slow_body_bytes;
  std::uint64_t body_cap = 1u << 20;                // kBodyPastCap sends body_cap + 1 bytes
  std::uint64_t gzip_inflated_bytes = 256u << 20;   // kGzipBomb's size once inflated
  // The endless modes stop sending (and hold the connection) after this many
  // bytes on one connection, so that a client without a cap fails a memory
  // check instead of exhausting the machine.
  std::uint64_t endless_limit = 256u << 20;
  // Request targets (path and query, exactly) answered well whatever the
  // mode: a peer whose health check passes and whose real answers misbehave.
  std::vector<std::string> good_targets;
  // The raw form, for peers that do not speak HTTP (TDX): when not empty, the
  // request is whatever the client sends first, and in place of any HTTP the
  // peer sends these bytes: once and then silence (kBodyPastCap: the bad
  // length field is the test's, in the bytes), one per drip interval
  // (kSlowHead, kSlowBody), again and again up to the endless limit
  // (kEndlessHead, kEndlessBody), or their first half and a close
  // (kCloseMidBody). kNeverAnswers stays silent; the other modes are HTTP's.
  std::string raw_reply;
};

class HostilePeer {
 public:
  // Listens on 127.0.0.1 at a free port (and, for the redirect, a second one).
  // The error text says why it could not.
  static std::expected<std::unique_ptr<HostilePeer>, std::string> start(HostileOptions options);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  HostileOptions options() const;

  std::size_t connections() const;     // accepted on the main port so far
  std::uint64_t bytes_sent() const;    // on every connection so far
  std::size_t redirect_hits() const;   // connections that followed the redirect
  // Targets the redirect's landing received: "/elsewhere" and the path of the
  // request that was redirected ("/elsewhere" alone for "/").
  std::vector<std::string> redirect_targets() const;
  // The whole request heads (request line and headers) the landing received,
  // in the order of redirect_targets().
  std::vector<std::string> redirect_heads() const;
  std::vector<std::string> targets() const;  // request targets received, in order
  std::size_t open_connections() const;      // connection threads still running

  // From the next connection on: misbehave in `mode`, or, with nothing,
  // answer every request well (200 and the valid body), as a good peer would.
  void set_mode(std::optional<HostileMode> mode);
  // From the next connection on: these options (and their mode).
  void set_options(HostileOptions options);

  // Ends every connection (also one that is sending) and joins every thread.
  // Idempotent; the destructor calls it.
  void stop();

 private:
  HostilePeer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A hostile peer behind a TLS terminator whose certificate (for `host`, and
// 127.0.0.1) a fresh test CA signed. Reach it through the connect-to setting
// ("<host>:443:127.0.0.1:<port>") with ca_file() trusted.
class HostileTlsPeer {
 public:
  static std::expected<std::unique_ptr<HostileTlsPeer>, std::string> start(const std::string& host,
                                                                          HostileOptions options);
  ~HostileTlsPeer();
  int port() const;  // the TLS port
  std::string ca_file() const;
  HostilePeer& peer();

 private:
  HostileTlsPeer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::test
