/*
 * Runs the package reader, its cache, the staleness rule, the probe and the sidecar extractors
 * against small inputs with known answers. Reader and probe tests write real Arrow bytes into a
 * temporary directory and then read them back by path, so the stat, open, schema and row steps all
 * take part. These tests build a local cache instead of using the process-wide one, which keeps
 * entries of one test out of another. Cache hits are told from fresh reads by comparing the
 * addresses of the shared bars.
 */
#include "backend/history/history_package_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/history/history_package_test_fixture.hpp"
#include "backend/history/history_query.hpp"
#include "platform/environment.hpp"

namespace orv::history {
namespace {
namespace fs = std::filesystem;
using cme::testing::ArrowTestDoubles;
using cme::testing::ArrowTestField;
using cme::testing::ArrowTestInts;
using cme::testing::ArrowTestTexts;
using cme::testing::ArrowTestType;
using testing::PackageRow;

// Creates the parent directories first, because the probe test writes to a nested cache path in a
// fresh directory. An existing file is truncated, which the rewrite steps rely on. The stream is a
// temporary, so it is flushed and closed at the end of the statement, before a read can stat the
// file.
void put_package_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes a single record batch; the columns of `batch` must stand in the order of `fields` and
// hold values of the declared types.
std::string arrow_file(const std::vector<ArrowTestField>& fields, const cme::testing::ArrowTestBatch& batch) {
  std::vector<uint8_t> bytes = cme::testing::write_arrow_test_file(fields, {batch});
  return std::string(bytes.begin(), bytes.end());
}

// Only the listed minute counts gain an "m": "3" is numeric too but passes through unchanged, as
// does "1W".
TEST(PackageReader, PeriodKeys) {
  struct Case {
    const char* resolution;
    const char* key;
  } cases[] = {{"1", "1m"},   {"5", "5m"},   {"15", "15m"}, {"30", "30m"}, {"60", "60m"}, {"120", "120m"},
               {"240", "240m"}, {"D", "1D"}, {"1D", "1D"},  {"1W", "1W"},  {"3", "3"}};
  for (const auto& c : cases) EXPECT_EQ(package_period_key(c.resolution), c.key);
}

TEST(PackageReader, RowsOfOnePeriodSortedFirstOfEqualTimesKept) {
  test::TempDir dir;
  const fs::path path = dir.path() / "p.arrow";
  PackageRow late{"15m", 300}, early{"15m", 100}, middle{"15m", 200}, repeat{"15m", 100};
  // The two rows at t = 100 differ in open (11 against 99) and in amount, so the checks below show
  // which one survived and that its fields were not mixed with the other's.
  early.o = 11;
  repeat.o = 99;
  repeat.amount = std::nullopt;
  PackageRow other_period{"1D", 150}, no_period{std::nullopt, 160}, no_time{"15m", std::nullopt};
  PackageRow no_volume{"15m", 400};
  no_volume.v = std::nullopt;
  // `early` must stand before `repeat` in the file, since the first row of equal times wins. Of
  // the eight rows, one has another period, one no period, one no time and one is a repeat, which
  // leaves 100, 200, 300 and 400.
  put_package_file(path, testing::package_bytes({late, early, other_period, middle, no_period, repeat, no_time, no_volume}));
  ServerPackageReadCache cache(4);
  auto read = arrow_bundle_reader(cache, path, "15m");
  ASSERT_TRUE(read) << read.error().message;
  std::vector<int64_t> times;
  for (const HistoryBar& bar : *read->bars) times.push_back(bar.t);
  EXPECT_EQ(times, (std::vector<int64_t>{100, 200, 300, 400}));
  EXPECT_EQ(read->rows, 4u);
  EXPECT_EQ(read->first_ts, 100);
  EXPECT_EQ((*read->bars)[0].open, 11);
  EXPECT_EQ((*read->bars)[0].amount, 1000);
  EXPECT_FALSE((*read->bars)[0].turnover);  // no turnover column
  // A null volume keeps the bar and leaves the field empty, whereas a null time drops the whole
  // row.
  EXPECT_FALSE((*read->bars)[3].volume);

  // A period without rows is a successful read with zero bars, not an error.
  auto empty = arrow_bundle_reader(cache, path, "60m");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_FALSE(empty->first_ts);
}

TEST(PackageReader, ColumnTypesAndFileFailures) {
  test::TempDir dir;
  // Gives the full set of required columns with the type of one of them swapped. A name that
  // matches no column, such as "none", yields the unchanged valid schema.
  auto fields_with = [](const char* name, ArrowTestType type) {
    std::vector<ArrowTestField> fields = {{"period", ArrowTestType::utf8}, {"t", ArrowTestType::int64},
                                          {"o", ArrowTestType::float64},   {"h", ArrowTestType::float64},
                                          {"l", ArrowTestType::float64},   {"c", ArrowTestType::float64},
                                          {"v", ArrowTestType::int64}};
    for (auto& f : fields)
      if (f.name == name) f.type = type;
    return fields;
  };
  // Builds one row that fits the schema: period "15m" and the value 1 elsewhere, held in the
  // container that matches each column's type.
  auto values_for = [](const std::vector<ArrowTestField>& fields) {
    cme::testing::ArrowTestBatch batch;
    for (const auto& f : fields) {
      if (f.type == ArrowTestType::utf8 || f.type == ArrowTestType::large_utf8)
        batch.columns.push_back(ArrowTestTexts{"15m"});
      else if (f.type == ArrowTestType::int64) batch.columns.push_back(ArrowTestInts{1});
      else batch.columns.push_back(ArrowTestDoubles{1.0});
    }
    return batch;
  };
  // A column of the wrong type is reported as missing, with the wanted type in the message.
  // `period` may be either of the two text types; `t` and `v` must be int64 and the prices
  // float64, with no conversion between them.
  struct Case {
    const char* column;
    ArrowTestType type;
    const char* error;  // nullptr: reads
  } cases[] = {{"period", ArrowTestType::int64, "missing string column period"},
               {"period", ArrowTestType::large_utf8, nullptr},
               {"t", ArrowTestType::float64, "missing int64 column t"},
               {"h", ArrowTestType::int64, "missing float64 column h"},
               {"v", ArrowTestType::float64, "missing int64 column v"},
               {"none", ArrowTestType::int64, nullptr}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = dir.path() / ("f" + std::to_string(n++) + ".arrow");
    auto fields = fields_with(c.column, c.type);
    put_package_file(path, arrow_file(fields, values_for(fields)));
    ServerPackageReadCache cache(4);
    auto read = arrow_bundle_reader(cache, path, "15m");
    if (c.error) {
      ASSERT_FALSE(read) << c.column;
      EXPECT_EQ(read.error().message, c.error);
      // A failed read leaves no entry behind, so a later call tries the file again.
      EXPECT_EQ(cache.size(), 0u);
    } else {
      ASSERT_TRUE(read) << c.column << ": " << read.error().message;
      EXPECT_EQ(read->rows, 1u);
    }
  }
  // amount as Int64 is read, turnover of another type is treated as absent.
  std::vector<ArrowTestField> extra = fields_with("none", ArrowTestType::int64);
  // Optional columns are more lenient than the required ones: an int64 `amount` of 1 becomes 1.0,
  // and an int64 `turnover` leaves the field empty without failing the read.
  extra.push_back({"amount", ArrowTestType::int64});
  extra.push_back({"turnover", ArrowTestType::int64});
  const fs::path typed = dir.path() / "typed.arrow";
  put_package_file(typed, arrow_file(extra, values_for(extra)));
  ServerPackageReadCache cache(4);
  auto read = arrow_bundle_reader(cache, typed, "15m");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read->bars)[0].amount, 1.0);
  EXPECT_FALSE((*read->bars)[0].turnover);

