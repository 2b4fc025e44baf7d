/*
 * Drives the snapshot PUT and GET routes against files in a fixture's app data directory and
 * checks both the reply and what is left on disk. The usual path is to build a body for an owner,
 * send it through the PUT, then compare the file or the GET reply with the bytes sent. Where the
 * read has to meet content the PUT would refuse, the test writes the file directly. Each test
 * builds its own fixture, but the steps inside a test depend on the files left by earlier ones.
 */
#include "backend/cloud_sync/profile_snapshots.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "backend/account/account_session.hpp"
#include "backend/account/account_test_fixture.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/workspace/native_storage.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"
#include "support/deep_json.hpp"

namespace orv::cloud_sync {
namespace {

using account::testing::AccountFixture;
using account::testing::kWallStart;

// The uneven spaces and the newline are deliberate: a store that parsed and re-serialised the
// document would fail the byte comparisons. `extra` is spliced in after the backend member, so it
// must bring its own leading comma, as ",\"n\":2" does.
std::string snapshot_body(const std::string& owner, const std::string& extra = "") {
  return "{ \"schema_version\":1,\n \"profile_id\" : \"" + owner + "\", \"local_storage\":{\"k\":\"v\"},\"backend\":{}" +
         extra + " }";
}

// A JSON reply without a code, such as {"s":"ok"}, gives "". A reply that is not JSON parses to a
// discarded value, on which value() throws, so the test fails instead of seeing an empty code.
std::string snapshot_code(const http::Response& r) {
  return nlohmann::json::parse(r.body, nullptr, false).value("code", "");
}

TEST(ProfileSnapshotsTest, StoresTheExactBytesAndReplacesByRename) {
  AccountFixture f;
  AppState& s = *f.state;
  const std::string body = snapshot_body("anonymous", ",\"extra\":[1,  2]");
  auto r = put_profile_snapshot(s, "anonymous", body);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto file = s.runtime.app_data_dir / "user_state/account_profiles/anonymous.json";
  EXPECT_EQ(*read_file(file), body);
  EXPECT_EQ(get_profile_snapshot(s, "anonymous").body, R"({"s":"ok","snapshot":)" + body + "}");

  // A hard link to the old file keeps the old bytes.
  const auto kept = s.runtime.app_data_dir / "kept.json";
  // The link must be made before the second PUT. Renaming gives the name a new inode while the
  // link stays on the old one; a write in place would change both files and break the check on the
  // kept bytes below.
  ASSERT_EQ(::link(file.c_str(), kept.c_str()), 0);
  const std::string newer = snapshot_body("anonymous", ",\"n\":2");
  ASSERT_EQ(put_profile_snapshot(s, "anonymous", newer).status, 200u);
  EXPECT_EQ(*read_file(file), newer);
  EXPECT_EQ(*read_file(kept), body);
  for (auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();  // no temporary left
    // Only the bits for other users are masked in, so this does not check the group bits.
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
  }

  // Each body breaks one rule while the rest would pass. "schema 1.0" is refused because the
  // version must be an unsigned integer, and a number written with a fraction is not one even when
  // its value is 1.
  struct Case {
    const char* name;
    std::string body;
  } refused[] = {{"other profile", snapshot_body("usr_x")},
                 {"not JSON", "{"},
                 {"array", "[]"},
                 {"schema 2", R"({"schema_version":2,"profile_id":"anonymous","local_storage":{},"backend":{}})"},
                 {"schema 1.0", R"({"schema_version":1.0,"profile_id":"anonymous","local_storage":{},"backend":{}})"},
                 {"no backend", R"({"schema_version":1,"profile_id":"anonymous","local_storage":{}})"},
                 {"storage array", R"({"schema_version":1,"profile_id":"anonymous","local_storage":[],"backend":{}})"},
                 {"byte-order mark", "\xEF\xBB\xBF" + snapshot_body("anonymous")}};
  for (const auto& c : refused) {
    auto out = put_profile_snapshot(s, "anonymous", c.body);
    EXPECT_EQ(out.status, 400u) << c.name;
    EXPECT_EQ(snapshot_code(out), "invalid_profile_snapshot") << c.name;
  }
  // Eight refusals later the file still holds the last accepted body, so validation happens before
  // anything touches the stored file.
  EXPECT_EQ(*read_file(file), newer);
}

// A stored snapshot is read again by the profile adoption (a generic read
// with the service's 1,000 levels): near that cap every snapshot the route
// stores is one that reader takes, equal to what was sent; a deeper one is
// refused and the stored one stays.
TEST(ProfileSnapshotsTest, EverySnapshotStoredNearTheDepthCapIsReadBackEqual) {
  AccountFixture f;
  AppState& s = *f.state;
  const auto file = s.runtime.app_data_dir / "user_state/account_profiles/anonymous.json";
  std::string kept;
  bool refused_one = false;
  // The range starts below the cap and ends two past it, so both outcomes must occur. With a cap
  // of 1,000 it runs from 996 to 1,002.
  for (std::size_t levels = 996; levels <= kJsonDocumentMaxDepth + 2; ++levels) {
    SCOPED_TRACE(levels);
    // The enclosing object is itself one level, hence levels - 1: for 996, 995 arrays sit inside
    // the object.
    const std::string body = snapshot_body("anonymous", ",\"deep\":" + test::nested_arrays(levels - 1));
    auto r = put_profile_snapshot(s, "anonymous", body);
    if (r.status == 200u) {
      kept = body;
    } else {
      refused_one = true;
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(snapshot_code(r), "invalid_profile_snapshot");
    }
    nlohmann::json read;
    const OptionalJsonRead got = read_optional_json_file(file, read);
    // `kept` holds the last accepted body, so an empty one means that no file may exist yet.
    ASSERT_EQ(got.found, !kept.empty());
    if (kept.empty()) continue;
    ASSERT_FALSE(got.error) << *got.error;
    // After a refusal `kept` is still the earlier body, so this also proves that the refused PUT
    // left the stored file alone.
    EXPECT_EQ(read, nlohmann::json::parse(kept));
  }
  // Without these two checks the loop would also pass if every depth were accepted or every depth
  // refused.
  EXPECT_TRUE(refused_one);
  EXPECT_FALSE(kept.empty());
}

TEST(ProfileSnapshotsTest, OwnerRuleAndAdmission) {
  AccountFixture f;
  AppState& s = *f.state;
  // usr_a is admitted through this session, while usr_t and usr_n are admitted only through the
  // owner and after fields of the transition record written below.
  ASSERT_TRUE(account::store_account_session(s, {"tok", "usr_a", kWallStart + 3600, false}, false));
  const auto record = workspace::transition_record_path(s.runtime.app_data_dir);
  std::filesystem::create_directories(record.parent_path());
  // The temporary stream is closed at the end of the statement, so the record is complete on disk
  // before the first PUT looks for it.
  std::ofstream(record) << R"({"owner":"usr_t","after":"usr_n","phase":"prepared"})";
  // The malformed names expect 400, not 403, because the owner rule runs before admission. usr_b
  // is well formed and so gets as far as the 403.
  struct Case {
    const char* owner;
    unsigned status;
    const char* code;
  } cases[] = {{"anonymous", 200, ""},          {"usr_a", 200, ""},
               {"usr_t", 200, ""},              {"usr_n", 200, ""},
               {"usr_b", 403, "storage_owner_not_admitted"},
               {"usr_", 400, "invalid_profile_id"}, {"usr_a.b", 400, "invalid_profile_id"},
               {"Anonymous", 400, "invalid_profile_id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    auto put = put_profile_snapshot(s, c.owner, snapshot_body(c.owner));
    EXPECT_EQ(put.status, c.status);
    EXPECT_EQ(snapshot_code(put), c.code);
    auto get = get_profile_snapshot(s, c.owner);
    EXPECT_EQ(get.status, c.status == 200 ? 200u : c.status);
  }
  // Admission is refused before any write, so the 403 must leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(workspace::profile_snapshot_path(s.runtime.app_data_dir, "usr_b")));
}

TEST(ProfileSnapshotsTest, Reads) {
  AccountFixture f;
  AppState& s = *f.state;
  // This has to run before the file is created below: a missing file is a successful read of null,
  // not an error.
  EXPECT_EQ(get_profile_snapshot(s, "anonymous").body, R"({"s":"ok","snapshot":null})");
  const auto file = workspace::profile_snapshot_path(s.runtime.app_data_dir, "anonymous");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{not json";
  auto r = get_profile_snapshot(s, "anonymous");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(snapshot_code(r), "profile_snapshot_read_failed");
}

// The stored bytes go out inside the reply as they are, so a file written
// outside that is not exactly one JSON value is a failed read, never a reply
// that is not JSON.
TEST(ProfileSnapshotsTest, AStoredFileThatIsNotStrictJsonIsAFailedRead) {
  using namespace std::string_literals;
  AccountFixture f;
  AppState& s = *f.state;
  const auto file = workspace::profile_snapshot_path(s.runtime.app_data_dir, "anonymous");
  std::filesystem::create_directories(file.parent_path());
  const std::string good = snapshot_body("anonymous");
  // The s suffix keeps the NUL bytes in the strings; a plain literal would end at the first one,
  // and the NUL cases would test nothing beyond the good body.
  for (const std::string& stored : {"\xEF\xBB\xBF" + good, good + "\0"s, good + "\0junk"s, good + " x"}) {
    SCOPED_TRACE(::testing::PrintToString(stored));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << stored;
    auto r = get_profile_snapshot(s, "anonymous");
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(snapshot_code(r), "profile_snapshot_read_failed");
  }
  // Trailing whitespace is still part of one JSON text, so the newline is accepted where the
  // trailing x was not.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << good << "\n";
  auto r = get_profile_snapshot(s, "anonymous");
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded());
}

// A stored file that is no snapshot of its owner (damaged, of the wrong
// shape, another owner's, nested past the cap) is refused by the read, and
// the next save keeps it aside before it writes the name.
TEST(ProfileSnapshotsTest, AFileThatIsNoSnapshotIsRefusedAndKeptAsideByTheNextSave) {
  AccountFixture f;
  AppState& s = *f.state;
  const auto file = workspace::profile_snapshot_path(s.runtime.app_data_dir, "anonymous");
  const std::string good = snapshot_body("anonymous");
  for (const std::string& stored : {std::string("{broken"), std::string(R"(["wrong","shape"])"),
                                    snapshot_body("usr_x"), test::nested_arrays(1001)}) {
    SCOPED_TRACE(stored.substr(0, 40));
    // Clears the copy kept aside in the previous round, which would otherwise be counted in this
    // one.
    std::filesystem::remove_all(file.parent_path());
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << stored;
    auto r = get_profile_snapshot(s, "anonymous");
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(snapshot_code(r), "profile_snapshot_read_failed");
    ASSERT_EQ(put_profile_snapshot(s, "anonymous", good).status, 200u);
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("anonymous.corrupt-")) kept.push_back(*read_file(e.path()));
    // Exactly one copy, holding the refused bytes unchanged.
    EXPECT_EQ(kept, std::vector<std::string>{stored});
    EXPECT_EQ(*read_file(file), good);
    // A sound snapshot is replaced as it is, with no copy.
    ASSERT_EQ(put_profile_snapshot(s, "anonymous", good).status, 200u);
    // The two entries are the snapshot and the copy from the first save; a third would mean that
    // the second save had set a good snapshot aside.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              2);
  }
}

}  // namespace
}  // namespace orv::cloud_sync
