/*
 * Answers two cache calls of the page with fixed replies saying that nothing was written or
 * cleared. Both builders parse the body leniently and pick out top-level members, so a malformed
 * body still gets a normal reply. An unload also yields a log line, which is built together with
 * the reply but appended by a separate call, so a failed append leaves the reply intact.
 */
#include "backend/market/symbol_cache_events.hpp"

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/log_redaction.hpp"
#include "platform/json_document.hpp"

namespace orv::market {
namespace {

// Text that does not parse becomes an empty object and so reads like a body without members. Valid
// JSON of another type, such as [1], is returned as it is and is turned away by the member lookup.
nlohmann::json symbol_cache_body(std::string_view body) {
  nlohmann::json value = orv::parse_json_or_discarded(body);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

// The member `key` of an object body, or none.
const nlohmann::json* symbol_cache_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  // The pointer leads into `body`, so callers keep the parsed document in a local while they use
  // it.
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

std::string watchlist_cache_reply_text(std::string_view body) {
  const nlohmann::json parsed = symbol_cache_body(body);
  nlohmann::json symbols = nlohmann::json::array();
  // Entries that are not strings are skipped: ["A",1,"B"] gives ["A","B"].
  if (const auto* list = symbol_cache_member(parsed, "symbols"); list && list->is_array())
    for (const auto& e : *list)
      if (e.is_string()) symbols.push_back(e);
  nlohmann::json reply = {{"s", "ok"},
                          {"status", "skipped"},
                          {"scheduled", false},
                          {"symbols", std::move(symbols)},
                          {"engine", "inproc-history-cache-removed"},
                          {"reason", "user_history_disk_cache_removed"},
                          {"disk_cache_write", false},
                          {"temporary_pytdx_disk_cache", false}};
  return reply.dump();
}

SymbolUnloadNotice symbol_unload_notice(std::string_view body, std::string ts, std::string_view run_token) {
  const nlohmann::json parsed = symbol_cache_body(body);
  const nlohmann::json* previous = symbol_cache_member(parsed, "previous_symbol");
  // Falls back only when the member is absent. An explicit null counts as present, so
  // {"previous_symbol":null,"symbol":"A"} stays null.
  if (!previous) previous = symbol_cache_member(parsed, "symbol");
  const nlohmann::json* current = symbol_cache_member(parsed, "current_symbol");
  nlohmann::json event = {{"ts", std::move(ts)},
                          {"event", "symbol_unload"},
                          {"engine", "inproc-runtime-cache-noop"},
                          {"previous_symbol", previous ? *previous : nlohmann::json(nullptr)},
                          {"current_symbol", current ? *current : nlohmann::json(nullptr)},
                          {"cleared", false},
                          {"reason", "python_runtime_cache_not_started"}};
  // A missing symbol is "" here but null in the event.
  nlohmann::json reply = {{"s", "ok"},
                          {"symbol", previous ? *previous : nlohmann::json("")},
                          {"cleared", nlohmann::json::object()},
                          {"skipped", true},
                          {"reason", "python_runtime_cache_not_started"}};
  // Has to run before the dump below, which fixes the text of the log line. The reply is a
  // separate value and is not redacted.
  redact_log_record(event, run_token);
  // Indent -1 keeps the record on one line, ended by the newline. The replace handler substitutes
  // invalid UTF-8, where the default would throw.
  return {event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", reply.dump()};
}

Result<void> append_symbol_unload_event(const std::filesystem::path& log_dir, const SymbolUnloadNotice& notice) {
  return append_runtime_log_record(log_dir, kSymbolCacheLogFile, notice.event_line);
}

}  // namespace orv::market
