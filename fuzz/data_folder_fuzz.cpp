// Fuzz target of the files of the data folder and of packages: quote
// snapshots, gzip caches, block catalogues, limit shards, feature packages,
// logos, float shares, history packages, rotation lists, the journal, stores,
// sync records, settings texts and the host's PSI file. The first byte picks
// the reader; readers of a path read the bytes from a file this target writes
// under its own temporary data folder (gzipped for the gzip readers unless the
// next byte asks for the raw bytes). Property: a refresh state that reads
// writes a text that reads back to the same text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/backtest/journal_batches.hpp"
#include "backend/backtest/journal_store.hpp"
#include "backend/backtest/review_forms.hpp"
#include "backend/cloud_sync/account_state_files.hpp"
#include "backend/cloud_sync/pending_sync.hpp"
#include "backend/cloud_sync/sync_conflicts.hpp"
#include "backend/core/config.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/diagnostics/first_install.hpp"
#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/indicators/custom_indicator_store.hpp"
#include "backend/market/iwencai_config.hpp"
#include "backend/market/watch_pool_store.hpp"
#include "backend/market_data/block_catalog.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/limit_shards.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_data/market_logos.hpp"
#include "backend/market_data/quote_row.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/market_packages/index_authority.hpp"
#include "backend/remote_history/futures_keyring.hpp"
#include "backend/sectors/block_rotation.hpp"
#include "backend/tdx_universe/tdx_refresh_state.hpp"
#include "backend/tdx_universe/tdx_universe_builder.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "desktop/startup.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "json_reader.hpp"
#include "platform/json_text.hpp"
#include "support/fuzz_input.hpp"
#include "support/run_task.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orv::fuzz::require;

// The target's own data folder, removed when the process ends.
struct Folder {
  fs::path root = fs::temp_directory_path() / ("orv-data-folder-fuzz-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(root);
    fs::create_directories(root / "data");
    fs::create_directories(root / "resources");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "data"; }
};

const Folder& folder() {
  static Folder f;
  return f;
}

orv::AppState& state() {
  static orv::AppStateHandle handle = [] {
    orv::AppStateInputs in;
    in.runtime.app_data_dir = folder().data();
    in.runtime.resource_dir = folder().root / "resources";
    in.runtime.log_dir = folder().root / "logs";
    return orv::make_app_state(std::move(in));
  }();
  return *handle;
}

// Writes `bytes` to `path` (folders made), replacing any earlier file.
fs::path put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove(path, ec);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Mode 0600, as the service writes its files (some readers refuse others).
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return path;
}

// The gzip form of the rest, or the raw bytes when the next byte says so.
std::string gz_payload(orv::fuzz::FuzzInput& in) {
  const bool raw = (in.byte() & 1) != 0;
  std::string_view rest = in.rest();
  if (raw) return std::string(rest);
  auto gz = orv::diagnostics::gzip_compress(rest);
  return gz ? std::move(*gz) : std::string(rest);
}

fs::path cache_file(std::string_view folder_name, std::string_view name) {
  return folder().data() / "runtime" / std::string(folder_name) / std::string(name);
}

void check_quotes(orv::fuzz::FuzzInput& in) {
  std::string_view text = in.rest();
  (void)orv::market::decode_quote_snapshot(text);
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument);
  if (!doc) return;
  if (doc->root().is_array())
    for (cme::JsonRef row : doc->root().elements()) (void)orv::market::decode_quote_row(row);
  else
    (void)orv::market::decode_quote_row(doc->root());
}

void check_gz(orv::fuzz::FuzzInput& in) {
  const fs::path path = put(cache_file("market_data_cache", "fuzz.json.gz"), gz_payload(in));
  (void)orv::market::read_gz_file(path);
}

void check_blocks(orv::fuzz::FuzzInput& in) {
  const std::uint8_t which = in.byte() % 3;
  if (which == 0) {
    put(cache_file("tdx_block_cache", "fuzz.json"), in.rest());
    (void)orv::market::build_block_catalog(state(), "tdx", "fuzz");
  } else {
    put(which == 1 ? cache_file("market_data_cache", "sector-metadata.json.gz")
                   : cache_file("sector_taxonomy_cache", "sector-taxonomy-ths.json.gz"),
        gz_payload(in));
    (void)orv::market::build_block_catalog(state(), which == 1 ? "sw" : "ths", "");
  }
}

