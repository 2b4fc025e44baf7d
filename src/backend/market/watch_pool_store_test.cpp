/*
 * Exercises the watch pool store on real temporary folders: loading with defaults, seeding and
 * repair, durable writes, setting a damaged file aside, and the event log beside it. The largest
 * part checks two write paths against each other: watch_reference_change reloads the file and
 * writes the whole text, watch_kept_change goes through WatchPoolStoreChange, and
 * WatchPoolKeptPathCheck runs both on twin folders and wants equal replies and files. The document
 * that WatchPoolStoreChange keeps outlives a single change, so the order of changes inside a test
 * matters. Times are passed in as kPoolNow plus milliseconds, which makes stored times and file
 * names repeatable.
 */
#include "backend/market/watch_pool_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <thread>

#include "backend/core/background_logging.hpp"
#include "backend/core/durable_file.hpp"
#include "platform/private_files.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"
#include "watch_pools.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Falls on a whole second, so its local_rfc3339 text has no fraction; LocalTimeText depends on
// that in its last check.
const auto kPoolNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767576600));

// Whatever is wrong with the file, the load must give the same usable store: one empty default
// pool stamped with the time passed in.
TEST(WatchPoolStoreTest, DefaultsAndRepairs) {
  struct Case {
    std::optional<std::string> file;  // none: no store file
    std::string what;
  } cases[] = {{std::nullopt, "missing"}, {"{not json", "invalid"}, {"[1]", "not an object"},
               {"{\"items\":{}}", "items not an array"}, {std::string("\xff\xfe"), "not UTF-8"}};
  for (const Case& c : cases) {
    test::TempDir data, resources;
    // Without a file the load finds nothing in the data folder and no seed in the empty resource
    // folder, so only the built-in defaults are left.
    if (c.file) test::write_plain_file(watch_pool_store_path(data.path()), *c.file);
    json store = load_watch_pool_store(data.path(), resources.path(), kPoolNow);
    EXPECT_EQ(store["schema_version"], 1) << c.what;
    EXPECT_EQ(store["workspace_id"], "default") << c.what;
    // ASSERT stops the test on a wrong count, before the checks below index an element that may
    // not be there.
    ASSERT_EQ(store["items"].size(), 1u) << c.what;
    EXPECT_EQ(store["items"][0]["id"], "default");
    EXPECT_EQ(store["items"][0]["name"], "今日观察");
    EXPECT_EQ(store["items"][0]["entries"], json::array());
    EXPECT_EQ(store["items"][0]["created_at"], local_rfc3339(kPoolNow));
    if (!c.file) {
      EXPECT_FALSE(fs::exists(watch_pool_store_path(data.path()))) << "the load writes no store";
    }
  }
}

