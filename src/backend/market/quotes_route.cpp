/*
 * Answers a quotes request by splitting the symbols in two stages and merging the partial replies
 * back into request order. The handler parts mainland futures from the rest, the dispatcher parts
 * HK index futures from what remains, and the local step picks live forwarding or the disk
 * snapshot. For "XSGE:rb2501,HKEX:HSI0,600000" the first goes out alone, and the other two form a
 * second part that is split again. A part that needs no split is returned unmerged, with its own
 * status and headers.
 */
#include "backend/market/quotes_route.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>

#include "backend/core/proxy.hpp"
#include "backend/market/hk_quote_fetch.hpp"
#include "backend/market/quote_disk_snapshot.hpp"
#include "backend/market/quote_merge.hpp"
#include "backend/market/snapshot_demand.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "platform/task_clock.hpp"

namespace orv::market {
namespace {

constexpr std::string_view kQuotesEngineHeader = "x-orvanta-quotes-engine";

// One attempt of the disk load on the blocking pool; none when the task failed.
Task<std::optional<Result<std::string>>> quotes_disk_attempt(AppStateHandle state,
                                                             const std::vector<std::string>& symbols,
                                                             bool allow_stale) {
  std::optional<Result<std::string>> out;
  // The lambda writes to this frame by reference, so the frame has to stay suspended until the
  // blocking work is done.
  co_await run_blocking([&] {
    try {
      out = disk_quote_snapshot_load(*state, symbols, allow_stale);
    } catch (...) {
      out.reset();  // a task failure: the caller answers "worker_unavailable"
    }
  });
  co_return out;
}

http::Response quotes_engine_reply(std::string payload, std::string_view engine) {
  http::Response reply = market_json_response(200, std::move(payload));
  reply.headers.add(std::string(kQuotesEngineHeader), std::string(engine));
  return reply;
}

Task<http::Response> quotes_disk_branch(AppStateHandle state, std::vector<std::string> symbols, bool background) {
  // The background flag doubles as `allow_stale`: a background request takes an old snapshot at
  // once, while a foreground one insists on a fresh one.
  auto first = co_await quotes_disk_attempt(state, symbols, background);
  if (!first) co_return quote_fallback_reply(unavailable_quotes_payload(symbols), "worker_unavailable");
  if (*first) co_return quotes_engine_reply(std::move(**first), "inproc-snapshot");
  // The text of the first error drives all that follows: whether a start is requested, whether to
  // wait, and which reason is reported.
  const std::string error = first->error().message;
  const bool pending = snapshot_error_is_pending(error);
  if (pending) request_snapshot_start(state, kSnapshotReasonQuotes);
  const std::string_view reason = error.find("stale") != std::string::npos ? "snapshot_stale" : "snapshot_unavailable";
  // Waiting helps only when the error is a pending one; background requests do not wait even then,
  // though the start has been requested for them too.
  if (background || !pending) co_return quote_fallback_reply(unavailable_quotes_payload(symbols), reason);
  TaskClock& clock = market_task_clock(*state);
  // Each round sleeps before it loads, so the pauses add up to at most 12 x 250 = 3000 ms, plus
  // the loads themselves.
  for (int i = 0; i < kQuoteSnapshotRetries; ++i) {
    co_await clock.sleep_for(std::chrono::milliseconds(kQuoteSnapshotRetryMs));
    auto retry = co_await quotes_disk_attempt(state, symbols, false);
    // A failed task and a load error are treated alike here: both use up a round, and the reason
    // from the first attempt is kept.
    if (retry && *retry) {
      http::Response reply = quotes_engine_reply(std::move(**retry), "inproc-snapshot");
      reply.headers.add("x-orvanta-quotes-refresh-wait", "1");
      co_return reply;
    }
  }
  co_return quote_fallback_reply(unavailable_quotes_payload(symbols), reason);
}

}  // namespace

http::Response quote_fallback_reply(std::string payload, std::string_view reason) {
  http::Response reply = quotes_engine_reply(std::move(payload), "inproc-snapshot");
  reply.headers.add("x-orvanta-quotes-snapshot-state", "pending");
  reply.headers.add("x-orvanta-quotes-fallback-reason", std::string(reason));
  return reply;
}

Task<http::Response> local_quotes_reply(AppStateHandle state, std::vector<std::string> symbols,
                                        std::string priority) {
  const bool background = is_background_quote_priority(priority);
  // An empty list must not count as all live, or it would be forwarded with no symbols; it goes to
  // the disk branch instead.
  bool all_live = !symbols.empty();
  bool any_futures = false;
  if (all_live) {
    auto catalog = current_market_catalog({state->runtime.app_data_dir, state->runtime.resource_dir});
    // This plain pointer borrows from `catalog` and is valid only inside this block.
    const MarketCatalog* c = catalog ? catalog->get() : nullptr;
    for (const std::string& s : symbols) {
      // One symbol that is not live sends the whole list to the disk. Stopping early may leave
      // `any_futures` incomplete, but it is read only when all symbols are live.
      if (!is_live_quote_symbol(c, s)) {
        all_live = false;
        break;
      }
      any_futures = any_futures || is_cn_futures_symbol(s);
    }
  }
  if (all_live) {
    std::string joined;
    for (const std::string& s : symbols) {
      if (!joined.empty()) joined += ',';
      joined += s;
    }
    // The joined list is encoded as one value, so its commas travel as "%2C": "A,B" becomes
    // "A%2CB".
    std::string path = "/quotes/live?symbols=" + form_encode_component(joined);
    http::Response reply;
    // A single mainland futures symbol is enough to choose the futures forward for the whole list.
    if (any_futures) reply = co_await forward_futures_source_to_python(*state, std::move(path), false);
    else reply = co_await forward_to_python_market_class(*state, std::move(path));
    reply.headers.set(kQuotesEngineHeader, "python-pytdx-live");
    co_return reply;
  }
  co_return co_await quotes_disk_branch(std::move(state), std::move(symbols), background);
}

Task<http::Response> dispatch_quote_symbols(AppStateHandle state, std::vector<std::string> symbols,
                                            std::string priority) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::string> hk, rest;
  // Order is kept within each half, but the order between them survives only in `symbols`, which
  // the merge below needs intact.
  for (const std::string& s : symbols) (is_hk_index_future_symbol(s) ? hk : rest).push_back(s);
  if (hk.empty()) co_return co_await local_quotes_reply(std::move(state), std::move(symbols), std::move(priority));
  HkQuoteFetch fetch{"udf/quotes", "symbols", {}};
  for (const std::string& s : hk) {
    if (!fetch.query_value.empty()) fetch.query_value += ',';
    fetch.query_value += s;
  }
  if (rest.empty()) co_return co_await hk_quote_fetch(*state, std::move(fetch));
  // Both calls need the state, so the handle is copied into the first, not moved.
  auto [local, router] =
      co_await (local_quotes_reply(state, std::move(rest), std::move(priority)) && hk_quote_fetch(*state, std::move(fetch)));
  co_return market_json_response(200, merge_quote_replies(local, router, symbols));
}

Task<http::Response> quotes_route_handler(AppStateHandle state, QuotesQuery query) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::string> symbols = quote_symbol_list(query.symbols);
  std::string priority = quote_priority(query);
  std::vector<std::string> futures, others;
  for (const std::string& s : symbols) (is_cn_futures_symbol(s) ? futures : others).push_back(s);
  // With one side empty there is nothing to merge, so the full list goes on in its original order.
  if (futures.empty() || others.empty())
    co_return co_await dispatch_quote_symbols(std::move(state), std::move(symbols), std::move(priority));
  // `priority` is passed by copy to both parts; moving it into one would leave the other with an
  // unspecified text.
  auto [futures_reply, others_reply] = co_await (dispatch_quote_symbols(state, std::move(futures), priority) &&
                                                 dispatch_quote_symbols(state, std::move(others), priority));
  http::Response reply = market_json_response(200, merge_quote_replies(futures_reply, others_reply, symbols));
  reply.headers.add(std::string(kQuotesEngineHeader), "mixed-futures-snapshot");
  co_return reply;
}

}  // namespace orv::market
