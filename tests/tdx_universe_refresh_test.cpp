// The securities universe refresh from end to end: the boot hook's daily task
// on a manual clock, three loopback TDX quote servers, the two exchanges' fund
// lists and the sidecar's fund history gate as loopback HTTP fakes, the real
// universe file, state file and refresh log, and the process catalog after the
// reload.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/background_logging_test_fixture.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/tdx_universe/market_boot_hooks.hpp"
#include "backend/tdx_universe/tdx_refresh_state.hpp"
#include "backend/tdx_universe/tdx_universe_run.hpp"
#include "platform/environment.hpp"
#include "platform/task_clock.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tdx_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;
using test::FakeTdxRequest;
using test::FakeTdxServer;
using test::FakeTdxStep;
using Record = std::array<std::uint8_t, 37>;
using Markets = std::map<std::uint16_t, std::vector<Record>>;

std::string code6(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}

// Wall seconds of a UTC date and time.
std::uint64_t utc_secs(std::chrono::year_month_day day, int hour, int minute) {
  using namespace std::chrono;
  const auto at = sys_days(day) + hours(hour) + minutes(minute);
  return static_cast<std::uint64_t>(duration_cast<seconds>(at.time_since_epoch()).count());
}

// What the quote servers list: enough stocks per market to validate (SZ 2,500,
// SH 2,000, BJ 250), 400 SZ indices and 700 SZ plus 900 SH funds; rows the
// universe drops (a subscription pseudo-fund, a 158 code, a bond repo); and
// one stock with a GBK name. `rename` changes one SH name, so that two lists
// differ in a single name only.
Markets quote_lists(const std::string& rename = "") {
  Markets m;
  auto add = [&](std::uint16_t market, const std::string& code, const std::string& name) {
    m[market].push_back(test::fake_security_record(code, name));
  };
  for (int i = 0; i < 2500; ++i) add(0, code6(1 + i), "A" + code6(1 + i));
  for (int i = 0; i < 400; ++i) add(0, code6(399000 + i), "I" + code6(399000 + i));
  for (int i = 0; i < 700; ++i) add(0, code6(159000 + i), "F" + code6(159000 + i));
  add(0, "159800", "\xc9\xea\xb9\xba\xbf\xee");  // 申购款
  add(0, "158001", "F158001");
  add(0, "131810", "R131810");
  add(1, "600000", "\xc6\xd6\xb7\xa2\xd2\xf8\xd0\xd0");  // 浦发银行
  for (int i = 1; i < 2000; ++i) add(1, code6(600000 + i), i == 1 && !rename.empty() ? rename : "A" + code6(600000 + i));
  for (int i = 0; i < 900; ++i) add(1, code6(510000 + i), "F" + code6(510000 + i));
  for (int i = 0; i < 250; ++i) add(2, code6(920000 + i), "A" + code6(920000 + i));
  return m;
}

// A quote server whose behaviour the test switches between passes.
class QuoteServer {
 public:
  QuoteServer() : server_([this](const FakeTdxRequest& r, int c) { return answer(r, c); }) {}
  void serve(Markets markets) {
    std::lock_guard lock(mu_);
    script_ = test::serve_markets({std::move(markets)});
  }
  // Closes every connection at its first request.
  void refuse() {
    std::lock_guard lock(mu_);
    script_ = [](const FakeTdxRequest&, int) { return std::vector<FakeTdxStep>{{FakeTdxStep::Kind::close, {}}}; };
  }
  std::size_t requests() const { return server_.requests().size(); }
  // The dates of the count requests so far.
  std::set<std::uint32_t> count_dates() const {
    std::set<std::uint32_t> out;
    for (const auto& r : server_.requests())
      if (r.command == 0x044E && r.body.size() >= 6)
        out.insert(r.body[2] | r.body[3] << 8 | r.body[4] << 16 | static_cast<std::uint32_t>(r.body[5]) << 24);
    return out;
  }
  tdx::TdxEndpoint endpoint() const { return {"127.0.0.1", server_.port()}; }

