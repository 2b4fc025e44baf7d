/*
 * Tests the cache helpers on real files in temporary folders: which path a cache name resolves to,
 * how a gzip file becomes JSON or an error with a fixed prefix, and how loosely typed JSON values
 * become text, codes and dates. The file tests follow the order of use, from choosing a path to
 * reading and unpacking its bytes. The text tests are tables run in loops, and where a helper has
 * one form for nlohmann values and one for JsonRef, the same row goes through both so that a
 * difference between them shows.
 */
#include "backend/market_data/market_data_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "json_reader.hpp"
#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// Returns the root as an optional, the form in which json_ref_text also receives a missing value.
std::optional<cme::JsonRef> parsed_root(const std::shared_ptr<const cme::JsonDocument>& doc) { return doc->root(); }

TEST(MarketDataCacheTest, RuntimeCacheFileFindsOnlyFilesInsideTheFolder) {
  test::TempDir root;
  const fs::path folder = root.path() / "runtime" / "tushare_feature_cache";
  test::write_plain_file(folder / "market-hot-full.json.gz", "x");
  test::write_plain_file(folder / "sub" / "a.json", "x");
  // A directory named like a cache file checks that existing is not enough: the entry must be a
  // file.
  fs::create_directories(folder / "a_folder.json.gz");
  test::write_plain_file(root.path() / "outside.json", "x");
  fs::create_symlink(root.path() / "outside.json", folder / "leads_out.json");
  fs::create_symlink(folder / "market-hot-full.json.gz", folder / "inside_link.json.gz");

  EXPECT_EQ(runtime_cache_file(root.path(), "tushare_feature_cache", "market-hot-full.json.gz"),
            folder / "market-hot-full.json.gz");
  EXPECT_EQ(runtime_cache_file(root.path(), "tushare_feature_cache", "sub/a.json"), folder / "sub" / "a.json");
  // The answer keeps the link's own name and is not replaced by the target's.
  EXPECT_EQ(runtime_cache_file(root.path(), "tushare_feature_cache", "inside_link.json.gz"),
            folder / "inside_link.json.gz");
  // "sub/../market-hot-full.json.gz" and "sub//a.json" are refused although the file system would
  // resolve both to files inside the folder, so the spelling of a name counts and not just where
  // it leads. The explicit length 3 keeps the bytes from the NUL onwards in the string.
  const std::string refused[] = {"../x.json.gz", "/etc/hosts", "a_folder.json.gz", "missing.json.gz",
                                 "sub//a.json",  "sub/",       "",                 std::string("a\0b", 3),
                                 "leads_out.json", "sub/../market-hot-full.json.gz", "../../outside.json"};
  for (const std::string& name : refused)
    EXPECT_EQ(runtime_cache_file(root.path(), "tushare_feature_cache", name), std::nullopt) << name;
}

TEST(MarketDataCacheTest, MarketDataCachePathTakesRegularFilesOnly) {
  test::TempDir root, elsewhere;
  // This file stays in place for the whole test, so an ignored override shows up as this path and
  // not as nullopt.
  const fs::path cached = test::market_cache_file(root.path(), "market-fundamentals.json.gz");
  test::write_gz_file(cached, "{}");
  test::write_gz_file(elsewhere.path() / "f.json.gz", "{}");
  test::ScopedEnv env;
  env.set("ORV_MARKET_FUNDAMENTALS_PATH", elsewhere.path().string());  // a folder: ignored
  EXPECT_EQ(market_data_cache_path(root.path(), "market-fundamentals.json.gz"), cached);
  env.set("ORV_MARKET_FUNDAMENTALS_PATH", (elsewhere.path() / "f.json.gz").string());
  EXPECT_EQ(market_data_cache_path(root.path(), "market-fundamentals.json.gz"), elsewhere.path() / "f.json.gz");
  // An override the read would refuse is not chosen: the folder's file is read.
  const fs::path link = elsewhere.path() / "link.json.gz";
  fs::create_symlink(elsewhere.path() / "f.json.gz", link);
  const fs::path shared = elsewhere.path() / "shared.json.gz";
  test::write_gz_file(shared, "{}");
  fs::permissions(shared, fs::perms::group_write, fs::perm_options::add);
  // The reader must refuse the same two files as the path choice; if only the reader did, a bad
  // override would hide the usable file in the folder.
  for (const fs::path& refused : {link, shared}) {
    env.set("ORV_MARKET_FUNDAMENTALS_PATH", refused.string());
    EXPECT_EQ(market_data_cache_path(root.path(), "market-fundamentals.json.gz"), cached) << refused;
    EXPECT_FALSE(read_gz_file(refused)) << refused;
  }
  // Other names never consult the variable.
  EXPECT_EQ(market_data_cache_path(root.path(), "market-universe.json.gz"), std::nullopt);
  // A directory in the cache file's place gives the same answer as no file.
  fs::create_directories(test::market_cache_file(root.path(), "sector-metadata.json.gz"));
  EXPECT_EQ(market_data_cache_path(root.path(), "sector-metadata.json.gz"), std::nullopt);
}

