/*
 * Keeps a compile-time, read-only record of the network peers the program talks to, and answers
 * lookups in it. Small arrays of call sites come first and the table entries refer to them by
 * span, so an array has to be defined before the table that uses it. table() exposes the whole
 * list and find() scans that same list by name; both hand out views of constant storage, so they
 * allocate nothing and need no lock. The timeouts and size caps are plain data that nothing here
 * applies. deadline_ceiling() does not use the table at all: it turns one environment setting into
 * a checked number of milliseconds, or into nothing.
 */
#include "backend/core/outbound_peers.hpp"

#include <charconv>
#include <string>

#include "platform/environment.hpp"

namespace orv::outbound_peers {
namespace {

using std::chrono::milliseconds;
// The 64-bit type makes a product such as 64 * kMiB come out in 64 bits, the width of reply_cap:
// 64 * 1,048,576 = 67,108,864 bytes. Caps below one MiB are written out instead, as in 512 * 1024
// = 524,288 for the icons.
constexpr std::uint64_t kMiB = 1u << 20;
// Entries share the harness name through a constant, so renaming that test means one edit here.
// The single-instance entry is the exception and spells its own test name in place.
constexpr std::string_view kOutboundHarness = "outbound_peers_harness";
// The harness does not follow from the transport: the iwencai entry names this one while keeping
// the default kCurl transport.
constexpr std::string_view kLoopbackHarness = "loopback_peers_harness";

// ---- Outside services reached through the curl client.

constexpr CallSite kAccountSites[] = {
    {"src/backend/account/account_network.cpp", "execute_account_request"},
};
// Uses the same setting as the account entry but has an entry of its own because the limits
// differ: 30 s and 1 MiB here, against 15 s and 64 MiB there.
constexpr CallSite kMarketGrantSites[] = {
    {"src/backend/market_packages/market_manifest.cpp", "market_grant_request"},
};
// The entry for this site gives the head and the body 5 s each and leaves the total at 0, so no
// single clock covers the whole exchange.
constexpr CallSite kDataServiceSites[] = {
    {"src/backend/history/history_data_server.cpp", "data_server_get"},
};
// Kept apart from the data service's other entry although both follow the same setting: the
// warm-up has one 5 s total, and its reply cap stays 0 because the reply is dropped.
constexpr CallSite kBootWarmupSites[] = {
    {"src/backend/core/boot_tasks.cpp", "blocking_get"},
};
constexpr CallSite kMarketBridgeSites[] = {
    {"src/backend/market/market_router_bridges.cpp", "fetch_market_bridge_answer"},
};
constexpr CallSite kHkQuoteSites[] = {
    {"src/backend/market/hk_quote_fetch.cpp", "hk_quote_fetch"},
};
// One entry can span several files. These four functions share a 3 s total and a 1 MiB cap; a
// function that needed other limits would need an entry of its own.
constexpr CallSite kTransportSites[] = {
    {"src/backend/market_transport/transport_routes.cpp", "transport_probe_ticket"},
    {"src/backend/market_transport/transport_routes.cpp", "transport_connectivity"},
    {"src/backend/market_transport/transport_routes.cpp", "transport_probe"},
    {"src/backend/market_transport/stream_ticket_route.cpp", "stream_ticket_handler"},
};
constexpr CallSite kFuturesBootstrapSites[] = {
    {"src/backend/market_transport/futures_authority_bootstrap.cpp", "bootstrap_futures_authority"},
};
constexpr CallSite kFuturesDescriptorSites[] = {
    {"src/backend/market_transport/futures_descriptor_history.cpp", "descriptor_route_get"},
};
constexpr CallSite kRouterHistorySites[] = {
    {"src/backend/market_transport/market_router_udf_history.cpp", "market_router_udf_history"},
};
// File and function are plain strings that the compiler does not compare with the source, so
// renaming or moving a listed function means editing its row here as well.
constexpr CallSite kOverseasSites[] = {
    {"src/backend/market_transport/overseas_history.cpp", "overseas_history_route_url"},
    {"src/backend/market_transport/overseas_history.cpp", "fetch_overseas_history"},
};
// The total for these sites grows with the object. At the 64 MiB cap there are 1,024 pieces of 64
// KiB, so 1,024 s are added to the base 30 s, which gives the 1,054 s noted in the entry.
constexpr CallSite kCdnSites[] = {
    {"src/backend/remote_history/object_download.cpp", "capped_object_get"},
    {"src/backend/remote_history/remote_history_boot.cpp", "add_remote_history_boot_hooks"},
};
constexpr CallSite kHkPlanSites[] = {
    {"src/backend/remote_history/hk_cdn_archive.cpp", "hk_cdn_history_fetch"},
};
constexpr CallSite kPackageObjectSites[] = {
    {"src/backend/market_packages/market_package_refresh.cpp", "http_get"},
};
constexpr CallSite kIconSites[] = {
    {"src/backend/market_data/market_logos.cpp", "download_icon"},
};
constexpr CallSite kExchangeListSites[] = {
    {"src/backend/tdx_universe/exchange_etf_lists.cpp", "fetch_json_page"},
};
constexpr CallSite kUpdateCheckSites[] = {
    {"src/backend/diagnostics/update_check.cpp", "run_update_check"},
};
// The 30 s in this entry is not the upper limit for every transfer, since the package itself gets
// 600 s. Code that reads total as a worst case has to allow for that.
constexpr CallSite kUpdateTransferSites[] = {
    {"src/update_platform/update_manifest.cpp", "update_transfer"},
};
constexpr CallSite kTelemetrySites[] = {
    {"src/backend/diagnostics/smoothness_telemetry.cpp", "smoothness_upload_one"},
};
constexpr CallSite kFirstInstallSites[] = {
    {"src/backend/diagnostics/first_install.cpp", "first_install_flush_pass"},
};
constexpr CallSite kPackageUploadSites[] = {
    {"src/backend/diagnostics/package_upload.cpp", "upload_diagnostics_package"},
};
constexpr CallSite kServerTimeSites[] = {
    {"src/backend/diagnostics/server_time.cpp", "read_server_time"},
};
constexpr CallSite kPineSites[] = {
    {"src/backend/indicators/pine_proxy.cpp", "send_pine_request"},
    {"src/backend/indicators/pine_routes.cpp", "pine_usage_forward"},
    {"src/backend/indicators/pine_routes.cpp", "pine_health_handler"},
};

// ---- Loopback and raw peers: the sidecar, TDX, iwencai, the network probe.

constexpr CallSite kSidecarForwardSites[] = {
    {"src/backend/core/proxy.cpp", "send_to_sidecar"},
    {"src/backend/indicators/indicator_http.cpp", "loopback_json_get"},
    {"src/backend/history/history_shadow_compare.cpp", "fetch_shadow_baseline"},
    {"src/backend/sectors/member_heat.cpp", "member_heat_fetch_bars"},
    {"src/backend/routes/market_panorama.cpp", "market_panorama_live_limit"},
    {"src/backend/tdx_universe/etf_history_gate.cpp", "gate_etfs_on_local_history"},
};
// Several kinds of call share this entry, so its 3 s total is that of the slowest, the snapshot
// start and cancel notices; the raw probes end after 1.4 s and the key forward after 2 s.
constexpr CallSite kSidecarProbeSites[] = {
    {"src/backend/history/history_sources.cpp", "capabilities_exchange"},
    {"src/backend/history/history_sources.cpp", "post_cancel_notice"},
    {"src/backend/core/boot_tasks.cpp", "spawn_snapshot_start"},
    {"src/backend/diagnostics/diagnostics_package.cpp", "package_tcp_connect"},
    {"src/desktop/startup.cpp", "raw_health_probe"},
    {"src/desktop/popup_windows.cpp", "post_key_to_sidecar"},
};
// Shows why the entry needs a total beside its gap: a peer that sends one byte every 29 s stays
// under the 30 s gap each time, and only the 120 s total ends the exchange, during the fifth wait.
constexpr CallSite kLocalServiceSites[] = {
    {"src/desktop/download_command.cpp", "exchange"},
};
// The entry for this site leaves all four deadlines at 0, which means that none is recorded, not
// that the call ends at once.
constexpr CallSite kSingleInstanceSites[] = {
    {"src/platform/single_instance.cpp", "acquire"},
};
// The reply cap of this entry, 64 * 1024 = 65,536, measures one frame of at most 65,535 bytes, not
// a whole request: eight full frames come to 524,280 bytes.
constexpr CallSite kTdxSites[] = {
    {"src/backend/tdx_universe/tdx_client.cpp", "open_tdx_connection"},
};
constexpr CallSite kIwencaiSites[] = {
    {"src/backend/market/iwencai_query.cpp", "iwencai_query"},
};
// Head and total are both 2 s because the connect is the whole exchange; with no reply read, the
// cap stays 0.
constexpr CallSite kNetworkProbeSites[] = {
    {"src/backend/diagnostics/network_probe.cpp", "netprobe_system_connect"},
};

// Designated initializers must follow the member order of OutboundPeer, and a member left out
// silently takes its default: kCurl, https_only false, a zero deadline or cap, an empty span of
// sites. A forgotten field therefore still compiles. The setting text is for readers and is not
// always one variable name: some entries list two, one holds a placeholder for the exchange, and
// one adds a remark, so it cannot be passed to an environment lookup as it stands.
constexpr OutboundPeer kTable[] = {
    {.name = "account_service", .setting = "ORVANTA_AUTH_SERVER_URL", .https_only = true,
     .total = milliseconds(15'000),  // 125 s for a Pine publication and its compile
     .reply_cap = 64 * kMiB, .caller = "/api/account/* (sign-in, refresh, profile, sync)",
     .sites = kAccountSites, .harness = kOutboundHarness},
    {.name = "account_market_grant", .setting = "ORVANTA_AUTH_SERVER_URL", .https_only = true,
     .total = milliseconds(30'000), .reply_cap = 1 * kMiB,
     .caller = "market package refresh: the signed-URL grant of one object",
     .sites = kMarketGrantSites, .harness = kOutboundHarness},
    {.name = "data_service", .setting = "ORV_DATA_SERVER_URL",
     .head = milliseconds(5'000), .body = milliseconds(5'000),  // ORV_DATA_SERVER_TIMEOUT
     .reply_cap = 64 * kMiB,  // a manifest; 1 MiB for a signed object URL
     .caller = "server packages: manifest and package downloads of the history gateway",
     .sites = kDataServiceSites, .harness = kOutboundHarness},
    {.name = "data_service_warmup", .setting = "ORV_DATA_SERVER_URL",
     .total = milliseconds(5'000), .caller = "start-up: GET <data service>/health, reply dropped",
     .sites = kBootWarmupSites, .harness = kOutboundHarness},
    {.name = "market_router_bridge", .setting = "ORV_DATA_SERVER_URL",
     .total = milliseconds(3'000), .reply_cap = 64 * kMiB,
     .caller = "market routes that ask the router (quotes, lists) before the sidecar",
     .sites = kMarketBridgeSites, .harness = kOutboundHarness},
    {.name = "market_router_hk_quote", .setting = "ORV_DATA_SERVER_URL",
     .total = milliseconds(3'000), .reply_cap = 64 * kMiB, .caller = "Hong Kong quotes",
     .sites = kHkQuoteSites, .harness = kOutboundHarness},
    {.name = "market_router_transport", .setting = "ORVANTA_AUTH_SERVER_URL (tickets), ORV_DATA_SERVER_URL",
     .total = milliseconds(3'000), .reply_cap = 1 * kMiB,
     .caller = "/api/transport/* probes and the stream ticket",
     .sites = kTransportSites, .harness = kOutboundHarness},
    {.name = "market_router_futures_bootstrap", .setting = "ORV_DATA_SERVER_URL",
     .total = milliseconds(10'000), .reply_cap = 64 * kMiB, .caller = "futures authority bootstrap",
     .sites = kFuturesBootstrapSites, .harness = kOutboundHarness},
    {.name = "market_router_futures_descriptor", .setting = "ORV_DATA_SERVER_URL",
     .total = milliseconds(20'000), .reply_cap = 64 * kMiB, .caller = "futures descriptor history",
     .sites = kFuturesDescriptorSites, .harness = kOutboundHarness},
    {.name = "market_router_history", .setting = "ORV_DATA_SERVER_URL",
     .total = milliseconds(90'000), .reply_cap = 64 * kMiB, .caller = "the market router's UDF history",
     .sites = kRouterHistorySites, .harness = kOutboundHarness},
    {.name = "market_router_hk_plan", .setting = "ORV_DATA_SERVER_URL",
     .total = milliseconds(5'000),  // its own, the length of the plan's race: past it the page falls back
     .reply_cap = 64 * kMiB, .caller = "/api/market/hk-history-plan (then the CDN's objects)",
     .sites = kHkPlanSites, .harness = kOutboundHarness},
    {.name = "overseas_relay", .setting = "ORVANTA_OVERSEAS_RELAY_ORIGIN",
     .total = milliseconds(90'000), .reply_cap = 64 * kMiB, .caller = "overseas history",
     .sites = kOverseasSites, .harness = kOutboundHarness},
    {.name = "history_cdn", .setting = "ORV_HISTORY_CDN_HOST", .https_only = true,
     .head = milliseconds(5'000), .gap = milliseconds(5'000),
     .total = milliseconds(30'000),  // and 1 s more per 64 KiB of the object's size (1,054 s at 64 MiB)
     .reply_cap = 64 * kMiB, .caller = "remote history objects (and the backup host ORV_HISTORY_BACKUP_HOST)",
     .sites = kCdnSites, .harness = kOutboundHarness},
    {.name = "market_package_objects", .setting = "ORV_MARKET_DATA_COS_SIGN_BASE_URL",
     .total = milliseconds(30'000), .reply_cap = 64 * kMiB,
     .caller = "market package refresh: manifests and objects from object storage",
     .sites = kPackageObjectSites, .harness = kOutboundHarness},
    {.name = "exchange_icons", .setting = "ORV_EXCHANGE_ICON_URL_<EXCHANGE>",
     .total = milliseconds(8'000), .reply_cap = 512 * 1024, .caller = "exchange logos",
     .sites = kIconSites, .harness = kOutboundHarness},
    {.name = "exchange_etf_lists", .setting = "ORVANTA_SSE_QUERY_URL, ORVANTA_SZSE_REPORT_URL",
     .total = milliseconds(15'000), .reply_cap = 16 * kMiB, .caller = "the TDX universe's ETF lists",
     .sites = kExchangeListSites, .harness = kOutboundHarness},
    {.name = "update_check", .setting = "ORVANTA_UPDATE_SOURCE_URL",
     .total = milliseconds(15'000), .reply_cap = 64 * kMiB, .caller = "/api/update/check",
     .sites = kUpdateCheckSites, .harness = kOutboundHarness},
    {.name = "update_download", .setting = "ORVANTA_UPDATE_ENDPOINT",
     .total = milliseconds(30'000),  // 600 s for the package itself
     .reply_cap = 64 * kMiB, .caller = "update manifest and package download",
     .sites = kUpdateTransferSites, .harness = kOutboundHarness},
    {.name = "telemetry_upload", .setting = "ORVANTA_AUTH_SERVER_URL",
     .total = milliseconds(12'000), .reply_cap = 1 * kMiB, .caller = "smoothness telemetry batches",
     .sites = kTelemetrySites, .harness = kOutboundHarness},
    {.name = "first_install_events", .setting = "ORVANTA_AUTH_SERVER_URL",
     .total = milliseconds(5'000), .caller = "first-install event outbox, reply dropped",
     .sites = kFirstInstallSites, .harness = kOutboundHarness},
    {.name = "diagnostics_upload", .setting = "ORVANTA_AUTH_SERVER_URL",
     .total = milliseconds(12'000), .reply_cap = 1 * kMiB, .caller = "/api/diagnostics/upload",
     .sites = kPackageUploadSites, .harness = kOutboundHarness},
    {.name = "server_time", .setting = "ORVANTA_TIME_ENDPOINT",
     .total = milliseconds(3'000), .reply_cap = 1 * kMiB, .caller = "the clock check",
     .sites = kServerTimeSites, .harness = kOutboundHarness},
    {.name = "pine_proxy", .setting = "ORVANTA_PINE_LOCAL_URL",
     .total = milliseconds(10'000), .reply_cap = 64 * kMiB,
     .caller = "/api/pine/* compile, usage and health",
     .sites = kPineSites, .harness = kOutboundHarness},

    // ---- Loopback and raw peers. Deadlines are the longest the entry's
    // calls apply; the caller names which call has which.
    {.name = "sidecar_forwards", .setting = "ORVANTA_PYTHON_FALLBACK_PORT", .transport = Transport::kLoopback,
     .head = milliseconds(25'000), .body = milliseconds(25'000), .total = milliseconds(50'000),
     .reply_cap = 64 * kMiB,
     .caller = "the router fallback's forwards (20 s, 75 s for the HK futures preview, from the request's "
               "arrival), the bridges of other routes (head and body 4, 8 or 20 s each), the /health probe "
               "before each (700 ms, 1 MiB), and the service's own reads of the sidecar (indicators, shadow "
               "baselines, member heat 25 s + 25 s, panorama limits 5 s + 5 s, the ETF history gate)",
     .sites = kSidecarForwardSites, .harness = kLoopbackHarness},
    {.name = "sidecar_probes", .setting = "ORVANTA_PYTHON_FALLBACK_PORT", .transport = Transport::kLoopback,
     .head = milliseconds(700), .body = milliseconds(700), .total = milliseconds(3'000), .reply_cap = 1 * kMiB,
     .caller = "the desktop program's raw identity and start-up probes (each step 700 ms, 1.4 s in all, "
               "1 MiB), the key forward of the iwencai login window (2 s, no reply read), the snapshot "
               "start and cancel notices (3 s, reply dropped), the diagnostics package's port check, and "
               "the history capabilities exchange",
     .sites = kSidecarProbeSites, .harness = kLoopbackHarness},
    {.name = "local_service", .setting = "ORVANTA_INPROC_PORT", .transport = Transport::kRaw,
     .head = milliseconds(30'000), .gap = milliseconds(30'000), .total = milliseconds(120'000),
     .caller = "the desktop download command's exchange with the service (each read 30 s, 120 s in all)",
     .sites = kLocalServiceSites, .harness = kLoopbackHarness},
    {.name = "single_instance", .setting = "XDG_RUNTIME_DIR", .transport = Transport::kRaw,
     .caller = "start-up: hands the command line to the running instance over its AF_UNIX socket",
     .sites = kSingleInstanceSites, .harness = "single_instance_test"},
    {.name = "tdx", .setting = "ORVANTA_TDX_ENDPOINTS", .transport = Transport::kRaw,
     .head = milliseconds(5'000), .body = milliseconds(5'000), .total = milliseconds(120'000),
     .reply_cap = 64 * 1024,
     .caller = "the TDX universe refresh: per server connect 3 s, each write 5 s, each frame's header and "
               "body read 5 s, at most 8 frames per request, the whole fetch of one server 120 s; a frame "
               "holds at most 65,535 bytes",
     .sites = kTdxSites, .harness = kLoopbackHarness},
    {.name = "iwencai", .setting = "IWENCAI_API_URL (the key file's api_url)",
     .total = milliseconds(30'000), .reply_cap = 64 * kMiB, .caller = "POST /api/iwencai/query",
     .sites = kIwencaiSites, .harness = kLoopbackHarness},
    {.name = "network_probe", .setting = "ORVANTA_NETPROBE_DOMAINS", .transport = Transport::kRaw,
     .head = milliseconds(2'000), .total = milliseconds(2'000),
     .caller = "/app/telemetry/netprobe: TCP connects only (2 s each), no reply read",
     .sites = kNetworkProbeSites, .harness = kLoopbackHarness},
};

}  // namespace

// The span covers static storage, so it and pointers to its elements stay valid for the life of
// the program.
std::span<const OutboundPeer> table() { return kTable; }

// The match is exact and case-sensitive, and an empty or unknown name gives nullptr, so the caller
// has to test the result before using it.
const OutboundPeer* find(std::string_view name) {
  // The loop variable must stay a reference: with a copy, the returned address would point to a
  // local that is gone after the return. If two entries had the same name, the first would hide
  // the second.
  for (const auto& peer : kTable)
    if (peer.name == name) return &peer;
  return nullptr;
}

// Anything other than a plain whole number from 1 to 600,000 counts as not set. A mistyped value
// is thus ignored without an error, not clamped to the nearest bound.
std::optional<std::chrono::milliseconds> deadline_ceiling() {
  auto text = env::get("ORV_TEST_OUTBOUND_DEADLINE_MS");
  // The test for a missing value has to come first, because the text may only be dereferenced when
  // there is one.
  if (!text || text->empty()) return std::nullopt;
  long long ms = 0;
  // from_chars ignores the locale and skips neither leading spaces nor a plus sign, so " 250" and
  // "+250" both fail. The end pointer refers into the buffer held by text, which must live until
  // the comparison below.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // Comparing end with the end of the text rejects trailing characters: "250ms" parses as 250 but
  // stops at the m. A number too large for long long sets ec, while "-5" and "0" parse and then
  // fail the lower bound. "600000" passes and "600001" does not.
  if (ec != std::errc() || end != text->data() + text->size() || ms < 1 || ms > 600'000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace orv::outbound_peers
