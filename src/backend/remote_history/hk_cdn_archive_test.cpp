/*
 * Drives the HK history route from query to reply against local fakes of the market router and the
 * CDN, and calls the Arrow decoder and the reference check directly. HkScenario generates rows,
 * splits them into object files and writes a matching plan; a test then spoils one part of it.
 * HkRouteFixture supplies the app state, a signed-in account and a manual clock. A scenario has to
 * be declared before its fixture, because the CDN handler reads the scenario while the fixture's
 * peers are alive.
 */
#include "backend/remote_history/hk_cdn_archive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/remote_history/hk_history_plan.hpp"
#include "backend/remote_history/remote_history_test_fixture.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "platform/task_clock.hpp"

namespace orv::remote {
namespace {

using cme::testing::ArrowTestBatch;
using cme::testing::ArrowTestDoubles;
using cme::testing::ArrowTestField;
using cme::testing::ArrowTestInts;
using cme::testing::ArrowTestTexts;
using cme::testing::ArrowTestType;
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;
using testing::RemotePeers;
using testing::RemoteRuntime;

constexpr uint64_t kHkWall = 1'700'000'000;
constexpr const char* kHkToken = "hk-local-token";

// An HK object file: the 11 columns, which a case may change before writing.
struct HkFile {
  // Cases reach into fields and columns by position: 0 is t, 3 is o, 4 is h, 6 is c and 7 is v.
  std::vector<ArrowTestField> fields;
  std::vector<ArrowTestBatch> batches;
  bool stream = false;
  HkFile() {
    fields = {{"t", ArrowTestType::int64},         {"bar_start", ArrowTestType::int64},
              {"bar_end", ArrowTestType::int64},   {"o", ArrowTestType::float64},
              {"h", ArrowTestType::float64},       {"l", ArrowTestType::float64},
              {"c", ArrowTestType::float64},       {"v", ArrowTestType::int64},
              {"trading_day", ArrowTestType::utf8}, {"open_interest", ArrowTestType::int64},
              {"native_volume", ArrowTestType::int64}};
  }
  // Each call appends one record batch, so calling it twice gives a file of two batches. The
  // native volume repeats the volume, and the order of the columns at the end must match `fields`.
  void add(const std::vector<cme::testing::GenRow>& rows) {
    ArrowTestInts t, s, e, v, oi, nv;
    ArrowTestDoubles o, h, l, c;
    ArrowTestTexts day;
    for (const auto& r : rows) {
      t.push_back(r.t);
      s.push_back(r.start);
      e.push_back(r.end);
      o.push_back(static_cast<double>(r.open));
      h.push_back(static_cast<double>(r.high));
      l.push_back(static_cast<double>(r.low));
      c.push_back(static_cast<double>(r.close));
      v.push_back(r.volume);
      day.push_back(r.day);
      oi.push_back(r.oi);
      nv.push_back(r.volume);
    }
    batches.push_back(ArrowTestBatch{{t, s, e, o, h, l, c, v, day, oi, nv}});
  }
  std::string bytes() const {
    cme::testing::ArrowTestOptions opt;
    opt.zstd = true;
    // Set by a case that needs the stream format, which the decoder has to refuse.
    opt.stream = stream;
    return testing::bytes_text(cme::testing::write_arrow_test_file(fields, batches, opt));
  }
};

// The router's plan over `parts` objects of the engine's own HK rows, the
// object files, and the query that asks for that window.
struct HkScenario {
  std::string query;
  json plan;
  std::vector<std::string> files;
  // Builds the files first and the references from their final bytes, so an untouched scenario
  // passes every check.
  explicit HkScenario(int parts = 2) {
    auto context = cme::testing::hk_context("15", cme::testing::hk_time("2024-05-03", 9, 15),
                                            cme::testing::hk_time("2024-05-03", 16, 30), 20);
    auto source = *cme::validate_hk_history_context(context);
    // The generated rows span more days than the one-day window asked for.
    auto rows = cme::testing::hk_rows("15", "2024-04-29", "2024-05-06");
    std::string rules = cme::embedded_hk_rule_identity().rules_sha256;
    plan = {{"revision", std::string(64, 'a')}, {"observed_ms", 1700000000000}, {"calendar_sha256", rules},
            {"schema", "hk-history-cdn-plan-v1"}, {"symbol", cme::testing::kHsi},
            {"resolution", source.target.resolution}, {"from", source.from}, {"to", source.to},
            {"countback", source.countback}, {"rules_sha256", rules}, {"objects", json::array()}};
    // Rounds up, so the last part may be smaller: 10 rows in 4 parts give 3, 3, 3 and 1. Choose
    // `parts` so that none is empty, because describe reads the first and last row of each.
    const std::size_t per = (rows.size() + parts - 1) / parts;
    for (int p = 0; p < parts; ++p) {
      std::vector<cme::testing::GenRow> part(rows.begin() + std::min(rows.size(), p * per),
                                             rows.begin() + std::min(rows.size(), (p + 1) * per));
      HkFile f;
      f.add(part);
      files.push_back(f.bytes());
      // Must follow the push above, since describe hashes and measures the stored file.
      describe(p, part);
    }
    query = std::string("symbol=future:HKEX:HSI0&resolution=15&from=") + std::to_string(context.from) +
            "&to=" + std::to_string(context.to) + "&countback=20&ov_local_history_token=" + kHkToken;
  }
  // The URL ends in a query string on purpose: the reference check has to accept one.
  void describe(int p, const std::vector<cme::testing::GenRow>& part) {
    const std::string& f = files[static_cast<std::size_t>(p)];
    const std::string sha = testing::sha_of(f);
    plan["objects"].push_back({{"rows", part.size()},
                               {"first", part.front().t},
                               {"last", part.back().t},
                               {"sha256", sha},
                               {"bytes", f.size()},
                               {"key", "objects/" + sha + ".arrow"},
                               {"url", "https://cdn.test/futures/history/v1/hk-web-v1/objects/" + sha + ".arrow?v=1"}});
  }
  // Replaces object `p` by `bytes`, keeping (or, with `describe_it`, updating) its reference.
  void replace(int p, std::string bytes, bool describe_it) {
    files[static_cast<std::size_t>(p)] = std::move(bytes);
    // Without the update, the plan keeps the old digest and size and no longer fits the file. With
    // it, only those and the key and URL change; `rows`, `first` and `last` stay as they were.
    if (!describe_it) return;
    const std::string& f = files[static_cast<std::size_t>(p)];
    const std::string sha = testing::sha_of(f);
    auto& o = plan["objects"][static_cast<std::size_t>(p)];
    o["sha256"] = sha;
    o["bytes"] = f.size();
    o["key"] = "objects/" + sha + ".arrow";
    o["url"] = "https://cdn.test/futures/history/v1/hk-web-v1/objects/" + sha + ".arrow";
  }
  // Serves the objects by digest from the CDN fake.
  test::FakeHandler cdn_handler(testing::InFlight* flight = nullptr) const {
    // Captures `this`, not a copy, so later changes to the plan or files show in the replies.
    return [this, flight](const FakeRequest& r) {
      if (flight) flight->enter();
      FakeReply reply{404, "", {}, "missing"};
      for (std::size_t i = 0; i < files.size(); ++i) {
        // Finds the file through the digest now in the plan, not the file's own. A case that
        // changes the digest is therefore still served the original bytes.
        if (r.target.find(plan["objects"][i]["sha256"].get<std::string>()) != std::string::npos)
          reply = FakeReply{200, "", {}, files[i]};
      }
      if (flight) {
        // Holds each request open for a moment so that parallel downloads overlap and the counter
        // can see them.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        flight->leave();
      }
      return reply;
    };
  }
};

// The peers are declared first and so destroyed last, after the runtime and state that talk to
// them.
struct HkRouteFixture {
  RemotePeers peers;
  RemoteRuntime rt;
  AppStateHandle state;
  std::shared_ptr<ManualTaskClock> clock = std::make_shared<ManualTaskClock>(kHkWall);
  HkRouteFixture() {
    AppStateInputs in;
    in.runtime.local_history_token = kHkToken;
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    in.transport_client = in.backend_client;
    // Points the plan request at the fake router.
    in.endpoints.data_api = testing::router_base_url();
    state = make_app_state(std::move(in));
    // The account and the route share one manual clock, which starts at kHkWall. The access token
    // set below lasts 3600 seconds beyond that, so it is valid unless a test moves the clock
    // further.
    state->account_clock = clock;
    state->remote_history_clock = clock;
    auto s = state->account_session.lock();
    (*s)->access_token = "access-1";
    (*s)->account_id = "u1";
    (*s)->access_expires_at = kHkWall + 3600;
  }
  // Lets the deadline timers and any read still running end before teardown.
  ~HkRouteFixture() {
    // The clock moves before the drain, because timers on a manual clock do not run out by
    // themselves.
    clock->advance(std::chrono::milliseconds(2 * kHkHistoryPlanDeadlineMs));
    rt.runtime().drain();
  }
  void serve_plan(const json& plan) {
    const std::string text = plan.dump();
    // The handler holds a copy of the text, so a test that edits the plan afterwards has to serve
    // it again.
    peers.router().set_handler([text](const FakeRequest&) {
      return FakeReply{200, "", {{"Content-Type", "application/json"}}, text};
    });
  }
  http::Response get(const std::string& query, http::Headers headers = {}) {
    return rt.run(hk_history_plan_handler(state, std::move(headers), query));
  }
};

// Runs the route in the background and hands its reply to a promise, for a test that must act
// while the request is still open. The promise is shared because the coroutine may outlast the
// test's own handle.
Task<void> hk_answer_into(AppStateHandle state, std::string query, std::shared_ptr<std::promise<http::Response>> out) {
  out->set_value(co_await hk_history_plan_handler(state, {}, std::move(query)));
}

void expect_fallback(const http::Response& r) {
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"fallback":true})");
  // Stops this helper before the next line dereferences a missing header.
  ASSERT_NE(r.headers.find("cache-control"), nullptr);
  EXPECT_EQ(*r.headers.find("cache-control"), "no-store");
}