TEST(MarketDataCacheTest, ReadGzJsonFileTexts) {
  test::TempDir dir;
  const fs::path empty = dir.path() / "empty.json.gz";
  // Zero bytes hold no gzip member, so this must be a decode error and not an empty value.
  test::write_plain_file(empty, "");
  const fs::path ok = dir.path() / "ok.json.gz";
  test::write_gz_file(ok, " [1,2] ");
  const fs::path stray = dir.path() / "stray.json.gz";
  // The array is already complete before the x, so this checks that text after the value is
  // refused, while the blanks around the value in `ok` are accepted.
  test::write_gz_file(stray, "[1,2]x");
  const fs::path plain = dir.path() / "plain.json.gz";
  test::write_plain_file(plain, "[1,2]");

  auto e = read_gz_json_file(empty);
  ASSERT_FALSE(e);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // wording of the cause open.
  EXPECT_EQ(e.error().message.rfind("decode " + empty.string() + " failed: ", 0), 0u) << e.error().message;
  EXPECT_EQ(read_gz_json_file(ok).value(), nlohmann::json::parse("[1,2]"));
  auto s = read_gz_json_file(stray);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("parse " + stray.string() + " failed: ", 0), 0u) << s.error().message;
  auto p = read_gz_json_file(plain);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message.rfind("decode ", 0), 0u);
  auto m = read_gz_json_file(dir.path() / "missing.gz");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message.rfind("open " + (dir.path() / "missing.gz").string() + " failed: ", 0), 0u);

  auto strict = read_gz_json_document(stray);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message.rfind("parse " + stray.string() + " failed: ", 0), 0u);
  auto doc = read_gz_json_document(ok);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->root().size(), 2u);
}

TEST(MarketDataCacheTest, ReadsEveryMemberOfAMultiMemberGzip) {
  test::TempDir dir;
  const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt", joined = dir.path() / "joined.json.gz";
  // The text is split inside the array, so neither member is valid JSON alone and a reader that
  // stops after the first one fails the test.
  std::ofstream(a) << "{\"rows\":[1,";
  std::ofstream(b) << "2,3]}";
  std::string cmd = "gzip -c '" + a.string() + "' > '" + joined.string() + "' && gzip -c '" + b.string() +
                    "' >> '" + joined.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto value = read_gz_json_file(joined);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"rows":[1,2,3]})"));
  // A member cut short is a decode error.
  std::string bytes = test::read_file_or_empty(joined);
  // A gzip member ends in an eight-byte checksum and length. Cutting six bytes leaves the
  // compressed data whole and only this trailer short, which must still be an error.
  test::write_plain_file(joined, bytes.substr(0, bytes.size() - 6));
  EXPECT_FALSE(read_gz_json_file(joined));
}

