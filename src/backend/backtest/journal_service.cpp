/*
 * Answers the journal's HTTP routes by turning requests into store operations and their results
 * into replies. A write handler parses its body first, runs the operation through
 * `run_journal_job`, and reports a failed one as an error reply with the route's own prefix.
 * Handlers that read journal JSON instead pass a failed read on to the Python sidecar, so the
 * client still gets an answer; attachments have no such second source. Two bridge handlers do no
 * journal work and go straight to the sidecar. The operations do their own locking, so no handler
 * holds a lock.
 */
#include "backend/backtest/journal_service.hpp"

#include <array>
#include <optional>
#include <utility>

#include "backend/backtest/journal_attachments.hpp"
#include "backend/backtest/journal_batches.hpp"
#include "backend/backtest/journal_records.hpp"
#include "backend/backtest/journal_stats.hpp"
#include "backend/backtest/journal_store.hpp"
#include "backend/backtest/review_forms.hpp"
#include "backend/core/proxy.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"

namespace orv::backtest {

namespace {

// The sidecar's reply for the request's own path and query, labelled `engine`.
Task<http::Response> journal_from_sidecar(AppState& state, std::string path_and_query, std::string_view engine) {
  // The path is a by-value parameter, so it lives in this coroutine's frame and can be moved on.
  // `engine` is only a view; callers pass named constants, which outlive the wait.
  auto reply = co_await proxy_sidecar_get(state, std::move(path_and_query));
  set_backtest_engine_header(reply, engine);
  co_return reply;
}

// The `batch_id` of the query, trimmed; the framework's rejection when the
// query names it twice.
http::Extracted<std::optional<std::string>> journal_batch_query(const http::Request& req) {
  // Three outcomes must stay apart: no `batch_id` gives an empty optional, `batch_id=` gives an
  // empty string, and " b1 " gives "b1". The handlers decide themselves what the empty string
  // means.
  static constexpr std::array<std::string_view, 1> kKeys = {"batch_id"};
  auto fields = http::read_query_fields(req.query(), kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = (*fields)[0];
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(journal_trim(*v)));
}

// Reads `body` as a JSON object into `out`; "" or the 400 text.
std::string journal_body(const std::string& body, Json& out) { return user_data::parse_json_object_body(body, out); }

// journal_body for a body whose values the journal stores. A body member sits
// at most two levels deeper in its file (a trade's member inside the signal's
// trades, a template's groups inside the templates), so a body that would
// nest past the reader's cap there gets the same 400 as one past it here.
std::string journal_record_body(const std::string& body, Json& out) {
  // Syntax comes first, so a body that is no JSON object gets its own message, and the depth test
  // then runs on the raw text. An empty return string means the body is accepted.
  if (std::string e = journal_body(body, out); !e.empty()) return e;
  if (!json_fits_depth(body, kBodyEnclosingDepth)) return std::string(user_data::kBodyNotJson);
  return {};
}

// For replies whose document comes from the store. Handlers that assemble the reply themselves
// write `s` on their own and call `backtest_json_response` directly.
http::Response journal_ok(unsigned status, Json value) { return backtest_json_response(status, mark_reply_ok(std::move(value))); }

// The operation's text follows the route's prefix, so a broken lock during creation reads
// "创建回测信号失败: 回测写入锁异常".
http::Response journal_failed(std::string_view prefix, const std::string& text) {
  return backtest_failure_response(user_data::kStoreWriteFailed, std::string(prefix) + text);
}

}  // namespace

Task<http::Response> list_signals_handler(AppStateHandle state, http::Request& req) {
  auto batch = journal_batch_query(req);
  if (!batch) co_return std::move(batch.error());
  std::optional<std::string> id = *batch;
  // An empty id is treated like none here and lists every signal. The export route gives the same
  // query another meaning.
  if (id && id->empty()) id.reset();
  // The job captures locals by reference. That holds because the coroutine stays suspended at this
  // `co_await`, with its frame and these locals alive, until the job has finished.
  auto rows = co_await run_journal_job<Json>([&] { return load_index_rows(*state, id); });
  if (!rows) co_return co_await journal_from_sidecar(*state, std::string(req.path_and_query()), kEnginePythonStore);
  Json body = Json::object();
  body["s"] = "ok";
  body["signals"] = std::move(*rows);
  co_return backtest_json_response(200, body);
}

Task<http::Response> get_signal_handler(AppStateHandle state, http::Request& req, std::string id) {
  auto read = co_await run_journal_job<OptionalJson>([&] { return read_signal_file(*state, id); });
  // An unreadable file and a missing one are different answers: the first is handed to the
  // sidecar, the second is a definite 404. The failure test has to come first, since `read` may
  // only be dereferenced once it holds a value.
  if (!read) co_return co_await journal_from_sidecar(*state, std::string(req.path_and_query()), kEnginePythonStore);
  if (read->missing) co_return backtest_error_response(404, "not_found");
  co_return journal_ok(200, std::move(read->value));
}

Task<http::Response> create_signal_handler(AppStateHandle state, std::string body) {
  Json doc;
  // The body is refused before the job starts, so a bad request never reaches the write lock or a
  // file.
  if (auto e = journal_record_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  auto made = co_await run_journal_job<Json>([&] { return create_signal(*state, doc); });
  if (!made) co_return journal_failed("创建回测信号失败: ", made.error());
  co_return journal_ok(201, std::move(*made));
}

Task<http::Response> update_signal_handler(AppStateHandle state, std::string id, std::string body) {
  Json doc;
  if (auto e = journal_record_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  // A missing signal is a successful job with `found` false, which keeps the 404 apart from a
  // write that failed. A failure does not prove that nothing changed: the signal file is written
  // before the index, so an index error can follow a saved edit.
  auto out = co_await run_journal_job<RecordOutcome>([&] { return apply_signal_edits(*state, id, doc); });
  if (!out) co_return journal_failed("更新回测信号失败: ", out.error());
  if (!out->found) co_return backtest_error_response(404, "not_found");
  co_return journal_ok(200, std::move(out->record));
}

Task<http::Response> delete_signal_handler(AppStateHandle state, std::string id) {
  auto out = co_await run_journal_job<bool>([&] { return delete_signal(*state, id); });
  if (!out) co_return journal_failed("删除回测信号失败: ", out.error());
  // `out` is the job's result and `*out` the operation's answer; mixing up the two tests would
  // report a missing signal as a failed delete.
  if (!*out) co_return backtest_error_response(404, "not_found");
  co_return backtest_json_response(200, Json{{"s", "ok"}});
}

Task<http::Response> create_trade_handler(AppStateHandle state, std::string id, std::string body) {
  Json doc;
  if (auto e = journal_record_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  auto out = co_await run_journal_job<RecordOutcome>([&] { return create_trade(*state, id, doc); });
  if (!out) co_return journal_failed("创建回测交易失败: ", out.error());
  // The text names the signal because the trade does not exist yet, so the signal is the one thing
  // that can be missing.
  if (!out->found) co_return backtest_error_response(404, "signal_not_found");
  co_return journal_ok(201, std::move(out->record));
}

Task<http::Response> update_trade_handler(AppStateHandle state, std::string id, std::string trade_id,
                                          std::string body) {
  Json doc;
  if (auto e = journal_record_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  auto out = co_await run_journal_job<RecordOutcome>([&] { return update_trade(*state, id, trade_id, doc); });
  if (!out) co_return journal_failed("更新回测交易失败: ", out.error());
  // One text covers a missing signal, a missing trade list and a missing trade; the client cannot
  // tell which it was.
  if (!out->found) co_return backtest_error_response(404, "not_found");
  co_return journal_ok(200, std::move(out->record));
}

Task<http::Response> flush_signal_handler(AppStateHandle state, std::string id, std::string body) {
  // An empty body counts as no edits. `apply_signal_edits` then copies nothing but still stamps
  // `updated_at`, recomputes the totals and commits both files, which is the flush. A body of one
  // space is not empty, so it goes through the parser like any other.
  Json doc = Json::object();
  if (!body.empty()) {
    if (auto e = journal_record_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  }
  auto out = co_await run_journal_job<RecordOutcome>([&] { return apply_signal_edits(*state, id, doc); });
  if (!out) co_return journal_failed("刷新回测信号失败: ", out.error());
  if (!out->found) co_return backtest_error_response(404, "not_found");
  co_return journal_ok(200, std::move(out->record));
}

Task<http::Response> stats_handler(AppStateHandle state, http::Request& req) {
  auto batch = journal_batch_query(req);
  if (!batch) co_return std::move(batch.error());
  std::optional<std::string> id = *batch;
  // Same rule as the signal list: `batch_id=` asks for the statistics of all signals.
  if (id && id->empty()) id.reset();
  auto stats = co_await run_journal_job<Json>([&] { return backtest_stats(*state, id); });
  if (!stats) co_return co_await journal_from_sidecar(*state, std::string(req.path_and_query()), kEnginePythonStore);
  co_return journal_ok(200, std::move(*stats));
}

Task<http::Response> export_handler(AppStateHandle state, http::Request& req) {
  auto batch = journal_batch_query(req);
  if (!batch) co_return std::move(batch.error());
  // The empty string is passed on as it is, so `batch_id=` and a query without the key export
  // different sets.
  std::optional<std::string> id = *batch;  // an empty id selects the signals of no batch
  auto doc = co_await run_journal_job<Json>([&] { return backtest_export(*state, id); });
  // Labelled with the export bridge's name and not the Python store's, so the header tells this
  // fallback from those of the other reads.
  if (!doc) co_return co_await journal_from_sidecar(*state, std::string(req.path_and_query()), kEngineExportBridge);
  co_return journal_ok(200, std::move(*doc));
}

Task<http::Response> export_file_bridge(AppStateHandle state, http::Request& req) {
  co_return co_await journal_from_sidecar(*state, std::string(req.path_and_query()), kEngineExportFileBridge);
}

Task<http::Response> metric_bridge(AppStateHandle state, http::Request& req) {
  // The whole body first, under the route's limit; a body that cannot be read
  // gets the framework's rejection as it is.
  auto body = co_await http::read_body_bytes(req);
  if (!body) co_return std::move(body.error());
  // Reading the body consumed it, so the buffered bytes are put back into the request; otherwise
  // the fallback below would forward an empty one.
  req.body = http::buffered_body(std::move(*body));
  auto reply = co_await handle_router_fallback(*state, req);
  // Set after the fallback has answered, so the label goes on whatever reply came back, error
  // replies included.
  set_backtest_engine_header(reply, kEngineMetricSidecar);
  co_return reply;
}

Task<http::Response> clear_unassigned_handler(AppStateHandle state) {
  auto out = co_await run_journal_job<uint64_t>([&] { return clear_unassigned(*state); });
  if (!out) co_return journal_failed("清理未分组回测信号失败: ", out.error());
  // Nothing to clear is a success: the reply is 200 with `deleted` at 0, not a 404.
  co_return backtest_json_response(200, Json{{"deleted", *out}, {"s", "ok"}});
}

Task<http::Response> list_batches_handler(AppStateHandle state, http::Request& req) {
  auto list = co_await run_journal_job<Json>([&] { return read_batches(*state); });
  if (!list) co_return co_await journal_from_sidecar(*state, std::string(req.path_and_query()), kEnginePythonStore);
  Json body = Json::object();
  body["batches"] = std::move(*list);
  body["s"] = "ok";
  co_return backtest_json_response(200, body);
}

Task<http::Response> create_batch_handler(AppStateHandle state, std::string body) {
  Json doc;
  // An unreadable or missing body does not fail this route. The document is reset to an empty
  // object, so the batch is created without any of the client's values.
  if (!journal_body(body, doc).empty()) doc = Json::object();
  const Json* assign = journal_member(doc, "assign_current");
  // Only a JSON `true` adopts the current signals; "true" as a string, 1 or a missing member leave
  // it off.
  bool adopt = assign != nullptr && assign->is_boolean() && assign->get<bool>();
  auto made = co_await run_journal_job<Json>([&] { return create_batch(*state, doc, adopt); });
  if (!made) co_return journal_failed("创建回测批次失败: ", made.error());
  co_return journal_ok(201, std::move(*made));
}

Task<http::Response> delete_batch_handler(AppStateHandle state, std::string id) {
  auto out = co_await run_journal_job<bool>([&] { return delete_batch(*state, id); });
  if (!out) co_return journal_failed("删除回测批次失败: ", out.error());
  if (!*out) co_return backtest_error_response(404, "not_found");
  co_return backtest_json_response(200, Json{{"s", "ok"}});
}

Task<http::Response> upload_attachment_handler(AppStateHandle state, std::string body) {
  Json doc;
  if (auto e = journal_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  // The parsed document has its own copy of the content, so the request text is released before
  // the job runs and a large upload is not held twice. `clear` alone would keep the capacity.
  body.clear();
  body.shrink_to_fit();
  // `save_attachment` returns its outcome directly, so it is wrapped to fit the job's result type.
  // Failures can therefore arrive in two ways, from the job itself or as `Kind::Failed`, and both
  // get the same prefix.
  auto out = co_await run_journal_job<AttachmentSaved>([&] { return JournalResult<AttachmentSaved>(save_attachment(*state, doc)); });
  if (!out) co_return journal_failed("保存附件失败: ", out.error());
  // `name` changes its meaning with the kind: it carries the message for a refused or failed
  // upload and the attachment's name for a stored one.
  switch (out->kind) {
    case AttachmentSaved::Kind::Refused: co_return backtest_error_response(400, out->name);
    case AttachmentSaved::Kind::Failed: co_return journal_failed("保存附件失败: ", out->name);
    case AttachmentSaved::Kind::Stored: break;
  }
  auto reply = backtest_json_response(200, Json{{"name", out->name}, {"s", "ok"}, {"url", out->url}});
  co_return set_backtest_engine_header(reply, kEngineFileStore);
}

Task<http::Response> get_attachment_handler(AppStateHandle state, std::string name) {
  auto out = co_await run_journal_job<std::optional<AttachmentRead>>([&] { return read_attachment(*state, name); });
  if (!out) co_return backtest_failure_response(user_data::kStoreReadFailed, "读取附件失败");
  http::Response reply;
  // The outer result says whether the read worked, the inner optional whether the attachment
  // exists. The missing case answers in plain text, unlike the JSON 404s of the other routes.
  if (!*out) {
    reply = http::text_response(404, "not_found");
  } else {
    reply.status = 200;
    reply.headers.set("content-type", (*out)->content_type);
    // The length is taken before the bytes are moved into the body; after the move the size would
    // no longer be reliable.
    reply.headers.set("content-length", std::to_string((*out)->bytes.size()));
    reply.body = std::move((*out)->bytes);
  }
  co_return set_backtest_engine_header(reply, kEngineFileStore);
}

Task<http::Response> get_review_templates_handler(AppStateHandle state, http::Request& req) {
  auto doc = co_await run_journal_job<Json>([&] { return load_review_templates(*state); });
  if (!doc) co_return co_await journal_from_sidecar(*state, std::string(req.path_and_query()), kEnginePythonStore);
  co_return journal_ok(200, std::move(*doc));
}

Task<http::Response> post_review_template_handler(AppStateHandle state, std::string body) {
  Json doc;
  // As with batches, an unreadable body is accepted as an empty one, and the template then gets
  // the default name.
  if (!journal_body(body, doc).empty()) doc = Json::object();
  std::string name = "新模板";
  if (const std::string* given = journal_string_member(doc, "name")) {
    std::string_view trimmed = journal_trim(*given);
    // A name of spaces alone is trimmed to nothing and leaves the default in place, while " A "
    // becomes "A".
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  auto out = co_await run_journal_job<Json>([&] { return create_review_template(*state, name); });
  if (!out) co_return journal_failed("创建复盘模板失败: ", out.error());
  co_return journal_ok(201, std::move(*out));
}

Task<http::Response> put_review_template_handler(AppStateHandle state, std::string body) {
  Json doc;
  if (auto e = journal_record_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  const std::string* given = journal_string_member(doc, "id");
  std::string id = given != nullptr ? std::string(journal_trim(*given)) : std::string();
  // A missing id, one that is no string and one made of spaces all end up empty here and get the
  // same 400, so the update runs only with a usable id.
  if (id.empty()) co_return backtest_error_response(400, "missing_template_id");
  auto out = co_await run_journal_job<Json>([&] { return update_review_template(*state, id, doc); });
  if (!out) co_return journal_failed("更新复盘模板失败: ", out.error());
  co_return journal_ok(200, std::move(*out));
}

Task<http::Response> get_review_schema_handler(AppStateHandle state, http::Request& req) {
  auto groups = co_await run_journal_job<Json>([&] { return load_review_schema(*state); });
  // The route reads no query: the sidecar is asked for the bare path.
  if (!groups) co_return co_await journal_from_sidecar(*state, std::string(req.path()), kEnginePythonStore);
  co_return backtest_json_response(200, Json{{"groups", std::move(*groups)}, {"s", "ok"}});
}

Task<http::Response> put_review_schema_handler(AppStateHandle state, std::string body) {
  Json doc;
  if (auto e = journal_record_body(body, doc); !e.empty()) co_return backtest_error_response(400, e);
  const Json* groups = journal_member(doc, "groups");
  // The type is checked before the job, so a missing `groups` and one that is an object or null
  // are refused with the same text and the stored schema stays as it was.
  if (groups == nullptr || !groups->is_array()) co_return backtest_error_response(400, "groups 必须是数组");
  Json copy = *groups;
  auto out = co_await run_journal_job<Json>([&] { return save_review_schema(*state, copy); });
  if (!out) co_return journal_failed("保存复盘模板失败: ", out.error());
  // The reply carries the groups that `save_review_schema` returned, not the ones the client sent.
  co_return backtest_json_response(200, Json{{"groups", std::move(*out)}, {"s", "ok"}});
}

}  // namespace orv::backtest
