// What every back-test journal route shares: the journal folder (with the
// one-time copy of a legacy folder), reading a JSON file, the atomic size-
// limited writer, the journal write lock, signal file names, the selection of
// index rows, the number readings of record members, and the reply forms with
// the `x-orvanta-backtest-engine` header.
//
// Journal documents are generic JSON values (nlohmann::json keeps object
// members in ascending byte order, as every journal file and reply lists
// them). Every function here does blocking file work and is called from one
// blocking job per request (run_journal_job).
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

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/guarded_mutex.hpp"
#include "platform/http_message.hpp"

namespace orv::backtest {

using Json = nlohmann::json;

// A journal operation's value or its error text.
template <class T>
using JournalResult = std::expected<T, std::string>;

// --- texts, labels, limits ---------------------------------------------------

inline constexpr std::string_view kEngineHeader = "x-orvanta-backtest-engine";
inline constexpr std::string_view kEngineJsonStore = "inproc-json-store";
inline constexpr std::string_view kEngineFileStore = "inproc-file-store";
inline constexpr std::string_view kEnginePythonStore = "python-json-store";
inline constexpr std::string_view kEngineExportBridge = "python-export-bridge";
inline constexpr std::string_view kEngineExportFileBridge = "python-export-file-bridge";
inline constexpr std::string_view kEngineMetricSidecar = "python-metric-sidecar";

inline constexpr std::string_view kTooLarge = "JSON 体积过大，已拒绝保存";
inline constexpr std::string_view kTooDeep = "JSON 嵌套过深，已拒绝保存";
inline constexpr std::string_view kNoParent = "状态文件路径无父目录";
inline constexpr std::string_view kLockBroken = "回测写入锁异常";
inline constexpr std::string_view kIndexMalformed = "index.json 格式异常";
inline constexpr std::string_view kSignalMalformed = "signal JSON 格式异常";

inline constexpr std::string_view kIndexLabel = "backtest_index";
inline constexpr std::string_view kSignalLabel = "backtest_signal";
inline constexpr std::string_view kBatchesLabel = "backtest_batches";
inline constexpr std::string_view kTemplatesLabel = "review_templates";
inline constexpr std::string_view kSchemaLabel = "review_schema";
inline constexpr std::size_t kIndexLimit = 8u * 1024 * 1024;
inline constexpr std::size_t kSignalLimit = 16u * 1024 * 1024;
inline constexpr std::size_t kBatchesLimit = 4u * 1024 * 1024;
inline constexpr std::size_t kTemplatesLimit = 8u * 1024 * 1024;
inline constexpr std::size_t kSchemaLimit = 2u * 1024 * 1024;
// The most levels a request body's member gains in the file that keeps it.
inline constexpr std::size_t kBodyEnclosingDepth = 2;

inline constexpr std::string_view kStatusClosedSignal = "已结束";
inline constexpr std::string_view kStatusClosedTrade = "已平仓";

// --- folder and files ----------------------------------------------------------

// <data>/backtest. When it does not exist in any form and <resources>/runtime/
// backtest is a folder, copies that folder into it first (each entry it cannot
// copy is logged to client_events.log; the copy is not retried). Never creates
// the folder otherwise.
std::filesystem::path backtest_dir(const AppState& state);

// Told of each entry a copy passes over: its source path and the error's text.
using CopyPassedOver = std::function<void(const std::filesystem::path&, const std::string&)>;

// Copies `source` into `target` recursively: creates `target`, copies regular
// files (read as they are, up to the data-file cap) whose destination does not
// exist, recurses into folders, skips links and other kinds. An entry that
// fails goes to `passed_over` and the copy goes on; returns the first error's text.
std::optional<std::string> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& target,
                                              const CopyPassedOver& passed_over = {});

// True when `id` may name a signal file: it holds no '/', '\\' or NUL and is
// neither "." nor "..".
bool is_usable_signal_id(std::string_view id);

// <journal>/bt_<id>.json, or none when `id` names no file (is_usable_signal_id).
std::optional<std::filesystem::path> signal_file_path(const AppState& state, std::string_view id);

// A file read: missing (no metadata), the value, or the error text (the I/O
// text, or the reader's message with " at line L column C").
struct OptionalJson {
  bool missing = true;
  Json value;
};
JournalResult<OptionalJson> read_json_file_optional(const std::filesystem::path& path);

// The signal object of `id`; missing (no file, or an id that names none), or
// the error text ("signal JSON 格式异常" for a value that is not an object
// whose `signal_id` is `id`).
JournalResult<OptionalJson> read_signal_file(const AppState& state, std::string_view id);

// Serialises `value` pretty (two spaces, members in byte order, non-ASCII as
// is) and replaces `path` by it plus one newline through the exclusive
// temporary file <label>.<pid>.<ns>.tmp beside it and durable_replace (the
// first write of a label in a folder in this process removes that label's
// temporaries of crashed writes: process gone, or over an hour old). Refuses
// a text longer than `limit` (kTooLarge), one nesting deeper than the
// journal's reader takes (kTooDeep) and a path without parent (kNoParent);
// other failures are the I/O text. The target keeps its old content on every
// failure before the rename, and no temporary file is left behind.
std::optional<std::string> write_json_atomic(const std::filesystem::path& path, const Json& value,
                                             std::string_view label, std::size_t limit);

