#include "backend/market_transport/market_router_udf_history.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "backend/account/account_refresh.hpp"
#include "backend/history/history_events.hpp"
#include "backend/http_client.hpp"
#include "backend/market_transport/hk_futures_history_reply.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "canonical_json.hpp"
#include "executor_api/executor_api.hpp"
#include "hk_history/hk_history_context.hpp"
#include "json_text_out.hpp"

namespace orv::market_transport {
namespace {

constexpr std::string_view kUdfHistoryPath = "/v1/market/udf/history";

std::optional<std::int64_t> udf_signed_integer(cme::JsonRef v) {
  if (v.type() == cme::JsonType::kInt) return v.int_value();
  if (v.type() == cme::JsonType::kUInt &&
      v.uint_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.uint_value());
  return std::nullopt;
}

std::string_view udf_value_text(cme::JsonRef v) {
  const std::uint32_t begin = v.begin_offset();
  return v.document().text().substr(begin, v.end_offset() - begin);
}

// The engine reply's `value` when `ok` is true; else its `error` text, or
// `fallback` when it has none.
Result<std::optional<cme::JsonRef>> udf_engine_value(const cme::JsonDocument& reply, std::string_view fallback) {
  const cme::JsonRef root = reply.root();
  auto ok = root.find("ok");
  if (root.is_object() && ok && ok->type() == cme::JsonType::kBool && ok->bool_value()) return root.find("value");
  if (auto error = root.find("error"); error && error->is_string())
    return remote::remote_fail(std::string(error->string_value()));
  return remote::remote_fail(std::string(fallback));
}

std::string udf_error_body(std::string_view code) {
  std::string body = "{\"errmsg\":";
  cme::append_json_string(body, code);
  body += ",\"s\":\"error\"}";
  return body;
}

// One finished answer: headers, body and its log line.
http::Response udf_answer(AppState& state, const history::HistoryQuery& query,
                          std::chrono::steady_clock::time_point started, std::string_view engine, unsigned status,
                          std::string body, const history::HistoryAnswerSummary& summary) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.headers.add("x-orvanta-history-engine", std::string(engine));
  reply.body = std::move(body);
  history::log_history_request(state, query, summary, engine, status >= 200 && status < 300 ? "served" : "failed",
                               started, std::chrono::steady_clock::now());
  return reply;
}

http::Response udf_failure(AppState& state, const history::HistoryQuery& query,
                           std::chrono::steady_clock::time_point started, std::string_view engine,
                           std::string_view code) {
  history::HistoryAnswerSummary summary;
  summary.s = "error";
  return udf_answer(state, query, started, engine, 502, udf_error_body(code), summary);
}

// The router's answer as the route sees it after reading its bytes once.
struct UdfRouterAnswer {
  int status = 0;
  std::string body;
  bool json = false;
  history::HistoryAnswerSummary summary;
};

}  // namespace

bool udf_history_needs_hk_plan(const history::HistoryQuery& query) {
  return (query.symbol == "future:HKEX:HSI0" || query.symbol == "future:HKEX:MHI0") &&
         !cme::is_hk_native_resolution(query.resolution);
}

std::string udf_hk_plan_context(const history::HistoryQuery& query) {
  std::string out = "{\"countback\":";
  cme::append_i64(out, query.countback);
  out += ",\"from\":";
  cme::append_i64(out, query.from);
  out += ",\"request_id\":\"native-hk-history\",\"target\":{\"canonical\":";
  cme::append_json_string(out, query.symbol);
  out += ",\"price_mode\":";
  out += query.price_mode == "back_adjusted" ? "\"back_adjusted\"" : "\"raw_unadjusted\"";
  out += ",\"resolution\":";
  cme::append_json_string(out, query.resolution);
  out += "},\"to\":";
  cme::append_i64(out, query.to);
  out += ",\"window_contract\":\"orv_countback_lower_bound_v2\"}";
  return out;
}

Result<void> apply_hk_source_context(std::string_view plan_reply, remote::FuturesHistoryQuery& pairs) {
  auto doc = cme::JsonDocument::parse(plan_reply);
  if (!doc) return remote::remote_fail("hk_history_plan_failed");
  auto value = udf_engine_value(*doc, "hk_history_plan_failed");
  if (!value) return std::unexpected(value.error());
  std::optional<cme::JsonRef> source = *value ? (*value)->find("source_context") : std::nullopt;
  if (!source || !source->is_object()) return remote::remote_fail("hk_history_plan_failed");
  auto target = source->find("target");
  auto resolution = target ? target->find("resolution") : std::nullopt;
  if (!resolution || !resolution->is_string()) return remote::remote_fail("hk_history_resolution_invalid");
  for (auto& [key, text] : pairs) {
    if (key == "resolution") {
      text = std::string(resolution->string_value());
    } else if (key == "from" || key == "to" || key == "countback") {
      auto member = source->find(key);
      if (!member) return remote::remote_fail("hk_history_plan_failed");
      text = std::string(udf_value_text(*member));
    }
  }
  return {};
}

