/*
 * Exercises the conflict records on real files under the fixture's app data directory. Records
 * come either from post_sync_conflict, which picks the name itself, or from put_file, which lets a
 * test choose name, owner and modification time. Replies are parsed back to JSON and compared, and
 * the folder is counted to show that refusals leave nothing behind. The link-rename switch and the
 * record limit are process-wide, so the tests that change them put them back.
 */
#include "backend/cloud_sync/sync_conflicts.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "backend/account/account_session.hpp"
#include "backend/account/account_test_fixture.hpp"
#include "platform/private_files.hpp"
#include "support/deep_json.hpp"

namespace orv::cloud_sync {
namespace {

using account::testing::AccountFixture;
using account::testing::kWallStart;

// Parses without exceptions: a body that is not JSON gives a discarded value, and the comparison
// fails instead of the test throwing.
nlohmann::json conflict_reply_json(const http::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class SyncConflictsTest : public ::testing::Test {
 protected:
  // The functions under test take the account id as an argument and do not read it from the
  // session, so the pruning test can post for two accounts without signing in. A failed ASSERT in
  // here ends only this helper.
  void sign_in(const std::string& account) {
    ASSERT_TRUE(account::store_account_session(*f_.state, {"tok", account, kWallStart + 3600, false}, false));
  }
  std::filesystem::path dir() { return sync_conflicts_dir(f_.state->runtime.app_data_dir); }
  // A record file written directly, with its modification time in seconds.
  void put_file(const std::string& name, const nlohmann::json& record, int64_t mtime_secs) {
    std::filesystem::create_directories(dir());
    // The stream is a temporary, closed at the end of this statement. The time set below must come
    // after that, or the final write would replace it.
    std::ofstream(dir() / name) << record.dump(2);
    timespec times[2] = {{mtime_secs, 0}, {mtime_secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / name).c_str(), times, 0), 0);
  }
  // An empty prefix matches all files, temporaries included. The iterator throws when the folder
  // does not exist, so tests that may run before the first record check for it.
  std::vector<std::string> names_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }
  AccountFixture f_;
};

TEST_F(SyncConflictsTest, FileNames) {
  // Covers both sides of each bound: 10 digits against 3, and 24 trailing characters against 25.
  // The row of nines is larger than 64 bits can hold and is still a valid name.
  const std::pair<const char*, bool> cases[] = {
      {"notes-1700000000-abcDEF123456.json", true},
      {"notes-1700000000.json", true},
      {"workspace_tabs-99999999999999999999999-a.json", true},
      {"prefs-1700000000-abcdefghijklmnopqrstuvwx.json", true},
      {"notes-170-abcDEF123456.json", false},
      {"notes-1700000000-abcdefghijklmnopqrstuvwxy.json", false},  // 25 characters
      {"notes-1700000000-.json", false},
      {"notes-1700000000-ab-cd.json", false},
      {"notes-1700000000-ab_cd.json", false},
      {"notes-1700000000-abc.json.tmp.42", false},
      {"journal-1700000000-abc.json", false},
      {"Notes-1700000000-abc.json", false},
      {"notes1700000000.json", false},
  };
  for (auto [name, valid] : cases) EXPECT_EQ(is_conflict_file_name(name), valid) << name;
}

TEST_F(SyncConflictsTest, PostStoresThePrettyRecordUnderANewNameAndRefusesOthers) {
  sign_in("usr_a");
  // "z" is a member the module does not probe; it must reach the file all the same.
  const std::string body = R"({"bucket":"notes","profile_id":"usr_a","z":[1,{"b":2}],"local":{"payload":{}}})";
  auto r = post_sync_conflict(*f_.state, "usr_a", body);
  ASSERT_EQ(r.status, 200u) << r.body;
  auto reply = conflict_reply_json(r);
  EXPECT_EQ(reply["s"], "ok");
  const std::filesystem::path path = reply["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), dir());
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(notes-\d{10,}-[A-Za-z0-9]{12}\.json)")));
  auto stored = read_file(path);
  ASSERT_TRUE(stored);
  // nlohmann's default object sorts its keys, so the expected text has "local" before "profile_id"
  // although the body has it last. The stored text must therefore be sorted too.
  EXPECT_EQ(*stored, nlohmann::json::parse(body).dump(2));
  EXPECT_EQ(names_with("notes-").size(), 1u);  // no temporary left

  // The order of checks shows in the codes: JSON first, then bucket, then owner. The NUL case
  // builds its tail with an explicit length, since a plain literal would end at the NUL and leave
  // a valid body.
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* code;
  } cases[] = {
      {"not JSON", "{", 400, "invalid_json"},
      {"other bucket", R"({"bucket":"journal","profile_id":"usr_a"})", 400, "invalid_sync_bucket"},
      {"bucket a number", R"({"bucket":3,"profile_id":"usr_a"})", 400, "invalid_sync_bucket"},
      {"no bucket", R"({"profile_id":"usr_a"})", 400, "invalid_sync_bucket"},
      {"an array", R"([{"bucket":"notes"}])", 400, "invalid_sync_bucket"},
      {"foreign record", R"({"bucket":"notes","profile_id":"usr_b"})", 403, "sync_conflict_profile_mismatch"},
      {"no owner", R"({"bucket":"notes"})", 403, "sync_conflict_profile_mismatch"},
      {"foreign local", R"({"bucket":"notes","profile_id":"usr_a","local":{"profile_id":"usr_b"}})", 403,
       "sync_conflict_profile_mismatch"},
      {"foreign pair", R"({"bucket":"notes","profile_id":"usr_a","paired_local":{"orv_settings":{"profile_id":"x"}}})",
       403, "sync_conflict_profile_mismatch"},
      {"bytes after a NUL", std::string(R"({"bucket":"notes","profile_id":"usr_a"})") + std::string("\0junk", 5), 400,
       "invalid_json"},
  };
  for (const auto& c : cases) {
    auto refused = post_sync_conflict(*f_.state, "usr_a", c.body);
    EXPECT_EQ(refused.status, c.status) << c.name;
    EXPECT_EQ(conflict_reply_json(refused)["code"], c.code) << c.name;
  }
  // Still only the record from the start: each of these refusals returns before the folder is
  // touched.
  EXPECT_EQ(names_with("").size(), 1u);
}

// The record is stored pretty-printed: a record nested past the cap is refused
// as not JSON instead of overflowing the stack while it is written.
TEST_F(SyncConflictsTest, ARecordNestedPastTheCapIsRefusedAsInvalidJson) {
  sign_in("usr_a");
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // The outer object is one level itself, so depth - 1 arrays inside it make exactly `depth`.
    const std::string body =
        R"({"bucket":"notes","profile_id":"usr_a","z":)" + test::nested_arrays(depth - 1) + "}";
    // The folder may not exist before the first accepted post, and names_with would throw then.
    const std::size_t before = std::filesystem::exists(dir()) ? names_with("notes-").size() : 0;
    auto r = post_sync_conflict(*f_.state, "usr_a", body);
    if (refused) {
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(conflict_reply_json(r), nlohmann::json::parse(R"({"s":"error","code":"invalid_json"})"));
      EXPECT_EQ(names_with("notes-").size(), before);
      continue;
    }
    ASSERT_EQ(r.status, 200u) << r.body;
    auto stored = read_file(conflict_reply_json(r)["path"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, nlohmann::json::parse(body).dump(2));
  }
}

TEST_F(SyncConflictsTest, PruningKeepsFiveNewestPerBucketAndAccount) {
  // Older than the posted records but in another bucket, so pruning "prefs" must leave it alone.
  put_file("notes-1600000000-keepme.json", {{"bucket", "notes"}, {"profile_id", "usr_a"}}, 1600000000);
  // Seven posts for each of two accounts make 14 records, of which 5 + 5 may remain. If pruning
  // ignored the owner, only five would be left in all.
  for (int i = 0; i < 7; ++i) {
    for (const char* account : {"usr_a", "usr_b"}) {
      const std::string body = nlohmann::json{{"bucket", "prefs"}, {"profile_id", account}, {"i", i}}.dump();
      ASSERT_EQ(post_sync_conflict(*f_.state, account, body).status, 200u);
    }
  }
  // Only the counts are checked, not which `i` survived: posts of one second are ordered by their
  // random part.
  std::map<std::string, int> per_account;
  for (const auto& name : names_with("prefs-")) {
    auto record = nlohmann::json::parse(*read_file(dir() / name));
    ++per_account[record["profile_id"]];
  }
  EXPECT_EQ(per_account["usr_a"], 5);
  EXPECT_EQ(per_account["usr_b"], 5);
  EXPECT_EQ(names_with("notes-").size(), 1u);
}

TEST_F(SyncConflictsTest, ListingPagesOverASnapshotAndHidesForeignRecords) {
  sign_in("usr_a");
  auto list = [&](std::optional<uint64_t> offset, std::optional<uint64_t> snapshot = std::nullopt) {
    return conflict_reply_json(list_sync_conflicts(*f_.state, "usr_a", offset, snapshot));
  };
  // Asked before any record is put in place: an empty list with status fields, not an error.
  auto empty = list(std::nullopt);
  EXPECT_EQ(empty["records"], nlohmann::json::array());
  EXPECT_EQ(empty["oldest_offset"], 0);
  EXPECT_TRUE(empty["next_offset"].is_null());

  const int64_t base = 1'700'000'000;
  for (int i = 0; i < 120; ++i) {
    char name[64];
    // The seconds in the name and the modification time rise together with i, so the newest file
    // is r119.
    std::snprintf(name, sizeof name, "notes-%lld-r%03d.json", static_cast<long long>(base + i), i);
    const char* owner = i % 10 == 9 ? "usr_b" : "usr_a";  // every tenth is foreign
    put_file(name, {{"bucket", "notes"}, {"profile_id", owner}, {"saved_at", i}}, base + i);
  }
  // The first page holds files 119 down to 70. Of these 119, 109, 99, 89 and 79 are foreign, which
  // leaves 45 records and 5 hidden. The last page starts at (119 / 50) * 50 = 100.
  auto first = list(std::nullopt);
  EXPECT_EQ(first["next_offset"], 50);
  EXPECT_EQ(first["oldest_offset"], 100);
  EXPECT_EQ(first["records"].size(), 45u);
  EXPECT_EQ(first["hidden_count"], 5);
  EXPECT_EQ(first["records"][0]["id"], "notes-1700000118-r118.json");  // 119 is foreign
  // Files 19 down to 0 remain here: 18 shown and 2 hidden, namely 19 and 9.
  auto last = list(100);
  EXPECT_EQ(last["records"].size() + last["hidden_count"].get<size_t>(), 20u);
  EXPECT_TRUE(last["next_offset"].is_null());
  // An offset past the end is clamped to the count and gives an empty page.
  auto beyond = list(500);
  EXPECT_EQ(beyond["records"].size(), 0u);
  EXPECT_EQ(beyond["hidden_count"], 0);
  EXPECT_TRUE(beyond["next_offset"].is_null());

  // A snapshot leaves out files modified after it; one in the future is now.
  const uint64_t snapshot = static_cast<uint64_t>(base + 49) * 1'000'000;
  auto old_view = list(std::nullopt, snapshot);
  EXPECT_EQ(old_view["snapshot_us"], snapshot);
  EXPECT_EQ(old_view["records"][0]["id"], "notes-1700000048-r048.json");
  EXPECT_TRUE(old_view["next_offset"].is_null());
  EXPECT_GT(list(std::nullopt, UINT64_MAX)["snapshot_us"].get<uint64_t>(), snapshot);
}

TEST_F(SyncConflictsTest, SummariesAndFetches) {
  sign_in("usr_a");
  // Has no top-level "profile_id", so the one under "local" alone makes usr_a the owner. The
  // settings half of the pair carries no profile and is skipped by the owner check.
  const nlohmann::json paired = {
      {"bucket", "orv_settings"}, {"local", {{"profile_id", "usr_a"}, {"payload", {{"k", 1}}}}},
      {"scope", "atomic_batch"},  {"saved_at", -4},
      {"reason", "both_changed"}, {"cloud", {{"version", 9}}},
      {"paired_local", {{"orv_settings", {{"payload", nlohmann::json::object()}}},
                        {"custom_indicators", {{"payload", nlohmann::json::object()}, {"profile_id", "usr_a"}}}}},
      {"paired_cloud_versions", {{"orv_settings", 3}, {"custom_indicators", 4}}}};
  put_file("orv_settings-1700000000-p.json", paired, 1'700'000'000);
  nlohmann::json half = paired;
  // One version that is not an unsigned integer is enough to drop the whole pair from the summary.
  half["paired_cloud_versions"]["custom_indicators"] = 1.5;
  half["saved_at"] = 2.5;
  put_file("orv_settings-1700000001-h.json", half, 1'700'000'001);
  // The newest file of the three, but foreign, so it must be missing from the two records listed.
  put_file("notes-1700000002-f.json", {{"bucket", "notes"}, {"profile_id", "usr_b"}}, 1'700'000'002);

  auto records = conflict_reply_json(list_sync_conflicts(*f_.state, "usr_a", std::nullopt, std::nullopt))["records"];
  ASSERT_EQ(records.size(), 2u);
  // Newest first puts the half-broken record at 0 and the full one at 1. The stored "saved_at" of
  // -4 comes out as 0.
  EXPECT_EQ(records[1], nlohmann::json::parse(R"({"bucket":"orv_settings","cloud_version":9,"has_local_payload":true,
      "id":"orv_settings-1700000000-p.json","paired_cloud_versions":{"custom_indicators":4,"orv_settings":3},
      "reason":"both_changed","saved_at":0})"));
  EXPECT_TRUE(records[0]["paired_cloud_versions"].is_null());
  EXPECT_EQ(records[0]["saved_at"], 0);

  auto own = get_sync_conflict(*f_.state, "usr_a", "orv_settings-1700000000-p.json");
  EXPECT_EQ(own.status, 200u);
  EXPECT_EQ(own.body, paired.dump(2));
  EXPECT_EQ(get_sync_conflict(*f_.state, "usr_a", "notes-1700000002-f.json").status, 404u);
  // A valid name without the optional last part: it passes the name check and fails only because
  // no such file exists.
  EXPECT_EQ(get_sync_conflict(*f_.state, "usr_a", "notes-1700000009.json").status, 404u);
  // The text before the first dash is "../notes", which is no bucket, so the id is refused before
  // a path is built from it.
  auto bad = get_sync_conflict(*f_.state, "usr_a", "../notes-1700000002-f.json");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(conflict_reply_json(bad)["code"], "invalid_conflict_id");
}

TEST_F(SyncConflictsTest, TheRenameNeverReplacesATarget) {
  std::filesystem::create_directories(dir());
  // The first pass leaves the choice of call to the code, the second forces link and unlink. Each
  // has its own target, so the second does not meet the first one's file.
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked);
    force_conflict_link_rename_for_test(linked);
    const auto target = dir() / (linked ? "b.json" : "a.json");
    const auto temp = dir() / "x.json.tmp.1";
    ASSERT_TRUE(write_new_private_file(temp, "new", false));
    ASSERT_TRUE(durable_write_file(temp, target));
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(*read_file(target), "new");
    ASSERT_TRUE(write_new_private_file(temp, "newer", false));
    auto again = durable_write_file(temp, target);
    ASSERT_FALSE(again);
    // Both paths must report a taken target with the same code and leave the old content in place.
    EXPECT_EQ(again.error().code, "already_exists");
    EXPECT_EQ(*read_file(target), "new");
    // A failed move leaves the temporary to its caller, and the next pass creates that same name
    // again.
    std::filesystem::remove(temp);
  }
  force_conflict_link_rename_for_test(false);
}

}  // namespace
}  // namespace orv::cloud_sync

