/*
 * Turns an answered bar-history request into a flat JSON event and queues it for the runtime log.
 * The answer is first reduced to a HistoryAnswerSummary, either from a parsed value or straight
 * from its text, and both routes have to give the same summary. history_request_event joins that
 * summary with the parsed query, the context parameters and the outcome. log_history_request adds
 * the elapsed time and passes the event to submit_history_request_event, which redacts before it
 * queues.
 */
#include "backend/history/history_events.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>

#include "backend/core/background_logging.hpp"
#include "backend/core/log_redaction.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_payload.hpp"
#include "platform/http_extract.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

// Each name is both the query parameter read and the event member written, so adding one here adds
// a member to every event, null when the request lacks it.
constexpr std::string_view kContextParams[] = {
    "request_id",   "request_class", "layout_id",        "layout_epoch",   "charts_count",
    "active_chart_index", "chart_scope", "scope_generation", "parent_context", "chart_generation",
};

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Accepts one optional "+" and then decimal digits only: "+15" gives 15, while "-5", an empty text
// and a lone "+" give null.
json qos_wait_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return nullptr;
  for (char c : digits)
    if (c < '0' || c > '9') return nullptr;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A digit run above 18446744073709551615 passes the character check but sets ec here, so it is
  // logged as null rather than as a wrapped number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
  return value;
}

}  // namespace

