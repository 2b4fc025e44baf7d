#include "watch_pools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.hpp"

namespace cme {
namespace {

constexpr std::string_view kWpNow = "2026-01-05T09:30:00+08:00";
constexpr std::string_view kWpLater = "2026-01-06T10:00:00+08:00";

JsonValue wp_json(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? to_json_value(doc->root()) : JsonValue();
}

// The action's answer as text, or "ERR <message>".
std::string wp_apply(const JsonValue& store, std::string_view action, std::string_view pool_id,
                     std::string_view input, std::string_view now = kWpNow, std::int64_t millis = 1700,
                     std::string_view symbol = "") {
  auto r = apply_watch_pool_action(store, action, pool_id, symbol, wp_json(input), now, millis);
  if (!r) return "ERR " + r.error().code;
  return write_json(*r);
}

// The store of a successful action (null on failure).
JsonValue wp_store(const JsonValue& store, std::string_view action, std::string_view pool_id,
                   std::string_view input, std::string_view now = kWpNow, std::int64_t millis = 1700,
                   std::string_view symbol = "") {
  auto r = apply_watch_pool_action(store, action, pool_id, symbol, wp_json(input), now, millis);
  EXPECT_TRUE(r) << action << " " << input << ": " << (r ? "" : r.error().code);
  return r ? r->as_object().at("store") : JsonValue();
}

std::string wp_ids(const JsonValue& store) {
  std::string out;
  for (const JsonValue& item : store.as_object().at("items").as_array()) {
    if (!out.empty()) out += ",";
    out += item.as_object().at("id").as_string();
  }
  return out;
}

const JsonValue& wp_pool(const JsonValue& store, std::size_t i) { return store.as_object().at("items").as_array()[i]; }

TEST(WatchPoolsTest, NewStoreHoldsTheDefaultPool) {
  EXPECT_EQ(write_json(new_watch_pool_store("2026-01-05T09:30:00+08:00")),
            R"({"items":[{"created_at":"2026-01-05T09:30:00+08:00","entries":[],"id":"default","name":"今日观察",)"
            R"("updated_at":"2026-01-05T09:30:00+08:00"}],"schema_version":1,"workspace_id":"default"})");
}

TEST(WatchPoolsTest, SupportFunctionsFollowTheirRules) {
  const std::pair<std::string_view, std::string_view> slugs[] = {
      {"My Pool", "my-pool"}, {"A股 精选 2024", "a-2024"}, {"今日观察", ""}, {"a -b", "a--b"},
      {"__x__", "__x__"},     {"Pool #1!", "pool-1"},     {"  --Ab--  ", "ab"}, {"", ""},
  };
  for (const auto& [text, slug] : slugs) EXPECT_EQ(slugify_pool_id(text), slug) << text;
  const std::pair<std::string_view, std::string_view> codes[] = {
      {"SH.000001", "000001"}, {"000001.SH", "000001"}, {"1234567", "234567"}, {"ST", ""}, {"60a0", "600"},
  };
  for (const auto& [text, code] : codes) EXPECT_EQ(normalize_watch_symbol(text), code) << text;
  EXPECT_EQ(truncate_chars("今日观察池", 4), "今日观察");
  EXPECT_EQ(truncate_chars("ab", 4), "ab");
  EXPECT_EQ(write_json(collect_watch_tags(wp_json(R"(["a",""," ",3,"b",null])"))), R"(["a"," ","b"])");
  EXPECT_EQ(write_json(collect_watch_tags(wp_json(R"("a")"))), "[]");
  EXPECT_EQ(write_json(summarize_watch_pool(wp_json(R"({"id":5,"name":"n","entries":{},"updated_at":"u"})"))),
            R"({"entry_count":0,"id":"","name":"n","updated_at":"u"})");
  EXPECT_EQ(write_json(summarize_watch_pool(wp_json("3"))), R"({"entry_count":0,"id":"","name":"","updated_at":""})");
  JsonValue store = wp_json(R"({"items":[3,{"id":" p "},{"id":"p","k":1},{"id":"p","k":2},{"id":"default"}]})");
  ASSERT_NE(find_watch_pool(store, "  p "), nullptr);
  EXPECT_EQ(write_json(*find_watch_pool(store, "p")), R"({"id":"p","k":1})");
  EXPECT_EQ(write_json(*find_watch_pool(store, "  ")), R"({"id":"default"})");
  EXPECT_EQ(find_watch_pool(store, "P"), nullptr);
  EXPECT_EQ(find_watch_pool(wp_json(R"({"items":{}})"), "default"), nullptr);
}

TEST(WatchPoolsTest, NullStoreListsTheDefaultStore) {
  EXPECT_EQ(wp_apply(JsonValue(), "list", "", "null"),
            R"({"response":{"data":[{"entry_count":0,"id":"default","name":"今日观察",)"
            R"("updated_at":"2026-01-05T09:30:00+08:00"}],"s":"ok","workspace_id":"default"},"store":)" +
                write_json(new_watch_pool_store(kWpNow)) + "}");
  EXPECT_EQ(wp_apply(wp_json(R"({"workspace_id":"","items":[7],"x":1})"), "list", "", "null"),
            R"({"response":{"data":[{"entry_count":0,"id":"","name":"","updated_at":""}],"s":"ok",)"
            R"("workspace_id":""},"store":{"items":[7],"workspace_id":"","x":1}})");
  EXPECT_EQ(wp_apply(wp_json(R"({"workspace_id":3,"items":[]})"), "list", "", "null"),
            R"({"response":{"data":[],"s":"ok","workspace_id":"default"},"store":{"items":[],"workspace_id":3}})");
}

TEST(WatchPoolsTest, CreateGivesUniqueIdsAndAppends) {
  JsonValue store = new_watch_pool_store(kWpNow);
  store = wp_store(store, "create", "", R"({"name":"今日观察"})");
  store = wp_store(store, "create", "", R"({"name":"今日观察"})");
  store = wp_store(store, "create", "", R"({"name":"My Pool"})");
  store = wp_store(store, "create", "", R"({"name":"My Pool"})");
  store = wp_store(store, "create", "", R"({"name":"x","id":"  Alpha "})");
  store = wp_store(store, "create", "", R"({"name":"Alpha","id":"测试"})", kWpNow, 1800);
  store = wp_store(store, "create", "", R"({"name":"Alpha","id":"  "})");
  EXPECT_EQ(wp_ids(store), "default,pool-1700,pool-1700-2,my-pool,my-pool-2,alpha,pool-1800,alpha-2");
  // A slug longer than 32 characters is cut, and a "-" left at the cut goes.
  store = wp_store(store, "create", "", R"({"name":"abcdefghij abcdefghij abcdefghij abcdefghij"})");
  EXPECT_EQ(wp_ids(store).substr(wp_ids(store).rfind(',') + 1), "abcdefghij-abcdefghij-abcdefghij");
  store = wp_store(store, "create", "", R"({"name":"abcdefghij abcdefghij abcdefghi z"})");
  EXPECT_EQ(wp_ids(store).substr(wp_ids(store).rfind(',') + 1), "abcdefghij-abcdefghij-abcdefghi");
  EXPECT_EQ(wp_apply(new_watch_pool_store(kWpNow), "create", "", R"({"name":" My Pool ","description":"d"})"),
            R"({"response":{"pool":{"entry_count":0,"id":"my-pool","name":"My Pool","updated_at":")" +
                std::string(kWpNow) + R"("},"s":"ok"},"store":{"items":[)" +
                write_json(wp_pool(new_watch_pool_store(kWpNow), 0)) +
                R"(,{"created_at":")" + std::string(kWpNow) + R"(","description":"d","entries":[],"id":"my-pool",)"
                R"("name":"My Pool","updated_at":")" + std::string(kWpNow) +
                R"("}],"schema_version":1,"workspace_id":"default"}})");
}

