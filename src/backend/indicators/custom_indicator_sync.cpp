/*
 * Serves HTTP routes over one JSON file that holds the user's custom indicators. The handlers do
 * their file work in ud::run_store_task, await it, and then build the JSON reply. Both writing
 * routes check the request body first, pass its elements through sync_accept_elements and end in
 * sync_write_store, so a refused element leaves the file as it was. The two reading routes treat
 * damage differently: the list turns an unreadable file into an empty list with a notice, while
 * the sync read answers 500, which lets its caller tell damage from an empty store.
 */
#include "backend/indicators/custom_indicator_sync.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/core/state_file_writer.hpp"
#include "backend/indicators/custom_indicator_store.hpp"
#include "backend/indicators/indicator_definition.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/private_names.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;
namespace ud = user_data;

constexpr std::string_view kIndicatorsNotArray = "indicators 必须是数组";
constexpr std::string_view kDefinitionRefused = "指标定义缺少 name/metainfo/constructor_source";

http::Response sync_ok(const json& body) {
  return ud::store_json_reply(200, body, ud::kUserStateEngineHeader, ud::kInprocJsonStore);
}

// Normalises each element (stored form kept, definitions through the
// normaliser); none when one is refused.
std::optional<std::vector<json>> sync_accept_elements(const json& list, bool keep_incoming_updated_at,
                                                      const std::map<std::string, json>* by_id,
                                                      const std::map<std::string, json>* by_name) {
  std::vector<json> out;
  out.reserve(list.size());
  for (const auto& element : list) {
    json record;
    // Stored-form elements must be caught before the normaliser: they carry no constructor_source,
    // and normalize_indicator_definition refuses a definition without one.
    if (is_stored_indicator_form(element)) {
      record = element;
    } else {
      auto normalised = normalize_indicator_definition(element);
      // One refused element drops the whole batch, and the callers answer 400 before any write
      // starts.
      if (!normalised) return std::nullopt;
      record = std::move(*normalised);
      // The normaliser builds a new object without updated_at, so an incoming time has to be
      // copied back here. Zero, negative, fractional and non-numeric times are left out.
      if (keep_incoming_updated_at) {
        auto u = element.find("updated_at");
        if (u != element.end() && u->is_number_integer()) {
          // An unsigned value is compared as uint64_t before it is read as int64_t.
          // 9223372036854775807 passes, while 9223372036854775808 would turn negative in the
          // conversion and is skipped.
          const bool fits = u->is_number_unsigned()
                                ? u->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                : true;
          if (fits && u->get<int64_t>() > 0) record["updated_at"] = u->get<int64_t>();
        }
      }
    }
    // The bulk save passes both maps and restore passes null for both, so only the bulk save
    // borrows fields. This comes before slimming so that borrowed fields go through
    // slim_indicator_record like the element's own.
    if (by_id && by_name) carry_over_indicator_fields(record, *by_id, *by_name);
    out.push_back(slim_indicator_record(record));
  }
  return dedupe_indicators_by_key(out);
}

// Shared last step of the bulk save and restore. The lambda captures by reference, which holds
// because path, records and now_ns live in this coroutine's frame until the awaited task is done.
// failed_prefix is only a view, so callers must pass text that outlives the coroutine; both pass
// literals.
Task<http::Response> sync_write_store(AppStateHandle state, int64_t updated_at, std::vector<json> records,
                                      std::string_view failed_prefix) {
  const auto path = ud::user_state_file_path(state->runtime, kCustomIndicatorsFile);
  const uint64_t now_ns = ud::store_now_ns(*state);
  // Counted after deduplication, so the reply can report fewer indicators than the request listed.
  const std::size_t count = records.size();
  auto outcome = co_await ud::run_store_task<IndicatorStoreOutcome>(
      [&] { return write_custom_indicator_store(path, 1, updated_at, records, now_ns); });
  // Two layers can fail: the task itself, which leaves outcome without a value, and the writer,
  // which reports through kind. The first must be ruled out before outcome is dereferenced.
  if (!outcome) co_return indicator_task_failure_reply(std::string(failed_prefix) + outcome.error());
  if (outcome->kind != IndicatorStoreOutcome::Kind::Ok) co_return indicator_store_failure_reply(*outcome, failed_prefix);
  json reply = {{"s", "ok"}, {"updated_at", updated_at}, {"count", count}};
  co_return sync_ok(reply);
}

