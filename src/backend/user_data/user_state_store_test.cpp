#include "backend/user_data/user_state_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/user_data/alerts_store.hpp"
#include "backend/user_data/layouts_store.hpp"
#include "backend/user_data/notes_store.hpp"
#include "backend/user_data/user_data_test_fixture.hpp"
#include "backend/user_data/watchlist_store.hpp"
#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace orv::user_data {
namespace {

using nlohmann::json;

TEST(UserStateStoreTest, TolerantIntegerTable) {
  const std::pair<std::string, int64_t> cases[] = {
      {R"("42")", 42},       {R"("+42")", 42},       {R"("-0")", 0},        {R"(" 42")", -1},
      {R"("4 2")", -1},      {R"("42 ")", -1},       {R"("+")", -1},        {R"("")", -1},
      {"42.0", -1},          {"true", -1},           {"null", -1},          {"[1]", -1},
      {"18446744073709551615", -1},                  {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},            {R"("9223372036854775808")", -1},
      {R"("-9223372036854775808")", INT64_MIN},      {"1e3", -1},           {"7", 7},
  };
  for (const auto& [text, want] : cases) {
    json v = json::parse(text);
    EXPECT_EQ(json_i64_or(&v, -1), want) << text;
  }
  EXPECT_EQ(json_i64_or(nullptr, 9), 9);
}

TEST(UserStateStoreTest, BodyParsing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "请求体必须是合法 JSON"},       {"[]", "请求体必须是 JSON object"},
      {"{}x", "请求体必须是合法 JSON"},    {"  {\"a\":1}  ", ""},
      {"3", "请求体必须是 JSON object"},   {std::string(1001, '[') + std::string(1001, ']'), "请求体必须是合法 JSON"},
  };
  for (const auto& [body, want] : cases) {
    json out;
    EXPECT_EQ(parse_json_object_body(body, out), want) << body.substr(0, 20);
  }
  json out;
  ASSERT_EQ(parse_json_object_body(R"({"b":1,"a":2,"b":3})", out), "");
  EXPECT_EQ(out.dump(), R"({"a":2,"b":3})");  // last repeat wins, members in byte order
}

TEST(UserStateStoreTest, IdsAndTexts) {
  EXPECT_EQ(sanitize_store_id("  My Rule#1 "), "myrule1");
  EXPECT_EQ(sanitize_store_id("Ünï-_x"), "n-_x");
  EXPECT_EQ(sanitize_store_id(std::string(100, 'a')).size(), 96u);
  EXPECT_EQ(first_chars("中文字", 2), "中文");
  EXPECT_EQ(trim_unicode("\xe3\x80\x80 a \t"), "a");
}

