/*
 * Fetches JSON over loopback and turns the outcome into plain data for the timeline routes. One
 * fetch folds a failure into an error payload, so its caller can compare or report it like a real
 * answer; the other yields either bar rows or a single failure text. The two windows supply the
 * from and to of the bar queries, and a caller has to check them for none before it builds a
 * query.
 */
#include "backend/indicators/intraday_fetch.hpp"

#include "backend/core/state.hpp"
#include "backend/indicators/indicator_http.hpp"
#include "backend/indicators/indicator_options.hpp"
#include "backend/indicators/intraday_day.hpp"
#include "backend/market/quote_symbols.hpp"
#include "platform/ascii_text.hpp"
#include "platform/json_document.hpp"
#include "platform/json_text.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;

json intraday_error_payload(std::string message) { return json{{"s", "error"}, {"errmsg", std::move(message)}}; }

// The code stands alone when there is no message, which avoids a dangling colon: "timeout" rather
// than "timeout: ".
std::string intraday_client_text(const Error& e) { return e.message.empty() ? e.code : e.code + ": " + e.message; }

}  // namespace

Task<SidecarJsonReply> fetch_sidecar_json(AppState& state, uint16_t port, std::string target) {
  const auto& options = indicator_route_options(state);
  SidecarJsonReply out;
  // Filled by the request as soon as a head is there; a status other than 0 is the sign below that
  // the head arrived even though the call failed.
  net::LoopbackResponse head;
  auto reply = co_await loopback_json_get(state, port, std::move(target), {}, options.loopback_head,
                                          options.loopback_body, &head);
  // A reply whose body could not be read after its head counts as one with an empty body.
  if (!reply && head.status != 0) reply = std::move(head);
  // Only a request that got no head is still a failure here, so status keeps its 0 and headers
  // stay empty.
  if (!reply) {
    if (reply.error().code == "head_timeout" || reply.error().code == "timeout") {
      out.payload = intraday_error_payload("request timeout");
      out.error = "timeout";
    } else {
      out.payload = intraday_error_payload("request failed");
      out.error = intraday_client_text(reply.error());
    }
    co_return out;
  }
  out.status = static_cast<uint16_t>(reply->status);
  // Names are lowered because readers look them up in lower case in a case-sensitive map. When a
  // name repeats, the last visible-ASCII value wins.
  for (const auto& h : reply->headers)
    if (is_visible_ascii_text(h.value)) out.headers[ascii_lower(h.name)] = h.value;
  // Text that does not parse is kept as errmsg, while error stays null because a reply did arrive.
  json payload = orv::parse_json_or_discarded(reply->body);
  out.payload = payload.is_discarded() ? intraday_error_payload(reply->body) : std::move(payload);
  out.error = nullptr;
  co_return out;
}

Task<std::expected<std::vector<history::NativeBarRow>, std::string>> fetch_source_capabilities(
    AppState& state, const SourceCapabilitiesQuery& query) {
  std::string target = "/history/shadow/source-capabilities?symbol=" + market::form_encode_component(query.symbol) +
                       "&detail=1&resolution=" + market::form_encode_component(query.resolution) +
                       "&include_latest_day=0&include_native_history=1&from=" + std::to_string(query.from) +
                       "&to=" + std::to_string(query.to) + "&countback=" + std::to_string(query.countback);
  const auto& options = indicator_route_options(state);
  net::LoopbackResponse head;
  auto reply = co_await loopback_json_get(state, state.runtime.python_fallback_port, std::move(target), {},
                                          options.loopback_head, options.loopback_body, &head);
  // The order of these checks matters. A body timeout comes after the head, so the head test would
  // report it as invalid JSON if it ran first; the two other timeout codes count as a request
  // timeout only when no head arrived.
  if (!reply) {
    const Error& e = reply.error();
    if (e.code == "body_timeout") co_return std::unexpected(std::string("source capabilities json timeout"));
    // After the head, a body that cannot be read is one that does not decode.
    if (head.status != 0) co_return std::unexpected("source capabilities invalid json: " + intraday_client_text(e));
    if (e.code == "head_timeout" || e.code == "timeout")
      co_return std::unexpected(std::string("source capabilities request timeout"));
    co_return std::unexpected("source capabilities request failed: " + intraday_client_text(e));
  }
  json answer;
  // One whole text: no byte-order mark, nothing after a NUL, the depth cap.
  if (JsonParse read = parse_json_text(reply->body, answer); !read.ok)
    co_return std::unexpected("source capabilities invalid json: " + read.error);
  // The "s" field decides the outcome. An "ok" answer without bars is a success with an empty
  // list, and an errmsg that is not a string falls through to the general text.
  if (answer.is_object()) {
    auto s = answer.find("s");
    if (s != answer.end() && *s == "ok") co_return read_native_history_bars(answer);
    auto errmsg = answer.find("errmsg");
    if (errmsg != answer.end() && errmsg->is_string()) co_return std::unexpected(errmsg->get<std::string>());
  }
  co_return std::unexpected(std::string("source capabilities error"));
}

std::vector<history::NativeBarRow> read_native_history_bars(const json& answer) {
  std::vector<history::NativeBarRow> rows;
  if (!answer.is_object()) return rows;
  auto detail = answer.find("detail");
  if (detail == answer.end() || !detail->is_object()) return rows;
  auto list = detail->find("native_history_bars");
  if (list == detail->end() || !list->is_array()) return rows;
  rows.reserve(list->size());
  // Elements that next_native_bar does not accept are skipped, so the result may be shorter than
  // the list; the order of the rest is kept.
  for (const auto& element : *list)
    if (auto row = history::next_native_bar(element)) rows.push_back(*row);
  return rows;
}

// Starts before 09:30 so that a 09:25 auction bar, which can supply the day's open, is included.
// Day 19850 gives 1715043600 to 1715067000.
std::optional<std::pair<int64_t, int64_t>> native_minute_window(int64_t date) {
  auto from = china_wall_clock_ts(date, 9, 0);
  auto to = china_wall_clock_ts(date, 15, 30);
  if (!from || !to) return std::nullopt;
  return std::pair{*from, *to};
}

std::optional<std::pair<int64_t, int64_t>> native_daily_window(int64_t date) {
  // 08:00 at +08:00 is 00:00 UTC, so these calls range-check exactly the two instants returned
  // below. Day 19850 gives 1637280000 to 1715126400.
  if (!china_wall_clock_ts(date - 900, 8, 0) || !china_wall_clock_ts(date + 1, 8, 0)) return std::nullopt;
  return std::pair{(date - 900) * 86400, (date + 1) * 86400};
}

}  // namespace orv::indicators
