/*
 * Builds small Arrow IPC files in memory, spoils them one way at a time and checks the exact error
 * text or the rows that the two decoders return. `OrdinaryFile` and `HotFile` keep fields, values
 * and promises apart, so a case changes one part and the bytes are written only when they are
 * about to be decoded. In the tables an empty error string stands for a successful decode. The
 * last test decodes in a child process under an address-space limit, because a limit set in the
 * test process itself would also bind the tests after it.
 */
#include "backend/remote_history/descriptor_decode.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <new>

#include "backend/remote_history/remote_history_test_fixture.hpp"
#include "support/child_process.hpp"

namespace orv::remote {
namespace {

using cme::testing::ArrowTestBatch;
using cme::testing::ArrowTestDoubles;
using cme::testing::ArrowTestField;
using cme::testing::ArrowTestInts;
using cme::testing::ArrowTestOptions;
using cme::testing::ArrowTestTexts;
using cme::testing::ArrowTestType;
using testing::TestBar;

// An ordinary object as fields and batches that a case may change before writing.
struct OrdinaryFile {
  // Types stand here and values in `batches`, so a case that turns an integer column into Float64
  // has to change both. Int32 and Int64 columns share `ArrowTestInts`, so there the field type
  // alone is enough.
  std::vector<ArrowTestField> fields = testing::descriptor_fields(false);
  std::vector<ArrowTestBatch> batches;
  ArrowTestOptions options;
  std::vector<std::uint8_t> bytes() const { return cme::testing::write_arrow_test_file(fields, batches, options); }
};

// Each inner list becomes one record batch, so the caller decides where the batch borders fall.
OrdinaryFile ordinary_of(const std::vector<std::vector<TestBar>>& batches) {
  OrdinaryFile f;
  f.options.zstd = true;
  for (const auto& b : batches) f.batches.push_back(testing::descriptor_batch(b));
  return f;
}

// `rows` is the count promised to the decoder, not the count in the file; the two differ on
// purpose in some cases.
std::string decode_error(const OrdinaryFile& f, std::uint64_t rows) {
  auto bytes = f.bytes();
  auto r = decode_ordinary_object(bytes, rows);
  return r ? "" : r.error().message;
}

TEST(DescriptorDecodeTest, OrdinaryTable) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::function<void(OrdinaryFile&)> change;
    std::uint64_t rows;
    std::string error;  // empty: decodes
  } cases[] = {
      {"two batches", [](OrdinaryFile&) {}, 4, ""},
      {"volume instead of vol", [](OrdinaryFile& f) { f.fields[5].name = "volume"; }, 4,
       "descriptor_arrow_schema_invalid"},
      {"a ninth column", [](OrdinaryFile& f) {
         // The new field needs two values in both batches to match their two rows; without them
         // the file would be broken in a second way.
         f.fields.push_back({"extra", ArrowTestType::int64});
         for (auto& b : f.batches) b.columns.push_back(ArrowTestInts(2, 1));
       }, 4, "descriptor_arrow_schema_invalid"},
      {"vol as Float64", [](OrdinaryFile& f) {
         // The error texts do not repeat the column names in full: `vol` answers with
         // "descriptor_arrow_v" and `trading_date` with "descriptor_arrow_day".
         f.fields[5].type = ArrowTestType::float64;
         for (auto& b : f.batches) b.columns[5] = ArrowTestDoubles(2, 1.0);
       }, 4, "descriptor_arrow_v"},
      {"trading_date as Int64", [](OrdinaryFile& f) { f.fields[7].type = ArrowTestType::int64; }, 4,
       "descriptor_arrow_day"},
      {"t as Float64", [](OrdinaryFile& f) {
         f.fields[0].type = ArrowTestType::float64;
         for (auto& b : f.batches) b.columns[0] = ArrowTestDoubles(2, 1.0);
       }, 4, "descriptor_arrow_t"},
      {"a null close", [](OrdinaryFile& f) { std::get<ArrowTestDoubles>(f.batches[1].columns[4])[0].reset(); }, 4,
       "descriptor_arrow_null"},
      {"flat bar", [](OrdinaryFile& f) {
         // Columns 1 to 4 are open, high, low and close. All four at 50.0 must decode, so the
         // price comparisons have to admit equality.
         for (int k = 1; k <= 4; ++k) std::get<ArrowTestDoubles>(f.batches[0].columns[k])[0] = 50.0;
       }, 4, ""},
      {"open 0", [](OrdinaryFile& f) { std::get<ArrowTestDoubles>(f.batches[0].columns[1])[0] = 0.0; }, 4,
       "descriptor_arrow_value_invalid"},
      {"NaN low", [=](OrdinaryFile& f) { std::get<ArrowTestDoubles>(f.batches[0].columns[3])[1] = nan; }, 4,
       "descriptor_arrow_value_invalid"},
      {"high below close", [](OrdinaryFile& f) { std::get<ArrowTestDoubles>(f.batches[0].columns[2])[0] = 100.2; },
       4, "descriptor_arrow_value_invalid"},
      {"vol and oi 0", [](OrdinaryFile& f) {
         // Zero is the lowest value allowed in these two columns: the next two cases put -1 in the
         // same cells and are refused.
         std::get<ArrowTestInts>(f.batches[0].columns[5])[0] = 0;
         std::get<ArrowTestInts>(f.batches[0].columns[6])[0] = 0;
       }, 4, ""},
      {"vol -1", [](OrdinaryFile& f) { std::get<ArrowTestInts>(f.batches[0].columns[5])[0] = -1; }, 4,
       "descriptor_arrow_value_invalid"},
      {"oi -1", [](OrdinaryFile& f) { std::get<ArrowTestInts>(f.batches[0].columns[6])[0] = -1; }, 4,
       "descriptor_arrow_value_invalid"},
      {"t 0", [](OrdinaryFile& f) { std::get<ArrowTestInts>(f.batches[0].columns[0])[0] = 0; }, 4,
       "descriptor_arrow_value_invalid"},
      {"same t at the batch border", [](OrdinaryFile& f) {
         // Batch 1 now starts with the `t` that batch 0 ends on. Inside each batch `t` still
         // rises, so only a decoder that carries the last `t` over the border reports this.
         std::get<ArrowTestInts>(f.batches[1].columns[0])[0] = *std::get<ArrowTestInts>(f.batches[0].columns[0])[1];
       }, 4, "descriptor_arrow_rows_invalid"},
      {"one row fewer than promised", [](OrdinaryFile&) {}, 5, "descriptor_arrow_rows_invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh file of two batches with two bars each, which is why the
    // untouched file decodes with 4 promised rows and fails with 5.
    OrdinaryFile f = ordinary_of({testing::rising_bars(2), testing::rising_bars(2, 1700000600)});
    c.change(f);
    EXPECT_EQ(decode_error(f, c.rows), c.error);
  }
}

TEST(DescriptorDecodeTest, OrdinaryRowsAreTheColumnsValues) {
  auto bars = testing::rising_bars(3);
  OrdinaryFile f = ordinary_of({bars});
  auto bytes = f.bytes();
  auto r = decode_ordinary_object(bytes, 3);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 3u);
  // The last row is compared whole, in the order of the members of `SourceRow`, so two swapped
  // columns show up unless their values happen to agree.
  EXPECT_EQ(r->rows[2], (DescriptorRow{bars[2].t, bars[2].open, bars[2].high, bars[2].low, bars[2].close, bars[2].vol,
                                       bars[2].oi, bars[2].day}));

