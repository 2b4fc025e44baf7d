#include "backend/data/history_payload_text.hpp"

#include <cmath>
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

}  // namespace
}  // namespace orv::history
