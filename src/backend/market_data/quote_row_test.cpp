/*
 * Runs short JSON texts through the row decoders, the join and the JSON writer, then compares
 * members of the written object with expected values. `quote_of` does the decoding and joining,
 * and `json_of` writes the quote and parses it back, so most checks see what a reader of the JSON
 * would see. Two tests call `parse_float_literal` directly, one of them under a locale with a
 * comma as decimal separator. The table tests list a row per rule, with none standing for an
 * unreadable number or a null member.
 */
#include "backend/market_data/quote_row.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include <nlohmann/json.hpp>

#include "backend/market_data/market_data_cache.hpp"
#include "json_reader.hpp"
#include "support/comma_locale.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

// Parses one row text and keeps the document alive for the decoders.
struct Parsed {
  // A null text is parsed as the JSON value `null`, so `doc` is filled in either case and `absent`
  // alone tells a missing row from a given one. The parse result is dereferenced unchecked, so the
  // text of a case has to be valid JSON.
  explicit Parsed(const char* text) : doc(*parse_json_document(text ? text : "null")), absent(text == nullptr) {}
  std::shared_ptr<const cme::JsonDocument> doc;
  bool absent;
};

// Builds the quote for the fixed code 600000. A null `u` or `f` reaches the join as a null
// pointer, which is a different input from a row that was given but is not an object.
SnapshotQuote quote_of(const char* r, const char* u = nullptr, const char* f = nullptr) {
  Parsed pr(r), pu(u), pf(f);
  QuoteRow row = decode_quote_row(pr.doc->root());
  UniverseQuoteRow urow = decode_universe_row(pu.doc->root());
  FundamentalsRow frow = decode_fundamentals_row(pf.doc->root());
  return parse_quote_row("600000", row, pu.absent ? nullptr : &urow, pf.absent ? nullptr : &frow);
}

// Goes through the written text on purpose: a number that is infinite in the struct shows up here
// as null.
nlohmann::json json_of(const SnapshotQuote& q) { return nlohmann::json::parse(snapshot_quote_json(q)); }

