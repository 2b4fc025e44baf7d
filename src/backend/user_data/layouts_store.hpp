// The workspace layouts store: workspace_layouts.json in the user-state folder
// and the behaviour of the /workspace/layouts routes (list, strict sync read,
// create, update, delete, bulk write). Every layout handed in or out is
// reshaped to its six members. Serialised per file by the storage route guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/user_data/user_state_store.hpp"

namespace orv::user_data {

inline constexpr std::string_view kWorkspaceEngineHeader = "x-orvanta-workspace-engine";
inline constexpr std::size_t kLayoutsFileLimit = 33554432;

// The six-member layout of `members` with `id` (or its cleaned own) at time `u`.
Json normalize_layout(const Json& members, const std::string* id, int64_t u);
// A stored or synced entry; none without a usable string id.
std::optional<Json> normalize_synced_layout(const Json& entry);
// {layouts, s, updated_at, version} of any stored value.
Json normalize_layouts_store(const Json& doc);
Json empty_layouts_store();

Task<http::Response> layouts_list(AppStateHandle state, bool strict);
Task<http::Response> layouts_create(AppStateHandle state, std::string body);
Task<http::Response> layouts_update(AppStateHandle state, std::string path_id, std::string body);
Task<http::Response> layouts_delete(AppStateHandle state, std::string path_id);
Task<http::Response> layouts_sync(AppStateHandle state, std::string body);

}  // namespace orv::user_data
