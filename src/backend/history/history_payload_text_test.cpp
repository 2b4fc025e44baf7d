/*
 * Checks the direct JSON writer against slower references: plain std::round and to_chars code for
 * single prices, the payload value's own text for whole bar lists, and the payload reader for
 * reports. Hand-picked edge values sit beside random ones from generators with fixed seeds, so a
 * failing value comes up again on a rerun with the same standard library. The payload tests send
 * one list of bars down both routes and compare the resulting text byte for byte, which makes a
 * difference in sign, digit count or member order a failure.
 */
#include "backend/history/history_payload_text.hpp"

#include "backend/history/history_payload.hpp"
#include "backend/history/history_validation.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::history {
namespace {

using nlohmann::json;

// Starts from an empty string because append_json_double adds to its argument. Pass finite values:
// writing null is the caller's job, not that function's.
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
  // The pairs sit around the changes of form: 1e15 is written out in full with ".0" but 1e20 takes
  // an exponent, and 0.0001 stays fixed while 1e-7 does not. Negative zero has to keep its sign.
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
    // Odd rounds test values with at most four decimals, as prices have; even rounds keep the full
    // precision of the double and so need far more digits.
    if (i % 2) v = std::round(v * 10000) / 10000;
    EXPECT_EQ(std::strtod(number_text(v).c_str(), nullptr), v) << number_text(v);
  }
}

// The price text as first defined: the value rounded to four decimals
// (halves away from zero) in the shortest form that reads back, without the
// writer's four-decimal shortcut.
std::string reference_price_text(const std::optional<double>& value) {
  if (!value) return "null";
  // Scaling, rounding and scaling back is the definition being tested: -0.00005 becomes -0.5,
  // rounds away from zero to -1, and ends as -0.0001.
  const double r = std::round(*value * 10000.0) / 10000.0;
  // The scaled product is checked as well as the result, since a finite value can still overflow
  // on the way: 1e305 * 10000 is infinite, so it is written as null.
  if (!std::isfinite(*value * 10000.0) || !std::isfinite(r)) return "null";
  // Zero needs its own branch, because the integer cast below would lose the sign. -0.00004999
  // scales to -0.4999, rounds to negative zero and must read "-0.0".
  if (r == 0) return std::signbit(r) ? "-0.0" : "0.0";
  char buf[64];
  const double mag = std::fabs(r);
  // The 1e16 bound keeps the cast well inside int64_t. An integer prints without a fraction, hence
  // the ".0" added by hand.
  if (mag < 1e16 && r == std::trunc(r)) {
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(r)).ptr;
    return std::string(buf, end) + ".0";
  }
  // After rounding, the smallest nonzero magnitude is 0.0001, so here scientific form is reached
  // just by values of 1e16 and up, such as 1e17.
  auto fmt = mag >= 1e-5 && mag < 1e16 ? std::chars_format::fixed : std::chars_format::scientific;
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, r, fmt).ptr);
}

std::string price_text(const std::optional<double>& value) {
  // 32 bytes cover the 26 that put_json_price may write. It returns the end of the text, so the
  // string is built from the two pointers and needs no terminator.
  char buf[32];
  return std::string(buf, put_json_price(buf, value));
}

TEST(HistoryPayloadText, PriceTextEqualsTheRoundedShortestForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // Includes values at a carry into another digit (9.99995, 99.99995), halves of the last decimal
  // in both signs, the smallest subnormal, 2^52, where doubles stop having fractions, and finite
  // values whose scaling overflows.
  const std::optional<double> table[] = {
      std::nullopt, 0.0, -0.0, 1.0, -1.0, 10.0, 99.99995, 9.99995, 0.00005, -0.00005, 0.00004999, -0.00004999,
      0.00015, 1.23455, -1.23455, 2.5e-5, 1e-9, -1e-9, 5e-324, -5e-324, 0.1, 0.7, 10.1235, 1234.5678,
      999999999.9999, 999999999.99995, 1000000000.0001, -999999999.9999, 123456789012.3456, 1e15, 1e16, 1e17,
      -1e17, 1.5e300, 1e305, -1e305, 1.7e308, inf, -inf, std::nan(""), 4503599627370496.0, 100.0, 1000.0,
      10000.0, 99.5, 9.5, 0.5, 12.3, 12.34, 12.345, 12.3456, 12.34565, 7.00005, 7.00015, 0.99995, -0.99995};
  for (const auto& v : table) EXPECT_EQ(price_text(v), reference_price_text(v)) << (v ? *v : -1.0);

  // Random prices around every decimal magnitude and sign, exact halves and
  // values a hair from them.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0, 1);
  // Both bounds are inclusive, so magnitudes run from below 1e-8, which rounds to zero, up to
  // 1e17, past the switch to exponent form at 1e16.
  std::uniform_int_distribution<int> exponent(-8, 17);
  for (int i = 0; i < 300000; ++i) {
    double v = unit(rng) * std::pow(10.0, exponent(rng));
    // Case 1 builds a half in the fifth decimal (1.2345 becomes 1.23455), case 2 takes the double
    // next to such a half on the side of zero, case 3 is already rounded, and the rest stay as
    // drawn.
    switch (i % 4) {
      case 1: v = (std::floor(v * 10000) + 0.5) / 10000; break;
      case 2: v = std::nextafter(std::round(v * 10000) / 10000 + 0.00005, 0.0); break;
      case 3: v = std::round(v * 10000) / 10000; break;
      default: break;
    }
    // 3 and 4 share no factor, so each of the four shapes above also turns up negative.
    if (i % 3 == 0) v = -v;
    ASSERT_EQ(price_text(v), reference_price_text(v)) << v;
  }

  // Arrays are the elements joined by commas.
  const std::vector<std::optional<double>> values = {1.5, std::nullopt, -0.00005, inf, 42.0};
  // Five values need at most 5 * 27 + 2 = 137 bytes.
  char buf[256];
  EXPECT_EQ(std::string(buf, put_json_price_array(buf, values)), "[1.5,null,-0.0001,null,42.0]");
  EXPECT_EQ(std::string(buf, put_json_price_array(buf, {})), "[]");
}

