/*
 * Provides a stock's data package as a local file, downloading it when no matching copy is on
 * disk. A fetch finds the package's entry in a manifest, waits for its turn on the target path,
 * tries the files already in the cache, and otherwise downloads, checks and writes the package.
 * Size and digest from the manifest entry decide both whether a cached file is reused and whether
 * a download is accepted. The context held by the application state carries the per-target locks
 * and optional replacements for the stock test and the account folder. Environment settings choose
 * the manifest source.
 */
#include "backend/history/history_server_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>

#include "backend/account/account_session.hpp"
#include "backend/core/durable_file.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_data_server.hpp"
#include "backend/history/history_query.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/ascii_text.hpp"
#include "platform/async_mutex.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"
#include "platform/utf8.hpp"

namespace orv::history {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kDefaultCosManifestKey = "manifest/kline-15-30-60-through-2025-tdx-endtime/manifest-cos.json";

// A setting that is set and valid UTF-8; none otherwise.
std::optional<std::string> text_setting(std::string_view name) {
  std::optional<std::string> value = env::get(name);
  // Unreadable text counts as unset, so callers use their defaults.
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

fs::path cache_root(const fs::path& app_data_dir) { return app_data_dir / "runtime" / "data_server_cache"; }

// Callers pass a code from package_code, so the name holds no path separator.
std::string package_file_name(std::string_view code) { return "ashare-" + std::string(code) + "-bundle.arrow"; }

// A symbolic link is refused even when it points to a regular file. A missing file or a failed
// lookup also gives false, since the error is not thrown.
bool is_regular_file_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// A name no other writer in this or another process uses at the same time.
fs::path unique_temp_path(const fs::path& target) {
  // The counter separates writers within the process, the process id separates running processes,
  // and the salt separates a later process that happens to get the same id.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // The temporary sits beside its target so the final rename stays within one directory. The
  // suffix must keep matching the pattern that write_package_file uses to clear leftovers.
  return target.parent_path() / (target.filename().string() + ".tmp." + std::to_string(::getpid()) + "-" +
                                 std::to_string(salt % 1000000) + "-" + std::to_string(n));
}

// A catalog that cannot be loaded counts as "not a stock", which makes the fetch stop before any
// manifest is read.
bool catalog_stock(AppState& state, std::string_view symbol) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  if (!handle || !*handle) return false;
  auto instrument = market::classify_catalog_symbol(**handle, symbol);
  return instrument && instrument->kind == "stock";
}

std::string account_folder_of(AppState& state) {
  ServerPackageContext& context = server_package_context(state);
  if (context.account_folder) return context.account_folder(state);
  return account::account_cache_folder(state);
}

}  // namespace

// The map holds weak pointers, so the caller must keep the returned pointer for as long as it
// waits for or holds the lock. If it were dropped early, the next caller would get a different
// mutex for the same target and both could download at once.
std::shared_ptr<AsyncMutex> ServerPackageContext::flight(const std::string& target) {
  std::lock_guard lock(flights_mutex_);
  // Forget flights nobody holds any more, so the map stays as small as the work in progress.
  for (auto it = flights_.begin(); it != flights_.end();) it = it->second.expired() ? flights_.erase(it) : std::next(it);
  // A new target yields an empty weak pointer here, and a mutex released since the sweep above
  // yields null too; both lead to a fresh one.
  std::shared_ptr<AsyncMutex> mutex = flights_[target].lock();
  if (!mutex) {
    mutex = std::make_shared<AsyncMutex>();
    flights_[target] = mutex;
  }
  return mutex;
}

// A context placed in the state before the first call is kept; otherwise a default one is made.
// The once flag makes concurrent first callers share one context, and with it one set of locks.
ServerPackageContext& server_package_context(AppState& state) {
  std::call_once(state.server_packages_once, [&] {
    if (!state.server_packages) state.server_packages = std::make_shared<ServerPackageContext>();
  });
  return *state.server_packages;
}

// The code ends up in a file name, so it must be 1 to 16 ASCII letters or digits. "XSHG:600519"
// gives "600519"; a code containing a slash or an inner blank gives none.
std::optional<std::string> package_code(std::string_view symbol) {
  std::string code = symbol_code_part(symbol);
  if (code.empty() || code.size() > 16) return std::nullopt;
  for (char c : code) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return std::nullopt;
  }
  return code;
}

// For "XSHG:600519" the result ends in "runtime/data_server_cache/<account
// folder>/ashare-600519-bundle.arrow".
std::optional<fs::path> server_package_cache_path(const fs::path& app_data_dir, std::string_view symbol,
                                                  std::string_view account_folder) {
  std::optional<std::string> code = package_code(symbol);
  if (!code) return std::nullopt;
  return cache_root(app_data_dir) / std::string(account_folder) / package_file_name(*code);
}

std::optional<fs::path> server_package_cache_path(AppState& state, std::string_view symbol) {
  return server_package_cache_path(state.runtime.app_data_dir, symbol, account_folder_of(state));
}

