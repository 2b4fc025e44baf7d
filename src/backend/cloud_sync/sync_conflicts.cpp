/*
 * Keeps JSON records of sync conflicts as single files and serves them back to the account they
 * belong to. A POST is probed for a few members, checked for bucket and owner, written
 * pretty-printed to a temporary file, moved to its final name without replacing anything, and
 * followed by a prune of that bucket. Listing, fetching and pruning read files through
 * load_conflict_record, which repeats the owner check. Pruning goes by the seconds in the file
 * name, while listing goes by modification time. Two atomics hold process-wide settings that tests
 * change.
 */
#include "backend/cloud_sync/sync_conflicts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "backend/account/account_relay.hpp"
#include "backend/account/account_session.hpp"
#include "backend/cloud_sync/sync_json_probe.hpp"
#include "backend/cloud_sync/sync_relay.hpp"
#include "backend/core/durable_file.hpp"
#include "backend/core/state.hpp"
#include "backend/core/state_file_writer.hpp"
#include "platform/json_document.hpp"
#include "platform/json_pretty.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"

namespace orv::cloud_sync {
namespace {

// 512 * 1024 * 1024 bytes. This is only the starting value: code that needs the limit calls
// conflict_record_limit().
constexpr std::size_t kConflictRecordLimit = 536'870'912;
constexpr std::size_t kConflictPageSize = 50;
constexpr std::size_t kConflictsKept = 5;

// While true, conflict_rename_no_replace skips renameat2, so the link-and-unlink path runs even on
// a file system that has the flag.
std::atomic<bool> g_conflict_force_link_rename{false};
// What a stored record may hold, written and read (a test setting lowers it).
std::atomic<std::size_t> g_conflict_record_limit{kConflictRecordLimit};

std::size_t conflict_record_limit() { return g_conflict_record_limit.load(); }

// Members of a record that this module reads, by index.
enum ConflictProbe : std::size_t {
  // The order must match kConflictPaths entry for entry, since probe results are read by these
  // indexes. An enumerator added without its path still compiles and leaves the last array entry
  // empty.
  kCpBucket, kCpProfile, kCpLocalProfile, kCpLocalPayload, kCpSettingsProfile, kCpSettingsPayload,
  kCpIndicatorsProfile, kCpIndicatorsPayload, kCpPairedSettings, kCpPairedIndicators, kCpScope, kCpSavedAt,
  kCpReason, kCpCloudVersion, kCpCount
};
// Position alone ties a path to its meaning: "/cloud/version" is entry 13 and so answers
// m[kCpCloudVersion].
constexpr std::array<std::string_view, kCpCount> kConflictPaths = {
    "/bucket", "/profile_id", "/local/profile_id", "/local/payload",
    "/paired_local/orv_settings/profile_id", "/paired_local/orv_settings/payload",
    "/paired_local/custom_indicators/profile_id", "/paired_local/custom_indicators/payload",
    "/paired_cloud_versions/orv_settings", "/paired_cloud_versions/custom_indicators", "/scope", "/saved_at",
    "/reason", "/cloud/version"};

using ConflictMembers = std::vector<JsonProbeValue>;

http::Response conflict_error(unsigned status, std::string code) {
  return account::account_json_reply(status, {{"s", "error"}, {"code", std::move(code)}});
}

bool conflict_belongs_to(const ConflictMembers& m, std::string_view account_id) {
  const JsonProbeValue& top = m[kCpProfile];
  const JsonProbeValue& local = m[kCpLocalProfile];
  // Without this test the loop below would skip four missing ids and accept an ownerless record
  // for every account. The paired profiles alone do not make an owner.
  if (!top.is_string() && !local.is_string()) return false;
  for (const JsonProbeValue* p : {&top, &local, &m[kCpSettingsProfile], &m[kCpIndicatorsProfile]}) {
    // An id that is not text is skipped, but one differing text is enough to refuse. A record with
    // "usr_a" on top and "usr_b" under local belongs to neither account.
    if (p->is_string() && p->text != account_id) return false;
  }
  return true;
}

// The record at `path` when it is a regular file of at most 512 MiB (no link
// followed), is JSON and belongs to the account; its bytes and members.
bool load_conflict_record(const std::filesystem::path& path, std::string_view account_id, std::string& bytes,
                          ConflictMembers& members) {
  // Reads obey the same limit as writes. After a false return, bytes and members may hold
  // leftovers of this record or an earlier one, so callers use them only after true.
  auto read = read_data_file(path, conflict_record_limit());
  if (!read) return false;
  bytes = std::move(*read);
  if (!probe_json_members(bytes, kConflictPaths, members)) return false;
  return conflict_belongs_to(members, account_id);
}

nlohmann::json conflict_summary(const ConflictMembers& m, const std::string& name) {
  // A null summary makes list_sync_conflicts count the record as hidden.
  if (!m[kCpBucket].is_string()) return nullptr;
  // The pair is reported whole or not at all: one version of 1.5, or one payload that is not an
  // object, turns "paired_cloud_versions" into null.
  const bool paired = m[kCpScope].is_text("atomic_batch") && m[kCpSettingsPayload].is_object() &&
                      m[kCpIndicatorsPayload].is_object() && m[kCpPairedSettings].is_unsigned() &&
                      m[kCpPairedIndicators].is_unsigned();
  // A "saved_at" that is not an unsigned integer, such as -4 or 2.5, becomes 0, whereas a bad
  // reason or cloud version becomes null.
  return {{"id", name},
          {"bucket", m[kCpBucket].text},
          {"saved_at", m[kCpSavedAt].is_unsigned() ? m[kCpSavedAt].number : 0},
          {"reason", m[kCpReason].is_string() ? nlohmann::json(m[kCpReason].text) : nlohmann::json(nullptr)},
          {"cloud_version",
           m[kCpCloudVersion].is_unsigned() ? nlohmann::json(m[kCpCloudVersion].number) : nlohmann::json(nullptr)},
          {"has_local_payload", m[kCpLocalPayload].is_object()},
          {"paired_cloud_versions", paired ? nlohmann::json{{"orv_settings", m[kCpPairedSettings].number},
                                                            {"custom_indicators", m[kCpPairedIndicators].number}}
                                           : nlohmann::json(nullptr)}};
}

std::string conflict_random_part() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence size() - 1: indexes 0 to 61 for the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(12, 'A');
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

// The seconds of a valid conflict file name (0 when they do not fit 64 bits).
uint64_t conflict_name_seconds(std::string_view name) {
  // The name must have passed is_conflict_file_name, which guarantees the dash and at least ten
  // digits after it.
  const auto dash = name.find('-');
  uint64_t out = 0;
  for (std::size_t i = dash + 1; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(name[i] - '0');
    // Tests before multiplying, so out never wraps. With out at 1844674407370955161, a digit 5
    // still fits (it gives UINT64_MAX) and a digit 6 returns 0, which makes the name sort as the
    // oldest.
    if (out > (UINT64_MAX - d) / 10) return 0;
    out = out * 10 + d;
  }
  return out;
}

Result<void> conflict_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!g_conflict_force_link_rename.load()) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL and ENOSYS mean the flag or the call is not offered, and lead to the link below.
    // Other errors are final, among them EEXIST for a taken target.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
  }
  // A file system without the flag: a hard link never replaces its target.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  // Between link and unlink the file has both names, so a process that stops here leaves a
  // complete target beside the temporary.
  if (::unlink(from.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

// Writes the record pretty-printed, as it is produced, into a new private file
// at `temp` (never a whole copy in memory). Codes "sync_conflict_too_large"
// (the text would pass what a record may hold, so its reader would refuse it),
// "sync_conflict_encode_failed", or the file's error.
Result<void> write_pretty_conflict(const std::filesystem::path& temp, std::string_view body) {
  auto file = create_private_file(temp);
  if (!file) return std::unexpected(file.error());
  // The descriptor is now closed by hand, so there must be no early return before the close below.
  // That is why the callback notes its error in `failure`.
  const int fd = file->release();
  const std::size_t limit = conflict_record_limit();
  std::size_t total = 0;
  std::optional<Error> failure;
  const bool done = write_pretty_json_text(
      body,
      [&](std::string_view piece) {
        // Counted before writing, so the piece that passes the limit never reaches the file. With
        // a limit of 100 and 96 bytes written, a piece of 4 is accepted and a piece of 5 stops the
        // write.
        total += piece.size();
        if (total > limit) {
          failure = Error{"sync_conflict_too_large", "the pretty record passes the record limit"};
          return false;
        }
        if (auto w = write_all(fd, piece); !w) {
          failure = w.error();
          return false;
        }
        return true;
      },
      kJsonDocumentMaxDepth);
  ::close(fd);
  // Looked at before `done`, so a size or write error keeps its own code instead of turning into
  // an encode failure.
  if (failure) return std::unexpected(*failure);
  if (!done) return fail("sync_conflict_encode_failed", "the record cannot be written pretty-printed");
  return {};
}

// A file that passed the name, type and snapshot checks. Its content is read only if it falls on
// the requested page.
struct ConflictEntry {
  std::string name;
  uint64_t mtime_us = 0;
};

}  // namespace

std::expected<std::string, http::Response> signed_in_account_id(AppState& state) {
  auto identity = account::account_session_identity(state);
  if (!identity) return std::unexpected(account::account_error_response(identity.error().code));
  return std::move(identity->account_id);
}

bool is_conflict_file_name(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !is_sync_bucket(name.substr(0, dash))) return false;
  if (!name.ends_with(".json")) return false;
  // The 5 is the length of ".json". The subtraction cannot wrap, because the dash lies before that
  // ending. For "notes-1700000000-abc.json" (25 characters, dash at 5) it gives 14, the length of
  // "1700000000-abc".
  std::string_view rest = name.substr(dash + 1, name.size() - dash - 1 - 5);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // There is no upper bound on the digits, which is why conflict_name_seconds has to handle
  // overflow.
  if (digits < 10) return false;
  rest.remove_prefix(digits);
  if (rest.empty()) return true;
  if (rest.front() != '-') return false;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 24) return false;
  // With this, no slash can follow the bucket, and no dot except the one of the ending.
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::filesystem::path sync_conflicts_dir(const std::filesystem::path& data_dir) {
  return data_dir / "user_state" / "conflicts";
}

