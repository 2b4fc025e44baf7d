/*
 * Checks the runtime information routes through a real server, plus some of the diagnostics
 * functions behind them. The reply documents are compared with literal copies, so a changed
 * member, text or order shows up here. Tests of the runtime snapshot first write files into the
 * temporary data folder and then read what the reply made of them. Tests of the client log post
 * records and read the log files back through their writers, checking the reply status, which
 * files got a record and that no secret survives in them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/diagnostics/diagnostics_test_fixture.hpp"
#include "backend/diagnostics/runtime_snapshot.hpp"
#include "backend/diagnostics/server_time.hpp"
#include "support/allocation_hooks.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace orv {
namespace {

using Json = nlohmann::json;
using diagnostics::testing::DiagnosticsRouteTest;
using diagnostics::testing::kRunToken;

// Whitespace around the number and one leading plus are accepted. Zero, signs such as "-1" and
// "++1", fractions and exponents are not. The upper edge is that of a 64-bit value:
// 18446744073709551615 is read, and one more is refused instead of wrapping to 0.
TEST(ServerTimeParse, Table) {
  struct Case {
    const char* body;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {" 1700000000\n", 1700000000}, {"+1700000000", 1700000000}, {"0", std::nullopt},
      {"", std::nullopt},            {"-1", std::nullopt},        {"1.5", std::nullopt},
      {"1e9", std::nullopt},         {"abc", std::nullopt},       {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},          {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::parse_server_time(c.body), c.want) << c.body;
}

class RuntimeInfoRoutes : public DiagnosticsRouteTest {};

TEST_F(RuntimeInfoRoutes, TimeUsesTheServerOrFallsBack) {
  struct Case {
    int status;
    std::string body;
    bool from_server;
  };
  // A reading counts only with status 200 and a valid body: 404 and 503 carry a good number here
  // and still lead to the local clock.
  const Case cases[] = {{200, " 1234567890\n", true}, {200, "0", false},  {200, "", false},
                        {200, "-1", false},           {200, "1.5", false}, {200, "18446744073709551616", false},
                        {404, "1234567890", false},   {503, "1234567890", false}, {204, "", false},
                        // A reading padded past the cap is not taken.
                        {200, " 1234567890" + std::string(kSmallReplyCap, ' '), false}};
  for (const auto& c : cases) {
    test::FakeHttpServer endpoint([&](const test::FakeRequest& r) {
      // The service has to ask for an uncached reading, or a cache on the way could answer with an
      // old time.
      EXPECT_EQ(r.header("Cache-Control"), "no-cache");
      return test::FakeReply{c.status, "", {}, c.body};
    });
    // Declared after the endpoint and so destroyed first: the variable is restored before the
    // server it names goes away. The setting is read on each request, so every case reaches its
    // own endpoint.
    test::ScopedEnv env;
    env.set("ORVANTA_TIME_ENDPOINT", endpoint.base_url() + "/time");
    const auto reply = get("/time");
    ASSERT_EQ(reply.status, 200);
    ASSERT_NE(reply.header("X-Orvanta-Time-Source"), nullptr);
    EXPECT_EQ(*reply.header("X-Orvanta-Time-Source"), c.from_server ? "server" : "local-fallback") << c.body.size();
    EXPECT_EQ(*reply.header("Cache-Control"), "no-store");
    if (c.from_server) {
      // The digits come back without the space and newline that the endpoint sent around them.
      EXPECT_EQ(reply.body, "1234567890");
    } else {
      // The local clock is past 1,700,000,000, well above the 1234567890 of the refused replies,
      // so this also shows that their number was not used.
      EXPECT_GT(std::stoull(reply.body), 1'700'000'000ull);
    }
  }
}

TEST_F(RuntimeInfoRoutes, ConfigGolden) {
  const auto reply = get("/config");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  const Json config = Json::parse(reply.body);
  // Looks at the raw text, because parsing would hide how members are ordered and whether Chinese
  // names are sent as they are or as escapes.
  EXPECT_TRUE(reply.body.starts_with(R"({"exchanges":[{"desc":"上海证券交易所","name":"沪市","value":"SH"},)")) << reply.body.substr(0, 80);
  // nlohmann::json iterates object members in sorted order, so this comparison is about which keys
  // exist and not about their order in the text.
  std::vector<std::string> keys;
  for (auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exchanges", "supported_resolutions", "supports_group_request",
                                            "supports_marks", "supports_screening", "supports_search",
                                            "supports_signal_batches", "supports_time", "supports_timescale_marks",
                                            "supports_wave_batches", "symbols_types"}));
  EXPECT_EQ(config["supported_resolutions"], Json({"1", "5", "15", "30", "60", "1D", "1W", "1M"}));
  EXPECT_EQ(config["symbols_types"].size(), 11u);
  EXPECT_EQ(config["exchanges"].size(), 55u);
  EXPECT_EQ(config["symbols_types"][0], Json({{"name", "全部"}, {"value", ""}}));
  EXPECT_EQ(config["exchanges"][54], Json({{"desc", "欧易永续"}, {"name", "欧易永续"}, {"value", "OKXSWAP"}}));
  // Searched in the whole text, so the name may not appear at any depth.
  EXPECT_EQ(reply.body.find("popular_index_symbols"), std::string::npos);
  EXPECT_EQ(config["supports_search"], true);
  EXPECT_EQ(config["supports_time"], true);
  EXPECT_EQ(config["supports_marks"], false);
  // A second request has to return the same bytes.
  EXPECT_EQ(get("/config").body, reply.body);
}

// The search dialog's filters, every entry in order.
TEST_F(RuntimeInfoRoutes, ConfigListsEveryExchangeAndSymbolType) {
  const Json config = Json::parse(get("/config").body);
  struct Exchange {
    const char *value, *name, *desc;
  } exchanges[] = {
      {"SH", "沪市", "上海证券交易所"},
      {"SZ", "深市", "深圳证券交易所"},
      {"BJ", "北证", "北京证券交易所"},
      {"ZZ", "中证", "中证指数"},
      {"GZ", "国证", "国证指数"},
      {"OV_STOCK_SH_MAIN", "沪市主板", "上海证券交易所主板股票"},
      {"OV_STOCK_STAR", "科创板", "上海证券交易所科创板股票"},
      {"OV_STOCK_SZ_MAIN", "深市主板", "深圳证券交易所主板股票"},
      {"OV_STOCK_CHINEXT", "创业板", "深圳证券交易所创业板股票"},
      {"OV_STOCK_BJ", "北交所", "北京证券交易所股票"},
      {"OV_INDEX_COMPOSITE", "综合", "综合指数"},
      {"OV_INDEX_BROAD", "宽基", "宽基与规模指数"},
      {"OV_INDEX_INDUSTRY", "行业", "行业指数"},
      {"OV_INDEX_THEME", "主题", "主题指数"},
      {"OV_INDEX_STRATEGY", "策略", "策略指数"},
      {"OV_INDEX_STYLE", "风格", "风格指数"},
      {"OV_INDEX_BOND", "债券", "债券指数"},
      {"OV_INDEX_OTHER", "其他", "其他指数"},
      {"OV_ETF_STOCK", "股票", "股票型 ETF"},
      {"OV_ETF_BOND", "债券", "债券型 ETF"},
      {"OV_ETF_CROSS_BORDER", "跨境", "跨境 ETF"},
      {"OV_ETF_COMMODITY", "商品", "商品型 ETF"},
      {"OV_ETF_CURRENCY", "货币", "货币型 ETF"},
      {"OV_ETF_MULTI_ASSET", "多资产", "多资产 ETF"},
      {"OV_ETF_OTHER", "其他", "其他 ETF"},
      {"TDX_BOARD_T2_ALL", "TDX行业", "通达信行业全部层级"},
      {"TDX_BOARD_T2_L1", "TDX行业一级", "通达信行业一级"},
      {"TDX_BOARD_T2_L2", "TDX行业二级", "通达信行业二级"},
      {"TDX_BOARD_T2_L3", "TDX行业三级", "通达信行业三级"},
      {"TDX_BOARD_T3", "地域板块", "通达信地域板块"},
      {"TDX_BOARD_T4", "概念板块", "通达信概念板块"},
      {"TDX_BOARD_T5", "风格/特色", "通达信风格与特色板块"},
      {"TDX_BOARD_T12_ALL", "研究行业", "通达信研究/细分行业全部层级"},
      {"TDX_BOARD_T12_L1", "研究行业一级", "通达信研究/细分行业一级"},
      {"TDX_BOARD_T12_L2", "研究行业二级", "通达信研究/细分行业二级"},
      {"TDX_BOARD_T12_L3", "研究行业三级", "通达信研究/细分行业三级"},
      {"CCFX", "中金所", "中国金融期货交易所"},
      {"XSGE", "上期所", "上海期货交易所"},
      {"XDCE", "大商所", "大连商品交易所"},
      {"XZCE", "郑商所", "郑州商品交易所"},
      {"XINE", "能源中心", "上海国际能源交易中心"},
      {"XGFE", "广期所", "广州期货交易所"},
      {"OV_US_ALL", "全部品种", "美股目录"},
      {"OV_US_STOCK", "全部美股", "美股股票目录"},
      {"NASDAQ", "NASDAQ", "纳斯达克"},
      {"NYSE", "NYSE", "纽约证券交易所"},
      {"ARCA", "ARCA", "纽约证券交易所 Arca"},
      {"AMEX", "AMEX", "NYSE American"},
      {"BATS", "BATS", "Cboe BZX"},
      {"OTC", "OTC", "Over-the-counter"},
      {"XBINANCE", "币安现货", "币安现货"},
      {"BINANCEUM", "币安U本位", "币安U本位"},
      {"BINANCECM", "币安币本位", "币安币本位"},
      {"XOKX", "欧易现货", "欧易现货"},
      {"OKXSWAP", "欧易永续", "欧易永续"},
  };
  // Has to stop the test on a mismatch: indexing a const array past its end is undefined in
  // nlohmann::json, and the loop below runs over the expected list.
  ASSERT_EQ(config["exchanges"].size(), std::size(exchanges));
  for (std::size_t i = 0; i < std::size(exchanges); ++i) {
    const auto& e = exchanges[i];
    // Compares whole objects, so an extra member in an entry fails as well as a wrong text.
    EXPECT_EQ(config["exchanges"][i], Json({{"desc", e.desc}, {"name", e.name}, {"value", e.value}})) << i;
  }
  struct Type {
    const char *value, *name;
  } types[] = {
      {"", "全部"},
      {"stock", "股票"},
      {"index", "指数"},
      {"fund", "ETF"},
      {"sector", "板块"},
      {"futures", "期货"},
      {"us_stock", "美股"},
      {"option", "期权"},
      {"forex", "外汇"},
      {"metals", "贵金属"},
      {"crypto", "数字货币"},
  };
  ASSERT_EQ(config["symbols_types"].size(), std::size(types));
  for (std::size_t i = 0; i < std::size(types); ++i)
    EXPECT_EQ(config["symbols_types"][i], Json({{"name", types[i].name}, {"value", types[i].value}})) << i;
}

TEST_F(RuntimeInfoRoutes, VersionAndUserData) {
  test::ScopedEnv env;
  // The reply is expected to say "official" all the same: this variable does not change the
  // reported channel.
  env.set("ORVANTA_UPDATE_CHANNEL", "beta");
  const Json version = Json::parse(get("/app/version").body);
  EXPECT_EQ(version["update_channel"], "official");
  EXPECT_EQ(version["entry_url"], "http://127.0.0.1:" + std::to_string(state_->runtime.inproc_port) + "/");
  EXPECT_EQ(version["python_sidecar_port"], sidecar_port_);
  EXPECT_EQ(version["app_version"], "0.1.67");

  const Json policy = Json::parse(get("/app/user-data").body);
  const std::string root = data_.path().string();
  EXPECT_EQ(policy["root"], root);
  // The fixture keeps its logs outside the data folder, so this entry cannot be derived from the
  // root as the others are.
  EXPECT_EQ(policy["directories"]["logs"], logs_.path().string());
  for (const char* k : {"layouts", "watchlists", "indicators", "notes"})
    EXPECT_EQ(policy["directories"][k], root + "/user_state") << k;
  // The items, their order, the folders and the flags, whole.
  EXPECT_EQ(policy["protected_items"],
            Json({"account_state.json", "install_id.json", "user_state/chart_layout.json",
                  "user_state/custom_indicators.json", "user_state/watchlist.json", "user_state/workspace_layouts.json",
                  "user_state/notes.json", "user_workspace/default/watch_pools.json", "backtest",
                  "runtime/market_snapshot_cache", "runtime/f10_cache", "runtime/user_history_cache"}));
  EXPECT_EQ(policy["directories"],
            Json({{"settings", root + "/settings"}, {"layouts", root + "/user_state"},
                  {"watchlists", root + "/user_state"}, {"indicators", root + "/user_state"},
                  {"notes", root + "/user_state"}, {"workspace", root + "/user_workspace"},
                  {"backtest", root + "/backtest"}, {"cache", root + "/runtime"}, {"downloads", root + "/downloads"},
                  {"logs", logs_.path().string()}, {"diagnostics", root + "/diagnostics"},
                  {"backups", root + "/backups"}}));
  EXPECT_EQ(policy["policy"], Json({{"app_update_replaces_bundle_only", true},
                                    {"preserve_user_data", true},
                                    {"backup_small_files_before_update", true},
                                    {"large_cache_validate_in_place", true}}));
  EXPECT_EQ(policy["s"], "ok");
  // Exactly root, directories, protected_items, policy and s; a new member has to be added to this
  // test on purpose.
  EXPECT_EQ(policy.size(), 5u);
}

// Fills every input of the snapshot with a telling value, then checks the limit and order of the
// path list and how odd files and settings are reported.
TEST_F(RuntimeInfoRoutes, RuntimeSnapshotListsTwentyOfTwentyFive) {
  {
    // Multiples of 5 get 7 hits and the others get i, so i = 24 becomes "/p424" with 24 hits and i
    // = 7 becomes "/p27" with 7. The block ends the lock before the request, since the handler
    // reads the same map.
    auto paths = state_->proxy_paths.lock();
    for (int i = 0; i < 25; ++i) (**paths)["/p" + std::to_string(i % 5) + std::to_string(i)] = i % 5 == 0 ? 7 : i;
  }
  // Both an embedded and a virtual-environment Python are present. The embedded one must be
  // selected, and the other still be listed.
  std::filesystem::create_directories(data_.path() / "front" / "python-runtime" / "bin");
  std::filesystem::create_directories(data_.path() / "front" / ".venv" / "bin");
  std::ofstream(data_.path() / "front" / "python-runtime" / "bin" / "python") << "";
  std::ofstream(data_.path() / "front" / ".venv" / "bin" / "python3") << "";
  // Valid JSON of the wrong type: the file is reported as existing, while the members expected
  // from an object read as null.
  std::ofstream(data_.path() / "build-provenance.json") << R"(["not", "an", "object"])";
  std::filesystem::create_directories(data_.path() / "runtime");
  std::ofstream(data_.path() / "runtime" / "environment_snapshot.json") << R"([1,2])";
  test::ScopedEnv env;
  // An id of blanks counts as unset, so the reply falls back to the process id and the start time
  // joined by a dash.
  env.set("ORVANTA_APP_INSTANCE_ID", "   ");

  const auto reply = get("/app/runtime");
  ASSERT_EQ(reply.status, 200);
  const Json s = Json::parse(reply.body);
  ASSERT_EQ(s["proxy_paths"].size(), 20u);
  // Counts 24, 23, 22, 21, 19, ... with the five 7s in path order among them.
  EXPECT_EQ(s["proxy_paths"][0], Json({{"hits", 24}, {"path", "/p424"}}));
  EXPECT_EQ(s["proxy_paths"][1]["hits"], 23);
  std::vector<uint64_t> hits;
  for (auto& e : s["proxy_paths"]) hits.push_back(e["hits"]);
  // Ascending when read backwards means descending in the reply; equal neighbours are allowed.
  EXPECT_TRUE(std::is_sorted(hits.rbegin(), hits.rend()));
  // Equal counts in ascending byte order of their paths.
  EXPECT_EQ(s["proxy_paths"][14], Json({{"hits", 7}, {"path", "/p00"}}));
  EXPECT_EQ(s["proxy_paths"][19], Json({{"hits", 7}, {"path", "/p27"}}));
  EXPECT_EQ(s["python_fallback"]["health_ok"], false);
  EXPECT_EQ(s["environment_snapshot"], Json({1, 2}));
  EXPECT_EQ(s["python_runtime"]["selected_kind"], "app_embedded");
  EXPECT_FALSE(s["python_runtime"]["app_venv_python"].is_null());
  const Json& id = s["package_identity"];
  EXPECT_EQ(id["build_provenance_exists"], true);
  EXPECT_TRUE(id["git_head"].is_null());
  EXPECT_TRUE(id["dirty"].is_null());
  // The server runs inside the test process, so its process id is the test's own.
  EXPECT_EQ(id["app_instance_id"], std::to_string(::getpid()) + "-" + std::to_string(state_->started_at));
  EXPECT_EQ(id["current_exe_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(s["log_pipeline"]["mode"], "bounded_background_batch");
  EXPECT_EQ(s["python_bridges"]["bridges"].size(), 7u);
}

// Digests against known vectors, one file longer than a read chunk; the
// reply's digests are those of the running executable and of index.html.
TEST_F(RuntimeInfoRoutes, RuntimeSnapshotDigestsAndProvenanceMembers) {
  const std::filesystem::path dir = data_.path() / "front";
  std::filesystem::create_directories(dir);
  std::string long_text;
  // A repeating run of the values 0 to 250, so the file holds zero bytes and bytes above 127,
  // which a reader in text terms could mishandle.
  for (int i = 0; i < 20000; ++i) long_text.push_back(static_cast<char>((i * 7) % 251));
  struct Vector {
    std::string bytes;
    const char* sha256;
  } vectors[] = {{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                 {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                 {long_text, "0cd121c2457ff7ed3802865f6f1446d9064ac9bb7b35af743fd46a8f633a9569"}};
  for (const auto& v : vectors) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // digest is taken.
    std::ofstream(dir / "index.html", std::ios::binary | std::ios::trunc) << v.bytes;
    EXPECT_EQ(diagnostics::file_sha256(dir / "index.html"), v.sha256) << v.bytes.size();
    // The file changes between requests at the same path, so the digest in the reply has to follow
    // the current content.
    EXPECT_EQ(Json::parse(get("/app/runtime").body)["package_identity"]["index_html_sha256"], v.sha256);
  }
  // A missing file gives no digest, which keeps it apart from an empty file, whose digest is the
  // first vector.
  EXPECT_EQ(diagnostics::file_sha256(dir / "missing.html"), std::nullopt);
  const Json id = Json::parse(get("/app/runtime").body)["package_identity"];
  // On Linux this link leads to the running executable, here the test binary that contains the
  // server.
  const auto exe_digest = diagnostics::file_sha256(std::filesystem::read_symlink("/proc/self/exe"));
  ASSERT_TRUE(exe_digest);
  EXPECT_EQ(id["current_exe_sha256"], *exe_digest);

  // Only members of their own type are taken from the provenance object.
  struct Provenance {
    // In the first row "true" is text and not a boolean, so dirty becomes null while the texts are
    // taken. In the second, 7 is no text, and index_html is a text where an object with sha256 is
    // expected. In the third only dirty is given, and false has to stay false rather than turn
    // into null.
    const char* text;
    Json git_head, dirty, resources, index_html;
  } provenances[] = {
      {R"({"git_head":"abc","dirty":"true","resources_sha256":"r","index_html":{"sha256":"i"}})", "abc", nullptr, "r",
       "i"},
      {R"({"git_head":7,"dirty":true,"resources_sha256":null,"index_html":"i"})", nullptr, true, nullptr, nullptr},
      {R"({"dirty":false})", nullptr, false, nullptr, nullptr},
  };
  for (const auto& p : provenances) {
    // Rewritten before each request, so the provenance has to be read anew every time and not kept
    // from the first row.
    std::ofstream(data_.path() / "build-provenance.json", std::ios::trunc) << p.text;
    const Json got = Json::parse(get("/app/runtime").body)["package_identity"];
    EXPECT_EQ(got["git_head"], p.git_head) << p.text;
    EXPECT_EQ(got["dirty"], p.dirty) << p.text;
    EXPECT_EQ(got["resources_sha256"], p.resources) << p.text;
    EXPECT_EQ(got["provenance_index_html_sha256"], p.index_html) << p.text;
  }

  // Durations are kept in microseconds and reported as fractional milliseconds.
  LogWriterStats stats;
  stats.max_queue_wait_us = 1500;
  stats.last_sink_us = 2;
  stats.max_sink_us = 1'000'000;
  const Json batch = diagnostics::background_batch_stats(stats);
  // 1500 microseconds are 1.5 ms and 2 are 0.002 ms, so whole-number division would lose both.
  EXPECT_EQ(batch["max_queue_wait_ms"], 1.5);
  EXPECT_EQ(batch["last_sink_ms"], 0.002);
  EXPECT_EQ(batch["max_sink_ms"], 1000.0);
}

// The bridge inventory is a fixed document that diagnostics readers compare
// across builds: every text and route, in order.
TEST(PythonBridgeInventory, FixedDocument) {
  const Json want = Json::parse(R"J({"bridges":[
{"engine":"python-strategy-bridge/python-wave-bridge","group":"strategy","migration":"keep_as_controlled_bridge_or_replace_with_DSL_later","reason":"strategy and wave engines depend on existing Python modules","routes":["/signals/batches","/signals/batches/sync","/signals/batches/:batch_id","/waves/batches","/waves/batches/:batch_id"]},
{"engine":"inproc-ma750-direct/python-indicator-bridge/python-intraday-sidecar","group":"indicators_and_intraday","migration":"keep_reducing_indicator_bridge_after_remaining_data_contracts_are_stable","reason":"ma750 15/30/60 uses Inproc direct path; intraday runs in lightweight pytdx_sidecar; relative strength, replay, and unsupported periods still depend on Python bridge","routes":["/relative_strength","/ma750_resonance","/intraday/timeline"]},
{"engine":"python-metric-sidecar/python-export-file-bridge","group":"backtest_metrics_and_exports","migration":"JSON_backtest_store_is_Inproc; keep_exports_bridged","reason":"volume ratios fetch PYTDX history in lightweight pytdx_sidecar; XLSX/ZIP rely on Python export stack","routes":["/backtest/volume_ratio","/backtest/weekly_volume_ratio","/backtest/export_xlsx","/backtest/export_zip"]},
{"engine":"inproc-iwencai-guard/python-external-api-bridge/python-news-sidecar-proxy","group":"external_or_server_backed","migration":"move_to_server_or_explicit_Inproc_client_later","reason":"iwencai invalid/no-key requests are handled in Inproc; valid external query still uses legacy bridge until API constants are made explicit; news is proxied through lightweight sidecar","routes":["/api/iwencai/query","/news/market","/news/symbol"]},
{"engine":"python-pytdx-sidecar","group":"pytdx_details","migration":"defer_to_pytdx_sidecar_boundary","reason":"order-book, fundamentals, and F10 use lightweight pytdx_sidecar instead of legacy serve","routes":["/symbol_order_book","/watchlist/quotes","/symbol_fundamentals","/symbol_pine_metadata","/f10_categories","/f10_content","/stock_actions","/stock_adjustment"]},
{"engine":"python-pytdx-sidecar-diagnostic","group":"history_diagnostics","migration":"keep_until_history_sidecar_contract_is_final","reason":"read-only PYTDX sidecar capability probe used by history migration guards","routes":["/history/shadow/source-capabilities"]},
{"engine":"python-snapshot-control-sidecar/python-snapshot-sidecar","group":"market_runtime","migration":"defer_snapshot_until_market_snapshot_runtime_is_redesigned","reason":"snapshot controls run inside lightweight pytdx_sidecar; member-heat and panorama are now served by Inproc","routes":["/market/snapshot/start","/market/snapshot/stop","/market/snapshot/status"]}],
"summary":{"inproc_primary":true,"mode":"mixed","python_retained_for":["pytdx_runtime_data","strategy_subprocesses","external_services","complex_file_exports"]}})J");
  // Compared as JSON values: line breaks in the literal and the order of object members do not
  // count, but the order of bridges and routes does, since those are arrays.
  EXPECT_EQ(diagnostics::python_bridge_inventory(), want);
}

// The shell records its environment in <data>/runtime also when the logs are
// kept elsewhere, as here: the reply reads the record from there.
TEST_F(RuntimeInfoRoutes, RuntimeSnapshotReadsTheEnvironmentRecordOfTheRuntimeFolder) {
  // A precondition: in a shared folder the second write below would replace the first, and the
  // test would no longer tell the two places apart.
  ASSERT_NE(logs_.path(), data_.path() / "runtime");
  std::filesystem::create_directories(data_.path() / "runtime");
  std::ofstream(data_.path() / "runtime" / "environment_snapshot.json") << R"({"from":"runtime folder"})";
  std::ofstream(logs_.path() / "environment_snapshot.json") << R"({"from":"log folder"})";
  const auto reply = get("/app/runtime");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body)["environment_snapshot"], Json({{"from", "runtime folder"}}));
}

// The environment snapshot file is copied into the reply, which is written
// once per level: a file nested past the cap reads as null, one at it as its value.
TEST_F(RuntimeInfoRoutes, RuntimeSnapshotFilesNestedPastTheCapReadAsNull) {
  std::filesystem::create_directories(data_.path() / "runtime");
  // Each entry pairs a nesting depth with whether it is past the cap.
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    const std::string text = test::object_nesting(depth, "deep");
    std::ofstream(data_.path() / "runtime" / "environment_snapshot.json", std::ios::trunc) << text;
    const auto reply = get("/app/runtime");
    // An unusable file costs only its own member; the rest of the reply is still sent with 200.
    ASSERT_EQ(reply.status, 200);
    const Json s = Json::parse(reply.body);
    // Json() is null, the value expected for a file nested too deeply.
    EXPECT_EQ(s["environment_snapshot"], refused ? Json() : Json::parse(text));
  }
}

// Posts one record per row and compares how many records each log file holds at the end.
TEST_F(RuntimeInfoRoutes, ClientLogFilesPerCase) {
  struct Case {
    Json body;
    bool events, errors, kline, ui;
  };
  // Every record reaches the events file. A record without a level, even an empty object or an
  // array, counts as an error, while "Warn " does not. The kline file takes sources that begin
  // with "diag.", dot included, so "diag" alone stays out. Of these sources only the stalled-frame
  // one also goes to the UI file.
  const Case cases[] = {
      {Json::object(), true, true, false, false},
      {Json::array(), true, true, false, false},
      {{{"level", "ERROR"}, {"source", "x"}}, true, true, false, false},
      {{{"level", "Warn "}, {"source", "x"}}, true, false, false, false},
      {{{"level", "info"}, {"source", "diag."}}, true, false, true, false},
      {{{"level", "info"}, {"source", "diag"}}, true, false, false, false},
      {{{"level", "info"}, {"source", "diag.freeze.raf_stalled"}}, true, false, true, true},
      {{{"source", "diag.freeze.raf_stalled"}}, true, true, true, true},
  };
  // The rows add up to 8 events, 4 errors, 3 kline records and 2 UI records.
  size_t events = 0, errors = 0, kline = 0, ui = 0;
  for (const auto& c : cases) {
    const auto reply = post_json("/client_log", c.body.dump());
    ASSERT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(Json::parse(reply.body), Json({{"delivery", "background_observation_queue"}, {"s", "ok"}}));
    events += c.events;
    errors += c.errors;
    kline += c.kline;
    ui += c.ui;
  }
  EXPECT_EQ(log_records(shared_runtime_log_writer(), "client_events.log").size(), events);
  EXPECT_EQ(log_records(shared_runtime_log_writer(), "client_errors.log").size(), errors);
  EXPECT_EQ(log_records(shared_runtime_log_writer(), "kline_diagnostics.log").size(), kline);
  // The UI records go through a different writer from the three files above.
  EXPECT_EQ(log_records(host_sample_log_writer(), "macos_ui_signals.log").size(), ui);
  // Each accepted post is counted once, however many files it was written to.
  EXPECT_EQ(state_->client_log_hits.load(), std::size(cases));
  EXPECT_TRUE(log_records(crash_trace_log_writer(), "macos_crash_trace.log").empty());
}

// Records are walked for secrets and written as log lines, both once per
// level: a body nested past the cap is refused as not JSON, one at the cap is
// logged as before.
TEST_F(RuntimeInfoRoutes, ClientLogBodiesNestedPastTheCapAreNotJson) {
  std::size_t logged = 0;
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // One level less, because the object around details is itself a level: the whole body then has
    // the depth under test.
    const std::string details = test::nested_arrays(depth - 1);
    const std::string body = R"({"level":"info","source":"x","details":)" + details + "}";
    const auto reply = post_json("/client_log", body);
    if (refused) {
      EXPECT_EQ(reply.status, 400);
      // A body that is too deep gets the same kind of answer as malformed JSON, with the nesting
      // error as its reason.
      EXPECT_EQ(reply.body, "Failed to parse the request body as JSON: " + json_nesting_error(body));
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    const auto events = log_records(shared_runtime_log_writer(), "client_events.log");
    // The expected count grows only with accepted bodies, so a refused one that was logged anyway
    // would show here.
    ASSERT_EQ(events.size(), ++logged);
    EXPECT_EQ(events.back()["details"], Json::parse(details));
  }
  // The server must still answer after the deepest body.
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(RuntimeInfoRoutes, ClientLogRecordsAreNormalisedAndCarryNoToken) {
  // Mixes good and bad values: a negative loss count, a capitalised visibility, a negative reply
  // age, a token inside the url and a member that no record has.
  const Json body = {{"level", "info"},
                     {"source", "page.visibility"},
                     {"url", std::string("http://127.0.0.1:9001/?ov_local_auth=") + kRunToken},
                     {"seq", 7},
                     {"clientLogLoss", {{"throttled", 2}, {"failed", -1}}},
                     {"sessionId", "sess_a-b"},
                     {"visibilityState", "Visible"},
                     {"details", {{"sample", {{"rafFps", 60}, {"hidden", false}, {"probeReplyAgeMs", -3}}}}},
                     {"extra", "dropped"}};
  ASSERT_EQ(post_json("/client_log", body.dump()).status, 200);
  const auto events = log_records(shared_runtime_log_writer(), "client_events.log");
  ASSERT_EQ(events.size(), 1u);
  const Json& r = events[0];
  // seq is stored under the name clientLogSeq.
  EXPECT_EQ(r["clientLogSeq"], 7);
  // The negative count becomes null like the three that were not sent, so a reader finds the same
  // five members in any case.
  EXPECT_EQ(r["clientLogLoss"], Json({{"throttled", 2}, {"duplicates", nullptr}, {"failed", nullptr},
                                      {"suppressedTimeouts", nullptr}, {"suppressedCancellations", nullptr}}));
  // Only the token's value is replaced; the rest of the address stays readable.
  EXPECT_EQ(r["url"], "http://127.0.0.1:9001/?ov_local_auth=[redacted]");
  EXPECT_EQ(r["sessionId"], "sess_a-b");
  EXPECT_EQ(r["backend"], "inproc");
  EXPECT_EQ(r["replayMode"], false);
  EXPECT_FALSE(r.contains("extra"));
  const auto ui = log_records(host_sample_log_writer(), "macos_ui_signals.log");
  // The same post also leaves one record in the UI file, with fields of its own: rafFps becomes
  // raf_fps there, and values that do not fit become null.
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_TRUE(ui[0]["sessionId"].is_null());
  EXPECT_TRUE(ui[0]["visibility"].is_null());
  EXPECT_EQ(ui[0]["raf_fps"], 60);
  EXPECT_EQ(ui[0]["hidden"], false);
  EXPECT_TRUE(ui[0]["iframe_reply_age_ms"].is_null());
  EXPECT_EQ(ui[0]["host_pid"], ::getpid());
  // Searches the whole files, so a token left in any member would be found, not only in those
  // compared above.
  for (const char* file : {"client_events.log", "macos_ui_signals.log"}) {
    const std::string all = test::read_file_or_empty(logs_.path() / file);
    EXPECT_EQ(all.find(kRunToken), std::string::npos) << file;
  }
}

TEST_F(RuntimeInfoRoutes, CrashTraces) {
  // Builds a trace envelope that is valid apart from its role, so the result depends on the events
  // or session passed in. The role "other" is not refused but stored as null.
  auto trace = [](Json events, std::string session = "s-1") {
    return Json{{"source", "macos.crash_trace"}, {"session", session}, {"role", "other"}, {"lost", 3},
                {"events", std::move(events)}};
  };
  // Valid as an event although two members do not fit: the 13-character interval and the
  // 41-character stage are dealt with one by one and do not cost the event.
  Json good_event = {{"event", "chart.render"}, {"timestamp", 1700000000000}, {"seq", 1},
                     {"symbol", "SH:600000"},  {"interval", "1234567890123"}, {"stage", std::string(41, 'a')},
                     {"count", 4}};
  Json many = Json::array();
  for (int i = 0; i < 17; ++i) many.push_back(good_event);
  // One fault per row: 17 events, an event name that is not known, a fractional timestamp, a
  // session of 37 characters and an empty event list. Each refuses the whole trace.
  const Json bad[] = {
      trace(many),
      trace({{{"event", "nope.x"}, {"timestamp", 1}, {"seq", 1}}}),
      trace({{{"event", "page.x"}, {"timestamp", 1.5}, {"seq", 1}}}),
      trace({good_event}, std::string(37, 'a')),
      trace(Json::array()),
  };
  for (const auto& b : bad) {
    const auto reply = post_json("/client_log", b.dump());
    EXPECT_EQ(reply.status, 400) << b.dump().substr(0, 120);
    EXPECT_EQ(Json::parse(reply.body), Json({{"s", "dropped"}}));
  }
  // A refused trace leaves nothing behind, neither in its own file nor as an ordinary client
  // event.
  EXPECT_TRUE(log_records(crash_trace_log_writer(), "macos_crash_trace.log").empty());
  EXPECT_TRUE(log_records(shared_runtime_log_writer(), "client_events.log").empty());

  const auto ok = post_json("/client_log", trace({good_event, {{"event", "page.hide"}, {"timestamp", 5}, {"seq", 2}}}).dump());
  // An accepted trace answers 202, where an ordinary record answers 200.
  EXPECT_EQ(ok.status, 202);
  const auto records = log_records(crash_trace_log_writer(), "macos_crash_trace.log");
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_TRUE(r["role"].is_null());
  EXPECT_EQ(r["lost"], 3);
  // Taken from the second event, although the first one has the far larger timestamp.
  EXPECT_EQ(r["eventEpochMs"], 5);
  EXPECT_EQ(r["events"][0]["symbol"], "SH:600000");
  // The two misfits differ: an interval that does not fit stays as null, while the stage is left
  // out.
  EXPECT_TRUE(r["events"][0]["interval"].is_null());
  EXPECT_FALSE(r["events"][0].contains("stage"));
  EXPECT_EQ(r["events"][0]["count"], 4);
  // Crash traces are not counted among the client log hits, not even the accepted one.
  EXPECT_EQ(state_->client_log_hits.load(), 0u);
}

// Member names of the page's details are redacted as text, like its strings:
// one secret family per row, each posted as a name and as the message.
TEST_F(RuntimeInfoRoutes, ClientLogSecretsInMemberNamesAreRedacted) {
  const struct {
    std::string name, secret;
  } cases[] = {
      {"password=hunter2", "hunter2"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.secretpart", "eyJhbGciOiJIUzI1NiJ9.secretpart"},
      {"sk-ABCDEFGHIJKLMNOPQRSTUV", "ABCDEFGHIJKLMNOPQRSTUV"},
      {"https://oapi.dingtalk.com/robot/send?access_token=abc123", "abc123"},
      {"https://bucket.example/a.log?X-Amz-Signature=5f3c9e0d1b", "5f3c9e0d1b"},
      {"/home/alice/trace.txt", "alice"},
      {std::string("ov_local_auth=") + kRunToken, kRunToken},
      {R"({"cookie":"sid=0badc0ffee"})", "0badc0ffee"},
  };
  for (const auto& c : cases) {
    // The same text is posted as the message and as a member name at two depths, so nested names
    // are covered too.
    const Json body = {{"level", "info"}, {"message", c.name}, {"details", {{c.name, 1}, {"plain", {{c.name, 2}}}}}};
    ASSERT_EQ(post_json("/client_log", body.dump()).status, 200) << c.name;
  }
  const auto events = log_records(shared_runtime_log_writer(), "client_events.log");
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The message is redacted by the same rules as the names, so its stored text is also the name
    // to look for in details. That spares the test a literal for each redacted form.
    const std::string shown = events[i]["message"].get<std::string>();
    EXPECT_EQ(shown.find(cases[i].secret), std::string::npos) << shown;
    const Json& details = events[i]["details"];
    ASSERT_TRUE(details.contains(shown)) << details.dump();
    EXPECT_TRUE(details["plain"].contains(shown)) << details.dump();
  }
  // Names that become equal keep one member, the last by original name; the
  // object is ordered by the names as written.
  const Json twins = {{"details", {{"Bearer aaaaaaaa", 1}, {"Bearer bbbbbbbb", 2}, {"C", 3}}}};
  ASSERT_EQ(post_json("/client_log", twins.dump()).status, 200);
  const auto after = log_records(shared_runtime_log_writer(), "client_events.log");
  // Both Bearer names turn into "Bearer [redacted]"; the one ending in b sorts later, so its 2
  // replaces the 1. Comparing the dumped text shows the order of the members as well.
  EXPECT_EQ(after.back()["details"].dump(), R"({"Bearer [redacted]":2,"C":3})");
  const std::string all = test::read_file_or_empty(logs_.path() / "client_events.log");
  // Covers the whole file, so a secret may not survive in a member that the checks above did not
  // read.
  for (const auto& c : cases) EXPECT_EQ(all.find(c.secret), std::string::npos) << c.secret;
}

// The route reads at most 2 MiB: a larger body is refused before it is read,
// one of exactly that size is read, and its dropped members cost it nothing.
// Reading and redacting a record holds a few copies of it, not dozens.
TEST_F(RuntimeInfoRoutes, ClientLogBodiesAreBoundedInSizeAndHeap) {
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  // Gives a body of exactly size bytes: the 2 taken off are the closing quote and brace. The
  // filling sits in "extra", which is not kept in the record, so the record stays small however
  // long the body is.
  auto padded = [](std::size_t size) {
    const std::string head = R"({"level":"info","extra":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  EXPECT_EQ(post_json("/client_log", padded(kLimit + 1)).status, 413);
  EXPECT_EQ(post_json("/client_log", padded(kLimit)).status, 200);
  // Only the body of exactly the limit left a record; the one a byte longer left none.
  EXPECT_EQ(log_records(shared_runtime_log_writer(), "client_events.log").size(), 1u);
  EXPECT_EQ(get("/health").status, 200);

  using Heap = test::AllocationHooks;
  // The size checks above have run by now; only the heap measurement is skipped in a build without
  // the hooks.
  if (!Heap::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  // About 524,000 one-letter strings, each 4 bytes of text but a JSON value of its own when
  // parsed, which makes this costly for its size. Stopping 64 bytes short leaves room for the 27
  // bytes around it, so the body stays below the limit.
  std::string details = "[";
  while (details.size() < kLimit - 64) details += "\"x\",";
  // Turns the last comma into the closing bracket.
  details.back() = ']';
  const std::string body = R"({"level":"info","details":)" + details + "}";
  // Tracking starts after the body is built, so the test's own text is not part of the measured
  // growth.
  Heap::track_heap();
  const auto reply = post_json("/client_log", body);
  const std::int64_t peak = Heap::stop_tracking_heap();
  EXPECT_EQ(reply.status, 503);  // the record is too large for its writer
  // With a body of about 2 MiB this allows a peak of about 60 MiB, counted for the whole process,
  // client included.
  EXPECT_LT(peak, 30 * static_cast<std::int64_t>(body.size()));
}

TEST_F(RuntimeInfoRoutes, ClientLogFullQueueAnswers503) {
  // A record the writer refuses (262,144 bytes of JSON or more) stands for a
  // full queue: both are refusals of the same offer.
  const Json body = {{"message", std::string(300'000, 'm')}};
  const auto reply = post_json("/client_log", body.dump());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(Json::parse(reply.body)["s"], "dropped");
  const auto crash = post_json("/client_log", R"({"source":"macos.crash_trace"})");
  // A trace without events is refused as invalid with 400, unlike a valid record that cannot be
  // queued, which gets 503.
  EXPECT_EQ(crash.status, 400);
  // Cut-off JSON is the sender's fault and answers 400, before any record exists that could be
  // offered to a writer.
  EXPECT_EQ(post_json("/client_log", "{", {}).status, 400);
  test::HttpTestClient client(server_.port());
  // The body "{}" is acceptable on its own, as an earlier test shows, so the content type alone
  // causes the 415.
  EXPECT_EQ(client.request("POST", "/client_log", {{"Content-Type", "text/plain"}}, "{}").status, 415);
}

}  // namespace
}  // namespace orv
