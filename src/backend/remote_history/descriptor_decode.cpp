/*
 * Decodes the Arrow body of a downloaded object into checked bar rows, in one list for an ordinary
 * object or one list per period for a hot pack. Both decoders open the file, then go batch by
 * batch: check the column names, take typed views, convert row by row. Counts and time order are
 * tested once all batches are in. The first failure ends the decoding, and no partial result is
 * returned.
 */
#include "backend/remote_history/descriptor_decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "backend/remote_history/history_cdn_client.hpp"

namespace orv::remote {
namespace {

struct DescriptorColumnSpec {
  std::string_view name;
  cme::ArrowType type;
  std::string_view type_error;
};

// The order is relied on by index: descriptor_batch_view reads entry 0 as t and entry 7 as the
// day, so a change here must be made there as well.
constexpr std::array<DescriptorColumnSpec, 8> kDescriptorColumns = {{
    {"t", cme::ArrowType::int64, "descriptor_arrow_t"},
    {"open", cme::ArrowType::float64, "descriptor_arrow_o"},
    {"high", cme::ArrowType::float64, "descriptor_arrow_h"},
    {"low", cme::ArrowType::float64, "descriptor_arrow_l"},
    {"close", cme::ArrowType::float64, "descriptor_arrow_c"},
    {"vol", cme::ArrowType::int64, "descriptor_arrow_v"},
    {"open_interest", cme::ArrowType::int64, "descriptor_arrow_oi"},
    {"trading_date", cme::ArrowType::int32, "descriptor_arrow_day"},
}};

// Rows worth reserving before a batch is read when `promised` rows are said to
// come: no more than a body of `body_bytes` can hold (a row takes at least one
// byte of it), and no more than 2^22.
std::uint64_t reservable_rows(std::uint64_t promised, std::size_t body_bytes) {
  // Keeps a promised count from driving the allocation by itself: 1000 rows promised for a
  // 600-byte body reserve 600. The result is a hint, and the vectors can still grow past it.
  return std::min<std::uint64_t>({promised, body_bytes, std::uint64_t{1} << 22});
}

std::string descriptor_reader_text(const cme::Error& e) {
  return e.detail.empty() ? e.code : e.code + ": " + e.detail;
}

// Typed views of the eight bar columns of one batch, after the type check.
struct DescriptorBatchView {
  // The pointers and spans refer to the batch's columns, so a view must not outlive its batch.
  const cme::ArrowColumn* cols[8];
  std::span<const std::int64_t> t, vol, oi;
  std::span<const double> open, high, low, close;
  std::span<const std::int32_t> day;
  // Set when a column reports nulls; while it is false, the per-cell null test is skipped for the
  // whole batch.
  bool any_null = false;
};

Result<DescriptorBatchView> descriptor_batch_view(const cme::ArrowRecordBatch& batch, std::size_t offset) {
  DescriptorBatchView v;
  for (std::size_t k = 0; k < kDescriptorColumns.size(); ++k) {
    const cme::ArrowColumn& col = batch.column(k + offset);
    // Types are settled here, before the typed accessors below are called; names are left to
    // check_descriptor_schema.
    if (col.type() != kDescriptorColumns[k].type) return remote_fail(std::string(kDescriptorColumns[k].type_error));
    v.cols[k] = &col;
    if (col.null_count() != 0) v.any_null = true;
  }
  v.t = v.cols[0]->int64_values();
  v.open = v.cols[1]->float64_values();
  v.high = v.cols[2]->float64_values();
  v.low = v.cols[3]->float64_values();
  v.close = v.cols[4]->float64_values();
  v.vol = v.cols[5]->int64_values();
  v.oi = v.cols[6]->int64_values();
  v.day = v.cols[7]->int32_values();
  return v;
}

bool descriptor_price_ok(double p) { return std::isfinite(p) && p > 0; }

Result<DescriptorRow> descriptor_row_at(const DescriptorBatchView& v, std::int64_t i) {
  // Comes before the values are read, as an Arrow null slot holds no meaningful value.
  if (v.any_null) {
    for (const cme::ArrowColumn* c : v.cols) {
      if (!c->is_valid(i)) return remote_fail("descriptor_arrow_null");
    }
  }
  const auto u = static_cast<std::size_t>(i);
  DescriptorRow r{v.t[u], v.open[u], v.high[u], v.low[u], v.close[u], v.vol[u], v.oi[u], v.day[u]};
  // Volume and open interest may be zero, the time and day may not. Open 10, high 12, low 9, close
  // 11 passes; with high 10.5 the row is refused, since the close lies above it.
  const bool ok = r.t >= 1 && r.trading_date >= 1 && r.volume >= 0 && r.open_interest >= 0 &&
                  descriptor_price_ok(r.open) && descriptor_price_ok(r.high) && descriptor_price_ok(r.low) &&
                  descriptor_price_ok(r.close) && r.high >= std::max({r.open, r.close, r.low}) &&
                  r.low <= std::min({r.open, r.close, r.high});
  if (!ok) return remote_fail("descriptor_arrow_value_invalid");
  return r;
}

bool descriptor_times_rise(const std::vector<DescriptorRow>& rows) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].t <= rows[i - 1].t) return false;
  }
  return true;
}

