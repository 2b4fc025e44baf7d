/*
 * Exercises the outbound HTTP client end to end over loopback sockets, plus the hold that delays
 * loading its library. A typical test starts a fake server whose handler builds a reply from the
 * request, sends through a client made by a builder, then checks both the result and what the
 * server recorded. Failures are expected as values carrying a code, so tests compare codes such as
 * "timeout" or "connect_failed". Where the fake server is too well behaved, a raw socket peer
 * sends malformed replies instead. The load hold can only be observed before the library is
 * loaded, so that check runs in a child process which reports back through a file.
 */
#include "platform/outbound_http.hpp"
#include "platform/outbound_library.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/tcp_listener.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "support/fake_http_server.hpp"
#include "support/tls_fixture.hpp"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// Builds a client from a copy of the builder, so a test can go on using its own, and records a
// test failure if the build does not succeed.
std::shared_ptr<HttpClient> client(ClientBuilder b = {}) {
  auto c = b.build();
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Compresses the text in one deflate call. Adding 16 to the window bits (15) makes zlib write a
// gzip header and trailer instead of its own; the 64 spare bytes leave room for that framing when
// the text is very short.
std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized by estimate, so it is cut to the bytes deflate really produced; otherwise
  // the trailing zeros would become part of the body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(OutboundHttp, ReusesPooledConnectionAndSendsDefaultsAndBody) {
  FakeHttpServer server([](const FakeRequest& r) { return FakeReply{200, "", {{"X-Echo", r.method}}, r.body}; });
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    HttpRequest req{.method = "PUT", .url = server.base_url() + "/x", .headers = {{"X-Trace", "1"}}, .body = "abc"};
    auto r = c->send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "abc");
    EXPECT_EQ(r->header("x-echo").value_or(""), "PUT");
  }
  // Three sends in sequence over one connection prove that the handle went back to the pool after
  // each reply.
  EXPECT_EQ(server.connections_accepted(), 1u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  // curl on its own may add an Expect header to uploads, and some setups add a user agent; neither
  // may appear unless the caller asked for it.
  EXPECT_FALSE(seen[0].has_header("user-agent"));
  EXPECT_FALSE(seen[0].has_header("expect"));
  EXPECT_EQ(seen[0].header("x-trace"), "1");
}

// Sends `per_host` requests to each server at once: every request is held at
// its server until all have arrived, so each one needs a connection of its own.
void send_together(HttpClient& c, const std::vector<FakeHttpServer*>& servers, test::ReplyHold& hold, int per_host) {
  std::vector<std::thread> senders;
  const size_t total = servers.size() * static_cast<size_t>(per_host);
  for (FakeHttpServer* server : servers)
    for (int i = 0; i < per_host; ++i)
      senders.emplace_back([&c, server] {
        auto r = c.send({.url = server->base_url() + "/"});
        EXPECT_TRUE(r.has_value()) << r.error().message;
      });
  // Polls for about one second at most (500 waits of 2 ms), so a request that never arrives fails
  // the check below instead of hanging the test.
  for (int i = 0; i < 500 && hold.waiting() < total; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(hold.waiting(), total);
  // Opened even when the count above was wrong: the senders that did arrive are blocked on their
  // replies, and the joins would otherwise never return.
  hold.open();
  for (auto& t : senders) t.join();
}

TEST(OutboundHttp, IdleConnectionsAreKeptPerHost) {
  auto round = std::make_unique<test::ReplyHold>();
  // Captures the pointer by reference, not the hold it points to, so the same three servers use
  // whichever hold the current round has installed.
  auto handler = [&round](const FakeRequest&) { return round->wait(FakeReply{200, "", {}, "ok"}); };
  FakeHttpServer a(handler), b(handler), c(handler);
  ClientBuilder builder;
  // The limit equals the number of simultaneous requests per host in the first rounds, so both
  // connections to a host may stay open between passes.
  builder.max_idle_per_host = 2;
  auto pooled = client(builder);
  // Three hosts with two requests each, twice: the second round finds two idle
  // connections to every host.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    round = std::make_unique<test::ReplyHold>();
    send_together(*pooled, {&a, &b, &c}, *round, 2);
  }
  // Two per host after two passes means the second pass opened nothing new. A limit applied across
  // hosts instead of per host would have dropped some of the six connections and raised these
  // counts.
  for (FakeHttpServer* server : {&a, &b, &c}) EXPECT_EQ(server->connections_accepted(), 2u);
  // More at once than the limit: the connections past it are closed, not kept.
  round = std::make_unique<test::ReplyHold>();
  send_together(*pooled, {&a}, *round, 3);
  // Two idle connections are reused and a third is opened, which takes the total from 2 to 3.
  // Afterwards only two may stay idle.
  EXPECT_EQ(a.connections_accepted(), 3u);
  round = std::make_unique<test::ReplyHold>();
  send_together(*pooled, {&a}, *round, 3);
  // Again two are reused and one is new, so the total is 4. It would still be 3 if the surplus
  // connection had been kept, and higher if fewer than two had been.
  EXPECT_EQ(a.connections_accepted(), 4u);
  round->open();
}

