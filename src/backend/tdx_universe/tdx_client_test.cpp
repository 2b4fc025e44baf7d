#include "backend/tdx_universe/tdx_client.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async_runtime.hpp"
#include "support/fake_tdx_server.hpp"
#include "support/run_task.hpp"

namespace orv::tdx {
namespace {

namespace asio = boost::asio;
using test::FakeTdxRequest;
using test::FakeTdxServer;
using test::FakeTdxStep;
using Bytes = std::vector<std::uint8_t>;
using Kind = FakeTdxStep::Kind;

// Short limits for the cases that wait on a silent server; generous ones elsewhere.
const TdxTimeLimits kShort{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                               std::chrono::milliseconds(150)};

FakeTdxStep send(Bytes b) { return {Kind::send, std::move(b)}; }
Bytes setup_reply(std::uint32_t id, std::size_t n = 189) { return FakeTdxServer::reply(id, 0x000D, Bytes(n, 7)); }
Bytes count_reply(std::uint32_t id, std::uint16_t count, bool compress = false, std::uint16_t command = 0x044E) {
  Bytes body{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8), 0, 0, 0, 0, 0, 0, 0, 0};
  return FakeTdxServer::reply(id, command, body, compress);
}

// One count request after a good setup; `answer` scripts the reply to it.
Result<std::uint16_t> count_with(std::function<std::vector<FakeTdxStep>(const FakeTdxRequest&)> answer,
                                 TdxTimeLimits limits = {}) {
  FakeTdxServer server([&](const FakeTdxRequest& req, int) -> std::vector<FakeTdxStep> {
    if (req.command == 0x000D) return {send(setup_reply(req.id))};
    return answer(req);
  });
  TdxEndpoint ep{"127.0.0.1", server.port()};
  return test::run_task([&]() -> asio::awaitable<Result<std::uint16_t>> {
    auto conn = co_await open_tdx_connection(ep, limits);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await request_security_count(*conn, TdxMarket::sh, 20260807);
  });
}

TEST(TdxClient, OneRequestAgainstScriptedReplies) {
  auto foreign = [](int n, bool then_answer) {
    return [n, then_answer](const FakeTdxRequest& req) {
      std::vector<FakeTdxStep> steps;
      for (int i = 0; i < n; ++i)
        steps.push_back(send(i % 2 ? count_reply(req.id + 1, 1) : count_reply(req.id, 1, false, 0x044D)));
      if (then_answer) steps.push_back(send(count_reply(req.id, 42)));
      return steps;
    };
  };
  Bytes z = FakeTdxServer::zlib(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  struct Case {
    const char* name;
    std::function<std::vector<FakeTdxStep>(const FakeTdxRequest&)> answer;
    std::variant<std::uint16_t, std::string> expect;  // count, or the error's beginning
    TdxTimeLimits limits = {};
  } cases[] = {
      {"plain body", [](auto& r) { return std::vector{send(count_reply(r.id, 3456))}; }, std::uint16_t{3456}},
      {"compressed body", [](auto& r) { return std::vector{send(count_reply(r.id, 3456, true))}; }, std::uint16_t{3456}},
      {"equal lengths are taken verbatim",
       [&](auto& r) { return std::vector{send(FakeTdxServer::reply(r.id, 0x044E, z))}; },
       std::uint16_t(z[0] | (z[1] << 8))},
      {"seven foreign frames, then the answer", foreign(7, true), std::uint16_t{42}},
      {"eight foreign frames", foreign(8, true), std::string("tdx_response_identity_missing: id=2 type=0x044e")},
      {"wrong magic",
       [](auto& r) { return std::vector{send(FakeTdxServer::raw_reply(0x33221100, r.id, 0x044E, 0, 0, {}))}; },
       std::string("tdx_response_prefix_invalid: [00, 11, 22, 33]")},
      {"close mid-header",
       [](auto& r) { Bytes b = count_reply(r.id, 1); b.resize(9); return std::vector{send(b), FakeTdxStep{Kind::close, {}}}; },
       std::string("tdx_read_header: ")},
      {"close mid-body",
       [](auto& r) { Bytes b = count_reply(r.id, 1); b.resize(20); return std::vector{send(b), FakeTdxStep{Kind::close, {}}}; },
       std::string("tdx_read_body: ")},
      {"stall before the header", [](auto&) { return std::vector{FakeTdxStep{Kind::stall, {}}}; },
       std::string("tdx_read_header_timeout"), kShort},
      {"stall mid-body",
       [](auto& r) { Bytes b = count_reply(r.id, 1); b.resize(18); return std::vector{send(b), FakeTdxStep{Kind::stall, {}}}; },
       std::string("tdx_read_body_timeout"), kShort},
      {"corrupt zlib",
       [](auto& r) { return std::vector{send(FakeTdxServer::raw_reply(7654321, r.id, 0x044E, 3, 10, Bytes{9, 9, 9}))}; },
       std::string("tdx_response_decompress: ")},
      {"damaged foreign frame ends the request",
       [](auto& r) {
         return std::vector{send(FakeTdxServer::raw_reply(7654321, r.id + 5, 0x044E, 3, 10, Bytes{9, 9, 9})),
                            send(count_reply(r.id, 1))};
       },
       std::string("tdx_response_decompress: ")},
      {"inflated size differs",
       [&](auto& r) {
         return std::vector{send(FakeTdxServer::raw_reply(7654321, r.id, 0x044E, static_cast<std::uint16_t>(z.size()), 12, z))};
       },
       std::string("tdx_response_decoded_size_mismatch: expected=12 actual=10")},
      {"count body too short", [](auto& r) { return std::vector{send(FakeTdxServer::reply(r.id, 0x044E, Bytes{1}))}; },
       std::string("tdx_security_count_payload_too_short")},
  };
  for (const auto& c : cases) {
    auto got = count_with(c.answer, c.limits);
    if (auto* n = std::get_if<std::uint16_t>(&c.expect)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *n) << c.name;
    } else {
      const auto& prefix = std::get<std::string>(c.expect);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message.starts_with(prefix)) << c.name << ": " << got.error().message;
      EXPECT_EQ(got.error().code, prefix.substr(0, prefix.find(':'))) << c.name;
    }
  }
}

