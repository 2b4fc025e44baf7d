// Block member heat: the members of one block, ordered by their current
// change in the disk snapshot, a page of them chosen, their bars fetched from
// the sidecar's source capabilities (at most 3 at once per request, all within
// an overall budget of 60 s on the service's task clock), and the engine's
// sector heat computed over half-hour slots (intraday) or the last 7 or 20
// trading days (week, month). Successful replies stay 60 s in a process-wide
// cache of at most 12 entries.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/sectors/reply_cache.hpp"
#include "market_requests.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"

namespace cme {
class JsonRef;
}

namespace orv::sectors {

// The normalised request, also the cache key.
struct MemberHeatRequest {
  std::string source, block_id, mode, order;
  std::uint64_t offset = 0, limit = 60;
  auto operator<=>(const MemberHeatRequest&) const = default;
};

// Reads source, mode, order, offset and limit for `block_id` (kept as given)
// and normalises them; a repeated key or an offset/limit that is not an
// unsigned decimal is the 400 rejection.
http::Extracted<MemberHeatRequest> read_member_heat_request(std::string_view block_id, std::string_view raw_query);

// The HeatBar of every array element that is an object with an integer `t`
// (within 64 bits); o/h/l/c read as numbers or float texts (NaN otherwise),
// v/a likewise with 0 as the fallback. Anything but an array gives none.
std::vector<cme::HeatBar> read_heat_bar_rows(const std::optional<cme::JsonRef>& rows);

// Native bars with the latest day's bars merged in (see the definition in the
// implementation); an empty latest list returns native unchanged.
std::vector<cme::HeatBar> merge_latest_day_bars(std::vector<cme::HeatBar> native,
                                                const std::vector<cme::HeatBar>& latest);

// The bars of a capabilities reply body: its `detail` (else the body)
// `native_history_bars`, merged with `latest_day_bars` when `latest_day`.
// A body that is not JSON gives none.
std::vector<cme::HeatBar> heat_bars_of_reply(std::string_view body, bool latest_day);

// One built heat reply: 200 for `s` "ok" (cached), 404 otherwise (not cached).
struct MemberHeatReply {
  unsigned status = 200;
  std::string body;
};

// The overall budget of one build's bar fetches.
inline constexpr std::chrono::seconds kMemberHeatBudget{60};

// Fetches the bars of one member code; none on any failure. It should end soon
// after `abandon` fires.
using MemberBarsFetch =
    std::function<Task<std::vector<cme::HeatBar>>(std::string code, std::shared_ptr<http::AbandonSignal> abandon)>;

// Runs `fetch` for every code as tasks of the calling runtime (one after the
// other outside one), at most 3 at once, and returns the bars by code once all
// have ended. A fetch that throws gives its code none. Once `abandon` fires,
// no fetch starts, those running are told, and codes not done by then get none;
// the same happens when the caller is destroyed first.
Task<cme::HeatBarsBySymbol> collect_member_bars(std::vector<std::string> codes, MemberBarsFetch fetch,
                                                std::shared_ptr<http::AbandonSignal> abandon);

// Builds the heat of `request`; fails (503 at the route) with the snapshot
// reader's failure. Members whose bars cannot be had in time have none. When
// `dropped` (the request's abandonment, may be null) fires before the bars are
// all in, the fetches still pending are abandoned and the build fails with
// "member_heat_dropped", so that nothing incomplete is cached.
Task<Result<MemberHeatReply>> build_member_heat(AppStateHandle state, MemberHeatRequest request,
                                                std::shared_ptr<http::AbandonSignal> dropped = {});

// The process-wide reply cache (60 s, 12 entries).
using MemberHeatCache = ExpiringReplyCache<MemberHeatRequest>;
MemberHeatCache& member_heat_cache();

}  // namespace orv::sectors