  // A file without batches is valid and has zero rows: it meets a promise of 0 and fails a promise
  // of 1.
  OrdinaryFile empty;
  EXPECT_EQ(decode_error(empty, 0), "");
  EXPECT_EQ(decode_error(empty, 1), "descriptor_arrow_rows_invalid");

  // The streaming form of Arrow IPC has no file footer and is refused on opening. Only the prefix
  // is compared, since the text after the colon varies with the cause.
  OrdinaryFile stream = ordinary_of({bars});
  stream.options.stream = true;
  EXPECT_TRUE(decode_error(stream, 3).starts_with("descriptor_arrow_open:"));
}

// A hot pack: rows of several periods, in the given order.
struct HotFile {
  // `period` takes column 0 here, so each bar column sits one place further right than in an
  // ordinary file: `trading_date` is field 8 instead of 7.
  std::vector<ArrowTestField> fields = testing::descriptor_fields(true);
  std::vector<TestBar> bars;
  std::vector<std::string> periods;
  // `bytes()` does not read the descriptor, so changing it alone makes promise and body disagree.
  ObjectDescriptor descriptor;
  std::vector<std::uint8_t> bytes() const {
    ArrowTestOptions o;
    o.zstd = true;
    return cme::testing::write_arrow_test_file(fields, {testing::descriptor_batch(bars, &periods)}, o);
  }
  std::string error() const {
    auto b = bytes();
    auto r = decode_hot_pack_object(b, descriptor);
    return r ? "" : r.error().message;
  }
};

// Periods alternate row by row, so rows 0, 2 and 4 must gather under "1m" and rows 1 and 3 under
// "1d". The promises fit the body: 3 + 2 + 0 = 5 rows, and the third minute bar is the latest of
// the requested period.
HotFile interleaved_hot_pack() {
  HotFile h;
  auto minutes = testing::rising_bars(3);
  auto days = testing::rising_bars(2, 1600000000);
  h.bars = {minutes[0], days[0], minutes[1], days[1], minutes[2]};
  h.periods = {"1m", "1d", "1m", "1d", "1m"};
  h.descriptor.kind = "hot_pack";
  h.descriptor.rows = 5;
  h.descriptor.rows_by_period = {{"1m", 3}, {"1d", 2}, {"5m", 0}};
  h.descriptor.requested_period = "1m";
  h.descriptor.requested_period_rows = 3;
  h.descriptor.expected_latest = minutes[2].t;
  return h;
}

