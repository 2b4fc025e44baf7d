/*
 * Each handler parses its request first and returns the parser's rejection at once if that fails;
 * otherwise it answers with locally built JSON, relays the sidecar, or sends a JSON error.
 * Members, rankings and star-map also ask for the quote snapshot to start before they choose
 * between local data and the sidecar. For these three, force=1 skips the local computation and
 * sends the parsed query along, while the fallback after a failed local build calls the bare path.
 * Handlers share the app state handle, and member heat also goes through a result cache.
 */
#include "backend/routes/sector_blocks.hpp"

#include "backend/core/proxy.hpp"
#include "backend/market/snapshot_demand.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/sectors/block_members.hpp"
#include "backend/sectors/block_rankings.hpp"
#include "backend/sectors/block_snapshot.hpp"
#include "backend/sectors/block_terrain.hpp"
#include "backend/sectors/member_heat.hpp"
#include "backend/sectors/rotation_series.hpp"
#include "json_value.hpp"
#include "platform/ascii_text.hpp"
#include "platform/http_extract.hpp"
#include "platform/task_clock.hpp"

namespace orv {
namespace {

// Absent keys stay as empty optionals, so defaults are picked later by whoever reads the query.
// Text values are taken as they come; only limit and offset are checked here.
http::Extracted<sectors::BlockMembersQuery> sector_blocks_members_query(std::string_view raw) {
  static constexpr std::string_view kKeys[] = {"source", "metric", "order", "limit",
                                               "offset", "force",  "history_metrics"};
  // Values are read back by position in kKeys, so reordering or inserting a key means changing
  // each index below.
  auto fields = http::read_query_fields(raw, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  sectors::BlockMembersQuery q;
  q.source = std::move(v[0]);
  q.metric = std::move(v[1]);
  q.order = std::move(v[2]);
  for (int i : {3, 4}) {
    if (!v[i]) continue;
    auto n = http::parse_query_unsigned(*v[i]);
    // The message names the offending key, so a rejected limit gives "limit: invalid digit found
    // in string".
    if (!n) return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
    (i == 3 ? q.limit : q.offset) = *n;
  }
  q.force = std::move(v[5]);
  q.history_metrics = std::move(v[6]);
  return q;
}

// Source, metric and order are always written, with defaults filled in. For block id X1 with only
// limit=20 set, the result is
// /market/blocks/X1/members?source=tdx&metric=change_pct&order=desc&limit=20&force=1.
std::string sector_blocks_forced_members_path(const std::string& block_id, const sectors::BlockMembersQuery& q) {
  std::string path = "/market/blocks/" + percent_encode_component(block_id) + "/members?source=" +
                     percent_encode_component(q.source.value_or("tdx")) +
                     "&metric=" + percent_encode_component(q.metric.value_or("change_pct")) +
                     "&order=" + percent_encode_component(q.order.value_or("desc"));
  // This tests presence, not value, so an explicit limit=0 is still forwarded.
  if (q.limit) path += "&limit=" + std::to_string(*q.limit);
  if (q.offset) path += "&offset=" + std::to_string(*q.offset);
  path += "&force=1";
  // Only the exact value "1" is passed on; an absent or different value adds nothing.
  if (q.history_metrics == "1") path += "&history_metrics=1";
  return path;
}

// The message goes through the JSON string writer rather than plain concatenation, so quotes in it
// cannot break the body. A message of x gives {"error":"x","s":"error"}.
http::Response sector_blocks_error(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  cme::append_json_string(body, message);
  body += ",\"s\":\"error\"}";
  return market::market_json_response(status, std::move(body));
}

}  // namespace

void mount_sector_blocks(http::Router& router, const AppStateHandle& state) {
  // The lambda copies the state handle because it runs long after the mounting call, and its
  // reference parameter, has gone.
  router.route("/market/blocks/:block_id/members", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sector_blocks_members_query(request.query());
    if (!query) co_return std::move(query.error());
    // Runs ahead of the force check, so the snapshot is requested even when the sidecar will
    // answer.
    market::request_snapshot_start(state, market::kSnapshotReasonBlockMembers);
    const std::string* param = request.param("block_id");
    const std::string block_id = param ? *param : std::string();
    if (query->force == "1")
      co_return co_await proxy_sidecar_get(*state, sector_blocks_forced_members_path(block_id, *query));
    auto built = sectors::build_block_members(*state, block_id, *query);
    if (built) co_return market::market_json_response(200, std::move(*built));
    // "not_found" is a final answer and becomes a 404. Any other build error falls through to the
    // sidecar, so changing that string in the builder would turn 404s into proxy calls.
    if (built.error().message == "not_found") co_return sector_blocks_error(404, "未找到板块");
    co_return co_await proxy_sidecar_get(*state, "/market/blocks/" + percent_encode_component(block_id) + "/members");
  });
  router.route("/market/blocks/rankings", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sectors::read_block_rankings_query(request.query());
    if (!query) co_return std::move(query.error());
    market::request_snapshot_start(state, market::kSnapshotReasonBlockRankings);
    if (query->force == "1") co_return co_await proxy_sidecar_get(*state, sectors::block_rankings_sidecar_path(*query));
    auto ranked = sectors::rank_blocks(*state, *query);
    if (ranked) co_return market::market_json_response(200, sectors::block_rankings_json(*ranked));
    co_return co_await proxy_sidecar_get(*state, "/market/blocks/rankings");
  });
  router.route("/market/blocks/terrain", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sectors::read_block_rankings_query(request.query());
    if (!query) co_return std::move(query.error());
    // Uses the same parser and ranking as the rankings route, but requests no snapshot start and
    // does not look at force.
    auto ranked = sectors::rank_blocks(*state, *query);
    if (!ranked) co_return sector_blocks_error(503, "板块地形数据暂不可用");
    co_return market::market_json_response(200, sectors::block_terrain_json(*ranked));
  });
  router.route("/market/blocks/rotation", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sectors::read_rotation_query(request.query());
    if (!query) co_return std::move(query.error());
    // The current time is passed in from the market data clock, not read from the system clock
    // here.
    auto series = sectors::build_rotation_series(state->runtime.app_data_dir, *query, market::market_data_now(*state));
    if (series) co_return market::market_json_response(200, std::move(*series));
    co_return co_await proxy_sidecar_get(*state, "/market/blocks/rotation");
  });
  router.route("/market/blocks/bubble", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sectors::read_block_snapshot_query(request.query());
    if (!query) co_return std::move(query.error());
    // Shares its parser and aggregation with star-map; the two differ in the JSON renderer and in
    // how failure is handled.
    auto built = sectors::aggregate_block_snapshot(*state, *query);
    if (!built) co_return sector_blocks_error(503, "板块气泡数据暂不可用");
    co_return market::market_json_response(200, sectors::block_bubble_json(*built));
  });
  router.route("/market/blocks/star-map", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sectors::read_block_snapshot_query(request.query());
    if (!query) co_return std::move(query.error());
    market::request_snapshot_start(state, market::kSnapshotReasonStarMap);
    if (query->force == "1") co_return co_await proxy_sidecar_get(*state, sectors::star_map_sidecar_path(*query));
    auto built = sectors::aggregate_block_snapshot(*state, *query);
    if (built) co_return market::market_json_response(200, sectors::block_snapshot_json(*built));
    co_return co_await proxy_sidecar_get(*state, "/market/blocks/star-map");
  });
  router.route("/market/blocks/:block_id/member-heat", {"GET"},
               [state](http::Request& request) -> Task<http::Response> {
                 const std::string* param = request.param("block_id");
                 auto heat = sectors::read_member_heat_request(param ? *param : std::string(), request.query());
                 if (!heat) co_return std::move(heat.error());
                 TaskClock& clock = market::market_task_clock(*state);
                 sectors::MemberHeatCache& cache = sectors::member_heat_cache();
                 // The parsed request is the cache key, so a hit returns before any build work
                 // begins.
                 if (auto hit = cache.lookup(*heat, clock.now()))
                   co_return market::market_json_response(200, std::move(*hit));
                 // The request's abandoned flag goes to the builder, the one awaited local
                 // computation among these routes.
                 auto built = co_await sectors::build_member_heat(state, *heat, request.abandoned);
                 if (!built) co_return sector_blocks_error(503, built.error().message);
                 // Only a 200 is cached, so other statuses are built again next time. The insert
                 // must come before the body is moved into the response, and the clock is read
                 // afresh because the build may have taken a while.
                 if (built->status == 200) cache.insert(*heat, built->body, clock.now());
                 co_return market::market_json_response(built->status, std::move(built->body));
               });
}

}  // namespace orv
