/*
 * Runs the query reader, the disk replies and the limit shard reader on gzip files in a temporary
 * folder. write_package dates each file relative to the fixed kFeatureNow, and reply gives parsed
 * JSON, or nothing where the route would ask the sidecar. LimitShardsTest adds shard files, which
 * are written first so that the package can declare their size and digest; the tests then alter
 * those declarations or the files.
 */
#include "backend/market_data/feature_package.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/limit_shards.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fixed time handed to the code under test, so ages close to the 1800 s limit do not depend on
// when or how fast the tests run.
const WallTime kFeatureNow = WallTime(std::chrono::seconds(1704247200));

// A negative age puts the file in the future. A failed assertion here leaves only this helper, not
// the calling test.
void set_feature_age(const fs::path& path, std::int64_t secs) {
  auto t = std::chrono::duration_cast<std::chrono::seconds>(kFeatureNow.time_since_epoch()).count() - secs;
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A refused query records a failure and gives an empty one, so the calling test goes on without
// reading a value that is not there.
FeatureQuery query_of(std::string_view raw) {
  auto q = read_feature_query(raw);
  EXPECT_TRUE(q) << raw;
  return q ? *q : FeatureQuery{};
}

class FeaturePackageTest : public ::testing::Test {
 protected:
  // Drops generations left by earlier tests in the same process, so each test starts from its own
  // files.
  FeaturePackageTest() { clear_file_generations(); }

  fs::path write_package(std::string_view file, std::string_view doc, std::int64_t age = 60) {
    fs::path p = root_.path() / "runtime" / "tushare_feature_cache" / std::string(file);
    test::write_gz_file(p, doc);
    // Has to follow the write, which sets the modified time from the real clock.
    set_feature_age(p, age);
    return p;
  }
  std::optional<json> reply(std::string_view key, std::string_view raw_query) {
    auto body = feature_package_reply(root_.path(), query_of(raw_query), key, kFeatureNow);
    if (!body) return std::nullopt;
    // Parsing also checks that the hand-built text is valid JSON, as parse throws on anything
    // else.
    return json::parse(*body);
  }

  test::TempDir root_;
};

TEST(FeatureQueryTest, ReadsAndRefuses) {
  // A bare plus decodes to a blank, so a leading plus on a number has to be sent as %2B.
  auto q = query_of("section=a+b&source=s&limit=%2B5&offset=007&force=1&realtime=0&other=x");
  EXPECT_EQ(q.section, "a b");
  EXPECT_EQ(q.source, "s");
  EXPECT_EQ(q.limit, 5u);
  EXPECT_EQ(q.offset, 7u);
  EXPECT_EQ(q.force, "1");
  EXPECT_EQ(q.realtime, "0");
  // Covers a minus sign, no digits, a decoded blank, a fraction, one more than the 64-bit maximum,
  // and repeated keys, which are refused even when both values agree.
  for (const char* bad : {"limit=-1", "limit=", "limit=%205", "offset=1.5", "limit=18446744073709551616",
                          "section=a&section=b", "force=1&force=1"}) {
    auto r = read_feature_query(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400u) << bad;
  }
  auto dup = read_feature_query("limit=1&limit=2");
  EXPECT_EQ(dup.error().body, "Failed to deserialize query string: duplicate field `limit`");
  EXPECT_TRUE(read_feature_query("limit=18446744073709551615"));
}

TEST(FeatureQueryTest, SidecarPath) {
  // The force flag is a column of its own because the path takes it from the argument: with false,
  // a force=1 in the query is left out.
  struct Case {
    const char* raw;
    bool force;
    const char* path;
  } cases[] = {
      {"", false, "/market/hot"},
      {"section=a%20b&limit=%2B5", false, "/market/hot?section=a%20b&limit=5"},
      {"source=abc&limit=007", false, "/market/hot?section=abc&limit=7"},
      {"section=%20&source=abc", false, "/market/hot"},
      {"offset=3&force=1&realtime=%20", true, "/market/hot?offset=3&force=1"},
      {"force=1&realtime=1", false, "/market/hot?realtime=1"},
      {"realtime=0&force=1&section=x&limit=1&offset=2", true,
       "/market/hot?section=x&limit=1&offset=2&force=1&realtime=0"},
      {"section=%E8%A1%8C&realtime=a%26b", false, "/market/hot?section=%E8%A1%8C&realtime=a%26b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sidecar_feature_path("/market/hot", query_of(c.raw), c.force), c.path) << c.raw;
}

TEST_F(FeaturePackageTest, PagesOneSection) {
  write_package("market-hot-full.json.gz",
                R"({"data_version":"v1","updated_at":"u","sections":{"abc":[{"a":1},{"a":2},{"a":3},{"a":4}],
                 "obj":{"rows":[{"b":1}],"dates":["2024-01-05"]}}})");
  // One row is left after the offset, so data holds one row while the reply still reports the
  // limit of 2 that was asked for.
  auto r = reply("hot", "section=abc&limit=2&offset=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"as_of_date":null,"data":[{"a":4}],"data_version":"v1","dates":[],"error":"",
      "kind":"hot","limit":2,"offset":3,"s":"ok","section":"abc","source":"client_cache","stale":false,"total":4,
      "updated_at":"u"})"));
  EXPECT_EQ((*reply("hot", "section=abc&offset=9"))["offset"], 4);
  EXPECT_EQ((*reply("hot", "section=abc&offset=9"))["data"], json::array());
  // A limit of 0 lifts the limit, so the three rows after the first come back.
  EXPECT_EQ((*reply("hot", "section=abc&limit=0&offset=1"))["data"].size(), 3u);
  // Adding this limit to the offset of 1 would wrap to 0 and empty the page; the reply must hold
  // the same three rows.
  EXPECT_EQ((*reply("hot", "section=abc&limit=18446744073709551615&offset=1"))["data"].size(), 3u);
  EXPECT_EQ((*reply("hot", "section=abc"))["limit"], 5000);
  auto by_source = reply("hot", "source=obj");
  ASSERT_TRUE(by_source);
  EXPECT_EQ((*by_source)["section"], "obj");
  EXPECT_EQ((*by_source)["dates"], json::parse(R"(["2024-01-05"])"));
  EXPECT_EQ((*by_source)["data"], json::parse(R"([{"b":1}])"));
  // An unknown section is answered from disk with no rows, not handed to the sidecar.
  auto unknown = reply("hot", "section=nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["total"], 0);
}

TEST_F(FeaturePackageTest, RowsPassThroughAsWritten) {
  write_package("market-hot-full.json.gz", R"({"rows":[{"z":1.50,"a":"x"}]})");
  // Looks at the raw text, since parsing would hide a change from 1.50 to 1.5 or a new order of z
  // and a.
  auto body = feature_package_reply(root_.path(), query_of(""), "hot", kFeatureNow);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("data":[{"z":1.50,"a":"x"}])"), std::string::npos) << *body;
}

TEST_F(FeaturePackageTest, SummaryAndPackagesWithoutSections) {
  write_package("market-limit-full.json.gz",
                R"({"as_of_date":"2024-01-05","sections":{"ths":{"rows":[1,2],"dates":["d"]},"dc":[1],
                 "x":{"rows":7},"y":"text"}})");
  // A blank section asks for the summary. The number in x is taken as its row count, and the text
  // in y counts as 0 rows.
  auto summary = reply("limit", "section=%20");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, json::parse(R"({"as_of_date":"2024-01-05","data_version":null,"error":"","kind":"limit",
      "s":"ok","sections":{"dc":{"dates":[],"rows":1},"ths":{"dates":["d"],"rows":2},"x":{"dates":[],"rows":7},
      "y":{"dates":[],"rows":0}},"source":"client_cache","stale":false,"updated_at":null})"));

  write_package("market-top-list-full.json.gz", R"({"data":[1,2,3]})");
  // Without a sections object a blank name does not ask for a summary: it is echoed as sent, and
  // the rows come from data.
  auto plain = reply("top_list", "section=%20");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["section"], " ");
  EXPECT_EQ((*plain)["total"], 3);
  // The object in rows is no array, yet it keeps the three entries of data from being used.
  write_package("market-moneyflow-recent.json.gz", R"({"rows":{"a":1},"data":[1,2,3]})");
  EXPECT_EQ((*reply("moneyflow", ""))["total"], 0);
  write_package("market-daily-basic-latest.json.gz", R"([1,2])");
  EXPECT_EQ((*reply("daily_basic", ""))["total"], 0);
}

