// A small resolved authority for planner and execution tests: one instrument
// "future:XSGE:RB2510" under the embedded rules and calendar.
#pragma once

#include <string>
#include <vector>

#include "authority_index_records.hpp"
#include "derive/rule_assets.hpp"
#include "history_execution/history_execution.hpp"

namespace cme::testing {

inline constexpr std::int64_t kDay = 86400;
inline constexpr std::int64_t kStart = 1609718400;  // 2021-01-04 00:00 UTC

inline HistoryObject planner_object(std::string key, std::int64_t t_min, std::int64_t t_max, std::uint64_t rows,
                             std::int32_t first = 20210104) {
  HistoryObject o;
  o.key = std::move(key);
  o.bytes = 100;
  o.sha256 = std::string(64, 'a');
  o.period = "1m";
  o.segment = "sealed";
  o.trading_month = "2021-01";
  o.rows = rows;
  o.t_min = t_min;
  o.t_max = t_max;
  o.first_trading_date = first;
  o.last_trading_date = first;
  return o;
}

// An authority with one instrument "future:XSGE:RB2510" whose sealed objects
// are `sealed` under every period named in `periods`.
inline ResolvedAuthorityIndex planner_authority(const std::vector<HistoryObject>& sealed,
                                         std::vector<std::string> periods = {"1m"}) {
  ResolvedAuthorityIndex a;
  a.generation = "gen-1";
  a.manifest_sha256 = std::string(64, 'm');
  a.through_trading_date = "2021-03-01";
  a.rule_sha256 = embedded_rules_identity_current();
  a.calendar_sha256 = embedded_calendar_identity();
  a.engine_abi = std::string(kClientEngineAbi);
  a.coverage_catalog_sha256 = std::string(64, 'c');
  ResolvedInstrument inst;
  inst.stable.canonical = "future:XSGE:RB2510";
  inst.stable.first_trading_date = "2021-01-04";
  inst.stable.source_start_ts = kStart;
  for (const auto& p : periods) inst.stable.sealed_objects[p] = sealed;
  inst.active.canonical = inst.stable.canonical;
  inst.active.price_mode = "raw_unadjusted";
  inst.active.source_contract = "tdx-exhq";
  inst.active.selected_first_trading_date = "2021-01-04";
  inst.active.selected_last_trading_date = "2021-03-01";
  a.instruments.emplace(inst.stable.canonical, inst);
  return a;
}

}  // namespace cme::testing
