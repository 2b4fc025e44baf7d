/*
 * Drives the custom indicator routes by HTTP calls and then looks at the store file on disk, so
 * both the reply and the saved bytes are checked. Tests plant a store file directly when they need
 * content that the routes would not write. The fixture's clock stands still unless a test moves
 * it, which makes stamps and the names of set-aside files predictable. Within one test the steps
 * build on each other: later requests rely on the records, stamps and files that earlier ones
 * left.
 */
#include "backend/routes/custom_indicators.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/indicators/custom_indicator_store.hpp"
#include "backend/indicators/indicator_route_test_fixture.hpp"

namespace orv {
namespace {

using nlohmann::json;

// The stamp in milliseconds that a write gets before a test moves the clock. The clock itself,
// now_ns_, counts nanoseconds, so 1'700'000'005'000'000'000 there appears as 1700000005000 in a
// record.
constexpr int64_t kNowMs = 1'700'000'000'123;

class CustomIndicatorRoutesTest : public indicators::testing::IndicatorRouteTest {
 protected:
  CustomIndicatorRoutesTest() { start(); }

  std::filesystem::path store_path() const { return data_.path() / "user_state" / "custom_indicators.json"; }
  // Returns the raw bytes, so that comparing two results shows whether the file was rewritten
  // differently. A missing file gives an empty string.
  std::string store_text() const {
    std::ifstream in(store_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the whole file and makes its folder first, since no request may have created it yet.
  // The stream is a temporary, so it is flushed and closed before the next request reads the file.
  void write_store(const std::string& text) {
    std::filesystem::create_directories(store_path().parent_path());
    std::ofstream(store_path(), std::ios::binary) << text;
  }
  // Sends an authorized request and checks on the way that the reply names the in-process store as
  // its engine. A null body is sent as an empty one, so this helper cannot send the JSON text
  // null. A reply that is not JSON comes back as a discarded value instead of an exception.
  json call(const std::string& method, const std::string& target, const json& body = nullptr, int* status = nullptr) {
    auto r = authed(method, target, body.is_null() ? std::string() : body.dump());
    if (status) *status = r.status;
    EXPECT_EQ(header(r, "x-orvanta-user-state-engine"), "inproc-json-store") << method << " " << target;
    return json::parse(r.body, nullptr, false);
  }
};

// Follows one record through saving, lookup, conflict, replacement and deletion, spelling its id
// differently on the way to show that case and outer blanks do not matter.
TEST_F(CustomIndicatorRoutesTest, RoundTripWithCaseFoldedKeysAndConflicts) {
  int status = 0;
  // The token is required on these paths.
  EXPECT_EQ(request("GET", "/user_state/custom_indicators/x").status, 403);

  // The name and package name come back trimmed and the unknown field is dropped, but the source
  // keeps its two leading blanks, because the hash is taken over the exact text.
  json put = call("PUT", "/user_state/custom_indicators/My%20RS",
                  {{"name", " RS "}, {"source", "  study()"}, {"package_name", " pkg "}, {"extra", 1}}, &status);
  ASSERT_EQ(status, 200) << put.dump();
  EXPECT_EQ(put["id"], "My RS");
  EXPECT_EQ(put["updated_at"], kNowMs);
  EXPECT_EQ(put["source_hash"], indicators::indicator_source_hash("  study()"));
  EXPECT_EQ(json::parse(store_text()),
            json::parse(R"J({"indicators":[{"metainfo":{"id":"My RS"},"name":"RS","package_name":"pkg",
                "source":"  study()","updated_at":1700000000123}],"updated_at":1700000000123,"version":1})J"));

