/*
 * Checks the strict JSON reader, the file form and its size count, the id, owner and title rules,
 * and the repair of profiles left by an earlier run. Reader tests wrap one tab in a minimal store
 * text, so a refused case points to the one thing it changes. Size tests hold the counted length
 * against the rendered text. The repair test works on a store built in memory, so no session file
 * is touched.
 */
#include "backend/workspace/workspace_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/workspace/workspace_session_store.hpp"

namespace orv::workspace {
namespace {

// Leaves out `state` and the owner members, so their defaults show. The closing brace comes last,
// which lets a test cut one character and append more members.
const std::string kTab =
    R"({"id":"ws_a","title":"A","revision":3,"updated_at":5,"detached":false})";

// The tail `]}}}` closes, in order, the tab list, the profile, `profiles` and the store, so `tab`
// must be a complete object.
std::string store_with_tab(const std::string& tab) {
  return R"({"version":1,"profiles":{"anonymous":{"active_id":"ws_a","tabs":[)" + tab + "]}}}";
}

TEST(WorkspaceRecordsTest, StrictReaderRefusesWhatTheRecordsDoNotAllow) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", store_with_tab(kTab), true},
      {"unknown members ignored", store_with_tab(R"({"id":"ws_a","title":"A","revision":3,"updated_at":5,"detached":false,"x":[1]})"), true},
      {"trailing white space", store_with_tab(kTab) + " \n", true},
      {"duplicate member", store_with_tab(R"({"id":"ws_a","id":"ws_b","title":"A","revision":3,"updated_at":5,"detached":false})"), false},
      {"negative revision", store_with_tab(R"({"id":"ws_a","title":"A","revision":-1,"updated_at":5,"detached":false})"), false},
      {"fractional revision", store_with_tab(R"({"id":"ws_a","title":"A","revision":1.5,"updated_at":5,"detached":false})"), false},
      {"missing revision", store_with_tab(R"({"id":"ws_a","title":"A","updated_at":5,"detached":false})"), false},
      {"owner as number", store_with_tab(R"({"id":"ws_a","title":"A","revision":3,"updated_at":5,"detached":false,"window_owner":1})"), false},
      {"trailing text", store_with_tab(kTab) + "x", false},
      {"empty", "", false},
      {"missing version", R"({"profiles":{}})", false},
  };
  for (const auto& c : cases) {
    auto r = parse_workspace_store(std::string(c.text));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
  }
  auto bad = parse_workspace_store(store_with_tab(R"({"id":"ws_a","title":"A","updated_at":5,"detached":false})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("missing field `revision`"), std::string::npos) << bad.error().message;
  EXPECT_NE(bad.error().message.find("at line 1 column"), std::string::npos);
}

TEST(WorkspaceRecordsTest, DefaultsStateOrderAndRepeatedProfiles) {
  // A repeated key in the `profiles` map replaces the earlier entry, unlike a repeated record
  // member, which is refused. `kTab` loses its last brace here so that `state` can follow
  // `detached`.
  auto store = parse_workspace_store(
      R"({"version":1,"profiles":{"k":{"active_id":"x"},"k":{"active_id":"y","tabs":[)" + kTab.substr(0, kTab.size() - 1) +
      R"(,"state":{"b":1,"a":{"d":2,"c":3},"b":4}}]}}})");
  ASSERT_TRUE(store) << store.error().message;
  const auto& p = store->profiles.at("k");
  EXPECT_EQ(p.active_id, "y");  // the later profile entry wins
  ASSERT_EQ(p.tabs.size(), 1u);
  const auto& t = p.tabs[0];
  EXPECT_EQ(t.window_owner, "main");
  EXPECT_EQ(t.window_state, "docked");
  EXPECT_EQ(t.owner_generation, 1u);
  EXPECT_EQ(t.owner_instance_id, "");
  // Sorting reaches the nested object too: `d`, `c` comes back as `c`, `d`, while `b` arrives as
  // 1, then 4, and keeps 4.
  EXPECT_EQ(t.state, R"({"a":{"c":3,"d":2},"b":4})");  // sorted, last of repeats kept

  auto no_state = parse_workspace_store(store_with_tab(kTab));
  ASSERT_TRUE(no_state);
  EXPECT_EQ(no_state->profiles.at("anonymous").tabs[0].state, "null");
}

TEST(WorkspaceRecordsTest, ProfileSizeMatchesTheFileForm) {
  WorkspaceProfile p;
  // The quote here and the line break in the titles need escaping, and the titles hold multi-byte
  // characters, so a count of raw characters would miss the rendered length.
  p.active_id = "ws_\"q";
  for (int i = 0; i < 3; ++i) {
    WorkspaceTab t;
    t.id = "ws_" + std::to_string(i);
    t.title = "工作区 \n" + std::to_string(i);
    t.state = R"({"k":"v"})";
    p.tabs.push_back(t);
  }
  std::string text;
  append_profile_file(text, p);
  EXPECT_EQ(profile_file_size(p), text.size());
  WorkspaceProfile empty;
  text.clear();
  append_profile_file(text, empty);
  EXPECT_EQ(profile_file_size(empty), text.size());
}

TEST(WorkspaceRecordsTest, ProfileSizeLimitIsInclusive) {
  // The comparator at the boundary (the size is the file form's length, which
  // profile_file_size gives exactly, above); a profile within it is rendered once.
  EXPECT_TRUE(profile_size_within_limit(536870912));
  // 536870912 is 512 * 1024 * 1024, or 512 MiB, and still passes; one byte more is refused.
  EXPECT_FALSE(profile_size_within_limit(536870913));
  WorkspaceProfile p;
  p.active_id = "ws_a";
  WorkspaceTab t;
  t.id = "ws_a";
  t.title = "A";
  t.state = R"({"k":1})";
  p.tabs.push_back(std::move(t));
  std::string out;
  EXPECT_FALSE(check_profile_size(p, out));
  std::string expected;
  append_profile_file(expected, p);
  EXPECT_EQ(out, expected);
}

TEST(WorkspaceRecordsTest, SubjectsIdsAndTitles) {
  // The bare prefix is enough here, while is_storage_owner below wants at least one character
  // after it.
  EXPECT_EQ(normalize_storage_subject("usr_"), "usr_");
  for (const char* s : {"usr_a.b", "USR_abc", "", "usr_ä"}) EXPECT_EQ(normalize_storage_subject(s), "anonymous") << s;
  EXPECT_EQ(normalize_storage_subject("usr_" + std::string(120, 'a')), "usr_" + std::string(120, 'a'));
  // Four prefix bytes plus 120 make the longest subject, 124; one more falls back to `anonymous`.
  EXPECT_EQ(normalize_storage_subject("usr_" + std::string(121, 'a')), "anonymous");

  EXPECT_FALSE(is_storage_owner("usr_"));
  EXPECT_TRUE(is_storage_owner("usr_" + std::string(120, 'Z')));
  EXPECT_FALSE(is_storage_owner("usr_" + std::string(121, 'a')));
  EXPECT_FALSE(is_storage_owner("Anonymous"));
  EXPECT_FALSE(is_storage_owner("usr_a/b"));

  EXPECT_EQ(validate_workspace_id("  ws_abc \t"), "ws_abc");
  for (const char* id : {"abc", "ws_a.b", ""}) EXPECT_FALSE(validate_workspace_id(id)) << id;
  EXPECT_FALSE(validate_workspace_id(std::string(65, 'a')));
  // An id needs no `ws_` prefix: 64 plain letters pass, as only length and characters are checked.
  EXPECT_TRUE(validate_workspace_id(std::string(64, 'a')));

  auto id = new_workspace_id();
  EXPECT_EQ(id.size(), 15u);
  EXPECT_TRUE(id.starts_with("ws_"));
  EXPECT_TRUE(validate_workspace_id(id));

  EXPECT_EQ(workspace_title(std::string("  行情 "), 3), "行情");
  EXPECT_EQ(workspace_title(std::string("   "), 3), "工作区 3");
  EXPECT_EQ(workspace_title(std::nullopt, 2), "工作区 2");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += "字";
  // The cut counts characters, not bytes: 40 characters of three bytes each become 32, which is 96
  // bytes.
  EXPECT_EQ(workspace_title(forty, 1), thirty_two);
}

TEST(WorkspaceRecordsTest, RepairReclaimsTabsOfEarlierRuns) {
  WorkspaceStore store;
  auto& p = store.profiles["anonymous"];
  p.active_id = "gone";
  // Generation 1 takes the floor branch and 7 the plain increment, giving 2 and 8 below.
  for (uint64_t g : {1u, 7u}) {
    WorkspaceTab t;
    t.id = "ws_" + std::to_string(g);
    t.window_owner = "workspace-ws_" + std::to_string(g);
    t.window_state = "detached";
    t.detached = true;
    t.owner_generation = g;
    t.owner_instance_id = "old-run";
    p.tabs.push_back(t);
  }
  EXPECT_TRUE(profile_needs_repair(store, "anonymous", "new-run"));
  auto& fixed = ensure_workspace_profile(store, "anonymous", "new-run");
  // `gone` names no tab, so the first tab becomes active.
  EXPECT_EQ(fixed.active_id, "ws_1");
  EXPECT_EQ(fixed.tabs[0].owner_generation, 2u);
  EXPECT_EQ(fixed.tabs[1].owner_generation, 8u);
  for (const auto& t : fixed.tabs) {
    EXPECT_EQ(t.window_owner, "main");
    EXPECT_EQ(t.window_state, "docked");
    EXPECT_FALSE(t.detached);
    EXPECT_EQ(t.owner_instance_id, "new-run");
  }
  // The check and the repair must agree: once repaired, a profile asks for no second repair.
  EXPECT_FALSE(profile_needs_repair(store, "anonymous", "new-run"));
  EXPECT_TRUE(profile_needs_repair(store, "usr_other", "new-run"));
}

}  // namespace
}  // namespace orv::workspace
