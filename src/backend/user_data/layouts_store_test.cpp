/*
 * Exercises the workspace layout routes against real files in the fixture's state folder. Tests
 * seed workspace_layouts.json or leave it absent, call a route, and compare the reply with the
 * bytes or the parsed JSON on disk. Together they pin the difference between a plain read, which
 * reshapes and forgives, and a strict one, which fails on anything it would have to leave out.
 */
#include "backend/user_data/layouts_store.hpp"

#include <unistd.h>

#include "backend/user_data/user_data_test_fixture.hpp"

namespace orv::user_data {
namespace {

using nlohmann::json;
using LayoutRoutesTest = testing::StoreRoutesTest;

constexpr const char* kWorkspaceHeader = "x-orvanta-workspace-engine";

// Neither kind of read may touch the disk: no file appears when there was none, and a seeded file
// keeps its bytes to the end of the test.
TEST_F(LayoutRoutesTest, GetReshapesWithoutWriting) {
  auto r = call("GET", "/workspace/layouts");
  EXPECT_EQ(r.body, R"({"layouts":[],"s":"ok","updated_at":0,"version":1})");
  EXPECT_EQ(*r.header(kWorkspaceHeader), "inproc-json-store");
  EXPECT_FALSE(std::filesystem::exists(state_file("workspace_layouts.json")));

  // The first entry has a name to trim, a state of the wrong type and an unknown member; the
  // second has an id that cleans to nothing and is dropped.
  std::string stored = R"({"layouts":[{"id":"a1","name":"  A  ","state":5,"extra":1,"updated_at":9},{"id":"!!!"}]})";
  put_file(state_file("workspace_layouts.json"), stored);
  json got = json_of(call("GET", "/workspace/layouts"));
  ASSERT_EQ(got["layouts"].size(), 1u);
  // The absent created_at takes the entry's updated_at, 9.
  EXPECT_EQ(got["layouts"][0], json({{"created_at", 9}, {"id", "a1"}, {"kind", "workspace"}, {"name", "A"},
                                      {"state", json::object()}, {"updated_at", 9}}));
  ::testing::internal::CaptureStderr();
  auto strict = call("GET", "/workspace/layouts", "", {{"X-Orvanta-Sync-Read", "1"}});
  // The cause of the failure is looked for in the log on stderr, while the reply is checked for
  // its status and bucket.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(strict.status, 500);
  EXPECT_EQ(json_of(strict)["bucket"], "workspace");
  EXPECT_NE(err.find("error=\"incomplete layout entries\""), std::string::npos) << err;
  // (A trailing blank cannot be sent: HTTP drops white space around field values.)
  for (const char* value : {"true", "0", "01"}) {
    // The file still holds the bad entry, so a strict read would give 500. A 200 shows that these
    // values do not switch the strict read on.
    EXPECT_EQ(call("GET", "/workspace/layouts", "", {{"X-Orvanta-Sync-Read", value}}).status, 200) << value;
  }
  EXPECT_EQ(file_bytes(state_file("workspace_layouts.json")), stored);
}

TEST_F(LayoutRoutesTest, CreateUpdateDelete) {
  // Null in `want` stands for the current clock time. The first row divides the clock's start by
  // 1000000 to turn nanoseconds into milliseconds, which holds because the clock has not moved
  // yet.
  struct Case {
    json body;
    const char* member;
    json want;
  } cases[] = {
      {{{"name", "n"}}, "id", "layout_" + std::to_string(testing::kStoreClockStart / 1000000) + "_" + std::to_string(::getpid())},
      {{{"id", "Main View-2"}}, "id", "mainview-2"},
      {{{"name", "   "}}, "name", "默认布局"},
      {{{"name", std::string(130, 'n')}}, "name", std::string(120, 'n')},
      {{{"created_at", 0}}, "created_at", nullptr},
      {{{"created_at", -1}}, "created_at", nullptr},
      {{{"created_at", "123"}}, "created_at", 123},
      {{{"kind", "!!"}}, "kind", "workspace"},
      {{{"state", "text"}}, "state", json::object()},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/workspace/layouts", c.body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["layout"][c.member], c.want.is_null() ? json(now_ms()) : c.want) << c.body.dump();
  }
  // Replaces what the rows above stored with twins, a third entry and a version of 7.
  put_file(state_file("workspace_layouts.json"),
           R"({"layouts":[{"id":"abc","kind":"k","state":{"x":1},"created_at":4},{"id":"abc"},{"id":"z"}],"version":7})");
  advance_ms(3);
  // Members outside the patch survive from the stored entry, while the id in the body is ignored.
  json layout = json_of(call("PUT", "/workspace/layouts/ABC", R"({"name":"new","id":"other"})"))["layout"];
  EXPECT_EQ(layout, json({{"created_at", 4}, {"id", "abc"}, {"kind", "k"}, {"name", "new"}, {"state", {{"x", 1}}},
                          {"updated_at", now_ms()}}));
  EXPECT_EQ(call("PUT", "/workspace/layouts/%20", "{}").body, R"({"error":"layout id 无效","s":"error"})");
  EXPECT_EQ(call("DELETE", "/workspace/layouts/nope").body, R"({"error":"layout 不存在","s":"error"})");
  EXPECT_EQ(call("DELETE", "/workspace/layouts/abc").status, 200);
  json file = json::parse(file_bytes(state_file("workspace_layouts.json")));
  // Both twins are gone, and the remaining entry went back as it was, without the six members
  // being filled in.
  EXPECT_EQ(file["layouts"], json::parse(R"([{"id":"z"}])"));
  // The write put 1 in place of the 7 in the seed.
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["s"], "ok");
}

TEST_F(LayoutRoutesTest, BulkWriteAndTheFileLimitBoundary) {
  json many = json::array();
  // The ids l0 to l200 make 201 entries, one over the limit.
  for (int i = 0; i < 201; ++i) many.push_back(json{{"id", "l" + std::to_string(i)}});
  auto r = call("POST", "/workspace/layouts/sync", json{{"layouts", many}}.dump());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json_of(r)["error"], "工作区布局数量超过上限");
  many.erase(many.begin());
  // After the erase 200 entries are left, which is allowed; this one has no id and is dropped, so
  // 199 are stored.
  many[0] = json{{"name", "no id"}};
  r = call("POST", "/workspace/layouts/sync", json{{"layouts", many}, {"updated_at", "42"}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"s":"ok","updated_at":42})");
  EXPECT_EQ(json::parse(file_bytes(state_file("workspace_layouts.json")))["layouts"].size(), 199u);
  // A negative time and a fraction both end up as 0.
  for (auto [sent, stored] : {std::pair<json, int>{-5, 0}, {1.5, 0}}) {
    EXPECT_EQ(json_of(call("POST", "/workspace/layouts/sync", json{{"updated_at", sent}}.dump()))["updated_at"], stored);
  }

}