// The rounding of served prices is std::round's, bit for bit.
TEST(HistoryPayloadText, RoundedPriceIsTheStandardRounding) {
  const auto reference = [](double v) -> std::optional<double> {
    if (!std::isfinite(v) || !std::isfinite(v * 10000.0)) return std::nullopt;
    const double out = std::round(v * 10000.0) / 10000.0;
    if (!std::isfinite(out)) return std::nullopt;
    return out;
  };
  // Compares bytes because == would accept 0.0 for -0.0. The has_value test comes first, so both
  // optionals hold a value by the time they are dereferenced.
  const auto same = [](std::optional<double> a, std::optional<double> b) {
    return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
  };
  // 450359962737.0495 scales to about 2^52, where the product runs out of fraction bits.
  // 0.49999999999999994e-4 scales to just under one half, where adding 0.5 and truncating could
  // give 1 although std::round gives 0.
  const double table[] = {0.0, -0.0, 0.00004, -0.00004, 0.00005, -0.00005, 0.00015, -0.00015, 1.23455, 2.5e-5,
                          -2.5e-5, 5e-324, 450359962737.0495, 450359962737.04955, -450359962737.04955, 4.5e11,
                          1e12, 1e300, -1e300, 1.7e308, 0.49999999999999994e-4, -0.49999999999999994e-4};
  for (double v : table) EXPECT_TRUE(same(rounded_price(v), reference(v))) << v;
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> exponent(-9, 16);
  for (int i = 0; i < 300000; ++i) {
    double v = unit(rng) * std::pow(10.0, exponent(rng));
    // Exact halves are where a rounding shortcut would differ first; the sign flip below runs on a
    // different cycle, so they occur with both signs.
    if (i % 3 == 1) v = (std::floor(v * 10000) + 0.5) / 10000;
    if (i % 2) v = -v;
    ASSERT_TRUE(same(rounded_price(v), reference(v))) << v;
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
    // Gaps come in two kinds, an absent low and a NaN close, and both have to appear as null in
    // the arrays. The differing periods (7, 11, 3, 5) spread the gaps so that bars miss different
    // combinations of fields.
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

  // Erasing a member leaves the others in their order, so the remaining text is what the writer
  // must give when told to leave turnover out.
  json no_turnover = written;
  no_turnover.erase("turnover");
  EXPECT_EQ(udf_history_payload_text(bars, 1699999000, false), json_text(no_turnover));
  // Without bars the arrays are left out altogether, and "nextTime" comes before "s" because
  // members go in byte order.
  EXPECT_EQ(udf_history_payload_text({}, 1700000000), R"({"nextTime":1700000000,"s":"no_data"})");
  EXPECT_EQ(udf_history_payload_text({}, std::nullopt), R"({"s":"no_data"})");
}

// The writer sizes each array by the largest value it holds and writes the
// bars a block at a time: columns whose magnitudes differ by field, across
// block edges, give the text of the payload value, member spans included; and
// the bars as read back, written as they stand, give that text again.
TEST(HistoryPayloadText, ArraysOfEveryMagnitudeAcrossBlocks) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::optional<double>> small = {std::nullopt, 0.0,     -0.0,   0.00005, -0.00005,
                                                    0.00004,      9.99995, 0.0001, -12.3456, 10.5};
  // Mixes long finite numbers with values that end as null: 1.7e308 and -1e300 overflow when
  // scaled, NAN and inf are not finite to begin with.
  const std::vector<std::optional<double>> large = {99999.99995, -1e9 + 0.00001, 1e9,    -3e12,       1e15,
                                                    1.7e308,     -1e300,          NAN,    inf,         4.5e15};
  // Covers both sides of one half, 2^52, and 1e20, which lies outside the range of int64_t while
  // -7e18 lies inside it.
  const std::vector<std::optional<double>> volumes = {-0.4, 0.5, -0.5, 4503599627370496.0, 1e20, -7e18, 399999.5, NAN};
  // The minimum is the longest time there is, 20 characters with its sign, so it tests the room
  // kept for the "t" array.
  const std::vector<int64_t> times = {std::numeric_limits<int64_t>::min(), -1, 0, 1700000000,
                                      std::numeric_limits<int64_t>::max()};
  std::mt19937_64 rng(3);
  const auto pick = [&](const std::vector<std::optional<double>>& from) { return from[rng() % from.size()]; };
  // 255, 256 and 257 end just before, on and just after a multiple of 256; 600 leaves a partial
  // run after two full ones.
  for (size_t n : {1, 255, 256, 257, 600}) {
    // The low bit of `mix` makes open and low large, the high bit close and amount. High stays
    // small throughout, so a short column always lies next to whatever the others hold.
    for (int mix = 0; mix < 4; ++mix) {
      // Each field its own magnitudes: some columns small only, others large.
      const auto& prices = mix % 2 ? large : small;
      const auto& amounts = mix / 2 ? large : small;
      std::vector<HistoryBar> bars(n);
      for (size_t i = 0; i < n; ++i) {
        HistoryBar& b = bars[i];
        b.t = mix == 3 ? times[rng() % times.size()] : 1700000000 + static_cast<int64_t>(i) * 60;
        b.open = pick(prices), b.high = pick(small), b.low = pick(prices), b.close = pick(amounts);
        b.volume = mix == 0 ? pick(small) : pick(volumes);
        b.amount = pick(amounts);
        b.turnover = pick(mix == 1 ? large : small);
      }
      const std::optional<int64_t> next = mix % 2 ? std::optional<int64_t>(-5) : std::nullopt;
      const json written = udf_history_payload_writer(bars, next);
      const UdfPayloadText text = udf_history_payload_text_members(bars, next);
      ASSERT_EQ(text.text, json_text(written)) << n << " " << mix;
      // A reply text is held until sent: no room for the longest numbers is kept.
      EXPECT_LE(text.text.capacity(), text.text.size() + text.text.size() / 8 + 64) << n << " " << mix;
      for (const char* name : {"t", "o", "h", "l", "c", "v", "a", "turnover"})
        EXPECT_EQ(text.member(name), json_text(written[name])) << n << " " << mix << " " << name;
      json no_turnover = written;
      no_turnover.erase("turnover");
      EXPECT_EQ(udf_history_payload_text(bars, next, false), json_text(no_turnover)) << n << " " << mix;
      EXPECT_EQ(udf_history_payload_text_members(rounded_bars(bars, false), next, PayloadValues::read_back).text,
                text.text)
          << n << " " << mix;
    }
  }
}