void force_conflict_link_rename_for_test(bool force) { g_conflict_force_link_rename.store(force); }

void set_conflict_record_limit_for_test(std::size_t limit) { g_conflict_record_limit.store(limit); }

AsyncMutex& sync_conflict_post_lock() {
  // Allocated once and never deleted, so the lock is not destroyed at exit while a task may still
  // hold it.
  static AsyncMutex* const lock = new AsyncMutex();
  return *lock;
}

// The account id and body are taken by value, so the coroutine frame owns them across suspensions.
// `state` is a reference and must outlive the task.
Task<http::Response> sync_conflict_post_handler(AppState& state, std::string account_id, std::string body) {
  auto held = co_await sync_conflict_post_lock().lock();
  http::Response reply;
  // The lambda uses the frame's own variables by reference, which works because the frame waits
  // here until it has run. `held` keeps the lock until the frame ends.
  co_await run_blocking([&] { reply = post_sync_conflict(state, account_id, body); });
  co_return reply;
}

Result<void> durable_write_file(const std::filesystem::path& temp_path, const std::filesystem::path& target_path) {
  auto parent = check_durable_parent(temp_path, target_path);
  if (!parent) return std::unexpected(parent.error());
  auto length = check_durable_temp(temp_path, *parent);
  if (!length) return std::unexpected(length.error());
  // c_str() would end at an embedded NUL, and the system calls would act on a shorter path than
  // the one given.
  if (temp_path.native().find('\0') != std::string::npos || target_path.native().find('\0') != std::string::npos) {
    return fail("durable_state_nul_path", "durable_state_nul_path");
  }
  if (auto moved = conflict_rename_no_replace(temp_path, target_path); !moved) return moved;
  // The new name is an entry of the folder, so syncing the file alone would not make the rename
  // last through a power loss.
  if (auto synced = sync_directory(*parent); !synced) return synced;
  return check_durable_target(target_path, *parent, *length);
}

