// The history boundary table: per series (symbol and resolution) the earliest
// bar time the sidecar has, learned from what it served and only ever moved
// downward, so that requests ending at or before it can go straight to the
// server packages; and the predicates deciding whether a request may be
// answered from server packages at all.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "backend/history/history_query.hpp"

namespace orv::history {

// Trimmed, upper-cased symbol, "|", trimmed resolution ("SH600000|15").
std::string symbol_resolution_key(const HistoryQuery& query);

class HistoryBoundaryTable {
 public:
  std::optional<int64_t> get(const HistoryQuery& query) const;
  // Keeps the smaller of the stored and `time`; a time below 1 is ignored.
  void record(const HistoryQuery& query, int64_t time);
  // The update after a served payload (see history_boundary_update); returns
  // the correction line written to standard error, if any.
  std::optional<std::string> update(const HistoryQuery& query, const nlohmann::json& payload,
                                    const nlohmann::json& diagnostics, int64_t now_secs);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> boundaries_;
};

// The process-wide table, created empty on first use.
HistoryBoundaryTable& history_boundary_table();

std::optional<int64_t> history_boundary_get(const HistoryQuery& query);
void record_history_boundary(const HistoryQuery& query, int64_t time);
// Corrects the boundary downward from a served "ok" payload, records it when
// the sidecar's source is exhausted, and for package-covered series; `now_secs`
// is the wall clock in Unix seconds.
void history_boundary_update(const HistoryQuery& query, const nlohmann::json& payload,
                             const nlohmann::json& diagnostics, int64_t now_secs);

// 1 January 00:00 UTC+8 of the UTC+8 year of `now_secs`, as Unix seconds.
int64_t current_year_start_china(int64_t now_secs);

// The base resolution ("15", "30" or "60" ...) a custom minute resolution is
// built from; none for 1, 5, 15, 30, 60, non-positive or non-numeric texts.
std::optional<std::string> custom_minute_base_resolution(std::string_view resolution);

// False when ORV_USE_DATA_SERVER_PACKAGES is exactly 0/off/false or the price
// mode is not a known one; true for 15/30/60-minute based series with to > 0.
bool eligible_for_server_packages(const HistoryQuery& query);

bool payload_has_first_time(const nlohmann::json& payload);
// Fewer bars than the countback (never in request mode "interval_current").
bool payload_short_of_countback(const HistoryQuery& query, const nlohmann::json& payload);
// 0 < from < the UTC+8 year start and the first bar more than 30 days after from.
bool payload_starts_after_gap(int64_t from, const nlohmann::json& payload, int64_t now_secs);

}  // namespace orv::history
