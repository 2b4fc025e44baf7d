#include "backend/market/watch_pool_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "backend/durable_file.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "json_reader.hpp"
#include "platform/json_text.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "watch_pools.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// Nesting the store reader accepts; deeper documents count as not JSON.
constexpr std::size_t kWatchPoolStoreMaxDepth = 512;

void watch_pool_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void watch_pool_pretty(std::string& out, const cme::JsonValue& v, int depth) {
  switch (v.type()) {
    case cme::JsonType::kArray: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        watch_pool_indent(out, depth + 1);
        watch_pool_pretty(out, e, depth + 1);
      }
      watch_pool_indent(out, depth);
      out += ']';
      return;
    }
    case cme::JsonType::kObject: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ',';
        first = false;
        watch_pool_indent(out, depth + 1);
        cme::append_json_string(out, k);
        out += ": ";
        watch_pool_pretty(out, e, depth + 1);
      }
      watch_pool_indent(out, depth);
      out += '}';
      return;
    }
    default:
      out += cme::write_json(v);  // scalars: the engine's own number and string forms
  }
}

const cme::JsonValue* watch_pool_member(const cme::JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.as_object().find(key);
  return it == v.as_object().end() ? nullptr : &it->second;
}

}  // namespace

fs::path watch_pool_store_path(const fs::path& app_data_dir) {
  return app_data_dir / "user_workspace" / "default" / "watch_pools.json";
}

fs::path legacy_watch_pool_store_path(const fs::path& resource_dir) {
  return resource_dir / "runtime" / "user_workspace" / "default" / "watch_pools.json";
}

fs::path collection_event_log_path(const fs::path& app_data_dir) {
  return app_data_dir / "user_workspace" / "collection_events.jsonl";
}

void copy_legacy_watch_pool_store(const fs::path& app_data_dir, const fs::path& resource_dir) {
  const fs::path store = watch_pool_store_path(app_data_dir);
  struct stat st {};
  if (::lstat(store.c_str(), &st) == 0) return;
  auto seed = read_file(legacy_watch_pool_store_path(resource_dir));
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

std::int64_t watch_pool_unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void ensure_default_watch_pool(cme::JsonValue& store, std::string_view now) {
  if (!store.is_object()) return;
  auto items = store.as_object().find("items");
  if (items == store.as_object().end() || !items->second.is_array()) return;
  auto& list = items->second.as_array();
  for (const auto& item : list) {
    const cme::JsonValue* id = watch_pool_member(item, "id");
    if (id != nullptr && id->type() == cme::JsonType::kString && id->as_string() == "default") return;
  }
  cme::JsonValue pool = cme::JsonValue::object();
  pool.set("id", "default");
  pool.set("name", "今日观察");
  pool.set("entries", cme::JsonValue::array());
  pool.set("created_at", now);
  pool.set("updated_at", now);
  list.insert(list.begin(), std::move(pool));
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

WatchPoolStoreLoad load_watch_pool_document(const fs::path& app_data_dir, const fs::path& resource_dir,
                                            std::chrono::system_clock::time_point now) {
  copy_legacy_watch_pool_store(app_data_dir, resource_dir);
  const std::string stamp = local_rfc3339(now);
  WatchPoolStoreLoad out;
  auto text = read_file(watch_pool_store_path(app_data_dir));
  if (!text || !is_valid_utf8(*text)) {
    out.damaged = text.has_value();  // there, but not UTF-8
    out.store = cme::new_watch_pool_store(stamp);
    return out;
  }
  auto doc = cme::JsonDocument::parse_owned(std::move(*text), cme::kJsonMaxOffsetInput, kWatchPoolStoreMaxDepth);
  if (doc && doc->root().is_object()) {
    out.store = cme::to_json_value(doc->root());
  } else {
    out.damaged = true;
    out.store = cme::JsonValue::object();
  }
  auto& members = out.store.as_object();
  if (!members.contains("schema_version")) members.emplace("schema_version", 1);
  if (!members.contains("workspace_id")) members.emplace("workspace_id", "default");
  auto items = members.find("items");
  if (items == members.end()) {
    members.emplace("items", cme::JsonValue::array());
  } else if (!items->second.is_array()) {
    out.damaged = true;
    items->second = cme::JsonValue::array();
  }
  ensure_default_watch_pool(out.store, stamp);
  return out;
}

nlohmann::json load_watch_pool_store(const fs::path& app_data_dir, const fs::path& resource_dir,
                                     std::chrono::system_clock::time_point now) {
  nlohmann::json store;
  parse_json_text(cme::write_json(load_watch_pool_document(app_data_dir, resource_dir, now).store), store);
  return store;
}

std::string watch_pool_store_text(const cme::JsonValue& store) {
  std::string out;
  watch_pool_pretty(out, store, 0);
  return out;
}

Result<void> set_aside_damaged_watch_pool_store(const fs::path& app_data_dir, std::int64_t now_ms) {
  if (auto e = user_data::keep_damaged_store_file(watch_pool_store_path(app_data_dir), now_ms)) {
    return fail("watch_pool_store_set_aside_failed", *e);
  }
  return {};
}

Result<void> write_watch_pool_store(const fs::path& app_data_dir, const cme::JsonValue& store,
                                    std::int64_t now_ms) {
  const fs::path target = watch_pool_store_path(app_data_dir);
  if (!target.has_parent_path() || target.parent_path() == target) {
    return fail("watch_pool_store_path_invalid", "观察池路径异常");
  }
  const fs::path folder = target.parent_path();
  if (auto made = create_private_dirs(folder); !made) {
    return fail("watch_pool_store_write_failed", made.error().message);
  }
  const fs::path temp = folder / ("watch_pools." + std::to_string(now_ms) + ".tmp");
  if (auto w = durable_write_through_temp(temp, target, watch_pool_store_text(store)); !w) {
    return fail("watch_pool_store_write_failed", w.error().message);
  }
  return {};
}

void append_collection_event(const fs::path& app_data_dir, cme::JsonValue event, std::string_view now) {
  if (event.is_object()) event.set("ts", now);
  const fs::path log = collection_event_log_path(app_data_dir);
  (void)create_private_dirs(log.parent_path());
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = cme::write_json(event);
  line += '\n';
  (void)write_all(fd, line);
  ::close(fd);
}

}  // namespace orv::market
