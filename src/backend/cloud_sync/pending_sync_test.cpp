/*
 * Drives the outbox's request entry point from end to end on a scratch profile and checks both the
 * replies and the files they leave behind. The fixture signs in usr_a, runs one request at a time
 * on its own task thread and hands back status, parsed body and raw text. The tests then write,
 * edit, damage or relabel the stored files directly, to see that later requests go by what is on
 * disk. Revisions chain through the tests: each accepted PUT returns the revision that the next
 * PUT or clear must name. The last test leaves the fixture aside and checks the lock itself
 * between two processes.
 */
#include "backend/cloud_sync/pending_sync.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "backend/account/account_session.hpp"
#include "backend/account/account_test_fixture.hpp"
#include "backend/cloud_sync/account_state_files.hpp"
#include "platform/json_compact.hpp"
#include "platform/private_files.hpp"
#include "support/child_process.hpp"

namespace orv::cloud_sync {
namespace {

using account::testing::AccountFixture;
using account::testing::kWallStart;
using account::testing::TaskThread;
using R = PendingSyncRoute;

// With the defaults, pending_record(0) is a valid record for an edit that had no earlier version.
// A base above 0 needs a baseline of that same version, or baseline_missing set to true, so
// pending_record(3) alone is refused while pending_record(7, baseline_record(7)) is accepted.
nlohmann::json pending_record(uint64_t base, nlohmann::json baseline = nullptr) {
  return {{"schema_version", 1}, {"profile_id", "usr_a"}, {"bucket", "notes"}, {"envelope", {{"v", base}}},
          {"base_version", base}, {"baseline", std::move(baseline)}};
}
// The version must be at least 1 for the service to take it. Passing another envelope with the
// same version gives the equal-version, different-content case that is answered with 409.
nlohmann::json baseline_record(uint64_t version, nlohmann::json envelope = {{"e", 1}}) {
  return {{"schema_version", 1}, {"profile_id", "usr_a"}, {"bucket", "notes"}, {"version", version},
          {"envelope", std::move(envelope)}};
}

// Shared ground for the request tests: one signed-in session, one data folder, and a way out for a
// request that gets stuck opening a pipe.
class PendingSyncTest : public ::testing::Test {
 protected:
  PendingSyncTest() {
    // Requests for usr_a need this session to get beyond the session check; a request for another
    // profile is then a mismatch (403) and not a missing login (401).
    EXPECT_TRUE(account::store_account_session(*f_.state, {"tok", "usr_a", kWallStart + 3600, false}, false));
  }
  // A status of 0 means that no reply came back. The raw text is kept beside the parsed body
  // because parsing hides member order and spacing, which some tests compare exactly.
  struct Out {
    unsigned status = 0;
    nlohmann::json body;
    std::string raw;
  };
  // Starts the request as a task and waits for it. If the first wait gives up, the request may be
  // blocked on one of the test's pipes, so those are released and the wait repeated; the task
  // refers to locals of this call and must have ended before it returns. The failed expectation
  // stays recorded either way.
  Out run(R route, std::string body = {}, std::string profile = "usr_a", std::string bucket = "notes",
          bool current_only = false) {
    TaskThread tasks;
    std::optional<http::Response> reply;
    tasks.start([&] { return pending_sync_request(*f_.state, route, profile, bucket, body, current_only); }, &reply);
    const bool done = tasks.wait_all();
    EXPECT_TRUE(done);
    if (!done) {
      release_pipe_readers();
      EXPECT_TRUE(tasks.wait_all());
    }
    if (!reply) return {};
    // Parsing with exceptions off turns a reply that is not JSON into a discarded value, so a bad
    // body shows up as a failed comparison and not as an exception out of the helper.
    return {reply->status, nlohmann::json::parse(reply->body, nullptr, false), reply->body};
  }
  // The record is taken by value, so the caller's copy never gains expected_revision. A null
  // expectation says that no record exists yet; a string names the revision to be replaced.
  Out put_pending(nlohmann::json record, nlohmann::json expected) {
    record["expected_revision"] = std::move(expected);
    return run(R::kPutPending, record.dump());
  }
  std::filesystem::path data() { return f_.state->runtime.app_data_dir; }
  std::filesystem::path profile_dir() { return pending_profile_dir(data(), "usr_a"); }
  // A reader stuck opening one of `pipes_` gets a writer that opens and closes
  // at once, so that a request waiting on it ends and the test can go on.
  void release_pipe_readers() {
    for (const auto& pipe : pipes_) {
      // Without O_NONBLOCK this open would itself wait for a reader. With it, a pipe nobody is
      // reading fails at once and is skipped.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    // Remembers that a read did block, so that the pipe test does not go on to make the same read
    // on its own thread, where nothing would release it.
    released_ = true;
  }
  // The pipes that exist right now. A test must add a pipe before running a request that might
  // open it, or run() has nothing to release.
  std::vector<std::filesystem::path> pipes_;
  bool released_ = false;
  AccountFixture f_;
};

// The malformed profiles here also differ from the signed-in one, yet get 400 and not 403, which
// pins the order: path first, then session.
TEST_F(PendingSyncTest, PathAndSessionChecks) {
  struct Case {
    const char* profile;
    const char* bucket;
    unsigned status;
    const char* code;
  } cases[] = {{"usr_a", "journal", 400, "invalid_pending_sync_path"},
               {"usr_a", "Notes", 400, "invalid_pending_sync_path"},
               {"usr_", "notes", 400, "invalid_pending_sync_path"},
               {"usr_a.b", "notes", 400, "invalid_pending_sync_path"},
               {"anonymous", "notes", 400, "invalid_pending_sync_path"},
               {"usr_b", "notes", 403, "pending_sync_profile_mismatch"}};
  for (const auto& c : cases) {
    auto out = run(R::kGetPending, {}, c.profile, c.bucket);
    EXPECT_EQ(out.status, c.status) << c.profile << " " << c.bucket;
    EXPECT_EQ(out.body["code"], c.code) << c.profile << " " << c.bucket;
  }
  // The prefix and characters are fine here; it is the length, 4 + 121 = 125 characters, that gets
  // the name refused.
  EXPECT_EQ(run(R::kGetPending, {}, "usr_" + std::string(121, 'x')).body["code"], "invalid_pending_sync_path");
  // From here on the path is valid but nobody is signed in, so the same kind of request that
  // passed the session check before now stops at 401.
  ASSERT_TRUE(account::clear_account_session(*f_.state));
  EXPECT_EQ(run(R::kGetBaseline).body, nlohmann::json({{"s", "error"}, {"code", "login_required"}}));
  EXPECT_EQ(run(R::kGetBaseline).status, 401u);
}

// Checks the rules that tie base_version, baseline and baseline_missing together, then the
// separate error codes for a bad expected revision, a bad baseline and a bad clear.
TEST_F(PendingSyncTest, RecordChecks) {
  nlohmann::json missing_flag = pending_record(3);
  nlohmann::json flag_false = pending_record(3);
  // The flag counts only when true: base version 3 with a null baseline is refused both without
  // the flag and with it set to false.
  flag_false["baseline_missing"] = false;
  nlohmann::json flag_true = pending_record(3);
  flag_true["baseline_missing"] = true;
  nlohmann::json with_baseline = pending_record(7, baseline_record(7));
  // The baseline must carry the very version the edit was based on, so base 7 with a baseline of
  // version 6 is refused.
  nlohmann::json wrong_baseline = pending_record(7, baseline_record(6));
  // Base version 0 means there was nothing to start from, so it cannot come with a baseline
  // object.
  nlohmann::json zero_with_object = pending_record(0, baseline_record(1));
  nlohmann::json too_big = pending_record(9'007'199'254'740'992ull);
  nlohmann::json other_bucket = pending_record(0);
  other_bucket["bucket"] = "prefs";
  const std::pair<nlohmann::json, bool> cases[] = {
      {pending_record(0), true},  {missing_flag, false},     {flag_false, false},   {flag_true, true},
      {with_baseline, true},      {wrong_baseline, false},   {zero_with_object, false},
      {too_big, false},           {other_bucket, false}};
  for (const auto& [record, ok] : cases) {
    // Each case expects to create the record. Left in place, the record of an accepted case would
    // turn the next valid one into a revision conflict.
    std::filesystem::remove(profile_dir() / "notes.json");
    auto out = put_pending(record, nullptr);
    EXPECT_EQ(out.status, ok ? 200u : 400u) << record.dump();
    if (!ok) {
      EXPECT_EQ(out.body["code"], "invalid_pending_sync_record");
    }
  }
  // Only null or a non-empty string will do as an expected revision; an empty string and a number
  // are both refused.
  for (const nlohmann::json& expected : {nlohmann::json(""), nlohmann::json(5)}) {
    EXPECT_EQ(put_pending(pending_record(0), expected).body["code"], "invalid_expected_revision");
  }
  // Leaving the member out is not the same as sending null: a writer has to say outright that it
  // expects no record.
  EXPECT_EQ(run(R::kPutPending, pending_record(0).dump()).body["code"], "invalid_expected_revision");
  EXPECT_EQ(run(R::kPutBaseline, baseline_record(0).dump()).body["code"], "invalid_sync_baseline");
  EXPECT_EQ(run(R::kDeletePending, R"({"revision":""})").body["code"], "invalid_pending_sync_clear");
  // The body is blank and so would fail as JSON too; 413 shows that its size is judged first.
  EXPECT_EQ(run(R::kDeletePending, std::string(4097, ' ')).status, 413u);
}

// Records are written and compared through recursive value code: one nested
// deeper than the stores' 1,000 levels is refused as a bad record before any of
// that runs (100,000 levels of out-of-order members used to overflow the stack).
TEST_F(PendingSyncTest, NestingDeeperThanTheStoresIsRefused) {
  // Builds n objects inside one another with the members out of byte order, so that writing them
  // needs reordering at each level: nested(2) is {"b":1,"a":{"b":1,"a":0}}.
  auto nested = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += R"({"b":1,"a":)";
    s += '0';
    s.append(n, '}');
    return s;
  };
  auto pending = [&](std::size_t depth) {
    // The record's own object is the first level, hence depth - 1 for the envelope: a depth of
    // 1000 puts 999 nested objects inside it and is just accepted, 1001 is just refused.
    return R"({"schema_version":1,"profile_id":"usr_a","bucket":"notes","envelope":)" + nested(depth - 1) +
           R"(,"base_version":0,"baseline":null,"expected_revision":null})";
  };
  auto baseline = [&](std::size_t depth) {
    return R"({"schema_version":1,"profile_id":"usr_a","bucket":"notes","version":1,"envelope":)" + nested(depth - 1) +
           "}";
  };
  struct Case {
    std::size_t depth;
    unsigned status;
  } cases[] = {{1000, 200}, {1001, 400}, {100'000, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    // Both files go before each depth, so the PUTs are judged on nesting alone and not on a
    // revision or version left by the previous depth.
    std::filesystem::remove(profile_dir() / "notes.json");
    std::filesystem::remove(baseline_file_path(data(), "usr_a", "notes"));
    auto put = run(R::kPutPending, pending(c.depth));
    EXPECT_EQ(put.status, c.status);
    auto base = run(R::kPutBaseline, baseline(c.depth));
    EXPECT_EQ(base.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(put.body["code"], "invalid_pending_sync_record");
      EXPECT_EQ(base.body["code"], "invalid_sync_baseline");
      EXPECT_FALSE(std::filesystem::exists(profile_dir() / "notes.json"));
    }
    // The reply wraps the stored record in one more object, so a record at the full 1,000 levels
    // must still be served; after a refused PUT the bucket must still answer as well.
    EXPECT_EQ(run(R::kGetPending).status, 200u);
  }
}

// Follows one bucket through create, replace and clear. At each step the revision just superseded
// must stop working, and the record it named must turn up as the recovery copy.
TEST_F(PendingSyncTest, RevisionDiscipline) {
  auto created = put_pending(pending_record(0), nullptr);
  ASSERT_EQ(created.status, 200u) << created.raw;
  const std::string r1 = created.body["revision"];
  EXPECT_EQ(r1.size(), 24u);
  // A null expectation is met only while there is no record; now that r1 exists, the same PUT
  // conflicts.
  EXPECT_EQ(put_pending(pending_record(0), nullptr).body["code"], "pending_sync_revision_conflict");

  nlohmann::json second = pending_record(0);
  // A revision supplied in the body must have no effect: the reply's revision, r2, is what the
  // stored record is later found to carry.
  second["revision"] = "page-chosen";
  second["envelope"] = {{"v", 2}};
  auto replaced = put_pending(second, r1);
  ASSERT_EQ(replaced.status, 200u);
  const std::string r2 = replaced.body["revision"];
  EXPECT_NE(r2, r1);
  EXPECT_EQ(put_pending(second, r1).status, 409u);  // the stale revision

  auto got = run(R::kGetPending);
  EXPECT_EQ(got.body["pending"]["revision"], r2);
  EXPECT_EQ(got.body["pending"]["envelope"]["v"], 2);
  EXPECT_FALSE(got.body["pending"].contains("expected_revision"));
  // Replacing r1 by r2 moved the record of r1 to the recovery copy; the clear further down moves
  // r2 there in the same way.
  EXPECT_EQ(got.body["recovery"]["revision"], r1);
  EXPECT_FALSE(run(R::kGetPending, {}, "usr_a", "notes", true).body.contains("recovery"));
  // The stored file is the compact, ordered form.
  EXPECT_EQ(*read_file(profile_dir() / "notes.json"), got.body["pending"].dump());

  // A clear has to name the current revision. Otherwise a page that had synced r1 could drop the
  // newer edit stored as r2.
  EXPECT_EQ(run(R::kDeletePending, nlohmann::json{{"revision", r1}}.dump()).status, 409u);
  // Bytes after the value (from a NUL on, which the generic parser ignores) clear nothing.
  auto trailing = run(R::kDeletePending, nlohmann::json{{"revision", r2}}.dump() + std::string(1, '\0') + "x");
  EXPECT_EQ(trailing.status, 400u);
  EXPECT_EQ(trailing.body["code"], "invalid_pending_sync_clear");
  auto cleared = run(R::kDeletePending, nlohmann::json{{"revision", r2}}.dump());
  EXPECT_EQ(cleared.body, nlohmann::json({{"s", "ok"}, {"cleared_revision", r2}}));
  got = run(R::kGetPending);
  EXPECT_TRUE(got.body["pending"].is_null());
  EXPECT_EQ(got.body["recovery"]["revision"], r2);
  // Clearing is not repeatable: with the record gone no revision matches, so the second clear is a
  // conflict and not a quiet success.
  EXPECT_EQ(run(R::kDeletePending, nlohmann::json{{"revision", r2}}.dump()).status, 409u);

  // A damaged recovery copy is reported, a damaged record refuses the bucket.
  std::ofstream(profile_dir() / "notes.previous.json") << "{";
  got = run(R::kGetPending);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body["recovery_error"], "pending_sync_recovery_read_failed");
  EXPECT_TRUE(got.body["recovery"].is_null());
  // This text is valid JSON but lacks the other members of a record, so it is the record check
  // that fails here and not the parser.
  ASSERT_TRUE(write_account_state_file(profile_dir() / "notes.json", R"({"schema_version":1})"));
  for (R route : {R::kGetPending, R::kPutPending, R::kDeletePending}) {
    // The PUT and the clear are well formed, so they get as far as reading the stored record. The
    // code must be the failed read and not a revision conflict: an unreadable record may not be
    // overwritten or cleared.
    auto out = route == R::kGetPending ? run(route)
               : route == R::kPutPending ? put_pending(pending_record(0), nullptr)
                                         : run(route, R"({"revision":"x"})");
    EXPECT_EQ(out.body["code"], "pending_sync_read_failed");
  }
}

// Records are stored in the form the parsed record's writer gives (members in
// byte order at every level, the last of a repeated member, numbers and
// escapes rewritten, expected_revision left out, the new revision set), though
// the body is written from its bytes.
TEST_F(PendingSyncTest, StoredFormOfBodiesInAnyShape) {
  const std::string pending_bodies[] = {
      R"({"schema_version":1,"profile_id":"usr_a","bucket":"notes","envelope":{"z":[1.50,-0,1E2],"a":"\u00e9\n"},)"
      R"("base_version":0,"baseline":null,"expected_revision":null})",
      R"( { "revision" : "page" , "expected_revision" : "REV" , "envelope" : { "b" : 1 , "b" : { "y" : 2 , "x" : 1 } },)"
      R"( "bucket":"notes","profile_id":"usr_a","schema_version":1,"base_version":0,"baseline":null } )",
  };
  for (std::string body : pending_bodies) {
    if (const auto at = body.find("\"REV\""); at != std::string::npos) {
      const auto first = put_pending(pending_record(0), nullptr);  // the record REV stands for
      ASSERT_EQ(first.status, 200u) << first.raw;
      // Replaces the five characters of the marker, quotes included, by the real revision as a
      // JSON string, since the service draws it and it cannot be written into the literal.
      body.replace(at, 5, nlohmann::json(first.body["revision"]).dump());
    }
    auto out = run(R::kPutPending, body);
    ASSERT_EQ(out.status, 200u) << out.raw;
    // The library's parser keeps the last of repeated members and its objects write their keys in
    // order, so dumping the parsed body gives the expected bytes independently of the service's
    // own writer.
    nlohmann::json want = nlohmann::json::parse(body);
    want.erase("expected_revision");
    want["revision"] = out.body["revision"];
    EXPECT_EQ(*read_file(profile_dir() / "notes.json"), want.dump()) << body;
    // Leaves the bucket empty for the next body, whose preparatory PUT expects no record.
    ASSERT_EQ(run(R::kDeletePending, nlohmann::json{{"revision", out.body["revision"]}}.dump()).status, 200u);
  }
  // No revision is drawn for a baseline, so parsing and dumping the body alone must give the
  // stored text. The version appears twice to check that a repeated top-level member is written
  // once.
  const std::string baseline = R"({"version":3,"envelope":{"k":{"b":true,"a":null}},"bucket":"notes",)"
                               R"("profile_id":"usr_a","schema_version":1,"version":3})";
  ASSERT_EQ(run(R::kPutBaseline, baseline).status, 200u);
  EXPECT_EQ(*read_file(baseline_file_path(data(), "usr_a", "notes")), nlohmann::json::parse(baseline).dump());
}

// An envelope whose objects nest `levels` deep, each with its members in
// reverse order around the next one, the innermost holding `leaf`: putting the
// members in order in place would move many times its size.
std::string reversed_envelope(std::string_view leaf, int levels) {
  std::string text(leaf);
  for (int i = 0; i < levels; ++i) {
    // The keys run z, m, a, the reverse of byte order, so the large inner part comes first in the
    // text and last in the result. Keys and strings carry blanks, quotes and backslashes that must
    // survive, while "k" is repeated and must not.
    text = R"({"z y":)" + text + R"(,"m\"1 ":[1.50,-0,1E2,{},[],"\\"," q\\ "],"a":{"k":2,"k":1}})";
  }
  return text;
}

// The repeated piece is 14 bytes of JSON text, so the string is about 560,000 bytes long. The mark
// stands at its end: leaves marked a and b are alike up to there, and a comparison that stopped
// early would call them equal. n is pasted in as raw text, so it can be a number in any spelling
// or even bring another member.
std::string large_leaf(char mark, std::string_view n) {
  std::string s;
  for (int i = 0; i < 40'000; ++i) s += "x 1 \\\" \\u00e9 ";
  s += mark;
  return R"({"s":")" + s + R"(","n":)" + std::string(n) + "}";
}

// Records too disordered for the one-pass writer are stored in the same form,
// and an equal version is still compared as values (members in any order, 1
// equal to 1.0), written or refused as before.
TEST_F(PendingSyncTest, LargeDisorderedRecordsAreStoredAndComparedAsValues) {
  const std::string envelope = reversed_envelope(large_leaf('a', "7"), 12);
  const std::string pending = R"({"schema_version":1,"profile_id":"usr_a","bucket":"notes","envelope":)" + envelope +
                              R"(,"base_version":0,"baseline":null,"expected_revision":null,"revision":"page"})";
  std::string scratch;
  // Guards the premise of the test: if the one-pass writer ever copes with this text, the slower
  // path would go untested without anyone noticing.
  ASSERT_FALSE(compact_json_text(pending, scratch));  // the case: the one-pass writer gives up
  auto put = run(R::kPutPending, pending);
  ASSERT_EQ(put.status, 200u) << put.raw;
  nlohmann::json want = nlohmann::json::parse(pending);
  want.erase("expected_revision");
  want["revision"] = put.body["revision"];
  EXPECT_EQ(*read_file(profile_dir() / "notes.json"), want.dump());

  const auto baseline_of = [](const std::string& env) {
    return R"({"version":3,"envelope":)" + env + R"(,"bucket":"notes","profile_id":"usr_a","schema_version":1})";
  };
  const std::string baseline = baseline_of(envelope);
  ASSERT_FALSE(compact_json_text(baseline, scratch));
  ASSERT_EQ(run(R::kPutBaseline, baseline).status, 200u);
  const auto file = baseline_file_path(data(), "usr_a", "notes");
  const std::string stored = nlohmann::json::parse(baseline).dump();
  EXPECT_EQ(*read_file(file), stored);
  // The inode is noted so that the end of the test can tell whether any of the PUTs below replaced
  // the file, even by identical bytes.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // All bodies carry version 3, so the outcome rests on the envelope. The first four are equal as
  // values, 7 being the same number as 7.0 and 70e-1. The other six differ in one respect each:
  // the mark, the fraction, a string for a number, the sign, an added null member, and 11 levels
  // for 12.
  const struct {
    std::string body;
    unsigned status;
  } cases[] = {
      {baseline, 200},
      {stored, 200},
      {baseline_of(reversed_envelope(large_leaf('a', "7.0"), 12)), 200},
      {baseline_of(reversed_envelope(large_leaf('a', "70e-1"), 12)), 200},
      {baseline_of(reversed_envelope(large_leaf('b', "7"), 12)), 409},
      {baseline_of(reversed_envelope(large_leaf('a', "7.5"), 12)), 409},
      {baseline_of(reversed_envelope(large_leaf('a', "\"7\""), 12)), 409},
      {baseline_of(reversed_envelope(large_leaf('a', "-7"), 12)), 409},
      {baseline_of(reversed_envelope(large_leaf('a', "7,\"o\":null"), 12)), 409},
      {baseline_of(reversed_envelope(large_leaf('a', "7"), 11)), 409},
  };
  for (const auto& c : cases) {
    auto out = run(R::kPutBaseline, c.body);
    // On failure only the last 200 bytes are printed, since the bodies run to more than half a
    // megabyte.
    EXPECT_EQ(out.status, c.status) << c.body.substr(c.body.size() - 200);
    if (c.status == 200) EXPECT_EQ(out.body, nlohmann::json({{"s", "ok"}, {"version", 3}}));
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(*read_file(file), stored);
}

// After a write the service knows the stored record's members without probing
// the file again; a file changed behind its back is probed as before: an edit
// in place of the same size (even with the modification time put back), a
// record renamed in, a damaged file.
TEST_F(PendingSyncTest, FilesChangedBehindTheServiceAreReadAgain) {
  const auto file = profile_dir() / "notes.json";
  auto first = put_pending(pending_record(0), nullptr);
  ASSERT_EQ(first.status, 200u) << first.raw;
  std::string r = first.body["revision"];
  // Each PUT answers to the revision it set, and only to it.
  for (int step = 0; step < 4; ++step) {
    // Sending the same record twice with the same revision must succeed once and conflict once,
    // which shows that the service's knowledge of the file moved on with its own write.
    nlohmann::json record = pending_record(0);
    record["envelope"] = {{"v", step}};
    auto next = put_pending(record, r);
    ASSERT_EQ(next.status, 200u) << next.raw;
    EXPECT_EQ(put_pending(record, r).body["code"], "pending_sync_revision_conflict") << step;
    r = next.body["revision"];
    EXPECT_EQ(run(R::kGetPending).body["pending"]["revision"], r) << step;
  }

  const std::string stored = *read_file(file);
  struct stat written {};
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  // Another revision of the same length, written in place; then the same with
  // the modification time put back.
  const std::string other_revision(24, 'Z');
  // The replacement has the length of the drawn revision, so the file size gives no hint of the
  // edit.
  std::string edited = stored;
  edited.replace(edited.find(r), r.size(), other_revision);
  for (bool restore_time : {false, true}) {
    {
      // Opening for both input and output keeps the file and its contents; output alone would
      // truncate it. The inode therefore stays the same.
      std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.write(edited.data(), static_cast<std::streamsize>(edited.size()));
    }
    if (restore_time) {
      // Access and modification times can be put back in this way, but the call itself moves the
      // file's change time, which cannot be set.
      const timespec times[2] = {written.st_atim, written.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    struct stat now {};
    // Confirms the setup: with inode and size unchanged, neither can be what reveals the edit.
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, written.st_ino);
    ASSERT_EQ(now.st_size, written.st_size);
    EXPECT_EQ(run(R::kGetPending).body["pending"]["revision"], other_revision) << restore_time;
    EXPECT_EQ(put_pending(pending_record(0), r).body["code"], "pending_sync_revision_conflict") << restore_time;
  }
  // The revision found on disk is now the current one, so naming it succeeds even though the
  // service never drew it.
  auto taken = put_pending(pending_record(0), other_revision);
  ASSERT_EQ(taken.status, 200u) << taken.raw;
  r = taken.body["revision"];

  // A record renamed in by another writer, then damaged in place (same size).
  nlohmann::json replaced = nlohmann::json::parse(*read_file(file));
  replaced["revision"] = other_revision;
  ASSERT_TRUE(write_account_state_file(file, replaced.dump()));
  EXPECT_EQ(put_pending(pending_record(0), r).body["code"], "pending_sync_revision_conflict");
  EXPECT_EQ(run(R::kGetPending).body["pending"]["revision"], other_revision);
  taken = put_pending(pending_record(0), other_revision);
  ASSERT_EQ(taken.status, 200u) << taken.raw;
  r = taken.body["revision"];
  std::string damaged = *read_file(file);
  // Both texts are 18 characters, so the record becomes invalid without changing size.
  damaged.replace(damaged.find(R"("schema_version":1)"), 18, R"("schema_version":2)");
  {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }
  EXPECT_EQ(run(R::kGetPending).body["code"], "pending_sync_read_failed");
  // r is the revision the service itself set last, so a service that trusted its memory over the
  // file would accept this PUT and the clear after it.
  EXPECT_EQ(put_pending(pending_record(0), r).body["code"], "pending_sync_read_failed");
  EXPECT_EQ(run(R::kDeletePending, nlohmann::json{{"revision", r}}.dump()).body["code"], "pending_sync_read_failed");

  // The baseline likewise: a higher version put in place behind the service
  // refuses a PUT the written one would have let through.
  ASSERT_EQ(run(R::kPutBaseline, baseline_record(7).dump()).status, 200u);
  const auto baseline = baseline_file_path(data(), "usr_a", "notes");
  std::string higher = *read_file(baseline);
  // The leading quote in the search keeps it from matching inside "schema_version". Version 8
  // would be an advance on the 7 that was written, but is a step back from the 9 now on disk.
  higher.replace(higher.find(R"("version":7)"), 11, R"("version":9)");
  {
    std::ofstream out(baseline, std::ios::binary | std::ios::in | std::ios::out);
    out.write(higher.data(), static_cast<std::streamsize>(higher.size()));
  }
  EXPECT_EQ(run(R::kPutBaseline, baseline_record(8).dump()).body["code"], "sync_baseline_version_conflict");
  EXPECT_EQ(run(R::kGetBaseline).body["baseline"]["version"], 9);
  EXPECT_EQ(run(R::kPutBaseline, baseline_record(10).dump()).body["version"], 10);
  EXPECT_EQ(run(R::kPutBaseline, baseline_record(9).dump()).body["code"], "sync_baseline_version_conflict");
}

// A byte-order mark is not part of a JSON text: a body that starts with one is
// refused as a bad body, and a stored record that starts with one (written
// outside the service) is a failed read, never a reply that is not JSON.
TEST_F(PendingSyncTest, AByteOrderMarkIsRefusedInBodiesAndStoredRecords) {
  const std::string bom = "\xEF\xBB\xBF";
  nlohmann::json first = pending_record(0);
  // The body is assembled here and not through put_pending because the mark has to come before the
  // whole serialized text.
  first["expected_revision"] = nullptr;
  EXPECT_EQ(run(R::kPutPending, bom + first.dump()).body["code"], "invalid_pending_sync_record");
  EXPECT_EQ(run(R::kPutBaseline, bom + baseline_record(7).dump()).body["code"], "invalid_sync_baseline");
  EXPECT_FALSE(std::filesystem::exists(profile_dir() / "notes.json"));
  EXPECT_FALSE(std::filesystem::exists(baseline_file_path(data(), "usr_a", "notes")));

  auto put = put_pending(pending_record(0), nullptr);
  ASSERT_EQ(put.status, 200u) << put.raw;
  const std::string revision = put.body["revision"];
  // The revision is the right one, so the mark is the only reason for the refusal.
  EXPECT_EQ(run(R::kDeletePending, bom + nlohmann::json{{"revision", revision}}.dump()).body["code"],
            "invalid_pending_sync_clear");
  ASSERT_EQ(run(R::kPutBaseline, baseline_record(7).dump()).status, 200u);

  const std::filesystem::path files[] = {profile_dir() / "notes.json", baseline_file_path(data(), "usr_a", "notes")};
  // Putting the mark before otherwise valid records leaves it as the one thing wrong with them.
  for (const auto& file : files) ASSERT_TRUE(write_account_state_file(file, bom + *read_file(file)));
  auto pending = run(R::kGetPending);
  EXPECT_EQ(pending.status, 500u) << pending.raw;
  EXPECT_EQ(pending.body["code"], "pending_sync_read_failed");
  auto baseline = run(R::kGetBaseline);
  EXPECT_EQ(baseline.status, 500u) << baseline.raw;
  EXPECT_EQ(baseline.body["code"], "sync_baseline_read_failed");
}

// Walks a baseline from absent through 7 and 8 to deleted: a lower version conflicts, an equal one
// passes only with equal content, a higher one is written.
TEST_F(PendingSyncTest, BaselinesOnlyGrow) {
  EXPECT_EQ(run(R::kGetBaseline).raw, R"({"baseline":null,"s":"ok"})");
  ASSERT_EQ(run(R::kPutBaseline, baseline_record(7).dump()).body["version"], 7);
  const auto file = baseline_file_path(data(), "usr_a", "notes");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(run(R::kPutBaseline, baseline_record(5).dump()).body["code"], "sync_baseline_version_conflict");
  // The same version with equal content, written another way: no write.
  auto same = run(R::kPutBaseline, R"({"envelope":{"e":1.0},"version":7,"bucket":"notes","profile_id":"usr_a",)"
                                   R"("schema_version":1})");
  // 1.0 equals 1 and member order does not matter, so this counts as a repeat and gets the
  // ordinary success reply; the unchanged inode below shows that the file was left alone.
  EXPECT_EQ(same.body, nlohmann::json({{"s", "ok"}, {"version", 7}}));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(run(R::kPutBaseline, baseline_record(7, {{"e", 2}}).dump()).status, 409u);
  EXPECT_EQ(run(R::kPutBaseline, baseline_record(8).dump()).body["version"], 8);
  EXPECT_EQ(run(R::kGetBaseline).body["baseline"]["version"], 8);
  EXPECT_EQ(run(R::kDeleteBaseline).raw, R"({"s":"ok"})");
  // Unlike a clear of the pending record, deleting a baseline that is already gone succeeds.
  EXPECT_EQ(run(R::kDeleteBaseline).raw, R"({"s":"ok"})");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Spoils one permission, owner or file kind at a time and expects a refusal that names the stage
// reached: the lock, the profile folder or the record itself.
TEST_F(PendingSyncTest, TrustTable) {
  ASSERT_EQ(put_pending(pending_record(0), nullptr).status, 200u);
  const auto root = data() / "account-state-v3";
  const auto pending = profile_dir() / "notes.json";
  // spoil and mend must undo each other exactly, since the cases share one set of files and each
  // starts from what the previous one left.
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    R route;
    const char* code;
  } cases[] = {
      {"0755 account-state-v3", [&] { std::filesystem::permissions(root, std::filesystem::perms(0755)); },
       [&] { std::filesystem::permissions(root, std::filesystem::perms(0700)); }, R::kGetPending,
       "pending_sync_lock_failed"},
      {"0644 lock file", [&] { ::chmod((root / "locks/sync.lock").c_str(), 0644); },
       [&] { ::chmod((root / "locks/sync.lock").c_str(), 0600); }, R::kGetBaseline, "sync_baseline_lock_failed"},
      {"0750 profile folder", [&] { ::chmod(profile_dir().c_str(), 0750); }, [&] { ::chmod(profile_dir().c_str(), 0700); },
       R::kGetPending, "pending_sync_directory_failed"},
      {"0644 pending file", [&] { ::chmod(pending.c_str(), 0644); }, [&] { ::chmod(pending.c_str(), 0600); },
       R::kGetPending, "pending_sync_read_failed"},
      {"symlinked pending file",
       [&] {
         // The link leads to the untouched record, still with its own mode, so the refusal can
         // only come from the path being a link.
         std::filesystem::rename(pending, data() / "moved.json");
         std::filesystem::create_symlink(data() / "moved.json", pending);
       },
       [&] {
         std::filesystem::remove(pending);
         std::filesystem::rename(data() / "moved.json", pending);
       },
       R::kGetPending, "pending_sync_read_failed"},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_EQ(run(c.route).body["code"], c.code) << c.name;
    c.mend();
    // Once mended, the same request must work again: a refusal may not outlast its cause.
    EXPECT_EQ(run(c.route).status, 200u) << c.name;
  }
  // A symbolic link as the data folder, and a folder of another user.
  const auto link = data() / "linked";
  std::filesystem::create_directory_symlink(data(), link);
  EXPECT_EQ(open_durable_state_lock(link, "sync").error().code, "durable_state_untrusted_directory");
  EXPECT_EQ(open_durable_state_lock(data(), "other").error().code, "durable_state_invalid_lock_kind");
  // Only root may give a folder to another user, so the owner check runs only there. The folder is
  // handed back afterwards.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    EXPECT_EQ(open_durable_state_lock(data(), "sync").error().code, "durable_state_wrong_owner");
    ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
  }
}

// A pipe or a folder under an outbox name is refused at once: the read never
// waits for a writer while it holds the outbox and sync.lock, so the other
// buckets go on being served.
TEST_F(PendingSyncTest, APipeOrFolderUnderAnOutboxNameIsRefusedAtOnce) {
  ASSERT_EQ(run(R::kGetPending).status, 200u);  // makes the outbox folders
  const auto [pending, previous] = pending_file_paths(data(), "usr_a", "notes");
  const auto baseline = baseline_file_path(data(), "usr_a", "notes");
  nlohmann::json first_put = pending_record(0);
  first_put["expected_revision"] = nullptr;
  struct Case {
    const char* name;
    std::filesystem::path file;
    bool pipe;
    R route;
    std::string body;
    // A null code marks the recovery copy: when that cannot be read the request still succeeds and
    // reports it in recovery_error, while a bad pending record or baseline fails with 500.
    const char* code;
  } cases[] = {
      {"pipe as pending, GET", pending, true, R::kGetPending, {}, "pending_sync_read_failed"},
      {"pipe as pending, PUT", pending, true, R::kPutPending, first_put.dump(), "pending_sync_read_failed"},
      {"pipe as recovery copy", previous, true, R::kGetPending, {}, nullptr},
      {"pipe as baseline, GET", baseline, true, R::kGetBaseline, {}, "sync_baseline_read_failed"},
      {"pipe as baseline, PUT", baseline, true, R::kPutBaseline, baseline_record(3).dump(), "sync_baseline_read_failed"},
      {"folder as pending", pending, false, R::kGetPending, {}, "pending_sync_read_failed"},
  };
  for (const auto& c : cases) {
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0) << c.name;
      // Registered before the request runs, so that run() can free it should the read block after
      // all.
      pipes_.push_back(c.file);
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(c.file)) << c.name;
    }
    const auto out = run(c.route, c.body);
    if (c.code) {
      EXPECT_EQ(out.status, 500u) << c.name;
      EXPECT_EQ(out.body["code"], c.code) << c.name;
    } else {
      EXPECT_EQ(out.status, 200u) << c.name;
      EXPECT_EQ(out.body["recovery_error"], "pending_sync_recovery_read_failed") << c.name;
    }
    // A different bucket goes through the same outbox lock and sync.lock, so this would not be
    // answered if the refused request had kept either.
    EXPECT_EQ(run(R::kGetBaseline, {}, "usr_a", "watchlist").status, 200u) << c.name;
    if (c.pipe && !released_) {
      // Calls the file reader directly to see the precise reason behind the general read failure.
      // It runs on the test's own thread, so it is skipped once a read has been seen to block.
      EXPECT_EQ(read_account_state_file(c.file, "pending_sync", false).error().code, "pending_sync_invalid_file")
          << c.name;
    }
    if (c.pipe) pipes_.pop_back();
    // The cases reuse the same names, so the next pipe or folder can be made only after this one
    // is gone.
    std::filesystem::remove(c.file);
  }
}

