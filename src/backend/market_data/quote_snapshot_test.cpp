#include "backend/market_data/quote_snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/market_data/file_generation_cache.hpp"
#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// 2024-01-01 00:00:00 UTC, a Monday.
constexpr std::int64_t kMonday = 1704067200;
constexpr std::int64_t kDay = 86400;

WallTime at(std::int64_t unix_secs) { return WallTime(std::chrono::seconds(unix_secs)); }

// Sets the modification time of `path` to `secs` before `now`.
void set_snapshot_age(const fs::path& path, WallTime now, std::int64_t secs) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() - secs * 1'000'000'000;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(QuoteSnapshotTest, FreshnessRule) {
  struct Case {
    std::int64_t now;
    std::uint64_t age;
    bool allow;
    bool stale;
    const char* what;
  } cases[] = {
      {kMonday + 2 * kDay + 7200, 900, false, false, "900 s is fresh in trading time"},
      {kMonday + 2 * kDay + 7200, 901, false, true, "Wednesday 10:00 China"},
      {kMonday + 2 * kDay + 7200, 901, true, true, "allow does not help in trading time"},
      {kMonday + kDay + 25230, 1000, false, true, "Tuesday 15:00:30 China"},
      {kMonday + kDay + 25260, 1000, false, false, "Tuesday 15:01:00 China"},
      {kMonday + 5340, 5000, false, false, "Monday 09:29 China"},
      {kMonday + 5400, 5000, false, true, "Monday 09:30 China"},
      {kMonday + 5 * kDay + 7200, 64800, false, false, "Saturday 10:00 China"},
      {kMonday + 5 * kDay + 7200, 64801, false, true, "Saturday, too old"},
      {kMonday + 5 * kDay + 7200, 64801, true, false, "Saturday, allowed"},
      {kMonday + 5 * kDay + 7200, 1'000'000'000, true, false, "any age allowed off hours"},
      {kMonday + 6 * kDay + 82800, 40000, false, false, "Sunday 23:00 UTC is Monday 07:00 China"},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshot_is_stale(c.age, c.allow, at(c.now)), c.stale) << c.what;
}

class SnapshotFilesTest : public ::testing::Test {
 protected:
  SnapshotFilesTest() {
    env_.app_data_dir = data_.path();
    env_.resource_dir = resources_.path();
    clear_file_generations();
  }
  fs::path primary() const { return quote_snapshot_paths(env_)[0]; }
  fs::path secondary() const { return quote_snapshot_paths(env_)[1]; }

  test::TempDir data_, resources_;
  RuntimeEnv env_;
  const WallTime now_ = at(kMonday + 2 * kDay + 7200);  // Wednesday 10:00 China
};

TEST_F(SnapshotFilesTest, CandidatesInOrderAndAge) {
  EXPECT_EQ(primary(), data_.path() / "runtime/market_snapshot_cache/latest_quotes.json.gz");
  EXPECT_EQ(secondary(), resources_.path() / "runtime/market_snapshot_cache/latest_quotes.json.gz");

  auto missing = read_disk_quote_snapshot(env_, now_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "disk snapshot stale or missing");

  test::write_gz_file(primary(), R"({"rows":[{"symbol":"SH600000","price":1}],"quote_ts":"t1"})");
  test::write_gz_file(secondary(), R"({"rows":[{"symbol":"SH600000","price":2}],"quote_ts":"t2"})");
  set_snapshot_age(primary(), now_, 7200);
  set_snapshot_age(secondary(), now_, 300);
  auto served = read_disk_quote_snapshot(env_, now_);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ((*served)->quote_ts.text, "t2");

  set_snapshot_age(primary(), now_, -60);  // in the future: served
  served = read_disk_quote_snapshot(env_, now_);
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)->quote_ts.text, "t1");
  EXPECT_EQ((*served)->quote_ts.json, "\"t1\"");
  auto future = file_age_secs(primary(), now_);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().message.rfind("mtime " + primary().string() + " is in future: ", 0), 0u);
  auto age = file_age_secs(secondary(), now_);
  ASSERT_TRUE(age);
  EXPECT_EQ(*age, 300u);

  // A fresh but corrupt primary is reported even though the secondary is valid.
  test::write_plain_file(primary(), "not gzip");
  set_snapshot_age(primary(), now_, 10);
  auto corrupt = read_disk_quote_snapshot(env_, now_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message.rfind("decode " + primary().string() + " failed: ", 0), 0u);

  set_snapshot_age(primary(), now_, 7200);
  set_snapshot_age(secondary(), now_, 7200);
  EXPECT_FALSE(read_disk_quote_snapshot(env_, now_));
}

TEST_F(SnapshotFilesTest, RowListsAndKeys) {
  struct Case {
    const char* doc;
    std::vector<std::string> codes;  // quote map keys, sorted
  } cases[] = {
      {R"({"rows":{"a":1},"data":[{"code":"000001"}]})", {}},
      {R"([{"code":"000001"}])", {}},
      {R"({"data":[{"code":"000001"}]})", {"000001"}},
      {R"({"rows":[{"symbol":"SH600000"},{"symbol":"","code":"000001"},{"code":"000002"},5,{"name":"x"}]})",
       {"000002", "600000"}},
  };
  for (const Case& c : cases) {
    clear_file_generations();
    test::write_gz_file(primary(), c.doc);
    set_snapshot_age(primary(), now_, 10);
    auto quotes = load_snapshot_quotes(env_, now_);
    ASSERT_TRUE(quotes) << c.doc;
    std::vector<std::string> codes;
    for (auto& [code, q] : (*quotes)->quotes) codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, c.codes) << c.doc;
  }
}

