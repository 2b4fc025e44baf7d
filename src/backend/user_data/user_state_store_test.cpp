#include "backend/user_data/user_state_store.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/user_data/alerts_store.hpp"
#include "backend/user_data/layouts_store.hpp"
#include "backend/user_data/notes_store.hpp"
#include "backend/user_data/user_data_test_fixture.hpp"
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

}  // namespace
}  // namespace orv::user_data
