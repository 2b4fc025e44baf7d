#include "backend/user_data/notes_store.hpp"

#include <unistd.h>

#include "backend/user_data/user_data_test_fixture.hpp"

namespace orv::user_data {
namespace {

using nlohmann::json;
using NotesRoutesTest = testing::StoreRoutesTest;

constexpr const char* kNotesHeader = "x-orvanta-notes-engine";

TEST(NotesStoreTest, SymbolKeysOfNotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"sh600000", "600000"},          {"SZ.000001", "000001"},        {"BJ:830799", "830799"},
      {"600000", "600000"},            {"sh000001", "000001"},         {"600000.SH", "600000.SH"},
      {"index:SH:000001", "index:SH:000001"}, {"crypto:btcusdt", "crypto:BTCUSDT"},
      {" nasdaq:aapl ", "equity:XNAS:AAPL"},  {"HKEX.HSIL8", "future:HKEX:HSI0"},
      {"anything goes", "anything goes"},     {"", ""},
  };
  for (const auto& [in, want] : cases) {
    json n = normalize_note(json{{"symbol", in}}, nullptr, 1);
    EXPECT_EQ(n["symbol"], want) << in;
  }
}

TEST_F(NotesRoutesTest, CreateNormalisesTheNote) {
  auto r = call("POST", "/user/notes",
                R"({"title":"  Hi  ","symbol":"sh600000","tags":["a"," a ","",5,"b"],"extra":{"k":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header(kNotesHeader), "inproc-json-store");
  json note = json_of(r)["note"];
  EXPECT_EQ(note["id"], "note_" + std::to_string(now_ms()) + "_" + std::to_string(::getpid()));
  EXPECT_EQ(note["symbol"], "600000");
  EXPECT_EQ(note["title"], "Hi");
  EXPECT_EQ(note["body"], "");
  EXPECT_EQ(note["tags"], json::array({"a", "b"}));
  EXPECT_EQ(note["created_at"], now_ms());
  EXPECT_EQ(note["updated_at"], now_ms());
  EXPECT_EQ(note["extra"], json({{"k", 1}}));
  json file = json::parse(file_bytes(state_file("notes.json")));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["s"], "ok");
  EXPECT_EQ(file["notes"].size(), 1u);
}

TEST_F(NotesRoutesTest, CreateIdsAndCreationTimes) {
  struct Case {
    std::string body;
    std::string id;  // "" = generated
    int64_t created_at;  // 0 = now
  } cases[] = {
      {R"({"id":"  My-Note_1! "})", "my-note_1", 0},
      {R"({"id":"!!!"})", "", 0},
      {R"({"id":5})", "", 0},
      {R"({"id":"a","created_at":0})", "a", 0},
      {R"({"id":"b","created_at":-5})", "b", 0},
      {R"({"id":"c","created_at":"1700000000000"})", "c", 1700000000000},
      {R"({"id":"d","created_at":12.5})", "d", 0},
  };
  for (const auto& c : cases) {
    json note = json_of(call("POST", "/user/notes", c.body))["note"];
    std::string id = c.id.empty() ? "note_" + std::to_string(now_ms()) + "_" + std::to_string(::getpid()) : c.id;
    EXPECT_EQ(note["id"], id) << c.body;
    EXPECT_EQ(note["created_at"], c.created_at == 0 ? now_ms() : c.created_at) << c.body;
  }
}