  // The id decodes to " my rs ", which still finds the record; the reply carries the spelling it
  // was saved with, not the one asked for.
  json got = call("GET", "/user_state/custom_indicators/%20my%20rs%20", nullptr, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(got["indicator"]["id"], "My RS");
  EXPECT_EQ(got["indicator"]["package_name"], "pkg");
  EXPECT_FALSE(got["indicator"].contains("package_role"));

  // The stored stamp matches: a new stamp; the old one again: 409 with both numbers.
  now_ns_ = 1'700'000'005'000'000'000ull;
  // The clock has moved on by 4877 ms, so this save leaves a stamp other than kNowMs. Without the
  // move, the stale expectation in the next PUT would still match.
  call("PUT", "/user_state/custom_indicators/MY%20RS", {{"name", "RS"}, {"source", "x"}, {"expected_updated_at", kNowMs}},
       &status);
  EXPECT_EQ(status, 200);
  json conflict = call("PUT", "/user_state/custom_indicators/my%20rs",
                       {{"name", "RS"}, {"source", "y"}, {"expected_updated_at", kNowMs}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(conflict["error"], "指标已被其他页面修改(expected=1700000000123, current=1700000005000)");
  // No expectation from a float, a string, zero or a negative number.
  for (json expected : {json(1.5), json("1"), json(0), json(-4)}) {
    // None of these values equals the stored stamp, so a 200 shows that they are ignored and not
    // compared.
    call("PUT", "/user_state/custom_indicators/my%20rs", {{"name", "RS"}, {"source", "z"}, {"expected_updated_at", expected}},
         &status);
    EXPECT_EQ(status, 200) << expected.dump();
  }
  // The package name was dropped by the replacing PUT.
  EXPECT_FALSE(call("GET", "/user_state/custom_indicators/my%20rs")["indicator"].contains("package_name"));

  // The bodies are raw text because one of them is broken JSON, which a json value could not
  // produce. The first row has both a blank id and an array as its body and gets the body's error,
  // so the body's shape is checked before the id.
  struct Refusal {
    std::string method, id, body;
    int status;
    std::string error;
  } refusals[] = {
      {"PUT", "%20", "[1]", 400, "请求体必须是 JSON object"},
      {"PUT", "x", "{", 400, "请求体必须是合法 JSON"},
      {"PUT", "%20", R"({"name":"a","source":"b"})", 400, "指标 ID 不能为空"},
      {"PUT", "x", R"({"name":"a","source":"   "})", 400, "name 和 source 不能为空"},
      {"GET", "%20", "", 400, "指标 ID 不能为空"},
      {"GET", "nope", "", 404, "指标不存在"},
      {"DELETE", "%20", "", 400, "指标 ID 不能为空"},
  };
  for (const auto& c : refusals) {
    auto r = authed(c.method, "/user_state/custom_indicators/" + c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.id << " " << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.method << " " << c.id;
  }

  // Removing an unknown id must leave the file byte for byte as it was.
  const std::string before = store_text();
  json none = call("DELETE", "/user_state/custom_indicators/other", nullptr, &status);
  EXPECT_EQ(none["removed"], 0);
  EXPECT_EQ(store_text(), before);
  EXPECT_EQ(call("DELETE", "/user_state/custom_indicators/MY%20rs")["removed"], 1);
  // Deleting the last record leaves a store with an empty array; the file itself stays.
  EXPECT_EQ(json::parse(store_text())["indicators"], json::array());
}

// Finds the largest store that is accepted, to the byte, then replaces the store with things that
// cannot be read as one and checks what reads, a PUT and a DELETE make of them.
TEST_F(CustomIndicatorRoutesTest, SizeLimitIsExactAndADamagedStoreIsKeptAside) {
  int status = 0;
  // The store text with a one-character source, then the source that fills 7 MiB exactly.
  call("PUT", "/user_state/custom_indicators/big", {{"name", "n"}, {"source", "x"}}, &status);
  ASSERT_EQ(status, 200);
  // Everything in the file except the single source character. An x needs no JSON escape and the
  // stamp keeps its length while the clock stands still, so each further x adds exactly one byte.
  // The filler is therefore the limit minus this overhead, giving 7 * 1048576 = 7340032 bytes in
  // total.
  const std::size_t overhead = store_text().size() - 1;
  const std::string exact(indicators::kCustomIndicatorsLimit - overhead, 'x');
  call("PUT", "/user_state/custom_indicators/big", {{"name", "n"}, {"source", exact}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(store_text().size(), 7340032u);
  const std::string full = store_text();
  // One character more passes the limit by one byte; the refusal must leave the full store in
  // place.
  json refused = call("PUT", "/user_state/custom_indicators/big", {{"name", "n"}, {"source", exact + "x"}}, &status);
  EXPECT_EQ(status, 413);
  EXPECT_EQ(refused["error"], "指标定义过大，已拒绝保存");
  EXPECT_EQ(store_text(), full);

  // Whatever a write cannot read under the store's name (the wrong shape,
  // not JSON, a pipe, a folder, a link) is kept aside as it is and the write
  // starts from the empty store; until then reads take the empty-store reading.
  test::TempDir outside;
  // This valid store lies outside the data folder and is the target of the link case. Its record
  // would show up in the list if a read followed the link.
  const std::filesystem::path elsewhere = outside.path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"version":1,"indicators":[{"name":"theirs","source":"y","metainfo":{"id":"t"}}]})";
  const struct {
    const char* name;
    // Puts the damaged item at the store's path, which the loop has cleared just before.
    std::function<void(const std::filesystem::path&)> plant;
    // The type of the item itself, so a link counts as a link and not as the file it points to.
    std::filesystem::file_type kept_type;
    std::string kept_text;  // for a file
  } damaged[] = {
      {"wrong shape", [&](const std::filesystem::path&) { write_store("[1,2]"); },
       std::filesystem::file_type::regular, "[1,2]"},
      {"not JSON", [&](const std::filesystem::path&) { write_store("{broken"); },
       std::filesystem::file_type::regular, "{broken"},
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::filesystem::file_type::fifo, ""},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       std::filesystem::file_type::directory, ""},
      {"link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(elsewhere, p); },
       std::filesystem::file_type::symlink, ""},
  };
  const std::filesystem::path folder = store_path().parent_path();
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    // Clears the store left by the size check or the previous round. Making a FIFO, folder or link
    // fails to plant anything if the name is still taken.
    std::filesystem::remove(store_path());
    d.plant(store_path());
    // For the FIFO this also shows that a read does not hang: an ordinary open for reading would
    // wait for a writer.
    call("GET", "/user_state/custom_indicators/big", nullptr, &status);
    EXPECT_EQ(status, 404);
    json list = call("GET", "/user_state/custom_indicators");
    EXPECT_EQ(list["indicators"], json::array());
    EXPECT_EQ(list["updated_at"], 0);
    json p = call("PUT", "/user_state/custom_indicators/big", {{"name", "n"}, {"source", "x"}}, &status);
    EXPECT_EQ(status, 200) << p.dump();
    list = call("GET", "/user_state/custom_indicators");
    ASSERT_EQ(list["indicators"].size(), 1u) << list.dump();
    EXPECT_EQ(list["indicators"][0]["id"], "big");
    std::vector<std::filesystem::path> kept;
    // Exactly one item may carry this prefix: none would mean the damaged store was lost, two that
    // it was set aside more than once.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().starts_with("custom_indicators.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    // symlink_status does not follow links, so this proves that the link itself was moved and not
    // a copy of its target.
    EXPECT_EQ(std::filesystem::symlink_status(kept[0]).type(), d.kept_type);
    if (d.kept_type == std::filesystem::file_type::regular) {
      std::ifstream in(kept[0], std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(bytes.str(), d.kept_text);
    }
    // Otherwise the next round would count this item too and find two.
    std::filesystem::remove_all(kept[0]);
  }
  // A delete keeps a damaged store aside too, and finds nothing to remove.
  write_store("{broken");
  json del = call("DELETE", "/user_state/custom_indicators/big", nullptr, &status);
  EXPECT_EQ(status, 200) << del.dump();
  EXPECT_EQ(del["removed"], 0);
  // With nothing to remove, the delete writes no new store, so the path stays free. Asking
  // symlink_status would also reveal a dangling link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store_path())));
  EXPECT_TRUE(std::filesystem::exists(folder / "custom_indicators.corrupt-1700000000123.json"));
  std::ifstream theirs(elsewhere);
  // The link's target still holds its record, so the PUT in the link round did not write through
  // the link.
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(theirs), {}).find("theirs"), std::string::npos);
}

// Loads a store with old and malformed records, and compares what the list returns, what is
// written back to disk and what the sync read reports.
TEST_F(CustomIndicatorRoutesTest, ListMigrationAndCacheCleanUp) {
  // A and C share an id once blanks and case are ignored, and the later one, C, survives in its
  // own place. B has a blank source and a stamp given as text, and the 7 is no record at all. Four
  // elements thus become three: B, an empty entry for the 7, then C.
  write_store(R"({"version":0,"updated_at":"77","indicators":[
      {"name":"A","source":"a","metainfo":{"id":"Dup","extra":1},"constructor_source":"c"},
      {"name":"B","source":"  ","metainfo":{"id":"b"},"updated_at":"12"},
      7,
      {"name":"C","source":"c","metainfo":{"id":" dup "},"package_role":5}]})");
  const auto cache = data_.path() / "user_state" / "custom_indicators_compiled_cache.json";
  std::ofstream(cache) << "{}";
  json list = call("GET", "/user_state/custom_indicators");
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(list["version"], 2);
  EXPECT_EQ(list["updated_at"], 77);
  ASSERT_EQ(list["indicators"].size(), 3u);
  EXPECT_EQ(list["indicators"][0], json::parse(R"({"has_source":false,"id":"b","name":"B","package_name":null,
      "package_role":null,"updated_at":12})"));
  // The 7 keeps its place as a blank entry. Having no stamp of its own, it shows the store's 77,
  // whereas B shows its own 12.
  EXPECT_EQ(list["indicators"][1], json::parse(R"({"has_source":false,"id":"","name":"","package_name":null,
      "package_role":null,"updated_at":77})"));
  // This reply still shows the id with its blanks and the role 5, although the file written by the
  // same load has the trimmed id and no role.
  EXPECT_EQ(list["indicators"][2]["id"], " dup ");
  EXPECT_EQ(list["indicators"][2]["package_role"], 5);
  EXPECT_EQ(list["indicators"][2]["source_hash"], indicators::indicator_source_hash("c"));
  // The load slimmed the file once, keeping its version and stamp.
  json stored = json::parse(store_text());
  EXPECT_EQ(stored["version"], 0);
  EXPECT_EQ(stored["updated_at"], 77);
  EXPECT_EQ(stored["indicators"][2], json::parse(R"({"metainfo":{"id":"dup"},"name":"C","source":"c"})"));
  // A second list must find nothing left to slim, so the bytes stay the same.
  const std::string slim = store_text();
  call("GET", "/user_state/custom_indicators");
  EXPECT_EQ(store_text(), slim);

