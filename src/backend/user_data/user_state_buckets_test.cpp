/*
 * Sends requests to the user-state routes through the fixture's call() and checks both the reply
 * and the bytes left in the state folder. Files planted with put_file stand in for older, damaged
 * or legacy content. A plain GET answers such damage with defaults and a storage_error member,
 * while the same GET with the sync-read header must fail with 500. Expected times come from the
 * fixture's now_ms(), so exact comparisons need its clock to stand still between a request and its
 * check. The later tests cover the heap cost of refusals, the copies kept of damaged files and the
 * legacy copy.
 */
#include "backend/user_data/user_state_buckets.hpp"

#include "backend/user_data/user_data_test_fixture.hpp"
#include "support/allocation_hooks.hpp"

namespace orv::user_data {
namespace {

using nlohmann::json;
using BucketRoutesTest = testing::StoreRoutesTest;

// Spelled out here instead of using kUserStateEngineHeader, so a change to that constant makes
// these tests fail.
constexpr const char* kUserStateHeader = "x-orvanta-user-state-engine";

// The version has to be the integer 1: the float 1.0 and the text "1" are both refused. A null
// snapshot is accepted but an absent one is not, and a snapshot object needs schema_version 1
// together with an array under batches.
TEST_F(BucketRoutesTest, SignalSnapshotShapes) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"version":1.0,"snapshot":null})", 400, "信号同步缓存版本无效"},
      {R"({"version":"1","snapshot":null})", 400, "信号同步缓存版本无效"},
      {R"({"version":2,"snapshot":null})", 400, "信号同步缓存版本无效"},
      {R"({"snapshot":null})", 400, "信号同步缓存版本无效"},
      {R"({"version":1})", 400, "信号同步快照格式无效"},
      {R"({"version":1,"snapshot":{}})", 400, "信号同步快照格式无效"},
      {R"({"version":1,"snapshot":[]})", 400, "信号同步快照格式无效"},
      {R"({"version":1,"snapshot":{"schema_version":2,"batches":[]}})", 400, "信号同步快照格式无效"},
      {R"({"version":1,"snapshot":{"schema_version":1,"batches":{}}})", 400, "信号同步快照格式无效"},
      {R"({"version":1,"snapshot":{"schema_version":1,"batches":[{"z":1,"a":2}]},"x":1})", 200, ""},
      {R"({"version":1,"snapshot":null})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/user_state/signal_batches_sync", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Checked before the status is looked at, because refusals must carry the engine header as
    // well.
    EXPECT_EQ(*r.header(kUserStateHeader), "inproc-json-store");
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"s":"ok"})");
      // The expected bytes are the parsed body dumped again, so members come out in key order: the
      // batch {"z":1,"a":2} is stored as {"a":2,"z":1}. The unknown member "x" survives, since
      // this bucket is stored whole.
      EXPECT_EQ(file_bytes(state_file("signal_batches_sync.json")), json::parse(c.body).dump());
      EXPECT_EQ(call("GET", "/user_state/signal_batches_sync").body, json::parse(c.body).dump());
    } else {
      EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
    }
  }
}