  // The two failures come from different steps: an absent file already stops at the stat, while a
  // junk file passes it and fails when opened as Arrow IPC.
  auto missing = arrow_bundle_reader(cache, dir.path() / "missing.arrow", "15m");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("stat arrow package failed: ")) << missing.error().message;
  put_package_file(dir.path() / "junk.arrow", "not an arrow file at all");
  auto junk = arrow_bundle_reader(cache, dir.path() / "junk.arrow", "15m");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message.starts_with("open arrow ipc failed: ")) << junk.error().message;
}

TEST(PackageReader, CacheSharesHitsAndFollowsTheFile) {
  test::TempDir dir;
  const fs::path path = dir.path() / "p.arrow";
  put_package_file(path, testing::package_bytes({{"15m", 100}, {"1D", 200}}));
  ServerPackageReadCache cache(24);
  auto first = arrow_bundle_reader(cache, path, "15m");
  auto hit = arrow_bundle_reader(cache, path, "15m");
  ASSERT_TRUE(first && hit);
  EXPECT_EQ(first->bars.get(), hit->bars.get());  // shared, not read again

  // Same content, new modification time: read again and replaced.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  auto touched = arrow_bundle_reader(cache, path, "15m");
  ASSERT_TRUE(touched);
  // `first` still owns the old bars, so their address cannot be reused and a different pointer
  // proves a new read.
  EXPECT_NE(touched->bars.get(), first->bars.get());
  EXPECT_EQ(cache.size(), 1u);
  // New content: the new bars.
  put_package_file(path, testing::package_bytes({{"15m", 100}, {"15m", 700}}));
  // The cached entry carries the first write's time plus 5 s. Moving the rewritten file 10 s ahead
  // keeps the two times apart even when both writes happen within the same moment.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
  auto rewritten = arrow_bundle_reader(cache, path, "15m");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->rows, 2u);

  // 25 keys through a cache of 24 evict the first one read.
  ServerPackageReadCache small(24);
  // Holding all results keeps their bars alive, so the address comparisons below cannot be fooled
  // by reused memory.
  std::vector<ServerPackageRead> reads;
  for (int i = 0; i < 25; ++i) {
    // The file has no such periods, but empty results are cached too, each under its own key.
    auto r = arrow_bundle_reader(small, path, "p" + std::to_string(i));
    ASSERT_TRUE(r);
    reads.push_back(*r);
  }
  EXPECT_EQ(small.size(), 24u);
  auto last = arrow_bundle_reader(small, path, "p24");
  EXPECT_EQ(last->bars.get(), reads[24].bars.get());
  // After 25 inserts the cache holds p1 to p24. Reading p0 again is a miss, and its insert pushes
  // out p1, so the size stays at 24.
  auto evicted = arrow_bundle_reader(small, path, "p0");
  EXPECT_NE(evicted->bars.get(), reads[0].bars.get());
  EXPECT_EQ(small.size(), 24u);
}