TEST(QuoteRowTest, WritesAllMembersInByteOrder) {
  SnapshotQuote q = quote_of(R"({"price":10.5,"prev_close":10.0})");
  std::string text = snapshot_quote_json(q);
  // `ordered_json` keeps the members in the order of the text. Plain `nlohmann::json` sorts them
  // by name and would hide a wrong order.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(ordered.size(), 35u);
  // Starts empty, so the first name passes the strict comparison.
  std::string previous;
  for (auto& [name, value] : ordered.items()) {
    EXPECT_LT(previous, name);
    previous = name;
  }
  auto j = json_of(q);
  // Without a universe or fundamentals row there is no name to take, so the code itself is the
  // name.
  EXPECT_EQ(j["name"], "600000");
  EXPECT_EQ(j["id"], "600000");
  EXPECT_EQ(j["symbol"], "600000");
  for (const char* empty : {"exchange", "board", "status", "list_date", "industry"}) EXPECT_EQ(j[empty], "") << empty;
  EXPECT_EQ(j["is_st"], false);
  // 10.5 - 10.0 = 0.5, and 0.5 / 10.0 * 100 = 5 percent.
  EXPECT_DOUBLE_EQ(j["change_amount"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["change_pct"].get<double>(), 5.0);
  // These have nothing to be read or computed from: the row has no volume and there are no
  // fundamentals.
  for (const char* null_member : {"turnover", "float_market_value", "volume_ratio", "volume", "pe"})
    EXPECT_TRUE(j[null_member].is_null()) << null_member;
}

TEST(QuoteRowTest, NumberReading) {
  struct Case {
    const char* text;
    // None means the text is unreadable, which differs from a readable infinity. In the range
    // cases digits and exponent count together: 0.1e310 is 1e309, above the largest double of
    // about 1.8e308, while 1000e-330 is 1e-327, below the smallest one.
    std::optional<double> value;
  } cases[] = {{"10.5", 10.5}, {"-1e3", -1000}, {"+2", 2},   {".5", 0.5},        {"5.", 5},
               {" 10.5", {}},  {"10.5 ", {}},   {"", {}},    {"--", {}},         {"1e", {}},
               {"0x10", {}},   {"1,5", {}},     {"INF", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
               // Past the range of a double: infinite above it, zero below it.
               {"1e999", HUGE_VAL}, {"-1000e306", -HUGE_VAL}, {"0.1e310", HUGE_VAL}, {"1e-999", 0.0},
               {"-0.01e-322", -0.0}, {"1000e-330", 0.0}};
  for (const auto& c : cases) {
    auto v = parse_float_literal(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v && c.value) {
      // -0.0 and 0.0 compare equal, so the case with a negative underflow checks the size of the
      // result and not its sign.
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  // NaN is unequal even to itself, so it cannot go in the table above.
  auto nan = parse_float_literal("nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// The desktop program runs in the user's locale: numbers read the same
// under one whose decimal separator is a comma.
TEST(QuoteRowTest, NumbersReadTheSameUnderACommaDecimalLocale) {
  test::TempDir dir;
  if (std::string why = test::provide_comma_locale(dir.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NE(std::setlocale(LC_ALL, test::kCommaLocale), nullptr);
  // The locale belongs to the whole process. The destructor also runs when a later ASSERT leaves
  // the test early, so the tests that follow get the "C" locale back.
  struct Restore {
    ~Restore() { std::setlocale(LC_ALL, "C"); }
  } restore;
  // Makes sure the comma is really in force; otherwise the checks below would pass without proving
  // anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"10.5", 10.5}, {"-2.25e1", -22.5}, {".5", 0.5}, {"1,5", {}}, {"1e999", HUGE_VAL}};
  for (const auto& c : cases) EXPECT_EQ(parse_float_literal(c.text), c.value) << c.text;
  // Covers both directions: string members go through the literal reader, and a comma written as
  // decimal separator would break the parse in `json_of`.
  auto j = json_of(quote_of(R"({"price":"10.5","prev_close":"10.0","high":"10.8","low":"9.9"})"));
  EXPECT_DOUBLE_EQ(j["price"].get<double>(), 10.5);
  EXPECT_DOUBLE_EQ(j["change_amount"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["change_pct"].get<double>(), 5.0);
  // (10.8 - 9.9) / 10.0 * 100 = 9, with a tolerance because neither price is exact in binary.
  EXPECT_NEAR(j["amplitude"].get<double>(), 9.0, 1e-9);
}

// Volume 1234 gives 1234 * 100 = 123400 shares; over 1000000 float shares that is a turnover of
// 12.34 percent, and over a previous volume of 246800 a ratio of 0.5. A price of 11 against a
// five-day-ago close of 10 gives 10 percent and beats the row's own 3. With a close of 0 the
// result is null, not 3.
TEST(QuoteRowTest, DerivedMembersAndFallbacks) {
  struct Case {
    // The fallback between names goes by presence: a null `float_shares` still hides
    // `float_share`, and a snapshot value of "inf" still hides the fundamentals' 2 and is written
    // as null.
    const char *r, *u, *f;
    const char* member;
    std::optional<double> expected;  // none: null
  } cases[] = {
      {R"({"price":"10.5","prev_close":10})", nullptr, nullptr, "price", 10.5},
      {R"({"price":" 10.5","prev_close":10})", nullptr, nullptr, "price", {}},
      {R"({"price":" 10.5","prev_close":10})", nullptr, nullptr, "change_pct", {}},
      {R"({"price":8,"prev_close":0,"high":9,"low":7,"open":8})", nullptr, nullptr, "change_amount", 8},
      {R"({"price":8,"prev_close":0,"high":9,"low":7,"open":8})", nullptr, nullptr, "change_pct", {}},
      {R"({"price":8,"prev_close":0,"high":9,"low":7,"open":8})", nullptr, nullptr, "amplitude", {}},
      {R"({"price":8,"prev_close":0,"high":9,"low":7,"open":8})", nullptr, nullptr, "open_change_pct", {}},
      {R"({"volume":1234})", nullptr, nullptr, "volume_shares", 123400},
      {R"({"volume":1234})", nullptr, R"({"float_shares":1000000})", "turnover", 12.34},
      {R"({"volume":1234})", nullptr, R"({"prev_trade_volume":246800})", "volume_ratio", 0.5},
      {R"({"volume":1234})", nullptr, R"({"prev_trade_volume":0})", "volume_ratio", {}},
      {R"({"price":2})", nullptr, R"({"float_share":1000})", "float_market_value", 2000},
      {R"({"price":2})", nullptr, R"({"float_shares":null,"float_share":1000})", "float_market_value", {}},
      {R"({"price":2})", nullptr, R"({"total_share":50})", "total_market_value", 100},
      {R"({"price":11,"five_day_change_pct":3})", nullptr, R"({"five_day_ago_close":10})", "five_day_change_pct", 10},
      {R"({"price":11,"five_day_change_pct":3})", nullptr, R"({"five_day_ago_close":0})", "five_day_change_pct", {}},
      {R"({"five_day_change_pct":3})", nullptr, R"({"five_day_ago_close":10})", "five_day_change_pct", 3},
      {R"({})", nullptr, R"({"five_day_change_pct":"4"})", "five_day_change_pct", 4},
      {R"({})", nullptr, R"({"pe_ttm":"--","pe":12.5})", "pe_ttm", 12.5},
      {R"({})", nullptr, R"({"pe_ttm":"--","pe":12.5})", "pe", 12.5},
      {R"({"three_day_change_pct":"inf"})", nullptr, R"({"three_day_change_pct":2})", "three_day_change_pct", {}},
      {R"({})", nullptr, R"({"three_day_change_pct":2})", "three_day_change_pct", 2},
      {R"({"month_change_pct":1})", nullptr, R"({"month_change_pct":2})", "month_change_pct", 1},
      {R"({"price":"inf","prev_close":10})", nullptr, nullptr, "change_amount", {}},
      {R"({"price":10,"prev_close":"inf"})", nullptr, nullptr, "change_pct", {}},
      {R"([1,2])", nullptr, R"({"pe":3})", "price", {}},
      {R"([1,2])", nullptr, R"({"pe":3})", "pe", 3},
  };
  for (const Case& c : cases) {
    auto j = json_of(quote_of(c.r, c.u, c.f));
    std::string label = std::string(c.r) + " " + (c.f ? c.f : "-") + " " + c.member;
    if (!c.expected) {
      EXPECT_TRUE(j[c.member].is_null()) << label << " = " << j[c.member];
    } else {
      // An ASSERT, because `get<double>` throws on a null.
      ASSERT_TRUE(j[c.member].is_number()) << label;
      EXPECT_NEAR(j[c.member].get<double>(), *c.expected, 1e-9) << label;
    }
  }
}

// Within one row a present but empty member hides its alternatives: an empty `name` hides
// `stock_name`, and an empty `industry` hides `sw2_name`. Between rows an empty universe name does
// give way to the fundamentals name, and then to the code.
TEST(QuoteRowTest, TextMembersByPresence) {
  struct Case {
    const char *u, *f;
    const char* member;
    const char* expected;
  } cases[] = {
      {R"({"name":""})", R"({"name":"样本甲"})", "name", "样本甲"},
      {R"({"stock_name":"样本乙"})", R"({"name":"样本甲"})", "name", "样本乙"},
      {R"({"name":"","stock_name":"样本乙"})", nullptr, "name", "600000"},
      {R"({"exchange":"SH","board":"main","status":"L","list_date":19991110})", nullptr, "list_date", "19991110"},
      {nullptr, R"({"sw1_name":"银行","sw2_name":"股份制银行"})", "industry", "股份制银行"},
      {nullptr, R"({"sw1_name":"银行"})", "industry", "银行"},
      {nullptr, R"({"industry":"","sw2_name":"股份制银行"})", "industry", ""},
  };
  for (const Case& c : cases) {
    auto j = json_of(quote_of("{}", c.u, c.f));
    EXPECT_EQ(j[c.member], c.expected) << (c.u ? c.u : "-") << " " << (c.f ? c.f : "-");
  }
  // The string "true" does not count, only the JSON boolean.
  EXPECT_EQ(json_of(quote_of("{}", R"({"is_st":"true"})"))["is_st"], false);
  EXPECT_EQ(json_of(quote_of("{}", R"({"is_st":true})"))["is_st"], true);
}

TEST(QuoteRowTest, RepeatedMemberKeepsTheLaterValue) {
  auto j = json_of(quote_of(R"({"price":1,"price":2})"));
  EXPECT_EQ(j["price"], 2.0);
}

TEST(QuoteRowTest, MetricMembers) {
  SnapshotQuote q = quote_of(R"({"price":10,"prev_close":8,"speed":1.5})");
  EXPECT_EQ(quote_metric(q, "price"), 10.0);
  EXPECT_EQ(quote_metric(q, "speed"), 1.5);
  // (10 - 8) / 8 * 100 = 25. `name` below is a member of the quote but not a metric, so it gives
  // none.
  EXPECT_EQ(quote_metric(q, "change_pct"), 25.0);
  EXPECT_EQ(quote_metric(q, "name"), std::nullopt);
}

}  // namespace
}  // namespace orv::market
