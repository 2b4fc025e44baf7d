// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: every fake peer (sidecar,
// account, CDN, data and update services) is one of these with its own handler.
//
// Each connection runs on its own thread; requests are parsed (Content-Length
// and chunked bodies), recorded, and answered by the handler's FakeReply, which
// can delay the head, dribble or chunk the body, or close the connection early.
// Plain replies go out in one write, or as Python's http.server writes them
// (head and body apart, Nagle's algorithm on) after set_writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orv::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::string reason;  // empty: a standard reason phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;                          // send the body in chunked encoding
  bool no_content_length = false;                // neither length nor chunks: end by closing
  std::chrono::milliseconds head_delay{0};       // wait before the status line
  size_t dribble_bytes = 0;                      // when > 0, send the body this many bytes at a time
  std::chrono::milliseconds dribble_delay{0};    // ... waiting this long between pieces
  bool close_after = false;                      // close the connection after this reply
  size_t truncate_body_at = std::string::npos;   // close mid-body after this many bytes
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

// How a plain reply goes out.
enum class FakeWrites {
  kWhole,          // head and body in one write, Nagle's algorithm off
  kHeadThenBody,   // as Python's http.server does: the head, then the body in
                   // a second write, Nagle's algorithm on (the body leaves only
                   // once the head is acknowledged)
};

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves until destroyed.
  explicit FakeHttpServer(FakeHandler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<FakeRequest> requests() const;
  size_t connections_accepted() const;
  void set_handler(FakeHandler handler);
  // From the next reply on, on every connection (kWhole unless set).
  void set_writes(FakeWrites writes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A peer that accepts a request and never answers it: a handler returns
// hold.wait(reply), which blocks until open() or the hold's end. Declare the
// hold after the server it serves, so that it opens before the server joins
// its connection threads.
class ReplyHold {
 public:
  ReplyHold() = default;
  // Opens, and returns once every held request has left `wait`.
  ~ReplyHold();
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;
  FakeReply wait(FakeReply reply);
  void open();
  size_t waiting() const;  // requests held right now

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t waiting_ = 0;
};

// Writes a complete HTTP/1.1 reply to a connected socket (used by the TLS fake too).
std::string render_reply_head(const FakeReply& reply);

}  // namespace orv::test