TEST(WatchPoolsTest, CreateFallsBackToMillisWhenEverySuffixIsTaken) {
  std::string items = R"([{"id":"p"})";
  for (int i = 2; i <= 999; ++i) items += R"(,{"id":"p-)" + std::to_string(i) + "\"}";
  items += "]";
  JsonValue store = wp_store(wp_json(R"({"items":)" + items + "}"), "create", "", R"({"name":"P"})", kWpNow, -42);
  EXPECT_EQ(write_json(wp_pool(store, 999).as_object().at("id")), R"("p--42")");
  JsonValue gap = wp_store(wp_json(R"({"items":[{"id":"p"},{"id":"p-2"},{"id":"p-4"}]})"), "create", "",
                           R"({"name":"P"})");
  EXPECT_EQ(wp_ids(gap), "p,p-2,p-4,p-3");
}

TEST(WatchPoolsTest, CreateLimitsAndFailures) {
  const std::string name45(45, 'n');
  const std::string description = "  " + std::string(246, 'd') + "  ";
  JsonValue store = wp_store(new_watch_pool_store(kWpNow), "create", "",
                             R"({"name":")" + name45 + R"(","description":")" + description + R"("})");
  const auto& pool = wp_pool(store, 1).as_object();
  EXPECT_EQ(pool.at("name").as_string(), std::string(40, 'n'));
  EXPECT_EQ(pool.at("description").as_string(), description.substr(0, 200));
  std::string chinese_name;
  for (int i = 0; i < 41; ++i) chinese_name += "观";
  JsonValue chinese = wp_store(new_watch_pool_store(kWpNow), "create", "",
                               R"({"name":")" + chinese_name + R"(","description":5})");
  EXPECT_EQ(wp_pool(chinese, 1).as_object().at("name").as_string(), chinese_name.substr(0, 40 * 3));
  EXPECT_EQ(wp_pool(chinese, 1).as_object().at("description").as_string(), "");
  const std::pair<std::string, std::string> failures[] = {
      {R"({"name":"   "})", "缺少观察池名称"},
      {R"({"name":5})", "缺少观察池名称"},
      {R"(null)", "缺少观察池名称"},
      {R"(["name"])", "缺少观察池名称"},
  };
  for (const auto& [input, message] : failures) {
    EXPECT_EQ(wp_apply(new_watch_pool_store(kWpNow), "create", "", input), "ERR " + message) << input;
  }
  EXPECT_EQ(wp_apply(wp_json(R"({"items":{}})"), "create", "", R"({"name":"a"})"), "ERR 观察池资料无效");
  EXPECT_EQ(wp_apply(wp_json("[]"), "create", "", R"({"name":"a"})"), "ERR 观察池资料无效");
  EXPECT_EQ(wp_apply(wp_json("[]"), "create", "", R"({"name":""})"), "ERR 缺少观察池名称");
  EXPECT_EQ(wp_apply(wp_json("[]"), "list", "", "null"), "ERR 观察池资料无效");
}