TEST(WatchPoolStoreTest, KeepsPoolsAndSeedsOnce) {
  test::TempDir data, resources;
  // The version 2 and the numeric workspace id differ from the defaults, so equality after the
  // load shows that present values are kept and not reset.
  const json seed = {{"schema_version", 2}, {"workspace_id", 7},
                     {"items", {{{"id", "p1"}, {"name", "一"}, {"entries", json::array()}}, {{"id", "default"}}}}};
  test::write_plain_file(legacy_watch_pool_store_path(resources.path()), seed.dump());
  json store = load_watch_pool_store(data.path(), resources.path(), kPoolNow);
  EXPECT_EQ(store, seed);  // values kept, default present: nothing added
  // Unlike the load that only makes up defaults, a load that takes the seed writes it to the data
  // folder, with access for the owner alone.
  ASSERT_TRUE(fs::exists(watch_pool_store_path(data.path())));
  struct stat st {};
  ASSERT_EQ(::stat(watch_pool_store_path(data.path()).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The store, once there, is not replaced by the seed.
  test::write_plain_file(watch_pool_store_path(data.path()), R"({"items":[{"id":"p2"}]})");
  store = load_watch_pool_store(data.path(), resources.path(), kPoolNow);
  ASSERT_EQ(store["items"].size(), 2u);
  // The file has p2 but no default pool, so the default is added in front: p2 moves from index 0
  // to index 1.
  EXPECT_EQ(store["items"][0]["id"], "default");
  EXPECT_EQ(store["items"][1]["id"], "p2");
}

TEST(WatchPoolStoreTest, LocalTimeText) {
  std::string t = local_rfc3339(kPoolNow + std::chrono::milliseconds(120));
  EXPECT_NE(t.find(".120"), std::string::npos) << t;
  EXPECT_EQ(t.find('Z'), std::string::npos);
  // The text ends in an offset such as +08:00, six characters long, so its sign is at size minus
  // six. Together with the check for no Z, this holds in whatever zone the test runs; UTC has to
  // come out as a numeric offset too.
  EXPECT_TRUE(t[t.size() - 6] == '+' || t[t.size() - 6] == '-') << t;
  EXPECT_EQ(local_rfc3339(kPoolNow).find('.'), std::string::npos);
}

std::vector<std::string> watch_store_folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives names in no fixed order; sorting lets the tests compare the folder
  // with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Separates incomplete from damaged: an object without `items`, or with an empty list, counts as
// whole, while bad syntax, a root that is no object, or `items` of another type sets the flag.
TEST(WatchPoolStoreTest, DamageIsReportedOnlyForABrokenFile) {
  struct Case {
    std::optional<std::string> file;
    bool damaged;
  } cases[] = {{std::nullopt, false},          {"{}", false},        {R"({"items":[]})", false},
               {"{not json", true},            {"[]", true},         {R"({"items":{}})", true},
               {std::string("\xff\xfe"), true}, {R"({"items":"x"})", true}};
  for (const Case& c : cases) {
    test::TempDir data, resources;
    if (c.file) test::write_plain_file(watch_pool_store_path(data.path()), *c.file);
    EXPECT_EQ(load_watch_pool_document(data.path(), resources.path(), kPoolNow).damaged, c.damaged)
        << c.file.value_or("(none)");
  }
  // Something there that cannot be read at all is damaged too.
  test::TempDir data, resources;
  // A folder under the store's own name exists but cannot be read as a file, which must not be
  // taken for a missing store.
  fs::create_directories(watch_pool_store_path(data.path()));
  EXPECT_TRUE(load_watch_pool_document(data.path(), resources.path(), kPoolNow).damaged);
}

TEST(WatchPoolStoreTest, WritesPrettySortedTextDurably) {
  test::TempDir data;
  cme::JsonValue store = cme::new_watch_pool_store("t");
  // Integer, fraction and string sit side by side in a nested array, so the layout check also
  // covers number forms and deeper indentation.
  store["items"].as_array()[0].set("tags", cme::JsonValue(cme::JsonValue::Array{1, 1.5, "x"}));
  store.set("empty", cme::JsonValue::object());
  ASSERT_TRUE(write_watch_pool_store(data.path(), store, 42));
  const fs::path path = watch_pool_store_path(data.path());
  const std::string text = test::read_file_or_empty(path);
  EXPECT_EQ(text, json::parse(text).dump(2));  // the generic two-space form, members sorted
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The store must be alone in its folder, which shows that the write leaves no temporary behind.
  EXPECT_EQ(watch_store_folder(path.parent_path()), std::vector<std::string>{"watch_pools.json"});
  // Read back through the load: the same document.
  EXPECT_EQ(load_watch_pool_document(data.path(), data.path(), kPoolNow).store, store);
}

TEST(WatchPoolStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // chown to another user needs root, so without it the failure cannot be set up and the test is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir data;
  ASSERT_TRUE(write_watch_pool_store(data.path(), cme::new_watch_pool_store("old"), 1));
  const fs::path path = watch_pool_store_path(data.path());
  const std::string before = test::read_file_or_empty(path);
  // Root could still write into a folder owned by someone else, so the failure expected below
  // comes from the write's own ownership check and not from the system's permissions.
  ASSERT_EQ(::chown(path.parent_path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto written = write_watch_pool_store(data.path(), cme::new_watch_pool_store("new"), 2);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "durable_state_wrong_owner");
  EXPECT_EQ(test::read_file_or_empty(path), before);
  EXPECT_EQ(watch_store_folder(path.parent_path()), std::vector<std::string>{"watch_pools.json"});
}

TEST(WatchPoolStoreTest, SetsADamagedFileAsideUnderTheNextFreeName) {
  test::TempDir data;
  const fs::path path = watch_pool_store_path(data.path());
  test::write_plain_file(path, "{broken");
  // Both calls pass the same millisecond count, which forces a name clash: the first copy becomes
  // corrupt-77, the second has to move on to corrupt-77.2.
  ASSERT_TRUE(set_aside_damaged_watch_pool_store(data.path(), 77));
  test::write_plain_file(path, "{broken again");
  ASSERT_TRUE(set_aside_damaged_watch_pool_store(data.path(), 77));
  // The .2 name comes first because the list is sorted and '2' orders before 'j'.
  EXPECT_EQ(watch_store_folder(path.parent_path()),
            (std::vector<std::string>{"watch_pools.corrupt-77.2.json", "watch_pools.corrupt-77.json"}));
  // The first damaged copy keeps its bytes, so a clash does not cost the earlier evidence.
  EXPECT_EQ(test::read_file_or_empty(path.parent_path() / "watch_pools.corrupt-77.json"), "{broken");
  EXPECT_FALSE(set_aside_damaged_watch_pool_store(data.path(), 78)) << "nothing left to move";
}

std::string watch_store_joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

cme::JsonValue watch_store_json(std::string_view text) {
  auto doc = cme::JsonDocument::parse(text);
  // EXPECT is used because ASSERT cannot return from a function that has a value to give back. A
  // failed parse is recorded and an empty value returned, so `doc` is not dereferenced.
  EXPECT_TRUE(doc) << text;
  return doc ? cme::to_json_value(doc->root()) : cme::JsonValue();
}

// Odd stores: numbers in every form, members outside the pools, items that
// are not pools, a repeated member name, escapes and no default pool.
const std::string_view kOddWatchStores[] = {
    R"({"schema_version":1,"workspace_id":"default","items":[{"id":"default","entries":[]}]})",
    R"({"a":{"n":[-0,1.0,1E2,0.1,-1.5e-7,12345678901234567890123,18446744073709551615,-9223372036854775808]},)"
    R"("items":[{"id":"default","entries":[{"symbol":"SH600000","x":[[],{}]}]},3,"s",null,)"
    R"({"id":"p","id":"p2","name":"\u0041\n\"\\\u00e9\ud83d\ude00","entries":"x"}],"zz":true})",
    R"({"items":[{"id":"p","entries":[{"symbol":"000001"}],"created_at":"t"}],"schema_version":9})",
    R"({"items":[]})",
    R"({"workspace_id":7,"items":[{"id":"default"},{"id":"q","entries":[]},{"id":"q","entries":[1]}]})",
    "{}",
    "{bad",
    R"({"items":{}})",
};