 private:
  std::vector<FakeTdxStep> answer(const FakeTdxRequest& r, int connection) {
    test::FakeTdxScript script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    return script(r, connection);
  }
  std::mutex mu_;
  test::FakeTdxScript script_;
  FakeTdxServer server_;  // last: stops before the script goes
};

// The query value of `name` in a request target, or "".
std::string query_value(const std::string& target, const std::string& name) {
  auto at = target.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return target.substr(at, target.find('&', at) - at);
}

// The SZSE list: 159000-159649 (the quote servers' 159650-159699 are not
// listed) and 159950 (listed, unknown to the quote servers), 400 per page.
FakeReply szse_page(const FakeRequest& r) {
  std::vector<std::string> codes;
  for (int i = 0; i < 650; ++i) codes.push_back(code6(159000 + i));
  codes.push_back("159950");
  const std::size_t page = std::stoul(query_value(r.target, "PAGENO"));
  json data = json::array();
  for (std::size_t i = (page - 1) * 400; i < codes.size() && i < page * 400; ++i)
    data.push_back({{"sys_key", "<a href='x'><u>" + codes[i] + "</u></a>"}, {"kzjcurl", "<u>SZ fund " + codes[i] + "</u>"}});
  json reply = json::array({{{"metadata", {{"recordcount", codes.size()}, {"pagecount", 2}}}, {"data", data}}});
  return FakeReply{200, "", {{"Content-Type", "application/json"}}, reply.dump()};
}

// The SSE list: 510000-510849 and 513999, 500 per page whatever the page size
// asked for, with the total on every page.
FakeReply sse_page(const FakeRequest& r) {
  std::vector<std::string> codes;
  for (int i = 0; i < 850; ++i) codes.push_back(code6(510000 + i));
  codes.push_back("513999");
  const std::size_t page = std::stoul(query_value(r.target, "pageHelp.pageNo"));
  json result = json::array();
  for (std::size_t i = (page - 1) * 500; i < codes.size() && i < page * 500; ++i)
    result.push_back({{"fundCode", codes[i]}, {"secNameFull", " SH fund " + codes[i] + " "}});
  json reply = {{"result", result}, {"pageHelp", {{"total", codes.size()}}}};
  return FakeReply{200, "", {{"Content-Type", "application/json"}}, reply.dump()};
}

// The sidecar's fund history answer: every fund but 510001 and 159001 has
// history; `busy` answers 503 instead.
class Sidecar {
 public:
  Sidecar()
      : server_([this](const FakeRequest& r) {
          if (busy.load()) return FakeReply{503, "", {}, "busy"};
          const json symbols = json::parse(r.body).at("symbols");
          json available = json::array();
          for (const auto& s : symbols)
            if (s != "510001" && s != "159001") available.push_back(s);
          return FakeReply{200, "", {}, json{{"s", "ok"}, {"checked", symbols.size()}, {"available", available}}.dump()};
        }) {}
  std::atomic<bool> busy{false};
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }

 private:
  test::FakeHttpServer server_;
};

