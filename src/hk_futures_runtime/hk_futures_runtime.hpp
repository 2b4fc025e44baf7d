// HK index futures pages run engine operations in process.
//
// A chart page in the main window or a workspace window registers itself
// (begin), runs engine requests (execute) and unregisters (release). The
// runtime admits six engine operations for the two HK index futures
// canonicals only, prefixes every owner name of a request with the page's own
// "native-hk-<serial>/", remembers the source sessions a page opened and
// gives them back when the page leaves: released, replaced by a new page id,
// its window destroyed, a navigation started, or its web content ended.
//
// Locks: the registry mutex is held only for a lookup, insertion,
// replacement or removal; a page's mutex for one whole engine request or one
// whole retirement. No path holds both. A page leaves the registry before its
// `retired` flag is set, and that flag is never cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace orv {
namespace shell {
class WindowShell;
}

// Bodies of the HK futures page registry, keyed by the caller's window label.
// Begin and release run in the dispatch and hand retirements to the shell's
// worker pool. Unset: each command fails with "hk_executor_join_failed" (no
// runtime to run it).
struct HkFuturesCommandHandlers {
  std::function<Result<void>(shell::WindowShell& shell, const std::string& label, const std::string& page_key,
                             const std::string& page_id)>
      begin_page;
  std::function<Result<void>(shell::WindowShell& shell, const std::string& label, const std::string& page_key,
                             const std::string& page_id)>
      release_page;
  // Runs on a shell worker; returns the engine's reply as JSON text.
  std::function<Result<std::string>(const std::string& label, const std::string& page_key,
                                    const std::string& page_id, const std::string& request_json)>
      execute;
};

}  // namespace orv

namespace orv::hk {

inline constexpr std::string_view kHkOwnerPrefix = "native-hk-";
inline constexpr std::size_t kHkPageKeyMax = 160;
inline constexpr std::size_t kHkPageIdMax = 64;

struct HkFuturesPage {
  HkFuturesPage(std::string id, std::string prefix) : page_id(std::move(id)), source_owner_prefix(std::move(prefix)) {}
  const std::string page_id;
  const std::string source_owner_prefix;  // "native-hk-<serial>/"
  std::mutex mutex;                       // one request or one retirement at a time
  std::set<std::string> source_owners;    // under `mutex`: prefixed owners opened and not released
  std::atomic<bool> retired{false};
};
using HkPageHandle = std::shared_ptr<HkFuturesPage>;

// Pages removed from the registry (already marked retired), in removal
// order, with the reason of their removal.
struct HkPageRetireBatch {
  std::vector<HkPageHandle> pages;
  std::string reason;
};

// What the runtime reaches outside itself; tests put fakes in.
struct HkRuntimeHooks {
  // The engine's one JSON request entry; returns the reply object's text.
  std::function<std::string(std::string_view request)> execute;
  // Gives back one owner's source session; its outcome is ignored.
  std::function<void(std::string_view owner)> release_session;
  // One progress line ("hk_native.page_opened window=main"), without the line feed.
  std::function<void(std::string_view line)> log_line;
};
// The engine (execute_request_json, release_source_session) and standard error.
HkRuntimeHooks hk_engine_hooks();

class HkFuturesPageRegistry {
 public:
  explicit HkFuturesPageRegistry(HkRuntimeHooks hooks);

  // Registers (label, key) under `page_id`: nothing when that id is already
  // registered; else a new page with the next serial, in place of a page of
  // another id, which is returned for retirement ("page_replaced").
  // "hk_executor_page_invalid" for a key not 1..160 or an id not 1..64 bytes.
  Result<HkPageRetireBatch> begin_page(const std::string& label, const std::string& key, const std::string& page_id);
  // Removes the page when it is registered under `page_id`; the batch holds
  // it ("page_released") or nothing. Never fails.
  HkPageRetireBatch release_page(const std::string& label, const std::string& key, const std::string& page_id);
  // Removes every page of the window, in key order.
  HkPageRetireBatch release_pages_for_window(const std::string& label, std::string_view reason);
  // Gives back the source sessions of every page (owners in byte order) and
  // writes "hk_native.page_retired reason=<r> owners=<n>" per page. Waits for
  // a request running on a page, so an owner it adds is given back too.
  void retire(HkPageRetireBatch batch);

  // One engine request for the page, on the caller's (blocking) thread: the
  // engine's reply text, ok or not, or "hk_executor_page_retired",
  // "hk_executor_operation_invalid", "hk_executor_identity_invalid",
  // "hk_executor_request_invalid".
  Result<std::string> execute_job(const std::string& label, const std::string& key, const std::string& page_id,
                                  std::string_view request_json);
  // execute_job, with a job that fails or throws answered "hk_executor_join_failed".
  Result<std::string> execute(const std::string& label, const std::string& key, const std::string& page_id,
                              std::string_view request_json);

  // The registered page, or null (tests).
  HkPageHandle find(const std::string& label, const std::string& key) const;

 private:
  HkRuntimeHooks hooks_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, HkPageHandle> pages_;
  std::atomic<std::uint64_t> serial_{0};
};

// The process's registry, created on first use and never dropped.
std::shared_ptr<HkFuturesPageRegistry> hk_futures_page_registry();

// The three command bodies over `registry`: begin and release run in the
// dispatch and hand retirements to the shell's worker pool; execute runs on
// the shell worker that the dispatch gave it.
HkFuturesCommandHandlers hk_futures_command_handlers(std::shared_ptr<HkFuturesPageRegistry> registry);

// Registers the registry with the shell as its WindowPageRegistry: the
// window events release a window's pages, retired when the shell's worker
// drops them.
void register_hk_window_pages(shell::WindowShell& shell, std::shared_ptr<HkFuturesPageRegistry> registry);

}  // namespace orv::hk