TEST(WatchPoolStoreTest, PiecesJoinToTheWholeText) {
  for (std::string_view file : kOddWatchStores) {
    auto doc = cme::JsonDocument::parse(file);
    // This text does not parse, so there is no document to cut into pieces; it is in the list for
    // the tests that start from a damaged file.
    if (file == "{bad") continue;
    ASSERT_TRUE(doc) << file;
    const cme::JsonValue store = cme::to_json_value(doc->root());
    const WatchPoolStorePieces pieces = watch_pool_store_pieces(store);
    EXPECT_EQ(watch_store_joined(pieces.views()), watch_pool_store_text(store)) << file;
    const cme::JsonValue* items = store.is_object() && store.as_object().contains("items")
                                      ? &store.as_object().at("items") : nullptr;
    // Items that are no pools count as well: the second odd store holds the default pool, 3, "s",
    // null and one more object, so five pieces are expected. Without an `items` array the count is
    // zero.
    const std::size_t pools = items != nullptr && items->is_array() ? items->as_array().size() : 0;
    EXPECT_EQ(pieces.pools.size(), pools) << file;
  }
  // Roots that are not objects have no pools, yet their pieces must still join to the full text.
  for (std::string_view other : {"[1,2]", "\"s\"", "5"}) {
    const cme::JsonValue v = watch_store_json(other);
    // The pieces are a temporary that lives until the end of the full expression, so the views are
    // still valid while they are joined.
    EXPECT_EQ(watch_store_joined(watch_pool_store_pieces(v).views()), watch_pool_store_text(v)) << other;
  }
}