// write_json_atomic of text already serialised in the journal format (without
// the final newline).
std::optional<std::string> write_json_text_atomic(const std::filesystem::path& path, std::string text,
                                                  std::string_view label, std::size_t limit);

// The files this process wrote itself: write_json_text_atomic remembers the
// identity (device, inode, size, modification time) of each file it wrote, so
// that a later reader can tell the bytes are still in the journal's own
// format. is_canonical_file answers true only while the file at `path` has
// that identity and `size` bytes.
void remember_canonical_file(const std::filesystem::path& path, std::size_t size);
void forget_canonical_file(const std::filesystem::path& path);
bool is_canonical_file(const std::filesystem::path& path, std::size_t size);

// Test seam: while set, every write_json_atomic asks `fault` first (after the
// size check); a text it returns fails that write with the text. Empty clears.
using JournalWriteFault = std::function<std::optional<std::string>(const std::filesystem::path& target)>;
void set_journal_write_fault(JournalWriteFault fault);

// The journal write lock: one per journal folder for the life of the process
// (so the one journal has one lock). A holder that throws poisons it for good.
struct JournalLockToken {};
GuardedMutex<JournalLockToken>& backtest_write_lock(const AppState& state);

// Selected rows of index.json (see the selection rules of the journal):
// without `batch_id` rows whose `status` is "已结束", with it rows of that
// batch (a non-string or missing `batch_id` counts as ""); a row lacking
// `signal_ts` or `timeframe` takes them from its signal file. Missing file or
// a non-array gives []; a read error of either file is the error.
JournalResult<Json> load_index_rows(const AppState& state, const std::optional<std::string>& batch_id);

// True when an index row belongs to the selection of load_index_rows.
bool index_row_selected(const Json& row, const std::optional<std::string>& batch_id);

// Removes, on the first call for `dir` in this process, the signal files
// bt_sig_<id>.json that no row of index.json names and that are over an hour
// old: a write cut off between a signal file and its index row leaves them.
// Does nothing when index.json is missing or not a list of records. Returns
// the number removed.
std::size_t remove_orphan_signal_files(const std::filesystem::path& dir);

// True when `value` is an array that is empty or holds at least one record
// (object): the only form of index.json and batches.json that a write may
// build on. Other elements beside records are kept as they are.
bool is_record_list(const Json& value);

// The array of index.json: missing gives [], anything but is_record_list
// kIndexMalformed (so that no write appends to what holds no index).
JournalResult<Json> read_index_array(const std::filesystem::path& dir);

// --- numbers -----------------------------------------------------------------

// A decimal floating-point literal read in full: optional sign, digits with an
// optional fraction and exponent, or inf / infinity / nan in any case. No
// blanks. None for anything else.
std::optional<double> parse_decimal_text(std::string_view text);
// A JSON number as a double, or a string by parse_decimal_text; else none.
std::optional<double> json_number_reading(const Json* value);
// round(x * 10000) / 10000 with halves away from zero; null when not finite.
Json round4_json(double x);

// --- small helpers -------------------------------------------------------------

// Trims Unicode White_Space from both ends.
std::string_view journal_trim(std::string_view text);
// The member `name` of an object, or nullptr.
const Json* journal_member(const Json& object, std::string_view name);
// The member `name` when it is a string, else nullptr.
const std::string* journal_string_member(const Json& object, std::string_view name);
// The batch of a row: its string `batch_id`, else "".
std::string_view row_batch_id(const Json& row);

// Nanoseconds and whole seconds since 1970 of the journal clock (the state's
// store clock; 0 before 1970).
uint64_t journal_now_ns(const AppState& state);
uint64_t journal_now_secs(const AppState& state);
// The low 40 bits of `ns` as exactly ten lower-case hexadecimal digits.
std::string low40_hex(uint64_t ns);

// --- replies -------------------------------------------------------------------

// Sets `s` to "ok" on an object; other values are returned unchanged.
Json mark_reply_ok(Json value);
// Sets x-orvanta-backtest-engine to `value` (replacing any earlier one).
http::Response& set_backtest_engine_header(http::Response& reply, std::string_view value);
// `status` with the compact JSON body and inproc-json-store.
http::Response backtest_json_response(unsigned status, const Json& body);
// {"error":message,"s":"error"} with `status` and inproc-json-store.
http::Response backtest_error_response(unsigned status, std::string_view message);
// A storage failure: {"code":code,"error":message,"s":"error"} with 500 and
// inproc-json-store.
http::Response backtest_failure_response(std::string_view code, std::string_view message);

// Runs `fn` as one blocking job; an exception (which also poisons a write lock
// it held) becomes the error text "journal job failed: <what>".
template <class T, class Fn>
Task<JournalResult<T>> run_journal_job(Fn fn) {
  JournalResult<T> out = std::unexpected(std::string("journal job did not run"));
  co_await run_blocking([&out, &fn] {
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::unexpected(std::string("journal job failed: ") + e.what());
    } catch (...) {
      out = std::unexpected(std::string("journal job failed"));
    }
  });
  co_return out;
}

}  // namespace orv::backtest
