/*
 * Answers a futures history request with a JSON body, choosing between two ways to get the bars.
 * After the account token is obtained, an unadjusted request under a keyring is planned and
 * executed locally; if that fails, its reason is kept and the router's descriptor plan is fetched
 * and executed instead. A coverage failure at the start of the source can lead to one probe
 * request and a second execution. The local way may need the bootstrap runner, a process-wide hook
 * that has to be set beforehand. Timings and the fallback reason travel with the reply.
 */
#include "backend/market_transport/futures_descriptor_history.hpp"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/account/account_refresh.hpp"
#include "backend/core/background_logging.hpp"
#include "backend/core/http_client.hpp"
#include "backend/history/history_events.hpp"
#include "backend/market_transport/client_v2_executor.hpp"
#include "backend/market_transport/descriptor_plan_executor.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/market_lease.hpp"
#include "derive/rule_assets.hpp"
#include "history_plan/history_planner.hpp"
#include "platform/ascii_text.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {
namespace {

using Members = cme::JsonValue::Object;
using SteadyTime = std::chrono::steady_clock::time_point;

// The engine name goes into a reply header and the log. The router's name also marks failures that
// come before any router request, such as a missing account token.
constexpr std::string_view kRouterEngine = "market-router-futures-history";
constexpr std::string_view kClientV2Engine = "client-v2-local-history";
// Bounds one router exchange as a whole. A request that also needs the probe can spend up to 40 s
// on the two.
constexpr std::chrono::milliseconds kDescriptorRequestTimeout{20000};

// The mutex guards the runner, which may be replaced while requests are being served.
struct DescriptorRouteHooks {
  std::mutex mutex;
  DescriptorRouteBootstrap bootstrap;
};

// Built on first use, with thread-safe initialisation by the language, so it is ready whichever
// caller comes first.
DescriptorRouteHooks& descriptor_route_hooks() {
  static DescriptorRouteHooks hooks;
  return hooks;
}

// Keeps two decimals: 12.3456 becomes 1234.56, rounds to 1235 and returns as 12.35.
double descriptor_route_round_ms(double ms) { return std::round(ms * 100.0) / 100.0; }

// JSON has no form for NaN or infinity, so such a time is written as null.
cme::JsonValue descriptor_route_ms_value(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  return descriptor_route_round_ms(ms);
}

// Times in the wrong order give 0, so no negative duration reaches a reply.
double descriptor_route_ms_between(SteadyTime a, SteadyTime b) {
  if (b < a) return 0;
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Counts and bytes are written exactly and times are rounded. An entry that already has one of
// these names is replaced.
void descriptor_route_add_timings(Members& out, const remote::CdnFetchTimings& t) {
  out.insert_or_assign("cdn_object_count", cme::JsonValue(t.object_count));
  out.insert_or_assign("cdn_cache_hits", cme::JsonValue(t.cache_hits));
  out.insert_or_assign("cdn_cache_misses", cme::JsonValue(t.cache_misses));
  out.insert_or_assign("cdn_expected_bytes", cme::JsonValue(t.expected_bytes));
  out.insert_or_assign("cdn_request_to_headers_ms", descriptor_route_ms_value(t.request_to_headers_ms));
  out.insert_or_assign("cdn_body_download_ms", descriptor_route_ms_value(t.body_download_ms));
  out.insert_or_assign("cdn_sha256_ms", descriptor_route_ms_value(t.sha256_ms));
  out.insert_or_assign("cdn_arrow_decode_ms", descriptor_route_ms_value(t.arrow_decode_ms));
}

// The extras go in first and the three fixed members are set on top of them, so a diagnostic
// cannot stand in for the error code.
std::string descriptor_route_error_body(std::string_view code, std::string_view detail, const Members& extra = {}) {
  cme::JsonValue body(extra);
  body.set("s", "error");
  body.set("errmsg", code);
  body.set("detail", detail);
  return cme::write_json(body);
}

// The HTTP status is 200 for failures as well; a client tells them by "s":"error" in the body.
http::Response descriptor_route_reply(std::string body, std::string_view engine) {
  http::Response reply;
  reply.status = 200;
  reply.headers.add("content-type", "application/json");
  reply.headers.add("x-orvanta-history-engine", std::string(engine));
  reply.body = std::move(body);
  return reply;
}

// One history.formal line from what the reply held (the reply is not parsed again).
void descriptor_route_log(const AppState& state, const history::HistoryQuery& query, std::string_view engine,
                          std::string_view status, SteadyTime started, const FuturesReplySummary& summary,
                          std::optional<std::string> source, const Members* diagnostics) {
  // The diagnostics cross from one JSON library to the other as text. Parsing runs without
  // exceptions, and a text that cannot be read leaves the diagnostics out of the event instead of
  // failing the request.
  std::optional<nlohmann::json> diag;
  if (diagnostics) {
    nlohmann::json parsed = nlohmann::json::parse(cme::write_json(cme::JsonValue(*diagnostics)), nullptr, false);
    if (!parsed.is_discarded()) diag = std::move(parsed);
  }
  nlohmann::json event =
      history::history_request_event(query, nlohmann::json::object(), engine, status,
                                     history::history_elapsed_ms(started, std::chrono::steady_clock::now()),
                                     source, diag);
  // These members are added to the finished event; a reply without bars logs null for its first
  // and last time.
  event["rows"] = summary.rows;
  event["first"] = summary.first ? nlohmann::json(*summary.first) : nlohmann::json(nullptr);
  event["last"] = summary.last ? nlohmann::json(*summary.last) : nlohmann::json(nullptr);
  event["s"] = summary.s.empty() ? nlohmann::json(nullptr) : nlohmann::json(summary.s);
  history::submit_history_request_event(state, std::move(event));
}

// A failed request has no reply to summarise, so the log line gets just the error mark and the
// default values.
FuturesReplySummary descriptor_route_error_summary() {
  FuturesReplySummary s;
  s.s = "error";
  return s;
}

// Separates failures that may pass from those that need a new sign-in.
// "account_refresh_failed:503" matches by its leading 5 and counts as a network failure, while
// "account_refresh_failed:401" does not.
bool descriptor_route_network_account_failure(std::string_view text) {
  return text.starts_with("account_network_failed") || text.starts_with("account_read_failed") ||
         text.starts_with("account_refresh_failed:5") || text == "account_invalid_response" ||
         text.find("temporarily_unavailable") != std::string_view::npos;
}

// Lease expiry is judged by the state's own clock when it has one, otherwise by the system's.
std::uint64_t descriptor_route_wall_secs(const AppState& state) {
  return state.remote_history_clock ? state.remote_history_clock->wall_secs() : system_task_clock().wall_secs();
}

// Returns nothing on success and the failure text otherwise; a runner that was not set is a
// failure too. The runner is copied and the mutex freed before the await, because a bootstrap can
// take long and the coroutine must not suspend while holding it.
Task<std::optional<std::string>> descriptor_route_run_bootstrap(AppState& state) {
  DescriptorRouteBootstrap runner;
  {
    std::lock_guard lock(descriptor_route_hooks().mutex);
    runner = descriptor_route_hooks().bootstrap;
  }
  if (!runner) co_return std::string("futures_authority_bootstrap_unavailable");
  co_return co_await runner(state);
}

// One of the two is filled: the execution on success, otherwise the reason, which ends up in the
// diagnostics.
struct ClientV2Attempt {
  std::optional<ClientV2Execution> served;
  std::string failure;
};

// The client_v2 attempt: lease and installed authority of one identity
// (bootstrapping once when they are missing or differ), a plan of that
// authority, and its execution. Any failure is returned as text.
Task<ClientV2Attempt> descriptor_route_client_v2(AppState& state, const history::HistoryQuery& query) {
  ClientV2Attempt out;
  // Requires that the state has a cache; the caller tests this before it starts an attempt.
  remote::AuthorityCache& cache = *state.futures_authority_cache;
  std::optional<MarketLease> lease = remote::read_market_lease(state, descriptor_route_wall_secs(state));
  remote::SharedAuthority authority = cache.installed();
  // Generation and digest must both agree, because the plan comes from the authority while its
  // downloads are paid for with the lease.
  const auto same_identity = [](const MarketLease& l, const cme::ResolvedAuthorityIndex& a) {
    return a.generation == l.generation && a.manifest_sha256 == l.manifest_sha256;
  };
  // The two null tests come first, as the comparison reads through both.
  if (!lease || !authority || !same_identity(*lease, *authority)) {
    if (auto failed = co_await descriptor_route_run_bootstrap(state)) {
      out.failure = std::move(*failed);
      co_return out;
    }
    // Both are read again, since the earlier handle still refers to the authority from before the
    // bootstrap.
    authority = cache.installed();
    lease = remote::read_market_lease(state, descriptor_route_wall_secs(state));
    if (!authority) {
      out.failure = "client_v2_cache_after_refresh:" +
                    remote::AuthorityCacheError{remote::AuthorityCacheError::Kind::kUnavailable, ""}.debug_text();
      co_return out;
    }
    if (!lease) {
      out.failure = "client_v2_lease_unavailable";
      co_return out;
    }
    // Lease and authority are read one after the other, not under one lock, so they can still
    // disagree if another bootstrap finishes in between. The attempt then gives up and does not
    // bootstrap a second time.
    if (!same_identity(*lease, *authority)) {
      out.failure = "client_v2_lease_identity_mismatch";
      co_return out;
    }
  }
  // Must come before the cast to an unsigned type below, where -1 would turn into
  // 18446744073709551615 bars.
  if (query.countback < 0) {
    out.failure = "client_v2_countback_invalid";
    co_return out;
  }
  cme::HistoryPlanQuery plan_query{query.symbol, query.resolution, query.from, query.to,
                                   static_cast<std::uint64_t>(query.countback)};
  auto plan = cme::plan_history(*authority, plan_query);
  if (!plan) {
    out.failure = "client_v2_plan:" + remote::AuthorityCacheError{remote::AuthorityCacheError::Kind::kCore,
                                                                  std::string(cme::history_plan_error_name(plan.error()))}
                                          .debug_text();
    co_return out;
  }
  // The plan carries its own copy of the identity, so the lease is checked against what will
  // really be executed.
  if (plan->generation != lease->generation || plan->manifest_sha256 != lease->manifest_sha256) {
    out.failure = "client_v2_plan_lease_identity_mismatch";
    co_return out;
  }
  // Drops the handle before the downloads, so an authority that is replaced meanwhile need not
  // stay in memory until they end.
  authority.reset();
  auto executed = co_await client_v2_plan_executor(std::move(*plan), lease->lease, query.from, query.to,
                                                   query.countback);
  if (!executed) {
    out.failure = executed.error().message;
    co_return out;
  }
  out.served = std::move(*executed);
  co_return out;
}

// Joins the pairs in the given order, so from 1 and to 2 give "from=1&to=2". Values are
// percent-encoded and keys are not, so keys must be plain literals.
std::string descriptor_route_query(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += percent_encode_component(value);
  }
  return out;
}

// Any HTTP answer counts as a reply here, error statuses included; the failure text is for
// exchanges that brought none.
struct RouterExchange {
  std::optional<net::HttpResponse> reply;
  std::string failure;  // the client's text when there is no reply
};

// The address and token are references held across a suspension. Callers may pass temporaries as
// long as they await the call in the same expression.
Task<RouterExchange> descriptor_route_get(AppState& state, const std::string& url, const std::string& token) {
  RouterExchange out;
  // Tested before the request is built, so the account's token is not attached for a base address
  // that is not allowed.
  if (!market_router_base_allowed(market_router_base_url(state.endpoints))) {
    out.failure = "market_router_base_refused";
    co_return out;
  }
  RequestBuilder builder = market_router_request(*state.backend_client, "GET", url);
  with_bearer_token(builder, token);
  builder.request().total_timeout = kDescriptorRequestTimeout;
  builder.request().max_body_bytes = kJsonReplyCap;
  // This value stands if the sending job does not get to run, so the code below still finds a
  // proper failure.
  Result<net::HttpResponse> got = remote::remote_fail("market_router_not_sent");
  co_await run_outbound([&] { got = builder.send(); });
  if (!got) {
    out.failure = got.error().message.empty() ? got.error().code : got.error().message;
    co_return out;
  }
  out.reply = std::move(*got);
  co_return out;
}

// The probe's plan confirms the source start of the first plan.
bool descriptor_route_probe_confirms(const cme::JsonRef& probe, const cme::JsonRef& first) {
  // Each test below must pass: the range before the start is empty, the start is verified and no
  // package is offered. A missing member or one of another type counts as not confirmed.
  if (!probe.is_object()) return false;
  auto reason = probe.find("selection_empty_reason");
  auto verified = probe.find("source_start_verified");
  auto packages = probe.find("packages");
  if (!reason || !reason->is_string() || reason->string_value() != "before_source_range") return false;
  if (!verified || verified->type() != cme::JsonType::kBool || !verified->bool_value()) return false;
  if (!packages || !packages->is_array() || packages->size() != 0) return false;
  // Both plans must describe the same series from the same release; otherwise a start confirmed by
  // one could be applied to the data of another.
  static constexpr std::string_view kIdentity[] = {"canonical_id",    "period",          "resolution",
                                                   "generation",      "manifest_sha256", "window_contract",
                                                   "history_price_mode"};
  return json_members_equal(kIdentity, probe, first);
}

}  // namespace