TEST(PackageReader, CapacitySetting) {
  struct Case {
    std::optional<std::string> text;
    size_t entries;
  } cases[] = {{std::nullopt, 24}, {"", 24}, {"0", 24}, {"x", 24}, {"+3", 3}, {"100", 100}};
  for (const auto& c : cases) {
    // The override lasts for one iteration. The capacity function is asked directly because the
    // process-wide cache fixes its capacity when first created.
    env::ScopedOverride setting(env::Values{{"ORVANTA_SERVER_PACKAGE_READ_CACHE_ENTRIES", c.text}});
    EXPECT_EQ(server_package_read_cache_capacity(), c.entries) << c.text.value_or("(unset)");
  }
}

TEST(PackageReader, StalenessOfLiveRequests) {
  const int64_t now = 1'800'000'000;
  // Two bars in ascending time; the newest, which the rule judges, is the last.
  auto bars_ending = [](int64_t last) { return std::vector<HistoryBar>{{.t = last - 60}, {.t = last}}; };
  const std::string five_days = "server_package_stale_for_live_request: last_ts=" + std::to_string(now - 5 * 86400) +
                                " max_stale_seconds=345600";
  // Five days are 432000 s, beyond the limit of 345600 s (four days), so a live request fails.
  // With `to` nine hours back, 32400 s exceeds the 28800 s window and the same old bars pass. An
  // age of exactly 345600 s still passes, as do empty bars and a clock of 0.
  struct Case {
    std::vector<HistoryBar> bars;
    int64_t to;
    int64_t now;
    std::optional<std::string> error;
  } cases[] = {
      {bars_ending(now - 5 * 86400), 0, now, five_days},
      {bars_ending(now - 5 * 86400), now, now, five_days},
      {bars_ending(now - 5 * 86400), now - 9 * 3600, now, std::nullopt},  // not live
      {bars_ending(now - 345600), 0, now, std::nullopt},                   // exactly at the limit
      {bars_ending(now - 3 * 86400), 0, now, std::nullopt},
      {{}, 0, now, std::nullopt},
      {bars_ending(100), 0, 0, std::nullopt},  // no usable clock
  };
  for (const auto& c : cases) EXPECT_EQ(check_server_package_staleness(c.bars, c.to, c.now), c.error);
}

