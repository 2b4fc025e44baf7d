/*
 * Checks the universe builder from setting text to agreed rows. The pure steps (parsing, filter,
 * sort, validation, digest) run on tables of cases. The agreement loop first runs with fetch
 * functions that answer from memory and record who was asked, then once with the real fetch
 * against fake servers on the loopback address. Most lists come from valid_rows, whose sizes sit
 * exactly on the validation minimums, so taking away a single stock makes a list fail.
 */
#include "backend/tdx_universe/tdx_universe_builder.hpp"

#include <cstdio>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_tdx_server.hpp"
#include "support/run_task.hpp"

namespace orv::tdx {
namespace {

namespace asio = boost::asio;
using Rows = std::vector<TdxSecurityRow>;

// Pads with zeros to six digits, so 1 becomes "000001".
std::string builder_code6(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}

// A list that passes validation: `sh` SH stocks, 2500 SZ, 250 BJ.
Rows valid_rows(int sh = 2000, std::string name = "n") {
  // The rows are appended in sorted order already (BJ, SH, SZ, codes ascending), and all of them
  // carry the same name. Changing the name therefore changes the digest but not the validity.
  Rows rows;
  for (int i = 0; i < 250; ++i) rows.push_back({builder_code6(920000 + i), name, "BJ"});
  for (int i = 0; i < sh; ++i) rows.push_back({builder_code6(600000 + i), name, "SH"});
  for (int i = 0; i < 2500; ++i) rows.push_back({builder_code6(1 + i), name, "SZ"});
  return rows;
}

// Covers the default port, bracketed v6 addresses and the refusals. "a:0" and "a:65536" lie just
// outside the port range, "a:" has a colon but no port, and "::1:7709" is v6 without brackets.
TEST(TdxUniverseBuilder, ParseEndpoints) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string, std::uint16_t>> endpoints;  // empty with `bad` = refused
    bool bad = false;
  } cases[] = {
      {"", {}},
      {" 10.0.0.1:7709 , quotes.example:7711,host", {{"10.0.0.1", 7709}, {"quotes.example", 7711}, {"host", 7709}}},
      {"[::1]:7000,[fe80::1]", {{"::1", 7000}, {"fe80::1", 7709}}},
      {"a:0", {}, true},
      {"a:65536", {}, true},
      {"a:", {}, true},
      {":7709", {}, true},
      {"::1:7709", {}, true},
      {"[::1", {}, true},
      {"a:77x", {}, true},
  };
  // A refused entry fails the whole text, so the bad cases have no endpoints to compare.
  for (const auto& c : cases) {
    auto got = parse_tdx_endpoints(c.text);
    if (c.bad) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    std::vector<std::pair<std::string, std::uint16_t>> pairs;
    for (const auto& e : *got) pairs.emplace_back(e.host, e.port);
    EXPECT_EQ(pairs, c.endpoints) << c.text;
  }
}

