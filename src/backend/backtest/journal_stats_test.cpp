/*
 * Checks the figures, the export and their handling of absent or damaged files against a journal
 * folder that each test writes for itself. Every figures case goes through both backtest_stats and
 * backtest_export, so the two routes cannot drift apart unnoticed. The tests write index.json and
 * the bt_ files named by its rows, then call the functions on the fixture's state.
 */
#include "backend/backtest/journal_stats.hpp"

#include "backend/backtest/journal_test_fixture.hpp"

namespace orv::backtest {
namespace {

using testing::JournalTest;

using StatsTest = JournalTest;

// One closed signal holding `trades`.
void journal_with_trades(StatsTest& t, const char* trades);

TEST_F(StatsTest, FiguresOfClosedTrades) {
  struct Case {
    const char* trades;
    const char* stats;
  };
  // In the first case one win in four trades gives 0.25, and the losses -1 and "0" average to
  // -0.5; the second has two wins in three, 0.6667.
  const Case cases[] = {
      // The trade without pnl_pct is a loss with no reading to average.
      {R"([{"status":"已平仓","pnl_pct":2.5,"r_multiple":1,"hold_bars":3},{"status":"已平仓","pnl_pct":-1},
           {"status":"已平仓","pnl_pct":"0"},{"status":"已平仓"}])",
       R"({"avg_hold_bars":3.0,"avg_loss_pct":-0.5,"avg_r":1.0,"avg_win_pct":2.5,"signal_count":1,)"
       R"("trade_count":4,"win_rate":0.25})"},
      {R"([{"status":"已平仓","pnl_pct":1},{"status":"已平仓","pnl_pct":2},{"status":"已平仓","pnl_pct":-3}])",
       R"({"avg_hold_bars":null,"avg_loss_pct":-3.0,"avg_r":null,"avg_win_pct":1.5,"signal_count":1,)"
       R"("trade_count":3,"win_rate":0.6667})"},
      // "abc" is a loss without a reading; "NaN" is neither but still counts.
      {R"([{"status":"已平仓","pnl_pct":"abc"},{"status":"已平仓","pnl_pct":"NaN"},{"status":"持仓中","pnl_pct":5}])",
       R"({"avg_hold_bars":null,"avg_loss_pct":null,"avg_r":null,"avg_win_pct":null,"signal_count":1,)"
       R"("trade_count":2,"win_rate":0.0})"},
      {"[]",
       R"({"avg_hold_bars":null,"avg_loss_pct":null,"avg_r":null,"avg_win_pct":null,"signal_count":1,)"
       R"("trade_count":0,"win_rate":null})"},
  };
  for (const auto& c : cases) {
    journal_with_trades(*this, c.trades);
    auto stats = backtest_stats(*state_, std::nullopt);
    ASSERT_TRUE(stats) << stats.error();
    // Comparing the dumped text also pins the key order and the number form, such as 3.0 rather
    // than 3 for a mean.
    EXPECT_EQ(stats->dump(), c.stats) << c.trades;
    // The export computes the same figures from its own single read.
    auto doc = backtest_export(*state_, std::nullopt);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)["stats"].dump(), c.stats) << c.trades;
  }
}

void journal_with_trades(StatsTest& t, const char* trades) {
  t.put_file(t.dir() / "index.json", R"([{"signal_id":"s","status":"已结束","signal_ts":1,"timeframe":30}])");
  // The file's own signal_id must be "s" like its name, or the export would refuse it through
  // read_signal_file.
  t.put_file(t.dir() / "bt_s.json",
             std::string(R"({"signal_id":"s","status":"已结束","trades":)") + trades + "}");
}

TEST_F(StatsTest, RowsWithoutFilesCountAndBrokenFilesFail) {
  // The rows name an absent file, an unusable path and nothing at all; all three count as signals
  // though none adds a trade.
  put_file(dir() / "index.json", R"([{"signal_id":"gone","status":"已结束"},{"signal_id":"../x","status":"已结束"},
                                    {"status":"已结束"}])");
  auto stats = backtest_stats(*state_, std::nullopt);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)["signal_count"], 3);
  auto doc = backtest_export(*state_, std::nullopt);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["signals"].empty());

  put_file(dir() / "bt_gone.json", "[1]");
  EXPECT_TRUE(backtest_stats(*state_, std::nullopt));  // skipped by the figures
  EXPECT_FALSE(backtest_export(*state_, std::nullopt));  // refused by the export
  // An unfinished object fails in the parser, so the statistics report an error too, unlike for
  // [1].
  put_file(dir() / "bt_gone.json", "{");
  EXPECT_FALSE(backtest_stats(*state_, std::nullopt));
}

TEST_F(StatsTest, ExportListsSignalsWithoutTradesAndEveryTrade) {
  // Rows a and c are in no batch, one by an empty batch_id and one by none, so "" selects both and
  // leaves out b.
  put_file(dir() / "index.json", R"([{"signal_id":"a","batch_id":""},{"signal_id":"b","batch_id":"b1"},
                                    {"signal_id":"c"}])");
  put_file(dir() / "bt_a.json", R"({"signal_id":"a","trades":[{"status":"持仓中"},{"status":"已平仓","pnl_pct":1}]})");
  put_file(dir() / "bt_b.json", R"({"signal_id":"b","trades":[{"status":"已平仓","pnl_pct":2}]})");
  put_file(dir() / "bt_c.json", R"({"signal_id":"c","trades":"odd"})");
  auto doc = backtest_export(*state_, std::string(""));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["signals"].dump(), R"([{"signal_id":"a"},{"signal_id":"c"}])");
  // Both trades of a are listed, open or closed, but just the closed one enters trade_count; the
  // text "odd" in c adds none.
  EXPECT_EQ((*doc)["trades"].size(), 2u);
  EXPECT_EQ((*doc)["stats"]["signal_count"], 2);
  EXPECT_EQ((*doc)["stats"]["trade_count"], 1);
  auto b1 = backtest_export(*state_, std::string("b1"));
  ASSERT_TRUE(b1);
  EXPECT_EQ((*b1)["stats"]["avg_win_pct"], 2.0);
}

}  // namespace
}  // namespace orv::backtest