TEST_F(FeaturePackageTest, GoesToTheSidecarWhenStaleMissingOrSharded) {
  EXPECT_FALSE(reply("hot", ""));  // missing
  EXPECT_FALSE(reply("nope", ""));  // unknown key
  // 1800 s is the oldest age that still counts as fresh; one second more turns the same file
  // stale.
  fs::path p = write_package("market-hot-full.json.gz", R"({"rows":[1]})", 1800);
  EXPECT_TRUE(reply("hot", ""));
  set_feature_age(p, 1801);
  EXPECT_FALSE(reply("hot", ""));
  set_feature_age(p, -100);  // in the future: fresh
  EXPECT_TRUE(reply("hot", ""));
  // The write gives the file the real clock's time, later than kFeatureNow, so age is not the
  // reason here: the bytes cannot be unpacked.
  test::write_plain_file(p, "not gzip");
  EXPECT_FALSE(reply("hot", ""));

  // Section a has an array in rows, so its shards do not matter; b has no rows and c has a number,
  // so both go to the sidecar.
  write_package("market-limit-full.json.gz",
                R"({"sections":{"a":{"rows":[],"shards":[{}]},"b":{"shards":[{}]},"c":{"rows":5,"shards":[]}}})");
  EXPECT_TRUE(reply("limit", "section=a"));
  EXPECT_FALSE(reply("limit", "section=b"));
  EXPECT_FALSE(reply("limit", "section=c"));
}

