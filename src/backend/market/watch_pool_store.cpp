#include "backend/market/watch_pool_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>

#include "json_value.hpp"
#include "platform/json_text.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "watch_pools.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_store_text(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

fs::path watch_pool_store_path(const fs::path& app_data_dir) {
  return app_data_dir / "user_workspace" / "default" / "watch_pools.json";
}

fs::path legacy_watch_pool_store_path(const fs::path& resource_dir) {
  return resource_dir / "runtime" / "user_workspace" / "default" / "watch_pools.json";
}

void copy_legacy_watch_pool_store(const fs::path& app_data_dir, const fs::path& resource_dir) {
  const fs::path store = watch_pool_store_path(app_data_dir);
  struct stat st {};
  if (::lstat(store.c_str(), &st) == 0) return;
  auto seed = read_store_text(legacy_watch_pool_store_path(resource_dir));
  if (!seed) return;
  if (!create_private_dirs(store.parent_path())) return;
  (void)write_new_private_file(store, *seed, true);  // removes a half-written copy itself
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (ns != 0) {
    char frac[16];
    if (ns % 1'000'000 == 0) std::snprintf(frac, sizeof frac, ".%03ld", ns / 1'000'000);
    else if (ns % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06ld", ns / 1000);
    else std::snprintf(frac, sizeof frac, ".%09ld", ns);
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  out += zone;
  return out;
}

void ensure_default_watch_pool(nlohmann::json& store, const std::string& now) {
  if (!store.is_object()) return;
  auto items = store.find("items");
  if (items == store.end() || !items->is_array()) return;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == "default") return;
  }
  nlohmann::json pool = {{"id", "default"}, {"name", "今日观察"}, {"entries", nlohmann::json::array()},
                         {"created_at", now}, {"updated_at", now}};
  items->insert(items->begin(), std::move(pool));
}

nlohmann::json load_watch_pool_store(const fs::path& app_data_dir, const fs::path& resource_dir,
                                     std::chrono::system_clock::time_point now) {
  copy_legacy_watch_pool_store(app_data_dir, resource_dir);
  const std::string stamp = local_rfc3339(now);
  auto text = read_store_text(watch_pool_store_path(app_data_dir));
  if (!text || !is_valid_utf8(*text)) {
    nlohmann::json store;
    parse_json_text(cme::write_json(cme::new_watch_pool_store(stamp)), store);
    return store;
  }
  nlohmann::json store;
  if (!parse_json_text(*text, store).ok || !store.is_object()) store = nlohmann::json::object();
  if (!store.contains("schema_version")) store["schema_version"] = 1;
  if (!store.contains("workspace_id")) store["workspace_id"] = "default";
  if (!store.contains("items") || !store["items"].is_array()) store["items"] = nlohmann::json::array();
  ensure_default_watch_pool(store, stamp);
  return store;
}

}  // namespace orv::market
