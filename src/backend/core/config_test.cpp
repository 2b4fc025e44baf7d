/*
 * Checks where the data and auth addresses come from: environment variables first, then
 * endpoints.json, then the built-in defaults. The tests enter at three depths: load_endpoints_file
 * for the whole way from a folder to the result, parse_endpoints_text for the wording and position
 * of a failure, and resolve_endpoint_url for choosing and trimming a single value. A file that
 * cannot be used must not stop the load: it gives the defaults and a message on stderr, which is
 * captured around the call. Files are planted in temporary folders and variables are set through
 * ScopedEnv.
 */
#include "backend/core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/private_files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

// The variables cleared before a case sets its own. A value left over from the shell that runs the
// tests would otherwise beat the file and the defaults and change the result.
const char* const kAllVars[] = {
    "ORV_DATA_SERVER_URL", "ORVANTA_AUTH_SERVER_URL", "ORV_KLINE_DATA_COS_SIGN_BASE_URL",
    "ORV_MARKET_DATA_COS_SIGN_BASE_URL", "ORV_AUCTION_COS_SIGN_BASE_URL",
    "ORV_RANKING_COS_SIGN_BASE_URL"};

TEST(EndpointsTest, VariablesThenFileThenDefaults) {
  using Vars = std::vector<std::pair<const char*, const char*>>;
  // The expected defaults are asked from the code under test, so a changed default address does
  // not break these cases.
  const std::string D(default_data_api_url()), A(default_auth_api_url());
  struct Case {
    const char* name;
    Vars vars;
    std::optional<std::string> file;  // endpoints.json text; nullopt: no file
    std::string data, auth;
    std::string stderr_start;  // empty: nothing written
  };
  // A rejected file is dropped whole: with data_api given twice, neither value is used. Repeats
  // count just for the two members that are read, so a second "note" passes. An empty stderr_start
  // demands silence, which makes a missing file, a null member and a lone slash ordinary input,
  // not errors.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, D, A, ""},
      {"variable trimmed, slash removed", {{"ORV_DATA_SERVER_URL", "  https://d.example/ \n"}},
       std::nullopt, "https://d.example", A, ""},
      {"later auth variable beats the file",
       {{"ORV_MARKET_DATA_COS_SIGN_BASE_URL", "https://m.example"}},
       R"({"auth_api":"https://file.example"})", D, "https://m.example", ""},
      {"first auth variable wins",
       {{"ORVANTA_AUTH_SERVER_URL", "https://a.example"}, {"ORV_RANKING_COS_SIGN_BASE_URL", "https://r.example"}},
       std::nullopt, D, "https://a.example", ""},
      {"slashes-only variable is absent", {{"ORV_DATA_SERVER_URL", " /// "}}, std::nullopt, D, A, ""},
      {"file object, slash removed, other member ignored", {},
       R"( {"data_api":"https://f.example/","extra":[1,{"x":2}]} )", "https://f.example", A, ""},
      {"file null member", {}, R"({"data_api":null})", D, A, ""},
      {"file single slash keeps the default", {}, R"({"data_api":"/"})", D, A, ""},
      {"file array of two", {}, R"(["https://fd.example","https://fa.example"])",
       "https://fd.example", "https://fa.example", ""},
      {"file array of one", {}, R"(["https://fd.example"])", D, A, "endpoints.json parse error (falling back to defaults): "},
      {"file array of three", {}, R"(["a","b","c"])", D, A, "endpoints.json parse error"},
      {"duplicate member", {}, R"({"data_api":"https://x.example","data_api":"https://y.example"})", D, A,
       "endpoints.json parse error (falling back to defaults): duplicate field `data_api`"},
      {"repeated member the file does not read", {}, R"({"note":1,"note":2,"auth_api":"https://q.example"})",
       D, "https://q.example", ""},
      {"repeated auth_api", {}, R"({"auth_api":"https://q.example","x":0,"auth_api":"https://r.example"})", D, A,
       "endpoints.json parse error (falling back to defaults): duplicate field `auth_api`"},
      {"nested duplicate is not a top-level duplicate", {}, R"({"x":{"k":1,"k":2},"auth_api":"https://q.example"})",
       D, "https://q.example", ""},
      {"number member", {}, R"({"data_api":5})", D, A, "endpoints.json parse error"},
      {"trailing garbage", {}, R"({"data_api":"https://x.example"} x)", D, A, "endpoints.json parse error"},
      {"not JSON", {}, "nope", D, A, "endpoints.json parse error"},
      {"invalid UTF-8", {}, "{\"data_api\":\"\xff\"}", D, A,
       "endpoints.json read error (falling back to defaults): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::ScopedEnv env;
    // Clearing has to come before the case's own variables are set; the other way round it would
    // wipe them.
    for (const char* v : kAllVars) env.set(v, std::nullopt);
    for (const auto& [k, v] : c.vars) env.set(k, std::string(v));
    if (c.file) ASSERT_TRUE(write_new_private_file(tmp.path() / "endpoints.json", *c.file, false));
    ::testing::internal::CaptureStderr();
    const EndpointsFile got = load_endpoints_file(tmp.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.data_api, c.data);
    EXPECT_EQ(got.auth_api, c.auth);
    if (c.stderr_start.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // rfind with start 0 can match at the front only, so this is a prefix test; the parser's own
      // words after the prefix stay free.
      EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
      EXPECT_EQ(err.back(), '\n');
    }
  }
}

TEST(EndpointsTest, SyntaxErrorsNameLineAndColumn) {
  const EndpointsParse parsed = parse_endpoints_text("{\n  \"data_api\": ,\n}");
  ASSERT_FALSE(parsed.values);
  EXPECT_NE(parsed.error.find("line 2"), std::string::npos) << parsed.error;
  EXPECT_NE(parsed.error.find("column"), std::string::npos) << parsed.error;
}

TEST(EndpointsTest, ValueErrorsNameLineAndColumn) {
  struct Case {
    const char* name;
    const char* text;
    // Searched for anywhere in the error, so an entry may give just the part that matters.
    const char* error;  // the whole failure text
  } cases[] = {
      {"number member", "{\n  \"data_api\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 15"},
      {"array element of the wrong type", "[\"https://d.example\",\n true]",
       "invalid type: boolean `true`, expected a string at line 2 column 2"},
      {"array too short", "[\"https://d.example\"]", "invalid length 1"},
      {"top level of the wrong type", "\n\n  \"https://d.example\"", "line 3 column 3"},
      {"repeated member", "{\"note\":1,\n \"auth_api\":\"a\",\n \"auth_api\":\"b\"}", "line 3 column"},
  };
  // Columns count from 1 and name the first character of the bad value. In the first case two
  // spaces, the ten characters of "data_api" with its quotes, a colon and a space come before the
  // 5, hence column 15; in the second, true starts after one space, hence column 2 and not its
  // end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndpointsParse parsed = parse_endpoints_text(c.text);
    ASSERT_FALSE(parsed.values);
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    EXPECT_NE(parsed.error.find(" at line "), std::string::npos) << parsed.error;
  }
}

TEST(EndpointsTest, UnicodeWhiteSpaceIsTrimmedFromEveryValue) {
  const char* const names[] = {"ORV_DATA_SERVER_URL"};
  struct Case {
    const char* name;
    std::optional<std::string> variable, file;
    std::string want;
  } cases[] = {
      {"ideographic space and no-break space around a variable",
       "\u3000https://v.example/\u00a0", std::nullopt, "https://v.example"},
      {"line separator after the slash", "https://v.example/\u2028", std::nullopt, "https://v.example"},
      {"only Unicode white space: the file is used", "\u2003\u0085", "https://f.example", "https://f.example"},
      {"file value in narrow no-break spaces", std::nullopt, "\u202fhttps://f.example//\u202f",
       "https://f.example"},
      {"file value of white space and a slash: the default", std::nullopt, "\u00a0/\u3000", "https://default"},
      {"white space inside is kept", "https://v.example/a\u00a0b", std::nullopt, "https://v.example/a\u00a0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set(names[0], c.variable);
    EXPECT_EQ(resolve_endpoint_url(names, c.file, "https://default"), c.want);
  }
}

TEST(EndpointsTest, UnreadableFileIsReportedAndIgnored) {
  test::TempDir tmp;
  // A folder under the file's name exists but has no text to read. That must give the read error,
  // unlike a missing file, which is silent.
  fs::create_directory(tmp.path() / "endpoints.json");
  ::testing::internal::CaptureStderr();
  const EndpointsFile got = load_endpoints_file(tmp.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("endpoints.json read error (falling back to defaults): ", 0), 0u) << err;
  EXPECT_EQ(got.data_api, default_data_api_url());
}

// A pipe, a link or a file others may write under the name is never waited on
// nor taken: start-up goes on with the defaults and says why.
TEST(EndpointsTest, AFileTheServiceCannotTrustIsIgnored) {
  // Valid JSON with an address of its own: if the file were read after all, data_api would show
  // this address instead of the default.
  const std::string text = R"({"data_api":"https://planted.invalid"})";
  const struct {
    const char* name;
    // Returns void because the ASSERT macros leave the function with a plain return.
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link",
       [&](const fs::path& p) {
         // The link's target is written the same way as an accepted file, so the link itself is
         // the one thing left to refuse.
         ASSERT_TRUE(write_new_private_file(p.parent_path() / "elsewhere.json", text, false));
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
       }},
      {"mode 0666",
       [&](const fs::path& p) {
         // The mode is changed after the write, since chmod sets the bits exactly while a mode
         // given at creation is cut by the umask.
         ASSERT_TRUE(write_new_private_file(p, text, false));
         ::chmod(p.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    c.plant(tmp.path() / "endpoints.json");
    ::testing::internal::CaptureStderr();
    // With the pipe, nobody ever writes to the other end; a load that waited for data would hang
    // here.
    const EndpointsFile got = load_endpoints_file(tmp.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("endpoints.json read error (falling back to defaults): ", 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(got.data_api, default_data_api_url()) << c.name;
  }
}

}  // namespace
}  // namespace orv
