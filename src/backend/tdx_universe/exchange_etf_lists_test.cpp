/*
 * Checks the page readers on hand-built JSON, the finishing and aligning steps on in-memory rows,
 * and the complete fetches against a local fake HTTP server. The fetch tests point the query bases
 * at that server and run each coroutine to its end on the test's thread, so page counters and
 * results can be compared right after the call. Error cases compare message texts, which makes
 * those texts part of what the tests hold fixed.
 */
#include "backend/tdx_universe/exchange_etf_lists.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "support/fake_http_server.hpp"

namespace orv::tdx {
namespace {
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

// Pads to six digits, so code_of(159000, 5) is "159005". The buffer has room for seven digits and
// the terminator.
std::string code_of(int base, int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06d", base + i);
  return buf;
}

TEST(ExchangeEtfLists, ReadsSzseAndSseRows) {
  // Of these eight elements four survive. 510300 has the wrong prefix, 158002 has a name that is
  // only markup, one element has no sys_key and one is a bare number. The literal before 158003 is
  // split because a hex escape would otherwise swallow the digits after it.
  json page = json::array({{{"metadata", {{"recordcount", 3}}},
                            {"data", json::array({
                                         {{"sys_key", "<a href='x?c=1'><u>159001</u></a>"}, {"kzjcurl", "<b>Fund A</b> "}},
                                         {{"sys_key", "510300"}, {"kzjcurl", "Not SZ"}},
                                         {{"sys_key", "158002"}, {"kzjcurl", "<br/>"}},
                                         {{"sys_key", "\xe4\xb8\xad" "158003"}, {"kzjcurl", "Fund C"}},
                                         {{"kzjcurl", "no code"}},
                                         7,
                                         // A "<" with no ">" after it hides nothing; a lone ">" is dropped.
                                         {{"sys_key", "159004"}, {"kzjcurl", "ETF<abc"}},
                                         {{"sys_key", "159005"}, {"kzjcurl", "a>b<i>c</i><d"}},
                                     })}}});
  auto rows = read_szse_etf_page(page);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<EtfListing>{{"159001", "Fund A"}, {"158003", "Fund C"}, {"159004", "ETFabc"},
                                            {"159005", "abcd"}}));
  // One input for each guard: an empty array, a non-array, a first element that is no object, and
  // `data` that is no array.
  for (const json& bad : {json::array(), json::object(), json::array({1}), json::array({{{"data", 1}}})})
    EXPECT_EQ(read_szse_etf_page(bad).error().message, "szse_etf_list_shape") << bad.dump();

  EXPECT_EQ(read_sse_etf_row({{"fundCode", " 510300 "}, {"secNameFull", " CSI 300 ETF "}}),
            (EtfListing{"510300", "CSI 300 ETF"}));
  EXPECT_FALSE(read_sse_etf_row({{"fundCode", "600000"}, {"secNameFull", "a stock"}}));
  EXPECT_FALSE(read_sse_etf_row({{"fundCode", "510300"}, {"secNameFull", " "}}));
  // The code must be a JSON string; the same digits as a number are refused.
  EXPECT_FALSE(read_sse_etf_row({{"fundCode", 510300}, {"secNameFull", "x"}}));
  // An empty `result` passes the shape check, so these two cases reach the total: first absent,
  // then negative and so not unsigned.
  EXPECT_EQ(read_sse_etf_page(json::object({{"result", json::array()}})).error().message, "sse_etf_list_missing_total");
  EXPECT_EQ(read_sse_etf_page(json::object({{"result", json::array()}, {"pageHelp", {{"total", -1}}}})).error().message,
            "sse_etf_list_missing_total");
  EXPECT_EQ(read_sse_etf_page(json::array()).error().message, "sse_etf_list_shape");
}

TEST(ExchangeEtfLists, FinishingKeepsTheFirstOfRepeatsAndCountsExactly) {
  std::vector<EtfListing> in;
  // Codes run from 159000 to 159649, so after sorting, index 5 is 159005, the code that the later
  // twin repeats.
  for (int i = 0; i < 650; ++i) in.push_back({code_of(159000, i), "n"});
  in.push_back({code_of(159000, 5), "later twin"});
  auto ok = finish_etf_list(in, 650, 600, "szse_etf_list");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[5].name, "n");
  // The two pops remove the twin and then 159649, leaving 649 distinct codes, one short of the
  // expected 650.
  in.pop_back();
  in.pop_back();
  EXPECT_EQ(finish_etf_list(in, 650, 600, "szse_etf_list").error().message,
            "szse_etf_list_incomplete: parsed=649 expected=650 minimum=600");
  // Here the count matches what is expected, so only the minimum of 600 can fail it.
  in.resize(599);
  EXPECT_EQ(finish_etf_list(in, 599, 600, "szse_etf_list").error().message,
            "szse_etf_list_incomplete: parsed=599 expected=599 minimum=600");
}

