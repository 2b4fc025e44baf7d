/*
 * Serves the workspace layout routes from one JSON file. Create, update and delete share
 * layouts_read_change_write(), which reads the file, lets the route edit the list and writes the
 * whole document back; the bulk sync skips the edit and replaces the list. Reads reshape what is
 * stored but do not write it back. No lock is taken here, so the read and the write of one request
 * rely on the caller to keep other writers of the file out.
 */
#include "backend/user_data/layouts_store.hpp"

#include <unistd.h>

namespace orv::user_data {
namespace {

http::Response layouts_error(unsigned status, std::string_view message) {
  return store_error_reply(status, message, kWorkspaceEngineHeader, kInprocJsonStore);
}

// The document is built from scratch, so a top-level member outside these four does not survive a
// write.
Json layouts_document(Json list, int64_t u) {
  return Json{{"layouts", std::move(list)}, {"s", "ok"}, {"updated_at", u}, {"version", 1}};
}

StoreWriteOutcome write_layouts_file(const std::filesystem::path& path, Json list, int64_t u, bool damaged,
                                     uint64_t now_ns, std::size_t size_hint) {
  // The temporary name of this store carries no counter.
  return write_store_document(path, layouts_document(std::move(list), u), kLayoutsFileLimit, damaged,
                              "workspace_layouts", "布局路径无父目录", now_ns, nullptr, size_hint);
}

// Runs `change` on the stored list and writes the result. `change` edits the list in place and
// returns the reply; a reply whose "s" is "error" ends the call before the write, so its edits are
// thrown away. A missing or damaged file gives `change` an empty list.
template <class Change>
StoreWriteOutcome layouts_read_change_write(const AppState& state, const std::filesystem::path& path,
                                            Change change) {
  StoreFileRead read = read_store_file(path, "layouts");
  Json list = Json::array();
  if (read.state == StoreFileRead::State::Object) {
    // Indexing adds a null when the member is absent, and null is not an array, so the list then
    // stays empty.
    if (Json* l = &read.doc["layouts"]; l->is_array()) list = std::move(*l);
  }
  // One clock reading serves the layout, the document and the reply, so their times agree.
  uint64_t now_ns = store_now_ns(state);
  int64_t t = ns_to_ms(now_ns);
  Json reply = change(list, t);
  if (const std::string* s = string_member(reply, "s"); s != nullptr && *s == "error") {
    return StoreWriteOutcome::of(std::move(reply));
  }
  // The damaged flag has to reach the write, because the new document takes the place of a file
  // whose content was not understood.
  auto w = write_layouts_file(path, std::move(list), t, read.state == StoreFileRead::State::Damaged, now_ns,
                              read.bytes);
  // A failed write is passed on in place of the reply, so the client is not told that the layout
  // was stored.
  if (w.kind != StoreWriteOutcome::Kind::Reply) return w;
  reply["s"] = "ok";
  reply["updated_at"] = t;
  return StoreWriteOutcome::of(std::move(reply));
}

}  // namespace

Json empty_layouts_store() { return layouts_document(Json::array(), 0); }

// The result has exactly six members; anything else in `members` is dropped. A given `id` is used
// as it is, otherwise the member's own id is cleaned, which can leave it empty, and the caller has
// to deal with that.
Json normalize_layout(const Json& members, const std::string* id, int64_t u) {
  std::string clean_id;
  if (id != nullptr) {
    clean_id = *id;
  } else if (const std::string* own = string_member(members, "id")) {
    clean_id = sanitize_store_id(*own);
  }
  std::string name = "默认布局";
  if (const std::string* n = string_member(members, "name")) {
    // A name of blanks counts as none and keeps the default.
    std::string_view t = trim_unicode(*n);
    if (!t.empty()) name = std::string(t);
  }
  name = std::string(first_chars(name, 120));
  const std::string* k = string_member(members, "kind");
  // The fallback is needed twice: for an absent kind, and after cleaning, where a kind such as
  // "!!" is left with no characters.
  std::string kind = sanitize_store_id(k != nullptr ? std::string_view(*k) : std::string_view("workspace"));
  if (kind.empty()) kind = "workspace";
  const Json* st = find_member(members, "state");
  Json state = st != nullptr && st->is_object() ? *st : Json::object();
  // A created_at that cannot be read as a whole number becomes `u`. Zero and negative numbers pass
  // through here; layouts_create() replaces them.
  return Json{{"created_at", json_i64_or(find_member(members, "created_at"), u)},
              {"id", std::move(clean_id)},
              {"kind", std::move(kind)},
              {"name", std::move(name)},
              {"state", std::move(state)},
              {"updated_at", u}};
}

// Unlike a create or an update, this keeps the entry's own updated_at. An entry with updated_at 9
// and no created_at gets 9 for both.
std::optional<Json> normalize_synced_layout(const Json& entry) {
  const std::string* raw = string_member(entry, "id");
  if (raw == nullptr) return std::nullopt;
  std::string id = sanitize_store_id(*raw);
  if (id.empty()) return std::nullopt;
  int64_t u = json_i64_or(find_member(entry, "updated_at"), 0);
  if (u < 0) u = 0;
  return normalize_layout(entry, &id, u);
}

Json normalize_layouts_store(const Json& doc) {
  Json list = Json::array();
  if (const Json* l = find_member(doc, "layouts"); l != nullptr && l->is_array()) {
    for (const auto& e : *l)
      if (auto n = normalize_synced_layout(e)) list.push_back(std::move(*n));
  }
  Json out = layouts_document(std::move(list), json_i64_or(find_member(doc, "updated_at"), 0));
  // Puts the stored version back over the fixed 1 of layouts_document(). A file with version 7 is
  // therefore listed as 7 until the next write stores 1.
  out["version"] = json_i64_or(find_member(doc, "version"), 1);
  return out;
}

// The plain read answers 200 whatever state the file is in, falling back to an empty store. The
// strict read reports a file it cannot take in full as a failure, so that a reader does not
// mistake a partial list for the whole.
Task<http::Response> layouts_list(AppStateHandle state, bool strict) {
  auto path = user_state_file_path(state->runtime, "workspace_layouts.json");
  if (!strict) {
    auto out = co_await run_store_task<Json>([&]() -> Json {
      StoreFileRead read = read_store_file(path, "layouts");
      Json doc = read.state == StoreFileRead::State::Object ? normalize_layouts_store(read.doc) : empty_layouts_store();
      // Tells the client that the empty list comes from an unreadable file and not from a store
      // without layouts.
      if (read.state == StoreFileRead::State::Damaged) doc[kStorageErrorMember] = damaged_store_notice(kStoreReadFailed);
      return doc;
    });
    co_return store_json_reply(200, out ? *out : empty_layouts_store(), kWorkspaceEngineHeader, kInprocJsonStore);
  }
  auto out = co_await run_store_task<Json>([&]() -> std::expected<Json, std::string> {
    auto r = read_store_object(path, "layouts", [](const Json& v) { return v.is_array(); });
    if (r.missing) return empty_layouts_store();
    if (!r.error.empty()) return std::unexpected(r.error);
    Json d = normalize_layouts_store(r.doc);
    // Reshaping drops entries without a usable id, so a shorter list means something was lost.
    // With the ids "a1" and "!!!" stored, one of two remains and the strict read fails.
    if (d["layouts"].size() < r.doc["layouts"].size()) {
      return std::unexpected(std::string("incomplete layout entries"));
    }
    return d;
  });
  // Builds the reply for both outcomes, including the successful one.
  auto res = sync_read_failed_response("workspace", out);
  res.headers.set(kWorkspaceEngineHeader, std::string(kInprocJsonStore));
  co_return res;
}

Task<http::Response> layouts_create(AppStateHandle state, std::string body) {
  Json members;
  if (auto refusal = parse_json_object_body(body, members); !refusal.empty()) co_return layouts_error(400, refusal);
  auto path = user_state_file_path(state->runtime, "workspace_layouts.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&] {
    return layouts_read_change_write(*state, path, [&](Json& list, int64_t t) {
      // Makes room before adding: a list of 200 loses its first entry, the one added earliest, and
      // ends at 200 again.
      if (list.size() >= 200) list.erase(list.begin());
      Json layout = normalize_layout(members, nullptr, t);
      // The body had no id, or one that cleaned to nothing.
      if (layout["id"].get_ref<const std::string&>().empty()) {
        layout["id"] = "layout_" + std::to_string(t) + "_" + std::to_string(::getpid());
      }
      if (json_i64_or(&layout["created_at"], 0) <= 0) layout["created_at"] = t;
      // The list gets a copy, because the original is moved into the reply next.
      list.push_back(layout);
      return Json{{"layout", std::move(layout)}};
    });
  });
  co_return store_write_reply(out, "布局过大，已拒绝保存", "保存布局失败: ", kWorkspaceEngineHeader);
}