TEST(TdxClient, HandshakeRequestIdsAndFrames) {
  for (std::size_t setup : {188u, 189u}) {
    FakeTdxServer server([&](const FakeTdxRequest& req, int) -> std::vector<FakeTdxStep> {
      if (req.command == 0x000D) return {send(setup_reply(req.id, setup))};
      return {send(count_reply(req.id, static_cast<std::uint16_t>(req.id)))};
    });
    TdxEndpoint ep{"127.0.0.1", server.port()};
    auto counts = test::run_task([&]() -> asio::awaitable<Result<std::vector<std::uint16_t>>> {
      auto conn = co_await open_tdx_connection(ep);
      if (!conn) co_return std::unexpected(conn.error());
      std::vector<std::uint16_t> out;
      for (int i = 0; i < 3; ++i) out.push_back(*co_await request_security_count(*conn, TdxMarket::bj, 20260807));
      co_return out;
    });
    if (setup == 188) {
      ASSERT_FALSE(counts);
      EXPECT_EQ(counts.error().message,
                "tdx_handshake_payload_too_short: host=127.0.0.1:" + std::to_string(server.port()) + " bytes=188");
      continue;
    }
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(*counts, (std::vector<std::uint16_t>{2, 3, 4}));  // setup took id 1
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].id, 1u);
    EXPECT_EQ(reqs[0].body, Bytes{0x01});
    for (const auto& r : reqs) {
      EXPECT_EQ(r.marker, 0x0C);
      EXPECT_EQ(r.flag, 0x01);
      EXPECT_EQ(r.stored_length, r.body.size() + 2);
      EXPECT_EQ(r.plain_length, r.stored_length);
    }
    EXPECT_EQ(reqs[1].command, 0x044E);
    EXPECT_EQ(reqs[1].body, (Bytes{0x02, 0x00, 0xC7, 0x27, 0x35, 0x01}));
  }
}

