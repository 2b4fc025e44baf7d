/*
 * Answers the relative strength and MA750 routes by turning the query into an IndicatorQuery,
 * fetching close rows through the service's own /history route and slicing the computed series to
 * the requested range. The two routes fall back differently: relative strength forwards to the
 * sidecar before any series is built, while MA750 can also ask the sidecar after its own result
 * came out empty. Fetch failures travel as text inside std::expected and end as a no-data reply or
 * a forward. Countbacks are saturated and capped before they reach a history request, and MA750
 * retries a failed fetch with smaller ones.
 */
#include "backend/indicators/native_indicators.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backend/core/proxy.hpp"
#include "backend/history/indicators_compare.hpp"
#include "backend/indicators/indicator_http.hpp"
#include "backend/indicators/indicator_options.hpp"
#include "backend/indicators/indicator_reply.hpp"
#include "backend/market/quote_symbols.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"
#include "platform/ascii_text.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"
#include "platform/utf8.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;

// The test subtracts instead of adding, so the check itself cannot wrap around.
uint64_t native_sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
// Checking a for zero first keeps the division valid; a zero factor then simply gives 0.
uint64_t native_sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Decimal with an optional sign; anything else (or overflow) gives 0.
int64_t native_query_i64(std::string_view text) {
  // std::from_chars takes a leading '-' but not a '+', so the plus is removed by hand. The end
  // pointer must reach the end of the text: "12x" gives 0, not 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Trimming serves only the match: " 5 " becomes "5" and "D" becomes "1D", but an unknown value
// goes back as it came, blanks included. MA750 relies on that to see an unsupported resolution and
// forward the request instead of computing with the default.
std::string native_resolution(const std::optional<std::string>& raw, std::string_view fallback) {
  if (!raw) return std::string(fallback);
  std::string_view trimmed = trim_unicode_white_space(*raw);
  if (trimmed.empty()) return std::string(fallback);
  static constexpr std::array<std::string_view, 10> kKept = {"1", "5", "15", "30", "60", "1D", "1W", "1M", "3M", "12M"};
  for (auto r : kKept)
    if (trimmed == r) return std::string(r);
  if (trimmed == "D") return "1D";
  if (trimmed == "W") return "1W";
  if (trimmed == "M") return "1M";
  return *raw;
}

// Overwrites the engine header whatever the status, so a forwarded failure is also marked as the
// bridge's answer.
http::Response native_with_bridge_engine(http::Response res) {
  res.headers.set(kEngineHeader, std::string(kPythonBridgeEngine));
  return res;
}

Task<http::Response> native_forward(AppState& state, http::Request& request) {
  co_return native_with_bridge_engine(co_await proxy_incoming_request(state, request));
}

// A catalog that cannot be loaded looks the same as an unknown symbol. The callers differ on
// false: relative strength forwards to the sidecar, MA750 answers no data.
bool native_is_catalog_instrument(AppState& state, std::string_view symbol) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  if (!handle || !*handle) return false;
  return market::classify_catalog_symbol(**handle, symbol).has_value();
}

// The final 3000 serves "1D" and also an unrecognized resolution.
uint64_t native_resolution_cap(std::string_view r) {
  if (r == "1" || r == "5" || r == "15") return 16000;
  if (r == "30") return 12000;
  if (r == "60") return 8000;
  if (r == "1W") return 1500;
  if (r == "1M") return 600;
  if (r == "3M") return 240;
  if (r == "12M") return 120;
  return 3000;
}

using HistoryOutcome = std::expected<CloseRows, std::string>;

// Tries the countbacks from largest to smallest and stops at the first success; whatever the
// failure was, the next smaller step is tried, and the last error is the one returned. The strings
// are taken by value so that they live in the coroutine frame across the suspensions.
Task<HistoryOutcome> native_fetch_ladder(AppState& state, std::string symbol, std::string resolution,
                                         std::string price_mode, int64_t end_time, uint64_t n) {
  HistoryOutcome last = std::unexpected(std::string("no attempt"));
  for (uint64_t step : history_ladder_steps(n)) {
    last = co_await fetch_local_history(state, symbol, resolution, price_mode, end_time, step);
    if (last) co_return last;
  }
  co_return last;
}

