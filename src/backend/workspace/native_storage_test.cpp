/*
 * Drives the native-storage routes over HTTP against a temporary data folder, and checks both the
 * replies and the files left behind. Requests go through the fixture's server, while snapshots and
 * damaged records are planted straight on disk, and sign_in changes which owner the session stands
 * for. The tests cover the transition steps, backups, adoptions, references, owner admission and
 * the lock. They also cover the gate that ordinary /user writes pass through, once by calling it
 * directly. Steps within a test build on each other, since a prepared or committed record decides
 * what the next request may do.
 */
#include "backend/workspace/native_storage.hpp"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <string>

#include "backend/core/background_logging.hpp"
#include "backend/workspace/profile_transitions.hpp"
#include "backend/workspace/workspace_test_fixture.hpp"
#include "support/jsonl_file.hpp"
#include "support/run_task.hpp"

namespace orv::workspace {
namespace {

using testing::WorkspaceRoutesTest;
using Json = nlohmann::json;

// Adds short request helpers and file planting to the workspace fixture, which supplies the
// server, the data and log folders and the session.
class NativeStorageTest : public WorkspaceRoutesTest {
 protected:
  static constexpr const char* kBase = "/api/local/native-storage";
  test::HttpReply post(const std::string& path, const Json& body, test::HeaderList headers = {}) {
    return call("POST", std::string(kBase) + path, body.dump(), std::move(headers));
  }
  test::HttpReply get(const std::string& path) { return call("GET", std::string(kBase) + path); }
  // The failure text of a refusal, whose status must fit it: the request's
  // own faults are 4xx, the store's 500.
  static std::string failure(const test::HttpReply& r) {
    // A success gives a text that no expected failure equals, so the comparison at the caller
    // fails and prints the status and body.
    if (r.status < 400) return "status " + std::to_string(r.status) + ": " + r.body;
    Json b = json_of(r);
    EXPECT_EQ(b["code"], "native_storage_commit_failed");
    const std::string text = b.value("message", "");
    // Texts missing from this table must come with status 500: "invalid_profile_id" needs 400,
    // while "storage_owner_not_admitted" needs 500. A new refusal answered with a 4xx status has
    // to be entered here. EXPECT is used because ASSERT cannot leave a function that returns a
    // value.
    static const std::map<std::string, int> kClientFaults = {
        {"invalid_profile_id", 400}, {"invalid_transition", 400},         {"invalid_transition_phase", 400},
        {"invalid_storage_projection", 400}, {"transition_missing", 404}};
    const auto known = kClientFaults.find(text);
    EXPECT_EQ(r.status, known == kClientFaults.end() ? 500 : known->second) << text;
    return text;
  }
  std::filesystem::path ns_dir() const { return data_.path() / "user_state" / "native_storage"; }
  // `owner` names the file and `profile_id` is what it says inside, so a test can make the two
  // disagree. `extra` is raw JSON text that begins with its own comma: passing `,"v":2` gives
  // {"profile_id":"anonymous","v":2}.
  void put_snapshot(const std::string& owner, const std::string& profile_id, const std::string& extra = "") {
    put_file(data_.path() / "user_state" / "account_profiles" / (owner + ".json"),
             R"({"profile_id":")" + profile_id + "\"" + extra + "}");
  }
  // `more` carries optional members such as `resume_token` or `adopt_anonymous`; the four set here
  // replace members of the same name.
  test::HttpReply prepare(const std::string& token, const std::string& owner, const std::string& after,
                          Json more = Json::object()) {
    more["phase"] = "prepared";
    more["token"] = token;
    more["owner"] = owner;
    more["after"] = after;
    return post("/transition", more);
  }
  // The projection defaults to an empty object because a commit without that member is refused.
  test::HttpReply commit(const std::string& token, const std::string& owner, Json projection = Json::object()) {
    return post("/transition", {{"phase", "committed"}, {"token", token}, {"owner", owner}, {"projection", projection}});
  }
  Json stored_transition() { return json_of(get("/transition"))["transition"]; }
};

// Walks one data folder through the transition states in order. In the notes below, S is the token
// of the stored record, T the token of the request and R its `resume_token`. Each block relies on
// the record left by the one before it, so blocks cannot be moved or dropped on their own.
TEST_F(NativeStorageTest, TransitionStateTable) {
  put_snapshot("anonymous", "anonymous");
  // none: recover, prepare with R, commit.
  EXPECT_EQ(json_of(post("/transition", {{"phase", "recover"}, {"token", "lv_aaaaaa"}})), Json({{"transition", nullptr}}));
  // There is no stored record whose token could match the resume token, so the request counts as
  // outdated; a commit meets the same answer.
  EXPECT_EQ(failure(prepare("lv_aaaaaa", "anonymous", "anonymous", {{"resume_token", "lv_zzzzzz"}})),
            "profile_transition_superseded");
  EXPECT_EQ(failure(commit("lv_aaaaaa", "anonymous")), "profile_transition_superseded");
  EXPECT_FALSE(std::filesystem::exists(ns_dir() / "transition.json"));

  // none: prepare makes the backup from the owner's snapshot.
  auto r = prepare("lv_aaaaaa", "anonymous", "anonymous");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["ok"], true);
  EXPECT_EQ(r.header("cache-control") ? *r.header("cache-control") : "", "no-store");
  // These bytes are the reference for the later checks: the backup must stay the first one taken
  // although the snapshot changes.
  const std::string backup_a = file_bytes(ns_dir() / "before-lv_aaaaaa.json");
  EXPECT_EQ(backup_a, R"({"profile_id":"anonymous"})");
  // prepared(S), S = T: rewritten, backup unchanged.
  put_snapshot("anonymous", "anonymous", R"(,"v":2)");
  ASSERT_EQ(prepare("lv_aaaaaa", "anonymous", "anonymous").status, 200);
  EXPECT_EQ(file_bytes(ns_dir() / "before-lv_aaaaaa.json"), backup_a);
  // prepared(S), S != T: in progress.
  EXPECT_EQ(failure(prepare("lv_bbbbbb", "anonymous", "anonymous")), "profile_transition_in_progress");
  // any(S), S != R: superseded.
  EXPECT_EQ(failure(prepare("lv_bbbbbb", "anonymous", "anonymous", {{"resume_token", "lv_cccccc"}})),
            "profile_transition_superseded");
  // prepared(S): recover with a new token resumes with the stored pair.
  r = post("/transition", {{"phase", "recover"}, {"token", "lv_bbbbbb"}, {"owner", "usr_ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json t = stored_transition();
  EXPECT_EQ(t["phase"], "prepared");
  EXPECT_EQ(t["token"], "lv_bbbbbb");
  EXPECT_EQ(t["resume_token"], "lv_aaaaaa");
  EXPECT_EQ(t["owner"], "anonymous");
  // The backup goes over to the new token's name with its bytes unchanged, and the old name is
  // gone.
  EXPECT_EQ(file_bytes(ns_dir() / "before-lv_bbbbbb.json"), backup_a);
  EXPECT_FALSE(std::filesystem::exists(ns_dir() / "before-lv_aaaaaa.json"));
  // any(S), S = T: commit; the backup stays; commit twice succeeds.
  EXPECT_EQ(failure(commit("lv_cccccc", "anonymous")), "profile_transition_superseded");
  ASSERT_EQ(commit("lv_bbbbbb", "anonymous").status, 200);
  // A key of 1024 bytes with a null value is still a valid projection. The refusals below are one
  // byte more, a number as value, and no projection at all.
  ASSERT_EQ(commit("lv_bbbbbb", "anonymous", {{std::string(1024, 'k'), nullptr}}).status, 200);
  EXPECT_TRUE(std::filesystem::exists(ns_dir() / "before-lv_bbbbbb.json"));
  EXPECT_EQ(failure(commit("lv_bbbbbb", "anonymous", {{std::string(1025, 'k'), "v"}})), "invalid_storage_projection");
  EXPECT_EQ(failure(commit("lv_bbbbbb", "anonymous", {{"k", 1}})), "invalid_storage_projection");
  EXPECT_EQ(failure(post("/transition", {{"phase", "committed"}, {"token", "lv_bbbbbb"}, {"owner", "anonymous"}})),
            "invalid_storage_projection");
  // committed(S): recover answers the record; prepare with a new token removes before-S.
  r = post("/transition", {{"phase", "recover"}, {"token", "lv_dddddd"}});
  EXPECT_EQ(json_of(r)["transition"]["phase"], "committed");
  // A committed record no longer stands in the way of a new token. The backup is now taken afresh
  // from the current snapshot, which is why it shows `v` as 2, a member the first backup did not
  // have.
  ASSERT_EQ(prepare("lv_dddddd", "anonymous", "anonymous").status, 200);
  EXPECT_FALSE(std::filesystem::exists(ns_dir() / "before-lv_bbbbbb.json"));
  EXPECT_TRUE(std::filesystem::exists(ns_dir() / "before-lv_dddddd.json"));
  ASSERT_EQ(get("/transition/before").status, 200);
  EXPECT_EQ(json_of(get("/transition/before"))["snapshot"]["v"], 2);
}

TEST_F(NativeStorageTest, TransitionRefusalsAndBackupReads) {
  // With no transition stored there is no backup to read, and this is the one refusal here
  // answered with 404.
  EXPECT_EQ(failure(get("/transition/before")), "transition_missing");
  // The token rows have three characters after the prefix, capital letters, and 65 characters,
  // each just outside the accepted form. The owner rows have nothing after "usr_", a dot, and no
  // known prefix. Each row is meant to break one rule, so that its text shows which check refused
  // it.
  const struct {
    Json body;
    const char* text;
  } cases[] = {
      {{{"phase", "prepared"}, {"token", "lv_abc"}, {"owner", "anonymous"}, {"after", "anonymous"}}, "invalid_transition"},
      {{{"phase", "prepared"}, {"token", "lv_ABCDEF"}, {"owner", "anonymous"}, {"after", "anonymous"}}, "invalid_transition"},
      {{{"phase", "prepared"}, {"token", "lv_" + std::string(65, 'a')}, {"owner", "anonymous"}, {"after", "anonymous"}},
       "invalid_transition"},
      {Json::array(), "invalid_transition"},
      {{{"phase", "prepared"}, {"token", "lv_aaaaaa"}, {"owner", "usr_"}, {"after", "anonymous"}}, "invalid_profile_id"},
      {{{"phase", "prepared"}, {"token", "lv_aaaaaa"}, {"owner", "usr_a.b"}, {"after", "anonymous"}}, "invalid_profile_id"},
      {{{"phase", "prepared"}, {"token", "lv_aaaaaa"}, {"owner", "anonymous"}, {"after", "x"}}, "invalid_profile_id"},
      {{{"phase", "done"}, {"token", "lv_aaaaaa"}, {"owner", "anonymous"}}, "invalid_transition_phase"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(post("/transition", c.body)), c.text) << c.body.dump();
  // No snapshot: the read's I/O text, nothing written.
  auto r = prepare("lv_" + std::string(64, 'a'), "anonymous", "anonymous");
  EXPECT_NE(failure(r).find("(os error 2)"), std::string::npos) << r.body;
  EXPECT_FALSE(std::filesystem::exists(ns_dir() / "transition.json"));
  // The file is the anonymous owner's, but its content names another profile, and such a snapshot
  // must not become a backup.
  put_snapshot("anonymous", "usr_someone");
  EXPECT_EQ(failure(prepare("lv_aaaaaa", "anonymous", "anonymous")), "profile_transition_owner_mismatch");
  // The framework refuses a body without the JSON content type.
  test::HttpTestClient client(server_.port());
  auto plain = client.request("POST", "/api/local/native-storage/transition",
                              {{"x-ov-local-auth", testing::kWorkspaceToken}, {"content-type", "text/plain"}}, "{}");
  EXPECT_EQ(plain.status, 415);
}

TEST_F(NativeStorageTest, BackupByHardLinkKeepsItsBytesAndCopyPathWorks) {
  put_snapshot("anonymous", "anonymous", R"(,"v":1)");
  ASSERT_EQ(prepare("lv_aaaaaa", "anonymous", "anonymous").status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((ns_dir() / "before-lv_aaaaaa.json").c_str(), &st), 0);
  // Two names for one file show that the backup was linked and not copied.
  EXPECT_EQ(st.st_nlink, 2u);  // linked to the snapshot
  put_snapshot("anonymous", "anonymous", R"(,"v":2)");  // replaced whole, as the snapshot writer does
  // The link keeps the old file alive because the snapshot was replaced by a new file. Writing
  // into the snapshot in place would have changed the backup as well.
  EXPECT_EQ(file_bytes(ns_dir() / "before-lv_aaaaaa.json"), R"({"profile_id":"anonymous","v":1})");
  // The first transition must be committed here, since preparing another token over a prepared one
  // is refused as in progress.
  ASSERT_EQ(commit("lv_aaaaaa", "anonymous").status, 200);

  // With links failing the backup is a byte copy of its own.
  fail_native_storage_links_for_test(true);
  ASSERT_EQ(prepare("lv_bbbbbb", "anonymous", "anonymous").status, 200);
  ASSERT_EQ(::stat((ns_dir() / "before-lv_bbbbbb.json").c_str(), &st), 0);
  // One name means a file of its own, so the byte path was really taken.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(file_bytes(ns_dir() / "before-lv_bbbbbb.json"), R"({"profile_id":"anonymous","v":2})");
}

// Follows one owner from no record through pending to completed, and then looks at damaged
// records. The session must be usr_bob's, as nothing else here would admit that owner.
TEST_F(NativeStorageTest, AdoptionLifecycle) {
  sign_in("usr_bob");
  EXPECT_EQ(json_of(get("/adoptions/usr_bob")), Json({{"adoption", nullptr}}));
  EXPECT_EQ(failure(get("/adoptions/usr_bob/source")), "adoption_source_missing");
  // With no anonymous snapshot yet, linking and reading both fail, and the check below makes sure
  // that no record was written for the failed start.
  auto r = post("/adoptions/usr_bob", {{"phase", "pending"}});
  EXPECT_NE(failure(r).find("(os error 2)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ns_dir() / "adoptions" / "usr_bob.json"));
  // The phase is compared exactly, so other capitals, a number, a body that is no object and a
  // missing member are all refused.
  for (const Json& body : {Json{{"phase", "Pending"}}, Json{{"phase", 1}}, Json::array(), Json::object()}) {
    EXPECT_EQ(failure(post("/adoptions/usr_bob", body)), "invalid_adoption_phase") << body.dump();
  }
  EXPECT_EQ(failure(post("/adoptions/usr_b.b", {{"phase", "pending"}})), "invalid_profile_id");

  put_snapshot("anonymous", "anonymous", R"(,"n":1)");
  fail_native_storage_links_for_test(true);  // the byte copy path
  r = post("/adoptions/usr_bob", {{"phase", "pending"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), Json({{"adoption", {{"owner", "usr_bob"}, {"phase", "pending"}}}}));
  EXPECT_EQ(file_bytes(ns_dir() / "adoptions" / "usr_bob.source.json"), R"({"profile_id":"anonymous","n":1})");
  put_snapshot("anonymous", "anonymous", R"(,"n":2)");
  // The second pending request gets the existing record. The source still shows `n` as 1 although
  // the snapshot now holds 2, so the first copy was kept.
  EXPECT_EQ(json_of(post("/adoptions/usr_bob", {{"phase", "pending"}})), json_of(r));  // no new copy
  EXPECT_EQ(json_of(get("/adoptions/usr_bob/source"))["snapshot"]["n"], 1);

  // Completion has to wait for the owner's own snapshot; the same request passes once that is
  // saved.
  EXPECT_EQ(failure(post("/adoptions/usr_bob", {{"phase", "completed"}})), "adoption_target_not_saved");
  put_snapshot("usr_bob", "usr_bob");
  r = post("/adoptions/usr_bob", {{"phase", "completed"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["adoption"]["phase"], "completed");
  // Asking for pending again answers the completed record and does not reopen the adoption.
  EXPECT_EQ(json_of(post("/adoptions/usr_bob", {{"phase", "pending"}}))["adoption"]["phase"], "completed");

  // A stored record that is no object is refused, not handed to the page as
  // the adoption; a stored null stands for an empty one.
  for (const char* stored : {R"(["wrong","shape"])", "7", R"("text")"}) {
    put_file(ns_dir() / "adoptions" / "usr_bob.json", stored);
    EXPECT_EQ(failure(get("/adoptions/usr_bob")), "adoption_record_invalid") << stored;
    // The refused read must leave the file as it is, byte for byte.
    EXPECT_EQ(file_bytes(ns_dir() / "adoptions" / "usr_bob.json"), stored);
  }
  put_file(ns_dir() / "adoptions" / "usr_bob.json", "null");
  EXPECT_EQ(json_of(get("/adoptions/usr_bob")), Json({{"adoption", nullptr}}));
}

// A transition record that cannot be read (a pipe, a link, not JSON, not an
// object) never blocks the stores: the first step that needs it under the
// native-storage lock keeps it aside and takes it as no record. The plain
// read reports it and leaves it where it is.
TEST_F(NativeStorageTest, AnUnreadableTransitionRecordIsKeptAsideAndBlocksNoWrite) {
  // The target of the planted link lives outside the data folder, so the last check can tell
  // whether handling the link touched the file behind it.
  test::TempDir outside;
  const auto elsewhere = outside.path() / "record.json";
  // This is a well-formed record, so if the link were followed, its content would show up as a
  // real transition and not as damage.
  put_file(elsewhere, R"({"phase":"committed","token":"lv_other1","owner":"usr_eve","projection":{}})");
  const auto record = ns_dir() / "transition.json";
  const struct {
    const char* name;
    std::function<void()> plant;
  } forms[] = {
      {"not JSON", [&] { put_file(record, "{damaged"); }},
      {"not an object", [&] { put_file(record, R"(["prepared"])"); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"link", [&] { std::filesystem::create_symlink(elsewhere, record); }},
  };
  // mkfifo and create_symlink do not create parent folders, so the storage folder must exist
  // before the forms are planted.
  std::filesystem::create_directories(ns_dir() / "adoptions");
  auto kept_names = [&] {
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(ns_dir()))
      if (e.path().filename().string().starts_with("transition.corrupt-")) kept.push_back(e.path());
    return kept;
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    f.plant();
    // The array is valid JSON, and this check leaves it out; the other three forms must make the
    // plain read fail.
    if (std::string(f.name) != "not an object") EXPECT_EQ(get("/transition").status, 500);
    // An ordinary store write is the first step that needs the record, and it has to succeed in
    // spite of the damage.
    auto r = call("POST", "/user/notes", R"({"title":"kept","content":"aside"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // symlink_status looks at the link itself. A plain existence check would follow it and answer
    // for the target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
    auto kept = kept_names();
    // This must be an ASSERT, because the first element is used below.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(json_of(get("/transition"))["transition"], nullptr);
    // The kept file is removed so that the next count starts from zero again.
    std::filesystem::remove(kept[0]);
    // The transition route keeps it aside the same way: a recover finds none.
    f.plant();
    EXPECT_EQ(json_of(post("/transition", {{"phase", "recover"}, {"token", "lv_aaaaaa"}})),
              Json({{"transition", nullptr}}));
    ASSERT_EQ(kept_names().size(), 1u);
    std::filesystem::remove(kept_names()[0]);
  }
  EXPECT_NE(test::read_file_or_empty(elsewhere).find("lv_other1"), std::string::npos);
}

// Checks what the gate in front of the /user stores records and refuses, first during an adoption
// and then for writes bound to a finished transition. Later steps depend on the marks and the
// committed record made by the earlier ones.
TEST_F(NativeStorageTest, GateBookkeepingOfAdoptionsAndRetiredWrites) {
  // anonymous -> usr_bob with adoption (the session is usr_bob's by then), then
  // committed with owner usr_bob.
  put_snapshot("anonymous", "anonymous");
  sign_in("usr_bob");
  // With `adopt_anonymous`, preparing the transition also opens the adoption, so its record exists
  // without a post to the adoptions route.
  ASSERT_EQ(prepare("lv_tok001", "anonymous", "usr_bob", {{"adopt_anonymous", true}}).status, 200);
  ASSERT_TRUE(std::filesystem::exists(ns_dir() / "adoptions" / "usr_bob.json"));
  // A write bound to the prepared transition passes.
  auto r = call("POST", "/user/notes", R"({"title":"a","content":"b"})", {{"x-ov-profile-transition", "lv_tok001"}});
  EXPECT_NE(r.status, 409) << r.body;
  ASSERT_EQ(commit("lv_tok001", "usr_bob").status, 200);

  // Ordinary write on a store key marks it; an adoption write on it is then kept.
  r = call("POST", "/user/notes", R"({"title":"mine","content":"edit"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The marks of edited stores are kept in the adoption record itself, so it is read from disk.
  Json record = Json::parse(file_bytes(ns_dir() / "adoptions" / "usr_bob.json"));
  EXPECT_EQ(record["edited_targets"], Json({{"/user/notes", true}}));
  const std::string notes = file_bytes(state_file("notes.json"));
  // The header declares this a write made for the adoption. The user has already edited the notes,
  // so the reply is a success but the adopted content is dropped, which the unchanged file
  // confirms.
  r = call("POST", "/user/notes", R"({"title":"adopted","content":"x"})", {{"x-ov-native-adoption", "usr_bob"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), Json({{"kept_profile_edit", true}, {"s", "ok"}}));
  EXPECT_EQ(file_bytes(state_file("notes.json")), notes);
  // An adoption write on an unmarked key is applied and marks nothing.
  r = call("POST", "/user/watchlist", R"({"symbols":["sh600000"]})", {{"x-ov-native-adoption", "usr_bob"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The default of false lets the member be absent; what must not appear is true.
  EXPECT_NE(json_of(r).value("kept_profile_edit", false), true) << r.body;
  EXPECT_NE(call("GET", "/user/watchlist").body.find("600000"), std::string::npos);
  EXPECT_EQ(Json::parse(file_bytes(ns_dir() / "adoptions" / "usr_bob.json"))["edited_targets"],
            Json({{"/user/notes", true}}));
  // Another owner's adoption write: kept; one without a record: adoption_missing.
  r = call("POST", "/user/notes", R"({"title":"x"})", {{"x-ov-native-adoption", "usr_carol"}});
  EXPECT_EQ(failure(r), "adoption_missing");

  // The committed record refuses writes bound to it: 409, logged once.
  for (int i = 0; i < 2; ++i) {
    r = call("PUT", "/user/notes/abc", R"({"title":"late"})", {{"x-ov-profile-transition", "lv_tok001"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json_of(r), Json({{"code", "profile_transition_superseded"}}));
  }
  // A value with 0x7F is not usable: the transition check is skipped. (Over
  // HTTP such a header is refused before the gate, so the gate is called here.)
  http::Request odd;
  odd.method = "POST";
  odd.target = "/user/notes";
  odd.headers.add("x-ov-profile-transition", std::string("lv_tok001\x7f"));
  bool served = false;
  // The handler notes that the gate passed the request on. It is a named local because a coroutine
  // lambda reads its captures through the closure object, which must outlive the running task.
  const http::Handler next = [&](http::Request&) -> Task<http::Response> {
    served = true;
    co_return http::Response{};
  };
  const std::string key = "/user/notes";
  const http::Response gated = test::run_task([&] { return profile_transition_gate(state_, key, odd, next); });
  EXPECT_TRUE(served);
  EXPECT_EQ(gated.status, 200u);

  // Read the log after the writer reached a marker submitted behind the notice.
  submit_runtime_log(shared_runtime_log_writer(), logs_.path(), "client_events.log", {{"source", "test-marker"}});
  auto lines = test::jsonl_until(logs_.path() / "client_events.log", "source", "test-marker");
  ASSERT_EQ(lines.size(), 1u);  // the two refusals were logged once
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["source"], "storage.native_profile_write_retired");
  EXPECT_EQ(lines[0]["message"], "retired profile write ignored");
  // The refused request went to /user/notes/abc, but the notice names the store's key and not the
  // full path.
  EXPECT_EQ(lines[0]["fields"], Json({{"target", "/user/notes"}}));
}

// Covers the limits of a reference, the revision comparison and the listing. The accepted writes
// build up the three references that the listing counts.
TEST_F(NativeStorageTest, ReferencesCompareExpectedRevisionExactly) {
  // The accepted reference below names this large value, and an id whose file is missing is
  // refused, so the file has to be there first.
  put_file(data_.path() / "user_state" / "large_values" / "lv_value1.txt", "text");
  // The rows follow the order of the checks: key, presence of `id`, length of `revision`, form of
  // `id`, and then the existence of its file.
  const struct {
    Json body;
    const char* text;
  } refusals[] = {
      {{{"key", ""}, {"id", nullptr}, {"revision", "1"}}, "invalid_storage_key"},
      {{{"key", std::string(1025, 'k')}, {"id", nullptr}, {"revision", "1"}}, "invalid_storage_key"},
      {{{"key", "k"}, {"revision", "1"}}, "invalid_storage_reference"},
      {{{"key", "k"}, {"id", nullptr}, {"revision", std::string(129, 'r')}}, "invalid_storage_reference"},
      {{{"key", "k"}, {"id", "lv_BAD123"}, {"revision", "1"}}, "invalid_storage_id"},
      {{{"key", "k"}, {"id", "lv_absent1"}, {"revision", "1"}}, "storage_body_missing"},
  };
  for (const auto& c : refusals) EXPECT_EQ(failure(post("/refs/anonymous", c.body)), c.text) << c.body.dump();
  // Both the owner and the key are wrong here, and the key's failure wins. With a good key the
  // owner's failure shows instead.
  EXPECT_EQ(failure(post("/refs/bad.owner", {{"key", ""}})), "invalid_storage_key");
  EXPECT_EQ(failure(post("/refs/bad.owner", {{"key", "k"}})), "invalid_profile_id");

  // Both lengths are exactly at their limit, 1024 for the key and 128 for the revision.
  auto ok = post("/refs/anonymous", {{"key", std::string(1024, 'K')}, {"id", "lv_value1"}, {"revision", std::string(128, 'r')}});
  EXPECT_EQ(json_of(ok), Json({{"ok", true}}));
  // Key "k" has no record yet, so an expected null matches and "1" is stored. The same expectation
  // then conflicts, the number 1 conflicts because its kind differs, and the string "1" lets "2"
  // be written.
  EXPECT_EQ(json_of(post("/refs/anonymous", {{"key", "k"}, {"id", nullptr}, {"revision", "1"}, {"expected_revision", nullptr}})),
            Json({{"ok", true}}));
  EXPECT_EQ(json_of(post("/refs/anonymous", {{"key", "k"}, {"id", nullptr}, {"revision", "2"}, {"expected_revision", nullptr}})),
            Json({{"conflict", true}}));
  EXPECT_EQ(json_of(post("/refs/anonymous", {{"key", "k"}, {"id", nullptr}, {"revision", "2"}, {"expected_revision", 1}})),
            Json({{"conflict", true}}));
  EXPECT_EQ(json_of(post("/refs/anonymous", {{"key", "k"}, {"id", nullptr}, {"revision", "2"}, {"expected_revision", "1"}})),
            Json({{"ok", true}}));
  // "K" and "k" have different digests, so this makes a third record and leaves the other one
  // alone.
  EXPECT_EQ(json_of(post("/refs/anonymous", {{"key", "K"}, {"id", nullptr}, {"revision", "1"}})), Json({{"ok", true}}));

  // Listing: bad files by name in errors, temporary files ignored.
  const auto dir = ns_dir() / "references" / "anonymous";
  put_file(dir / "broken.json", "{");
  put_file(dir / "numkey.json", R"({"key":5})");
  put_file(dir / "x.tmp", "{");
  auto listed = json_of(get("/refs/anonymous"));
  // The three are the long key, "k" and "K"; the planted files must not add to them.
  EXPECT_EQ(listed["refs"].size(), 3u);
  EXPECT_EQ(listed["refs"]["k"]["revision"], "2");
  std::vector<std::string> errors = listed["errors"];
  // The order in which a folder lists its files is not fixed, so the names are sorted before
  // comparing.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"broken.json", "numkey.json"}));
  // This owner has no reference folder, and the answer is an empty listing instead of a failure.
  sign_in("usr_nobody");
  EXPECT_EQ(json_of(get("/refs/usr_nobody")), Json({{"errors", Json::array()}, {"refs", Json::object()}}));
}

// Sets up a state in which each way of being admitted has its own owner, and then asks every route
// for each of them.
TEST_F(NativeStorageTest, OwnerAdmission) {
  put_snapshot("anonymous", "anonymous");
  put_snapshot("usr_bob", "usr_bob");
  const auto ref = [](const std::string& key) { return Json{{"key", key}, {"id", nullptr}, {"revision", "1"}}; };
  struct Case {
    const char* owner;
    bool admitted;
  };
  // anonymous -> usr_bob committed, then usr_bob -> usr_carol prepared; the
  // session has moved on to usr_dave.
  sign_in("usr_bob");
  ASSERT_EQ(prepare("lv_tok100", "anonymous", "usr_bob").status, 200);
  ASSERT_EQ(commit("lv_tok100", "usr_bob").status, 200);
  sign_in("usr_carol");
  ASSERT_EQ(prepare("lv_tok101", "usr_bob", "usr_carol").status, 200);
  sign_in("usr_dave");
  // The stored record now has usr_bob as `owner` and usr_carol as `after`, and the session is
  // usr_dave's. Anonymous needs none of these, and usr_eve matches none.
  const Case cases[] = {{"anonymous", true}, {"usr_bob", true}, {"usr_carol", true}, {"usr_dave", true}, {"usr_eve", false}};
  for (const auto& c : cases) {
    auto refs = post(std::string("/refs/") + c.owner, ref("k"));
    auto list = get(std::string("/refs/") + c.owner);
    auto adoption = get(std::string("/adoptions/") + c.owner);
    if (c.admitted) {
      EXPECT_EQ(refs.status, 200) << c.owner << refs.body;
      EXPECT_EQ(list.status, 200) << c.owner;
      EXPECT_EQ(adoption.status, 200) << c.owner;
    } else {
      EXPECT_EQ(failure(refs), "storage_owner_not_admitted") << c.owner;
      EXPECT_EQ(failure(list), "storage_owner_not_admitted");
      EXPECT_EQ(failure(adoption), "storage_owner_not_admitted");
      EXPECT_EQ(failure(post(std::string("/adoptions/") + c.owner, {{"phase", "pending"}})), "storage_owner_not_admitted");
    }
  }
  // Prepare naming a foreign owner is refused; recover after a session change resumes.
  EXPECT_EQ(failure(prepare("lv_tok102", "usr_eve", "usr_dave")), "storage_owner_not_admitted");
  EXPECT_EQ(failure(prepare("lv_tok102", "usr_bob", "usr_eve")), "storage_owner_not_admitted");
  // usr_zed is no part of the stored transition. Recovering still works because it takes the
  // owners from the record and not from the session, and the backup stays usr_bob's.
  sign_in("usr_zed");
  auto r = post("/transition", {{"phase", "recover"}, {"token", "lv_tok103"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored_transition()["resume_token"], "lv_tok101");
  EXPECT_EQ(stored_transition()["after"], "usr_carol");
  EXPECT_EQ(json_of(get("/transition/before"))["snapshot"]["profile_id"], "usr_bob");
}

TEST_F(NativeStorageTest, SignInFlowsAcrossOwners) {
  // Each flow: the session changes, then the page prepares and commits.
  put_snapshot("anonymous", "anonymous");
  put_snapshot("usr_b", "usr_b");
  // One whole change of owner: the session moves first, then the outgoing owner is prepared and
  // the incoming one commits. An empty name for sign_in stands for the signed-out state.
  const auto flow = [&](const std::string& token, const std::string& from, const std::string& to, Json more) {
    sign_in(to == "anonymous" ? "" : to);
    auto p = prepare(token, from, to, std::move(more));
    EXPECT_EQ(p.status, 200) << from << " -> " << to << ": " << p.body;
    auto c = commit(token, to);
    EXPECT_EQ(c.status, 200) << from << " -> " << to << ": " << c.body;
  };
  flow("lv_flow01", "anonymous", "usr_b", {{"adopt_anonymous", true}});
  EXPECT_EQ(json_of(get("/adoptions/usr_b"))["adoption"]["phase"], "pending");
  ASSERT_EQ(post("/adoptions/usr_b", {{"phase", "completed"}}).status, 200);
  flow("lv_flow02", "usr_b", "anonymous", Json::object());
  // Preparing the second flow drops the backup of the first, which was already committed.
  EXPECT_FALSE(std::filesystem::exists(ns_dir() / "before-lv_flow01.json"));
  flow("lv_flow03", "anonymous", "usr_b", Json::object());
  // usr_c has no snapshot at all. That is no obstacle, since the backup is taken from the owner
  // being left, here usr_b.
  flow("lv_flow04", "usr_b", "usr_c", Json::object());
  EXPECT_EQ(stored_transition()["owner"], "usr_c");
  EXPECT_EQ(json_of(get("/transition/before"))["snapshot"]["profile_id"], "usr_b");
  // usr_b is out of reach once the session and the record moved on.
  EXPECT_EQ(failure(get("/refs/usr_b")), "storage_owner_not_admitted");
}

// Takes one request from each group that needs the lock and expects the same text from all of
// them, including the backup read.
TEST_F(NativeStorageTest, PoisonedLockFailsEveryLaterOperation) {
  reset_native_storage_lock_for_test(/*poison=*/true);
  EXPECT_EQ(failure(post("/refs/anonymous", {{"key", "k"}, {"id", nullptr}, {"revision", "1"}})),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(failure(post("/adoptions/anonymous", {{"phase", "pending"}})), "poisoned lock: another task failed inside");
  EXPECT_EQ(failure(prepare("lv_aaaaaa", "anonymous", "anonymous")), "poisoned lock: another task failed inside");
  EXPECT_EQ(failure(get("/transition/before")), "poisoned lock: another task failed inside");
  EXPECT_EQ(json_of(get("/transition")), Json({{"transition", nullptr}}));  // reads without the lock
  std::filesystem::create_directories(ns_dir() / "adoptions");
  // An ordinary store write fails too, which shows that the gate in front of it depends on the
  // same lock.
  EXPECT_EQ(failure(call("POST", "/user/notes", R"({"title":"x"})")), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace orv::workspace

namespace orv::workspace {
namespace {

TEST_F(NativeStorageTest, OwnerPathsNeverLeaveTheirFolder) {
  // One valid reference is stored first, so that the folders exist and the lists taken now have
  // something to be compared with.
  ASSERT_EQ(post("/refs/anonymous", {{"key", "k"}, {"id", nullptr}, {"revision", "1"}}).status, 200);
  const auto before = folder_names(data_.path() / "user_state");
  const auto refs_before = folder_names(ns_dir() / "references");
  // Refused by the owner rule, or already by the HTTP layer (a target whose
  // decoded segments would climb out is a 400 before any route).
  const auto refused = [&](const test::HttpReply& r) {
    if (r.status != 400) return false;
    // A 400 whose body is not JSON comes from the HTTP layer and counts as refused. A JSON body
    // with the storage code must name the owner rule; another reason would mean that the owner had
    // got past it.
    if (!Json::accept(r.body)) return true;
    const Json b = Json::parse(r.body);
    return b.value("code", "") != "native_storage_commit_failed" || b.value("message", "") == "invalid_profile_id";
  };
  // Decoded, these hold "..", a slash or a zero byte; two others have a dot or a prefix in
  // capitals.
  for (const char* owner : {"%2E%2E", "usr_a%2F..", "usr_a%2Fb", "usr_a%00b", "usr_a.b", "USR_abc", "anonymous%2F..%2F.."}) {
    EXPECT_TRUE(refused(post(std::string("/refs/") + owner, {{"key", "k"}, {"id", nullptr}, {"revision", "1"}})))
        << owner;
    EXPECT_TRUE(refused(post(std::string("/adoptions/") + owner, {{"phase", "pending"}}))) << owner;
    EXPECT_TRUE(refused(get(std::string("/refs/") + owner))) << owner;
  }
  // Here the encoded slash does reach the route as part of the owner, "usr_a/b", and it is the
  // owner rule that refuses it.
  EXPECT_EQ(failure(post("/refs/usr_a%2Fb", {{"key", "k"}, {"id", nullptr}, {"revision", "1"}})), "invalid_profile_id");
  // Unchanged names in both folders show that none of the refused requests created anything there.
  EXPECT_EQ(folder_names(data_.path() / "user_state"), before);
  EXPECT_EQ(folder_names(ns_dir() / "references"), refs_before);
}

}  // namespace
}  // namespace orv::workspace
