/*
 * Runs the rotation appends and readers on real files in a temporary folder, with a fixed clock
 * and the Shanghai time zone. Tests either build the day's file through the append helper or plant
 * its text directly, as another writer would, and then look at the JSON, the size or the inode.
 * They cover the file name, the skipping of repeated quote times, the limits on rows, entries and
 * bytes, the rewritten form of stored entries, and parallel use.
 */
#include "backend/sectors/block_rotation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/market_data/file_generation_cache.hpp"
#include "backend/sectors/sector_test_fixture.hpp"
#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv::sectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The clock is the same for every append made through the fixture, so the source and kind alone
// pick the file, and the quote time decides whether an entry is added.
class BlockRotationTest : public ::testing::Test {
 protected:
  // Builds n rows in rank order, with change_pct falling by one from 5.0: three rows have 5, 4 and
  // 3. Fields left unset show how missing values are written.
  std::vector<RankedBlock> rows(std::size_t n) {
    std::vector<RankedBlock> out;
    for (std::size_t i = 0; i < n; ++i) {
      RankedBlock r;
      r.summary.block_id = "b" + std::to_string(i);
      r.summary.block_name = "板" + std::to_string(i);
      r.summary.change_pct = 5.0 - static_cast<double>(i);
      r.summary.limit_up_count = 3;
      r.rank = i + 1;
      out.push_back(std::move(r));
    }
    return out;
  }
  void append(const std::string& quote_ts, std::string_view source = "tdx", std::string_view kind = "gn",
              std::size_t n = 3) {
    // The view only refers to the rows, so they need a local that outlives the call.
    auto r = rows(n);
    RotationRankingView view{source, kind, "change_pct", "desc", quote_ts, "m", 0, r};
    append_rotation_snapshot(data_.path(), view, now_, "2024-01-03T10:00:00+08:00");
  }
  fs::path today(std::string_view source = "tdx", std::string_view kind = "gn") const {
    return rotation_snapshot_path(data_.path(), source, kind, now_);
  }
  // json::parse throws on malformed text, so a broken file fails the test that reads it.
  json file_json(const fs::path& p) const {
    std::ifstream in(p);
    return json::parse(in);
  }

  // Declared first, so the zone is in force before the other members exist and until they are
  // gone.
  testing::ScopedShanghaiTime tz_;
  test::TempDir data_;
  market::WallTime now_{std::chrono::seconds(testing::kSectorNowSecs)};
};

// Unlisted kinds such as "I", "l2" or an empty text end as gn, and the unknown source "x" ends as
// tdx. Case and outer blanks don't matter. The last check uses one second before midnight UTC on 2
// January, which is 07:59:59 on the 3rd in Shanghai.
TEST_F(BlockRotationTest, PathNamesTheLocalDaySourceAndKind) {
  EXPECT_EQ(today().filename(), "20240103-tdx-gn.json");
  EXPECT_EQ(today("ths", "I").filename(), "20240103-ths-gn.json");
  EXPECT_EQ(today("sw", "l2").filename(), "20240103-sw-gn.json");
  EXPECT_EQ(today(" TDX", "FG ").filename(), "20240103-tdx-fg.json");
  EXPECT_EQ(today("custom", "custom").filename(), "20240103-custom-custom.json");
  EXPECT_EQ(today("x", "").filename(), "20240103-tdx-gn.json");
  // 23:59 UTC is already the next day in Shanghai.
  EXPECT_EQ(rotation_snapshot_path(data_.path(), "tdx", "gn", market::WallTime(std::chrono::seconds(1704239999)))
                .filename(),
            "20240103-tdx-gn.json");
}

