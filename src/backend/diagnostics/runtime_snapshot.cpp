/*
 * Gathers facts about the running process into JSON values, from files, environment variables,
 * atomic counters and the forwarded-path map. app_runtime_snapshot is the widest entry point and
 * calls most of the other builders; build_identity below it does the costly part, hashing the
 * executable and index.html. A file that is absent or unusable turns into null or false in its own
 * member, so one bad source does not cost the rest of the snapshot. Shared state is only read: the
 * counters by separate atomic loads, the path map under its lock. The builders need no particular
 * order of calls.
 */
#include "backend/diagnostics/runtime_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/user_data/user_state_store.hpp"
#include "platform/environment.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"

namespace orv::diagnostics {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The resources' build facts and the log folder's environment snapshot: shown
// only, so read by the resources' rules (regular file, capped).
std::optional<std::string> runtime_snapshot_read_text(const fs::path& path) {
  auto text = read_resource_file(path, kDataFileReadCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The contains test has to come first, because at() throws when the pointer leads nowhere. A value
// of another type gives null too, so readers of the snapshot see a string or null.
Json runtime_snapshot_string_or_null(const Json& doc, const Json::json_pointer& ptr) {
  if (!doc.is_object() || !doc.contains(ptr)) return nullptr;
  const Json& v = doc.at(ptr);
  return v.is_string() ? v : Json();
}

// With the error_code overload a failed lookup, such as a folder that may not be searched, reads
// as false instead of throwing.
bool runtime_snapshot_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Json runtime_snapshot_optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

// Feeds the file to the digest piece by piece, so memory use does not grow with its size. A single
// flag, ok, carries any failure past the close to the one check before the digest is finished; a
// partial hash is therefore never returned.
std::optional<std::string> file_sha256(const fs::path& path) {
  auto opened = open_checked_file(path, FileReadRules{kBulkFileReadCap, true, false});
  if (!opened) return std::nullopt;
  // From here the raw descriptor belongs to this function. Keep early returns out of the stretch
  // down to the close, or the descriptor leaks.
  const int fd = opened->fd.release();
  std::uint64_t total = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A failed context allocation makes ok false, which skips the loop and still reaches the close.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // errno means something only after a negative result, hence the order of the two tests. A
    // signal that interrupts the read is no failure, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file and leaves ok true; a negative count has just cleared it.
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    // The bytes really read are held to the cap as well, since a file can grow after it was
    // opened. The piece that crosses the cap is not hashed, and the result is then nothing.
    ok = total <= kBulkFileReadCap && EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half first: the byte 0xAF gives "af". The 32 bytes of a SHA-256 become 64 digits.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Json read_json_file_or_null(const fs::path& path) {
  auto text = runtime_snapshot_read_text(path);
  if (!text) return nullptr;
  // The value is copied into the snapshot and written out: nesting past the cap reads as null.
  Json out = parse_json_or_discarded(*text);
  // A discarded value is a parser marker and not JSON data, so it is replaced by a real null
  // before it can enter a snapshot.
  return out.is_discarded() ? Json() : out;
}

// Joins three sources: the build record beside the resource folder, the running executable and two
// environment variables. Each lookup fails on its own, so a development tree without a build
// record still gets its pid, paths and hashes, with null for the recorded members.
Json build_identity(const fs::path& resource_dir, uint64_t started_at) {
  // The build record is looked for one level above the resources: /opt/app/resources gives
  // /opt/app. A bare relative name has no parent, and "/" is its own parent; in both cases the
  // folder itself is the root.
  const fs::path root = resource_dir.has_parent_path() && resource_dir.parent_path() != resource_dir
                            ? resource_dir.parent_path()
                            : resource_dir;
  const fs::path provenance_path = root / "build-provenance.json";
  const Json provenance = read_json_file_or_null(provenance_path);

  std::optional<std::string> exe;
  std::error_code ec;
  // The link names the binary this process was started from, whatever the working directory or
  // argv say. Where /proc is not available ec is set, and both the path and its hash become null.
  const fs::path exe_path = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe_path.empty()) exe = exe_path.string();

  Json out = Json::object();
  out["pid"] = static_cast<int64_t>(::getpid());
  out["current_exe"] = runtime_snapshot_optional_text(exe);
  out["current_exe_sha256"] = exe ? runtime_snapshot_optional_text(file_sha256(*exe)) : Json();
  out["resource_root"] = root.string();
  out["app_dir"] = resource_dir.string();
  out["git_head"] = runtime_snapshot_string_or_null(provenance, "/git_head"_json_pointer);
  // The const operator[] must not be used with a key that is absent, so contains has to stay ahead
  // of it in this chain.
  out["dirty"] = provenance.is_object() && provenance.contains("dirty") && provenance["dirty"].is_boolean()
                     ? provenance["dirty"]
                     : Json();
  out["resources_sha256"] = runtime_snapshot_string_or_null(provenance, "/resources_sha256"_json_pointer);
  // Hashed from the file as it is now, while provenance_index_html_sha256 is the value in the
  // build record; a reader can compare the two to see whether the page has changed since.
  out["index_html_sha256"] = runtime_snapshot_optional_text(file_sha256(resource_dir / "index.html"));
  out["provenance_index_html_sha256"] =
      runtime_snapshot_string_or_null(provenance, "/index_html/sha256"_json_pointer);
  out["build_provenance_path"] = provenance_path.string();
  out["build_provenance_exists"] = runtime_snapshot_exists(provenance_path);
  const auto instance = env::get("ORVANTA_APP_INSTANCE_ID");
  // Trimming only decides whether the variable is blank; the value is reported untrimmed. The
  // fallback for pid 812 and started_at 1700 would be "812-1700", which stays the same for the
  // life of the process.
  if (instance && !user_data::trim_unicode(*instance).empty()) {
    out["app_instance_id"] = *instance;
  } else {
    out["app_instance_id"] = std::to_string(::getpid()) + "-" + std::to_string(started_at);
  }
  const auto webview = env::get("ORVANTA_WEBVIEW_DATA_DIR");
  out["webview_data_dir"] = webview ? Json(*webview) : Json();
  return out;
}

// Each counter is loaded on its own while the writer may be running, so the figures need not add
// up exactly with each other.
Json background_batch_stats(const LogWriterStats& s) {
  // Microseconds to milliseconds in floating point, so that 1500 reads as 1.5 and short waits do
  // not round to 0.
  auto ms = [](const std::atomic<uint64_t>& us) { return static_cast<double>(us.load()) / 1000.0; };
  Json out = Json::object();
  out["mode"] = "bounded_background_batch";
  out["queued_bytes"] = s.queued_bytes.load();
  out["queued_records"] = s.queued_records.load();
  out["accepted"] = s.accepted.load();
  out["completed"] = s.completed.load();
  out["written"] = s.written.load();
  out["write_failed_records"] = s.write_failed_records.load();
  out["dropped"] = s.dropped.load();
  out["write_errors"] = s.write_errors.load();
  out["max_queue_wait_ms"] = ms(s.max_queue_wait_us);
  out["last_sink_ms"] = ms(s.last_sink_us);
  out["max_sink_ms"] = ms(s.max_sink_us);
  return out;
}

// Copies the map under its lock and sorts the copy after the lock is released, so that requests
// updating the counts wait only for the copy.
std::vector<std::pair<std::string, uint64_t>> proxy_path_ranking(AppState& state) {
  std::vector<std::pair<std::string, uint64_t>> out;
  {
    auto guard = state.proxy_paths.lock();
    if (!guard) return out;
    out.assign((*guard)->begin(), (*guard)->end());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Equal counts fall back to the path, which makes the order the same on each call: hits of
    // b=5, c=9, a=5 come out as c, a, b.
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

Json proxy_path_entries(AppState& state, size_t limit) {
  Json out = Json::array();
  for (auto& [path, hits] : proxy_path_ranking(state)) {
    // Tested before adding, so a limit of 0 gives an empty array and a limit above the number of
    // paths gives them all.
    if (out.size() >= limit) break;
    out.push_back({{"path", path}, {"hits", hits}});
  }
  return out;
}

// Turns a constant table into JSON. The table is descriptive text and does no routing, so a change
// in who serves a route has to be entered here by hand.
Json python_bridge_inventory() {
  struct Bridge {
    const char* group;
    std::vector<const char*> routes;
    const char* engine;
    const char* reason;
    const char* migration;
  };
  // Built once, on the first call; later calls only read it and copy it into a new value.
  static const std::vector<Bridge> kBridges = {
      {"strategy",
       {"/signals/batches", "/signals/batches/sync", "/signals/batches/:batch_id", "/waves/batches",
        "/waves/batches/:batch_id"},
       "python-strategy-bridge/python-wave-bridge", "strategy and wave engines depend on existing Python modules",
       "keep_as_controlled_bridge_or_replace_with_DSL_later"},
      {"indicators_and_intraday",
       {"/relative_strength", "/ma750_resonance", "/intraday/timeline"},
       "inproc-ma750-direct/python-indicator-bridge/python-intraday-sidecar",
       "ma750 15/30/60 uses Inproc direct path; intraday runs in lightweight pytdx_sidecar; relative strength, "
       "replay, and unsupported periods still depend on Python bridge",
       "keep_reducing_indicator_bridge_after_remaining_data_contracts_are_stable"},
      {"backtest_metrics_and_exports",
       {"/backtest/volume_ratio", "/backtest/weekly_volume_ratio", "/backtest/export_xlsx", "/backtest/export_zip"},
       "python-metric-sidecar/python-export-file-bridge",
       "volume ratios fetch PYTDX history in lightweight pytdx_sidecar; XLSX/ZIP rely on Python export stack",
       "JSON_backtest_store_is_Inproc; keep_exports_bridged"},
      {"external_or_server_backed",
       {"/api/iwencai/query", "/news/market", "/news/symbol"},
       "inproc-iwencai-guard/python-external-api-bridge/python-news-sidecar-proxy",
       "iwencai invalid/no-key requests are handled in Inproc; valid external query still uses legacy bridge until "
       "API constants are made explicit; news is proxied through lightweight sidecar",
       "move_to_server_or_explicit_Inproc_client_later"},
      {"pytdx_details",
       {"/symbol_order_book", "/watchlist/quotes", "/symbol_fundamentals", "/symbol_pine_metadata", "/f10_categories",
        "/f10_content", "/stock_actions", "/stock_adjustment"},
       "python-pytdx-sidecar", "order-book, fundamentals, and F10 use lightweight pytdx_sidecar instead of legacy serve",
       "defer_to_pytdx_sidecar_boundary"},
      {"history_diagnostics",
       {"/history/shadow/source-capabilities"},
       "python-pytdx-sidecar-diagnostic", "read-only PYTDX sidecar capability probe used by history migration guards",
       "keep_until_history_sidecar_contract_is_final"},
      {"market_runtime",
       {"/market/snapshot/start", "/market/snapshot/stop", "/market/snapshot/status"},
       "python-snapshot-control-sidecar/python-snapshot-sidecar",
       "snapshot controls run inside lightweight pytdx_sidecar; member-heat and panorama are now served by Inproc",
       "defer_snapshot_until_market_snapshot_runtime_is_redesigned"},
  };
  Json bridges = Json::array();
  for (const auto& b : kBridges) {
    Json routes = Json::array();
    for (const char* r : b.routes) routes.push_back(r);
    bridges.push_back({{"group", b.group},
                       {"routes", std::move(routes)},
                       {"engine", b.engine},
                       {"reason", b.reason},
                       {"migration", b.migration}});
  }
  Json summary = {{"mode", "mixed"},
                  {"inproc_primary", true},
                  {"python_retained_for",
                   {"pytdx_runtime_data", "strategy_subprocesses", "external_services", "complex_file_exports"}}};
  return {{"summary", std::move(summary)}, {"bridges", std::move(bridges)}};
}

// Both flags come from one status call, so they describe the same moment. Links are followed,
// which makes a dangling one read as absent, and an error gives false for both flags.
Json path_status_entry(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  const bool exists = !ec && fs::exists(st);
  return {{"path", path.string()}, {"exists", exists}, {"is_dir", exists && fs::is_directory(st)}};
}

Json runtime_path_status(const RuntimeEnv& env) {
  return {{"app_dir", path_status_entry(env.resource_dir)},
          {"app_data_dir", path_status_entry(env.app_data_dir)},
          {"log_dir", path_status_entry(env.log_dir)}};
}

Json runtime_paths(const RuntimeEnv& env) {
  return {{"app_dir", env.resource_dir.string()},
          {"app_data_dir", env.app_data_dir.string()},
          {"log_dir", env.log_dir.string()}};
}

// Looks for an interpreter by file name under the resource folder. Only existence is tested:
// nothing is started, and the result reports a choice without making it take effect.
Json python_runtime_selection(const fs::path& resource_dir) {
  static constexpr const char* kEmbedded[] = {"python-runtime/bin/python3", "python-runtime/bin/python",
                                              "runtime/python/bin/python3", "runtime/python/bin/python",
                                              "Python.framework/Versions/Current/bin/python3"};
  static constexpr const char* kVenv[] = {".venv/bin/python", ".venv/bin/python3"};
  // The order of a list is its priority, as the first hit wins. The parameter is generic because
  // the two arrays differ in length, and the stated return type lets a path text and null share
  // one lambda.
  auto first_existing = [&](auto& list) -> Json {
    for (const char* rel : list) {
      const fs::path p = resource_dir / rel;
      if (runtime_snapshot_exists(p)) return p.string();
    }
    return nullptr;
  };
  const Json embedded = first_existing(kEmbedded);
  const Json venv = first_existing(kVenv);
  const fs::path manifest = resource_dir / "python-runtime" / "ORVANTA_EMBEDDED_RUNTIME.json";
  Json out = Json::object();
  // The embedded runtime wins when both are present, yet both paths are still reported: with each
  // installed the kind is "app_embedded" and app_venv_python is filled in as well.
  out["selected_kind"] = !embedded.is_null() ? "app_embedded" : !venv.is_null() ? "app_venv" : "missing";
  out["embedded_python"] = embedded;
  out["app_venv_python"] = venv;
  out["manifest_path"] = manifest.string();
  // Tells the two reasons for a null manifest apart: true beside a null means the file is there
  // but could not be read or parsed.
  out["manifest_exists"] = runtime_snapshot_exists(manifest);
  out["manifest"] = read_json_file_or_null(manifest);
  return out;
}

Json hit_counters(const AppState& state) {
  return {{"static_hits", state.static_hits.load()},
          {"proxy_hits", state.proxy_hits.load()},
          {"client_log_hits", state.client_log_hits.load()}};
}

// Puts the whole snapshot together in one pass. The sidecar is not contacted here: the caller has
// already probed it and passes the answer in. Sections are taken one after another while requests
// go on, so counters and proxy_paths may differ by a few hits.
Json app_runtime_snapshot(AppState& state, bool health_ok) {
  const RuntimeEnv& env = state.runtime;
  Json out = Json::object();
  out["service_mode"] = "inproc_skeleton_with_python_fallback";
  out["app_version"] = env.app_version;
  out["inproc_port"] = env.inproc_port;
  out["python_fallback_port"] = env.python_fallback_port;
  out["python_fallback"] = {{"port", env.python_fallback_port}, {"health_ok", health_ok}, {"health_path", "/health"}};
  out["started_at"] = state.started_at;
  out["counters"] = hit_counters(state);
  // Capped at the 20 busiest paths to keep the reply short; proxy_path_ranking has the full list.
  out["proxy_paths"] = proxy_path_entries(state, 20);
  out["python_bridges"] = python_bridge_inventory();
  out["log_pipeline"] = background_batch_stats(shared_runtime_log_writer().stats());
  // The shell writes the record into <data>/runtime, also when the logs are kept elsewhere.
  out["environment_snapshot"] = read_json_file_or_null(env.app_data_dir / "runtime" / "environment_snapshot.json");
  out["python_runtime"] = python_runtime_selection(env.resource_dir);
  out["paths"] = runtime_paths(env);
  out["path_status"] = runtime_path_status(env);
  // Gets the same started_at as the member above, so a fallback instance id agrees with the start
  // time reported beside it.
  out["package_identity"] = build_identity(env.resource_dir, state.started_at);
  return out;
}

// Built from the runtime settings and constants alone, without file access or locks.
// python_sidecar_port carries the value that the runtime snapshot calls python_fallback_port.
Json app_version_reply(const RuntimeEnv& env) {
  Json out = Json::object();
  out["s"] = "ok";
  out["product_name"] = "Orvanta";
  out["app_version"] = env.app_version;
  out["service_mode"] = "mixed_inproc_python_sidecar";
  out["inproc_port"] = env.inproc_port;
  out["python_sidecar_port"] = env.python_fallback_port;
  // The loopback address is fixed, so the link works only on the machine that runs the process.
  out["entry_url"] = "http://127.0.0.1:" + std::to_string(env.inproc_port) + "/";
  out["distribution_channel"] = "official";
  out["update_channel"] = "official";
  out["min_macos"] = "13.0";
  return out;
}

// Composes paths as text and creates or checks none of the folders, so a listed folder may not
// exist yet.
Json user_data_policy(const RuntimeEnv& env) {
  const fs::path& root = env.app_data_dir;
  auto under = [&](const char* rel) { return (root / rel).string(); };
  // Several kinds share a folder: layouts, watchlists, indicators and notes all lie in user_state,
  // so clearing it for one kind would remove the others. The log folder is taken from the
  // environment and not from the root, because it can be kept elsewhere.
  Json dirs = {{"settings", under("settings")},        {"layouts", under("user_state")},
               {"watchlists", under("user_state")},    {"indicators", under("user_state")},
               {"notes", under("user_state")},         {"workspace", under("user_workspace")},
               {"backtest", under("backtest")},        {"cache", under("runtime")},
               {"downloads", under("downloads")},      {"logs", env.log_dir.string()},
               {"diagnostics", under("diagnostics")},  {"backups", under("backups")}};
  // Relative to the root, unlike the folders above, which already include it. With a root of
  // /data, "runtime/f10_cache" stands for /data/runtime/f10_cache. An entry may name a single file
  // or a whole folder such as "backtest".
  Json items = Json::array({"account_state.json", "install_id.json", "user_state/chart_layout.json",
                            "user_state/custom_indicators.json", "user_state/watchlist.json",
                            "user_state/workspace_layouts.json", "user_state/notes.json",
                            "user_workspace/default/watch_pools.json", "backtest", "runtime/market_snapshot_cache",
                            "runtime/f10_cache", "runtime/user_history_cache"});
  Json policy = {{"app_update_replaces_bundle_only", true},
                 {"preserve_user_data", true},
                 {"backup_small_files_before_update", true},
                 {"large_cache_validate_in_place", true}};
  return {{"s", "ok"},
          {"root", root.string()},
          {"policy", std::move(policy)},
          {"directories", std::move(dirs)},
          {"protected_items", std::move(items)}};
}

}  // namespace orv::diagnostics
