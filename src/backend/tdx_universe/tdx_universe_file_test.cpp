#include "backend/tdx_universe/tdx_universe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace orv::tdx {
namespace {

namespace fs = std::filesystem;

std::string gunzip(const std::string& bytes) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

std::string slurp_universe_file(const fs::path& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  char buf[4096];
  for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (f) std::fclose(f);
  return out;
}

std::vector<fs::path> leftovers(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(TdxUniverseFile, Rfc3339Utc) {
  using namespace std::chrono;
  sys_seconds base = sys_days{year{2026} / 8 / 7} + hours{1} + minutes{2} + seconds{3};
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {0ns, "2026-08-07T01:02:03+00:00"},          {500ms, "2026-08-07T01:02:03.500+00:00"},
      {1us, "2026-08-07T01:02:03.000001+00:00"},   {1ns, "2026-08-07T01:02:03.000000001+00:00"},
      {123456789ns, "2026-08-07T01:02:03.123456789+00:00"}, {120us, "2026-08-07T01:02:03.000120+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(base.time_since_epoch() + c.extra)), c.text);
}

TEST(TdxUniverseFile, EncodingIsCompactSortedAndByteStable) {
  using namespace std::chrono;
  auto now = sys_days{year{2026} / 8 / 7} + hours{1};
  auto empty = encode_tdx_universe({}, "20260807", now);
  ASSERT_TRUE(empty);
  // gzip header: magic, deflate, no flags, mtime 0, extra flags 0, OS 255.
  EXPECT_EQ(empty->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gunzip(*empty),
            R"({"data_version":"tdx-20260807","rows":[],"source":"tdx-7709-0x044d","updated_at":"2026-08-07T01:00:00+00:00"})");

  std::vector<market::UniverseRow> rows{
      {{"symbol", "600000"}, {"name", "浦发银行"}, {"is_st", false}, {"exchange", "SH"},
       {"permission_tags", {"market_basic", "main_board"}}},
  };
  auto one = encode_tdx_universe(rows, "20260807", now);
  ASSERT_TRUE(one);
  EXPECT_EQ(gunzip(*one),
            R"({"data_version":"tdx-20260807","rows":[{"exchange":"SH","is_st":false,"name":"浦发银行",)"
            R"("permission_tags":["market_basic","main_board"],"symbol":"600000"}],"source":"tdx-7709-0x044d",)"
            R"("updated_at":"2026-08-07T01:00:00+00:00"})");
  EXPECT_EQ(*one, *encode_tdx_universe(rows, "20260807", now));  // same text, same bytes
  // The package reader takes the document (and ignores `source`).
  auto pkg = market::parse_package(gunzip(*one));
  ASSERT_TRUE(pkg) << pkg.error().message;
  EXPECT_EQ(pkg->selected_rows().size(), 1u);
}

TEST(TdxUniverseFile, TempPathNames) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(tdx_universe_temp_path("/d/market-universe.json.gz").filename().string().starts_with(
      "market-universe.json.tmp." + pid + "."));
  EXPECT_TRUE(tdx_universe_temp_path("/d/state").filename().string().starts_with("state.tmp." + pid + "."));
  EXPECT_EQ(tdx_universe_temp_path("/d/x.gz").parent_path(), fs::path("/d"));
}

TEST(TdxUniverseFile, WriteReplacesAtomicallyAndCleansUp) {
  test::TempDir tmp;
  const fs::path cache = tmp.path() / "data" / "runtime" / "market_data_cache";
  const fs::path target = cache / "market-universe.json.gz";

  ASSERT_TRUE(write_tdx_universe(target, "first"));  // creates the missing folders
  ASSERT_TRUE(write_tdx_universe(target, "second"));
  EXPECT_EQ(slurp_universe_file(target), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(cache).empty());

  // A target that cannot be replaced (a folder) leaves no temporary file.
  const fs::path blocked = cache / "blocked.json.gz";
  fs::create_directories(blocked / "inside");
  auto refused = write_tdx_universe(blocked, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("tdx_universe_replace: ")) << refused.error().message;
  EXPECT_TRUE(leftovers(cache).empty());

  struct Case {
    fs::path target;
    const char* error;
  } cases[] = {
      {"", "tdx_universe_target_has_no_parent"},
      {"/", "tdx_universe_target_has_no_parent"},
      {target / "under-a-file.gz", "tdx_universe_create_dir: "},
  };
  for (const auto& c : cases) {
    auto r = write_tdx_universe(c.target, "x");
    ASSERT_FALSE(r) << c.target;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.target << ": " << r.error().message;
  }
  EXPECT_EQ(slurp_universe_file(target), "second");

  // The copy writer swallows its failures and writes where it can.
  store_tdx_universe_copy(target, "ignored");
  store_tdx_universe_copy(tmp.path() / "data", "copy");
  EXPECT_EQ(slurp_universe_file(cache / "market-universe-tdx.json.gz"), "copy");
}

// A crash between creating and renaming leaves "<stem>.tmp.<pid>.<ns>"; the
// writer's first write in a process removes those of gone processes and
// those older than an hour, and nothing that only looks alike.
TEST(TdxUniverseFile, FirstWriteRemovesTheWritersOwnStaleTemporaries) {
  test::TempDir tmp;
  const fs::path cache = tmp.path() / "cache";
  fs::create_directories(cache);
  const pid_t gone = test::ended_process_id();
  const std::string me = std::to_string(::getpid());
  const std::string dead = std::to_string(gone);
  auto put = [&](const std::string& name) {
    std::ofstream(cache / name) << "partial";
  };
  const std::vector<std::string> stale = {
      "market-universe.json.tmp." + dead + ".1765000000000000001",
      "market-universe.json.tmp." + me + ".1",  // ours, but made old below
  };
  const std::vector<std::string> kept = {
      "market-universe.json.tmp." + me + ".2",                 // a live writer's
      "market-universe.json.tmp." + dead,                      // another writer's pattern
      "market-universe.json.tmp." + dead + ".12.bak",
      "market-universe.json.tmp." + dead + ".x",
      "other.json.tmp." + dead + ".5",
      "xmarket-universe.json.tmp." + dead + ".5",
  };
  for (const auto& n : stale) put(n);
  for (const auto& n : kept) put(n);
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (cache / stale[1]).c_str(), old_times, 0), 0);

  ASSERT_TRUE(write_tdx_universe(cache / "market-universe.json.gz", "new"));
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(cache / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(cache / n)) << n;
  EXPECT_EQ(slurp_universe_file(cache / "market-universe.json.gz"), "new");
}

}  // namespace
}  // namespace orv::tdx