std::string query_without_token_carriers(std::string_view raw) {
  std::string out;
  bool first = true;
  size_t start = 0;
  // The "<=" lets a start equal to the size yield one last empty piece, so "a=1&" keeps its
  // trailing "&".
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view piece = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The key is decoded before the comparison, so "ov%5Flocal%5Fauth=x" is dropped as well. A
    // piece without "=" is taken whole as its key.
    std::string key = http::form_decode(piece.substr(0, piece.find('=')));
    if (key != "ov_local_history_token" && key != "ov_local_auth") {
      // A flag is used instead of out.empty() because a kept piece may itself be empty: "&a=1" has
      // to come out as "&a=1", not "a=1".
      if (!first) out += '&';
      out += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

double history_elapsed_ms(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
  if (now < started) return 0.0;
  double ms = std::chrono::duration<double, std::milli>(now - started).count();
  // Scaling by 100 before rounding keeps two decimals: 1234.567 becomes 123456.7, then 123457,
  // then 1234.57.
  return std::round(ms * 100.0) / 100.0;
}

// A member that is missing or has the wrong type leaves its field at the default, so a malformed
// answer still yields a summary.
HistoryAnswerSummary summarize_history_answer(const json& answer) {
  HistoryAnswerSummary out;
  if (!answer.is_object()) return out;
  auto member = [&](const char* name) -> const json* {
    auto it = answer.find(name);
    return it == answer.end() ? nullptr : &*it;
  };
  if (const json* t = member("t"); t && t->is_array()) {
    out.rows = t->size();
    // front() and back() are undefined on an empty array, so an empty "t" gives rows 0 and no
    // first or last.
    if (!t->empty()) {
      // Only the two end elements are read. For [1,2,3.5] rows is 3 and first is 1, but last stays
      // empty because 3.5 is not an integer.
      out.first = json_i64(t->front());
      out.last = json_i64(t->back());
    }
  }
  if (const json* s = member("s"); s && s->is_string()) out.s = s->get<std::string>();
  if (const json* no_data = member("noData"); no_data && no_data->is_boolean()) out.no_data = no_data->get<bool>();
  if (const json* next_time = member("nextTime")) out.next_time = json_i64(*next_time);
  return out;
}

namespace {

// json_i64 of a decoded element: a 64-bit signed integer, or an unsigned one in
// its range (simdjson types integers as the generic parser does).
std::optional<int64_t> element_i64(simdjson::dom::element e) {
  // 9223372036854775807 passes, while 9223372036854775808 is held as unsigned and 1.0 as a double,
  // so both give no value. The type check is what makes value_unsafe valid here.
  if (e.is_int64()) return e.get_int64().value_unsafe();
  return std::nullopt;
}

}  // namespace

HistoryAnswerSummary summarize_history_answer_text(std::string_view text) {
  // simdjson's DOM parse checks the whole text; what it refuses (a byte-order
  // mark, numbers out of its range) goes to the generic parser to judge.
  simdjson::dom::parser parser;
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // the padding it needs.
  const simdjson::padded_string padded(text);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
    // With exceptions off, a failed parse comes back as a discarded value. It gives the empty
    // summary, the same as a null answer.
    json answer = json::parse(text, nullptr, false);
    return answer.is_discarded() ? HistoryAnswerSummary{} : summarize_history_answer(answer);
  }
  HistoryAnswerSummary out;
  if (!doc.is_object()) return out;
  // A repeated member counts with its last value, as in the parsed value.
  std::optional<simdjson::dom::element> t, s, no_data, next_time;
  // Every field is visited instead of looked up by key, so later duplicates overwrite earlier
  // ones: {"t":[1],"t":[2,3]} gives rows 2, first 2, last 3.
  for (simdjson::dom::key_value_pair field : simdjson::dom::object(doc.get_object().value_unsafe())) {
    if (field.key == "t") t = field.value;
    else if (field.key == "s") s = field.value;
    else if (field.key == "noData") no_data = field.value;
    else if (field.key == "nextTime") next_time = field.value;
  }
  if (t && t->is_array()) {
    const simdjson::dom::array rows = t->get_array().value_unsafe();
    out.rows = rows.size();
    // This guard also keeps rows - 1 from wrapping around when the array is empty.
    if (out.rows > 0) {
      out.first = element_i64(rows.at(0).value_unsafe());
      out.last = element_i64(rows.at(out.rows - 1).value_unsafe());
    }
  }
  // The string view points into memory owned by the local parser, so the text must be copied
  // before the function returns.
  if (s && s->is_string()) out.s = std::string(s->get_string().value_unsafe());
  if (no_data && no_data->is_bool()) out.no_data = no_data->get_bool().value_unsafe();
  if (next_time) out.next_time = element_i64(*next_time);
  return out;
}

json history_request_event(const HistoryQuery& query, const json& answer, std::string_view engine,
                           std::string_view status, double elapsed_ms, const std::optional<std::string>& reason,
                           const std::optional<json>& diagnostics) {
  return history_request_event(query, summarize_history_answer(answer), engine, status, elapsed_ms, reason,
                               diagnostics);
}

json history_request_event(const HistoryQuery& query, const HistoryAnswerSummary& answer, std::string_view engine,
                           std::string_view status, double elapsed_ms, const std::optional<std::string>& reason,
                           const std::optional<json>& diagnostics) {
  // Every later read of the query text uses this cleaned copy. Reading query.raw_query directly
  // below would bring the token carriers back into the event.
  std::string raw = query_without_token_carriers(query.raw_query);
  json event = json::object();
  event["event"] = "history.formal";
  event["symbol"] = query.symbol;
  event["resolution"] = query.resolution;
  event["price_mode"] = query.price_mode;
  event["from"] = query.from;
  event["to"] = query.to;
  event["countback"] = query.countback;
  // A parameter that is present but empty is logged as "" and an absent one as null, so the two
  // can be told apart.
  for (std::string_view name : kContextParams) event[std::string(name)] = optional_text(query_param(raw, name));
  event["qos_wait_ms"] = qos_wait_value(query_param(raw, "qos_wait_ms"));
  event["raw_query"] = raw;
  event["engine"] = std::string(engine);
  event["status"] = std::string(status);
  event["reason"] = optional_text(reason);
  auto optional_int = [](const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); };
  event["rows"] = answer.rows;
  event["first"] = optional_int(answer.first);
  event["last"] = optional_int(answer.last);
  event["s"] = answer.s ? json(*answer.s) : json(nullptr);
  event["noData"] = answer.no_data ? json(*answer.no_data) : json(nullptr);
  event["nextTime"] = optional_int(answer.next_time);
  event["elapsed_ms"] = elapsed_ms;
  // The member is left out when no diagnostics were given, but a JSON null passed in is kept as
  // null.
  if (diagnostics) event["source_diagnostics"] = *diagnostics;
  return event;
}

void log_history_request(const AppState& state, const HistoryQuery& query, const json& answer,
                         std::string_view engine, std::string_view status,
                         std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now,
                         const std::optional<std::string>& reason, const std::optional<json>& diagnostics) {
  log_history_request(state, query, summarize_history_answer(answer), engine, status, started, now, reason,
                      diagnostics);
}

void log_history_request(const AppState& state, const HistoryQuery& query, const HistoryAnswerSummary& answer,
                         std::string_view engine, std::string_view status,
                         std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now,
                         const std::optional<std::string>& reason, const std::optional<json>& diagnostics) {
  submit_history_request_event(state, history_request_event(query, answer, engine, status,
                                                            history_elapsed_ms(started, now), reason, diagnostics));
}

void submit_history_request_event(const AppState& state, json event) {
  // The event was taken by value, so redaction changes only this copy. It has to run before the
  // submit below, which hands the event to the writer.
  redact_log_record(event, state.runtime.local_history_token, {"raw_query"});
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, kHistoryRequestLogFile, event);
}

}  // namespace orv::history
