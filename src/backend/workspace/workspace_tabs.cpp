/*
 * Carries out the workspace operations on the profile of one key: read, change, delete, save a
 * state, exchange cloud bundles, and read two older files. The routes on the session store load
 * it, change the profile in memory and finish with one write of the whole store, so a refused
 * request writes none of its changes. Tabs carry two counters that requests must quote: the
 * revision guards the content, the owner generation guards which window may write. Detached
 * windows pass through docked, opening and detached, and each step outdates the generation before
 * it. run_workspace_route supplies the key and holds a permit of the session lock while a route
 * body runs.
 */
#include "backend/workspace/workspace_tabs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/workspace_records.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "json_reader.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/json_document.hpp"

namespace orv::workspace {
namespace {

constexpr std::string_view kWsNotFound = "工作区不存在";
constexpr std::string_view kWsBadId = "工作区 ID 无效";
constexpr std::string_view kWsWriterChanged = "工作区写入者已变化，请重新载入";
constexpr std::string_view kWsCloseStale = "工作区关闭握手已失效";
constexpr std::string_view kWsTaskFailed = "工作区读写任务异常结束，已保留原保存状态";
// The body may exceed the state limit by 64 KiB (134283264 - 134217728 = 65536), which leaves room
// for the members around a state that is itself near 128 MiB. The state is measured again on its
// own after parsing.
constexpr std::size_t kWsSaveBodyLimit = 134283264;
constexpr std::size_t kWsStateLimit = 134217728;
constexpr std::size_t kWsBundleLimit = kCloudBundleLimit;
constexpr std::size_t kWsImportBodyLimit = 100728832;

// The only keys a cloud state's storage may hold, on export as well as import. A key outside the
// list fails the whole filter instead of being dropped, so a new synced key must be added here,
// with the array size raised to match.
constexpr std::array<std::string_view, 13> kWsCloudKeys = {
    "orv_chart_state_v6",          "orv_chart_state_meta_v1",        "orv_chart_context_v1",
    "orv_chart_studies_snapshot_v1", "orv_chart_style_v1",           "orv_index_chart_state_v1",
    "orv_index_chart_style_v1",    "orv_adaptive_ma_state_v1",       "orv_last_main_stock_symbol_v1",
    "orv_split_screen_enabled_v1", "orv_split_screen_mode_v1",       "orv_split_screen_right_width_v1",
    "orvanta_orv_active_chart_id_v1",
};

// A store write that failed (the disk full, the folder not writable): a
// storage failure that names its code, like every other store's.
WorkspaceReply workspace_write_failure(const std::string& text) {
  return workspace_store_failure(Error{"workspace_store_write_failed", text});
}

// The reply of a profile, with its id when `key` is given. The file size of the profile serves
// only as a reservation, so that a large body does not grow by repeated copying.
WorkspaceReply ws_profile_reply(const WorkspaceProfile& p, const std::string* key = nullptr) {
  WorkspaceReply r;
  r.body.reserve(profile_file_size(p) + 128);
  r.body = "{\"profile\":";
  append_profile_reply(r.body, p);
  if (key) {
    r.body += ",\"profile_id\":";
    append_json_text(r.body, *key);
  }
  r.body += ",\"s\":\"ok\"}";
  return r;
}

// The size check, the write, and the reply of a changed profile.
WorkspaceReply ws_save_profile(const std::filesystem::path& path, WorkspaceStore& store, const std::string& key,
                               unsigned too_large_status, const std::string* reply_key = nullptr) {
  // operator[] would create an empty profile for an unknown key, so callers must have put the
  // profile in place first, by ensure_workspace_profile or by assignment as the import does.
  const WorkspaceProfile& p = store.profiles[key];
  std::string rendered;
  // The size check leaves the file form in `rendered`, and the write takes it over as is, so a
  // large profile is rendered once for both. Nothing may change the profile between the two calls.
  if (auto e = check_profile_size(p, rendered)) return workspace_error_response(too_large_status, *e);
  if (auto e = write_workspace_store(path, store, key, &rendered)) return workspace_write_failure(*e);
  // The file form can reach 512 MiB. It is given up before the reply, of similar size, is built,
  // so that both need not be in memory together; clear() alone would keep the capacity.
  rendered.clear();
  rendered.shrink_to_fit();
  return ws_profile_reply(p, reply_key);
}

// `r` with the notice of a damaged store that the read moved aside to
// `kept_as` (nothing added when it moved none): the user is told that the
// store they see is a fresh one and where their data went.
WorkspaceReply ws_with_storage_notice(WorkspaceReply r, const std::filesystem::path& kept_as) {
  // The notice is spliced into the finished text: the last brace goes, the member follows a comma,
  // and the brace comes back. This needs an object with at least one member, or the comma would
  // make invalid JSON; the replies built here all have an \"s\" member.
  if (kept_as.empty() || !r.body.ends_with('}')) return r;
  r.body.pop_back();
  r.body += ",\"";
  r.body += user_data::kStorageErrorMember;
  r.body += "\":";
  r.body += user_data::damaged_store_notice("workspace_store_read_failed", &kept_as).dump();
  r.body += '}';
  return r;
}

// Runs a route body that reads the store with a place for the name a damaged
// store is moved to, and tells its reply.
template <class Body>
WorkspaceReply ws_telling_kept_store(Body body) {
  // Error replies get the notice too. The damaged file is already moved by then, and the next read
  // finds no file and reports no move, so this reply is the one chance to tell it.
  std::filesystem::path kept_as;
  WorkspaceReply r = body(&kept_as);
  return ws_with_storage_notice(std::move(r), kept_as);
}

// The pointer leads into p.tabs and ends with any insertion or erasure there. Null when no tab has
// the id.
WorkspaceTab* ws_find_tab(WorkspaceProfile& p, std::string_view id) {
  for (auto& t : p.tabs)
    if (t.id == id) return &t;
  return nullptr;
}

// `t` must point into p.tabs, as the index is plain pointer distance. Callers add 1 to get the
// position for a default title.
std::size_t ws_tab_index(const WorkspaceProfile& p, const WorkspaceTab* t) {
  return static_cast<std::size_t>(t - p.tabs.data());
}

// Stays at the maximum instead of wrapping to 0, so a counter never goes backwards.
uint64_t ws_bump(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// Marks a change of window ownership. The new generation refuses requests from the earlier holder,
// and the new revision refuses a state save based on the earlier content: a tab at revision 5,
// generation 2 goes to 6 and 3, and a save quoting 5 then gets 409.
void ws_step(WorkspaceTab& t, const std::string& instance) {
  t.owner_instance_id = instance;
  t.revision = ws_bump(t.revision);
  t.owner_generation = ws_bump(t.owner_generation);
  t.updated_at = unix_now_ms();
}

// The shared end of a rollback and a close. The three window fields change together, since the
// handshake checks read them in combination, and ws_step then outdates the generation the window
// held.
void return_workspace_to_main(WorkspaceTab& t, const std::string& instance) {
  t.window_owner = "main";
  t.window_state = "docked";
  t.detached = false;
  ws_step(t, instance);
}

// True only for a fully detached window that quotes the current generation and owner; a missing
// value counts as a mismatch. The owner must also be the name derived from the id, so tab ws_ab12
// accepts only \"workspace-ws_ab12\".
bool check_close_handshake(const WorkspaceTab& t, std::optional<uint64_t> generation,
                           const std::optional<std::string>& owner) {
  return generation && *generation == t.owner_generation && owner && *owner == t.window_owner &&
         t.window_state == "detached" && t.window_owner == "workspace-" + t.id;
}

// First half of a detach. The owner stays \"main\" while the window is opening, because no window
// has reported yet. With generation 4 the tab goes to 5 here, window_ready must quote 5 and makes
// it 6, and the close must quote 6 and makes it 7.
std::optional<std::string_view> prepare_detach(WorkspaceTab& t, std::optional<uint64_t> generation,
                                               const std::string& instance) {
  if (t.window_owner != "main" || t.window_state != "docked") return "工作区已在分离或独立窗口中";
  if (!generation || *generation != t.owner_generation) return "工作区所有权已变化，请重新载入";
  t.detached = false;
  t.window_state = "opening";
  ws_step(t, instance);
  return std::nullopt;
}

// Second half of a detach: ownership passes to the new window only now. If a rollback came first,
// the tab is docked again under a newer generation, so a late window_ready is refused.
std::optional<std::string_view> confirm_window_ready(WorkspaceTab& t, std::optional<uint64_t> generation,
                                                     const std::string& instance) {
  if (t.window_state != "opening" || t.window_owner != "main" || !generation || *generation != t.owner_generation) {
    return "工作区分离握手已失效";
  }
  t.window_owner = "workspace-" + t.id;
  t.window_state = "detached";
  t.detached = true;
  ws_step(t, instance);
  return std::nullopt;
}

// Undoes a detach from either half. The caller must quote the owner of the moment: \"main\" while
// the window is opening, \"workspace-\" and the id once it is detached. A docked tab is refused,
// as there is nothing to undo.
std::optional<std::string_view> rollback_detach(WorkspaceTab& t, std::optional<uint64_t> generation,
                                                const std::optional<std::string>& owner, const std::string& instance) {
  if (!generation || *generation != t.owner_generation || !owner || *owner != t.window_owner ||
      (t.window_state != "detached" && t.window_state != "opening")) {
    return "工作区回滚握手已失效";
  }
  return_workspace_to_main(t, instance);
  return std::nullopt;
}

// Unlike rollback_detach this does not accept a tab that is still opening, because the handshake
// demands the detached state.
std::optional<std::string_view> finish_window_close(WorkspaceTab& t, std::optional<uint64_t> generation,
                                                    const std::optional<std::string>& owner,
                                                    const std::string& instance) {
  if (!check_close_handshake(t, generation, owner)) return kWsCloseStale;
  return_workspace_to_main(t, instance);
  return std::nullopt;
}

// The outcome of remove_workspace: removed (with the tab), already removed, or
// the refusal text.
struct WsRemoval {
  // Refused is the default, so an outcome that was not set cannot pass for a success. `tab` is
  // filled only for Removed and `message` only for Refused; the messages are views of constant
  // texts, so they outlive the call.
  enum class Kind { Removed, AlreadyRemoved, Refused } kind = Kind::Refused;
  WorkspaceTab tab;
  std::string_view message;
};

// Takes the tab of a closing window out of the profile, in memory only: the caller must record the
// returned tab in the registry and write the store. The last tab is refused before the handshake
// is looked at.
WsRemoval remove_workspace(WorkspaceProfile& p, const std::vector<RecentlyDeletedWorkspace>& snapshot,
                           const std::string& key, const std::string& id, std::optional<uint64_t> generation,
                           const std::optional<std::string>& owner) {
  WsRemoval out;
  if (WorkspaceTab* t = ws_find_tab(p, id)) {
    if (p.tabs.size() == 1) return {WsRemoval::Kind::Refused, {}, "至少保留一个工作区"};
    if (!check_close_handshake(*t, generation, owner)) return {WsRemoval::Kind::Refused, {}, kWsCloseStale};
    out.kind = WsRemoval::Kind::Removed;
    // The tab is moved out before the erase, which destroys or overwrites the element.
    // ws_tab_index uses only the address, so the emptied tab does no harm there, but `t` must not
    // be used afterwards.
    out.tab = std::move(*t);
    p.tabs.erase(p.tabs.begin() + static_cast<std::ptrdiff_t>(ws_tab_index(p, t)));
    if (p.active_id == id) {
      // The main window shows docked tabs, so the first docked one becomes active. When all the
      // others are in windows of their own the first tab stands in; there is one, since a single
      // tab was refused above.
      auto docked = std::find_if(p.tabs.begin(), p.tabs.end(), [](const WorkspaceTab& x) {
        return x.window_state == "docked";
      });
      p.active_id = docked != p.tabs.end() ? docked->id : p.tabs.front().id;
    }
    return out;
  }
  // A repeated discard counts as done. The tab went into the registry with its counters unchanged,
  // so a repeat quotes the very generation and owner stored there; a different value in either
  // falls through to \"not found\".
  if (owner && generation) {
    for (const auto& e : snapshot) {
      if (e.version == 1 && e.profile_id == key && e.tab.id == id && e.tab.owner_generation == *generation &&
          e.tab.window_owner == *owner) {
        return {WsRemoval::Kind::AlreadyRemoved, {}, {}};
      }
    }
  }
  return {WsRemoval::Kind::Refused, {}, kWsNotFound};
}

bool ws_cloud_key_allowed(std::string_view key) {
  return std::find(kWsCloudKeys.begin(), kWsCloudKeys.end(), key) != kWsCloudKeys.end();
}

}  // namespace

// The form for refusals of a request. It has no code member; storage failures go through
// workspace_store_failure, which adds one.
WorkspaceReply workspace_error_response(unsigned status, std::string_view text) {
  WorkspaceReply r;
  r.status = status;
  r.body = "{\"message\":";
  append_json_text(r.body, text);
  r.body += ",\"s\":\"error\"}";
  return r;
}

// Always status 500, and it names the error code, so a client can tell a storage failure from a
// refusal by more than its text.
WorkspaceReply workspace_store_failure(const Error& error) {
  WorkspaceReply r;
  r.status = 500;
  r.body = "{\"code\":";
  append_json_text(r.body, error.code);
  r.body += ",\"message\":";
  append_json_text(r.body, error.message);
  r.body += ",\"s\":\"error\"}";
  return r;
}

http::Response to_http_response(WorkspaceReply reply) {
  http::Response res;
  res.status = reply.status;
  res.body = std::move(reply.body);
  res.headers.set("content-type", "application/json");
  return res;
}

// Rebuilds a state as storage and version alone: other top-level members are dropped without an
// error, while a disallowed key or a value that is not a string inside storage fails the whole
// state. Callers choose the status, 413 on export and 400 on import.
Result<std::string> filter_cloud_workspace_storage(std::string state_text) {
  constexpr std::string_view kNoStorage = "工作区云同步 bundle 缺少 storage";
  auto doc = cme::JsonDocument::parse_owned(std::move(state_text), kWorkspaceStoreMaxText, kWorkspaceMaxDepth);
  if (!doc) return fail("cloud_state_invalid", std::string(kNoStorage));
  cme::JsonRef root = doc->root();
  if (!root.is_object()) return fail("cloud_state_invalid", std::string(kNoStorage));
  // The state texts are key-ordered with one member per name, so the members
  // come in ascending key order.
  std::optional<cme::JsonRef> storage = root.find("storage");
  if (!storage) {
    // An empty object is what a newly created workspace holds, so it becomes an empty storage. An
    // object that has other members but no storage is refused.
    if (root.size() == 0) return std::string("{\"storage\":{},\"version\":1}");
    return fail("cloud_state_invalid", std::string(kNoStorage));
  }
  if (!storage->is_object()) return fail("cloud_state_invalid", "工作区云同步 storage 必须是对象");
  std::string out = "{\"storage\":{";
  bool first = true;
  for (auto m : storage->members()) {
    if (!ws_cloud_key_allowed(m.key())) {
      return fail("cloud_state_invalid", "工作区云同步包含不允许的状态键：" + std::string(m.key()));
    }
    if (!m.value.is_string()) {
      return fail("cloud_state_invalid", "工作区云同步状态值必须是字符串：" + std::string(m.key()));
    }
    if (!first) out += ',';
    first = false;
    append_json_text(out, m.key());
    out += ':';
    append_json_text(out, m.value.string_value());
  }
  out += "},\"version\":1}";
  // Measured on the rebuilt text rather than on the input, because dropped members do not count
  // and the strings are escaped anew.
  if (out.size() > kWsStateLimit) return fail("cloud_state_invalid", "单个工作区云同步状态超过 128 MiB");
  return out;
}

// A read can also write: when the profile needs repair, the repaired form is stored before it is
// returned, so the revisions and generations the client receives match the file.
WorkspaceReply read_workspace_session(const std::filesystem::path& data_dir, const std::string& key) {
  return ws_telling_kept_store([&](std::filesystem::path* kept_as) -> WorkspaceReply {
    const auto path = workspace_session_path(data_dir);
    auto shared = read_shared_workspace_store(path, kept_as);
    if (!shared) return workspace_store_failure(shared.error());
    const std::string instance = app_instance_id();
    // A profile that does not exist yet counts as needing repair, so the lookup in this branch
    // relies on finding one.
    if (!profile_needs_repair(**shared, key, instance)) {
      // Nothing to repair: the reply is rendered from the shared records, with
      // no copy of the store.
      const WorkspaceProfile& p = (*shared)->profiles.find(key)->second;
      // Checks the limit from the computed size, without rendering the file form, as nothing is
      // written here.
      if (!profile_size_within_limit(profile_file_size(p))) return workspace_error_response(413, kProfileTooLarge);
      return ws_profile_reply(p, &key);
    }
    // The shared records are read only and other readers may be using them, so the repair works on
    // a copy. The shared reference is then dropped, so that this request does not keep the old
    // records alive through the write.
    WorkspaceStore store = **shared;
    shared->reset();
    WorkspaceProfile& p = ensure_workspace_profile(store, key, instance);
    std::string rendered;
    if (auto e = check_profile_size(p, rendered)) return workspace_error_response(413, *e);
    if (auto e = write_workspace_store(path, store, key, &rendered)) return workspace_write_failure(*e);
    return ws_profile_reply(p, &key);
  });
}

// One entry for nine actions. The profile is repaired in memory before the action is checked, and
// both the repair and the change reach the file only if the action succeeds; each early return
// discards them.
WorkspaceReply apply_workspace_mutation(const std::filesystem::path& data_dir, const std::string& key,
                                        std::string body) {
  return ws_telling_kept_store([&](std::filesystem::path* kept_as) -> WorkspaceReply {
    auto m = parse_workspace_mutation(std::move(body));
    if (!m) return workspace_error_response(400, "请求格式不正确");
    const auto path = workspace_session_path(data_dir);
    auto store = read_workspace_store(path, kept_as);
    if (!store) return workspace_store_failure(store.error());
    std::vector<RecentlyDeletedWorkspace> snapshot;
    // Only a discard consults the registry, to recognise a repeated request. It is read before
    // anything changes, so an unusable registry ends the request early.
    if (m->action == "window_discarded") {
      auto snap = snapshot_deleted_workspaces();
      if (!snap) return workspace_error_response(500, kRegistryUnavailable);
      snapshot = std::move(*snap);
    }
    const std::string instance = app_instance_id();
    WorkspaceProfile& p = ensure_workspace_profile(*store, key, instance);

    static constexpr std::array<std::string_view, 9> kActions = {
        "create",          "rename",          "activate",         "window_ready",          "window_closed",
        "detach_prepare", "detach_rollback", "window_discarded", "legacy_import_complete"};
    const std::string& action = m->action;
    // Checked before the workspace id, so an unknown action is reported as such even without an
    // id. It also lets the last branch below take whatever remains as window_closed.
    if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
      return workspace_error_response(400, "不支持的工作区操作");
    }
    if (action == "create") {
      WorkspaceTab t;
      t.id = new_workspace_id();
      // The new tab is not in the list yet, hence size plus one: with three tabs and a blank title
      // it becomes \"工作区 4\".
      t.title = workspace_title(m->title, p.tabs.size() + 1);
      t.updated_at = unix_now_ms();
      t.owner_instance_id = instance;
      t.state = "{}";
      // The id must be copied before the push, which moves the tab away.
      p.active_id = t.id;
      p.tabs.push_back(std::move(t));
    } else if (action == "legacy_import_complete") {
      p.legacy_chart_session_imported = true;
    } else {
      // A missing id becomes the empty text, which is below the four-byte minimum and so gives the
      // 400 of an invalid id.
      auto id = validate_workspace_id(m->workspace_id.value_or(""));
      if (!id) return workspace_error_response(400, kWsBadId);
      if (action == "window_discarded") {
        auto removal = remove_workspace(p, snapshot, key, *id, m->owner_generation, m->window_owner);
        if (removal.kind == WsRemoval::Kind::Refused) return workspace_error_response(409, removal.message);
        // AlreadyRemoved changes nothing and goes on to the common save, so a repeated discard
        // gets the same kind of reply as the first.
        if (removal.kind == WsRemoval::Kind::Removed) {
          // Recorded before the store is written: if the registry fails, the request ends with the
          // file still holding the tab. The generation inside the tab must stay as it was, since a
          // repeated discard is matched against it.
          RecentlyDeletedWorkspace entry{1, key, unix_now_ms(), std::move(removal.tab)};
          if (!record_deleted_workspace(std::move(entry))) return workspace_error_response(500, kRegistryUnavailable);
        }
      } else {
        WorkspaceTab* t = ws_find_tab(p, *id);
        if (action == "activate") {
          // A tab in its own window, or one still opening, cannot be active in the main window and
          // gets the same answer as an unknown id. Activation quotes no generation and leaves the
          // tab's counters alone.
          if (!t || t->window_state != "docked") return workspace_error_response(404, kWsNotFound);
          p.active_id = *id;
        } else {
          if (!t) return workspace_error_response(404, kWsNotFound);
          std::optional<std::string_view> refused;
          if (action == "rename") {
            // Only the window that owns the tab may rename it. The generation is not raised, so
            // that window keeps its right to write; the revision is, so its next state save must
            // quote the new one.
            if (!m->owner_generation || *m->owner_generation != t->owner_generation || !m->window_owner ||
                *m->window_owner != t->window_owner) {
              return workspace_error_response(409, kWsWriterChanged);
            }
            t->title = workspace_title(m->title, ws_tab_index(p, t) + 1);
            t->revision = ws_bump(t->revision);
            t->updated_at = unix_now_ms();
          } else if (action == "detach_prepare") {
            refused = prepare_detach(*t, m->owner_generation, instance);
          } else if (action == "window_ready") {
            refused = confirm_window_ready(*t, m->owner_generation, instance);
          } else if (action == "detach_rollback") {
            refused = rollback_detach(*t, m->owner_generation, m->window_owner, instance);
          } else {
            refused = finish_window_close(*t, m->owner_generation, m->window_owner, instance);
          }
          // The handshake functions check everything before they touch the tab, and a refusal
          // returns before the save.
          if (refused) return workspace_error_response(409, *refused);
        }
      }
    }
    return ws_save_profile(path, *store, key, 413);
  });
}

// Deletes a docked tab from the main window. No generation or owner is asked for; a tab in a
// window of its own goes through window_discarded instead.
WorkspaceReply delete_workspace_task(const std::filesystem::path& data_dir, const std::string& key,
                                     std::string_view raw_id) {
  return ws_telling_kept_store([&](std::filesystem::path* kept_as) -> WorkspaceReply {
    auto id = validate_workspace_id(raw_id);
    if (!id) return workspace_error_response(400, kWsBadId);
    const auto path = workspace_session_path(data_dir);
    auto store = read_workspace_store(path, kept_as);
    if (!store) return workspace_store_failure(store.error());
    auto snapshot = snapshot_deleted_workspaces();
    if (!snapshot) return workspace_error_response(500, kRegistryUnavailable);
    WorkspaceProfile& p = ensure_workspace_profile(*store, key, app_instance_id());
    WorkspaceTab* t = ws_find_tab(p, *id);
    if (!t) {
      // A repeated delete succeeds if the registry shows that this profile had the workspace and
      // lost it. Only profile and id are compared, and nothing is written.
      for (const auto& e : *snapshot) {
        if (e.version == 1 && e.profile_id == key && e.tab.id == *id) return ws_profile_reply(p);
      }
      return workspace_error_response(404, kWsNotFound);
    }
    if (p.tabs.size() == 1) return workspace_error_response(409, "至少保留一个工作区");
    for (const auto& x : p.tabs) {
      if (x.id == *id && x.window_state != "docked") return workspace_error_response(409, "请先关闭独立工作区窗口");
    }
    // Another docked tab must remain, not just another tab: with A docked and B detached, deleting
    // A is refused although two tabs exist. The same tab becomes active if the deleted one was.
    auto next = std::find_if(p.tabs.begin(), p.tabs.end(), [&](const WorkspaceTab& x) {
      return x.id != *id && x.window_state == "docked";
    });
    if (next == p.tabs.end()) return workspace_error_response(409, "主窗口至少保留一个工作区");
    // Copied because the erase below shifts the elements, after which neither `next` nor `t` can
    // be relied on.
    const std::string next_id = next->id;
    // The tab is copied, not moved: the erase below finds it by its id, which a move could leave
    // empty. As with a discard, the registry comes before the file.
    if (!record_deleted_workspace(RecentlyDeletedWorkspace{1, key, unix_now_ms(), *t})) {
      return workspace_error_response(500, kRegistryUnavailable);
    }
    std::erase_if(p.tabs, [&](const WorkspaceTab& x) { return x.id == *id; });
    if (p.active_id == *id) p.active_id = next_id;
    return ws_save_profile(path, *store, key, 413);
  });
}

// Replaces the state of one tab if the caller has seen its latest revision and still owns it. The
// body is checked in full before the store is read, so a malformed request costs no disk access.
WorkspaceReply save_workspace_state(const std::filesystem::path& data_dir, const std::string& key,
                                    std::string_view raw_id, std::string body) {
  return ws_telling_kept_store([&](std::filesystem::path* kept_as) -> WorkspaceReply {
    auto id = validate_workspace_id(raw_id);
    if (!id) return workspace_error_response(400, kWsBadId);
    if (body.size() > kWsSaveBodyLimit) return workspace_error_response(413, "工作区状态超过 128 MiB");
    auto save = parse_save_state(std::move(body));
    if (!save) return workspace_error_response(400, "工作区状态格式不正确");
    if (!save->state_is_object) return workspace_error_response(400, "工作区 state 必须是对象");
    // The state nests deeper in the file than in the body: the store's reader
    // must take it where it will sit.
    if (!json_fits_depth(save->state, kTabStateEnclosingDepth, kWorkspaceMaxDepth)) {
      return workspace_error_response(400, "工作区状态格式不正确");
    }
    if (save->state.size() > kWsStateLimit) return workspace_error_response(413, "工作区状态超过 128 MiB");
    const auto path = workspace_session_path(data_dir);
    auto store = read_workspace_store(path, kept_as);
    if (!store) return workspace_store_failure(store.error());
    WorkspaceProfile& p = ensure_workspace_profile(*store, key, app_instance_id());
    WorkspaceTab* t = ws_find_tab(p, *id);
    if (!t) return workspace_error_response(404, kWsNotFound);
    // Guards against lost updates. If two saves both quote revision 7, the first makes it 8 and
    // the second gets 409 instead of overwriting it. The comparison is for equality, so a number
    // ahead of the stored one is refused as well.
    if (t->revision != save->revision) return workspace_error_response(409, "工作区已在另一个窗口更新，请重新载入");
    if (t->owner_generation != save->owner_generation || t->window_owner != save->window_owner) {
      return workspace_error_response(409, kWsWriterChanged);
    }
    // Nothing in the tab changes until all the checks on it have passed. An absent title keeps the
    // present one, while a blank title is replaced by the default for the tab's position.
    t->state = std::move(save->state);
    if (save->title) t->title = workspace_title(save->title, ws_tab_index(p, t) + 1);
    t->revision = ws_bump(save->revision);
    t->updated_at = unix_now_ms();

    std::string rendered;
    // The same steps as ws_save_profile, written out because the reply carries only the saved tab
    // and not the whole profile. `t` stays valid throughout, since no tab is added or removed.
    if (auto e = check_profile_size(p, rendered)) return workspace_error_response(413, *e);
    if (auto e = write_workspace_store(path, *store, key, &rendered)) return workspace_write_failure(*e);
    rendered.clear();
    rendered.shrink_to_fit();
    WorkspaceReply r;
    r.body.reserve(t->state.size() + 512);
    r.body = "{\"s\":\"ok\",\"tab\":";
    append_tab_reply(r.body, *t);
    r.body += '}';
    return r;
  });
}

// Renders the profile as a cloud bundle inside a success reply, without changing the tabs beyond
// the usual repair.
WorkspaceReply export_cloud_workspaces(const std::filesystem::path& data_dir, const std::string& key,
                                       std::size_t bundle_limit) {
  return ws_telling_kept_store([&](std::filesystem::path* kept_as) -> WorkspaceReply {
    const auto path = workspace_session_path(data_dir);
    auto store = read_workspace_store(path, kept_as);
    if (!store) return workspace_store_failure(store.error());
    const std::string instance = app_instance_id();
    // Must be asked before ensure_workspace_profile, which carries out the repair and would make
    // the answer false. The file is written only when there was something to repair.
    bool repair = profile_needs_repair(*store, key, instance);
    WorkspaceProfile& p = ensure_workspace_profile(*store, key, instance);
    if (repair) {
      if (auto e = write_workspace_store(path, *store, key)) return workspace_write_failure(*e);
    }
    WorkspaceReply r;
    r.body = "{\"active_id\":";
    append_json_text(r.body, p.active_id);
    r.body += ",\"s\":\"ok\",\"schema_version\":1,\"workspaces\":[";
    bool over_limit = false;
    for (std::size_t i = 0; i < p.tabs.size(); ++i) {
      // The filter consumes its argument, so it gets a copy and the stored state is untouched.
      auto state = filter_cloud_workspace_storage(p.tabs[i].state);
      if (!state) return workspace_error_response(413, state.error().message);
      // Past the limit the bundle is not built further, but every later state is
      // still filtered: a filter error is the answer before the size is.
      if (over_limit) continue;
      if (i) r.body += ',';
      r.body += "{\"id\":";
      append_json_text(r.body, p.tabs[i].id);
      r.body += ",\"state\":";
      r.body += *state;
      r.body += ",\"title\":";
      append_json_text(r.body, p.tabs[i].title);
      r.body += '}';
      // The bundle is this reply without `"s":"ok",` (9 bytes).
      over_limit = r.body.size() - 9 > bundle_limit;
    }
    r.body += "]}";
    // The closing brackets can tip the balance: a bundle one byte under the limit after its last
    // workspace passes the check in the loop and is one byte over with the two added here.
    if (over_limit || r.body.size() - 9 > bundle_limit) {
      return workspace_error_response(413, "多工作区云同步数据超过 5 MiB，请精简指标或绘图");
    }
    return r;
  });
}

// Replaces the whole profile with the bundle. Tabs that the bundle does not name are dropped, and
// no stored profile is touched until every check has passed.
WorkspaceReply import_cloud_workspaces(const std::filesystem::path& data_dir, const std::string& key,
                                       std::string body) {
  return ws_telling_kept_store([&](std::filesystem::path* kept_as) -> WorkspaceReply {
    if (body.size() > kWsImportBodyLimit) return workspace_error_response(413, "多工作区云同步数据超过 5 MiB");
    auto bundle = parse_cloud_workspace_profile(std::move(body));
    if (!bundle) return workspace_error_response(400, "多工作区云同步数据格式不正确");
    const auto path = workspace_session_path(data_dir);
    auto store = read_workspace_store(path, kept_as);
    if (!store) return workspace_store_failure(store.error());
    if (bundle->schema_version != 1) return workspace_error_response(400, "多工作区云同步版本不受支持");
    if (bundle->workspaces.empty()) return workspace_error_response(400, "多工作区云同步必须至少包含 1 个工作区");
    {
      // The bundle as write_cloud_workspace_profile renders it.
      std::size_t size = 0;
      // Adds up the size the bundle would have without building it. This has to come before the
      // loop that moves the states out.
      std::string scratch = "{\"schema_version\":1,\"active_id\":";
      append_json_text(scratch, bundle->active_id);
      scratch += ",\"workspaces\":[]}";
      size += scratch.size();
      for (const auto& w : bundle->workspaces) {
        // Only the length of this text matters, so the id and title are appended at the end
        // instead of being placed after their names.
        scratch = "{\"id\":,\"title\":,\"state\":},";
        append_json_text(scratch, w.id);
        append_json_text(scratch, w.title);
        size += scratch.size() + w.state.size();
      }
      // Each workspace was counted with a comma after it, but the last has none: two workspaces
      // need one comma and two were counted. The list is not empty here, so the subtraction cannot
      // underflow.
      if (size - 1 > kWsBundleLimit) return workspace_error_response(400, "多工作区云同步数据超过 5 MiB，请精简指标或绘图");
    }
    std::vector<std::string> ids;
    std::set<std::string> id_set;
    std::vector<std::string> states;
    ids.reserve(bundle->workspaces.size());
    states.reserve(bundle->workspaces.size());
    for (auto& w : bundle->workspaces) {
      auto id = validate_workspace_id(w.id);
      if (!id) return workspace_error_response(400, "多工作区云同步包含无效 ID");
      // Compared after trimming, so \"ws_ab12\" and \" ws_ab12 \" count as duplicates.
      if (!id_set.insert(*id).second) return workspace_error_response(400, "多工作区云同步包含重复 ID");
      auto state = filter_cloud_workspace_storage(std::move(w.state));
      if (!state) return workspace_error_response(400, state.error().message);
      ids.push_back(std::move(*id));
      states.push_back(std::move(*state));
    }
    // Trimmed because the ids in the set are; an active id with spaces around it would otherwise
    // not be found.
    std::string active(user_data::trim_unicode(bundle->active_id));
    if (!id_set.contains(active)) return workspace_error_response(400, "多工作区云同步 active_id 不存在");
    for (const auto& [other_key, other] : store->profiles) {
      // The caller's own tabs are left out of the conflict check, since importing over them is the
      // normal case.
      if (other_key == key) continue;
      for (const auto& t : other.tabs) {
        if (id_set.contains(t.id)) return workspace_error_response(400, "多工作区云同步 ID 与其他账号冲突");
      }
    }
    const WorkspaceProfile* old = nullptr;
    // find() leaves the store unchanged when the profile is new. The pointer serves until the
    // assignment below replaces what it points to.
    if (auto it = store->profiles.find(key); it != store->profiles.end()) old = &it->second;
    const uint64_t now = unix_now_ms();
    const std::string instance = app_instance_id();
    WorkspaceProfile fresh;
    fresh.active_id = active;
    fresh.cloud_sync_version = 1;
    fresh.legacy_chart_session_imported = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      WorkspaceTab t;
      t.id = ids[i];
      t.title = workspace_title(bundle->workspaces[i].title, i + 1);
      // A new id starts at 1 and 1. For an id already in the profile both counters go one past the
      // stored ones, so a window still holding the old tab is refused: revision 7 and generation 3
      // become 8 and 4, and its save quoting 7 gets 409.
      t.revision = 1;
      t.owner_generation = 1;
      if (old) {
        for (const auto& o : old->tabs) {
          if (o.id == t.id) {
            t.revision = ws_bump(o.revision);
            t.owner_generation = ws_bump(o.owner_generation);
            break;
          }
        }
      }
      t.updated_at = now;
      t.owner_instance_id = instance;
      t.state = std::move(states[i]);
      fresh.tabs.push_back(std::move(t));
    }
    store->profiles[key] = std::move(fresh);
    // A profile over the size limit answers 400 here, in line with the other refusals of the
    // bundle's content, where the other routes answer 413.
    return ws_save_profile(path, *store, key, 400);
  });
}