http::Response post_sync_conflict(AppState& state, const std::string& account_id, const std::string& body) {
  if (auto refused = account::check_request_body_limit(body.size(), conflict_record_limit())) return std::move(*refused);
  ConflictMembers members;
  // The record is written pretty-printed below, which recurses once per level.
  // A NUL would end the probe's reading early: JSON text never holds one.
  if (body.find('\0') != std::string::npos ||
      !probe_json_members(body, kConflictPaths, members, kJsonDocumentMaxDepth)) {
    return conflict_error(400, "invalid_json");
  }
  // An array gets this reply as well: it is valid JSON, but "/bucket" finds nothing in it.
  if (!members[kCpBucket].is_string() || !is_sync_bucket(members[kCpBucket].text)) {
    return invalid_sync_bucket_response();
  }
  if (!conflict_belongs_to(members, account_id)) return conflict_error(403, "sync_conflict_profile_mismatch");
  // Refers into `members`, which must stay unchanged until the prune at the end has used it.
  const std::string& bucket = members[kCpBucket].text;

  const uint64_t seconds = unix_now_secs();
  const auto folder = sync_conflicts_dir(state.runtime.app_data_dir);
  if (auto e = create_state_folders(folder)) return account::account_error_response("sync_conflict_dir_failed:" + *e);
  // The random part separates records saved in the same second. Should two names still clash, the
  // move fails rather than overwriting the older record.
  const std::string name = bucket + "-" + std::to_string(seconds) + "-" + conflict_random_part() + ".json";
  const auto target = folder / name;

  (void)remove_stale_temporaries(folder, bucket + "-{n}-{alnum12}.json.tmp.{pid}");
  // Cuts "json" and appends "json.tmp.<pid>", so "notes-1700000000-abc.json" becomes
  // "notes-1700000000-abc.json.tmp.42". That no longer ends in ".json", so listing, fetching and
  // pruning pass over an unfinished file. Staying in the same folder keeps the rename within one
  // file system.
  const auto temp = folder / (name.substr(0, name.size() - 4) + "json.tmp." + std::to_string(::getpid()));
  auto written = write_pretty_conflict(temp, body);
  if (!written && written.error().code == "sync_conflict_too_large") {
    ::unlink(temp.c_str());
    // Asking about limit + 1 forces the refusal, so an oversized pretty form gets the same reply
    // as an oversized body.
    return std::move(*account::check_request_body_limit(conflict_record_limit() + 1, conflict_record_limit()));
  }
  if (!written && written.error().code == "sync_conflict_encode_failed") {
    ::unlink(temp.c_str());
    return account::account_error_response("sync_conflict_encode_failed:" + written.error().message);
  }
  // Moves only a completely written file. A failed write and a failed move then share the cleanup
  // and reply below.
  if (written) written = durable_write_file(temp, target);
  if (!written) {
    ::unlink(temp.c_str());
    return account::account_error_response("sync_conflict_write_failed:" + written.error().message);
  }
  // Runs once the new record is in place, so that record counts among the five.
  prune_sync_conflicts(folder, bucket, account_id);
  return account::account_json_reply(200, {{"s", "ok"}, {"path", target.string()}});
}