Task<http::Response> layouts_update(AppStateHandle state, std::string path_id, std::string body) {
  Json patch;
  if (auto refusal = parse_json_object_body(body, patch); !refusal.empty()) co_return layouts_error(400, refusal);
  auto path = user_state_file_path(state->runtime, "workspace_layouts.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&]() -> StoreWriteOutcome {
    // Cleaned in the same way as the ids at creation, so "ABC" in the path finds a stored "abc".
    std::string id = sanitize_store_id(path_id);
    if (id.empty()) return StoreWriteOutcome::of(store_error_object("layout id 无效"));
    return layouts_read_change_write(*state, path, [&](Json& list, int64_t t) -> Json {
      for (auto& entry : list) {
        const std::string* have = string_member(entry, "id");
        // The stored id is compared as it stands, and the first match ends the search, so a later
        // twin is left alone.
        if (!entry.is_object() || have == nullptr || *have != id) continue;
        Json merged = entry;
        // The merge is one level deep: a "state" in the patch replaces the stored state whole.
        for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
        // Passing the id overrides any "id" in the patch, so an update cannot rename a layout. The
        // created_at of the entry carries over through the merge.
        entry = normalize_layout(merged, &id, t);
        return Json{{"layout", entry}};
      }
      return store_error_object("layout 不存在");
    });
  });
  co_return store_write_reply(out, "布局过大，已拒绝保存", "保存布局失败: ", kWorkspaceEngineHeader);
}