void check_feature_package(orv::fuzz::FuzzInput& in) {
  static constexpr std::string_view kKeys[] = {"indexes", "hot", "limit", "top_list", "moneyflow", "daily_basic"};
  static constexpr std::string_view kFiles[] = {"market-index-metadata.json.gz",  "market-hot-full.json.gz",
                                                "market-limit-full.json.gz",      "market-top-list-full.json.gz",
                                                "market-moneyflow-recent.json.gz", "market-daily-basic-latest.json.gz"};
  const std::size_t k = in.byte() % std::size(kKeys);
  orv::market::FeatureQuery query;
  const std::uint8_t shape = in.byte();
  if (shape & 1) query.section = std::string(in.field());
  if (shape & 2) query.limit = in.byte();
  if (shape & 4) query.offset = in.byte();
  put(cache_file("tushare_feature_cache", kFiles[k]), gz_payload(in));
  const auto now = std::chrono::system_clock::now();
  if (orv::market::feature_package_reply(folder().data(), query, kKeys[k], now)) {
    // Answered from the disk: the route's body never reaches the sidecar.
    (void)orv::test::run_task(
        [&] { return orv::market::read_feature_package_section(state(), query, kKeys[k], "/fuzz"); });
  }
  if (kKeys[k] == "limit") (void)orv::market::read_limit_shards(folder().data(), now);
}

void check_limit_shard(orv::fuzz::FuzzInput& in) {
  const fs::path path = put(cache_file("tushare_feature_cache", "limit-shard.json.gz"), gz_payload(in));
  (void)orv::market::decode_limit_shard(path);
}

void check_logo(orv::fuzz::FuzzInput& in) {
  std::string_view bytes = in.rest();
  if (bytes.empty()) return;  // an empty cache file is fetched again: no network here
  put(folder().data() / "runtime" / "exchange_logo_cache" / "SH.png", bytes);
  const std::string exchange = "SH";  // the handler holds on to it while it runs
  (void)orv::test::run_task([&] { return orv::market::exchange_logo_handler(state(), exchange); });
}

void check_history_package(orv::fuzz::FuzzInput& in) {
  static constexpr std::string_view kResolutions[] = {"1", "5", "15", "30", "60", "1D", "1W", "1M"};
  const std::string period = orv::history::package_period_key(kResolutions[in.byte() % std::size(kResolutions)]);
  const fs::path path = put(folder().root / "package.arrow", in.rest());
  orv::history::ServerPackageReadCache cache(1);
  (void)orv::history::arrow_bundle_reader(cache, path, period);
}

void check_journal(orv::fuzz::FuzzInput& in) {
  const std::uint8_t which = in.byte() % 4;
  const fs::path dir = orv::backtest::backtest_dir(state());
  std::string_view text = in.rest();
  switch (which) {
    case 0:
      put(dir / "index.json", text);
      (void)orv::backtest::read_index_array(dir);
      break;
    case 1:
      put(dir / "bt_fuzz.json", text);
      (void)orv::backtest::read_signal_file(state(), "fuzz");
      break;
    case 2:
      put(dir / "batches.json", text);
      (void)orv::backtest::read_batches(state());
      break;
    case 3:
      put(dir / "review_templates.json", text);
      put(dir / "review_schema.json", text);
      (void)orv::backtest::load_review_schema(state());
      break;
  }
}

void check_stores(orv::fuzz::FuzzInput& in) {
  const std::uint8_t which = in.byte() % 4;
  std::string_view text = in.rest();
  switch (which) {
    case 0:
      put(folder().data() / "user_workspace" / "default" / "watch_pools.json", text);
      (void)orv::market::load_watch_pool_store(folder().data(), folder().root / "resources",
                                               std::chrono::system_clock::now());
      break;
    case 1: {
      json top;
      if (!orv::parse_json_text(text, top).ok || !top.is_object()) return;
      (void)orv::indicators::load_custom_indicator_store(folder().root / "custom_indicators.json", top);
      break;
    }
    case 2:
      (void)orv::workspace::read_workspace_store(put(folder().root / "workspace_session.json", text));
      break;
    case 3:
      put(folder().data() / "first_install_outbox.json", text);
      (void)orv::diagnostics::read_first_install_outbox(folder().data());
      break;
  }
}