void prune_sync_conflicts(const std::filesystem::path& folder, std::string_view bucket, std::string_view account_id) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<uint64_t, std::string>> own;
  std::string bytes;
  ConflictMembers members;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!is_conflict_file_name(name) || name.substr(0, name.find('-')) != bucket) continue;
    // Foreign and unreadable files are neither counted nor removed.
    if (!load_conflict_record(folder / std::string(name), account_id, bytes, members)) continue;
    // The name is copied because the next readdir may overwrite the entry it points into.
    own.emplace_back(conflict_name_seconds(name), std::string(name));
  }
  ::closedir(dir);
  if (own.size() <= kConflictsKept) return;
  // Compares seconds first, then the name, so among records of one second the random part decides
  // which stay.
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a > b; });
  for (std::size_t i = kConflictsKept; i < own.size(); ++i) ::unlink((folder / own[i].second).c_str());
}

http::Response list_sync_conflicts(AppState& state, const std::string& account_id, std::optional<uint64_t> offset,
                                   std::optional<uint64_t> snapshot_us) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now_signed = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  const uint64_t now = now_signed < 0 ? 0 : static_cast<uint64_t>(now_signed);
  // A client sends back the "snapshot_us" of its first page, so files modified later do not shift
  // its offsets. A value in the future is replaced by now.
  const uint64_t snapshot = snapshot_us && *snapshot_us <= now ? *snapshot_us : now;
  const auto folder = sync_conflicts_dir(state.runtime.app_data_dir);

  nlohmann::json reply = {{"s", "ok"}, {"records", nlohmann::json::array()}, {"next_offset", nullptr},
                          {"oldest_offset", 0},  {"hidden_count", 0},          {"snapshot_us", snapshot}};
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // The folder is created by the first POST, so its absence means an empty list and not an
    // error.
    if (errno == ENOENT) return account::account_json_reply(200, reply);
    return account::account_error_response("sync_conflict_list_failed:" + last_os_error().message);
  }
  std::vector<ConflictEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!is_valid_utf8(name) || !is_conflict_file_name(name)) continue;
    struct stat st {};
    // A symbolic link is judged as itself and dropped here, in line with load_conflict_record,
    // which follows none.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A time before 1970 would turn into a huge number in the unsigned conversion below.
    if (st.st_mtim.tv_sec < 0) continue;
    const uint64_t us = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000 +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000;
    if (us > snapshot) continue;
    entries.push_back({std::string(name), us});
  }
  ::closedir(dir);
  // Names are unique in a folder, so the name as second key gives a full order and an offset means
  // the same entry on each call.
  std::sort(entries.begin(), entries.end(), [](const ConflictEntry& a, const ConflictEntry& b) {
    return a.mtime_us != b.mtime_us ? a.mtime_us > b.mtime_us : a.name > b.name;
  });
  const std::size_t count = entries.size();
  // Clamped before the cast: offset 500 over 120 files gives start 120 and an empty page, and
  // start + 50 cannot overflow.
  const std::size_t start = static_cast<std::size_t>(std::min<uint64_t>(offset.value_or(0), count));
  const std::size_t end = std::min(count, start + kConflictPageSize);
  std::string bytes;
  ConflictMembers members;
  uint64_t hidden = 0;
  for (std::size_t i = start; i < end; ++i) {
    nlohmann::json entry;
    if (load_conflict_record(folder / entries[i].name, account_id, bytes, members)) {
      entry = conflict_summary(members, entries[i].name);
    }
    // Offsets count files, not visible records, so a page may show fewer than 50. `hidden` covers
    // this page only.
    if (entry.is_null()) {
      ++hidden;
      continue;
    }
    reply["records"].push_back(std::move(entry));
  }
  if (start + kConflictPageSize < count) reply["next_offset"] = start + kConflictPageSize;
  // Start of the last page that has entries: 120 files give (119 / 50) * 50 = 100, and 100 files
  // give 50. Zero is handled apart because count - 1 would wrap.
  reply["oldest_offset"] = count == 0 ? 0 : ((count - 1) / kConflictPageSize) * kConflictPageSize;
  reply["hidden_count"] = hidden;
  return account::account_json_reply(200, reply);
}

http::Response get_sync_conflict(AppState& state, const std::string& account_id, const std::string& id) {
  // Must come before the id is joined to the folder, since the id comes from the request.
  if (!is_conflict_file_name(id)) return conflict_error(400, "invalid_conflict_id");
  std::string bytes;
  ConflictMembers members;
  // A foreign record gets the same 404 as a missing one, so the reply does not tell that it
  // exists.
  if (!load_conflict_record(sync_conflicts_dir(state.runtime.app_data_dir) / id, account_id, bytes, members)) {
    return conflict_error(404, "sync_conflict_not_found");
  }
  http::Response reply;
  reply.headers.set("content-type", "application/json");
  reply.body = std::move(bytes);
  return reply;
}

}  // namespace orv::cloud_sync