TEST(PackageReader, ProbeReportsWhatTheFileHolds) {
  test::TempDir dir;
  HistoryQuery query;
  query.symbol = "sh.600000";
  query.resolution = "15";
  // Taken from the same symbol and directory that the probe is given, so that the probe finds the
  // file written here.
  const fs::path path = *server_package_cache_path(dir.path(), query.symbol);

  // Without a file, the path and the period key are still reported, because they come from the
  // query; the absent times become JSON null.
  nlohmann::json absent = write_server_package_diagnostics(probe_server_package(dir.path(), query));
  EXPECT_EQ(absent.dump(),
            R"({"candidate_stage":"source_probe_only","server_package_bytes":0,"server_package_columns":[],)"
            R"("server_package_exists":false,"server_package_first_ts":null,"server_package_last_ts":null,)"
            R"("server_package_path":")" + path.string() +
                R"(","server_package_period":"15m","server_package_periods":[],"server_package_rows":0})");

  // Only t = 300 and t = 100 count as rows of "15m": the row without a time is left out, and the
  // one without a period adds nothing to the period list. "1D" is listed, yet its time 50 does not
  // lower the first timestamp. "15m" sorts before "1D" because '5' precedes 'D' in byte order.
  const std::string bytes =
      testing::package_bytes({{"15m", 300}, {"1D", 50}, {"15m", 100}, {"15m", std::nullopt}, {std::nullopt, 7}});
  put_package_file(path, bytes);
  ServerPackageDiagnostics d = probe_server_package(dir.path(), query);
  EXPECT_TRUE(d.server_package_exists);
  EXPECT_EQ(d.server_package_bytes, bytes.size());
  EXPECT_EQ(d.server_package_columns, (std::vector<std::string>{"period", "t", "o", "h", "l", "c", "v", "amount"}));
  EXPECT_EQ(d.server_package_periods, (std::vector<std::string>{"15m", "1D"}));
  EXPECT_EQ(d.server_package_rows, 2u);
  EXPECT_EQ(d.server_package_first_ts, 100);
  EXPECT_EQ(d.server_package_last_ts, 300);

  // Existence and size come from the file itself, so they are reported even when its content
  // cannot be read as Arrow.
  put_package_file(path, "garbage");
  ServerPackageDiagnostics bad = probe_server_package(dir.path(), query);
  EXPECT_TRUE(bad.server_package_exists);
  EXPECT_EQ(bad.server_package_bytes, 7u);
  EXPECT_TRUE(bad.server_package_columns.empty());
  EXPECT_FALSE(bad.server_package_first_ts);
}

TEST(PackageReader, SidecarRowExtractors) {
  // The last `t` is 2^64 - 1, which parses as an unsigned integer beyond the int64 range; a plain
  // cast would turn it into -1 instead of dropping the row. Numeric text such as "3" is not
  // converted either.
  auto rows = nlohmann::json::parse(R"([
    {"t": 100, "turnover": 1.5}, {"t": 1.5, "turnover": 2}, {"t": 200, "turnover": "3"},
    {"t": 300, "turnover": 4}, {"turnover": 5}, 7, {"t": 18446744073709551615, "turnover": 1}
  ])");
  EXPECT_EQ(turnover_points(rows), (std::vector<TurnoverPoint>{{100, 1.5}, {300, 4}}));
  EXPECT_TRUE(turnover_points(nlohmann::json::object()).empty());

  // Dates must exist and be consumed to the end, so February 30 and a trailing "x" are dropped,
  // while "2024-2-9" is accepted without zero padding.
  auto shares = nlohmann::json::parse(R"([
    {"date": "1970-01-02", "outstanding_share": 10}, {"date": "2024-02-30", "outstanding_share": 1},
    {"date": "2024-02-29", "outstanding_share": 2.5}, {"date": "2024-2-9", "outstanding_share": 3},
    {"date": "2024-02-29x", "outstanding_share": 1}, {"date": 5, "outstanding_share": 1},
    {"date": "1969-12-31", "outstanding_share": "1"}
  ])");
  // Days count from 1970-01-01 as 0, so January 2 is 1. 2024-01-01 is day 19723, and 59 days later
  // February 29 is 19782. Results keep the input order: 19782 stands before 19762.
  EXPECT_EQ(outstanding_share_points(shares),
            (std::vector<OutstandingSharePoint>{{1, 10}, {19782, 2.5}, {19762, 3}}));
}

}  // namespace
}  // namespace orv::history
