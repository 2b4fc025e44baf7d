#include "backend/tdx_universe/etf_history_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "support/fake_http_server.hpp"

namespace orv::tdx {
namespace {
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

Result<std::vector<TdxSecurityRow>> run_gate(std::vector<TdxSecurityRow> rows, bool full_audit, EtfHistoryGateEnv env) {
  boost::asio::io_context ioc;
  std::optional<Result<std::vector<TdxSecurityRow>>> out;
  boost::asio::co_spawn(ioc, [&]() -> Task<void> {
    out = co_await gate_etfs_on_local_history(std::move(rows), full_audit, std::move(env));
  }, boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

TEST(EtfHistoryGate, AsksOnlyForFundsAndDropsThoseWithoutHistory) {
  const std::vector<TdxSecurityRow> rows{
      {"600000", "stock", "SH"}, {"510300", "known etf", "SH"}, {"510500", "new etf", "SH"},
      {"159001", "sz etf", "SZ"}, {"000001", "index", "SH"},
  };
  struct Case {
    const char* name;
    bool full_audit;
    std::set<std::string> catalog_funds;
    std::function<FakeReply(const json& symbols)> reply;
    std::vector<std::string> sent;  // empty: no request expected
    std::string error;
    std::vector<std::string> kept_codes;
    int excluded;
  };
  auto ok_with = [](std::vector<std::string> available) {
    return [available](const json& symbols) {
      return FakeReply{200, "", {}, json{{"s", "ok"}, {"checked", symbols.size()}, {"available", available}}.dump()};
    };
  };
  const std::vector<Case> cases{
      {"known funds pass unasked", false, {"510300"}, ok_with({"510500"}), {"510500", "159001"}, "",
       {"600000", "510300", "510500", "000001"}, 1},
      {"full audit asks for every fund", true, {"510300"}, ok_with({"510500", "159001"}),
       {"510300", "510500", "159001"}, "", {"600000", "510500", "159001", "000001"}, 1},
      {"nothing to ask", false, {"510300", "510500", "159001"}, nullptr, {}, "",
       {"600000", "510300", "510500", "159001", "000001"}, 0},
      {"numbers in available exclude all", false, {"510300"},
       [](const json& s) { return FakeReply{200, "", {}, json{{"s", "ok"}, {"checked", s.size()}, {"available", {510500, 159001}}}.dump()}; },
       {"510500", "159001"}, "", {"600000", "510300", "000001"}, 2},
      {"checked one short", false, {"510300"},
       [](const json& s) { return FakeReply{200, "", {}, json{{"s", "ok"}, {"checked", s.size() - 1}, {"available", s}}.dump()}; },
       {"510500", "159001"}, "tdx_etf_history_batch_incomplete", {}, 0},
      {"no available", false, {"510300"},
       [](const json& s) { return FakeReply{200, "", {}, json{{"s", "ok"}, {"checked", s.size()}}.dump()}; },
       {"510500", "159001"}, "tdx_etf_history_batch_missing_available", {}, 0},
      {"busy sidecar", false, {}, [](const json&) { return FakeReply{503, "", {}, "busy"}; },
       {"510300", "510500", "159001"}, "tdx_etf_history_batch_http: 503 Service Unavailable", {}, 0},
      // The sidecar's redirect is its answer: never posted (token and all) again elsewhere.
      {"redirect", false, {}, [](const json&) { return FakeReply{307, "", {{"Location", "/moved"}}, ""}; },
       {"510300", "510500", "159001"}, "tdx_etf_history_batch_http: 307 Temporary Redirect", {}, 0},
      {"not json", false, {}, [](const json&) { return FakeReply{200, "", {}, "<html>"}; },
       {"510300", "510500", "159001"}, "tdx_etf_history_batch_json: ", {}, 0},
      // A well-formed answer padded past the cap, sent compressed: a few KB on
      // the wire that would expand to more than the cap in memory.
      {"reply past the cap", false, {},
       [](const json& s) {
         std::string text = json{{"s", "ok"}, {"checked", s.size()}, {"available", s}}.dump();
         text.resize(kEtfHistoryReplyCap + 1, ' ');
         return FakeReply{200, "", {{"Content-Encoding", "gzip"}}, *diagnostics::gzip_compress(text)};
       },
       {"510300", "510500", "159001"},
       "tdx_etf_history_batch_request: reply larger than " + std::to_string(kEtfHistoryReplyCap) + " bytes", {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<json> bodies;
    std::vector<std::string> tokens;
    test::FakeHttpServer sidecar([&](const FakeRequest& r) {
      const json body = json::parse(r.body);
      bodies.push_back(body);
      tokens.push_back(r.header("x-orvanta-local-history-token"));
      EXPECT_EQ(r.method + " " + r.target, "POST /history/etf-availability");
      return c.reply(body["symbols"]);
    });
    auto holder = *HttpClientHolder::create(fresh_client_builder);
    std::vector<json> logs;
    EtfHistoryGateEnv env;
    env.fund_symbols = [&]() -> Result<std::set<std::string>> { return c.catalog_funds; };
    env.client = holder.get();
    env.sidecar_port = static_cast<std::uint16_t>(sidecar.port());
    env.local_history_token = "tok";
    env.log = [&](std::string_view event, const json& fields) {
      json line = fields;
      line["event"] = std::string(event);
      logs.push_back(line);
    };
    auto out = run_gate(rows, c.full_audit, env);
    if (c.sent.empty()) {
      EXPECT_TRUE(bodies.empty()) << c.name;
    } else {
      ASSERT_EQ(bodies.size(), 1u) << c.name;
      EXPECT_EQ(bodies[0]["symbols"], json(c.sent)) << c.name;
      EXPECT_EQ(tokens[0], "tok");
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(out.error().message.starts_with(c.error)) << c.name << ": " << out.error().message;
      EXPECT_TRUE(logs.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    std::vector<std::string> kept;
    for (const auto& r : *out) kept.push_back(r.code);
    EXPECT_EQ(kept, c.kept_codes) << c.name;
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), (json{{"event", "tdx_etf_history_gate"}, {"excluded", c.excluded}, {"full_audit", c.full_audit}}))
        << c.name;
    EXPECT_EQ(logs.size(), static_cast<size_t>(c.excluded) + 1) << c.name;
  }
}

}  // namespace
}  // namespace orv::tdx
