/*
 * Keeps workspace profiles in one JSON file and answers reads from memory while the file's bytes
 * are unchanged. A read loads the bytes, returns the remembered records on a match and otherwise
 * parses them; a file that cannot serve as a store is moved aside and an empty store takes its
 * place. Changes are made on a copy: ensure_workspace_profile repairs a profile,
 * check_profile_size renders it, and write_workspace_store can take that text instead of rendering
 * again. Recent deletions sit in a separate locked list.
 */
#include "backend/workspace/workspace_session_store.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/environment.hpp"
#include "platform/guarded_mutex.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"

namespace orv::workspace {
namespace {

bool workspace_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

using DeletedRegistry = GuardedMutex<std::vector<RecentlyDeletedWorkspace>>;

// The slot is allocated once and not freed, so it stays usable while static objects are destroyed
// at exit. It holds a pointer so that the test reset can swap in a whole new registry, which also
// gets rid of a poisoned lock.
std::unique_ptr<DeletedRegistry>& workspace_deleted_registry() {
  static auto* slot = new std::unique_ptr<DeletedRegistry>(std::make_unique<DeletedRegistry>());
  return *slot;
}

bool workspace_same_removal(const RecentlyDeletedWorkspace& a, const RecentlyDeletedWorkspace& b) {
  return a.profile_id == b.profile_id && a.tab.id == b.tab.id && a.tab.owner_generation == b.tab.owner_generation &&
         a.tab.window_owner == b.tab.window_owner;
}

// The store last read from or written to a session file, with the exact file
// bytes it stands for. A read whose file holds the same bytes shares these
// records instead of parsing again; the bytes are compared every time, so an
// edit from outside is always seen. Stores above kStoreMemoLimit are not kept.
constexpr std::size_t kStoreMemoLimit = 64u << 20;

// `mutex` guards the other three fields, which must change together: `store` has to be what
// parsing `bytes` from `path` would give.
struct StoreMemo {
  std::mutex mutex;
  std::filesystem::path path;
  std::string bytes;
  std::shared_ptr<const WorkspaceStore> store;
};

StoreMemo& workspace_store_memo() {
  static auto* memo = new StoreMemo();
  return *memo;
}

// The memo's store when it stands for `bytes` of `path`, else null.
std::shared_ptr<const WorkspaceStore> memo_lookup(const std::filesystem::path& path, std::string_view bytes) {
  StoreMemo& memo = workspace_store_memo();
  std::lock_guard lock(memo.mutex);
  // The whole text is compared under the lock. The returned pointer shares ownership, so the
  // records outlive a later memo_forget or memo_keep.
  if (!memo.store || memo.path != path || memo.bytes != bytes) return nullptr;
  return memo.store;
}

void memo_forget() {
  StoreMemo& memo = workspace_store_memo();
  std::lock_guard lock(memo.mutex);
  memo.path.clear();
  memo.bytes = std::string();
  memo.store.reset();
}

void memo_keep(const std::filesystem::path& path, std::string bytes, std::shared_ptr<const WorkspaceStore> store) {
  StoreMemo& memo = workspace_store_memo();
  std::lock_guard lock(memo.mutex);
  memo.path = path;
  memo.bytes = std::move(bytes);
  memo.store = std::move(store);
}

}  // namespace

uint64_t unix_now_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string app_instance_id() {
  auto value = env::get("ORVANTA_APP_INSTANCE_ID");
  if (!value || !is_valid_utf8(*value)) return "test-instance";
  return *value;
}

std::string new_workspace_id() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = "ws_";
  while (id.size() < 15) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) continue;
    // Kept in, 248 to 255 would map to A through H and give those eight letters five byte values
    // each, against four for the rest.
    if (byte >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
    id += kAlphabet[byte % 62];
  }
  return id;
}

std::string normalize_storage_subject(std::string_view subject) {
  if (subject.size() < 4 || subject.size() > 124 || !subject.starts_with("usr_")) return "anonymous";
  for (char c : subject)
    if (!workspace_id_char(c)) return "anonymous";
  return std::string(subject);
}

bool is_storage_owner(std::string_view owner) {
  if (owner == "anonymous") return true;
  // One byte stricter than normalize_storage_subject: `usr_` alone gets a profile key there but is
  // no owner here.
  if (owner.size() < 5 || owner.size() > 124 || !owner.starts_with("usr_")) return false;
  for (char c : owner.substr(4))
    if (!workspace_id_char(c)) return false;
  return true;
}

std::string signed_in_account_id(AppState& state) {
  auto session = state.account_session.lock();
  // A lock that cannot be taken reads as signed out; the empty id then becomes `anonymous` in both
  // functions below.
  if (!session) return {};
  return (*session)->account_id;
}

std::string workspace_profile_key(AppState& state) { return normalize_storage_subject(signed_in_account_id(state)); }

std::string signed_in_storage_owner(AppState& state) {
  std::string id = signed_in_account_id(state);
  return is_storage_owner(id) ? id : std::string("anonymous");
}

