// The hostile peer writes on the wire what each mode promises, counts what it
// did, and stops at once, also in the middle of a send.
#include "support/hostile_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/outbound_http.hpp"
#include "platform/unique_fd.hpp"

namespace orv::test {
namespace {

// A raw client: sends one request and reads what arrives.
class RawClient {
 public:
  // Connects over loopback and sends the request in one step. A failure throws nothing: it only
  // leaves connected() false, so a test that depends on the connection has to check it. The
  // default request ends with a blank line and has no body, so it is complete as sent.
  explicit RawClient(int port, std::string_view request = "GET /probe HTTP/1.1\r\nHost: peer\r\n\r\n") {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The && keeps send from running on a socket that failed to connect, and a short send also
    // counts as not connected. MSG_NOSIGNAL turns a write to a closed peer into an error return
    // instead of a SIGPIPE that would kill the test process.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  bool connected() const { return connected_; }
  bool closed() const { return closed_; }

  // Reads until `enough` bytes came, the peer closed, or nothing arrived for
  // `quiet` (a bound on a silent peer, not a measurement).
  std::string read(std::size_t enough, std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
    std::string got;
    char buf[65536];
    while (got.size() < enough && !closed_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout leaves closed_ false, which is how callers tell a silent peer from one that hung
      // up.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      // Asking for no more than is still missing keeps the result from exceeding `enough`, so
      // callers can compare its size exactly.
      ssize_t n = ::recv(fd_.get(), buf, std::min(sizeof buf, enough - got.size()), 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed here.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // One whole reply: the head, then as many body bytes as it announces.
  std::string read_reply() {
    std::string got;
    // The blank line may arrive split over two pieces, so the search covers everything gathered so
    // far, not just the newest piece.
    while (got.find("\r\n\r\n") == std::string::npos && !closed_) {
      std::string piece = read_once();
      if (piece.empty()) break;
      got += piece;
    }
    const auto end = got.find("\r\n\r\n");
    const auto at = got.find("Content-Length: ");
    // A match behind the end of the head belongs to the body and announces nothing. Without a
    // usable length the reply is returned as far as it has come.
    if (end == std::string::npos || at == std::string::npos || at > end) return got;
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. With the
    // head's end found at 80 and a length of 11, want is 80 + 4 + 11 = 95.
    const std::size_t want = end + 4 + std::stoul(got.substr(at + 16));
    // Body bytes that came along with the head are already in got, so only the rest is read.
    if (got.size() < want) got += read(want - got.size());
    return got;
  }
  // One recv's worth, waiting up to `quiet`.
  std::string read_once(std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
    char buf[4096];
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return "";
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) closed_ = true;
    // An empty string means either timeout or close; closed() tells which.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// Waits (up to a few seconds) for a count that the peer's thread updates
// just after its send returned; true once `ready` holds.
template <class F>
bool eventually(F ready) {
  // 300 rounds of 10 ms give about 3 seconds. The condition is asked once more after the loop, so
  // a change during the last sleep still counts.
  for (int i = 0; i < 300 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ready();
}

// Takes the options by value, so the caller's copy stays as it was. Mode, valid body and drip
// interval are overwritten here; other fields, such as body_cap, pass through.
std::unique_ptr<HostilePeer> start_peer(HostileMode mode, HostileOptions options = {}) {
  options.mode = mode;
  options.valid_body = R"({"ok":true})";
  options.drip_interval = std::chrono::milliseconds(100);
  auto peer = HostilePeer::start(std::move(options));
  // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(peer.has_value()) << peer.error();
  return peer ? std::move(*peer) : nullptr;
}

std::string body_after_head(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Unpacks a gzip body and reports failure as text in place of the data, so a comparison in the
// test shows the zlib code. The limit is tested between rounds, so out can pass it by up to one 64
// KiB buffer before the loop ends.
std::string inflate_all(std::string_view gz, std::size_t limit) {
  z_stream z{};
  // 15 selects the largest window and the added 16 makes zlib expect a gzip wrapper, not a zlib
  // one.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round produced.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Only Z_STREAM_END proves that the stream was complete. Stopping at the limit leaves Z_OK and
  // yields "inflate failed: 0".
  return rc == Z_STREAM_END ? out : "inflate failed: " + std::to_string(rc);
}

TEST(HostilePeer, EveryModeHasItsOwnName) {
  std::set<std::string_view> names;
  for (HostileMode mode : all_hostile_modes()) names.insert(hostile_mode_name(mode));
  // The set drops duplicates, so equal sizes mean that no two modes share a name.
  EXPECT_EQ(names.size(), all_hostile_modes().size());
  EXPECT_FALSE(names.contains("unknown"));
}

TEST(HostilePeer, ReplyBytesOfTheFiniteModes) {
  const std::string valid = R"({"ok":true})";
  struct Case {
    HostileMode mode;
    std::string body;  // what follows the head
  };
  HostileOptions small;
  small.body_cap = 100;
  std::string padded = valid;
  // The valid body has 11 bytes; 90 spaces bring it to 101, one more than the cap of 100.
  padded.resize(101, ' ');
  // The NUL is appended as a one-character std::string because a plain literal would end at it. It
  // counts towards the length, so that case announces 12 bytes.
  const Case cases[] = {
      {HostileMode::kNulAfterJson, valid + std::string(1, '\0')},
      {HostileMode::kLeadingBom, "\xEF\xBB\xBF" + valid},
      {HostileMode::kBodyPastCap, padded},
      {HostileMode::kHeaderCr, valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hostile_mode_name(c.mode)));
    auto peer = start_peer(c.mode, small);
    RawClient client(peer->port());
    ASSERT_TRUE(client.connected());
    std::string reply = client.read_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(reply.find("X-Peer-Token: " + peer->options().secret + "\r\n"), std::string::npos);
    EXPECT_EQ(body_after_head(reply), c.body);
    // Each case starts its own peer, so the counters can be compared with exact values.
    EXPECT_EQ(peer->connections(), 1u);
    EXPECT_TRUE(eventually([&] { return peer->bytes_sent() == reply.size(); })) << peer->bytes_sent();
    EXPECT_EQ(peer->targets(), std::vector<std::string>{"/probe"});
  }
}

TEST(HostilePeer, HeaderModesPutTheBadByteInsideEachPlantedValue) {
  const std::pair<HostileMode, char> cases[] = {
      {HostileMode::kHeaderCr, '\r'}, {HostileMode::kHeaderLf, '\n'}, {HostileMode::kHeaderNul, '\0'}};
  for (const auto& [mode, bad] : cases) {
    SCOPED_TRACE(std::string(hostile_mode_name(mode)));
    auto peer = start_peer(mode);
    RawClient client(peer->port());
    // The planted bad byte is followed by more header text, so it cannot complete a blank line and
    // read_reply still finds the real end of the head.
    const std::string reply = client.read_reply();
    for (const auto& name : peer->options().planted_headers)
      EXPECT_NE(reply.find(name + ": ok" + std::string(1, bad) + "X-Injected: " + peer->options().secret + "\r\n"),
                std::string::npos)
          << name;
  }
}

TEST(HostilePeer, EndlessModesNeverFinishTheirPart) {
  struct Case {
    HostileMode mode;
    // Whether a blank line is expected within the 4 MiB that the test reads.
    bool head_ends;
    std::string_view starts;
  };
  const Case cases[] = {
      {HostileMode::kEndlessHead, false, "HTTP/1.1 200 OK\r\nX-Pad: "},
      {HostileMode::kNoLineFeed, false, "HTTP/1.1 200 OK xxx"},
      {HostileMode::kEndlessBody, true, "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hostile_mode_name(c.mode)));
    auto peer = start_peer(c.mode);
    RawClient client(peer->port());
    // 4 MiB stands in for endless: read returns exactly that much as long as the peer keeps
    // sending, and less if it closes or falls silent.
    const std::string got = client.read(4 << 20);
    ASSERT_EQ(got.size(), 4u << 20) << "the peer stopped sending";
    EXPECT_TRUE(got.starts_with(c.starts));
    EXPECT_EQ(got.find("\r\n\r\n") != std::string::npos, c.head_ends);
    if (c.mode == HostileMode::kNoLineFeed) {
      EXPECT_EQ(got.find('\n'), std::string::npos);
      EXPECT_EQ(got.find('\r'), std::string::npos);
    }
    if (c.mode == HostileMode::kEndlessBody) EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  }
}

TEST(HostilePeer, DripModesSendOneByteAtATime) {
  for (HostileMode mode : {HostileMode::kSlowHead, HostileMode::kSlowBody}) {
    SCOPED_TRACE(std::string(hostile_mode_name(mode)));
    auto peer = start_peer(mode);
    RawClient client(peer->port());
    // read_once is used because read would go on collecting and hide how the bytes were split.
    std::string first = client.read_once();
    if (mode == HostileMode::kSlowBody) {
      // The whole head at once, announcing far more than will come.
      while (first.find("\r\n\r\n") == std::string::npos) first += client.read_once();
      EXPECT_NE(first.find("Content-Length: 1073741824\r\n"), std::string::npos);
      // Body bytes that arrived together with the head are kept as the start of the dripped text.
      first = body_after_head(first);
    } else {
      EXPECT_EQ(first, "HTTP/1.1 200 OK\r\n");
      first.clear();
    }
    std::string dripped = first;
    for (int i = 0; i < 3; ++i) {
      const std::string piece = client.read_once();
      // The 100 ms set in start_peer lies between drips, which gives each recv time to pick up a
      // single byte.
      EXPECT_EQ(piece.size(), 1u);
      dripped += piece;
    }
    // Checked as a prefix because the count varies: three bytes, or more if some came with the
    // head.
    if (mode == HostileMode::kSlowBody) EXPECT_TRUE(std::string(R"({"ok":true})").starts_with(dripped)) << dripped;
    if (mode == HostileMode::kSlowHead) EXPECT_EQ(dripped, "xxx");
  }
}

TEST(HostilePeer, SilentAndInformationalPeersNeverGiveAFinalStatus) {
  {
    auto peer = start_peer(HostileMode::kNeverAnswers);
    RawClient client(peer->port());
    // Running into the timeout is the expected outcome here, so 300 ms replaces the 3 second
    // default.
    EXPECT_EQ(client.read(1, std::chrono::milliseconds(300)), "");
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(peer->bytes_sent(), 0u);
  }
  auto peer = start_peer(HostileMode::kInformationalOnly);
  RawClient client(peer->port());
  const std::string head = "HTTP/1.1 100 Continue\r\n\r\n";
  // read_reply would not do here, as it looks for one head only. The head has 25 bytes, so this
  // waits for 75, enough to show that the peer repeats it.
  const std::string got = client.read(3 * head.size());
  EXPECT_EQ(got, head + head + head);
}

TEST(HostilePeer, RedirectLeadsToAnotherOriginThatAnswersWell) {
  auto peer = start_peer(HostileMode::kRedirectElsewhere);
  RawClient client(peer->port());
  const std::string reply = client.read_reply();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 302 Found\r\n")) << reply;
  const std::string marker = "Location: http://localhost:";
  EXPECT_NE(reply.find("/elsewhere/probe?token="), std::string::npos);
  const auto at = reply.find(marker);
  ASSERT_NE(at, std::string::npos);
  // stoi stops at the slash behind the port. A different port is enough to make it another origin.
  const int other = std::stoi(reply.substr(at + marker.size()));
  EXPECT_NE(other, peer->port());
  EXPECT_NE(reply.find("?token=" + peer->options().secret + "\r\n"), std::string::npos);
  const auto path_at = reply.find('/', at + marker.size());
  const std::string path = reply.substr(path_at, reply.find("\r\n", path_at) - path_at);
  RawClient follower(other, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(body_after_head(follower.read_reply()), R"({"ok":true})");
  EXPECT_EQ(peer->redirect_hits(), 1u);
  EXPECT_EQ(peer->redirect_targets(), std::vector<std::string>{"/elsewhere/probe?token=" + peer->options().secret});
  EXPECT_EQ(peer->connections(), 1u);  // the landing is counted apart
}

TEST(HostilePeer, GzipBombInflatesFarPastItsWireSize) {
  HostileOptions options;
  options.gzip_inflated_bytes = 8u << 20;
  auto peer = start_peer(HostileMode::kGzipBomb, options);
  RawClient client(peer->port());
  const std::string reply = client.read_reply();
  EXPECT_NE(reply.find("Content-Encoding: gzip\r\n"), std::string::npos);
  const std::string body = body_after_head(reply);
  // 8 MiB from less than 64 KiB is a ratio above 128 to 1.
  EXPECT_LT(body.size(), 64u << 10);
  // The limit is twice the expected size, so a stream that is too long shows up as a wrong size or
  // a failure and is not cut to a matching one.
  const std::string inflated = inflate_all(body, 16u << 20);
  EXPECT_EQ(inflated.size(), 8u << 20);
  EXPECT_TRUE(inflated.starts_with(R"({"ok":true} )"));
}

TEST(HostilePeer, CloseMidBodySendsHalfOfWhatItAnnounced) {
  auto peer = start_peer(HostileMode::kCloseMidBody);
  RawClient client(peer->port());
  // 64 KiB is more than the peer will send, so the read runs until the close and closed() can be
  // checked.
  const std::string reply = client.read(1 << 16);
  EXPECT_TRUE(client.closed());
  EXPECT_NE(reply.find("Content-Length: 64\r\n"), std::string::npos);
  EXPECT_EQ(body_after_head(reply).size(), 32u);
}

TEST(HostilePeer, AWellBehavedPeerAfterSetModeNothing) {
  auto peer = start_peer(HostileMode::kNeverAnswers);
  // The mode is cleared before the client connects; under kNeverAnswers the reply would stay
  // empty.
  peer->set_mode(std::nullopt);
  RawClient client(peer->port());
  EXPECT_EQ(body_after_head(client.read_reply()), R"({"ok":true})");
}

TEST(HostilePeer, StopEndsConnectionsThatAreSendingOrWaiting) {
  auto peer = start_peer(HostileMode::kEndlessBody);
  RawClient reading(peer->port());
  // Once this read returns, nothing drains the socket any more, though the connection stays open.
  ASSERT_EQ(reading.read(1 << 20).size(), 1u << 20);
  RawClient stalled(peer->port());  // never reads: the peer blocks in its send
  peer->set_mode(HostileMode::kSlowHead);
  RawClient dripped(peer->port());
  // Waiting for the first piece shows that the third connection is being served before the counts
  // are read.
  ASSERT_FALSE(dripped.read_once().empty());
  EXPECT_EQ(peer->connections(), 3u);
  EXPECT_EQ(peer->open_connections(), 3u);
  peer->stop();
  // Checked without eventually, so stop() may return only after the connections have ended.
  EXPECT_EQ(peer->open_connections(), 0u);
  // The counter stays readable after stop(), and the first client alone received 1 MiB.
  EXPECT_GE(peer->bytes_sent(), 1u << 20);
  peer->stop();  // again: nothing left to do
}

TEST(HostilePeer, TlsFormServesTheSameModesThroughTheTestCa) {
  HostileOptions options;
  options.mode = HostileMode::kNulAfterJson;
  options.valid_body = R"({"ok":true})";
  auto tls = HostileTlsPeer::start("peer.example.test", options);
  // Where the TLS peer cannot be set up, the test is skipped with the reason and does not fail.
  if (!tls) GTEST_SKIP() << tls.error();
  net::ClientBuilder builder;
  builder.extra_ca_file = (*tls)->ca_file();
  // Sends the connection for the test name to the local port while the URL keeps the name, so no
  // DNS entry is needed.
  builder.connect_to = {"peer.example.test:443:127.0.0.1:" + std::to_string((*tls)->port())};
  auto client = builder.build();
  ASSERT_TRUE(client.has_value());
  net::HttpRequest request;
  request.url = "https://peer.example.test/probe";
  request.total_timeout = std::chrono::seconds(20);
  auto reply = (*client)->send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // Compared with its full length of 12, so a client that cut the body at the NUL would fail here.
  EXPECT_EQ(reply->body, std::string(R"({"ok":true})") + std::string(1, '\0'));
  EXPECT_EQ((*tls)->peer().targets(), std::vector<std::string>{"/probe"});
}

}  // namespace
}  // namespace orv::test
