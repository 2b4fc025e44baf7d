// End-to-end tests of the back-test journal routes through the real service,
// with a fake sidecar that records what is forwarded to it.
#include "backend/routes/backtest.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "backend/backtest/journal_test_fixture.hpp"
#include "backend/backtest/review_forms.hpp"
#include "base64.hpp"
#include "support/deep_json.hpp"
#include "support/disk_limits.hpp"

namespace orv::backtest {
namespace {

using testing::JournalTest;
using testing::ScopedWriteFault;

// Adds a signal factory to the journal fixture, which supplies the service call, the settable
// clock now_ns_ and the journal folder behind dir().
class BacktestRoutesTest : public JournalTest {
 public:
  // Creates a signal through the service and returns its id.
  std::string new_signal(const std::string& body = "{}") {
    auto r = call("POST", "/backtest/signals", body);
    // A failed create is reported but does not stop the test, as ASSERT cannot be used in a
    // function that returns a value. The id is then the empty string if the reply has none.
    EXPECT_EQ(r.status, 201) << r.body;
    now_ns_ += 1'000'003;  // the next id differs
    return json_of(r).value("signal_id", "");
  }
};

// Follows one signal from creation to deletion beside a second one made of defaults, and checks
// the reply, the signal file and the index at each stage.
TEST_F(BacktestRoutesTest, SignalLifecycle) {
  // The body also sets status and replay_start_ts, which a create does not take from the client:
  // below, the status comes back as 未开始 and the replay start as null.
  auto r = call("POST", "/backtest/signals", R"({"stock_code":"600000","status":"已结束","timeframe":"60",
                                                 "timezone":"Asia/Shanghai","replay_start_ts":5})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(engine_of(r), "inproc-json-store");
  Json made = json_of(r);
  const std::string id = made["signal_id"];
  // The id is the low 48 bits of the nanosecond clock in decimal, so two signals made at the same
  // clock value would ask for the same id.
  EXPECT_EQ(id, "sig_" + std::to_string(testing::kJournalClockStart & ((uint64_t{1} << 48) - 1)));
  EXPECT_EQ(made["status"], "未开始");
  EXPECT_EQ(made["timeframe"], "60");
  EXPECT_EQ(made["timezone"], "Asia/Shanghai");
  EXPECT_TRUE(made["replay_start_ts"].is_null());
  EXPECT_EQ(made["created_at"], 1'700'000'000u);
  EXPECT_EQ(made["s"], "ok");

  // Seven seconds on, so the second signal gets another id and the edit below is stamped
  // 1'700'000'007.
  now_ns_ += 7'000'000'000ull;
  auto defaults = call("POST", "/backtest/signals", "{}");
  ASSERT_EQ(defaults.status, 201);
  Json d = json_of(defaults);
  for (const char* k : {"stock_code", "stock_name", "signal_date", "signal_time", "batch_id", "source_batch_id"})
    EXPECT_EQ(d[k], "") << k;
  EXPECT_TRUE(d["signal_ts"].is_null());
  // The default timeframe is the number 30, while a timeframe given by the client keeps its type,
  // as the text "60" did above.
  EXPECT_EQ(d["timeframe"], 30);
  EXPECT_EQ(d["pre_plan"], Json::object());
  EXPECT_EQ(d["trades"], Json::array());
  // An optional field that was not sent is left out altogether, unlike the text fields above,
  // which are filled with "".
  EXPECT_FALSE(d.contains("timezone"));
  EXPECT_EQ(file_json("index.json").back()["signal_id"], d["signal_id"]);

  // Edit: finished and into batch B1; the list follows.
  r = call("PUT", "/backtest/signals/" + id, R"({"status":"已结束","batch_id":"B1","stock_code":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["stock_code"], "600000");
  EXPECT_EQ(json_of(r)["updated_at"], 1'700'000'007u);
  r = call("GET", "/backtest/signals");
  // Without a batch id the list holds signals of no batch. The first signal has just moved to B1,
  // so only the one made of defaults is left.
  EXPECT_EQ(json_of(r)["signals"].size(), 1u);
  r = call("GET", "/backtest/signals?batch_id=B1");
  ASSERT_EQ(json_of(r)["signals"].size(), 1u);
  EXPECT_EQ(json_of(r)["signals"][0]["signal_id"], id);
  // Two encoded blanks are trimmed to nothing and then select the signals of no batch, the same
  // single row as above.
  r = call("GET", "/backtest/signals?batch_id=%20%20");
  EXPECT_EQ(json_of(r)["signals"].size(), 1u);
  // Batch ids are compared with case, so b1 does not find B1. An unknown batch gives an empty list
  // and no 404.
  EXPECT_EQ(call("GET", "/backtest/signals?batch_id=b1").body, R"({"s":"ok","signals":[]})");

  r = call("GET", "/backtest/signals/" + id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["batch_id"], "B1");
  // An empty body is no JSON at all, while an array parses but has the wrong shape, so the two get
  // different errors.
  EXPECT_EQ(call("PUT", "/backtest/signals/" + id, "").body, R"({"error":"请求体必须是合法 JSON","s":"error"})");
  EXPECT_EQ(call("PUT", "/backtest/signals/" + id, "[]").body, R"({"error":"请求体必须是 JSON object","s":"error"})");

  // Delete with blanks around the id, then 404.
  r = call("DELETE", "/backtest/signals/%20" + id + "%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(exists("bt_" + id + ".json"));
  EXPECT_EQ(file_json("index.json").size(), 1u);
  for (const char* m : {"GET", "DELETE"}) {
    r = call(m, "/backtest/signals/" + id);
    EXPECT_EQ(r.status, 404) << m;
    EXPECT_EQ(r.body, R"({"error":"not_found","s":"error"})");
  }
  // A healthy journal answers in process, so the sidecar has seen no request in the whole test.
  EXPECT_TRUE(forwarded().empty());
}

// A delete takes every index row of the signal and keeps the others; with
// no index at all it leaves an empty one.
TEST_F(BacktestRoutesTest, DeleteTakesEveryIndexRowOfTheSignal) {
  // Declarators are evaluated from left to right and new_signal moves the clock after each create,
  // so a and b differ.
  const std::string a = new_signal(), b = new_signal();
  // Signal a gets two rows around b's, so a delete that stopped at the first match would leave the
  // last one behind.
  put_journal("index.json", Json::array({{{"signal_id", a}}, {{"signal_id", b}}, {{"signal_id", a}, {"x", 1}}}));
  ASSERT_EQ(call("DELETE", "/backtest/signals/" + a).status, 200);
  EXPECT_EQ(file_json("index.json"), Json::array({{{"signal_id", b}}}));
  EXPECT_FALSE(exists("bt_" + a + ".json"));

  // With the index gone, b is known only by its own file, and that is enough for the delete to
  // succeed.
  std::filesystem::remove(dir() / "index.json");
  ASSERT_EQ(call("DELETE", "/backtest/signals/" + b).status, 200);
  EXPECT_EQ(file_json("index.json"), Json::array());
  EXPECT_FALSE(exists("bt_" + b + ".json"));
}

// Takes a trade from open to closed and checks which fields the client may set, which the service
// computes, and how the figures reach the signal file and the index.
TEST_F(BacktestRoutesTest, TradesComputeMetricsAndTotals) {
  const std::string id = new_signal();
  // A new trade starts open: the sell price sent here is dropped, and the current stop is set to
  // the initial one, 9 instead of the 1 that was sent.
  auto r = call("POST", "/backtest/signals/" + id + "/trades",
                R"({"buy_price":10,"initial_stop_loss":9,"current_stop_loss":1,"sell_price":50})");
  ASSERT_EQ(r.status, 201) << r.body;
  Json trade = json_of(r);
  EXPECT_EQ(trade["current_stop_loss"], 9);
  EXPECT_EQ(trade["hold_bars"], 0);
  EXPECT_EQ(trade["status"], "持仓中");
  EXPECT_TRUE(trade["pnl_pct"].is_null());
  EXPECT_TRUE(trade["sell_price"].is_null());
  Json signal = file_json("bt_" + id + ".json");
  EXPECT_EQ(signal["status"], "回测中");
  // Only closed trades count, so the open one leaves the total at 0. It becomes 1 after the
  // closing edit below.
  EXPECT_EQ(signal["trade_count"], 0);
  const std::string tid = trade["trade_id"];

  // The edit closes the trade and also sends three values that must be ignored: a ready-made
  // pnl_pct, a second initial stop and a new buy price.
  r = call("PUT", "/backtest/signals/" + id + "/trades/" + tid,
           R"({"sell_price":11,"status":"已平仓","pnl_pct":99,"initial_stop_loss":8,"buy_price":12})");
  ASSERT_EQ(r.status, 200) << r.body;
  trade = json_of(r);
  // Bought at 10 and sold at 11 gives (11 - 10) / 10 * 100 = 10.0. The text is compared because as
  // Json numbers 10 and 10.0 would be equal.
  EXPECT_EQ(trade["pnl_pct"].dump(), "10.0");
  // The gain of 1 over the initial risk of 10 - 9 = 1 gives 1.0. The ignored stop of 8 would have
  // given 0.5.
  EXPECT_EQ(trade["r_multiple"].dump(), "1.0");
  EXPECT_EQ(trade["initial_stop_loss"], 9);
  EXPECT_EQ(trade["buy_price"], 10);
  signal = file_json("bt_" + id + ".json");
  EXPECT_EQ(signal["trade_count"], 1);
  EXPECT_EQ(signal["total_pnl_pct"].dump(), "10.0");
  EXPECT_EQ(file_json("index.json")[0]["total_pnl_pct"].dump(), "10.0");

  // initial_stop_loss is filled once: a trade without one takes the first value.
  now_ns_ += 1'000'003;  // a new trade id
  r = call("POST", "/backtest/signals/" + id + "/trades", R"({"buy_price":10})");
  const std::string t2 = json_of(r)["trade_id"];
  // A null does not count as the first value, so the 8 sent next is still accepted.
  call("PUT", "/backtest/signals/" + id + "/trades/" + t2, R"({"initial_stop_loss":null})");
  r = call("PUT", "/backtest/signals/" + id + "/trades/" + t2, R"({"initial_stop_loss":8})");
  EXPECT_EQ(json_of(r)["initial_stop_loss"], 8);

  // Flush with an empty body refreshes the signal and its entry.
  now_ns_ += 5'000'000'000ull;
  r = call("POST", "/backtest/signals/" + id + "/flush");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["updated_at"], 1'700'000'005u);

  // One refused request: what is sent, and the status and error text that must come back.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // An unknown signal is signal_not_found only when adding a trade; the other routes say
  // not_found. Flush accepts an empty body, as shown above, but not one that fails to parse, while
  // a new trade needs a JSON object.
  const Case cases[] = {
      {"POST", "/backtest/signals/nope/trades", "{}", 404, "signal_not_found"},
      {"PUT", "/backtest/signals/nope/trades/" + tid, "{}", 404, "not_found"},
      {"POST", "/backtest/signals/nope/flush", "", 404, "not_found"},
      {"PUT", "/backtest/signals/" + id + "/trades/trd_none", "{}", 404, "not_found"},
      {"POST", "/backtest/signals/" + id + "/trades", "[]", 400, "请求体必须是 JSON object"},
      {"POST", "/backtest/signals/" + id + "/trades", "", 400, "请求体必须是合法 JSON"},
      {"POST", "/backtest/signals/" + id + "/flush", "x", 400, "请求体必须是合法 JSON"},
  };
  for (const auto& c : cases) {
    r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.target;
    // Refusals carry the engine header too, so a client can tell who answered.
    EXPECT_EQ(engine_of(r), "inproc-json-store");
  }
}

// Creates batches with and without adopting signals, then deletes one and checks that it takes its
// own signals along and no others.
TEST_F(BacktestRoutesTest, BatchesAdoptListAndDelete) {
  const std::string a = new_signal();
  // The batch "other" has no record of its own, yet naming it is enough to keep this signal from
  // being adopted.
  const std::string b = new_signal(R"({"batch_id":"other"})");
  auto r = call("POST", "/backtest/batches", R"({"name":"  first  ","assign_current":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  Json batch = json_of(r);
  const std::string bid = batch["batch_id"];
  // The id comes from the clock as it stands now, so now_ns_ must not move between the create and
  // this line.
  EXPECT_EQ(bid, "btbatch_" + low40_hex(now_ns_.load()));
  EXPECT_EQ(batch["name"], "first");
  EXPECT_EQ(batch["signal_count"], 1);
  EXPECT_EQ(file_json("bt_" + a + ".json")["batch_id"], bid);
  EXPECT_EQ(file_json("bt_" + b + ".json")["batch_id"], "other");
  EXPECT_EQ(file_json("batches.json")[0]["signal_count"], 1);

  now_ns_ += 1'000'000'000ull;
  // A blank name counts as none, and the batch is named after the clock: the fixed prefix, then
  // the clock's hex digits without the first four.
  r = call("POST", "/backtest/batches", R"({"name":"   ","assign_current":"true"})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(json_of(r)["name"], "回测批次 " + low40_hex(now_ns_.load()).substr(4));
  // A body that is not JSON is treated as having no fields here, unlike for signals and trades.
  // The clock has not moved since the last create, yet the list below must show both batches,
  // three in all.
  EXPECT_EQ(call("POST", "/backtest/batches", "not json").status, 201);

  r = call("GET", "/backtest/batches");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["batches"].size(), 3u);
  EXPECT_EQ(json_of(r)["batches"][0]["batch_id"], bid);

  // The blanks around the id are trimmed. The delete takes a, which the batch had adopted, with
  // its file and index row, and leaves b in its own batch.
  r = call("DELETE", "/backtest/batches/%20" + bid + "%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(exists("bt_" + a + ".json"));
  EXPECT_TRUE(exists("bt_" + b + ".json"));
  EXPECT_EQ(file_json("index.json").size(), 1u);
  EXPECT_EQ(file_json("batches.json").size(), 2u);
  // A batch already deleted and an id of nothing but a blank get the same 404.
  for (const std::string& target : {"/backtest/batches/" + bid, std::string("/backtest/batches/%20")}) {
    r = call("DELETE", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not_found","s":"error"})");
  }
}

// Clears the signals of no batch, where anything but a non-empty text in batch_id counts as no
// batch.
TEST_F(BacktestRoutesTest, ClearUnassignedKeepsRowsOfABatch) {
  // Only k is in a batch. The other four have an empty, null, missing or numeric batch_id, so the
  // reply says 4.
  put_journal("index.json", Json::parse(R"([{"signal_id":"k","batch_id":"b1"},{"signal_id":"e","batch_id":""},
    {"signal_id":"n","batch_id":null},{"signal_id":"m"},{"signal_id":"x","batch_id":7}])"));
  // Row m gets no file on purpose: a missing file neither fails the clearing nor lowers the count.
  for (const char* id : {"k", "e", "n", "x"}) put_journal(std::string("bt_") + id + ".json", Json::object());
  auto r = call("DELETE", "/backtest/clear_unassigned");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":4,"s":"ok"})");
  EXPECT_EQ(journal_names(), (std::vector<std::string>{"bt_k.json", "index.json"}));
  EXPECT_EQ(file_json("index.json").size(), 1u);

  // An index that is an object and not an array holds no rows to go by, so the request fails with
  // the index named in the error.
  put_file(dir() / "index.json", "{}");
  r = call("DELETE", "/backtest/clear_unassigned");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["error"], "清理未分组回测信号失败: index.json 格式异常");
}

// Checks which signals the stats and the export select for a batch id that is given, blank or
// absent. Each signal has one closed trade with a result of its own, so the average win tells
// which were picked.
TEST_F(BacktestRoutesTest, StatsAndExportSelectByTrimmedBatch) {
  put_journal("index.json", Json::parse(R"([{"signal_id":"a","batch_id":"b1","status":"进行"},
    {"signal_id":"b","status":"已结束"},{"signal_id":"c","batch_id":"","status":"未开始"}])"));
  put_journal("bt_a.json", Json::parse(R"({"signal_id":"a","trades":[{"status":"已平仓","pnl_pct":1}]})"));
  put_journal("bt_b.json", Json::parse(R"({"signal_id":"b","trades":[{"status":"已平仓","pnl_pct":-2}]})"));
  put_journal("bt_c.json", Json::parse(R"({"signal_id":"c","trades":[{"status":"已平仓","pnl_pct":3}]})"));
  struct Case {
    const char* target;
    const char* win_pct;  // avg_win_pct of the selection
    std::size_t signals;  // signal_count
  };
  // A named batch counts whatever its status, so b1 gives a's 1.0. Stats with a blank or absent id
  // count only the finished b, whose loss leaves the average win null. Export treats the two
  // apart: a blank id takes b and c (3.0, two signals), an absent one only b.
  const Case cases[] = {
      {"/backtest/stats?batch_id=%20b1%20", "1.0", 1},   {"/backtest/export?batch_id=%20b1%20", "1.0", 1},
      {"/backtest/stats?batch_id=", "null", 1},          {"/backtest/stats", "null", 1},
      {"/backtest/export?batch_id=", "3.0", 2},          {"/backtest/export?batch_id=%20", "3.0", 2},
      {"/backtest/export", "null", 1},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target << r.body;
    EXPECT_EQ(engine_of(r), "inproc-json-store");
    Json body = json_of(r);
    EXPECT_EQ(body["s"], "ok");
    // Export nests the figures under "stats" while the stats route answers them at the top level,
    // so this brings both to one shape.
    Json stats = body.contains("stats") ? body["stats"] : body;
    EXPECT_EQ(stats["avg_win_pct"].dump(), c.win_pct) << c.target;
    EXPECT_EQ(stats["signal_count"], c.signals) << c.target;
  }
  auto doc = json_of(call("GET", "/backtest/export?batch_id="));
  // Exported signals come without their trades.
  EXPECT_EQ(doc["signals"].dump(), R"([{"signal_id":"b"},{"signal_id":"c"}])");
  // A repeated parameter is refused; neither of the two values wins.
  EXPECT_EQ(call("GET", "/backtest/stats?batch_id=a&batch_id=b").status, 400);
  EXPECT_TRUE(forwarded().empty());
}

// Damages the journal's files and checks that reads are handed to the sidecar with the target
// unchanged, while writes fail with 500 and stay in process.
TEST_F(BacktestRoutesTest, CorruptFilesSendReadsToTheSidecarAsReceived) {
  // The index itself is sound and names s. The damage sits in the file of s, which is enough to
  // send even the signal list to the sidecar.
  put_file(dir() / "index.json", "[{\"signal_id\":\"s\",\"status\":\"已结束\"}]");
  put_file(dir() / "bt_s.json", "{oops");
  put_file(dir() / "batches.json", "{oops");
  put_file(dir() / "review_templates.json", "{oops");
  // One read: its target, the engine header the reply must carry, and the forwarded target where
  // that differs.
  struct Case {
    const char* target;
    const char* engine;
    const char* forwarded = nullptr;  // what the sidecar is asked for, when not the target as received
  };
  // Encoded characters such as %20 and %2F must reach the sidecar undecoded. The schema route is
  // the exception and drops its query. The export files and the volume ratios are bridges that go
  // to the sidecar whatever state the journal is in.
  const Case cases[] = {
      {"/backtest/stats?batch_id=", "python-json-store"},
      {"/backtest/stats", "python-json-store"},
      {"/backtest/export?batch_id=%20", "python-export-bridge"},
      {"/backtest/signals?batch_id=%20&x=%2F", "python-json-store"},
      {"/backtest/signals", "python-json-store"},
      {"/backtest/signals/s", "python-json-store"},
      {"/backtest/signals/s%20", "python-json-store"},
      {"/backtest/batches?page=2", "python-json-store"},
      {"/backtest/review_templates", "python-json-store"},
      {"/backtest/review_schema", "python-json-store"},
      {"/backtest/review_schema?view=page%201", "python-json-store", "/backtest/review_schema"},
      {"/backtest/export_zip?batch_id=b1", "python-export-file-bridge"},
      {"/backtest/export_xlsx", "python-export-file-bridge"},
      {"/backtest/volume_ratio?code=1", "python-metric-sidecar"},
      {"/backtest/weekly_volume_ratio", "python-metric-sidecar"},
  };
  // GET does not trim the id, so s%20 looks for a file with a blank in its name. Without a damaged
  // file there the answer would be 404 and nothing would be forwarded.
  put_file(dir() / "bt_s .json", "{oops");
  // A signal id takes any character but '/', '\\' and NUL, so its file name
  // can hold one that the table's patterns leave out (here a blank).
  data_files_.accept(dir() / "bt_s .json");
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, R"({"from":"sidecar"})") << c.target;
    EXPECT_EQ(engine_of(r), c.engine) << c.target;
    expected.push_back(c.forwarded != nullptr ? c.forwarded : c.target);
  }
  // The whole list is compared, so a request sent twice, left out or out of order shows as well.
  EXPECT_EQ(forwarded(), expected);

  // Writes never forward.
  auto before = forwarded().size();
  // Each of these writes meets one of the damaged files: the signal's own, batches.json or
  // review_templates.json.
  EXPECT_EQ(call("PUT", "/backtest/signals/s", "{}").status, 500);
  EXPECT_EQ(call("POST", "/backtest/signals/s/trades", "{}").status, 500);
  EXPECT_EQ(call("POST", "/backtest/batches", "{}").status, 500);
  EXPECT_EQ(call("POST", "/backtest/review_templates", "{}").status, 500);
  EXPECT_EQ(forwarded().size(), before);
}

// Makes the index write fail during the three kinds of delete and checks that the signal files and
// the index stay as they were.
TEST_F(BacktestRoutesTest, FailedIndexWritesDeleteNoFile) {
  const std::string kept = new_signal();
  const std::string s = new_signal();
  // Adopts the two signals made so far. The third is made afterwards and stays without a batch, so
  // each delete below has something to remove.
  call("POST", "/backtest/batches", R"({"assign_current":true})");
  const std::string bid = file_json("batches.json")[0]["batch_id"];
  const std::string loose = new_signal();
  const std::string index_before = file_bytes(dir() / "index.json");
  {
    // The fault picks its files by name: a returned text fails the write with that text as the
    // error, nullopt lets it through.
    ScopedWriteFault fault([](const std::filesystem::path& p) -> std::optional<std::string> {
      if (p.filename() == "index.json") return "no space left";
      return std::nullopt;
    });
    // Clearing would remove loose, the batch delete kept and s, and the last delete loose again.
    // Each error has its own prefix before the disk's text.
    auto r = call("DELETE", "/backtest/clear_unassigned");
    EXPECT_EQ(json_of(r)["error"], "清理未分组回测信号失败: no space left");
    r = call("DELETE", "/backtest/batches/" + bid);
    EXPECT_EQ(json_of(r)["error"], "删除回测批次失败: no space left");
    r = call("DELETE", "/backtest/signals/" + loose);
    EXPECT_EQ(json_of(r)["error"], "删除回测信号失败: no space left");
  }
  // A file removed before its index write had succeeded would be missing here, with the index
  // still naming it.
  for (const auto& id : {kept, s, loose}) EXPECT_TRUE(exists("bt_" + id + ".json")) << id;
  EXPECT_EQ(file_bytes(dir() / "index.json"), index_before);
  // Signal delete still works once writes succeed again.
  EXPECT_EQ(call("DELETE", "/backtest/signals/" + loose).status, 200);
  // The 404 shows that the delete before it really took effect.
  EXPECT_EQ(call("DELETE", "/backtest/signals/" + loose).status, 404);
}

// A signal whose file cannot be removed (here a folder under its name) is
// answered 500 and keeps its index entry: a failed delete changes nothing.
TEST_F(BacktestRoutesTest, AFailedSignalRemovalKeepsItsIndexEntry) {
  const std::string s = new_signal();
  const std::string index_before = file_bytes(dir() / "index.json");
  // The file becomes a folder with something in it, because filesystem::remove would delete an
  // empty folder without complaint.
  std::filesystem::remove(dir() / ("bt_" + s + ".json"));
  std::filesystem::create_directory(dir() / ("bt_" + s + ".json"));
  // The temporary stream is closed at the end of this statement, so the entry exists before the
  // request is sent.
  std::ofstream(dir() / ("bt_" + s + ".json") / "inside") << "x";
  auto r = call("DELETE", "/backtest/signals/" + s);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(json_of(r)["error"].get<std::string>().find("删除回测信号失败"), std::string::npos) << r.body;
  // Bytes are compared, so the index entry must come through with the same position and layout
  // too.
  EXPECT_EQ(file_bytes(dir() / "index.json"), index_before);
}

// Uses ids holding a slash, a backslash, dots or a NUL and checks that no route turns one into a
// path, while the index rows that carry them can still be listed and cleared.
TEST_F(BacktestRoutesTest, IdsWithSeparatorsNameNoFile) {
  // A file where "a/b" would lead, and index rows holding such ids (the router
  // itself refuses "." and ".." segments and backslashes in a path).
  put_file(dir() / "bt_a" / "b.json", R"({"signal_id":"a/b","trades":[{"status":"已平仓","pnl_pct":1}]})");
  put_file(dir() / "index.json",
           R"([{"signal_id":"a/b","status":"已结束"},{"signal_id":"..","status":"已结束"},)"
           R"({"signal_id":".","status":"已结束"},{"signal_id":"a\\b","status":"已结束"},)"
           R"({"signal_id":"a\u0000b","status":"已结束"}])");
  // The encoded slash stays inside one path segment while routing and becomes a slash only in the
  // id; %00 becomes a NUL in the same way.
  for (const char* target : {"/backtest/signals/a%2Fb", "/backtest/signals/a%00b"}) {
    EXPECT_EQ(call("GET", target).status, 404) << target;
    EXPECT_EQ(call("PUT", target, "{}").status, 404) << target;
    EXPECT_EQ(call("DELETE", target).status, 404) << target;
    EXPECT_EQ(call("POST", std::string(target) + "/flush").status, 404) << target;
    EXPECT_EQ(call("POST", std::string(target) + "/trades", "{}").status, 404) << target;
  }
  auto list = json_of(call("GET", "/backtest/signals"));
  // The rows are listed from the index alone. The first has no timeframe, as no signal file was
  // read for it.
  EXPECT_EQ(list["signals"].size(), 5u);
  EXPECT_FALSE(list["signals"][0].contains("timeframe"));
  auto stats = json_of(call("GET", "/backtest/stats"));
  EXPECT_EQ(stats["signal_count"], 5);
  // The planted file has one closed trade, so a count of 1 would mean that it had been opened.
  EXPECT_EQ(stats["trade_count"], 0);
  EXPECT_TRUE(json_of(call("GET", "/backtest/export"))["signals"].empty());
  // Clearing drops the five index rows but must not touch the planted file, which is checked next.
  EXPECT_EQ(json_of(call("DELETE", "/backtest/clear_unassigned"))["deleted"], 5);
  EXPECT_TRUE(std::filesystem::exists(dir() / "bt_a" / "b.json"));
  EXPECT_TRUE(forwarded().empty());
}

// Edits fifty trades of one signal at once. They share one file, so an update that read it before
// another had finished writing would erase that other one.
TEST_F(BacktestRoutesTest, ConcurrentTradeUpdatesLoseNothing) {
  const std::string id = new_signal();
  constexpr int kTrades = 50;
  std::vector<std::string> trade_ids;
  for (int i = 0; i < kTrades; ++i) {
    auto r = call("POST", "/backtest/signals/" + id + "/trades", R"({"buy_price":10})");
    // Moves the clock so that the next trade gets an id of its own.
    now_ns_ += 1'000'003;
    trade_ids.push_back(json_of(r)["trade_id"]);
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and written one element per thread, so it needs no lock.
  std::vector<int> statuses(kTrades);
  for (int i = 0; i < kTrades; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] =
          call("PUT", "/backtest/signals/" + id + "/trades/" + trade_ids[static_cast<std::size_t>(i)],
               "{\"hold_bars\":" + std::to_string(i + 1) + "}")
              .status;
    });
  }
  // The checks below read the results and the file, so they must wait until the last writer is
  // done.
  for (auto& t : threads) t.join();
  Json trades = file_json("bt_" + id + ".json")["trades"];
  ASSERT_EQ(trades.size(), static_cast<std::size_t>(kTrades));
  for (int i = 0; i < kTrades; ++i) {
    EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 200);
    // A trade starts with hold_bars 0, so a lost update would show as 0 where 1 to 50 is expected.
    // The order of the trades is checked along with it.
    EXPECT_EQ(trades[static_cast<std::size_t>(i)]["hold_bars"], i + 1);
  }
}

