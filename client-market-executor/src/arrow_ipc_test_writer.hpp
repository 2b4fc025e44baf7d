// Test-only writer of Arrow IPC files, for fixtures of the reader's tests, its
// fuzz target and its benchmark. Not part of the engine library.
//
// Writes the file format (magic, schema message, record batches, end-of-stream
// marker, footer) or the stream format, with plain or zstd-compressed buffers,
// and lets a test tamper with each batch's metadata and body or with the footer's
// block list to make hostile files.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cme::testing {

// `utf8_view` declares the view type in the schema but writes its values as utf8:
// for files whose schema the reader must refuse to decode.
enum class ArrowTestType { int16, int32, int64, float32, float64, utf8, large_utf8, utf8_view };

struct ArrowTestField {
  std::string name;
  ArrowTestType type = ArrowTestType::int64;
  bool nullable = true;
};

// One column's values: integers for the integer types, doubles for the floating
// types, texts for the string types; nullopt is a null.
using ArrowTestInts = std::vector<std::optional<std::int64_t>>;
using ArrowTestDoubles = std::vector<std::optional<double>>;
using ArrowTestTexts = std::vector<std::optional<std::string>>;
using ArrowTestValues = std::variant<ArrowTestInts, ArrowTestDoubles, ArrowTestTexts>;

struct ArrowTestBatch {
  std::vector<ArrowTestValues> columns;  // one per field
};

// A batch as it is about to be written, for tampering.
struct ArrowTestBatchParts {
  std::int64_t length = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> nodes;    // length, null count
  std::vector<std::pair<std::int64_t, std::int64_t>> buffers;  // offset, length in the body
  std::vector<std::uint8_t> body;
  std::optional<std::int8_t> codec;  // set when the batch is compressed (1: zstd)
};

struct ArrowTestBlock {
  std::int64_t offset = 0;
  std::int32_t metadata_length = 0;
  std::int64_t body_length = 0;
};

struct ArrowTestOptions {
  bool zstd = false;
  bool raw_marker = false;        // compressed batches store each buffer raw behind the -1 marker
  bool always_validity = false;   // write a bitmap even for a column without nulls
  bool stream = false;            // the stream format: no magic, no footer
  int zstd_level = 1;
  std::function<void(ArrowTestBatchParts&)> tamper;
  std::function<void(std::vector<ArrowTestBlock>&)> tamper_blocks;
};

namespace detail {

FLATBUFFERS_MANUALLY_ALIGNED_STRUCT(8) TestPair {
  std::int64_t a;
  std::int64_t b;
};
FLATBUFFERS_STRUCT_END(TestPair, 16);

FLATBUFFERS_MANUALLY_ALIGNED_STRUCT(8) TestBlock {
  std::int64_t offset;
  std::int32_t metadata_length;
  std::int32_t padding;
  std::int64_t body_length;
};
FLATBUFFERS_STRUCT_END(TestBlock, 24);

inline void pad8(std::vector<std::uint8_t>& out) {
  while (out.size() % 8 != 0) out.push_back(0);
}

template <class T>
void append(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

inline flatbuffers::Offset<void> schema_table(flatbuffers::FlatBufferBuilder& fbb,
                                              const std::vector<ArrowTestField>& fields) {
  std::vector<flatbuffers::Offset<void>> offsets;
  for (const ArrowTestField& f : fields) {
    auto name = fbb.CreateString(f.name);
    std::uint8_t type_id = 0;
    flatbuffers::uoffset_t type_start = fbb.StartTable();
    switch (f.type) {
      case ArrowTestType::int16:
      case ArrowTestType::int32:
      case ArrowTestType::int64:
        type_id = 2;
        fbb.AddElement<std::int32_t>(4, f.type == ArrowTestType::int16 ? 16 : f.type == ArrowTestType::int32 ? 32 : 64, 0);
        fbb.AddElement<std::uint8_t>(6, 1, 0);
        break;
      case ArrowTestType::float32:
      case ArrowTestType::float64:
        type_id = 3;
        fbb.AddElement<std::int16_t>(4, f.type == ArrowTestType::float32 ? 1 : 2, 0);
        break;
      case ArrowTestType::utf8:
        type_id = 5;
        break;
      case ArrowTestType::large_utf8:
        type_id = 20;
        break;
      case ArrowTestType::utf8_view:
        type_id = 24;
        break;
    }
    flatbuffers::Offset<void> type(fbb.EndTable(type_start));
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<void>>{});
    flatbuffers::uoffset_t start = fbb.StartTable();
    fbb.AddOffset(4, name);
    fbb.AddElement<std::uint8_t>(6, f.nullable ? 1 : 0, 0);
    fbb.AddElement<std::uint8_t>(8, type_id, 0);
    fbb.AddOffset(10, type);
    fbb.AddOffset(14, children);
    offsets.push_back(flatbuffers::Offset<void>(fbb.EndTable(start)));
  }
  auto vec = fbb.CreateVector(offsets);
  flatbuffers::uoffset_t start = fbb.StartTable();
  fbb.AddOffset(6, vec);
  return flatbuffers::Offset<void>(fbb.EndTable(start));
}

// The encapsulated message: continuation marker, length, flatbuffer, padding.
inline std::vector<std::uint8_t> encapsulate(flatbuffers::FlatBufferBuilder& fbb) {
  std::vector<std::uint8_t> out;
  std::size_t len = fbb.GetSize();
  std::size_t padded = (len + 8 + 7) / 8 * 8 - 8;
  append<std::uint32_t>(out, 0xFFFFFFFFu);
  append<std::int32_t>(out, static_cast<std::int32_t>(padded));
  out.insert(out.end(), fbb.GetBufferPointer(), fbb.GetBufferPointer() + len);
  out.resize(8 + padded, 0);
  return out;
}

inline std::vector<std::uint8_t> message(std::uint8_t header_type,
                                         const std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>& header,
                                         std::int64_t body_length) {
  flatbuffers::FlatBufferBuilder fbb;
  auto h = header(fbb);
  flatbuffers::uoffset_t start = fbb.StartTable();
  fbb.AddElement<std::int16_t>(4, 4, 0);  // V5
  fbb.AddElement<std::uint8_t>(6, header_type, 0);
  fbb.AddOffset(8, h);
  fbb.AddElement<std::int64_t>(10, body_length, 0);
  fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
  return encapsulate(fbb);
}

inline std::size_t rows_of(const ArrowTestValues& v) {
  return std::visit([](const auto& c) { return c.size(); }, v);
}

class BodyBuilder {
 public:
  explicit BodyBuilder(const ArrowTestOptions& o) : opt_(o) {}

