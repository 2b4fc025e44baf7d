/*
 * Races two coroutines for the reply: one fetches the archive, the other sleeps until the
 * deadline, and both send into one channel. The handler checks the token, then eligibility, starts
 * the pair and takes the first value that arrives. It then raises the shared cancel flag and turns
 * everything but a successful fetch into the fallback marker. The race is held by shared pointer
 * because the losing coroutine can end after the handler has returned.
 */
#include "backend/remote_history/hk_history_plan.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/core/local_auth.hpp"
#include "backend/remote_history/hk_cdn_archive.hpp"
#include "platform/async_channel.hpp"
#include "platform/task_clock.hpp"

namespace orv::remote {
namespace {

http::Response hk_plan_json_reply(unsigned status, std::string body, bool no_store) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  if (no_store) r.headers.set("cache-control", "no-store");
  r.body = std::move(body);
  return r;
}

constexpr std::string_view kHkFallbackMarker = R"({"fallback":true})";

// The fetch's answer or the deadline, whichever comes first.
struct HkPlanRace {
  // An empty optional is the deadline; a Result, good or bad, is the end of the fetch.
  AsyncChannel<std::optional<Result<std::string>>> first;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

bool hk_history_plan_eligible(const history::HistoryQuery& q) {
  return (q.symbol == "future:HKEX:HSI0" || q.symbol == "future:HKEX:MHI0") &&
         (q.resolution == "1" || q.resolution == "5" || q.resolution == "15" || q.resolution == "1D") &&
         q.price_mode == "unadjusted";
}

Task<http::Response> hk_history_plan_handler(AppStateHandle state, http::Headers headers, std::string raw_query) {
  if (!check_local_history_token(state->runtime.local_history_token, raw_query, headers))
    co_return hk_plan_json_reply(403, std::string(kHkFallbackMarker), false);
  history::HistoryQuery query = history::parse_history_query(raw_query);
  if (!hk_history_plan_eligible(query)) co_return hk_plan_json_reply(200, std::string(kHkFallbackMarker), true);

  TaskClock& clock = state->remote_history_clock ? *state->remote_history_clock : system_task_clock();
  const auto deadline = clock.now() + std::chrono::milliseconds(kHkHistoryPlanDeadlineMs);
  auto race = std::make_shared<HkPlanRace>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      [state, query, race]() -> Task<void> {
        auto got = co_await hk_cdn_history_fetch(*state, query, race->cancel);
        race->first.send(std::optional<Result<std::string>>(std::move(got)));
      },
      boost::asio::detached);
  // Nothing stops the sleeper when the fetch wins, so clock_owner keeps the state's clock alive
  // behind the captured reference. It is null when the system clock is in use.
  boost::asio::co_spawn(
      executor,
      [race, deadline, clock_owner = state->remote_history_clock, &clock]() -> Task<void> {
        co_await clock.sleep_until(deadline);
        race->first.send(std::nullopt);
      },
      boost::asio::detached);
  auto first = co_await race->first.receive();
  race->cancel->store(true);  // ends every download still running
  race->first.close();
  // The tests go from the outside in: nothing received, the deadline's nullopt, then a failed
  // fetch. Only after all three can the body be reached.
  if (!first || !*first || !**first) co_return hk_plan_json_reply(200, std::string(kHkFallbackMarker), true);
  co_return hk_plan_json_reply(200, std::move(***first), true);
}

}  // namespace orv::remote
