// Server packages on local disk: finding the package item of an instrument in
// the object-storage manifest (falling back to the data service's manifest),
// reusing a cached copy that still verifies, taking over copies of older cache
// locations, and otherwise downloading, checking (size, SHA-256) and writing the
// package atomically. One download per package runs at a time; a second fetch
// of the same package waits for it and then finds the file on disk.
//
// Cache layout under the application data folder:
//   runtime/data_server_cache/<account folder>/ashare-<code>-bundle.arrow
//   runtime/data_server_cache/ashare-<code>-bundle.arrow          (older, read only)
//   runtime/data_server_cache/acct-anonymous/ashare-<code>-bundle.arrow
// <code> is symbol_code_part of the symbol and must be 1 to 16 ASCII letters or
// digits; any other symbol has no package.
//
// verify_cached_package, reuse_legacy_package and write_package_file do file
// work on the calling thread; server_package_fetch runs them on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/history/history_package_manifest.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
class TaskClock;
class AsyncMutex;
}  // namespace orv

namespace orv::history {

// The account folder while nobody is signed in (account_cache_folder of
// backend/account/account_session.hpp names the others).
inline constexpr std::string_view kAnonymousAccountFolder = "acct-anonymous";

// The state the server-package machinery keeps per service (inside AppState,
// created on first use): the manifest cache, its clock, the download flights
// and the catalog's stock test (a seam for tests).
struct ServerPackageContext {
  TaskClock* clock = nullptr;  // monotonic now of the manifest cache; null: the system clock
  ManifestCache manifests;
  // True when the symbol is a stock of the market catalog; unset: the catalog.
  std::function<bool(AppState&, std::string_view symbol)> is_stock;
  // Account folder name; unset: the signed-in account's (account_cache_folder).
  std::function<std::string(AppState&)> account_folder;

  // The lock of one target path's download, shared by every fetch of it.
  std::shared_ptr<AsyncMutex> flight(const std::string& target);

 private:
  std::mutex flights_mutex_;
  std::map<std::string, std::weak_ptr<AsyncMutex>> flights_;
};

// The state's context, created on first use (a test may install its own first).
ServerPackageContext& server_package_context(AppState& state);

// The code of `symbol` when it may name a file (1-16 ASCII letters/digits).
std::optional<std::string> package_code(std::string_view symbol);

// <app data>/runtime/data_server_cache/<account folder>/ashare-<code>-bundle.arrow,
// or none when the symbol's code may not name a file.
std::optional<std::filesystem::path> server_package_cache_path(const std::filesystem::path& app_data_dir,
                                                               std::string_view symbol,
                                                               std::string_view account_folder = kAnonymousAccountFolder);
// The same with the state's data folder and account folder.
std::optional<std::filesystem::path> server_package_cache_path(AppState& state, std::string_view symbol);

// True when `path` has `bytes` bytes (bytes > 0) and, when `sha256` is not
// blank, its SHA-256 hex equals `sha256` exactly. Unreadable: false.
bool verify_cached_package(const std::filesystem::path& path, std::string_view sha256, uint64_t bytes);

// Links (else copies) the first older copy that verifies against `item` to
// `target`; done at once when `target` already is a regular file. Fails with
// "server_package_legacy_missing" or the operating system's error text.
Result<void> reuse_legacy_package(const std::filesystem::path& app_data_dir, std::string_view symbol,
                                  const std::filesystem::path& target, const DataServerPackageItem& item);

// The percent-decoded `key` query parameter of a download link; none when the
// link has no query, a piece before it has no '=', or there is no `key`.
std::optional<std::string> download_url_key(std::string_view download_url);

// Writes `bytes` to `path` through an exclusive, synced 0600 temporary sibling
// with a unique name, then renames it over `path`. Creates missing folders.
// Fails with the operating system's error text; no temporary file survives.
Result<void> write_package_file(const std::filesystem::path& path, std::string_view bytes);

// ORV_KLINE_DATA_COS_ENABLED is not exactly "0", "off" or "false".
bool kline_cos_enabled();
// ORV_KLINE_DATA_COS_MANIFEST_KEY, else the shipped object-storage manifest key.
std::string kline_cos_manifest_key();
// ORV_DATA_SERVER_MANIFEST_PATH, else "/manifest/symbol?symbol=<encoded symbol>".
std::string data_server_manifest_path(std::string_view symbol);

// Makes the package of `symbol` (chosen for `period`, a resolution such as
// "60") available on disk and returns its path. Fails with
// "server_package_symbol_not_stock", "server_package_not_found",
// "server_package_size_mismatch", "server_package_sha256_mismatch",
// "server_package_write_join_failed: ...", the manifest and request texts, or
// an operating system error text. The previous package file survives failures.
Task<Result<std::filesystem::path>> server_package_fetch(AppState& state, std::string symbol, std::string period);

}  // namespace orv::history