// Poisons the journal's write lock and checks that writers refuse to work behind it while reads go
// on.
TEST_F(BacktestRoutesTest, PoisonedLockRefusesEveryWriter) {
  const std::string id = new_signal();
  {
    // The block releases the guard before the first request, which would otherwise wait for a lock
    // this thread still holds.
    auto guard = backtest_write_lock(*state_).lock();
    ASSERT_TRUE(guard);
    guard->poison();  // a holder that gave up half-way
  }
  // One write and the text its error begins with; the lock's own message follows it in the check.
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    const char* prefix;
  };
  // The bodies are acceptable for their routes, so the refusal comes from the lock and not from a
  // bad request. The schema save needs its groups array for that reason.
  const Case cases[] = {
      {"POST", "/backtest/signals", "{}", "创建回测信号失败: "},
      {"PUT", "/backtest/signals/" + id, "{}", "更新回测信号失败: "},
      {"DELETE", "/backtest/signals/" + id, "", "删除回测信号失败: "},
      {"POST", "/backtest/signals/" + id + "/trades", "{}", "创建回测交易失败: "},
      {"POST", "/backtest/signals/" + id + "/flush", "", "刷新回测信号失败: "},
      {"DELETE", "/backtest/clear_unassigned", "", "清理未分组回测信号失败: "},
      {"POST", "/backtest/batches", "{}", "创建回测批次失败: "},
      {"POST", "/backtest/review_templates", "{}", "创建复盘模板失败: "},
      {"PUT", "/backtest/review_schema", R"({"groups":[]})", "保存复盘模板失败: "},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(json_of(r)["error"], std::string(c.prefix) + "回测写入锁异常") << c.target;
    EXPECT_EQ(json_of(r).value("code", ""), "store_write_failed") << c.target;
  }
  // The delete among the cases was refused, so the file is still there, and reading it does not
  // depend on the lock.
  EXPECT_TRUE(exists("bt_" + id + ".json"));
  EXPECT_EQ(call("GET", "/backtest/signals/" + id).status, 200);
}