http::Response sync_read_failed() {
  json body = {{"s", "error"},
               {"code", "indicator_sync_read_failed"},
               {"error", "indicator_sync_read_failed"},
               {"message", "指标保存态无法读取，云同步已跳过该桶"}};
  return ud::store_json_reply(500, body, ud::kUserStateEngineHeader, ud::kInprocJsonStore);
}

}  // namespace

bool is_stored_indicator_form(const json& element) {
  // The mere presence of constructor_source decides, whatever its value: an element with
  // "constructor_source": null is not in stored form and goes to the normaliser.
  if (!element.is_object() || element.contains("constructor_source")) return false;
  const std::string* name = ud::string_member(element, "name");
  const std::string* source = ud::string_member(element, "source");
  return name && source && !ud::trim_unicode(*name).empty() && !ud::trim_unicode(*source).empty();
}

void carry_over_indicator_fields(json& record, const std::map<std::string, json>& by_id,
                                 const std::map<std::string, json>& by_name) {
  if (!record.is_object()) return;
  // Points into one of the caller's maps, so the maps must outlive the call and stay unchanged
  // during it.
  const json* match = nullptr;
  if (auto meta = record.find("metainfo"); meta != record.end() && meta->is_object() && !by_id.empty())
    if (const std::string* id = ud::string_member(*meta, "id"))
      if (auto it = by_id.find(*id); it != by_id.end()) match = &it->second;
  // The name is tried whenever the id gave no match, also when the record has an id that is not
  // stored. A record with id "x9" and name "RS" thus still borrows from the stored "RS".
  if (!match && !by_name.empty())
    if (const std::string* name = ud::string_member(record, "name"))
      if (auto it = by_name.find(*name); it != by_name.end()) match = &it->second;
  if (!match) return;
  // Only absent keys are filled. A key that is present with null or an empty string counts as set
  // and keeps that value.
  for (const char* key : {"package_name", "package_role", "graphics_mode", "source", "native_graphics", "study_graphics"})
    if (!record.contains(key))
      if (auto it = match->find(key); it != match->end()) record[key] = *it;
}

