// The whole-store routes of the custom indicator store: the list (summaries,
// and the one-time removal of an older client's compiled cache), the
// deprecated bulk save (definitions normalised, fields carried over from the
// stored records), and cloud sync's read and restore of the bucket.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "platform/http_message.hpp"

namespace orv::indicators {

inline constexpr std::string_view kCompiledCacheFile = "custom_indicators_compiled_cache.json";

// Fills the fields package_name, package_role, graphics_mode, source,
// native_graphics and study_graphics that `record` lacks from the stored
// record of the same metainfo.id (else of the same name).
void carry_over_indicator_fields(nlohmann::json& record, const std::map<std::string, nlohmann::json>& by_id,
                                 const std::map<std::string, nlohmann::json>& by_name);

// True for an element in stored form: an object with non-blank string name
// and source and no constructor_source member.
bool is_stored_indicator_form(const nlohmann::json& element);

Task<http::Response> list_custom_indicators_handler(AppStateHandle state);
Task<http::Response> save_custom_indicators_bulk_handler(AppStateHandle state, std::string body);
Task<http::Response> custom_indicators_sync_handler(AppStateHandle state);
Task<http::Response> restore_custom_indicators_handler(AppStateHandle state, std::string body);

}  // namespace orv::indicators