TEST(ExchangeEtfLists, AlignsOneMarketOnly) {
  // Each row covers one rule: an unlisted SH fund goes, a listed one keeps its old name, a stock
  // and an index are left alone, and an SZ row is outside the call's market. The listed 600000 is
  // not added because the stock row already holds it.
  std::vector<TdxSecurityRow> rows{
      {"510999", "gone etf", "SH"}, {"510300", "kept etf", "SH"}, {"600000", "stock", "SH"},
      {"159001", "sz etf", "SZ"},   {"000001", "index", "SH"},
  };
  auto [removed, added] =
      align_etf_catalogs(rows, "SH", {{"510300", "SSE name"}, {"513999", "new fund"}, {"600000", "odd"}});
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(rows, (std::vector<TdxSecurityRow>{{"510300", "kept etf", "SH"},
                                                {"600000", "stock", "SH"},
                                                {"159001", "sz etf", "SZ"},
                                                {"000001", "index", "SH"},
                                                {"513999", "new fund", "SH"}}));
}

// Runs `task` on this thread to its end (blocking calls run inline here).
template <class T>
T run_inline(Task<T> task) {
  boost::asio::io_context ioc;
  // An optional, so T needs no default constructor; the spawned coroutine fills it before run()
  // returns for lack of work.
  std::optional<T> out;
  boost::asio::co_spawn(ioc, [&]() -> Task<void> { out = co_await std::move(task); }, boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

TEST(ExchangeEtfLists, FetchesPagesUntilTheListIsIn) {
  struct Case {
    const char* name;
    json pagecount;       // SZSE
    int szse_per_page;    // listings on each SZSE page
    int sse_total;        // SSE funds on the exchange
    size_t szse_pages;    // pages asked
    size_t sse_pages;
    bool szse_ok;
    bool sse_ok;
  };
  // The first two cases need a single SZSE page of 700 because pagecount is absent or zero; the
  // third is capped at 100 pages of 7, again 700. On the SSE side 2100 funds take two pages, while
  // exactly 2000 fill one page and must not cause a second request.
  const Case cases[] = {
      {"no pagecount", nullptr, 700, 1000, 1, 1, true, true},
      {"pagecount 0", 0, 700, 2100, 1, 2, true, true},
      {"pagecount 250", 250, 7, 2000, 100, 1, true, true},
  };
  for (const auto& c : cases) {
    size_t szse_pages = 0, sse_pages = 0;
    test::FakeHttpServer server([&](const FakeRequest& r) {
      const auto page_at = r.target.find(r.target.starts_with("/api") ? "PAGENO=" : "pageHelp.pageNo=");
      // Starts after the "=" of the page parameter; stoi stops at the following "&" by itself.
      const int page = std::stoi(r.target.substr(r.target.find('=', page_at) + 1));
      if (r.target.starts_with("/api/report/ShowReport/data?SHOWTYPE=JSON&CATALOGID=1945&TABKEY=tab1&PAGENO=")) {
        ++szse_pages;
        // The referer comes from the site base, not from the base the request is sent to.
        EXPECT_EQ(r.header("Referer"), "http://site/www/market/product/list/etfList/");
        json data = json::array();
        // Each page continues where the last one stopped, so page 2 of the third case starts at
        // 159007. Overlapping codes would be dropped as repeats and the count would miss 700.
        for (int i = 0; i < c.szse_per_page; ++i)
          data.push_back({{"sys_key", code_of(159000, (page - 1) * c.szse_per_page + i)}, {"kzjcurl", "f"}});
        json meta = {{"recordcount", 700}};
        if (!c.pagecount.is_null()) meta["pagecount"] = c.pagecount;
        // Sending the JSON as text matters: the int values here are signed in memory and become
        // unsigned only when parsed back, which the count readers require.
        return FakeReply{200, "", {}, json::array({{{"metadata", meta}, {"data", data}}}).dump()};
      }
      if (r.target.starts_with("/commonSoaQuery.do?isPagination=true&pageHelp.pageSize=2000&pageHelp.pageNo=")) {
        ++sse_pages;
        EXPECT_NE(r.target.find("subClass=01%2C02%2C03"), std::string::npos);
        EXPECT_TRUE(r.target.ends_with("&order="));
        json result = json::array();
        // The upper bound cuts the last page short: page 2 of 2100 yields items 2000 to 2099.
        for (int i = (page - 1) * 2000; i < std::min(page * 2000, c.sse_total); ++i)
          result.push_back({{"fundCode", code_of(510000, i)}, {"secNameFull", "s"}});
        return FakeReply{200, "", {}, json{{"result", result}, {"pageHelp", {{"total", c.sse_total}}}}.dump()};
      }
      return FakeReply{404, "", {}, ""};
    });
    // The site bases only feed the Referer header, so they need not resolve.
    EtfListSources sources{server.base_url(), "http://site", server.base_url(), "http://site"};
    auto holder = *HttpClientHolder::create(fresh_client_builder);
    auto szse = run_inline(fetch_szse_etf_list(*holder, sources));
    auto sse = run_inline(fetch_sse_etf_list(*holder, sources));
    EXPECT_EQ(szse.has_value(), c.szse_ok) << c.name << (szse ? "" : szse.error().message);
    EXPECT_EQ(sse.has_value(), c.sse_ok) << c.name << (sse ? "" : sse.error().message);
    EXPECT_EQ(szse_pages, c.szse_pages) << c.name;
    EXPECT_EQ(sse_pages, c.sse_pages) << c.name;
  }
}

TEST(ExchangeEtfLists, ReportsRequestFailuresWithoutTheAddress) {
  test::FakeHttpServer server([](const FakeRequest&) { return FakeReply{503, "", {}, "busy"}; });
  EtfListSources sources{server.base_url(), "x", server.base_url(), "x"};
  auto holder = *HttpClientHolder::create(fresh_client_builder);
  EXPECT_EQ(run_inline(fetch_szse_etf_list(*holder, sources)).error().message,
            "szse_etf_list_http: 503 Service Unavailable");
  // Status 200 gets past the status check, so the broken body reaches the parser.
  server.set_handler([](const FakeRequest&) { return FakeReply{200, "", {}, "{not json"}; });
  EXPECT_TRUE(run_inline(fetch_sse_etf_list(*holder, sources)).error().message.starts_with("sse_etf_list_json: "));
  // Relies on nothing listening on that port, so the send itself fails.
  EtfListSources closed{"http://127.0.0.1:1", "x", "http://127.0.0.1:1", "x"};
  const std::string m = run_inline(fetch_sse_etf_list(*holder, closed)).error().message;
  EXPECT_TRUE(m.starts_with("sse_etf_list_request: ")) << m;
  // The request path must be gone from the message as well, not just the host.
  EXPECT_EQ(m.find("commonSoaQuery"), std::string::npos) << m;
}

TEST(ExchangeEtfLists, APageLargerThanTheCapFailsAsItsRequest) {
  // Well-formed pages padded past the cap and sent compressed: a few KB on the
  // wire that would expand to more than the cap in memory.
  auto padded = [](std::string text) {
    // Trailing spaces are valid JSON, so the size, one byte over the cap, is the only thing wrong
    // with the reply's body.
    text.resize(kEtfListReplyCap + 1, ' ');
    return FakeReply{200, "", {{"Content-Encoding", "gzip"}}, *diagnostics::gzip_compress(text)};
  };
  // Both lists are empty and would end as incomplete if they were read, so a request error shows
  // that the cap acted first.
  const FakeReply szse = padded(R"([{"metadata":{"recordcount":0,"pagecount":1},"data":[]}])");
  const FakeReply sse = padded(R"({"result":[],"pageHelp":{"total":0}})");
  test::FakeHttpServer server(
      [&](const FakeRequest& r) { return r.target.find("commonSoaQuery") == std::string::npos ? szse : sse; });
  EtfListSources sources{server.base_url(), "x", server.base_url(), "x"};
  auto holder = *HttpClientHolder::create(fresh_client_builder);
  // The cap of 16u << 20 prints as 16777216.
  const std::string tail = ": reply larger than " + std::to_string(kEtfListReplyCap) + " bytes";
  EXPECT_EQ(run_inline(fetch_szse_etf_list(*holder, sources)).error().message, "szse_etf_list_request" + tail);
  EXPECT_EQ(run_inline(fetch_sse_etf_list(*holder, sources)).error().message, "sse_etf_list_request" + tail);
}

}  // namespace
}  // namespace orv::tdx