TEST(HkCdnArchiveTest, SixObjectsNeverMoreThanFourInFlight) {
  // Two objects more than the limit, so the route has to start further reads as earlier ones
  // finish.
  HkScenario s(6);
  HkRouteFixture f;
  f.serve_plan(s.plan);
  testing::InFlight flight;
  f.peers.cdn().set_handler(s.cdn_handler(&flight));
  auto r = f.get(s.query + "&session=day&close_basis=last");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = json::parse(r.body);
  ASSERT_TRUE(body.contains("payload")) << r.body;
  EXPECT_EQ(body["revision"], std::string(64, 'a'));
  EXPECT_EQ(*r.headers.find("cache-control"), "no-store");
  EXPECT_EQ(f.peers.cdn().requests().size(), 6u);
  // An upper bound only: how many downloads really overlap depends on scheduling.
  EXPECT_LE(flight.most.load(), 4);
  // The plan request: bearer token, the forwarded pairs in order.
  auto plan_request = f.peers.router().requests().at(0);
  EXPECT_EQ(plan_request.header("Authorization"), "Bearer access-1");
  EXPECT_TRUE(plan_request.target.starts_with("/v1/market/hk-history-plan?symbol=future%3AHKEX%3AHSI0&resolution=15&"))
      << plan_request.target;
  // The query names no price mode, so `unadjusted` is the default filled in by parsing. The local
  // history token is not among the forwarded pairs.
  EXPECT_TRUE(plan_request.target.ends_with("&countback=20&price_mode=unadjusted&session=day&close_basis=last"))
      << plan_request.target;
}