// One change through the path the routes took before the document was kept:
// load the file, the whole-store action, the whole text as one string.
std::string watch_reference_change(const fs::path& data, const fs::path& resources, std::string_view action,
                                   std::string_view pool_id, std::string_view symbol, const cme::JsonValue& input,
                                   std::int64_t ms) {
  const auto now = kPoolNow + std::chrono::milliseconds(ms);
  WatchPoolStoreLoad loaded = load_watch_pool_document(data, resources, now);
  // Only the store is moved out of `loaded`; the `damaged` flag is still read below.
  auto applied = cme::apply_watch_pool_action(std::move(loaded.store), action, pool_id, symbol, input,
                                              local_rfc3339(now), ms);
  // A refused action returns before anything on disk is touched, so a damaged file stays where it
  // is on a 400.
  if (!applied) return "400 " + applied.error().code;
  // The damaged file has to be moved before the new text is written, since both use the same name
  // and the write would replace the bytes meant to be kept.
  if (loaded.damaged) {
    if (auto kept = set_aside_damaged_watch_pool_store(data, ms); !kept) return "500 " + kept.error().message;
  }
  const fs::path target = watch_pool_store_path(data);
  (void)create_private_dirs(target.parent_path());
  const std::string text = watch_pool_store_text(applied->as_object().at("store"));
  // The temporary lies in the target's own folder and carries the millisecond count, so each step
  // of a comparison gets its own name.
  const fs::path temp = target.parent_path() / ("watch_pools." + std::to_string(ms) + ".tmp");
  if (auto w = durable_write_through_temp(temp, target, text); !w) return "500 " + w.error().message;
  return "200 " + cme::write_json(applied->as_object().at("response"));
}

// The same change through WatchPoolStoreChange; `from_memory` tells which way it loaded.
std::string watch_kept_change(const fs::path& data, const fs::path& resources, std::string_view action,
                              std::string_view pool_id, std::string_view symbol, const cme::JsonValue& input,
                              std::int64_t ms, bool* from_memory) {
  const auto now = kPoolNow + std::chrono::milliseconds(ms);
  WatchPoolStoreChange change = WatchPoolStoreChange::open(data, resources, now);
  *from_memory = change.from_memory();
  auto response = change.apply(action, pool_id, symbol, input, local_rfc3339(now), ms);
  // This path has the refusal text in `message` where the reference reads `code`; the check
  // compares whole replies, so the two strings must agree.
  if (!response) return "400 " + response.error().message;
  // apply works on the document and commit puts it on disk, so a refused action leaves the file
  // alone here as it does in the reference.
  if (auto c = change.commit(ms); !c) return "500 " + c.error().message;
  return "200 " + cme::write_json(*response);
}

