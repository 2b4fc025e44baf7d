/*
 * Holds one table of the files and folders the program keeps, and answers questions about a path
 * from it. A path is first made relative to the log or data folder, then split at '/' and compared
 * with the entries' patterns segment by segment; the first entry that fits decides, so the order
 * of the table is part of its meaning. From the entry come the size limit of a file and whether a
 * damaged folder may be rebuilt. DataFolderWatch uses the same lookup on paths reported by the
 * file-open observer and collects those the table does not know.
 */
#include "backend/core/data_folder.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"

namespace orv::data_folder {
namespace fs = std::filesystem;

namespace {

// The 64-bit type carries the products in the table: 2048 * kDfMiB is 2147483648, one more than a
// 32-bit int can hold.
constexpr std::uint64_t kDfKiB = 1024;
constexpr std::uint64_t kDfMiB = 1024 * kDfKiB;
// The nesting limit for the entries that hold JSON, taken from the shared JSON reader so the two
// cannot drift apart. Entries for logs, folders and plain text have 0 in this place.
constexpr int kDfJson = static_cast<int>(kJsonDocumentMaxDepth);
// The shared runtime log and its two older copies; the host's small logs and
// their one older copy.
constexpr std::uint64_t kDfSharedLog = 16 * kDfMiB;
// 256 * 1024 gives 262144 bytes for the file and the same for its older copy.
constexpr std::uint64_t kDfSmallLog = 256 * kDfKiB;
// A backup folder keeps the newest 50 and the newest of each day of a month.
constexpr std::uint32_t kDfBackupsKept = 80;


// A log of the log folder written through the shared runtime writer, and its
// rotated copies (".1", ".2").
#define ORV_SHARED_LOG(name, owner, writer)                                                            \
  DataFileEntry{name, Root::logs, owner, Kind::log, "diagnostics::export_fixed_logs", writer,         \
                kDfSharedLog, 0, 1, Damaged::refused, ""},                                            \
      DataFileEntry{name ".*", Root::logs, owner, Kind::log, "diagnostics::export_fixed_logs",         \
                    "runtime_log_append", kDfSharedLog, 0, 2, Damaged::refused, ""}
// A small host log and its one older copy.
#define ORV_SMALL_LOG(name, owner, writer)                                                             \
  DataFileEntry{name, Root::logs, owner, Kind::log, "diagnostics::export_fixed_logs", writer,         \
                kDfSmallLog, 0, 1, Damaged::refused, ""},                                             \
      DataFileEntry{name ".*", Root::logs, owner, Kind::log, "diagnostics::export_fixed_logs",         \
                    "runtime_log_append", kDfSmallLog, 0, 1, Damaged::refused, ""}
// A store of user_state written by the user-state bucket writer, with its
// kept-aside copies and temporaries.
#define ORV_USER_STATE(stem, owner, reader, writer, cap, code)                                         \
  DataFileEntry{"user_state/" stem ".json", Root::data, owner, Kind::store, reader, writer, cap,      \
                kDfJson, 1, Damaged::kept_aside, code, stem ".{pid}.{n}.{n}.tmp " stem ".{pid}.{n}.tmp"},   \
      DataFileEntry{"user_state/" stem ".corrupt-*.json", Root::data, owner, Kind::store, "",          \
                    "keep_damaged_file_aside", cap, kDfJson, kDfBackupsKept, Damaged::refused, ""}

// Narrow patterns must stand before the wide ones that cover them. In runtime/market_data_cache
// the "*.corrupt-*.json" entry comes before "*"; swapped, a kept-aside copy would be found as an
// ordinary cache file and count as rebuilt instead of refused. A pattern that ends in '/' names a
// folder. A size of 0 sets no limit here and leaves it to the caller of data_file_cap. The last
// text lists the writer's temporary names, parted by spaces, without their folder. Each macro line
// adds two entries: the file, and its rotated or kept-aside copies.
constexpr DataFileEntry kDataFolderTable[] = {
    // --- the data folder's top ----------------------------------------------------
    {"runtime/", Root::data, "core", Kind::cache, "", "create_private_dirs", 0, 0, 1, Damaged::rebuilt, ""},
    // What stood where the runtime folder belongs (a file, a pipe, a link), kept.
    {"runtime.corrupt-*.json", Root::data, "core", Kind::cache, "", "create_private_dirs", kBulkFileReadCap, 0,
     kDfBackupsKept, Damaged::refused, ""},
    // The folder, and the temporaries of the one-time copy of a store from the
    // resources' legacy folder (user_data::user_state_file_path).
    {"user_state/", Root::data, "user_data", Kind::store, "", "create_state_folders", 0, 0, 1, Damaged::refused, "",
     "legacy_copy.{pid}.{n}.{n}.tmp"},
    {"endpoints.json", Root::data, "core", Kind::store, "load_endpoints_file", "", kDataFileReadCap, kDfJson, 1,
     Damaged::refused, ""},
    {"installation_id", Root::data, "account", Kind::marker, "account::read_installation_id",
     "account::load_or_create_installation_id", 4 * kDfKiB, 0, 1, Damaged::kept_aside, "installation_id_invalid"},
    {"installation_id.corrupt-*.json", Root::data, "account", Kind::marker, "", "move_name_aside", 4 * kDfKiB, 0,
     kDfBackupsKept, Damaged::refused, ""},
    {"local_history_token", Root::data, "desktop", Kind::marker, "history local access", "desktop::local_token_write",
     4 * kDfKiB, 0, 1, Damaged::rebuilt, "", "local_history_token.tmp.{pid}.{word}"},
    {"local_ports.json", Root::data, "desktop", Kind::marker, "desktop::parse_local_ports",
     "desktop::local_ports_write", kDataFileReadCap, kDfJson, 1, Damaged::rebuilt, "", "local_ports.tmp.{pid}"},
    {".iwencai_key", Root::data, "market", Kind::store, "market::load_iwencai_config", "market::save_iwencai_config",
     kDataFileReadCap, 0, 1, Damaged::never, "", ".iwencai_key.{pid}.{n}.{n}.tmp"},
    {"first_install_outbox.json", Root::data, "diagnostics", Kind::store, "diagnostics::read_first_install_outbox",
     "diagnostics::write_first_install_outbox", kDataFileReadCap, kDfJson, 1, Damaged::kept_aside, "",
     "first_install_outbox.json.tmp.{pid}.{n}"},
    {"first_install_identity.corrupt-*.json", Root::data, "diagnostics", Kind::marker, "", "keep_damaged_file_aside",
     kDataFileReadCap, kDfJson, kDfBackupsKept, Damaged::refused, ""},
    {"first_install_outbox.corrupt-*.json", Root::data, "diagnostics", Kind::store, "", "keep_damaged_file_aside",
     kDataFileReadCap, kDfJson, kDfBackupsKept, Damaged::refused, ""},
    {"first_install_identity.json", Root::data, "diagnostics", Kind::marker,
     "diagnostics::load_or_create_install_identity", "diagnostics::load_or_create_install_identity", kDataFileReadCap,
     kDfJson, 1, Damaged::kept_aside, "", "first_install_identity.json.tmp.{pid}.{n}"},

    // --- runtime: the program's own files ----------------------------------------
    {"runtime/launcher.log", Root::data, "core", Kind::log, "diagnostics::export_fixed_logs", "launcher_log_append",
     kDfSharedLog, 0, 1, Damaged::refused, ""},
    {"runtime/launcher.log.*", Root::data, "core", Kind::log, "diagnostics::export_fixed_logs", "runtime_log_append",
     kDfSharedLog, 0, 2, Damaged::refused, ""},
    {"runtime/environment_snapshot.json", Root::data, "desktop", Kind::snapshot,
     "diagnostics::read_json_file_or_null", "desktop::write_environment_snapshot", kDataFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "", "environment_snapshot.{pid}.{n}.{n}.tmp"},
    {"runtime/updater-install.log", Root::data, "update_platform", Kind::log, "diagnostics::export_fixed_logs",
     "update_platform::run_install_script", kDfSharedLog, 0, 1, Damaged::refused, ""},
    {"runtime/sidecar-handshake-*.txt", Root::data, "desktop", Kind::marker, "desktop::read_sidecar_handshake",
     "the sidecar", 64 * kDfKiB, 0, 1, Damaged::rebuilt, ""},
    {"runtime/tdx_universe_refresh_state.json", Root::data, "tdx_universe", Kind::marker,
     "tdx_universe::read_refresh_state", "tdx_universe::write_refresh_state", kDataFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "", "tdx_universe_refresh_state.tmp.{pid}.{n}"},

    // --- runtime: market caches (the service's and the sidecar's) ---------------------
    // What the cache seeding finds in the way of a cache folder or file (a
    // file where a folder belongs, a link, a pipe) is moved aside first.
    {"runtime/*.corrupt-*.json", Root::data, "desktop", Kind::cache, "", "move_name_aside", kBulkFileReadCap, 0,
     kDfBackupsKept, Damaged::refused, ""},
    {"runtime/market_data_cache/", Root::data, "market_data", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/market_data_cache/market-universe-metadata.json.gz", Root::data, "market_packages", Kind::cache,
     "market::load_market_universe", "market_packages::write_package_file", kBulkFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "market_package_missing", "market-universe-metadata.json.tmp.{pid}"},
    {"runtime/market_data_cache/market-fundamentals.json.gz", Root::data, "market_packages", Kind::cache,
     "market::load_market_fundamentals", "market_packages::write_package_file", kBulkFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "market_package_missing", "market-fundamentals.json.tmp.{pid}"},
    {"runtime/market_data_cache/sector-metadata.json.gz", Root::data, "market_packages", Kind::cache,
     "market_data::load_block_catalog", "market_packages::write_package_file", kBulkFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "market_package_missing", "sector-metadata.json.tmp.{pid}"},
    {"runtime/market_data_cache/market-universe.json.gz", Root::data, "tdx_universe", Kind::cache,
     "market::load_market_universe", "tdx_universe::reload_tdx_catalog", kBulkFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "market_package_missing", "market-universe.json.tmp.{pid}.{n}"},
    {"runtime/market_data_cache/market-universe-tdx.json.gz", Root::data, "tdx_universe", Kind::cache,
     "market::load_market_universe", "tdx_universe::write_tdx_universe", kBulkFileReadCap, kDfJson, 1,
     Damaged::kept_aside, "", "market-universe-tdx.json.tmp.{pid}.{n}"},
    {"runtime/market_data_cache/*.corrupt-*.json", Root::data, "tdx_universe", Kind::cache, "", "move_name_aside",
     kBulkFileReadCap, 0, kDfBackupsKept, Damaged::refused, ""},
    {"runtime/market_data_cache/*", Root::data, "sidecar", Kind::cache, "the sidecar", "the sidecar",
     kBulkFileReadCap, 0, 1, Damaged::rebuilt, ""},
    {"runtime/market_snapshot_cache/", Root::data, "market_data", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/market_snapshot_cache/latest_quotes.json.gz", Root::data, "market_data", Kind::cache,
     "market_data::read_disk_quote_snapshot", "the sidecar; desktop::seed_runtime_caches", kBulkFileReadCap, kDfJson,
     1, Damaged::rebuilt, "", "cache_seed.{pid}.{n}.{n}.tmp"},
    {"runtime/market_snapshot_cache/*.corrupt-*.json", Root::data, "desktop", Kind::cache, "", "move_name_aside",
     kBulkFileReadCap, 0, kDfBackupsKept, Damaged::refused, ""},
    {"runtime/market_snapshot_cache/*", Root::data, "sidecar", Kind::cache, "the sidecar", "the sidecar",
     kBulkFileReadCap, 0, 1, Damaged::rebuilt, ""},
    {"runtime/tushare_feature_cache/", Root::data, "market_data", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/tushare_feature_cache/market-index-metadata.json.gz", Root::data, "market_data", Kind::cache,
     "market_data::read_feature_package_section", "the sidecar; desktop::seed_runtime_caches", kBulkFileReadCap,
     kDfJson, 1, Damaged::rebuilt, "", "cache_seed.{pid}.{n}.{n}.tmp"},
    {"runtime/tushare_feature_cache/*.corrupt-*.json", Root::data, "desktop", Kind::cache, "", "move_name_aside",
     kBulkFileReadCap, 0, kDfBackupsKept, Damaged::refused, ""},
    {"runtime/tushare_feature_cache/*", Root::data, "market_data", Kind::cache, "market_data::read_gz_json_file",
     "the sidecar; desktop::seed_runtime_caches", kBulkFileReadCap, kDfJson, 1, Damaged::rebuilt, "",
     "cache_seed.{pid}.{n}.{n}.tmp"},
    {"runtime/symbol_market_profile_cache/", Root::data, "market_packages", Kind::cache, "", "create_private_dirs", 0,
     0, 1, Damaged::rebuilt, ""},
    {"runtime/symbol_market_profile_cache/symbol-market-profile.json.gz", Root::data, "market_packages", Kind::cache,
     "market_data::read_gz_json_file", "market_packages::write_package_file", kBulkFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "", "symbol-market-profile.json.tmp.{pid}"},
    {"runtime/sector_taxonomy_cache/", Root::data, "market_packages", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/sector_taxonomy_cache/sector-taxonomy-ths.json.gz", Root::data, "market_packages", Kind::cache,
     "market_data::load_block_catalog", "market_packages::write_package_file", kBulkFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "", "sector-taxonomy-ths.json.tmp.{pid}"},
    {"runtime/tdx_block_cache/", Root::data, "market_data", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/tdx_block_cache/*", Root::data, "market_data", Kind::cache, "market_data::read_tdx_block_cache",
     "the sidecar", kBulkFileReadCap, kDfJson, 1, Damaged::rebuilt, ""},
    {"runtime/stock_logo_cache/", Root::data, "market_data", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/stock_logo_cache/*", Root::data, "market_data", Kind::cache, "market_data::read_stock_logo_query",
     "the sidecar", kDataFileReadCap, 0, 1, Damaged::rebuilt, ""},
    {"runtime/exchange_logo_cache/", Root::data, "market_data", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/exchange_logo_cache/*", Root::data, "market_data", Kind::cache, "market_data::exchange_logo",
     "market_data::exchange_logo", 512 * kDfKiB, 0, 1, Damaged::rebuilt, "", "{word}.{pid}.{n}.tmp"},
    {"runtime/f10_cache/", Root::data, "sidecar", Kind::cache, "", "create_private_dirs", 0, 0, 1, Damaged::rebuilt,
     ""},
    {"runtime/f10_cache/*", Root::data, "sidecar", Kind::cache, "the sidecar", "the sidecar", kBulkFileReadCap, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/block_rotation/", Root::data, "sectors", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/block_rotation/*.json", Root::data, "sectors", Kind::snapshot, "sectors::read_rotation_file",
     "sectors::write_rotation_file", kDataFileReadCap, kDfJson, 1, Damaged::rebuilt, "", "{word}.json.tmp.{pid}"},
    {"runtime/data_server_cache/", Root::data, "history", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/data_server_cache/ashare-*-bundle.arrow", Root::data, "history", Kind::cache,
     "history::arrow_bundle_reader", "history::write_package_file", kBulkFileReadCap, 0, 1, Damaged::rebuilt,
     "server_package_missing", "ashare-{word}-bundle.arrow.tmp.{pid}-{n}-{n}"},
    {"runtime/data_server_cache/*/", Root::data, "history", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"runtime/data_server_cache/*/ashare-*-bundle.arrow", Root::data, "history", Kind::cache,
     "history::arrow_bundle_reader", "history::write_package_file", kBulkFileReadCap, 0, 1, Damaged::rebuilt,
     "server_package_missing", "ashare-{word}-bundle.arrow.tmp.{pid}-{n}-{n}"},

    // --- the futures authority cache ---------------------------------------------------
    {"market-data-cache/", Root::data, "remote_history", Kind::cache, "", "create_private_dirs", 0, 0, 1,
     Damaged::rebuilt, ""},
    {"market-data-cache/futures-authority-v2/", Root::data, "remote_history", Kind::cache, "", "create_private_dirs",
     0, 0, 1, Damaged::rebuilt, ""},
    {"market-data-cache/futures-authority-v2/current.json", Root::data, "remote_history", Kind::cache,
     "remote::authority_cache_load_pointer", "remote::write_cache_pointer", kDataFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "futures_authority_cache", "tmp-{pid}-{n}"},
    {"market-data-cache/futures-authority-v2/previous.json", Root::data, "remote_history", Kind::cache,
     "remote::authority_cache_load_pointer", "remote::write_cache_pointer", kDataFileReadCap, kDfJson, 1,
     Damaged::rebuilt, "futures_authority_cache", "tmp-{pid}-{n}"},
    {"market-data-cache/futures-authority-v2/objects/", Root::data, "remote_history", Kind::cache, "",
     "create_private_dirs", 0, 0, 1, Damaged::rebuilt, ""},
    {"market-data-cache/futures-authority-v2/objects/*", Root::data, "remote_history", Kind::cache,
     "remote::load_cached_futures_authority", "remote::authority_cache_install", 64 * kDfMiB, kDfJson, 64,
     Damaged::rebuilt, "futures_authority_cache", "tmp-{pid}-{n}"},

    // --- user_state: the page's stores ----------------------------------------------------
    ORV_USER_STATE("notes", "user_data", "user_data::read_store_file", "user_data::write_store_document", 32 * kDfMiB,
     "local_sync_read_failed"),
    ORV_USER_STATE("watchlist", "user_data", "user_data::read_store_file", "user_data::write_watchlist", 32 * kDfMiB,
     "local_sync_read_failed"),
    ORV_USER_STATE("workspace_layouts", "user_data", "user_data::read_store_file", "user_data::write_layout_text",
     32 * kDfMiB, "local_sync_read_failed"),
    ORV_USER_STATE("alert_rules", "user_data", "user_data::read_store_file", "user_data::write_store_document",
     2 * kDfMiB, "store_read_failed"),
    ORV_USER_STATE("chart_layout", "workspace", "user_data::read_store_file", "workspace::save_chart_layout",
     128 * kDfMiB, "local_sync_read_failed"),
    ORV_USER_STATE("orv_save_load", "user_data", "user_data::read_store_file", "user_data::write_user_state_bucket",
     128 * kDfMiB, "local_sync_read_failed"),
    ORV_USER_STATE("signal_batches_sync", "user_data", "user_data::read_store_file",
     "user_data::write_user_state_bucket", 33570816, "local_sync_read_failed"),
    ORV_USER_STATE("custom_indicators", "indicators", "indicators::load_custom_indicator_store",
     "indicators::write_custom_indicator_store", 7340032, "store_read_failed"),
    {"user_state/custom_indicators_compiled_cache.json", Root::data, "indicators", Kind::cache,
     "indicators::read_compiled_cache", "indicators::write_compiled_cache", 7340032, kDfJson, 1, Damaged::rebuilt, "",
     "custom_indicators_compiled_cache.{pid}.{n}.{n}.tmp"},
    {"user_state/watchlist_backups/", Root::data, "user_data", Kind::store, "", "create_state_folders", 0, 0, 1,
     Damaged::refused, ""},
    {"user_state/watchlist_backups/watchlist.*.json", Root::data, "user_data", Kind::store, "",
     "user_data::watchlist_backup", 32 * kDfMiB, kDfJson, kDfBackupsKept, Damaged::refused, "",
     "watchlist.{pid}.{n}.{n}.tmp"},
    {"user_state/workspace_session.json", Root::data, "workspace", Kind::store, "workspace::read_workspace_session",
     "workspace::save_workspace_state", 2048 * kDfMiB, kDfJson, 1, Damaged::kept_aside, "workspace_store_read_failed",
     "workspace_session.tmp-{pid}-{n} workspace_session.tmp-{n}"},
    {"user_state/workspace_session.corrupt-*.json", Root::data, "workspace", Kind::store, "", "move_name_aside",
     2048 * kDfMiB, kDfJson, kDfBackupsKept, Damaged::refused, ""},
    // An older build's workspace files, read once for the move to the store
    // above and never written; a damaged one is left as it is.
    {"user_state/workspace_tabs.json", Root::data, "workspace", Kind::store, "workspace::legacy_workspace_tabs",
     "none (an older build's)", 2048 * kDfMiB, kDfJson, 1, Damaged::refused, "legacy_workspace_read_failed"},
    {"user_state/workspace_tabs_recently_deleted.json", Root::data, "workspace", Kind::store,
     "workspace::legacy_workspace_tabs", "none (an older build's)", kStateFileReadCap, kDfJson, 1, Damaged::refused,
     "legacy_workspace_read_failed"},
    {"user_state/large_values/", Root::data, "workspace", Kind::store, "", "create_state_folders", 0, 0, 1,
     Damaged::refused, ""},
    {"user_state/large_values/*.txt", Root::data, "workspace", Kind::store, "workspace::read_large_value",
     "workspace::write_large_value", 512 * kDfMiB, 0, 1, Damaged::never, "", "{word}.{pid}.{n}.{n}.tmp"},
    {"user_state/native_storage/", Root::data, "workspace", Kind::store, "", "create_state_folders", 0, 0, 1,
     Damaged::refused, ""},
    {"user_state/native_storage/transition.json", Root::data, "workspace", Kind::marker,
     "workspace::read_transition_record", "write_native_storage_json", kStateFileReadCap, kDfJson, 1,
     Damaged::kept_aside, "", "native_storage.{pid}.{n}.{n}.tmp"},
    {"user_state/native_storage/transition.corrupt-*.json", Root::data, "workspace", Kind::marker, "",
     "keep_damaged_file_aside", kStateFileReadCap, kDfJson, kDfBackupsKept, Damaged::refused, ""},
    {"user_state/native_storage/before-*.json", Root::data, "workspace", Kind::snapshot,
     "workspace::read_transition_backup", "write_native_storage_bytes", kStateFileReadCap, kDfJson, 1,
     Damaged::refused, "", "native_storage.{pid}.{n}.{n}.tmp"},
    {"user_state/native_storage/adoptions/", Root::data, "workspace", Kind::store, "", "create_state_folders", 0, 0,
     1, Damaged::refused, ""},
    {"user_state/native_storage/adoptions/*.json", Root::data, "workspace", Kind::store,
     "workspace::read_adoption_record", "write_native_storage_json", kStateFileReadCap, kDfJson, 1, Damaged::refused,
     "native_storage_commit_failed", "native_storage.{pid}.{n}.{n}.tmp"},
    {"user_state/native_storage/references/", Root::data, "workspace", Kind::store, "", "create_state_folders", 0, 0,
     1, Damaged::refused, ""},
    {"user_state/native_storage/references/*/", Root::data, "workspace", Kind::store, "", "create_state_folders", 0,
     0, 1, Damaged::refused, ""},
    {"user_state/native_storage/references/*/*.json", Root::data, "workspace", Kind::store,
     "workspace::read_storage_reference", "write_native_storage_json", kStateFileReadCap, kDfJson, 1,
     Damaged::refused, "", "native_storage.{pid}.{n}.{n}.tmp"},
    {"user_state/account_profiles/", Root::data, "workspace", Kind::store, "", "create_state_folders", 0, 0, 1,
     Damaged::refused, ""},
    {"user_state/account_profiles/*.corrupt-*.json", Root::data, "cloud_sync", Kind::snapshot, "",
     "keep_damaged_file_aside", 512 * kDfMiB, kDfJson, kDfBackupsKept, Damaged::refused, ""},
    {"user_state/account_profiles/*.json", Root::data, "cloud_sync", Kind::snapshot,
     "cloud_sync::read_profile_snapshot", "write_native_storage_json", 512 * kDfMiB, kDfJson, 1, Damaged::kept_aside,
     "profile_snapshot_read_failed", "native_storage.{pid}.{n}.{n}.tmp"},
    {"user_state/conflicts/", Root::data, "cloud_sync", Kind::store, "", "create_state_folders", 0, 0, 1,
     Damaged::refused, ""},
    {"user_state/conflicts/*.json", Root::data, "cloud_sync", Kind::store, "cloud_sync::load_conflict_record",
     "cloud_sync::write_conflict_record", 512 * kDfMiB, kDfJson, 5, Damaged::refused, "sync_conflict_not_found",
     "{word}-{n}-{alnum12}.json.tmp.{pid}"},

    // --- account-state-v3: the sync outbox -------------------------------------------------
    {"account-state-v3/", Root::data, "cloud_sync", Kind::store, "", "ensure_durable_state_dir", 0, 0, 1,
     Damaged::refused, ""},
    {"account-state-v3/locks/", Root::data, "cloud_sync", Kind::lock, "", "ensure_durable_state_dir", 0, 0, 1,
     Damaged::refused, ""},
    {"account-state-v3/locks/sync.lock", Root::data, "cloud_sync", Kind::lock, "cloud_sync::lock_sync_file",
     "cloud_sync::lock_sync_file", 0, 0, 1, Damaged::refused, ""},
    {"account-state-v3/local-pending/", Root::data, "cloud_sync", Kind::store, "", "ensure_pending_dir", 0, 0, 1,
     Damaged::refused, ""},
    {"account-state-v3/local-pending/*/", Root::data, "cloud_sync", Kind::store, "", "ensure_pending_dir", 0, 0, 1,
     Damaged::refused, ""},
    {"account-state-v3/local-pending/*/*.json", Root::data, "cloud_sync", Kind::store,
     "cloud_sync::read_account_state_file", "cloud_sync::write_account_state_file", 512 * kDfMiB, kDfJson, 2,
     Damaged::refused, "pending_sync_read_failed", "{word}.tmp.{alnum16}"},

    // --- backtest journal -----------------------------------------------------------------
    // A journal file the service cannot read is left as it is: the reads are
    // answered by the sidecar instead (its reply, not one of ours), and the
    // writes that build on the file fail with store_write_failed until it is
    // repaired; only the review schema, which a save replaces whole, is kept
    // aside first.
    {"backtest/", Root::data, "backtest", Kind::store, "", "create_state_folders", 0, 0, 1, Damaged::refused, ""},
    {"backtest/index.json", Root::data, "backtest", Kind::store, "backtest::read_index_array",
     "backtest::write_json_atomic", 8 * kDfMiB, kDfJson, 1, Damaged::refused, "",
     "{word}.{pid}.{n}.tmp"},
    {"backtest/batches.json", Root::data, "backtest", Kind::store, "backtest::read_batches",
     "backtest::write_json_atomic", 4 * kDfMiB, kDfJson, 1, Damaged::refused, "",
     "{word}.{pid}.{n}.tmp"},
    {"backtest/review_templates.json", Root::data, "backtest", Kind::store, "backtest::load_review_templates",
     "backtest::write_json_atomic", 8 * kDfMiB, kDfJson, 1, Damaged::refused, "",
     "{word}.{pid}.{n}.tmp"},
    {"backtest/review_schema.json", Root::data, "backtest", Kind::store, "backtest::load_review_schema",
     "backtest::save_review_schema", 2 * kDfMiB, kDfJson, 1, Damaged::kept_aside, "",
     "{word}.{pid}.{n}.tmp"},
    {"backtest/bt_*.json", Root::data, "backtest", Kind::store, "backtest::read_signal_file",
     "backtest::save_signal_and_index", 16 * kDfMiB, kDfJson, 1, Damaged::refused, "",
     "{word}.{pid}.{n}.tmp"},
    {"backtest/*.corrupt-*.json", Root::data, "backtest", Kind::store, "", "keep_damaged_file_aside", 16 * kDfMiB,
     kDfJson, kDfBackupsKept, Damaged::refused, ""},
    {"backtest/attachments/", Root::data, "backtest", Kind::store, "", "create_state_folders", 0, 0, 1,
     Damaged::refused, ""},
    {"backtest/attachments/*", Root::data, "backtest", Kind::store, "backtest::read_attachment",
     "backtest::save_attachment", 8 * kDfMiB, 0, 1, Damaged::refused, "", "attachment.{pid}.{n}.{n}.tmp"},

    // --- user_workspace ---------------------------------------------------------------------
    {"user_workspace/", Root::data, "market", Kind::store, "", "create_private_dirs", 0, 0, 1, Damaged::refused, ""},
    {"user_workspace/default/", Root::data, "market", Kind::store, "", "create_private_dirs", 0, 0, 1,
     Damaged::refused, ""},
    {"user_workspace/default/watch_pools.json", Root::data, "market", Kind::store, "market::load_watch_pool_store",
     "market::write_watch_pool_store", kDataFileReadCap, 512, 1, Damaged::kept_aside, "watch_pool_store_unreadable",
     "watch_pools.{n}.tmp watch_pools.{pid}.{n}.tmp"},
    {"user_workspace/default/watch_pools.corrupt-*.json", Root::data, "market", Kind::store, "",
     "market::keep_watch_pool_store_aside", kDataFileReadCap, 512, kDfBackupsKept, Damaged::refused, ""},
    {"user_workspace/collection_events.jsonl", Root::data, "market", Kind::log, "", "market::append_collection_event",
     kDfSharedLog, 0, 1, Damaged::refused, ""},
    {"user_workspace/collection_events.jsonl.*", Root::data, "market", Kind::log, "", "runtime_log_append",
     kDfSharedLog, 0, 2, Damaged::refused, ""},
    {"user_workspace/collection_events.corrupt-*.json", Root::data, "market", Kind::log, "", "open_private_append",
     kDfSharedLog, 0, kDfBackupsKept, Damaged::refused, ""},
    {"user_workspace/close-recovery/", Root::data, "workspace_recovery", Kind::snapshot, "", "create_private_dirs", 0,
     0, 1, Damaged::refused, ""},
    {"user_workspace/close-recovery/*", Root::data, "workspace_recovery", Kind::snapshot,
     "workspace_recovery::recovery_record_read", "workspace_recovery::recovery_record_write", 8454144, kDfJson, 1,
     Damaged::refused, "recovery_snapshot_invalid", ".{hex64}-{pid}-{n}.tmp"},

    // --- the log folder -------------------------------------------------------------------------
    ORV_SHARED_LOG("client_events.log", "diagnostics", "diagnostics::client_log"),
    ORV_SHARED_LOG("client_errors.log", "diagnostics", "diagnostics::client_log"),
    ORV_SHARED_LOG("kline_diagnostics.log", "diagnostics", "diagnostics::client_log"),
    ORV_SHARED_LOG("account_network.log", "account", "account::account_network_log"),
    ORV_SHARED_LOG("market_package_refresh.log", "market_packages", "market_packages::refresh_log"),
    ORV_SHARED_LOG("tdx_universe_refresh.log", "tdx_universe", "tdx_universe::append_tdx_refresh_log"),
    ORV_SHARED_LOG("native_proxy.log", "core", "core::native_proxy_log"),
    ORV_SHARED_LOG("runtime_io_inproc.log", "core", "core::log_batch_record"),
    ORV_SHARED_LOG("history_request_events.log", "history", "history::history_request_event"),
    ORV_SHARED_LOG("history_local_access_events.log", "history", "routes::history_local_access_log"),
    ORV_SHARED_LOG("symbol_cache_events.log", "market", "market::symbol_cache_event"),
    ORV_SMALL_LOG("macos_crash_trace.log", "diagnostics", "crash_trace_log_writer"),
    ORV_SMALL_LOG("macos_ui_signals.log", "diagnostics", "host_sample_log_writer"),
    ORV_SMALL_LOG("macos_webview_events.log", "host_diagnostics", "webview_event_log_writer"),
    ORV_SMALL_LOG("macos_memory_samples.log", "host_diagnostics", "host_sample_log_writer"),
    // Logs of the sidecar (and of other hosts' builds) that the export takes
    // when they are there; the service itself writes none of them.
    ORV_SHARED_LOG("pytdx_events.log", "sidecar", "the sidecar"),
    ORV_SHARED_LOG("request_events.log", "sidecar", "the sidecar"),
    ORV_SHARED_LOG("fundamentals_diagnostics.log", "sidecar", "the sidecar"),
    ORV_SHARED_LOG("quotes_diagnostics.log", "sidecar", "the sidecar"),
    ORV_SHARED_LOG("ranking_snapshot_events.log", "sidecar", "the sidecar"),
    ORV_SHARED_LOG("history_cache_warm.log", "sidecar", "the sidecar"),
    ORV_SMALL_LOG("webview2_failures.log", "diagnostics", "none on this host"),
    ORV_SMALL_LOG("windows_memory_samples.log", "diagnostics", "none on this host"),
    // A log that its readers would refuse (another user's, or open to others'
    // writes), kept aside by the appender before it starts a new one.
    {"*.corrupt-*.json", Root::logs, "core", Kind::log, "", "open_private_append", kDfSharedLog, 0, kDfBackupsKept,
     Damaged::refused, ""},

    // --- the web view's own folders ---------------------------------------------------------------
    {"*", Root::web_data, "desktop", Kind::store, "WebKit", "WebKit; make_tree_private", 0, 0, 1, Damaged::refused,
     ""},
    {"WebKitCache/", Root::web_cache, "desktop", Kind::cache, "", "removed at start", 0, 0, 1, Damaged::rebuilt, ""},
    {"*", Root::web_cache, "desktop", Kind::cache, "WebKit", "WebKit; make_tree_private", 0, 0, 1, Damaged::rebuilt,
     ""},
};

#undef ORV_SHARED_LOG
#undef ORV_SMALL_LOG
#undef ORV_USER_STATE

// The characters a '*' may stand for. A space, a '/' or a byte outside ASCII is not among them, so
// a file called "my notes.json" does not fit "*.json" and shows up as unlisted where no other
// entry names it. The plain comparisons do not depend on the locale.
bool df_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// One segment against one pattern segment; each '*' takes one or more name
// characters. Backtracks over the '*'s, which a segment has at most a few of.
bool df_segment_matches(std::string_view pattern, std::string_view name) {
  // The pattern is used up: it is a match only if the name is used up too, so "notes.json" does
  // not fit "notes.json.bak" by its beginning.
  if (pattern.empty()) return name.empty();
  if (pattern.front() != '*') {
    // A literal character has to be equal, including case; then both texts move on by one. The
    // empty test comes first because front() on an empty view is undefined.
    return !name.empty() && name.front() == pattern.front() && df_segment_matches(pattern.substr(1), name.substr(1));
  }
  // Tries the shortest run first and lengthens it until the rest fits. For "*.json" and "a.json",
  // one character leaves ".json" against ".json", a match. "bt_*.json" does not fit "bt_.json":
  // the star must take at least the dot, and what remains can no longer supply ".json".
  for (std::size_t take = 1; take <= name.size(); ++take) {
    // A longer run would contain this character as well, so there is no point in going on.
    if (!df_name_char(name[take - 1])) return false;
    if (df_segment_matches(pattern.substr(1), name.substr(take))) return true;
  }
  // Also reached at once for an empty name, because the loop then has no run to try.
  return false;
}

// Splits at '/'; the empty text has no segment.
std::vector<std::string_view> df_segments(std::string_view text) {
  // The segments are views into the caller's text, which must outlive the result.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    // Without another slash the position is npos and substr takes all that is left, which is the
    // last segment.
    out.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    // A trailing slash leaves nothing behind it, so "runtime/" gives the single segment "runtime",
    // the same as "runtime". A doubled slash inside does count: "a//b" gives "a", an empty segment
    // and "b".
    text.remove_prefix(slash + 1);
  }
  return out;
}

bool df_segments_match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path,
                    std::size_t count) {
  // Reads the first count segments of both lists without checking their length. pattern_matches
  // calls it with lists of equal size, df_on_the_way with a pattern longer than the path.
  for (std::size_t i = 0; i < count; ++i) {
    if (!df_segment_matches(pattern[i], path[i])) return false;
  }
  return true;
}

