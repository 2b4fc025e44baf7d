#include "backend/tdx_universe/tdx_refresh_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv::tdx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(TdxRefreshState, EncodeAndParse) {
  EXPECT_EQ(encode_refresh_state({"20250115", "2025-01-15T01:15:00+00:00", std::string(kTdxRefreshCurrentTag)}),
            "{\n  \"catalog_day\": \"20250115\",\n  \"updated_at\": \"2025-01-15T01:15:00+00:00\",\n"
            "  \"source\": \"tdx-7709-0x044d-exchange-etf-authority-v9\"\n}");
  struct Case {
    const char* text;
    std::optional<RefreshState> state;
  } cases[] = {
      {R"({"catalog_day":"20250115","updated_at":"u","source":"s","extra":1})", RefreshState{"20250115", "u", "s"}},
      {R"(  {"source":"s"}  )", RefreshState{"", "", "s"}},
      {R"(["d","u","s"])", RefreshState{"d", "u", "s"}},
      {R"(["d"])", RefreshState{"d", "", ""}},
      {R"(["d","u","s","x"])", std::nullopt},
      {R"({"catalog_day":"a","catalog_day":"b"})", std::nullopt},
      {R"({"source":7})", std::nullopt},
      {R"({"catalog_day":null})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
      // A file saved by an editor with a byte-order mark is taken; one mark only.
      {"\xEF\xBB\xBF{\"source\":\"s\"}", RefreshState{"", "", "s"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"source\":\"s\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_refresh_state(c.text), c.state) << c.text;
}

TEST(TdxRefreshState, WriteAndRead) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  EXPECT_EQ(read_refresh_state(data), std::nullopt);
  auto at = sys_days{year{2025} / 1 / 15} + hours{1} + minutes{15} + milliseconds{250};
  ASSERT_TRUE(write_refresh_state(data, "20250115", at));
  ASSERT_TRUE(write_refresh_state(data, "20250116", at));
  EXPECT_EQ(read_refresh_state(data),
            (RefreshState{"20250116", "2025-01-15T01:15:00.250+00:00", std::string(kTdxRefreshCurrentTag)}));
  const fs::path file = data / "runtime" / "tdx_universe_refresh_state.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();

  auto refused = write_refresh_state(file, "20250117");  // a file where the folder should be
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("tdx_refresh_create_dir: ")) << refused.error().message;
  EXPECT_EQ(read_refresh_state(data)->catalog_day, "20250116");
  ASSERT_TRUE(write_new_private_file(file.parent_path() / "broken.json", "{", false));
  fs::rename(file.parent_path() / "broken.json", file);
  EXPECT_EQ(read_refresh_state(data), std::nullopt);
}

// A state file the reader refuses (a link, a file others may write) would be
// refused by every write too, and the daily run would repeat for ever: the
// write moves the name aside, keeping it, and writes a new private file.
TEST(TdxRefreshState, RefusedStateFileIsMovedAsideAndWrittenAnew) {
  struct Case {
    const char* what;
    bool link;
  } cases[] = {{"group-writable file", false}, {"link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path file = data / "runtime" / "tdx_universe_refresh_state.json";
    const fs::path outside = tmp.path() / "outside.json";
    auto at = sys_days{year{2025} / 1 / 15};
    if (c.link) {
      ASSERT_TRUE(write_new_private_file(outside, "precious", false));
      fs::create_directories(file.parent_path());
      fs::create_symlink(outside, file);
    } else {
      ASSERT_TRUE(write_refresh_state(data, "20250115", at));
      ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    }
    ASSERT_EQ(read_refresh_state(data), std::nullopt);
    ASSERT_TRUE(write_refresh_state(data, "20250116", at));
    ASSERT_TRUE(read_refresh_state(data));
    EXPECT_EQ(read_refresh_state(data)->catalog_day, "20250116");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("tdx_universe_refresh_state.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::is_symlink(kept[0]), c.link);
    if (c.link) EXPECT_EQ(*read_file(outside), "precious");
  }
}

TEST(TdxRefreshState, LogRecord) {
  auto at = sys_days{year{2025} / 1 / 15};
  auto record = tdx_refresh_log_record("tdx_universe_refresh_ok", {{"zeta", 1}, {"alpha", "a"}}, at);
  EXPECT_EQ(record.dump(), R"({"alpha":"a","event":"tdx_universe_refresh_ok","ts":"2025-01-15T00:00:00+00:00","zeta":1})");
  EXPECT_EQ(tdx_refresh_log_record("e", {{"ts", "given"}, {"event", "other"}}, at).dump(),
            R"({"event":"other","ts":"given"})");
  EXPECT_EQ(tdx_refresh_log_record("e", nlohmann::json::array({1, 2}), at).dump(),
            R"({"event":"e","ts":"2025-01-15T00:00:00+00:00"})");
  // Errors quote outside services: their secrets are masked.
  EXPECT_EQ(tdx_refresh_log_record("e", {{"error", "GET https://h/l?sign=abc: 403"}, {"n", 2}}, at).dump(),
            R"({"error":"GET https://h/l?[redacted] 403","event":"e","n":2,"ts":"2025-01-15T00:00:00+00:00"})");
}

}  // namespace
}  // namespace orv::tdx
