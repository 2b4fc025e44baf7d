#include "backend/tdx_universe/tdx_refresh_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::tdx {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono;

system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s = 0, milliseconds ms = {}) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + ms;
}

TEST(TdxRefreshTask, CatalogDaySleepAndAudit) {
  EXPECT_EQ(tdx_catalog_day(utc(2025, 1, 15, 1, 14, 59)), "20250114");  // 09:14:59 China
  EXPECT_EQ(tdx_catalog_day(utc(2025, 1, 15, 1, 15, 0)), "20250115");   // 09:15:00 China
  EXPECT_EQ(tdx_catalog_day(utc(2025, 1, 1, 0, 30)), "20241231");
  EXPECT_EQ(tdx_catalog_day(utc(2025, 1, 14, 23, 0)), "20250114");      // 07:00 on the 15th
  EXPECT_EQ(tdx_catalog_day(utc(2025, 1, 15, 15, 59)), "20250115");     // 23:59 China

  EXPECT_EQ(tdx_sleep_to_boundary(utc(2025, 1, 15, 0, 0)), seconds{4500});  // 08:00 China
  EXPECT_EQ(tdx_sleep_to_boundary(utc(2025, 1, 15, 1, 14, 30)), seconds{60});
  EXPECT_EQ(tdx_sleep_to_boundary(utc(2025, 1, 15, 1, 15, 0)), seconds{86400});
  EXPECT_EQ(tdx_sleep_to_boundary(utc(2025, 1, 15, 1, 15, 0, milliseconds{500})), seconds{86399});

  auto state = [](std::string source) { return std::optional<RefreshState>(RefreshState{"d", "u", std::move(source)}); };
  EXPECT_TRUE(tdx_full_audit(std::nullopt));
  EXPECT_FALSE(tdx_full_audit(state(std::string(kTdxRefreshCurrentTag))));
  EXPECT_FALSE(tdx_full_audit(state(std::string(kTdxRefreshPreviousTag))));
  EXPECT_TRUE(tdx_full_audit(state("")));
  EXPECT_TRUE(tdx_full_audit(state("tdx-7709-0x044d-exchange-etf-authority-v7")));
}

// The loop on a virtual clock: sleeps advance the clock, builds are scripted.
struct Harness {
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  system_clock::time_point clock = utc(2025, 1, 15, 0, 0);  // 08:00 China
  std::vector<std::string> events;  // "build <day> <audit>", "sleep <s>", "log <event>"
  fs::path resources = tmp.path() / "resources";
  int indices = 400;  // in the universe file a build leaves
  std::vector<Result<std::size_t>> build_results;
  int passes_left = 0;

  void write_universe() const {
    nlohmann::json doc{{"rows", test::synthetic_universe_rows(1334, 1000, indices, "t")}};
    test::write_gz_file(test::market_cache_file(data, "market-universe.json.gz"), doc.dump());
  }
  void run(int passes) {
    passes_left = passes;
    TdxRefreshHooks hooks;
    hooks.now = [this] { return clock; };
    hooks.keep_running = [this] { return passes_left-- > 0; };
    hooks.sleep = [this](seconds s) -> asio::awaitable<void> {
      events.push_back("sleep " + std::to_string(s.count()));
      clock += s;
      co_return;
    };
    hooks.log = [this](std::string_view event, nlohmann::json fields) {
      events.push_back("log " + std::string(event) + " " + fields.dump());
    };
    hooks.build = [this](std::string day, bool audit) -> asio::awaitable<Result<std::size_t>> {
      events.push_back("build " + day + (audit ? " full" : " quick"));
      if (build_results.empty()) co_return fail("x", "no more scripted builds");
      Result<std::size_t> r = build_results.front();
      build_results.erase(build_results.begin());
      if (r) {  // a successful build leaves its universe file and state behind
        write_universe();
        EXPECT_TRUE(write_refresh_state(data, day, clock));
      }
      co_return r;
    };
    asio::io_context ctx;
    asio::co_spawn(ctx, tdx_universe_refresh_loop(data, resources, hooks), asio::detached);
    ctx.run();
  }
};

TEST(TdxRefreshTask, LoopBuildsOncePerDayAndRetriesAfterFailures) {
  Harness h;
  h.build_results = {fail("x", "tdx_universe_no_two_host_agreement: successful_variants=0 errors="),
                     Result<std::size_t>(4002)};
  h.run(4);
  EXPECT_EQ(h.events, (std::vector<std::string>{
                          "build 20250114 full",
                          R"(log tdx_universe_refresh_failed {"catalog_day":"20250114","error":"tdx_universe_no_two_host_agreement: successful_variants=0 errors=","retry_after_seconds":600})",
                          "sleep 600",
                          "build 20250114 full",
                          R"(log tdx_universe_refresh_ok {"catalog_day":"20250114","stock_rows":4002})",
                          "sleep 3900",  // verified, then to 09:15 China
                          "build 20250115 quick",  // a new day: the state names yesterday
                          R"(log tdx_universe_refresh_failed {"catalog_day":"20250115","error":"no more scripted builds","retry_after_seconds":600})",
                          "sleep 600",
                      }));
}

// The reload counts the shipped index catalog towards the index minimum, so
// the verification does too; and a build whose product still does not verify
// is not repeated at once.
TEST(TdxRefreshTask, ABuiltUniverseVerifiesAsTheReloadCheckedItAndNeverSpins) {
  const std::string ok = R"(log tdx_universe_refresh_ok {"catalog_day":"20250114","stock_rows":4002})";
  {
    Harness h;
    h.indices = 399;
    test::write_plain_file(h.resources / "backend/data/tdx_exhq_index_catalog.json",
                           R"({"rows": [{"symbol": "ZZ.H30597", "security_type": "index", "source": "tdx_exhq"}]})");
    h.build_results = {Result<std::size_t>(4002)};
    h.run(2);
    EXPECT_EQ(h.events, (std::vector<std::string>{"build 20250114 full", ok, "sleep 4500"}));
  }
  {
    Harness h;
    h.indices = 399;
    h.build_results = {Result<std::size_t>(4002), Result<std::size_t>(4002), Result<std::size_t>(4002)};
    h.run(4);
    EXPECT_EQ(h.events, (std::vector<std::string>{"build 20250114 full", ok, "sleep 600", "build 20250114 quick",
                                                  ok, "sleep 600"}));
  }
}

TEST(TdxRefreshTask, CurrentStateWithoutUsableUniverseBuildsAtOnce) {
  struct Case {
    const char* name;
    std::string source;
    bool universe;
    const char* first;
  } cases[] = {
      {"current state, no universe file", std::string(kTdxRefreshCurrentTag), false, "build 20250114 quick"},
      {"previous tag", std::string(kTdxRefreshPreviousTag), true, "build 20250114 quick"},
      {"unknown tag", "other", true, "build 20250114 full"},
      {"current state and universe", std::string(kTdxRefreshCurrentTag), true, "sleep 4500"},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(write_refresh_state(h.data, "20250114", h.clock));
    if (c.source != kTdxRefreshCurrentTag) {
      // Rewrite the state with another source.
      test::write_plain_file(h.data / "runtime" / "tdx_universe_refresh_state.json",
                             encode_refresh_state({"20250114", "u", c.source}));
    }
    if (c.universe) h.write_universe();
    h.build_results = {Result<std::size_t>(1)};
    h.run(1);
    ASSERT_FALSE(h.events.empty()) << c.name;
    EXPECT_EQ(h.events.front(), c.first) << c.name;
  }
}

}  // namespace
}  // namespace orv::tdx
