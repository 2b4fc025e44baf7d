/*
 * Checks decoded history objects against the planned ones and flattens them into a single row list
 * in plan order. Decoded objects are indexed by key, then each planned entry claims its object,
 * checks its identity, filters rows by period and verifies the time span of what was kept. The
 * first failure ends the run, so no partial list is returned.
 */
#include "history_execution/history_object_set.hpp"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "history_plan_record.hpp"

namespace cme {

Result<std::vector<SourceRow>> validate_history_objects(std::span<const PlannedHistoryObject> planned,
                                                        std::vector<DecodedHistoryObject> decoded) {
  if (decoded.size() != planned.size()) return fail("history_objects_missing");
  // Keys and pointers refer into `decoded`, which must not be resized while this map is in use.
  std::unordered_map<std::string_view, DecodedHistoryObject*> by_key;
  by_key.reserve(decoded.size());
  for (DecodedHistoryObject& object : decoded) {
    if (!by_key.emplace(object.key, &object).second) return fail("history_object_duplicate");
  }
  std::size_t total = 0;
  for (const DecodedHistoryObject& object : decoded) total += object.rows.size();
  std::vector<SourceRow> out;
  out.reserve(total);

  const std::string_view ordinary = planned_object_kind_word(PlannedObjectKind::kOrdinary);
  const std::string_view hot_pack = planned_object_kind_word(PlannedObjectKind::kHotPack);
  for (const PlannedHistoryObject& plan : planned) {
    const auto it = by_key.find(plan.key);
    if (it == by_key.end()) return fail("history_object_missing");
    DecodedHistoryObject& object = *it->second;
    // A plan that names one key twice therefore fails on the second entry with
    // "history_object_missing".
    by_key.erase(it);  // each decoded object serves one planned entry
    if (object.bytes != plan.bytes || object.sha256 != plan.sha256 || object.rows.size() != plan.rows) {
      return fail("history_object_identity_mismatch");
    }
    const std::size_t first_kept = out.size();
    if (plan.kind == ordinary) {
      for (const DecodedHistoryRow& row : object.rows) {
        if (row.period) return fail("history_object_period_invalid");
        out.push_back(row.row);
      }
    } else if (plan.kind == hot_pack) {
      // Counts every period in the pack, including those not kept, so the whole pack is verified.
      std::map<std::string_view, std::uint64_t> counts;
      for (const DecodedHistoryRow& row : object.rows) {
        if (!row.period) return fail("history_object_period_invalid");
        ++counts[*row.period];
        if (plan.requested_period && *plan.requested_period == *row.period) out.push_back(row.row);
      }
      std::map<std::string_view, std::uint64_t> promised;
      for (const auto& [period, rows] : plan.rows_by_period) {
        // `counts` never holds a zero, so a promise of 1m: 3 and 5m: 0 must shrink to 1m: 3 to
        // compare equal.
        if (rows != 0) promised.emplace(period, rows);
      }
      if (counts != promised) return fail("history_object_period_count_invalid");
      if (!plan.requested_period_rows || *plan.requested_period_rows != out.size() - first_kept) {
        return fail("history_object_period_count_invalid");
      }
    } else {
      return fail("history_object_period_invalid");
    }
    // The kept rows span exactly [t_min, t_max], strictly ascending.
    if (out.size() == first_kept || out[first_kept].t != plan.t_min || out.back().t != plan.t_max) {
      return fail("history_object_time_coverage_invalid");
    }
    // Times 60, 120, 120 satisfy the end checks for a span of 60 to 120 and are caught only here.
    // The comparison starts inside the current object, so order between objects is not checked.
    for (std::size_t i = first_kept + 1; i < out.size(); ++i) {
      if (out[i - 1].t >= out[i].t) return fail("history_object_time_coverage_invalid");
    }
  }
  return out;
}

}  // namespace cme