TEST(UserStateStoreTest, StrictReadOutcomes) {
  test::TempDir tmp;
  auto p = tmp.path() / "s.json";
  auto is_array = [](const json& v) { return v.is_array(); };
  EXPECT_TRUE(read_store_object(p, "items", is_array).missing);
  struct Case {
    std::string file, error;
  } cases[] = {
      {"[]", "expected object"},
      {R"({"items":{}})", "invalid items"},
      {R"({"x":1})", "invalid items"},
      {"{\n  \"items\": [1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 15"},
      {R"({"items":[]})", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(p) << c.file;
    auto r = read_store_object(p, "items", is_array);
    EXPECT_FALSE(r.missing);
    EXPECT_EQ(r.error, c.error) << c.file;
  }
}

TEST(UserStateStoreTest, TheStoreFileLimitIsInclusive) {
  test::TempDir tmp;
  auto path = tmp.path() / "user_state" / "workspace_layouts.json";
  constexpr std::size_t kLimit = 33554432;
  json doc{{"layouts", json::array()}, {"p", ""}};
  std::size_t base = doc.dump().size();
  doc["p"] = std::string(kLimit - base + 1, 'x');
  auto refused = write_store_document(path, doc, kLimit, false, "workspace_layouts", "no parent", 1, nullptr);
  EXPECT_EQ(refused.kind, StoreWriteOutcome::Kind::TooLarge);
  EXPECT_FALSE(std::filesystem::exists(path));
  doc["p"].get_ref<std::string&>().pop_back();
  auto written = write_store_document(path, doc, kLimit, false, "workspace_layouts", "no parent", 1, nullptr);
  EXPECT_EQ(written.kind, StoreWriteOutcome::Kind::Reply) << written.text;
  EXPECT_EQ(std::filesystem::file_size(path), kLimit);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// A store write that fails is a storage failure with the code of the step
// that failed: keeping the damaged file aside, or the write itself.
TEST(UserStateStoreTest, AFailedStoreWriteCarriesItsCode) {
  test::TempDir tmp;
  std::ofstream(tmp.path() / "user_state") << "not a folder";
  const auto path = tmp.path() / "user_state" / "notes.json";
  const std::pair<bool, const char*> cases[] = {{false, "store_write_failed"}, {true, "store_set_aside_failed"}};
  for (const auto& [damaged, code] : cases) {
    auto out = write_store_document(path, json{{"notes", json::array()}}, 1024, damaged, "notes", "no parent", 1,
                                    nullptr);
    EXPECT_EQ(out.kind, StoreWriteOutcome::Kind::Failed) << damaged;
    EXPECT_EQ(out.code, code) << damaged;
  }
}

// Sets or clears the immutable flag of a folder: then not even the owner (or
// root) can rename, create or remove its entries. False when the file system
// or the process's rights do not allow it.
bool set_folder_immutable(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class KeepAsideRoutesTest : public testing::StoreRoutesTest {};

// A damaged store file that cannot be moved aside answers 500 with the
// route's prefix, and nothing is overwritten: the damaged bytes stay.
TEST_F(KeepAsideRoutesTest, AFailedMoveAsideAnswers500AndOverwritesNothing) {
  struct Case {
    const char* file;
    const char* path;
    const char* body;
    std::string_view header;
    const char* prefix;
  } cases[] = {{"alert_rules.json", "/alerts/rules", "{}", kAlertsEngineHeader, "保存警报规则失败: "},
               {"workspace_layouts.json", "/workspace/layouts", "{}", kWorkspaceEngineHeader, "保存布局失败: "},
               {"notes.json", "/user/notes", R"({"id":"n"})", kNotesEngineHeader, "保存笔记失败: "}};
  for (const Case& c : cases) put_file(state_file(c.file), "{damaged");
  const std::vector<std::string> before = state_folder();
  const std::filesystem::path folder = data_.path() / "user_state";
  if (!set_folder_immutable(folder, true)) GTEST_SKIP() << "the file system or these rights allow no immutable folder";
  std::vector<test::HttpReply> replies;
  for (const Case& c : cases) replies.push_back(call("POST", c.path, c.body));
  ASSERT_TRUE(set_folder_immutable(folder, false));

  const std::string refusal = std::string(std::strerror(EPERM)) + " (os error " + std::to_string(EPERM) + ")";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(replies[i].status, 500) << replies[i].body;
    EXPECT_EQ(json_of(replies[i])["error"], std::string(c.prefix) + refusal);
    ASSERT_NE(replies[i].header(c.header), nullptr);
    EXPECT_EQ(file_bytes(state_file(c.file)), "{damaged");
  }
  EXPECT_EQ(state_folder(), before);  // no kept copy, no temporary file
}

// Valid JSON of the wrong shape is as unreadable as bad JSON, and so is a pipe:
// the next write keeps it aside instead of replacing it.
TEST_F(KeepAsideRoutesTest, AWrongShapeIsKeptAsideLikeBadJson) {
  const struct {
    const char* stem;
    const char* path;
    const char* body;
  } stores[] = {{"alert_rules", "/alerts/rules", "{}"},
                {"workspace_layouts", "/workspace/layouts", "{}"},
                {"notes", "/user/notes", R"({"id":"n"})"}};
  const char* shapes[] = {R"({"notes":5,"rules":5,"layouts":5})", R"({"notes":{},"rules":{},"layouts":{}})",
                          R"({"other":[1]})"};
  for (const auto& s : stores) {
    for (const char* bytes : shapes) {
      put_file(state_file(std::string(s.stem) + ".json"), bytes);
      auto r = call("POST", s.path, s.body);
      ASSERT_EQ(r.status, 200) << s.path << ": " << r.body;
      const auto kept = state_file(std::string(s.stem) + ".corrupt-" + std::to_string(now_ms()) + ".json");
      EXPECT_EQ(file_bytes(kept), bytes) << s.path;
      std::filesystem::remove(kept);
      advance_ms(1);
    }
    // A pipe under the name is read as damaged at once, not waited on, and set aside too.
    const auto file = state_file(std::string(s.stem) + ".json");
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(call("GET", s.path).status, 200) << s.path;
    ASSERT_EQ(call("POST", s.path, s.body).status, 200) << s.path;
    const auto kept = state_file(std::string(s.stem) + ".corrupt-" + std::to_string(now_ms()) + ".json");
    struct stat st {};
    EXPECT_TRUE(::lstat(kept.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << s.path;
    std::filesystem::remove(kept);
    advance_ms(1);
  }
}

// A read that gives the page an empty store in place of a file it cannot
// read says so, with the store's code, and leaves the file as it was; a
// missing file and a sound one have nothing to tell.
TEST_F(KeepAsideRoutesTest, AnEmptyStoreInPlaceOfAnUnreadableFileSaysSo) {
  const struct {
    const char* file;
    const char* path;
    const char* member;      // what the page reads of the reply
    const char* sound;
    const char* wrong_shape;  // an object the store cannot read either, or none
  } stores[] = {
      {"alert_rules.json", "/alerts/rules", "rules", R"({"rules":[],"s":"ok","updated_at":1,"version":1})",
       R"({"rules":5})"},
      {"custom_indicators.json", "/user_state/custom_indicators", "indicators",
       R"({"indicators":[],"updated_at":1,"version":1})", R"({"indicators":5})"},
      {"notes.json", "/user/notes", "notes", R"({"notes":[],"updated_at":1,"version":1})", R"({"notes":5})"},
      {"workspace_layouts.json", "/workspace/layouts", "layouts", R"({"layouts":[],"updated_at":1,"version":1})",
       R"({"layouts":{}})"},
      {"watchlist.json", "/user/watchlist", "lists", R"({"lists":[],"updated_at":1,"version":1})",
       R"({"lists":5})"},
      {"signal_batches_sync.json", "/user_state/signal_batches_sync", "snapshot", R"({"snapshot":null,"version":1})",
       R"({"snapshot":5})"},
      {"orv_save_load.json", "/user_state/orv_save_load", "store", R"({"store":{},"updated_at":1,"version":1})",
       nullptr},
      {"chart_layout.json", "/user_state/chart_layout", "state", R"({"state":{},"updated_at":1,"version":1})",
       nullptr},
  };
  for (const auto& s : stores) {
    const auto file = state_file(s.file);
    std::filesystem::remove(file);
    const json missing = json_of(call("GET", s.path));
    EXPECT_FALSE(missing.contains("storage_error")) << s.path << ": missing";
    put_file(file, s.sound);
    EXPECT_FALSE(json_of(call("GET", s.path)).contains("storage_error")) << s.path << ": sound";
    std::vector<std::string> damaged = {"{broken", "[1]"};
    if (s.wrong_shape) damaged.emplace_back(s.wrong_shape);
    for (const std::string& bytes : damaged) {
      put_file(file, bytes);
      auto r = call("GET", s.path);
      ASSERT_EQ(r.status, 200) << s.path << ": " << r.body;
      const json reply = json_of(r);
      EXPECT_EQ(reply[s.member], missing[s.member]) << s.path << ", " << bytes;
      EXPECT_EQ(reply.value(json::json_pointer("/storage_error/code"), ""), "store_read_failed")
          << s.path << ", " << bytes;
      EXPECT_EQ(file_bytes(file), bytes) << s.path;
    }
  }
}

// A sync replaces the whole store, and a store it cannot read is kept aside
// first, as a change keeps it.
TEST_F(KeepAsideRoutesTest, ASyncKeepsAnUnreadableStoreAside) {
  const struct {
    const char* stem;
    const char* path;
    const char* body;
  } stores[] = {{"workspace_layouts", "/workspace/layouts/sync", R"({"layouts":[]})"},
                {"notes", "/user/notes/sync", R"({"notes":[]})"}};
  for (const auto& s : stores) {
    for (const char* bytes : {"{damaged", R"({"other":[1]})"}) {
      SCOPED_TRACE(std::string(s.path) + " " + bytes);
      put_file(state_file(std::string(s.stem) + ".json"), bytes);
      auto r = call("POST", s.path, s.body);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto kept = state_file(std::string(s.stem) + ".corrupt-" + std::to_string(now_ms()) + ".json");
      EXPECT_EQ(file_bytes(kept), bytes);
      std::filesystem::remove(kept);
      advance_ms(1);
    }
    // A readable store is replaced with no copy.
    ASSERT_EQ(call("POST", s.path, s.body).status, 200);
    for (const auto& name : state_folder()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  }
}

// A store file this service did not make (a link to elsewhere, a file others
// may write, another user's) is never read into the store: the write moves
// it aside as it is (a link itself, what it names untouched) and goes on.
TEST_F(KeepAsideRoutesTest, AFileTheServiceDidNotMakeIsKeptAside) {
  const std::filesystem::path elsewhere = resources_.path() / "elsewhere.json";
  put_file(elsewhere, R"({"notes":[{"id":"x"}],"rules":[{"id":"x"}],"layouts":[{"id":"x"}]})");
  const passwd* nobody = ::getpwnam("nobody");
  const struct {
    const char* name;
    std::function<bool(const std::filesystem::path&)> plant;  // false: cannot be made here
  } kinds[] = {
      {"link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(elsewhere, p); return true; }},
      {"mode 0666",
       [&](const std::filesystem::path& p) {
         std::filesystem::copy_file(elsewhere, p);
         return ::chmod(p.c_str(), 0666) == 0;
       }},
      {"another user's",
       [&](const std::filesystem::path& p) {
         std::filesystem::copy_file(elsewhere, p);
         return ::geteuid() == 0 && nobody != nullptr && ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       }},
  };
  const struct {
    const char* stem;
    const char* path;
    const char* list;
    const char* body;
  } stores[] = {{"alert_rules", "/alerts/rules", "rules", "{}"},
                {"workspace_layouts", "/workspace/layouts", "layouts", "{}"},
                {"notes", "/user/notes", "notes", R"({"id":"n"})"}};
  std::filesystem::create_directories(data_.path() / "user_state");
  for (const auto& k : kinds) {
    for (const auto& s : stores) {
      SCOPED_TRACE(std::string(k.name) + " " + s.path);
      const auto file = state_file(std::string(s.stem) + ".json");
      if (!k.plant(file)) continue;
      struct stat planted {};
      ASSERT_EQ(::lstat(file.c_str(), &planted), 0);
      EXPECT_EQ(json_of(call("GET", s.path))[s.list], json::array());
      auto r = call("POST", s.path, s.body);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(json_of(call("GET", s.path))[s.list].size(), 1u);
      // The very name that was there, kept as it was.
      const auto kept = state_file(std::string(s.stem) + ".corrupt-" + std::to_string(now_ms()) + ".json");
      struct stat st {};
      ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, planted.st_ino);
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0);
      std::filesystem::remove(kept);
      std::filesystem::remove(file);
      advance_ms(1);
    }
  }
  EXPECT_EQ(json::parse(file_bytes(elsewhere))["notes"][0]["id"], "x");
}

// A storage failure answers 500 with its code beside the route's text. With a
// file where the store folder should be, the stores that keep an unreadable
// file aside cannot move it, and the others cannot write.
TEST_F(KeepAsideRoutesTest, AStorageFailureAnswersWithItsCode) {
  const struct {
    const char* path;
    const char* body;
    std::string_view header;
    const char* prefix;
    const char* code;
  } cases[] = {
      {"/alerts/rules", "{}", kAlertsEngineHeader, "保存警报规则失败: ", "store_set_aside_failed"},
      {"/workspace/layouts", "{}", kWorkspaceEngineHeader, "保存布局失败: ", "store_set_aside_failed"},
      {"/user/notes", R"({"id":"n"})", kNotesEngineHeader, "保存笔记失败: ", "store_set_aside_failed"},
      {"/workspace/layouts/sync", R"({"layouts":[]})", kWorkspaceEngineHeader, "", "store_set_aside_failed"},
      {"/user/notes/sync", R"({"notes":[]})", kNotesEngineHeader, "", "store_set_aside_failed"},
      {"/user_state/signal_batches_sync", R"({"version":1,"snapshot":null})", kUserStateEngineHeader,
       "保存信号同步缓存失败: ", "store_write_failed"},
      {"/user_state/orv_save_load", R"({"store":{}})", kUserStateEngineHeader, "保存图表模板失败: ",
       "store_write_failed"},
      {"/user_state/chart_layout", R"({"state":{}})", kUserStateEngineHeader, "保存图表状态失败: ",
       "store_write_failed"},
      {"/user/watchlist", R"({"symbols":["600000"]})", kWatchlistEngineHeader, "保存自选表失败: ",
       "store_write_failed"},
      {"/user_state/custom_indicators", R"({"indicators":[]})", kUserStateEngineHeader, "保存指标定义失败: ",
       "store_write_failed"},
  };
  put_file(data_.path() / "user_state", "not a folder");
  const std::string not_a_folder = std::string(std::strerror(ENOTDIR)) + " (os error " + std::to_string(ENOTDIR) + ")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    ASSERT_NE(r.header(c.header), nullptr);
    const json body = json_of(r);
    EXPECT_EQ(body["error"], std::string(c.prefix) + not_a_folder);
    EXPECT_EQ(body.value("code", ""), c.code);
    EXPECT_EQ(body["s"], "error");
  }
  EXPECT_EQ(file_bytes(data_.path() / "user_state"), "not a folder");
}

class StoreLimitRoutesTest : public testing::StoreRoutesTest {};

// Each store's file limit, through its own route: a document of exactly the
// limit is written, one byte more is refused with the store's text and
// leaves no file. The padding sits in a member the store keeps as sent.
TEST_F(StoreLimitRoutesTest, EachStoreFileLimitIsInclusiveThroughItsRoute) {
  struct Case {
    const char* method;
    const char* target;
    const char* file;
    std::size_t limit;
    std::function<json(std::string)> body;
    const char* refusal;
  } cases[] = {
      {"POST", "/user/notes", "notes.json", 33554432,
       [](std::string pad) { return json{{"id", "n1"}, {"pad", std::move(pad)}}; }, "笔记过大，已拒绝保存"},
      {"POST", "/user/notes/sync", "notes.json", 33554432,
       [](std::string pad) {
         return json{{"notes", {{{"id", "n1"}, {"pad", std::move(pad)}}}}, {"updated_at", 1}};
       },
       "笔记数据过大"},
      {"POST", "/workspace/layouts", "workspace_layouts.json", 33554432,
       [](std::string pad) { return json{{"id", "l1"}, {"state", {{"pad", std::move(pad)}}}}; }, "布局过大，已拒绝保存"},
      {"POST", "/workspace/layouts/sync", "workspace_layouts.json", 33554432,
       [](std::string pad) {
         return json{{"layouts", {{{"id", "l1"}, {"state", {{"pad", std::move(pad)}}}}}}, {"updated_at", 1}};
       },
       "工作区数据过大"},
      {"POST", "/user_state/signal_batches_sync", "signal_batches_sync.json", 33570816,
       [](std::string pad) { return json{{"version", 1}, {"snapshot", nullptr}, {"pad", std::move(pad)}}; },
       "信号同步快照过大，已拒绝保存"},
  };
  // The padded body is the small body's text with its one-byte pad widened in
  // place: the same bytes the document's own serialiser would write, without
  // running it over 32 MiB in the test program's unoptimised code.
  const auto padded_body = [](const Case& c, std::size_t pad) {
    std::string text = c.body("x").dump();
    const auto at = text.find(R"("pad":"x")");
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.insert(at + 7, pad - 1, 'x');
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto path = state_file(c.file);
    ASSERT_EQ(call(c.method, c.target, padded_body(c, 1)).status, 200);
    const std::size_t base = file_bytes(path).size() - 1;
    std::filesystem::remove(path);
    auto refused = call(c.method, c.target, padded_body(c, c.limit - base + 1));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(json_of(refused)["error"], c.refusal);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(call(c.method, c.target, padded_body(c, c.limit - base)).status, 200);
    EXPECT_EQ(file_bytes(path).size(), c.limit);
    std::filesystem::remove(path);
  }
}

// A create on a store at its count cap drops the oldest entry and appends.
TEST_F(StoreLimitRoutesTest, ACreateOnAFullStoreDropsTheOldest) {
  struct Case {
    const char* target;
    const char* file;
    const char* list;
    int cap;
  } cases[] = {{"/alerts/rules", "alert_rules.json", "rules", 1000},
               {"/workspace/layouts", "workspace_layouts.json", "layouts", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    json list = json::array();
    for (int i = 0; i < c.cap; ++i) list.push_back({{"id", "e" + std::to_string(i)}});
    put_file(state_file(c.file), json{{c.list, list}}.dump());
    ASSERT_EQ(call("POST", c.target, R"({"id":"fresh"})").status, 200);
    const json stored = json::parse(file_bytes(state_file(c.file)))[c.list];
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(c.cap));
    EXPECT_EQ(stored.front()["id"], "e1");
    EXPECT_EQ(stored[c.cap - 2]["id"], "e" + std::to_string(c.cap - 1));
    EXPECT_EQ(stored.back()["id"], "fresh");
  }
}

class CrashLeftoversTest : public testing::StoreRoutesTest {};

// A crash between create and rename leaves a writer's temporary file. The
// first write of each store in a process removes, from the store's folder,
// the names of its own pattern whose process is gone (`ended`) or that are
// over an hour old (`old`, this process's among them); a fresh one of a live
// process, another store's names, look-alikes and the backups stay (`kept`).
TEST_F(CrashLeftoversTest, FirstWriteOfEachStoreRemovesItsOwnLeftovers) {
  const std::string me = std::to_string(::getpid());
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string ns = std::to_string(testing::kStoreClockStart);
  struct Row {
    const char* store;
    std::string folder;  // under the data folder
    std::vector<std::string> ended, old, kept;
    std::function<test::HttpReply()> write;
  };
  const Row rows[] = {
      {"chart tabs", "user_state", {"workspace_session.tmp-" + ended + "-1700000000002"},
       {"workspace_session.tmp-1700000000000", "workspace_session.tmp-" + me + "-1700000000003"},
       {"workspace_session.tmp-1700000000001", "workspace_session.tmp-17x", "workspace_session.corrupt-1.json",
        "workspace_session.tmp-" + me + "-1700000000004"},
       [&] { return call("GET", "/workspace/chart-tabs"); }},
      {"layouts", "user_state", {"workspace_layouts." + ended + "." + ns + ".tmp"},
       {"workspace_layouts." + me + ".1.tmp"},
       {"workspace_layouts." + me + ".2.tmp", "workspace_layouts." + ended + "." + ns + ".0.tmp",
        "xworkspace_layouts." + ended + ".1.tmp", "workspace_layouts." + ended + ".1.tmp.bak"},
       [&] { return call("POST", "/workspace/layouts", R"({"name":"n"})"); }},
      {"notes", "user_state", {"notes." + ended + "." + ns + ".0.tmp"},
       {"notes." + me + ".1.1.tmp"},
       {"notes." + me + ".1.2.tmp", "notes." + ended + "." + ns + ".tmp", "notes." + ended + ".1.01.tmp",
        "notes.json." + ended + ".1.0.tmp"},
       [&] { return call("POST", "/user/notes", R"({"title":"a","content":"b"})"); }},
      {"watchlist", "user_state", {"watchlist." + ended + "." + ns + ".0.tmp"},
       {"watchlist." + me + ".1.1.tmp"},
       {"watchlist." + me + ".1.2.tmp", "watchlist." + ended + ".1.tmp", "watchlist." + ended + ".1.0.json"},
       [&] { return call("POST", "/user/watchlist", R"({"symbols":["600000"]})"); }},
      // The second save copies the first into the backups: that folder too.
      {"watchlist backups", "user_state/watchlist_backups", {"watchlist." + ended + "." + ns + ".0.tmp"},
       {"watchlist." + me + ".1.1.tmp"},
       {"watchlist." + me + ".1.2.tmp", "watchlist.1700000000000.json", "watchlist.1700000000000.1.json"},
       [&] { return call("POST", "/user/watchlist", R"({"symbols":["600000","600001"]})"); }},
      {"back-test journal", "backtest",
       {"backtest_index." + ended + "." + ns + ".tmp", "backtest_signal." + ended + "." + ns + ".tmp"},
       {"backtest_signal." + me + ".1.tmp"},
       {"backtest_signal." + me + ".2.tmp", "backtest_index." + ended + ".1.0.tmp",
        "backtest_index." + ended + ".1.tmp.1", "bt_x.json"},
       [&] { return call("POST", "/backtest/signals", "{}"); }},
      {"watch pools", "user_workspace/default", {"watch_pools." + ended + ".1700000000123.tmp"},
       {"watch_pools." + me + ".1.tmp", "watch_pools.1700000000000.tmp"},
       {"watch_pools." + me + ".2.tmp", "watch_pools.1700000000001.tmp", "watch_pools." + ended + ".1.tmp.bak",
        "watch_pools.corrupt-1.json"},
       [&] { return call("POST", "/market/watch-pools", R"({"name":"n"})"); }},
  };
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.store);
    const auto folder = data_.path() / row.folder;
    for (const auto* names : {&row.ended, &row.old, &row.kept})
      for (const auto& n : *names) put_file(folder / n, "partial");
    for (const auto& n : row.old) ASSERT_EQ(::utimensat(AT_FDCWD, (folder / n).c_str(), old_times, 0), 0);
    const auto reply = row.write();
    ASSERT_LT(reply.status, 300) << reply.body;
    for (const auto* names : {&row.ended, &row.old})
      for (const auto& n : *names) EXPECT_FALSE(std::filesystem::exists(folder / n)) << n;
    for (const auto& n : row.kept) EXPECT_TRUE(std::filesystem::exists(folder / n)) << n;
  }
}

}  // namespace
}  // namespace orv::user_data
