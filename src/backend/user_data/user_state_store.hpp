// What the user data stores share: where a store file lives (with the one-time
// copy from the legacy folder), reading a request body as a JSON object, the
// error reply and engine headers, the compact bucket write with its size
// refusal, the lenient and strict reads, the tolerant integer reader, the text
// helpers of the record normalisers, and the store clock.
//
// Store documents are generic JSON values (nlohmann::json keeps object members
// in ascending byte order, as every store file and reply lists them). File work
// runs on the blocking pool through run_store_task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/core/runtime_env.hpp"
#include "backend/core/state.hpp"
#include "backend/core/state_file_writer.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv {

// The stores' one source of "now"; an empty function reads the wall clock.
struct StoreClock {
  std::function<uint64_t()> unix_ns;
};

}  // namespace orv

namespace orv::user_data {

using Json = nlohmann::json;

// Nanoseconds and milliseconds since the Unix epoch of the state's store clock
// (0 before 1970).
uint64_t store_now_ns(const AppState& state);
int64_t store_now_ms(const AppState& state);
inline int64_t ns_to_ms(uint64_t ns) { return static_cast<int64_t>(ns / 1'000'000); }

// --- texts -----------------------------------------------------------------

// Trims Unicode White_Space from both ends.
std::string_view trim_unicode(std::string_view text);
// The first `n` Unicode scalar values of UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t n);
// Record id cleaner: trimmed; ASCII letters lower-cased, digits, '-' and '_'
// kept, everything else dropped; at most `max` characters. May be empty.
std::string sanitize_store_id(std::string_view text, std::size_t max = 96);
// The member `name` of `object` when it is a string, else nullptr.
const std::string* string_member(const Json& object, std::string_view name);
// The member `name` of `object`, or nullptr.
const Json* find_member(const Json& object, std::string_view name);

// --- bodies and replies ------------------------------------------------------

inline constexpr std::string_view kBodyNotJson = "请求体必须是合法 JSON";
inline constexpr std::string_view kBodyNotObject = "请求体必须是 JSON object";

// The body as a JSON object into `out`; returns "" or one of the two refusals.
std::string parse_json_object_body(std::string_view body, Json& out);
// The 400 text for a body that is not an object whose last `member` is an
// object: one of the two refusals above, or `refusal`; "" when it is one.
// One pass over the bytes, no value built: for bodies of hundreds of MiB.
std::string_view object_member_refusal(std::string_view body, std::string_view member, std::string_view refusal);

// A JSON reply with `status` and the engine header `header`: `value`.
http::Response store_json_reply(unsigned status, const Json& body, std::string_view header, std::string_view value);
// {"error":message,"s":"error"} with `status` and the engine header.
http::Response store_error_reply(unsigned status, std::string_view message, std::string_view header,
                                 std::string_view value);
// A storage failure: {"code":code,"error":message,"s":"error"} with 500 and
// the engine header.
http::Response store_failure_reply(std::string_view code, std::string_view message, std::string_view header,
                                   std::string_view value);

// What a read that answers the page an empty store adds to its reply, under
// kStorageErrorMember, when the store's file is there but cannot be read, so
// that the user is told and never silently shown a fresh store:
// {"code":code,"kept_as":<file name>,"message":...}. Without `kept_as` the
// file was left as it is (the next save keeps it aside before replacing it);
// with it, the read itself moved the file to that name.
inline constexpr std::string_view kStorageErrorMember = "storage_error";
inline constexpr std::string_view kDamagedStoreLeft = "本机保存的资料无法读取，原文件未改动，下次保存前会另存一份副本";
inline constexpr std::string_view kDamagedStoreMoved = "本机保存的资料无法读取，原文件已另存一份副本，此处为新的空白资料";
Json damaged_store_notice(std::string_view code, const std::filesystem::path* kept_as = nullptr);

// The codes of a store write's storage failures.
inline constexpr std::string_view kStoreWriteFailed = "store_write_failed";
inline constexpr std::string_view kStoreSetAsideFailed = "store_set_aside_failed";
inline constexpr std::string_view kStoreTaskFailed = "store_task_failed";
// The codes of a store read's and a store delete's storage failures.
inline constexpr std::string_view kStoreReadFailed = "store_read_failed";
inline constexpr std::string_view kStoreDeleteFailed = "store_delete_failed";

inline constexpr std::string_view kUserStateEngineHeader = "x-orvanta-user-state-engine";
inline constexpr std::string_view kInprocJsonStore = "inproc-json-store";

// The store error reply with the user-state engine header.
http::Response store_error_response(unsigned status, std::string_view message);
// Sets x-orvanta-user-state-engine: inproc-json-store (replacing any value).
http::Response& set_user_state_engine_header(http::Response& res);

// True when the request carries X-Orvanta-Sync-Read with exactly "1".
bool is_sync_read(const http::Request& req);

// --- files -------------------------------------------------------------------

// <data>/user_state/<name>; when that is absent and <resources>/runtime/
// user_state/<name> is a regular file, copies it there first (errors ignored).
std::filesystem::path user_state_file_path(const RuntimeEnv& env, std::string_view name);

// Reads the whole file as a data-folder file (read_data_file: no link, a
// regular file of this user closed to others' writes, at most `max_bytes`);
// nullopt with `errno_out` set on failure (file_read_errno).
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* errno_out = nullptr,
                                           std::uint64_t max_bytes = kStateFileReadCap);
