/*
 * Asks the Python sidecar for its source capabilities over loopback and turns the reply, or
 * whatever went wrong, into JSON. A request is first rewritten into the sidecar's query string,
 * with its flags and countback derived from the symbol, the resolution and the clock; a health
 * probe then decides whether it is sent at all. Two entry points share that exchange and differ
 * only in how they decode the body. Once the exchange is about to be sent, a cancel notice is
 * armed, and it is disarmed only after the body has been decoded, so a call that ends in any other
 * way tells the sidecar to stop. Failures come back as ordinary error objects.
 */
#include "backend/history/history_sources.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>

#include "ashare_period/ashare_period.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/proxy.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_engine.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_gateway.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/history/history_window.hpp"
#include "backend/market_packages/index_authority.hpp"
#include "platform/ascii_text.hpp"
#include "platform/json_document.hpp"
#include "platform/json_text.hpp"
#include "platform/loopback_client.hpp"

namespace orv::history {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Eight hours. A `to` no older than this counts as live.
constexpr int64_t kLiveWindowSecs = 28800;
constexpr std::string_view kCapabilitiesPath = "/history/shadow/source-capabilities";
constexpr std::string_view kCancelPath = "/history/shadow/cancel";

// Shared by all calls in the process, so that two calls with the same request_id still get
// different sidecar ids.
std::atomic<uint64_t> g_sidecar_sequence{0};

// An unsigned 32-bit decimal with an optional leading '+'.
std::optional<uint32_t> unsigned32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {  // leading zeros of any number
    // The limit is checked after each digit, so `v` is at most 4294967295 before the
    // multiplication and the 64-bit sum cannot wrap. "4294967296" gives nullopt, "0005" gives 5.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// An absent `to` (below 1) or an unknown clock counts as live. With now at 1000000 the oldest live
// `to` is 971200, the bound included.
bool is_live_window(int64_t to, std::optional<int64_t> now) { return to < 1 || !now || to >= *now - kLiveWindowSecs; }

std::optional<int64_t> system_wall_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 is reported as unknown rather than as a negative time.
  if (secs.count() < 0) return std::nullopt;
  return secs.count();
}

std::optional<int64_t> wall_now(const SourceCapabilitiesClock& clock) {
  return clock.wall_secs ? clock.wall_secs() : system_wall_secs();
}

std::chrono::steady_clock::time_point capabilities_monotonic_now(const SourceCapabilitiesClock& clock) {
  return clock.monotonic ? clock.monotonic() : std::chrono::steady_clock::now();
}

// Writes the value as it stands, so it is meant for numbers and fixed flags; text from a request
// goes through add_text, where an '&' or '=' inside it cannot start another parameter.
void add(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  out += name;
  out += '=';
  out += value;
}

void add_text(std::string& out, std::string_view name, std::string_view value) {
  add(out, name, percent_encode_component(value));
}

void add_flag(std::string& out, std::string_view name, bool on) { add(out, name, on ? "1" : "0"); }

// The shape callers get in place of a sidecar answer: `s` is "error" and `errmsg` holds the text.
json failure(std::string message) { return {{"errmsg", std::move(message)}, {"s", "error"}}; }

// The cancel notice of one call: fires when the call ends without a JSON
// answer, including when its coroutine frame is destroyed.
class ArmedCancelNotice {
 public:
  ArmedCancelNotice(std::shared_ptr<net::LoopbackClient> client, uint16_t port, std::string target,
                    std::chrono::milliseconds limit)
      : client_(std::move(client)), port_(port), target_(std::move(target)), limit_(limit) {}
  ~ArmedCancelNotice() {
    // A destructor cannot await, so the notice is handed to a detached coroutine that takes over
    // the client and the target.
    if (armed_) send_sidecar_cancel_notice(std::move(client_), port_, std::move(target_), limit_);
  }
  // A copy would send the same notice a second time.
  ArmedCancelNotice(const ArmedCancelNotice&) = delete;
  ArmedCancelNotice& operator=(const ArmedCancelNotice&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<net::LoopbackClient> client_;
  uint16_t port_;
  std::string target_;
  std::chrono::milliseconds limit_;
  bool armed_ = true;
};

// Takes its arguments by value because it runs detached: the object that started it is gone by the
// time it sends.
Task<void> post_cancel_notice(std::shared_ptr<net::LoopbackClient> client, uint16_t port, std::string target,
                              std::chrono::milliseconds limit) {
  net::LoopbackRequest req;
  req.method = "POST";
  req.port = port;
  req.target = std::move(target);
  req.deadline = std::chrono::steady_clock::now() + limit;
  // One limit covers the whole exchange, head included.
  req.head_deadline = req.deadline;
  req.max_body_bytes = kSmallReplyCap;  // the answer is dropped
  (void)co_await client->send(std::move(req));
}

// The 22 stage-timing members read inside the answer's `pytdx` object, with
// the member names they get.
struct PytdxTiming {
  // The name in the reader's output; `reply_member` is the name looked up in the answer. They
  // differ only for the two history_host entries.
  const char* member;
  const char* reply_member;
};
constexpr PytdxTiming kPytdxTimings[] = {
    {"history_host_before", "source_capabilities_history_host_before"},
    {"history_host_after", "source_capabilities_history_host_after"},
    {"latest_day_elapsed_ms", "latest_day_elapsed_ms"},
    {"qfq_events_included", "qfq_events_included"},
    {"qfq_events_elapsed_ms", "qfq_events_elapsed_ms"},
    {"outstanding_shares_included", "outstanding_shares_included"},
    {"outstanding_shares_elapsed_ms", "outstanding_shares_elapsed_ms"},
    {"latest_day_host_before", "latest_day_host_before"},
    {"latest_day_host_after", "latest_day_host_after"},
    {"latest_day_host_changed", "latest_day_host_changed"},
    {"latest_day_rows", "latest_day_rows"},
    {"latest_day_error", "latest_day_error"},
    {"native_history_elapsed_ms", "native_history_elapsed_ms"},
    {"native_history_host_before", "native_history_host_before"},
    {"native_history_host_after", "native_history_host_after"},
    {"native_history_host_changed", "native_history_host_changed"},
    {"native_history_rows", "native_history_rows"},
    {"native_history_error", "native_history_error"},
    {"native_history_source_exhausted", "native_history_source_exhausted"},
    {"native_history_allow_parallel", "native_history_allow_parallel"},
    {"native_history_whole_request_retry_only", "native_history_whole_request_retry_only"},
    {"daily_turnover_elapsed_ms", "daily_turnover_elapsed_ms"},
};

// Makes a missing member and a container of the wrong type look the same, so readers can chain
// lookups without checking types first.
json capability_member_or_null(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace

SourceSymbolFacts source_symbol_facts(const AppState& state, std::string_view symbol) {
  SourceSymbolFacts facts;
  facts.catalog_stock = orv::is_catalog_stock(state, symbol);
  facts.extended_index = is_extended_index_symbol(state, symbol);
  facts.sector_index = market::builtin_sector_index_symbols().contains(std::string(symbol));
  return facts;
}

SourceCapabilitiesClock source_capabilities_clock(const HistoryRouteClock& clock) {
  SourceCapabilitiesClock out;
  // Without a wall_ms function wall_secs stays empty, and wall_now then falls back to the system
  // clock. A function that returns 0 is different: the time is then unknown and no fallback is
  // used.
  if (clock.wall_ms)
    out.wall_secs = [wall = clock.wall_ms]() -> std::optional<int64_t> {
      uint64_t ms = wall();
      if (ms == 0) return std::nullopt;
      return static_cast<int64_t>(ms / 1000);
    };
  out.monotonic = clock.monotonic;
  return out;
}

// fetch_add returns the old value, so the first number is 1. Relaxed order is enough because only
// the uniqueness of the number matters.
uint64_t next_sidecar_request_sequence() { return g_sidecar_sequence.fetch_add(1, std::memory_order_relaxed) + 1; }

// Returns the effective countback, raised by one only for the sidecar source, a six-digit code, a
// minute resolution and a `to` that is not older than the live window. An unknown clock does not
// rule a request out as too old.
int64_t source_capabilities_countback(const HistoryQuery& query, std::string_view source,
                                      std::optional<int64_t> now_secs) {
  const int64_t countback = effective_countback(query, now_secs.value_or(0));
  if (source != kPytdxSidecarSource || countback == 0) return countback;
  const int64_t to = query.to;
  if (to <= 0 || (now_secs && to < *now_secs - kLiveWindowSecs)) return countback;
  if (!is_six_digit_code(query.symbol)) return countback;
  auto minutes = minute_resolution(query.resolution);
  if (!minutes) return countback;
  // Looking up the second before `to` makes a `to` that falls exactly on a bar's end belong to the
  // bar ending there, not to the next one.
  auto end = cme::ashare_minute_bar_end(to - 1, static_cast<int32_t>(*minutes));
  if (!end) return countback;
  // `to` inside an unfinished bar: ask for one more so the bar holding `to`
  // is not lost to the window cut.
  bool inside = *end > to || (*end == to && now_secs && to <= *now_secs);
  if (!inside) return countback;
  // Adding one to the largest value would be signed overflow, so it is left as it is.
  return countback == std::numeric_limits<int64_t>::max() ? countback : countback + 1;
}

std::string source_capabilities_query(const HistoryQuery& query, std::string_view source, bool legacy,
                                      const SourceSymbolFacts& facts, uint64_t sequence,
                                      std::optional<int64_t> now_secs) {
  const std::string_view raw = query.raw_query;
  const bool sidecar_source = source == kPytdxSidecarSource;
  const bool forward = is_forward_adjusted_mode(query.price_mode);
  const std::string& res = query.resolution;
  const std::string request_id = query_param(raw, "request_id").value_or("");
  const std::string request_class = request_class_or_default(query_param(raw, "request_class"));

  std::string out;
  add_text(out, "symbol", query.symbol);
  add(out, "detail", "1");
  // For sources other than the sidecar a high period is asked for as daily data; the sidecar
  // source gets the resolution unchanged.
  add_text(out, "resolution", !sidecar_source && is_high_period(res) ? std::string("1D") : res);
  add_flag(out, "include_qfq_events", forward);
  // Left out only when three things hold together: not legacy, class "main_visible", and a symbol
  // that is not a catalog stock.
  add_flag(out, "include_outstanding_shares", legacy || request_class != "main_visible" || facts.catalog_stock);
  // Needs a live `to`, a symbol that is not an extended index, and a resolution that is numeric,
  // daily or a high period.
  add_flag(out, "include_latest_day", !facts.extended_index && is_live_window(query.to, now_secs) &&
                                          (all_ascii_digits(res) || res == "1D" || is_high_period(res)));
  add_flag(out, "include_native_history", sidecar_source);
  add_flag(out, "include_daily_turnover", legacy && res == "1D");
  add(out, "from", std::to_string(query.from));
  add(out, "to", std::to_string(query.to));
  add(out, "countback", std::to_string(source_capabilities_countback(query, source, now_secs)));
  add_text(out, "request_id", request_id);
  // Has to be built exactly as in capabilities_exchange, whose cancel notice names the call by
  // this id. Request "r7" with sequence 3 gives "r7-sidecar-3".
  add_text(out, "sidecar_request_id", request_id + "-sidecar-" + std::to_string(sequence));
  add_text(out, "request_class", request_class);
  // These four are sent even when the request lacks them, then with an empty value.
  for (const char* name : {"chart_generation", "scope_generation", "chart_scope", "parent_context"})
    add_text(out, name, query_param(raw, name).value_or(""));

  if (legacy) add(out, "legacy", "1");
  if (forward && qfq_as_of(query)) add(out, "strict_qfq_events", "1");
  if (query_param(raw, "orv_request_mode") == "interval_current" && facts.sector_index) {
    // Read from the raw query, not from the parsed fields. Both parameters are added or neither:
    // the resolution must be 1 to 240 and the countback 1 or 2. Writing the parsed numbers back
    // drops leading zeros, so "005" is sent as "5".
    auto n = unsigned32(query_param(raw, "resolution").value_or(""));
    auto m = unsigned32(query_param(raw, "countback").value_or(""));
    if (n && *n >= 1 && *n <= 240 && m && (*m == 1 || *m == 2)) {
      add(out, "sector_current_resolution", std::to_string(*n));
      add(out, "sector_current_countback", std::to_string(*m));
    }
  }
  return out;
}

namespace {

// One exchange with the sidecar up to the answer's bytes: the body, or the
// failure object that takes the answer's place. The cancel notice stays armed
// with the exchange until its decoder disarms it.
struct CapabilitiesExchange {
  // When set, `body` is empty and `notice` may be null, so callers must check this before touching
  // either.
  std::optional<json> failure;
  std::string body;
  std::unique_ptr<ArmedCancelNotice> notice;
  std::chrono::steady_clock::time_point started;
};

Task<CapabilitiesExchange> capabilities_exchange(AppState& state, const HistoryQuery& query, std::string source,
                                                 bool legacy, const SourceCapabilitiesOptions& options) {
  CapabilitiesExchange out;
  // Stops asio from throwing at the next co_await once the call is cancelled, so a cancelled call
  // can still run on to a returned failure object.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto now_secs = wall_now(options.clock);
  const SourceSymbolFacts facts = source_symbol_facts(state, query.symbol);
  // Taken before the health probe, so calls that are never sent use up numbers too. Gaps do no
  // harm; the query text and the cancel target must share this one value.
  const uint64_t sequence = next_sidecar_request_sequence();
  const std::string query_text = source_capabilities_query(query, source, legacy, facts, sequence, now_secs);
  const std::string sidecar_request_id =
      query_param(query.raw_query, "request_id").value_or("") + "-sidecar-" + std::to_string(sequence);

  const bool healthy = co_await probe_python_fallback_health(state, options.abandon);
  // A request dropped before anything was sent sends nothing more.
  if (options.abandon && options.abandon->fired()) {
    out.failure = failure("source capabilities unavailable: Request(cancelled: the exchange was abandoned)");
    co_return out;
  }
  if (!healthy || !state.loopback_client) {
    out.failure = failure("source capabilities unavailable: unhealthy");
    co_return out;
  }

  const uint16_t port = state.runtime.python_fallback_port;
  // Armed before the send, so a timeout, an exception or the destruction of the frame in the
  // middle of the exchange still posts the notice. The returns above leave it null because the
  // sidecar has not yet heard of this call.
  out.notice = std::make_unique<ArmedCancelNotice>(
      state.loopback_client, port,
      std::string(kCancelPath) + "?sidecar_request_id=" + percent_encode_component(sidecar_request_id),
      options.limits.cancel_notice);
  // Set after the probe, so the elapsed time reported later does not include it.
  out.started = capabilities_monotonic_now(options.clock);

  // The caller's flag is polled by the client; cancelling the awaiting
  // coroutine cancels the client's socket operations directly.
  net::LoopbackRequest req;
  req.port = port;
  req.target = std::string(kCapabilitiesPath) + "?" + query_text;
  // Uses the real steady clock even when options.clock supplies its own, which serves only for the
  // query and the elapsed time.
  req.head_deadline = std::chrono::steady_clock::now() + options.limits.head;
  req.body_limit = options.limits.body;
  // A bare pointer into `options`. It stays valid because both callers hold the options by value
  // in their own frames while they await this coroutine.
  req.cancel = options.cancel.get();
  req.abandon = options.abandon;
  req.body_tail_room = kSourceCapabilitiesPadding;
  req.max_body_bytes = kJsonReplyCap;
  Result<net::LoopbackResponse> result = co_await state.loopback_client->send(std::move(req));

  if (!result) {
    // The two timeouts get fixed texts of their own, while other errors carry their code and
    // message. The notice stays armed and fires when the caller drops the exchange.
    const Error& e = result.error();
    if (e.code == "head_timeout")
      out.failure = failure("source capabilities unavailable: Timeout");
    else if (e.code == "body_timeout")
      out.failure = failure("source capabilities response timeout");
    else
      out.failure = failure("source capabilities unavailable: Request(" + e.code + ": " + e.message + ")");
    co_return out;
  }
  out.body = std::move(result->body);
  co_return out;
}

json invalid_json_failure(std::string_view what) {
  return failure(std::string("source capabilities invalid json: ") + std::string(what));
}

}  // namespace

// `query` is held by reference across the awaits, so the caller must keep it alive until the task
// ends; `source` and `options` are owned by the frame.
Task<json> source_capabilities_request(AppState& state, const HistoryQuery& query, std::string source, bool legacy,
                                       SourceCapabilitiesOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  CapabilitiesExchange exchange = co_await capabilities_exchange(state, query, std::move(source), legacy, options);
  if (exchange.failure) co_return std::move(*exchange.failure);
  json value;
  // One whole text: no byte-order mark, nothing after a NUL, the depth cap.
  if (orv::JsonParse read = orv::parse_json_text(exchange.body, value); !read.ok)
    co_return invalid_json_failure(read.error);
  // Reached only without a failure, so the notice exists. The early return for bad JSON above
  // leaves it armed on purpose of the rule that only a decoded answer counts as an end.
  exchange.notice->disarm();
  // Only an object can take the extra member; an array or a plain value is returned as it came.
  if (value.is_object())
    value["_inproc_sidecar_elapsed_ms"] = history_elapsed_ms(exchange.started, capabilities_monotonic_now(options.clock));
  co_return value;
}

Task<SourceCapabilitiesAnswer> source_capabilities_answer(AppState& state, const HistoryQuery& query,
                                                          std::string source, bool legacy,
                                                          SourceCapabilitiesOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  CapabilitiesExchange exchange = co_await capabilities_exchange(state, query, std::move(source), legacy, options);
  SourceCapabilitiesAnswer answer;
  if (exchange.failure) {
    // A failure travels in `members`, and the rest of the answer keeps its default values.
    answer.members = std::move(*exchange.failure);
    co_return answer;
  }
  auto decoded = decode_source_capabilities(exchange.body);
  if (!decoded) {
    answer.members = invalid_json_failure(decoded.error());
    co_return answer;
  }
  exchange.notice->disarm();
  // Replaces the whole answer, so the elapsed time has to be added after this line.
  answer = std::move(*decoded);
  if (answer.members.is_object())
    answer.members["_inproc_sidecar_elapsed_ms"] = history_elapsed_ms(exchange.started, capabilities_monotonic_now(options.clock));
  co_return answer;
}

json source_capabilities_reader(const json& reply) {
  // No reply gives null, but a reply of any other shape gives the full object with null for
  // whatever it lacks. An error object therefore still yields every timing name.
  if (reply.is_null()) return nullptr;
  json out = json::object();
  out["source_capabilities_elapsed_ms"] = capability_member_or_null(reply, "_elapsed_ms");
  out["inproc_sidecar_elapsed_ms"] = capability_member_or_null(reply, "_inproc_sidecar_elapsed_ms");
  for (const char* name :
       {"request_id", "request_class", "chart_scope", "scope_generation", "parent_context", "chart_generation"})
    out[name] = capability_member_or_null(reply, name);
  const json pytdx = capability_member_or_null(reply, "pytdx");
  for (const auto& timing : kPytdxTimings) out[timing.member] = capability_member_or_null(pytdx, timing.reply_member);
  return out;
}

void send_sidecar_cancel_notice(std::shared_ptr<net::LoopbackClient> client, uint16_t port, std::string target,
                                std::chrono::milliseconds limit) {
  AsyncRuntime* runtime = AsyncRuntime::current();
  // Without a current runtime or a client the notice is dropped silently. It is best effort, and
  // destructors call this, so it has no way to report.
  if (!runtime || !client) return;
  // The coroutine's frame owns the client and the target, and asio::detached discards its outcome,
  // so the caller neither waits for the sidecar nor sees an error from it.
  asio::co_spawn(runtime->io(), post_cancel_notice(std::move(client), port, std::move(target), limit),
                 asio::detached);
}

}  // namespace orv::history
