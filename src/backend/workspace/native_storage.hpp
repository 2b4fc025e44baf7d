// Native storage: the files that hold the page's storage per storage owner,
// under user_state/native_storage: adoption records and their source copies
// (anonymous data taken over by a signed-in profile), and the reference
// records that tie a page storage key to a large value.
//
// Owners, tokens and keys reach a file name only after their checks: the
// storage owner rule, the token form, the SHA-256 digest of a key. Writes of
// these files (and the profile transition routes and checks) run under one
// process-wide native-storage lock; once a holder failed inside it, every later
// operation fails with "poisoned lock: another task failed inside".
//
// Owner admission: an owner named by a request is admitted when it is
// "anonymous", the signed-in owner, or the `owner` or `after` of the stored
// transition record; any other owner is refused with
// "storage_owner_not_admitted", so one account's data stays out of reach of
// another's session.
//
// Every operation returns the reply value or a failure text, answered through
// native_storage_json_reply / native_storage_failure_reply.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"

namespace orv::workspace {

using NsJson = nlohmann::json;
using NsOutcome = std::expected<NsJson, std::string>;

// Runs `fn` as one task on the blocking pool; an exception it throws becomes
// the failure text "native storage task failed: <what>".
template <class T, class Fn>
Task<std::expected<T, std::string>> native_storage_blocking(Fn fn) {
  std::expected<T, std::string> out = std::unexpected(std::string("native storage task did not run"));
  co_await run_blocking([&] {
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::unexpected(std::string("native storage task failed: ") + e.what());
    } catch (...) {
      out = std::unexpected(std::string("native storage task failed"));
    }
  });
  co_return out;
}

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kOwnerNotAdmitted = "storage_owner_not_admitted";

// --- paths (arguments already checked) -----------------------------------------
std::filesystem::path native_storage_dir(const std::filesystem::path& data_dir);
std::filesystem::path transition_record_path(const std::filesystem::path& data_dir);
std::filesystem::path transition_backup_path(const std::filesystem::path& data_dir, std::string_view token);
std::filesystem::path adoption_record_path(const std::filesystem::path& data_dir, std::string_view owner);
std::filesystem::path adoption_source_path(const std::filesystem::path& data_dir, std::string_view owner);
std::filesystem::path storage_references_dir(const std::filesystem::path& data_dir, std::string_view owner);
// The key's reference file: <refs dir>/<sha256 hex of the key>.json.
std::filesystem::path storage_reference_path(const std::filesystem::path& data_dir, std::string_view owner,
                                             std::string_view key);
// The owner's profile snapshot, user_state/account_profiles/<owner>.json.
std::filesystem::path profile_snapshot_path(const std::filesystem::path& data_dir, std::string_view owner);

// "lv_" and 6 to 64 characters a-z 0-9.
bool is_transition_token(std::string_view token);

// --- the native-storage lock ----------------------------------------------------
// Runs `fn` holding the lock; a poisoned lock gives kPoisonedLock. An exception
// thrown by `fn` poisons the lock and propagates.
NsOutcome with_native_storage_lock(const std::function<NsOutcome()>& fn);
// Tests: a fresh lock; `poison` makes it unusable.
void reset_native_storage_lock_for_test(bool poison = false);
// Makes `copy` hold the bytes of `source` unless something is there already: a
// hard link (the copy keeps its bytes when the source is later replaced), or,
// when linking fails, a byte copy through the atomic write. Returns the failure.
std::optional<std::string> link_or_copy_once(const std::filesystem::path& source, const std::filesystem::path& copy);
// Tests: makes every hard link fail, so that copies take the byte path.
void fail_native_storage_links_for_test(bool fail);

// --- owner admission --------------------------------------------------------------
// True when `owner` is "anonymous", the signed-in owner, or the `owner` or
// `after` of `stored` (the transition record, when there is one).
bool storage_owner_admitted(AppState& state, std::string_view owner, const NsJson* stored);
// The same, reading the stored record itself; a record that cannot be read
// admits only anonymous and the signed-in owner.
bool storage_owner_admitted(AppState& state, std::string_view owner);

// --- adoptions ------------------------------------------------------------------
// Opens the adoption of `owner` from the snapshot file `source` (run under the
// lock): an existing record is returned unchanged; else the source copy is made
// when missing (hard link, else a byte copy), must name "anonymous", and the
// record {"owner","phase":"pending"} is written and returned.
NsOutcome begin_adoption(const std::filesystem::path& data_dir, std::string_view owner,
                         const std::filesystem::path& source);
NsOutcome get_adoption(AppState& state, std::string_view owner);
NsOutcome get_adoption_source(AppState& state, std::string_view owner);
NsOutcome post_adoption(AppState& state, std::string_view owner, const NsJson& body);

// --- references -----------------------------------------------------------------
NsOutcome get_storage_references(AppState& state, std::string_view owner);
NsOutcome post_storage_reference(AppState& state, std::string_view owner, const NsJson& body);

}  // namespace orv::workspace
