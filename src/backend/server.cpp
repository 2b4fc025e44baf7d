#include "backend/server.hpp"

#include <cstdio>

#include "backend/core/boot_tasks.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/proxy.hpp"
#include "backend/diagnostics/first_install.hpp"
#include "backend/tdx_universe/market_boot_hooks.hpp"

#include <array>

#include "backend/core/config.hpp"
#include "backend/core/durable_file.hpp"
#include "backend/core/local_auth.hpp"
#include "backend/core/local_page.hpp"
#include "backend/core/route_stats.hpp"
#include "backend/market_transport/futures_authority_bootstrap.hpp"
#include "backend/market_transport/futures_descriptor_history.hpp"
#include "backend/remote_history/remote_history_boot.hpp"
#include "backend/routes/account.hpp"
#include "backend/routes/alerts.hpp"
#include "backend/routes/backtest.hpp"
#include "backend/routes/chart_layout.hpp"
#include "backend/routes/custom_indicators.hpp"
#include "backend/routes/diagnostics.hpp"
#include "backend/routes/first_install.hpp"
#include "backend/routes/futures_engine.hpp"
#include "backend/routes/history.hpp"
#include "backend/routes/history_shadow.hpp"
#include "backend/routes/hk_history_plan.hpp"
#include "backend/routes/host_telemetry.hpp"
#include "backend/routes/indicators.hpp"
#include "backend/routes/integrations.hpp"
#include "backend/routes/intraday.hpp"
#include "backend/routes/iwencai.hpp"
#include "backend/routes/large_values.hpp"
#include "backend/routes/market_blocks.hpp"
#include "backend/routes/market_bridges.hpp"
#include "backend/routes/market_features.hpp"
#include "backend/routes/market_logos.hpp"
#include "backend/routes/market_panorama.hpp"
#include "backend/routes/market_router_bridges.hpp"
#include "backend/routes/market_snapshot.hpp"
#include "backend/routes/market_stream_ticket.hpp"
#include "backend/routes/native_storage.hpp"
#include "backend/routes/native_transport.hpp"
#include "backend/routes/notes.hpp"
#include "backend/routes/pending_sync.hpp"
#include "backend/routes/pine.hpp"
#include "backend/routes/quotes.hpp"
#include "backend/routes/runtime_info.hpp"
#include "backend/routes/sector_blocks.hpp"
#include "backend/routes/stock_rankings.hpp"
#include "backend/routes/symbol_cache.hpp"
#include "backend/routes/symbols.hpp"
#include "backend/routes/user_account.hpp"
#include "backend/routes/user_state.hpp"
#include "backend/routes/watch_pools.hpp"
#include "backend/routes/watchlist.hpp"
#include "backend/routes/workspace_layouts.hpp"
#include "backend/routes/workspace_tabs.hpp"
#include "backend/workspace/storage_route_guard.hpp"
#include "platform/http_layers.hpp"
#include "platform/http_server.hpp"