// The path of `path` under `root` with '/' separators, or none when it is not
// below `root` (or is `root` itself: the empty text).
std::optional<std::string> df_relative_under(const fs::path& path, const fs::path& root) {
  // An empty root has no parts to compare, so without this line each path would count as lying
  // below it.
  if (root.empty()) return std::nullopt;
  // Works on the text alone and does not touch the disk: "/d/runtime/../notes" becomes "/d/notes",
  // so ".." cannot make a path look as if it were below a folder it leaves. Links are not
  // followed, and the file need not exist.
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // the empty last element of a trailing '/'
    // Compares whole parts, not characters, so "/data2/x" is not taken to be below "/data". A path
    // shorter than the root ends here as well.
    if (pi == p.end() || *pi != *ri) return std::nullopt;
    ++pi;
  }
  std::string out;
  for (; pi != p.end(); ++pi) {
    // Drops the empty part that a trailing slash leaves, so "/d/runtime/" and "/d/runtime" below
    // "/d" both give "runtime". A folder therefore arrives at the lookups without its slash, which
    // pattern_matches allows for.
    if (pi->empty()) continue;
    if (!out.empty()) out += '/';
    out += pi->string();
  }
  return out;
}

// True when `relative` names a folder on the way to some entry of `root`.
bool df_on_the_way(Root root, std::string_view relative) {
  const auto path = df_segments(relative);
  for (const DataFileEntry& e : kDataFolderTable) {
    if (e.root != root) continue;
    const auto pattern = df_segments(e.pattern);
    if (pattern.size() > path.size() && df_segments_match(pattern, path, path.size())) return true;
  }
  return false;
}