TEST(TdxClient, RequestIdWrapsPastZero) {
  FakeTdxServer server([&](const FakeTdxRequest& req, int) -> std::vector<FakeTdxStep> {
    if (req.command == 0x000D) return {send(setup_reply(req.id))};
    return {send(count_reply(req.id, 1))};
  });
  TdxEndpoint ep{"127.0.0.1", server.port()};
  auto ids = test::run_task([&]() -> asio::awaitable<Result<std::uint32_t>> {
    auto conn = co_await open_tdx_connection(ep);
    if (!conn) co_return std::unexpected(conn.error());
    conn->set_next_request_id(0xFFFFFFFFu);
    if (auto r = co_await request_security_count(*conn, TdxMarket::sz, 1); !r) co_return std::unexpected(r.error());
    co_return conn->next_request_id();
  });
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(*ids, 1u);
  EXPECT_EQ(server.requests().back().id, 0xFFFFFFFFu);
}

TEST(TdxClient, ConnectFailure) {
  std::uint16_t port;
  { FakeTdxServer closed([](const FakeTdxRequest&, int) { return std::vector<FakeTdxStep>{}; }); port = closed.port(); }
  TdxEndpoint ep{"127.0.0.1", port};  // named: g++ 12 mishandles temporaries in co_await expressions
  auto conn = test::run_task([&]() -> asio::awaitable<Result<TdxConnection>> { co_return co_await open_tdx_connection(ep); });
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message.starts_with("tdx_connect: 127.0.0.1:" + std::to_string(port) + ": "))
      << conn.error().message;
}

// A system resolver facing a DNS server that never answers: it hangs until
// released (at the latest after a second, so a broken bound fails, not hangs).
struct HangingLookup {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(TdxClient, NameLookupSharesTheConnectLimitAndIsGivenUpOn) {
  auto hang = std::make_shared<HangingLookup>();
  auto rt = AsyncRuntime::create(1, 2);
  ASSERT_TRUE(rt);
  struct Release {
    std::shared_ptr<HangingLookup> h;
    ~Release() { h->release(); }
  } release{hang};
  TdxTimeLimits limits = kShort;
  limits.connect = std::chrono::milliseconds(200);
  limits.lookup = [hang](const char*, const addrinfo*, addrinfo**) {
    std::unique_lock lock(hang->m);
    ++hang->calls;
    hang->cv.wait_for(lock, std::chrono::seconds(1), [&] { return hang->released; });
    return EAI_AGAIN;
  };
  TdxEndpoint ep{"slow.example", 7709};
  std::string outcome;
  ASSERT_TRUE((*rt)->block_on([&]() -> Task<Result<void>> {
    auto conn = co_await open_tdx_connection(ep, limits);
    outcome = conn ? "connected" : conn.error().message;
    co_return Result<void>{};
  }()));
  EXPECT_EQ(outcome, "tdx_connect_timeout: slow.example:7709");
  std::lock_guard lock(hang->m);
  EXPECT_EQ(hang->calls, 1);
}

TEST(TdxClient, NameLookupAnswersAreConnectedToOrReported) {
  FakeTdxServer server([](const FakeTdxRequest& req, int) { return std::vector<FakeTdxStep>{send(setup_reply(req.id))}; });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addrinfo answer{};
  answer.ai_family = AF_INET;
  answer.ai_socktype = SOCK_STREAM;
  answer.ai_addr = reinterpret_cast<sockaddr*>(&addr);
  answer.ai_addrlen = sizeof addr;
  std::vector<std::string> asked;
  TdxTimeLimits limits = kShort;
  limits.lookup = [&](const char* host, const addrinfo*, addrinfo** out) {
    asked.emplace_back(host);
    if (std::string_view(host) != "tdx.example") return EAI_NONAME;
    *out = &answer;  // a replaced lookup owns its list
    return 0;
  };
  auto open = [&](std::string host) {
    TdxEndpoint ep{std::move(host), server.port()};
    return test::run_task([&]() -> asio::awaitable<Result<std::string>> {
      auto conn = co_await open_tdx_connection(ep, limits);
      if (!conn) co_return std::unexpected(conn.error());
      co_return conn->endpoint().host;
    });
  };
  auto named = open("tdx.example");
  ASSERT_TRUE(named) << named.error().message;
  auto unknown = open("missing.example");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "tdx_connect: missing.example:" + std::to_string(server.port()) + ": " + ::gai_strerror(EAI_NONAME));
  EXPECT_EQ(asked, (std::vector<std::string>{"tdx.example", "missing.example"}));
}

