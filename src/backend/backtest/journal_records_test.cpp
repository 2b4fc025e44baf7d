/*
 * Checks the journal's derived values, its index text search and its commits against exact
 * outputs. The plain tests feed JSON literals to the pure functions. The fixture tests run whole
 * operations on a journal directory and then read the files back, so both the returned result and
 * the bytes on disk are pinned. Signal file and index are written in that order, and several tests
 * depend on which of the two has changed after a failure. The clock is moved by hand through
 * `now_ns_`, which feeds record ids and `updated_at`.
 */
#include "backend/backtest/journal_records.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "backend/backtest/journal_batches.hpp"
#include "backend/backtest/journal_test_fixture.hpp"
#include "backend/backtest/signal_text_edit.hpp"

namespace orv::backtest {
namespace {

using testing::JournalTest;

// The first case traces as 3.5 - 3.33 = 0.17; 0.17 / 3.33 gives 5.1051 percent, and 0.17 over the
// risk 3.33 - 3.2 = 0.13 gives 1.3077 R. Both are rounded to four decimals. Numeric strings are
// read as numbers, but "10 " with its trailing space is not, so that trade keeps its old profit.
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
    // An absent member dumps as "null", so the last case expects "null" for an R that was never
    // set.
    EXPECT_EQ(t.value("pnl_pct", Json()).dump(), c.pnl) << c.trade;
    EXPECT_EQ(t.value("r_multiple", Json()).dump(), c.r) << c.trade;
  }
}

// In the first case the open trade's 9 is left out: 2.5 - 1.25 = 1.25 over two closed trades, and
// R sums the single reading 1. In the third, "no" and "3.5 " give no reading, yet their trades
// still count, which makes 3 trades with a total of 3.5. The "junk" string is no trade and is not
// counted.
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
  // A signal without `trades` still gets all three members, so later readers find a null total and
  // not a missing one.
  Json bare = Json::object();
  recompute_signal_totals(bare);
  EXPECT_EQ(bare.dump(), R"({"total_pnl_pct":null,"total_r":null,"trade_count":0})");
}

// `timezone` is one of the optional members and shows up because the signal has it. `trades`,
// `pre_plan` and `updated_at` are signal-only and must not leak into the index.
TEST(JournalIndexEntry, CopiesTheSummaryMembersOnly) {
  Json signal = Json::parse(R"({"signal_id":"sig_1","stock_code":"600000","timezone":"Asia/Shanghai",
    "trades":[],"updated_at":5,"pre_plan":{},"status":"未开始","created_at":4})");
  Json entry = build_index_entry(signal);
  EXPECT_EQ(entry.dump(),
            R"({"batch_id":null,"created_at":4,"signal_date":null,"signal_id":"sig_1","signal_time":null,)"
            R"("signal_ts":null,"status":"未开始","stock_code":"600000","stock_name":null,"timeframe":null,)"
            R"("timezone":"Asia/Shanghai","total_pnl_pct":null,"total_r":null,"trade_count":null})");
}

// The non-object "x" has to be stepped over, not treated as an entry, and the second "a" keeps its
// old content. The unknown id "zzz" leaves the size at 3.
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

