/*
 * Shared helpers for history routes: clock readings that a caller can replace, waits that end when
 * the client leaves, the choice of engine, symbol tests and replies with the history headers. The
 * clock functions use the hooks in HistoryRouteClock when they are set and the real clocks
 * otherwise. Symbol tests that need the market catalog fetch its current handle on each call.
 */
#include "backend/history/history_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_query.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "platform/environment.hpp"
#include "platform/text_encoding.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

// Matching is exact and case-sensitive. A word such as "ON" is neither on nor off and falls
// through to the next rule.
bool is_on_word(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "on" || *v == "true"); }
bool is_off_word(const std::optional<std::string>& v) { return v && (*v == "0" || *v == "off" || *v == "false"); }

}  // namespace

std::optional<market::MarketCatalogSlot::Handle> history_market_catalog(const AppState& state) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  // Both a missing result and a null handle become nullopt, so callers can dereference the handle
  // after one check.
  if (!handle || !*handle) return std::nullopt;
  return *handle;
}

std::chrono::steady_clock::time_point history_monotonic_now(const HistoryRouteClock& clock) {
  return clock.monotonic ? clock.monotonic() : std::chrono::steady_clock::now();
}

uint64_t history_wall_ms(const HistoryRouteClock& clock) {
  if (clock.wall_ms) return clock.wall_ms();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before the epoch gives a negative count, which would turn into a huge
  // unsigned number without this clamp.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

int64_t history_now_secs(const HistoryRouteClock& clock) { return static_cast<int64_t>(history_wall_ms(clock) / 1000); }

bool history_request_dropped(const std::shared_ptr<http::AbandonSignal>& abandoned) {
  return abandoned && abandoned->fired();
}

http::Response history_dropped_reply() {
  http::Response reply;
  reply.status = 409;
  reply.headers.add("content-type", "application/json");
  reply.body = R"({"errmsg":"request_cancelled","reason":"client_gone","s":"error"})";
  return reply;
}

// Returns nothing about why it ended, so a caller that cares must ask history_request_dropped
// afterwards. A replaced sleep gets only the duration and is not cut short by the signal.
Task<void> history_pause(const HistoryRouteClock& clock, std::chrono::milliseconds duration,
                         std::shared_ptr<http::AbandonSignal> abandoned) {
  namespace asio = boost::asio;
  if (history_request_dropped(abandoned)) co_return;
  if (clock.sleep) {
    co_await clock.sleep(duration);
    co_return;
  }
  if (!abandoned) {
    co_await sleep_for_ms(duration.count());
    co_return;
  }
  // The signal may fire on any thread: the timer is cancelled on its own executor.
  auto ex = co_await asio::this_coro::executor;
  // Held by shared pointer because a posted cancel may still run after this coroutine has
  // finished.
  auto timer = std::make_shared<asio::steady_timer>(ex, duration);
  const uint64_t watch =
      abandoned->subscribe([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // as_tuple returns the cancellation error as a value instead of throwing it, so the subscription
  // below is removed on an early wake too.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  abandoned->forget(watch);
}

// The first rule that matches wins: shadow compare forces false, then the query's own word, then
// the environment. An unset variable means true, but a set one with an unknown word means false.
bool inproc_history_switch(std::string_view raw_query) {
  if (is_on_word(hist::raw_query_param(raw_query, "inproc_shadow_compare"))) return false;
  auto in_query = hist::raw_query_param(raw_query, "inproc_history");
  if (is_on_word(in_query)) return true;
  if (is_off_word(in_query)) return false;
  auto setting = env::get("ORVANTA_INPROC_HISTORY");
  // A value that is not UTF-8 text counts as not set.
  if (!setting || text::first_invalid_utf8(*setting)) return true;
  if (is_off_word(setting)) return false;
  if (is_on_word(setting)) return true;
  return false;
}

bool is_hk_index_router_key(std::string_view key) { return key == "future:HKEX:HSI0" || key == "future:HKEX:MHI0"; }

bool is_extended_index_symbol(const AppState& state, std::string_view symbol) {
  auto catalog = history_market_catalog(state);
  if (!catalog) return false;
  auto instrument = market::classify_catalog_symbol(**catalog, symbol);
  return instrument && instrument->kind == "index" && instrument->source == "tdx_exhq";
}

// The catalog is asked first, and a plain six-digit code is accepted even when no catalog is
// available.
bool is_ashare_history_symbol(const AppState& state, std::string_view symbol) {
  return is_extended_index_symbol(state, symbol) || hist::is_six_digit_code(symbol);
}

json unsupported_symbol_body(std::string_view symbol) {
  return {{"s", "error"}, {"errmsg", "unsupported_symbol"}, {"symbol", std::string(symbol)}};
}

http::Response reply_with_history_headers(const json& body, std::string_view engine_label,
                                          std::string_view validation_label) {
  return reply_text_with_history_headers(hist::json_text(body), engine_label, validation_label);
}

http::Response reply_text_with_history_headers(std::string body, std::string_view engine_label,
                                               std::string_view validation_label) {
  http::Response reply;
  // The status is 200 whatever the body holds, so an "s":"error" body is told apart only by its
  // content.
  reply.status = 200;
  reply.headers.add("content-type", "application/json");
  reply.body = std::move(body);
  reply.headers.add("x-orvanta-history-engine", std::string(engine_label));
  reply.headers.add("x-orvanta-history-validation", std::string(validation_label));
  reply.headers.add("x-orvanta-user-history-cache", "removed");
  return reply;
}

}  // namespace orv