  void buffer(const std::vector<std::uint8_t>& raw) {
    std::int64_t offset = static_cast<std::int64_t>(parts.body.size());
    if (raw.empty()) {
      parts.buffers.emplace_back(offset, 0);
      return;
    }
    if (opt_.zstd && opt_.raw_marker) {
      append<std::int64_t>(parts.body, -1);
      parts.body.insert(parts.body.end(), raw.begin(), raw.end());
    } else if (opt_.zstd) {
      append<std::int64_t>(parts.body, static_cast<std::int64_t>(raw.size()));
      std::vector<std::uint8_t> z(ZSTD_compressBound(raw.size()));
      std::size_t n = ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), opt_.zstd_level);
      parts.body.insert(parts.body.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      parts.body.insert(parts.body.end(), raw.begin(), raw.end());
    }
    parts.buffers.emplace_back(offset, static_cast<std::int64_t>(parts.body.size()) - offset);
    pad8(parts.body);
  }

  template <class T, class V>
  void column(const std::vector<std::optional<V>>& values, const std::function<void(std::vector<std::uint8_t>&, const std::optional<V>&)>& put) {
    std::int64_t nulls = 0;
    std::vector<std::uint8_t> bits((values.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      else ++nulls;
    }
    parts.nodes.emplace_back(static_cast<std::int64_t>(values.size()), nulls);
    buffer(nulls > 0 || opt_.always_validity ? bits : std::vector<std::uint8_t>{});
    std::vector<std::uint8_t> raw;
    for (const auto& v : values) put(raw, v);
    buffer(raw);
  }

  template <class Offset>
  void strings(const ArrowTestTexts& values) {
    std::int64_t nulls = 0;
    std::vector<std::uint8_t> bits((values.size() + 7) / 8, 0);
    std::vector<std::uint8_t> offsets, data;
    append<Offset>(offsets, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i]) {
        bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        data.insert(data.end(), values[i]->begin(), values[i]->end());
      } else {
        ++nulls;
      }
      append<Offset>(offsets, static_cast<Offset>(data.size()));
    }
    parts.nodes.emplace_back(static_cast<std::int64_t>(values.size()), nulls);
    buffer(nulls > 0 || opt_.always_validity ? bits : std::vector<std::uint8_t>{});
    buffer(offsets);
    buffer(data);
  }

  ArrowTestBatchParts parts;

 private:
  const ArrowTestOptions& opt_;
};

