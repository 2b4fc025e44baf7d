#include "arrow_ipc.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arrow_ipc_test_writer.hpp"

namespace cme {
namespace {

using testing::ArrowTestBatch;
using testing::ArrowTestBatchParts;
using testing::ArrowTestBlock;
using testing::ArrowTestDoubles;
using testing::ArrowTestField;
using testing::ArrowTestInts;
using testing::ArrowTestOptions;
using testing::ArrowTestTexts;
using testing::ArrowTestType;
using testing::write_arrow_test_file;

ArrowTestOptions options(const std::function<void(ArrowTestOptions&)>& set) {
  ArrowTestOptions o;
  set(o);
  return o;
}

ArrowTestOptions with_parts(bool zstd, std::function<void(ArrowTestBatchParts&)> tamper) {
  ArrowTestOptions o;
  o.zstd = zstd;
  o.tamper = std::move(tamper);
  return o;
}

ArrowTestOptions with_blocks(std::function<void(std::vector<ArrowTestBlock>&)> tamper) {
  ArrowTestOptions o;
  o.tamper_blocks = std::move(tamper);
  return o;
}

// Compares a decoded batch with the values it was written from.
void expect_batch(const ArrowRecordBatch& got, const std::vector<ArrowTestField>& fields, const ArrowTestBatch& want,
                  const std::string& where) {
  ASSERT_EQ(got.num_columns(), fields.size()) << where;
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const ArrowColumn& col = got.column(c);
    SCOPED_TRACE(where + " column " + fields[c].name);
    std::visit(
        [&](const auto& values) {
          ASSERT_EQ(col.length(), static_cast<std::int64_t>(values.size()));
          ASSERT_EQ(got.num_rows(), col.length());
          std::int64_t nulls = 0;
          for (std::size_t i = 0; i < values.size(); ++i) {
            const auto row = static_cast<std::int64_t>(i);
            ASSERT_EQ(col.is_valid(row), values[i].has_value()) << "row " << i;
            if (!values[i]) {
              ++nulls;
              continue;
            }
            using V = std::decay_t<decltype(*values[i])>;
            if constexpr (std::is_same_v<V, std::int64_t>) {
              if (col.type() == ArrowType::int32) EXPECT_EQ(col.int32_values()[i], *values[i]) << "row " << i;
              else EXPECT_EQ(col.int64_values()[i], *values[i]) << "row " << i;
            } else if constexpr (std::is_same_v<V, double>) {
              EXPECT_EQ(col.float64_values()[i], *values[i]) << "row " << i;
            } else {
              EXPECT_EQ(col.string_value(row), *values[i]) << "row " << i;
            }
          }
          EXPECT_EQ(col.null_count(), nulls);
        },
        want.columns[c]);
  }
}

const std::vector<ArrowTestField> kAllTypes = {
    {"i32", ArrowTestType::int32}, {"t", ArrowTestType::int64},       {"price", ArrowTestType::float64},
    {"period", ArrowTestType::utf8}, {"label", ArrowTestType::large_utf8},
};

std::vector<ArrowTestBatch> all_type_batches() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {{ArrowTestInts{1, std::nullopt, -7, 2147483647},
        ArrowTestInts{1700000000, 1700000060, std::nullopt, std::numeric_limits<std::int64_t>::min()},
        ArrowTestDoubles{10.5, std::nullopt, -inf, 0.0},
        ArrowTestTexts{"1D", "", std::nullopt, "15m"},
        ArrowTestTexts{"沪深300", std::nullopt, "a", ""}}},
      // a batch without rows
      {{ArrowTestInts{}, ArrowTestInts{}, ArrowTestDoubles{}, ArrowTestTexts{}, ArrowTestTexts{}}},
      // a batch without nulls and more than one bitmap byte
      {{ArrowTestInts{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ArrowTestInts{9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
        ArrowTestDoubles{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5},
        ArrowTestTexts{"a", "bb", "ccc", "d", "e", "f", "g", "h", "i", "é"},
        ArrowTestTexts{"x", "y", "z", "x", "y", "z", "x", "y", "z", "😀"}}},
      // nulls past the first bitmap byte
      {{ArrowTestInts{1, 2, 3, 4, 5, 6, 7, 8, 9, std::nullopt}, ArrowTestInts{1, 2, 3, 4, 5, 6, 7, 8, std::nullopt, 10},
        ArrowTestDoubles{1, 2, 3, 4, 5, 6, 7, 8, 9, std::nullopt},
        ArrowTestTexts{"a", "b", "c", "d", "e", "f", "g", "h", "i", std::nullopt},
        ArrowTestTexts{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      // texts whose bytes fill whole 32-byte runs exactly
      {{ArrowTestInts{1, 2}, ArrowTestInts{3, 4}, ArrowTestDoubles{5, 6},
        ArrowTestTexts{std::string(16, 'a'), std::string(16, 'b')},
        ArrowTestTexts{std::string(64, 'x'), std::string(40, 'y') + "é" + std::string(22, 'z')}}},
  };
}

TEST(ArrowIpc, RoundTripsEveryColumnTypeAcrossEncodings) {
  struct Case {
    const char* name;
    ArrowTestOptions options;
  };
  std::vector<Case> cases = {
      {"plain", {}},
      {"zstd", options([](auto& o) { o.zstd = true; })},
      {"zstd with raw-marked buffers", options([](auto& o) { o.zstd = o.raw_marker = true; })},
      {"bitmaps always written", options([](auto& o) { o.always_validity = true; })},
      {"zstd with bitmaps always written", options([](auto& o) { o.zstd = o.always_validity = true; })},
  };
  const auto batches = all_type_batches();
  for (const Case& c : cases) {
    auto file = ArrowFile::open(write_arrow_test_file(kAllTypes, batches, c.options));
    ASSERT_TRUE(file) << c.name << ": " << file.error().code << " " << file.error().detail;
    ASSERT_EQ(file->num_batches(), batches.size()) << c.name;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      auto batch = file->read_batch(b);
      ASSERT_TRUE(batch) << c.name << " batch " << b << ": " << batch.error().code << " " << batch.error().detail;
      expect_batch(*batch, kAllTypes, batches[b], std::string(c.name) + " batch " + std::to_string(b));
    }
  }
}

TEST(ArrowIpc, SchemaNamesTypesAndSkipsOtherColumns) {
  const std::vector<ArrowTestField> fields = {
      {"o", ArrowTestType::float32}, {"small", ArrowTestType::int16, false}, {"c", ArrowTestType::float64}};
  const std::vector<ArrowTestBatch> batches = {
      {{ArrowTestDoubles{1.5, 2.5}, ArrowTestInts{3, 4}, ArrowTestDoubles{5.5, std::nullopt}}}};
  auto file = ArrowFile::open(write_arrow_test_file(fields, batches));
  ASSERT_TRUE(file) << file.error().code;
  const ArrowSchema& schema = file->schema();
  ASSERT_EQ(schema.fields.size(), 3u);
  EXPECT_EQ(schema.fields[0].type, ArrowType::other);
  EXPECT_EQ(schema.fields[0].type_name, "float32");
  EXPECT_EQ(schema.fields[1].type_name, "int16");
  EXPECT_FALSE(schema.fields[1].nullable);
  EXPECT_EQ(schema.fields[2].type, ArrowType::float64);
  EXPECT_EQ(schema.find("c"), 2);
  EXPECT_EQ(schema.find("missing"), -1);

  auto batch = file->read_batch(0);
  ASSERT_TRUE(batch) << batch.error().code;
  EXPECT_TRUE(batch->column(0).float64_values().empty());
  EXPECT_TRUE(batch->column(0).int64_values().empty());
  EXPECT_FALSE(batch->column(0).is_valid(0));
  EXPECT_EQ(batch->column(2).float64_values()[0], 5.5);
  EXPECT_FALSE(batch->column(2).is_valid(1));
}

TEST(ArrowIpc, MisalignedBuffersAreCopiedNotReadInPlace) {
  // Moves the int64 values to an odd offset of the body.
  ArrowTestOptions options;
  options.tamper = [](ArrowTestBatchParts& p) {
    auto [offset, length] = p.buffers[1];
    std::vector<std::uint8_t> values(p.body.begin() + offset, p.body.begin() + offset + length);
    p.body.push_back(0);
    p.buffers[1] = {static_cast<std::int64_t>(p.body.size()), length};
    p.body.insert(p.body.end(), values.begin(), values.end());
  };
  const std::vector<ArrowTestField> fields = {{"t", ArrowTestType::int64}};
  const std::vector<ArrowTestBatch> batches = {{{ArrowTestInts{11, std::nullopt, 33}}}};
  auto file = ArrowFile::open(write_arrow_test_file(fields, batches, options));
  ASSERT_TRUE(file);
  auto batch = file->read_batch(0);
  ASSERT_TRUE(batch) << batch.error().code << " " << batch.error().detail;
  expect_batch(*batch, fields, batches[0], "misaligned");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(batch->column(0).int64_values().data()) % 8, 0u);
}

// Patches `value` over the 8 bytes at body offset of buffer `index` (a compressed
// buffer's declared length).
std::function<void(ArrowTestBatchParts&)> set_declared_length(std::size_t index, std::int64_t value) {
  return [=](ArrowTestBatchParts& p) { std::memcpy(p.body.data() + p.buffers[index].first, &value, 8); };
}

TEST(ArrowIpc, RefusesHostileFilesWithClearCodes) {
  const std::vector<ArrowTestField> fields = {{"t", ArrowTestType::int64}, {"period", ArrowTestType::utf8}};
  const std::vector<ArrowTestBatch> batches = {{{ArrowTestInts{1, std::nullopt, 3}, ArrowTestTexts{"1D", "5m", "中"}}}};
  auto file_with = [&](ArrowTestOptions o) { return write_arrow_test_file(fields, batches, o); };
  auto plain = file_with({});

  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    const char* code;
    ArrowReadLimits limits = {};
  };
  const std::vector<Case> cases = {
      {"empty input", [] { return std::vector<std::uint8_t>{}; }, "arrow_bad_magic"},
      {"stream format", [&] { return file_with(options([](auto& o) { o.stream = true; })); }, "arrow_bad_magic"},
      {"last byte cut", [&] { return std::vector<std::uint8_t>(plain.begin(), plain.end() - 1); }, "arrow_truncated"},
      {"cut in half", [&] { return std::vector<std::uint8_t>(plain.begin(), plain.begin() + plain.size() / 2); },
       "arrow_truncated"},
      {"footer length past the start",
       [&] {
         auto b = plain;
         std::int32_t huge = 1 << 30;
         std::memcpy(b.data() + b.size() - 10, &huge, 4);
         return b;
       },
       "arrow_bad_offset"},
      {"footer overwritten",
       [&] {
         auto b = plain;
         std::int32_t len;
         std::memcpy(&len, b.data() + b.size() - 10, 4);
         std::memset(b.data() + b.size() - 10 - len, 0x7F, static_cast<std::size_t>(len));
         return b;
       },
       "arrow_bad_metadata"},
      {"block past the end",
       [&] { return file_with(with_blocks([](std::vector<ArrowTestBlock>& b) { b[0].offset = 1LL << 40; })); },
       "arrow_bad_offset"},
      {"block metadata longer than the file",
       [&] { return file_with(with_blocks([](std::vector<ArrowTestBlock>& b) { b[0].metadata_length = 1 << 30; })); },
       "arrow_bad_offset"},
      {"block pointing at the schema message",
       [&] { return file_with(with_blocks([](std::vector<ArrowTestBlock>& b) { b[0].offset = 8; })); },
       "arrow_bad_metadata"},
      {"buffer outside the body",
       [&] { return file_with(with_parts(false, [](ArrowTestBatchParts& p) { p.buffers[1].first = 1 << 20; })); },
       "arrow_bad_offset"},
      {"values buffer shorter than the column",
       [&] { return file_with(with_parts(false, [](ArrowTestBatchParts& p) { p.buffers[1].second = 16; })); },
       "arrow_length_mismatch"},
      {"node length differs from the batch",
       [&] { return file_with(with_parts(false, [](ArrowTestBatchParts& p) { p.nodes[1].first = 2; })); },
       "arrow_length_mismatch"},
      {"a node missing",
       [&] { return file_with(with_parts(false, [](ArrowTestBatchParts& p) { p.nodes.pop_back(); })); },
       "arrow_bad_metadata"},
      {"nulls without a bitmap",
       [&] { return file_with(with_parts(false, [](ArrowTestBatchParts& p) { p.buffers[0].second = 0; })); },
       "arrow_length_mismatch"},
      {"string offsets out of order",
       [&] {
         return file_with(with_parts(false, [](ArrowTestBatchParts& p) {
           std::int32_t back = 0;
           std::memcpy(p.body.data() + p.buffers[3].first + 8, &back, 4);
         }));
       },
       "arrow_bad_offset"},
      {"string offsets past the text",
       [&] {
         return file_with(with_parts(false, [](ArrowTestBatchParts& p) {
           std::int32_t far = 1 << 20;
           std::memcpy(p.body.data() + p.buffers[3].first + 12, &far, 4);
         }));
       },
       "arrow_length_mismatch"},
      {"text that is not UTF-8",
       [&] {
         return write_arrow_test_file({{"s", ArrowTestType::utf8}}, {{{ArrowTestTexts{"ok", "\xff"}}}});
       },
       "arrow_invalid_utf8"},
      {"a character split across two values",
       [&] {
         return write_arrow_test_file({{"s", ArrowTestType::large_utf8}}, {{{ArrowTestTexts{"\xe4\xb8", "\xad"}}}});
       },
       "arrow_invalid_utf8"},
      {"compressed length far above the column",
       [&] { return file_with(with_parts(true, set_declared_length(1, 1LL << 40))); },
       "arrow_length_mismatch"},
      {"compressed length below the column",
       [&] { return file_with(with_parts(true, set_declared_length(1, 8))); }, "arrow_length_mismatch"},
      {"compressed length negative",
       [&] { return file_with(with_parts(true, set_declared_length(1, -5))); }, "arrow_length_mismatch"},
      {"compressed length above the frame",
       [&] { return file_with(with_parts(true, set_declared_length(1, 24 + 8))); }, "arrow_length_mismatch"},
      {"corrupt zstd frame",
       [&] {
         return file_with(with_parts(true, [](ArrowTestBatchParts& p) {
           auto [offset, length] = p.buffers[1];
           for (std::int64_t i = 8; i < length; ++i) p.body[static_cast<std::size_t>(offset + i)] ^= 0x5A;
         }));
       },
       "arrow_decompression_failed"},
      {"lz4 codec",
       [&] { return file_with(with_parts(true, [](ArrowTestBatchParts& p) { p.codec = 0; })); },
       "arrow_unsupported_compression"},
      {"a column whose buffers cannot be located",
       [&] {
         return write_arrow_test_file({{"s", ArrowTestType::utf8_view}, {"t", ArrowTestType::int64}},
                                      {{{ArrowTestTexts{"a"}, ArrowTestInts{1}}}});
       },
       "arrow_unsupported_type"},
      {"batch above the read limit", [&] { return file_with(options([](auto& o) { o.zstd = true; })); }, "arrow_too_large",
       ArrowReadLimits{.max_batch_bytes = 16}},
  };
  for (const Case& c : cases) {
    auto file = ArrowFile::open(c.bytes(), c.limits);
    std::string code;
    if (!file) {
      code = file.error().code;
    } else {
      auto batch = file->read_batch(0);
      code = batch ? "ok" : batch.error().code;
    }
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST(ArrowIpc, BatchIndexPastTheEnd) {
  auto file = ArrowFile::open(write_arrow_test_file({{"t", ArrowTestType::int64}}, {{{ArrowTestInts{1}}}}));
  ASSERT_TRUE(file);
  auto batch = file->read_batch(1);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().code, "arrow_batch_index");
}

}  // namespace
}  // namespace cme