TEST(OutboundHttp, PathAsIsSendsDotSegmentsUnchangedOnPooledHandles) {
  FakeHttpServer server([](const FakeRequest&) { return FakeReply{200, "", {}, ""}; });
  auto c = client();
  const std::string url = server.base_url() + "/x/../y/./z";
  // The option is switched on, off and on again on one client, so a setting left behind on a
  // reused handle would show up in the next request's target.
  for (bool as_is : {true, false, true}) {
    HttpRequest req{.url = url};
    req.path_as_is = as_is;
    ASSERT_TRUE(c->send(req).has_value());
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/x/../y/./z");
  EXPECT_EQ(seen[1].target, "/y/z");  // curl's default removes dot segments
  EXPECT_EQ(seen[2].target, "/x/../y/./z");
}

TEST(OutboundHttp, DecodesChunkedAndGzipBodies) {
  std::string text(5000, 'q');
  FakeHttpServer server([&](const FakeRequest& r) {
    // Both targets reply in chunks, so the client has to undo the transfer encoding first and, for
    // "/gz", the content encoding after it.
    FakeReply reply{200};
    reply.chunked = true;
    reply.dribble_bytes = 700;
    if (r.target == "/gz") {
      reply.headers = {{"Content-Encoding", "gzip"}};
      reply.body = gzip(text);
    } else {
      reply.body = text;
    }
    return reply;
  });
  auto c = client();
  auto plain = c->send({.url = server.base_url() + "/plain"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, text);
  auto gz = c->send({.url = server.base_url() + "/gz"});
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(gz->body, text);
  // Without decompression the encoded bytes come through untouched.
  auto raw = c->send({.url = server.base_url() + "/gz", .decompress = false});
  ASSERT_TRUE(raw.has_value());
  // Compressing the same text with the same settings gives the same bytes, so a second call can
  // serve as the expected value.
  EXPECT_EQ(raw->body, gzip(text));
}

TEST(OutboundHttp, DeadlinesForHeadBodyAndTotal) {
  FakeHttpServer server([](const FakeRequest& r) {
    FakeReply reply{200};
    reply.body = "0123456789";
    // The 400 ms head delay is well past the 100 ms limits used below, while the 300 ms between
    // single body bytes is past the 100 ms idle limit.
    if (r.target == "/slow-head") reply.head_delay = 400ms;
    if (r.target == "/dribble") {
      reply.dribble_bytes = 1;
      reply.dribble_delay = 300ms;
    }
    return reply;
  });
  auto c = client();
  struct Case {
    std::string path;
    HttpRequest req;
    // The second case gives the head a generous 1000 ms so that only the idle limit can expire.
    // The first and third use the same slow path and differ only in which limit is set, which must
    // decide the code that is reported.
    std::string code;
  } cases[] = {
      {"/slow-head", {.head_timeout = 100ms}, "head_timeout"},
      {"/dribble", {.head_timeout = 1000ms, .body_idle_timeout = 100ms}, "body_timeout"},
      {"/slow-head", {.total_timeout = 100ms}, "timeout"},
  };
  for (auto& tc : cases) {
    tc.req.url = server.base_url() + tc.path;
    auto r = c->send(tc.req);
    ASSERT_FALSE(r.has_value()) << tc.path;
    EXPECT_EQ(r.error().code, tc.code) << tc.path;
  }
  // A client's deadline ceiling cuts each longer limit a request has, and
  // adds none: a request with no limit waits for its slow head (a test
  // through the ceiling then sees a missing total).
  ClientBuilder capped;
  // With this ceiling a 60 s limit acts as 100 ms, so the cases below end quickly and still report
  // the code of the limit the request had set.
  capped.deadline_ceiling = 100ms;
  auto short_client = *capped.build();
  Case ceiling_cases[] = {
      {"/slow-head", {.total_timeout = 60s}, "timeout"},
      {"/slow-head", {.head_timeout = 60s}, "head_timeout"},
      {"/dribble", {.body_timeout = 60s}, "body_timeout"},
      {"/dribble", {.body_idle_timeout = 60s}, "body_timeout"},
      {"/slow-head", {}, ""},
  };
  for (auto& tc : ceiling_cases) {
    tc.req.url = server.base_url() + tc.path;
    auto r = short_client->send(tc.req);
    // An empty code marks the case that must succeed: with no limit of its own, the request
    // outlasts the 400 ms head delay even though the ceiling is 100 ms.
    if (tc.code.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.path << ": " << r.error().code;
      EXPECT_EQ(r->body, "0123456789");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << tc.path;
    EXPECT_EQ(r.error().code, tc.code) << tc.path;
  }
}

TEST(OutboundHttp, RedirectPolicy) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/from") return FakeReply{302, "", {{"Location", "/to"}}, "moved"};
    return FakeReply{200, "", {}, "arrived"};
  });
  auto follow = client();
  auto r1 = follow->send({.url = server.base_url() + "/from"});
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "arrived");

  // With following switched off for the whole client, the 302 itself and its body are the result.
  ClientBuilder b;
  b.follow_redirects = false;
  auto r2 = client(b)->send({.url = server.base_url() + "/from"});
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->status, 302);
  EXPECT_EQ(r2->body, "moved");

  // One request may keep its 3xx on a client that follows; the next request on
  // the same client (and its pooled handle) follows again.
  auto r3 = follow->send({.url = server.base_url() + "/from", .follow_redirects = false});
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->status, 302);
  EXPECT_EQ(r3->body, "moved");
  auto r4 = follow->send({.url = server.base_url() + "/from"});
  ASSERT_TRUE(r4.has_value());
  EXPECT_EQ(r4->body, "arrived");
}

