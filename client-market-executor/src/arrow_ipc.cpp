/*
 * Reads Arrow IPC files held in memory and gives their columns as typed views. Opening a file
 * checks the magic at both ends, walks the flatbuffer footer and records for each top-level column
 * where its nodes and buffers begin in a batch; reading a batch then uses those positions to find,
 * check and, where needed, decompress the column data. Metadata reads go through a bounded walker
 * with a sticky error flag, which has to be tested before the values are relied on. Columns point
 * into the file's bytes or into storage owned by the batch, and the batch shares ownership of the
 * file's bytes.
 */
#include "arrow_ipc.hpp"

#include <zstd.h>

#include <bit>
#include <type_traits>
#include <cstring>
#include <utility>

#include "utf8_sequence.hpp"

namespace cme {

static_assert(std::endian::native == std::endian::little, "the reader maps little-endian buffers directly");

namespace {

constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr std::size_t kMagicPadded = 8;     // magic plus two bytes of padding
constexpr std::size_t kTrailer = 4 + 6;     // footer length plus magic
// Bounds the recursion of walk_field. Top-level fields are at depth 0, so 65 levels are accepted.
constexpr int kMaxFieldDepth = 64;
// Counted over the whole schema, since one FieldWalk serves all top-level fields. Offsets may lead
// to the same child table repeatedly, so a small footer could otherwise describe an enormous tree.
constexpr std::size_t kMaxFieldNodes = 10000;
// Keeps later size sums far from overflow: 2^48 rows of 8 bytes are 2^51 bytes, and adding one
// offset or rounding up to whole bytes changes little.
constexpr std::int64_t kMaxRows = std::int64_t{1} << 48;
constexpr std::uint64_t kPaddingSlack = 63;  // writers may pad a buffer to 64 bytes

// Message header kinds and metadata versions of the format.
constexpr std::uint8_t kHeaderRecordBatch = 3;
// The format numbers its versions from zero, so V4 is stored as 3 and V5 as 4.
constexpr std::int16_t kVersionV4 = 3;
constexpr std::int16_t kVersionV5 = 4;
constexpr std::int8_t kCodecZstd = 1;

// Copies the bytes because p may be unaligned for T. It does no bounds check; the caller must have
// made sure that sizeof(T) bytes are there.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A flatbuffer walker over one bounded region. Every read is checked against the
// region; a failed check sets `bad` and yields an empty value, so a parse reads
// straight through and tests `bad` once at the end.
struct Fb {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool bad = false;