// The errno that stands for a failed read_data_file: ENOENT missing, ELOOP a
// link, EINVAL not a regular file, EPERM untrusted, EFBIG over the cap.
int file_read_errno(const Error& error);

// The file parsed as any JSON value, or none.
std::optional<Json> read_json_file_lenient(const std::filesystem::path& path);

// One read of a store file for a write that builds on it.
struct StoreFileRead {
  enum class State { Missing, Object, Damaged };
  State state = State::Missing;
  Json doc;  // the object (State::Object), else null
  std::size_t bytes = 0;  // length of the file read
};
// With `list_key`, an object without an array under that member is Damaged
// too (the wrong shape is set aside like bad JSON, never silently replaced).
StoreFileRead read_store_file(const std::filesystem::path& path, std::string_view list_key = {});

// A damaged store file (there, but unreadable, not JSON or not an object) is
// kept aside by keep_damaged_file_aside before a write replaces it.

// Replaces `path` by `bytes` through the temporary file `temp_name` in its
// folder (created with its ancestors). `no_parent` is the text for a path
// without a parent folder; other failures are the I/O text.
std::optional<std::string> write_store_bytes(const std::filesystem::path& path, std::string_view bytes,
                                             const std::string& temp_name, std::string_view no_parent);

// Compact text of `doc` into `out`; "" or the writer's message.
std::string serialize_store(const Json& doc, std::string& out);

// Serialises `doc`, refuses it as TooLarge (the bucket's text) above `limit`
// bytes and as TooDeep (kBodyNotJson) when it nests deeper than the bucket's
// reader takes, keeps an unreadable previous file aside (keep_unreadable_bucket_file),
// then writes it with write_state_file_atomically (label = bucket).
std::optional<StateFileWriteError> write_user_state_bucket(const std::filesystem::path& path, const Json& doc,
                                                           std::string_view bucket, std::size_t limit,
                                                           uint64_t now_ns, std::size_t size_hint = 0);
// The same for a document already serialised into `text`.
std::optional<StateFileWriteError> write_user_state_bucket_text(const std::filesystem::path& path,
                                                                const std::string& text, std::string_view bucket,
                                                                std::size_t limit, uint64_t now_ns);