TEST_F(BlockRotationTest, AppendsDistinctQuoteTimesOnly) {
  append("A");
  ASSERT_TRUE(fs::exists(today()));
  json first = file_json(today());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["quote_ts"], "A");
  EXPECT_EQ(first[0]["rows"].size(), 3u);
  // Numbers without a value are written as null and texts without one as "", so each row has the
  // same members.
  EXPECT_EQ(first[0]["rows"][0], json::parse(R"({"amount":null,"block_id":"b0","block_name":"板0","change_pct":5.0,
      "kind":"","kind_name":"","limit_up_count":3,"rank":1,"top_change_pct":null,"top_name":"","top_symbol":"",
      "up_ratio":null})"));
  EXPECT_EQ(fs::status(today()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A replace brings in a new file with another inode. The same inode after the second "A" shows
  // that nothing was written.
  const auto identity = market::stat_file_identity(today());
  append("A");
  EXPECT_EQ(market::stat_file_identity(today())->inode, identity->inode);
  append("B");
  // "A" was stored before, but the last entry is now "B", so it is added as a third entry.
  append("A");
  json after = file_json(today());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["quote_ts"], "A");

  // Not a ready change_pct ranking from the top: nothing written.
  auto r = rows(2);
  // Each view breaks one condition: metric, order, offset, quote time, rows. The otherwise new
  // quote time "C" would be appended if its condition were not checked.
  for (RotationRankingView view : {RotationRankingView{"tdx", "gn", "amount", "desc", "C", "", 0, r},
                                   RotationRankingView{"tdx", "gn", "change_pct", "asc", "C", "", 0, r},
                                   RotationRankingView{"tdx", "gn", "change_pct", "desc", "C", "", 20, r},
                                   RotationRankingView{"tdx", "gn", "change_pct", "desc", "", "", 0, r},
                                   RotationRankingView{"tdx", "gn", "change_pct", "desc", "C", "", 0, {}}})
    append_rotation_snapshot(data_.path(), view, now_, "t");
  EXPECT_EQ(file_json(today()).size(), 3u);

  // Fifty rows go in and forty are kept; the kind "I" is stored in its normalised form, both in
  // the name and in the entry.
  append("D", "ths", "I", 50);
  json ths = file_json(today("ths", "gn"));
  ASSERT_EQ(ths.size(), 1u);
  EXPECT_EQ(ths[0]["rows"].size(), 40u);
  EXPECT_EQ(ths[0]["source"], "ths");
  EXPECT_EQ(ths[0]["kind"], "gn");
}

TEST_F(BlockRotationTest, KeepsTheLast360AndDropsInvalidEntries) {
  // A full day of 360 entries (as the appends leave it), then the 361st quote time.
  json day = json::array();
  for (int i = 0; i < 360; ++i)
    day.push_back({{"quote_ts", "q" + std::to_string(i)}, {"rows", json::array({{{"change_pct", 1.0}}})}});
  test::write_plain_file(today(), day.dump());
  // Equal to the last stored quote time, so the planted file must be left alone.
  append("q359");
  EXPECT_EQ(file_json(today()).size(), 360u);
  // This makes 361 entries, so q0 goes and q1 becomes the first.
  append("q360", "tdx", "gn", 1);
  json all = file_json(today());
  ASSERT_EQ(all.size(), 360u);
  EXPECT_EQ(all.front()["quote_ts"], "q1");
  EXPECT_EQ(all.back()["quote_ts"], "q360");

  // A file the sidecar wrote: an object reads as empty, invalid entries drop out.
  test::write_plain_file(today("tdx", "zs"), R"({"not":"an array"})");
  EXPECT_TRUE(read_rotation_snapshot(data_.path(), "tdx", "zs", now_)->empty());
  // Appending to a document that isn't an array starts a new array holding just this entry.
  append("Z", "tdx", "zs");
  EXPECT_EQ(file_json(today("tdx", "zs")).size(), 1u);
  // The first entry has no usable change_pct and the third no quote time; the middle one passes
  // with its number given as a string.
  test::write_plain_file(today("tdx", "fg"),
                         R"([{"quote_ts":"x","rows":[{"change_pct":null}]},{"quote_ts":"y","rows":[{"change_pct":"1.5"}]},)"
                         R"({"quote_ts":"","rows":[{"change_pct":1}]}])");
  auto read = read_rotation_snapshot(data_.path(), "tdx", "fg", now_);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  // Validation reads the string as a number but doesn't convert it: the stored text stays "1.5".
  EXPECT_EQ((*read)[0], R"({"quote_ts":"y","rows":[{"change_pct":"1.5"}]})");
  // A torn file is a parse failure for readers.
  test::write_plain_file(today("tdx", "all"), R"([{"quote_ts":"y","ro)");
  auto torn = read_rotation_snapshot(data_.path(), "tdx", "all", now_);
  ASSERT_FALSE(torn);
  // rfind with position 0 is a test for the prefix; the parser's own wording after it is left
  // open.
  EXPECT_EQ(torn.error().message.rfind("parse " + today("tdx", "all").string() + " failed: ", 0), 0u);
}

