/*
 * Checks the pool member table by comparing whole answer texts, so member order, spacing and
 * number formatting all count as behaviour. The helpers build a store text, parse it together with
 * quotes and snapshot, call the listing, and reduce its answer to a row order where only sorting
 * matters. Value text and sort number parsing are then tested on their own, value by value. The
 * last test sends the same data through `execute_request_json` in object and array form and
 * expects the listing's text unchanged inside the reply envelope.
 */
#include "watch_pool_members.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "executor_api/executor_api.hpp"
#include "json_reader.hpp"

namespace cme {
namespace {

// The member table as text, or "ERR <message>".
std::string wpm_list(std::string_view store, std::string_view pool_id, std::string_view metrics,
                     std::string_view snapshot, std::string_view metric, bool descending) {
  // The three texts become one array document, so the refs taken from it below share a single
  // owner that lives until the answer has been copied out.
  const std::string text = "[" + std::string(store) + "," + std::string(metrics) + "," + std::string(snapshot) + "]";
  auto doc = JsonDocument::parse(text);
  EXPECT_TRUE(doc) << text;
  // EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE cannot be used in a function
  // that returns a value, so this return keeps a failed parse from being read.
  if (!doc) return "PARSE";
  auto it = doc->root().elements().begin();
  JsonRef s = *it;
  JsonRef m = *++it;
  JsonRef n = *++it;
  auto r = list_watch_pool_members(s, pool_id, m, n, metric, descending);
  return r ? *r : "ERR " + r.error().code;
}

// The `symbol` (or the whole row when it has none) of each row, in order.
std::string wpm_symbols(const std::string& answer) {
  auto doc = JsonDocument::parse(answer);
  EXPECT_TRUE(doc) << answer;
  if (!doc) return "";
  std::string out;
  for (JsonRef row : doc->root().find("data")->elements()) {
    if (!out.empty()) out += ",";
    auto symbol = row.find("symbol");
    // A row without `symbol` is shown as its raw source text, cut out by its offsets in the
    // document. That is how the bare row 42 shows up in the expected orders.
    out += symbol ? std::string(symbol->string_value()) : std::string(doc->text().substr(row.begin_offset(),
                                                                                       row.end_offset() -
                                                                                           row.begin_offset()));
  }
  return out;
}

std::string wpm_store(std::string_view entries) {
  return R"({"items":[{"id":"default","name":"今日观察","updated_at":" t\u0000 ","entries":)" + std::string(entries) +
         "}]}";
}

// The blank id " " reaches the pool "default", and the numeric error 7 is answered as the text
// "7". In the second store `entries` is an object and counts as 0, a missing `name` becomes null
// while a missing `updated_at` becomes "", and an array as snapshot gives empty texts.
TEST(WatchPoolMembersTest, EmptyPoolAnswersEveryMember) {
  EXPECT_EQ(wpm_list(wpm_store("[]"), " ", "{}", R"({"quote_ts":"2026-01-05 15:00","error":7})", "change_pct", true),
            R"({"data":[],"error":"7","metric":"change_pct","order":"desc","pool":{"entry_count":0,"id":"default",)"
            R"("name":"今日观察","updated_at":"t"},"quote_ts":"2026-01-05 15:00","s":"ok","total":0})");
  EXPECT_EQ(wpm_list(R"({"items":[{"id":"p","entries":{}}]})", "p", "{}", "[]", "", false),
            R"({"data":[],"error":"","metric":"","order":"asc","pool":{"entry_count":0,"id":"p","name":null,)"
            R"("updated_at":""},"quote_ts":"","s":"ok","total":0})");
}

// Each store lacks the pool in another way: no store, a store that is not an object, `items` that
// is not an array, and a pool under another id.
TEST(WatchPoolMembersTest, MissingPoolFails) {
  for (std::string_view store : {"null", "[]", R"({"items":{}})", R"({"items":[{"id":"other"}]})"}) {
    EXPECT_EQ(wpm_list(store, "", "{}", "null", "x", true), "ERR 未找到观察池") << store;
  }
}

// Six entries give two rows: "ST", 5 and the numeric symbol 7 yield no code, and "sh000001" and
// "000001.SZ" are both 000001. That row stands at the first place with the later entry's reason
// "5", and its own `watch_reason` and rank 99 are replaced. Code 600000 has no quote and gets a
// placeholder row with null figures, while quote 999999 belongs to no entry and is left out.
// `entry_count` still says 6.
TEST(WatchPoolMembersTest, RowsJoinEntriesWithQuotes) {
  const std::string store = wpm_store(
      R"([{"symbol":"sh000001","reason":"first"},{"symbol":"ST"},5,{"symbol":7},)"
      R"({"symbol":"000001.SZ","reason":5,"status":"","tags":"x","source_block_id":" b\u0000 ",)"
      R"("source_type":"t","added_at":"a"},{"symbol":"600000","tags":["x","y"],"status":"held"}])");
  const std::string metrics =
      R"({"000001":{"price":10,"watch_reason":"quote's","member_rank":99,"name":"平安","name":"later"},)"
      R"("999999":{"price":1}})";
  EXPECT_EQ(wpm_list(store, "default", metrics, "null", "price", true),
            R"({"data":[{"member_rank":1,"member_tags":["观察"],"name":"later","price":10,"source_block_id":"b",)"
            R"("source_block_name":"","watch_reason":"5","watch_status":"active","watch_tags":"x"},)"
            R"({"amount":null,"change_pct":null,"five_day_change_pct":null,"id":"600000","member_rank":2,)"
            R"("member_tags":["x","y"],"name":"600000","price":null,"source_block_id":"","source_block_name":"",)"
            R"("speed":null,"symbol":"600000","turnover":null,"volume_ratio":null,"watch_reason":"",)"
            R"("watch_status":"held","watch_tags":["x","y"]}],"error":"","metric":"price","order":"desc",)"
            R"("pool":{"entry_count":6,"id":"default","name":"今日观察","updated_at":"t"},"quote_ts":"","s":"ok",)"
            R"("total":2})");
}

// The values 3 and 3.0 tie and keep entry order in both directions. Only the numbered rows turn
// round with the direction: NaN and then the four rows without a value, "1.5%" among them, stay at
// the end in the same order.
TEST(WatchPoolMembersTest, SortsNumbersThenNanThenRowsWithoutValue) {
  const std::string store = wpm_store(
      R"([{"symbol":"000001"},{"symbol":"000002"},{"symbol":"000003"},{"symbol":"000004"},{"symbol":"000005"},)"
      R"({"symbol":"000006"},{"symbol":"000007"},{"symbol":"000008"}])");
  const std::string metrics =
      R"({"000001":{"symbol":"a3","change_pct":3},"000002":{"symbol":"b-null","change_pct":null},)"
      R"("000003":{"symbol":"c1.5","change_pct":"1.5"},"000004":{"symbol":"d-absent"},)"
      R"("000005":{"symbol":"e-nan","change_pct":"NaN"},"000006":{"symbol":"f3","change_pct":3.0},)"
      R"("000007":42,"000008":{"symbol":"h-pct","change_pct":"1.5%"}})";
  EXPECT_EQ(wpm_symbols(wpm_list(store, "", metrics, "null", "change_pct", true)),
            "a3,f3,c1.5,e-nan,b-null,d-absent,42,h-pct");
  EXPECT_EQ(wpm_symbols(wpm_list(store, "", metrics, "null", "change_pct", false)),
            "c1.5,a3,f3,e-nan,b-null,d-absent,42,h-pct");
  // A row that is not an object takes a place number but carries none.
  const std::string answer = wpm_list(store, "", metrics, "null", "change_pct", true);
  // The bare 42 stands seventh, so the row after it has rank 8 and rank 7 appears nowhere.
  EXPECT_NE(answer.find(R"(,42,{"change_pct":"1.5%","member_rank":8,)"), std::string::npos) << answer;
  // Placeholder rows sort by their code under `symbol`; watch members sort too.
  EXPECT_EQ(wpm_symbols(wpm_list(wpm_store(R"([{"symbol":"000002"},{"symbol":"000010"},{"symbol":"000003"}])"), "",
                                 "{}", "null", "symbol", true)),
            "000010,000003,000002");
  // The reasons come from the entries, not from quotes, so this order holds only if the watch
  // members are on the rows before sorting: "2" goes before "1".
  EXPECT_EQ(wpm_symbols(wpm_list(wpm_store(R"([{"symbol":"000002","reason":"1"},{"symbol":"000003","reason":"2"}])"),
                                 "", "{}", "null", "watch_reason", true)),
            "000003,000002");
}

TEST(WatchPoolMembersTest, SortNumbersAndValueTexts) {
  struct Case {
    const char* json;
    std::optional<double> number;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The strings must be numbers from end to end: "12.5%", " 1" and "1e" have none, while "1." is
  // 1. A value too large for a double, "1e400", counts as infinity and not as missing.
  const Case numbers[] = {
      {"3", 3},       {"-2.5", -2.5},   {R"("12.5")", 12.5}, {R"("12.5%")", {}},  {R"(" 1")", {}},
      {R"("+1")", 1}, {R"(".5")", 0.5}, {R"("1.")", 1},      {R"("1e3")", 1000}, {R"("1e")", {}},
      {R"("-Infinity")", -inf}, {R"("inf")", inf}, {R"x("nan(1)")x", {}}, {R"("0x10")", {}}, {R"("1e400")", inf},
      {R"("")", {}},  {R"(".")", {}},   {"null", {}},        {"true", {}},       {"[1]", {}},
  };
  for (const auto& c : numbers) {
    auto doc = JsonDocument::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(watch_sort_number(doc->root()), c.number) << c.json;
  }
  // NaN is unequal to itself, so it cannot stand in the table above, where EXPECT_EQ compares the
  // optionals.
  auto nan = JsonDocument::parse(R"("NaN")");
  EXPECT_TRUE(std::isnan(*watch_sort_number(nan->root())));
  // "1.0" keeps its decimal, so the text follows how the number was written. A NUL is dropped from
  // the middle of a text too, and trimming covers the ideographic space U+3000.
  const std::pair<const char*, const char*> texts[] = {
      {"5", "5"},       {"-5", "-5"},      {"1.0", "1.0"}, {"1.5", "1.5"},     {"true", "true"},
      {"null", ""},     {"[1]", ""},       {"{}", ""},     {R"(" a\u0000b ")", "ab"}, {R"("\u3000x\n")", "x"},
  };
  for (const auto& [json, text] : texts) {
    auto doc = JsonDocument::parse(json);
    ASSERT_TRUE(doc) << json;
    EXPECT_EQ(watch_value_text(doc->root()), text) << json;
  }
  EXPECT_EQ(watch_value_text(std::nullopt), "");
  EXPECT_FALSE(watch_order_descending("asc"));
  for (std::string_view order : {"ASC", "Asc", "", " asc", "desc"}) EXPECT_TRUE(watch_order_descending(order));
}

// The quote map names 000001 twice and the later row counts, so p is 3 and sorts ahead of 2. The
// order "ASC" is not the exact "asc" and therefore sorts descending.
TEST(WatchPoolMembersTest, EntryReadsTheRecordAndAnswersOnce) {
  const std::string store = wpm_store(R"([{"symbol":"000001"},{"symbol":"000002"}])");
  const std::string metrics = R"({"000001":{"p":1},"000002":{"p":2},"000001":{"p":3}})";
  const std::string object = R"({"operation":"watch_pool_members","store":)" + store +
                             R"(,"pool_id":"","metrics":)" + metrics + R"(,"snapshot":null,"metric":"p","order":"ASC"})";
  const std::string reply = execute_request_json(object);
  EXPECT_EQ(reply, R"({"ok":true,"value":)" + wpm_list(store, "", metrics, "null", "p", true) + "}");
  EXPECT_EQ(wpm_symbols(wpm_list(store, "", metrics, "null", "p", true)), R"({"member_rank":1,"member_tags":["观察"],"p":3,"source_block_id":"","source_block_name":"","watch_reason":"","watch_status":"active","watch_tags":[]},{"member_rank":2,"member_tags":["观察"],"p":2,"source_block_id":"","source_block_name":"","watch_reason":"","watch_status":"active","watch_tags":[]})");
  // The array form carries the same members by position: operation, store, pool id, metrics,
  // snapshot, metric, order.
  const std::string array = R"(["watch_pool_members",)" + store + R"(,"",)" + metrics + R"(,null,"p","asc"])";
  EXPECT_EQ(execute_request_json(array), R"({"ok":true,"value":)" + wpm_list(store, "", metrics, "null", "p", false) +
                                             "}");
  const std::string invalid = R"({"error":"executor_request_invalid","ok":false})";
  // In turn: metrics as an array, metrics as null, a missing order, an eighth element, an object
  // without `order`, and a null `pool_id`. Each is refused with the general error before a pool is
  // looked up.
  const std::vector<std::string> bads = {
           R"(["watch_pool_members",)" + store + R"(,"",[],null,"p","asc"])",
           R"(["watch_pool_members",)" + store + R"(,"",null,null,"p","asc"])",
           R"(["watch_pool_members",)" + store + R"(,"",{},null,"p"])",
           R"(["watch_pool_members",)" + store + R"(,"",{},null,"p","asc",1])",
           R"({"operation":"watch_pool_members","store":null,"pool_id":"","metrics":{},"snapshot":null,"metric":"p"})",
           R"({"operation":"watch_pool_members","store":null,"pool_id":null,"metrics":{},"snapshot":null,"metric":"p","order":"asc"})",
  };
  for (const std::string& bad : bads) {
    EXPECT_EQ(execute_request_json(bad), invalid) << bad;
  }
  // A null store is a valid record, so this request gets as far as the listing and answers with
  // its own message instead of the general error.
  EXPECT_EQ(execute_request_json(R"(["watch_pool_members",null,"",{},null,"p","asc"])"),
            R"({"error":"未找到观察池","ok":false})");
}

}  // namespace
}  // namespace cme