// The active watch; the mutex keeps a watch alive while a thread records into it.
std::mutex g_data_folder_watch_mu;
// The innermost watch, or null when there is none. Each watch points on through outer_ to the one
// that was active before it. Nothing is owned here; the watches belong to whoever created them.
DataFolderWatch* g_data_folder_watch = nullptr;

}  // namespace

// The view stays valid for the whole run, since the table has static storage.
std::span<const DataFileEntry> data_folder_table() { return kDataFolderTable; }

bool folder_is_rebuilt(std::string_view relative) {
  const std::string folder = std::string(relative) + "/";
  const std::size_t slash = relative.rfind('/');
  // Keeps the slash at its end, so the copy's name can be put straight behind it; a folder at the
  // top has an empty parent.
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash + 1);
  // Builds a sample of the name a kept copy would bear. Without a slash, npos + 1 wraps round to 0
  // and the whole text is the name. stem() cuts the last extension, so a folder "a.b" gives
  // "a.corrupt-1.json". The 1 merely stands for some text that the second '*' can take.
  const std::string kept =
      std::string(parent) + fs::path(std::string(relative.substr(slash + 1))).stem().string() + ".corrupt-1.json";
  // Two separate findings from one pass, because the folder's entry and the entry for its copies
  // may stand in either order.
  bool rebuilt = false, kept_listed = false;
  for (const DataFileEntry& e : kDataFolderTable) {
    if (e.root != Root::data) continue;
    if (!rebuilt && pattern_matches(e.pattern, folder)) {
      if (e.damaged != Damaged::rebuilt) return false;  // the first folder entry that names it decides
      rebuilt = true;
    }
    if (e.pattern.find(".corrupt-") != std::string_view::npos && pattern_matches(e.pattern, kept)) kept_listed = true;
  }
  // A folder that no folder entry names leaves rebuilt false and is refused as well.
  return rebuilt && kept_listed;
}

