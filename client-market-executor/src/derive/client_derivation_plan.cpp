#include "derive/client_derivation_plan.hpp"

#include "canonical_json.hpp"

namespace cme {

const std::vector<std::string>& base_columns() {
  static const std::vector<std::string> columns = {"t",     "open", "high",          "low",
                                                   "close", "vol",  "open_interest", "trading_date"};
  return columns;
}

BaseIdentityTexts base_identity_texts(std::string_view kind, std::string_view base_resolution, bool no_trade_dates) {
  if (kind == "minute") {
    return {"minute_sparse_vol0_placeholder_v1",
            base_resolution == "1" ? "tdx_lc1_sparse_vol0_placeholder_v1" : "tdx_lc5_sparse_vol0_placeholder_v1",
            "calendar_open_day_has_source_or_verified_no_trade_v1"};
  }
  if (no_trade_dates) return {"native_daily_observation_v1", "tdx-exhq-native-daily-v1", "observed_daily_calendar_v1"};
  return {"daily_completed_bar_v1", "tdx_day_completed_v1", "completed_daily_calendar_v1"};
}

std::string sha256_of_parts(std::span<const std::string_view> parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back('|');
    text.append(parts[i]);
  }
  return sha256_hex(text);
}

std::string compatibility_proof_sha256(std::string_view row_semantics, std::string_view source_contract,
                                       std::string_view coverage_policy, std::int32_t expected_first,
                                       std::int32_t expected_last, std::string_view generation,
                                       std::string_view manifest_sha256, std::span<const std::string> columns) {
  const std::string first = std::to_string(expected_first);
  const std::string last = std::to_string(expected_last);
  std::string joined;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(columns[i]);
  }
  const std::string_view parts[] = {row_semantics, source_contract, coverage_policy, first, last,
                                    generation,    manifest_sha256, joined};
  return sha256_of_parts(parts);
}

}  // namespace cme