// A day another writer left at the reader's size cap: the append drops the
// oldest entries until the file fits, so that it stays readable.
TEST_F(BlockRotationTest, TheFileStaysUnderTheSizeItsReaderTakes) {
  const std::string mid = R"({"quote_ts":"mid","rows":[{"change_pct":1}]})";
  std::string oldest = R"({"pad":")";
  const std::string tail = R"(","quote_ts":"old","rows":[{"change_pct":1}]})";
  const std::size_t cap = kDataFileReadCap;
  // The padding is what remains of cap - 90 after two brackets, one comma, the other entry and
  // this entry's own head and tail. The 90 bytes left are too few for an entry of three rows, so
  // the append has to drop something.
  oldest.append(cap - 90 - (2 + 1 + mid.size() + oldest.size() + tail.size()), 'x');
  oldest += tail;
  test::write_plain_file(today(), "[" + oldest + "," + mid + "]");
  ASSERT_EQ(fs::file_size(today()), cap - 90);
  append("new");
  auto read = read_rotation_snapshot(data_.path(), "tdx", "gn", now_);
  ASSERT_TRUE(read) << read.error().message;
  // Dropping the padded entry is enough: "mid" and the new one remain, in that order.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], mid);
  EXPECT_LE(fs::file_size(today()), cap);
}

// Entries another writer stored are written back in this module's form:
// compact, members in byte order, a repeated member once with its last value.
TEST_F(BlockRotationTest, StoredEntriesAreRewrittenCompactInByteOrder) {
  // Planted with blanks, unsorted members and a repeated quote_ts, so each part of the rewriting
  // shows in the result.
  test::write_plain_file(today(), "[\n  {\"rows\": [ {\"change_pct\": 1, \"block_id\": \"a\"} ],\n"
                                  "   \"quote_ts\": \"older\", \"quote_ts\": \"old\", \"ts\": \"x\"}\n]");
  append("new");
  const std::string text = test::read_file_or_empty(today());
  // Compares only the start of the file: the whole old entry and the first member of the new one.
  EXPECT_EQ(text.rfind(R"([{"quote_ts":"old","rows":[{"block_id":"a","change_pct":1}],"ts":"x"},{"kind":"gn",)", 0), 0u)
      << text;
}

TEST_F(BlockRotationTest, ConcurrentAppendsLoseNothingAndReadersNeverSeeATornFile) {
  // Gives the reader a file with content from its first pass.
  append("seed");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto r = read_rotation_snapshot(data_.path(), "tdx", "gn", now_);
      if (!r) ++torn;
    }
  });
  std::vector<std::thread> writers;
  // Sixteen different quote times, so no append can be skipped as a repeat in whatever order the
  // threads run.
  for (int i = 0; i < 16; ++i) writers.emplace_back([this, i] { append("t" + std::to_string(i)); });
  for (auto& w : writers) w.join();
  // Set after the writers have joined, so that the reader keeps going while they work.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The seed and sixteen appends. A lower count would mean that two appends had started from the
  // same array.
  EXPECT_EQ(file_json(today()).size(), 17u);
}

}  // namespace
}  // namespace orv::sectors