// Compares the size first because that spares reading and hashing a file of the wrong length. A
// size of 0 or a blank digest means the manifest gave none, and that check is skipped. With
// neither given the result is true without touching the disk, so callers must test separately that
// the file exists.
bool verify_cached_package(const fs::path& path, std::string_view sha256, uint64_t bytes) {
  if (bytes > 0) {
    auto info = stat_private_name(path);
    if (!info || !info->regular() || info->size != bytes) return false;
  }
  if (trim_ascii_blank(sha256).empty()) return true;
  Result<std::string> content = read_data_file(path, kBulkFileReadCap);
  if (!content) return false;
  return market::digest_sha256_hex(*content) == sha256;
}

// Looks for the package where it may lie outside the account's folder: directly in the cache root,
// then in the anonymous folder. The first candidate that matches the manifest entry is linked or
// copied to the target.
Result<void> reuse_legacy_package(const fs::path& app_data_dir, std::string_view symbol, const fs::path& target,
                                  const DataServerPackageItem& item) {
  std::optional<std::string> code = package_code(symbol);
  if (!code) return fail("server_package_legacy_missing", "server_package_legacy_missing");
  const fs::path candidates[] = {cache_root(app_data_dir) / package_file_name(*code),
                                 cache_root(app_data_dir) / std::string(kAnonymousAccountFolder) /
                                     package_file_name(*code)};
  const fs::path* taken = nullptr;
  for (const fs::path& candidate : candidates) {
    // For an anonymous user the second candidate is the target itself, which cannot serve as its
    // own source.
    if (candidate.lexically_normal() == target.lexically_normal()) continue;
    if (!is_regular_file_no_follow(candidate)) continue;
    if (!verify_cached_package(candidate, item.sha256, item.bytes)) continue;
    taken = &candidate;
    break;
  }
  if (taken == nullptr) return fail("server_package_legacy_missing", "server_package_legacy_missing");
  // Success here says nothing about the content of a target that already exists, so the caller
  // verifies it again.
  if (is_regular_file_no_follow(target)) return {};
  if (auto made = create_private_dirs(target.parent_path()); !made) return std::unexpected(made.error());
  if (link_private_name(*taken, target)) return {};
  // Another folder or volume: copy through the same atomic write as a download.
  Result<std::string> bytes = read_data_file(*taken, kBulkFileReadCap);
  if (!bytes) return std::unexpected(bytes.error());
  return write_package_file(target, *bytes);
}