// The signal file is committed before the index is read as a list, so an index that is an object
// fails the call while the new status "b" is already on disk. The unreadable index keeps its
// bytes.
TEST_F(RecordsTest, CommitIntoAMalformedIndexKeepsTheSignalWritten) {
  put_journal("bt_s.json", Json{{"signal_id", "s"}, {"status", "a"}});
  put_file(dir() / "index.json", "{}");
  auto out = apply_signal_edits(*state_, "s", Json{{"status", "b"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kIndexMalformed);
  EXPECT_EQ(file_json("bt_s.json")["status"], "b");
  EXPECT_EQ(file_bytes(dir() / "index.json"), "{}");
}

// An index or batch list that is an array holding no record is as unreadable
// as one that is no array: a write refuses it and leaves it as it was,
// instead of appending its rows after the junk.
TEST_F(RecordsTest, AListOfNonRecordsIsMalformedAndNeverAppendedTo) {
  put_journal("bt_s.json", Json{{"signal_id", "s"}, {"status", "a"}});
  for (const char* junk : {"[1,2,3]", R"(["x"])", "[null,[]]"}) {
    put_file(dir() / "index.json", junk);
    auto edited = apply_signal_edits(*state_, "s", Json{{"status", "b"}});
    ASSERT_FALSE(edited) << junk;
    EXPECT_EQ(edited.error(), kIndexMalformed);
    EXPECT_EQ(file_bytes(dir() / "index.json"), junk);
    put_file(dir() / "batches.json", junk);
    // index.json still holds the same junk here, so the error shows that the batch list is what
    // gets refused.
    auto batch = create_batch(*state_, Json::object(), false);
    ASSERT_FALSE(batch) << junk;
    EXPECT_EQ(batch.error(), kBatchesMalformed);
    EXPECT_EQ(file_bytes(dir() / "batches.json"), junk);
  }
}

// A write cut off between a signal file and its index row leaves a file no
// row names. The first new signal of a process removes those over an hour
// old; fresh ones (a write may be under way) and named ones stay.
TEST_F(RecordsTest, TheFirstNewSignalRemovesOldOrphanSignalFiles) {
  // Only `sig_named` has a row. The files all carry the id "x" inside, so it is the file name, not
  // the content, that ties a file to its row.
  put_journal("index.json", Json::array({Json{{"signal_id", "sig_named"}}}));
  for (const char* name : {"bt_sig_named.json", "bt_sig_orphan.json", "bt_sig_fresh.json", "bt_other.json"})
    put_journal(name, Json{{"signal_id", "x"}});
  // Two hours back for both access and modification time, which is past the one-hour limit.
  // `bt_sig_fresh.json` is left out of the loop below and keeps its current time.
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const char* name : {"bt_sig_named.json", "bt_sig_orphan.json", "bt_other.json"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / name).c_str(), old_times, 0), 0);
  ASSERT_TRUE(create_signal(*state_, Json::object()));
  EXPECT_FALSE(exists("bt_sig_orphan.json"));
  // Each survivor has one reason to stay: a row names it, it is too young, or its name does not
  // begin with `bt_sig_`. The last one is old and has no row, so only its name protects it.
  for (const char* name : {"bt_sig_named.json", "bt_sig_fresh.json", "bt_other.json"}) EXPECT_TRUE(exists(name)) << name;
}

TEST_F(RecordsTest, IdsThatNameNoFileAreNeverReadOrWritten) {
  // A signal file sits where a traversing id would lead.
  put_journal("../bt_x.json", Json{{"signal_id", "x"}});
  // The explicit length 3 keeps the null byte inside the last id; built from the bare literal, the
  // string would end after "a". Each id must come back as not found, not as an error.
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
  // A refused id must not leave a new file in the journal directory either.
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
    // Ids are taken from the clock's nanoseconds, so the clock moves on between the signals.
    now_ns_ += 1'000'003;
  }
  // Parsing and dumping again sorts the members and indents by two, so a text equal to its own
  // canonical form is proved to be in the journal's format, with the final newline.
  auto canonical = [](const std::string& text) { return Json::parse(text).dump(2) + "\n"; };
  // Written by this process: the entry is replaced in place.
  ASSERT_TRUE(create_trade(*state_, ids[1], Json{{"buy_price", 10}}));
  // The batch id holds a quote and a backslash, so the replaced entry must be escaped correctly
  // inside the text. The neighbours at 0 and 2 are checked afterwards for damage.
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
  // The first entry with this id is rebuilt from the signal, which drops its foreign member `zz`.
  // The 7 and the duplicate entry survive with their values, though the file as a whole is
  // reformatted.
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

namespace orv::backtest {
namespace {

// Entry 3 nests an "a" inside an array and entry 4 nests a "b" under `sub`; neither counts as a
// top-level match. The expected elements are therefore 4 for "a" and 5 for "b", where 6 would be
// the later duplicate.
TEST(JournalIndexText, FindsTheFirstTopLevelEntryOfAnId) {
  Json index = Json::parse(R"([7, {}, "x,y", [1, {"signal_id":"a"}], {"signal_id":"a","sub":{"signal_id":"b"}},
                              {"n":[{"signal_id":"b"}],"signal_id":"b"}, {"signal_id":"b"}, [], "last"])");
  const std::string text = index.dump(2);
  // Dumping a one-element array gives "[", a newline, the element, a newline and "]". Cutting two
  // characters from each end leaves the element with its two-space indent, so the expected range
  // starts at the indent and excludes any comma. For `{}` that is 8 characters cut to 4.
  auto element_text = [&](std::size_t i) {
    std::string one = Json::array({index[i]}).dump(2);
    return one.substr(2, one.size() - 4);
  };
  struct Case {
    const char* id;
    std::optional<std::size_t> element;
  };
  const Case cases[] = {{"a", 4}, {"b", 5}, {"c", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    // The id is passed in its JSON spelling, quotes included, because the search compares written
    // text.
    auto range = find_index_entry_text(text, Json(c.id).dump());
    ASSERT_EQ(range.has_value(), c.element.has_value()) << c.id;
    if (range) EXPECT_EQ(text.substr(range->first, range->second - range->first), element_text(*c.element)) << c.id;
  }
  EXPECT_FALSE(find_index_entry_text("[]", "\"a\""));
  EXPECT_FALSE(find_index_entry_text(R"([{"signal_id":"a"}])", "\"a\""));  // compact text is not this format
}

}  // namespace
}  // namespace orv::backtest