// Runs handlers until `done` holds; false when the chain hangs (2 minutes).
bool run_until(asio::io_context& ioc, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ioc.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The refresh log's records with the writer's and the build time's members
// removed, once the shared writer has written everything handed to it.
std::vector<json> refresh_log(const fs::path& log_dir) {
  EXPECT_TRUE(testing::wait_for_log_writers());
  std::vector<json> out;
  std::ifstream in(log_dir / "tdx_universe_refresh.log");
  for (std::string line; std::getline(in, line);) {
    json record = json::parse(line);
    EXPECT_TRUE(record.contains("ts")) << line;
    for (const char* name : {"ts", "log_queue_wait_ms", "log_writer_epoch_ms"}) record.erase(name);
    out.push_back(std::move(record));
  }
  return out;
}

// Temporary files left in the folders the refresh writes.
std::vector<std::string> leftover_temporaries(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& dir : {data / "runtime", data / "runtime" / "market_data_cache"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// The service's folders and state, the fakes, and the settings that point the
// refresh at the fakes.
struct Chain {
  test::TempDir tmp;
  fs::path data = tmp.path() / "data", res = tmp.path() / "res", logs = tmp.path() / "logs";
  QuoteServer tdx[3];
  test::FakeHttpServer szse{szse_page};
  test::FakeHttpServer sse{sse_page};
  Sidecar sidecar;
  std::optional<env::ScopedOverride> settings;
  AppStateHandle state;

  // `with_shipped_copy` false: a fresh install with no universe file anywhere.
  explicit Chain(bool with_shipped_copy = true) {
    // The shipped universe copy that the first catalog load reads: 4,200
    // stocks and 20 funds of an older listing.
    json shipped = {{"rows", test::synthetic_universe_rows(1400, 20, 0, "old")}};
    if (with_shipped_copy) test::write_gz_file(test::market_cache_file(res, "market-universe.json.gz"), shipped.dump());
    std::string endpoints;
    for (const auto& s : tdx)
      endpoints += (endpoints.empty() ? "" : ",") + s.endpoint().host + ":" + std::to_string(s.endpoint().port);
    settings.emplace(env::Values{{"ORVANTA_TDX_ENDPOINTS", endpoints},
                                 {"ORVANTA_SZSE_REPORT_URL", szse.base_url()},
                                 {"ORVANTA_SZSE_SITE_URL", "http://szse.invalid"},
                                 {"ORVANTA_SSE_QUERY_URL", sse.base_url()},
                                 {"ORVANTA_SSE_SITE_URL", "http://sse.invalid"}});
    AppStateInputs inputs;
    inputs.runtime.resource_dir = res;
    inputs.runtime.app_data_dir = data;
    inputs.runtime.log_dir = logs;
    inputs.runtime.local_history_token = "history-token";
    inputs.runtime.python_fallback_port = sidecar.port();
    inputs.backend_client = *HttpClientHolder::create(fresh_client_builder);
    state = make_app_state(std::move(inputs));
    market::market_catalog_slot().clear();
  }
  ~Chain() { market::market_catalog_slot().clear(); }

  market::MarketDataFolders folders() const { return {data, res}; }
  fs::path universe_file() const { return test::market_cache_file(data, "market-universe.json.gz"); }
  fs::path state_file() const { return data / "runtime" / "tdx_universe_refresh_state.json"; }
};

std::string state_text(const std::string& day, const std::string& updated_at) {
  return "{\n  \"catalog_day\": \"" + day + "\",\n  \"updated_at\": \"" + updated_at +
         "\",\n  \"source\": \"tdx-7709-0x044d-exchange-etf-authority-v9\"\n}";
}

TEST(TdxUniverseRefresh, DailyTaskBuildsFromAgreeingServersAndRetriesAfterAFailure) {
  Chain chain;
  // 08:00 China time on 7 August 2026: the catalog day is still the 6th.
  ManualTaskClock clock(utc_secs(std::chrono::year{2026} / 8 / 7, 0, 0));
  // Servers 1 and 3 list the same securities; server 2 differs in one name.
  chain.tdx[0].serve(quote_lists());
  chain.tdx[1].serve(quote_lists("B600001"));
  chain.tdx[2].serve(quote_lists());

  auto hooks = market::market_boot_task_hooks(clock);
  asio::io_context ioc;
  asio::co_spawn(ioc, hooks.tdx_universe_refresh_task(chain.state), asio::detached);
  auto sleeping = [&] { return clock.sleepers() == 1; };

  // Pass 1 builds; pass 2 finds the day done and sleeps to 09:15.
  ASSERT_TRUE(run_until(ioc, sleeping));
  for (auto& s : chain.tdx) {
    EXPECT_GT(s.requests(), 0u);
    EXPECT_EQ(s.count_dates(), (std::set<std::uint32_t>{20260807}));  // today's China date
  }
  EXPECT_EQ(test::read_file_or_empty(chain.state_file()), state_text("20260806", "2026-08-07T00:00:00+00:00"));
  EXPECT_EQ(leftover_temporaries(chain.data), std::vector<std::string>{});

  // The universe file: fixed gzip header, the agreed rows with the exchange
  // lists' funds, without the funds that have no history.
  const std::string gz = test::read_file_or_empty(chain.universe_file());
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(test::read_file_or_empty(test::market_cache_file(chain.data, "market-universe-tdx.json.gz")), gz);
  auto doc = market::read_gz_json_file(chain.universe_file());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["data_version"], "tdx-20260806");
  EXPECT_EQ((*doc)["source"], "tdx-7709-0x044d");
  std::map<std::string, json> rows;
  for (const auto& row : (*doc)["rows"]) rows[row["symbol"]] = row;
  EXPECT_EQ(rows.size(), 4750u + 400u + 1500u);
  for (const char* gone : {"159800", "158001", "131810", "159650", "159699", "510850", "510899", "510001", "159001"})
    EXPECT_FALSE(rows.contains(gone)) << gone;
  EXPECT_EQ(rows["600000"]["name"], "浦发银行");
  EXPECT_EQ(rows["600000"]["list_date"], "20000101");  // from the shipped rows' metadata
  EXPECT_EQ(rows["600001"]["name"], "A600001");         // servers 1 and 3, not server 2
  EXPECT_EQ(rows["159950"]["name"], "SZ fund 159950");
  EXPECT_EQ(rows["513999"]["name"], "SH fund 513999");
  EXPECT_EQ(rows["SZ.399000"]["security_type"], "index");

  // The catalog serves the new universe.
  {
    auto catalog = market::current_market_catalog(chain.folders());
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ((*catalog)->stock_count(), 4750u);
    auto bank = market::classify_catalog_symbol(**catalog, "600000");
    ASSERT_TRUE(bank);
    EXPECT_EQ(bank->name, "浦发银行");
    auto added = market::classify_catalog_symbol(**catalog, "513999");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->kind, "fund");
    EXPECT_TRUE(market::classify_catalog_symbol(**catalog, "920249"));
    EXPECT_FALSE(market::classify_catalog_symbol(**catalog, "510001"));
  }

  // One fund history request for every fund (no state yet: a full audit).
  {
    auto asked = chain.sidecar.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("x-orvanta-local-history-token"), "history-token");
    EXPECT_EQ(json::parse(asked[0].body)["symbols"].size(), 1502u);
  }
  EXPECT_EQ(chain.szse.requests().size(), 2u);
  EXPECT_EQ(chain.sse.requests().size(), 2u);

  const std::vector<json> day_one{
      {{"event", "tdx_exchange_etf_catalogs_aligned"}, {"sz_listed", 651}, {"sz_removed", 50}, {"sz_added", 1},
       {"sh_listed", 851}, {"sh_removed", 50}, {"sh_added", 1}},
      {{"event", "tdx_etf_without_history_excluded"}, {"symbol", "510001"}},
      {{"event", "tdx_etf_without_history_excluded"}, {"symbol", "159001"}},
      {{"event", "tdx_etf_history_gate"}, {"excluded", 2}, {"full_audit", true}},
      {{"event", "tdx_universe_refresh_ok"}, {"catalog_day", "20260806"}, {"stock_rows", 4750}},
  };
  EXPECT_EQ(refresh_log(chain.logs), day_one);

  // Nothing happens before 09:15.
  clock.advance(std::chrono::seconds(4499));
  ioc.poll();
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(chain.sidecar.requests().size(), 1u);

  // At 09:15 the 7th is due. Server 1 now refuses, 2 and 3 agree on a listing
  // with one new stock; the sidecar is busy, so the run fails and retries in 600 s.
  Markets next = quote_lists();
  next[1].push_back(test::fake_security_record("605999", "NEW605999"));
  chain.tdx[0].refuse();
  chain.tdx[1].serve(next);
  chain.tdx[2].serve(next);
  chain.sidecar.busy = true;
  const auto installed = market::market_catalog_slot().peek().value();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(ioc, sleeping));
  EXPECT_EQ(test::read_file_or_empty(chain.state_file()), state_text("20260806", "2026-08-07T00:00:00+00:00"));
  EXPECT_EQ(test::read_file_or_empty(chain.universe_file()), gz);
  EXPECT_EQ(market::market_catalog_slot().peek().value(), installed);
  auto log = refresh_log(chain.logs);
  ASSERT_EQ(log.size(), day_one.size() + 2);
  EXPECT_EQ(log.back(), (json{{"event", "tdx_universe_refresh_failed"},
                              {"catalog_day", "20260807"},
                              {"error", "tdx_etf_history_batch_http: 503 Service Unavailable"},
                              {"retry_after_seconds", 600}}));

  // The retry comes after exactly 600 s and succeeds. The state names an
  // audited procedure now, so only funds the catalog lacks are asked about.
  chain.sidecar.busy = false;
  clock.advance(std::chrono::seconds(599));
  ioc.poll();
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(chain.sidecar.requests().size(), 2u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(ioc, sleeping));
  EXPECT_EQ(test::read_file_or_empty(chain.state_file()), state_text("20260807", "2026-08-07T01:25:00+00:00"));
  {
    auto asked = chain.sidecar.requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(json::parse(asked[1].body)["symbols"], json({"510001", "159001"}));
    EXPECT_EQ(json::parse(asked[2].body)["symbols"], json({"510001", "159001"}));
  }
  log = refresh_log(chain.logs);
  ASSERT_EQ(log.size(), day_one.size() + 2 + 5);
  EXPECT_EQ(log[log.size() - 2], (json{{"event", "tdx_etf_history_gate"}, {"excluded", 2}, {"full_audit", false}}));
  EXPECT_EQ(log.back(), (json{{"event", "tdx_universe_refresh_ok"}, {"catalog_day", "20260807"}, {"stock_rows", 4751}}));
  auto catalog = market::current_market_catalog(chain.folders());
  ASSERT_TRUE(catalog);
  auto fresh = market::classify_catalog_symbol(**catalog, "605999");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->name, "NEW605999");
  EXPECT_EQ(leftover_temporaries(chain.data), std::vector<std::string>{});
}

