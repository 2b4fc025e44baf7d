/*
 * Connects the user's sync, snapshot and account routes to the functions that do the work.
 * Handlers copy what they need out of the request, read the body first where one is used, and pass
 * the pieces on; rules on bucket names, JSON and versions are left to the called functions.
 * Conflict routes also resolve the signed-in account before calling on. Direct file work runs
 * through run_blocking while the handler's coroutine waits, so it can use the handler's locals by
 * reference.
 */
#include "backend/routes/user_account.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/account/account_relay.hpp"
#include "backend/cloud_sync/account_deletion.hpp"
#include "backend/cloud_sync/profile_snapshots.hpp"
#include "backend/cloud_sync/sync_buckets.hpp"
#include "backend/cloud_sync/sync_conflicts.hpp"
#include "backend/cloud_sync/sync_gate.hpp"
#include "platform/http_extract.hpp"

namespace orv {
namespace {

// Copies the value, and turns a missing parameter into an empty string so that no null pointer is
// followed.
std::string user_account_param(const http::Request& request, std::string_view name) {
  const std::string* found = request.param(name);
  return found != nullptr ? *found : std::string();
}

// Keeps an absent header (nullopt) apart from one sent with an empty value, and leaves the
// decision on both to the caller.
std::optional<std::string> user_account_header(const http::Request& request, std::string_view name) {
  const std::string* found = request.headers.find(name);
  return found != nullptr ? std::optional<std::string>(*found) : std::nullopt;
}

// A write of one bucket: PUT the bucket or POST its restore.
template <Task<http::Response> (*kWrite)(AppState&, std::string, std::optional<std::string>, std::string)>
http::Handler user_account_bucket_write(const AppStateHandle& state) {
  // kWrite is fixed at compile time, so one handler body serves both writes as long as the two
  // functions keep the same signature.
  return [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    if (!body) co_return std::move(body.error());
    std::string bucket = user_account_param(request, "bucket");
    std::optional<std::string> if_match = user_account_header(request, "if-match");
    std::string bytes = std::move(*body);
    // The strings are moved in by value, so the write owns them and does not depend on the request
    // while it waits its turn.
    co_return co_await kWrite(*state, std::move(bucket), std::move(if_match), std::move(bytes));
  };
}

// The conflict list query: "offset" and "snapshot_us", unsigned, each once.
std::expected<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>, http::Response> user_account_conflict_query(
    std::string_view raw) {
  // The order matters: results come back by position, so index 0 is the offset and index 1 the
  // snapshot time, both here and in the returned pair.
  static constexpr std::array<std::string_view, 2> kKeys = {"offset", "snapshot_us"};
  auto fields = http::read_query_fields(raw, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::array<std::optional<uint64_t>, 2> numbers;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // An absent key stays nullopt, which differs from zero: "offset=5" gives the pair {5,
    // nullopt}.
    if (!(*fields)[i]) continue;
    numbers[i] = http::parse_query_unsigned(*(*fields)[i]);
    if (!numbers[i]) {
      // Names the key at fault: "offset=abc" is refused with "offset: invalid digit found in
      // string". The first bad key ends the loop.
      return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
    }
  }
  return std::pair{numbers[0], numbers[1]};
}

}  // namespace

// Fixed paths such as GET /api/sync/status also fit the pattern /api/sync/:bucket, so the router
// has to prefer the literal segment or "status" would be read as a bucket. Each handler captures
// its own copy of the state handle. Those captures live in the closure and not in the coroutine
// frame, so the stored handler must outlive the tasks it starts.
void mount_user_account(http::Router& router, const AppStateHandle& state) {
  // Bucket reads and writes.
  router.route("/api/sync/:bucket", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    std::string bucket = user_account_param(request, "bucket");
    co_return co_await cloud_sync::sync_get_handler(*state, std::move(bucket));
  });
  router.route("/api/sync/:bucket/history", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    std::string bucket = user_account_param(request, "bucket");
    co_return co_await cloud_sync::sync_history_handler(*state, std::move(bucket));
  });
  router.route("/api/sync/:bucket", {"PUT"}, user_account_bucket_write<&cloud_sync::sync_put_handler>(state));
  router.route("/api/sync/:bucket/restore", {"POST"},
               user_account_bucket_write<&cloud_sync::sync_restore_handler>(state));
  router.route("/api/sync/batch", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    if (!body) co_return std::move(body.error());
    std::string bytes = std::move(*body);
    co_return co_await cloud_sync::sync_batch_handler(*state, std::move(bytes));
  });

  // The sync gate and the manifest.
  router.route("/api/sync/status", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    co_return cloud_sync::sync_status_reply(*state);
  });
  router.route("/api/sync/reconciled", {"POST"}, [state](http::Request&) -> Task<http::Response> {
    co_return cloud_sync::sync_reconciled_reply(*state);
  });
  router.route("/api/sync/manifest", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    // This is the path on the account service, not the local route. The manifest is relayed
    // directly and does not pass through a bucket handler.
    std::string method = "GET", path = "/account/sync/manifest";
    co_return co_await account::relay_account_service_response(*state, std::move(method), std::move(path),
                                                                std::nullopt);
  });

  // Conflict records: file work on the blocking pool.
  router.route("/api/sync/conflicts", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    // The query is read before the session, so a malformed one is refused the same way whether or
    // not anyone is signed in.
    auto query = user_account_conflict_query(request.query());
    if (!query) co_return std::move(query.error());
    auto account_id = cloud_sync::signed_in_account_id(*state);
    if (!account_id) co_return std::move(account_id.error());
    http::Response reply;
    // Capturing by reference works because co_await keeps this coroutine, and with it reply, query
    // and account_id, in place until the work is done.
    co_await run_blocking([&] {
      reply = cloud_sync::list_sync_conflicts(*state, *account_id, query->first, query->second);
    });
    co_return reply;
  });
  router.route("/api/sync/conflicts", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    if (!body) co_return std::move(body.error());
    auto account_id = cloud_sync::signed_in_account_id(*state);
    if (!account_id) co_return std::move(account_id.error());
    // The account id is fixed here and handed over with the body, so the record is written for the
    // account that was signed in at this point, even if the handler then has to wait.
    std::string id = std::move(*account_id), bytes = std::move(*body);
    co_return co_await cloud_sync::sync_conflict_post_handler(*state, std::move(id), std::move(bytes));
  });
  router.route("/api/sync/conflicts/:id", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto account_id = cloud_sync::signed_in_account_id(*state);
    if (!account_id) co_return std::move(account_id.error());
    // The id comes from the path as the client sent it. It is passed on together with the account
    // id, so the lookup knows whose record is wanted.
    const std::string id = user_account_param(request, "id");
    http::Response reply;
    co_await run_blocking([&] { reply = cloud_sync::get_sync_conflict(*state, *account_id, id); });
    co_return reply;
  });

  // Profile snapshots (serialised per path by the storage route guard).
  router.route("/api/local/profile-snapshots/:profile_id", {"GET"},
               [state](http::Request& request) -> Task<http::Response> {
                 // The owner comes from the path and not from the session, unlike in the conflict
                 // routes.
                 const std::string owner = user_account_param(request, "profile_id");
                 http::Response reply;
                 co_await run_blocking([&] { reply = cloud_sync::get_profile_snapshot(*state, owner); });
                 co_return reply;
               });
  router.route("/api/local/profile-snapshots/:profile_id", {"PUT"},
               [state](http::Request& request) -> Task<http::Response> {
                 auto body = co_await http::read_body_bytes(request);
                 if (!body) co_return std::move(body.error());
                 const std::string owner = user_account_param(request, "profile_id");
                 http::Response reply;
                 // The body is lent to the pool by reference and stays in this frame, so it must
                 // not be moved away before the wait ends.
                 co_await run_blocking([&] { reply = cloud_sync::put_profile_snapshot(*state, owner, *body); });
                 co_return reply;
               });

  // Account export and deletions.
  router.route("/api/user/export", {"POST"}, [state](http::Request&) -> Task<http::Response> {
    // The request body is not read, so anything the page sends with an export is ignored.
    co_return co_await cloud_sync::account_export_handler(*state);
  });
  router.route("/api/user/delete", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    if (!body) co_return std::move(body.error());
    std::string bytes = std::move(*body);
    co_return co_await cloud_sync::account_delete_handler(*state, std::move(bytes));
  });
  router.route("/api/user/delete-sync-data", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    // Collects every value of the header and not just the first, so the deletion can tell none,
    // one and several apart; a repeated header is refused even when its values agree.
    std::vector<std::string> expected;
    for (std::string_view v : request.headers.all("x-orvanta-expected-profile")) expected.emplace_back(v);
    // Passes the handle itself, where the other routes pass *state. A deletion runs on to its real
    // answer after the page has disconnected, so it needs a handle and strings of its own that do
    // not hang on this request.
    co_return co_await cloud_sync::delete_sync_data_handler(state, std::move(expected));
  });
}

}  // namespace orv