  // Sync read: the records as loaded, version 1 whatever the file says.
  json snapshot = call("GET", "/user_state/custom_indicators/sync");
  EXPECT_EQ(snapshot["version"], 1);
  EXPECT_EQ(snapshot["storage_status"], "present");
  EXPECT_EQ(snapshot["indicators"].size(), 3u);
  // No file is a normal, empty state with status 200-style content marked "missing".
  std::filesystem::remove(store_path());
  snapshot = call("GET", "/user_state/custom_indicators/sync");
  EXPECT_EQ(snapshot, json::parse(R"({"indicators":[],"s":"ok","storage_status":"missing","updated_at":0,"version":1})"));
  // A file that exists but holds no usable store is an error, even when it is valid JSON such as
  // {}, so a sync client cannot take it for an empty store.
  for (const char* text : {"[]", "{}", "{bad"}) {
    write_store(text);
    int status = 0;
    json failed = call("GET", "/user_state/custom_indicators/sync", nullptr, &status);
    EXPECT_EQ(status, 500) << text;
    EXPECT_EQ(failed["code"], "indicator_sync_read_failed");
    EXPECT_EQ(failed["message"], "指标保存态无法读取，云同步已跳过该桶");
  }
}

// Checks a restore, which takes its stamps from the request, against a bulk save, which takes the
// store's stamp from the clock.
TEST_F(CustomIndicatorRoutesTest, RestoreChecksInOrderAndBulkSaveCarriesFieldsOver) {
  json definition = {{"name", "Def"}, {"metainfo", {{"id", "def"}}}, {"constructor_source", " ctor "}, {"updated_at", 42}};
  // Several bodies have two faults, and the expected error tells which check comes first: version
  // 2 with stamp -1 reports the version, and stamp "5" with indicators 3 reports the stamp. A
  // missing version passes, but 1.0 is refused because it is not an integer. In the last row one
  // bad element refuses the list although the other is valid.
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {json::array(), 400, "请求体必须是 JSON object"},
      {{{"version", 2}, {"updated_at", -1}}, 400, "version 必须为 1"},
      {{{"version", 1.0}}, 400, "version 必须为 1"},
      {{{"version", "1"}}, 400, "version 必须为 1"},
      {{{"version", 1}, {"updated_at", -1}}, 400, "updated_at 必须是非负整数"},
      {{{"updated_at", 1.5}}, 400, "updated_at 必须是非负整数"},
      {{{"updated_at", "5"}, {"indicators", 3}}, 400, "updated_at 必须是非负整数"},
      {{{"updated_at", 0}}, 400, "indicators 必须是数组"},
      {{{"indicators", {definition, {{"name", "x"}}}}}, 400, "指标定义缺少 name/metainfo/constructor_source"},
  };
  for (const auto& c : cases) {
    int status = 0;
    json r = call("POST", "/user_state/custom_indicators/sync", c.body, &status);
    EXPECT_EQ(status, c.status) << c.body.dump();
    EXPECT_EQ(r["error"], c.error) << c.body.dump();
  }
  // None of the refused restores may have created a store.
  EXPECT_FALSE(std::filesystem::exists(store_path()));

  // "def" and "DEF " are the same id, so the later record S replaces the definition and three
  // elements give a count of 2. The stamp 0 is stored as sent.
  json restored = call("POST", "/user_state/custom_indicators/sync",
                       {{"updated_at", 0},
                        {"indicators",
                         {definition, {{"name", "S"}, {"source", "s"}, {"metainfo", {{"id", "DEF "}}}},
                          {{"name", "T"}, {"source", "t"}, {"metainfo", {{"id", "t"}}}, {"package_name", "p"}}}}});
  EXPECT_EQ(restored, json::parse(R"({"count":2,"s":"ok","updated_at":0})"));
  json stored = json::parse(store_text());
  EXPECT_EQ(stored["updated_at"], 0);
  EXPECT_EQ(stored["indicators"][0], json::parse(R"({"metainfo":{"id":"DEF"},"name":"S","source":"s"})"));

  // Bulk save: the definition takes the stored package name; the incoming stamp is not kept.
  json bulk = call("PUT", "/user_state/custom_indicators",
                   {{"indicators",
                     {{{"name", "T2"}, {"metainfo", {{"id", "t"}}}, {"constructor_source", "c"}, {"source", "new"},
                       {"updated_at", 42}},
                      {{"name", "U"}, {"source", "u"}, {"metainfo", {{"id", "u"}}}, {"package_name", nullptr}}}}});
  EXPECT_EQ(bulk["count"], 2);
  EXPECT_EQ(bulk["updated_at"], kNowMs);
  stored = json::parse(store_text());
  EXPECT_EQ(stored["indicators"][0], json::parse(R"({"metainfo":{"id":"t"},"name":"T2","package_name":"p","source":"new"})"));
  EXPECT_EQ(stored["indicators"][1], json::parse(R"({"metainfo":{"id":"u"},"name":"U","source":"u"})"));
  EXPECT_EQ(stored["updated_at"], kNowMs);

  // A refused element fails the whole save and leaves the file as it was.
  const std::string before = store_text();
  int status = 0;
  call("POST", "/user_state/custom_indicators", {{"indicators", {{{"metainfo", {}}}}}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(store_text(), before);

  // A restored definition keeps its own positive integer stamp; any other stamp is left out.
  struct Stamp {
    // The last row is 2^63 = 9223372036854775808, one more than int64_t can hold, so it is left
    // out although it is a positive integer.
    json incoming;
    // Null means that the saved record has no updated_at field.
    json kept;
  } stamps[] = {{42, 42},
                {0, nullptr},
                {-7, nullptr},
                {1.5, nullptr},
                {"42", nullptr},
                {json(uint64_t{1} << 63), nullptr}};
  for (const auto& s : stamps) {
    json lone = definition;
    lone["updated_at"] = s.incoming;
    int st = 0;
    // The store's own stamp is 5 here, so a record that wrongly borrowed it would show 5 where
    // null is expected.
    call("POST", "/user_state/custom_indicators/sync", {{"updated_at", 5}, {"indicators", {lone}}}, &st);
    ASSERT_EQ(st, 200) << s.incoming.dump();
    json record = json::parse(store_text())["indicators"][0];
    EXPECT_EQ(record["metainfo"]["id"], "def") << s.incoming.dump();
    EXPECT_EQ(record.contains("updated_at") ? record["updated_at"] : json(nullptr), s.kept) << s.incoming.dump();
  }
}

}  // namespace
}  // namespace orv