// Both paths side by side on two data folders, from the same file, over the
// same steps; every reply, the store file and the folder's names must match.
class WatchPoolKeptPathCheck {
 public:
  explicit WatchPoolKeptPathCheck(std::optional<std::string_view> file) {
    if (file) {
      test::write_plain_file(watch_pool_store_path(reference_.path()), *file);
      test::write_plain_file(watch_pool_store_path(kept_.path()), *file);
    }
  }
  // One change on both; returns whether the kept path took the document from memory.
  bool change(std::string_view action, std::string_view pool_id, std::string_view symbol, std::string_view input,
              const std::string& what) {
    // Each change gets a new millisecond count, shared by both paths, so times, generated names
    // and set-aside copies agree between the folders but differ from step to step.
    ++ms_;
    const cme::JsonValue value = watch_store_json(input);
    bool from_memory = false;
    const std::string want = watch_reference_change(reference_.path(), resources_.path(), action, pool_id, symbol,
                                                    value, ms_);
    const std::string got = watch_kept_change(kept_.path(), resources_.path(), action, pool_id, symbol, value, ms_,
                                              &from_memory);
    EXPECT_EQ(got, want) << what;
    const fs::path a = watch_pool_store_path(reference_.path()), b = watch_pool_store_path(kept_.path());
    EXPECT_EQ(fs::exists(b), fs::exists(a)) << what;
    // After a refused first change there may be no store and no folder, and directory_iterator
    // throws on a missing folder. The line above has already checked that both sides agree on
    // this.
    if (fs::exists(a)) {
      EXPECT_EQ(test::read_file_or_empty(b), test::read_file_or_empty(a)) << what;
      EXPECT_EQ(watch_store_folder(b.parent_path()), watch_store_folder(a.parent_path())) << what;
    }
    return from_memory;
  }
  // Replaces the store file of both folders in place (same inode when it exists).
  void overwrite(std::string_view text) {
    test::write_plain_file(watch_pool_store_path(reference_.path()), text);
    test::write_plain_file(watch_pool_store_path(kept_.path()), text);
  }
  std::string kept_text() const { return test::read_file_or_empty(watch_pool_store_path(kept_.path())); }

 private:
  // Both paths share one resource folder in which this class puts nothing, so neither starts from
  // a seed.
  test::TempDir reference_, kept_, resources_;
  std::int64_t ms_ = 1000;
};

TEST(WatchPoolStoreTest, KeptChangesWriteWhatTheWholeReloadWrites) {
  struct Step {
    std::string_view action, pool_id, symbol, input;
  };
  // The order matters: "My Pool" is addressed as my-pool by the steps after it, and the second
  // create with that name runs while the first pool still exists, which is why a later step
  // deletes my-pool-2. Pools p, q and nowhere exist for some starting files or none, so refusals
  // are compared as well as successes.
  const Step steps[] = {
      {"add_member", "", "", R"({"symbol":"SH600000","reason":"r","tags":["a","",1]})"},
      {"create", "", "", R"({"name":"My Pool","description":"d"})"},
      {"add_member", "my-pool", "", R"({"symbol":"000001.SZ"})"},
      {"add_member", "my-pool", "", R"({"symbol":"000002"})"},
      {"add_member", "my-pool", "", R"({"symbol":"000001","reason":"again","status":"held"})"},
      {"update", "my-pool", "", R"({"name":" Renamed ","description":null})"},
      {"update", "nowhere", "", R"({"name":"x"})"},
      {"delete_member", "my-pool", "000002", "null"},
      {"create", "", "", R"({"name":"My Pool"})"},
      {"delete", "default", "", "null"},
      {"delete", "p", "", "null"},
      {"delete", "q", "", "null"},
      {"delete", "my-pool", "", "null"},
      {"add_member", "", "", R"({"symbol":"ST"})"},
      {"list", "", "", "null"},
      {"delete", "my-pool-2", "", "null"},
      {"create", "", "", R"({"name":"Last"})"},
  };
  std::vector<std::optional<std::string_view>> files{std::nullopt};
  for (std::string_view f : kOddWatchStores) files.emplace_back(f);
  for (const auto& file : files) {
    WatchPoolKeptPathCheck check(file);
    int n = 0;
    for (const Step& step : steps) {
      // The label holds the first 40 characters of the file text and the step number; n is raised
      // here, before it is tested below.
      const std::string what = std::string(file.value_or("(no file)")).substr(0, 40) + " step " +
                               std::to_string(n++) + " " + std::string(step.action);
      const bool from_memory = check.change(step.action, step.pool_id, step.symbol, step.input, what);
      // n is already 1 during the first step, which has to read the file, so the check starts with
      // the second step.
      if (n > 1) {
        EXPECT_TRUE(from_memory) << what << ": the file is the last write";
      }
    }
    // A file rewritten in place right after a write, same size, other bytes: it is read again.
    std::string text = check.kept_text();
    // "Last" comes from the final create step and turns into "Mast", so the size cannot reveal the
    // change. The name has to be in the text, because find would otherwise return npos as the
    // index.
    text[text.find("Last")] = 'M';
    check.overwrite(text);
    EXPECT_FALSE(check.change("add_member", "", "", R"({"symbol":"1"})", "after a same-size rewrite"));
    // After the file clock has moved on, the kept document is taken as it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(check.change("add_member", "", "", R"({"symbol":"2"})", "later"));
    check.overwrite("{broken");
    // The change also compares folder listings, so both paths must have set the broken file aside
    // under the same name.
    EXPECT_FALSE(check.change("add_member", "", "", R"({"symbol":"3"})", "damaged in between"));
  }
}