TEST_F(BucketRoutesTest, SignalSnapshotReads) {
  // With no file at all the default comes back without a storage_error member; that member is for
  // a file that exists but cannot be read.
  EXPECT_EQ(call("GET", "/user_state/signal_batches_sync").body, R"({"snapshot":null,"version":1})");
  put_file(state_file("signal_batches_sync.json"), "[1]");
  // A file of the wrong shape reads as the default, never verbatim, and the
  // reply says the stored one could not be read.
  json lenient = json_of(call("GET", "/user_state/signal_batches_sync"));
  // The pointer lookup yields "" when the member is absent, so a missing notice shows up as a
  // failed comparison and not as an exception.
  EXPECT_EQ(lenient.value(json::json_pointer("/storage_error/code"), ""), "store_read_failed");
  lenient.erase("storage_error");
  EXPECT_EQ(lenient, json::parse(R"({"snapshot":null,"version":1})"));
  ::testing::internal::CaptureStderr();
  // The same damaged file, now read with the sync header: the default must not be handed over as
  // if it were the user's data.
  auto strict = call("GET", "/user_state/signal_batches_sync", "", {{"X-Orvanta-Sync-Read", "1"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(strict.status, 500);
  // The reply and the log line name the bucket "workspace", not by its file stem.
  EXPECT_EQ(json_of(strict)["bucket"], "workspace");
  EXPECT_EQ(*strict.header(kUserStateHeader), "inproc-json-store");
  EXPECT_EQ(err, "[account-sync] local snapshot read failed: bucket=workspace, error=\"expected object\"\n");
  // The root and the snapshot are objects here, but schema_version is 3. The plain read still
  // answers 200, while the strict read looks inside the snapshot and refuses it.
  put_file(state_file("signal_batches_sync.json"), R"({"snapshot":{"schema_version":3,"batches":[]},"version":1})");
  EXPECT_EQ(call("GET", "/user_state/signal_batches_sync").status, 200);
  ::testing::internal::CaptureStderr();
  strict = call("GET", "/user_state/signal_batches_sync", "", {{"X-Orvanta-Sync-Read", "1"}});
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(strict.status, 500);
  EXPECT_NE(err.find("incomplete signal snapshot"), std::string::npos);
}

TEST_F(BucketRoutesTest, ChartTemplates) {
  // PUT and POST have to behave alike, down to the stored bytes.
  for (const char* method : {"PUT", "POST"}) {
    auto r = call(method, "/user_state/orv_save_load", R"({"store":{},"extra":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, json({{"s", "ok"}, {"updated_at", now_ms()}}).dump());
    // The "s" member belongs to the reply and is not in the file, as the next check shows. The
    // body's "extra" member appears in neither.
    EXPECT_EQ(call("GET", "/user_state/orv_save_load").body,
              json({{"s", "ok"}, {"store", json::object()}, {"updated_at", now_ms()}, {"version", 1}}).dump());
    EXPECT_EQ(file_bytes(state_file("orv_save_load.json")),
              json({{"store", json::object()}, {"updated_at", now_ms()}, {"version", 1}}).dump());
  }
  // The stored document is the parsed body's "store" as the writer gives it,
  // whatever the body's order, spacing, repeats and escapes.
  const char* shapes[] = {
      R"( {"version":9, "store" : {"b":[1.50,-0,1E2],"a":{"y":"\u00e9\/","x":null}}, "updated_at":3} )",
      R"({"store":[],"store":{"k":{"b":1,"b":2,"a":[]}},"x":{"z":1}})",
  };
  // In the first body the sent version 9 and updated_at 3 must give way to 1 and the save time. In
  // the second the last of two repeated members wins, so the expected store is
  // {"k":{"a":[],"b":2}}.
  for (const char* body : shapes) {
    ASSERT_EQ(call("PUT", "/user_state/orv_save_load", body).status, 200) << body;
    EXPECT_EQ(file_bytes(state_file("orv_save_load.json")),
              json({{"store", json::parse(body)["store"]}, {"updated_at", now_ms()}, {"version", 1}}).dump());
  }
  // An absent store, an array and null all get the same refusal text.
  for (const char* bad : {R"({})", R"({"store":[]})", R"({"store":null})"}) {
    auto r = call("PUT", "/user_state/orv_save_load", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "store 必须是 JSON object");
  }
  // An older file is tidied on reading: the text "17" becomes the number 17, version 2 is kept and
  // the unknown "x" is dropped.
  put_file(state_file("orv_save_load.json"), R"({"store":{"a":1},"updated_at":"17","version":2,"x":1})");
  EXPECT_EQ(call("GET", "/user_state/orv_save_load").body, R"({"s":"ok","store":{"a":1},"updated_at":17,"version":2})");
  // 1.5 is not an integer, so the time falls back to 0 instead of being rounded.
  put_file(state_file("orv_save_load.json"), R"({"store":{},"updated_at":1.5})");
  EXPECT_EQ(json_of(call("GET", "/user_state/orv_save_load"))["updated_at"], 0);
  put_file(state_file("orv_save_load.json"), "[]");
  json lenient = json_of(call("GET", "/user_state/orv_save_load"));
  EXPECT_EQ(lenient.value(json::json_pointer("/storage_error/code"), ""), "store_read_failed");
  lenient.erase("storage_error");
  EXPECT_EQ(lenient, json::parse(R"({"s":"ok","store":{},"updated_at":0,"version":1})"));
  ::testing::internal::CaptureStderr();
  auto strict = call("GET", "/user_state/orv_save_load", "", {{"X-Orvanta-Sync-Read", "1"}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(strict.status, 500);
  EXPECT_EQ(json_of(strict)["bucket"], "orv_charts");
}

// A large body refused for its shape is judged from its bytes: the heap it
// costs stays a small multiple of its size (a value of it would be over ten
// times), and the file is not touched.
TEST_F(BucketRoutesTest, LargeBodiesOfTheWrongShapeAreRefusedWithoutAValue) {
  using Heap = orv::test::AllocationHooks;
  // Without the hooks there is no peak to compare, so the test is skipped rather than passed.
  if (!Heap::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  std::string zeros;
  // Gives 2,097,153 zeros in 4,194,305 bytes. At two bytes of text per array element, a built
  // value costs far more memory than the body does.
  for (int i = 0; i < 2 * 1024 * 1024; ++i) zeros += "0,";
  zeros += "0";
  const struct {
    const char *target, *file, *member;
  } routes[] = {
      {"/user_state/orv_save_load", "orv_save_load.json", "store"},
      {"/user_state/chart_layout", "chart_layout.json", "state"},
  };
  for (const auto& route : routes) {
    const std::string member = route.member;
    // The three bodies fail at different points: the member has the wrong type, the root is an
    // array, or the final brace is missing. In the last one the member itself is fine, so the
    // fault shows only once the whole text has been scanned.
    const struct {
      std::string body, error;
    } cases[] = {
      {"{\"" + member + R"(":5,"j":[)" + zeros + "]}", member + " 必须是 JSON object"},
      {"[" + zeros + "]", "请求体必须是 JSON object"},
      {"{\"" + member + R"(":{},"j":[)" + zeros + "]", "请求体必须是合法 JSON"},
    };
    for (const auto& c : cases) {
      // Tracking starts after the body has been built, so the cost of building it stays out of the
      // peak.
      Heap::track_heap();
      auto r = call("PUT", route.target, c.body);
      const std::int64_t peak = Heap::stop_tracking_heap();
      EXPECT_EQ(r.status, 400) << route.target;
      EXPECT_EQ(json_of(r)["error"], c.error) << route.target;
      // Five times the body is about 20 MiB here.
      EXPECT_LT(peak, 5 * static_cast<std::int64_t>(c.body.size())) << route.target << " " << c.error;
      EXPECT_FALSE(std::filesystem::exists(state_file(route.file)));
    }
  }
}

// A save never replaces a bucket file the service cannot read without a copy:
// it is kept aside as <stem>.corrupt-<ms>.json first. A file the service
// wrote itself is replaced without one.
TEST_F(BucketRoutesTest, ASaveKeepsAnUnreadableFileAside) {
  const struct {
    const char* stem;
    const char* method;
    const char* body;
  } buckets[] = {
      {"signal_batches_sync", "POST", R"({"version":1,"snapshot":null})"},
      {"orv_save_load", "PUT", R"({"store":{"a":1}})"},
      {"orv_save_load", "PUT", R"({"store":{"a":1},"store":{"b":2}})"},  // the parsed path
      {"chart_layout", "PUT", R"({"state":{}})"},
  };
  // A text cut short, a root that is not an object, and an object whose members are all numbers.
  // The last one names three buckets' members at once, so it is wrong for each bucket in the
  // table.
  const char* damaged[] = {R"({"store":)", "[1,2,3]", R"({"state":5,"store":5,"snapshot":5})"};
  for (const auto& b : buckets) {
    const std::string file = std::string(b.stem) + ".json";
    const std::string target = "/user_state/" + std::string(b.stem);
    for (const char* bytes : damaged) {
      // From the second round on this overwrites what the previous save wrote, so a path written
      // by the service earlier must not be enough to skip the check.
      put_file(state_file(file), bytes);
      auto r = call(b.method, target, b.body);
      ASSERT_EQ(r.status, 200) << b.stem << " over " << bytes << ": " << r.body;
      const auto aside = state_file(std::string(b.stem) + ".corrupt-" + std::to_string(now_ms()) + ".json");
      EXPECT_EQ(file_bytes(aside), bytes) << b.stem;
      std::filesystem::remove(aside);
      // The copy's name contains the current millisecond, so the next round gets a name of its
      // own.
      advance_ms(1);
    }
    // This save goes over the file that the last round's save wrote, so no copy may appear. The
    // earlier copies were removed above, which leaves the folder clear for the name check.
    ASSERT_EQ(call(b.method, target, b.body).status, 200);
    for (const auto& name : state_folder()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  }
}

// Resolving the bucket's path is what copies a legacy file, so a save has to refuse a bad body
// before it asks for the path.
TEST_F(BucketRoutesTest, ARefusedSaveCopiesNoLegacyFile) {
  put_file(resources_.path() / "runtime" / "user_state" / "signal_batches_sync.json", R"({"version":1,"snapshot":null})");
  EXPECT_EQ(call("POST", "/user_state/signal_batches_sync", R"({"version":2})").status, 400);
  EXPECT_FALSE(std::filesystem::exists(state_file("signal_batches_sync.json")));
  // This reply would be the same for a missing file, so the existence check that follows is what
  // proves the copy was made.
  EXPECT_EQ(call("GET", "/user_state/signal_batches_sync").body, R"({"snapshot":null,"version":1})");
  EXPECT_TRUE(std::filesystem::exists(state_file("signal_batches_sync.json")));
}

}  // namespace
}  // namespace orv::user_data
