// The sidecar's source capabilities of an A-share history request: one call to
// the Python sidecar's /history/shadow/source-capabilities that tells the
// native engine the request's forward-adjustment events, outstanding-share
// timeline, latest-day bars, native history and daily turnover. A call that
// ends without a JSON answer (send failure, deadline, bad JSON, or a caller
// that gives up) tells the sidecar to stop with a POST to
// /history/shadow/cancel. Failures come back as {"errmsg":..,"s":"error"}
// objects, never as errors; the stage-timings projection reads any answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/history/history_capabilities_decode.hpp"
#include "backend/history/history_gateway.hpp"
#include "backend/history/history_query.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
namespace net {
class LoopbackClient;
}
}  // namespace orv

namespace orv::history {

// The source text of the native engine and of /history itself.
inline constexpr std::string_view kPytdxSidecarSource = "pytdx_sidecar";

// Facts about the request's symbol that shape the query (read from the catalog).
struct SourceSymbolFacts {
  bool catalog_stock = false;   // the catalog classifies it as a stock
  bool extended_index = false;  // an ExHQ index (kind "index", source "tdx_exhq")
  bool sector_index = false;    // in the ExHQ industry/theme index set
};

// The facts of `symbol` from the current catalog and the ExHQ sector set.
SourceSymbolFacts source_symbol_facts(const AppState& state, std::string_view symbol);

// Time sources of a call; unset members read the system and steady clocks.
// `wall_secs` answers none when the clock cannot be read (counts as live).
struct SourceCapabilitiesClock {
  std::function<std::optional<int64_t>()> wall_secs;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// The route's clocks as a call's clocks (wall_ms 0 reads as unavailable).
SourceCapabilitiesClock source_capabilities_clock(const HistoryRouteClock& clock);

// Deadlines of a call: reply head, body after the head, cancel notice.
struct SourceCapabilitiesLimits {
  std::chrono::milliseconds head{20000};
  std::chrono::milliseconds body{20000};
  std::chrono::milliseconds cancel_notice{1000};
};

struct SourceCapabilitiesOptions {
  SourceCapabilitiesClock clock;
  SourceCapabilitiesLimits limits;
  // Set to true (from any thread) to abandon the call; the cancel notice then
  // fires. Cancelling the awaiting coroutine (asio cancellation) does the same.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The dropped request's signal: the call ends at its current wait; once the
  // request has been sent, the cancel notice fires.
  std::shared_ptr<http::AbandonSignal> abandon;
};

// The next number of the process-wide sidecar request sequence (1, 2, ...).
uint64_t next_sidecar_request_sequence();

// The countback sent: effective_countback, plus one for a live minute request
// of a six-digit code from the pytdx_sidecar source whose `to` falls inside
// an unfinished bar (see the .cpp). `now_secs` none: clock unavailable.
int64_t source_capabilities_countback(const HistoryQuery& query, std::string_view source,
                                      std::optional<int64_t> now_secs);

// The query text of the call (members in their fixed order, texts
// percent-encoded) for sequence number `sequence`. Pure; never fails.
std::string source_capabilities_query(const HistoryQuery& query, std::string_view source, bool legacy,
                                      const SourceSymbolFacts& facts, uint64_t sequence,
                                      std::optional<int64_t> now_secs);

// Probes the sidecar's health, then asks it for the capabilities of `query`.
// Returns the answer (whatever JSON it is; an object gains
// `_inproc_sidecar_elapsed_ms`) or a failure object; never an error.
Task<nlohmann::json> source_capabilities_request(AppState& state, const HistoryQuery& query,
                                                 std::string source, bool legacy,
                                                 SourceCapabilitiesOptions options = {});

// The same call with the answer decoded in one pass (bar lists as typed rows,
// other members as a JSON value); a failure object stands in `members`.
Task<SourceCapabilitiesAnswer> source_capabilities_answer(AppState& state, const HistoryQuery& query,
                                                          std::string source, bool legacy,
                                                          SourceCapabilitiesOptions options = {});

// The 30-member stage-timings object of an answer (null for a null answer;
// all members null for a non-object or a failure object).
nlohmann::json source_capabilities_reader(const nlohmann::json& reply);

// Starts a detached POST of `target` on 127.0.0.1:`port` with `limit` on the
// running async runtime and ignores its outcome; does nothing outside a
// runtime's worker thread.
void send_sidecar_cancel_notice(std::shared_ptr<net::LoopbackClient> client, uint16_t port, std::string target,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace orv::history
