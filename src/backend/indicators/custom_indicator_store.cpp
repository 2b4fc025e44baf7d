/*
 * Serves reading, saving and deleting a single indicator source over HTTP, backed by one JSON file
 * that is rewritten as a whole. Each handler loads the file inside a store task through
 * load_custom_indicator_store, which drops duplicate keys and may write a tidied file back, so
 * even a GET can cause a write. PUT and DELETE then change the list in memory and write it in that
 * same task, so the list they change is the one they just read. Path ids and record ids meet only
 * through indicator_path_key, so lookups ignore ASCII case and outer blanks. Store errors travel
 * back as an IndicatorStoreOutcome, which is turned into an HTTP reply after the task ends.
 */
#include "backend/indicators/custom_indicator_store.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "canonical_json.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;
namespace ud = user_data;

constexpr std::string_view kStoreNotObject = "指标保存态不是 JSON object";

// Equal as JSON values with number kinds kept (1 never equals 1.0).
bool store_strict_equal(const json& a, const json& b) {
  const bool af = a.is_number_float(), bf = b.is_number_float();
  // Must come before the type test: the parser holds 5 as unsigned while slim_indicator_record
  // writes updated_at as int64_t, and those are different json types. Without this line an already
  // slim record would look changed, and each load would rewrite the file.
  if (a.is_number() && b.is_number()) return af == bf && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!store_strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walking both objects side by side works because nlohmann::json keeps object keys sorted, so
    // equal objects give their keys in the same order. The size check above keeps jt from running
    // past its end.
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !store_strict_equal(*it, *jt)) return false;
    return true;
  }
  return a == b;
}

