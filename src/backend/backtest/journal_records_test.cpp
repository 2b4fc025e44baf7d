#include "backend/backtest/journal_records.hpp"

#include <gtest/gtest.h>

#include "backend/backtest/journal_test_fixture.hpp"

namespace orv::backtest {
namespace {

using testing::JournalTest;

TEST(JournalTradeMetrics, ComputesRoundedProfitAndR) {
  struct Case {
    const char* trade;
    const char* pnl;  // dump of pnl_pct after the call
    const char* r;    // dump of r_multiple after the call
  };
  const Case cases[] = {
      {R"({"buy_price":3.33,"sell_price":3.5,"initial_stop_loss":3.2})", "5.1051", "1.3077"},
      {R"({"buy_price":10,"sell_price":9.5,"initial_stop_loss":9.8})", "-5.0", "-2.5"},
      {R"({"buy_price":10,"sell_price":11,"initial_stop_loss":9})", "10.0", "1.0"},
      {R"({"buy_price":"10","sell_price":"11","initial_stop_loss":"9"})", "10.0", "1.0"},
      // A zero buy price or a missing sell price changes nothing.
      {R"({"buy_price":0,"sell_price":1,"pnl_pct":7,"r_multiple":8})", "7", "8"},
      {R"({"buy_price":10,"pnl_pct":7,"r_multiple":8})", "7", "8"},
      // No risk: the profit changes, R keeps what it held.
      {R"({"buy_price":10,"sell_price":11,"initial_stop_loss":10,"r_multiple":8})", "10.0", "8"},
      {R"({"buy_price":10,"sell_price":11,"initial_stop_loss":null,"r_multiple":8})", "10.0", "8"},
      {R"({"buy_price":"10 ","sell_price":11,"pnl_pct":7})", "7", "null"},
  };
  for (const auto& c : cases) {
    Json t = Json::parse(c.trade);
    compute_trade_metrics(t);
    EXPECT_EQ(t.value("pnl_pct", Json()).dump(), c.pnl) << c.trade;
    EXPECT_EQ(t.value("r_multiple", Json()).dump(), c.r) << c.trade;
  }
}

TEST(JournalSignalTotals, CountClosedTradesOnly) {
  struct Case {
    const char* trades;
    const char* totals;  // trade_count, total_pnl_pct, total_r
  };
  const Case cases[] = {
      {R"([{"status":"持仓中","pnl_pct":9},{"status":"已平仓","pnl_pct":2.5,"r_multiple":1},
           {"status":"已平仓","pnl_pct":-1.25}])",
       "[2,1.25,1.0]"},
      {R"([{"status":"持仓中","pnl_pct":9,"r_multiple":1}])", "[0,null,null]"},
      {R"([{"status":"已平仓","pnl_pct":"3.5","r_multiple":"x"},{"status":"已平仓","pnl_pct":"3.5 "},
           {"status":"已平仓","pnl_pct":"no"}, "junk"])",
       "[3,3.5,null]"},
      {R"({"not":"an array"})", "[0,null,null]"},
  };
  for (const auto& c : cases) {
    Json signal = {{"trades", Json::parse(c.trades)}};
    recompute_signal_totals(signal);
    Json got = Json::array({signal["trade_count"], signal["total_pnl_pct"], signal["total_r"]});
    EXPECT_EQ(got.dump(), c.totals) << c.trades;
  }
  Json bare = Json::object();
  recompute_signal_totals(bare);
  EXPECT_EQ(bare.dump(), R"({"total_pnl_pct":null,"total_r":null,"trade_count":0})");
}

TEST(JournalIndexEntry, CopiesTheSummaryMembersOnly) {
  Json signal = Json::parse(R"({"signal_id":"sig_1","stock_code":"600000","timezone":"Asia/Shanghai",
    "trades":[],"updated_at":5,"pre_plan":{},"status":"未开始","created_at":4})");
  Json entry = build_index_entry(signal);
  EXPECT_EQ(entry.dump(),
            R"({"batch_id":null,"created_at":4,"signal_date":null,"signal_id":"sig_1","signal_time":null,)"
            R"("signal_ts":null,"status":"未开始","stock_code":"600000","stock_name":null,"timeframe":null,)"
            R"("timezone":"Asia/Shanghai","total_pnl_pct":null,"total_r":null,"trade_count":null})");
}