TEST(OutboundHttp, FailuresAreValuesWithoutTheQuery) {
  int dead_port;
  {
    // Starting a server and destroying it at once yields a port that was just free, so connecting
    // to it is refused. It needs no handler because no request is sent while it lives.
    FakeHttpServer s(nullptr);
    dead_port = s.port();
  }
  auto c = client();
  auto r = c->send({.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/p?sig=SECRETSIG"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "connect_failed");
  // Query strings can carry signatures, and error messages tend to end up in logs, so the text
  // must not repeat the query.
  EXPECT_EQ(r.error().message.find("SECRETSIG"), std::string::npos) << r.error().message;

  // The "invalid" top-level domain is reserved and never resolves, which makes this a name lookup
  // failure without depending on a real host.
  auto reserved = c->send({.url = "https://data-api.orvanta.invalid/health"});
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().code, "dns_failure");

  auto bad = c->send({.url = "ftp://127.0.0.1/file"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "invalid_url");

  FakeHttpServer cut([](const FakeRequest&) {
    FakeReply reply{200};
    reply.body = std::string(1000, 'x');
    // Only 10 of the 1000 body bytes go out before the reply is cut, so the client has a good
    // status line but an incomplete body and must report an error, not a short success.
    reply.truncate_body_at = 10;
    return reply;
  });
  auto t = c->send({.url = cut.base_url() + "/"});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().code, "recv_failed");
}

// A peer that reads each request whole (head and announced body), answers
// it with `reply` as raw bytes, whatever they are, and closes.
class RawReplyPeer {
 public:
  // Port 0 lets the system choose a free port, which is read back before the descriptor is
  // released from the listener. From then on this object owns the descriptor and closes it. The
  // thread starts last, once the fields that run() reads are set.
  explicit RawReplyPeer(std::string reply) : reply_(std::move(reply)) {
    auto l = TcpListener::bind_loopback(0);
    port_ = *l->local_port();
    fd_ = l->release();
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: shutting the listening socket down wakes the blocked accept() so that run()
  // returns, and the descriptor is closed only after the join, so the thread can never call
  // accept() on a number that has been reused.
  ~RawReplyPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/account/login"; }
  int requests() const { return requests_.load(); }

 private:
  // Serves one connection at a time until accept() fails, which is how the destructor ends the
  // thread.
  void run() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // The largest value stands for "length not known yet" and keeps the loop reading until the
      // head is complete.
      std::size_t need = std::string::npos;
      while (in.size() < need) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        // Works out the full length once, when the blank line arrives. With the head's end found
        // at 96 and a Content-Length of 16, need is 96 + 4 + 16 = 116. A match after the end of
        // the head belongs to the body and is ignored, which leaves a body length of 0.
        if (need == std::string::npos && end != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          need = end + 4 + (at != std::string::npos && at < end ? std::stoul(in.substr(at + 16)) : 0);
        }
      }
      // Counted before the reply goes out, so the count is already visible to the test when its
      // send returns. A connection that closed before finishing its head is not counted.
      if (need != std::string::npos) requests_.fetch_add(1);
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes too. Closing a socket with unread input can reset the
      // connection, and the client could then lose the reply and see a different failure.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  std::string reply_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A request that reached its peer is never reported as unsent, whatever the
// curl code of the failure that followed (a caller repeats unsent requests):
// here replies that curl refuses once the whole request has gone out.
TEST(OutboundHttp, ARequestThatReachedItsPeerIsNeverReportedUnsent) {
  // These range from an interim response with no final one, through text that is not HTTP, to an
  // empty string, for which the peer just closes the connection.
  const char* refused_replies[] = {
      "HTTP/1.0 100 Continue\r\nContent-Length: 2\r\n\r\n{}",  // curl: unsupported protocol
      "HTTP/1.1 100 Continue\r\n\r\n",                          // then the close
      "HTTP/1.0 100 Continue\r\n\r\n",
      "NOT HTTP AT ALL\r\n\r\n",
      "",
  };
  auto c = client();
  for (const char* reply : refused_replies) {
    SCOPED_TRACE(reply);
    RawReplyPeer peer(reply);
    TransferFailure failure;
    HttpRequest req{.method = "POST", .url = peer.url(), .body = R"({"password":"p"})", .total_timeout = 5000ms};
    // The result carries only the error; this points the client at a struct that also receives the
    // curl code and whether the request had gone out.
    req.failure_detail = &failure;
    auto r = c->send(req);
    ASSERT_FALSE(r.has_value());
    // At least one, not exactly one, so a repeat on another connection would not fail the test.
    // What matters is that the peer did receive the request.
    EXPECT_GE(peer.requests(), 1);
    EXPECT_FALSE(failure.request_not_sent) << "curl code " << failure.curl_code;
  }
  // A peer that is not there: nothing was sent.
  int dead_port;
  {
    FakeHttpServer gone(nullptr);
    dead_port = gone.port();
  }
  TransferFailure failure;
  HttpRequest req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(dead_port) + "/", .body = "{}"};
  req.failure_detail = &failure;
  ASSERT_FALSE(c->send(req).has_value());
  // The opposite case keeps the flag meaningful: a client that never set it would pass all the
  // checks above.
  EXPECT_TRUE(failure.request_not_sent);
}

// A header or URL holding CR, LF or NUL is refused before any byte is sent:
// it would add a header line at the server, or be cut short unseen.
TEST(OutboundHttp, RequestsThatWouldBreakTheirHeadAreNotSent) {
  FakeHttpServer server([](const FakeRequest&) { return FakeReply{200, "", {}, "ok"}; });
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::vector<Header> defaults;
    std::string path;
    const char* code;
  };
  // The strings with a NUL are built with explicit lengths (6 for the header value, 4 for the
  // path), because a plain C string would end at the NUL and hide the very byte under test.
  const Case cases[] = {
      {"CR LF in a value", {{"X-Ticket", "tk\r\nX-Injected: 1"}}, {}, "/", "invalid_header"},
      {"LF alone in a value", {{"X-Ticket", "tk\nX-Injected: 1"}}, {}, "/", "invalid_header"},
      {"CR alone in a value", {{"X-Ticket", "tk\rmore"}}, {}, "/", "invalid_header"},
      {"NUL in a value", {{"X-Ticket", std::string("tk\0cut", 6)}}, {}, "/", "invalid_header"},
      {"line break in a name", {{"X-A\r\nX-Injected", "1"}}, {}, "/", "invalid_header"},
      {"line break in a default", {}, {{"X-Default", "a\r\nX-Injected: 1"}}, "/", "invalid_header"},
      {"line break in the URL", {}, {}, "/a\r\nX-Injected: 1", "invalid_url"},
      {"NUL in the URL", {}, {}, std::string("/a\0b", 4), "invalid_url"},
  };
  for (const Case& c : cases) {
    ClientBuilder b;
    // Appends to the builder's list, so any defaults it already holds stay in place.
    b.default_headers.insert(b.default_headers.end(), c.defaults.begin(), c.defaults.end());
    TransferFailure failure;
    HttpRequest req{.url = server.base_url() + c.path, .headers = c.headers};
    req.failure_detail = &failure;
    auto r = client(b)->send(req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_TRUE(failure.request_not_sent) << c.name;
  }
  // Checked once after all the cases: no connection was even opened, so the refusal came before
  // any contact with the server.
  EXPECT_EQ(server.connections_accepted(), 0u);
  // A tab and visible text pass.
  auto fine = client()->send({.url = server.base_url() + "/", .headers = {{"X-Ticket", "a\tb c"}}});
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(server.requests().at(0).header("x-ticket"), "a\tb c");
}

TEST(OutboundHttp, StreamingSinkCanAbandonTheReply) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeReply reply{201, "", {{"X-A", "1"}}, std::string(4000, 'z')};
    reply.dribble_bytes = 1000;
    return reply;
  });
  auto c = client();
  int status = 0;
  std::string got;
  // The first callback receives the status, the second each piece of the body; returning true from
  // both asks for more.
  ResponseSink keep{[&](int s, std::string_view, const std::vector<Header>&) { status = s; return true; },
                    [&](std::string_view d) { got.append(d); return true; }};
  ASSERT_TRUE(c->send_streaming({.url = server.base_url() + "/"}, keep).has_value());
  EXPECT_EQ(status, 201);
  EXPECT_EQ(got.size(), 4000u);

  // Leaves the head callback empty and refuses the first piece of data. The transfer then ends as
  // "aborted", which callers can tell apart from a network failure.
  ResponseSink stop{nullptr, [](std::string_view) { return false; }};
  auto r = c->send_streaming({.url = server.base_url() + "/"}, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "aborted");
}