// Gives the trimmed text as a new string, and folds a blank value into the same nullopt as a
// missing one, so callers need one test for both.
std::optional<std::string> store_trimmed(const json& object, std::string_view key) {
  const std::string* s = ud::string_member(object, key);
  if (!s) return std::nullopt;
  std::string_view t = ud::trim_unicode(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The whole store for a write: a missing file is the empty store; a file that
// cannot be read (a link, a pipe, a folder, another user's file), is not JSON
// or is not an object is kept aside first (keep_damaged_file_aside), so that a
// write never replaces indicators it could not read, and the write starts from
// the empty store. Only a failed keep fails the write.
std::expected<CustomIndicatorStore, std::string> store_load_for_write(const std::filesystem::path& path,
                                                                      uint64_t now_ns) {
  json doc;
  OptionalJsonRead read = read_optional_json_file(path, doc);
  if (!read.found) return CustomIndicatorStore{};
  // Loading may already write the slimmed file here, before the caller makes its own write.
  if (!read.error && doc.is_object()) return load_custom_indicator_store(path, doc);
  // A value returned here is the text of a failed keep, not a success. The nanosecond clock is cut
  // to milliseconds for it: 1700000000123456789 becomes 1700000000123.
  if (auto kept = keep_damaged_file_aside(path, static_cast<int64_t>(now_ns / 1'000'000))) {
    return std::unexpected(read.error ? *read.error + "; " + *kept : std::string(kStoreNotObject) + "; " + *kept);
  }
  return CustomIndicatorStore{};
}

// Used for reading only: an unreadable or non-object file counts as an empty store and is left
// where it is, unlike in store_load_for_write.
CustomIndicatorStore store_load_lenient(const std::filesystem::path& path) {
  auto doc = ud::read_json_file_lenient(path);
  if (!doc || !doc->is_object()) return {};
  return load_custom_indicator_store(path, *doc);
}

json store_ok_reply() { return json{{"s", "ok"}}; }

}  // namespace

std::optional<std::string> indicator_metainfo_key(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto meta = record.find("metainfo");
  if (meta == record.end() || !meta->is_object()) return std::nullopt;
  const std::string* id = ud::string_member(*meta, "id");
  if (!id) return std::nullopt;
  // Uses the same function as the path ids, so a stored id and a requested id cannot be normalised
  // differently.
  std::string key = indicator_path_key(*id);
  if (key.empty()) return std::nullopt;
  return key;
}

std::string indicator_path_key(std::string_view id) {
  std::string key(ud::trim_unicode(id));
  // Only the bytes A to Z change, so UTF-8 text outside ASCII keeps its bytes: " RSI_é " gives
  // "rsi_é", and ids that differ in the case of a non-ASCII letter stay distinct.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::vector<json> dedupe_indicators_by_key(const std::vector<json>& records) {
  std::set<std::string> seen;
  std::vector<bool> keep(records.size(), true);
  // Going backwards makes the first sighting of a key its last record. For keys a, b, a, none the
  // flags become false, true, true, true, leaving b, a, none in file order. The i-- > 0 form ends
  // the loop without the unsigned index wrapping inside it.
  for (std::size_t i = records.size(); i-- > 0;) {
    auto key = indicator_metainfo_key(records[i]);
    if (!key) continue;
    if (!seen.insert(*key).second) keep[i] = false;
  }
  std::vector<json> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (keep[i]) out.push_back(records[i]);
  return out;
}

// Builds a fresh object from a fixed set of fields, so anything else in the record or its metainfo
// is dropped. Slimming a result again gives an equal record, which is what lets
// load_custom_indicator_store stop rewriting a file already in this form.
json slim_indicator_record(const json& record) {
  if (!record.is_object()) return record;
  auto name = store_trimmed(record, "name");
  const std::string* source = ud::string_member(record, "source");
  if (!name || !source || ud::trim_unicode(*source).empty()) return record;
  json out = json::object();
  out["name"] = *name;
  // The source is tested for blankness but stored untrimmed, so its bytes still match the hash
  // given to clients.
  out["source"] = *source;
  if (auto meta = record.find("metainfo"); meta != record.end() && meta->is_object())
    if (auto id = store_trimmed(*meta, "id")) out["metainfo"] = json{{"id", *id}};
  for (const char* key : {"package_name", "package_role"})
    if (auto v = store_trimmed(record, key)) out[key] = *v;
  // A missing, zero or negative time is left out, and readers then apply their own fallback.
  const int64_t updated = ud::json_i64_or(ud::find_member(record, "updated_at"), 0);
  if (updated > 0) out["updated_at"] = updated;
  return out;
}

std::string indicator_source_hash(std::string_view source) { return "sha256:" + cme::sha256_hex(source); }

CustomIndicatorStore load_custom_indicator_store(const std::filesystem::path& path, const json& top) {
  CustomIndicatorStore store;
  std::vector<json> read;
  // A missing or non-array list reads as no records, and with nothing to drop or slim the file is
  // not rewritten.
  if (auto it = top.find("indicators"); it != top.end() && it->is_array()) read.assign(it->begin(), it->end());
  store.version = ud::json_i64_or(ud::find_member(top, "version"), 1);
  store.updated_at = ud::json_i64_or(ud::find_member(top, "updated_at"), 0);
  store.indicators = dedupe_indicators_by_key(read);

  // A smaller count means duplicates were dropped, which alone is reason to rewrite.
  bool slim = store.indicators.size() == read.size();
  std::vector<json> slimmed;
  slimmed.reserve(store.indicators.size());
  for (const auto& record : store.indicators) {
    slimmed.push_back(slim_indicator_record(record));
    // After the first difference the comparing stops but the slimming goes on, since the rewrite
    // needs the full list.
    if (slim && !store_strict_equal(record, slimmed.back())) slim = false;
  }
  if (!slim) {
    // Passes the version and updated_at that were read, so tidying the file does not look like an
    // edit by the user.
    auto outcome = write_custom_indicator_store(path, store.version, store.updated_at, slimmed, wall_unix_ns());
    if (outcome.kind != IndicatorStoreOutcome::Kind::Ok)
      std::fprintf(stderr, "[custom_indicators] 源码保存态瘦身迁移失败: %s\n", outcome.text.c_str());
  }
  // The returned records are de-duplicated but otherwise as read; the slimmed copies go only to
  // the file.
  return store;
}

IndicatorStoreOutcome write_custom_indicator_store(const std::filesystem::path& path, int64_t version,
                                                   int64_t updated_at, const std::vector<json>& records,
                                                   uint64_t now_ns) {
  json envelope = json::object();
  envelope["version"] = version;
  envelope["updated_at"] = updated_at;
  envelope["indicators"] = json(records);
  auto error = ud::write_user_state_bucket(path, envelope, kCustomIndicatorsBucket, kCustomIndicatorsLimit, now_ns);
  // The empty braces give the default outcome: Ok, no text, removed 0.
  if (!error) return {};
  if (error->kind == StateFileWriteError::Kind::TooLarge) return {IndicatorStoreOutcome::Kind::TooLarge, error->text};
  if (error->kind == StateFileWriteError::Kind::TooDeep) return {IndicatorStoreOutcome::Kind::TooDeep, error->text};
  return {IndicatorStoreOutcome::Kind::Failed, error->text};
}

http::Response indicator_task_failure_reply(std::string_view text) {
  return ud::store_failure_reply(ud::kStoreTaskFailed, text, ud::kUserStateEngineHeader, ud::kInprocJsonStore);
}

// Only the default branch uses the prefix; TooLarge and TooDeep answer with fixed texts and leave
// outcome.text out. Callers must rule out Ok first, because it would also land in the default
// branch and become a write failure.
http::Response indicator_store_failure_reply(const IndicatorStoreOutcome& outcome, std::string_view prefix) {
  switch (outcome.kind) {
    case IndicatorStoreOutcome::Kind::TooLarge:
      return ud::store_error_response(413, "指标定义过大，已拒绝保存");
    case IndicatorStoreOutcome::Kind::Conflict:
      return ud::store_error_response(409, outcome.text);
    case IndicatorStoreOutcome::Kind::TooDeep:
      return ud::store_error_response(400, ud::kBodyNotJson);
    default:
      return ud::store_failure_reply(ud::kStoreWriteFailed, std::string(prefix) + outcome.text,
                                     ud::kUserStateEngineHeader, ud::kInprocJsonStore);
  }
}

Task<http::Response> get_custom_indicator(AppStateHandle state, std::string id) {
  const auto path = ud::user_state_file_path(state->runtime, kCustomIndicatorsFile);
  auto loaded = co_await ud::run_store_task<CustomIndicatorStore>([&] { return store_load_lenient(path); });
  // A failed store task is treated as an empty store, so the request ends in 404 rather than 500.
  CustomIndicatorStore store = loaded ? std::move(*loaded) : CustomIndicatorStore{};
  if (ud::trim_unicode(id).empty()) co_return ud::store_error_response(400, "指标 ID 不能为空");
  const std::string key = indicator_path_key(id);
  const json* found = nullptr;
  for (const auto& record : store.indicators)
    if (indicator_metainfo_key(record) == key) {
      // Points into store.indicators, so the store must stay unchanged until the reply is built.
      found = &record;
      break;
    }
  if (!found) co_return ud::store_error_response(404, "指标不存在");
  const json& r = *found;
  const std::string* name = ud::string_member(r, "name");
  const std::string* source = ud::string_member(r, "source");
  json indicator = json::object();
  // The match above has shown that metainfo is an object with a string id, so neither lookup can
  // miss. The reply carries the id as stored, not as typed in the path.
  indicator["id"] = *ud::string_member(r["metainfo"], "id");
  indicator["name"] = name ? *name : std::string();
  indicator["source"] = source ? *source : std::string();
  indicator["source_hash"] = indicator_source_hash(source ? *source : std::string_view());
  // A record without its own time reports that of the whole store.
  indicator["updated_at"] = ud::json_i64_or(ud::find_member(r, "updated_at"), store.updated_at);
  for (const char* key : {"package_name", "package_role"})
    if (auto it = r.find(key); it != r.end()) indicator[key] = *it;
  json reply = store_ok_reply();
  reply["indicator"] = std::move(indicator);
  co_return ud::store_json_reply(200, reply, ud::kUserStateEngineHeader, ud::kInprocJsonStore);
}

Task<http::Response> put_custom_indicator(AppStateHandle state, std::string id, std::string body_text) {
  json body;
  if (std::string e = ud::parse_json_object_body(body_text, body); !e.empty()) co_return ud::store_error_response(400, e);
  if (ud::trim_unicode(id).empty()) co_return ud::store_error_response(400, "指标 ID 不能为空");
  auto name = store_trimmed(body, "name");
  const std::string* source = ud::string_member(body, "source");
  if (!name || !source || ud::trim_unicode(*source).empty())
    co_return ud::store_error_response(400, "name 和 source 不能为空");
  // Stays empty unless the body holds an integer from 1 to the int64_t maximum. A string, 0, a
  // negative or a fraction is ignored rather than refused, and the save then goes ahead without
  // the conflict check.
  std::optional<int64_t> expected;
  if (auto it = body.find("expected_updated_at"); it != body.end()) {
    // The upper bound is tested while the value is still unsigned, since a larger one would turn
    // negative in the cast.
    if (it->is_number_unsigned() && it->get<uint64_t>() >= 1 &&
        it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      expected = static_cast<int64_t>(it->get<uint64_t>());
    else if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 1)
      expected = it->get<int64_t>();
  }

  // One reading serves the record, the envelope and the reply, so a client can send the returned
  // updated_at back as expected_updated_at on its next save.
  const int64_t now = ud::store_now_ms(*state);
  const uint64_t now_ns = ud::store_now_ns(*state);
  json record = json::object();
  record["name"] = *name;
  record["source"] = *source;
  record["metainfo"] = json{{"id", id}};
  record["updated_at"] = now;
  for (const char* key : {"package_name", "package_role"})
    if (auto v = store_trimmed(body, key)) record[key] = *v;
  const std::string hash = indicator_source_hash(*source);
  const std::string key = indicator_path_key(id);
  const auto path = ud::user_state_file_path(state->runtime, kCustomIndicatorsFile);

  // The lambda borrows locals by reference; they live in the coroutine frame, which lasts across
  // the co_await.
  auto outcome = co_await ud::run_store_task<IndicatorStoreOutcome>([&]() -> IndicatorStoreOutcome {
    auto store = store_load_for_write(path, now_ns);
    if (!store) return {IndicatorStoreOutcome::Kind::Failed, store.error()};
    std::vector<json>& records = store->indicators;
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const json& r) { return indicator_metainfo_key(r) == key; });
    // The check needs both a stored record and an expected time, so saving a new id never
    // conflicts. A stored time of 250 against an expected 100 is refused, while a record with no
    // time of its own (current 0) is overwritten.
    if (it != records.end() && expected) {
      const int64_t current = ud::json_i64_or(ud::find_member(*it, "updated_at"), 0);
      if (current >= 1 && current != *expected)
        return {IndicatorStoreOutcome::Kind::Conflict, "指标已被其他页面修改(expected=" + std::to_string(*expected) +
                                                           ", current=" + std::to_string(current) + ")"};
    }
    // The record is replaced whole at its position, so a package_name left out of the body is
    // lost, not carried over.
    if (it != records.end())
      *it = record;
    else
      records.push_back(record);
    // Lifts a version below 1 to 1 and leaves higher ones alone: 0 becomes 1, 4 stays 4.
    return write_custom_indicator_store(path, std::max<int64_t>(store->version, 1), now, records, now_ns);
  });
  // Two layers can fail: the task itself, with its text in outcome.error(), or the store work
  // inside it, reported by the outcome's kind.
  if (!outcome) co_return indicator_task_failure_reply("保存指标源码失败: " + outcome.error());
  if (outcome->kind != IndicatorStoreOutcome::Kind::Ok)
    co_return indicator_store_failure_reply(*outcome, "保存指标源码失败: ");
  json reply = store_ok_reply();
  reply["id"] = id;
  reply["source_hash"] = hash;
  reply["updated_at"] = now;
  co_return ud::store_json_reply(200, reply, ud::kUserStateEngineHeader, ud::kInprocJsonStore);
}