TEST(WatchPoolsTest, UpdateAndDelete) {
  JsonValue store = wp_json(R"({"items":[{"id":"default"},{"id":"p","name":"old","description":"d","x":1}]})");
  EXPECT_EQ(wp_apply(store, "update", " p ", R"({"description":null,"name":"  "})", kWpLater),
            R"({"response":{"pool":{"entry_count":0,"id":"p","name":"old","updated_at":")" + std::string(kWpLater) +
                R"("},"s":"ok"},"store":{"items":[{"id":"default"},{"description":"","id":"p","name":"old",)"
                R"("updated_at":")" + std::string(kWpLater) + R"(","x":1}]}})");
  JsonValue renamed = wp_store(store, "update", "p", R"({"name":" New "})", kWpLater);
  EXPECT_EQ(write_json(wp_pool(renamed, 1)),
            R"({"description":"d","id":"p","name":"New","updated_at":")" + std::string(kWpLater) + R"(","x":1})");
  JsonValue blank = wp_store(store, "update", "", "7", kWpLater);  // a blank id is the default pool
  EXPECT_EQ(write_json(wp_pool(blank, 0)), R"({"id":"default","updated_at":")" + std::string(kWpLater) + R"("})");
  EXPECT_EQ(wp_apply(store, "update", "q", "{}"), "ERR 未找到观察池");

  EXPECT_EQ(wp_apply(store, "delete", "default", "null"), "ERR 默认观察池不能删除");
  EXPECT_EQ(wp_apply(store, "delete", " default ", "null"), "ERR 默认观察池不能删除");
  EXPECT_EQ(wp_apply(store, "delete", "", "null"), "ERR 未找到观察池");
  EXPECT_EQ(wp_apply(store, "delete", "q", "null"), "ERR 未找到观察池");
  EXPECT_EQ(wp_apply(wp_json("5"), "delete", "q", "null"), "ERR 未找到观察池");
  EXPECT_EQ(wp_apply(store, "delete", " p ", "null"),
            R"({"response":{"pool_id":"p","s":"ok"},"store":{"items":[{"id":"default"}]}})");
  JsonValue with_empty = wp_json(R"({"items":[{"id":""},3,{"id":"a"},{"id":""}]})");
  EXPECT_EQ(wp_apply(with_empty, "delete", "", "null"),
            R"({"response":{"pool_id":"","s":"ok"},"store":{"items":[3,{"id":"a"}]}})");
}