// A sync read of a missing file is the empty store and writes nothing; a
// file without its list is a failed read, left as it was.
TEST_F(LayoutRoutesTest, StrictReadsOfAMissingOrListlessFile) {
  const test::HeaderList strict = {{"X-Orvanta-Sync-Read", "1"}};
  auto missing = call("GET", "/workspace/layouts", "", strict);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"layouts":[],"s":"ok","updated_at":0,"version":1})");
  EXPECT_FALSE(std::filesystem::exists(state_file("workspace_layouts.json")));

  // A valid object without a layouts member, which the plain read would show as an empty store.
  const std::string listless = R"({"updated_at":5,"version":3})";
  put_file(state_file("workspace_layouts.json"), listless);
  ::testing::internal::CaptureStderr();
  auto failed = call("GET", "/workspace/layouts", "", strict);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json_of(failed)["bucket"], "workspace");
  EXPECT_EQ(*failed.header(kWorkspaceHeader), "inproc-json-store");
  EXPECT_NE(err.find("error=\"invalid layouts\""), std::string::npos) << err;
  EXPECT_EQ(file_bytes(state_file("workspace_layouts.json")), listless);
}

TEST_F(LayoutRoutesTest, ADamagedFileIsKeptAside) {
  // Valid JSON of the wrong type counts as damaged. The create goes through, and the old bytes
  // move to a name with the clock time.
  put_file(state_file("workspace_layouts.json"), "\"just a string\"");
  ASSERT_EQ(call("POST", "/workspace/layouts", "{}").status, 200);
  EXPECT_EQ(file_bytes(state_file("workspace_layouts.corrupt-" + std::to_string(now_ms()) + ".json")),
            "\"just a string\"");
}

}  // namespace
}  // namespace orv::user_data
