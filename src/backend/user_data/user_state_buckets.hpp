// Two user-state buckets kept as plain documents: the signal batch snapshot
// (signal_batches_sync.json, stored whole) and the chart templates
// (orv_save_load.json: the `store` member stamped with the save time). Only
// the outer shape is checked. Serialised per file by the storage route guard.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/user_data/user_state_store.hpp"

namespace orv::user_data {

inline constexpr std::size_t kSignalSnapshotLimit = 33570816;
inline constexpr std::size_t kChartTemplatesLimit = 134217728;

// {s, store, updated_at, version} of a stored chart template object.
Json normalize_chart_template_document(const Json& stored);

// The reply to a bucket write's outcome: 500 with its code when the task or
// the write failed (the text after `prefix`), 413, 409 or 400 (TooDeep) for a
// refused document, else 200 with `ok`.
http::Response bucket_write_reply(const std::expected<std::optional<StateFileWriteError>, std::string>& out,
                                  std::string_view prefix, Json ok);

Task<http::Response> signal_batches_get(AppStateHandle state, bool strict);
Task<http::Response> signal_batches_save(AppStateHandle state, std::string body);
Task<http::Response> chart_templates_get(AppStateHandle state, bool strict);
Task<http::Response> chart_templates_save(AppStateHandle state, std::string body);

}  // namespace orv::user_data