TEST(JournalIndexEntry, ReplacesTheFirstMatchAndNeverAppends) {
  Json entries = Json::parse(R"(["x",{"signal_id":"a","n":1},{"signal_id":"a","n":2}])");
  replace_index_entry(entries, Json{{"signal_id", "a"}, {"status", "new"}});
  EXPECT_EQ(entries[0], "x");
  EXPECT_EQ(entries[1]["status"], "new");
  EXPECT_EQ(entries[2]["n"], 2);
  replace_index_entry(entries, Json{{"signal_id", "zzz"}});
  EXPECT_EQ(entries.size(), 3u);
}

using RecordsTest = JournalTest;

TEST_F(RecordsTest, CommitIntoAMalformedIndexKeepsTheSignalWritten) {
  put_journal("bt_s.json", Json{{"signal_id", "s"}, {"status", "a"}});
  put_file(dir() / "index.json", "{}");
  auto out = apply_signal_edits(*state_, "s", Json{{"status", "b"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kIndexMalformed);
  EXPECT_EQ(file_json("bt_s.json")["status"], "b");
  EXPECT_EQ(file_bytes(dir() / "index.json"), "{}");
}

TEST_F(RecordsTest, IdsThatNameNoFileAreNeverReadOrWritten) {
  // A signal file sits where a traversing id would lead.
  put_journal("../bt_x.json", Json{{"signal_id", "x"}});
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "..", ".", "a\\b", std::string("a\0b", 3)}) {
    auto edit = apply_signal_edits(*state_, id, Json::object());
    ASSERT_TRUE(edit) << edit.error();
    EXPECT_FALSE(edit->found) << id;
    auto trade = create_trade(*state_, id, Json::object());
    ASSERT_TRUE(trade);
    EXPECT_FALSE(trade->found) << id;
    auto deleted = delete_signal(*state_, id);
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(*deleted) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "bt_x.json"));
  EXPECT_TRUE(journal_names().empty());
}

}  // namespace
}  // namespace orv::backtest

namespace orv::backtest {
namespace {

TEST_F(RecordsTest, CommitsKeepTheIndexInItsOwnFormatWhoeverWroteItLast) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto made = create_signal(*state_, Json{{"stock_code", "c" + std::to_string(i)}, {"timezone", "tz"}});
    ASSERT_TRUE(made) << made.error();
    ids.push_back((*made)["signal_id"]);
    now_ns_ += 1'000'003;
  }
  auto canonical = [](const std::string& text) { return Json::parse(text).dump(2) + "\n"; };
  // Written by this process: the entry is replaced in place.
  ASSERT_TRUE(create_trade(*state_, ids[1], Json{{"buy_price", 10}}));
  auto edited = apply_signal_edits(*state_, ids[1], Json{{"status", "已结束"}, {"batch_id", "b\"1\\n"}});
  ASSERT_TRUE(edited && edited->found);
  std::string text = file_bytes(dir() / "index.json");
  EXPECT_EQ(text, canonical(text));
  Json index = Json::parse(text);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[1], build_index_entry(edited->record));
  EXPECT_EQ(index[0]["stock_code"], "c0");
  EXPECT_EQ(index[2]["stock_code"], "c2");

  // Written by someone else (compact, unsorted, a duplicate id, a non-object):
  // the index is read and rewritten whole.
  put_file(dir() / "index.json", "[7,{\"signal_id\":\"" + ids[2] + "\",\"zz\":1},{\"signal_id\":\"" + ids[2] + "\"}]");
  ASSERT_TRUE(apply_signal_edits(*state_, ids[2], Json{{"status", "x"}}));
  text = file_bytes(dir() / "index.json");
  EXPECT_EQ(text, canonical(text));
  index = Json::parse(text);
  EXPECT_EQ(index[0], 7);
  EXPECT_EQ(index[1]["status"], "x");
  EXPECT_FALSE(index[1].contains("zz"));
  EXPECT_EQ(index[2], (Json{{"signal_id", ids[2]}}));
  // From then on the text is this process's again; the first match is the one replaced.
  ASSERT_TRUE(apply_signal_edits(*state_, ids[2], Json{{"status", "y"}}));
  index = file_json("index.json");
  EXPECT_EQ(index[1]["status"], "y");
  EXPECT_EQ(index[2], (Json{{"signal_id", ids[2]}}));
  EXPECT_EQ(file_bytes(dir() / "index.json"), canonical(file_bytes(dir() / "index.json")));
}

}  // namespace
}  // namespace orv::backtest
