/*
 * Runs LoopbackClient over real loopback sockets and checks both the result its caller gets and
 * what the peer saw. A case fills a LoopbackRequest with the peer's port, passes it to send_now,
 * which runs the client's coroutine to its end, and then inspects the Result. Most cases use a
 * FakeHttpServer whose handler shapes the reply from the request or from captured variables;
 * ClosesOnSecondRequest stands in where the connection itself has to die. Each peer is declared
 * before the client that uses it, so the client is destroyed first.
 */
#include "platform/loopback_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/tcp_listener.hpp"
#include "support/fake_http_server.hpp"
#include "support/private_network.hpp"
#include "support/run_task.hpp"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using Clock = std::chrono::steady_clock;

Result<LoopbackResponse> send_now(LoopbackClient& client, LoopbackRequest req) {
  return test::run_task([&] { return client.send(std::move(req)); });
}

// A request body handed over in pieces, with or without an announced length.
class PiecesBody final : public http::BodyStream {
 public:
  PiecesBody(std::vector<std::string> pieces, std::optional<std::uint64_t> length)
      : pieces_(std::move(pieces)), length_(length) {}
  Task<Result<std::string>> next_chunk() override {
    // An empty string marks the end, so no piece may itself be empty: "ab" and "cde" come out in
    // turn, then "".
    if (next_ == pieces_.size()) co_return std::string();
    co_return pieces_[next_++];
  }
  std::optional<std::uint64_t> announced_length() const override { return length_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  // Passed on as given and not compared with the pieces, so a caller that sets it must give their
  // total size.
  std::optional<std::uint64_t> length_;
};

TEST(LoopbackClient, KeepsConnectionsAliveAndSendsTargetsAsGiven) {
  // Echoing the target as the body lets the client side show that dot segments, the double slash
  // and the %2F went out unnormalised.
  FakeHttpServer peer([](const FakeRequest& r) { return FakeReply{200, "", {{"X-Seen", "1"}}, r.target}; });
  LoopbackClient client;
  for (int i = 0; i < 3; ++i) {
    LoopbackRequest req;
    req.port = static_cast<std::uint16_t>(peer.port());
    req.target = "/a/../b//c?x=%2F&y";
    req.headers = {{"X-One", "a"}, {"X-One", "b"}, {"Host", "elsewhere"}};
    auto r = send_now(client, std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "/a/../b//c?x=%2F&y");
    ASSERT_FALSE(r->headers.empty());
  }
  EXPECT_EQ(peer.connections_accepted(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The caller's own Host, "elsewhere", must give way to the address really connected to.
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  std::vector<std::string> ones;
  for (const auto& [k, v] : seen[0].headers)
    if (k == "X-One") ones.push_back(v);
  // Both the repeated name and the order of its values must survive; a client that keeps headers
  // in a map would lose one.
  EXPECT_EQ(ones, (std::vector<std::string>{"a", "b"}));
}

// A body of announced length read with tail room keeps that room free behind
// its bytes; the bytes are the same with or without it.
TEST(LoopbackClient, ReadsABodyWithTheTailRoomAsked) {
  const std::string body(300000, 'x');
  FakeHttpServer peer([&](const FakeRequest&) { return FakeReply{200, "", {}, body}; });
  LoopbackClient client;
  for (std::size_t room : {std::size_t{0}, std::size_t{64}, std::size_t{4096}}) {
    LoopbackRequest req;
    req.port = static_cast<std::uint16_t>(peer.port());
    req.body_tail_room = room;
    auto r = send_now(client, std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, body);
    // The room shows in the capacity, not the size: with 4096 asked, the string must hold 304096
    // bytes without reallocating while its size stays 300000.
    EXPECT_GE(r->body.capacity(), body.size() + room);
  }
}

// A body over the byte limit ends the exchange, however it is framed, once
// its head was seen; one at the limit is read whole.
TEST(LoopbackClient, BodiesOverTheByteLimitEndTheExchangeAfterTheHead) {
  struct Case {
    const char* framing;
    std::size_t bytes;
    bool taken;
  };
  const Case cases[] = {
      {"length", 4096, true}, {"length", 4097, false}, {"chunked", 4096, true},
      {"chunked", 4097, false}, {"close", 4096, true},  {"close", 4097, false},
  };
  // The handler reads framing and body by reference, so they are changed only between exchanges,
  // which run one at a time.
  std::string framing;
  std::string body;
  FakeHttpServer peer([&](const FakeRequest&) {
    FakeReply reply{203, "", {{"X-Seen", "1"}}, body};
    reply.chunked = framing == "chunked";
    // At 1000 bytes apiece a body of 4097 takes five chunks, none over the limit by itself, so the
    // client has to add them up.
    reply.dribble_bytes = reply.chunked ? 1000 : 0;  // several chunks
    // With neither a length nor chunks, the closing of the connection marks the end of the body.
    reply.no_content_length = framing == "close";
    return reply;
  });
  LoopbackClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.framing) + " " + std::to_string(c.bytes));
    framing = c.framing;
    body.assign(c.bytes, 'b');
    int head_status = 0;
    LoopbackRequest req;
    req.port = static_cast<std::uint16_t>(peer.port());
    req.max_body_bytes = 4096;
    req.head_status = &head_status;
    auto r = send_now(client, std::move(req));
    // Checked for both outcomes: a Result that holds an error has no response to read the status
    // from, so this pointer must deliver it.
    EXPECT_EQ(head_status, 203);
    if (c.taken) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, "body_too_large");
    }
  }
}

