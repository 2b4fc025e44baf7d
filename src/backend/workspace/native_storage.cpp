/*
 * Keeps adoption records, their source copies and storage reference records as JSON files under
 * one folder, and gives back reply values or failure texts. The path builders put owner names
 * straight into file names, so an operation first checks the owner's form, then its admission, and
 * builds a path after that. The two posting operations run whole inside one process-wide lock,
 * which makes their read, check and write a single step towards other holders; the getters read
 * without it. An adoption goes from pending, where the anonymous snapshot is frozen as a copy, to
 * completed, once the owner's own snapshot is on disk.
 */
#include "backend/workspace/native_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/large_values.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "canonical_json.hpp"
#include "json_reader.hpp"
#include "platform/guarded_mutex.hpp"
#include "platform/private_names.hpp"

namespace orv::workspace {
namespace {

using NsLock = GuardedMutex<char>;

// The slot is allocated once and never freed, so the lock still exists while other statics are
// being destroyed at exit. The extra pointer level lets a test put a new lock in place of a
// poisoned one.
std::unique_ptr<NsLock>& ns_lock_slot() {
  static auto* slot = new std::unique_ptr<NsLock>(std::make_unique<NsLock>());
  return *slot;
}

std::atomic<bool>& ns_links_fail() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The file as a JSON value: found with a value, not found, or a failure text.
struct NsRead {
  bool found = false;
  NsJson value;
};
std::expected<NsRead, std::string> ns_read(const std::filesystem::path& path) {
  NsRead r;
  auto got = read_optional_json_file(path, r.value);
  // A missing file is a success with `found` false; the error branch is left for files that could
  // not be read or parsed.
  if (got.error) return std::unexpected(*got.error);
  r.found = got.found;
  return r;
}

// The result points into `object`, so it is valid while that value lives and is not changed or
// moved from. A non-object, an absent member and a member that is not a string all give null,
// which lets callers pass unchecked JSON.
const std::string* ns_text(const NsJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool ns_text_is(const NsJson& object, std::string_view name, std::string_view want) {
  const std::string* t = ns_text(object, name);
  return t && *t == want;
}

bool ns_exists(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, and every failure counts as absence, so a link whose target is gone reads
  // as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> link_or_copy_once(const std::filesystem::path& source, const std::filesystem::path& copy) {
  // Whatever is already at `copy` wins, so a repeated call changes nothing and the first bytes
  // taken are the ones kept.
  if (ns_exists(copy)) return std::nullopt;
  if (!ns_links_fail().load() && link_private_name(source, copy)) return std::nullopt;
  // The text is made from the error number of the read, so a missing source ends in the system's
  // "no such file" failure rather than an empty copy.
  int err = 0;
  auto bytes = user_data::read_whole_file(source, &err);
  if (!bytes) return io_error_text(err);
  return write_native_storage_bytes(copy, *bytes);
}

namespace {

// A folder entry's name may be any bytes, while the JSON library throws when it serializes a
// string that is not UTF-8. The lossy form lets such a name be listed as an error.
std::string ns_lossy_name(const std::filesystem::path& name) {
  const std::string& raw = name.native();
  return cme::utf8_lossy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

}  // namespace

std::filesystem::path native_storage_dir(const std::filesystem::path& data_dir) {
  return data_dir / "user_state" / "native_storage";
}
std::filesystem::path transition_record_path(const std::filesystem::path& data_dir) {
  return native_storage_dir(data_dir) / "transition.json";
}
std::filesystem::path transition_backup_path(const std::filesystem::path& data_dir, std::string_view token) {
  return native_storage_dir(data_dir) / ("before-" + std::string(token) + ".json");
}
std::filesystem::path adoption_record_path(const std::filesystem::path& data_dir, std::string_view owner) {
  return native_storage_dir(data_dir) / "adoptions" / (std::string(owner) + ".json");
}
std::filesystem::path adoption_source_path(const std::filesystem::path& data_dir, std::string_view owner) {
  return native_storage_dir(data_dir) / "adoptions" / (std::string(owner) + ".source.json");
}
std::filesystem::path storage_references_dir(const std::filesystem::path& data_dir, std::string_view owner) {
  return native_storage_dir(data_dir) / "references" / std::string(owner);
}
// The digest turns a key of any content and length into 64 hex digits, so slashes or long keys
// never shape the path. It cannot be turned back, which is why the listing takes the key from the
// record itself.
std::filesystem::path storage_reference_path(const std::filesystem::path& data_dir, std::string_view owner,
                                             std::string_view key) {
  return storage_references_dir(data_dir, owner) / (cme::sha256_hex(key) + ".json");
}
std::filesystem::path profile_snapshot_path(const std::filesystem::path& data_dir, std::string_view owner) {
  return data_dir / "user_state" / "account_profiles" / (std::string(owner) + ".json");
}

bool is_transition_token(std::string_view token) { return is_large_value_id(token); }

// The guard is held until `fn` has returned its outcome. Refusals from `fn` are ordinary return
// values and pass through unchanged.
NsOutcome with_native_storage_lock(const std::function<NsOutcome()>& fn) {
  NsLock* lock = ns_lock_slot().get();
  auto guard = lock->lock();
  if (!guard) return std::unexpected(std::string(kPoisonedLock));
  return fn();
}

// The old lock is destroyed by the assignment, so no operation may be holding it or waiting for it
// at this moment.
void reset_native_storage_lock_for_test(bool poison) {
  ns_lock_slot() = std::make_unique<NsLock>();
  if (poison) ns_lock_slot()->lock()->poison();
}

void fail_native_storage_links_for_test(bool fail) { ns_links_fail().store(fail); }

// Both ends of the stored transition count: with a record from usr_bob to usr_carol and a session
// of usr_dave, all three are admitted and usr_eve is not. `stored` may be any JSON kind, as the
// text lookup answers null for a non-object.
bool storage_owner_admitted(AppState& state, std::string_view owner, const NsJson* stored) {
  if (owner == "anonymous" || owner == signed_in_storage_owner(state)) return true;
  if (stored && (ns_text_is(*stored, "owner", owner) || ns_text_is(*stored, "after", owner))) return true;
  return false;
}

bool storage_owner_admitted(AppState& state, std::string_view owner) {
  auto stored = ns_read(transition_record_path(state.runtime.app_data_dir));
  return storage_owner_admitted(state, owner, stored && stored->found ? &stored->value : nullptr);
}

// The copy is made before the record, so a record written here has its source beside it. If the
// record's write fails, the next call finds the copy in place and uses those same bytes. An
// existing record is returned whatever its phase, so asking for pending does not reopen a
// completed adoption.
NsOutcome begin_adoption(const std::filesystem::path& data_dir, std::string_view owner,
                         const std::filesystem::path& source) {
  auto record = ns_read(adoption_record_path(data_dir, owner));
  if (!record) return std::unexpected(record.error());
  if (record->found) return std::move(record->value);
  const auto copy = adoption_source_path(data_dir, owner);
  if (auto e = create_state_folders(copy.parent_path())) return std::unexpected(*e);
  if (auto e = link_or_copy_once(source, copy)) return std::unexpected(*e);
  // The owner check reads the copy and not `source`, since the source can be replaced meanwhile
  // and the copy is what get_adoption_source hands out.
  auto snapshot = ns_read(copy);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!snapshot->found || !ns_text_is(snapshot->value, "profile_id", "anonymous")) {
    return std::unexpected(std::string("adoption_source_owner_mismatch"));
  }
  NsJson fresh = {{"owner", std::string(owner)}, {"phase", "pending"}};
  if (auto e = write_native_storage_json(adoption_record_path(data_dir, owner), fresh)) return std::unexpected(*e);
  return fresh;
}

NsOutcome get_adoption(AppState& state, std::string_view owner) {
  if (!is_storage_owner(owner)) return std::unexpected(std::string("invalid_profile_id"));
  if (!storage_owner_admitted(state, owner)) return std::unexpected(std::string(kOwnerNotAdmitted));
  auto record = ns_read(adoption_record_path(state.runtime.app_data_dir, owner));
  if (!record) return std::unexpected(record.error());
  // A record is an object (null stands for an empty one): anything else is no
  // record this store wrote, and the page is not handed it as one.
  if (record->found && !record->value.is_object() && !record->value.is_null()) {
    return std::unexpected(std::string("adoption_record_invalid"));
  }
  // An absent record and a stored null give the same reply, {"adoption": null}.
  return NsJson{{"adoption", record->found ? std::move(record->value) : NsJson()}};
}

// This answers from the copy taken when the adoption began, so later changes to the anonymous
// snapshot do not show here.
NsOutcome get_adoption_source(AppState& state, std::string_view owner) {
  if (!is_storage_owner(owner)) return std::unexpected(std::string("invalid_profile_id"));
  if (!storage_owner_admitted(state, owner)) return std::unexpected(std::string(kOwnerNotAdmitted));
  auto copy = ns_read(adoption_source_path(state.runtime.app_data_dir, owner));
  if (!copy) return std::unexpected(copy.error());
  if (!copy->found) return std::unexpected(std::string("adoption_source_missing"));
  return NsJson{{"snapshot", std::move(copy->value)}};
}

NsOutcome post_adoption(AppState& state, std::string_view owner, const NsJson& body) {
  return with_native_storage_lock([&]() -> NsOutcome {
    const auto& data = state.runtime.app_data_dir;
    if (!is_storage_owner(owner)) return std::unexpected(std::string("invalid_profile_id"));
    if (!storage_owner_admitted(state, owner)) return std::unexpected(std::string(kOwnerNotAdmitted));
    const std::string* phase = ns_text(body, "phase");
    if (!phase || (*phase != "pending" && *phase != "completed")) {
      return std::unexpected(std::string("invalid_adoption_phase"));
    }
    if (*phase == "pending") {
      // The source is the anonymous snapshot whichever owner adopts; `owner` decides just where
      // the copy and record go.
      auto record = begin_adoption(data, owner, profile_snapshot_path(data, "anonymous"));
      if (!record) return record;
      return NsJson{{"adoption", std::move(*record)}};
    }
    auto record = ns_read(adoption_record_path(data, owner));
    if (!record) return std::unexpected(record.error());
    // Completing does not need an earlier pending step: without a record it starts from one
    // holding the owner alone. An existing record keeps its other members, so
    // {"owner":"usr_bob","phase":"pending"} changes in `phase` and nothing else.
    NsJson value = record->found ? std::move(record->value) : NsJson{{"owner", std::string(owner)}};
    if (value.is_null()) value = NsJson::object();
    if (!value.is_object()) return std::unexpected(std::string("adoption_record_invalid"));
    // The owner's snapshot must be on disk and name that owner before the phase changes; otherwise
    // the record stays as it was.
    auto snapshot = ns_read(profile_snapshot_path(data, owner));
    if (!snapshot) return std::unexpected(snapshot.error());
    if (!snapshot->found || !ns_text_is(snapshot->value, "profile_id", owner)) {
      return std::unexpected(std::string("adoption_target_not_saved"));
    }
    value["phase"] = "completed";
    if (auto e = write_native_storage_json(adoption_record_path(data, owner), value)) return std::unexpected(*e);
    return NsJson{{"adoption", std::move(value)}};
  });
}

NsOutcome get_storage_references(AppState& state, std::string_view owner) {
  if (!is_storage_owner(owner)) return std::unexpected(std::string("invalid_profile_id"));
  if (!storage_owner_admitted(state, owner)) return std::unexpected(std::string(kOwnerNotAdmitted));
  NsJson refs = NsJson::object();
  NsJson errors = NsJson::array();
  const auto dir = storage_references_dir(state.runtime.app_data_dir, owner);
  // An owner who has stored no reference has no folder yet, which is an empty listing and not a
  // failure.
  if (!ns_exists(dir)) return NsJson{{"errors", std::move(errors)}, {"refs", std::move(refs)}};
  auto entries = list_private_folder(dir);
  if (!entries) return std::unexpected(entries.error().message);
  for (const FolderEntry& entry : *entries) {
    const std::filesystem::path name = entry.name;
    // Other extensions, such as those of temporary files, are passed over and not reported as
    // errors.
    if (name.extension() != ".json") continue;
    NsJson value;
    auto got = read_optional_json_file(dir / name, value);
    if (!got.found) continue;  // gone meanwhile
    const std::string* key = ns_text(value, "key");
    bool valid = !got.error && key != nullptr;
    if (valid) {
      auto id = value.find("id");
      // A missing or null `id` is valid and means the key has no large value; any other `id` must
      // have the large value form.
      valid = id == value.end() || id->is_null() || (id->is_string() && is_large_value_id(id->get_ref<const std::string&>()));
    }
    if (!valid) {
      errors.push_back(ns_lossy_name(name));
      continue;
    }
    // `key` points into `value`, so the text is copied before the move would take it away. If two
    // files carry the same key, the one listed later replaces the earlier.
    std::string k = *key;
    refs[k] = std::move(value);
  }
  return NsJson{{"errors", std::move(errors)}, {"refs", std::move(refs)}};
}

// The checks run in a fixed order, key before owner, so a request with both wrong is answered with
// the key's failure. Lengths are counted in bytes: a key of 1024 passes and one of 1025 is
// refused.
NsOutcome post_storage_reference(AppState& state, std::string_view owner, const NsJson& body) {
  return with_native_storage_lock([&]() -> NsOutcome {
    const auto& data = state.runtime.app_data_dir;
    const std::string* key = ns_text(body, "key");
    if (!key || key->empty() || key->size() > 1024) return std::unexpected(std::string("invalid_storage_key"));
    if (!is_storage_owner(owner)) return std::unexpected(std::string("invalid_profile_id"));
    if (!storage_owner_admitted(state, owner)) return std::unexpected(std::string(kOwnerNotAdmitted));
    const std::string* revision = ns_text(body, "revision");
    // `id` must be present even when it is null, so that clearing a reference is stated and not
    // the result of a forgotten member.
    if (!body.contains("id") || !revision || revision->empty() || revision->size() > 128) {
      return std::unexpected(std::string("invalid_storage_reference"));
    }
    const NsJson& id = body.at("id");
    if (!id.is_null()) {
      if (!id.is_string() || !is_large_value_id(id.get_ref<const std::string&>())) {
        return std::unexpected(std::string("invalid_storage_id"));
      }
      // The large value must be stored before its reference, so that a new record does not point
      // at a body that was never saved.
      if (!large_value_file_exists(data, id.get_ref<const std::string&>())) {
        return std::unexpected(std::string("storage_body_missing"));
      }
    }
    const auto path = storage_reference_path(data, owner, *key);
    auto current = ns_read(path);
    if (!current) return std::unexpected(current.error());
    // Without `expected_revision` the write goes ahead unconditionally; with null it expects that
    // no revision is stored. If "1" is stored, then null and the number 1 both conflict, while "1"
    // matches. The lock keeps another posting from changing the file between this comparison and
    // the write.
    if (auto expected = body.find("expected_revision"); expected != body.end()) {
      NsJson stored_revision;
      if (current->found && current->value.is_object()) {
        if (auto r = current->value.find("revision"); r != current->value.end()) stored_revision = *r;
      }
      // Exact JSON equality: same kind and same value (1 and 1.0 differ).
      bool same = expected->type() == stored_revision.type() && *expected == stored_revision;
      // A conflict is a normal reply and not a failure text, and the stored record stays
      // untouched.
      if (!same) return NsJson{{"conflict", true}};
    }
    // The body is stored whole, so members beyond those checked here end up in the file too.
    if (auto e = write_native_storage_json(path, body)) return std::unexpected(*e);
    return NsJson{{"ok", true}};
  });
}

}  // namespace orv::workspace
