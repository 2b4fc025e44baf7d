// The watch-pool store document: the user's named lists of stocks, kept by the
// application in one JSON file and changed only through the engine.
#pragma once

#include <string_view>

#include "json_value.hpp"

namespace cme {

// The default store: `schema_version` 1, `workspace_id` "default" and one pool
// {"id":"default","name":"今日观察","entries":[],"created_at":now,"updated_at":now}.
JsonValue new_watch_pool_store(std::string_view now);

}  // namespace cme
