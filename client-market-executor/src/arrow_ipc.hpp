// Reader of Apache Arrow IPC files (the file format: "ARROW1" magic, record batch
// messages, footer) whose body buffers may be zstd-compressed.
//
// The history packages and history objects are such files. The reader is pure
// computation over bytes: it takes the whole file in memory, checks every offset
// and length against it, and hands out record batches as typed columns (spans
// over buffers the batch owns or shares), with no allocation per row.
//
// Column types read: Int32, Int64, Float64, Utf8 and LargeUtf8, each with an
// optional validity bitmap. Other types appear in the schema as `other`; their
// buffers are skipped. Dictionary-encoded fields are `other` as well.
//
// Failures are values with these codes:
//   arrow_truncated              the file or a block ends before its declared size
//   arrow_bad_magic              no "ARROW1" at the start (an IPC stream, or not Arrow)
//   arrow_bad_metadata           a flatbuffer table, vector or message is malformed
//   arrow_bad_offset             a block or buffer lies outside the file or body
//   arrow_unsupported_version    metadata older than V4 or unknown, or big-endian data
//   arrow_unsupported_type       a batch holds a column whose buffer layout is unknown
//   arrow_unsupported_compression  a codec other than zstd
//   arrow_decompression_failed   a zstd frame does not decode
//   arrow_length_mismatch        a buffer is shorter (or, compressed, longer) than its
//                                column needs, or a node length differs from the batch
//   arrow_invalid_utf8           a Utf8/LargeUtf8 value is not valid UTF-8
//   arrow_too_large              a batch would decode to more than the read limit
//   arrow_batch_index            read_batch with an index past the last batch
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.hpp"

namespace cme {

enum class ArrowType : std::uint8_t { int32, int64, float64, utf8, large_utf8, other };

// "int32", "int64", "float64", "utf8", "large_utf8" or "other".
std::string_view arrow_type_name(ArrowType type);

struct ArrowField {
  std::string name;
  ArrowType type = ArrowType::other;
  std::string type_name;  // the file's own type, e.g. "float32", "int16", "list"
  bool nullable = true;
};

struct ArrowSchema {
  std::vector<ArrowField> fields;

  // Index of the first field named `name`, or -1.
  int find(std::string_view name) const;
};

struct ArrowReadLimits {
  // Most bytes one batch may allocate for decompressed or realigned buffers.
  std::uint64_t max_batch_bytes = std::uint64_t{1} << 30;
};

// One column of a record batch. Views stay valid while the batch lives.
class ArrowColumn {
 public:
  ArrowType type() const { return type_; }
  std::int64_t length() const { return length_; }
  std::int64_t null_count() const { return null_count_; }

  // True when row `i` (0 <= i < length) holds a value. Columns of type `other`
  // report every row as null.
  bool is_valid(std::int64_t i) const {
    if (type_ == ArrowType::other) return false;
    return validity_ == nullptr || ((validity_[i >> 3] >> (i & 7)) & 1) != 0;
  }

  // The values of a column of that type (length() entries, null slots hold
  // unspecified values); empty for a column of another type.
  std::span<const std::int32_t> int32_values() const;
  std::span<const std::int64_t> int64_values() const;
  std::span<const double> float64_values() const;

  // The text of row `i` of a Utf8 or LargeUtf8 column (valid UTF-8); empty for a
  // null row or a column of another type.
  std::string_view string_value(std::int64_t i) const;

 private:
  friend class ArrowBatchDecoder;
  ArrowType type_ = ArrowType::other;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  const std::uint8_t* validity_ = nullptr;  // nullptr: every row valid
  const std::uint8_t* values_ = nullptr;    // fixed-width values, or string offsets
  const std::uint8_t* data_ = nullptr;      // string bytes
};

// One decoded record batch: a column per schema field, in schema order. Move-only;
// it keeps the file bytes it points into alive.
class ArrowRecordBatch {
 public:
  std::int64_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const ArrowColumn& column(std::size_t i) const { return columns_[i]; }

 private:
  friend class ArrowBatchDecoder;
  friend class ArrowFile;
  std::int64_t num_rows_ = 0;
  std::vector<ArrowColumn> columns_;
  std::shared_ptr<const std::vector<std::uint8_t>> file_;
  std::vector<std::unique_ptr<std::uint64_t[]>> owned_;
};

// An opened Arrow IPC file: schema and batch index, batches decoded on demand.
class ArrowFile {
 public:
  // Takes the whole file; reads the magic, footer and schema.
  // Refuses a file without both magics, a malformed footer or schema, or metadata
  // of an unsupported version.
  static Result<ArrowFile> open(std::vector<std::uint8_t> bytes, ArrowReadLimits limits = {});
  // Same, copying the bytes first.
  static Result<ArrowFile> open_copy(std::span<const std::uint8_t> bytes, ArrowReadLimits limits = {});

  const ArrowSchema& schema() const { return schema_; }
  std::size_t num_batches() const { return blocks_.size(); }

  // Decodes batch `index` (file order); safe to call from several threads at once.
  // Refuses a block or buffer outside the file, a malformed message, buffers
  // shorter than their columns, bad compression, invalid text or string offsets.
  Result<ArrowRecordBatch> read_batch(std::size_t index) const;

 private:
  friend class ArrowBatchDecoder;
  struct Block {
    std::int64_t offset = 0;
    std::int32_t metadata_length = 0;
    std::int64_t body_length = 0;
  };
  // Where a top-level column's nodes and buffers sit in a batch's flattened lists.
  struct ColumnLayout {
    std::size_t first_node = 0;
    std::size_t first_buffer = 0;
    bool known = true;  // false: a type whose buffer count cannot be derived
  };

  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  ArrowReadLimits limits_;
  ArrowSchema schema_;
  std::vector<Block> blocks_;
  std::vector<ColumnLayout> layout_;
  std::size_t node_count_ = 0;
  std::size_t buffer_count_ = 0;
  std::size_t data_end_ = 0;  // where the footer begins; blocks lie before it
};

}  // namespace cme