TEST_F(NotesRoutesTest, LimitsOfTitleTagsAndTheListCap) {
  std::string long_title(20001, 'x');
  json tags = json::array();
  for (int i = 0; i < 21; ++i) tags.push_back("t" + std::to_string(i));
  tags.push_back(std::string(31, 'y'));
  json note = json_of(call("POST", "/user/notes", json{{"title", long_title}, {"tags", tags}}.dump()))["note"];
  EXPECT_EQ(note["title"].get<std::string>().size(), 20000u);
  EXPECT_EQ(note["tags"].size(), 20u);

  json full{{"notes", json::array()}, {"version", 3}, {"keep", true}};
  for (int i = 0; i < 5000; ++i) full["notes"].push_back(json{{"id", "n" + std::to_string(i)}});
  put_file(state_file("notes.json"), full.dump());
  EXPECT_EQ(json_of(call("GET", "/user/notes"))["version"], 3);
  ASSERT_EQ(call("POST", "/user/notes", R"({"id":"new"})").status, 200);
  json file = json::parse(file_bytes(state_file("notes.json")));
  ASSERT_EQ(file["notes"].size(), 5000u);
  EXPECT_EQ(file["notes"][0]["id"], "n1");
  EXPECT_EQ(file["notes"][4999]["id"], "new");
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["keep"], true);  // other members of the file stay
}

TEST_F(NotesRoutesTest, UpdateAndDeleteByCleanedId) {
  put_file(state_file("notes.json"),
           R"({"notes":[{"id":"abc","title":"one","odd":1},{"id":"abc","title":"two"},{"id":"x"},7]})");
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } refusals[] = {
      {"PUT", "/user/notes/%20", "{}", 404, "note id 无效"},
      {"DELETE", "/user/notes/%20", "", 404, "note id 无效"},
      {"PUT", "/user/notes/zzz", "{}", 404, "note 不存在"},
      {"DELETE", "/user/notes/zzz", "", 404, "note 不存在"},
      {"PUT", "/user/notes/abc", "", 400, "请求体必须是合法 JSON"},
      {"PUT", "/user/notes/abc", "[]", 400, "请求体必须是 JSON object"},
      {"PUT", "/user/notes/abc", "{} x", 400, "请求体必须是合法 JSON"},
  };
  std::string before = file_bytes(state_file("notes.json"));
  for (const auto& c : refusals) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, json({{"error", c.error}, {"s", "error"}}).dump()) << c.target;
    EXPECT_EQ(*r.header(kNotesHeader), "inproc-json-store");
  }
  EXPECT_EQ(file_bytes(state_file("notes.json")), before);
  EXPECT_FALSE(has_temp(state_folder()));

  advance_ms(5);
  auto put = call("PUT", "/user/notes/ABC", R"({"id":"other","title":"x"})");
  ASSERT_EQ(put.status, 200);
  json note = json_of(put)["note"];
  EXPECT_EQ(note["id"], "abc");
  EXPECT_EQ(note["title"], "x");
  EXPECT_EQ(note["odd"], 1);
  EXPECT_EQ(note["updated_at"], now_ms());
  json file = json::parse(file_bytes(state_file("notes.json")));
  EXPECT_EQ(file["notes"][1]["title"], "two");  // only the first of the twins

  auto del = call("DELETE", "/user/notes/ABC");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(json_of(del)["deleted_id"], "abc");
  file = json::parse(file_bytes(state_file("notes.json")));
  EXPECT_EQ(file["notes"], json::parse(R"([{"id":"x"},7])"));  // both twins gone, the rest kept
}

TEST_F(NotesRoutesTest, SyncWriteReplacesTheStore) {
  put_file(state_file("notes.json"), R"({"notes":[],"old":1})");
  json many{{"notes", json::array()}};
  for (int i = 0; i < 5001; ++i) many["notes"].push_back(1);
  auto r = call("POST", "/user/notes/sync", many.dump());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json_of(r)["error"], "笔记数量超过上限");
  many["notes"].erase(many["notes"].begin());
  EXPECT_EQ(call("POST", "/user/notes/sync", many.dump()).status, 200);
  EXPECT_TRUE(json::parse(file_bytes(state_file("notes.json")))["notes"].empty());

  r = call("POST", "/user/notes/sync", R"({"notes":[{"id":"A b"},{"title":"no id"},{"id":"!!"}],"updated_at":-3,"x":2})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"s":"ok","updated_at":0})");
  json got = json_of(call("GET", "/user/notes"));
  EXPECT_EQ(got["notes"].size(), 1u);
  EXPECT_EQ(got["notes"][0]["id"], "ab");
  EXPECT_EQ(got["x"], 2);
  EXPECT_FALSE(got.contains("old"));
  EXPECT_EQ(got["updated_at"], 0);
}