// A fresh data folder and no shipped universe: the first refresh writes the
// first universe file and the catalog is served from it.
TEST(TdxUniverseRefresh, FreshFolderWithoutAnyUniverseEndsWithAServedCatalog) {
  Chain chain(false);
  ManualTaskClock clock(utc_secs(std::chrono::year{2026} / 8 / 7, 0, 0));
  for (auto& s : chain.tdx) s.serve(quote_lists());
  ASSERT_FALSE(market::current_market_catalog(chain.folders()));

  auto hooks = market::market_boot_task_hooks(clock);
  asio::io_context ioc;
  asio::co_spawn(ioc, hooks.tdx_universe_refresh_task(chain.state), asio::detached);
  ASSERT_TRUE(run_until(ioc, [&] { return clock.sleepers() == 1; }));

  EXPECT_EQ(test::read_file_or_empty(chain.state_file()), state_text("20260806", "2026-08-07T00:00:00+00:00"));
  auto log = refresh_log(chain.logs);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (json{{"event", "tdx_universe_refresh_ok"}, {"catalog_day", "20260806"}, {"stock_rows", 4750}}));
  // No catalog knew any fund: every fund was asked about.
  auto asked = chain.sidecar.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::parse(asked[0].body)["symbols"].size(), 1502u);
  auto catalog = market::current_market_catalog(chain.folders());
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ((*catalog)->stock_count(), 4750u);
  auto bank = market::classify_catalog_symbol(**catalog, "600000");
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->name, "浦发银行");
  EXPECT_EQ(leftover_temporaries(chain.data), std::vector<std::string>{});
}

