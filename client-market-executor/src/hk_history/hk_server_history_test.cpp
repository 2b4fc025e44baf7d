#include "hk_history/hk_server_history.hpp"

#include <gtest/gtest.h>

#include "hk_history/hk_archive_payload.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_test_payload.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::hk_context;
using testing::hk_payload;
using testing::hk_rows;
using testing::hk_time;

struct Served {
  std::string code;
  json answer;
};

Served serve(const FuturesReadContext& context, const std::string& payload_text,
             std::optional<std::string> owner = std::nullopt) {
  auto doc = JsonDocument::parse(payload_text);
  if (!doc) return {"parse"};
  auto answer = serve_hk_server_history(context, doc->root(), owner);
  if (!answer) return {answer.error().code};
  return {"", json::parse(write_hk_chart_answer(*answer))};
}

// A "15" chart window ending at the 2024-05-03 close.
FuturesReadContext chart(std::string resolution, std::uint64_t countback = 40) {
  return hk_context(std::move(resolution), hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 16, 30), countback);
}

TEST(HkServerHistory, NativeResolutionAnswersThePayloadRowsUnchanged) {
  auto context = chart("15");
  auto source = *validate_hk_history_context(context);
  json payload = hk_payload(source, hk_rows("15", "2024-04-25", "2024-05-03"));
  auto served = serve(context, payload.dump());
  ASSERT_EQ(served.code, "");
  const json& a = served.answer;
  ASSERT_EQ(a["bars"].size(), payload["t"].size());
  EXPECT_FALSE(a.contains("daily_basis"));
  for (std::size_t i = 0; i < a["bars"].size(); ++i) {
    const json& bar = a["bars"][i];
    EXPECT_EQ(bar["time"], payload["t"][i].get<std::int64_t>() * 1000);
    EXPECT_EQ(bar["open"].get<double>(), payload["o"][i].get<double>());
    EXPECT_TRUE(bar["open"].is_number_float());
    EXPECT_EQ(bar["volume"], payload["v"][i]);
    EXPECT_EQ(bar["orvanta_bar_end"], payload["ov_hk_futures"]["bar_end"][i]);
    EXPECT_EQ(bar["tradingDate"], payload["ov_hk_futures"]["trading_day"][i]);
  }
  EXPECT_EQ(a["meta"]["ovHkFutures"], payload["ov_hk_futures"]);
  EXPECT_EQ(a["meta"]["ovRequestContext"]["target"]["resolution"], "15");
  EXPECT_EQ(a["meta"]["noData"], false);
  EXPECT_FALSE(a["meta"].contains("ovHkLiveSource"));
}

TEST(HkServerHistory, BuiltResolutionHashesBarsAndIgnoresTheNumberFormOfPrices) {
  auto context = chart("30", 20);
  auto source = *validate_hk_history_context(context);
  EXPECT_EQ(source.target.resolution, "15");
  json payload = hk_payload(source, hk_rows("15", "2024-04-20", "2024-05-03"));
  auto served = serve(context, payload.dump());
  ASSERT_EQ(served.code, "");
  const json& ov = served.answer["meta"]["ovHkFutures"];
  EXPECT_EQ(ov["history_base_content_hash"], payload["ov_hk_futures"]["history_content_hash"]);
  std::string derived = ov["history_content_hash"];
  EXPECT_EQ(derived.rfind("hk-derived-content-v1:", 0), 0u);
  EXPECT_EQ(derived.size(), 22u + 64u);
  const json& bars = served.answer["bars"];
  ASSERT_GE(bars.size(), 20u);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    EXPECT_GT(bars[i]["time"], bars[i - 1]["time"]);
    EXPECT_FALSE(bars[i].contains("orvanta_hk_coverage_gap")) << i;
  }
  // The same payload with every price written with a zero fraction.
  json floats = payload;
  for (const char* k : {"o", "h", "l", "c"}) {
    for (auto& v : floats[k]) v = v.get<double>();
  }
  std::string float_text = floats.dump();
  ASSERT_NE(float_text.find("25000.0"), std::string::npos);
  auto again = serve(context, float_text);
  ASSERT_EQ(again.code, "");
  EXPECT_EQ(again.answer["meta"]["ovHkFutures"]["history_content_hash"], derived);
  // A different countback gives another hash.
  auto other_context = chart("30", 21);
  auto other_source = *validate_hk_history_context(other_context);
  auto other = serve(other_context, hk_payload(other_source, hk_rows("15", "2024-04-20", "2024-05-03")).dump());
  ASSERT_EQ(other.code, "");
  EXPECT_NE(other.answer["meta"]["ovHkFutures"]["history_content_hash"], derived);
}

TEST(HkServerHistory, WeekChartKeepsTheDailyRowsOfTheLastWeek) {
  auto context = hk_context("1W", hk_time("2024-04-08", 0, 0), hk_time("2024-05-04", 0, 0), 2);
  auto source = *validate_hk_history_context(context);
  EXPECT_EQ(source.target.resolution, "1D");
  auto served = serve(context, hk_payload(source, hk_rows("1D", "2024-01-01", "2024-05-10")).dump());
  ASSERT_EQ(served.code, "");
  ASSERT_TRUE(served.answer.contains("daily_basis"));
  for (const auto& row : served.answer["daily_basis"]) {
    EXPECT_GE(row["tradingDate"].get<std::string>(), "2024-04-29");
  }
  EXPECT_EQ(served.answer["bars"].back()["time"], day_number(*parse_date_text("2024-04-29")) * 86400000);
}

