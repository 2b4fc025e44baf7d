#include "backend/cloud_sync/profile_snapshots.hpp"

#include <sys/stat.h>

#include <array>

#include "backend/account/account_relay.hpp"
#include "backend/account/account_session.hpp"
#include "backend/cloud_sync/sync_json_probe.hpp"
#include "backend/core/state.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/workspace/native_storage.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"

namespace orv::cloud_sync {
namespace {

constexpr std::size_t kProfileSnapshotLimit = 536'870'912;

http::Response profile_snapshot_error(unsigned status, std::string_view code) {
  return account::account_json_reply(status, {{"s", "error"}, {"code", std::string(code)}});
}

// The owner checks both routes make, in order.
std::optional<http::Response> profile_snapshot_owner_refusal(AppState& state, const std::string& owner) {
  if (!workspace::is_storage_owner(owner)) return profile_snapshot_error(400, "invalid_profile_id");
  if (!workspace::storage_owner_admitted(state, owner)) {
    return profile_snapshot_error(403, workspace::kOwnerNotAdmitted);
  }
  return std::nullopt;
}

bool profile_snapshot_valid(std::string_view body, std::string_view owner) {
  static constexpr std::array<std::string_view, 4> kPaths = {"/schema_version", "/profile_id", "/local_storage",
                                                             "/backend"};
  std::vector<JsonProbeValue> found;
  // The profile adoption reads the stored snapshot with the service's cap.
  if (!probe_json_members(body, kPaths, found, kJsonDocumentMaxDepth)) return false;
  // The document must be an object: a non-object has none of the members.
  return found[0].is_unsigned() && found[0].number == 1 && found[1].is_text(owner) && found[2].is_object() &&
         found[3].is_object();
}

// True when something is stored under `path` that the snapshot read refuses
// (not a readable file of this user, not strict JSON, not a snapshot of `owner`).
bool stored_snapshot_unreadable(const std::filesystem::path& path, std::string_view owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto bytes = read_data_file(path, workspace::kProfileSizeLimit);
  return !bytes || !json_text_accepted(*bytes) || !profile_snapshot_valid(*bytes, owner);
}

}  // namespace

http::Response put_profile_snapshot(AppState& state, const std::string& owner, const std::string& body) {
  if (auto refused = account::check_request_body_limit(body.size(), kProfileSnapshotLimit)) return std::move(*refused);
  if (auto refused = profile_snapshot_owner_refusal(state, owner)) return std::move(*refused);
  if (!profile_snapshot_valid(body, owner)) return profile_snapshot_error(400, "invalid_profile_snapshot");
  const auto target = workspace::profile_snapshot_path(state.runtime.app_data_dir, owner);
  // A stored snapshot that the read below refuses is kept aside, never replaced unseen.
  if (stored_snapshot_unreadable(target, owner) &&
      keep_damaged_file_aside(target, static_cast<int64_t>(workspace::unix_now_ms()))) {
    return profile_snapshot_error(500, "profile_snapshot_write_failed");
  }
  // A fresh 0600 temporary named by sibling_temp_path, synced, then renamed.
  if (write_state_file_atomically(target, body, "profile_snapshot")) {
    return profile_snapshot_error(500, "profile_snapshot_write_failed");
  }
  return account::account_json_reply(200, {{"s", "ok"}});
}

http::Response get_profile_snapshot(AppState& state, const std::string& owner) {
  if (auto refused = profile_snapshot_owner_refusal(state, owner)) return std::move(*refused);
  const auto path = workspace::profile_snapshot_path(state.runtime.app_data_dir, owner);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return account::account_json_reply(200, {{"s", "ok"}, {"snapshot", nullptr}});
  auto bytes = read_data_file(path, workspace::kProfileSizeLimit);
  // Only a strict JSON text may be embedded in the reply (a file written outside may not be one),
  // and only a snapshot of this owner that the store itself would take.
  if (!bytes || !json_text_accepted(*bytes) || !profile_snapshot_valid(*bytes, owner)) {
    return profile_snapshot_error(500, "profile_snapshot_read_failed");
  }
  // The stored document goes out as stored, inside the envelope.
  http::Response reply;
  reply.headers.set("content-type", "application/json");
  reply.body.reserve(bytes->size() + 32);
  reply.body.append(R"({"s":"ok","snapshot":)").append(*bytes).append("}");
  return reply;
}

}  // namespace orv::cloud_sync