// An attachment the disk takes only in part (here past the process's
// file-size limit, as a full disk would) is refused and leaves no file behind:
// neither a torn attachment under its name nor a temporary beside it.
TEST_F(BacktestRoutesTest, AnAttachmentTheDiskCutsShortLeavesNoFile) {
  // 64 KiB is far above the 4096-byte limit set below, so the write can begin but not finish.
  const std::vector<std::uint8_t> image(64 * 1024, 0x5a);
  const std::string body =
      Json{{"data_url", "data:image/png;base64," + cme::encode_base64_standard(image)}}.dump();
  // This small upload creates the attachments folder, which the listing below needs, and puts one
  // good file in it that must survive.
  ASSERT_EQ(call("POST", "/backtest/attachments", Json{{"data_url", "data:image/png;base64,AAAA"}}.dump()).status,
            200);
  const std::filesystem::path folder = dir() / "attachments";
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = names();
  now_ns_ += 1'000'000'000;  // a name of its own
  // Held in an optional so that it can be lifted early, and built in place so that the guard is
  // not moved.
  std::optional<test::ScopedFileSizeLimit> limit(std::in_place, 4096);
  ASSERT_TRUE(limit->ok());
  auto r = call("POST", "/backtest/attachments", body);
  // Lifted right after the request, before anything else in the process has to write a file.
  limit.reset();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json_of(r).value("code", ""), "store_write_failed") << r.body;
  // Comparing the whole set catches a leftover under any name, temporary ones included.
  EXPECT_EQ(names(), before);
}