TEST(HistoryPayloadText, GenericValues) {
  // The unsigned number is the largest uint64_t and would come out wrong through a signed
  // conversion; the quote and the newline need escapes.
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
    // Keeps high above and low below both open and close, so the clean bars are consistent.
    b.high = std::max(*b.open, *b.close) + 0.01;
    b.low = std::min(*b.open, *b.close) - 0.01;
    b.volume = i * 100.5;
    b.amount = price(rng) * 1e4;
    // The clean copy is stored before the edits below, which therefore reach just the messy list.
    clean.push_back(b);
    // 600 seconds is two steps of 300, so bar 9 gets the time of bar 7 and follows bar 8.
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
  // Two absent values match, but a NaN left in either list fails, since NaN differs from itself.
  // 0.0 and -0.0 pass as equal here; the text comparison is what tells them apart.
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
    // One call yields both the report and the payload text; the slow route reads the payload value
    // with the same query and the same last argument, so the two reports can be compared whole.
    auto fast = udf_history_bars_report(c.bars, c.next_time, q, 1781000000, &text);
    auto slow = udf_history_payload_reader(payload, q, 1781000000);
    EXPECT_EQ(write_payload_report(fast), write_payload_report(slow)) << c.name;
    EXPECT_EQ(text, json_text(payload)) << c.name;
    // Candidates carry the bars as read back from their payload.
    EXPECT_TRUE(same_bars(fast.bars, slow.bars)) << c.name;
    // The measures are the same report without its signature.
    auto measures = udf_history_bars_measures(c.bars, c.next_time, q, 1781000000);
    EXPECT_TRUE(measures.signature.empty()) << c.name;
    // Borrowing the signature, once it is known to be empty, lets the remaining fields be compared
    // in a single text comparison.
    measures.signature = slow.signature;
    EXPECT_EQ(write_payload_report(measures), write_payload_report(slow)) << c.name;
    EXPECT_TRUE(same_bars(measures.bars, slow.bars)) << c.name;
  }
}

}  // namespace
}  // namespace orv::history
