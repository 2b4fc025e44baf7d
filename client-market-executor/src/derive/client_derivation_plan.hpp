// The client derivation plan: everything the derivation of one futures chart
// resolution depends on (resolution and base, rules profile and calendar by
// version and identity, request window, base coverage, base identity and the
// source boundary). Historical derivation builds it; plans received from the
// market router run through the same operations, so every reader of a plan
// accepts any well-formed plan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.hpp"

namespace cme {

inline constexpr std::string_view kPlanMode = "client_derivation_v1";
inline constexpr std::string_view kPlanAdapter = "futures-client-derivation-v1";

struct DerivationRequest {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t countback = 0;
};

struct BaseDataCoverage {
  std::string through_trading_date;  // "%Y-%m-%d"
  std::int64_t from = 0;             // smallest `t` of the base rows
  std::int32_t expected_first_trading_date = 0;
  std::int32_t expected_last_trading_date = 0;
  std::vector<std::int32_t> verified_no_trade_dates;
  std::string selection_empty_reason;  // empty, or "before_source_range"
  std::string no_trade_coverage_sha256;
};

struct BaseIdentity {
  std::string generation;
  std::string manifest_sha256;
  std::vector<std::string> columns;
  std::string row_semantics;
  std::string source_contract;
  std::string coverage_policy;
  std::string compatibility_proof_sha256;
};

struct TerminalNoTradeTail {
  std::string trading_date;  // decimal text
  std::string reason;
  std::string coverage_sha256;
};

struct SourceBoundary {
  std::string start_reason;
  bool start_verified = false;
  std::string start_trading_date;  // decimal text
  std::string start_coverage_sha256;
  std::string terminal_reason;
  std::string terminal_trading_date;  // decimal text
  std::string terminal_coverage_sha256;
  std::optional<TerminalNoTradeTail> terminal_no_trade_tail;
};

struct ClientDerivationPlan {
  std::string mode;
  std::string adapter_id;
  std::string canonical_id;
  std::string resolution;
  std::string base_resolution;  // "1", "5", "15" or "1D"
  std::string kind;             // "minute", "day", "week" or "month"
  std::string profile_id;
  std::uint16_t multiplier = 0;
  std::string rule_version;
  std::string rule_sha256;
  std::string rule_effective_from;
  std::optional<std::string> rule_effective_through;
  std::string calendar_version;
  std::string calendar_valid_from;
  std::string calendar_valid_through;
  std::string price_mode;
  std::string time_label;
  JsonValue base_plan;  // null, or the back-adjustment binding object
  DerivationRequest request;
  BaseDataCoverage base_data_coverage;
  BaseIdentity base_identity;
  SourceBoundary source_boundary;
};

// The eight base columns, in order ("vol", not "volume").
const std::vector<std::string>& base_columns();

// The identity texts of a base, chosen by kind ("minute" first, its base
// deciding the source contract) and whether verified no-trade dates are given.
struct BaseIdentityTexts {
  std::string_view row_semantics;
  std::string_view source_contract;
  std::string_view coverage_policy;
};
BaseIdentityTexts base_identity_texts(std::string_view kind, std::string_view base_resolution, bool no_trade_dates);

// SHA-256 of row_semantics|source_contract|coverage_policy|first|last|
// generation|manifest|columns (columns comma-joined, dates unpadded decimal).
std::string compatibility_proof_sha256(std::string_view row_semantics, std::string_view source_contract,
                                       std::string_view coverage_policy, std::int32_t expected_first,
                                       std::int32_t expected_last, std::string_view generation,
                                       std::string_view manifest_sha256, std::span<const std::string> columns);

// Lower-case hexadecimal SHA-256 of the parts joined by "|".
std::string sha256_of_parts(std::span<const std::string_view> parts);

}  // namespace cme
