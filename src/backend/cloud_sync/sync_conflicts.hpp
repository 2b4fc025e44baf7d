// Local conflict records: the page posts the situation of a bucket whose
// local and cloud copies disagree, lists the signed-in account's records page
// by page over a stable snapshot, and fetches one by its id.
//
// Records live in user_state/conflicts as "<bucket>-<seconds>-<12 random>.json",
// the posted object pretty-printed, created once by a non-replacing rename and
// never modified. A record belongs to an account when its "profile_id" and
// "local.profile_id" (those that are text, at least one) and the paired
// profiles (when text) name that account. Only the signed-in account's own
// records are stored, listed, returned and pruned (five newest per bucket and
// account). Records are read without building them: only their envelope is
// looked at, and a fetched record goes out as stored.
//
// Every function here is blocking (file work): call it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_mutex.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::cloud_sync {

// The signed-in account id, or the coded reply: 403
// "account_device_recovery_required", 401 "account_login_required", 502
// "account_session_state_failed".
std::expected<std::string, http::Response> signed_in_account_id(AppState& state);

// A bucket name, "-", at least 10 digits, optionally "-" and 1 to 24 ASCII
// letters or digits, then ".json"; nothing else.
bool is_conflict_file_name(std::string_view name);

// <app data>/user_state/conflicts.
std::filesystem::path sync_conflicts_dir(const std::filesystem::path& data_dir);

// Moves a complete private temporary file to `target_path`, never replacing
// an existing file: the durable checks of the folder and the temporary file
// (synced), a non-replacing rename (renameat2 RENAME_NOREPLACE; link and
// unlink where the file system does not offer it), the folder synced, the
// target checked. The caller removes the temporary file after a failure.
Result<void> durable_write_file(const std::filesystem::path& temp_path, const std::filesystem::path& target_path);

// Tests: makes the non-replacing rename take its link-and-unlink path.
void force_conflict_link_rename_for_test(bool force);

// Tests: the most a record may hold, stored or read (512 MiB unless set).
void set_conflict_record_limit_for_test(std::size_t limit);

// POST: 413 over 512 MiB (the body, or its pretty-printed form, which a read
// would refuse), 400 "invalid_json", 400 "invalid_sync_bucket", 403
// "sync_conflict_profile_mismatch" (not the account's record), 502
// "sync_conflict_dir_failed:…" / "sync_conflict_encode_failed:…" /
// "sync_conflict_write_failed:…"; else 200 {"path","s":"ok"} after pruning
// the account's records of that bucket to five. The record is pretty-printed
// straight into its file: working memory stays a small part of the body's size.
http::Response post_sync_conflict(AppState& state, const std::string& account_id, const std::string& body);

// The lock that serialises conflict POSTs of the process: one record is
// written at a time.
AsyncMutex& sync_conflict_post_lock();

// The POST route's work: post_sync_conflict on the blocking pool while
// holding sync_conflict_post_lock().
Task<http::Response> sync_conflict_post_handler(AppState& state, std::string account_id, std::string body);

// GET list: `offset` and `snapshot_us` from the query; 50 entries a page.
http::Response list_sync_conflicts(AppState& state, const std::string& account_id, std::optional<uint64_t> offset,
                                   std::optional<uint64_t> snapshot_us);

// GET one: 400 "invalid_conflict_id", 404 "sync_conflict_not_found", else 200
// with the stored bytes.
http::Response get_sync_conflict(AppState& state, const std::string& account_id, const std::string& id);

// Removes, of the account's records of `bucket`, all but the five newest
// (seconds in the name, then name, both descending). Errors are ignored.
void prune_sync_conflicts(const std::filesystem::path& folder, std::string_view bucket, std::string_view account_id);

}  // namespace orv::cloud_sync
