#include "backend/market_packages/market_package_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {
namespace fs = std::filesystem;

std::string slurp_cache_file(const fs::path& p) { return *read_file(p); }
void put_cache_fixture(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(MarketPackageCache, TableTempNamesAndDigest) {
  const auto& table = package_file_table();
  EXPECT_EQ(table[0].file, "market-universe.json.gz");
  EXPECT_EQ(package_file_path("/d", table[0]), fs::path("/d/runtime/market_data_cache/market-universe-metadata.json.gz"));
  EXPECT_EQ(package_file_path("/d", table[4]),
            fs::path("/d/runtime/symbol_market_profile_cache/symbol-market-profile.json.gz"));
  EXPECT_EQ(cache_temp_path("/c/sector-metadata.json.gz", 77), fs::path("/c/sector-metadata.json.tmp.77"));
  EXPECT_EQ(cache_temp_path("/c/market-universe-metadata.json.gz", 77),
            fs::path("/c/market-universe-metadata.json.tmp.77"));
  EXPECT_EQ(cache_temp_path("/c/plain", 5), fs::path("/c/plain.tmp.5"));

  EXPECT_EQ(digest_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(MarketPackageCache, WritesThroughTempAndCleansUpOnFailure) {
  test::TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "sector-metadata.json.gz";
  const fs::path tmp = cache_temp_path(target, ::getpid());
  put_cache_fixture(tmp, "stale leftover");
  ASSERT_TRUE(write_cache_file(target, "new bytes"));
  EXPECT_EQ(slurp_cache_file(target), "new bytes");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The folders it makes are private whatever the creation mask says.
  const mode_t mask = ::umask(002);
  ASSERT_TRUE(write_cache_file(dir.path() / "c" / "d" / "sector-metadata.json.gz", "bytes"));
  ::umask(mask);
  for (const fs::path& made : {dir.path() / "c", dir.path() / "c" / "d"})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;

  // A folder in the target's place: the rename fails and the temp file goes.
  const fs::path folder_target = dir.path() / "x.json.gz";
  fs::create_directories(folder_target / "inner");
  auto r = write_cache_file(folder_target, "bytes");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("replace_cache: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(cache_temp_path(folder_target, ::getpid())));

  // A file where a folder should be.
  put_cache_fixture(dir.path() / "file", "x");
  auto d = write_cache_file(dir.path() / "file" / "t.json.gz", "bytes");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("create_cache_dir: ")) << d.error().message;
}

TEST(MarketPackageCache, RestoresInReverseAndReportsEveryFailure) {
  test::TempDir dir;
  const fs::path a = dir.path() / "a.json.gz", b = dir.path() / "b.json.gz", gone = dir.path() / "gone.json.gz";
  put_cache_fixture(a, "new a");
  put_cache_fixture(b, "new b");
  std::vector<StagedPackageFile> entries{
      {a, "a.json.gz", "new a", std::string("old a")},
      {b, "b.json.gz", "new b", std::nullopt},
      {gone, "gone.json.gz", "", std::nullopt},
  };
  ASSERT_TRUE(restore_package_files(entries));
  EXPECT_EQ(slurp_cache_file(a), "old a");
  EXPECT_FALSE(fs::exists(b));

  // Two targets that cannot be put back: both named, the later entry first.
  const fs::path d1 = dir.path() / "d1.json.gz", d2 = dir.path() / "d2.json.gz";
  fs::create_directories(d1 / "x");
  fs::create_directories(d2 / "x");
  auto r = restore_package_files({{d1, "d1.json.gz", "", std::string("p")}, {d2, "d2.json.gz", "", std::nullopt}});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  EXPECT_TRUE(m.starts_with("d2.json.gz: remove ")) << m;
  EXPECT_NE(m.find("; d1.json.gz: replace_cache: "), std::string::npos) << m;
}

}  // namespace
}  // namespace orv::market
