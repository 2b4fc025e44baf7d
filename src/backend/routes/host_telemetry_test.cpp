/*
 * Exercises the memory, smoothness and network-probe telemetry, partly by calling the diagnostics
 * functions directly and partly by requests to the mounted routes. The fixtures swap in global
 * hooks, a hand-driven clock and probe options, and undo them on destruction; the upload tests
 * point the auth endpoint at a local fake server. Uploads finish in the background after the page
 * has its reply, so those tests poll the uploader's counters for a bounded time before judging a
 * result. Counters are compared with an earlier snapshot, because they carry over from what ran
 * before.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/diagnostics/diagnostics_test_fixture.hpp"
#include "backend/diagnostics/memory_telemetry.hpp"
#include "backend/diagnostics/network_probe.hpp"
#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "platform/task_clock.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"

namespace orv {
namespace {

using Json = nlohmann::json;
using diagnostics::testing::DiagnosticsRouteTest;

// Inflates the input in a single call, so the result has to fit a buffer of 20 times the input
// plus 1024 bytes: 100 compressed bytes may grow to 3024, and longer output would be cut there.
std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer instead
  // of the zlib ones.
  inflateInit2(&z, 15 + 16);
  std::string out(in.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  // Cuts off the unused zero bytes of the buffer, which the JSON parser would otherwise meet after
  // the value.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Puts the telemetry code on a clock that a test advances by hand, and clears the cached memory
// sample and the probe window, so that neither an old sample nor an old rate limit reaches the
// next test.
class HostTelemetry : public DiagnosticsRouteTest {
 protected:
  HostTelemetry() {
    diagnostics::set_telemetry_clock(&clock_);
    diagnostics::reset_memory_sample_cache();
    diagnostics::reset_netprobe_window();
  }
  // The destructor body runs before clock_ is destroyed, so the global pointer is dropped while
  // its target still exists.
  ~HostTelemetry() override { diagnostics::set_telemetry_clock(nullptr); }
  ManualTaskClock clock_{1'800'000'000};
};

TEST(MemoryTelemetry, CategoriesAndSums) {
  using diagnostics::ProcessSample;
  struct Case {
    ProcessSample s;
    const char* category;
  };
  // The flag outranks the name: the first case has python in its name yet counts as host, while
  // python3.11 without the flag is a sidecar.
  const Case cases[] = {
      {{"orvanta-python", 1, true}, "host"},          {{"com.apple.WebKit.WebContent", 1, false}, "webview"},
      {{"WebKitWebProcess", 1, false}, "webview"},     {{"WebKitGPUProcess", 1, false}, "gpu"},
      {{"WebKitNetworkProcess", 1, false}, "networking"}, {{"python3.11", 1, false}, "sidecar"},
      {{"", 1, false}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::memory_category(c.s), c.category) << c.s.name;
  const uint64_t mib = 1'048'576;
  // Parts and total round at different points. Each webview process is cut to whole megabytes
  // before adding, so 300 and 100 give 400. The total adds the bytes first: 410 MiB plus twice 900
  // KiB is about 411.8, cut to 411, one more than the parts add up to.
  const Json r = diagnostics::memory_reply({{"WebKitWebProcess", 300 * mib + 900 * 1024, false},
                                            {"WebKitWebProcess", 100 * mib + 900 * 1024, false},
                                            {"self", 10 * mib, true}},
                                           5);
  EXPECT_EQ(r["largest_webview_mb"], 300);
  EXPECT_EQ(r["parts_mb"], Json({{"host", 10}, {"webview", 400}}));
  EXPECT_EQ(r["total_mb"], 411);
  EXPECT_EQ(r["process_count"], 3);
  EXPECT_EQ(r["method"], "process_tree_footprint");
  EXPECT_EQ(diagnostics::memory_reply({}, 5)["ok"], false);
}

// The reply's `at` is read when the reply is built: a clock that ends the only
// child of this process finds it already sampled.
TEST_F(HostTelemetry, MemoryReplyTimeIsTakenAfterSampling) {
  pid_t child = 0;
  // posix_spawnp takes pointers to non-const characters, so the arguments are arrays rather than
  // string literals.
  char sleep_arg0[] = "sleep";
  char sleep_arg1[] = "30";
  char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  int clock_reads = 0;
  // The callback both kills and reaps the child, so a sample taken after it would not even find a
  // zombie. Seeing the `other` part and at least two processes, this one and the child, therefore
  // proves that sampling came first.
  const Json r = diagnostics::sample_process_tree(::getpid(), [&] {
    ++clock_reads;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return uint64_t{42};
  });
  EXPECT_EQ(clock_reads, 1);
  EXPECT_EQ(r["at"], 42);
  EXPECT_TRUE(r["parts_mb"].contains("other")) << r.dump();
  EXPECT_GE(r["process_count"].get<int>(), 2);
}

TEST_F(HostTelemetry, MemoryIsCachedForThirtySeconds) {
  // The service's outer guard refuses a foreign page first; the handler's own
  // judgement stands behind it.
  EXPECT_EQ(get("/app/telemetry/memory", {{"Origin", "https://evil.example"}}).status, 403);
  // These calls go past the outer guard straight to the diagnostics functions. The memory and
  // probe replies give a reason for the refusal, while the batch reply is judged by its accepted
  // field.
  http::Headers foreign;
  foreign.add("origin", "https://evil.example");
  const std::uint16_t port = state_->runtime.inproc_port;
  EXPECT_EQ(test::run_task([&] { return diagnostics::memory_telemetry_reply(foreign, port, clock_); }),
            Json({{"ok", false}, {"reason", "not_local_page"}}));
  http::Headers cross;
  cross.add("sec-fetch-site", "cross-site");
  EXPECT_EQ(test::run_task([&] { return diagnostics::netprobe_reply(cross, port, "{}"); })["reason"], "not_local_page");
  EXPECT_EQ(diagnostics::smoothness_batch_reply_for(*state_, cross, "{}")["accepted"], false);
  // A page of another local program: the loopback name on another port.
  http::Headers other_port;
  // Takes the next port up, or the one below at 65535, where adding one would leave the valid
  // range.
  other_port.add("origin", "http://127.0.0.1:" + std::to_string(port == 65535 ? port - 1 : port + 1));
  EXPECT_EQ(test::run_task([&] { return diagnostics::memory_telemetry_reply(other_port, port, clock_); })["reason"],
            "not_local_page");
  EXPECT_EQ(test::run_task([&] { return diagnostics::netprobe_reply(other_port, port, "{}"); })["reason"],
            "not_local_page");
  EXPECT_EQ(diagnostics::smoothness_batch_reply_for(*state_, other_port, "{}")["accepted"], false);
  const auto first = get("/app/telemetry/memory");
  ASSERT_EQ(first.status, 200);
  const Json a = Json::parse(first.body);
  EXPECT_EQ(a["ok"], true);
  EXPECT_GE(a["process_count"].get<int>(), 1);
  EXPECT_TRUE(a["parts_mb"].contains("host"));
  clock_.advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Ten seconds in, the body equals the first one byte for byte, `at` included, so the stored
  // sample was reused. Another 21 seconds make 31, past the limit of 30, and `at` changes.
  EXPECT_EQ(get("/app/telemetry/memory").body, first.body);
  clock_.advance(std::chrono::seconds(21));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_NE(Json::parse(get("/app/telemetry/memory").body)["at"], a["at"]);
}

// Holding the first upload at the fake server makes the queue fill in a known way: one in flight
// and eight waiting are nine accepted envelopes, and the tenth is refused. After the release the
// nine are sent, and the statistics of the refused envelope are looked for in the next request to
// arrive.
TEST_F(HostTelemetry, SmoothnessQueueHeldUploadAndMergeBack) {
  // The first upload is held until released; eight more envelopes wait.
  std::promise<void> release;
  // Shared because the handler waits on it for each later upload too; once the promise is set,
  // those waits return at once.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<test::FakeRequest> seen;
  std::atomic<bool> no_content{false};
  // Declared after the objects its handler captures, so it is destroyed before them. The handler
  // records the request before waiting, and waits without the lock, which lets the test see the
  // first upload while it is still held.
  test::FakeHttpServer auth([&](const test::FakeRequest& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    released.wait();
    if (no_content) return test::FakeReply{204, "", {}, ""};
    return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"config":{"sample_ms":500}})"};
  });
  // The trailing slash must not be doubled when the path is appended; the target is checked
  // further down.
  state_->endpoints.auth_api = auth.base_url() + "/";
  auto upload = [&](Json batches) {
    return Json::parse(post_json("/app/telemetry/batch",
                                 Json{{"schema", "ov.smoothness.upload.v1"}, {"batches", std::move(batches)}}.dump())
                           .body);
  };
  const auto before = diagnostics::smoothness_uploader_stats();
  // The string among the batches is dropped without voiding the upload, which leaves the three
  // batches counted in the envelope below.
  Json first = upload({{{"b", 1}}, {{"b", 2}}, "skip", {{"b", 3}}});
  EXPECT_EQ(first["accepted"], true);
  EXPECT_EQ(first["s"], "ok");
  ASSERT_TRUE(test::wait_for_port(auth.port()));
  // Waits until the first envelope has reached the server and so left the queue. Filling the queue
  // sooner could count it among the waiting ones and refuse an upload that this test expects to be
  // accepted.
  for (int i = 0; i < 200 && [&] { std::lock_guard l(mu); return seen.empty(); }(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(upload({{{"b", i}}})["accepted"], true) << i;
  // A request no other envelope counts: only the refused envelope takes its statistics.
  EXPECT_EQ(get("/health").status, 200);
  // The refused envelope has already taken the route statistics, the /health row among them.
  // Unless it gives them back, those counts are lost.
  EXPECT_EQ(upload({{{"b", 99}}})["accepted"], false);
  const auto after = diagnostics::smoothness_uploader_stats();
  EXPECT_EQ(after.accepted - before.accepted, 9u);
  EXPECT_EQ(after.dropped_queue_full - before.dropped_queue_full, 1u);
  // Refusals.
  EXPECT_EQ(upload(Json::array())["accepted"], false);
  EXPECT_EQ(Json::parse(post_json("/app/telemetry/batch", R"({"schema":"ov.smoothness.upload.v2","batches":[{}]})").body)["accepted"], false);
  EXPECT_EQ(Json::parse(post_json("/app/telemetry/batch", "nope").body)["accepted"], false);
  // The empty list, the wrong schema and the body that is not JSON count as invalid, separately
  // from the envelope dropped for a full queue.
  EXPECT_EQ(diagnostics::smoothness_uploader_stats().rejected_invalid - before.rejected_invalid, 3u);
  release.set_value();
  for (int i = 0; i < 400 && diagnostics::smoothness_uploader_stats().sent - before.sent < 9; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(diagnostics::smoothness_uploader_stats().sent - before.sent, 9u);
  std::unique_lock lock(mu);
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0].target, "/auth/telemetry/batch");
  EXPECT_EQ(seen[0].header("X-OV-Body-Encoding"), "gzip");
  EXPECT_FALSE(seen[0].has_header("Content-Encoding"));
  const Json envelope = Json::parse(gunzip(seen[0].body));
  EXPECT_EQ(envelope["schema"], "ov.smoothness.ingest.v1");
  EXPECT_EQ(envelope["os"], "linux");
  EXPECT_EQ(envelope["batches"].size(), 3u);
  // By the time the ninth envelope was built, earlier batch posts had been counted, so their route
  // appears in it.
  const Json last_queued = Json::parse(gunzip(seen[8].body));
  EXPECT_TRUE(last_queued["backend_routes"].contains("POST /app/telemetry/batch"));
  for (const auto& request : seen)
    EXPECT_FALSE(Json::parse(gunzip(request.body))["backend_routes"].contains("GET /health"));
  // The fake server's handler takes the same mutex. Holding it through the next upload would stall
  // that handler, and the failure awaited below would not be counted.
  lock.unlock();
  // The reply carries the configuration of the last successful upload; a 204
  // without a body is a failed upload and keeps it.
  no_content = true;
  const uint64_t failed_before = diagnostics::smoothness_uploader_stats().failed;
  // A reply does not wait for its own upload, so this config comes from the earlier ones. The last
  // check of the test reads it again after the failure, to show that it was kept.
  EXPECT_EQ(upload({{{"b", 1}}})["config"], Json({{"sample_ms", 500}}));
  for (int i = 0; i < 400 && diagnostics::smoothness_uploader_stats().failed == failed_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(diagnostics::smoothness_uploader_stats().failed, failed_before + 1);
  // The refused envelope's statistics came back and travel in the next one:
  // the marker, and the upload counted before it beside the refused one and
  // the three refusals.
  lock.lock();
  ASSERT_EQ(seen.size(), 10u);
  const Json next = Json::parse(gunzip(seen[9].body))["backend_routes"];
  lock.unlock();
  ASSERT_TRUE(next.contains("GET /health")) << next.dump();
  EXPECT_EQ(next["GET /health"]["n"], 1);
  // One accepted upload, one refused for the full queue and three invalid ones make five. The
  // request that built this envelope is not yet counted in it.
  EXPECT_EQ(next["POST /app/telemetry/batch"]["n"], 5);
  EXPECT_EQ(upload({{{"b", 2}}})["config"], Json({{"sample_ms", 500}}));
}

// The page's batches are copied into the envelope and the service's config is
// kept, each written out once per level: a batch nested past the cap is refused
// and such a reply is a failed upload; at the cap both pass.
TEST_F(HostTelemetry, SmoothnessNestingPastTheCap) {
  std::mutex mu;
  std::string reply_body = R"({"config":{}})";
  test::FakeHttpServer auth([&](const test::FakeRequest&) {
    std::lock_guard lock(mu);
    return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, reply_body};
  });
  state_->endpoints.auth_api = auth.base_url();
  auto upload = [&](const std::string& batch) {
    return Json::parse(
        post_json("/app/telemetry/batch", R"({"schema":"ov.smoothness.upload.v1","batches":[)" + batch + "]}").body);
  };
  auto finished = [] {
    const auto s = diagnostics::smoothness_uploader_stats();
    return s.sent + s.failed;
  };
  // Waits up to ten seconds for an upload to end, whether sent or failed. The caller has to read
  // `done` before posting, since the upload may be over before the wait begins.
  auto wait_past = [&](uint64_t done) {
    for (int i = 0; i < 2000 && finished() == done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(finished(), done) << "the upload did not end";
  };
  // Batches: the body limit leaves room for about 81,000 levels.
  for (std::size_t depth : {kJsonDocumentMaxDepth, kJsonDocumentMaxDepth + 1, std::size_t{80000}}) {
    SCOPED_TRACE(depth);
    const bool refused = depth > kJsonDocumentMaxDepth;
    const auto before = diagnostics::smoothness_uploader_stats();
    const uint64_t done = finished();
    // Three levels enclose the arrays: the envelope object, the batches list and the batch object.
    // Taking 3 off makes the whole body `depth` levels deep, so the first round sits exactly on
    // the cap and the second is one past it.
    EXPECT_EQ(upload(R"({"deep":)" + test::nested_arrays(depth - 3) + "}")["accepted"], !refused);
    EXPECT_EQ(diagnostics::smoothness_uploader_stats().rejected_invalid - before.rejected_invalid, refused ? 1u : 0u);
    // An accepted upload has to end before the next round starts, or its late finish would be
    // taken for that round's own. A refused batch starts no upload, so there is nothing to wait
    // for.
    if (!refused) wait_past(done);
  }
  // Replies of the service.
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    {
      std::lock_guard lock(mu);
      // Here two objects enclose the arrays, the reply and its config, hence 2 off. The lock keeps
      // the handler from copying the string while it is being replaced.
      reply_body = R"({"config":{"deep":)" + test::nested_arrays(depth - 2) + "}}";
    }
    const auto before = diagnostics::smoothness_uploader_stats();
    // Accepted at either depth, because the page is answered before the service's reply is judged.
    // The outcome shows in the sent and failed counters.
    EXPECT_EQ(upload("{}")["accepted"], true);
    wait_past(before.sent + before.failed);
    const auto after = diagnostics::smoothness_uploader_stats();
    EXPECT_EQ(after.failed - before.failed, refused ? 1u : 0u);
    EXPECT_EQ(after.sent - before.sent, refused ? 0u : 1u);
  }
  // A reply padded past its size cap fails the same way.
  {
    std::lock_guard lock(mu);
    // JSON allows whitespace after a value, so the text itself stays valid and its length is what
    // fails it: the object's 13 bytes put the reply 13 bytes past the cap.
    reply_body = R"({"config":{}})" + std::string(kSmallReplyCap, ' ');
  }
  const auto before = diagnostics::smoothness_uploader_stats();
  EXPECT_EQ(upload("{}")["accepted"], true);
  wait_past(before.sent + before.failed);
  EXPECT_EQ(diagnostics::smoothness_uploader_stats().failed - before.failed, 1u);
}

// A redirect of the upload is a failed upload: the place it names (which
// would answer a config) is not asked, and the config is not taken.
TEST_F(HostTelemetry, SmoothnessRedirectIsAFailedUpload) {
  // Would turn a followed redirect into a success with a usable config, so following it would show
  // both in the sent counter and in this server's list of requests.
  test::FakeHttpServer elsewhere([](const test::FakeRequest&) {
    return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"config":{"sample_ms":7}})"};
  });
  test::FakeHttpServer auth([&](const test::FakeRequest&) {
    return test::FakeReply{302, "", {{"Location", elsewhere.base_url() + "/landing"}}, ""};
  });
  state_->endpoints.auth_api = auth.base_url();
  const auto before = diagnostics::smoothness_uploader_stats();
  const Json reply = Json::parse(
      post_json("/app/telemetry/batch", R"({"schema":"ov.smoothness.upload.v1","batches":[{"b":1}]})").body);
  EXPECT_EQ(reply["accepted"], true);
  // Stops when either counter moves, so a redirect that was followed also ends the wait and then
  // fails the checks below, without using up the full two seconds.
  for (int i = 0; i < 400; ++i) {
    const auto s = diagnostics::smoothness_uploader_stats();
    if (s.sent + s.failed > before.sent + before.failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto after = diagnostics::smoothness_uploader_stats();
  EXPECT_EQ(after.failed - before.failed, 1u);
  EXPECT_EQ(after.sent - before.sent, 0u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// An average of 10 ms over 3 requests is 3.33 and becomes 3.0, while 2.5 becomes 3.0, so a half
// goes up and not to the even neighbour. The values stay floating-point in the JSON even though
// they are whole.
TEST(SmoothnessTelemetry, RouteRowsRounding) {
  RouteStatsMap rows;
  rows["GET /a"] = {3, 1, 0, 10.0, 5.0};
  rows["GET /b"] = {1, 0, 0, 2.5, 2.5};
  const Json j = diagnostics::backend_routes_json(rows);
  EXPECT_EQ(j["GET /a"]["avg_ms"], 3.0);
  EXPECT_EQ(j["GET /b"]["avg_ms"], 3.0);
  EXPECT_EQ(j["GET /b"]["max_ms"], 3.0);
  EXPECT_TRUE(j["GET /b"]["max_ms"].is_number_float());
  RouteStatsTable table;
  table.record("GET /a", 200, 4.0);
  // Merging adds to what was recorded in the meantime instead of replacing it: counts 1 and 3 make
  // 4, the larger of the maxima 4.0 and 5.0 stays, and the one error carries over.
  table.merge_back(rows);
  const auto merged = table.snapshot();
  EXPECT_EQ(merged.at("GET /a").count, 4u);
  EXPECT_EQ(merged.at("GET /a").max_ms, 5.0);
  EXPECT_EQ(merged.at("GET /a").errors, 1u);
}

// Drives the probe route with name lookup and default route faked and no pause between attempts,
// so that results depend on the hooks and not on the machine's network. Tests that get as far as
// connecting install their own connect hook.
class Netprobe : public HostTelemetry {
 protected:
  Netprobe() {
    env_.set("ORVANTA_NETPROBE_DOMAINS", "example.test,other.test");
    auto& o = diagnostics::netprobe_options();
    o.pause = std::chrono::milliseconds(0);
    o.resolve = [](const std::string& host, uint16_t, std::chrono::milliseconds) -> std::vector<std::string> {
      if (host == "fake.example.test") return {"127.0.0.1", "198.18.0.5"};
      if (host == "nxdomain.example.test") return {};
      return {"127.0.0.1"};
    };
    o.default_route = [] { return std::optional<std::string>("eth0"); };
  }
  // Fresh options drop the hooks. Some of them capture locals of a test body by reference and must
  // not be called once that body has returned.
  ~Netprobe() override { diagnostics::netprobe_options() = {}; }
  Json probe(const Json& targets) {
    return Json::parse(post_json("/app/telemetry/netprobe", Json{{"targets", targets}}.dump()).body);
  }
  test::ScopedEnv env_;
};

TEST(NetprobeTargets, Selection) {
  const std::vector<std::string> domains = {"example.test"};
  auto sel = [&](const Json& targets) { return diagnostics::select_probe_targets({{"targets", targets}}, domains); };
  // An entry that is not an object voids the whole list, even beside an allowed url.
  EXPECT_FALSE(sel({1, {{"url", "https://a.example.test"}}}));
  // Nothing is left to probe here: plain http, port 8443, the bare domain without a subdomain and
  // a foreign domain are all turned down.
  EXPECT_FALSE(sel({{{"url", "http://a.example.test"}}, {{"url", "https://a.example.test:8443"}},
                    {{"url", "https://example.test"}}, {{"url", "https://a.elsewhere.test"}}}));
  // The host is lowercased, wss becomes https in the route url and the port defaults to 443. The
  // label loses its spaces and non-ASCII characters before it is shortened: two letters and 22 of
  // the 30 x make 24.
  auto one = sel({{{"url", "wss://A.Example.Test"}, {"label", "a b 中文" + std::string(30, 'x')}}});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].port, 443);
  EXPECT_EQ((*one)[0].route_url, "https://a.example.test/");
  EXPECT_EQ((*one)[0].label, "ab" + std::string(22, 'x'));
  auto high = sel({{{"url", "https://a.example.test:9450/ws"}}});
  ASSERT_TRUE(high);
  EXPECT_EQ((*high)[0].port, 9450);
  // A percent-encoded host is skipped, never resolved as written nor decoded.
  auto encoded = sel({{{"url", "https://x%41.example.test"}}, {{"url", "https://b.example.test"}}});
  ASSERT_TRUE(encoded);
  ASSERT_EQ(encoded->size(), 1u);
  EXPECT_EQ((*encoded)[0].host, "b.example.test");
  EXPECT_FALSE(sel({{{"url", "https://%62.example.test"}}}));
  Json seven = Json::array();
  for (int i = 0; i < 7; ++i) seven.push_back({{"url", "https://h" + std::to_string(i) + ".example.test"}});
  // A list that is too long is cut to six targets, not refused.
  EXPECT_EQ(sel(seven)->size(), 6u);
  EXPECT_EQ(diagnostics::classify_route_interface("utun4"), "tunnel");
  EXPECT_EQ(diagnostics::classify_route_interface("wg0"), "tunnel");
  // An empty interface name counts as physical, whereas no answer at all is unknown.
  EXPECT_EQ(diagnostics::classify_route_interface(""), "physical");
  EXPECT_EQ(diagnostics::classify_route_interface(std::nullopt), "unknown");
}

// Each url stands beside an allowed one. A port past 65535 makes the url
// unparsable, which voids the whole selection (it never wraps to 9449); an
// empty port is no port, so the scheme's 443 applies.
TEST(NetprobeTargets, PortsAreReadAsTheUrlWritesThem) {
  // 65536 is the first value past the range, the twenty digits would overflow even 64 bits, and
  // the leading zero in 09449 does not change the number.
  const std::vector<std::string> domains = {"example.test"};
  struct Case {
    std::string url;
    std::optional<uint16_t> port;  // the second target's; nothing: no selection
  } cases[] = {
      {"https://b.example.test:75985/", std::nullopt},
      {"https://b.example.test:65536", std::nullopt},
      {"wss://b.example.test:99999999999999999999", std::nullopt},
      {"https://b.example.test:/", 443},
      {"wss://b.example.test:09449", 9449},
  };
  for (const auto& c : cases) {
    const Json targets = Json::array({Json{{"url", "https://a.example.test"}}, Json{{"url", c.url}}});
    const auto sel = diagnostics::select_probe_targets({{"targets", targets}}, domains);
    ASSERT_EQ(sel.has_value(), c.port.has_value()) << c.url;
    if (!sel) continue;
    ASSERT_EQ(sel->size(), 2u) << c.url;
    EXPECT_EQ((*sel)[1].port, *c.port) << c.url;
  }
}

// A body with bytes after its value (from a NUL on, which the generic parser
// took for the end) names no target: nothing is resolved or probed.
TEST_F(Netprobe, BytesAfterTheBodyNameNoTarget) {
  int resolved = 0;
  diagnostics::netprobe_options().resolve = [&](const std::string&, uint16_t, std::chrono::milliseconds) {
    ++resolved;
    return std::vector<std::string>{"127.0.0.1"};
  };
  const std::string body = Json{{"targets", {{{"url", "https://a.example.test"}}}}}.dump();
  // The NUL is appended as a one-character string, because inside a literal it would end the text
  // and the junk would not be sent.
  const Json r = Json::parse(post_json("/app/telemetry/netprobe", body + std::string(1, '\0') + "junk").body);
  EXPECT_EQ(r.value("reason", ""), "no_allowed_targets") << r;
  EXPECT_EQ(resolved, 0);
}

TEST_F(Netprobe, ProbesLoopbackAndKeepsTheWindow) {
  // Connects go to a loopback listener whatever the target's port.
  test::FakeHttpServer listener([](const test::FakeRequest&) { return test::FakeReply{}; });
  const int real_port = listener.port();
  // Ignores the port it is given, 443 here, and dials the listener's own. The address check also
  // shows that the first resolved address is used, not 198.18.0.5.
  diagnostics::netprobe_options().connect = [real_port](const std::string& address, uint16_t, std::chrono::milliseconds) {
    EXPECT_EQ(address, "127.0.0.1");
    test::HttpTestClient client(static_cast<uint16_t>(real_port));
    return client.open() ? diagnostics::ConnectOutcome::kConnected : diagnostics::ConnectOutcome::kFailed;
  };
  // Clears proxy settings inherited from the environment, which could change the proxy state and
  // the direct route expected below.
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    env_.set(v, std::nullopt);

  const Json r = probe({{{"url", "https://fake.example.test"}, {"label", "cdn"}},
                        {{"url", "https://nxdomain.example.test:9448"}, {"service", "auth"}}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["proxy_state"], "fake_ip_dns");
  EXPECT_EQ(r["default_route"], "physical");
  ASSERT_EQ(r["targets"].size(), 2u);
  const Json& a = r["targets"][0];
  EXPECT_EQ(a["fake_ip"], true);
  EXPECT_EQ(a["attempts"], 5);
  EXPECT_EQ(a["connected"], 5);
  EXPECT_FALSE(a["connect_p50_ms"].is_null());
  EXPECT_EQ(a["inproc_route"], "direct");
  const Json& b = r["targets"][1];
  // A failed lookup does not fail the whole reply. The target stays listed with no attempts and
  // null times, so a missing time cannot be read as zero milliseconds.
  EXPECT_EQ(b["dns_ok"], false);
  EXPECT_EQ(b["attempts"], 0);
  EXPECT_TRUE(b["connect_min_ms"].is_null());

  // The window lasts 240 seconds: 239 is too early and 240 passes, so the refused calls in between
  // did not restart it. Targets are judged before the window, since a request with none allowed
  // gets that reason even while the limit holds.
  clock_.advance(std::chrono::seconds(239));
  EXPECT_EQ(probe({{{"url", "https://a.example.test"}}})["reason"], "rate_limited");
  EXPECT_EQ(probe({{{"url", "http://a.example.test"}}})["reason"], "no_allowed_targets");
  clock_.advance(std::chrono::seconds(1));
  const Json again = probe({{{"url", "https://a.example.test"}}});
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["proxy_state"], "none");
}

// Each connect takes at least its scripted time; the order statistics of
// the measured times are therefore bounded below by the scripted ones.
TEST_F(Netprobe, CountsOutcomesAndTakesTheUpperMedianBehindATunnel) {
  struct Attempt {
    int ms;
    diagnostics::ConnectOutcome outcome;
  };
  using enum diagnostics::ConnectOutcome;
  // Holds five attempts for each host, as many as the probe makes; a sixth would make at() throw.
  const std::map<std::string, std::vector<Attempt>> script = {
      {"a.example.test", {{40, kConnected}, {10, kConnected}, {25, kConnected}, {0, kTimedOut}, {0, kTimedOut}}},
      {"b.example.test", {{10, kConnected}, {0, kFailed}, {0, kFailed}, {30, kConnected}, {0, kFailed}}},
      {"c.example.test", {{20, kConnected}, {40, kConnected}, {0, kTimedOut}, {10, kConnected}, {30, kConnected}}},
  };
  std::map<std::string, size_t> next;
  auto& o = diagnostics::netprobe_options();
  o.resolve = [](const std::string& host, uint16_t, std::chrono::milliseconds) -> std::vector<std::string> {
    return {host};  // the host stands for its address, so the connect hook knows the target
  };
  o.connect = [&](const std::string& address, uint16_t, std::chrono::milliseconds) {
    const Attempt a = script.at(address).at(next[address]++);
    std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
    return a.outcome;
  };
  // A tunnel route and a proxy variable are present together: proxy_state names the tunnel, and
  // the proxy is still reported in system_proxy.
  o.default_route = [] { return std::optional<std::string>("utun4"); };
  env_.set("HTTPS_PROXY", "http://127.0.0.1:9");

  const Json r = probe({{{"url", "https://a.example.test"}}, {{"url", "https://b.example.test"}},
                        {{"url", "https://c.example.test"}}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["default_route"], "tunnel");
  EXPECT_EQ(r["proxy_state"], "tunnel_default_route");
  EXPECT_EQ(r["system_proxy"], true);
  struct Want {
    // The median is the element at n/2 of the sorted connect times. Host a has 10, 25, 40 and
    // gives 25; b has 10, 30 and gives 30; c has 10, 20, 30, 40 and gives 30. Failed and timed-out
    // attempts must not add a time, or their 0 ms would pull the minimum below 10.
    int connected, failed, timed_out, min, p50, max;
  } wants[] = {{3, 0, 2, 10, 25, 40}, {2, 3, 0, 10, 30, 30}, {4, 0, 1, 10, 30, 40}};
  ASSERT_EQ(r["targets"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Json& t = r["targets"][i];
    const Want& w = wants[i];
    EXPECT_EQ(t["attempts"], 5) << i;
    EXPECT_EQ(t["connected"], w.connected) << i;
    EXPECT_EQ(t["failed"], w.failed) << i;
    EXPECT_EQ(t["timed_out"], w.timed_out) << i;
    EXPECT_GE(t["connect_min_ms"].get<int>(), w.min) << i;
    EXPECT_GE(t["connect_p50_ms"].get<int>(), w.p50) << i;
    EXPECT_GE(t["connect_max_ms"].get<int>(), w.max) << i;
    // The lower bounds alone would accept times that are far too long or mixed up, so the order of
    // the three is checked as well.
    EXPECT_LE(t["connect_min_ms"].get<int>(), t["connect_p50_ms"].get<int>()) << i;
    EXPECT_LE(t["connect_p50_ms"].get<int>(), t["connect_max_ms"].get<int>()) << i;
  }
}

}  // namespace
}  // namespace orv
