/*
 * Answers one overseas history request from start to end. The request headers become a checked
 * envelope or a 400 reply; without an envelope the gateway fetch is simply awaited. With one, the
 * fetch runs as its own task and races against the envelope's budget and a takeover by a newer
 * request of the same owner. The racers share one reference-counted block, so a fetch that loses
 * can still finish and store its result after the waiting request has gone. Whichever way it ends,
 * the result is logged first and then turned into the status, body and failure headers.
 */
#include "backend/market_transport/overseas_history_handoff.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_query.hpp"
#include "backend/market_transport/transport_registry.hpp"
#include "backend/market_transport/transport_reservations.hpp"
#include "platform/ascii_text.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/http_extract.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {

namespace {

// Upper bound of the page's budget header, inclusive: 90000 is accepted and 90001 is refused.
constexpr uint64_t kOverseasHandoffBudgetMaxMs = 90'000;

// A header with unacceptable characters is treated like an absent one, so a malformed required
// field fails the envelope check, while a malformed route header means there is no envelope at
// all.
std::optional<std::string> overseas_handoff_header(const http::Headers& headers, std::string_view name) {
  const std::string* v = headers.find(name);
  if (!v || !is_visible_ascii_text(*v)) return std::nullopt;
  return *v;
}

// A positive u64 with an optional leading "+".
std::optional<uint64_t> overseas_handoff_positive(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = http::parse_query_unsigned(*text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

http::Response overseas_handoff_json(unsigned status, const nlohmann::json& body) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = body.dump();
  return reply;
}

// What the fetch task and the waiting request share.
struct OverseasHandoffRace {
  // Starts without permits, so the waiting request sleeps until a racer adds one. It consumes
  // once; permits added later by the losers stay unused and do no harm.
  AsyncSemaphore wake{0};
  // The running fetch reads this flag through a plain pointer, so the block must live as long as
  // the fetch does. The fetch task's own shared pointer sees to that.
  std::atomic<bool> abandon{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> budget_spent{false};
  std::mutex mutex;
  std::optional<Result<ExpandedHistoryReply>> result;
  TransportOutcome outcome;
};

// Abandons the fetch task's gateway request when the waiting request ends,
// also when its coroutine is dropped with the page's connection.
struct OverseasHandoffAbandon {
  std::shared_ptr<OverseasHandoffRace> race;
  ~OverseasHandoffAbandon() {
    if (race) race->abandon = true;
  }
};

void overseas_handoff_log(AppState& state, const history::HistoryQuery& query, const nlohmann::json& answer,
                          const HistoryReplySummary* summary, std::string_view status,
                          std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
  nlohmann::json event = history::history_request_event(query, answer, kOverseasHistoryEngine, status,
                                                        history::history_elapsed_ms(started, now), std::nullopt,
                                                        std::nullopt);
  if (summary) {
    // An absent value is logged as an explicit null, so a served request's event has the same keys
    // whether or not bars came back.
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    event["rows"] = summary->rows;
    event["first"] = opt(summary->first);
    event["last"] = opt(summary->last);
    event["s"] = opt(summary->s);
    event["noData"] = opt(summary->no_data);
    event["nextTime"] = opt(summary->next_time);
  }
  history::submit_history_request_event(state, std::move(event));
}

}  // namespace

bool is_valid_relay_reservation(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::optional<TransportEnvelope>, http::Response> read_transport_envelope(const http::Headers& headers,
                                                                                         std::string_view symbol) {
  auto route = overseas_handoff_header(headers, "x-ov-transport-route");
  if (!route) return std::optional<TransportEnvelope>{};
  // The service follows from the resolved symbol, not from the page: "forex:OTC:EURUSD" with the
  // service "us-equity" is refused below.
  const std::string expected_service = symbol.starts_with("forex:OTC:") ? "fx" : "us-equity";
  auto service = overseas_handoff_header(headers, "x-ov-transport-service");
  auto owner = overseas_handoff_header(headers, "x-ov-transport-owner");
  auto epoch = overseas_handoff_positive(overseas_handoff_header(headers, "x-ov-transport-epoch"));
  auto profile = overseas_handoff_positive(overseas_handoff_header(headers, "x-ov-transport-profile"));
  auto budget = overseas_handoff_positive(overseas_handoff_header(headers, "x-ov-transport-budget-ms"));
  // The order of the tests matters: owner and budget are checked for presence before they are
  // dereferenced.
  const bool valid = (*route == "gz-relay" || *route == "hk-direct") && service == expected_service && owner &&
                     valid_transport_token(*owner) && epoch && profile && budget &&
                     *budget <= kOverseasHandoffBudgetMaxMs;
  if (!valid)
    return std::unexpected(overseas_handoff_json(400, {{"s", "error"}, {"errmsg", "overseas_transport_envelope_invalid"}}));
  auto reservation = overseas_handoff_header(headers, "x-orvanta-relay-reservation");
  if (*route == "gz-relay" && (!reservation || !is_valid_relay_reservation(*reservation)))
    return std::unexpected(
        overseas_handoff_json(400, {{"s", "error"}, {"errmsg", "overseas_transport_reservation_invalid"}}));
  TransportEnvelope envelope;
  envelope.route = *route;
  envelope.service = *service;
  envelope.owner = *owner;
  envelope.epoch = *epoch;
  envelope.profile = *profile;
  envelope.budget = std::chrono::milliseconds(*budget);
  envelope.relay_reservation = reservation;
  return std::optional<TransportEnvelope>(std::move(envelope));
}

// The known class is returned as a view of a string literal, not of `code`, so the result stays
// valid after the caller's error text is gone. Example:
// "overseas_history_connect_connection_refused" loses its 25-character prefix and yields
// ("network", "connection_refused"), while the ending "other" matches no class and yields ("none",
// none).
std::pair<std::string_view, std::optional<std::string_view>> overseas_transport_failure(std::string_view code) {
  constexpr std::string_view kConnect = "overseas_history_connect_";
  if (code.starts_with(kConnect)) {
    const std::string_view cls = code.substr(kConnect.size());
    for (std::string_view known : {"host_unreachable", "network_unreachable", "connection_refused", "dns_name_not_found"})
      if (cls == known) return {"network", known};
    return {"none", std::nullopt};
  }
  if (code == "overseas_history_network") return {"network", std::nullopt};
  if (code == "overseas_history_timeout") return {"timeout", std::nullopt};
  return {"none", std::nullopt};
}

Task<http::Response> overseas_history_handoff(AppState& state, const history::HistoryQuery& query,
                                              const http::Headers& headers,
                                              std::chrono::steady_clock::time_point started,
                                              std::optional<std::string> session,
                                              std::function<std::chrono::steady_clock::time_point()> monotonic_now) {
  auto envelope = read_transport_envelope(headers, query.symbol);
  // A refused envelope leaves here, before a reservation, a log line or the engine header exists.
  if (!envelope) co_return std::move(envelope.error());
  const TransportTimeLimits& limits = transport_limits(state);
  TaskClock& clock = transport_clock(limits);

  OverseasFetchOptions options;
  options.relay = *envelope && (*envelope)->route == "gz-relay";
  options.compact = history::query_param(query.raw_query, "request_class").value_or("").starts_with("pine_");
  options.session = std::move(session);

  // Released when this frame ends, whatever ends it.
  std::optional<ScopedTransportReservation> reservation;
  // Placeholder only; both branches below overwrite it.
  Result<ExpandedHistoryReply> result = fail("overseas_history_network");
  TransportOutcome outcome;
  if (*envelope) {
    const TransportEnvelope& env = **envelope;
    // Registered before the fetch starts, so that a later request of this owner with a higher
    // epoch can already cancel this one.
    reservation.emplace(
        transport_reservation_table(),
        transport_reservation_table().register_reservation(env.owner, env.epoch, clock.now(), limits.reservation_life));
    auto race = std::make_shared<OverseasHandoffRace>();
    OverseasHandoffAbandon abandon_on_exit{race};
    // Must be set before the lambda below copies `options`; otherwise the fetch would run without
    // a way to be abandoned.
    options.cancel = &race->abandon;
    const auto deadline = clock.now() + env.budget;
    auto executor = co_await boost::asio::this_coro::executor;
    // The task may outlive this frame, so it captures copies of the envelope, query, headers and
    // options. Only `state` is held by reference and must outlive the task.
    boost::asio::co_spawn(
        executor,
        [&state, race, envelope = *envelope, query, headers, options]() -> Task<void> {
          TransportOutcome fetch_outcome;
          auto fetched = co_await fetch_overseas_history(state, envelope, query, headers, options, fetch_outcome);
          {
            // The result is stored before the permit is added, so a request woken by this permit
            // finds it in place.
            std::lock_guard lock(race->mutex);
            race->result = std::move(fetched);
            race->outcome = fetch_outcome;
          }
          race->wake.add_permits(1);
        },
        boost::asio::detached);
    // The callback owns a share of the block and touches nothing of this frame, so a late firing
    // is harmless to a request that has already ended.
    reservation->get().signal->on_fire([race] {
      race->cancelled = true;
      race->wake.add_permits(1);
    });
    // With an injected clock the budget is kept by a second task sleeping on that clock, and the
    // real-time limit of 365 days merely stands in for no limit. Without one, the semaphore's own
    // time limit is the budget.
    if (limits.clock) {
      boost::asio::co_spawn(
          executor,
          [race, &clock, deadline]() -> Task<void> {
            co_await clock.sleep_until(deadline);
            race->budget_spent = true;
            race->wake.add_permits(1);
          },
          boost::asio::detached);
      co_await race->wake.consume(std::chrono::hours(24 * 365));
    } else if (!co_await race->wake.consume(env.budget)) {
      race->budget_spent = true;
    }
    {
      // A stored result wins even if the budget or a takeover woke the request, so a finished
      // fetch is not thrown away. Only without a result does the cancel flag decide between the
      // canceled and the time-out code.
      std::lock_guard lock(race->mutex);
      if (race->result) {
        result = std::move(*race->result);
        outcome = race->outcome;
      } else {
        result = race->cancelled ? fail("overseas_history_canceled", "a newer request of the owner took over")
                                 : fail("overseas_history_timeout", "the transport budget elapsed");
      }
    }
  } else {
    std::optional<TransportEnvelope> no_envelope;  // a named value: coroutine parameters copy lvalues safely
    result = co_await fetch_overseas_history(state, no_envelope, query, headers, options, outcome);
  }

  http::Response reply;
  reply.headers.add("content-type", "application/json");
  reply.headers.add("x-orvanta-history-engine", std::string(kOverseasHistoryEngine));
  if (result) {
    reply.status = 200;
    reply.headers.add("x-orvanta-transport-failure", "none");
    overseas_handoff_log(state, query, nlohmann::json::object(), &result->summary, "served", started, monotonic_now());
    reply.body = std::move(result->body);
    co_return reply;
  }
  const std::string& code = result.error().code;
  nlohmann::json body = {{"s", "error"}, {"errmsg", code}};
  overseas_handoff_log(state, query, body, nullptr, "failed", started, monotonic_now());
  // The status is the one the fetch put in `outcome`, such as 429. When the budget or a takeover
  // ended the wait, `outcome` was not copied from the race and the page gets 502.
  reply.status = outcome.status ? static_cast<unsigned>(*outcome.status) : 502;
  auto [kind, connect] = overseas_transport_failure(code);
  reply.headers.add("x-orvanta-transport-failure", std::string(kind));
  if (connect) reply.headers.add("x-orvanta-transport-connect-failure", std::string(*connect));
  if (outcome.retry_after) reply.headers.add("retry-after", *outcome.retry_after);
  reply.body = body.dump();
  co_return reply;
}

}  // namespace orv::market_transport