// The window is checked before the catalog, so a bad window gets its error here and is never
// forwarded.
Task<http::Response> native_relative_strength(AppState& state, http::Request& request) {
  const IndicatorQuery q = relative_strength_params(request.query(), "1D");
  if (q.window_error) co_return indicator_error_response(*q.window_error);
  const std::string stock = market::bare_symbol_code(q.symbol);
  if (!native_is_catalog_instrument(state, stock)) co_return co_await native_forward(state, request);

  // A positive replay time replaces `to` as the end of the fetch; the final slice still uses from
  // and to as given.
  const int64_t end_time = q.replay_ts > 0 ? q.replay_ts : q.to;
  // 150 bars more than requested are fetched, so the default countback of 300 asks for 450. The
  // slice below is given the original countback.
  const uint64_t fetch_countback = native_sat_add(q.countback, 150);
  auto stock_rows = co_await fetch_local_history(state, stock, q.resolution, q.price_mode, end_time, fetch_countback);
  if (!stock_rows) co_return no_data_response(kRelativeStrengthEngine);
  // The benchmark is read unadjusted even when the stock is requested in another price mode.
  auto bench_rows =
      co_await fetch_local_history(state, q.benchmark, q.resolution, "unadjusted", end_time, fetch_countback);
  // Without the benchmark every value would be null: the sidecar answers instead.
  if (!bench_rows) co_return co_await native_forward(state, request);

  SeriesPayload payload = relative_strength_series(stock_rows->closes, bench_rows->closes, q.window, std::nullopt);
  auto cut = slice_indicator_payload(payload, q.from, q.to, q.countback);
  // Unlike in MA750, an empty slice is final here: the reply is no data under the native engine
  // label, without asking the sidecar.
  if (!cut) co_return no_data_response(kRelativeStrengthEngine);
  co_return indicator_response(200, kRelativeStrengthEngine, std::nullopt, std::nullopt, nullptr,
                               series_payload_text(*cut));
}

// All resolutions need the 15, 30 and 60 minute closes, since the three averages are computed from
// them; the requested resolution only decides which times the records are placed on.
Task<http::Response> native_ma750(AppState& state, http::Request& request) {
  using namespace boost::asio::experimental::awaitable_operators;
  const IndicatorQuery q = relative_strength_params(request.query(), "15");
  if (!ma750_supported_resolution(q.resolution)) co_return co_await native_forward(state, request);
  const int64_t end_time = q.replay_ts > 0 ? q.replay_ts : q.to;
  const std::string_view label = ma750_engine_label(q.resolution);
  const std::string stock = market::bare_symbol_code(q.symbol);
  if (!native_is_catalog_instrument(state, stock)) co_return no_data_response(label);

  // The && operator runs the three ladders concurrently and resumes when all have finished.
  // Failures come back as values, not exceptions, so one failed ladder does not cancel the others.
  auto [r15, r30, r60] = co_await (
      native_fetch_ladder(state, stock, "15", q.price_mode, end_time, ma750_countback("15", q.resolution, q.countback)) &&
      native_fetch_ladder(state, stock, "30", q.price_mode, end_time, ma750_countback("30", q.resolution, q.countback)) &&
      native_fetch_ladder(state, stock, "60", q.price_mode, end_time, ma750_countback("60", q.resolution, q.countback)));
  if (!r15 || !r30 || !r60) co_return no_data_response(label);

  // For 15, 30 and 60 the main times are already among the rows above; other resolutions, such as
  // "5" or "1D", need a fourth fetch. Until then main_rows holds an error and must not be
  // dereferenced.
  const bool intraday_main = q.resolution == "15" || q.resolution == "30" || q.resolution == "60";
  HistoryOutcome main_rows = std::unexpected(std::string());
  if (!intraday_main) {
    main_rows = co_await native_fetch_ladder(state, stock, q.resolution, q.price_mode, end_time,
                                             history_countback_cap(q.resolution, q.countback));
    if (!main_rows) co_return no_data_response(label);
  }
  // The last branch is reached only when intraday_main is false, where main_rows was checked just
  // above. Every branch names an existing vector, so the reference binds without a copy.
  const std::vector<int64_t>& main_times = q.resolution == "15"   ? r15->times
                                           : q.resolution == "30" ? r30->times
                                           : q.resolution == "60" ? r60->times
                                                                  : main_rows->times;
  const std::vector<int64_t>& fine_times = r15->times;
  const Series ma15 = ma750_series(r15->closes), ma30 = ma750_series(r30->closes), ma60 = ma750_series(r60->closes);

  std::vector<MaRecord> rows;
  // The last argument is the number of 15 minute bars in one main bar: 30 / 15 = 2 and 60 / 15 =
  // 4. The 15 minute case needs no bucketing, because the fine times are the main times.
  if (q.resolution == "30" || q.resolution == "60")
    rows = bucket_ma_records(main_times, fine_times, ma15, ma30, ma60, q.resolution == "30" ? 2 : 4);
  else if (q.resolution == "15")
    rows = ma_records(fine_times, ma15, ma30, ma60);
  else
    rows = ma_records(main_times, ma15, ma30, ma60);

  auto cut = slice_indicator_payload(ma_spread_series(rows), q.from, q.to, q.countback);
  if (cut) co_return indicator_response(200, label, kBaselineTakeover, std::nullopt, nullptr, series_payload_text(*cut));

  // An empty result is not served: the sidecar's answer is.
  const auto& options = indicator_route_options(state);
  // The sidecar is called directly rather than through native_forward because the body has to be
  // inspected before the headers can be chosen.
  auto reply = co_await loopback_json_get(state, state.runtime.python_fallback_port,
                                          std::string(request.path_and_query()), {}, options.loopback_head,
                                          options.loopback_body);
  // Without a reply, or with a body that is not JSON, the request is sent again through the
  // ordinary proxy and that response is served.
  if (!reply) co_return co_await native_forward(state, request);
  json payload = orv::parse_json_or_discarded(reply->body);
  if (payload.is_discarded()) co_return co_await native_forward(state, request);
  // is_object() must come before value(), which throws on other JSON types.
  const bool ok = reply->status == 200 && payload.is_object() && payload.value("s", json()) == "ok";
  if (ok) {
    // The candidate stands for the empty native result, so the reported issue describes the
    // sidecar having data where this code had none. The client still gets the sidecar's body
    // exactly as received.
    const json candidate = {{"s", "no_data"}};
    history::PayloadCompareIssue issue =
        history::compare_series_payloads(history::SeriesCompareKind::ma750_resonance, payload, candidate);
    co_return indicator_response(200, kPythonBridgeEngine, kBaselineMismatch, label, &issue, std::move(reply->body));
  }
  // Here the sidecar had no usable series either, so its status and body pass through without a
  // baseline or an issue.
  co_return indicator_response(static_cast<unsigned>(reply->status), kPythonBridgeEngine, std::nullopt, std::nullopt,
                               nullptr, std::move(reply->body));
}

}  // namespace