TEST(WatchPoolsTest, AddMemberMergesByCodeAndInsertsAtTheFront) {
  JsonValue store = new_watch_pool_store(kWpNow);
  store = wp_store(store, "add_member", "", R"({"symbol":"sh000001","reason":" r1 ","tags":["a","",3,"b"]})");
  store = wp_store(store, "add_member", "default", R"({"symbol":"600000","status":""})");
  EXPECT_EQ(write_json(wp_pool(store, 0).as_object().at("entries")),
            R"([{"added_at":")" + std::string(kWpNow) + R"(","reason":"","source_block_id":"",)"
            R"("source_block_name":"","source_type":"","status":"","symbol":"600000","tags":[],"updated_at":")" +
                std::string(kWpNow) + R"("},{"added_at":")" + std::string(kWpNow) +
                R"(","reason":" r1 ","source_block_id":"","source_block_name":"","source_type":"",)"
                R"("status":"active","symbol":"000001","tags":["a","b"],"updated_at":")" + std::string(kWpNow) +
                R"("}])");
  // A re-add keeps its place, its added_at and its own members.
  JsonValue own = store;
  own.as_object().at("items").as_array()[0].as_object().at("entries").as_array()[1].set("note", JsonValue("mine"));
  EXPECT_EQ(wp_apply(own, "add_member", "", R"({"symbol":"000001.SH","source_type":"block","status":"held"})",
                     kWpLater),
            R"({"response":{"pool_id":"default","s":"ok","symbol":"000001"},"store":{"items":[{"created_at":")" +
                std::string(kWpNow) + R"(","entries":[)" +
                write_json(wp_pool(store, 0).as_object().at("entries").as_array()[0]) + R"(,{"added_at":")" +
                std::string(kWpNow) + R"(","note":"mine","reason":"","source_block_id":"","source_block_name":"",)"
                R"("source_type":"block","status":"held","symbol":"000001","tags":[],"updated_at":")" +
                std::string(kWpLater) + R"("}],"id":"default","name":"今日观察","updated_at":")" +
                std::string(kWpLater) + R"("}],"schema_version":1,"workspace_id":"default"}})");
  // The code is checked before the pool; entries that are not an array are replaced.
  EXPECT_EQ(wp_apply(store, "add_member", "nowhere", R"({"symbol":"ST"})"), "ERR 缺少股票代码");
  EXPECT_EQ(wp_apply(store, "add_member", "", "null", kWpNow, 1, "000001"), "ERR 缺少股票代码");
  EXPECT_EQ(wp_apply(store, "add_member", "nowhere", R"({"symbol":"1"})"), "ERR 未找到观察池");
  JsonValue odd = wp_store(wp_json(R"({"items":[{"id":"default","entries":{"a":1}}]})"), "add_member", "",
                           R"({"symbol":"1","tags":"x"})");
  EXPECT_EQ(write_json(wp_pool(odd, 0).as_object().at("entries").as_array().at(0).as_object().at("symbol")), R"("1")");
  EXPECT_EQ(wp_pool(odd, 0).as_object().at("entries").as_array().size(), 1u);
}