Task<http::Response> list_custom_indicators_handler(AppStateHandle state) {
  const auto path = ud::user_state_file_path(state->runtime, kCustomIndicatorsFile);
  const auto cache = state->runtime.app_data_dir / "user_state" / std::string(kCompiledCacheFile);
  // Set when the store file is there but cannot be read, or holds no
  // `indicators` list: the next save keeps it aside, and the reply says so.
  bool damaged = false;
  auto loaded = co_await ud::run_store_task<CustomIndicatorStore>([&] {
    // A cache that is already gone is the normal case and stays silent. Any other removal error is
    // only logged, and the listing goes on.
    if (auto removed = remove_private_name(cache))
      std::fprintf(stderr, "[custom_indicators] 已清理旧客户端编译产物缓存\n");
    else if (removed.error().code != "not_found")
      std::fprintf(stderr, "[custom_indicators] 清理旧编译产物缓存失败: %s\n", removed.error().message.c_str());
    ud::StoreFileRead read = ud::read_store_file(path);
    // Written inside the task through the reference capture and read again only after the co_await
    // has finished.
    damaged = read.state == ud::StoreFileRead::State::Damaged;
    // A missing file and a damaged one both list as an empty store with time 0; the damaged flag
    // alone tells them apart in the reply.
    if (read.state != ud::StoreFileRead::State::Object) return CustomIndicatorStore{{}, 1, 0};
    const json* list = ud::find_member(read.doc, "indicators");
    // Reached only for state Object, so this assignment cannot hide a Damaged result from above. A
    // readable object without an indicators array counts as damaged too.
    damaged = list == nullptr || !list->is_array();
    return load_custom_indicator_store(path, read.doc);
  });
  CustomIndicatorStore store = loaded ? std::move(*loaded) : CustomIndicatorStore{{}, 1, 0};
  json entries = json::array();
  for (const auto& r : store.indicators) {
    json e = json::object();
    const std::string* id = nullptr;
    // The r.is_object() guards let a non-object record through as a summary with empty id and name
    // instead of failing the whole list.
    if (r.is_object())
      if (auto meta = r.find("metainfo"); meta != r.end() && meta->is_object()) id = ud::string_member(*meta, "id");
    const std::string* name = r.is_object() ? ud::string_member(r, "name") : nullptr;
    const std::string* source = r.is_object() ? ud::string_member(r, "source") : nullptr;
    const bool has_source = source && !ud::trim_unicode(*source).empty();
    e["id"] = id ? *id : std::string();
    e["name"] = name ? *name : std::string();
    e["has_source"] = has_source;
    // The store's own updated_at is the fallback for a record that brings no usable time of its
    // own.
    e["updated_at"] = ud::json_i64_or(r.is_object() ? ud::find_member(r, "updated_at") : nullptr, store.updated_at);
    for (const char* key : {"package_name", "package_role"}) {
      const json* v = r.is_object() ? ud::find_member(r, key) : nullptr;
      // Both package keys appear in each entry, null when the record lacks them, whereas
      // source_hash is present only if there is a non-blank source.
      e[key] = v ? *v : json(nullptr);
    }
    if (has_source) e["source_hash"] = indicator_source_hash(*source);
    entries.push_back(std::move(e));
  }
  json reply = {{"s", "ok"}, {"version", 2}, {"updated_at", store.updated_at}, {"indicators", std::move(entries)}};
  // The notice is added to an ordinary 200 reply with "s": "ok", so a client has to look for this
  // member to notice the damage.
  if (loaded && damaged) reply[ud::kStorageErrorMember] = ud::damaged_store_notice(ud::kStoreReadFailed);
  co_return sync_ok(reply);
}

Task<http::Response> save_custom_indicators_bulk_handler(AppStateHandle state, std::string body_text) {
  std::fprintf(stderr, "[custom_indicators] deprecated 整库 PUT 被调用(产品路径应使用单条接口)\n");
  json body;
  if (std::string e = ud::parse_json_object_body(body_text, body); !e.empty()) co_return ud::store_error_response(400, e);
  auto list = body.find("indicators");
  if (list == body.end() || !list->is_array()) co_return ud::store_error_response(400, kIndicatorsNotArray);

  const auto path = ud::user_state_file_path(state->runtime, kCustomIndicatorsFile);
  // Stored records serve only as a source of fields to carry over. If the file is missing or has
  // no usable list, the result is empty and the save goes on without borrowing.
  auto stored = co_await ud::run_store_task<std::vector<json>>([&] {
    std::vector<json> out;
    auto doc = ud::read_json_file_lenient(path);
    if (doc && doc->is_object())
      if (auto it = doc->find("indicators"); it != doc->end() && it->is_array())
        for (const auto& r : *it)
          if (r.is_object()) out.push_back(r);
    return out;
  });
  std::map<std::string, json> by_id, by_name;
  if (stored) {
    for (const auto& r : *stored) {
      // Duplicates resolve differently in the two maps: assignment lets the last record with an id
      // win, while emplace keeps the first record with a name. For stored records A then B, both
      // with id "1" and name "RS", by_id gives B and by_name gives A.
      if (auto meta = r.find("metainfo"); meta != r.end() && meta->is_object())
        if (const std::string* id = ud::string_member(*meta, "id")) by_id[*id] = r;
      if (const std::string* name = ud::string_member(r, "name")) by_name.emplace(*name, r);
    }
  }
  auto records = sync_accept_elements(*list, false, &by_id, &by_name);
  if (!records) co_return ud::store_error_response(400, kDefinitionRefused);
  // The store time comes from the server clock here; an updated_at in the request body is not
  // read.
  co_return co_await sync_write_store(state, ud::store_now_ms(*state), std::move(*records), "保存指标定义失败: ");
}

