/*
 * Pins the journal store's observable behaviour through real files in a test folder, plus pure
 * checks of its id, number and reply helpers and of the default review form. The file tests share
 * one pattern: they seed the journal or the legacy folder, call the store through `state_`, then
 * compare both the returned value and what is left on disk. Writers are judged by exact bytes and
 * by the folder's listing, so a stray temporary file fails a test as surely as wrong content.
 * Failure cases first put a good file in place, because the rule under test is that a refused
 * write leaves the old content.
 */
#include "backend/backtest/journal_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "backend/backtest/journal_test_fixture.hpp"
#include "backend/backtest/review_forms.hpp"
#include "backend/core/background_logging_test_fixture.hpp"
#include "platform/private_files.hpp"
#include "support/deep_json.hpp"

namespace orv::backtest {
namespace {

using testing::JournalTest;
using testing::ScopedWriteFault;

// The journal's writer under a name of its own ("x.json"), which no table
// entry lists.
class StoreTest : public JournalTest {
 protected:
  StoreTest() { data_files_.accept(dir() / "x.json"); }
};

// A schema save replaces the whole file; one the store cannot read is kept
// aside as review_schema.corrupt-<ms>.json first, a readable one is not.
TEST_F(StoreTest, ASchemaSaveKeepsAnUnreadableSchemaAside) {
  const Json groups = Json::array({Json{{"id", "g"}}});
  // The first text is cut-off JSON; the second parses, but is an object with an empty `groups`
  // list. Both count as unreadable, so a syntax check alone would not pass.
  for (const char* bad : {"[1,", R"({"groups":[]})"}) {
    put_file(dir() / "review_schema.json", bad);
    ASSERT_TRUE(save_review_schema(*state_, groups)) << bad;
    // The clock is read again after the save, so the name matches only if both readings fall in
    // the same millisecond. Dividing by 1'000'000 turns nanoseconds into milliseconds: 5'000'000
    // ns gives the suffix 5.
    const auto kept = dir() / ("review_schema.corrupt-" + std::to_string(journal_now_ns(*state_) / 1'000'000) + ".json");
    EXPECT_EQ(file_bytes(kept), bad);
    // Removed so that the next round finds only its own kept copy, and so that the last loop's
    // search for ".corrupt-" starts from a folder without one.
    std::filesystem::remove(kept);
    EXPECT_EQ(file_json("review_schema.json"), groups);
  }
  // The file now holds the valid schema saved by the last round, so this save has nothing to put
  // aside.
  ASSERT_TRUE(save_review_schema(*state_, groups));
  for (const auto& name : journal_names()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
}

TEST_F(StoreTest, WriteJsonAtomicIsPrettySortedAndEndsWithOneNewline) {
  // Members are given out of order at both levels to show the sorting. 1.0 must keep its fraction,
  // "é" must stay unescaped, and the empty object must stay on one line.
  Json v = Json::parse(R"({"b":1,"a":[1.0,"é",{"z":null,"y":-2}],"c":{}})");
  ASSERT_EQ(write_json_atomic(dir() / "x.json", v, "backtest_index", kIndexLimit), std::nullopt);
  EXPECT_EQ(file_bytes(dir() / "x.json"),
            "{\n  \"a\": [\n    1.0,\n    \"é\",\n    {\n      \"y\": -2,\n      \"z\": null\n    }\n  ],\n"
            "  \"b\": 1,\n  \"c\": {}\n}\n");
  EXPECT_EQ(journal_names(), std::vector<std::string>{"x.json"});
}

TEST_F(StoreTest, WriteJsonAtomicAcceptsTheLimitAndRefusesOneByteMore) {
  const auto path = dir() / "x.json";
  ASSERT_EQ(write_json_atomic(path, Json("old"), "backtest_index", 100), std::nullopt);
  // "\"aaaa\"" is six bytes.
  EXPECT_EQ(write_json_atomic(path, Json("aaaa"), "backtest_index", 6), std::nullopt);
  // Seven bytes are on disk under a limit of six: the limit measures the serialised text without
  // the final newline.
  EXPECT_EQ(file_bytes(path), "\"aaaa\"\n");
  // Five letters and two quotes make seven bytes, one over the limit.
  EXPECT_EQ(write_json_atomic(path, Json("bbbbb"), "backtest_index", 6), std::string(kTooLarge));
  EXPECT_EQ(file_bytes(path), "\"aaaa\"\n");
  // std::filesystem gives "/" itself as the parent of "/", so testing for an empty parent path
  // would not catch this case. The value is one byte long, which keeps the size limit out of play.
  EXPECT_EQ(write_json_atomic("/", Json(1), "backtest_index", 6), std::string(kNoParent));
}

// The journal's reader takes 1,000 levels: a value it would refuse is never
// written, whoever builds it, and the file keeps what it had.
TEST_F(StoreTest, WriteJsonAtomicRefusesWhatTheReaderWouldRefuse) {
  const auto path = dir() / "x.json";
  // The fitting depth must come first: it writes the file that the refused second round has to
  // leave alone.
  for (std::size_t levels : {kJsonDocumentMaxDepth, kJsonDocumentMaxDepth + 1}) {
    const Json value = Json::parse(test::nested_arrays(levels));
    const bool fits = levels <= kJsonDocumentMaxDepth;
    EXPECT_EQ(write_json_atomic(path, value, "backtest_index", kIndexLimit),
              fits ? std::nullopt : std::optional<std::string>(kTooDeep));
    auto read = read_json_file_optional(path);
    ASSERT_TRUE(read) << read.error();
    // The expected value is the same in both rounds: in the first it is what was just written, in
    // the second what survived the refusal.
    EXPECT_EQ(read->value, Json::parse(test::nested_arrays(kJsonDocumentMaxDepth)));
  }
  EXPECT_EQ(journal_names(), std::vector<std::string>{"x.json"});
}

TEST_F(StoreTest, WriteSeamFailureKeepsTheOldFileAndLeavesNoTemporary) {
  const auto path = dir() / "index.json";
  ASSERT_EQ(write_json_atomic(path, Json::array(), "backtest_index", kIndexLimit), std::nullopt);
  // Set only after the first write, which has to succeed to give the file its old content "[]".
  ScopedWriteFault fault([](const std::filesystem::path& p) -> std::optional<std::string> {
    if (p.filename() == "index.json") return "disk full";
    return std::nullopt;
  });
  EXPECT_EQ(write_json_atomic(path, Json::array({1}), "backtest_index", kIndexLimit), "disk full");
  EXPECT_EQ(file_bytes(path), "[]\n");
  EXPECT_EQ(journal_names(), std::vector<std::string>{"index.json"});
}

TEST_F(StoreTest, LoadIndexRowsSelectsByStatusOrBatch) {
  // Each record carries `signal_ts` and `timeframe`, so no signal file is needed and selection
  // alone is tested. The status of "c" ends in a blank and must not match, as the comparison does
  // not trim.
  put_journal("index.json", Json::parse(R"([
    {"signal_id":"a","batch_id":"b1","status":"未开始","signal_ts":1,"timeframe":30},
    {"signal_id":"b","status":"已结束","signal_ts":1,"timeframe":30},
    {"signal_id":"c","batch_id":null,"status":"已结束 ","signal_ts":1,"timeframe":30},
    {"signal_id":"d","batch_id":5,"signal_ts":1,"timeframe":30},
    {"signal_id":"e","batch_id":"","signal_ts":1,"timeframe":30},
    "not a row",
    {"signal_id":"f","batch_id":"B1","status":"已结束","signal_ts":1,"timeframe":30}
  ])"));
  // An absent `batch` selects by status, while an empty string selects the rows without a batch,
  // so the two must not be merged.
  struct Case {
    std::optional<std::string> batch;
    std::vector<std::string> ids;
  };
  // For "" the result is "b" (no member), "c" (null), "d" (a number) and "e" (empty), in index
  // order. "b1" and "B1" find different rows because case counts, and the bare string element is
  // passed over.
  const Case cases[] = {
      {std::nullopt, {"b", "f"}},
      {std::string(""), {"b", "c", "d", "e"}},
      {std::string("b1"), {"a"}},
      {std::string("B1"), {"f"}},
      {std::string("b2"), {}},
  };
  for (const auto& c : cases) {
    auto rows = load_index_rows(*state_, c.batch);
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    for (auto& r : *rows) ids.push_back(r["signal_id"]);
    EXPECT_EQ(ids, c.ids) << (c.batch ? *c.batch : "<none>");
  }
}

TEST_F(StoreTest, LoadIndexRowsEnrichesOnlyRowsThatLackMembers) {
  put_journal("index.json", Json::parse(R"([
    {"signal_id":"a","status":"已结束","signal_ts":7},
    {"signal_id":"b","status":"已结束","signal_ts":1,"timeframe":30}
  ])"));
  // The file offers both members, but only the missing `timeframe` may be taken: the row's own 7
  // wins over 99.
  put_journal("bt_a.json", Json::parse(R"({"signal_ts":99,"timeframe":"1D"})"));
  // Row "b" is complete, so this broken file must never be opened; the same file makes the second
  // load fail once the row lacks `signal_ts`.
  put_file(dir() / "bt_b.json", "{broken");
  auto rows = load_index_rows(*state_, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0]["signal_ts"], 7);
  EXPECT_EQ((*rows)[0]["timeframe"], "1D");
  EXPECT_EQ((*rows)[1]["timeframe"], 30);

  // A row lacking a member reads its file, and a broken file fails the list.
  put_journal("index.json", Json::parse(R"([{"signal_id":"b","status":"已结束","timeframe":30}])"));
  auto failed = load_index_rows(*state_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(" at line 1 column "), std::string::npos) << failed.error();

  // Valid JSON that is not an array reads as an empty list here, not as an error.
  put_file(dir() / "index.json", "{}");
  auto empty = load_index_rows(*state_, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, LegacyFolderIsCopiedOnceAndNeverOverExistingJournal) {
  const auto legacy = resources_.path() / "runtime" / "backtest";
  put_file(legacy / "index.json", "[]");
  put_file(legacy / "bt_x.json", "{}");
  put_file(legacy / "attachments" / "a.png", "PNG");
  // Asking for the folder is what triggers the copy; no separate call starts it.
  EXPECT_EQ(backtest_dir(*state_), dir());
  EXPECT_EQ(file_bytes(dir() / "index.json"), "[]");
  EXPECT_EQ(file_bytes(dir() / "bt_x.json"), "{}");
  EXPECT_EQ(file_bytes(dir() / "attachments" / "a.png"), "PNG");

  // The journal now exists: later legacy files are not copied.
  put_file(legacy / "bt_y.json", "{}");
  // Deleting a copied file shows that the folder's existence decides, not its content: nothing is
  // copied again to fill the gap.
  std::filesystem::remove(dir() / "bt_x.json");
  backtest_dir(*state_);
  EXPECT_FALSE(exists("bt_y.json"));
  EXPECT_FALSE(exists("bt_x.json"));
}

// Older versions wrote the legacy folder under the user's umask, and the user
// may have copied it in as another user: the copy takes such files as they
// are, and one file it cannot take (here one too large to read) is logged and
// passed over, never the end of the copy, which runs only once.
TEST_F(StoreTest, LegacyCopyTakesEveryFileItCanAndLogsTheOthers) {
  const auto legacy = resources_.path() / "runtime" / "backtest";
  const auto oversized = [&](const std::string& name) {
    put_file(legacy / name, "");
    std::filesystem::resize_file(legacy / name, kDataFileReadCap + 1);  // sparse: no disk space used
  };
  // Oversized files are created before and after the good ones and in the subfolder, so a copy
  // that ends at its first failure is likely to miss something.
  oversized("bt_big_first.json");
  struct Case {
    const char* name;
    unsigned mode;
    bool other_owner;
  } cases[] = {{"index.json", 0664, false},
               {"bt_a.json", 0666, false},
               {"bt_b.json", 0600, true},
               {"attachments/1.png", 0664, true},
               {"attachments/2.png", 0644, false}};
  for (const auto& c : cases) {
    put_file(legacy / c.name, c.name);
    ::chmod((legacy / c.name).c_str(), c.mode);
    // Changing the owner needs root. Without it these cases still run, as files of the current
    // user.
    if (c.other_owner && ::geteuid() == 0) ASSERT_EQ(::chown((legacy / c.name).c_str(), 65534, 65534), 0);
  }
  oversized("bt_big_last.json");
  oversized("attachments/big.png");

  EXPECT_EQ(backtest_dir(*state_), dir());
  for (const auto& c : cases) EXPECT_EQ(file_bytes(dir() / c.name), c.name) << c.name;
  for (const char* big : {"bt_big_first.json", "bt_big_last.json", "attachments/big.png"}) {
    EXPECT_FALSE(exists(big)) << big;
  }

  // Log lines are written in the background, so the file is complete only after this wait.
  ASSERT_TRUE(orv::testing::wait_for_log_writers());
  const std::string log = file_bytes(logs_.path() / "client_events.log");
  for (const char* big : {"bt_big_first.json", "bt_big_last.json", "attachments/big.png"}) {
    EXPECT_NE(log.find(big), std::string::npos) << big << "\n" << log;
  }
  EXPECT_NE(log.find("backtest.legacy_copy"), std::string::npos) << log;
}

TEST_F(StoreTest, NoFolderWithoutLegacyStaysUncreated) {
  EXPECT_EQ(backtest_dir(*state_), dir());
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // A journal folder that does not exist gives an empty list, the same as a missing index.
  auto rows = load_index_rows(*state_, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(JournalIds, OnlyPlainNamesNameAFile) {
  struct Case {
    std::string id;
    bool usable;
  };
  // The NUL case passes its length, since a plain literal would end at "a" and count as usable.
  // "..." is an ordinary name, and an empty id is accepted too.
  const Case cases[] = {{"sig_1", true},  {"a b", true},  {"...", true}, {"a/b", false}, {"a\\b", false},
                        {"..", false},    {".", false},   {std::string("a\0b", 3), false}, {"", true}};
  for (const auto& c : cases) EXPECT_EQ(is_usable_signal_id(c.id), c.usable) << c.id;
}

TEST(JournalNumbers, DecimalTextReadsWholeLiteralsOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // "1e400" is a full literal too large for a double and reads as infinity rather than none.
  // "0x10" is refused although strtod would take it as 16.
  const Case cases[] = {{"3.5", 3.5},       {"-2", -2.0},         {"+1e3", 1000.0}, {".5", 0.5},
                        {"5.", 5.0},        {"1E-2", 0.01},       {"0", 0.0},       {"3.5 ", std::nullopt},
                        {" 3.5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"1e", std::nullopt},
                        {"0x10", std::nullopt}, {"+", std::nullopt},  {".", std::nullopt}, {"1e400", HUGE_VAL}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_text(c.text), c.value) << c.text;
  for (const char* t : {"inf", "-Infinity", "INF"}) {
    auto v = parse_decimal_text(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isinf(*v)) << t;
  }
  // Checked apart from the table because NaN never equals itself.
  auto nan = parse_decimal_text("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(JournalNumbers, Round4HalvesAwayFromZeroAndNullsNonFinite) {
  // 0.00005 * 10000 is 0.5, which rounds away from zero to 1 and gives 0.0001; rounding halves to
  // even would give 0.
  EXPECT_EQ(round4_json(0.00005).dump(), "0.0001");
  EXPECT_EQ(round4_json(-0.00005).dump(), "-0.0001");
  EXPECT_EQ(round4_json(10.0).dump(), "10.0");
  EXPECT_TRUE(round4_json(HUGE_VAL).is_null());
  EXPECT_TRUE(round4_json(std::nan("")).is_null());
}

TEST(JournalReplies, MarkReplyOkTouchesObjectsOnly) {
  EXPECT_EQ(mark_reply_ok(Json::parse(R"({"s":"x","a":1})")).dump(), R"({"a":1,"s":"ok"})");
  EXPECT_EQ(mark_reply_ok(Json::array({1})).dump(), "[1]");
  EXPECT_EQ(low40_hex(0), "0000000000");
  // Bit 40 lies just above the kept range and drops out. The remaining eight digits are padded
  // with zeros to ten.
  EXPECT_EQ(low40_hex((uint64_t{1} << 40) + 0xa1b2c3d4ull), "00a1b2c3d4");
}

}  // namespace
}  // namespace orv::backtest


namespace orv::backtest {
namespace {

TEST(ReviewDefaults, NineGroupsOfTwentyNineItemsInOrder) {
  Json groups = review_default_template();
  // Folds the form into one text, so that a moved, added or retyped field shows in a single diff.
  // "structure_clear/sel/3e" means type `sel`, three options and an `allowEmpty` member; 99 marks
  // a field without `opts`, as opposed to 0 for an empty list.
  std::string layout;
  for (const auto& g : groups) {
    layout += g["label"].get<std::string>() + std::to_string(g["row"].get<int>()) + ":";
    for (const auto& f : g["fields"]) {
      layout += f["key"].get<std::string>() + "/" + f["type"].get<std::string>() + "/" +
                std::to_string(f.contains("opts") ? f["opts"].size() : 99) + (f.contains("allowEmpty") ? "e" : "") + " ";
    }
    layout += "\n";
  }
  EXPECT_EQ(layout,
            "局部结构1:phase_pass/ts/99 structure_clear/sel/3e \n"
            "触发1:key_kline/sel/4e volume_ratio/num/0 weekly_volume_ratio/num/0 prev_volume/ts/99 level_start/ts/99 \n"
            "加分项1:ma_resonance/ts/99 cross_resonance/ts/99 amplified_move/ts/99 volume_shift_right/sel/2e "
            "ma55_to_120/ts/99 \n"
            "建仓2:has_position/ts/99 enough_position/ts/99 \n"
            "否决项2:veto_items/msel/12 veto_other/txt/0 \n"
            "执行2:entry_method/sel/2e entry_execute/sel/5e post_veto_rise/sel/2e entry_other/txt/0 \n"
            "出场2:exit_method_review/sel/5e \n"
            "失败情况2:key_kline_pierce/ts/99 huge_volume/sel/2e structure_break/ts/99 increment_shortage/ts/99 "
            "vpa_failed/ts/99 \n"
            "复盘2:typical_pattern/sel/3e pattern_success/sel/2e notes/area/0 \n");
  // Labels are compared in form order, each closed by "|". The "||" in the expected text is the
  // empty label of `veto_items`.
  std::string labels;
  for (const auto& g : groups)
    for (const auto& f : g["fields"]) labels += f["lbl"].get<std::string>() + "|";
  EXPECT_EQ(labels,
            "周32阶段|清晰整理|关键K线|量比|周量比|前放量|启≥头部|均线共振|跨级共振|放大级别|量能右移|MA55→120|有建仓|"
            "达建仓量||其他|是否入场|执行|否决后上涨|其他|出场方式|K线穿刺|巨量|结构破坏|增量不足|VPA失败|典型形态|"
            "是否成功|备注/反思|");
}

}  // namespace
}  // namespace orv::backtest