// Replaces the runner for later requests; one that is already running keeps the copy it took.
void set_descriptor_route_bootstrap(DescriptorRouteBootstrap runner) {
  std::lock_guard lock(descriptor_route_hooks().mutex);
  descriptor_route_hooks().bootstrap = std::move(runner);
}

RequestBuilder& with_bearer_token(RequestBuilder& request, const std::string& token) {
  request.header("Authorization", "Bearer " + token);
  return request;
}

// The router's own code decides first and the status only when that code is missing or not known
// here. Status 500 with "invalid_request" gives "invalid_request"; without a code, 404 gives
// "futures_history_unavailable" and 502 gives "futures_history_network".
std::string router_error_code_map(std::optional<cme::JsonRef> body, int status) {
  std::string router_code;
  if (body && body->is_object()) {
    // A code that is not a string is treated as if there were none.
    if (auto code = body->find("code"); code && code->is_string()) router_code = std::string(code->string_value());
  }
  std::string mapped;
  if (router_code == "unknown_symbol" || router_code == "unknown_instrument" || router_code == "ambiguous_instrument")
    mapped = "unsupported_symbol";
  else if (router_code == "invalid_request")
    mapped = "invalid_request";
  else if (router_code == "permission_denied")
    mapped = "forbidden";
  else if (router_code == "source_rate_limited")
    mapped = "rate_limited";
  else if (router_code == "unsupported_resolution")
    mapped = "unsupported_resolution";
  else if (status == 429)
    mapped = "rate_limited";
  else if (status == 401)
    mapped = "unauthorized";
  else if (status == 403)
    mapped = "forbidden";
  else if (status < 500)
    mapped = "futures_history_unavailable";
  else
    mapped = "futures_history_network";
  // The router's code is passed on as the detail even when the mapping does not know it, so the
  // cause is not lost.
  return descriptor_route_error_body(mapped, router_code.empty() ? "market_router_history_error" : router_code);
}

