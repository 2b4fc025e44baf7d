// The futures engine routes through the service's router: body refusals,
// the realtime derivation and calendar projection, the handoff routes against
// a signed authority installed in a temporary data folder, and the refresh.
#include "backend/futures/futures_engine_handlers.hpp"
#include "backend/futures/futures_handoff_requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "authority/authority_test_release.hpp"
#include "authority/manifest_verification.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/routes/futures_engine.hpp"
#include "backend/server.hpp"
#include "derive/calendar_test_support.hpp"
#include "derive/derivation_test_plans.hpp"
#include "derive/realtime_derivation.hpp"
#include "support/deep_json.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::futures {
namespace {

using nlohmann::json;
using cme::testing::ReleaseBuilder;
using cme::testing::TestSigner;
namespace fs = std::filesystem;

// Given to the service as its token and sent by post() in x-ov-local-auth; both uses must agree.
constexpr const char* kFuturesToken = "futures-route-token";
const std::string kFuturesCanonical = cme::testing::instrument_canonical(0);

// A release whose first instrument is recorded under the release's one
// source compatibility edge, so that a live day right after the signed
// history validates with no handoff days.
cme::testing::Release futures_release(const TestSigner& signer, std::uint64_t revision) {
  ReleaseBuilder b(2, 2, revision);
  b.overlay_entries[kFuturesCanonical].source_contract = "eo-v1";
  // The catalog entry is computed from the overlay entry, so it has to be rebuilt after
  // source_contract changes and before build() makes the release.
  b.catalog_entries[kFuturesCanonical] =
      ReleaseBuilder::entry_for(b.stable[kFuturesCanonical], b.overlay_entries[kFuturesCanonical]);
  return b.build(signer);
}

// Builds the 11 members of a live identity. The rule and calendar hashes come from r, tying the
// identity to that release; the trading day is the one after the signed history's last day,
// 2025-06-30, so no handoff day is needed between them.
json futures_live(const cme::testing::Release& r) {
  return {{"trading_day", "2025-07-01"},
          {"coverage_epoch", std::string(64, 'e')},
          {"source_contract", "live-v1"},
          {"price_mode", "raw_unadjusted"},
          {"price_tick_contract", "tick-v1"},
          {"volume_contract", "volume-v1"},
          {"open_interest_contract", "oi-v1"},
          {"market_profile_sha256", cme::testing::hex_of('1')},
          {"rule_sha256", r.payload.rule_sha256},
          {"calendar_sha256", r.payload.calendar_sha256},
          {"engine_abi", "orv-engine-abi-2"}};
}

// Runs the service's router on a loopback server over temporary folders. Member order matters:
// cache_ is built from data_ and signer_, and the router builder reads logs_, data_ and cache_
// through this, so server_ comes last and is destroyed first.
class FuturesRoutesTest : public ::testing::Test {
 protected:
  // Without a keyring the cache still exists but holds an empty key set; the rest of the fixture
  // is unchanged.
  explicit FuturesRoutesTest(bool keyring = true)
      : cache_(std::make_shared<remote::AuthorityCache>(remote::authority_cache_root(data_.path()),
                                                        keyring ? signer_.key_set() : cme::ExecutorKeySet{})),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          auto inputs = history::testing::history_service_inputs(port, kFuturesToken, logs_.path(), data_.path(), 1);
          // The test and the service share this one cache object, so what install() and damage()
          // do is what the routes load from.
          inputs.futures_authority_cache = cache_;
          return build_router(make_app_state(std::move(inputs)));
        }) {
    // Registered plans live in process-wide state, which is why the constructor and the destructor
    // both reset it: plans neither arrive from an earlier test nor leak into a later one.
    cme::reset_realtime_executor_for_testing();
  }
  ~FuturesRoutesTest() override { cme::reset_realtime_executor_for_testing(); }

  // Installs a generation the way the bootstrap does.
  void install(const cme::testing::Release& r) {
    auto index = cme::verify_market_manifest(r.manifest, r.artifacts, signer_.key_set());
    ASSERT_TRUE(index);
    auto lock = cache_->cache_lock().lock();
    ASSERT_TRUE(remote::authority_cache_install_generation(
        *cache_, r.manifest, r.artifacts, std::make_shared<const cme::ResolvedAuthorityIndex>(*index)));
  }
  // Cuts a pointer file down to the start of a JSON object, so that loading it fails in the
  // parser. The stream is a temporary and is flushed and closed when the statement ends, before a
  // request can follow.
  void damage(const char* pointer) {
    std::ofstream(cache_->root() / pointer, std::ios::binary | std::ios::trunc) << "{\"schema\":";
  }

  test::HttpReply post(const std::string& path, const std::string& body,
                       const char* content_type = "application/json") {
    test::HttpTestClient client(server_.port());
    test::HeaderList headers = {{"x-ov-local-auth", kFuturesToken}};
    // A null content type sends no such header, which is how the missing-header 415 case is made.
    if (content_type) headers.emplace_back("Content-Type", content_type);
    return client.request("POST", path, headers, body);
  }

  test::TempDir logs_, data_;
  TestSigner signer_;
  std::shared_ptr<remote::AuthorityCache> cache_;
  test::LoopbackServer server_;
};