// Collects the raw values first and interprets them afterwards, so the priority between aliases
// does not depend on their order in the query.
IndicatorQuery relative_strength_params(std::string_view raw_query, std::string_view default_resolution) {
  IndicatorQuery q;
  std::optional<std::string> symbol, resolution, price_mode, benchmark, benchmark_symbol, index_symbol, window,
      rs_window, from, to, replay_ts, countback;
  for (auto& [key, value] : http::parse_query(raw_query)) {
    auto take = [&](std::optional<std::string>& slot) {
      if (!slot) slot = value;
    };
    if (key == "symbol") take(symbol);
    else if (key == "resolution") take(resolution);
    else if (key == "price_mode") take(price_mode);
    else if (key == "benchmark") take(benchmark);
    else if (key == "benchmark_symbol") take(benchmark_symbol);
    else if (key == "index_symbol") take(index_symbol);
    else if (key == "window") take(window);
    else if (key == "rs_window") take(rs_window);
    else if (key == "from") take(from);
    else if (key == "to") take(to);
    else if (key == "replay_ts") take(replay_ts);
    else if (key == "countback") take(countback);
  }
  if (symbol) q.symbol = *symbol;
  q.resolution = native_resolution(resolution, default_resolution);
  if (price_mode) q.price_mode = *price_mode;
  // An alias counts only when the name before it is absent, not when it is blank:
  // "benchmark=&index_symbol=X" picks the blank benchmark, whose empty code then leaves the
  // default in place.
  const std::optional<std::string>& bench = benchmark ? benchmark : benchmark_symbol ? benchmark_symbol : index_symbol;
  if (bench) {
    std::string code = market::bare_symbol_code(*bench);
    if (!code.empty()) q.benchmark = std::move(code);
  }
  const std::optional<std::string>& win = window ? window : rs_window;
  if (win) {
    std::string_view w = trim_unicode_white_space(*win);
    if (!w.empty()) {
      std::string_view digits = w.front() == '+' ? w.substr(1) : w;
      uint16_t value = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // A number too large for 16 bits fails in from_chars and is reported as invalid: "70000"
      // gets this message, "501" the range message below. A blank window never gets here and keeps
      // the default 52.
      if (digits.empty() || !all_ascii_digits(digits) || ec != std::errc() || p != digits.data() + digits.size()) {
        q.window_error = "invalid relative strength window";
      } else if (value < 2 || value > 500) {
        q.window_error = "relative strength window must be between 2 and 500";
      } else {
        q.window = value;
      }
    }
  }
  // Text that does not parse becomes 0, which for `to` and `replay_ts` means the same as leaving
  // them out.
  if (from) q.from = native_query_i64(*from);
  if (to) q.to = native_query_i64(*to);
  if (replay_ts) q.replay_ts = native_query_i64(*replay_ts);
  if (countback) q.countback = http::parse_query_unsigned(*countback).value_or(300);
  return q;
}

