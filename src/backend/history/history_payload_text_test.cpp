#include "backend/history/history_payload_text.hpp"

#include "backend/history/history_validation.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::history {
namespace {

using nlohmann::json;

std::string number_text(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

TEST(HistoryPayloadText, NumberForms) {
  struct Case {
    double v;
    const char* text;
  };
  for (auto [v, text] : std::vector<Case>{{1234, "1234.0"},
                                          {0, "0.0"},
                                          {-0.0, "-0.0"},
                                          {10.1235, "10.1235"},
                                          {-2.0001, "-2.0001"},
                                          {0.0001, "0.0001"},
                                          {0.1, "0.1"},
                                          {1e15, "1000000000000000.0"},
                                          {123.456789, "123.456789"},
                                          {1e-7, "1e-07"},
                                          {1e20, "1e+20"}})
    EXPECT_EQ(number_text(v), text);
  // Every form reads back to the same double.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> any(-1e6, 1e6);
  for (int i = 0; i < 20000; ++i) {
    double v = any(rng);
    if (i % 2) v = std::round(v * 10000) / 10000;
    EXPECT_EQ(std::strtod(number_text(v).c_str(), nullptr), v) << number_text(v);
  }
}

TEST(HistoryPayloadText, BarsTextEqualsTheWrittenPayload) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> price(0.01, 3000);
  std::vector<HistoryBar> bars;
  for (int i = 0; i < 500; ++i) {
    HistoryBar b;
    b.t = 1700000000 + i * 60;
    b.open = price(rng);
    b.high = price(rng);
    b.low = i % 7 ? std::optional(price(rng)) : std::nullopt;
    b.close = i % 11 ? price(rng) : NAN;
    b.volume = price(rng) * 1000;
    if (i % 3) b.amount = price(rng) * 1e5;
    if (i % 5) b.turnover = price(rng) / 1000;
    bars.push_back(b);
  }
  json written = udf_history_payload_writer(bars, 1699999000);
  std::string text = udf_history_payload_text(bars, 1699999000);
  EXPECT_EQ(text, json_text(written));
  EXPECT_EQ(text, written.dump());  // the generic serialiser agrees on these values
  EXPECT_EQ(json::parse(text), written);

  json no_turnover = written;
  no_turnover.erase("turnover");
  EXPECT_EQ(udf_history_payload_text(bars, 1699999000, false), json_text(no_turnover));
  EXPECT_EQ(udf_history_payload_text({}, 1700000000), R"({"nextTime":1700000000,"s":"no_data"})");
  EXPECT_EQ(udf_history_payload_text({}, std::nullopt), R"({"s":"no_data"})");
}

TEST(HistoryPayloadText, GenericValues) {
  json v = {{"s", "error"}, {"errmsg", "bad \"x\"\n"}, {"n", nullptr}, {"b", true}, {"u", 18446744073709551615u},
            {"arr", {1, -2, 2.5}}};
  EXPECT_EQ(json_text(v), v.dump());
}

TEST(HistoryPayloadText, BarsReportEqualsTheReadBackPayload) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> price(0.5, 80);
  HistoryQuery q;
  q.resolution = "5";
  q.from = 1700000000;
  q.to = 1700030000;
  q.countback = 50;
  struct Case {
    const char* name;
    std::vector<HistoryBar> bars;
    std::optional<int64_t> next_time;
  };
  std::vector<HistoryBar> clean, messy;
  for (int i = 0; i < 120; ++i) {
    HistoryBar b;
    b.t = 1699990000 + i * 300;
    b.open = price(rng), b.close = price(rng);
    b.high = std::max(*b.open, *b.close) + 0.01;
    b.low = std::min(*b.open, *b.close) - 0.01;
    b.volume = i * 100.5;
    b.amount = price(rng) * 1e4;
    clean.push_back(b);
    if (i % 9 == 0) b.t -= 600;  // out of order and duplicates
    if (i % 13 == 0) b.low.reset();
    if (i % 17 == 0) b.volume = -5;
    if (i % 19 == 0) b.high = *b.low - 1;
    messy.push_back(b);
  }
  // Values the writer cannot represent are written as null and read back absent.
  std::vector<HistoryBar> unwritable(clean.begin(), clean.begin() + 10);
  unwritable[1].open = std::numeric_limits<double>::infinity();
  unwritable[2].volume = std::nan("");
  unwritable[3].amount = 1e305;
  unwritable[4].close = -0.0;
  std::vector<Case> cases = {{"clean", clean, std::nullopt},
                             {"messy", messy, 1699990000},
                             {"none", {}, 1699990000},
                             {"unwritable", unwritable, std::nullopt}};
  const auto same_bars = [](const std::vector<HistoryBar>& a, const std::vector<HistoryBar>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].t != b[i].t || a[i].open != b[i].open || a[i].high != b[i].high || a[i].low != b[i].low ||
          a[i].close != b[i].close || a[i].volume != b[i].volume || a[i].amount != b[i].amount ||
          a[i].turnover != b[i].turnover)
        return false;
    return true;
  };
  for (const auto& c : cases) {
    nlohmann::json payload = udf_history_payload_writer(c.bars, c.next_time);
    std::string text;
    auto fast = udf_history_bars_report(c.bars, c.next_time, q, 1781000000, &text);
    auto slow = udf_history_payload_reader(payload, q, 1781000000);
    EXPECT_EQ(write_payload_report(fast), write_payload_report(slow)) << c.name;
    EXPECT_EQ(text, json_text(payload)) << c.name;
    // Candidates carry the bars as read back from their payload.
    EXPECT_TRUE(same_bars(fast.bars, slow.bars)) << c.name;
    // The measures are the same report without its signature.
    auto measures = udf_history_bars_measures(c.bars, c.next_time, q, 1781000000);
    EXPECT_TRUE(measures.signature.empty()) << c.name;
    measures.signature = slow.signature;
    EXPECT_EQ(write_payload_report(measures), write_payload_report(slow)) << c.name;
    EXPECT_TRUE(same_bars(measures.bars, slow.bars)) << c.name;
  }
}

}  // namespace
}  // namespace orv::history