std::optional<std::string> validate_workspace_id(std::string_view raw) {
  std::string_view id = user_data::trim_unicode(raw);
  if (id.size() < 4 || id.size() > 64) return std::nullopt;
  for (char c : id)
    if (!workspace_id_char(c)) return std::nullopt;
  return std::string(id);
}

std::string workspace_title(const std::optional<std::string>& title, std::size_t position) {
  if (title) {
    std::string_view t = user_data::trim_unicode(*title);
    if (!t.empty()) return std::string(user_data::first_chars(t, 32));
  }
  return "工作区 " + std::to_string(position);
}

std::filesystem::path workspace_session_path(const std::filesystem::path& data_dir) {
  return data_dir / "user_state" / "workspace_session.json";
}

Result<std::shared_ptr<const WorkspaceStore>> read_shared_workspace_store(const std::filesystem::path& path,
                                                                          std::filesystem::path* kept_as) {
  int err = 0;
  auto bytes = user_data::read_whole_file(path, &err, kStoreSizeLimit);
  if (!bytes) {
    if (err == ENOENT) return std::make_shared<const WorkspaceStore>();
    // Something a store cannot be read from (a link, a pipe, a folder, a file
    // of another user or open to others' writes, one past the cap) would fail
    // every request until removed by hand: the name itself is moved aside
    // (a link's target is left as it is) and the store starts empty.
    if (err == ELOOP || err == EINVAL || err == EPERM || err == EFBIG) {
      if (auto moved = move_name_aside(path, unix_now_ms(), kept_as)) {
        return fail("workspace_store_read_failed", "读取工作区状态失败: " + *moved);
      }
      return std::make_shared<const WorkspaceStore>();
    }
    return fail("workspace_store_read_failed", "读取工作区状态失败: " + io_error_text(err));
  }
  if (auto known = memo_lookup(path, *bytes)) return known;
  std::string kept = bytes->size() <= kStoreMemoLimit ? *bytes : std::string();
  auto store = parse_workspace_store(std::move(*bytes));
  // A version other than 1 is treated like unreadable text: the file is kept aside rather than
  // read under the wrong rules.
  if (store && store->version == 1) {
    auto shared = std::make_shared<const WorkspaceStore>(std::move(*store));
    // An empty copy can only mean a text above the limit here, because an empty file does not
    // parse.
    if (!kept.empty()) {
      memo_keep(path, std::move(kept), shared);
    } else {
      memo_forget();
    }
    return shared;
  }
  if (auto kept = keep_damaged_file_aside(path, unix_now_ms(), kept_as)) {
    return fail("workspace_store_corrupt", "工作区状态损坏且无法保留备份: " + *kept);
  }
  return std::make_shared<const WorkspaceStore>();
}

Result<WorkspaceStore> read_workspace_store(const std::filesystem::path& path, std::filesystem::path* kept_as) {
  auto shared = read_shared_workspace_store(path, kept_as);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // A deep copy, so that the caller may change it; the shared records are const and may be in use
  // by other readers.
  return **shared;
}

// Returns an error text, or nothing on success. When `rendered` is given, it goes to the file as
// it stands in place of the profile under `rendered_key`, so it must be that profile's current
// file form.
std::optional<std::string> write_workspace_store(const std::filesystem::path& path, const WorkspaceStore& store,
                                                 std::string_view rendered_key, const std::string* rendered) {
  // Each profile is rendered on its own, so that the store is never held twice
  // in one buffer; the pieces go to the file in order.
  std::vector<std::string> texts;
  texts.reserve(store.profiles.size());
  std::string head = "{\"version\":" + std::to_string(store.version) + ",\"profiles\":{";
  std::vector<std::string_view> pieces;
  pieces.reserve(store.profiles.size() * 2 + 2);
  // The 2 is for the closing `}}`; a version 1 store without profiles totals 25 + 2 = 27 bytes.
  std::size_t total = head.size() + 2;
  for (const auto& [key, profile] : store.profiles) {
    std::string key_text = texts.empty() ? "" : ",";
    append_json_text(key_text, key);
    key_text += ':';
    texts.push_back(std::move(key_text));
    if (rendered && key == rendered_key) {
      // An empty placeholder keeps two entries per profile, which the index `i` below relies on.
      texts.emplace_back();
    } else {
      std::string body;
      append_profile_file(body, profile);
      texts.push_back(std::move(body));
    }
    total += texts[texts.size() - 2].size() + (rendered && key == rendered_key ? rendered->size() : texts.back().size());
    if (total > kStoreSizeLimit) return std::string("工作区总状态超过 2 GiB，已保留原保存状态");
  }
  pieces.push_back(head);
  // Views are taken only now that `texts` has stopped growing: a reallocation would move the
  // strings and could leave earlier views dangling.
  std::size_t i = 0;
  for (const auto& [key, profile] : store.profiles) {
    pieces.push_back(texts[i]);
    pieces.push_back(rendered && key == rendered_key ? std::string_view(*rendered) : std::string_view(texts[i + 1]));
    i += 2;
  }
  pieces.push_back("}}");
  if (!path.has_parent_path() || path.parent_path().empty()) return std::string("工作区目录无效");
  if (auto made = create_private_dirs(path.parent_path()); !made) return made.error().message;
  // Earlier versions named the temporary without the process id.
  (void)remove_stale_temporaries(path.parent_path(), path.stem().string() + ".tmp-{n}");
  (void)remove_stale_temporaries(path.parent_path(), path.stem().string() + ".tmp-{pid}-{n}");
  auto temp = path;
  // For `workspace_session.json` this gives a name like `workspace_session.tmp-123-1700000000000`
  // in the same folder, the shape the second cleanup pattern above describes.
  temp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(unix_now_ms()));
  // The memo is dropped first: whatever happens below, a stale copy is never used.
  memo_forget();
  std::string error;
  auto stream = StateFileStream::create(temp, path, &error);
  if (!stream) return error;
  if (auto e = stream->write(pieces)) return e;
  if (auto e = stream->commit(true)) return e;
  // Reached only after a successful commit, so the memo does not stand for text that failed to be
  // stored. Joining the same pieces gives the bytes just written, and the next read can skip
  // parsing.
  if (stream->size() <= kStoreMemoLimit) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(stream->size()));
    for (std::string_view piece : pieces) bytes += piece;
    memo_keep(path, std::move(bytes), std::make_shared<const WorkspaceStore>(store));
  }
  return std::nullopt;
}