// Expects the form native_resolution produces: "D" matches only after it has become "1D".
bool ma750_supported_resolution(std::string_view r) {
  static constexpr std::array<std::string_view, 10> kSupported = {"1",  "5",  "15", "30", "60",
                                                                  "1D", "1W", "1M", "3M", "12M"};
  for (auto s : kSupported)
    if (s == r) return true;
  return false;
}

// The multiplier follows the requested resolution and applies to all three fetches. Requested "60"
// with countback 300 gives 300 * 4 + 820 = 2020; countback 5000 gives 20820, cut to 16000, 12000
// or 8000 depending on the fetched resolution. A requested "15" with countback 10 gives 830,
// raised to 900.
uint64_t ma750_countback(std::string_view fetched, std::string_view requested, uint64_t countback) {
  const uint64_t mult = requested == "30" ? 2 : requested == "60" ? 4 : 1;
  const uint64_t cap = fetched == "15" ? 16000 : fetched == "30" ? 12000 : 8000;
  return std::min(cap, std::max<uint64_t>(900, native_sat_add(native_sat_mul(countback, mult), 820)));
}

// The cap is applied last and wins over the floor of 900: "1D" with countback 300 asks for 900,
// but "1M" always asks for 600.
uint64_t history_countback_cap(std::string_view resolution, uint64_t countback) {
  return std::min(native_resolution_cap(resolution), std::max<uint64_t>(countback, 900));
}

// n always comes first, so the ladder is never empty. For 2020 the steps are 2020, 1600, 1000,
// 900; the strict comparison keeps n from appearing twice, so 900 gives a single step.
std::vector<uint64_t> history_ladder_steps(uint64_t n) {
  std::vector<uint64_t> out{n};
  for (uint64_t step : {3000, 1600, 1000, 900})
    if (step < n) out.push_back(step);
  return out;
}

Task<std::expected<CloseRows, std::string>> fetch_local_history(AppState& state, std::string_view symbol,
                                                                std::string_view resolution,
                                                                std::string_view price_mode, int64_t end_time,
                                                                uint64_t countback) {
  // An end of zero or less means none was given, and a very large one takes its place.
  const int64_t to = end_time > 0 ? end_time : 9999999999;
  // The three text values can come straight from the client's query, so they are encoded; a raw
  // '&' would otherwise add parameters to this request.
  std::string target = "/history?symbol=" + market::form_encode_component(symbol) + "&resolution=" + market::form_encode_component(resolution) +
                       "&price_mode=" + market::form_encode_component(price_mode) + "&from=0&to=" + std::to_string(to) +
                       "&countback=" + std::to_string(countback);
  const auto& options = indicator_route_options(state);
  const std::string token(trim_ascii_blank(state.runtime.local_history_token));
  auto reply = co_await loopback_json_get(state, state.runtime.inproc_port, std::move(target), token,
                                          options.loopback_head, options.loopback_body);
  if (!reply) {
    const Error& e = reply.error();
    // Waiting for the head and waiting for the body are reported apart, as "request timeout" and
    // "json timeout".
    if (e.code == "head_timeout" || e.code == "timeout") co_return std::unexpected(std::string("request timeout"));
    if (e.code == "body_timeout") co_return std::unexpected(std::string("json timeout"));
    co_return std::unexpected("request failed: " + e.code + (e.message.empty() ? "" : ": " + e.message));
  }
  // Parsing comes before the status check, so an error reply whose body is not JSON is reported as
  // invalid JSON and its status is not mentioned.
  auto doc = cme::JsonDocument::parse(reply->body);
  if (!doc) co_return std::unexpected("invalid json: " + doc.error().detail);
  if (reply->status != 200) co_return std::unexpected("history status " + std::to_string(reply->status));
  cme::JsonRef root = doc->root();
  // A missing or non-string "s" stays empty and is refused below like any other value than "ok".
  std::string_view s;
  if (auto sv = root.find("s"); sv && sv->is_string()) s = sv->string_value();
  if (s != "ok") co_return std::unexpected("history payload status " + std::string(s));
  co_return read_close_rows(root);
}

// The state handle is a parameter, so it stays in this coroutine's frame while the callees work
// with the plain reference. A path made only of slashes becomes empty and is forwarded.
Task<http::Response> native_indicator_handler(AppStateHandle state, http::Request& request) {
  std::string_view path = request.path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == "/relative_strength") co_return co_await native_relative_strength(*state, request);
  if (path == "/ma750_resonance") co_return co_await native_ma750(*state, request);
  co_return co_await native_forward(*state, request);
}

}  // namespace orv::indicators
