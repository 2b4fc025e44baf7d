/*
 * Refuses a history object or hot pack whose fields break its rules, and reports each refusal as
 * an invalid reference carrying the object's key. Both validators begin with the same test of key,
 * size and digest, then apply rules of their own. They keep no state and leave the input
 * unchanged.
 */
#include "authority/history_object_checks.hpp"

#include "authority/authority_failure.hpp"
#include "canonical_json.hpp"

namespace cme {

namespace {

// The search for ".." covers the whole key and not path parts, so "a..b" fails while "a/./b"
// passes. The empty test must come before front(), which is undefined on an empty view.
bool object_reference_ok(std::string_view key, std::uint64_t bytes, std::string_view sha256) {
  return !key.empty() && key.front() != '/' && key.find("..") == std::string_view::npos && bytes >= 1 &&
         is_lower_hex_sha256(sha256);
}

std::unexpected<AuthorityError> invalid_reference(const std::string& key) {
  return authority_failure(AuthorityErrorKind::kObjectReferenceInvalid, key);
}

}  // namespace

AuthorityResult<void> validate_history_object(const HistoryObject& o, std::string_view period) {
  // The last comparison wants both sides to agree: "1d" with month "2501" gives true == false and
  // fails.
  bool ok = object_reference_ok(o.key, o.bytes, o.sha256) && o.period == period && !o.segment.empty() && o.rows >= 1 &&
            o.t_min >= 1 && o.t_max >= o.t_min && o.first_trading_date >= 1 &&
            o.last_trading_date >= o.first_trading_date && (o.period == "1d") == !o.trading_month.has_value();
  if (!ok) return invalid_reference(o.key);
  return {};
}

AuthorityResult<void> validate_hot_pack_object(const HotPackObject& p) {
  if (!object_reference_ok(p.key, p.bytes, p.sha256) || p.rows < 1 || p.limit_per_period < 1 || p.rows_by_period.empty() ||
      p.rows_by_period.size() != p.coverage_by_period.size()) {
    return invalid_reference(p.key);
  }
  std::uint64_t sum = 0;
  // The maps are walked in step; the equal sizes checked above keep cov from running past its end.
  auto cov = p.coverage_by_period.begin();
  for (const auto& [period, count] : p.rows_by_period) {
    if (cov->first != period) return invalid_reference(p.key);
    // An overflowing sum cannot equal `rows`.
    if (__builtin_add_overflow(sum, count, &sum)) return invalid_reference(p.key);
    const auto& v = cov->second;
    // Null coverage stands for a period without rows, so it must go with a count of 0.
    if (!v) {
      if (count != 0) return invalid_reference(p.key);
    } else if (count < 1 || v->rows != count || v->t_min < 1 || v->t_max < v->t_min || v->first_trading_date < 1 ||
               v->last_trading_date < v->first_trading_date) {
      return invalid_reference(p.key);
    }
    ++cov;
  }
  if (sum != p.rows) return invalid_reference(p.key);
  return {};
}

}  // namespace cme