namespace orv::cloud_sync {
namespace {

// Puts the record limit back whatever the test does.
struct ConflictLimitOverride {
  explicit ConflictLimitOverride(std::size_t limit) { set_conflict_record_limit_for_test(limit); }
  // Runs at each scope end, also when an ASSERT returns early. The number repeats
  // kConflictRecordLimit, which is private to the .cpp, so the two must change together.
  ~ConflictLimitOverride() { set_conflict_record_limit_for_test(536'870'912); }
};

// What a POST stores, a fetch returns: a record whose pretty-printed form
// would pass the record limit is refused at the write (413), though its body
// is far under it, and leaves no file behind.
TEST_F(SyncConflictsTest, ARecordWhosePrettyFormPassesTheLimitIsRefusedAtTheWrite) {
  sign_in("usr_a");
  std::string deep;  // indentation grows with depth: the pretty form is many times the body
  for (int i = 0; i < 60; ++i) deep += "[";
  // These numbers sit 61 levels deep, so the pretty form indents each by 122 spaces: 40 * 122 =
  // 4,880 bytes from them alone, against a body of 243 bytes.
  for (int i = 0; i < 40; ++i) deep += i ? ",1" : "1";
  for (int i = 0; i < 60; ++i) deep += "]";
  const std::string body = R"({"bucket":"notes","profile_id":"usr_a","z":)" + deep + "}";
  const std::size_t pretty = nlohmann::json::parse(body).dump(2).size();
  ASSERT_GT(pretty, 10 * body.size());
  struct Case {
    std::size_t limit;
    bool stored;
  };
  // A limit equal to the pretty size stores, as the write refuses only what goes beyond it. One
  // byte less is refused, although the body itself is far below that limit.
  const Case cases[] = {{pretty, true}, {pretty - 1, false}, {body.size(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ConflictLimitOverride limit(c.limit);
    const std::size_t before = std::filesystem::exists(dir()) ? names_with("").size() : 0;
    auto r = post_sync_conflict(*f_.state, "usr_a", body);
    if (!c.stored) {
      EXPECT_EQ(r.status, 413u);
      EXPECT_EQ(conflict_reply_json(r)["code"], "request_body_too_large");
      EXPECT_EQ(names_with("").size(), before);  // neither a record nor a temporary
      continue;
    }
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string id = std::filesystem::path(conflict_reply_json(r)["path"].get<std::string>()).filename();
    // Read while the lowered limit still holds, so a record of exactly the limit must pass the
    // reader as well as the writer.
    auto fetched = get_sync_conflict(*f_.state, "usr_a", id);
    EXPECT_EQ(fetched.status, 200u);
    EXPECT_EQ(fetched.body, nlohmann::json::parse(body).dump(2));
  }
}

}  // namespace
}  // namespace orv::cloud_sync