// The name and prefix rules apply to funds only. Rows 900901 and 159900 break none of them, so
// they are dropped for their kind, while 159901 next to the latter is kept.
TEST(TdxUniverseBuilder, RowFilter) {
  struct Case {
    TdxSecurityRow row;
    bool keep;
  } cases[] = {
      {{"600000", "浦发银行", "SH"}, true},   {{"000300", "沪深300", "SH"}, true},
      {{"510300", "沪深300ETF", "SH"}, true}, {{"510300", " ", "SH"}, false},
      {{"510300", "510300", "SH"}, false},    {{"510300", "申购款", "SH"}, false},
      {{"159001", "认购款", "SZ"}, false},    {{"159001", " 赎回款 ", "SZ"}, false},
      {{"158001", "某基金", "SZ"}, false},    {{"159901", "某基金", "SZ"}, true},
      {{"900901", "B股", "SH"}, false},       {{"159900", "x", "SZ"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_universe_row(c.row), c.keep) << c.row.market << c.row.code << c.row.name;
}

TEST(TdxUniverseBuilder, SortValidateAndDigest) {
  // Two SH rows in the wrong order show that the code decides within one market.
  Rows rows{{"600001", "b", "SH"}, {"000001", "c", "SZ"}, {"920001", "a", "BJ"}, {"600000", "d", "SH"}};
  sort_universe_rows(rows);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.market + "." + r.code);
  EXPECT_EQ(keys, (std::vector<std::string>{"BJ.920001", "SH.600000", "SH.600001", "SZ.000001"}));

  auto dup = valid_rows();
  // Index 300 lies 50 rows past the 250 BJ rows, which is SH.600050. The copy goes to the very
  // end, so the duplicate must be found although the two rows are not neighbours.
  dup.push_back(dup[300]);
  struct Case {
    const char* name;
    Rows rows;
    std::string error;
  } cases[] = {
      {"valid", valid_rows(), ""},
      {"1999 SH", valid_rows(1999), "tdx_universe_market_too_small: exchange=SH rows=1999 minimum=2000"},
      {"empty", {}, "tdx_universe_market_too_small: exchange=SH rows=0 minimum=2000"},
      {"duplicate", dup, "tdx_universe_duplicate: SH.600050"},
  };
  // An empty error text marks a list that must pass. If a list passes against expectation, the
  // empty string is compared instead, and the case fails without reading an error that is not
  // there.
  for (const auto& c : cases) {
    auto r = validate_universe_variant(c.rows);
    if (c.error.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.name;
  }

  // This is the well-known SHA-256 of empty input, so no rows means that nothing at all was
  // hashed.
  EXPECT_EQ(universe_variant_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The fixed value pins the byte layout: 2 bytes of market, a zero, 6 of code, a zero, 6 of UTF-8
  // name and a newline, 17 bytes in all. A change to separators or field order shows up here.
  Rows one{{"600000", "浦发", "SH"}};
  EXPECT_EQ(universe_variant_digest(one), "ccc661cf669deb6cb78075f2c96bd44dea8e01ebb3b1e89ba2220e330f6bb3b8");
  // Only the names differ between these two lists, and that must be enough to tell them apart.
  EXPECT_NE(universe_variant_digest(valid_rows(2000, "x")), universe_variant_digest(valid_rows(2000, "y")));
}

// The asked count matters as much as the result: with agreement after two answers the third server
// must not be called, while a differing or failing answer in between makes the loop go on to it.
TEST(TdxUniverseBuilder, AgreementOfTwoServers) {
  auto ok = [](Rows rows) { return Result<Rows>(std::move(rows)); };
  auto err = [](std::string text) { return Result<Rows>(tdx_fail(std::move(text))); };
  struct Case {
    const char* name;
    std::vector<Result<Rows>> answers;  // one per server, in order
    std::optional<std::string> rows_name;  // the agreed rows' name, or the error below
    std::string error;
    std::size_t asked;
  } cases[] = {
      {"first two agree", {ok(valid_rows(2000, "a")), ok(valid_rows(2000, "a")), ok(valid_rows(2000, "z"))}, "a", "", 2},
      {"first and third agree", {ok(valid_rows(2000, "a")), ok(valid_rows(2000, "b")), ok(valid_rows(2000, "a"))}, "a", "", 3},
      {"names differ", {ok(valid_rows(2000, "a")), ok(valid_rows(2000, "b"))}, std::nullopt,
       "tdx_universe_no_two_host_agreement: successful_variants=2 errors=", 2},
      {"all fail", {err("tdx_read_header_timeout"), err("tdx_connect: h1:7709: refused")}, std::nullopt,
       "tdx_universe_no_two_host_agreement: successful_variants=0 errors=h0:7709=tdx_read_header_timeout | "
       "h1:7709=tdx_connect: h1:7709: refused", 2},
      {"failures between agreeing servers", {ok(valid_rows(2000, "a")), err("e"), ok(valid_rows(2000, "a"))}, "a", "", 3},
  };
  for (auto& c : cases) {
    std::vector<TdxEndpoint> endpoints;
    // The digit in the host name is the index of the server's answer, which the fetch below reads
    // back. This holds for up to ten answers per case.
    for (std::size_t i = 0; i < c.answers.size(); ++i) endpoints.push_back({"h" + std::to_string(i), 7709});
    std::size_t asked = 0;
    // The lambda captures by reference, so asked and c have to outlive the run, which they do
    // within this loop body.
    TdxServerFetch fetch = [&](const TdxEndpoint& ep) -> asio::awaitable<Result<Rows>> {
      ++asked;
      co_return c.answers[static_cast<std::size_t>(ep.host[1] - '0')];
    };
    auto got = test::run_task([&] { return agree_on_tdx_universe(endpoints, fetch); });
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.rows_name) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // Every row of a list carries that list's name, so the first row is enough to tell which
      // list won.
      EXPECT_EQ(got->front().name, *c.rows_name) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}

// A server listed twice (in any letter case) is one server: it is asked once
// and cannot agree with itself.
TEST(TdxUniverseBuilder, AServerListedTwiceIsAskedOnce) {
  // In the second case the missing port defaults to 7709 and the letter case is ignored, so both
  // entries are one server. In the third the ports differ, so two servers are asked and agree.
  struct Case {
    const char* setting;
    bool agreed;
    std::vector<std::string> asked;
  } cases[] = {
      {"a.example:7709, a.example:7709, b.example", true, {"a.example:7709", "b.example:7709"}},
      {"a.example, A.EXAMPLE:7709", false, {"a.example:7709"}},
      {"a.example:7709, a.example:7710", true, {"a.example:7709", "a.example:7710"}},
  };
  for (const auto& c : cases) {
    auto endpoints = parse_tdx_endpoints(c.setting);
    ASSERT_TRUE(endpoints) << c.setting;
    std::vector<std::string> asked;
    // Every server gives the same rows, so agreement depends only on how many distinct servers are
    // asked.
    TdxServerFetch fetch = [&](const TdxEndpoint& ep) -> asio::awaitable<Result<Rows>> {
      asked.push_back(ep.host + ":" + std::to_string(ep.port));
      co_return valid_rows(2000, "a");
    };
    auto got = test::run_task([&] { return agree_on_tdx_universe(*endpoints, fetch); });
    EXPECT_EQ(got.has_value(), c.agreed) << c.setting;
    // The skipped entry is not an error: one list was collected and the errors text stays empty.
    if (!c.agreed) EXPECT_EQ(got.error().message, "tdx_universe_no_two_host_agreement: successful_variants=1 errors=");
    EXPECT_EQ(asked, c.asked) << c.setting;
  }
}

// Two fake servers list the same markets; the third is never contacted.
TEST(TdxUniverseBuilder, FetchAndAgreeAgainstFakeServers) {
  // The markets are indexed in listing order: 0 is SZ, 1 is SH and 2 is BJ.
  test::FakeTdxMarkets m;
  // Names go over the wire as GBK bytes, and the rows must come back with them as UTF-8.
  const std::string pingan = "\xC6\xBD\xB0\xB2";  // 平安
  // The stock counts match the minimums exactly, so losing one stock in decoding or filtering
  // would fail validation.
  for (int i = 0; i < 2500; ++i) m.markets[0].push_back(test::fake_security_record(builder_code6(1 + i), pingan));
  m.markets[0].push_back(test::fake_security_record("399001", "\xC9\xEE\xD6\xA4\xB3\xC9\xD6\xB8"));  // 深证成指
  m.markets[0].push_back(test::fake_security_record("159001", "\xC9\xEA\xB9\xBA\xBF\xEE"));  // 申购款: dropped
  m.markets[0].push_back(test::fake_security_record("158001", pingan));                      // dropped
  m.markets[0].push_back(test::fake_security_record("200001", pingan));                      // other: dropped
  for (int i = 0; i < 2000; ++i) m.markets[1].push_back(test::fake_security_record(builder_code6(600000 + i), pingan));
  m.markets[1].push_back(test::fake_security_record("510300", "300ETF"));
  for (int i = 0; i < 250; ++i) m.markets[2].push_back(test::fake_security_record(builder_code6(920000 + i), pingan));

  auto broken = m;
  // Index 7 holds 600007, so the code stays the same and only the name becomes undecodable.
  broken.markets[1][7] = test::fake_security_record("600007", "\xFF\xFF");  // bad GBK for a stock
  test::FakeTdxServer bad(test::serve_markets(broken)), s1(test::serve_markets(m)), s2(test::serve_markets(m)),
      s3(test::serve_markets(m));
  // All four share one host and differ by port, so they count as distinct servers. The broken one
  // comes first, which makes the loop pass over a failure before s1 and s2 agree.
  std::vector<TdxEndpoint> endpoints{{"127.0.0.1", bad.port()}, {"127.0.0.1", s1.port()},
                                     {"127.0.0.1", s2.port()}, {"127.0.0.1", s3.port()}};
  TdxServerFetch fetch = [](const TdxEndpoint& ep) { return fetch_tdx_server_universe(ep, {}, 20260807); };
  auto got = test::run_task([&] { return agree_on_tdx_universe(endpoints, fetch); });
  ASSERT_TRUE(got) << got.error().message;
  // SH has 2000 stocks and one fund, SZ has 2500 stocks and the index 399001, and BJ has 250
  // stocks: 4752 rows. The three SZ extras marked as dropped are not in it.
  EXPECT_EQ(got->size(), 250u + 2001 + 2501);
  EXPECT_EQ(got->front(), (TdxSecurityRow{"920000", "平安", "BJ"}));
  // 399001 is the highest SZ code that was kept, so it sorts last.
  EXPECT_EQ(got->back(), (TdxSecurityRow{"399001", "深证成指", "SZ"}));
  EXPECT_TRUE(s3.requests().empty());
  // The broken server was really contacted, so its failure came from a fetch and not from being
  // skipped.
  EXPECT_FALSE(bad.requests().empty());
}

}  // namespace
}  // namespace orv::tdx