TEST(HkCdnArchiveTest, KnownRevisionAndRouterFallback) {
  HkScenario s;
  HkRouteFixture f;
  f.serve_plan(s.plan);
  f.peers.cdn().set_handler(s.cdn_handler());
  auto r = f.get(s.query + "&known_revision=" + std::string(64, 'a'));
  EXPECT_EQ(r.body, R"({"revision":")" + std::string(64, 'a') + "\"}");
  // An empty request list shows that the short reply was given before any download.
  EXPECT_TRUE(f.peers.cdn().requests().empty());

  // A non-empty `revisions` array turns the same known revision into a full payload.
  s.plan["revisions"] = json::array({1});
  f.serve_plan(s.plan);
  r = f.get(s.query + "&known_revision=" + std::string(64, 'a'));
  EXPECT_TRUE(json::parse(r.body).contains("payload")) << r.body;

  // The extra member tells the router's own body, passed on unchanged, from the plain fallback the
  // route writes itself.
  const std::string router_fallback = R"({"fallback":true,"reason":"maintenance"})";
  f.peers.router().set_handler([&](const FakeRequest&) { return FakeReply{200, "", {}, router_fallback}; });
  r = f.get(s.query);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, router_fallback);
}

TEST(HkCdnArchiveTest, FallbackMarkerTable) {
  // `scenario` edits the plan or query before anything is served, while `serve` replaces a handler
  // afterwards. `reaches_router` is false for queries that must be turned away before the plan
  // request.
  struct Case {
    const char* name;
    std::function<void(HkScenario&)> scenario;
    std::function<void(HkRouteFixture&, HkScenario&)> serve;  // after the plan and objects are served
    std::string query_suffix;
    bool reaches_router;
  } cases[] = {
      {"ineligible resolution", [](HkScenario& s) {
         // 13 is the length of resolution=15, the text being replaced.
         s.query.replace(s.query.find("resolution=15"), 13, "resolution=60");
       }, nullptr, "", false},
      {"lower-case symbol", [](HkScenario& s) {
         s.query.replace(s.query.find("HSI0"), 4, "hsi0");
       }, nullptr, "", false},
      {"back-adjusted", [](HkScenario&) {}, nullptr, "&price_mode=back_adjusted", false},
      {"plan 503", [](HkScenario&) {}, [](HkRouteFixture& f, HkScenario&) {
         f.peers.router().set_handler([](const FakeRequest&) { return FakeReply{503, "", {}, "busy"}; });
       }, "", true},
      {"plan not JSON", [](HkScenario&) {}, [](HkRouteFixture& f, HkScenario&) {
         f.peers.router().set_handler([](const FakeRequest&) { return FakeReply{200, "", {}, "<html>"}; });
       }, "", true},
      {"revision of 63 characters", [](HkScenario& s) { s.plan["revision"] = std::string(63, 'a'); }, nullptr, "",
       true},
      {"bytes 4194305", [](HkScenario& s) { s.plan["objects"][0]["bytes"] = 4194305; }, nullptr, "", true},
      {"bytes as float", [](HkScenario& s) { s.plan["objects"][0]["bytes"] = 100.0; }, nullptr, "", true},
      {"explicit port 443", [](HkScenario& s) {
         // 443 is the default port for https, yet writing it out has to be refused.
         std::string u = s.plan["objects"][0]["url"];
         s.plan["objects"][0]["url"] = u.replace(u.find("cdn.test"), 8, "cdn.test:443");
       }, nullptr, "", true},
      // The next three serve a body the decoder accepts: only the length and
      // digest checks of the download can refuse it.
      {"body one byte over its announced bytes", [](HkScenario& s) {
         s.plan["objects"][0]["bytes"] = s.files[0].size() - 1;
       }, nullptr, "", true},
      {"body one byte under its announced bytes", [](HkScenario& s) {
         s.plan["objects"][0]["bytes"] = s.files[0].size() + 1;
       }, nullptr, "", true},
      {"digest mismatch", [](HkScenario& s) {
         // Digest, key and URL change together, so the reference check passes. The CDN then serves
         // the original file with the right length, which leaves the hash comparison to refuse it.
         const std::string other = testing::sha_of("another object");
         auto& o = s.plan["objects"][0];
         o["sha256"] = other;
         o["key"] = "objects/" + other + ".arrow";
         o["url"] = "https://cdn.test/futures/history/v1/hk-web-v1/objects/" + other + ".arrow?v=1";
       }, nullptr, "", true},
      {"a twelfth column", [](HkScenario& s) {
         HkFile f;
         f.fields.push_back({"extra", ArrowTestType::int64});
         f.add(cme::testing::hk_rows("15", "2024-04-29", "2024-04-29"));
         // The extra column gets as many values as t, so the file is well formed and only the
         // column count is wrong.
         f.batches[0].columns.push_back(ArrowTestInts(std::get<ArrowTestInts>(f.batches[0].columns[0]).size(), 1));
         s.replace(0, f.bytes(), true);
       }, nullptr, "", true},
      {"o as float32", [](HkScenario& s) {
         HkFile f;
         // Name and position stay right, so the schema check passes and the type check has to
         // catch it.
         f.fields[3].type = ArrowTestType::float32;
         f.add(cme::testing::hk_rows("15", "2024-04-29", "2024-04-29"));
         s.replace(0, f.bytes(), true);
       }, nullptr, "", true},
      {"a null close", [](HkScenario& s) {
         HkFile f;
         f.add(cme::testing::hk_rows("15", "2024-04-29", "2024-04-29"));
         // Empties the first close; c is a column that may not be null.
         std::get<ArrowTestDoubles>(f.batches[0].columns[6])[0].reset();
         s.replace(0, f.bytes(), true);
       }, nullptr, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects for each case, so no plan, handler or request log carries over.
    HkScenario s;
    HkRouteFixture f;
    c.scenario(s);
    f.serve_plan(s.plan);
    f.peers.cdn().set_handler(s.cdn_handler());
    // Runs after the default handlers are set, otherwise they would overwrite the case's own.
    if (c.serve) c.serve(f, s);
    auto r = f.get(s.query + c.query_suffix);
    // Whatever the cause, the page sees the same reply: status 200 and the bare fallback marker.
    expect_fallback(r);
    EXPECT_EQ(!f.peers.router().requests().empty(), c.reaches_router);
  }
}

TEST(HkCdnArchiveTest, TokenCheckComesFirst) {
  HkScenario s;
  HkRouteFixture f;
  // Works because the token is the last parameter of the query.
  std::string without = s.query.substr(0, s.query.find("&ov_local_history_token"));
  auto r = f.get(without);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"fallback":true})");
  EXPECT_EQ(r.headers.find("cache-control"), nullptr);
  // The padded token is accepted in the header, refused in the query.
  f.serve_plan(json{{"fallback", true}});
  http::Headers h;
  h.add("x-orvanta-local-history-token", std::string("  ") + kHkToken + " ");
  EXPECT_EQ(f.get(without, h).status, 200u);
  EXPECT_EQ(f.get(without + "&ov_local_history_token=%20" + kHkToken).status, 403u);
  // With no token configured, even the request that carried the right one is refused.
  f.state->runtime.local_history_token.clear();
  EXPECT_EQ(f.get(s.query).status, 403u);
}