namespace {

// A failure of the legacy read, of either of its two files (each is left as
// it is; the message tells which): a storage failure with its code.
WorkspaceReply ws_legacy_failure(std::string text) {
  return workspace_store_failure(Error{"legacy_workspace_read_failed", std::move(text)});
}

}  // namespace

// Reads the two older files and returns what belongs to `key`, changing neither file nor the
// session store. A missing file counts as empty; any other read error fails the request, so that
// unreadable data is not taken for no data.
WorkspaceReply legacy_workspace_tabs(const std::filesystem::path& data_dir, const std::string& key) {
  const auto folder = data_dir / "user_state";
  int err = 0;
  WorkspaceStore legacy;
  if (auto bytes = user_data::read_whole_file(folder / "workspace_tabs.json", &err, kStoreSizeLimit)) {
    auto parsed = parse_workspace_store(std::move(*bytes));
    if (!parsed || parsed->version != 1) {
      return ws_legacy_failure("旧工作区文件无法读取，原文件已保留");
    }
    legacy = std::move(*parsed);
  } else if (err != ENOENT) {
    return ws_legacy_failure("读取旧工作区失败: " + io_error_text(err));
  }
  std::vector<RecentlyDeletedWorkspace> entries;
  err = 0;
  if (auto bytes = user_data::read_whole_file(folder / "workspace_tabs_recently_deleted.json", &err)) {
    uint64_t version = 0;
    // The bytes are copied for the first attempt because the second form needs them again if it
    // fails. An error in the end carries the message of the second attempt.
    auto ledger = parse_deleted_ledger(*bytes, true, &version);
    if (ledger) {
      if (version != 1) return ws_legacy_failure("已删除工作区恢复副本版本不兼容");
      entries = std::move(*ledger);
    } else {
      auto one = parse_deleted_ledger(std::move(*bytes), false, nullptr);
      if (!one) return ws_legacy_failure("已删除工作区恢复副本损坏: " + one.error().message);
      entries = std::move(*one);
    }
    // Runs over all entries before they are filtered by profile, so one entry of another version
    // fails the read for every key.
    for (const auto& e : entries) {
      if (e.version != 1) return ws_legacy_failure("已删除工作区恢复副本版本不兼容");
    }
  } else if (err != ENOENT) {
    return ws_legacy_failure("读取已删除工作区恢复副本失败: " + io_error_text(err));
  }
  WorkspaceReply r;
  r.body = "{\"profile\":";
  if (auto it = legacy.profiles.find(key); it != legacy.profiles.end()) {
    append_profile_reply(r.body, it->second);
  } else {
    r.body += "null";
  }
  r.body += ",\"recently_deleted\":[";
  bool first = true;
  for (const auto& e : entries) {
    if (e.profile_id != key) continue;
    if (!first) r.body += ',';
    first = false;
    append_deleted_reply(r.body, e);
  }
  r.body += "],\"s\":\"ok\"}";
  return r;
}