TEST(WatchPoolsTest, DeleteMemberByNormalizedCode) {
  JsonValue store = wp_json(R"({"items":[{"id":"default","updated_at":"old","entries":[)"
                            R"({"symbol":"SH600000"},{"symbol":"ST"},3,{"symbol":"600000.SH"},{"x":1},)"
                            R"({"symbol":"000001"}]}]})");
  EXPECT_EQ(write_json(wp_pool(wp_store(store, "delete_member", "", "null", kWpLater, 0, "600000"), 0)),
            R"({"entries":[{"symbol":"ST"},3,{"x":1},{"symbol":"000001"}],"id":"default","updated_at":")" +
                std::string(kWpLater) + R"("})");
  // An empty code removes the elements whose symbol has no digit.
  EXPECT_EQ(write_json(wp_pool(wp_store(store, "delete_member", "", "null", kWpLater, 0, "x"), 0)),
            R"({"entries":[{"symbol":"SH600000"},{"symbol":"600000.SH"},{"symbol":"000001"}],"id":"default",)"
            R"("updated_at":")" + std::string(kWpLater) + R"("})");
  // Nothing to remove still changes updated_at; the symbol inside input is not read.
  EXPECT_EQ(wp_apply(store, "delete_member", "", R"({"symbol":"000001"})", kWpLater, 0, "999999"),
            R"({"response":{"pool_id":"default","s":"ok","symbol":"999999"},"store":{"items":[{"entries":[)"
            R"({"symbol":"SH600000"},{"symbol":"ST"},3,{"symbol":"600000.SH"},{"x":1},{"symbol":"000001"}],)"
            R"("id":"default","updated_at":")" + std::string(kWpLater) + R"("}]}})");
  JsonValue odd = wp_store(wp_json(R"({"items":[{"id":"default","entries":"x"}]})"), "delete_member", "", "null",
                           kWpLater, 0, "1");
  EXPECT_EQ(write_json(wp_pool(odd, 0)), R"({"entries":[],"id":"default","updated_at":")" + std::string(kWpLater) +
                                             R"("})");
  EXPECT_EQ(wp_apply(store, "delete_member", "q", "null", kWpLater, 0, "1"), "ERR 未找到观察池");
}