namespace orv {

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

constexpr std::array kBodyLimits = {
    // A page log record of 256 KiB or more is dropped by its writer anyway.
    BodyLimitRule{"POST", "/client_log", 2 * MiB},
    BodyLimitRule{"POST", "/app/telemetry/batch", 160 * KiB},
    BodyLimitRule{"POST", "/app/telemetry/netprobe", 8 * KiB},
    BodyLimitRule{"GET", "/pine/usage", 128 * KiB},
    BodyLimitRule{"POST", "/pine/usage", 128 * KiB},
    BodyLimitRule{"GET", "/user_state/watch_pools/sync", 33 * MiB},
    BodyLimitRule{"POST", "/user_state/watch_pools/sync", 33 * MiB},
    BodyLimitRule{"GET", "/user_state/signal_batches_sync", 33 * MiB},
    BodyLimitRule{"POST", "/user_state/signal_batches_sync", 33 * MiB},
    BodyLimitRule{"GET", "/user/watchlist", 33 * MiB},
    BodyLimitRule{"POST", "/user/watchlist", 33 * MiB},
    BodyLimitRule{"POST", "/user/watchlist/sync", 33 * MiB},
    BodyLimitRule{"GET", "/user/notes", 33 * MiB},
    BodyLimitRule{"POST", "/user/notes", 33 * MiB},
    BodyLimitRule{"POST", "/user/notes/sync", 33 * MiB},
    BodyLimitRule{"PUT", "/user/notes/:note_id", 33 * MiB},
    BodyLimitRule{"DELETE", "/user/notes/:note_id", 33 * MiB},
    BodyLimitRule{"GET", "/workspace/layouts", 33 * MiB},
    BodyLimitRule{"POST", "/workspace/layouts", 33 * MiB},
    BodyLimitRule{"POST", "/workspace/layouts/sync", 33 * MiB},
    BodyLimitRule{"PUT", "/workspace/layouts/:layout_id", 33 * MiB},
    BodyLimitRule{"DELETE", "/workspace/layouts/:layout_id", 33 * MiB},
    // Above the router-wide 8 MiB, so that the routes' own check answers an
    // oversized chart link with its coded 413 after the id check.
    BodyLimitRule{"POST", "/api/user/chart-links/:id", 9 * MiB},
    BodyLimitRule{"POST", "/api/user/chart-links/:id/sharing", 9 * MiB},
    BodyLimitRule{"POST", "/api/market/futures/handoff-validate", 64 * MiB},
    BodyLimitRule{"POST", "/api/market/futures/handoff-merge", 64 * MiB},
    BodyLimitRule{"PUT", "/api/sync/:bucket", 97 * MiB},
    BodyLimitRule{"POST", "/api/sync/batch", 100 * MiB},
    BodyLimitRule{"PUT", "/workspace/chart-tabs/:workspace_id", 128 * MiB + 64 * KiB},
    // An exported bundle (up to 96 MiB) must import back.
    BodyLimitRule{"POST", "/workspace/chart-tabs/sync", 96 * MiB + 64 * KiB},
    BodyLimitRule{"PUT", "/user_state/chart_layout", 256 * MiB},
    BodyLimitRule{"POST", "/user_state/chart_layout", 256 * MiB},
    BodyLimitRule{"PUT", "/user_state/orv_save_load", 256 * MiB},
    BodyLimitRule{"POST", "/user_state/orv_save_load", 256 * MiB},
    BodyLimitRule{"POST", "/api/local/native-storage/transition", 256 * MiB},
    BodyLimitRule{"PUT", "/api/local/profile-snapshots/:profile_id", 512 * MiB},
    BodyLimitRule{"PUT", "/api/local/pending-sync/:profile_id/:bucket", 512 * MiB},
    BodyLimitRule{"PUT", "/api/local/sync-baseline/:profile_id/:bucket", 512 * MiB},
    BodyLimitRule{"POST", "/api/sync/conflicts", 512 * MiB},
    BodyLimitRule{"PUT", "/user_state/large_values/:id", 512 * MiB + 1 * KiB},
    // Uploads whose handlers read more than the default allows.
    BodyLimitRule{"POST", "/backtest/attachments", 12 * MiB},
    BodyLimitRule{"POST", "/indicators/shadow/compare", 5 * MiB},
};

// Groups in mount order, the order of the route table: runtime information;
// the market router, transport and futures engine; first-install telemetry;
// the user account; cloud sync; diagnostics and telemetry; the sidecar
// bridges for page data; indicators and Pine; the back-test journal; symbols;
// history; market data, sectors, watch pools and the snapshot worker;
// iwencai; native storage and workspace sessions; custom indicators; the user
// data stores.
constexpr std::array kRouteGroups = {
    RouteGroup{"runtime information", &mount_runtime_information},
    RouteGroup{"market router bridges", &mount_market_router_bridges},
    RouteGroup{"native transport", &mount_native_transport},
    RouteGroup{"market stream ticket", &mount_market_stream_ticket},
    RouteGroup{"futures engine", &mount_futures_engine},
    RouteGroup{"first install", &mount_first_install},
    RouteGroup{"account", &mount_account},
    RouteGroup{"cloud sync", &mount_user_account},
    RouteGroup{"pending sync", &mount_pending_sync},
    RouteGroup{"diagnostics", &mount_diagnostics},
    RouteGroup{"host telemetry", &mount_host_telemetry},
    RouteGroup{"symbol cache", &mount_symbol_cache},
    RouteGroup{"market bridges", &mount_market_bridges},
    RouteGroup{"indicators", &mount_indicators},
    RouteGroup{"intraday timeline", &mount_intraday},
    RouteGroup{"pine", &mount_pine},
    RouteGroup{"back-test journal", &mount_backtest},
    RouteGroup{"symbols", &mount_symbols},
    RouteGroup{"history", &mount_history},
    RouteGroup{"hk history plan", &mount_hk_history_plan},
    RouteGroup{"history shadow", &mount_history_shadow},
    RouteGroup{"quotes", &mount_quotes},
    RouteGroup{"stock rankings", &mount_stock_rankings},
    RouteGroup{"market blocks", &mount_market_blocks},
    RouteGroup{"sector blocks", &mount_sector_blocks},
    RouteGroup{"market panorama", &mount_market_panorama},
    RouteGroup{"market logos", &mount_market_logos},
    RouteGroup{"watch pools", &mount_watch_pools},
    RouteGroup{"market features", &mount_market_features},
    RouteGroup{"market snapshot", &mount_market_snapshot},
    RouteGroup{"iwencai", &mount_iwencai},
    RouteGroup{"chart layout", &mount_chart_layout},
    RouteGroup{"large values", &mount_large_values},
    RouteGroup{"native storage", &mount_native_storage},
    RouteGroup{"workspace chart tabs", &mount_workspace_tabs},
    RouteGroup{"custom indicators", &mount_custom_indicators},
    RouteGroup{"user state", &mount_user_state},
    RouteGroup{"watchlist", &mount_watchlist},
    RouteGroup{"notes", &mount_notes},
    RouteGroup{"workspace layouts", &mount_workspace_layouts},
    RouteGroup{"alerts", &mount_alerts},
    RouteGroup{"integrations", &mount_integrations},
};

// The storage route guard's place: innermost, so it sees only requests that
// passed the local access check.
http::Layer storage_route_guard_layer(const AppStateHandle& state) { return storage_route_guard(state); }

// The first-install files' flushes, on the blocking pool; a failure is
// dropped as the recording's own is.
Task<void> flush_first_install_files_later(std::filesystem::path app_data) {
  co_await run_blocking([app_data]() noexcept { (void)diagnostics::flush_first_install_files(app_data); });
}

}  // namespace