TEST(OutboundHttp, MultipartForm) {
  // Echoes the content type, a newline and the body, so one string holds all that the client
  // generated.
  FakeHttpServer server([](const FakeRequest& r) { return FakeReply{200, "", {}, r.header("content-type") + "\n" + r.body}; });
  HttpRequest req{.method = "POST", .url = server.base_url() + "/upload"};
  // One part has a content type and no file name, the other a file name and no content type, so
  // each optional field is left out once.
  req.multipart = {{"meta", "{\"a\":1}", "", "application/json"}, {"file", "PKDATA", "pkg.zip", ""}};
  auto r = client()->send(req);
  ASSERT_TRUE(r.has_value());
  // The checks look for fragments because the boundary is generated for the request and the whole
  // text cannot be predicted.
  EXPECT_NE(r->body.find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(r->body.find("name=\"meta\""), std::string::npos);
  EXPECT_NE(r->body.find("filename=\"pkg.zip\""), std::string::npos);
  EXPECT_NE(r->body.find("PKDATA"), std::string::npos);
}

TEST(OutboundHttp, CustomResolverAndCancellation) {
  FakeHttpServer server([](const FakeRequest& r) { return FakeReply{200, "", {}, r.header("host")}; });
  ClientBuilder b;
  // Answers for a single name and fails for others, so a request that gets through must have used
  // this resolver.
  b.resolver = [](const std::string& host) -> Result<std::vector<ResolvedAddress>> {
    if (host == "service.test") return std::vector<ResolvedAddress>{{"127.0.0.1"}};
    return fail("dns_name_not_found", "no such name");
  };
  auto c = client(b);
  auto ok = c->send({.url = "http://service.test:" + std::to_string(server.port()) + "/"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // The Host header still has the name and port from the URL; the resolved address only decides
  // where to connect.
  EXPECT_EQ(ok->body, "service.test:" + std::to_string(server.port()));
  auto missing = c->send({.url = "http://other.test/"});
  ASSERT_FALSE(missing.has_value());
  // The resolver's own code reaches the caller unchanged, in contrast to the "dns_failure" of the
  // default lookup.
  EXPECT_EQ(missing.error().code, "dns_name_not_found");

  FakeHttpServer slow([](const FakeRequest&) {
    FakeReply reply{200};
    reply.head_delay = 500ms;
    return reply;
  });
  // The flag is set before the send, so the outcome does not depend on timing, and the 500 ms head
  // delay keeps a reply from arriving first.
  std::atomic<bool> cancel{true};
  auto r = client()->send({.url = slow.base_url() + "/", .cancel = &cancel});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "cancelled");
}

TEST(OutboundHttp, ResolvedIpv6AddressKeepsFlowAndScope) {
  // Flow information is kept in network byte order, hence htonl. The IPv4 entry at the front must
  // not disturb the match for the IPv6 ones.
  const std::vector<ResolvedAddress> resolved = {{"127.0.0.1"}, {"::1", htonl(0x12345), 3}, {"fe80::1", 0, 2}};
  struct Case {
    const char* address;
    std::uint32_t flowinfo, scope_id;
  } cases[] = {{"::1", htonl(0x12345), 3}, {"fe80::1", 0, 2}, {"::2", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, c.address, &a.sin6_addr), 1);
    apply_resolved_address(a, resolved);
    EXPECT_EQ(a.sin6_flowinfo, c.flowinfo);
    EXPECT_EQ(a.sin6_scope_id, c.scope_id);
  }
}

TEST(OutboundHttp, HttpsAgainstTestCa) {
  auto tls = test::TlsFixture::start("service.test");
  if (!tls) GTEST_SKIP() << "openssl s_server is not available: " << tls.error();
  ClientBuilder b;
  b.extra_ca_file = tls->ca_file();
  // curl's connect-to form is host:port:target-host:target-port. It sends the connection to the
  // local server while the certificate is still checked against the name in the URL.
  b.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(tls->port())};
  auto r = client(b)->send({.url = "https://service.test/"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);

  // Without the test CA the certificate is refused.
  ClientBuilder untrusted;
  // The route stays the same, so the missing CA is the only difference between the two clients.
  untrusted.connect_to = b.connect_to;
  auto refused = client(untrusted)->send({.url = "https://service.test/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "tls_failed");
}

}  // namespace
}  // namespace orv::net

namespace orv::net {
namespace {

TEST(OutboundHttpUpload, StreamsABodyThatArrivesWhileSending) {
  test::FakeHttpServer server([](const test::FakeRequest& r) {
    return test::FakeReply{200, "", {}, r.header("transfer-encoding") + "|" + r.header("content-length") + "|" + r.body};
  });
  auto c = *ClientBuilder{}.build();
  // Without a length the body has to go out chunked; with the length given as 9 (three pieces of
  // three bytes) it goes out with Content-Length and no chunking.
  for (bool known_length : {false, true}) {
    auto pipe = std::make_shared<PipeBodySource>(known_length ? std::optional<uint64_t>(9) : std::nullopt);
    std::thread producer([pipe] {
      for (const char* piece : {"abc", "def", "ghi"}) {
        // The pauses spread the pieces out, so the client runs out of data midway and has to wait
        // for more instead of ending the body early.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pipe->push(piece);
      }
      pipe->finish();
    });
    HttpRequest req{.method = "POST", .url = server.base_url() + "/up"};
    req.body_source = pipe;
    auto r = c->send(req);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    producer.join();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, known_length ? "|9|abcdefghi" : "chunked||abcdefghi");
  }

  auto broken = std::make_shared<PipeBodySource>();
  broken->push("partial");
  // Data followed by a failure must not look like a finished upload, so the send is expected to
  // report "send_failed".
  broken->fail();
  HttpRequest req{.method = "PUT", .url = server.base_url() + "/up"};
  req.body_source = broken;
  auto r = c->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "send_failed");
}

}  // namespace
}  // namespace orv::net