// Covers attachments from upload to download: the size limit on both sides, the image types and
// base64 forms that are refused, and how a requested name is turned into a file and a content
// type.
TEST_F(BacktestRoutesTest, AttachmentsStoreExactlyEightMebibytes) {
  // 8 * 1024 * 1024 = 8,388,608 bytes, the largest image that is accepted. The limit applies to
  // the decoded bytes, as the base64 text is a third longer.
  std::vector<std::uint8_t> image(8u * 1024 * 1024, 0x5a);
  auto r = call("POST", "/backtest/attachments",
                Json{{"data_url", "data:image/jpg;base64," + cme::encode_base64_standard(image)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(engine_of(r), "inproc-file-store");
  Json saved = json_of(r);
  const std::string name = saved["name"];
  // The name joins the clock's seconds and its hex digits with an extension taken from the media
  // type, here jpg. The file is served as image/jpeg all the same.
  EXPECT_EQ(name, "1700000000_" + low40_hex(testing::kJournalClockStart) + ".jpg");
  EXPECT_EQ(saved["url"], "/backtest/attachments/" + name);
  r = call("GET", "/backtest/attachments/" + name);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), image.size());
  EXPECT_EQ(*r.header("content-type"), "image/jpeg");
  EXPECT_EQ(*r.header("content-length"), std::to_string(image.size()));

  // One byte more, 8,388,609, is over the limit.
  image.push_back(0);
  r = call("POST", "/backtest/attachments",
           Json{{"data_url", "data:image/png;base64," + cme::encode_base64_standard(image)}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"], "图片不能超过 8MB");
  // A refusal carries the JSON store's header, while a stored file carries the file store's.
  EXPECT_EQ(engine_of(r), "inproc-json-store");

  struct Case {
    Json body;
    const char* error;
  };
  // The type is matched with case, so JPEG in capitals fails. A line break inside the base64 and
  // missing padding are refused. So is AB==, where B stands for 000001 and the four bits left over
  // after the first byte are 0001, not zero.
  const Case cases[] = {
      {Json::object(), "只支持 png/jpeg/webp/gif 图片"},
      {Json{{"data_url", 5}}, "只支持 png/jpeg/webp/gif 图片"},
      {Json{{"data_url", "data:image/JPEG;base64,AAAA"}}, "只支持 png/jpeg/webp/gif 图片"},
      {Json{{"data_url", "data:image/svg+xml;base64,AAAA"}}, "只支持 png/jpeg/webp/gif 图片"},
      {Json{{"data_url", "data:image/png;base64,AA\nAA"}}, "图片数据无效"},
      {Json{{"data_url", "data:image/png;base64,AAA"}}, "图片数据无效"},
      {Json{{"data_url", "data:image/png;base64,AB=="}}, "图片数据无效"},
  };
  for (const auto& c : cases) {
    r = call("POST", "/backtest/attachments", c.body.dump());
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(json_of(r)["error"], c.error) << c.body.dump();
  }
  // A second on, so this upload gets a name of its own.
  now_ns_ += 1'000'000'000ull;
  // No data after the comma is valid base64 for zero bytes, so an empty file is stored.
  r = call("POST", "/backtest/attachments", R"({"data_url":"data:image/png;base64,"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(file_bytes(dir() / "attachments" / json_of(r)["name"].get<std::string>()), "");

  put_file(dir() / "attachments" / "A.PNG", "x");
  put_file(dir() / "attachments" / "notes", "x");
  // A folder with an image's name, to check that only regular files are served.
  std::filesystem::create_directories(dir() / "attachments" / "sub.png");
  struct Get {
    const char* target;
    int status;
    const char* type;
  };
  // The extension is matched without case, and an unknown one gives the general binary type. Of
  // x/A.PNG only the last part is used, so it finds A.PNG. A folder is answered like a missing
  // file.
  const Get gets[] = {{"/backtest/attachments/A.PNG", 200, "image/png"},
                      {"/backtest/attachments/notes", 200, "application/octet-stream"},
                      {"/backtest/attachments/x%2FA.PNG", 200, "image/png"},
                      {"/backtest/attachments/sub.png", 404, "text/plain; charset=utf-8"},
                      {"/backtest/attachments/missing.png", 404, "text/plain; charset=utf-8"}};
  for (const auto& g : gets) {
    r = call("GET", g.target);
    EXPECT_EQ(r.status, g.status) << g.target;
    EXPECT_EQ(*r.header("content-type"), g.type) << g.target;
    EXPECT_EQ(engine_of(r), "inproc-file-store") << g.target;
  }
}

// Goes from the built-in template through two additions to an edit, and checks what is stored at
// each stage.
TEST_F(BacktestRoutesTest, ReviewTemplatesDefaultPostAndPut) {
  auto r = call("GET", "/backtest/review_templates");
  ASSERT_EQ(r.status, 200);
  // Reading the default must not write it to disk; the file appears with the first change.
  EXPECT_FALSE(exists("review_templates.json"));
  Json doc = json_of(r);
  EXPECT_EQ(doc["active_template_id"], "default");
  ASSERT_EQ(doc["templates"].size(), 1u);
  Json groups = doc["templates"][0]["groups"];
  EXPECT_EQ(doc["templates"][0]["name"], "默认模板");
  ASSERT_EQ(groups.size(), 9u);
  // Adds up the fields of the nine groups, so one dropped or doubled anywhere shows even where its
  // text is not compared below.
  std::size_t items = 0;
  for (auto& g : groups) items += g["fields"].size();
  EXPECT_EQ(items, 29u);
  // The groups are compared as text, so a change in a flag, an option or the row shows. The object
  // keys come out sorted, whatever order the template lists them in.
  EXPECT_EQ(groups[0].dump(),
            R"({"fields":[{"key":"phase_pass","lbl":"周32阶段","type":"ts"},{"allowEmpty":true,"key":"structure_clear",)"
            R"("lbl":"清晰整理","opts":["✓","连续性不佳","看不懂的"],"type":"sel"}],"label":"局部结构","row":1})");
  EXPECT_EQ(groups[4]["fields"][0].dump(),
            R"({"key":"veto_items","lbl":"","opts":["无否决","位置太高","上方空间不足","量能不够","VPA不佳","非关键K",)"
            R"("涨幅走完","头部跌幅不足","信号已出","箱顶","正在突破","其他"],"type":"msel"})");
  EXPECT_EQ(groups[8]["fields"][2].dump(), R"({"key":"notes","lbl":"备注/反思","opts":[],"type":"area"})");
  // Fields without choices still carry an empty opts list, apart from the "ts" type above, which
  // has none.
  EXPECT_EQ(groups[1]["fields"][1].dump(), R"({"key":"volume_ratio","lbl":"量比","opts":[],"type":"num"})");
  EXPECT_EQ(r.body.find(R"({"active_template_id":"default","s":"ok","templates":)"), 0u);

  r = call("POST", "/backtest/review_templates", R"({"name":"  mine "})");
  ASSERT_EQ(r.status, 201);
  doc = json_of(r);
  // A new template becomes the active one at once.
  const std::string tid = doc["active_template_id"];
  EXPECT_EQ(tid, "tpl_" + low40_hex(now_ns_.load()));
  EXPECT_EQ(doc["templates"][1]["name"], "mine");
  EXPECT_EQ(doc["templates"][1]["groups"], Json::array());
  // Two, because the first change stores the built-in template along with the new one.
  EXPECT_EQ(file_json("review_templates.json")["templates"].size(), 2u);
  // A body that is not JSON counts as one without fields, so a template with the standard name is
  // added as the third.
  EXPECT_EQ(json_of(call("POST", "/backtest/review_templates", "nope"))["templates"][2]["name"], "新模板");

  now_ns_ += 9'000'000'000ull;
  // The id is trimmed before the lookup, the blank name leaves the old one in place, and activate
  // makes this template active again in place of the last one added.
  r = call("PUT", "/backtest/review_templates", R"({"id":" default ","name":"  ","groups":[1],"activate":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  doc = json_of(r);
  EXPECT_EQ(doc["active_template_id"], "default");
  EXPECT_EQ(doc["templates"][0]["name"], "默认模板");
  // The entries of groups are stored as sent: a bare number is kept, not refused.
  EXPECT_EQ(doc["templates"][0]["groups"], Json::array({1}));
  EXPECT_EQ(doc["templates"][0]["updated_at"], 1'700'000'009u);
  EXPECT_EQ(json_of(call("PUT", "/backtest/review_templates", R"({"id":"  "})"))["error"], "missing_template_id");
  EXPECT_EQ(call("PUT", "/backtest/review_templates", "[]").status, 400);
}

// A signal's trades that hold no trade are no trade list: a new trade is
// refused instead of being appended after the junk, and the signal stays.
TEST_F(BacktestRoutesTest, ATradeListHoldingNoTradeIsNeverAppendedTo) {
  // An object, an array of numbers, and an array of text, null and an array: none has an object
  // that could be a trade.
  for (const char* trades : {"{}", "[1,2,3]", R"(["x",null,[]])"}) {
    SCOPED_TRACE(trades);
    const std::string bytes = R"({"signal_id":"s","trades":)" + std::string(trades) + "}";
    put_file(dir() / "bt_s.json", bytes);
    auto r = call("POST", "/backtest/signals/s/trades", R"({"buy_price":1})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(json_of(r)["error"], "创建回测交易失败: trades 格式异常");
    // The bytes are compared, so even a rewrite with the same meaning would fail.
    EXPECT_EQ(file_bytes(dir() / "bt_s.json"), bytes);
  }
}

// A signal file holds the signal of its own id. An object of another shape
// (no id, another id, an id that is no text) is damaged: every write refuses
// it with the reader's error and leaves it as it was, and reads ask the
// sidecar, as for a file that is no JSON object.
TEST_F(BacktestRoutesTest, ASignalFileOfAnotherShapeIsNeverWrittenInto) {
  const char* shapes[] = {"{}", R"({"trades":[]})", R"({"signal_id":"other","trades":[]})",
                          R"({"signal_id":7,"status":"未开始"})", R"({"templates":[{"id":"t"}]})"};
  for (const char* bytes : shapes) {
    SCOPED_TRACE(bytes);
    put_file(dir() / "bt_s.json", bytes);
    auto r = call("POST", "/backtest/signals/s/trades", R"({"buy_price":1})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(json_of(r)["error"], "创建回测交易失败: signal JSON 格式异常");
    // There is no trade t1, but the shape of the file is checked before the trade is looked up, so
    // the error is not not_found.
    r = call("PUT", "/backtest/signals/s/trades/t1", R"({"sell_price":2})");
    EXPECT_EQ(json_of(r)["error"], "更新回测交易失败: signal JSON 格式异常") << r.body;
    r = call("POST", "/backtest/signals/s/flush", R"({"status":"已结束"})");
    EXPECT_EQ(json_of(r)["error"], "刷新回测信号失败: signal JSON 格式异常") << r.body;
    EXPECT_EQ(file_bytes(dir() / "bt_s.json"), bytes);
    EXPECT_EQ(engine_of(call("GET", "/backtest/signals/s")), "python-json-store");
  }
  // The signal's own file, however bare, takes the trade.
  put_file(dir() / "bt_s.json", R"({"signal_id":"s"})");
  // A missing trades list is created, whereas the malformed lists in the test above are refused.
  auto r = call("POST", "/backtest/signals/s/trades", R"({"buy_price":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(file_json("bt_s.json")["trades"].size(), 1u);
}

// A template file of another shape holds no template list, and neither does a
// list holding no template: POST and PUT refuse it with 500 instead of
// appending after the junk, the file stays as it was, and GET asks the sidecar.
TEST_F(BacktestRoutesTest, ATemplateFileOfAnotherShapeIsNeverBuiltOn) {
  // The shapes cover a list that is an object, a file that is an array, and two lists without one
  // object in them.
  const char* shapes[] = {R"({"templates":{}})", "[1,2,3]", R"({"templates":[1,2,3]})",
                          R"({"active_template_id":"x","templates":["x",null,[]]})"};
  for (const char* bytes : shapes) {
    SCOPED_TRACE(bytes);
    put_file(dir() / "review_templates.json", bytes);
    auto r = call("POST", "/backtest/review_templates", R"({"name":"n"})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(json_of(r)["error"], "创建复盘模板失败: review_templates.json 格式异常");
    // No template has the id x. The file is judged before the lookup, so this is a 500 and not a
    // missing template.
    r = call("PUT", "/backtest/review_templates", R"({"id":"x","activate":true})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(json_of(r)["error"], "更新复盘模板失败: review_templates.json 格式异常");
    EXPECT_EQ(file_bytes(dir() / "review_templates.json"), bytes);
    EXPECT_EQ(engine_of(call("GET", "/backtest/review_templates")), "python-json-store");
  }
  // A list with one template in it is built on; what else it holds stays.
  put_file(dir() / "review_templates.json", R"({"templates":[1,{"id":"t"}]})");
  ASSERT_EQ(call("POST", "/backtest/review_templates", R"({"name":"n"})").status, 201);
  Json templates = file_json("review_templates.json")["templates"];
  ASSERT_EQ(templates.size(), 3u);
  EXPECT_EQ(templates[0], 1);
  EXPECT_EQ(templates[2]["name"], "n");
}

// A body's values sit up to two levels deeper in the journal's files (a
// template's groups inside the templates, a trade inside the signal's
// trades). Near the depth cap every write is either refused with 400 or read
// back equal by the journal itself (never by the sidecar), and a refused one
// leaves every later write working.
TEST_F(BacktestRoutesTest, EveryRecordAcceptedNearTheDepthCapReadsBackEqual) {
  const std::string signal = new_signal();
  // Reads a target and checks that the journal answered it. A reply from the sidecar would mean
  // that a write had left a file the journal cannot read.
  auto inproc = [&](const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body.substr(0, 200);
    EXPECT_EQ(engine_of(r), "inproc-json-store") << target;
    return json_of(r);
  };
  // One way to store a value through a route, paired with the way to read that same value back.
  struct Writer {
    const char* name;
    std::function<test::HttpReply(const Json& value)> write;
    std::function<Json()> read;  // the value as the journal reads it back
  };
  // The value sits at different depths. One of 994 levels is 995 deep in a template body but 997
  // in the templates file, inside the document object, the list and the template. The trade writer
  // adds a trade each time, so its reader takes the last.
  const Writer writers[] = {
      {"template groups",
       [&](const Json& v) { return call("PUT", "/backtest/review_templates", Json{{"id", "default"}, {"groups", v}}.dump()); },
       [&] { return inproc("/backtest/review_templates")["templates"][0]["groups"]; }},
      {"schema", [&](const Json& v) { return call("PUT", "/backtest/review_schema", Json{{"groups", v}}.dump()); },
       [&] { return inproc("/backtest/review_schema")["groups"]; }},
      {"trade", [&](const Json& v) { return call("POST", "/backtest/signals/" + signal + "/trades", Json{{"buy_price", v}}.dump()); },
       [&] { return inproc("/backtest/signals/" + signal)["trades"].back()["buy_price"]; }},
      {"signal edit", [&](const Json& v) { return call("PUT", "/backtest/signals/" + signal, Json{{"pre_plan", v}}.dump()); },
       [&] { return inproc("/backtest/signals/" + signal)["pre_plan"]; }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    bool refused_one = false, accepted_one = false;
    // The range has to begin below the point where writes are first refused and run past it, or
    // one of the two flags checked after the loop stays false.
    for (std::size_t levels = 994; levels < kJsonDocumentMaxDepth; ++levels) {
      SCOPED_TRACE(levels);
      const Json value = Json::parse(test::nested_arrays(levels));
      auto r = w.write(value);
      ASSERT_TRUE(r.status < 300 || r.status == 400) << r.status << " " << r.body.substr(0, 200);
      if (r.status == 400) {
        refused_one = true;
        EXPECT_EQ(json_of(r)["error"], user_data::kBodyNotJson);
        // Each round's value has another depth, so what an earlier round stored cannot equal it.
        // Equality would mean that the refused value had been saved.
        EXPECT_NE(w.read(), value);
      } else {
        accepted_one = true;
        EXPECT_EQ(w.read(), value);
      }
      // Lists the signals after each write, to show that the journal still reads its files in
      // process.
      inproc("/backtest/signals");
    }
    EXPECT_TRUE(refused_one);
    EXPECT_TRUE(accepted_one);
    // A plain value must still go through after the refusals. The status is divided by 100 because
    // a create answers 201 and an edit 200.
    EXPECT_EQ(w.write(Json::array({1})).status / 100, 2);
    EXPECT_EQ(w.read(), Json::array({1}));
  }
}

// Checks where the schema's groups come from as files appear one after another, and that a save
// updates both the schema file and the active template.
TEST_F(BacktestRoutesTest, ReviewSchemaReadsTheActiveTemplateAndSavesBoth) {
  auto r = call("GET", "/backtest/review_schema");
  ASSERT_EQ(r.status, 200);
  Json groups = json_of(r)["groups"];
  // With neither file present, the built-in template supplies the groups.
  EXPECT_EQ(groups, review_default_template());
  EXPECT_EQ(r.body.find(R"({"groups":[{"fields":)"), 0u);

  // Source order: a schema file without templates, then the active template.
  put_journal("review_schema.json", Json::parse("[3]"));
  EXPECT_EQ(json_of(call("GET", "/backtest/review_schema"))["groups"], Json::parse("[3]"));
  put_journal("review_templates.json", Json::parse(R"({"templates":[{"id":"","groups":[1]}]})"));
  // The template file now wins over the schema file's [3]. It names no active template, and its
  // only entry is used.
  EXPECT_EQ(json_of(call("GET", "/backtest/review_schema"))["groups"], Json::parse("[1]"));
  put_journal("review_templates.json", Json::parse(R"({"active_template_id":"t","templates":[{"id":"t"}]})"));
  // The active template has no groups, which gives an empty list and not a return to the schema
  // file.
  EXPECT_EQ(json_of(call("GET", "/backtest/review_schema"))["groups"], Json::array());

  // Two templates share the active id t, and x is a key the service does not use, to check that
  // only the first match is changed and the rest is kept.
  put_journal("review_templates.json",
              Json::parse(R"({"active_template_id":"t","x":1,"templates":[{"id":"u","groups":[0]},
                {"id":"t","groups":[0],"name":"n"},{"id":"t","groups":[0]}]})"));
  now_ns_ += 3'000'000'000ull;
  r = call("PUT", "/backtest/review_schema", R"({"groups":[{"a":1},2],"name":"ignored"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply holds the groups and the status only; the name sent along is neither answered nor
  // stored.
  EXPECT_EQ(r.body, R"({"groups":[{"a":1},2],"s":"ok"})");
  // The schema file is the bare groups array, without an object around it.
  EXPECT_EQ(file_json("review_schema.json"), Json::parse(R"([{"a":1},2])"));
  Json t = file_json("review_templates.json");
  EXPECT_EQ(t["templates"][1]["groups"], Json::parse(R"([{"a":1},2])"));
  EXPECT_EQ(t["templates"][1]["updated_at"], 1'700'000'003u);
  EXPECT_EQ(t["templates"][0]["groups"], Json::parse("[0]"));
  EXPECT_EQ(t["templates"][2]["groups"], Json::parse("[0]"));
  EXPECT_EQ(t["x"], 1);

  // Missing, an object and null are all refused, since saving any of them would leave the schema
  // without a list.
  for (const char* body : {"{}", R"({"groups":{}})", R"({"groups":null})"}) {
    r = call("PUT", "/backtest/review_schema", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json_of(r)["error"], "groups 必须是数组") << body;
  }
  EXPECT_EQ(json_of(call("PUT", "/backtest/review_schema", "[]"))["error"], "请求体必须是 JSON object");
  EXPECT_TRUE(forwarded().empty());
}

// Adds twelve templates while one schema save runs. Both kinds of write change
// review_templates.json, so they must not overwrite each other's result.
TEST_F(BacktestRoutesTest, ConcurrentTemplateChangesAndSchemaSaveLoseNothing) {
  constexpr int kPosts = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kPosts; ++i) {
    threads.emplace_back([this, i] {
      // The added step is applied in each thread before its own create.
      now_ns_ += 1'000'003;  // distinct template ids
      call("POST", "/backtest/review_templates", "{\"name\":\"t" + std::to_string(i) + "\"}");
    });
  }
  // The save changes the groups of whichever template is active at that moment. That depends on
  // timing, so only the schema file is checked for the saved value.
  threads.emplace_back([this] { call("PUT", "/backtest/review_schema", R"({"groups":["saved"]})"); });
  for (auto& t : threads) t.join();
  Json doc = file_json("review_templates.json");
  // Twelve additions and the built-in template make thirteen.
  ASSERT_EQ(doc["templates"].size(), static_cast<std::size_t>(kPosts + 1));
  std::set<std::string> names;
  for (auto& t : doc["templates"]) names.insert(t["name"].get<std::string>());
  // Thirteen different names show that each thread's template is there once, which the count alone
  // would not.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kPosts + 1));
  EXPECT_EQ(file_json("review_schema.json"), Json::parse(R"(["saved"])"));
}

// Reads an empty journal through several routes, then checks which writes create the index.
TEST_F(BacktestRoutesTest, EmptyJournalAnswersEmptyFiguresAndCreatesOnlyWhatWrites) {
  const char* kEmptyStats = R"({"avg_hold_bars":null,"avg_loss_pct":null,"avg_r":null,"avg_win_pct":null,)"
                            R"("signal_count":0,"trade_count":0,"win_rate":null})";
  Json stats = json_of(call("GET", "/backtest/stats"));
  EXPECT_EQ(stats["s"], "ok");
  // The stats route puts its status among the figures; without it the rest can be compared with
  // the export's nested object.
  stats.erase("s");
  EXPECT_EQ(stats.dump(), kEmptyStats);
  Json doc = json_of(call("GET", "/backtest/export"));
  EXPECT_EQ(doc["stats"].dump(), kEmptyStats);
  EXPECT_EQ(doc["signals"], Json::array());
  EXPECT_EQ(call("GET", "/backtest/batches").body, R"({"batches":[],"s":"ok"})");
  EXPECT_EQ(call("GET", "/backtest/signals").body, R"({"s":"ok","signals":[]})");
  // Not one of the reads above may have created the journal folder.
  EXPECT_FALSE(std::filesystem::exists(dir()));

  EXPECT_EQ(call("DELETE", "/backtest/clear_unassigned").body, R"({"deleted":0,"s":"ok"})");
  // Clearing writes an index even when it finds none: an empty array and a line break.
  EXPECT_EQ(file_bytes(dir() / "index.json"), "[]\n");
  // Removed again to show that a batch that adopts signals creates the index as well, even with
  // nothing to adopt.
  std::filesystem::remove(dir() / "index.json");
  auto r = call("POST", "/backtest/batches", R"({"assign_current":true})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(json_of(r)["signal_count"], 0);
  EXPECT_EQ(file_bytes(dir() / "index.json"), "[]\n");
}

// Adopts index rows of odd shapes and then checks how batch creation fails on a damaged batch list
// and on a damaged index.
TEST_F(BacktestRoutesTest, BatchAdoptionCountsEveryRowOfNoBatch) {
  // Five of the six rows are in no batch: a bare text, one without batch_id, and those with null,
  // 7 and "". Only k names a batch, though no record of it exists.
  put_journal("index.json", Json::parse(R"(["bare",{"signal_id":"m"},{"signal_id":"n","batch_id":null},
    {"signal_id":"x","batch_id":7},{"signal_id":"e","batch_id":""},{"signal_id":"k","batch_id":"gone"}])"));
  put_journal("bt_n.json", Json{{"signal_id", "n"}, {"updated_at", 1}});
  auto r = call("POST", "/backtest/batches", R"({"assign_current":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string bid = json_of(r)["batch_id"];
  EXPECT_EQ(json_of(r)["signal_count"], 5);
  Json index = file_json("index.json");
  // The bare text is counted but has no place for a batch_id, so it stays as it is.
  EXPECT_EQ(index[0], "bare");
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(index[i]["batch_id"], bid) << i;
  EXPECT_EQ(index[5]["batch_id"], "gone");
  // The file of n is stamped with the current time when it is adopted. The missing file of m is
  // not created.
  EXPECT_EQ(file_json("bt_n.json")["updated_at"], 1'700'000'000u);
  EXPECT_FALSE(exists("bt_m.json"));

  put_file(dir() / "batches.json", "{}");
  r = call("POST", "/backtest/batches", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["error"], "创建回测批次失败: batches.json 格式异常");
  put_file(dir() / "batches.json", "[]");
  put_file(dir() / "index.json", "{}");
  r = call("POST", "/backtest/batches", R"({"assign_current":true})");
  EXPECT_EQ(json_of(r)["error"], "创建回测批次失败: index.json 格式异常");
  // The batch is stored before the index is read, so it stays in the list with a count of 0
  // although the request failed.
  EXPECT_EQ(file_json("batches.json")[0]["signal_count"], 0);
}

// The metric bridge reads the whole body under the route's limit before it
// forwards; a body it cannot read gets the framework's rejection as it is.
TEST_F(BacktestRoutesTest, MetricBridgeReadsTheWholeBodyFirst) {
  // The requests are written out by hand because the cases need control over the framing: chunks,
  // a length over the limit, and a body that stops early.
  const std::string head = "GET /backtest/volume_ratio?code=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_.port()) + "\r\nx-ov-local-auth: " + testing::kJournalToken + "\r\n";
  // One raw request, how the client ends it, the expected reply, and the body that should have
  // reached the sidecar.
  struct Case {
    const char* name;
    std::string raw;
    bool close_after;  // the client ends its sending side after `raw`
    unsigned status;
    std::string body;          // the reply body
    const char* engine;        // the reply's engine header
    const char* forwarded;     // the body the sidecar got, or nullptr when it got no request
  };
  const Case cases[] = {
      {"chunked body within the limit", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, 200, R"({"from":"sidecar"})", "python-metric-sidecar", "abcde"},
      {"announced over the limit",
       head + "Content-Length: " + std::to_string(kRouterBodyLimit + 1) + "\r\n\r\n" +
           std::string(kRouterBodyLimit + 1, 'x'),
       false, 413, "Failed to buffer the request body: length limit exceeded", "<none>", nullptr},
      {"chunked over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n" + [] {
         // A chunk is 1 << 20 = 1,048,576 bytes, which is 100000 in the hex of the chunk header.
         // The loop still adds a chunk when the sum equals the limit, so the total always ends
         // above it.
         std::string chunk(1 << 20, 'y');
         std::string out;
         for (std::size_t sent = 0; sent <= kRouterBodyLimit; sent += chunk.size()) out += "100000\r\n" + chunk + "\r\n";
         return out + "0\r\n\r\n";
       }(),
       false, 413, "Failed to buffer the request body: length limit exceeded", "<none>", nullptr},
      {"cut short", head + "Content-Length: 100\r\n\r\n0123456789", true, 400,
       "Failed to buffer the request body: partial message", "<none>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sidecar keeps the requests of earlier cases, so only those after this count belong to
    // the current one.
    const std::size_t before = sidecar_.requests().size();
    test::HttpTestClient client(server_.port());
    auto r = c.close_after ? client.exchange_then_close(c.raw) : client.exchange(c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(engine_of(r), c.engine);
    std::vector<test::FakeRequest> bridged;
    const auto seen = sidecar_.requests();
    // Filters by path as well, so other requests the sidecar may receive are not taken for bridged
    // ones.
    for (std::size_t i = before; i < seen.size(); ++i)
      if (seen[i].target.starts_with("/backtest/volume_ratio")) bridged.push_back(seen[i]);
    if (c.forwarded == nullptr) {
      EXPECT_EQ(bridged.size(), 0u);
    } else {
      ASSERT_EQ(bridged.size(), 1u);
      EXPECT_EQ(bridged[0].target, "/backtest/volume_ratio?code=1");
      EXPECT_EQ(bridged[0].body, c.forwarded);
      EXPECT_EQ(bridged[0].header("content-length"), std::to_string(std::string_view(c.forwarded).size()));
    }
  }
}

// Checks a bridge whose sidecar cannot serve: the client gets 502, and the engine header still
// names the bridge it went through.
TEST_F(BacktestRoutesTest, StoppedSidecarGivesTheForwardingReplyWithTheBridgeHeader) {
  // The sidecar keeps running but answers 503. That status is not passed on; the reply becomes a
  // 502 with the forwarding layer's own text.
  sidecar_.set_handler([](const test::FakeRequest&) { return test::FakeReply{503, "", {}, "down"}; });
  auto r = call("GET", "/backtest/volume_ratio");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("python fallback unavailable"), std::string::npos) << r.body;
  EXPECT_EQ(engine_of(r), "python-metric-sidecar");
  r = call("GET", "/backtest/export_xlsx?batch_id=b1");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(engine_of(r), "python-export-file-bridge");
}

}  // namespace
}  // namespace orv::backtest
