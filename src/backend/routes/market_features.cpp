/*
 * Answers market feature requests: each route reads the query first, and an error in it becomes
 * the reply. The table-driven routes then share one handler body, which differs only in the
 * package key and path it passes on. The latest limit lists take their own handler, which chooses
 * between the sidecar and the shard files on disk.
 */
#include "backend/routes/market_features.hpp"

#include "backend/core/proxy.hpp"
#include "backend/market_data/limit_shards.hpp"
#include "backend/market_packages/symbol_normalization.hpp"

namespace orv {
namespace {

struct FeatureRoute {
  std::string_view path;
  std::string_view package_key;
};

constexpr FeatureRoute kFeatureRoutes[] = {
    {"/market/index-metadata", "indexes"},    {"/market/hot", "hot"},
    {"/market/limit", "limit"},               {"/market/top-list", "top_list"},
    {"/market/moneyflow/recent", "moneyflow"}, {"/market/daily-basic/latest", "daily_basic"},
};

constexpr std::string_view kLimitLatestPath = "/market/limit/latest";

}  // namespace

bool feature_realtime_wish(const std::optional<std::string>& realtime) {
  // An empty value is not replaced by the default: it matches no off word and so counts as on,
  // while " No " becomes "no" and counts as off.
  std::string word(market::trim_white_space(realtime ? std::string_view(*realtime) : std::string_view("1")));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(word == "false" || word == "no" || word == "0" || word == "n");
}

Task<http::Response> limit_latest_handler(AppState& state, const market::FeatureQuery& query) {
  const bool force = query.force && *query.force == "1";
  // Force wins over realtime off, so realtime=0&force=1 still goes to the sidecar with its query.
  if (feature_realtime_wish(query.realtime) || force)
    co_return co_await proxy_sidecar_get(state, market::sidecar_feature_path(kLimitLatestPath, query, force));
  auto reply = market::read_limit_shards(state.runtime.app_data_dir, market::market_data_now(state));
  if (reply) co_return market::market_json_response(200, std::move(*reply));
  co_return co_await proxy_sidecar_get(state, std::string(kLimitLatestPath));
}

void mount_market_features(http::Router& router, const AppStateHandle& state) {
  for (const FeatureRoute& route : kFeatureRoutes) {
    // The handler outlives this loop, so it holds its own copies of the table row and the state
    // handle.
    router.route(route.path, {"GET"}, [state, route](http::Request& request) -> Task<http::Response> {
      auto query = market::read_feature_query(request.query());
      if (!query) co_return std::move(query.error());
      co_return co_await market::read_feature_package_section(*state, *query, route.package_key, route.path);
    });
  }
  router.route(kLimitLatestPath, {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = market::read_feature_query(request.query());
    if (!query) co_return std::move(query.error());
    co_return co_await limit_latest_handler(*state, *query);
  });
}

}  // namespace orv