class FuturesRoutesWithoutKeyringTest : public FuturesRoutesTest {
 protected:
  FuturesRoutesWithoutKeyringTest() : FuturesRoutesTest(false) {}
};

json validation_body(const cme::testing::Release& r) {
  return {{"canonical", kFuturesCanonical}, {"days", json::array()}, {"live_identity", futures_live(r)}};
}
// The null history_payload parses but does not satisfy the engine, so with a good authority this
// body ends in a futures_handoff_history code.
json merge_body(const cme::testing::Release& r) {
  return {{"canonical", kFuturesCanonical},     {"resolution", "1D"},    {"days", json::array()},
          {"live_identity", futures_live(r)}, {"history_payload", nullptr}};
}

TEST_F(FuturesRoutesTest, RealtimeDeriveServesTheRegisteredPlanAndTheProjection) {
  const cme::ClientDerivationPlan plan = cme::testing::sample_plan("15");
  // The plan is registered in this process, where the route runs too, so the returned reference
  // resolves when the request names it.
  auto ref = cme::register_realtime_derivation_plan(plan, plan.canonical_id, plan.resolution);
  ASSERT_TRUE(ref);
  cme::RealtimeDerivationRequest r;
  r.operation = "snapshot";
  r.plan_ref = *ref;
  r.client_instance_id = "client-01";
  r.canonical_id = plan.canonical_id;
  r.resolution = plan.resolution;
  r.base_resolution = plan.base_resolution;
  r.trading_day = "2025-11-04";
  r.subscription_generation = 1;
  r.revision = 1;
  r.as_of_ns = 1;
  r.completeness = "complete";
  r.coverage_epoch = std::string(64, 'C');
  r.rule_version = plan.rule_version;
  r.rule_sha256 = plan.rule_sha256;
  // Three bars, for 09:01 to 09:03, close at 101, 102 and 103; the sample plan for "15" folds them
  // into the single bar counted below.
  for (int minute : {1, 2, 3}) {
    cme::RealtimeWireBar b;
    b.t = cme::testing::china_instant("2025-11-04", 9, minute);
    b.open = b.low = 100;
    b.high = b.close = 100 + minute;
    b.volume = 1;
    r.bars.push_back(b);
  }
  const std::string body = cme::write_json(cme::write_realtime_derivation_request(r));
  auto reply = post("/api/market/futures/realtime-derive", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto direct = cme::derive_realtime_bars(r);  // the same snapshot again gives the same bars
  ASSERT_TRUE(direct);
  EXPECT_EQ(reply.body, cme::write_json(*direct));
  EXPECT_EQ(json::parse(reply.body)["bars"].size(), 1u);

  // An unknown plan: the engine's code with 422.
  r.plan_ref = std::string(64, 'f');
  reply = post("/api/market/futures/realtime-derive", cme::write_json(cme::write_realtime_derivation_request(r)));
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(json::parse(reply.body)["s"], "error");

  // A calendar projection, and one the engine refuses.
  json history = {{"s", "ok"},
                  {"ov_futures_history",
                   {{"canonical_id", "future:XSGE:AU2512"}, {"resolution", "1W"}, {"through_trading_date", "2025-11-04"}}},
                  {"t", {1762214400}}, {"td", {20251104}}, {"o", {510.0}}, {"h", {530.0}}, {"l", {505.0}},
                  {"c", {525.0}}, {"v", {40.0}}};
  json daily = {{"trading_day", "2025-11-03"}, {"symbol", "future:XSGE:AU2512"}, {"resolution", "1D"},
                {"completeness", "complete"}, {"bars", json::array()}};
  // This body has history and daily in place of a plan reference, yet goes to the same path: the
  // reader tells the two request forms apart by their members.
  reply = post("/api/market/futures/realtime-derive",
               json({{"history", history}, {"daily", daily}, {"resolution", "1W"}}).dump());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"bars":[],"s":"ok"})");
  // Only the resolution differs from the accepted request, so the refusal is due to "5".
  reply = post("/api/market/futures/realtime-derive",
               json({{"history", history}, {"daily", daily}, {"resolution", "5"}}).dump());
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"({"code":"calendar_resolution_invalid","s":"error"})");
}

