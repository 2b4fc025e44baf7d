/*
 * Sends good, odd and broken bodies to the two symbol cache routes and compares each reply as raw
 * text, so key order and spacing are pinned along with the values. The unload tests then read the
 * event log back from the fixture's log folder and match its lines to the requests in sending
 * order. The last test takes that folder away to show that the reply does not depend on the log.
 */
#include "backend/routes/symbol_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/routes/quotes_route_test_fixture.hpp"
#include "support/deep_json.hpp"

namespace orv {
namespace {

using nlohmann::json;

class SymbolCacheRoutes : public market::testing::QuotesRouteTest {
 protected:
  // Parses the log one line at a time, so an event must be a whole JSON object on its own line; a
  // broken line throws and fails the test. A missing file gives an empty list.
  std::vector<json> events() const {
    std::vector<json> out;
    std::ifstream in(logs_.path() / "symbol_cache_events.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(SymbolCacheRoutes, WatchlistIsAcknowledgedWithItsSymbols) {
  // The first case drops 1 and null but keeps the order and the repeated SH.600000. In the others
  // no list is found under "symbols", which gives an empty list and not an error.
  struct Case {
    const char* body;
    const char* symbols;
  } cases[] = {
      {R"({"symbols":["SH.600000",1,null,"SZ.000001","SH.600000"]})", R"(["SH.600000","SZ.000001","SH.600000"])"},
      {"", "[]"},
      {"not json", "[]"},
      {R"(["SH.600000"])", "[]"},
      {R"({"symbols":"SH.600000"})", "[]"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/api/cache/watchlist", {}, c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(*r.header("x-orvanta-watchlist-cache-engine"), "inproc-history-cache-removed");
    EXPECT_EQ(r.body, std::string(R"({"disk_cache_write":false,"engine":"inproc-history-cache-removed",)"
                                  R"("reason":"user_history_disk_cache_removed","s":"ok","scheduled":false,)"
                                  R"("status":"skipped","symbols":)") +
                          c.symbols + R"(,"temporary_pytdx_disk_cache":false})")
        << c.body;
  }
  // The acknowledgement has no side effects: no sidecar request, and no event log, which only the
  // unload route writes.
  EXPECT_TRUE(sidecar_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(logs_.path() / "symbol_cache_events.log"));
}

TEST_F(SymbolCacheRoutes, UnloadAnswersAndLogsTheEvent) {
  // "previous_symbol" wins over "symbol" when its key is present, even as null: the second case
  // answers null and not SH.600000. With neither key the reply holds an empty string while the log
  // holds null. Values of other types, such as 7, pass through unchanged.
  struct Case {
    const char* body;
    const char* reply_symbol;
    json previous, current;
  } cases[] = {
      {R"({"symbol":"SH.600000","current_symbol":"SZ.000001"})", R"("SH.600000")", "SH.600000", "SZ.000001"},
      {R"({"previous_symbol":null,"symbol":"SH.600000"})", "null", nullptr, nullptr},
      {"", R"("")", nullptr, nullptr},
      {R"({"previous_symbol":7,"current_symbol":{"a":1}})", "7", 7, json{{"a", 1}}},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/client_symbol_unload", {}, c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(*r.header("x-orvanta-symbol-unload-engine"), "inproc-runtime-cache-noop");
    EXPECT_EQ(r.body, std::string(R"({"cleared":{},"reason":"python_runtime_cache_not_started","s":"ok","skipped":true,"symbol":)") +
                          c.reply_symbol + "}")
        << c.body;
  }
  auto lines = events();
  ASSERT_EQ(lines.size(), 4u);
  // Line i belongs to case i, because the requests went out one after another and each appended
  // one line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json& e = lines[i];
    EXPECT_EQ(e.size(), 7u);
    EXPECT_EQ(e["event"], "symbol_unload");
    EXPECT_EQ(e["engine"], "inproc-runtime-cache-noop");
    EXPECT_EQ(e["cleared"], false);
    EXPECT_EQ(e["reason"], "python_runtime_cache_not_started");
    EXPECT_EQ(e["previous_symbol"], cases[i].previous) << i;
    EXPECT_EQ(e["current_symbol"], cases[i].current) << i;
    const std::string ts = e["ts"];
    // 25 characters is the length of a timestamp in whole seconds: 19 for date and time plus 6 for
    // "+00:00". A fraction makes it longer.
    EXPECT_TRUE(ts.size() >= 25 && ts.ends_with("+00:00")) << ts;
  }
}

// The symbols are written back into the reply and the log line: a body nested
// past the cap is read as not JSON (an empty object), one at the cap as before.
TEST_F(SymbolCacheRoutes, UnloadBodiesNestedPastTheCapAreNotJson) {
  std::size_t logged = 0;
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // The enclosing object is one level itself, so depth - 1 arrays bring the whole body to depth.
    const std::string symbol = test::nested_arrays(depth - 1);
    auto r = send("POST", "/client_symbol_unload", {}, R"({"symbol":)" + symbol + "}");
    ASSERT_EQ(r.status, 200);
    const std::string reply_symbol = refused ? R"("")" : symbol;
    EXPECT_EQ(r.body, R"({"cleared":{},"reason":"python_runtime_cache_not_started","s":"ok","skipped":true,"symbol":)" +
                          reply_symbol + "}");
    auto lines = events();
    // A refused body is still logged, with a null previous symbol, so the count grows by one each
    // round.
    ASSERT_EQ(lines.size(), ++logged);
    EXPECT_EQ(lines.back()["previous_symbol"], refused ? json(nullptr) : json::parse(symbol));
  }
  EXPECT_EQ(send("GET", "/health").status, 200);
}

TEST_F(SymbolCacheRoutes, UnloadAnswersEvenWhenTheLogCannotBeWritten) {
  // A file where the log folder should be.
  std::filesystem::remove_all(logs_.path());
  // With a plain file at this path, no log file can be opened beneath it.
  test::write_plain_file(logs_.path(), "a file");
  auto r = send("POST", "/client_symbol_unload", {}, R"({"symbol":"SH.600000"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"cleared":{},"reason":"python_runtime_cache_not_started","s":"ok","skipped":true,"symbol":"SH.600000"})");
  // Puts a real folder back for whatever uses logs_ after the test body.
  std::filesystem::remove(logs_.path());
  std::filesystem::create_directories(logs_.path());
}

}  // namespace
}  // namespace orv
