#include "backend/user_data/alerts_store.hpp"

#include <unistd.h>

#include <atomic>

#include "platform/async_mutex.hpp"

namespace orv::user_data {
namespace {

std::atomic<uint64_t> g_alerts_temp_counter{0};

AsyncMutex& alerts_write_lock() {
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

http::Response alerts_error(unsigned status, std::string_view message) {
  return store_error_reply(status, message, kAlertsEngineHeader, kInprocJsonStore);
}

std::filesystem::path alert_rules_path(const AppState& state) {
  return user_state_file_path(state.runtime, "alert_rules.json");
}

Json alerts_symbol(const Json& object) {
  const std::string* s = string_member(object, "symbol");
  std::string digits;
  if (s != nullptr)
    for (char c : trim_unicode(*s))
      if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 6) return "";
  return digits.substr(digits.size() - 6);
}

template <class Change>
StoreWriteOutcome alerts_read_change_write(const AppState& state, const std::filesystem::path& path, Change change) {
  StoreFileRead read = read_store_file(path, "rules");
  Json list = Json::array();
  if (read.state == StoreFileRead::State::Object) {
    if (Json* l = &read.doc["rules"]; l->is_array()) list = std::move(*l);
  }
  uint64_t now_ns = store_now_ns(state);
  int64_t now = ns_to_ms(now_ns);
  Json reply = change(list, now);
  if (const std::string* s = string_member(reply, "s"); s != nullptr && *s == "error") {
    return StoreWriteOutcome::of(std::move(reply));
  }
  Json doc{{"rules", std::move(list)}, {"s", "ok"}, {"updated_at", now}, {"version", 1}};
  auto w = write_store_document(path, doc, kAlertsFileLimit, read.state == StoreFileRead::State::Damaged,
                                "alert_rules", "警报规则路径无父目录", now_ns, &g_alerts_temp_counter);
  if (w.kind != StoreWriteOutcome::Kind::Reply) return w;
  reply["s"] = "ok";
  reply["updated_at"] = now;
  return StoreWriteOutcome::of(std::move(reply));
}

http::Response alerts_reply(const std::expected<StoreWriteOutcome, std::string>& out) {
  return store_write_reply(out, "警报规则过大，已拒绝保存", "保存警报规则失败: ", kAlertsEngineHeader);
}

}  // namespace

bool is_http_address(std::string_view url) {
  std::string lower(url.substr(0, 8));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::string_view(lower).starts_with("https://") || std::string_view(lower).starts_with("http://");
}

std::string alert_text_field(const Json& object, std::string_view name, std::string_view fallback) {
  std::string_view taken = fallback;
  if (const std::string* s = string_member(object, name)) {
    std::string_view t = trim_unicode(*s);
    if (!t.empty()) taken = t;
  }
  return std::string(first_chars(taken, 500));
}

std::optional<Json> normalize_alert_channel(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string* k = string_member(entry, "kind");
  std::string kind = sanitize_store_id(k != nullptr ? std::string_view(*k) : std::string_view());
  if (kind.empty()) return std::nullopt;
  const Json* enabled = find_member(entry, "enabled");
  return Json{{"enabled", enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>() : true},
              {"kind", std::move(kind)},
              {"target", alert_text_field(entry, "target", "")}};
}

Json normalize_alert_rule(const Json& object, const std::string* id, int64_t t) {
  std::string clean_id;
  if (id != nullptr) {
    clean_id = *id;
  } else if (const std::string* own = string_member(object, "id")) {
    clean_id = sanitize_store_id(*own);
  }
  const Json* enabled = find_member(object, "enabled");
  const Json* condition = find_member(object, "condition");
  Json channels = Json::array();
  if (const Json* list = find_member(object, "channels"); list != nullptr && list->is_array()) {
    for (const auto& e : *list) {
      if (channels.size() >= 20) break;
      if (auto c = normalize_alert_channel(e)) channels.push_back(std::move(*c));
    }
  }
  int64_t throttle = json_i64_or(find_member(object, "throttle_seconds"), 300);
  throttle = throttle < 0 ? 0 : throttle > 86400 ? 86400 : throttle;
  return Json{{"channels", std::move(channels)},
              {"condition", condition != nullptr && condition->is_object() ? *condition : Json::object()},
              {"created_at", json_i64_or(find_member(object, "created_at"), t)},
              {"enabled", enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>() : true},
              {"id", std::move(clean_id)},
              {"name", alert_text_field(object, "name", "未命名警报")},
              {"resolution", alert_text_field(object, "resolution", "1D")},
              {"symbol", alerts_symbol(object)},
              {"throttle_seconds", throttle},
              {"updated_at", t}};
}

Json empty_alert_rules_store() {
  return Json{{"rules", Json::array()}, {"s", "ok"}, {"updated_at", 0}, {"version", 1}};
}

Task<http::Response> alerts_list(AppStateHandle state) {
  auto path = alert_rules_path(*state);
  auto out = co_await run_store_task<Json>([&]() -> Json {
    StoreFileRead read = read_store_file(path, "rules");
    if (read.state == StoreFileRead::State::Missing) return empty_alert_rules_store();
    if (read.state == StoreFileRead::State::Damaged) {
      // The page lists no rules, and is told the stored ones could not be read.
      Json reply = empty_alert_rules_store();
      reply[kStorageErrorMember] = damaged_store_notice(kStoreReadFailed);
      return reply;
    }
    Json rules = Json::array();
    if (const Json* l = find_member(read.doc, "rules"); l != nullptr && l->is_array()) {
      for (const auto& e : *l) {
        const std::string* raw = string_member(e, "id");
        if (raw == nullptr) continue;
        std::string id = sanitize_store_id(*raw);
        if (id.empty()) continue;
        rules.push_back(normalize_alert_rule(e, &id, store_now_ms(*state)));
      }
    }
    return Json{{"rules", std::move(rules)},
                {"s", "ok"},
                {"updated_at", json_i64_or(find_member(read.doc, "updated_at"), 0)},
                {"version", json_i64_or(find_member(read.doc, "version"), 1)}};
  });
  co_return store_json_reply(200, out ? *out : empty_alert_rules_store(), kAlertsEngineHeader, kInprocJsonStore);
}

Task<http::Response> alerts_create(AppStateHandle state, std::string body) {
  Json object;
  if (auto refusal = parse_json_object_body(body, object); !refusal.empty()) co_return alerts_error(400, refusal);
  auto path = alert_rules_path(*state);
  AsyncLockGuard held = co_await alerts_write_lock().lock();
  auto out = co_await run_store_task<StoreWriteOutcome>([&] {
    return alerts_read_change_write(*state, path, [&](Json& list, int64_t now) {
      if (list.size() >= 1000) list.erase(list.begin());
      Json rule = normalize_alert_rule(object, nullptr, now);
      if (rule["id"].get_ref<const std::string&>().empty()) {
        rule["id"] = "alert_" + std::to_string(now) + "_" + std::to_string(::getpid());
      }
      if (json_i64_or(&rule["created_at"], 0) <= 0) rule["created_at"] = now;
      rule["updated_at"] = now;
      list.push_back(rule);
      return Json{{"rule", std::move(rule)}};
    });
  });
  co_return alerts_reply(out);
}

Task<http::Response> alerts_update(AppStateHandle state, std::string path_id, std::string body) {
  Json patch;
  if (auto refusal = parse_json_object_body(body, patch); !refusal.empty()) co_return alerts_error(400, refusal);
  auto path = alert_rules_path(*state);
  AsyncLockGuard held = co_await alerts_write_lock().lock();
  auto out = co_await run_store_task<StoreWriteOutcome>([&]() -> StoreWriteOutcome {
    std::string id = sanitize_store_id(path_id);
    if (id.empty()) return StoreWriteOutcome::of(store_error_object("rule id 无效"));
    return alerts_read_change_write(*state, path, [&](Json& list, int64_t now) -> Json {
      for (auto& entry : list) {
        const std::string* have = string_member(entry, "id");
        if (have == nullptr || *have != id) continue;
        Json merged = entry;
        for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
        entry = normalize_alert_rule(merged, &id, now);
        return Json{{"rule", entry}};
      }
      return store_error_object("rule 不存在");
    });
  });
  co_return alerts_reply(out);
}

Task<http::Response> alerts_delete(AppStateHandle state, std::string path_id) {
  auto path = alert_rules_path(*state);
  AsyncLockGuard held = co_await alerts_write_lock().lock();
  auto out = co_await run_store_task<StoreWriteOutcome>([&]() -> StoreWriteOutcome {
    std::string id = sanitize_store_id(path_id);
    if (id.empty()) return StoreWriteOutcome::of(store_error_object("rule id 无效"));
    return alerts_read_change_write(*state, path, [&](Json& list, int64_t) -> Json {
      Json kept = Json::array();
      bool removed = false;
      for (auto& entry : list) {
        const std::string* have = string_member(entry, "id");
        if (have != nullptr && *have == id) {
          removed = true;
        } else {
          kept.push_back(std::move(entry));
        }
      }
      list = std::move(kept);
      if (!removed) return store_error_object("rule 不存在");
      return Json{{"deleted_id", id}};
    });
  });
  co_return alerts_reply(out);
}

http::Response webhook_test(std::string_view body) {
  if (body.size() > 65536) return alerts_error(400, "请求体过大");
  Json object;
  if (auto refusal = parse_json_object_body(body, object); !refusal.empty()) return alerts_error(400, refusal);
  std::string url = alert_text_field(object, "url", "");
  if (url.empty() || !is_http_address(url)) return alerts_error(400, "url 必须是 http(s) 地址");
  return store_json_reply(200, Json{{"s", "ok"}, {"sent", false}, {"status", "validation_only"}, {"url_configured", true}},
                          kAlertsEngineHeader, kInprocJsonStore);
}

}  // namespace orv::user_data