std::span<const BodyLimitRule> body_limit_table() { return kBodyLimits; }

std::span<const RouteGroup> route_groups() { return kRouteGroups; }

std::shared_ptr<http::Router> build_router(const AppStateHandle& state) {
  auto router = std::make_shared<http::Router>();
  for (const auto& rule : kBodyLimits) router->body_limit(rule.method, rule.pattern, rule.bytes);
  for (const auto& group : kRouteGroups) group.mount(*router, state);
  router->fallback([state](http::Request& req) -> Task<http::Response> {
    co_return co_await handle_router_fallback(*state, req);
  });
  const std::uint16_t port = state->runtime.inproc_port;
  router->layer(storage_route_guard_layer(state))
      .layer(local_auth_layer(state))
      .layer(route_stats_layer())
      .layer(http::body_limit_layer(kRouterBodyLimit))
      .layer(http::cors_layer([port](std::string_view origin) { return is_local_page_origin(origin, port); }))
      .layer(loopback_guard_layer(port));
  return router;
}

Task<Result<void>> backend_server_boot(RuntimeEnv env, TcpListener listener,
                                       std::shared_ptr<SidecarPortHandOff> sidecar) {
  auto adopted = co_await http::HttpListener::adopt(std::move(listener));
  if (!adopted) co_return std::unexpected(adopted.error());

  AppStateInputs inputs;
  inputs.endpoints = load_endpoints_file(env.app_data_dir);
  inputs.started_at = unix_now_secs();

  // The general outbound client, and the transport client with its own pool
  // settings (a plain client when that one cannot be built).
  auto backend_client = HttpClientHolder::create(fresh_client_builder);
  if (!backend_client) {
    std::fprintf(stderr, "backend HTTP client: %s\n", backend_client.error().message.c_str());
    co_return Result<void>{};
  }
  auto transport_client = HttpClientHolder::create(transport_client_builder);
  if (!transport_client) transport_client = HttpClientHolder::create(fresh_client_builder);
  if (!transport_client) {
    std::fprintf(stderr, "backend HTTP client: %s\n", transport_client.error().message.c_str());
    co_return Result<void>{};
  }
  inputs.backend_client = std::move(*backend_client);
  inputs.transport_client = std::move(*transport_client);
  inputs.futures_authority_cache = remote::make_futures_authority_cache(env);
  inputs.runtime = std::move(env);
  AppStateHandle state = make_app_state(std::move(inputs));
  co_await remote::preload_futures_authority(state->futures_authority_cache);
  (void)diagnostics::record_first_install_stage(*state, state->endpoints.auth_api, {"first_process_started"});
  // The routes read the sidecar's port from the state when a request comes,
  // and nothing is served before the end: the router is assembled while the
  // interpreter starts.
  std::shared_ptr<const http::Router> router = build_router(state);

  // What follows reaches the sidecar (the background tasks, every forwarding
  // route): it waits for the sidecar's accepted port. The wait holds a thread
  // of the blocking pool, never a worker.
  if (sidecar) {
    std::optional<uint16_t> port;
    co_await run_blocking([&port, &sidecar]() noexcept { port = sidecar->wait(); });
    if (!port) co_return fail(std::string(kSidecarPortWithdrawn), "the start-up ended before the sidecar was accepted");
    state->runtime.python_fallback_port = *port;
  }

  BootTaskHooks hooks = market::market_boot_task_hooks(system_task_clock());
  remote::add_remote_history_boot_hooks(hooks);
  market_transport::add_futures_authority_boot_hooks(hooks);
  // The descriptor route bootstraps the futures authority when its lease or
  // installed authority is missing or stale.
  market_transport::set_descriptor_route_bootstrap([](AppState& s) -> Task<std::optional<std::string>> {
    auto r = co_await market_transport::bootstrap_futures_authority(s);
    if (r) co_return std::nullopt;
    co_return r.error().code;
  });
  co_await start_boot_tasks(state, hooks, system_task_clock());

  // The ready stage is in the outbox before the first connection is taken;
  // the flushes that make it durable do not hold the first answer back.
  (void)diagnostics::record_first_install_stage(*state, state->endpoints.auth_api, {"local_backend_ready"},
                                                diagnostics::FirstInstallFlush::kLater);
  if (AsyncRuntime* runtime = AsyncRuntime::current()) {
    runtime->spawn(flush_first_install_files_later(state->runtime.app_data_dir));
  } else {
    (void)diagnostics::flush_first_install_files(state->runtime.app_data_dir);
  }
  co_return co_await adopted->serve(std::move(router));
}

}  // namespace orv
