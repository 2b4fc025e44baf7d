/*
 * Obtains a signed futures manifest and a market lease from the market router, gathers the
 * artifacts the manifest refers to, and installs the verified result in the authority cache. One
 * coroutine drives this in order: session check, router request, manifest fetch, artifacts,
 * verification and install, then the lease. When the router confirms the digest that is already
 * installed, the steps between its reply and the lease are skipped. Runs are serialized by a lock
 * in the application state, and the install also holds the cache's own lock. The other public
 * functions serve the installed index, history plans, the current lease and the result as JSON.
 */
#include "backend/market_transport/futures_authority_bootstrap.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "authority/futures_manifest.hpp"
#include "authority/manifest_succession.hpp"
#include "authority/manifest_verification.hpp"
#include "backend/account/account_refresh.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/boot_tasks.hpp"
#include "backend/core/http_client.hpp"
#include "backend/history/history_query.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/remote_history/client_v2_fetch.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/market_lease.hpp"
#include "canonical_json.hpp"
#include "derive/rule_assets.hpp"
#include "json_value.hpp"
#include "platform/async_channel.hpp"
#include "platform/async_mutex.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {
namespace {

using remote::AuthorityCacheError;
using remote::remote_fail;

constexpr std::string_view kBootstrapPath = "/v1/market/history/client-v2/bootstrap";
constexpr std::string_view kBootstrapInvalid = "futures_authority_bootstrap_invalid";
constexpr std::string_view kBootstrapSessionChanged = "futures_authority_account_session_changed";

// The router's answer, read by the record rules (unknown members skipped).
struct BootstrapReply {
  std::string execution_mode;
  bool not_modified = false;
  std::string generation;
  std::string manifest_sha256;
  std::string authority_manifest_url;
  std::string history_root_url;
  std::string market_lease;  // never logged
  std::uint64_t market_lease_expires_at = 0;
};

// The position in this table is the index that bootstrap_read_reply switches on, so both must
// change together. For example "manifest_sha256" stands at index 3 and is read by case 3.
constexpr cme::FieldSpec kBootstrapReplyFields[] = {
    {"execution_mode"}, {"not_modified"},   {"generation"},   {"manifest_sha256"},
    {"authority_manifest_url"}, {"history_root_url"}, {"market_lease"}, {"market_lease_expires_at"}};
constexpr cme::RecordShape kBootstrapReplyShape{"struct FuturesAuthorityBootstrap", kBootstrapReplyFields,
                                                /*strict=*/false};

cme::Result<BootstrapReply> bootstrap_read_reply(std::string_view body) {
  auto doc = cme::JsonDocument::parse(body, cme::JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  BootstrapReply r;
  auto st = cme::decode_record(doc->root(), kBootstrapReplyShape, [&](std::size_t f, cme::JsonRef v) -> cme::Status {
    switch (f) {
      case 0: return cme::assign(r.execution_mode, cme::read_text(v));
      case 1: return cme::assign(r.not_modified, cme::read_bool(v));
      case 2: return cme::assign(r.generation, cme::read_text(v));
      case 3: return cme::assign(r.manifest_sha256, cme::read_text(v));
      case 4: return cme::assign(r.authority_manifest_url, cme::read_text(v));
      case 5: return cme::assign(r.history_root_url, cme::read_text(v));
      case 6: return cme::assign(r.market_lease, cme::read_text(v));
      // Index 7, the expiry, takes the default branch, so a field appended to the table would land
      // here until it gets its own case.
      default: return cme::assign(r.market_lease_expires_at, cme::read_u64(v));
    }
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

// Checks what both outcomes need. The expiry is compared with now before the subtraction because
// the values are unsigned: with now 1000 and expiry 990 the difference would wrap to a huge
// number. More than five seconds must remain, so 1005 is rejected and 1006 accepted. The history
// root must equal the URL built from the configured CDN host, which pins the prefix later used for
// artifact URLs. The manifest URL is not checked here but in bootstrap_manifest_key, on the
// install path only.
bool bootstrap_reply_valid(const BootstrapReply& r, std::uint64_t now_secs) {
  return r.execution_mode == "client_v2" && !r.market_lease.empty() &&
         r.market_lease_expires_at > now_secs && r.market_lease_expires_at - now_secs > 5 && !r.generation.empty() &&
         cme::is_lower_hex_sha256(r.manifest_sha256) &&
         r.history_root_url == "https://" + remote::history_cdn_host() + "/futures/history/v1/";
}

// The key the manifest is fetched under, or none for an unexpected URL.
std::optional<std::string> bootstrap_manifest_key(const BootstrapReply& r) {
  if (r.authority_manifest_url == r.history_root_url + "client-v2/manifest.json") return "client-v2/manifest.json";
  const std::string by_digest = "client-v2/manifests/" + r.manifest_sha256 + ".json";
  if (r.authority_manifest_url == r.history_root_url + by_digest) return by_digest;
  return std::nullopt;
}

std::string bootstrap_install_failure(const AuthorityCacheError& e) {
  return "futures_authority_install:" + e.debug_text();
}

AuthorityCacheError bootstrap_core(std::string text) {
  return AuthorityCacheError{AuthorityCacheError::Kind::kCore, std::move(text)};
}

// The predecessor of an install while nothing is installed: the cache
// loader's answer ("current.json", then "previous.json"), or none when there
// is no "current.json" at all. The caller holds the cache lock.
remote::AuthorityCacheResult<remote::SharedAuthority> bootstrap_predecessor(remote::AuthorityCache& cache) {
  // An authority already in memory wins, and the disk is not read.
  if (auto installed = cache.installed()) return installed;
  std::error_code ec;
  (void)std::filesystem::symlink_status(cache.root() / "current.json", ec);
  if (ec) return remote::SharedAuthority{};
  auto loaded = remote::authority_cache_load_pointer(cache, "current.json");
  // The fallback runs on any failure to load "current.json". If both loads fail, the error of the
  // second is returned and bootstrap_install stops before writing the new generation.
  if (!loaded) loaded = remote::authority_cache_load_pointer(cache, "previous.json");
  return loaded;
}

// Steps of the install that run under the cache lock: folders, predecessor
// and succession, then the generation's objects, pointers and slot.
remote::AuthorityCacheResult<void> bootstrap_install(remote::AuthorityCache& cache, std::string_view manifest,
                                                     const std::vector<cme::DecodedArtifact>& artifacts,
                                                     remote::SharedAuthority authority) {
  // Held until this function returns, so choosing the predecessor, checking succession and
  // installing act as one step for other holders of this lock.
  auto lock = cache.cache_lock().lock();
  if (!lock) return std::unexpected(AuthorityCacheError{AuthorityCacheError::Kind::kIo, "cache_lock_poisoned"});
  if (auto st = remote::authority_cache_create_dirs(cache); !st) return st;
  auto predecessor = bootstrap_predecessor(cache);
  if (!predecessor) return std::unexpected(predecessor.error());
  // A null predecessor means a first install with nothing to succeed. An equal digest is the same
  // manifest again, so succession is not checked, but the generation is still installed below.
  if (*predecessor && (*predecessor)->manifest_sha256 != authority->manifest_sha256) {
    auto st = cme::check_manifest_succession(**predecessor, *authority);
    if (!st) return std::unexpected(bootstrap_core(cme::render_authority_error(st.error())));
  }
  return remote::authority_cache_install_generation(cache, manifest, artifacts, std::move(authority));
}

// Ends the run's downloads however the run ends (also when its caller
// abandons it): transfers stop, waiting tasks get no slot.
struct BootstrapDownloadStop {
  // Both members are shared because the download tasks are detached and can outlive the run; each
  // task keeps its own reference to the flag and the semaphore.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AsyncSemaphore> slots = std::make_shared<AsyncSemaphore>(remote::kAuthorityDownloadSlots);
  ~BootstrapDownloadStop() {
    // The flag is raised before the semaphore closes, so a task woken by the close already finds
    // the cancel set.
    cancel->store(true);
    slots->close();
  }
};

using BootstrapDownloadOutcome = std::optional<Result<cme::DecodedArtifact>>;  // none: the task failed

}  // namespace

// Writes the members by hand in alphabetical order, so a new one has to be inserted at its sorted
// place. The three installed-only members are left out otherwise, which gives
// {"execution_mode":"client_v2","manifest_sha256":"...","s":"ok","status":"not_modified"}.
std::string write_futures_authority_bootstrap_result(const FuturesAuthorityBootstrapResult& r) {
  const bool installed = r.status == FuturesAuthorityBootstrapResult::Status::kInstalled;
  std::string out = "{";
  if (installed) {
    out += "\"coverage_catalog_sha256\":";
    cme::append_json_string(out, r.coverage_catalog_sha256);
    out += ',';
  }
  out += "\"execution_mode\":\"client_v2\",";
  if (installed) {
    out += "\"generation\":";
    cme::append_json_string(out, r.generation);
    out += ',';
  }
  out += "\"manifest_sha256\":";
  cme::append_json_string(out, r.manifest_sha256);
  out += ",\"s\":\"ok\",";
  if (installed) {
    out += "\"stable_set_sha256\":";
    cme::append_json_string(out, r.stable_set_sha256);
    out += ',';
  }
  out += installed ? "\"status\":\"installed\"}" : "\"status\":\"not_modified\"}";
  return out;
}

// Passes the same clock that the bootstrap checks the lease expiry against.
std::optional<MarketLease> current_market_lease(AppState& state) {
  return remote::read_market_lease(state, transport_clock(transport_limits(state)).wall_secs());
}

remote::AuthorityCacheResult<remote::SharedAuthority> installed_futures_authority(remote::AuthorityCache& cache) {
  if (auto installed = cache.installed()) return installed;
  return std::unexpected(AuthorityCacheError{AuthorityCacheError::Kind::kUnavailable, {}});
}

// Plans against the installed authority and fails when there is none. Planner errors are wrapped
// as core errors first, so both kinds of failure are rendered by the same debug_text under one
// prefix.
Result<cme::HistoryPlan> client_v2_plan(remote::AuthorityCache& cache, const cme::HistoryPlanQuery& request) {
  auto authority = installed_futures_authority(cache);
  if (!authority) return remote_fail("client_v2_plan:" + authority.error().debug_text());
  auto plan = cme::plan_history(**authority, request);
  if (!plan)
    return remote_fail("client_v2_plan:" +
                       bootstrap_core(std::string(cme::history_plan_error_name(plan.error()))).debug_text());
  return std::move(*plan);
}

Task<Result<FuturesAuthorityBootstrapResult>> bootstrap_futures_authority(AppState& state) {
  if (!state.futures_authority_cache || state.futures_authority_cache->keys().empty())
    co_return remote_fail("futures_authority_trust_root_unavailable");
  remote::AuthorityCache& cache = *state.futures_authority_cache;
  // Held for the whole coroutine, so a second caller waits and then sees the authority the first
  // one installed.
  auto run_lock = co_await state.futures_authority_bootstrap_lock->lock();

  auto token = co_await account::account_access_token(state);
  if (!token) co_return std::unexpected(token.error());
  auto identity = account::account_session_identity(state);
  if (!identity) co_return std::unexpected(identity.error());
  // Fetching the token can suspend, and the session may change before the identity is read. This
  // confirms that the token and the identity belong to the same session; the pair is handed over
  // again when the lease is stored.
  auto unchanged = account::account_session_unchanged(state, *identity, *token);
  if (!unchanged) co_return std::unexpected(unchanged.error());
  if (!*unchanged) co_return remote_fail(std::string(kBootstrapSessionChanged));

  const remote::SharedAuthority known = cache.installed();
  // Empty when nothing is installed, and sent to the router as such.
  const std::string known_manifest = known ? known->manifest_sha256 : std::string();

  // The router exchange.
  const std::string base = market_router_base_url(state.endpoints);
  // Checked before the request is built, so the bearer token is never attached to a refused base
  // URL.
  if (!market_router_base_allowed(base))
    co_return remote_fail("futures_authority_bootstrap_network:market_router_url_refused");
  std::string query;
  history::append_query_pair(query, "known_manifest_sha256", known_manifest);
  history::append_query_pair(query, "calendar_sha256", cme::embedded_calendar_depth_identity());
  auto request =
      market_router_request(*state.backend_client, "GET", base + std::string(kBootstrapPath) + "?" + query);
  request.header("Authorization", "Bearer " + *token);
  request.request().total_timeout = transport_limits(state).bootstrap_request;
  request.request().max_body_bytes = kJsonReplyCap;
  // Starts as an error so the variable has a value before the blocking send fills it in.
  orv::Result<net::HttpResponse> sent = remote_fail("futures_authority_bootstrap_network:");
  co_await run_outbound([&] { sent = request.send(); });
  if (!sent) {
    const Error& e = sent.error();
    co_return remote_fail("futures_authority_bootstrap_network:" + (e.message.empty() ? e.code : e.message));
  }
  if (sent->status < 200 || sent->status > 299)
    co_return remote_fail("futures_authority_bootstrap_http_" + std::to_string(sent->status));
  auto reply = bootstrap_read_reply(sent->body);
  if (!reply || !bootstrap_reply_valid(*reply, transport_clock(transport_limits(state)).wall_secs()))
    co_return remote_fail(std::string(kBootstrapInvalid));
  // Every download below carries the lease together with the generation and digest it was issued
  // with, so it may be moved away only in the final store of each path.
  MarketLease lease{reply->market_lease, reply->market_lease_expires_at, reply->generation, reply->manifest_sha256};

  // The flag alone is not enough; the digest must match the one known before the request. With
  // nothing installed the known digest is empty, which a valid reply's digest can't equal, so the
  // run goes on to the full fetch.
  if (reply->not_modified && reply->manifest_sha256 == known_manifest) {
    auto stored = remote::store_market_lease(state, *identity, *token, std::move(lease));
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return remote_fail(std::string(kBootstrapSessionChanged));
    FuturesAuthorityBootstrapResult out;
    out.status = FuturesAuthorityBootstrapResult::Status::kNotModified;
    out.manifest_sha256 = reply->manifest_sha256;
    co_return out;
  }

  // The signed manifest.
  auto key = bootstrap_manifest_key(*reply);
  if (!key) co_return remote_fail(std::string(kBootstrapInvalid));
  // Declared before the first download, so each return from here on, success included, cancels the
  // transfers and closes the slots.
  BootstrapDownloadStop stop;
  remote::ClientV2ObjectRequest manifest_request;
  manifest_request.url = reply->authority_manifest_url;
  manifest_request.key = *key;
  manifest_request.sha256 = reply->manifest_sha256;
  manifest_request.lease = lease.lease;
  manifest_request.generation = lease.generation;
  manifest_request.manifest_sha256 = lease.manifest_sha256;
  // A plain pointer is enough here because this fetch is awaited while stop is alive; the detached
  // downloads take the shared pointer instead.
  manifest_request.cancel = stop.cancel.get();
  auto manifest = co_await remote::client_v2_object_fetch(manifest_request);
  if (!manifest) co_return std::unexpected(manifest.error());

  std::optional<cme::SignedMarketManifest> signed_manifest;
  // Parsed here only to learn the generation and the references. Verification against the cache's
  // keys follows once the artifacts are present, since it needs them as input. Either parse
  // failure leaves the optional empty and gives the same error.
  co_await run_blocking([&] {
    auto doc = cme::JsonDocument::parse(*manifest, cme::JsonSource::kDocument);
    if (!doc) return;
    auto parsed = cme::parse_signed_market_manifest(doc->root());
    if (parsed) signed_manifest = std::move(*parsed);
  });
  if (!signed_manifest) co_return remote_fail("futures_authority_manifest_invalid");
  const cme::ManifestPayload& payload = signed_manifest->payload;
  if (payload.generation != reply->generation) co_return remote_fail("futures_authority_generation_mismatch");
  std::vector<cme::ObjectRef> references = payload.stable_buckets;
  references.push_back(payload.active_overlay);
  references.push_back(payload.per_symbol_coverage_catalog);
  // The stable buckets plus the overlay and the coverage catalog must come to the fixed total,
  // which also bounds the number of downloads started.
  if (references.size() != kAuthorityReferenceCount) co_return remote_fail("futures_authority_reference_set_invalid");

  // Artifacts: cached ones first (in reference order), then the downloads in
  // the order they finish.
  std::vector<cme::DecodedArtifact> artifacts;
  std::vector<cme::ObjectRef> misses;
  co_await run_blocking([&] {
    for (const cme::ObjectRef& ref : references) {
      if (auto hit = remote::authority_cache_lookup_object(cache.root(), ref))
        artifacts.push_back(std::move(*hit));
      else
        misses.push_back(ref);
    }
  });
  if (!misses.empty()) {
    auto done = std::make_shared<AsyncChannel<BootstrapDownloadOutcome>>();
    auto executor = co_await boost::asio::this_coro::executor;
    for (const cme::ObjectRef& ref : misses) {
      remote::AuthorityDownload download{reply->history_root_url + ref.key, ref, lease.lease, lease.generation,
                                         lease.manifest_sha256, stop.cancel};
      // The lambda captures nothing and takes its data as parameters, which are stored in the
      // coroutine frame. Captures would live in the temporary closure and dangle after the first
      // suspension.
      boost::asio::co_spawn(
          executor,
          [](remote::AuthorityDownload download, std::shared_ptr<AsyncSemaphore> slots,
             std::shared_ptr<AsyncChannel<BootstrapDownloadOutcome>> done) -> Task<void> {
            BootstrapDownloadOutcome outcome;
            // An exception must still produce a message: the loop below waits for one outcome per
            // miss and would otherwise wait forever.
            try {
              outcome = co_await remote::authority_download_task(std::move(download), std::move(slots));
            } catch (...) {
              outcome.reset();
            }
            done->send(std::move(outcome));
          }(std::move(download), stop.slots, done),
          boost::asio::detached);
    }
    // Each outcome has layers: no message from the channel, an empty outcome for a task that
    // threw, an error the task returned, or the artifact. The first failure ends the run, and stop
    // then cancels the downloads still under way.
    for (std::size_t left = misses.size(); left > 0; --left) {
      auto next = co_await done->receive();
      if (!next || !*next) co_return remote_fail("futures_authority_download_task_failed");
      if (!**next) co_return std::unexpected((**next).error());
      artifacts.push_back(std::move(***next));
    }
  }

  // Verification and install: no wait from here to the lease.
  remote::AuthorityCacheResult<remote::SharedAuthority> installed =
      std::unexpected(AuthorityCacheError{AuthorityCacheError::Kind::kUnavailable, {}});
  co_await run_blocking([&] {
    auto verified = cme::verify_market_manifest(*manifest, artifacts, cache.keys());
    if (!verified) {
      installed = std::unexpected(bootstrap_core(cme::render_authority_error(verified.error())));
      return;
    }
    // Shared and const because the cache and this coroutine both hold the index; the copy kept in
    // installed keeps the reference to it below valid.
    auto authority = std::make_shared<const cme::ResolvedAuthorityIndex>(std::move(*verified));
    auto st = bootstrap_install(cache, *manifest, artifacts, authority);
    if (!st)
      installed = std::unexpected(st.error());
    else
      installed = std::move(authority);
  });
  if (!installed) co_return remote_fail(bootstrap_install_failure(installed.error()));
  const cme::ResolvedAuthorityIndex& index = **installed;
  if (index.manifest_sha256 != reply->manifest_sha256)
    co_return remote_fail("futures_authority_install_identity_mismatch");

  // Stored last, so a failed verification or install leaves no new lease behind. A false answer
  // means the session is no longer the one the run started with; the run then reports an error
  // although the authority is already installed.
  auto stored = remote::store_market_lease(state, *identity, *token, std::move(lease));
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) co_return remote_fail(std::string(kBootstrapSessionChanged));
  FuturesAuthorityBootstrapResult out;
  out.status = FuturesAuthorityBootstrapResult::Status::kInstalled;
  out.manifest_sha256 = index.manifest_sha256;
  out.generation = index.generation;
  out.stable_set_sha256 = index.stable_set_sha256;
  out.coverage_catalog_sha256 = index.coverage_catalog_sha256;
  co_return out;
}

void add_futures_authority_boot_hooks(BootTaskHooks& hooks) {
  // The handle is the coroutine's own by-value parameter, so it stays available for the whole run.
  hooks.bootstrap_futures_authority = [](AppStateHandle state) -> Task<void> {
    (void)co_await bootstrap_futures_authority(*state);  // the upkeep ignores every outcome
  };
}

}  // namespace orv::market_transport