namespace orv::net {
namespace {

// The hold on the outbound library's load, in a fresh process (in this one an
// earlier test has loaded it already): a first use waits while the hold
// stands and goes on once released; a hold never released ends at its limit.
constexpr const char* kHoldChildVar = "ORV_OUTBOUND_HOLD_CHILD_RESULT";

TEST(OutboundLibraryHoldChild, Checks) {
  // The variable holds the path of the result file and also tells the child apart from an ordinary
  // run, in which this test skips itself.
  const char* result = std::getenv(kHoldChildVar);
  if (result == nullptr) GTEST_SKIP() << "runs only as a child of OutboundLibraryHold";
  std::string out;
  hold_outbound_library_load(std::chrono::seconds(60));
  std::atomic<bool> built{false};
  // The build goes on a second thread because it is expected to block while this one watches the
  // flag and later releases the hold.
  std::thread first_use([&] {
    built = ClientBuilder{}.build().has_value();
  });
  // Time for a load that does not wait to end; the check holds whatever the pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  out += built ? "loaded_while_held " : "waited ";
  release_outbound_library_load();
  first_use.join();
  out += built ? "built" : "not_built";
  // Once loaded, a new hold changes nothing; a hold never released only bounds.
  hold_outbound_library_load(std::chrono::seconds(60));
  // Built on this thread with the new hold in force. If the hold still applied, the 60 s wait
  // would outlast the parent's patience of about 30 s and the result file would not be written in
  // time.
  out += ClientBuilder{}.build().has_value() ? " built_again" : " not_built_again";
  std::ofstream(result) << out;
}

TEST(OutboundLibraryHold, AFirstUseWaitsForTheRelease) {
  test::TempDir dir;
  const auto result = dir.path() / "result.txt";
  test::ScopedEnv env;
  env.set(kHoldChildVar, result.string());
  // The link names the running test binary, so the child is the same program, with a filter that
  // selects only the checks above.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = test::ChildProcess::spawn({self, "--gtest_filter=OutboundLibraryHoldChild.Checks"}, dir.path() / "log");
  // Waits up to 3000 times 10 ms, about 30 s, for the child to exit.
  for (int i = 0; i < 3000 && child.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The child writes its file only at the very end, so a crash or a hang shows up here as missing
  // text, and its log is printed to explain it.
  EXPECT_EQ(test::read_file_or_empty(result), "waited built built_again")
      << test::read_file_or_empty(dir.path() / "log");
}

}  // namespace
}  // namespace orv::net