cme::Result<cme::ArrowFile> descriptor_open(std::span<const std::uint8_t> body) {
  return cme::ArrowFile::open_copy(body);
}

}  // namespace

// Expects exactly eight columns in table order, or nine with "period" in front; the offset then
// makes t field 1. Column types are not looked at here.
Result<void> check_descriptor_schema(const cme::ArrowSchema& schema, bool with_period) {
  const std::size_t offset = with_period ? 1 : 0;
  if (schema.fields.size() != kDescriptorColumns.size() + offset) return remote_fail("descriptor_arrow_schema_invalid");
  if (with_period && schema.fields[0].name != "period") return remote_fail("descriptor_arrow_schema_invalid");
  for (std::size_t k = 0; k < kDescriptorColumns.size(); ++k) {
    if (schema.fields[k + offset].name != kDescriptorColumns[k].name)
      return remote_fail("descriptor_arrow_schema_invalid");
  }
  return {};
}

// Builds the view of the whole batch for one row, so calling it in a loop repeats the type checks.
// Names are not checked, and offset must be 1 when the batch begins with the period column.
Result<DescriptorRow> read_descriptor_row(const cme::ArrowRecordBatch& batch, std::size_t offset, std::int64_t row) {
  auto view = descriptor_batch_view(batch, offset);
  if (!view) return std::unexpected(view.error());
  return descriptor_row_at(*view, row);
}

Result<DecodedDescriptorObject> decode_ordinary_object(std::span<const std::uint8_t> body,
                                                       std::uint64_t expected_rows) {
  auto file = descriptor_open(body);
  if (!file) return remote_fail("descriptor_arrow_open:" + descriptor_reader_text(file.error()));
  DecodedDescriptorObject out;
  out.rows.reserve(static_cast<std::size_t>(reservable_rows(expected_rows, body.size())));
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    if (!batch) return remote_fail("descriptor_arrow_batch:" + descriptor_reader_text(batch.error()));
    // Placed after the read, so an unreadable batch is reported first. An empty batch still has
    // its names checked, but not its column types.
    if (auto st = check_descriptor_schema(file->schema(), false); !st) return std::unexpected(st.error());
    if (batch->num_rows() == 0) continue;
    auto view = descriptor_batch_view(*batch, 0);
    if (!view) return std::unexpected(view.error());
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      auto row = descriptor_row_at(*view, i);
      if (!row) return std::unexpected(row.error());
      out.rows.push_back(*row);
    }
  }
  // Works on the joined rows, so the order is also checked across batch borders. A file with no
  // batches passes only when expected_rows is 0.
  if (out.rows.size() != expected_rows || !descriptor_times_rise(out.rows))
    return remote_fail("descriptor_arrow_rows_invalid");
  return out;
}

