/*
 * Maps a request path to a storage key, finds that key's mutex in a registry and runs the request
 * under it. The layer hands the request, its handler and the lock to a separate coroutine, then
 * waits on a channel for either a response or an error text, which becomes a JSON failure reply.
 * The registry stores weak pointers, so a key's mutex lives only as long as someone shares it. The
 * registry's own std::mutex covers table access and is not held across a co_await.
 */
#include "backend/workspace/storage_route_guard.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "backend/workspace/profile_transitions.hpp"
#include "platform/async_channel.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"

namespace orv {
namespace {

// Keyed by data folder and storage key together, so two application states with different folders
// do not block each other.
struct StorageLockRegistry {
  std::mutex mu;
  std::map<std::pair<std::filesystem::path, std::string>, std::weak_ptr<AsyncMutex>> table;
};

// Allocated once and not deleted, so the registry stays usable by code that still runs during
// static destruction.
StorageLockRegistry& storage_registry() {
  static StorageLockRegistry* registry = new StorageLockRegistry();
  return *registry;
}

// Each lookup first sweeps the whole table, which keeps it from growing with every distinct path
// ever requested. The caller must hold on to the returned pointer: once the last copy is gone, the
// next lookup may create a different mutex for the same key.
std::shared_ptr<AsyncMutex> storage_registry_lookup(const std::filesystem::path& data_dir, std::string_view key) {
  auto& reg = storage_registry();
  std::lock_guard lock(reg.mu);
  for (auto it = reg.table.begin(); it != reg.table.end();) {
    if (it->second.expired()) {
      it = reg.table.erase(it);
    } else {
      ++it;
    }
  }
  auto& slot = reg.table[{data_dir, std::string(key)}];
  // A slot that survived the sweep can still be dead here, because owners drop their pointers
  // without taking reg.mu.
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<AsyncMutex>();
  slot = fresh;
  return fresh;
}

bool storage_method_writes(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
}

// The character after the base must be a slash: "/user/notes/abc" is below "/user/notes",
// "/user/notesx" is not.
bool storage_path_below(std::string_view path, std::string_view base) {
  return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

using GuardOutcome = std::variant<http::Response, std::string>;

}  // namespace

std::optional<StorageTarget> storage_lock_target(std::string_view path) {
  if (path.empty()) path = "/";
  const std::filesystem::path state_dir = "user_state";
  // Must come before the general /user_state/ branch, which would cut the path to
  // "/user_state/large_values" and make all large values share one lock.
  if (path.starts_with("/user_state/large_values/")) return StorageTarget{std::string(path), std::nullopt};
  // Two URL families share one key because they share one file. The bare "/user_state/watch_pools"
  // does not match here; it gets the same key from the branch below, but no file.
  if (path == "/market/watch-pools" || path.starts_with("/market/watch-pools/") ||
      path.starts_with("/user_state/watch_pools/")) {
    return StorageTarget{"/user_state/watch_pools", std::filesystem::path("user_workspace/default/watch_pools.json")};
  }
  if (path.starts_with("/user_state/")) {
    // 12 is the length of "/user_state/". For "/user_state/custom_indicators/x" the segment
    // becomes "custom_indicators", so deeper paths share the key of their first segment.
    std::string_view seg = path.substr(12);
    seg = seg.substr(0, seg.find('/'));
    StorageTarget t{"/user_state/" + std::string(seg), std::nullopt};
    if (seg == "signal_batches_sync" || seg == "custom_indicators" || seg == "chart_layout" ||
        seg == "orv_save_load") {
      t.file = state_dir / (std::string(seg) + ".json");
    }
    return t;
  }
  if (storage_path_below(path, "/user/notes")) return StorageTarget{"/user/notes", state_dir / "notes.json"};
  if (storage_path_below(path, "/user/watchlist")) return StorageTarget{"/user/watchlist", state_dir / "watchlist.json"};
  if (storage_path_below(path, "/workspace/layouts")) {
    return StorageTarget{"/workspace/layouts", state_dir / "workspace_layouts.json"};
  }
  // The full path is the key here, so two different paths under one prefix do not wait for each
  // other.
  for (std::string_view prefix : {"/api/local/profile-snapshots/", "/api/local/pending-sync/",
                                  "/api/local/sync-baseline/", "/api/local/native-storage/"}) {
    if (path.starts_with(prefix)) return StorageTarget{std::string(path), std::nullopt};
  }
  return std::nullopt;
}

Task<StorageLockGuard> acquire_storage_lock(const std::filesystem::path& data_dir, std::string_view key) {
  StorageLockGuard guard;
  // Stored in the guard before the wait, so the mutex stays alive and its registry entry is not
  // pruned while this caller queues.
  guard.mutex = storage_registry_lookup(data_dir, key);
  guard.permit = co_await guard.mutex->lock();
  co_return guard;
}

std::size_t storage_lock_registry_entries() {
  auto& reg = storage_registry();
  std::lock_guard lock(reg.mu);
  return reg.table.size();
}

// Uses find rather than the lookup above, so asking for a count neither creates an entry nor
// prunes one.
std::size_t storage_lock_waiters(const std::filesystem::path& data_dir, std::string_view key) {
  auto& reg = storage_registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.table.find({data_dir, std::string(key)});
  if (it == reg.table.end()) return 0;
  auto live = it->second.lock();
  return live ? live->waiting() : 0;
}

http::Response native_storage_json_reply(const nlohmann::json& value) {
  http::Response res;
  // A non-empty return is the error text; the half-filled response is then dropped in favour of a
  // failure reply.
  std::string e = dump_json_document(value, res.body);
  if (!e.empty()) return native_storage_failure_reply(e);
  res.headers.set("content-type", "application/json");
  res.headers.set("cache-control", "no-store");
  return res;
}

// Compares the whole text, so a fault name with anything added to it falls through to 500.
unsigned native_storage_failure_status(std::string_view text) {
  static constexpr std::string_view kRequestFaults[] = {"invalid_profile_id", "invalid_transition",
                                                         "invalid_transition_phase", "invalid_storage_projection"};
  for (std::string_view fault : kRequestFaults) {
    if (text == fault) return 400;
  }
  return text == "transition_missing" ? 404 : 500;
}

http::Response native_storage_failure_reply(std::string_view text) {
  nlohmann::json body = {{"code", "native_storage_commit_failed"}, {"message", std::string(text)}};
  http::Response res;
  res.status = native_storage_failure_status(text);
  // The text may come from an exception and hold invalid UTF-8. With the default handler dump
  // would throw; this one substitutes the replacement character.
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  res.headers.set("content-type", "application/json");
  res.headers.set("cache-control", "no-store");
  return res;
}

http::Layer storage_route_guard(AppStateHandle state) {
  return [state](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    // The path as the router matches it: an encoded spelling of a store path
    // takes the same lock and passes the same gate.
    auto target = storage_lock_target(http::decoded_path(req));
    if (!target) co_return co_await next(req);

    // Methods other than these writes, GET and HEAD stay unserialised, OPTIONS among them.
    bool serialised = storage_method_writes(req.method);
    if (!serialised && (req.method == "GET" || req.method == "HEAD")) {
      // Reads of this key queue even when its file exists.
      if (target->key == "/user_state/custom_indicators") {
        serialised = true;
      } else if (target->file) {
        struct stat st {};
        // Any stat failure counts as missing, not only an absent file. The answer is taken once,
        // before queueing, and is not checked again after the wait.
        serialised = ::stat((state->runtime.app_data_dir / *target->file).c_str(), &st) != 0;
      }
    }
    if (!serialised) co_return co_await next(req);

    StorageLockGuard lock;
    lock.mutex = storage_registry_lookup(state->runtime.app_data_dir, target->key);
    if (auto free = lock.mutex->try_lock()) {
      lock.permit = std::move(*free);
    } else {
      // A page that gives up while its request waits for the key withdraws it,
      // so the write is never applied behind its back. Its going away is seen
      // only once its request has been read whole, so a waiting request is read
      // first (within its route's limit; a refusal is the extractor's reply).
      if (req.abandoned) {
        // Reading consumes the request's body, so it is put back as a buffered one for the handler
        // to read.
        auto bytes = co_await http::read_body_bytes(req);
        if (!bytes) co_return std::move(bytes.error());
        req.body = http::buffered_body(std::move(*bytes));
      }
      auto permit = co_await lock.mutex->lock(req.abandoned);
      if (!permit) co_return native_storage_failure_reply("request abandoned while waiting for its store");
      lock.permit = std::move(*permit);
    }

    // The guarded work owns everything it needs, so that it runs to its end even
    // when this request is abandoned; the key is released when it ends.
    auto done = std::make_shared<AsyncChannel<GuardOutcome>>();
    // The profile transition gate runs inside the key's lock, around the handler.
    auto work = [](AppStateHandle st, std::string key, http::Request owned, http::Handler inner,
                   StorageLockGuard held, std::shared_ptr<AsyncChannel<GuardOutcome>> out) -> Task<void> {
      GuardOutcome outcome{std::string()};
      // Nobody observes a detached task's exception, so each failure is turned into text and
      // travels through the channel.
      try {
        outcome = co_await workspace::profile_transition_gate(st, key, owned, inner);
      } catch (const std::exception& e) {
        outcome = std::string("storage task failed: ") + e.what();
      } catch (...) {
        outcome = std::string("storage task failed");
      }
      // Releases the key before the reply goes out, so a client that has its answer does not find
      // the key still held by that request.
      held = StorageLockGuard{};
      out->send(std::move(outcome));
    };
    auto executor = co_await boost::asio::this_coro::executor;
    // From here on req and lock are moved from; only target, done and the state handle may still
    // be used.
    boost::asio::co_spawn(executor, work(state, target->key, std::move(req), next, std::move(lock), done),
                          boost::asio::detached);
    auto outcome = co_await done->receive();
    if (!outcome) co_return native_storage_failure_reply("storage task ended without a reply");
    if (auto* text = std::get_if<std::string>(&*outcome)) co_return native_storage_failure_reply(*text);
    co_return std::move(std::get<http::Response>(*outcome));
  };
}

}  // namespace orv
