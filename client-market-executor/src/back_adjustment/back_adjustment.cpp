#include "back_adjustment/back_adjustment.hpp"

#include <algorithm>
#include <cmath>

#include "canonical_json.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {
constexpr std::size_t kBackAdjustmentMaxOffsets = 4096;
}

bool valid_trading_date(std::int32_t value) {
  return value >= 19000101 && value <= 29991231 && parse_yyyymmdd_date(value).has_value();
}

Result<std::vector<SourceRow>> apply_back_adjustment(const BackAdjustmentPlan& plan,
                                                     std::string_view expected_authority_sha256,
                                                     std::vector<SourceRow> rows) {
  if (!valid_trading_date(plan.coverage_from_trading_date) || !is_lower_hex_sha256(plan.authority_sha256) ||
      expected_authority_sha256.size() != 64 || expected_authority_sha256 != plan.authority_sha256 ||
      plan.offsets.size() > kBackAdjustmentMaxOffsets) {
    return fail("back_adjustment_plan_invalid");
  }
  std::int32_t previous = 0;
  for (const BackAdjustmentOffset& o : plan.offsets) {
    if (!valid_trading_date(o.effective_trading_date) || o.effective_trading_date < plan.coverage_from_trading_date ||
        o.effective_trading_date <= previous || !std::isfinite(o.offset)) {
      return fail("back_adjustment_offsets_invalid");
    }
    previous = o.effective_trading_date;
  }
  std::vector<SourceRow> out;
  out.reserve(rows.size());
  for (const SourceRow& row : rows) {
    if (!valid_trading_date(row.trading_date)) return fail("back_adjustment_row_date_invalid");
    if (row.trading_date < plan.coverage_from_trading_date) continue;
    // The offsets rise strictly (checked above): the first one dated after the row by halving.
    const auto later = std::upper_bound(
        plan.offsets.begin(), plan.offsets.end(), row.trading_date,
        [](std::int32_t day, const BackAdjustmentOffset& o) { return day < o.effective_trading_date; });
    const double offset = later == plan.offsets.end() ? 0 : later->offset;
    SourceRow adjusted = row;
    adjusted.open += offset;
    adjusted.high += offset;
    adjusted.low += offset;
    adjusted.close += offset;
    if (!std::isfinite(adjusted.open) || !std::isfinite(adjusted.high) || !std::isfinite(adjusted.low) ||
        !std::isfinite(adjusted.close)) {
      return fail("back_adjustment_value_invalid");
    }
    out.push_back(adjusted);
  }
  return out;
}

JsonValue write_bar_rows(std::span<const SourceRow> rows) {
  JsonValue::Array out;
  out.reserve(rows.size());
  for (const SourceRow& row : rows) out.push_back(write_source_row(row));
  return JsonValue(std::move(out));
}

JsonValue write_adjusted_rows(std::vector<SourceRow> rows) {
  JsonValue out = write_bar_rows(rows);
  rows.clear();
  rows.shrink_to_fit();
  return out;
}

Result<JsonValue> handle_back_adjustment_request(BackAdjustmentRequest request) {
  auto adjusted = apply_back_adjustment(request.plan, request.expected_authority_sha256, std::move(request.rows));
  if (!adjusted) return std::unexpected(std::move(adjusted.error()));
  return write_adjusted_rows(std::move(*adjusted));
}

}  // namespace cme
