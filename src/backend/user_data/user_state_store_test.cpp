#include "backend/user_data/user_state_store.hpp"

#include <fstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orv::user_data
