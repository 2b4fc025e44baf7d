/*
 * Checks the query readers, the rewriters, the request classes, the chart registry and the symbol
 * keys, mostly through tables of input and expected result. Many checks print the input text on
 * failure, which is what names the failing row. The registry tests build their own registry and
 * hand it made-up time points, so pruning is tested without waiting and the process-wide registry
 * stays untouched. Symbol resolution runs with a null catalog, so it covers the outcomes that need
 * no index lookup.
 */
#include "backend/history/history_query.hpp"

#include <gtest/gtest.h>

namespace orv::history {
namespace {

// An empty parameter is not treated alike for texts and numbers: "symbol=" gives an empty symbol,
// while "countback=" falls back to 300. An explicit "countback=0" stays 0. Numbers are
// form-decoded before they are read, so "%2B5" becomes "+5" and then 5, and the first of two
// symbols wins. A countback of twenty nines exceeds int64_t and takes the default instead of being
// clamped.
TEST(HistoryQuery, ParsesWithDefaults) {
  struct Case {
    const char* raw;
    const char* symbol;
    const char* resolution;
    const char* price_mode;
    int64_t from, to, countback;
  } cases[] = {
      {"", "000001", "15", "unadjusted", 0, 0, 300},
      {"symbol=&resolution=1D&price_mode=qfq&from=%2B5&to=-7&countback=", "", "1D", "qfq", 5, -7, 300},
      {"symbol=SH%3A600000&symbol=x&from=1.5&to=abc&countback=99999999999999999999", "SH:600000", "15",
       "unadjusted", 0, 0, 300},
      {"&&symbol=a+b&countback=0&from=9223372036854775807", "a b", "15", "unadjusted",
       9223372036854775807, 0, 0},
      // One sign at most: a "-" after a "+" is not a number, so the defaults stand.
      {"to=%2B-5&from=%2B-7&countback=%2B-3", "000001", "15", "unadjusted", 0, 0, 300},
      {"to=-%2B5&from=--7&countback=%2B%2B3", "000001", "15", "unadjusted", 0, 0, 300},
  };
  for (const Case& c : cases) {
    HistoryQuery q = parse_history_query(c.raw);
    EXPECT_EQ(q.symbol, c.symbol) << c.raw;
    EXPECT_EQ(q.resolution, c.resolution) << c.raw;
    EXPECT_EQ(q.price_mode, c.price_mode) << c.raw;
    EXPECT_EQ(q.from, c.from) << c.raw;
    EXPECT_EQ(q.to, c.to) << c.raw;
    EXPECT_EQ(q.countback, c.countback) << c.raw;
    // The raw text is kept undecoded, so parameters without a field of their own can still be read
    // from it later.
    EXPECT_EQ(q.raw_query, c.raw);
  }
}

// Removal goes by key alone: "flag" has no '=' and is still dropped once it is named, while
// "request_class=" keeps its place with an empty value.
TEST(HistoryQuery, RewritesTheRouteQueries) {
  std::string raw = "symbol=600000&inproc_history=1&ov_local_history_token=secret&flag&request_class=";
  EXPECT_EQ(query_without_keys(raw, {"inproc_history"}),
            "symbol=600000&ov_local_history_token=secret&flag&request_class=");
  std::string internal = query_without_keys(raw, {"inproc_history", "ov_local_history_token", "flag"});
  EXPECT_EQ(internal, "symbol=600000&request_class=");
  // The blank becomes %20 rather than '+', and é is encoded as its two UTF-8 bytes, C3 and A9.
  append_query_pair(internal, "request_id", "a b/é");
  EXPECT_EQ(internal, "symbol=600000&request_class=&request_id=a%20b%2F%C3%A9");
  std::string empty;
  append_query_pair(empty, "k", "-._~");
  EXPECT_EQ(empty, "k=-._~");
  EXPECT_EQ(raw_query_param("a=%41&inproc_history=0&b", "inproc_history"), "0");
  EXPECT_EQ(raw_query_param("a=%41&b", "b"), std::nullopt);
  EXPECT_EQ(raw_query_param("a=%41", "a"), "%41");
  std::string first = make_history_request_id(1700000000123);
  std::string second = make_history_request_id(0);
  EXPECT_TRUE(first.starts_with("inproc-1700000000123-"));
  EXPECT_TRUE(second.starts_with("inproc-0-"));
  // The counter is shared by the process, so the test compares two consecutive ids and not fixed
  // numbers. The offsets skip the prefixes: "inproc-0-" is 9 characters, and
  // "inproc-1700000000123-" is 7 + 13 + 1 = 21.
  EXPECT_EQ(std::stoull(second.substr(9)), std::stoull(first.substr(21)) + 1);
}

// Class texts are trimmed and matched in any letter case, and an unknown text ranks as visible.
// That matters for cancelling, since requests of class 1 are not cancelled.
TEST(HistoryQuery, RequestClassesAndChartContexts) {
  struct ClassCase {
    const char* text;
    int rank;
  } classes[] = {{"", 1}, {"main_visible", 1}, {" Pine_External ", 2}, {"pine_main_index", 2},
                 {"pine_background", 2}, {"interactive_background", 3}, {"unspecified_visible", 1},
                 {"other", 1}};
  for (const ClassCase& c : classes) EXPECT_EQ(request_class_rank(c.text), c.rank) << c.text;
  EXPECT_EQ(request_class_or_default(std::nullopt), "unspecified_visible");

  // Generations cover the full uint64_t range: 18446744073709551615 is accepted and one more is
  // refused. A blank scope voids the context, whereas a blank or absent session becomes
  // "default-chart".
  struct ContextCase {
    const char* query;
    std::optional<uint64_t> generation;
    const char* session;
  } contexts[] = {
      {"chart_scope=s&chart_generation=%2B7", 7, "default-chart"},
      {"chart_scope=s&chart_generation=-1", std::nullopt, ""},
      {"chart_scope=%20&chart_generation=1", std::nullopt, ""},
      {"chart_generation=1", std::nullopt, ""},
      {"chart_scope=s&chart_generation=18446744073709551616", std::nullopt, ""},
      {"chart_scope=s&chart_generation=18446744073709551615&orv_session=%20", 18446744073709551615ull,
       "default-chart"},
      {"chart_scope=s&chart_generation=3&orv_session=tab1", 3, "tab1"},
  };
  for (const ContextCase& c : contexts) {
    auto context = chart_context_from_query(c.query);
    ASSERT_EQ(context.has_value(), c.generation.has_value()) << c.query;
    if (!context) continue;
    EXPECT_EQ(context->chart_generation, *c.generation);
    EXPECT_EQ(context->orv_session, c.session);
  }
}

TEST(HistoryQuery, StaleGenerationsAreCancelledAndIdleChartsPruned) {
  ChartGenerationRegistry registry;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
  registry.register_context({"default-chart", "a", 5}, t0);
  registry.register_context({"default-chart", "a", 3}, t0);  // the larger generation stays
  // Chart "a" stands at generation 5, so 4 is stale and 5 is not. The same stale 4 passes when the
  // class is visible, named or defaulted, and chart "b" passes because nothing is registered for
  // it yet.
  struct Case {
    const char* query;
    bool cancelled;
  } cases[] = {
      {"chart_scope=a&chart_generation=4&request_class=pine_external", true},
      {"chart_scope=a&chart_generation=5&request_class=pine_external", false},
      {"chart_scope=a&chart_generation=4&request_class=main_visible", false},
      {"chart_scope=a&chart_generation=4", false},
      {"chart_scope=b&chart_generation=1&request_class=interactive_background", false},
  };
  for (const Case& c : cases) {
    auto reply = chart_request_cancelled(c.query, registry);
    EXPECT_EQ(reply.has_value(), c.cancelled) << c.query;
    if (reply) {
      EXPECT_EQ(reply->status, 409);
      EXPECT_EQ(reply->body, R"({"errmsg":"request_cancelled","reason":"stale_chart_generation","s":"error"})");
    }
  }
  registry.register_context({"default-chart", "b", 1}, t0 + std::chrono::seconds(1800));
  EXPECT_EQ(registry.size(), 2u);  // idle exactly 1800 s stays
  // Now "a" has been idle for 1800.001 s and goes, while "b" was seen 1 ms ago.
  registry.register_context({"default-chart", "c", 1}, t0 + std::chrono::milliseconds(1800001));
  EXPECT_EQ(registry.size(), 2u);  // "a" went, "b" and "c" remain
  // With its entry pruned, "a" has no generation to compare with, so 4 is no longer stale although
  // 5 was once registered.
  EXPECT_FALSE(registry.is_stale({"default-chart", "a", 4}));
}

// Joining both members with a NUL would give the same key "a\0b\0c" for the two charts. They would
// then share generation 9, and the second chart's 3 would wrongly count as stale.
TEST(HistoryQuery, ChartsAreKeyedByBothMembersWhateverBytesTheyHold) {
  // Session and scope are decoded page text and may hold a NUL: two charts that
  // differ only in where it falls are still two charts.
  ChartGenerationRegistry registry;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
  // Built by count, because a "\0" literal converted to std::string would be empty.
  const std::string nul(1, '\0');
  registry.register_context({"a" + nul + "b", "c", 9}, t0);
  registry.register_context({"a", "b" + nul + "c", 3}, t0);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_FALSE(registry.is_stale({"a", "b" + nul + "c", 3}));
  EXPECT_TRUE(registry.is_stale({"a" + nul + "b", "c", 8}));
}

TEST(HistoryQuery, SymbolPredicatesAndKeys) {
  EXPECT_EQ(symbol_code_part(" sh.600000 "), "600000");
  EXPECT_EQ(symbol_code_part("XSHG:600519"), "600519");
  EXPECT_EQ(symbol_code_part("600000.SH"), "SH");
  EXPECT_FALSE(is_six_digit_code("600000.SH"));
  EXPECT_TRUE(is_six_digit_code("sz:000001"));
  EXPECT_TRUE(is_forward_adjusted_mode(" QFQ "));
  EXPECT_TRUE(is_forward_adjusted_mode("前复权"));
  EXPECT_FALSE(is_forward_adjusted_mode("hfq"));
  // A pin counts only with a forward-adjusted price mode and a value above zero; the last row has
  // a valid 17 but the default "unadjusted" mode.
  struct PinCase {
    const char* raw;
    std::optional<int64_t> pin;
  } pins[] = {{"price_mode=qfq&qfq_as_of=17", 17}, {"price_mode=qfq&qfq_as_of=%2B17", 17},
              {"price_mode=qfq&qfq_as_of=0", std::nullopt}, {"price_mode=qfq&qfq_as_of=-5", std::nullopt},
              {"price_mode=qfq&qfq_as_of=%2B", std::nullopt}, {"price_mode=qfq&qfq_as_of=abc", std::nullopt},
              {"qfq_as_of=17", std::nullopt}};
  for (const PinCase& c : pins) EXPECT_EQ(qfq_as_of(parse_history_query(c.raw)), c.pin) << c.raw;

  struct KeyCase {
    const char* text;
    std::optional<std::string> key;
  };
  for (KeyCase c : {KeyCase{" future:xcme:es1! ", "future:XCME:ES1!"}, KeyCase{"future:XCME:1!", std::nullopt},
                    KeyCase{"future:XEUR:FDAX", std::nullopt}})
    EXPECT_EQ(us_futures_symbol_key(c.text), c.key) << c.text;
  for (KeyCase c : {KeyCase{"forex:otc:eurusd", "forex:OTC:EURUSD"}, KeyCase{"forex:OTC:EURUS1", std::nullopt},
                    KeyCase{"Equity:xnas:brk.b", "equity:XNAS:BRK.B"}, KeyCase{"equity:XNAS:A:B", std::nullopt},
                    KeyCase{"equity:XLON:VOD", std::nullopt}})
    EXPECT_EQ(overseas_symbol_key(c.text), c.key) << c.text;
  // The short HKEX form is limited to the listed index codes, so "HKEX:HSI1" gives none, while
  // "future:HKEX:HSI1" is accepted as a general futures key and keeps its own code.
  for (KeyCase c : {KeyCase{"future:hkex:hsi-main", "future:HKEX:HSI-MAIN"}, KeyCase{"future::X", std::nullopt},
                    KeyCase{"future:HKEX:HSI_0", std::nullopt}, KeyCase{"HKEX:HSIL8", "future:HKEX:HSI0"},
                    KeyCase{" hkex.mhi0 ", "future:HKEX:MHI0"}, KeyCase{"future:HKEX:MHIL8", "future:HKEX:MHI0"},
                    KeyCase{"HSI0", std::nullopt}, KeyCase{"HKEX:HSI1", std::nullopt},
                    KeyCase{"future:HKEX:HSI1", "future:HKEX:HSI1"}})
    EXPECT_EQ(futures_symbol_key(c.text), c.key) << c.text;

  // Without a catalog "SH:600000" shrinks to its code, but "sz.000001" keeps its dotted prefix and
  // is merely upper-cased, unlike in symbol_code_part. The three-part text is trimmed and keeps
  // its letter case.
  struct ResolveCase {
    const char* symbol;
    const char* resolved;
  } resolves[] = {{"future:xcme:es", "future:XCME:ES"}, {"forex:OTC:usdjpy", "forex:OTC:USDJPY"},
                  {" SH:600000 ", "600000"}, {" a:b:c ", "a:b:c"}, {"sz.000001", "SZ.000001"}};
  for (const ResolveCase& c : resolves) {
    HistoryQuery q;
    q.symbol = c.symbol;
    // Differs from the default 300, so the check below shows that resolving carries the other
    // fields over.
    q.countback = 7;
    HistoryQuery out = resolve_history_symbol(nullptr, q);
    EXPECT_EQ(out.symbol, c.resolved) << c.symbol;
    EXPECT_EQ(out.countback, 7);
  }
}

}  // namespace
}  // namespace orv::history