TEST(HkServerHistory, ExhaustedSourceServesAShortWindow) {
  auto context = chart("30", 200);
  auto source = *validate_hk_history_context(context);
  json payload = hk_payload(source, hk_rows("15", "2024-05-03", "2024-05-03"), true);
  auto served = serve(context, payload.dump());
  ASSERT_EQ(served.code, "");
  EXPECT_LT(served.answer["bars"].size(), 200u);
  // The leading bar before the source start is kept when the source is exhausted.
  EXPECT_EQ(served.answer["bars"][0]["orvanta_bar_start"], payload["ov_hk_futures"]["bar_start"][0]);
  payload["ov_hk_futures"]["source_exhausted"] = false;
  EXPECT_EQ(serve(context, payload.dump()).code, "hk_history_coverage_invalid");
}

TEST(HkServerHistory, ArchivePayloadIsAcceptedAtNativeAndBuiltResolutions) {
  for (std::string resolution : {"15", "30"}) {
    SCOPED_TRACE(resolution);
    auto context = chart(resolution, 20);
    auto source = *validate_hk_history_context(context);
    auto rows = hk_rows("15", "2024-04-20", "2024-05-06");
    json objects = json::array({json::array(), json::array()});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      objects[i < rows.size() / 2 ? 0 : 1].push_back({{"t", r.t}, {"o", r.open}, {"h", r.high}, {"l", r.low},
                                                      {"c", r.close}, {"v", r.volume}, {"bar_start", r.start},
                                                      {"bar_end", r.end}, {"trading_day", r.day}, {"open_interest", r.oi}});
    }
    std::string rules = embedded_hk_rule_identity().rules_sha256;
    json plan = {{"revision", std::string(64, 'a')}, {"observed_ms", 1714700000000}, {"calendar_sha256", rules},
                 {"schema", "hk-history-cdn-plan-v1"}, {"symbol", testing::kHsi},
                 {"resolution", source.target.resolution}, {"from", source.from}, {"to", source.to},
                 {"countback", source.countback}, {"rules_sha256", rules}, {"objects", json::array()}};
    for (const auto& o : objects) plan["objects"].push_back({{"rows", o.size()}, {"first", o.front()["t"]}, {"last", o.back()["t"]}});
    auto plan_doc = *JsonDocument::parse(plan.dump());
    auto objects_doc = *JsonDocument::parse(objects.dump());
    std::vector<std::vector<HkArchiveRow>> fetched;
    for (JsonRef o : objects_doc.root().elements()) {
      fetched.emplace_back();
      for (JsonRef r : o.elements()) fetched.back().push_back(read_hk_archive_row(r));
    }
    auto built = build_hk_archive_payload(context, plan_doc.root(), std::move(fetched));
    ASSERT_TRUE(built) << built.error().code;
    std::string text = write_hk_archive_payload(*built);
    json payload = json::parse(text);
    // Same key and hash as the independent generator computes.
    json check = payload;
    testing::hk_rehash(check);
    EXPECT_EQ(check["ov_hk_futures"]["history_key"], payload["ov_hk_futures"]["history_key"]);
    EXPECT_EQ(check["ov_hk_futures"]["history_content_hash"], payload["ov_hk_futures"]["history_content_hash"]);
    EXPECT_EQ(payload["ov_hk_futures"]["source_attempt_started_at_ns"], "1714700000000000000");
    auto served = serve(context, text);
    EXPECT_EQ(served.code, "");
  }
}

TEST(HkServerHistory, RequestViewReadsThePayloadInPlace) {
  auto context = chart("15");
  auto source = *validate_hk_history_context(context);
  json payload = hk_payload(source, hk_rows("15", "2024-04-25", "2024-05-03"));
  json request = {{"operation", "hk_server_history"}, {"context", json::parse(write_json(write_futures_read_context(context)))},
                  {"payload", payload}, {"source_owner", nullptr}};
  auto doc = *JsonDocument::parse(request.dump());
  auto view = read_hk_server_history_request_view(doc.root());
  ASSERT_TRUE(view) << view.error().detail;
  EXPECT_FALSE(view->source_owner);
  EXPECT_TRUE(view->payload.is_object());
  auto answer = serve_hk_server_history(view->context, view->payload, view->source_owner);
  ASSERT_TRUE(answer);
  // The positional form with the owner left off.
  json positional = json::array({"hk_server_history", request["context"], payload});
  auto pdoc = *JsonDocument::parse(positional.dump());
  EXPECT_TRUE(read_hk_server_history_request_view(pdoc.root(), 1));
  json bad = request;
  bad["source_owner"] = 5;
  auto bdoc = *JsonDocument::parse(bad.dump());
  EXPECT_FALSE(read_hk_server_history_request_view(bdoc.root()));
}

}  // namespace
}  // namespace cme