// The limit package with shards beside it.
class LimitShardsTest : public FeaturePackageTest {
 protected:
  // Writes a shard file and returns its declaration.
  json shard(const std::string& date, const std::string& file, const std::string& rows_json) {
    fs::path p = root_.path() / "runtime" / "tushare_feature_cache" / file;
    test::write_gz_file(p, R"({"rows":)" + rows_json + "}");
    // Size and digest are taken from the compressed bytes on disk, not from the JSON inside them.
    std::string bytes = test::read_file_or_empty(p);
    return {{"date", date}, {"file", file}, {"sha256", digest_sha256_hex(bytes)}, {"bytes", bytes.size()}};
  }
  json limits() {
    auto r = read_limit_shards(root_.path(), kFeatureNow);
    EXPECT_TRUE(r);
    return r ? json::parse(*r) : json();
  }
};

TEST_F(LimitShardsTest, LatestDayOfInlineRowsAndNewestShard) {
  json older = shard("2024-01-04", "dc-0104.json.gz", R"([{"trade_date":"20240104","c":"old"}])");
  json newer = shard("2024-01-05", "dc-0105.json.gz",
                     R"([{"trade_date":"2024-01-05","c":"a"},{"trade_date":"20240104","c":"b"},{"trade_date":"20240105","c":"c"}])");
  // The package holds one section with inline rows and one with shards only, and names no
  // as_of_date of its own.
  json package = {{"updated_at", "u"},
                  {"sections",
                   {{"ths", json::parse(R"([{"trade_date":"20240103","c":1},{"trade_date":"20240102","c":2}])")},
                    {"dc", {{"shards", json::array({newer, older})}}}}}};
  write_package("market-limit-full.json.gz", package.dump());
  // Of the two ths rows only the one of the latest day stays. The newest dc shard has three rows,
  // and the one of 20240104 is dropped; "2024-01-05" and "20240105" count as the same day, which
  // leaves two.
  json r = limits();
  EXPECT_EQ(r["sections"]["ths"], json::parse(R"({"data":[{"c":1,"trade_date":"20240103"}],"total":1,
      "trade_date":"2024-01-03"})"));
  EXPECT_EQ(r["sections"]["dc"]["trade_date"], "2024-01-05");
  EXPECT_EQ(r["sections"]["dc"]["total"], 2);
  // With no date in the package, the reply carries the later of the two section days.
  EXPECT_EQ(r["as_of_date"], "2024-01-05");
  EXPECT_EQ(r["stale"], false);
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["kind"], "limit");
  EXPECT_EQ(r["data_version"], nullptr);
  EXPECT_EQ(r["updated_at"], "u");

  // The older shard is never read: removing it changes nothing.
  fs::remove(root_.path() / "runtime" / "tushare_feature_cache" / "dc-0104.json.gz");
  EXPECT_EQ(limits()["sections"]["dc"]["total"], 2);
}

