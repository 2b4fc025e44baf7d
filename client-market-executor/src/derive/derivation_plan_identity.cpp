#include "derive/derivation_plan_identity.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "derive/minute_bucketing.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

bool plan_hex64_either_case(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool recognised_layout(std::span<const std::string> columns) {
  const std::vector<std::string>& base = base_columns();
  if (columns.size() == base.size()) return std::equal(columns.begin(), columns.end(), base.begin());
  return columns.size() == base.size() + 1 && columns[0] == "period" &&
         std::equal(columns.begin() + 1, columns.end(), base.begin());
}

// A signed 32-bit decimal text: optional sign, then digits only.
std::optional<std::int32_t> read_i32_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::string source_boundary_coverage_sha256(std::string_view reason, std::string_view trading_date,
                                            const ClientDerivationPlan& plan) {
  const std::string_view parts[] = {reason, trading_date, plan.canonical_id, plan.base_identity.generation,
                                    plan.base_identity.manifest_sha256};
  return sha256_of_parts(parts);
}

std::string verified_no_trade_coverage_sha256(const ClientDerivationPlan& plan) {
  const BaseDataCoverage& c = plan.base_data_coverage;
  std::string dates;
  for (std::size_t i = 0; i < c.verified_no_trade_dates.size(); ++i) {
    if (i > 0) dates.push_back(',');
    dates += std::to_string(c.verified_no_trade_dates[i]);
  }
  const std::string first = std::to_string(c.expected_first_trading_date);
  const std::string last = std::to_string(c.expected_last_trading_date);
  const std::string_view parts[] = {"verified_no_trade_dates_v1",       plan.canonical_id, plan.base_identity.generation,
                                    plan.base_identity.manifest_sha256, first,             last,
                                    dates};
  return sha256_of_parts(parts);
}

std::string terminal_no_trade_tail_sha256(const ClientDerivationPlan& plan, const TerminalNoTradeTail& tail) {
  const std::string_view parts[] = {"terminal_no_trade_tail_v1",
                                    plan.canonical_id,
                                    plan.base_identity.generation,
                                    plan.base_identity.manifest_sha256,
                                    plan.source_boundary.terminal_trading_date,
                                    tail.trading_date,
                                    tail.reason,
                                    plan.base_data_coverage.no_trade_coverage_sha256,
                                    plan.rule_sha256,
                                    plan.calendar_version};
  return sha256_of_parts(parts);
}

Result<void> check_derived_base_identity(const ClientDerivationPlan& plan, std::string_view generation,
                                         std::string_view manifest_sha256, std::string_view through_trading_date,
                                         std::span<const std::string> columns) {
  const BaseIdentity& id = plan.base_identity;
  const BaseDataCoverage& c = plan.base_data_coverage;
  const bool minute = plan.kind == "minute";
  const std::string_view expected_semantics = minute                                               ? "minute_sparse_vol0_placeholder_v1"
                                              : id.source_contract == "tdx-exhq-native-daily-v1" ? "native_daily_observation_v1"
                                                                                                 : "daily_completed_bar_v1";
  const std::string proof =
      compatibility_proof_sha256(expected_semantics, id.source_contract, id.coverage_policy, c.expected_first_trading_date,
                                 c.expected_last_trading_date, generation, manifest_sha256, columns);
  const BaseIdentityTexts texts =
      base_identity_texts(plan.kind, plan.base_resolution, expected_semantics == "native_daily_observation_v1");
  const bool ok = id.generation == generation && id.manifest_sha256 == manifest_sha256 &&
                  id.columns.size() == columns.size() && std::equal(columns.begin(), columns.end(), id.columns.begin()) &&
                  recognised_layout(id.columns) && id.row_semantics == expected_semantics &&
                  id.source_contract == texts.source_contract && id.coverage_policy == texts.coverage_policy &&
                  id.compatibility_proof_sha256 == proof && c.through_trading_date == through_trading_date &&
                  c.expected_first_trading_date >= 0 && c.expected_last_trading_date >= c.expected_first_trading_date &&
                  (c.verified_no_trade_dates.empty() ||
                   c.no_trade_coverage_sha256 == verified_no_trade_coverage_sha256(plan)) &&
                  !id.generation.empty() && plan_hex64_either_case(id.manifest_sha256);
  if (!ok) return fail("derived_base_identity_mismatch");
  return {};
}

Result<void> check_selected_coverage(std::span<const SourceRow> rows, std::int32_t first, std::int32_t last) {
  std::int32_t lo = 0, hi = 0;
  if (!rows.empty()) {
    auto [min_it, max_it] = std::minmax_element(
        rows.begin(), rows.end(), [](const SourceRow& a, const SourceRow& b) { return a.trading_date < b.trading_date; });
    lo = min_it->trading_date;
    hi = max_it->trading_date;
  }
  if (lo != first || hi != last || first < 0 || last < first) return fail("derived_base_selected_coverage_mismatch");
  return {};
}

std::optional<std::string> canonical_rule_key(std::string_view canonical) {
  const std::size_t a = canonical.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = canonical.find(':', a + 1);
  if (b == std::string_view::npos || canonical.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  if (canonical.substr(0, a) != "future") return std::nullopt;
  std::string key(canonical.substr(a + 1, b - a - 1));
  key.push_back(':');
  key += contract_root_letters(canonical.substr(b + 1));
  return key;
}

Result<std::pair<RuleProfile, RuleAssignment>> check_plan_rule_identity(const ClientDerivationPlan& plan,
                                                                        const RuleAsset& rules) {
  if (!rules_json_by_sha256(plan.rule_sha256) || plan.rule_version != rules.version) {
    return fail("derived_rule_identity_mismatch");
  }
  auto profile = std::find_if(rules.profiles.begin(), rules.profiles.end(),
                              [&](const RuleProfile& p) { return p.id == plan.profile_id; });
  if (profile == rules.profiles.end()) return fail("derived_rule_profile_unknown");
  if (profile->effective_from != plan.rule_effective_from || profile->effective_through != plan.rule_effective_through) {
    return fail("derived_rule_range_mismatch");
  }
  std::optional<std::string> key = canonical_rule_key(plan.canonical_id);
  if (!key) return fail("derived_canonical_invalid");
  std::size_t position = 0;
  std::optional<RuleAssignment> assignment = find_rule_assignment(rules.assignments, position, plan.profile_id, *key);
  if (!assignment) return fail("derived_rule_assignment_missing");
  return std::pair<RuleProfile, RuleAssignment>{*profile, std::move(*assignment)};
}

Result<const RuleProfile*> instrument_rule_profile(const RuleAsset& rules, std::string_view canonical) {
  std::optional<std::string> key = canonical_rule_key(canonical);
  if (!key) return fail("derived_canonical_invalid");
  std::vector<RuleAssignment> assignments = assignments_for_instrument(rules.assignments, *key);
  if (assignments.size() != 1) return fail("derived_rule_assignment_missing");
  auto profile = std::find_if(rules.profiles.begin(), rules.profiles.end(),
                              [&](const RuleProfile& p) { return p.id == assignments[0].profile; });
  if (profile == rules.profiles.end()) return fail("derived_rule_profile_unknown");
  return &*profile;
}

Result<std::string_view> select_embedded_calendar(const ClientDerivationPlan& plan) {
  for (const std::string& identity : {embedded_calendar_identity(), embedded_calendar_depth_identity()}) {
    Result<std::string_view> text = calendar_json_by_sha256(identity);
    if (!text) continue;
    Result<CalendarAsset> calendar = read_calendar_asset(*text);
    if (!calendar) continue;
    if (calendar->version == plan.calendar_version && calendar->valid_from == plan.calendar_valid_from &&
        calendar->valid_through == plan.calendar_valid_through) {
      return *text;
    }
  }
  return fail("derived_calendar_identity_mismatch");
}

Result<std::optional<Date>> check_terminal_no_trade_tail(const ClientDerivationPlan& plan,
                                                         const CalendarAsset& calendar, Date terminal) {
  constexpr std::string_view kCode = "derived_terminal_no_trade_tail_invalid";
  const std::optional<TerminalNoTradeTail>& tail = plan.source_boundary.terminal_no_trade_tail;
  if (!tail) return std::optional<Date>{};
  std::optional<std::int32_t> tail_value = read_i32_text(tail->trading_date);
  if (!tail_value) return fail(std::string(kCode));
  Result<Date> d = parse_yyyymmdd_date(*tail_value);
  if (!d) return std::unexpected(d.error());
  std::optional<Date> through = parse_date_text(plan.base_data_coverage.through_trading_date);
  if (!through) return fail(std::string(kCode));
  if (plan.kind == "minute" || plan.source_boundary.terminal_reason != "open") return fail(std::string(kCode));
  if (tail->reason != "official_delivery_month_15th_expiry" && tail->reason != "official_tenth_open_day_expiry" &&
      tail->reason != "source_end_verified") {
    return fail(std::string(kCode));
  }
  if (tail->coverage_sha256 != terminal_no_trade_tail_sha256(plan, *tail)) return fail(std::string(kCode));
  const std::string& no_trade = plan.base_data_coverage.no_trade_coverage_sha256;
  if (no_trade.size() != 64 || no_trade != verified_no_trade_coverage_sha256(plan)) return fail(std::string(kCode));
  if (!(terminal < *d && *d < *through)) return fail(std::string(kCode));
  std::optional<Date> valid_from = parse_date_text(calendar.valid_from);
  std::optional<Date> valid_through = parse_date_text(calendar.valid_through);
  if (!valid_from || !valid_through || *valid_from > terminal || *valid_through < *d) return fail(std::string(kCode));
  std::optional<DateSet> closed = parse_date_set(calendar.closed_dates);
  if (!closed || !is_open_day(*d, *closed)) return fail(std::string(kCode));
  // Every open day after the terminal date up to the tail must be verified:
  // the days (bounded by the calendar) are listed once, then the verified
  // list is read once against them, whatever its length.
  std::vector<std::int32_t> open_days;
  for (std::optional<Date> x = add_days(terminal, 1); x && *x <= *d; x = add_days(*x, 1)) {
    if (is_open_day(*x, *closed)) open_days.push_back(date_to_yyyymmdd(*x));
  }
  std::vector<bool> seen(open_days.size(), false);
  std::size_t missing = open_days.size();
  for (const std::int32_t v : plan.base_data_coverage.verified_no_trade_dates) {
    auto at = std::lower_bound(open_days.begin(), open_days.end(), v);
    if (at == open_days.end() || *at != v) continue;
    const auto i = static_cast<std::size_t>(at - open_days.begin());
    if (!seen[i]) {
      seen[i] = true;
      --missing;
    }
  }
  if (missing != 0) return fail(std::string(kCode));
  return std::optional<Date>{*d};
}

}  // namespace cme