inline ArrowTestBatchParts batch_parts(const std::vector<ArrowTestField>& fields, const ArrowTestBatch& batch,
                                       const ArrowTestOptions& opt) {
  BodyBuilder b(opt);
  b.parts.length = batch.columns.empty() ? 0 : static_cast<std::int64_t>(rows_of(batch.columns[0]));
  for (std::size_t c = 0; c < fields.size() && c < batch.columns.size(); ++c) {
    const ArrowTestValues& v = batch.columns[c];
    switch (fields[c].type) {
      case ArrowTestType::int16:
        b.column<std::int16_t, std::int64_t>(std::get<ArrowTestInts>(v), [](auto& o, const auto& x) { append<std::int16_t>(o, static_cast<std::int16_t>(x.value_or(0))); });
        break;
      case ArrowTestType::int32:
        b.column<std::int32_t, std::int64_t>(std::get<ArrowTestInts>(v), [](auto& o, const auto& x) { append<std::int32_t>(o, static_cast<std::int32_t>(x.value_or(0))); });
        break;
      case ArrowTestType::int64:
        b.column<std::int64_t, std::int64_t>(std::get<ArrowTestInts>(v), [](auto& o, const auto& x) { append<std::int64_t>(o, x.value_or(0)); });
        break;
      case ArrowTestType::float32:
        b.column<float, double>(std::get<ArrowTestDoubles>(v), [](auto& o, const auto& x) { append<float>(o, static_cast<float>(x.value_or(0))); });
        break;
      case ArrowTestType::float64:
        b.column<double, double>(std::get<ArrowTestDoubles>(v), [](auto& o, const auto& x) { append<double>(o, x.value_or(0)); });
        break;
      case ArrowTestType::utf8:
      case ArrowTestType::utf8_view:
        b.strings<std::int32_t>(std::get<ArrowTestTexts>(v));
        break;
      case ArrowTestType::large_utf8:
        b.strings<std::int64_t>(std::get<ArrowTestTexts>(v));
        break;
    }
  }
  if (opt.zstd) b.parts.codec = 1;
  return std::move(b.parts);
}

}  // namespace detail

// Writes `batches` under `fields` as an Arrow IPC file (or stream) and returns its bytes.
inline std::vector<std::uint8_t> write_arrow_test_file(const std::vector<ArrowTestField>& fields,
                                                       const std::vector<ArrowTestBatch>& batches,
                                                       const ArrowTestOptions& opt = {}) {
  using namespace detail;
  std::vector<std::uint8_t> out;
  if (!opt.stream) {
    out.insert(out.end(), {'A', 'R', 'R', 'O', 'W', '1', 0, 0});
  }
  auto schema_msg = message(1, [&](flatbuffers::FlatBufferBuilder& fbb) { return schema_table(fbb, fields); }, 0);
  out.insert(out.end(), schema_msg.begin(), schema_msg.end());

  std::vector<ArrowTestBlock> blocks;
  for (const ArrowTestBatch& batch : batches) {
    ArrowTestBatchParts parts = batch_parts(fields, batch, opt);
    if (opt.tamper) opt.tamper(parts);
    auto header = [&](flatbuffers::FlatBufferBuilder& fbb) {
      std::vector<TestPair> nodes, buffers;
      for (auto [a, b] : parts.nodes) nodes.push_back(TestPair{a, b});
      for (auto [a, b] : parts.buffers) buffers.push_back(TestPair{a, b});
      auto n = fbb.CreateVectorOfStructs(nodes.data(), nodes.size());
      auto bu = fbb.CreateVectorOfStructs(buffers.data(), buffers.size());
      flatbuffers::Offset<void> compression;
      if (parts.codec) {
        flatbuffers::uoffset_t cs = fbb.StartTable();
        fbb.AddElement<std::int8_t>(4, *parts.codec, -1);
        fbb.AddElement<std::int8_t>(6, 0, -1);
        compression = flatbuffers::Offset<void>(fbb.EndTable(cs));
      }
      flatbuffers::uoffset_t start = fbb.StartTable();
      fbb.AddElement<std::int64_t>(4, parts.length, -1);
      fbb.AddOffset(6, n);
      fbb.AddOffset(8, bu);
      if (parts.codec) fbb.AddOffset(10, compression);
      return flatbuffers::Offset<void>(fbb.EndTable(start));
    };
    pad8(parts.body);
    auto msg = message(3, header, static_cast<std::int64_t>(parts.body.size()));
    blocks.push_back(ArrowTestBlock{static_cast<std::int64_t>(out.size()), static_cast<std::int32_t>(msg.size()),
                                    static_cast<std::int64_t>(parts.body.size())});
    out.insert(out.end(), msg.begin(), msg.end());
    out.insert(out.end(), parts.body.begin(), parts.body.end());
  }
  append<std::uint32_t>(out, 0xFFFFFFFFu);  // end of stream
  append<std::int32_t>(out, 0);
  if (opt.stream) return out;

  if (opt.tamper_blocks) opt.tamper_blocks(blocks);
  flatbuffers::FlatBufferBuilder fbb;
  auto schema = schema_table(fbb, fields);
  std::vector<TestBlock> fb_blocks;
  for (const ArrowTestBlock& b : blocks) fb_blocks.push_back(TestBlock{b.offset, b.metadata_length, 0, b.body_length});
  auto dictionaries = fbb.CreateVectorOfStructs(static_cast<const TestBlock*>(nullptr), 0);
  auto record_batches = fbb.CreateVectorOfStructs(fb_blocks.data(), fb_blocks.size());
  flatbuffers::uoffset_t start = fbb.StartTable();
  fbb.AddElement<std::int16_t>(4, 4, 0);
  fbb.AddOffset(6, schema);
  fbb.AddOffset(8, dictionaries);
  fbb.AddOffset(10, record_batches);
  fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
  out.insert(out.end(), fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  append<std::int32_t>(out, static_cast<std::int32_t>(fbb.GetSize()));
  out.insert(out.end(), {'A', 'R', 'R', 'O', 'W', '1'});
  return out;
}

}  // namespace cme::testing
