#include "watch_pools.hpp"

namespace cme {

JsonValue new_watch_pool_store(std::string_view now) {
  JsonValue pool = JsonValue::object();
  pool.set("id", "default");
  pool.set("name", "今日观察");
  pool.set("entries", JsonValue::array());
  pool.set("created_at", now);
  pool.set("updated_at", now);
  JsonValue store = JsonValue::object();
  store.set("schema_version", 1);
  store.set("workspace_id", "default");
  JsonValue items = JsonValue::array();
  items.push_back(std::move(pool));
  store.set("items", std::move(items));
  return store;
}

}  // namespace cme