  // Subtracts instead of adding, so a huge pos or n cannot wrap round. In a region of 100 bytes,
  // pos 90 allows n up to 10, and pos 100 allows only n = 0.
  bool fits(std::uint64_t pos, std::uint64_t n) {
    if (pos <= size && n <= size - pos) return true;
    bad = true;
    return false;
  }
};

// A table whose vtable and extent have been checked by fb_table. A default-made one stands for an
// absent or unreadable table: it tests false, and field reads through it give their fallbacks, so
// callers can chain reads without testing each step.
struct FbTable {
  Fb* fb = nullptr;
  std::size_t pos = 0;
  std::size_t vtable = 0;
  std::uint16_t vtable_size = 0;
  std::uint16_t table_size = 0;
  explicit operator bool() const { return fb != nullptr; }
};

// Position of the first element, after the stored count. Absent, empty and unreadable vectors look
// alike with count 0; only `bad` tells the last one apart.
struct FbVector {
  std::size_t first = 0;
  std::size_t count = 0;
};

FbTable fb_table(Fb& fb, std::uint64_t pos) {
  if (!fb.fits(pos, 4)) return {};
  // A table begins with a signed distance back to its vtable: at position 40 a stored 16 puts the
  // vtable at 24. A negative distance puts it after the table, hence the signed arithmetic.
  std::int64_t vt = static_cast<std::int64_t>(pos) - load<std::int32_t>(fb.data + pos);
  if (vt < 0 || !fb.fits(static_cast<std::uint64_t>(vt), 4)) {
    fb.bad = true;
    return {};
  }
  auto vsize = load<std::uint16_t>(fb.data + vt);
  auto tsize = load<std::uint16_t>(fb.data + vt + 2);
  // The vtable opens with its own size and the table's size, two bytes each, and the table opens
  // with its 4-byte distance, so neither can be shorter than 4. Checking both extents here lets
  // fb_field read slots and fields without testing the region again.
  if (vsize < 4 || vsize % 2 != 0 || tsize < 4 || !fb.fits(static_cast<std::uint64_t>(vt), vsize) ||
      !fb.fits(pos, tsize)) {
    fb.bad = true;
    return {};
  }
  return FbTable{&fb, static_cast<std::size_t>(pos), static_cast<std::size_t>(vt), vsize, tsize};
}

FbTable fb_root(Fb& fb) {
  if (!fb.fits(0, 4)) return {};
  return fb_table(fb, load<std::uint32_t>(fb.data));
}

// Position of field `id` (holding `width` bytes) inside the table, 0 when absent.
std::size_t fb_field(const FbTable& t, int id, std::size_t width) {
  if (!t) return 0;
  // Two-byte slots follow the 4-byte vtable header: id 3 sits at 10, so the vtable must be at
  // least 12 bytes long. A shorter vtable or a zero slot means the writer left the field out,
  // which is not an error.
  std::size_t slot = 4 + 2 * static_cast<std::size_t>(id);
  if (slot + 2 > t.vtable_size) return 0;
  auto off = load<std::uint16_t>(t.fb->data + t.vtable + slot);
  if (off == 0) return 0;
  // An offset below 4 would overlap the table's distance to its vtable.
  if (off < 4 || off + width > t.table_size) {
    t.fb->bad = true;
    return 0;
  }
  return t.pos + off;
}

// The fallback must be the format's default for the field, because writers leave out fields that
// hold it. It is also what a failed read yields.
template <class T>
T fb_scalar(const FbTable& t, int id, T fallback) {
  std::size_t p = fb_field(t, id, sizeof(T));
  return p ? load<T>(t.fb->data + p) : fallback;
}

// Target of the offset at `pos`, 0 on failure (no target can sit at 0).
std::size_t fb_follow(Fb& fb, std::size_t pos) {
  if (!fb.fits(pos, 4)) return 0;
  // Offsets count from their own position. The sum is made in 64 bits, so a large 32-bit offset
  // cannot wrap back into the region.
  std::uint64_t target = pos + std::uint64_t{load<std::uint32_t>(fb.data + pos)};
  if (target >= fb.size) {
    fb.bad = true;
    return 0;
  }
  return static_cast<std::size_t>(target);
}

// Gives an empty table both for an absent field and for a broken one, so callers test `bad` before
// they treat the table as missing.
FbTable fb_subtable(const FbTable& t, int id) {
  std::size_t p = fb_field(t, id, 4);
  if (!p) return {};
  std::size_t target = fb_follow(*t.fb, p);
  return target ? fb_table(*t.fb, target) : FbTable{};
}

// The element count is checked against the region, so a vector that comes back non-empty can be
// read in full. A 32-bit count times the small element sizes used here cannot overflow 64 bits.
// For vectors of tables the elements are 4-byte offsets.
FbVector fb_vector(const FbTable& t, int id, std::size_t element_size) {
  std::size_t p = fb_field(t, id, 4);
  if (!p) return {};
  Fb& fb = *t.fb;
  std::size_t target = fb_follow(fb, p);
  if (!target || !fb.fits(target, 4)) return {};
  std::uint64_t n = load<std::uint32_t>(fb.data + target);
  if (!fb.fits(target + 4, n * element_size)) return {};
  return FbVector{target + 4, static_cast<std::size_t>(n)};
}

// The view points into the metadata bytes; copy it if it has to outlive them.
std::string_view fb_string(const FbTable& t, int id) {
  FbVector v = fb_vector(t, id, 1);
  if (v.count == 0) return {};
  return {reinterpret_cast<const char*>(t.fb->data + v.first), v.count};
}

// The index must be below v.count, since fb_vector has vouched for those elements alone. The
// element is an offset relative to its own position, not to the start of the vector.
FbTable fb_table_element(Fb& fb, const FbVector& v, std::size_t i) {
  std::size_t target = fb_follow(fb, v.first + 4 * i);
  return target ? fb_table(fb, target) : FbTable{};
}

// Field ids of the format's tables.
namespace footer { constexpr int version = 0, schema = 1, record_batches = 3; }
namespace schema_t { constexpr int endianness = 0, fields = 1; }
namespace field_t { constexpr int name = 0, nullable = 1, type_type = 2, type = 3, dictionary = 4, children = 5; }
namespace int_t { constexpr int bit_width = 0, is_signed = 1; }
namespace fp_t { constexpr int precision = 0; }
namespace message_t { constexpr int version = 0, header_type = 1, header = 2, body_length = 3; }
namespace batch_t { constexpr int length = 0, nodes = 1, buffers = 2, compression = 3; }
namespace compression_t { constexpr int codec = 0, method = 1; }

// Indexed by the type id stored in the schema, so the order is fixed by the format. For integers,
// floats and dictionary columns walk_field replaces the name with a more exact one.
constexpr const char* kTypeNames[] = {
    "none",   "null",       "int",     "float",           "binary",          "utf8",
    "bool",   "decimal",    "date",    "time",            "timestamp",       "interval",
    "list",   "struct",     "union",   "fixed_size_binary", "fixed_size_list", "map",
    "duration", "large_binary", "large_utf8", "large_list", "run_end_encoded", "binary_view",
    "utf8_view", "list_view", "large_list_view"};

// Running totals across the schema, not per field: their values before a field is walked are the
// indices of its first node and buffer. Once `known` turns false it stays so, because the
// positions of later columns can no longer be derived either.
struct FieldWalk {
  std::size_t nodes = 0;
  std::size_t buffers = 0;
  std::size_t visited = 0;
  bool known = true;
  bool too_deep = false;
};

// Counts the nodes and buffers a field (and its children) takes in a batch, and
// names its type. `out` is filled for top-level fields only.
void walk_field(Fb& fb, const FbTable& field, int depth, FieldWalk& w, ArrowField* out) {
  if (depth > kMaxFieldDepth || ++w.visited > kMaxFieldNodes) {
    w.too_deep = true;
    return;
  }
  auto type_id = fb_scalar<std::uint8_t>(field, field_t::type_type, 0);
  FbTable type = fb_subtable(field, field_t::type);
  FbTable dictionary = fb_subtable(field, field_t::dictionary);
  FbVector children = fb_vector(field, field_t::children, 4);
  std::string name = type_id < std::size(kTypeNames) ? kTypeNames[type_id] : "unknown";
  ArrowType kind = ArrowType::other;
  std::size_t buffers = 0;
  bool walk_children = false;
  // One node per field, whatever its type, even where it has no buffers.
  w.nodes += 1;

  // Tested before the type, because a dictionary field's type describes the dictionary's values,
  // not what the batch stores. The kind stays `other`, so such a column is counted but its values
  // are not decoded.
  if (dictionary) {
    // The batch holds the integer indices only.
    buffers = 2;
    name = "dictionary";
  } else {
    switch (type_id) {
      case 1:  // null
        break;
      case 2: {  // int
        auto bits = fb_scalar<std::int32_t>(type, int_t::bit_width, 0);
        bool is_signed = fb_scalar<std::uint8_t>(type, int_t::is_signed, 0) != 0;
        buffers = 2;
        name = (is_signed ? "int" : "uint") + std::to_string(bits);
        // Signed 32-bit and 64-bit integers alone get a readable kind. Other widths and unsigned
        // types keep `other`, with their buffers still counted so that later columns are found.
        if (is_signed && bits == 32) kind = ArrowType::int32;
        if (is_signed && bits == 64) kind = ArrowType::int64;
        break;
      }
      case 3: {  // floating point: half, single, double
        auto precision = fb_scalar<std::int16_t>(type, fp_t::precision, 0);
        buffers = 2;
        name = precision == 0 ? "float16" : precision == 1 ? "float32" : precision == 2 ? "float64" : "float";
        if (precision == 2) kind = ArrowType::float64;
        break;
      }
      // Validity, offsets and text, the order in which the decoder takes them from first_buffer
      // on.
      case 5:
        buffers = 3;
        kind = ArrowType::utf8;
        break;
      case 20:
        buffers = 3;
        kind = ArrowType::large_utf8;
        break;
      case 4: case 19:  // binary, large binary
        buffers = 3;
        break;
      case 6: case 7: case 8: case 9: case 10: case 11: case 15: case 18:
        buffers = 2;  // validity and fixed-width values
        break;
      // Validity and offsets; the values belong to the child and are counted by the walk below.
      case 12: case 17: case 21:  // list, map, large list
        buffers = 2;
        walk_children = true;
        break;
      case 13: case 16:  // struct, fixed-size list
        buffers = 1;
        walk_children = true;
        break;
      case 22:  // run-end encoded: two child arrays, no buffers of its own
        walk_children = true;
        break;
      default:  // unions, views and unknown types: layout not derivable here
        w.known = false;
        break;
    }
  }
  w.buffers += buffers;
  if (out) {
    out->type = kind;
    out->type_name = std::move(name);
  }
  // Children come after the parent's own buffers, because a batch lists nodes and buffers depth
  // first with the parent ahead. Changing this order would shift the positions of the columns that
  // follow.
  if (walk_children) {
    for (std::size_t i = 0; i < children.count && !fb.bad && !w.too_deep; ++i) {
      FbTable child = fb_table_element(fb, children, i);
      if (child) walk_field(fb, child, depth + 1, w, nullptr);
    }
  }
}

// True when s[0, n) is valid UTF-8; `ascii` tells whether every byte was below 0x80.
bool valid_utf8(const std::uint8_t* s, std::size_t n, bool& ascii) {
  ascii = true;
  std::size_t i = 0;
  // The top bit of each of the eight bytes in a word. If none is set, the eight bytes are ASCII
  // whatever their values.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i < n) {
    // ASCII runs, 32 bytes and then 8 bytes at a time.
    while (n - i >= 32 && ((load<std::uint64_t>(s + i) | load<std::uint64_t>(s + i + 8) |
                            load<std::uint64_t>(s + i + 16) | load<std::uint64_t>(s + i + 24)) & kHigh) == 0) {
      i += 32;
    }
    if (i == n) break;
    if (n - i >= 8 && (load<std::uint64_t>(s + i) & kHigh) == 0) {
      i += 8;
      continue;
    }
    // Reached with fewer than 8 bytes left or with a non-ASCII byte among the next 8, so it moves
    // on by a single character and then tries the long strides again.
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    // The remaining length goes along so that the helper knows where the text ends; a returned 0
    // counts as invalid.
    const std::size_t len = utf8_sequence_length(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The length is in bits, lowest bit of each byte first. For 70 bits it counts one 64-bit word and
// then bits 64 to 69 in byte 8. It reads no more than the rounded-up number of bytes and ignores
// padding bits after the last row.
std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t length) {
  std::int64_t full = length / 64;
  std::int64_t set = 0;
  for (std::int64_t w = 0; w < full; ++w) set += std::popcount(load<std::uint64_t>(bits + w * 8));
  for (std::int64_t i = full * 64; i < length; ++i) set += (bits[i >> 3] >> (i & 7)) & 1;
  return set;
}

// Lets a unique_ptr release the decompression context on each way out of a batch read.
struct ZstdDctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

// Names the kinds that the readers can return. It is coarser than the type_name of a field: a
// uint32 column has the kind `other` here. Without a default label the compiler can warn when a
// kind is added to the enum.
std::string_view arrow_type_name(ArrowType type) {
  switch (type) {
    case ArrowType::int32: return "int32";
    case ArrowType::int64: return "int64";
    case ArrowType::float64: return "float64";
    case ArrowType::utf8: return "utf8";
    case ArrowType::large_utf8: return "large_utf8";
    case ArrowType::other: break;
  }
  return "other";
}

// Returns the first match if names repeat, and -1 if there is none.
int ArrowSchema::find(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// A column of another type gives an empty span, just as one without rows does, so check the type
// first where the difference matters; nothing is converted. Slots of null rows are part of the
// span and hold whatever the file has there.
std::span<const std::int32_t> ArrowColumn::int32_values() const {
  if (type_ != ArrowType::int32) return {};
  return {reinterpret_cast<const std::int32_t*>(values_), static_cast<std::size_t>(length_)};
}

std::span<const std::int64_t> ArrowColumn::int64_values() const {
  // The cast relies on the decoder having placed values at their natural alignment, by copying
  // them if necessary.
  if (type_ != ArrowType::int64) return {};
  return {reinterpret_cast<const std::int64_t*>(values_), static_cast<std::size_t>(length_)};
}

std::span<const double> ArrowColumn::float64_values() const {
  if (type_ != ArrowType::float64) return {};
  return {reinterpret_cast<const double*>(values_), static_cast<std::size_t>(length_)};
}

// A null row gives an empty view, the same as an empty string. Row i runs from offset i to offset
// i + 1: offsets 0, 3, 3, 8 make values of 3, 0 and 5 bytes. The view points into memory that the
// batch owns or shares, so it must not outlive the batch.
std::string_view ArrowColumn::string_value(std::int64_t i) const {
  if (!is_valid(i)) return {};
  if (type_ == ArrowType::utf8) {
    const auto* o = reinterpret_cast<const std::int32_t*>(values_);
    return {reinterpret_cast<const char*>(data_) + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
  }
  if (type_ == ArrowType::large_utf8) {
    const auto* o = reinterpret_cast<const std::int64_t*>(values_);
    return {reinterpret_cast<const char*>(data_) + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
  }
  return {};
}

// For callers that keep their own bytes; the opened file needs a vector that it can own.
Result<ArrowFile> ArrowFile::open_copy(std::span<const std::uint8_t> bytes, ArrowReadLimits limits) {
  return open(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), limits);
}

Result<ArrowFile> ArrowFile::open(std::vector<std::uint8_t> bytes, ArrowReadLimits limits) {
  const std::size_t size = bytes.size();
  const std::uint8_t* data = bytes.data();
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return fail("arrow_bad_magic", "the file does not begin with ARROW1");
  }
  // At least 18 bytes, so that the opening and closing magic cannot be the same bytes and the
  // trailer can be read.
  if (size < kMagicPadded + kTrailer || std::memcmp(data + size - sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    return fail("arrow_truncated", "the file does not end with ARROW1");
  }
  auto footer_length = load<std::int32_t>(data + size - kTrailer);
  // In a file of 1,000 bytes the footer may take up to 982. With a footer of 300 bytes,
  // footer_start below is 690.
  if (footer_length <= 0 || static_cast<std::size_t>(footer_length) > size - kMagicPadded - kTrailer) {
    return fail("arrow_bad_offset", "footer length " + std::to_string(footer_length) + " outside the file");
  }
  const std::size_t footer_start = size - kTrailer - static_cast<std::size_t>(footer_length);

  // The region is the footer alone, so no offset in it can lead into the batch data or the
  // trailer.
  Fb fb{data + footer_start, static_cast<std::size_t>(footer_length)};
  FbTable root = fb_root(fb);
  auto version = fb_scalar<std::int16_t>(root, footer::version, 0);
  FbTable schema = fb_subtable(root, footer::schema);
  // Tested before the version and schema, because a failed read would otherwise look like a
  // default or missing field.
  if (fb.bad) return fail("arrow_bad_metadata", "unreadable footer");
  if (version != kVersionV4 && version != kVersionV5) {
    return fail("arrow_unsupported_version", "metadata version " + std::to_string(version));
  }
  if (!schema) return fail("arrow_bad_metadata", "footer without schema");
  if (fb_scalar<std::int16_t>(schema, schema_t::endianness, 0) != 0) {
    return fail("arrow_unsupported_version", "big-endian data");
  }

  ArrowFile file;
  file.limits_ = limits;
  FbVector fields = fb_vector(schema, schema_t::fields, 4);
  FieldWalk walk;
  for (std::size_t i = 0; i < fields.count && !fb.bad; ++i) {
    FbTable field = fb_table_element(fb, fields, i);
    ArrowField out;
    out.name = std::string(fb_string(field, field_t::name));
    out.nullable = fb_scalar<std::uint8_t>(field, field_t::nullable, 0) != 0;
    // The positions are taken before the field is walked, and `known` again after it, so that the
    // field's own children count. For an int64, a list of utf8 and a float64, the first nodes are
    // 0, 1 and 3 and the first buffers 0, 2 and 7.
    ColumnLayout layout{walk.nodes, walk.buffers, walk.known};
    walk_field(fb, field, 0, walk, &out);
    if (walk.too_deep) return fail("arrow_bad_metadata", "schema too large or nested too deeply");
    layout.known = walk.known;
    file.schema_.fields.push_back(std::move(out));
    file.layout_.push_back(layout);
  }
  // Block entries are stored in place as 24-byte structs, not as offsets to tables.
  FbVector batches = fb_vector(root, footer::record_batches, 24);
  if (fb.bad) return fail("arrow_bad_metadata", "unreadable schema or batch index");
  // Each batch must have exactly these totals, which read_batch compares before it uses the
  // positions in layout_.
  file.node_count_ = walk.nodes;
  file.buffer_count_ = walk.buffers;
  file.blocks_.reserve(batches.count);
  for (std::size_t i = 0; i < batches.count; ++i) {
    const std::uint8_t* p = fb.data + batches.first + 24 * i;
    // Four bytes of padding follow the 32-bit length, hence offset 16 for the last field. The
    // values are stored as found; read_batch checks them, so a bad entry does not stop the file
    // from opening.
    file.blocks_.push_back(Block{load<std::int64_t>(p), load<std::int32_t>(p + 8), load<std::int64_t>(p + 16)});
  }
  // Messages and their bodies must end before the footer begins.
  file.data_end_ = footer_start;
  // The move hands over the buffer without copying it, and shared ownership lets a batch keep the
  // bytes after the ArrowFile is gone.
  file.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return file;
}

// Decodes one record batch message into columns.
class ArrowBatchDecoder {
 public:
  // The node and buffer arrays must already match the schema's counts, since the decoder indexes
  // them without a check of its own. The budget is the number of bytes the batch may allocate for
  // decoded or copied buffers.
  ArrowBatchDecoder(const std::uint8_t* body, std::size_t body_length, const std::uint8_t* nodes,
                    const std::uint8_t* buffers, bool compressed, std::uint64_t budget)
      : body_(body), body_length_(body_length), nodes_(nodes), buffers_(buffers),
        compressed_(compressed), budget_(budget) {}

  Result<void> column(ArrowRecordBatch& batch, const ArrowField& field, const ArrowFile::ColumnLayout& at,
                      std::int64_t rows) {
    // A node is 16 bytes: row count, then null count.
    const std::uint8_t* node = nodes_ + 16 * at.first_node;
    auto length = load<std::int64_t>(node);
    auto nulls = load<std::int64_t>(node + 8);
    if (length != rows) {
      return fail("arrow_length_mismatch", "column " + field.name + " has " + std::to_string(length) +
                                               " rows in a batch of " + std::to_string(rows));
    }
    if (nulls < 0 || nulls > length) return fail("arrow_bad_metadata", "column " + field.name + " null count");
    ArrowColumn col;
    col.type_ = field.type;
    col.length_ = length;
    col.null_count_ = nulls;
    // The column is still added, so that column indices match the schema, but it has no values,
    // and its null count is the one the file declares.
    if (field.type == ArrowType::other) {
      batch.columns_.push_back(col);
      return {};
    }
    std::size_t b = at.first_buffer;
    if (auto r = validity(batch, col, b, field); !r) return std::unexpected(r.error());
    if (field.type == ArrowType::utf8 || field.type == ArrowType::large_utf8) {
      auto r = strings(batch, col, b + 1, field);
      if (!r) return std::unexpected(r.error());
    } else {
      // The remaining kinds are int32, int64 and float64. The width serves as the alignment too.
      std::size_t width = field.type == ArrowType::int32 ? 4 : 8;
      auto values = take(batch, b + 1, static_cast<std::uint64_t>(length) * width, width, field);
      if (!values) return std::unexpected(values.error());
      col.values_ = *values;
    }
    batch.columns_.push_back(col);
    return {};
  }

 private:
  // The bytes of buffer `index`, at least `need` of them, aligned to `align`.
  // A compressed buffer is decoded into storage the batch owns; its declared
  // size is checked against `need` before anything is allocated.
  Result<const std::uint8_t*> take(ArrowRecordBatch& batch, std::size_t index, std::uint64_t need,
                                   std::size_t align, const ArrowField& field) {
    const std::uint8_t* entry = buffers_ + 16 * index;
    auto offset = load<std::int64_t>(entry);
    auto length = load<std::int64_t>(entry + 8);
    // The negative tests come first because the casts would turn negative values into huge ones;
    // the length is then compared with what is left after the offset.
    if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > body_length_ ||
        static_cast<std::uint64_t>(length) > body_length_ - static_cast<std::uint64_t>(offset)) {
      return fail("arrow_bad_offset", "buffer of column " + field.name + " outside the batch body");
    }
    const std::uint8_t* region = body_ + offset;
    std::uint64_t size = static_cast<std::uint64_t>(length);
    // In a compressed batch a non-empty buffer starts with an 8-byte uncompressed size, and -1
    // there means that the bytes after it are stored as they are. An empty buffer has no such
    // prefix.
    if (compressed_ && size > 0) {
      if (size < 8) return fail("arrow_length_mismatch", "compressed buffer of column " + field.name + " too short");
      auto declared = load<std::int64_t>(region);
      region += 8;
      size -= 8;
      if (declared != -1) return decompress(batch, region, size, declared, need, field);
    }
    if (size < need) {
      return fail("arrow_length_mismatch", "buffer of column " + field.name + " holds " + std::to_string(size) +
                                               " bytes, needs " + std::to_string(need));
    }
    if (need == 0) return region;
    // Bytes that are already aligned are used in place. Otherwise they are copied, which counts
    // against the budget.
    if (reinterpret_cast<std::uintptr_t>(region) % align == 0) return region;
    auto copy = own(batch, need, field);
    if (!copy) return std::unexpected(copy.error());
    std::memcpy(*copy, region, need);
    return static_cast<const std::uint8_t*>(*copy);
  }

  Result<const std::uint8_t*> decompress(ArrowRecordBatch& batch, const std::uint8_t* src, std::uint64_t src_size,
                                         std::int64_t declared, std::uint64_t need, const ArrowField& field) {
    // Writers may count padding in the declared size, so 20 needed bytes may be declared as 20 to
    // 83. The upper bound keeps a small buffer from asking for a large allocation.
    if (declared < 0 || static_cast<std::uint64_t>(declared) < need ||
        static_cast<std::uint64_t>(declared) > need + kPaddingSlack) {
      return fail("arrow_length_mismatch", "compressed buffer of column " + field.name + " declares " +
                                               std::to_string(declared) + " bytes, the column needs " +
                                               std::to_string(need));
    }
    auto out_size = static_cast<std::uint64_t>(declared);
    // Nothing is needed here either, so the source pointer serves as a non-null result without an
    // allocation.
    if (out_size == 0) return src;
    auto dst = own(batch, out_size, field);
    if (!dst) return std::unexpected(dst.error());
    // Made for the first compressed buffer and used again for the rest of the batch.
    if (!dctx_) {
      dctx_.reset(ZSTD_createDCtx());
      if (!dctx_) return fail("arrow_decompression_failed", "no zstd context");
    }
    std::size_t got = ZSTD_decompressDCtx(dctx_.get(), *dst, out_size, src, src_size);
    if (ZSTD_isError(got)) {
      return fail("arrow_decompression_failed",
                  "column " + field.name + ": " + std::string(ZSTD_getErrorName(got)));
    }
    // zstd itself reports an error if the output does not fit. This catches a shorter result,
    // which would leave the end of the storage unwritten.
    if (got != out_size) {
      return fail("arrow_length_mismatch", "column " + field.name + " decompressed to " + std::to_string(got) +
                                               " bytes, declared " + std::to_string(out_size));
    }
    return static_cast<const std::uint8_t*>(*dst);
  }

  // Takes the bytes off the budget before allocating. Whole 64-bit words give the alignment the
  // widest values need: 9 bytes take 2 words. The storage is not zeroed, so the caller must fill
  // it. The pointer stays good when owned_ grows, since the handles move and the blocks do not.
  Result<std::uint8_t*> own(ArrowRecordBatch& batch, std::uint64_t bytes, const ArrowField& field) {
    if (bytes > budget_) return fail("arrow_too_large", "column " + field.name + " exceeds the batch read limit");
    budget_ -= bytes;
    auto words = std::make_unique_for_overwrite<std::uint64_t[]>(static_cast<std::size_t>((bytes + 7) / 8));
    auto* p = reinterpret_cast<std::uint8_t*>(words.get());
    batch.owned_.push_back(std::move(words));
    return p;
  }

  Result<void> validity(ArrowRecordBatch& batch, ArrowColumn& col, std::size_t index, const ArrowField& field) {
    // The second half of the buffer entry is its length. Writers may leave the bitmap out when a
    // column has no nulls, so a length of 0 is refused only if nulls are declared.
    auto present = load<std::int64_t>(buffers_ + 16 * index + 8) != 0;
    if (!present) {
      if (col.null_count_ > 0) return fail("arrow_length_mismatch", "column " + field.name + " lacks its validity bitmap");
      return {};
    }
    auto bits = take(batch, index, static_cast<std::uint64_t>((col.length_ + 7) / 8), 1, field);
    if (!bits) return std::unexpected(bits.error());
    // The bitmap decides, not the declared count: 10 rows with 8 bits set give 2 nulls. A null
    // validity pointer then means that each row is valid, which spares readers the bit test.
    std::int64_t nulls = col.length_ - count_set_bits(*bits, col.length_);
    col.null_count_ = nulls;
    col.validity_ = nulls == 0 ? nullptr : *bits;
    return {};
  }

  template <class Offset>
  Result<void> checked_strings(ArrowRecordBatch& batch, ArrowColumn& col, std::size_t index,
                               const ArrowField& field) {
    const std::int64_t n = col.length_;
    // n rows have n + 1 offsets, the last one being the end of the last value.
    auto raw = take(batch, index, static_cast<std::uint64_t>(n + 1) * sizeof(Offset), sizeof(Offset), field);
    if (!raw) return std::unexpected(raw.error());
    const auto* o = reinterpret_cast<const Offset*>(*raw);
    // Ordered offsets: none negative (the sign bits of all values) and no step
    // down (the sign bits of the differences, exact once no value is negative).
    // Written branch-free so that it vectorizes.
    using Unsigned = std::make_unsigned_t<Offset>;
    // For offsets 0, 5, 3 the step 3 - 5 wraps round and sets the top bit, which stays in acc
    // until the test after the loop.
    Unsigned acc = static_cast<Unsigned>(o[0]);
    for (std::int64_t i = 0; i < n; ++i) {
      acc |= static_cast<Unsigned>(o[i + 1]) | (static_cast<Unsigned>(o[i + 1]) - static_cast<Unsigned>(o[i]));
    }
    if (acc >> (sizeof(Offset) * 8 - 1)) {
      return fail("arrow_bad_offset", "string offsets of column " + field.name + " are not ordered");
    }
    // Offsets count from the start of the data buffer, so o[n] bytes are needed even if the first
    // offset is above 0. The order check has to come first, as it rules out a negative o[n].
    auto data = take(batch, index + 1, static_cast<std::uint64_t>(o[n]), 1, field);
    if (!data) return std::unexpected(data.error());
    const std::uint8_t* d = *data;
    const auto first = static_cast<std::size_t>(o[0]);
    const auto last = static_cast<std::size_t>(o[n]);
    // The whole range is valid UTF-8 and no value starts inside a character, so
    // every value is valid on its own.
    bool ascii = true;
    bool ok = valid_utf8(d + first, last - first, ascii);
    for (std::int64_t i = 1; i < n && ok && !ascii; ++i) {
      auto at = static_cast<std::size_t>(o[i]);
      // Continuation bytes have the form 10xxxxxx. A value starting at the second byte of C3 A9 is
      // refused, because A9 & C0 is 80. The test against `last` must come first: an empty value at
      // the end has no byte to look at.
      ok = at == last || (d[at] & 0xC0) != 0x80;
    }
    if (!ok) return fail("arrow_invalid_utf8", "column " + field.name + " holds text that is not UTF-8");
    col.values_ = *raw;
    col.data_ = d;
    return {};
  }

  Result<void> strings(ArrowRecordBatch& batch, ArrowColumn& col, std::size_t index, const ArrowField& field) {
    // A column without rows may come with an empty offsets buffer, so not even the first offset is
    // read.
    if (col.length_ == 0) return {};
    return col.type_ == ArrowType::utf8 ? checked_strings<std::int32_t>(batch, col, index, field)
                                        : checked_strings<std::int64_t>(batch, col, index, field);
  }

  const std::uint8_t* body_;
  std::uint64_t body_length_;
  const std::uint8_t* nodes_;
  const std::uint8_t* buffers_;
  bool compressed_;
  std::uint64_t budget_;
  std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> dctx_;
};

Result<ArrowRecordBatch> ArrowFile::read_batch(std::size_t index) const {
  if (index >= blocks_.size()) return fail("arrow_batch_index", "batch " + std::to_string(index) + " of " +
                                                                     std::to_string(blocks_.size()));
  const Block& block = blocks_[index];
  const std::uint8_t* data = bytes_->data();
  // At least 8 bytes of metadata, so that both possible prefix words can be read below.
  if (block.offset < 0 || block.metadata_length < 8 || static_cast<std::uint64_t>(block.offset) > data_end_ ||
      static_cast<std::uint64_t>(block.metadata_length) > data_end_ - static_cast<std::uint64_t>(block.offset)) {
    return fail("arrow_bad_offset", "batch " + std::to_string(index) + " block outside the file");
  }
  const std::uint8_t* meta = data + block.offset;
  const auto meta_length = static_cast<std::size_t>(block.metadata_length);
  std::size_t prefix = 4;
  auto flatbuffer_length = load<std::int32_t>(meta);
  // Newer writers put this marker before the message length; older ones start with the length
  // itself.
  if (load<std::uint32_t>(meta) == 0xFFFFFFFFu) {
    prefix = 8;
    flatbuffer_length = load<std::int32_t>(meta + 4);
  }
  if (flatbuffer_length < 4 || static_cast<std::size_t>(flatbuffer_length) > meta_length - prefix) {
    return fail("arrow_bad_metadata", "batch " + std::to_string(index) + " message length");
  }

  Fb fb{meta + prefix, static_cast<std::size_t>(flatbuffer_length)};
  FbTable message = fb_root(fb);
  auto version = fb_scalar<std::int16_t>(message, message_t::version, 0);
  auto header_type = fb_scalar<std::uint8_t>(message, message_t::header_type, 0);
  FbTable header = fb_subtable(message, message_t::header);
  // The header is read as a record batch before its type is known. The reads are bounded, and the
  // results are not used until the checks below have passed.
  auto body_length = fb_scalar<std::int64_t>(message, message_t::body_length, 0);
  auto rows = fb_scalar<std::int64_t>(header, batch_t::length, 0);
  FbVector nodes = fb_vector(header, batch_t::nodes, 16);
  FbVector buffers = fb_vector(header, batch_t::buffers, 16);
  FbTable compression = fb_subtable(header, batch_t::compression);
  auto codec = fb_scalar<std::int8_t>(compression, compression_t::codec, 0);
  auto method = fb_scalar<std::int8_t>(compression, compression_t::method, 0);
  if (fb.bad) return fail("arrow_bad_metadata", "batch " + std::to_string(index) + " message unreadable");
  if (version != kVersionV4 && version != kVersionV5) {
    return fail("arrow_unsupported_version", "message version " + std::to_string(version));
  }
  if (header_type != kHeaderRecordBatch || !header) {
    return fail("arrow_bad_metadata", "batch " + std::to_string(index) + " is not a record batch message");
  }
  // The block check above keeps this at or below data_end_, so the subtraction in the next test
  // cannot wrap. The body length comes from the message, not from the footer's block entry.
  const std::size_t body_start = static_cast<std::size_t>(block.offset) + meta_length;
  if (body_length < 0 || static_cast<std::uint64_t>(body_length) > data_end_ - body_start) {
    return fail("arrow_truncated", "batch " + std::to_string(index) + " body runs past the end of the data");
  }
  if (rows < 0 || rows > kMaxRows) return fail("arrow_bad_metadata", "batch row count " + std::to_string(rows));
  // One such column makes the batch unreadable, but the file still opens and its schema can be
  // looked at.
  for (const ColumnLayout& at : layout_) {
    if (!at.known) return fail("arrow_unsupported_type", "the schema holds a column of unknown buffer layout");
  }
  // The decoder's direct indexing into both arrays rests on this check.
  if (nodes.count != node_count_ || buffers.count != buffer_count_) {
    return fail("arrow_bad_metadata", "batch " + std::to_string(index) + " node or buffer count differs from the schema");
  }
  // Without a compression table the buffers are plain. A missing codec field reads as 0, which is
  // LZ4 in the format, and is refused; method 0 means that each buffer is compressed on its own.
  if (compression && (codec != kCodecZstd || method != 0)) {
    return fail("arrow_unsupported_compression", "codec " + std::to_string(codec));
  }

  ArrowRecordBatch batch;
  batch.num_rows_ = rows;
  // Keeps the file's bytes alive for columns that point straight into them.
  batch.file_ = bytes_;
  batch.columns_.reserve(schema_.fields.size());
  // A new decoder per batch, so the byte limit applies to each batch separately.
  ArrowBatchDecoder decoder(data + body_start, static_cast<std::size_t>(body_length), fb.data + nodes.first,
                            fb.data + buffers.first, static_cast<bool>(compression), limits_.max_batch_bytes);
  for (std::size_t i = 0; i < schema_.fields.size(); ++i) {
    auto r = decoder.column(batch, schema_.fields[i], layout_[i], rows);
    // The first column that fails ends the read; the partly filled batch is dropped together with
    // its storage.
    if (!r) return std::unexpected(r.error());
  }
  return batch;
}

}  // namespace cme