// The text of `path` once `ready(text)` holds, or what it holds after the
// product has had a minute.
std::string wait_for_text(const fs::path& path, const std::function<bool(const std::string&)>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string text;
  while (std::chrono::steady_clock::now() < give_up) {
    text = test::read_file_or_empty(path);
    if (ready(text)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

// The same first run through the product itself: `orvanta --headless` on a
// fresh data folder, the fake TDX servers and exchange lists, no shipped
// universe and the stand-in sidecar, which answers the fund history check and
// (canned by the test) the source capabilities. After the boot refresh the
// catalog resolves a stock's qualified symbol and /history serves it natively.
TEST(TdxUniverseRefresh, FreshInstallOfTheProductServesHistoryForACatalogStock) {
  Chain chain(false);
  for (auto& s : chain.tdx) s.serve(quote_lists());
  const fs::path data = chain.tmp.path() / "product";
  constexpr std::int64_t kTo = 1764547200;  // 2025-12-01, historical
  json bars = json::array();
  for (int i = 0; i < 10; ++i)
    bars.push_back({{"t", kTo - (9 - i) * 86400}, {"o", 10.0}, {"h", 10.5}, {"l", 9.5}, {"c", 10.0 + i}, {"v", 1000},
                    {"a", 10000.0}});
  const fs::path answers = chain.tmp.path() / "standin_answers.json";
  {
    std::ofstream(answers) << json{{"/history/shadow/source-capabilities",
                                    {{"s", "ok"}, {"detail", {{"native_history_bars", bars}}}}}}
                                  .dump();
  }
  std::string endpoints;
  for (const auto& s : chain.tdx)
    endpoints += (endpoints.empty() ? "" : ",") + s.endpoint().host + ":" + std::to_string(s.endpoint().port);
  const std::string closed_service = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", data.string())
      .set("HOME", data.string())
      .set("ORVANTA_LOG_DIR", std::nullopt)
      .set("ORVANTA_INPROC_PORT", std::to_string(test::free_loopback_port()))
      .set("ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(test::free_loopback_port()))
      .set("ORVANTA_STANDIN_ANSWERS", answers.string())
      .set("ORVANTA_TDX_ENDPOINTS", endpoints)
      .set("ORVANTA_SZSE_REPORT_URL", chain.szse.base_url())
      .set("ORVANTA_SZSE_SITE_URL", "http://szse.invalid")
      .set("ORVANTA_SSE_QUERY_URL", chain.sse.base_url())
      .set("ORVANTA_SSE_SITE_URL", "http://sse.invalid")
      // Nothing leaves the machine: the package and account services are a closed port.
      .set("ORV_DATA_SERVER_URL", closed_service)
      .set("ORVANTA_AUTH_SERVER_URL", closed_service)
      .set("ORV_USE_DATA_SERVER_PACKAGES", "0");
  test::ChildProcess product = test::ChildProcess::spawn(
      {(test::binary_dir() / "orvanta").string(), "--headless"}, chain.tmp.path() / "product.log");

  const std::string refresh = wait_for_text(data / "runtime" / "tdx_universe_refresh.log", [](const std::string& t) {
    return t.find("tdx_universe_refresh_") != std::string::npos;
  });
  auto log = refresh_log(data / "runtime");
  ASSERT_FALSE(log.empty()) << test::read_file_or_empty(chain.tmp.path() / "product.log");
  EXPECT_EQ(log.back(), (json{{"event", "tdx_universe_refresh_ok"}, {"catalog_day", log.back().value("catalog_day", "")},
                              {"stock_rows", 4750}}))
      << refresh << test::read_file_or_empty(chain.tmp.path() / "product.log");
  // The stand-in excluded no fund.
  EXPECT_EQ(log[log.size() - 2], (json{{"event", "tdx_etf_history_gate"}, {"excluded", 0}, {"full_audit", true}}));
  EXPECT_TRUE(fs::is_regular_file(data / "runtime" / "market_data_cache" / "market-universe.json.gz"));

  const json ports = json::parse(test::read_file_or_empty(data / "local_ports.json"));
  const std::string token = wait_for_text(data / "local_history_token", [](const std::string& t) {
    return !t.empty() && t.back() == '\n';
  });
  ASSERT_FALSE(token.empty());
  test::HttpTestClient client(static_cast<std::uint16_t>(ports.at("inproc").get<int>()));
  auto r = client.request("GET", "/history?symbol=equity:SH:600000&resolution=1D&countback=5&price_mode=unadjusted&to=" +
                                     std::to_string(kTo),
                          {{"x-orvanta-local-history-token", token.substr(0, token.size() - 1)}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NE(r.header("x-orvanta-history-engine"), nullptr) << r.body;
  EXPECT_EQ(*r.header("x-orvanta-history-engine"), "inproc-pytdx-native");
  const json body = json::parse(r.body);
  EXPECT_EQ(body["s"], "ok") << r.body;
  EXPECT_EQ(body["t"].size(), 10u);
  EXPECT_EQ(body["c"][9], 19.0);
  const std::string requests = wait_for_text(data / "runtime" / "history_request_events.log", [](const std::string& t) {
    return t.find("\"symbol\":\"600000\"") != std::string::npos;
  });
  EXPECT_NE(requests.find("\"symbol\":\"600000\""), std::string::npos) << requests;
  product.stop();
}

// build_tdx_universe alone: which servers are asked, and a run without agreement.
TEST(TdxUniverseRefresh, AgreementAsksNoFurtherServerAndAFailedAgreementTouchesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> renames;  // per server; "-" refuses
    std::vector<bool> asked;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases{
      {"first two agree", {"", "", ""}, {true, true, false}, ""},
      {"no two agree", {"-", "X1", "X2"}, {true, true, true},
       "tdx_universe_no_two_host_agreement: successful_variants=2 errors=127.0.0.1:"},
  };
  for (const auto& c : cases) {
    Chain chain;
    for (int i = 0; i < 3; ++i) {
      if (c.renames[i] == "-") chain.tdx[i].refuse();
      else chain.tdx[i].serve(quote_lists(c.renames[i]));
    }
    const tdx::TdxWallClock now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(utc_secs(std::chrono::year{2026} / 8 / 7, 2, 0)));
    };
    std::optional<Result<std::size_t>> out =
        test::run_task([&] { return tdx::build_tdx_universe("20260807", true, chain.state, now); });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chain.tdx[i].requests() > 0, c.asked[i]) << c.name << " server " << i;
    if (c.error.empty()) {
      ASSERT_TRUE(*out) << c.name << ": " << out->error().message;
      EXPECT_EQ(**out, 4750u);
      EXPECT_EQ(test::read_file_or_empty(chain.state_file()), state_text("20260807", "2026-08-07T02:00:00+00:00"));
      continue;
    }
    ASSERT_FALSE(*out) << c.name;
    EXPECT_TRUE(out->error().message.starts_with(c.error)) << out->error().message;
    EXPECT_NE(out->error().message.find(std::to_string(chain.tdx[0].endpoint().port) + "=tdx_"), std::string::npos)
        << out->error().message;
    EXPECT_FALSE(fs::exists(chain.universe_file())) << c.name;
    EXPECT_FALSE(fs::exists(chain.state_file())) << c.name;
    EXPECT_TRUE(chain.sidecar.requests().empty()) << c.name;
    EXPECT_TRUE(chain.szse.requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace orv
