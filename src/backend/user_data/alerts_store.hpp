// The alert rules store and the webhook setting test: alert_rules.json in the
// user-state folder and the behaviour of /alerts/rules (list, create, update,
// delete) and /alerts/webhook/test.
//
// Rules are stored and returned, never evaluated; nothing is sent to a
// channel's target, and no log or error text carries a target. The routes are
// outside the storage route guard, so the writes take this store's own FIFO
// lock around their read-change-write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/user_data/user_state_store.hpp"

namespace orv::user_data {

inline constexpr std::string_view kAlertsEngineHeader = "x-orvanta-alerts-engine";
inline constexpr std::size_t kAlertsFileLimit = 2097152;

// The member as trimmed text, `fallback` when missing/not a string/blank; at
// most 500 characters.
std::string alert_text_field(const Json& object, std::string_view name, std::string_view fallback);
// One channel entry, or none (skipped).
std::optional<Json> normalize_alert_channel(const Json& entry);
// The ten-member rule of `object` with `id` (or its cleaned own) at time `t`.
Json normalize_alert_rule(const Json& object, const std::string* id, int64_t t);
Json empty_alert_rules_store();

Task<http::Response> alerts_list(AppStateHandle state);
Task<http::Response> alerts_create(AppStateHandle state, std::string body);
Task<http::Response> alerts_update(AppStateHandle state, std::string path_id, std::string body);
Task<http::Response> alerts_delete(AppStateHandle state, std::string path_id);

// Validation only: nothing is sent. 400 texts as the store's error replies.
http::Response webhook_test(std::string_view body);

// True when the ASCII-lower-cased text begins with "https://" or "http://".
bool is_http_address(std::string_view url);

}  // namespace orv::user_data