// Registers the data folder together with folder_is_rebuilt, so the table decides which folders
// below it may be replaced and that rule stays in one place.
void add_data_folder_root(const fs::path& data_dir) { add_private_root(data_dir, &folder_is_rebuilt); }

// Compares a whole relative path with a whole pattern. A pattern ending in '/' accepts the
// folder's name with or without the slash; a pattern for a file refuses a path that ends in one.
// So "runtime/" fits both "runtime" and "runtime/", while "endpoints.json" does not fit
// "endpoints.json/".
bool pattern_matches(std::string_view pattern, std::string_view relative) {
  const bool folder = pattern.ends_with('/');
  // The ending slash has done its work as a mark and must go, or it would stay in the text that is
  // split below.
  if (folder) pattern.remove_suffix(1);
  if (relative.ends_with('/')) {
    if (!folder) return false;
    relative.remove_suffix(1);
  }
  const auto p = df_segments(pattern);
  const auto r = df_segments(relative);
  return !p.empty() && p.size() == r.size() && df_segments_match(p, r, p.size());
}

const DataFileEntry* find_data_file(Root root, std::string_view relative) {
  // The first entry that names the file, or whose writer's temporaries (in the
  // same folder) it is one of: a wide entry below a narrow one never takes the
  // narrow one's temporaries.
  const std::size_t slash = relative.rfind('/');
  // The path is cut at its last slash, because temporaries are listed by bare name and their
  // folder has to be compared on its own.
  const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (const DataFileEntry& e : kDataFolderTable) {
    if (e.root != root) continue;
    // The entry's own name is tried before its temporaries, and both before the next entry is
    // looked at. The pointer leads into the static table, so it stays valid and is not to be
    // freed.
    if (pattern_matches(e.pattern, relative)) return &e;
    // The name is empty when the path ends in '/'; such a path means a folder, and that is no
    // temporary of anything.
    if (e.temp_pattern.empty() || name.empty()) continue;
    // For an entry that names a folder the last slash is its ending, so "user_state/" gives
    // "user_state": its temporaries are looked for inside the folder and not beside it.
    const std::size_t pslash = e.pattern.rfind('/');
    const std::string_view pfolder =
        pslash == std::string_view::npos ? std::string_view{} : e.pattern.substr(0, pslash);
    const bool same_folder = pfolder.empty() ? folder.empty() : !folder.empty() && pattern_matches(pfolder, folder);
    if (!same_folder) continue;
    // Walks the list of temporary names, one word at a time. The notes store has two, a longer and
    // a shorter form, and either is enough.
    for (std::string_view rest = e.temp_pattern; !rest.empty();) {
      const std::size_t space = rest.find(' ');
      // With no space left, substr(0, npos) takes the last name whole, and the next line then
      // empties rest to end the loop.
      if (temp_name_matches(name, rest.substr(0, space))) return &e;
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
  }
  // Neither an entry nor one of its temporaries: the table does not know this path under this
  // root.
  return nullptr;
}

const DataFileEntry* find_data_file_at(const fs::path& path, const fs::path& data_dir, const fs::path& log_dir,
                                       bool* kept_under) {
  // Set before any return, so the caller never reads a leftover value. It tells a null for a path
  // outside both folders from a null for an unlisted path inside one. Callers that do not care may
  // pass null.
  if (kept_under) *kept_under = false;
  // The log folder first: by default it is the data folder's runtime folder.
  for (const auto& [root, dir] : {std::pair{Root::logs, &log_dir}, std::pair{Root::data, &data_dir}}) {
    auto relative = df_relative_under(path, *dir);
    // Not below this folder, so the other one is tried. The web view's two roots are not searched
    // here; their entries are reached through find_data_file with the root given.
    if (!relative) continue;
    if (kept_under) *kept_under = true;
    // The path is the root folder itself. It has no entry under its own root, and the search ends
    // here without trying the next one, yet kept_under is already true, so record can still accept
    // it.
    if (relative->empty()) return nullptr;
    // No entry in the log folder does not end the search. With the logs in the data folder's
    // runtime folder, launcher.log is unknown among the logs, but the second round sees it as
    // "runtime/launcher.log" and finds its entry.
    if (const DataFileEntry* e = find_data_file(root, *relative)) return e;
  }
  return nullptr;
}

std::uint64_t data_file_cap(const fs::path& path, const fs::path& data_dir, const fs::path& log_dir,
                            std::uint64_t fallback) {
  // A size of 0 in an entry counts as no limit given. The lock file
  // "account-state-v3/locks/sync.lock" has 0 and gets the fallback, as does a path without an
  // entry; installation_id gets its 4096 bytes whatever the fallback is.
  const DataFileEntry* e = find_data_file_at(path, data_dir, log_dir);
  return e != nullptr && e->max_bytes != 0 ? e->max_bytes : fallback;
}

// Joins the chain of watches first and sets the observer second, so this watch is already in the
// chain when the observer starts to report to it. The block ends the lock before the observer is
// set.
DataFolderWatch::DataFolderWatch(fs::path data_dir, fs::path log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {
  {
    std::lock_guard lock(g_data_folder_watch_mu);
    // Puts this watch in front and remembers the one it replaces, in a single step under the lock.
    outer_ = std::exchange(g_data_folder_watch, this);
  }
  // What the call returns is kept so that the destructor can hand it back.
  previous_ = set_file_open_observer(&DataFolderWatch::observe);
}

// Undoes the constructor in reverse: the observer goes back first, then the watch leaves the
// chain. Watches must end in the opposite order of their creation, as nested scopes do, because
// the line below puts back outer_ without looking at who is in front. Ending an outer one first
// would cut off the inner one and leave it with a pointer to a watch that is gone.
DataFolderWatch::~DataFolderWatch() {
  (void)set_file_open_observer(previous_);
  // Waits for an observe call that is still walking the chain, so the members are not destroyed
  // while record uses them.
  std::lock_guard lock(g_data_folder_watch_mu);
  g_data_folder_watch = outer_;
}

void DataFolderWatch::observe(const fs::path& path) {
  // Held for the whole walk, not just for reading the first pointer. Each record then takes its
  // own mu_ inside this lock; the other methods that take mu_ do not take this one, so the order
  // of the two locks cannot be reversed.
  std::lock_guard lock(g_data_folder_watch_mu);
  // Every watch in force sees the path: an inner one (a test's own) and the
  // outer one (its fixture's).
  for (DataFolderWatch* w = g_data_folder_watch; w != nullptr; w = w->outer_) w->record(path);
}

// Files one opened path in the lists. Paths outside both folders are ignored, a path below one of
// them goes into seen_, and it also goes into unlisted_ when neither an entry, a root folder, a
// folder on the way to an entry nor an earlier accept explains it.
void DataFolderWatch::record(const fs::path& path) {
  bool under = false;
  const DataFileEntry* entry = find_data_file_at(path, data_dir_, log_dir_, &under);
  if (!under) return;
  bool listed = entry != nullptr;
  if (!listed) {
    // The folders themselves, and folders on the way to an entry.
    for (const auto& [root, dir] : {std::pair{Root::logs, &log_dir_}, std::pair{Root::data, &data_dir_}}) {
      // Tried for both roots, because a folder may lie below the log folder and the data folder at
      // once and be known to just one of them. An empty text is the root folder itself.
      auto relative = df_relative_under(path, *dir);
      if (relative && (relative->empty() || df_on_the_way(root, *relative))) listed = true;
    }
  }
  // Taken after the lookups, which need nothing but the table and the two folder paths; the lock
  // guards the three lists that follow.
  std::lock_guard lock(mu_);
  // One item per reported path, repeats included, in the order they are recorded.
  seen_.push_back(path.string());
  // Looks in unlisted_ as well, so a file opened many times is named once there. The comparison is
  // by exact text: the same file reached by another spelling of its path counts as another item.
  if (!listed && std::find(accepted_.begin(), accepted_.end(), path.string()) == accepted_.end() &&
      std::find(unlisted_.begin(), unlisted_.end(), path.string()) == unlisted_.end()) {
    unlisted_.push_back(path.string());
  }
}

std::vector<std::string> DataFolderWatch::unlisted() const {
  std::lock_guard lock(mu_);
  // Copies the list while the lock is held, so the caller can go through it while other threads go
  // on recording.
  return unlisted_;
}

// Allows one path that the table does not list. It works in both directions: an opening already
// noted is taken out of unlisted_, and a later one is not added. The path must be spelled as it
// will be reported, since it is kept as plain text and not normalised.
void DataFolderWatch::accept(const fs::path& path) {
  std::lock_guard lock(mu_);
  accepted_.push_back(path.string());
  std::erase(unlisted_, path.string());
}

std::vector<std::string> DataFolderWatch::seen() const {
  std::lock_guard lock(mu_);
  // A copy under the lock, as in unlisted. Accepted and listed paths are in it too, so a test can
  // prove that a file was opened at all.
  return seen_;
}

}  // namespace orv::data_folder