TEST_F(FuturesRoutesTest, BodyRefusalsAreTheReadersPlainTexts) {
  struct Case {
    const char* path;
    std::string body;
    const char* content_type;
    int status;
    std::string text;  // start of the body, or its end when it starts with "..."
  };
  // The media type is judged before the content: "{}" and [1,2,3] are both well-formed JSON, but
  // end in 415.
  const Case cases[] = {
      {"/api/market/futures/realtime-derive", R"({"x":1})", "application/json", 422,
       "...Failed to deserialize the JSON body into the target type: data did not match any variant of untagged enum "
       "FuturesRealtimeRequest"},
      {"/api/market/futures/realtime-derive", "{", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"/api/market/futures/realtime-derive", "{}", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/market/futures/handoff-merge", R"({"canonical":"c"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `resolution`"},
      {"/api/market/futures/handoff-validate", R"([1,2,3])", nullptr, 415, "Expected request"},
      {"/api/market/futures/handoff-validate", "[", "application/json", 400, "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto reply = post(c.path, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    // A leading "..." switches to matching the end of the body, and substr(3) removes those dots
    // first.
    if (c.text.starts_with("...")) {
      EXPECT_TRUE(reply.body.ends_with(c.text.substr(3))) << reply.body;
    } else {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    }
  }
}

TEST_F(FuturesRoutesWithoutKeyringTest, NoKeyringIs503ForValidationAnd422ForMerge) {
  // Pointer files on disk make no difference: without keys nothing is read.
  TestSigner other;
  // Nothing is installed; the release only supplies hashes for well-formed bodies, so that both
  // requests get as far as the authority load.
  const auto r = futures_release(other, 1);
  auto reply = post("/api/market/futures/handoff-validate", validation_body(r).dump());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"code":"futures_authority_cache:Unavailable","s":"error"})");
  reply = post("/api/market/futures/handoff-merge", merge_body(r).dump());
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"({"code":"futures_authority_cache:Unavailable","s":"error"})");
}

// A handoff body may nest as deep as the service's other bodies, so a member
// the reader ignores is dropped whatever it holds; a day body keeps the
// engine's own 128 levels, the same as JSON and as text. The body is read
// whole before the authority is loaded, so a read body ends at the missing
// keys (503).
TEST_F(FuturesRoutesWithoutKeyringTest, HandoffNestingIsTheServiceCapAndADayBodyKeepsItsOwn) {
  TestSigner other;
  const auto r = futures_release(other, 1);
  // A day body of `depth` levels in all: its source proof holds the rest.
  auto day = [](std::size_t depth) {
    // Members get strings or numbers of the types the reader accepts, as the 503 cases show, so
    // the refusals at 129 levels come down to depth.
    json d = json::object();
    for (const char* k : {"schema", "canonical", "trading_day", "completeness", "rows_schema", "rows_sha256",
                          "coverage_epoch", "market_profile_sha256", "rule_sha256", "calendar_sha256",
                          "source_contract", "price_mode", "price_tick_contract", "volume_contract",
                          "open_interest_contract", "engine_abi", "source_proof_sha256"})
      d[k] = "v";
    for (const char* k : {"revision", "rows_count", "actual_first_t", "actual_last_t", "planned_first_segment_start",
                          "planned_last_segment_end"})
      d[k] = 1;
    d["rows"] = json::array({json::object()});
    // The day object itself is one level and the proof's arrays are the other depth - 1: for 128,
    // 1 + 127.
    d["source_proof"] = json::parse(test::nested_arrays(depth - 1));
    return d;
  };
  auto with_day = [&](json body) {
    // Copies the body into the closure, so each call starts from the same request. The value may
    // be an object or a string, which is how one day is sent both as JSON and as text.
    return [body](json value) {
      json b = body;
      b["days"] = json::array({{{"body", std::move(value)}, {"content_sha256", "h"}}});
      return b.dump();
    };
  };
  auto validate = with_day(validation_body(r));
  std::string ignored_at_cap = merge_body(r).dump();
  // Position 1 is just behind the opening brace, so the member lands inside the object. The object
  // is one level, so cap - 1 arrays reach the cap exactly and cap arrays go one over it.
  ignored_at_cap.insert(1, "\"other\":" + test::nested_arrays(kHandoffRequestMaxDepth - 1) + ",");
  std::string ignored_past_cap = merge_body(r).dump();
  ignored_past_cap.insert(1, "\"other\":" + test::nested_arrays(kHandoffRequestMaxDepth) + ",");
  const std::string unavailable = R"({"code":"futures_authority_cache:Unavailable","s":"error"})";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    std::string text;  // the whole body, or its start
  };
  // Inside the request the day starts below the root object, the days array and its entry, so a
  // 128-level day makes a document of 131 levels. It is still read, which shows that its 128 are
  // counted from the day itself.
  const Case cases[] = {
      {"ignored member at the cap", "/api/market/futures/handoff-merge", ignored_at_cap, 422, unavailable},
      {"ignored member past the cap", "/api/market/futures/handoff-merge", ignored_past_cap, 400,
       "Failed to parse the request body as JSON: recursion limit exceeded"},
      {"day body of 128 levels", "/api/market/futures/handoff-validate", validate(day(128)), 503, unavailable},
      {"day body of 129 levels", "/api/market/futures/handoff-validate", validate(day(129)), 422,
       "Failed to deserialize the JSON body into the target type: data did not match any variant of untagged enum "
       "Body"},
      {"day text of 128 levels", "/api/market/futures/handoff-validate", validate(day(128).dump()), 503, unavailable},
      {"day text of 129 levels", "/api/market/futures/handoff-validate", validate(day(129).dump()), 422,
       "Failed to deserialize the JSON body into the target type: recursion limit exceeded at line 1 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body.substr(0, 300);
  }
}

TEST_F(FuturesRoutesWithoutKeyringTest, BodiesUpTo64MiBAreReadAndLargerOnesRefusedFirst) {
  // An empty array is read as the positional form of live_identity with no elements, which gives a
  // refusal that needs no authority.
  const std::string head = json({{"canonical", "c"}, {"days", json::array()}, {"live_identity", json::array()}}).dump();
  // Spaces after a JSON value are legal, so the padding brings the text to 64 * 1024 * 1024 =
  // 67108864 bytes without changing the record.
  std::string body = head + std::string(67108864 - head.size(), ' ');
  ASSERT_EQ(body.size(), 67108864u);
  // Read in full: the record's own refusal, after the whole body was parsed.
  auto reply = post("/api/market/futures/handoff-validate", body);
  EXPECT_EQ(reply.status, 422);
  EXPECT_TRUE(reply.body.starts_with("Failed to deserialize the JSON body into the target type: invalid length 0, "
                                     "expected struct LiveIdentity with 11 elements"))
      << reply.body.substr(0, 200);
  // One byte more: 413 from the body reader before any load (a load would answer 503).
  body.push_back(' ');
  for (const char* path : {"/api/market/futures/handoff-validate", "/api/market/futures/handoff-merge"}) {
    reply = post(path, body);
    EXPECT_EQ(reply.status, 413) << path;
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
  }
}

// The values a merge hands the engine as they are (the history payload and
// the live snapshot) may now nest to the service's cap: the engine judges
// them like shallow ones and answers.
TEST_F(FuturesRoutesTest, MergeValuesAtTheCapReachTheEngine) {
  const auto r = futures_release(signer_, 1);
  install(r);
  // The body object adds the last level, so the whole request sits exactly at the cap.
  const std::string deep = test::nested_arrays(kHandoffRequestMaxDepth - 1);
  // live_snapshot is not in merge_body, so its turn adds a member and leaves history_payload null.
  for (const char* member : {"history_payload", "live_snapshot"}) {
    SCOPED_TRACE(member);
    json body = merge_body(r), shallow = merge_body(r);
    body[member] = json::parse(deep);
    shallow[member] = json::parse("[[1]]");
    const auto got = post("/api/market/futures/handoff-merge", body.dump());
    // The shallow value serves as the yardstick: the test fixes no particular status or code, just
    // that depth makes no difference to the reply.
    const auto reference = post("/api/market/futures/handoff-merge", shallow.dump());
    EXPECT_EQ(got.status, reference.status) << got.body.substr(0, 200);
    EXPECT_EQ(got.body, reference.body);
  }
}

TEST_F(FuturesRoutesTest, ValidationLoadsThePreviousPointerWhenCurrentIsDamaged) {
  const auto first = futures_release(signer_, 1);
  const auto second = futures_release(signer_, 2);
  install(first);
  // Installing revision 2 moves revision 1 to previous.json. With current.json damaged the load
  // falls back to it, which is why the body is built from first.
  install(second);
  damage("current.json");
  auto reply = post("/api/market/futures/handoff-validate", validation_body(first).dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  json got = json::parse(reply.body);
  EXPECT_EQ(got["s"], "ok");
  const json& g = got["composite_generation"];
  EXPECT_EQ(g["schema"], "futures-composite-generation-v1");
  EXPECT_EQ(g["canonical"], kFuturesCanonical);
  EXPECT_EQ(g["selected_last_trading_date"], "2025-06-30");
  EXPECT_EQ(g["source_compatibility_edge_id"], "edge-main");
  EXPECT_EQ(g["handoff_days"], json::array());
  EXPECT_TRUE(g["live_snapshot_identity"].is_null());
  EXPECT_EQ(g["live_identity"], futures_live(first));
  EXPECT_EQ(g["content_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(g.size(), 16u);
  // The handler sets "s" before composite_generation, so this start shows that members are not
  // written in the order they were set.
  EXPECT_TRUE(reply.body.starts_with(R"({"composite_generation":{"calendar_sha256":)")) << reply.body;

  // The positional form reads the same; a live day after a missing day does not validate.
  json positional = {kFuturesCanonical, json::array(), futures_live(first)};
  EXPECT_EQ(post("/api/market/futures/handoff-validate", positional.dump()).body, reply.body);
  json later = validation_body(first);
  // With no handoff days, 2025-07-01 lies uncovered between the history's end and this live day.
  later["live_identity"]["trading_day"] = "2025-07-02";
  reply = post("/api/market/futures/handoff-validate", later.dump());
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"({"code":"futures_handoff:DayMissing","s":"error"})");

  // The merge loads the same way and reports the engine's own code.
  reply = post("/api/market/futures/handoff-merge", merge_body(first).dump());
  EXPECT_EQ(reply.status, 422);
  json merged = json::parse(reply.body);
  EXPECT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged["s"], "error");
  EXPECT_TRUE(merged["code"].get<std::string>().starts_with("futures_handoff_history")) << reply.body;

  // Both pointers damaged: the error of "previous.json".
  damage("previous.json");
  reply = post("/api/market/futures/handoff-validate", validation_body(first).dump());
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(json::parse(reply.body)["code"].get<std::string>().starts_with("futures_authority_cache:Json(")) << reply.body;
}

// The refresh route on a router of its own, with the bootstrap faked.
TEST(FuturesRefreshRoute, AnswersTheBootstrapObjectOrItsCodeWith503) {
  // Captured by reference below, so assigning a new outcome between the requests changes what the
  // running route answers.
  Result<std::string> outcome = std::string(R"({"execution_mode":"client_v2","manifest_sha256":"m","s":"ok","status":"not_modified"})");
  int runs = 0;
  auto router = std::make_shared<http::Router>();
  test::TempDir dir;
  auto state = make_app_state(history::testing::history_service_inputs(0, kFuturesToken, dir.path() / "logs",
                                                                       dir.path() / "data", 1));
  // The coroutine reaches outcome and runs through the closure's references, so both are declared
  // before the server, which is destroyed ahead of them. co_return copies outcome and leaves it
  // usable for the comparison.
  mount_futures_engine_with(*router, state, [&](AppState&) -> Task<Result<std::string>> {
    ++runs;
    co_return outcome;
  });
  test::LoopbackServer server(router);
  test::HttpTestClient client(server.port());
  // Sent with no body, token or content type, which this route on its own router accepts.
  auto reply = client.request("POST", "/api/market/futures/authority-refresh");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, *outcome);
  // The second field, "x", must not appear in the reply: the body carries the code alone.
  outcome = std::unexpected(Error{"futures_authority_bootstrap_http_500", "x"});
  reply = client.request("POST", "/api/market/futures/authority-refresh");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"code":"futures_authority_bootstrap_http_500","s":"error"})");
  // One run per request: the success is not reused and the failure is not retried.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace orv::futures