std::optional<std::string> check_profile_size(const WorkspaceProfile& profile, std::string& out) {
  out.clear();
  if (!profile_size_within_limit(profile_file_size(profile))) return std::string(kProfileTooLarge);
  append_profile_file(out, profile);
  return std::nullopt;
}

// Mirrors the conditions ensure_workspace_profile fixes, without changing the store, so a caller
// can ask on shared records before paying for a copy. A new condition in one belongs in the other.
bool profile_needs_repair(const WorkspaceStore& store, std::string_view key, std::string_view instance) {
  auto it = store.profiles.find(std::string(key));
  if (it == store.profiles.end()) return true;
  const auto& p = it->second;
  if (p.tabs.empty()) return true;
  bool active = false;
  for (const auto& t : p.tabs) {
    if (t.id == p.active_id) active = true;
    if (t.owner_instance_id != instance) return true;
  }
  return !active;
}

// The returned reference points into the map and stays valid until that profile is erased or the
// store goes away. A second run for the same instance changes nothing.
WorkspaceProfile& ensure_workspace_profile(WorkspaceStore& store, const std::string& key, std::string_view instance) {
  WorkspaceProfile& p = store.profiles[key];
  if (p.tabs.empty()) {
    WorkspaceTab t;
    t.id = new_workspace_id();
    t.title = "工作区 1";
    t.revision = 1;
    t.updated_at = unix_now_ms();
    // Carrying the current instance, the new tab is skipped by the loop below and keeps generation
    // 1.
    t.owner_instance_id = std::string(instance);
    t.state = "{}";
    p.active_id = t.id;
    p.tabs.push_back(std::move(t));
  }
  bool active = false;
  for (const auto& t : p.tabs) active = active || t.id == p.active_id;
  if (!active) p.active_id = p.tabs.front().id;
  for (auto& t : p.tabs) {
    if (t.owner_instance_id == instance) continue;
    t.window_owner = "main";
    t.window_state = "docked";
    t.detached = false;
    // 0 and 1 both become 2, and 7 becomes 8, so below the maximum the value differs from the one
    // the earlier owner held. At the maximum the sum wraps to 0, which the next line turns back
    // into the maximum.
    t.owner_generation = t.owner_generation <= 1 ? 2 : t.owner_generation + 1;
    if (t.owner_generation == 0) t.owner_generation = UINT64_MAX;  // a wrapped counter stays at the top
    t.owner_instance_id = std::string(instance);
  }
  return p;
}

Result<std::vector<RecentlyDeletedWorkspace>> snapshot_deleted_workspaces() {
  auto guard = workspace_deleted_registry()->lock();
  if (!guard) return fail("workspace_registry_unavailable", std::string(kRegistryUnavailable));
  return **guard;
}

Result<void> record_deleted_workspace(RecentlyDeletedWorkspace entry) {
  auto guard = workspace_deleted_registry()->lock();
  if (!guard) return fail("workspace_registry_unavailable", std::string(kRegistryUnavailable));
  auto& list = **guard;
  // Erasing first moves a repeated removal to the newest place instead of listing it twice. With
  // eight entries held, a ninth distinct one pushes out the oldest.
  std::erase_if(list, [&](const RecentlyDeletedWorkspace& e) { return workspace_same_removal(e, entry); });
  list.push_back(std::move(entry));
  while (list.size() > 8) list.erase(list.begin());
  return {};
}

// With `poison`, the fresh registry is poisoned at once, so the two functions above return their
// unavailable error. The swap itself takes no lock, so no other thread may be using the registry.
void reset_deleted_workspaces_for_test(bool poison) {
  workspace_deleted_registry() = std::make_unique<DeletedRegistry>();
  if (poison) {
    auto guard = workspace_deleted_registry()->lock();
    guard->poison();
  }
}

}  // namespace orv::workspace