Result<DecodedDescriptorObject> decode_hot_pack_object(std::span<const std::uint8_t> body,
                                                       const ObjectDescriptor& descriptor) {
  auto file = descriptor_open(body);
  if (!file) return remote_fail("descriptor_hot_arrow_open:" + descriptor_reader_text(file.error()));
  DecodedDescriptorObject out;
  out.hot_pack = true;
  std::uint64_t total = 0;
  // One list per listed period, each reserved once at its promised count while
  // the promised total, and what the body can hold, last.
  std::uint64_t budget = reservable_rows(descriptor.rows, body.size());
  // Creates an entry for each listed period, even one with a count of 0, and the row loop relies
  // on that. With a budget of 600 and two periods of 500, the first reserves 500 and the second
  // 100.
  for (const auto& [name, count] : descriptor.rows_by_period) {
    const std::uint64_t reserved = std::min(count, budget);
    out.periods[name].reserve(static_cast<std::size_t>(reserved));
    budget -= reserved;
  }
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    if (!batch) return remote_fail("descriptor_hot_arrow_batch:" + descriptor_reader_text(batch.error()));
    if (auto st = check_descriptor_schema(file->schema(), true); !st) return std::unexpected(st.error());
    const cme::ArrowColumn& period = batch->column(0);
    if (period.type() != cme::ArrowType::large_utf8) return remote_fail("descriptor_hot_period");
    if (batch->num_rows() == 0) continue;
    std::optional<DescriptorBatchView> view;
    std::string_view last_name;
    std::vector<DescriptorRow>* last_list = nullptr;
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      if (!period.is_valid(i)) return remote_fail("descriptor_hot_period_null");
      std::string_view name = period.string_value(i);
      // A run of rows of one period needs no further lookup. The pointer test matters on a batch's
      // first row, where last_name is still empty and an empty period name would otherwise seem to
      // repeat it.
      const bool same_period = last_list != nullptr && name == last_name;
      if (!same_period && !descriptor.rows_by_period.contains(std::string(name)))
        return remote_fail("descriptor_hot_period_unknown");
      // Built after the first row's period is accepted, so an unknown period there is reported
      // ahead of a wrong column type.
      if (!view) {
        auto v = descriptor_batch_view(*batch, 1);
        if (!v) return std::unexpected(v.error());
        view = *v;
      }
      auto row = descriptor_row_at(*view, i);
      if (!row) return std::unexpected(row.error());
      if (!same_period) {
        // The name is known to be listed, so this finds the entry made by the reserve loop and
        // inserts nothing; the pointer and the view of the key stay valid for the rows that
        // follow.
        auto [it, inserted] = out.periods.try_emplace(std::string(name));
        last_list = &it->second;
        last_name = it->first;
      }
      last_list->push_back(*row);
    }
    total += static_cast<std::uint64_t>(batch->num_rows());
  }
  // Both this total and the count of each period must match, so rows_by_period has to add up to
  // rows: periods of 300 and 200 need 500.
  if (total != descriptor.rows) return remote_fail("descriptor_hot_rows_invalid");
  for (const auto& [name, count] : descriptor.rows_by_period) {
    auto& list = out.periods[name];
    if (list.size() != count || !descriptor_times_rise(list)) return remote_fail("descriptor_hot_period_rows_invalid");
  }
  if (!descriptor.requested_period) return remote_fail("descriptor_hot_requested_period");
  if (!descriptor.expected_latest) return remote_fail("descriptor_hot_expected_latest");
  // The order checked above makes the last row of the list its newest, and the empty test must
  // come before back().
  auto requested = out.periods.find(*descriptor.requested_period);
  if (requested == out.periods.end() || requested->second.empty() ||
      requested->second.back().t != *descriptor.expected_latest)
    return remote_fail("descriptor_hot_latest_mismatch");
  return out;
}

}  // namespace orv::remote