// Runs a route body off the coroutine's thread while holding a permit, and turns exceptions from
// the key lookup or the body into a 500 reply. Bodies do not take the permit themselves.
Task<http::Response> run_workspace_route(AppStateHandle state,
                                         std::function<WorkspaceReply(const std::string& key)> body) {
  std::string key;
  bool key_ok = false;
  co_await run_blocking([&] {
    try {
      key = workspace_profile_key(*state);
      // Set only after the key has been stored, so an exception leaves it false. An empty key
      // would not do as the sign, because it would look like a value.
      key_ok = true;
    } catch (...) {
    }
  });
  if (!key_ok) co_return to_http_response(workspace_error_response(500, kWsTaskFailed));
  auto permit = co_await state->workspace_session_lock->acquire();
  if (!permit) co_return to_http_response(workspace_error_response(500, kWsTaskFailed));
  // The permit lives in the task, so it is given back when the body ends,
  // whatever happens to this request meanwhile.
  auto held = std::make_shared<SemaphorePermit>(std::move(*permit));
  std::optional<WorkspaceReply> reply;
  // Named, not a temporary of the co_await expression: the task owns a copy of
  // the permit's holder.
  std::function<void()> task = [&reply, &body, &key, held] {
    try {
      reply = body(key);
    } catch (...) {
      reply.reset();
    }
    // Reached after success and after an exception alike. Releasing here, rather than when the
    // last copy of the closure goes, lets a waiting request start as soon as the body is done.
    held->release();
  };
  co_await run_blocking(std::move(task));
  if (!reply) co_return to_http_response(workspace_error_response(500, kWsTaskFailed));
  co_return to_http_response(std::move(*reply));
}

}  // namespace orv::workspace