Task<http::Response> futures_descriptor_history(AppState& state, const history::HistoryQuery& query,
                                                std::chrono::steady_clock::time_point started,
                                                std::shared_ptr<http::AbandonSignal> abandoned) {
  auto token = co_await account::account_access_token(state);
  if (!token) {
    const std::string& text = token.error().code;
    // The client gets a coarse code and a fixed detail, while the exact account text goes into the
    // log line.
    const std::string_view code = descriptor_route_network_account_failure(text) ? "futures_history_network"
                                                                                  : "unauthorized";
    descriptor_route_log(state, query, kRouterEngine, "failed", started, descriptor_route_error_summary(), text,
                         nullptr);
    co_return descriptor_route_reply(descriptor_route_error_body(code, "account_access_unavailable"), kRouterEngine);
  }

  // client_v2 local execution, for unadjusted prices under a keyring.
  std::optional<std::string> client_v2_fallback;
  // Trimming and lower case serve this decision alone, so " Unadjusted " qualifies; the router
  // still receives the price mode as the client wrote it.
  const std::string mode = ascii_lower(trim_ascii_blank(query.price_mode));
  if (state.futures_authority_cache && !state.futures_authority_cache->keys().empty() &&
      (mode == "raw_unadjusted" || mode == "unadjusted")) {
    ClientV2Attempt attempt = co_await descriptor_route_client_v2(state, query);
    if (attempt.served) {
      Members extra;
      descriptor_route_add_timings(extra, attempt.served->timings);
      // Zero because no descriptor request was made, which keeps the member present in both kinds
      // of reply.
      extra.insert_or_assign("market_router_descriptor_ms", cme::JsonValue(0));
      extra.insert_or_assign("client_v2_local_execution", cme::JsonValue(true));
      std::string body = write_futures_history_reply(attempt.served->reply, extra);
      descriptor_route_log(state, query, kClientV2Engine, "served", started,
                           summarize_futures_history_reply(attempt.served->reply), std::nullopt, &extra);
      co_return descriptor_route_reply(std::move(body), kClientV2Engine);
    }
    // A failed local attempt is not an error for the client: the text is kept and the router is
    // asked next.
    client_v2_fallback = std::move(attempt.failure);
  }

  // The router's descriptor plan.
  const std::string url = market_router_base_url(state.endpoints) + "/v1/market/history/descriptors";
  const std::string delivery = history::query_param(query.raw_query, "delivery_mode").value_or("full");
  const std::string first_query = descriptor_route_query({
      {"instrument_id", query.symbol},
      {"calendar_sha256", cme::embedded_calendar_depth_identity()},
      {"resolution", query.resolution},
      {"from", std::to_string(query.from)},
      {"to", std::to_string(query.to)},
      {"countback", std::to_string(query.countback)},
      {"price_mode", query.price_mode},
      {"delivery_mode", delivery},
  });
  // The descriptor time covers the exchange and the parsing of the plan, since it ends once the
  // document has been read.
  const SteadyTime descriptor_start = std::chrono::steady_clock::now();
  RouterExchange exchange = co_await descriptor_route_get(state, url + "?" + first_query, *token);
  if (!exchange.reply) {
    descriptor_route_log(state, query, kRouterEngine, "failed", started, descriptor_route_error_summary(),
                         "market_router_network: " + exchange.failure, nullptr);
    co_return descriptor_route_reply(descriptor_route_error_body("futures_history_network", "market_router_network"),
                                     kRouterEngine);
  }
  // The plan is read once, on the blocking pool, into the strict reader's document.
  cme::Result<cme::JsonDocument> doc = cme::fail("market_router_invalid_json");
  // The body is moved into the document, so after this the reply is good for its status alone.
  // References into the plan stay valid while the document lives, which is to the end of this
  // function.
  co_await run_blocking([&] {
    doc = cme::JsonDocument::parse_owned(std::move(exchange.reply->body), cme::kJsonMaxOffsetInput,
                                         cme::kJsonMaxDepth);
  });
  // Comes before the status is looked at, because the error mapping needs the parsed body. A 502
  // with an HTML page is thus reported as invalid JSON.
  if (!doc || !doc->root().is_object()) {
    descriptor_route_log(state, query, kRouterEngine, "failed", started, descriptor_route_error_summary(),
                         "market_router_invalid_json", nullptr);
    co_return descriptor_route_reply(
        descriptor_route_error_body("futures_history_network", "market_router_invalid_json"), kRouterEngine);
  }
  const SteadyTime parsed_at = std::chrono::steady_clock::now();
  const double descriptor_ms = descriptor_route_ms_between(descriptor_start, parsed_at);

  Members diagnostics;
  remote::CdnFetchTimings timings;
  bool probe_verified = false;
  // Stays empty when the router answered with an error status; this later decides which of the two
  // error bodies is built.
  std::optional<Result<FuturesHistoryReply>> outcome;
  std::string error_body;
  std::string source;
  const int status = exchange.reply->status;
  if (status < 200 || status > 299) {
    error_body = router_error_code_map(doc->root(), status);
    source = "market_router_history_error";
  } else {
    DescriptorPlanRequest request{query.symbol, query.resolution, query.from, query.to, query.countback};
    // The first execution gets no source start. If the plan turns out not to cover the window, the
    // probe below may supply one.
    DescriptorPlanExecution run = co_await descriptor_plan_executor(std::nullopt, doc->root(), request, {}, abandoned);
    timings = run.timings;
    // Just this failure can come from a series that begins inside the requested window. Other
    // failures would not be cured by knowing the start.
    if (!run.outcome && run.outcome.error().message.starts_with("descriptor_history_window:InsufficientCoverage")) {
      if (auto start = verified_source_start_time(doc->root())) {
        // Asks for one bar right before the start: a start of 1000 gives from 999 and to 1000. An
        // honest start leaves nothing to deliver there, which is what the confirmation looks for.
        const std::string probe_query = descriptor_route_query({
            {"instrument_id", query.symbol},
            {"resolution", query.resolution},
            {"from", std::to_string(*start - 1)},
            {"to", std::to_string(*start)},
            {"countback", "1"},
            {"price_mode", query.price_mode},
            {"delivery_mode", "full"},
        });
        RouterExchange probe = co_await descriptor_route_get(state, url + "?" + probe_query, *token);
        // A probe that fails or does not confirm changes nothing, and the first execution's
        // failure stands.
        if (probe.reply && probe.reply->status >= 200 && probe.reply->status <= 299) {
          auto probe_doc = cme::JsonDocument::parse(probe.reply->body);
          if (probe_doc && descriptor_route_probe_confirms(probe_doc->root(), doc->root())) {
            probe_verified = true;
            // Runs the same plan again, now with the confirmed start. The timings are replaced,
            // not added up, so they describe the second execution.
            run = co_await descriptor_plan_executor(*start, doc->root(), request, {}, abandoned);
            timings = run.timings;
          }
        }
      }
    }
    outcome = std::move(run.outcome);
    source = "descriptor_transport_failed";
  }

  descriptor_route_add_timings(diagnostics, timings);
  diagnostics.insert_or_assign("market_router_descriptor_ms", descriptor_route_ms_value(descriptor_ms));
  // Runs from the parsed plan to this point, so a probe exchange and a second execution are
  // included.
  diagnostics.insert_or_assign("cdn_transport_ms",
                               descriptor_route_ms_value(descriptor_route_ms_between(parsed_at,
                                                                                     std::chrono::steady_clock::now())));
  // Null means that the local way was not tried; a text is the reason why it failed.
  diagnostics.insert_or_assign("client_v2_fallback",
                               client_v2_fallback ? cme::JsonValue(*client_v2_fallback) : cme::JsonValue(nullptr));
  diagnostics.insert_or_assign("boundary_probe_verified", cme::JsonValue(probe_verified));

  // Two questions in order: whether a plan was executed at all, and whether it succeeded.
  if (outcome && *outcome) {
    std::string body = write_futures_history_reply(**outcome, diagnostics);
    descriptor_route_log(state, query, kRouterEngine, "served", started, summarize_futures_history_reply(**outcome),
                         std::nullopt, &diagnostics);
    co_return descriptor_route_reply(std::move(body), kRouterEngine);
  }
  if (outcome) {
    const std::string& text = outcome->error().message;
    // The client gets the part before the first colon:
    // "descriptor_history_window:InsufficientCoverage" becomes "descriptor_history_window".
    // Without a colon the whole text is kept.
    std::string detail = text.substr(0, text.find(':'));
    if (detail.empty()) detail = "descriptor_transport_failed";
    const std::string_view code =
        detail.starts_with("descriptor_fetch_") ? "futures_history_network" : "futures_history_unavailable";
    error_body = descriptor_route_error_body(code, detail, diagnostics);
  } else {
    // The router's error body gets the diagnostics beside its own members.
    auto mapped = cme::JsonDocument::parse(error_body);
    cme::JsonValue body = mapped ? cme::to_json_value(mapped->root()) : cme::JsonValue::object();
    // emplace leaves existing members alone, so a diagnostic cannot overwrite the mapped code or
    // detail.
    for (const auto& [name, value] : diagnostics) body.as_object().emplace(name, value);
    error_body = cme::write_json(body);
  }
  // The source tells the log which stage failed, the router's answer or the execution of its plan;
  // the finer reason is in the reply's detail.
  descriptor_route_log(state, query, kRouterEngine, "failed", started, descriptor_route_error_summary(), source,
                       &diagnostics);
  co_return descriptor_route_reply(std::move(error_body), kRouterEngine);
}

}  // namespace orv::market_transport
