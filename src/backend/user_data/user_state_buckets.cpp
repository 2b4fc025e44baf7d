/*
 * Saves and loads two JSON documents of the user state: the signal batch snapshot and the chart
 * templates. A save checks the body first, then writes in a store task under a size limit, and
 * bucket_write_reply turns the outcome into a response. A load has two modes: the lenient one
 * answers 200 with a default when the file is unusable, the strict one reports the failure. In
 * both modes a missing file counts as a fresh start. Chart saves try a text-only route first and
 * parse the body into a value only when that route gives up.
 */
#include "backend/user_data/user_state_buckets.hpp"

#include "platform/json_compact.hpp"

namespace orv::user_data {
namespace {

// Only an integer 1 passes; 1.0, true and "1" are refused.
bool bucket_is_one(const Json* v) { return v != nullptr && v->is_number_integer() && v->get<int64_t>() == 1; }

// An object snapshot must be non-empty with schema_version 1 and a batches array.
bool bucket_snapshot_complete(const Json& snapshot) {
  if (!snapshot.is_object() || snapshot.empty()) return false;
  const Json* b = find_member(snapshot, "batches");
  return bucket_is_one(find_member(snapshot, "schema_version")) && b != nullptr && b->is_array();
}

// This default would itself pass the checks of signal_batches_save, so a page can send it back
// unchanged.
Json default_signal_document() { return Json{{"snapshot", nullptr}, {"version", 1}}; }
// The same document normalize_chart_template_document makes from an empty object.
Json default_chart_templates() {
  return Json{{"s", "ok"}, {"store", Json::object()}, {"updated_at", 0}, {"version", 1}};
}

}  // namespace

// The result has two layers: the outer error means the task itself failed, the inner optional
// holds a write error, and an empty optional means success. The prefix goes only on the failure
// replies, not on the 413, 409 and 400 ones.
http::Response bucket_write_reply(const std::expected<std::optional<StateFileWriteError>, std::string>& out,
                                  std::string_view prefix, Json ok) {
  if (!out) {
    return store_failure_reply(kStoreTaskFailed, std::string(prefix) + out.error(), kUserStateEngineHeader,
                               kInprocJsonStore);
  }
  if (*out) {
    if ((*out)->kind == StateFileWriteError::Kind::TooLarge) return store_error_response(413, (*out)->text);
    if ((*out)->kind == StateFileWriteError::Kind::Conflict) return store_error_response(409, (*out)->text);
    if ((*out)->kind == StateFileWriteError::Kind::TooDeep) return store_error_response(400, kBodyNotJson);
    return store_failure_reply(kStoreWriteFailed, std::string(prefix) + (*out)->text, kUserStateEngineHeader,
                               kInprocJsonStore);
  }
  return store_json_reply(200, ok, kUserStateEngineHeader, kInprocJsonStore);
}

// Builds a new document from four fixed members, so anything else in the stored file does not
// reach the reply. A "store" that is absent or no object becomes an empty object.
Json normalize_chart_template_document(const Json& stored) {
  const Json* store = find_member(stored, "store");
  return Json{{"s", "ok"},
              {"store", store != nullptr && store->is_object() ? *store : Json::object()},
              {"updated_at", json_i64_or(find_member(stored, "updated_at"), 0)},
              {"version", json_i64_or(find_member(stored, "version"), 1)}};
}

Task<http::Response> signal_batches_save(AppStateHandle state, std::string body) {
  Json doc;
  if (auto refusal = parse_json_object_body(body, doc); !refusal.empty()) co_return store_error_response(400, refusal);
  if (!bucket_is_one(find_member(doc, "version"))) co_return store_error_response(400, "信号同步缓存版本无效");
  const Json* snapshot = find_member(doc, "snapshot");
  // "snapshot" must be present, but an explicit null is accepted, as in the default document.
  if (snapshot == nullptr || !(snapshot->is_null() || bucket_snapshot_complete(*snapshot))) {
    co_return store_error_response(400, "信号同步快照格式无效");
  }
  auto path = user_state_file_path(state->runtime, "signal_batches_sync.json");
  // The lambda captures by reference; path, doc and body live in the coroutine frame, which lasts
  // until the awaited task is done.
  auto out = co_await run_store_task<std::optional<StateFileWriteError>>([&] {
    return write_user_state_bucket(path, doc, "signal_batches_sync", kSignalSnapshotLimit, store_now_ns(*state),
                                   body.size());
  });
  co_return bucket_write_reply(out, "保存信号同步缓存失败: ", Json{{"s", "ok"}});
}

Task<http::Response> signal_batches_get(AppStateHandle state, bool strict) {
  auto path = user_state_file_path(state->runtime, "signal_batches_sync.json");
  if (!strict) {
    auto out = co_await run_store_task<Json>([&]() -> Json {
      StoreFileRead read = read_store_file(path);
      // Only an Object read has its document searched; in the other states the null pointer leads
      // to the default below.
      const Json* snapshot = read.state == StoreFileRead::State::Object ? find_member(read.doc, "snapshot") : nullptr;
      const bool shaped = snapshot != nullptr && (snapshot->is_null() || snapshot->is_object());
      if (shaped) return std::move(read.doc);
      // A file there that is no snapshot document: the default, and the page is told.
      Json doc = default_signal_document();
      if (read.state != StoreFileRead::State::Missing) doc[kStorageErrorMember] = damaged_store_notice(kStoreReadFailed);
      return doc;
    });
    co_return store_json_reply(200, out ? *out : default_signal_document(), kUserStateEngineHeader, kInprocJsonStore);
  }
  auto out = co_await run_store_task<Json>([&]() -> std::expected<Json, std::string> {
    auto r = read_store_object(path, "snapshot", [](const Json& v) { return v.is_null() || v.is_object(); });
    // Tested before the error, so a file not yet written gives the default in strict mode too.
    if (r.missing) return default_signal_document();
    if (!r.error.empty()) return std::unexpected(r.error);
    const Json& snapshot = r.doc["snapshot"];
    // Strict mode also checks the inside of an object snapshot, which the lenient branch passes on
    // unchecked. A null snapshot has nothing to check.
    if (snapshot.is_object()) {
      const Json* b = find_member(snapshot, "batches");
      if (!bucket_is_one(find_member(snapshot, "schema_version")) || b == nullptr || !b->is_array()) {
        return std::unexpected(std::string("incomplete signal snapshot"));
      }
    }
    return std::move(r.doc);
  });
  auto res = sync_read_failed_response("workspace", out);
  co_return set_user_state_engine_header(res);
}

namespace {

// The stored document {"store":…,"updated_at":…,"version":1} written straight
// from the body's bytes, without its "store" read into a value: the compact
// text of the body with only "store" kept (false when the body is not a JSON
// object, or its member order needs too many moves).
bool chart_templates_text(std::string_view body, std::string& text) {
  static constexpr std::string_view kKeep[] = {"store"};
  // The 64 spare bytes cover what chart_templates_save appends: 14 for the "updated_at" name, 13
  // for a millisecond stamp of that many digits and 13 for the version, 40 in all.
  text.reserve(body.size() + 64);
  return compact_json_text(body, text, {kKeep, {}, {}});
}

}  // namespace

Task<http::Response> chart_templates_save(AppStateHandle state, std::string body) {
  // The body's compact text decides the reply without a value of it: a "store"
  // that is no object is refused here, one over the limit by the write.
  if (std::string text; chart_templates_text(body, text)) {
    // A plain prefix test is enough because the text is compact and holds no member but "store".
    // An absent "store" or an array fails it.
    if (!text.starts_with(R"({"store":{)")) co_return store_error_response(400, "store 必须是 JSON object");
    // From here on only text is needed, so the body's memory is released before the write.
    body = std::string();
    // One clock reading serves the document, the write and the reply, so their times agree.
    uint64_t now_ns = store_now_ns(*state);
    int64_t stamp = ns_to_ms(now_ns);
    text.pop_back();  // the closing '}': the stamps follow "store" in byte order
    // With stamp 1700000000123, {"store":{}} becomes
    // {"store":{},"updated_at":1700000000123,"version":1}.
    text.append(R"(,"updated_at":)").append(std::to_string(stamp)).append(R"(,"version":1})");
    auto path = user_state_file_path(state->runtime, "orv_save_load.json");
    auto out = co_await run_store_task<std::optional<StateFileWriteError>>(
        [&] { return write_user_state_bucket_text(path, text, "orv_save_load", kChartTemplatesLimit, now_ns); });
    co_return bucket_write_reply(out, "保存图表模板失败: ", Json{{"s", "ok"}, {"updated_at", stamp}});
  }
  // Reached when chart_templates_text returned false, which covers both a body that is no JSON
  // object and one with a costly member order. A refusal ends the save before the body is parsed
  // into a value.
  if (auto refusal = object_member_refusal(body, "store", "store 必须是 JSON object"); !refusal.empty()) {
    co_return store_error_response(400, refusal);
  }
  // Only a document whose member order the compact writer would not rewrite
  // within its budget is read into a value.
  Json object;
  if (auto refusal = parse_json_object_body(body, object); !refusal.empty()) {
    co_return store_error_response(400, refusal);
  }
  auto it = object.find("store");
  if (it == object.end() || !it->is_object()) co_return store_error_response(400, "store 必须是 JSON object");
  uint64_t now_ns = store_now_ns(*state);
  int64_t stamp = ns_to_ms(now_ns);
  // The page's templates move into the document; the body is not needed after.
  Json doc = Json::object();
  // The iterator points into object, so this move must come before object is reset.
  doc["store"] = std::move(*it);
  doc["updated_at"] = stamp;
  doc["version"] = 1;
  // Taken before the body is emptied, because the write still wants the original size.
  const std::size_t body_size = body.size();
  object = Json();
  body = std::string();
  auto path = user_state_file_path(state->runtime, "orv_save_load.json");
  auto out = co_await run_store_task<std::optional<StateFileWriteError>>(
      [&] { return write_user_state_bucket(path, doc, "orv_save_load", kChartTemplatesLimit, now_ns, body_size); });
  co_return bucket_write_reply(out, "保存图表模板失败: ", Json{{"s", "ok"}, {"updated_at", stamp}});
}

Task<http::Response> chart_templates_get(AppStateHandle state, bool strict) {
  auto path = user_state_file_path(state->runtime, "orv_save_load.json");
  if (!strict) {
    auto out = co_await run_store_task<Json>([&]() -> Json {
      StoreFileRead read = read_store_file(path);
      // A readable object is normalised whatever its "store" holds; strict mode refuses one whose
      // "store" is no object.
      if (read.state == StoreFileRead::State::Object) return normalize_chart_template_document(read.doc);
      Json doc = default_chart_templates();
      // Only a damaged file adds the notice for the page; a missing one gives the plain default.
      if (read.state == StoreFileRead::State::Damaged) doc[kStorageErrorMember] = damaged_store_notice(kStoreReadFailed);
      return doc;
    });
    co_return store_json_reply(200, out ? *out : default_chart_templates(), kUserStateEngineHeader, kInprocJsonStore);
  }
  auto out = co_await run_store_task<Json>([&]() -> std::expected<Json, std::string> {
    auto r = read_store_object(path, "store", [](const Json& v) { return v.is_object(); });
    if (r.missing) return default_chart_templates();
    if (!r.error.empty()) return std::unexpected(r.error);
    // The check above covers "store" alone, so the stamp and version still get their fallbacks
    // here.
    return normalize_chart_template_document(r.doc);
  });
  auto res = sync_read_failed_response("orv_charts", out);
  co_return set_user_state_engine_header(res);
}

}  // namespace orv::user_data