TEST(HkCdnArchiveTest, DeadlineAbandonsTheDownloads) {
  HkScenario s;
  HkRouteFixture f;
  f.serve_plan(s.plan);
  // The CDN stalls until the test lets it go; the handler owns what it waits on.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  // Shared by the handler's future and the guard below, so a stalled handler can wait on it
  // whatever the test does.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  f.peers.cdn().set_handler([arrived, released](const FakeRequest&) {
    ++*arrived;
    released.wait();
    return FakeReply{200, "", {}, "late"};
  });
  // Declared after the fixture and so destroyed before it, also when an assertion ends the test
  // early. Without this the fixture would be torn down while the CDN handlers still wait.
  struct Releaser {
    std::shared_ptr<std::promise<void>> p;
    ~Releaser() { p->set_value(); }
  } releaser{release};
  auto answer = std::make_shared<std::promise<http::Response>>();
  auto answered = answer->get_future();
  f.rt.runtime().spawn(hk_answer_into(f.state, s.query, answer));
  // Waits up to 400 times 5 ms, two seconds in all, until both downloads are stalled; the deadline
  // is then known to fall in the middle of them.
  for (int i = 0; i < 400 && arrived->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(arrived->load(), 2);
  // Shows that nothing is answered before the clock moves.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  f.clock->advance(std::chrono::milliseconds(kHkHistoryPlanDeadlineMs));
  // The CDN is still held at this point, so the reply can come only from the deadline.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  expect_fallback(answered.get());
}