TEST_F(NotesRoutesTest, StrictAndLenientReads) {
  struct Case {
    std::string file;
    int strict_status;
    std::string error;  // on the standard-error line
    std::vector<std::string> lenient_ids;
  } cases[] = {
      {"[1,2]", 500, "expected object", {}},
      {R"({"notes":[{"title":"no id"},{"id":"kept"}]})", 500, "incomplete note entries", {"kept"}},
      {R"({"other":1})", 500, "invalid notes", {}},
      {"{\"notes\":", 500, " at line 1 column 10", {}},
      {R"({"notes":[{"id":"a"}],"version":3})", 200, "", {"a"}},
  };
  for (const auto& c : cases) {
    put_file(state_file("notes.json"), c.file);
    auto lenient = call("GET", "/user/notes", "", {{"X-Orvanta-Sync-Read", "true"}});
    EXPECT_EQ(lenient.status, 200) << c.file;
    std::vector<std::string> listed;
    const json lenient_doc = json_of(lenient);
    for (const auto& n : lenient_doc["notes"]) listed.push_back(n["id"].get<std::string>());
    EXPECT_EQ(listed, c.lenient_ids) << c.file;
    ::testing::internal::CaptureStderr();
    auto strict = call("GET", "/user/notes", "", {{"x-orvanta-SYNC-read", "1"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(strict.status, c.strict_status) << c.file;
    EXPECT_EQ(*strict.header(kNotesHeader), "inproc-json-store");
    if (c.strict_status == 500) {
      EXPECT_EQ(strict.body, json({{"bucket", "notes"},
                                   {"code", "local_sync_read_failed"},
                                   {"message", "本机资料无法完整读取，该项云同步暂缓；原文件未改动"},
                                   {"s", "error"}})
                                 .dump());
      EXPECT_TRUE(err.starts_with("[account-sync] local snapshot read failed: bucket=notes, error=\"")) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    } else {
      EXPECT_EQ(json_of(strict)["version"], 3);
    }
    EXPECT_EQ(file_bytes(state_file("notes.json")), c.file);
  }
}

TEST_F(NotesRoutesTest, LegacyCopyHappensOnce) {
  put_file(resources_.path() / "runtime" / "user_state" / "notes.json", R"({"notes":[{"id":"old"}]})");
  EXPECT_EQ(json_of(call("GET", "/user/notes"))["notes"][0]["id"], "old");
  EXPECT_EQ(file_bytes(state_file("notes.json")), R"({"notes":[{"id":"old"}]})");
  put_file(resources_.path() / "runtime" / "user_state" / "notes.json", R"({"notes":[{"id":"newer"}]})");
  EXPECT_EQ(json_of(call("GET", "/user/notes"))["notes"][0]["id"], "old");
}

TEST_F(NotesRoutesTest, ADamagedFileIsKeptAsideBeforeTheNextWrite) {
  put_file(state_file("notes.json"), "{not json");
  ASSERT_EQ(call("POST", "/user/notes", R"({"id":"n"})").status, 200);
  std::string kept = "notes.corrupt-" + std::to_string(now_ms()) + ".json";
  EXPECT_EQ(file_bytes(state_file(kept)), "{not json");
  EXPECT_EQ(json::parse(file_bytes(state_file("notes.json")))["notes"].size(), 1u);
}

TEST_F(NotesRoutesTest, OversizedBodyIsTheFrameworksRefusal) {
  std::string body(34603009, ' ');
  auto r = call("POST", "/user/notes", body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header(kNotesHeader), nullptr);
  EXPECT_FALSE(std::filesystem::exists(state_file("notes.json")));
}

TEST_F(NotesRoutesTest, ADeepBodyIsNotJson) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto r = call("POST", "/user/notes", deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"], "请求体必须是合法 JSON");
}

}  // namespace
}  // namespace orv::user_data
