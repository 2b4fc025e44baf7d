#include "backend/tdx_universe/etf_history_gate.hpp"

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/market_manifest.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/tdx_universe/tdx_refresh_state.hpp"
#include "platform/http_status_text.hpp"
#include "platform/json_text.hpp"

namespace orv::tdx {
namespace {
using nlohmann::json;

struct GateReply {
  Result<net::HttpResponse> reply = fail("request_failed", "not sent");
};

}  // namespace

EtfHistoryGateEnv etf_history_gate_env(const AppState& state) {
  EtfHistoryGateEnv env;
  market::MarketDataFolders folders{state.runtime.app_data_dir, state.runtime.resource_dir};
  env.fund_symbols = [folders]() -> Result<std::set<std::string>> {
    auto catalog = market::current_market_catalog(folders);
    std::set<std::string> out;
    // No universe file yet (first run): no fund is known, every one is asked.
    if (!catalog && market::no_catalog_installable_yet(catalog.error())) return out;
    if (!catalog) return std::unexpected(catalog.error());
    for (const auto& row : (*catalog)->instruments())
      if (row.kind == "fund") out.insert(row.symbol);
    return out;
  };
  env.client = state.backend_client.get();
  env.sidecar_port = state.runtime.python_fallback_port;
  env.local_history_token = state.runtime.local_history_token;
  env.log = [log_dir = state.runtime.log_dir](std::string_view event, const json& fields) {
    append_tdx_refresh_log(log_dir, event, fields);
  };
  return env;
}

std::vector<std::pair<std::size_t, std::string>> etf_history_candidates(const std::vector<TdxSecurityRow>& rows,
                                                                        bool full_audit,
                                                                        const std::set<std::string>& fund_symbols) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (market::classify_tdx_security(rows[i].market, rows[i].code) != market::TdxSecurityKind::etf) continue;
    if (full_audit || !fund_symbols.contains(rows[i].code)) out.emplace_back(i, rows[i].code);
  }
  return out;
}

Result<std::set<std::string>> read_etf_availability(const json& reply, std::size_t sent) {
  const bool ok = reply.is_object() && reply.contains("s") && reply["s"] == "ok" && reply.contains("checked") &&
                  reply["checked"].is_number_integer() && reply["checked"].get<std::int64_t>() >= 0 &&
                  static_cast<std::uint64_t>(reply["checked"].get<std::int64_t>()) == sent;
  if (!ok) return fail("tdx_etf_history_batch_incomplete", "tdx_etf_history_batch_incomplete");
  if (!reply.contains("available") || !reply["available"].is_array())
    return fail("tdx_etf_history_batch_missing_available", "tdx_etf_history_batch_missing_available");
  std::set<std::string> out;
  for (const json& v : reply["available"])
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

Task<Result<std::vector<TdxSecurityRow>>> gate_etfs_on_local_history(std::vector<TdxSecurityRow> rows,
                                                                     bool full_audit, EtfHistoryGateEnv env) {
  auto funds = env.fund_symbols ? env.fund_symbols() : Result<std::set<std::string>>{};
  if (!funds) co_return std::unexpected(funds.error());
  const auto candidates = etf_history_candidates(rows, full_audit, *funds);
  funds->clear();

  std::vector<bool> drop(rows.size(), false);
  std::size_t excluded = 0;
  if (!candidates.empty()) {
    json symbols = json::array();
    for (const auto& c : candidates) symbols.push_back(c.second);
    const std::string url = "http://127.0.0.1:" + std::to_string(env.sidecar_port) + "/history/etf-availability";
    RequestBuilder request = shared_client_request_str(*env.client, "POST", url);
    request.header("Content-Type", "application/json").body(json{{"symbols", symbols}}.dump());
    if (!env.local_history_token.empty()) request.header("x-orvanta-local-history-token", env.local_history_token);
    request.request().total_timeout = kEtfHistoryGateLimit;
    request.request().max_body_bytes = kEtfHistoryReplyCap;
    request.request().follow_redirects = false;  // one exchange with the sidecar; the token goes nowhere else
    GateReply r;
    co_await run_outbound([&] { r.reply = request.send(); });
    if (!r.reply)
      co_return fail("tdx_etf_history_batch_request", "tdx_etf_history_batch_request: " + r.reply.error().message);
    if (r.reply->status < 200 || r.reply->status > 299)
      co_return fail("tdx_etf_history_batch_http",
                     "tdx_etf_history_batch_http: " + http::status_with_reason(r.reply->status));
    json body;
    if (auto parsed = parse_json_text(r.reply->body, body); !parsed.ok)
      co_return fail("tdx_etf_history_batch_json", "tdx_etf_history_batch_json: " + parsed.error);
    auto available = read_etf_availability(body, candidates.size());
    if (!available) co_return std::unexpected(available.error());
    for (const auto& [position, symbol] : candidates) {
      if (available->contains(symbol)) continue;
      drop[position] = true;
      ++excluded;
      if (env.log) env.log("tdx_etf_without_history_excluded", json{{"symbol", symbol}});
    }
  }
  if (env.log) env.log("tdx_etf_history_gate", json{{"excluded", excluded}, {"full_audit", full_audit}});
  std::vector<TdxSecurityRow> kept;
  kept.reserve(rows.size() - excluded);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(rows[i]));
  co_return kept;
}

}  // namespace orv::tdx