// The lock excludes another process: a forked child holds it, the parent
// cannot take it until the child lets go.
TEST(DurableStateLockTest, ExcludesAnotherProcess) {
  test::TempDir dir;
  // One pipe for each direction: the child reports through to_parent that it has the lock, and
  // holds it until a byte arrives through to_child.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = test::fork_bound([&] {
    char c = 0;
    // The lock lives in this local, so it is held across the read below and let go when the
    // function returns.
    auto lock = open_durable_state_lock(dir.path(), "sync");
    c = lock ? 'L' : 'F';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    return 0;
  });
  ASSERT_GE(child, 0);
  char c = 0;
  // Waiting for the report fixes the order: by the time the parent opens the lock file, the child
  // has created it and holds it.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  const auto file = dir.path() / "account-state-v3/locks/sync.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this separately opened descriptor competes
  // with the child's. LOCK_NB turns the wait into an error that can be checked.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child to end, and not just for the byte to be sent, makes certain that its
  // lock is gone before the next attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // The parent's own descriptor had to be closed first: a lock held through it would conflict with
  // this one even inside the same process.
  auto lock = open_durable_state_lock(dir.path(), "sync");
  EXPECT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mode matters beyond tidiness: a lock file that others can read, such as 0644, is refused
  // by later requests.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int p : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(p);
}

}  // namespace
}  // namespace orv::cloud_sync