void check_sync_records(orv::fuzz::FuzzInput& in) {
  namespace cs = orv::cloud_sync;
  const std::uint8_t which = in.byte() % 3;
  std::string_view text = in.rest();
  const std::string profile = "acct1";
  const std::string bucket = "orv_settings";
  if (which == 2) {
    const fs::path dir = cs::sync_conflicts_dir(folder().data());
    put(dir / "orv_settings-1700000000.json", text);
    cs::prune_sync_conflicts(dir, bucket, profile);
    return;
  }
  // The folders as the service makes them (0700): others are refused as untrusted.
  { auto made = cs::open_durable_state_lock(folder().data(), "sync"); }  // the state folder, made and let go
  (void)cs::ensure_pending_profile_dirs(folder().data(), profile);
  const fs::path path = which == 0 ? cs::pending_file_paths(folder().data(), profile, bucket).first
                                   : cs::baseline_file_path(folder().data(), profile, bucket);
  put(path, text);
  (void)cs::pending_sync_read(folder().data(),
                              which == 0 ? cs::PendingSyncRoute::kGetPending : cs::PendingSyncRoute::kGetBaseline,
                              profile, bucket, true);
}

void check_refresh_state(std::string_view text) {
  auto parsed = orv::tdx::parse_refresh_state(text);
  if (!parsed) return;
  const std::string written = orv::tdx::encode_refresh_state(*parsed);
  auto again = orv::tdx::parse_refresh_state(written);
  require(again.has_value());
  require(orv::tdx::encode_refresh_state(*again) == written);
}

void check_settings_texts(orv::fuzz::FuzzInput& in) {
  const std::uint8_t which = in.byte() % 7;
  std::string_view text = in.rest();
  switch (which) {
    case 0: (void)orv::parse_endpoints_text(text); break;
    case 1: (void)orv::market::parse_iwencai_config(text); break;
    case 2: {
      static constexpr std::string_view kNames[] = {"IWENCAI_API_KEY", "api_key"};
      (void)orv::market::parse_dotenv_lines(text, kNames);
      break;
    }
    case 3: (void)orv::parse_local_ports(text); break;
    case 4: check_refresh_state(text); break;
    case 5: (void)orv::tdx::parse_tdx_endpoints(text); break;
    case 6: (void)orv::remote::load_futures_keyring(put(folder().root / "futures_keyring.json", text)); break;
  }
}

void check_host(orv::fuzz::FuzzInput& in) {
  const std::uint8_t which = in.byte() % 2;
  if (which == 0) {
    (void)orv::read_memory_pressure(put(folder().root / "pressure_memory", in.rest()));
    return;
  }
  // The proxy exemptions: NO_PROXY entries (CIDR blocks, names) against a URL.
  const std::string no_proxy(in.field());
  const std::string url(in.rest());
  ::setenv("HTTP_PROXY", "http://proxy.invalid:3128", 1);
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:3128", 1);
  ::setenv("NO_PROXY", no_proxy.c_str(), 1);
  const orv::SystemMatcher matcher = orv::SystemMatcher::from_environment();
  (void)matcher.intercept(url);
  (void)orv::url_is_loopback(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv::fuzz::FuzzInput in(data, size);
  switch (in.byte() % 16) {
    case 0: check_quotes(in); break;
    case 1: check_gz(in); break;
    case 2: check_blocks(in); break;
    case 3: check_feature_package(in); break;
    case 4: check_limit_shard(in); break;
    case 5: check_logo(in); break;
    case 6: {
      put(cache_file("market_data_cache", "market-fundamentals.json.gz"), gz_payload(in));
      (void)orv::market::read_float_shares(folder().data());
      break;
    }
    case 7: check_history_package(in); break;
    case 8: (void)orv::sectors::read_rotation_file(put(folder().root / "rotation.json", in.rest())); break;
    case 9: check_journal(in); break;
    case 10: check_stores(in); break;
    case 11: check_sync_records(in); break;
    case 12: check_settings_texts(in); break;
    case 13: check_host(in); break;
    case 14: check_quotes(in); break;
    case 15: check_gz(in); break;
  }
  return 0;
}