// The members the quotes route and the block views read from each row.
TEST_F(SnapshotFilesTest, RowMembersForTheQuoteAndBlockViews) {
  test::write_gz_file(primary(), R"({"rows":[
      {"symbol":"SH600000","name":"浦发银行","stock_name":"x","turnover":"1.5","change_pct":-2},
      {"code":"000001","stock_name":"平安银行","turnover":"1.5x","change_pct":"0.25"},
      {"symbol":600001,"name":"a","name":"b","change_pct":true},
      {"symbol":"","code":"000002"}]})");
  set_snapshot_age(primary(), now_, 10);
  auto doc = read_disk_quote_snapshot(env_, now_);
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& rows = (*doc)->rows;
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    std::string code;
    std::optional<std::string> symbol;
    std::string name;
    MaybeNumber turnover, change_pct;
  } want[] = {{"600000", "SH600000", "浦发银行", 1.5, -2.0},
              {"000001", std::nullopt, "平安银行", std::nullopt, 0.25},
              {"600001", "600001", "b", std::nullopt, std::nullopt},
              {"", "", "", std::nullopt, std::nullopt}};  // an empty symbol is not replaced by the code
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].code, want[i].code);
    EXPECT_EQ(rows[i].symbol, want[i].symbol);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].turnover, want[i].turnover);
    EXPECT_EQ(rows[i].change_pct, want[i].change_pct);
  }
}

TEST_F(SnapshotFilesTest, JoinsUniverseAndFundamentals) {
  test::write_gz_file(primary(), R"({"rows":[{"symbol":"600000","price":10,"prev_close":8,"volume":100},
      {"code":"600000","price":11,"prev_close":10,"volume":100},{"code":"000001","price":5}]})");
  set_snapshot_age(primary(), now_, 10);
  // Without the universe the name comes from the fundamentals or is the code.
  test::write_gz_file(test::market_cache_file(data_.path(), "market-fundamentals.json.gz"),
                      R"({"rows":[{"stock_code":"sh600000","name":"样本甲","float_shares":10000}]})");
  auto missing_universe = load_market_universe(data_.path());
  ASSERT_FALSE(missing_universe);
  EXPECT_EQ(missing_universe.error().message, "market universe cache missing");
  auto quotes = load_snapshot_quotes(env_, now_);
  ASSERT_TRUE(quotes);
  const SnapshotQuote& a = (*quotes)->quotes.at("600000");
  EXPECT_EQ(a.price, 11.0);  // the later row wins
  EXPECT_EQ(a.name, "样本甲");
  EXPECT_EQ(a.turnover, 100.0);
  EXPECT_EQ((*quotes)->quotes.at("000001").name, "000001");
  EXPECT_EQ((*quotes)->snapshot->rows.size(), 3u);

  test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"),
                      R"({"data":[{"symbol":"600000","name":"浦发","exchange":"SH"}]})");
  quotes = load_snapshot_quotes(env_, now_);
  ASSERT_TRUE(quotes);
  EXPECT_EQ((*quotes)->quotes.at("600000").name, "浦发");
  EXPECT_EQ((*quotes)->quotes.at("600000").exchange, "SH");
  auto missing_fund = load_market_fundamentals(resources_.path());
  ASSERT_FALSE(missing_fund);
  EXPECT_EQ(missing_fund.error().message, "market fundamentals cache missing");
}

TEST_F(SnapshotFilesTest, DecodesOncePerFileGeneration) {
  const fs::path universe = test::market_cache_file(data_.path(), "market-universe.json.gz");
  test::write_gz_file(universe, R"({"rows":[{"symbol":"600000","name":"甲"}]})");
  ASSERT_TRUE(load_market_universe(data_.path()));
  const auto decodes = file_generation_decodes();
  auto same = load_market_universe(data_.path());
  ASSERT_TRUE(same);
  EXPECT_EQ(file_generation_decodes(), decodes);  // unchanged identity: nothing read
  EXPECT_EQ((*same)->at("600000").name, "甲");

  // A file renamed into place is seen at once.
  const fs::path next = universe.parent_path() / "next.tmp";
  test::write_gz_file(next, R"({"rows":[{"symbol":"600000","name":"乙"}]})");
  fs::rename(next, universe);
  auto renamed = load_market_universe(data_.path());
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)->at("600000").name, "乙");
  EXPECT_EQ(file_generation_decodes(), decodes + 1);

  // A touched modification time reads again.
  set_snapshot_age(universe, now_, 5);
  ASSERT_TRUE(load_market_universe(data_.path()));
  EXPECT_EQ(file_generation_decodes(), decodes + 2);

  // A broken file is remembered as broken, and reported each time.
  test::write_plain_file(universe, "broken");
  EXPECT_FALSE(load_market_universe(data_.path()));
  auto again = load_market_universe(data_.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message.rfind("decode ", 0), 0u);
  EXPECT_EQ(file_generation_decodes(), decodes + 3);

  // The joined quotes are shared while no file changes.
  test::write_gz_file(primary(), R"({"rows":[{"symbol":"600000","price":1}]})");
  set_snapshot_age(primary(), now_, 10);
  auto first = load_snapshot_quotes(env_, now_);
  auto second = load_snapshot_quotes(env_, now_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
}

TEST(QuoteSnapshotMetricTest, NormalizeMemberMetric) {
  EXPECT_EQ(normalize_member_metric(" volume_ratio "), "volume_ratio");
  EXPECT_EQ(normalize_member_metric("Volume_Ratio"), "change_pct");
  EXPECT_EQ(normalize_member_metric(""), "change_pct");
  EXPECT_EQ(normalize_member_metric("three_day_change_pct"), "three_day_change_pct");
}

}  // namespace
}  // namespace orv::market