namespace orv::backtest {
namespace {

// Runs each update twice from the same starting bytes, once through the text edit and once through
// parse and rewrite, and demands equal records and equal files. A difference would mean that the
// result depends on who wrote the files last.
TEST_F(RecordsTest, TradeUpdatesInPlaceEqualWholeRewrites) {
  auto made = create_signal(*state_, Json{{"stock_code", "600000"}, {"pre_plan", {{"a", {1, 2}}}}, {"timezone", "tz"}});
  ASSERT_TRUE(made);
  const std::string id = (*made)["signal_id"];
  // A second signal gives the index a neighbouring entry that the text edit must leave alone.
  ASSERT_TRUE(create_signal(*state_, Json{{"stock_code", "other"}}));
  std::vector<std::string> trades;
  for (int i = 0; i < 4; ++i) {
    now_ns_ += 1'000'003;
    auto t = create_trade(*state_, id, Json{{"buy_price", 10 + i}, {"initial_stop_loss", 9}});
    ASSERT_TRUE(t && t->found);
    trades.push_back(t->record["trade_id"]);
  }
  const Json updates[] = {
      Json::parse(R"({"sell_price":11,"status":"已平仓","pnl_pct":99,"exit_reason":"目标\n到达 \"引号\""})"),
      Json::parse(R"({"status":"已平仓","pnl_pct":"3.5","r_multiple":"x","hold_bars":{"deep":[1,{"k":null}]}})"),
      Json::parse(R"({"status":"已平仓","sell_price":"9.5","initial_stop_loss":null})"),
      Json::parse(R"({"status":"持仓中","current_stop_loss":9.9})"),
  };
  const std::string signal_file = "bt_" + id + ".json";
  // The text road alone, as update_trade runs it (under the journal lock).
  auto in_place = [&](std::size_t i) {
    auto guard = backtest_write_lock(*state_).lock();
    EXPECT_TRUE(guard);
    return update_trade_in_place(*state_, id, trades[i % trades.size()], updates[i], journal_now_secs(*state_));
  };
  for (std::size_t i = 0; i < std::size(updates); ++i) {
    // One second forward per update, so `updated_at` changes between updates while both runs of
    // one update share the same time.
    now_ns_ += 1'000'000'000ull;
    const std::string signal_before = file_bytes(dir() / signal_file);
    const std::string index_before = file_bytes(dir() / "index.json");
    // This process wrote both files: the update is made on the text.
    auto taken = in_place(i);
    // Two layers are unwrapped here: an empty `taken` means the text edit declined and nothing was
    // done, whereas an error inside it means the edit was tried and failed.
    ASSERT_TRUE(taken) << i << ": the in-place road declined";
    ASSERT_TRUE(*taken) << i << ": " << taken->error();
    const RecordOutcome& fast = **taken;
    ASSERT_TRUE(fast.found) << i;
    const std::string signal_fast = file_bytes(dir() / signal_file);
    const std::string index_fast = file_bytes(dir() / "index.json");
    // The same update on files this process did not write takes the whole road.
    put_file(dir() / signal_file, signal_before);
    put_file(dir() / "index.json", index_before);
    // The restored bytes were themselves written by this process, so its record of both files is
    // dropped to make them count as foreign.
    forget_canonical_file(dir() / signal_file);
    forget_canonical_file(dir() / "index.json");
    ASSERT_FALSE(in_place(i)) << i << ": the in-place road took a file it did not write";
    ASSERT_EQ(file_bytes(dir() / signal_file), signal_before) << i;
    // The full rewrite makes both files this process's own again, which the next round relies on
    // for its in-place run.
    auto whole = update_trade(*state_, id, trades[i % trades.size()], updates[i]);
    ASSERT_TRUE(whole && whole->found) << i;
    EXPECT_EQ(fast.record, whole->record) << i;
    EXPECT_EQ(signal_fast, file_bytes(dir() / signal_file)) << i;
    EXPECT_EQ(index_fast, file_bytes(dir() / "index.json")) << i;
  }
  Json signal = file_json(signal_file);
  EXPECT_EQ(signal["trade_count"], 3);
  // The closed trades give 10 (buy 10, sell 11, replacing the sent 99), 3.5 (the string, as there
  // is no sell price) and -20.8333 (buy 12, sell 9.5), which sum to -7.3333. R is 1 plus -2.5 / 3
  // = -0.8333, so 0.1667: the null stop did not replace the 9, and "x" gives no reading. The
  // fourth trade is open and left out.
  EXPECT_EQ(signal["total_pnl_pct"].dump(), "-7.3333");
  EXPECT_EQ(signal["total_r"].dump(), "0.1667");
}

}  // namespace
}  // namespace orv::backtest