TEST_F(LimitShardsTest, ChecksSizeAndDigest) {
  // A wrong size or digest still gives the shard's row, but marks the reply stale and names the
  // section in the error. A missing file or one outside the folder gives no rows and no warning.
  struct Case {
    std::string what;
    std::function<void(json&)> change;
    bool stale;
    std::string error;
    int total;
    std::string file = "dc.json.gz";  // where the shard is written and what it declares
  } cases[] = {
      {"declared and right", [](json&) {}, false, "", 1},
      {"nothing declared", [](json& s) { s["bytes"] = 0; s["sha256"] = ""; }, false, "", 1},
      {"wrong size", [](json& s) { s["bytes"] = s["bytes"].get<int>() + 1; }, true, "dc:shard_sha_mismatch_fallback", 1},
      {"upper-case digest", [](json& s) {
         // The digest is compared with case: the same value in upper case counts as a mismatch.
         std::string d = s["sha256"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s["sha256"] = d;
       }, true, "dc:shard_sha_mismatch_fallback", 1},
      {"missing file", [](json& s) { s["file"] = "absent.json.gz"; }, false, "", 0},
      // A sound shard, but outside the cache folder: never read.
      {"escaping name", [](json&) {}, false, "", 0, "../outside.json.gz"},
  };
  for (const Case& c : cases) {
    // The cases reuse the same file names, so generations cached for the previous case are dropped
    // first.
    clear_file_generations();
    json s = shard("2024-01-05", c.file, R"([{"trade_date":"20240105"}])");
    // Runs after the shard is written and measured, so only the declaration changes and the file
    // itself stays sound.
    c.change(s);
    write_package("market-limit-full.json.gz",
                  json{{"as_of_date", "keep"}, {"sections", {{"dc", {{"shards", json::array({s})}}}}}}.dump());
    json r = limits();
    EXPECT_EQ(r["stale"], c.stale) << c.what;
    EXPECT_EQ(r["error"], c.error) << c.what;
    EXPECT_EQ(r["sections"]["dc"]["total"], c.total) << c.what;
    // The package's own date wins over the shard's day.
    EXPECT_EQ(r["as_of_date"], "keep") << c.what;
  }
}

TEST_F(LimitShardsTest, BothWarningsStalePackageAndNoSections) {
  json a = shard("2024-01-05", "ths.json.gz", R"([{"rank_time":"2024-01-05 10:00"}])");
  json b = shard("2024-01-05", "dc.json.gz", R"([{"trade_date":"20240105"}])");
  // No gzip file is one byte long, so both sections warn, and the warnings are joined with a
  // semicolon, ths first.
  a["bytes"] = 1;
  b["bytes"] = 1;
  write_package("market-limit-full.json.gz",
                json{{"sections", {{"ths", {{"shards", {a}}}}, {"dc", {{"shards", {b}}}}}}}.dump());
  EXPECT_EQ(limits()["error"], "ths:shard_sha_mismatch_fallback;dc:shard_sha_mismatch_fallback");

  test::write_plain_file(root_.path() / "runtime" / "tushare_feature_cache" / "dc.json.gz", "not gzip");
  // Eight is the length of "not gzip", so the declared size fits and it is the unpacking that
  // fails, which gives no rows and no warning.
  b["bytes"] = 8;
  b["sha256"] = "";
  clear_file_generations();
  write_package("market-limit-full.json.gz", json{{"sections", {{"dc", {{"shards", {b}}}}}}}.dump(), 4000);
  // At 4000 s the package is past the limit, but read_limit_shards still answers and only marks
  // the reply stale, where feature_package_reply would give nothing.
  json r = limits();
  EXPECT_EQ(r["stale"], true);  // the package's age, not the shard
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["sections"]["dc"], json::parse(R"({"data":[],"total":0,"trade_date":""})"));
  // The package has no ths section here, yet the reply lists it as empty.
  EXPECT_EQ(r["sections"]["ths"]["total"], 0);
  EXPECT_EQ(r["as_of_date"], nullptr);

  write_package("market-limit-full.json.gz", R"({"as_of_date":"2024-01-05"})");
  r = limits();
  // When the package has no sections member at all, the reply lists no section either.
  EXPECT_EQ(r["sections"], json::object());
  EXPECT_EQ(r["as_of_date"], "2024-01-05");

  fs::remove(root_.path() / "runtime" / "tushare_feature_cache" / "market-limit-full.json.gz");
  // A missing package is a failure, not an empty reply.
  EXPECT_FALSE(read_limit_shards(root_.path(), kFeatureNow));
}

}  // namespace
}  // namespace orv::market