TEST(WatchPoolStoreTest, KeptChangesMatchOnARandomWalk) {
  // The seed is fixed, the standard defines mt19937's output exactly, and plain remainders are
  // used, so the walk is the same on each run and a failing step number can be reproduced.
  std::mt19937 rng(34);
  const std::string_view pools[] = {"", "default", "a", "b", "a-2", "zz"};
  // add_member is listed twice and is drawn in two of six cases, so pools tend to fill up and
  // deletes find something to remove.
  const std::string_view actions[] = {"create", "update", "delete", "add_member", "delete_member", "add_member"};
  WatchPoolKeptPathCheck check(kOddWatchStores[1]);
  int from_memory = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string_view action = actions[rng() % std::size(actions)];
    const std::string_view pool = pools[rng() % std::size(pools)];
    // Only twelve codes, 600000 to 600011, are in play, so repeated adds and deletes of present
    // members come up often.
    const std::string code = std::to_string(600000 + rng() % 12);
    std::string input = R"({"name":")" + std::string(rng() % 2 ? "A" : "B") + R"(","symbol":")" + code +
                        R"(","reason":"r)" + std::to_string(i) + R"("})";
    // About one step in 40 replaces the file behind the kept document, and some steps wait 10 ms,
    // so the walk meets both a freshly written file and one that has been left for a while.
    if (rng() % 40 == 0) check.overwrite(R"({"items":[{"id":"a","entries":[]}]})");
    if (rng() % 60 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    from_memory += check.change(action, pool, code, input, "walk step " + std::to_string(i) + " " +
                                                               std::string(action) + " " + std::string(pool));
  }
  // Rewrites fall on some 7 of 300 steps, so the bound leaves wide room for rereads but still
  // fails if the kept document is hardly used.
  EXPECT_GT(from_memory, 200);
}