history::HistoryAnswerSummary summarize_history_answer_tokens(cme::JsonRef answer) {
  history::HistoryAnswerSummary out;
  if (!answer.is_object()) return out;
  if (auto t = answer.find("t"); t && t->is_array()) {
    out.rows = t->size();
    std::optional<cme::JsonRef> last;
    for (cme::JsonRef e : t->elements()) {
      if (!last) out.first = udf_signed_integer(e);
      last = e;
    }
    if (last) out.last = udf_signed_integer(*last);
  }
  if (auto s = answer.find("s"); s && s->is_string()) out.s = std::string(s->string_value());
  if (auto no_data = answer.find("noData"); no_data && no_data->type() == cme::JsonType::kBool)
    out.no_data = no_data->bool_value();
  if (auto next_time = answer.find("nextTime")) out.next_time = udf_signed_integer(*next_time);
  return out;
}

Task<http::Response> market_router_udf_history(AppState& state, history::HistoryQuery query,
                                               std::chrono::steady_clock::time_point started, std::string engine,
                                               std::string error_prefix) {
  remote::FuturesHistoryQuery pairs = remote::parse_futures_history_query(query, query.raw_query);

  // HK planning: which source resolution and window the router is asked for.
  const bool planned = udf_history_needs_hk_plan(query);
  std::string context;
  if (planned) {
    context = udf_hk_plan_context(query);
    Result<void> applied;
    co_await run_blocking([&] {
      const std::string reply =
          cme::execute_request_json("{\"context\":" + context + ",\"operation\":\"hk_server_history_plan\"}");
      applied = apply_hk_source_context(reply, pairs);
    });
    if (!applied) co_return udf_failure(state, query, started, engine, applied.error().code);
  }

  auto token = co_await account::account_access_token(state);
  if (!token) co_return udf_failure(state, query, started, engine, token.error().code);

  const std::string network_code = error_prefix + "_history_network";
  const std::string base = remote::market_router_base_url();
  // Bearer tokens go only to an https router (or one on this machine).
  if (!remote::market_router_base_allowed(base)) co_return udf_failure(state, query, started, engine, network_code);
  auto request = shared_client_request_str(*state.backend_client, "GET",
                                           base + std::string(kUdfHistoryPath) + "?" +
                                               remote::encode_futures_history_query(pairs));
  request.header("Authorization", "Bearer " + *token);
  request.request().total_timeout = transport_limits(state).market_router_history;

  // One blocking job: the exchange, then one strict read of the body, which
  // checks it and gives the log its summary (the engine reads it itself on the
  // planned path).
  Result<UdfRouterAnswer> answer = remote::remote_fail(network_code);
  co_await run_blocking([&] {
    auto got = request.send();
    if (!got) return;
    UdfRouterAnswer a;
    a.status = got->status;
    a.body = std::move(got->body);
    const bool engine_reads = planned && a.status >= 200 && a.status <= 299;
    if (!engine_reads) {
      auto doc = cme::JsonDocument::parse(a.body, cme::JsonSource::kDocument);
      a.json = doc.has_value();
      if (doc) a.summary = summarize_history_answer_tokens(doc->root());
    }
    answer = std::move(a);
  });
  if (!answer) co_return udf_failure(state, query, started, engine, network_code);
  const std::string json_code = error_prefix + "_history_json";
  const unsigned status = static_cast<unsigned>(answer->status);

  if (!planned || answer->status < 200 || answer->status > 299) {
    if (!answer->json) co_return udf_failure(state, query, started, engine, json_code);
    co_return udf_answer(state, query, started, engine, status, std::move(answer->body), answer->summary);
  }

  // HK validation: the engine reads the router's bars and builds the chart's
  // window; its value is shaped into the reply once.
  Result<HkFuturesHistoryReply> shaped = remote::remote_fail("hk_history_validation_failed");
  co_await run_blocking([&] {
    std::string engine_request = "{\"context\":" + context + ",\"operation\":\"hk_server_history\",\"payload\":";
    engine_request += answer->body;
    engine_request += '}';
    const std::string reply_text = cme::execute_request_json(engine_request);
    auto reply = cme::JsonDocument::parse(reply_text);
    if (!reply) return;
    auto value = udf_engine_value(*reply, "hk_history_validation_failed");
    if (!value) {
      // A request the engine could not read is the router's body that is not JSON.
      if (value.error().code == "executor_request_invalid" &&
          !cme::JsonDocument::parse(answer->body, cme::JsonSource::kDocument))
        shaped = remote::remote_fail(json_code);
      else
        shaped = std::unexpected(value.error());
      return;
    }
    shaped = hk_futures_history_response(*value);
  });
  if (!shaped) co_return udf_failure(state, query, started, engine, shaped.error().code);
  co_return udf_answer(state, query, started, engine, status, std::move(shaped->body), shaped->summary);
}

}  // namespace orv::market_transport