// Takes the storage key out of a link's query: "/d?v=1&key=a%2Fb" gives "a/b". The scan gives up
// at the first piece without '=', so "/d?flag&key=x" gives none.
std::optional<std::string> download_url_key(std::string_view download_url) {
  const size_t q = download_url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = download_url.substr(q + 1);
  while (true) {
    const size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the value is form-decoded, by handing query_param a one-pair query; the key name itself
    // must match undecoded.
    if (piece.substr(0, eq) == "key") return query_param("key=" + std::string(piece.substr(eq + 1)), "key");
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// Readers of the target see either the earlier file or the complete new one, because the bytes go
// to a temporary that is flushed before it is renamed into place. Clearing leftovers and syncing
// the directory are best effort, and their failure does not fail the write.
Result<void> write_package_file(const fs::path& path, std::string_view bytes) {
  if (auto made = create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  // Leftovers of this target's crashed writes ("<name>.tmp.<pid>-<salt>-<n>").
  (void)remove_stale_temporaries(path.parent_path(), path.filename().string() + ".tmp.{pid}-{n}-{n}");
  const fs::path tmp = unique_temp_path(path);
  // Exclusive create (no follow, 0600), all bytes, flushed; removed again on failure.
  if (auto written = write_new_private_file(tmp, bytes, /*sync=*/true); !written)
    return std::unexpected(written.error());
  if (auto moved = rename_private_name(tmp, path); !moved) {
    (void)remove_private_name(tmp);
    return fail("package_rename_failed", moved.error().message);
  }
  (void)sync_directory(path.parent_path());
  return {};
}

// On unless the setting is exactly "0", "off" or "false"; other spellings such as "OFF" leave it
// on.
bool kline_cos_enabled() {
  std::optional<std::string> value = text_setting("ORV_KLINE_DATA_COS_ENABLED");
  if (!value) return true;
  return !(*value == "0" || *value == "off" || *value == "false");
}

std::string kline_cos_manifest_key() {
  if (std::optional<std::string> value = text_setting("ORV_KLINE_DATA_COS_MANIFEST_KEY")) return *value;
  return std::string(kDefaultCosManifestKey);
}

// A configured path is used as it stands, without the symbol being added.
std::string data_server_manifest_path(std::string_view symbol) {
  if (std::optional<std::string> value = text_setting("ORV_DATA_SERVER_MANIFEST_PATH")) return *value;
  return "/manifest/symbol?symbol=" + percent_encode_component(symbol);
}

// The symbol and period are taken by value because the coroutine may still need them after the
// caller's strings are gone. The state is held by reference and must outlive the task.
Task<Result<fs::path>> server_package_fetch(AppState& state, std::string symbol, std::string period) {
  ServerPackageContext& context = server_package_context(state);
  const bool stock = context.is_stock ? context.is_stock(state, symbol) : catalog_stock(state, symbol);
  if (!stock) co_return std::unexpected(data_server_failure("server_package_symbol_not_stock"));
  std::optional<fs::path> found_target = server_package_cache_path(state, symbol);
  if (!found_target) co_return std::unexpected(data_server_failure("server_package_not_found"));
  // Fixed once, so an account change during the waits below cannot split the lock, the checks and
  // the write over different folders.
  const fs::path target = *found_target;

  // The object-storage manifest first; its failures fall back to the data service's.
  const bool cos = kline_cos_enabled();
  std::optional<DataServerPackageItem> item;
  if (cos) {
    std::string manifest_text = "cos:" + kline_cos_manifest_key();
    Result<std::optional<DataServerPackageItem>> listed =
        co_await server_package_manifest_reader(state, symbol, period, std::move(manifest_text));
    // A manifest that was read but does not list the package ends the fetch; only a failed read
    // leads on to the data service.
    if (listed) {
      if (!*listed) co_return std::unexpected(data_server_failure("server_package_not_found"));
      item = std::move(**listed);
    }
  }
  if (!item) {
    std::string manifest_text = data_server_manifest_path(symbol);
    Result<std::optional<DataServerPackageItem>> listed =
        co_await server_package_manifest_reader(state, symbol, period, std::move(manifest_text));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (!*listed) co_return std::unexpected(data_server_failure("server_package_not_found"));
    item = std::move(**listed);
  }

  // One fetch of this package at a time: a later one finds the earlier one's file.
  std::shared_ptr<AsyncMutex> flight = context.flight(target.string());
  Task<AsyncLockGuard> locking = flight->lock();
  // The guard lives to the end of the coroutine, so the lock covers the disk check, the download
  // and the write. It is declared after the mutex pointer and is therefore released before that
  // pointer goes.
  AsyncLockGuard held = co_await std::move(locking);

  bool reusable = false;
  const fs::path app_data_dir = state.runtime.app_data_dir;
  // Hashing reads the whole file, so this runs through run_blocking. It captures locals by
  // reference, which holds because the coroutine waits for it before going on.
  auto check_disk = [&] {
    if (is_regular_file_no_follow(target) && verify_cached_package(target, item->sha256, item->bytes)) {
      reusable = true;
      return;
    }
    Result<void> reused = reuse_legacy_package(app_data_dir, symbol, target, *item);
    // Verifies again, since the reuse step also succeeds when it finds an older, non-matching
    // target in place.
    reusable = reused && is_regular_file_no_follow(target) && verify_cached_package(target, item->sha256, item->bytes);
  };
  co_await run_blocking(check_disk);
  if (reusable) co_return target;

  std::string url;
  std::string storage_key;
  // Depends on the setting, not on which manifest answered: an entry from the data service may
  // still be downloaded by its storage key. With no key, or with object storage off, the data
  // service's download path is used.
  if (cos) {
    storage_key = std::string(trim_ascii_blank(item->key));
    if (storage_key.empty()) storage_key = download_url_key(item->download_url).value_or("");
  }
  if (!storage_key.empty()) {
    Result<std::string> signed_url = co_await cos_sign_url(state, std::move(storage_key));
    if (!signed_url) co_return std::unexpected(std::move(signed_url.error()));
    url = std::move(*signed_url);
  } else {
    url = data_server_url(state.endpoints.data_api, "/download/" + item->file);
  }

  // A package is read whole and written as one file: at most its listed size, and
  // never more than a data file is read back with.
  const std::uint64_t max_bytes = item->bytes > 0 ? std::min<std::uint64_t>(item->bytes, kBulkFileReadCap)
                                                  : kBulkFileReadCap;
  Result<std::string> body = co_await data_server_get(state, std::move(url), max_bytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The limit above stops bodies that are too long; this catches short ones. With 1000 bytes
  // listed, a body of 990 is refused.
  if (item->bytes > 0 && body->size() != item->bytes)
    co_return std::unexpected(data_server_failure("server_package_size_mismatch"));
  // Checked before writing, so a body with the wrong digest never replaces the target.
  if (!trim_ascii_blank(item->sha256).empty() && market::digest_sha256_hex(*body) != item->sha256)
    co_return std::unexpected(data_server_failure("server_package_sha256_mismatch"));

  // Starts as a failure so that a write that did not run is not taken for a success.
  Result<void> written = fail("server_package_write_join_failed", "server_package_write_join_failed: not run");
  auto write = [&] { written = write_package_file(target, *body); };
  co_await run_blocking(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return target;
}

}  // namespace orv::history
