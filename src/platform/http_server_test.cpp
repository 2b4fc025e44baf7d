#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_extract.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::http {
namespace {

using test::HttpTestClient;
using test::LoopbackServer;

std::shared_ptr<Router> echo_router() {
  auto r = std::make_shared<Router>();
  r->route("/hello", {"GET"}, [](Request&) -> Task<Response> {
     co_return text_response(200, "hello");
   })
      .route("/echo", {"POST", "PUT"}, [](Request& req) -> Task<Response> {
        auto body = co_await read_body_bytes(req);
        if (!body) co_return body.error();
        co_return text_response(200, *body);
      })
      .route("/json", {"POST"}, [](Request& req) -> Task<Response> {
        auto body = co_await read_json_body(req);
        if (!body) co_return body.error();
        co_return text_response(200, "json " + *body);
      })
      .route("/ignore", {"POST"}, [](Request&) -> Task<Response> {
        co_return text_response(200, "ignored");
      })
      .route("/split", {"GET"}, [](Request&) -> Task<Response> {
        Response res = text_response(200, "x");
        res.headers.add("x-bad", "a\r\nx-injected: 1");
        res.headers.add("x-good", "fine");
        co_return res;
      })
      .body_limit("POST", "/echo", 8)
      .body_limit("POST", "/ignore", 8);
  return r;
}

TEST(HttpServerTest, BodiesThroughTheExtractors) {
  LoopbackServer server(echo_router());
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    test::HeaderList headers;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  const Case cases[] = {
      {"within the limit", "POST", "/echo", {}, "12345678", 200, "12345678"},
      {"announced over the limit", "POST", "/echo", {}, "123456789", 413, too_long},
      {"other method keeps the default", "PUT", "/echo", {}, std::string(100, 'p'), 200, std::string(100, 'p')},
      {"chunked within", "POST", "/echo", {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"chunked over", "POST", "/echo", {{"Transfer-Encoding", "chunked"}}, "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n", 413, too_long},
      {"json", "POST", "/json", {{"Content-Type", "application/json; charset=utf-8"}}, "{}", 200, "json {}"},
      {"json suffix", "POST", "/json", {{"Content-Type", "application/vnd.x+json"}}, "[]", 200, "json []"},
      {"json without type", "POST", "/json", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"json wrong type", "POST", "/json", {{"Content-Type", "text/json"}}, "{}", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    HttpTestClient client(server.port());
    auto reply = client.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
  }
}

TEST(HttpServerTest, KeepAliveHeadPipeliningAndContinue) {
  LoopbackServer server(echo_router());
  HttpTestClient client(server.port());
  // HEAD keeps the length of the GET body but sends none, so the next reply
  // on the connection parses cleanly.
  auto head = client.request("HEAD", "/hello");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-length"), "5");
  auto get = client.request("GET", "/hello");
  EXPECT_EQ(get.body, "hello");
  // Two requests in one write come back in order.
  std::string two = test::raw_request(server.port(), "GET", "/hello", {}, "") +
                    test::raw_request(server.port(), "POST", "/echo", {}, "pipe");
  EXPECT_EQ(client.exchange(two).body, "hello");
  EXPECT_EQ(client.exchange("").body, "pipe");
  // Expect: 100-continue is answered when the handler reads the body.
  auto cont = client.request("POST", "/echo", {{"Expect", "100-continue"}}, "abc");
  EXPECT_EQ(cont.status, 200);
  EXPECT_EQ(cont.body, "abc");
  EXPECT_TRUE(client.open());
  // Unknown paths get the default fallback.
  EXPECT_EQ(client.request("GET", "/missing").status, 404);
  // A body the handler leaves unread is not waited for: the reply comes, and
  // the connection ends with it.
  EXPECT_EQ(client.request("POST", "/ignore", {}, "unread").body, "ignored");
  EXPECT_EQ(client.request("GET", "/hello").status, 0);
}

TEST(HttpServerTest, OversizedUnreadBodyEndsTheConnectionAfterTheReply) {
  LoopbackServer server(echo_router());
  HttpTestClient client(server.port());
  // 3 MiB to a handler that refuses at once: the reply still arrives whole.
  auto reply = client.request("POST", "/echo", {}, std::string(3 * 1024 * 1024, 'z'));
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(*reply.header("connection"), "close");
  // A broken request gets 400 and the connection ends.
  HttpTestClient bad(server.port());
  EXPECT_EQ(bad.exchange("NOT A REQUEST\r\n\r\n").status, 400);
  EXPECT_EQ(bad.exchange("").status, 0);
}

// A file body goes out as the file's bytes after a head that gives its length;
// HEAD gives the length alone; a file shorter than its promised length ends
// the connection instead of leaving the client waiting.
TEST(HttpServerTest, FileBodiesAreSentFromTheFile) {
  test::TempDir dir;
  const auto path = dir.path() / "body.bin";
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(5);
  for (auto& c : bytes) c = static_cast<char>(rng());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto file_reply = [path](std::uint64_t length) {
    return [path, length](Request&) -> Task<Response> {
      Response res;
      res.headers.add("content-type", "application/octet-stream");
      res.file = std::make_shared<const FileBody>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), length);
      co_return res;
    };
  };
  auto router = std::make_shared<Router>();
  router->route("/file", {"GET"}, file_reply(bytes.size()));
  router->route("/short", {"GET"}, file_reply(bytes.size() + 100));
  router->route("/hello", {"GET"}, [](Request&) -> Task<Response> { co_return text_response(200, "hello"); });
  LoopbackServer server(router);
  HttpTestClient client(server.port());
  EXPECT_EQ(client.request("GET", "/hello").body, "hello");
  const std::size_t before = test::open_descriptor_count();  // the server's own are open by now
  auto got = client.request("GET", "/file");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(*got.header("content-length"), std::to_string(bytes.size()));
  EXPECT_TRUE(got.body == bytes);
  auto head = client.request("HEAD", "/file");
  EXPECT_EQ(*head.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(client.request("GET", "/hello").body, "hello");
  EXPECT_EQ(test::open_descriptor_count(), before);

  HttpTestClient cut(server.port());
  EXPECT_EQ(cut.request("GET", "/short").status, 0);
  EXPECT_FALSE(cut.open());
}

// What a reply keeps for later is let go only once the reply is written: the
// letting go here waits until the client holds the reply.
TEST(HttpServerTest, WhatAReplyKeepsIsLetGoAfterTheReplyIsWritten) {
  std::promise<void> client_has_reply;
  std::shared_future<void> reply_arrived = client_has_reply.get_future().share();
  std::atomic<bool> let_go{false}, after_the_reply{false};
  auto router = std::make_shared<Router>();
  router->route("/kept", {"GET"}, [&](Request&) -> Task<Response> {
    Response res = text_response(200, "kept");
    res.keep_until_sent = std::shared_ptr<const void>(new int(0), [&](const void* p) {
      after_the_reply = reply_arrived.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      let_go = true;
      delete static_cast<const int*>(p);
    });
    co_return res;
  });
  LoopbackServer server(router);
  HttpTestClient client(server.port());
  EXPECT_EQ(client.request("GET", "/kept").body, "kept");
  client_has_reply.set_value();
  for (int i = 0; i < 500 && !let_go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(let_go);
  EXPECT_TRUE(after_the_reply);
}

TEST(HttpServerTest, HeadersThatWouldSplitTheReplyAreLeftOut) {
  LoopbackServer server(echo_router());
  HttpTestClient client(server.port());
  auto reply = client.request("GET", "/split");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-bad"), nullptr);
  EXPECT_EQ(reply.header("x-injected"), nullptr);
  EXPECT_EQ(*reply.header("x-good"), "fine");
}

// A raw client connection, for holding connections open in odd states.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(test::connect_loopback(port)) {}
  // With a receive buffer of about `receive_buffer` bytes, set before the
  // connect so that the window it offers stays that small: a client that
  // does not read holds up the server's writes soon.
  RawConnection(std::uint16_t port, int receive_buffer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0 ||
        ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      fd_.reset();
  }

  bool send_text(std::string_view text) { return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // Reads until `marker` arrived; false when the connection ended first.
  bool read_until(std::string_view marker) {
    while (in_.find(marker) == std::string::npos)
      if (!read_some()) return false;
    in_.erase(0, in_.find(marker) + marker.size());
    return true;
  }
  // True when the server closes the connection (reading what it still
  // sends); the wait is only a guard against a hang.
  bool closed_by_server() {
    while (read_some()) {
    }
    return eof_;
  }
  bool connected() const { return fd_.valid(); }
  // This side's port (0 when it cannot be read).
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

 private:
  bool read_some() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, kGuardMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  static constexpr int kGuardMs = 2000;
  UniqueFd fd_;
  bool eof_ = false;
  std::string in_;
};

// A client that goes away in the middle of a file body costs its connection
// only: the server (and the process) answer the next request.
TEST(HttpServerTest, AClientLeavingDuringAFileBodyLeavesTheServerUp) {
  test::TempDir dir;
  const auto path = dir.path() / "big.bin";
  static constexpr std::uint64_t kSize = std::uint64_t{256} << 20;  // a hole: reads as zeros
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  auto router = std::make_shared<Router>();
  router->route("/big", {"GET"}, [path](Request&) -> Task<Response> {
    Response res;
    res.file = std::make_shared<const FileBody>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), kSize);
    co_return res;
  });
  router->route("/hello", {"GET"}, [](Request&) -> Task<Response> { co_return text_response(200, "hello"); });
  LoopbackServer server(router);
  for (int round = 0; round < 3; ++round) {
    RawConnection leaving(server.port());
    ASSERT_TRUE(leaving.connected());
    ASSERT_TRUE(leaving.send_text(test::raw_request(server.port(), "GET", "/big", {}, "")));
    ASSERT_TRUE(leaving.read_until("HTTP/1.1 200"));
  }  // closed with bytes unread: the close resets the connection under the server's writes
  HttpTestClient after(server.port());
  EXPECT_EQ(after.request("GET", "/hello").body, "hello");
}

constexpr std::string_view kHelloRequest = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServerLimits, IdleConnectionsAndHalfSentHeadsAreClosedAtTheirDeadlines) {
  ServerLimits limits;
  limits.header_read = std::chrono::milliseconds(150);
  limits.idle_keep_alive = std::chrono::milliseconds(150);
  LoopbackServer server(echo_router(), limits);
  RawConnection never_spoke(server.port());
  RawConnection half_head(server.port());
  RawConnection kept_alive(server.port());
  ASSERT_TRUE(never_spoke.connected() && half_head.connected() && kept_alive.connected());
  ASSERT_TRUE(half_head.send_text("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(kept_alive.send_text(kHelloRequest));
  ASSERT_TRUE(kept_alive.read_until("hello"));
  EXPECT_TRUE(never_spoke.closed_by_server());
  EXPECT_TRUE(half_head.closed_by_server());
  EXPECT_TRUE(kept_alive.closed_by_server());
}

TEST(HttpServerLimits, AtTheCapTheLongestIdleConnectionGivesWay) {
  ServerLimits limits;
  limits.max_connections = 3;
  LoopbackServer server(echo_router(), limits);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(open.back()->send_text(kHelloRequest));
    ASSERT_TRUE(open.back()->read_until("hello")) << i;
  }
  RawConnection fourth(server.port());
  ASSERT_TRUE(fourth.send_text(kHelloRequest));
  EXPECT_TRUE(fourth.read_until("hello"));
  EXPECT_TRUE(open[0]->closed_by_server());
  // The younger idle connections still serve.
  ASSERT_TRUE(open[1]->send_text(kHelloRequest));
  EXPECT_TRUE(open[1]->read_until("hello"));
}

// The server's side of the connection `client` has with the server on
// `server_port`, as /proc/net/tcp shows it: its state and queues, or none
// when the server holds no such socket any more.
struct ServerSide {
  unsigned state = 0;  // 1: established
  unsigned long unsent = 0;
  unsigned long unread = 0;
};
std::optional<ServerSide> server_side_of(const RawConnection& client, std::uint16_t server_port) {
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(server_port));
  std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(client.local_port()));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;  // queues: "<tx>:<rx>" in hex
    if (!from.ends_with(local) || !to.ends_with(remote)) continue;
    ServerSide side;
    side.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
    side.unsent = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    side.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    return side;
  }
  return std::nullopt;
}