// Two cases separate the row-count errors. With `rows` at 6 the body's 5 rows fail the total; with
// "1d" promised 3 rows the total of 5 still fits and only the count of that period fails. A
// requested period that is listed but has no rows has no latest bar to offer, so it ends in the
// latest mismatch.
TEST(DescriptorDecodeTest, HotPackTable) {
  struct Case {
    const char* name;
    std::function<void(HotFile&)> change;
    std::string error;
  } cases[] = {
      {"interleaved periods, one listed period without rows", [](HotFile&) {}, ""},
      {"latest one bar older", [](HotFile& h) { *h.descriptor.expected_latest += 60; },
       "descriptor_hot_latest_mismatch"},
      {"no expected_latest", [](HotFile& h) { h.descriptor.expected_latest.reset(); },
       "descriptor_hot_expected_latest"},
      {"no requested period", [](HotFile& h) { h.descriptor.requested_period.reset(); },
       "descriptor_hot_requested_period"},
      {"requested period without rows", [](HotFile& h) { h.descriptor.requested_period = "5m"; },
       "descriptor_hot_latest_mismatch"},
      {"unknown period", [](HotFile& h) { h.periods[1] = "60m"; }, "descriptor_hot_period_unknown"},
      {"empty rows_by_period", [](HotFile& h) { h.descriptor.rows_by_period.clear(); },
       "descriptor_hot_period_unknown"},
      {"period count differs", [](HotFile& h) { h.descriptor.rows_by_period["1d"] = 3; },
       "descriptor_hot_period_rows_invalid"},
      {"total differs", [](HotFile& h) { h.descriptor.rows = 6; }, "descriptor_hot_rows_invalid"},
      {"period column Utf8", [](HotFile& h) { h.fields[0].type = ArrowTestType::utf8; }, "descriptor_hot_period"},
      {"period column missing", [](HotFile& h) { h.fields[0].name = "label"; }, "descriptor_arrow_schema_invalid"},
      {"bar column type", [](HotFile& h) { h.fields[8].type = ArrowTestType::int64; }, "descriptor_arrow_day"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HotFile h = interleaved_hot_pack();
    c.change(h);
    EXPECT_EQ(h.error(), c.error);
  }
  // The untouched pack is decoded again to look at the lists themselves. "5m" was promised 0 rows
  // and still gets a key with an empty list; `at` would throw if the key were absent.
  HotFile h = interleaved_hot_pack();
  auto bytes = h.bytes();
  auto r = decode_hot_pack_object(bytes, h.descriptor);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->hot_pack);
  EXPECT_EQ(r->periods.at("1m").size(), 3u);
  EXPECT_EQ(r->periods.at("1d").size(), 2u);
  EXPECT_TRUE(r->periods.at("5m").empty());
}

// The address space this process has mapped now, in bytes (0 when unknown).
std::uint64_t mapped_bytes() {
  // The kernel reports kB. For "VmSize:  2048 kB" the 7 characters of the label are cut off,
  // stoull skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Counts a descriptor lists are not what a small body can hold: a thousand
// periods that each promise 2^40 rows must be refused by the rows they bring,
// with no more memory than the body needs. The decode runs in a child whose
// address space may grow by 1 GiB at most.
TEST(DescriptorDecodeTest, HugePromisedPeriodCountsAreRefusedWithinTheBodysMemory) {
  HotFile h = interleaved_hot_pack();
  // Reserving space for any one of these counts would break the limit: 2^40 rows at a single byte
  // each are already 1 TiB, against 1 GiB of room.
  for (int i = 0; i < 1000; ++i) h.descriptor.rows_by_period["p" + std::to_string(i)] = std::uint64_t{1} << 40;
  // The body has 5 rows, so the total fails too, and it must be reported ahead of the per-period
  // counts.
  h.descriptor.rows = 6;
  // Built before the mapping is measured, so the body belongs to the base and the 1 GiB is left
  // for decoding.
  const auto bytes = h.bytes();
  const std::uint64_t mapped = mapped_bytes();
  ASSERT_GT(mapped, 0u);
  // The parent learns only an exit code from the child, so each outcome returns its own number.
  const pid_t child = test::fork_bound([&]() -> int {
    // RLIMIT_AS bounds the whole address space, not its growth, so the present size is added to
    // the 1 GiB.
    const rlimit limit{mapped + (std::uint64_t{1} << 30), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    try {
      auto r = decode_hot_pack_object(bytes, h.descriptor);
      if (r) return 2;
      return r.error().message == "descriptor_hot_rows_invalid" ? 0 : 3;
    } catch (const std::bad_alloc&) {
      return 5;
    }
  });
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so this check must come first.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 decoded, 3 another error, 4 no limit, 5 out of memory, 1 sanitizer report";
}

}  // namespace
}  // namespace orv::remote