TEST(WatchPoolStoreTest, AFailedKeptWriteForgetsTheDocument) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir data, resources;
  const cme::JsonValue input = watch_store_json(R"({"symbol":"600000"})");
  bool from_memory = false;
  // The first change fills the kept document and creates the folder whose owner is changed below.
  ASSERT_EQ(watch_kept_change(data.path(), resources.path(), "add_member", "", "", input, 1, &from_memory).substr(0, 3),
            "200");
  const fs::path path = watch_pool_store_path(data.path());
  const std::string before = test::read_file_or_empty(path);
  ASSERT_EQ(::chown(path.parent_path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(watch_kept_change(data.path(), resources.path(), "create", "", "", watch_store_json(R"({"name":"x"})"),
                              2, &from_memory),
            "500 durable_state_wrong_owner");
  // The document did come from memory and the action was applied to it; the failure came only at
  // the commit.
  EXPECT_TRUE(from_memory);
  // Ownership goes back to root so that the next change is not stopped by the same check.
  ASSERT_EQ(::chown(path.parent_path().c_str(), 0, 0), 0);
  EXPECT_EQ(test::read_file_or_empty(path), before);
  // The next change starts again from the file, without the failed pool.
  EXPECT_EQ(watch_kept_change(data.path(), resources.path(), "list", "", "", input, 3, &from_memory).find("\"x\""),
            std::string::npos);
  // The file still holds the last good write, so only the failed commit can explain the reread:
  // the kept document had taken in a pool that never reached the disk.
  EXPECT_FALSE(from_memory);
}

TEST(WatchPoolStoreTest, EventLinesAreCompactWithTheirTime) {
  test::TempDir data;
  cme::JsonValue event = cme::JsonValue::object();
  event.set("event", "watch_pool_create");
  event.set("pool_id", "p");
  // The event brings its own `ts`, and the expected line shows that the time argument replaces it.
  event.set("ts", "overwritten");
  append_collection_event(data.path(), event, "2024-01-03T10:00:00+08:00");
  append_collection_event(data.path(), cme::JsonValue::object(), "2024-01-03T10:00:01+08:00");
  EXPECT_EQ(test::read_file_or_empty(collection_event_log_path(data.path())),
            "{\"event\":\"watch_pool_create\",\"pool_id\":\"p\",\"ts\":\"2024-01-03T10:00:00+08:00\"}\n"
            "{\"ts\":\"2024-01-03T10:00:01+08:00\"}\n");
}

// The event log is bounded like the runtime logs: an append that would take
// it past 16 MiB first moves it to its older copy, so it never grows without
// end (the copies before are kept, two at most).
TEST(WatchPoolStoreTest, EventLogRotatesInsteadOfGrowingWithoutEnd) {
  test::TempDir data;
  const fs::path log = collection_event_log_path(data.path());
  fs::create_directories(log.parent_path());
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Only 8 bytes are left below the limit while the line to append takes 35, so this one append
    // has to rotate the log.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSharedLogMaxBytes) - 8), 0);  // sparse: no real bytes
    ::close(fd);
  }
  append_collection_event(data.path(), cme::JsonValue::object(), "2024-01-03T10:00:00+08:00");
  // The size is asserted first, so a log that did not rotate is not read into memory and printed.
  ASSERT_LT(fs::file_size(log), 1024u);
  EXPECT_EQ(test::read_file_or_empty(log), "{\"ts\":\"2024-01-03T10:00:00+08:00\"}\n");
  const fs::path older = log.string() + ".1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(older), kSharedLogMaxBytes);
}

// A pipe under the log's name is neither waited on nor written into.
TEST(WatchPoolStoreTest, EventLogThatIsNotARegularFileIsLeftAlone) {
  test::TempDir data;
  const fs::path log = collection_event_log_path(data.path());
  fs::create_directories(log.parent_path());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // With O_NONBLOCK the open returns although nobody writes yet. Having a reader attached means a
  // writer could get in, so the read below can tell whether one did.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  append_collection_event(data.path(), cme::JsonValue::object(), "2024-01-03T10:00:00+08:00");
  char buf[16];
  // Zero means no bytes waiting and no writer attached; an open writer would give -1 and written
  // text a positive count.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
  ::unlink(log.c_str());  // a pipe without a reader: the append returns at once
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  append_collection_event(data.path(), cme::JsonValue::object(), "2024-01-03T10:00:01+08:00");
}

}  // namespace
}  // namespace orv::market
