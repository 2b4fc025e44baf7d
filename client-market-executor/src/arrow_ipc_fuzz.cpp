// libFuzzer target of the Arrow IPC reader. The first input byte picks the mode:
// 0 reads the rest as a whole file; 1 to 3 take a valid fixture (plain, zstd, or
// zstd with bitmaps everywhere) and overwrite bytes of it at the positions the
// rest of the input names, so that mutations reach the metadata and buffers of
// well-formed files instead of dying at the magic.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "arrow_ipc.hpp"
#include "arrow_ipc_test_writer.hpp"

namespace {

using namespace cme::testing;

std::vector<std::uint8_t> fixture(int kind) {
  const std::vector<ArrowTestField> fields = {{"period", ArrowTestType::utf8},   {"t", ArrowTestType::int64},
                                              {"o", ArrowTestType::float64},     {"day", ArrowTestType::int32},
                                              {"label", ArrowTestType::large_utf8}, {"small", ArrowTestType::int16}};
  std::vector<ArrowTestBatch> batches;
  for (int b = 0; b < 2; ++b) {
    ArrowTestTexts period, label;
    ArrowTestInts t, day, small;
    ArrowTestDoubles o;
    for (int i = 0; i < 12; ++i) {
      bool null = (i + b) % 5 == 0;
      std::string key = i == 1 ? std::string(40, 'p') : i % 2 ? "1D" : "15m";  // long runs take the fast path
      period.push_back(null ? std::nullopt : std::optional<std::string>(key));
      label.push_back(null ? std::nullopt : std::optional<std::string>(i % 3 ? "沪" : ""));
      t.push_back(null ? std::nullopt : std::optional<std::int64_t>(1700000000 + 60 * i));
      day.push_back(20240101 + i);
      small.push_back(i);
      o.push_back(null ? std::nullopt : std::optional<double>(10.5 + i));
    }
    batches.push_back({{period, t, o, day, label, small}});
  }
  ArrowTestOptions options;
  options.zstd = kind >= 2;
  options.always_validity = kind == 3;
  return write_arrow_test_file(fields, batches, options);
}

// Reads every value so that a view past its buffer shows under the sanitizers.
std::uint64_t touch(const cme::ArrowRecordBatch& batch) {
  std::uint64_t sum = 0;
  for (std::size_t c = 0; c < batch.num_columns(); ++c) {
    const cme::ArrowColumn& col = batch.column(c);
    for (std::int64_t i = 0; i < col.length(); ++i) {
      if (!col.is_valid(i)) continue;
      const auto r = static_cast<std::size_t>(i);
      switch (col.type()) {
        case cme::ArrowType::int32: sum += static_cast<std::uint64_t>(col.int32_values()[r]); break;
        case cme::ArrowType::int64: sum += static_cast<std::uint64_t>(col.int64_values()[r]); break;
        case cme::ArrowType::float64: sum += col.float64_values()[r] > 0; break;
        case cme::ArrowType::utf8:
        case cme::ArrowType::large_utf8: {
          auto s = col.string_value(i);
          for (char ch : s) sum += static_cast<unsigned char>(ch);
          break;
        }
        case cme::ArrowType::other: break;
      }
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> fixtures[3] = {fixture(1), fixture(2), fixture(3)};
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes;
  const int mode = data[0] % 4;
  if (mode == 0) {
    bytes.assign(data + 1, data + size);
  } else {
    bytes = fixtures[mode - 1];
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      std::size_t at = (static_cast<std::size_t>(data[i]) | static_cast<std::size_t>(data[i + 1]) << 8) % bytes.size();
      bytes[at] = data[i + 2];
    }
  }
  auto file = cme::ArrowFile::open(std::move(bytes), cme::ArrowReadLimits{.max_batch_bytes = 64u << 20});
  if (!file) return 0;
  volatile std::uint64_t sink = 0;
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    if (batch) sink = sink + touch(*batch);
  }
  return 0;
}
