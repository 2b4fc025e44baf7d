#include "backend/market/iwencai_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>

#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// Every IWENCAI_* variable and the prefix setting cleared for one test.
struct IwencaiCleanEnv {
  IwencaiCleanEnv() {
    for (const char* n : {"IWENCAI_API_KEY", "IWENCAI_BASE_URL", "IWENCAI_API_URL", "IWENCAI_SKILL_ID",
                          "IWENCAI_SKILL_VERSION", "IWENCAI_PLUGIN_ID", "IWENCAI_PLUGIN_VERSION",
                          "ORVANTA_IWENCAI_KEY_PREFIX"})
      env.set(n, std::nullopt);
  }
  test::ScopedEnv env;
};

TEST(IwencaiConfigTest, ParsingTable) {
  IwencaiCleanEnv clean;
  struct Case {
    const char* text;
    const char* key;
    const char* other = "";  // base_url
    const char* what = "";
  } cases[] = {
      {"  abc123  ", "abc123", "", "bare key"},
      {"\"abc123\",", "abc123", "", "bare key, quotes and a comma"},
      {"'abc'", "abc", "", "single quotes"},
      {"export IWENCAI_API_KEY=\"k1\" # note", "k1", "", "export, quoted value, comment"},
      {"export export IWENCAI_API_KEY=k2", "k2", "", "export twice"},
      {"\"IWENCAI_API_KEY\"=k3", "k3", "", "double-quoted name"},
      {"'IWENCAI_API_KEY':k4", "k4", "", "single-quoted name and colon"},
      {"IWENCAI_API_KEY: k5;x", "k5", "", "colon, blank, semicolon ends"},
      {"IWENCAI_API_KEY =k6", "", "", "a blank before the separator does not match"},
      {"API_KEY=first\nIWENCAI_API_KEY=second", "first", "", "the earliest line decides"},
      {"IWENCAI_API_KEY=a\r\nIWENCAI_BASE_URL=https://b.example/", "a", "https://b.example/", "CRLF lines"},
      {"see IWENCAI_API_KEY=mid, ok", "mid", "", "whole-text pass"},
      {"IWENCAI_API_KEY=\nnext word", "next", "", "whole-text pass takes the next line's word"},
      {"IWENCAI_API_KEY=\"\"", "", "", "an empty quoted value is a value"},
      {"IWENCAI_BASE_URL=https://only.example", "", "https://only.example", "no key line: no key"},
      {"BASE_URL=x", "", "x", "no key line: no key"},
      {"two words", "", "", "not a single token"},
      {"<p>Your key: sk-TOKEN42</p>", "sk-TOKEN42", "", "project-key token in free text"},
      {"IWENCAI_API_KEY=other\nsk-wins", "sk-wins", "", "the token beats a key line"},
      {"x\"sk-q'y", "sk-q", "", "a token stops at quotes"},
      {R"({"key":"jk","BASE_URL":"no","IWENCAI_BASE_URL":"u"})", "jk", "u", "JSON: `key`, names by the JSON table"},
      {R"({"api_key":5,"IWENCAI_API_KEY":" \"jk2\", "})", "jk2", "", "JSON: the first string member, cleaned"},
      {R"({"note":"sk-inside"})", "", "", "JSON: no token search"},
      {R"(["abc"])", R"(["abc"])", "", "JSON that is not an object: read as text, one token"},
      {"", "", "", "empty"},
  };
  for (const Case& c : cases) {
    const IwencaiConfig config = parse_iwencai_config(c.text);
    EXPECT_EQ(config.api_key, c.key) << c.what << ": " << c.text;
    EXPECT_EQ(config.base_url, c.other) << c.what << ": " << c.text;
  }
}

TEST(IwencaiConfigTest, PrefixSetting) {
  IwencaiCleanEnv clean;
  clean.env.set("ORVANTA_IWENCAI_KEY_PREFIX", "proj_");
  EXPECT_EQ(parse_iwencai_config("key is proj_77 ok").api_key, "proj_77");
  EXPECT_EQ(parse_iwencai_config("key is sk-77 ok").api_key, "");
}

TEST(IwencaiConfigTest, ValueHelpers) {
  EXPECT_EQ(clean_config_value("  \"'v'\",,  "), "v");  // commas, then double, then single quotes
  EXPECT_EQ(clean_config_value(" 'v' "), "v");
  EXPECT_EQ(extract_config_value("A=\"x y\" z", "A="), "x y");
  EXPECT_EQ(extract_config_value("A='open", "A="), "open");
  EXPECT_EQ(extract_config_value("A=v\u3000w", "A="), "v") << "Unicode white space ends a plain value";
  EXPECT_EQ(extract_config_value("A=   ", "A="), std::nullopt);
  EXPECT_EQ(extract_config_value("B=1", "A="), std::nullopt);
}

TEST(IwencaiConfigTest, FileFirstThenEnvironment) {
  IwencaiCleanEnv clean;
  test::TempDir data;
  clean.env.set("IWENCAI_API_KEY", "env-key").set("IWENCAI_SKILL_ID", "env-skill");
  IwencaiConfig from_env = load_iwencai_config(data.path());
  EXPECT_EQ(from_env.api_key, "env-key");
  EXPECT_EQ(from_env.skill_id, "env-skill");

  test::write_plain_file(iwencai_key_path(data.path()), "file-key");
  IwencaiConfig from_file = load_iwencai_config(data.path());
  EXPECT_EQ(from_file.api_key, "file-key");
  EXPECT_EQ(from_file.skill_id, "") << "a file with a key ignores the environment";

  // A file without a key falls back to the environment alone.
  test::write_plain_file(iwencai_key_path(data.path()), "IWENCAI_SKILL_ID=file-skill\nIWENCAI_BASE_URL=x");
  EXPECT_EQ(load_iwencai_config(data.path()).skill_id, "env-skill");

  // Only other variables set: no key (the settings are not a key).
  clean.env.set("IWENCAI_API_KEY", "   ");
  EXPECT_EQ(load_iwencai_config(data.path()).api_key, "");
}

TEST(IwencaiConfigTest, SaveReplacesTheFileByRename) {
  test::TempDir data;
  const fs::path path = iwencai_key_path(data.path());
  test::write_plain_file(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  IwencaiConfig c;
  c.api_key = "k\"1";
  c.skill_id = "s";
  ASSERT_TRUE(save_iwencai_config(data.path(), c));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's place";
  const std::string text = test::read_file_or_empty(path);
  EXPECT_EQ(text,
            "{\n  \"api_key\": \"k\\\"1\",\n  \"base_url\": \"\",\n  \"api_url\": \"\",\n  \"skill_id\": \"s\",\n"
            "  \"skill_version\": \"\",\n  \"plugin_id\": \"\",\n  \"plugin_version\": \"\"\n}");
  EXPECT_EQ(parse_iwencai_config(text).api_key, "k\"1");
  EXPECT_EQ(std::distance(fs::directory_iterator(data.path()), {}), 1) << "no temporary left";
}

}  // namespace
}  // namespace orv::market