// The output limit holds across members and stops the inflating as soon as it
// is passed (a small input unpacks to many times its size).
TEST(MarketDataCacheTest, GunzipStopsPastItsOutputLimit) {
  test::TempDir dir;
  const fs::path one = dir.path() / "one.gz";
  test::write_gz_file(one, std::string(100'000, 'a'));
  std::string bytes = test::read_file_or_empty(one);
  ASSERT_LT(bytes.size(), 1000u);
  // The limit is inclusive: exactly 100,000 bytes pass, and one byte less of allowance fails.
  EXPECT_EQ(gunzip_bytes(bytes, 100'000).value(), std::string(100'000, 'a'));
  auto over = gunzip_bytes(bytes, 99'999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "decode_failed");
  EXPECT_EQ(over.error().message, "more than the size limit");
  const std::string twice = bytes + bytes;
  EXPECT_EQ(gunzip_bytes(twice, 200'000).value().size(), 200'000u);
  // Each member unpacks to 100,000 bytes and would fit within 150,000 alone; only their sum passes
  // the limit.
  EXPECT_FALSE(gunzip_bytes(twice, 150'000));
}

TEST(MarketDataCacheTest, TextHelpers) {
  // The character is encoded byte by byte from its UTF-8 form, giving three escapes, and a space
  // becomes %20 rather than a plus sign.
  EXPECT_EQ(percent_encode_component("a b/中~"), "a%20b%2F%E4%B8%AD~");
  EXPECT_EQ(percent_encode_component(""), "");
  EXPECT_EQ(percent_encode_component("+&=-._"), "%2B%26%3D-._");

  // Strings lose surrounding blanks, including the wide space U+3000, and embedded NULs. Null,
  // objects and arrays give empty text, and a float keeps its form, so 2.0 does not become 2.
  struct ScalarCase {
    const char* json;
    const char* text;
  } scalars[] = {{R"(" 600000 ")", "600000"}, {"600000", "600000"}, {"1.5", "1.5"},   {"false", "false"},
                 {"null", ""},               {"{}", ""},           {"[1]", ""},      {R"("a\u0000b")", "ab"},
                 {"-7", "-7"},               {"1e20", "1e+20"},     {"2.0", "2.0"},   {R"("\u3000x\u3000")", "x"}};
  for (const auto& c : scalars) {
    nlohmann::json v = nlohmann::json::parse(c.json);
    EXPECT_EQ(json_scalar_text(&v), c.text) << c.json;
    auto doc = parse_json_document(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(json_ref_text(parsed_root(*doc)), c.text) << c.json;
  }
  EXPECT_EQ(json_scalar_text(static_cast<const nlohmann::json*>(nullptr)), "");
  EXPECT_EQ(json_ref_text(std::nullopt), "");

  // Only digits count, and the last six are kept: "20240105" gives "240105". Fewer than six stay
  // as they are, without padding.
  struct CodeCase {
    const char* in;
    const char* out;
  } codes[] = {{"SH600000", "600000"}, {"sz000001.SZ", "000001"}, {"00700", "00700"},
               {"20240105", "240105"}, {"ST", ""},                {"", ""}};
  for (const auto& c : codes) EXPECT_EQ(six_digit_code(c.in), c.out) << c.in;

  // A trade_date that is present but null still wins over rank_time and gives an empty key. Digits
  // are collected without padding, so "2024-1-5" becomes "202415", and a time after the date is
  // cut off.
  struct DateKeyCase {
    const char* row;
    const char* key;
  } keys[] = {{R"({"trade_date":"2024-01-05"})", "20240105"},
              {R"({"rank_time":"2024-01-05 09:30:00"})", "20240105"},
              {R"({"trade_date":null,"rank_time":"2024-01-05"})", ""},
              {R"({"trade_date":"2024-1-5"})", "202415"},
              {R"({"trade_date":20240105})", "20240105"},
              {R"([1])", ""},
              {R"({})", ""}};
  for (const auto& c : keys) {
    EXPECT_EQ(row_date_key(nlohmann::json::parse(c.row)), c.key) << c.row;
    auto doc = parse_json_document(c.row);
    ASSERT_TRUE(doc);
    EXPECT_EQ(row_date_key((*doc)->root()), c.key) << c.row;
  }

  // Eight bare digits gain dashes and a trailing time is dropped, while a date in another form is
  // only trimmed.
  struct DashCase {
    const char* in;
    const char* out;
  } dashes[] = {{"20240105", "2024-01-05"}, {"2024-01-05 09:30", "2024-01-05"}, {" 2024/1/5 ", "2024/1/5"},
                {"", ""}};
  for (const auto& c : dashes) EXPECT_EQ(dashed_date_text(c.in), c.out) << c.in;
}

TEST(MarketDataCacheTest, LastMemberKeepsTheLaterOfRepeats) {
  auto doc = parse_json_document(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(doc);
  // The first "a" holds 1, so 3 shows that the later member wins.
  EXPECT_EQ(last_member((*doc)->root(), "a")->uint_value(), 3u);
  EXPECT_FALSE(last_member((*doc)->root(), "c"));
}

}  // namespace
}  // namespace orv::market