Task<http::Response> layouts_delete(AppStateHandle state, std::string path_id) {
  auto path = user_state_file_path(state->runtime, "workspace_layouts.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&]() -> StoreWriteOutcome {
    std::string id = sanitize_store_id(path_id);
    if (id.empty()) return StoreWriteOutcome::of(store_error_object("layout id 无效"));
    return layouts_read_change_write(*state, path, [&](Json& list, int64_t) -> Json {
      Json kept = Json::array();
      bool removed = false;
      // Goes through the whole list, so every entry with this id is removed; the others keep their
      // order and are written back unreshaped.
      for (auto& entry : list) {
        const std::string* have = string_member(entry, "id");
        if (have != nullptr && *have == id) {
          removed = true;
        } else {
          kept.push_back(std::move(entry));
        }
      }
      list = std::move(kept);
      if (!removed) return store_error_object("layout 不存在");
      return Json{{"deleted_id", id}};
    });
  });
  co_return store_write_reply(out, "布局过大，已拒绝保存", "保存布局失败: ", kWorkspaceEngineHeader);
}

Task<http::Response> layouts_sync(AppStateHandle state, std::string body) {
  Json doc;
  if (auto refusal = parse_json_object_body(body, doc); !refusal.empty()) co_return layouts_error(400, refusal);
  Json list = Json::array();
  // A body without a layouts list is accepted and stores an empty one.
  if (const Json* l = find_member(doc, "layouts"); l != nullptr && l->is_array()) {
    // Counts the entries as sent, before unusable ones are dropped, so 201 are refused even if
    // some have no id.
    if (l->size() > 200) co_return layouts_error(413, "工作区布局数量超过上限");
    for (const auto& e : *l)
      if (auto n = normalize_synced_layout(e)) list.push_back(std::move(*n));
  }
  // The time sent by the client is stored and answered, not the server's clock; a negative or
  // unreadable one becomes 0.
  int64_t u = json_i64_or(find_member(doc, "updated_at"), 0);
  if (u < 0) u = 0;
  auto path = user_state_file_path(state->runtime, "workspace_layouts.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&] {
    // The sync replaces the store whole; one it cannot read is kept aside first.
    const bool damaged = read_store_file(path, "layouts").state == StoreFileRead::State::Damaged;
    auto w = write_layouts_file(path, std::move(list), u, damaged, store_now_ns(*state), body.size());
    if (w.kind == StoreWriteOutcome::Kind::Reply) w.reply = Json{{"s", "ok"}, {"updated_at", u}};
    return w;
  });
  co_return store_write_reply(out, "工作区数据过大", "", kWorkspaceEngineHeader);
}

}  // namespace orv::user_data