TEST(HkArrowDecodeTest, ValueRules) {
  auto rows = cme::testing::hk_rows("15", "2024-04-29", "2024-04-29");
  HkFile f;
  f.add(rows);
  // Two ways to a null cell: a missing v, which is allowed, and an infinite h, which is turned
  // into null. The assertions below expect both in an accepted file.
  std::get<ArrowTestInts>(f.batches[0].columns[7])[0].reset();  // v null
  std::get<ArrowTestDoubles>(f.batches[0].columns[4])[1] = std::numeric_limits<double>::infinity();
  std::string bytes = f.bytes();
  auto decoded = hk_arrow_decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, rows.size());
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ((*decoded)[0].v.scalar.kind, cme::HkScalar::Kind::kNull);
  EXPECT_EQ((*decoded)[1].h.scalar.kind, cme::HkScalar::Kind::kNull);
  EXPECT_EQ((*decoded)[0].trading_day.text, rows[0].day);
  EXPECT_EQ((*decoded)[0].t.scalar.as_i64(), rows[0].t);

  // Gives the error text, or an empty string when the file decodes.
  auto code = [](const HkFile& file, std::uint64_t n) {
    std::string b = file.bytes();
    auto r = hk_arrow_decode({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, n);
    return r ? std::string() : r.error().message;
  };
  HkFile t_float;
  t_float.fields[0].type = ArrowTestType::float64;
  t_float.add(rows);
  // The data is replaced along with the declared type, so the file agrees with itself and only the
  // expected type is wrong.
  t_float.batches[0].columns[0] = ArrowTestDoubles(rows.size(), 1.0);
  EXPECT_EQ(code(t_float, rows.size()), "hk_arrow_type");
  HkFile reordered;
  reordered.add(rows);
  // Swaps the names only. Both columns are int64, so nothing but the check of names in order can
  // notice.
  std::swap(reordered.fields[1], reordered.fields[2]);
  EXPECT_EQ(code(reordered, rows.size()), "hk_arrow_schema_invalid");
  HkFile stream;
  stream.add(rows);
  stream.stream = true;
  EXPECT_EQ(code(stream, rows.size()), "hk_arrow_invalid");
  HkFile two;
  two.add(rows);
  two.add(rows);
  // Promises one and a half times a batch: the first batch fits and the second takes the count
  // over. The next line promises the exact sum and passes.
  EXPECT_EQ(code(two, rows.size() + rows.size() / 2), "hk_arrow_rows_invalid");
  EXPECT_EQ(code(two, rows.size() * 2), "");
}

TEST(HkCdnArchiveTest, ReferenceChecks) {
  HkScenario s(5);
  // Each object stays under the limit of 4,194,304 bytes, but five make 20,000,000, over the total
  // of 16,777,216.
  for (auto& o : s.plan["objects"]) o["bytes"] = 4000000;
  auto doc = cme::JsonDocument::parse(s.plan.dump());
  auto refs = check_hk_cdn_refs(doc->root(), "cdn.test");
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().message, "hk_cdn_reference_invalid");
  // The remaining four make 16,000,000, which fits.
  s.plan["objects"].erase(4);
  doc = cme::JsonDocument::parse(s.plan.dump());
  EXPECT_TRUE(check_hk_cdn_refs(doc->root(), "cdn.test"));
  // One row over the limit of 50,000.
  s.plan["objects"][0]["rows"] = 50001;
  doc = cme::JsonDocument::parse(s.plan.dump());
  EXPECT_EQ(check_hk_cdn_refs(doc->root(), "cdn.test").error().message, "hk_cdn_rows");
}

}  // namespace
}  // namespace orv::remote
