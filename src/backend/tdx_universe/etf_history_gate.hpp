// The last filter of a TDX universe run: a fund enters the universe only when
// the local history sidecar can serve price history for it. Funds the current
// catalog already lists as funds pass without asking unless the run is a full
// audit; the rest go to the sidecar in one request, and every fund it does not
// report as available is removed (each removal and a summary are logged).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/tdx_universe/tdx_protocol.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
class HttpClientHolder;
struct AppState;
}  // namespace orv

namespace orv::tdx {

inline constexpr std::chrono::seconds kEtfHistoryGateLimit{45};
// Largest availability reply taken, after decoding: the symbols asked about fit
// in well under 1 MiB; a longer reply fails as the batch's request.
inline constexpr std::uint64_t kEtfHistoryReplyCap = 16u << 20;

struct EtfHistoryGateEnv {
  // The symbols of the current catalog's "fund" instruments, or its error.
  std::function<Result<std::set<std::string>>()> fund_symbols;
  HttpClientHolder* client = nullptr;
  std::uint16_t sidecar_port = 0;
  std::string local_history_token;  // sent when not empty
  std::function<void(std::string_view event, const nlohmann::json& fields)> log;
};

// The env of the running service (the process catalog, the backend client,
// the sidecar port and token, tdx_universe_refresh.log).
EtfHistoryGateEnv etf_history_gate_env(const AppState& state);

// The symbols to ask about for `rows`: every etf code with `full_audit`, else
// those not in `fund_symbols`; (position, code) in row order.
std::vector<std::pair<std::size_t, std::string>> etf_history_candidates(const std::vector<TdxSecurityRow>& rows,
                                                                        bool full_audit,
                                                                        const std::set<std::string>& fund_symbols);

// The available symbols of a sidecar reply to `sent` symbols, or
// "tdx_etf_history_batch_incomplete" / "tdx_etf_history_batch_missing_available".
Result<std::set<std::string>> read_etf_availability(const nlohmann::json& reply, std::size_t sent);

// The rows without the funds that have no local history, in their order; or
// the error that ends the run ("tdx_etf_history_batch_request: E",
// "tdx_etf_history_batch_http: <n> <reason>", "tdx_etf_history_batch_json: E",
// the two reply texts, or the catalog's error).
Task<Result<std::vector<TdxSecurityRow>>> gate_etfs_on_local_history(std::vector<TdxSecurityRow> rows,
                                                                     bool full_audit, EtfHistoryGateEnv env);

}  // namespace orv::tdx