// Before a bucket write replaces `path`: when the file there is not one this
// process wrote last and cannot be read, is not JSON or lacks the bucket's
// member (chart_layout "state", orv_save_load "store", signal_batches_sync
// "snapshot", custom_indicators "indicators"), keeps it aside (keep_damaged_file_aside). Returns its failure text.
std::optional<std::string> keep_unreadable_bucket_file(const std::filesystem::path& path, std::string_view bucket,
                                                       int64_t now_ms);
// Records the file now at `path` as one this process wrote whole.
void remember_own_bucket_file(const std::filesystem::path& path);

// Signed 64-bit reading of an integer or an integer string; else `fallback`.
int64_t json_i64_or(const Json* value, int64_t fallback);

// Strict read of a store file: missing, the whole object, or a failure text.
struct StrictStoreRead {
  bool missing = false;
  Json doc;
  std::string error;  // non-empty on failure
};
StrictStoreRead read_store_object(const std::filesystem::path& path, std::string_view key,
                                  const std::function<bool(const Json&)>& item_ok);

// 200 with the document, or (after the standard-error line) 500
// local_sync_read_failed with `bucket`. No engine header.
http::Response sync_read_failed_response(std::string_view bucket, const std::expected<Json, std::string>& outcome);

// The outcome of a store write task: a reply object (404 when its `s` is
// "error", else 200), a size refusal, a depth refusal (a document its reader
// would refuse for nesting), or a storage failure (its code and text).
struct StoreWriteOutcome {
  enum class Kind { Reply, TooLarge, TooDeep, Failed };
  Kind kind = Kind::Reply;
  Json reply;
  std::string text;
  std::string_view code;  // a storage failure's, else empty
  static StoreWriteOutcome of(Json reply) { return {Kind::Reply, std::move(reply), {}, {}}; }
  static StoreWriteOutcome too_large() { return {Kind::TooLarge, Json(), {}, {}}; }
  static StoreWriteOutcome too_deep() { return {Kind::TooDeep, Json(), {}, {}}; }
  static StoreWriteOutcome failed(std::string_view code, std::string text) {
    return {Kind::Failed, Json(), std::move(text), code};
  }
};

// The reply of a write route: 200/404 with the object, 413 `too_large`, 400
// kBodyNotJson for a depth refusal (what the store answers a body nested past
// the reader's cap), 500 `failed_prefix` + text with the failure's code
// (kStoreTaskFailed for a task that failed); every reply with the engine header.
http::Response store_write_reply(const std::expected<StoreWriteOutcome, std::string>& outcome,
                                 std::string_view too_large, std::string_view failed_prefix,
                                 std::string_view header);

// {"error":message,"s":"error"}: the not-found and bad-id outcomes of a write task.
Json store_error_object(std::string_view message);

// Serialises `doc`; refuses it above `limit`, and as TooDeep when it nests
// deeper than the stores' reader takes (kJsonDocumentMaxDepth); keeps a
// damaged previous file aside when `damaged` (a failure there is
// kStoreSetAsideFailed, every other one kStoreWriteFailed); then writes it through the
// temporary name <stem>.<pid>.<ns>[.<counter>].tmp (no counter when `counter` is null),
// after removing that name's leftovers of crashed writes (the first write of
// the stem in its folder in this process; remove_stale_temporaries).
StoreWriteOutcome write_store_document(const std::filesystem::path& path, const Json& doc, std::size_t limit,
                                       bool damaged, std::string_view stem, std::string_view no_parent,
                                       uint64_t now_ns, std::atomic<uint64_t>* counter,
                                       std::size_t size_hint = 0);

// Runs `fn` on the blocking pool; an exception becomes the failure text.
template <class T, class Fn>
Task<std::expected<T, std::string>> run_store_task(Fn fn) {
  std::expected<T, std::string> out = std::unexpected(std::string("store task did not run"));
  co_await run_blocking([&out, &fn] {
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::unexpected(std::string("store task failed: ") + e.what());
    } catch (...) {
      out = std::unexpected(std::string("store task failed"));
    }
  });
  co_return out;
}

}  // namespace orv::user_data