Task<http::Response> delete_custom_indicator(AppStateHandle state, std::string id) {
  if (ud::trim_unicode(id).empty()) co_return ud::store_error_response(400, "指标 ID 不能为空");
  const int64_t now = ud::store_now_ms(*state);
  const uint64_t now_ns = ud::store_now_ns(*state);
  const std::string key = indicator_path_key(id);
  const auto path = ud::user_state_file_path(state->runtime, kCustomIndicatorsFile);
  auto outcome = co_await ud::run_store_task<IndicatorStoreOutcome>([&]() -> IndicatorStoreOutcome {
    auto store = store_load_for_write(path, now_ns);
    if (!store) return {IndicatorStoreOutcome::Kind::Failed, store.error()};
    std::vector<json> kept;
    int64_t removed = 0;
    // Loading left at most one record per key, so removed ends as 0 or 1. The key is compared
    // before the record is moved from.
    for (auto& r : store->indicators) {
      if (indicator_metainfo_key(r) == key)
        ++removed;
      else
        kept.push_back(std::move(r));
    }
    // Nothing matched, so the delete's own write is skipped and the stored updated_at stays. The
    // client still gets a success with removed 0, which makes repeating a delete harmless.
    if (removed == 0) return {};
    auto written = write_custom_indicator_store(path, std::max<int64_t>(store->version, 1), now, kept, now_ns);
    // Set after the write because the write returns a new outcome whose count is 0.
    written.removed = removed;
    return written;
  });
  if (!outcome) co_return indicator_task_failure_reply("删除指标失败: " + outcome.error());
  if (outcome->kind != IndicatorStoreOutcome::Kind::Ok) co_return indicator_store_failure_reply(*outcome, "删除指标失败: ");
  json reply = store_ok_reply();
  reply["removed"] = outcome->removed;
  reply["updated_at"] = now;
  co_return ud::store_json_reply(200, reply, ud::kUserStateEngineHeader, ud::kInprocJsonStore);
}

}  // namespace orv::indicators