Task<http::Response> custom_indicators_sync_handler(AppStateHandle state) {
  const auto path = ud::user_state_file_path(state->runtime, kCustomIndicatorsFile);
  // Keeps "no file yet" apart from "file with no indicators", which the reply passes on as
  // storage_status.
  struct Snapshot {
    bool missing = false;
    CustomIndicatorStore store;
  };
  auto outcome = co_await ud::run_store_task<std::expected<Snapshot, std::string>>(
      [&]() -> std::expected<Snapshot, std::string> {
        json doc;
        OptionalJsonRead read = read_optional_json_file(path, doc);
        // The order matters: an absent file is a valid, empty answer and must be settled before
        // the error and shape checks.
        if (!read.found) return Snapshot{true, {{}, 1, 0}};
        if (read.error) return std::unexpected(*read.error);
        if (!doc.is_object()) return std::unexpected(std::string("指标保存态不是 JSON object"));
        auto it = doc.find("indicators");
        if (it == doc.end() || !it->is_array()) return std::unexpected(std::string("指标保存态缺少 indicators 数组"));
        return Snapshot{false, load_custom_indicator_store(path, doc)};
      });
  // The outer expected tells whether the task ran and the inner one whether the file could be
  // used. Both failures log their own text but give the client the same 500 reply.
  if (!outcome) {
    std::fprintf(stderr, "[custom_indicators] 云同步读取任务失败: %s\n", outcome.error().c_str());
    co_return sync_read_failed();
  }
  if (!*outcome) {
    std::fprintf(stderr, "[custom_indicators] 云同步读取失败: %s\n", outcome->error().c_str());
    co_return sync_read_failed();
  }
  const Snapshot& snap = **outcome;
  json reply = {{"s", "ok"},
                {"version", 1},
                {"updated_at", snap.missing ? 0 : snap.store.updated_at},
                {"indicators", json(snap.store.indicators)},
                {"storage_status", snap.missing ? "missing" : "present"}};
  co_return sync_ok(reply);
}

Task<http::Response> restore_custom_indicators_handler(AppStateHandle state, std::string body_text) {
  json body;
  if (std::string e = ud::parse_json_object_body(body_text, body); !e.empty()) co_return ud::store_error_response(400, e);
  if (auto v = body.find("version"); v != body.end()) {
    // The version is optional, but if given it must be the integer 1; 1.0 and "1" are refused
    // because they are not JSON integers.
    const bool one = v->is_number_integer() && v->get<int64_t>() == 1 &&
                     !(v->is_number_unsigned() && v->get<uint64_t>() != 1);
    if (!one) co_return ud::store_error_response(400, "version 必须为 1");
  }
  // Used only when the body has no updated_at; a present but invalid one is refused, not replaced
  // by the current time.
  int64_t updated_at = ud::store_now_ms(*state);
  if (auto u = body.find("updated_at"); u != body.end()) {
    bool ok = false;
    // The parser stores non-negative integers as unsigned, so that type is tested first and
    // limited to the int64_t maximum. Zero is accepted here, unlike the per-element time in
    // sync_accept_elements, which must be above zero.
    if (u->is_number_unsigned()) {
      ok = u->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (ok) updated_at = static_cast<int64_t>(u->get<uint64_t>());
    } else if (u->is_number_integer()) {
      ok = u->get<int64_t>() >= 0;
      if (ok) updated_at = u->get<int64_t>();
    }
    if (!ok) co_return ud::store_error_response(400, "updated_at 必须是非负整数");
  }
  auto list = body.find("indicators");
  if (list == body.end() || !list->is_array()) co_return ud::store_error_response(400, kIndicatorsNotArray);
  // The payload is taken as complete: element times are kept and nothing is borrowed from the
  // records now on disk.
  auto records = sync_accept_elements(*list, true, nullptr, nullptr);
  if (!records) co_return ud::store_error_response(400, kDefinitionRefused);
  co_return co_await sync_write_store(state, updated_at, std::move(*records), "恢复指标定义失败: ");
}

}  // namespace orv::indicators