TEST(LoopbackClient, StreamedBodiesAreFramedByTheirAnnouncedLength) {
  FakeHttpServer peer([](const FakeRequest& r) { return FakeReply{201, "", {}, r.body}; });
  LoopbackClient client;
  // Without an announced length the body has to go out chunked; with one, here 2 + 3 = 5 bytes, it
  // goes under Content-Length.
  struct Case {
    std::optional<std::uint64_t> length;
    const char* framing_header;
  } cases[] = {{std::nullopt, "transfer-encoding"}, {5, "content-length"}};
  for (const auto& c : cases) {
    LoopbackRequest req;
    req.method = "POST";
    req.port = static_cast<std::uint16_t>(peer.port());
    req.target = "/upload";
    req.body_stream = std::make_shared<PiecesBody>(std::vector<std::string>{"ab", "cde"}, c.length);
    auto r = send_now(client, std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "abcde");
    // The peer keeps the requests of earlier cases too, so the last one belongs to this case.
    EXPECT_TRUE(peer.requests().back().has_header(c.framing_header)) << c.framing_header;
  }
}

// A peer that writes head and body apart with Nagle's algorithm on (as
// Python's http.server does) sends the body only once the head is
// acknowledged: a client that delays that acknowledgement waits for its
// delayed-ACK timer (40 ms or more) on every kept-alive exchange. In a network
// namespace of its own the test counts the acknowledgements that such timers
// sent; a client that acknowledges at once needs none.
TEST(LoopbackClient, APeerWritingHeadAndBodyApartNeverWaitsForADelayedAck) {
  struct Case {
    const char* name;
    const char* method;
    bool chunked_reply;
    bool streamed_request;
  } cases[] = {
      {"reply with a length", "GET", false, false},
      {"chunked reply", "GET", true, false},
      {"request body streamed in pieces", "POST", false, true},
  };
  // With 20 exchanges a waiting client would show about 19 timer acknowledgements, well over the
  // limit of 20 / 2 = 10 used below.
  constexpr int kExchanges = 20;
  // The kernel keeps this counter per network namespace, so other traffic on the machine cannot
  // move the difference taken below. The returned value, when set, is the reason for skipping.
  const auto refused = test::run_in_private_network([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string body(40, 'x');
      FakeHttpServer peer([&](const FakeRequest&) {
        FakeReply reply{200, "", {}, body};
        reply.chunked = c.chunked_reply;
        return reply;
      });
      peer.set_writes(test::FakeWrites::kHeadThenBody);
      LoopbackClient client;
      const auto before = test::tcp_ext_counter("DelayedACKs");
      ASSERT_TRUE(before.has_value());
      for (int i = 0; i < kExchanges; ++i) {
        LoopbackRequest req;
        req.method = c.method;
        req.port = static_cast<std::uint16_t>(peer.port());
        req.target = "/x";
        if (c.streamed_request)
          req.body_stream = std::make_shared<PiecesBody>(std::vector<std::string>{"ab", "cde"}, std::nullopt);
        auto r = send_now(client, std::move(req));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        ASSERT_EQ(r->body, body);
      }
      const auto timer_acks = *test::tcp_ext_counter("DelayedACKs") - *before;
      // The count means something only if all exchanges shared one connection, since the first
      // exchange on a connection needs no timer.
      EXPECT_EQ(client.connections_opened(), 1u);
      // A waiting client needs one per exchange but the first; the margin is
      // for a machine so loaded that a read comes late.
      EXPECT_LT(timer_acks, kExchanges / 2u);
    }
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(LoopbackClient, DeadlinesCancelsAndBrokenPeersEndTheExchange) {
  FakeHttpServer peer([](const FakeRequest& r) {
    FakeReply reply{200, "", {}, std::string(40, 'x')};
    // Longer than both the 100 ms head deadline and the 50 ms cancellations, so those strike while
    // the client still waits for the head.
    if (r.target == "/slow-head") reply.head_delay = 300ms;
    // Forty bytes at 25 ms each take about a second, yet data keeps arriving: a limit on silence
    // alone would not end this within 100 ms.
    if (r.target == "/slow-body") {
      reply.dribble_bytes = 1;
      reply.dribble_delay = 25ms;
    }
    if (r.target == "/cut") reply.truncate_body_at = 5;
    return reply;
  });
  // Binding to port 0 lets the system pick a free port; the listener closes at the end of the
  // block, leaving a port where nobody listens.
  int closed_port = 0;
  {
    auto l = TcpListener::bind_loopback(0);
    ASSERT_TRUE(l.has_value());
    closed_port = *l->local_port();
  }
  struct Case {
    const char* name;
    std::string target;
    std::chrono::milliseconds head, body, total;
    int cancel_after_ms;  // -1: never; else set the flag (even) or fire the signal (odd)
    bool closed;
    const char* code;
    int head_status;  // what `head_status` receives: 0 when no head came
  } cases[] = {
      {"head late", "/slow-head", 100ms, 0ms, 0ms, -1, false, "head_timeout", 0},
      {"body late", "/slow-body", 0ms, 100ms, 0ms, -1, false, "body_timeout", 200},
      {"past the whole deadline", "/slow-body", 0ms, 0ms, 100ms, -1, false, "timeout", 200},
      {"flag set", "/slow-head", 0ms, 0ms, 0ms, 50, false, "cancelled", 0},
      {"abandoned", "/slow-head", 0ms, 0ms, 0ms, 51, false, "cancelled", 0},
      {"nobody listening", "/", 0ms, 0ms, 0ms, -1, true, "connect_failed", 0},
      {"body cut short", "/cut", 0ms, 0ms, 0ms, -1, false, "recv_failed", 200},
  };
  for (const auto& c : cases) {
    // A new client for each case makes the idle count below speak of this exchange alone.
    LoopbackClient client;
    LoopbackRequest req;
    req.port = static_cast<std::uint16_t>(c.closed ? closed_port : peer.port());
    req.target = c.target;
    const auto now = Clock::now();
    // Zero leaves the deadline unset, since now + 0 would already have passed when the request
    // starts.
    if (c.head.count()) req.head_deadline = now + c.head;
    req.body_limit = c.body;
    if (c.total.count()) req.deadline = now + c.total;
    std::atomic<bool> flag{false};
    auto signal = std::make_shared<http::AbandonSignal>();
    req.cancel = &flag;
    req.abandon = signal;
    int head_status = 0;
    req.head_status = &head_status;
    std::thread canceller;
    if (c.cancel_after_ms >= 0)
      canceller = std::thread([&flag, signal, ms = c.cancel_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (ms % 2 == 0) flag.store(true);
        else signal->fire();
      });
    auto r = send_now(client, std::move(req));
    // Joined before the assertions: the thread refers to the local flag, and an ASSERT that
    // returned with it still joinable would terminate the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
    EXPECT_EQ(head_status, c.head_status) << c.name;
    // A connection left in mid-exchange must not be pooled, as late bytes of the old reply could
    // be read as the next one.
    EXPECT_EQ(client.idle_connections(), 0u) << c.name;
  }
  // Refused before anything is sent.
  LoopbackClient client;
  LoopbackRequest bad;
  bad.port = static_cast<std::uint16_t>(peer.port());
  // Written out as it stands, the CR LF would end the line and make X-Injected a header of its
  // own.
  bad.headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
  auto r = send_now(client, std::move(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "request_failed");
}

// A peer that answers the first request of each connection and closes the
// connection, unanswered, on its second.
class ClosesOnSecondRequest {
 public:
  ClosesOnSecondRequest() {
    auto l = TcpListener::bind_loopback(0);
    port_ = *l->local_port();
    // Takes the descriptor out of the listener, which goes out of scope here; from now on the
    // destructor closes it.
    fd_ = l->release();
    ::listen(fd_, 16);
    // Started last, because run() uses fd_ at once.
    thread_ = std::thread([this] { run(); });
  }
  ~ClosesOnSecondRequest() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes the blocked accept. Joining before the close keeps accept off a reused
    // descriptor number, and joining before the loop below means run() no longer appends to
    // conns_.
    thread_.join();
    ::close(fd_);
    // A worker ends when its client closes or sends a second request, so a client still holding an
    // idle connection would block this join.
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      // Counted before the worker starts, so a client that has its reply finds its connection
      // included.
      connections_.fetch_add(1);
      conns_.emplace_back([c] {
        std::string in;
        int served = 0;
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          // A head may arrive in several pieces. Bodies are not parsed, so this peer suits
          // requests without one.
          if (in.find("\r\n\r\n") == std::string::npos) continue;
          in.clear();
          // Leaves before replying, so the client sees its connection close with no answer.
          if (++served == 2) break;
          static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      });
    }
  }
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

TEST(LoopbackClient, AClosedIdleConnectionIsRetriedOnceForIdempotentRequestsOnly) {
  ClosesOnSecondRequest peer;
  LoopbackClient client;
  auto request = [&](const char* method) {
    LoopbackRequest req;
    req.method = method;
    req.port = peer.port();
    req.target = "/x";
    return send_now(client, std::move(req));
  };
  auto first = request("GET");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The pooled connection is closed unanswered: the GET goes again on a new one.
  auto second = request("GET");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->body, "ok");
  // The first connection took both GETs and closed on the second; the repeat was the new
  // connection's first request. That one is now idle, so the POST will be its second.
  EXPECT_EQ(peer.connections(), 2);
  // A POST is not repeated.
  auto post = request("POST");
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().code, "recv_failed");
  // Still two: a repeated POST would have opened a third connection.
  EXPECT_EQ(peer.connections(), 2);
}

}  // namespace
}  // namespace orv::net