// The in-place edit against the whole-store action on a table of actions:
// the same response and store, the store untouched on a refusal, and the
// items outside the reported positions left exactly as they were.
TEST(WatchPoolsTest, InPlaceEditMatchesTheWholeStoreActionAndNamesWhatChanged) {
  const JsonValue base = wp_json(
      R"({"schema_version":1,"workspace_id":"w","x":{"k":[1,2.5]},"items":[{"id":"default","entries":[]},)"
      R"(7,{"id":"p","name":"P","entries":[{"symbol":"SH600000","reason":"r"},{"symbol":"000001"}]},)"
      R"({"id":"q","entries":{}},{"id":"p","name":"second p"},{"id":"","entries":[]}]})");
  struct Case {
    std::string_view action, pool_id, symbol, input;
    WatchPoolItemsChange change;  // on success
    std::vector<std::size_t> positions;
    std::string_view refusal;     // non-empty: the expected message
  } cases[] = {
      {"list", "", "", "null", WatchPoolItemsChange::kNone, {}, ""},
      {"create", "", "", R"({"name":"P"})", WatchPoolItemsChange::kAppended, {6}, ""},
      {"create", "", "", R"({"name":" "})", {}, {}, kWatchPoolNameMissing},
      {"update", " p ", "", R"({"name":"n"})", WatchPoolItemsChange::kChanged, {2}, ""},
      {"update", "", "", R"({"description":"d"})", WatchPoolItemsChange::kChanged, {0}, ""},
      {"update", "z", "", "{}", {}, {}, kWatchPoolNotFound},
      {"delete", "p", "", "null", WatchPoolItemsChange::kRemoved, {2, 4}, ""},
      {"delete", "", "", "null", WatchPoolItemsChange::kRemoved, {5}, ""},
      {"delete", "default", "", "null", {}, {}, kWatchPoolDefaultUndeletable},
      {"delete", "z", "", "null", {}, {}, kWatchPoolNotFound},
      {"add_member", "p", "", R"({"symbol":"600000.SH","reason":"again"})", WatchPoolItemsChange::kChanged, {2}, ""},
      {"add_member", "q", "", R"({"symbol":"1"})", WatchPoolItemsChange::kChanged, {3}, ""},
      {"add_member", "p", "", R"({"symbol":"ST"})", {}, {}, kWatchPoolSymbolMissing},
      {"add_member", "z", "", R"({"symbol":"1"})", {}, {}, kWatchPoolNotFound},
      {"delete_member", "p", "000001", "null", WatchPoolItemsChange::kChanged, {2}, ""},
      {"delete_member", "z", "000001", "null", {}, {}, kWatchPoolNotFound},
      {"rename", "p", "", "null", {}, {}, kWatchPoolActionInvalid},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.action) + " '" + std::string(c.pool_id) + "' " + std::string(c.input);
    JsonValue store = base;
    auto edit = edit_watch_pool_store(store, c.action, c.pool_id, c.symbol, wp_json(c.input), kWpLater, 1900);
    auto whole = apply_watch_pool_action(base, c.action, c.pool_id, c.symbol, wp_json(c.input), kWpLater, 1900);
    ASSERT_EQ(edit.has_value(), whole.has_value()) << what;
    if (!edit) {
      EXPECT_EQ(edit.error().code, c.refusal) << what;
      EXPECT_EQ(edit.error().code, whole.error().code) << what;
      EXPECT_EQ(store, base) << what;
      continue;
    }
    EXPECT_TRUE(c.refusal.empty()) << what;
    EXPECT_EQ(write_json(edit->response), write_json(whole->as_object().at("response"))) << what;
    EXPECT_EQ(write_json(store), write_json(whole->as_object().at("store"))) << what;
    EXPECT_EQ(edit->change, c.change) << what;
    EXPECT_EQ(edit->positions, c.positions) << what;
    // Everything but the named items is as before.
    JsonValue before = base, after = store;
    JsonValue::Array old_items = std::move(before.as_object().at("items").as_array());
    JsonValue::Array new_items = std::move(after.as_object().at("items").as_array());
    before.as_object().erase("items");
    after.as_object().erase("items");
    EXPECT_EQ(after, before) << what;
    switch (edit->change) {
      case WatchPoolItemsChange::kNone: EXPECT_EQ(new_items, old_items) << what; break;
      case WatchPoolItemsChange::kChanged:
        old_items.erase(old_items.begin() + static_cast<std::ptrdiff_t>(c.positions[0]));
        new_items.erase(new_items.begin() + static_cast<std::ptrdiff_t>(c.positions[0]));
        EXPECT_EQ(new_items, old_items) << what;
        break;
      case WatchPoolItemsChange::kAppended:
        new_items.pop_back();
        EXPECT_EQ(new_items, old_items) << what;
        break;
      case WatchPoolItemsChange::kRemoved:
        for (auto i = c.positions.rbegin(); i != c.positions.rend(); ++i) {
          old_items.erase(old_items.begin() + static_cast<std::ptrdiff_t>(*i));
        }
        EXPECT_EQ(new_items, old_items) << what;
        break;
    }
  }
  // A null store becomes the new store, also when the action is refused.
  JsonValue empty;
  EXPECT_FALSE(edit_watch_pool_store(empty, "update", "z", "", JsonValue::object(), kWpNow, 1));
  EXPECT_EQ(empty, new_watch_pool_store(kWpNow));
}

TEST(WatchPoolsTest, ActionsAreMatchedExactly) {
  for (std::string_view action : {"List", "rename", " list", ""}) {
    EXPECT_EQ(wp_apply(JsonValue(), action, "", "null"), "ERR 观察池操作无效") << action;
  }
}

}  // namespace
}  // namespace cme