// Waits (at most 5 s) until `seen` holds for the server's side of `client`;
// false when it was not seen. The wait is a guard against a hang only.
bool server_side_becomes(const RawConnection& client, std::uint16_t server_port,
                         const std::function<bool(const std::optional<ServerSide>&)>& seen) {
  for (int i = 0; i < 500; ++i) {
    if (seen(server_side_of(client, server_port))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The server has read everything `client` sent: nothing is left in its
// receive queue.
bool server_read_all_of(const RawConnection& client, std::uint16_t server_port) {
  return server_side_becomes(client, server_port, [](const auto& side) { return side && side->unread == 0; });
}

// The server is held up writing to `client`: bytes wait in its send queue.
bool server_writes_wait_on(const RawConnection& client, std::uint16_t server_port) {
  return server_side_becomes(client, server_port, [](const auto& side) { return side && side->unsent > 0; });
}

// The server has let go of its connection with `client`.
bool server_let_go_of(const RawConnection& client, std::uint16_t server_port) {
  return server_side_becomes(client, server_port, [](const auto& side) { return !side || side->state != 1; });
}

// A reply far larger than what the loopback buffers of a client that does
// not read can take.
constexpr std::size_t kUnreadReplyBytes = 16u << 20;

std::shared_ptr<Router> big_reply_router() {
  auto r = echo_router();
  r->route("/big", {"GET"}, [](Request&) -> Task<Response> {
    co_return text_response(200, std::string(kUnreadReplyBytes, 'b'));
  });
  return r;
}

// At the cap, a connection that keeps the server waiting gives way to a new
// one: the one furthest behind in its head, its body or taking its reply. A
// crowd of slow local clients cannot shut out the page (or the start-up's
// health probe) for as long as it reconnects.
TEST(HttpServerLimits, AtTheCapTheSlowestConnectionGivesWay) {
  struct Case {
    const char* name;
    std::string start;  // sent, then the client stalls
    std::string rest;   // what completes the request
    bool reads = true;  // false: the client does not read its reply
  };
  const Case cases[] = {
      {"head", "GET /hello HTTP/1.1\r\n", "Host: x\r\n\r\n"},
      {"body of announced length", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", "cd"},
      {"chunked body", "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "2\r\ncd\r\n0\r\n\r\n"},
      {"reply never read", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    limits.max_connections = 3;
    limits.reply_bytes_per_second = 1u << 30;  // the waits count, not the bytes
    LoopbackServer server(big_reply_router(), limits);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(c.reads ? std::make_unique<RawConnection>(server.port())
                             : std::make_unique<RawConnection>(server.port(), 4096));
      ASSERT_TRUE(slow.back()->send_text(c.start));
      ASSERT_TRUE(c.reads ? server_read_all_of(*slow.back(), server.port())
                          : server_writes_wait_on(*slow.back(), server.port()));
    }
    HttpTestClient page(server.port());
    EXPECT_EQ(page.request("GET", "/hello").body, "hello");
    // The oldest waiter gave way; the younger ones carry on.
    EXPECT_TRUE(slow[0]->closed_by_server());
    ASSERT_TRUE(slow[2]->send_text(c.rest));
    EXPECT_TRUE(slow[2]->read_until("HTTP/1.1 200"));
  }
}

// A connection whose handler runs is not cut off: with every one of them
// busy so, a new connection is refused until one is done.
TEST(HttpServerLimits, AtTheCapWithEveryHandlerRunningTheNewConnectionIsRefused) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto router = echo_router();
  router->route("/hold", {"GET"}, [running, release](Request&) -> Task<Response> {
    running->fetch_add(1);
    for (int i = 0; i < 1000 && !release->load(); ++i) co_await sleep_for_ms(5);
    co_return text_response(200, "held");
  });
  ServerLimits limits;
  limits.max_connections = 2;
  LoopbackServer server(router, limits);
  RawConnection a(server.port()), b(server.port());
  ASSERT_TRUE(a.send_text("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.send_text("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && running->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(running->load(), 2);
  RawConnection refused(server.port());
  EXPECT_TRUE(refused.closed_by_server());
  release->store(true);
  EXPECT_TRUE(a.read_until("held"));
  EXPECT_TRUE(b.read_until("held"));
}

// Writing a reply has its deadline too: a client that never reads what it
// asked for is let go of once a write has waited `reply_write`.
TEST(HttpServerLimits, AReplyThatIsNeverReadEndsAtItsWriteDeadline) {
  ServerLimits limits;
  limits.reply_write = std::chrono::milliseconds(200);
  limits.reply_bytes_per_second = 1u << 30;
  LoopbackServer server(big_reply_router(), limits);
  RawConnection never_reads(server.port(), 4096);
  ASSERT_TRUE(never_reads.send_text("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(server_writes_wait_on(never_reads, server.port()));
  EXPECT_TRUE(server_let_go_of(never_reads, server.port()));
  // The server goes on serving others.
  HttpTestClient other(server.port());
  EXPECT_EQ(other.request("GET", "/hello").body, "hello");
}

// Sends `raw` in pieces of 1 to `max_piece` bytes (pausing after the first
// few, so that they arrive apart), half-closes when `close_after`, and reads
// `replies` final replies (interim 100s skipped): each "<status> <body>".
std::vector<std::string> exchange_in_pieces(std::uint16_t port, std::string_view raw, std::mt19937& rng,
                                            std::size_t max_piece, std::size_t replies = 1,
                                            bool close_after = false) {
  std::vector<std::string> out;
  const int fd = test::connect_loopback(port);
  if (fd < 0) return out;
  std::string in;
  auto read_some = [&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t sent = 0;
  for (int piece = 0; sent < raw.size(); ++piece) {
    const std::size_t n = std::min<std::size_t>(raw.size() - sent, 1 + rng() % max_piece);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t w = ::send(fd, raw.data() + sent, n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
    if (piece < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (close_after) ::shutdown(fd, SHUT_WR);
  while (out.size() < replies) {
    const auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      if (!read_some()) break;
      continue;
    }
    std::string head = in.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string status = head.substr(9, 3);
    std::size_t length = 0;
    if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (status == "100") {
      in.erase(0, head_end + 4);
      continue;
    }
    if (in.size() < head_end + 4 + length) {
      if (!read_some()) break;
      continue;
    }
    out.push_back(status + " " + in.substr(head_end + 4, length));
    in.erase(0, head_end + 4 + length);
  }
  ::close(fd);
  return out;
}

std::string chunked(std::string_view body, std::mt19937& rng) {
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + rng() % 20000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

// Bodies of announced length are read straight from the connection, chunked
// ones through the parser: for random bodies cut into random writes, both
// framings, read whole or piece by piece, give back the bytes sent, and the
// request behind them on the connection is served as its own.
TEST(HttpServerBodies, BothFramingsInAnyCutsGiveTheSameBytes) {
  auto router = echo_router();
  router->route("/pieces", {"PUT"}, [](Request& req) -> Task<Response> {
    std::string all;
    for (;;) {
      auto piece = co_await req.body->next_chunk();
      if (!piece) co_return text_response(400, piece.error().message);
      if (piece->empty()) break;
      all += *piece;
    }
    co_return text_response(200, all);
  });
  LoopbackServer server(router);
  std::mt19937 rng(7);
  const std::size_t sizes[] = {0, 1, 2, 511, 512, 513, 65535, 65536, 65537, 200000, 3 * 1024 * 1024};
  for (int round = 0; round < 18; ++round) {
    const std::size_t size = round < 11 ? sizes[round] : rng() % 150000;
    std::string body(size, '\0');
    for (char& c : body) c = static_cast<char>(rng());
    for (const char* target : {"/echo", "/pieces"}) {
      for (bool chunk : {false, true}) {
        std::string raw = "PUT " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
        raw += chunk ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, rng)
                     : "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
        raw += kHelloRequest;
        const std::size_t max_piece = round % 3 == 0 && size < 4096 ? 3 : 1 + rng() % 70000;
        auto replies = exchange_in_pieces(server.port(), raw, rng, max_piece, 2);
        const std::string what = std::string(target) + (chunk ? " chunked " : " length ") + std::to_string(size);
        ASSERT_EQ(replies.size(), 2u) << what;
        EXPECT_TRUE(replies[0] == "200 " + body) << what;
        EXPECT_EQ(replies[1], "200 hello") << what;
      }
    }
  }
}

// The edges of a body's arrival, each with the reply it gets: a body cut
// short by the client's close (the same text for both framings), refusals
// that come before the body is sent, and a body announced as 100-continue.
TEST(HttpServerBodies, ShortBodiesAndRefusalsBeforeTheBody) {
  LoopbackServer server(echo_router());
  const std::string too_long = "413 Failed to buffer the request body: length limit exceeded";
  const std::string cut = "400 Failed to buffer the request body: partial message";
  struct Case {
    const char* name;
    std::string raw;
    bool close_after;
    std::string reply;
  };
  const Case cases[] = {
      {"length, cut short", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", true, cut},
      {"chunked, cut short", "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n0123456789", true, cut},
      {"length, head only", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", true, cut},
      {"over the limit, body never sent", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", false, too_long},
      {"over the limit, continue never sent",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n", false, too_long},
      {"continue, then the body",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde", false, "200 abcde"},
      {"exact length at the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n12345678", false, "200 12345678"},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    for (std::size_t max_piece : {std::size_t{1}, std::size_t{4096}}) {
      auto replies = exchange_in_pieces(server.port(), c.raw, rng, max_piece, 1, c.close_after);
      ASSERT_EQ(replies.size(), 1u) << c.name;
      EXPECT_EQ(replies[0], c.reply) << c.name << " in pieces of " << max_piece;
    }
  }
}

// RFC 9112 section 6.3: a request whose last transfer coding is not chunked,
// or that names a coding this server does not read, has no knowable end. It
// is refused and the connection closes: the bytes behind it (here a whole
// second request) are never served.
TEST(HttpServerFraming, TransferCodingsOtherThanChunkedAloneAreRefusedAndClose) {
  LoopbackServer server(echo_router());
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string coding_lines;  // the head lines that name the codings
    std::string reply;         // the first reply; a second one only when served
  };
  const std::string refused = "400 invalid transfer encoding";
  const Case cases[] = {
      {"Transfer-Encoding: identity\r\n", refused},
      {"Transfer-Encoding: chunked, identity\r\n", refused},
      {"Transfer-Encoding: xchunked\r\n", refused},
      {"Transfer-Encoding: chunkedx\r\n", refused},
      {"Transfer-Encoding: gzip, chunked\r\n", refused},
      {"Transfer-Encoding: chunked, chunked\r\n", refused},
      {"Transfer-Encoding: gzip\r\n", refused},
      {"Transfer-Encoding: \r\n", refused},
      {"Transfer-Encoding: ,\r\n", refused},
      {"Transfer-Encoding: chunked;q=1\r\n", refused},
      {"Transfer-Encoding: identity\r\nContent-Length: 17\r\n", refused},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", refused},
      {"Transfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n", refused},
      // Served: chunked alone, in any case, among blanks and empty elements.
      {"Transfer-Encoding: chunked\r\n", "200 hello"},
      {"Transfer-Encoding: Chunked\r\n", "200 hello"},
      {"Transfer-Encoding:  chunked \r\n", "200 hello"},
      {"Transfer-Encoding: , chunked\r\n", "200 hello"},
  };
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    const std::string raw = "PUT /echo HTTP/1.1\r\nHost: x\r\n" + c.coding_lines + "\r\n" + body + std::string(kHelloRequest);
    auto replies = exchange_in_pieces(server.port(), raw, rng, 4096, 2);
    ASSERT_FALSE(replies.empty()) << c.coding_lines;
    EXPECT_EQ(replies[0], c.reply) << c.coding_lines;
    EXPECT_EQ(replies.size(), c.reply == refused ? 1u : 2u) << c.coding_lines;
  }
}

// A body the handler never reads (a refusal decided from the head) is not
// waited for: the reply comes at once, though the body never does, and the
// connection ends.
TEST(HttpServerBodies, ARefusalBeforeTheBodyIsAnsweredAtOnce) {
  LoopbackServer server(echo_router());
  const std::pair<const char*, const char*> cases[] = {
      {"POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "ignored"},
      {"POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "ignored"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "length limit exceeded"},
  };
  for (const auto& [head, reply] : cases) {
    RawConnection waiting(server.port());
    ASSERT_TRUE(waiting.send_text(head));
    EXPECT_TRUE(waiting.read_until(reply)) << head;
    EXPECT_TRUE(waiting.closed_by_server()) << head;
  }
}

// A body that stops coming, or comes slower than the floor rate, ends at its
// deadline with 408, though each wait may stay within its own bound.
TEST(HttpServerLimits, StalledAndTricklingBodiesEndAtTheirDeadlines) {
  ServerLimits limits;
  limits.body_read = std::chrono::milliseconds(300);
  limits.body_bytes_per_second = 10000;
  LoopbackServer server(echo_router(), limits);
  const char* stalled[] = {
      "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
      "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf",
      "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nabc",
  };
  for (const char* raw : stalled) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send_text(raw));
    EXPECT_TRUE(conn.read_until("HTTP/1.1 408")) << raw;
    EXPECT_TRUE(conn.read_until("request body timeout")) << raw;
    EXPECT_TRUE(conn.closed_by_server()) << raw;
  }
  // One byte every 100 ms: no wait reaches 300 ms, but the whole body falls
  // behind the floor rate within about 300 ms.
  RawConnection trickle(server.port());
  ASSERT_TRUE(trickle.send_text("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 13 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!trickle.send_text("x")) break;
    }
  });
  EXPECT_TRUE(trickle.read_until("HTTP/1.1 408"));
  stop = true;
  sender.join();
  // A body that keeps above the floor rate is read whole.
  RawConnection steady(server.port());
  ASSERT_TRUE(steady.send_text("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(steady.send_text(std::string(1000, 's')));
  }
  EXPECT_TRUE(steady.read_until("HTTP/1.1 200"));
}

// Connections that wait on a body are busy for the cap, so a crowd of them
// shuts new ones out, but only until their deadline: then the service
// answers again.
TEST(HttpServerLimits, StalledBodiesAtTheCapGiveWayAtTheirDeadline) {
  ServerLimits limits;
  limits.body_read = std::chrono::milliseconds(300);
  LoopbackServer server(echo_router(), limits, 4);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 600; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.port()));
    // Those beyond the cap are closed at once; their send may fail.
    (void)stalled.back()->send_text("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  }
  const auto give_up = std::chrono::steady_clock::now() + limits.body_read + std::chrono::seconds(1);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < give_up) {
    HttpTestClient client(server.port());
    answered = client.request("GET", "/hello").body == "hello";
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answered);
  for (auto& conn : stalled) EXPECT_TRUE(conn->closed_by_server());
}

TEST(HttpServerTest, ClientGoingAwayAbandonsItsRequest) {
  auto seen = std::make_shared<std::atomic<int>>(0);  // 1: abandoned, 2: never told
  auto router = std::make_shared<Router>();
  router->route("/wait", {"GET", "POST"}, [seen](Request& req) -> Task<Response> {
    if (req.method == "POST") (void)co_await read_body_bytes(req);  // told only once the body is read
    for (int i = 0; i < 150 && !(req.abandoned && req.abandoned->fired()); ++i) co_await sleep_for_ms(10);
    seen->store(req.abandoned && req.abandoned->fired() ? 1 : 2);
    co_return text_response(200, "late");
  });
  router->route("/hello", {"GET"}, [](Request& req) -> Task<Response> {
    co_return text_response(200, req.received_at == std::chrono::steady_clock::time_point{} ? "no arrival" : "hello");
  });
  LoopbackServer server(router);
  {
    RawConnection gone(server.port());
    ASSERT_TRUE(gone.send_text("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 200 && seen->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen->load(), 1);
  seen->store(0);
  {
    RawConnection gone(server.port());
    ASSERT_TRUE(gone.send_text("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  }
  for (int i = 0; i < 200 && seen->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen->load(), 1);
  // A pipelined request behind a served one is not taken for a departure.
  RawConnection piped(server.port());
  ASSERT_TRUE(piped.send_text(std::string(kHelloRequest) + std::string(kHelloRequest)));
  EXPECT_TRUE(piped.read_until("hello"));
  EXPECT_TRUE(piped.read_until("hello"));
}

}  // namespace
}  // namespace orv::http