Result<std::vector<TdxSecurityRecord>> list_with(test::FakeTdxScript script, TdxMarket market) {
  FakeTdxServer server(std::move(script));
  TdxEndpoint ep{"127.0.0.1", server.port()};
  return test::run_task([&]() -> asio::awaitable<Result<std::vector<TdxSecurityRecord>>> {
    auto conn = co_await open_tdx_connection(ep);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await list_market_securities(*conn, market, 20260807);
  });
}

std::vector<std::array<std::uint8_t, 37>> records(int n, int base) {
  std::vector<std::array<std::uint8_t, 37>> out;
  for (int i = 0; i < n; ++i) out.push_back(test::fake_security_record(std::to_string(base + i), "\xC6\xBD"));
  return out;
}

TEST(TdxClient, ListMarketPaging) {
  struct Case {
    const char* name;
    int count;
    std::uint32_t page_size;
    bool compress;
    std::vector<std::uint32_t> starts;  // list requests expected
  } cases[] = {
      {"empty market needs no page", 0, 1600, true, {}},
      {"three full and partial pages", 3500, 1600, true, {0, 1600, 3200}},
      {"short pages", 2500, 1000, false, {0, 1000, 2000}},
  };
  for (const auto& c : cases) {
    test::FakeTdxMarkets m;
    m.markets[1] = records(c.count, 600000);
    m.page_size = c.page_size;
    m.compress = c.compress;
    FakeTdxServer server(test::serve_markets(m));
    TdxEndpoint ep{"127.0.0.1", server.port()};
    auto got = test::run_task([&]() -> asio::awaitable<Result<std::vector<TdxSecurityRecord>>> {
      auto conn = co_await open_tdx_connection(ep);
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await list_market_securities(*conn, TdxMarket::sh, 20260807);
    });
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    ASSERT_EQ(got->size(), static_cast<std::size_t>(c.count)) << c.name;
    for (int i = 0; i < c.count; ++i) ASSERT_EQ(got->at(i).bytes, m.markets[1][i]) << c.name << " record " << i;
    std::vector<std::uint32_t> starts;
    for (const auto& r : server.requests())
      if (r.command == 0x044D) {
        starts.push_back(r.body[2] | (r.body[3] << 8) | (r.body[4] << 16) | (r.body[5] << 24));
        EXPECT_EQ(r.body[6] | (r.body[7] << 8), 1600) << c.name;
      }
    EXPECT_EQ(starts, c.starts) << c.name;
  }
}

TEST(TdxClient, ListMarketCountDisagreements) {
  // The server counts `counted` but lists `listed` records.
  auto lying = [](std::uint16_t counted, int listed, int extra_bytes = 0) {
    return [=](const FakeTdxRequest& req, int) -> std::vector<FakeTdxStep> {
      if (req.command == 0x000D) return {send(setup_reply(req.id))};
      if (req.command == 0x044E) return {send(count_reply(req.id, counted))};
      std::uint32_t start = req.body[2] | (req.body[3] << 8);
      int n = start >= static_cast<std::uint32_t>(listed) ? 0 : listed - static_cast<int>(start);
      Bytes body{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
      for (const auto& r : records(n, 600000)) body.insert(body.end(), r.begin(), r.end());
      body.resize(body.size() + extra_bytes);
      return {send(FakeTdxServer::reply(req.id, req.command, body, true))};
    };
  };
  struct Case {
    const char* name;
    test::FakeTdxScript script;
    std::string error;
  } cases[] = {
      {"empty page before the count", lying(5, 3), "tdx_security_list_empty_before_count: market=1 received=3 expected=5"},
      {"more than counted", lying(3, 4), "tdx_security_list_count_mismatch: market=1 received=4 expected=3"},
      {"extra byte", lying(3, 3, 1), "tdx_security_list_payload_size_mismatch: expected=113 actual=114"},
  };
  for (auto& c : cases) {
    auto got = list_with(c.script, TdxMarket::sh);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace orv::tdx
