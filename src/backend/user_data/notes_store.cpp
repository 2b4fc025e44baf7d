/*
 * Serves the notes routes from one JSON file, with list, create, update, delete and bulk sync. The
 * three single-note changes go through notes_read_change_write(); the sync builds its document
 * from the request and replaces the file. Each note that is created, updated, listed or synced
 * passes normalize_note(), which cleans the known members and leaves the others in place. The
 * document's own unknown members are kept in the same way, so data added by a client survives a
 * round trip.
 */
#include "backend/user_data/notes_store.hpp"

#include <unistd.h>

#include <atomic>

#include "backend/user_data/symbol_key.hpp"

namespace orv::user_data {
namespace {

// Shared by all writes of this store and handed to write_store_document() for its temporary names;
// atomic, so that writes on different threads draw different numbers.
std::atomic<uint64_t> g_notes_temp_counter{0};

// An absent or non-string member gives an empty text.
std::string note_text_field(const Json& note, std::string_view name) {
  const std::string* s = string_member(note, name);
  if (s == nullptr) return {};
  std::string_view t = trim_unicode(*s);
  // The cut to 20000 characters applies to the title; the body is bounded by nothing but the size
  // limit of the file.
  if (name != "body") t = first_chars(t, 20000);
  return std::string(t);
}

// Keeps up to 20 distinct tags in the order they first appear. Blank and non-string entries are
// skipped and do not count towards the 20. A value that is not a list gives no tags.
Json note_tags(const Json& note) {
  Json out = Json::array();
  const Json* tags = find_member(note, "tags");
  if (tags == nullptr || !tags->is_array()) return out;
  for (const auto& t : *tags) {
    if (!t.is_string()) continue;
    std::string_view v = trim_unicode(t.get_ref<const std::string&>());
    if (v.empty()) continue;
    // Cut before the search for duplicates, so two long tags that share their first 30 characters
    // become one.
    v = first_chars(v, 30);
    bool seen = false;
    for (const auto& have : out) seen = seen || have.get_ref<const std::string&>() == v;
    if (seen) continue;
    out.push_back(std::string(v));
    if (out.size() >= 20) break;
  }
  return out;
}

http::Response notes_error(unsigned status, std::string_view message) {
  return store_error_reply(status, message, kNotesEngineHeader, kInprocJsonStore);
}

StoreWriteOutcome write_notes_document(const std::filesystem::path& path, const Json& doc, bool damaged,
                                       uint64_t now_ns, std::size_t size_hint) {
  return write_store_document(path, doc, kNotesFileLimit, damaged, "notes", "笔记路径无父目录", now_ns,
                              &g_notes_temp_counter, size_hint);
}

// The read-change-write of one note route: `change` edits the notes list and
// gives the reply object (or an error object, which writes nothing).
template <class Change>
StoreWriteOutcome notes_read_change_write(const AppState& state, const std::filesystem::path& path, Change change) {
  // A missing or damaged file starts from the empty store. A readable one is kept whole, so its
  // unknown top-level members are written back with the changed list.
  StoreFileRead read = read_store_file(path, "notes");
  Json doc = read.state == StoreFileRead::State::Object ? std::move(read.doc) : empty_notes_store();
  Json& list = doc["notes"];
  // Covers a member that is absent, which indexing has just added as null, and one of the wrong
  // type.
  if (!list.is_array()) list = Json::array();
  // Read once, so the note, the document and the reply carry the same time.
  uint64_t now_ns = store_now_ns(state);
  int64_t now = ns_to_ms(now_ns);
  Json reply = change(list, now);
  // Returns before the write, so whatever `change` did to the list is dropped with the local
  // document.
  if (const std::string* s = string_member(reply, "s"); s != nullptr && *s == "error") {
    return StoreWriteOutcome::of(std::move(reply));
  }
  doc["s"] = "ok";
  doc["version"] = 1;
  doc["updated_at"] = now;
  // The document was moved out of `read` above, but its state and byte count were not and can
  // still be used.
  auto written = write_notes_document(path, doc, read.state == StoreFileRead::State::Damaged, now_ns, read.bytes);
  // A failed write takes the place of the reply that `change` prepared.
  if (written.kind != StoreWriteOutcome::Kind::Reply) return written;
  reply["s"] = "ok";
  reply["updated_at"] = now;
  return StoreWriteOutcome::of(std::move(reply));
}

std::string note_generated_id(int64_t now) {
  return "note_" + std::to_string(now) + "_" + std::to_string(::getpid());
}

}  // namespace

// Gives a key for symbols that canonical_symbol_key() does not accept. "sh.600519" becomes
// "600519" and "forex:eurusd" becomes "forex:EURUSD"; text that fits neither form comes back
// trimmed, with its letters as typed.
std::string fallback_note_symbol_key(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  std::string u(trimmed);
  // Changes ASCII letters alone, so the bytes of multi-byte characters are left intact.
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto six = [](std::string_view s) {
    if (s.size() != 6) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  std::string_view v = u;
  if (v.starts_with("SH") || v.starts_with("SZ") || v.starts_with("BJ")) {
    std::string_view rest = v.substr(2);
    // Takes off a single separator; with a second one the rest is no longer six digits and the
    // text falls through to the checks below.
    if (!rest.empty() && (rest[0] == '.' || rest[0] == ':')) rest.remove_prefix(1);
    if (six(rest)) return std::string(rest);
  } else if (six(v)) {
    return u;
  }
  std::size_t colon = v.find(':');
  if (colon != std::string_view::npos) {
    std::string_view word = v.substr(0, colon);
    // The word goes back to lower case while the part from the colon on stays in capitals. A word
    // outside these five leads to the unchanged text at the end.
    if (word == "FOREX" || word == "EQUITY" || word == "OPTION" || word == "CRYPTO" || word == "FUTURE") {
      std::string key;
      for (char c : word) key.push_back(static_cast<char>(c - 'A' + 'a'));
      key += v.substr(colon);
      return key;
    }
  }
  return std::string(trimmed);
}

Json empty_notes_store() {
  return Json{{"notes", Json::array()}, {"s", "ok"}, {"updated_at", 0}, {"version", 1}};
}

// Works on its own copy and overwrites the known members, leaving others as they were. A given
// `id` wins over the note's own; without it, the cleaned id can be empty, and notes_create() then
// makes one.
Json normalize_note(Json note, const std::string* id, int64_t updated_at) {
  std::string clean_id;
  if (id != nullptr) {
    clean_id = *id;
  } else if (const std::string* own = string_member(note, "id")) {
    clean_id = sanitize_store_id(*own);
  }
  std::string symbol;
  if (const std::string* s = string_member(note, "symbol")) symbol = *s;
  auto key = canonical_symbol_key(symbol);
  std::string symbol_key = key ? std::move(*key) : fallback_note_symbol_key(symbol);
  std::string title = note_text_field(note, "title");
  std::string body = note_text_field(note, "body");
  Json tags = note_tags(note);
  int64_t created_at = json_i64_or(find_member(note, "created_at"), updated_at);
  // Setting a member by name throws on a JSON value such as a number or a list, so anything that
  // is not an object is swapped for an empty one first.
  if (!note.is_object()) note = Json::object();
  note["id"] = std::move(clean_id);
  note["symbol"] = std::move(symbol_key);
  note["title"] = std::move(title);
  note["body"] = std::move(body);
  note["tags"] = std::move(tags);
  note["created_at"] = created_at;
  note["updated_at"] = updated_at;
  return note;
}

// Keeps the entry's own updated_at, raised to 0 if negative, instead of stamping the present time.
// That value also fills in for an unreadable created_at.
std::optional<Json> normalize_synced_note(const Json& entry) {
  const std::string* raw = string_member(entry, "id");
  if (raw == nullptr) return std::nullopt;
  std::string id = sanitize_store_id(*raw);
  if (id.empty()) return std::nullopt;
  int64_t u = json_i64_or(find_member(entry, "updated_at"), 0);
  if (u < 0) u = 0;
  return normalize_note(entry, &id, u);
}

Json normalize_notes_store(Json doc) {
  if (!doc.is_object()) doc = Json::object();
  // Collected in a separate list, because `list` points into the document and must stay valid
  // until the loop ends.
  Json notes = Json::array();
  if (const Json* list = find_member(doc, "notes"); list != nullptr && list->is_array()) {
    for (const auto& e : *list)
      if (auto n = normalize_synced_note(e)) notes.push_back(std::move(*n));
  }
  // The stored version and time are kept where they can be read; the defaults are 1 and 0.
  int64_t version = json_i64_or(find_member(doc, "version"), 1);
  int64_t updated = json_i64_or(find_member(doc, "updated_at"), 0);
  doc["s"] = "ok";
  doc["version"] = version;
  doc["updated_at"] = updated;
  doc["notes"] = std::move(notes);
  return doc;
}

// The plain read answers 200 even for a damaged file, with an empty store and a notice. The strict
// read turns the same file, or one with an unusable entry, into an error.
Task<http::Response> notes_list(AppStateHandle state, bool strict) {
  auto path = user_state_file_path(state->runtime, "notes.json");
  if (!strict) {
    auto out = co_await run_store_task<Json>([&]() -> Json {
      StoreFileRead read = read_store_file(path, "notes");
      Json doc = normalize_notes_store(read.state == StoreFileRead::State::Object ? std::move(read.doc)
                                                                                  : empty_notes_store());
      if (read.state == StoreFileRead::State::Damaged) doc[kStorageErrorMember] = damaged_store_notice(kStoreReadFailed);
      return doc;
    });
    co_return store_json_reply(200, out ? *out : empty_notes_store(), kNotesEngineHeader, kInprocJsonStore);
  }
  auto out = co_await run_store_task<Json>([&]() -> std::expected<Json, std::string> {
    auto r = read_store_object(path, "notes", [](const Json& v) { return v.is_array(); });
    if (r.missing) return empty_notes_store();
    if (!r.error.empty()) return std::unexpected(r.error);
    // Counted before the document is moved into the next call, which leaves nothing to count in
    // `r`.
    std::size_t stored = r.doc["notes"].size();
    Json d = normalize_notes_store(std::move(r.doc));
    // A lower count means that notes without a usable id were dropped, and a strict reader must
    // not take the rest for the full set.
    if (d["notes"].size() < stored) return std::unexpected(std::string("incomplete note entries"));
    return d;
  });
  auto res = sync_read_failed_response("notes", out);
  res.headers.set(kNotesEngineHeader, std::string(kInprocJsonStore));
  co_return res;
}

Task<http::Response> notes_create(AppStateHandle state, std::string body) {
  Json note;
  if (auto refusal = parse_json_object_body(body, note); !refusal.empty()) co_return notes_error(400, refusal);
  auto path = user_state_file_path(state->runtime, "notes.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&] {
    return notes_read_change_write(*state, path, [&](Json& list, int64_t now) {
      // A list of 5000 gives up its first note, so that it holds 5000 again after the append.
      if (list.size() >= 5000) list.erase(list.begin());
      // The parsed note is moved, so this callback is good for a single run.
      Json n = normalize_note(std::move(note), nullptr, now);
      if (n["id"].get_ref<const std::string&>().empty()) n["id"] = note_generated_id(now);
      // Zero and negative times get through normalize_note() and are replaced here.
      if (json_i64_or(&n["created_at"], 0) <= 0) n["created_at"] = now;
      list.push_back(n);
      return Json{{"note", std::move(n)}};
    });
  });
  co_return store_write_reply(out, "笔记过大，已拒绝保存", "保存笔记失败: ", kNotesEngineHeader);
}

Task<http::Response> notes_update(AppStateHandle state, std::string path_id, std::string body) {
  Json patch;
  if (auto refusal = parse_json_object_body(body, patch); !refusal.empty()) co_return notes_error(400, refusal);
  auto path = user_state_file_path(state->runtime, "notes.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&]() -> StoreWriteOutcome {
    // The path id is cleaned like the ids of new notes, but the stored id is compared exactly.
    std::string id = sanitize_store_id(path_id);
    if (id.empty()) return StoreWriteOutcome::of(store_error_object("note id 无效"));
    return notes_read_change_write(*state, path, [&](Json& list, int64_t now) -> Json {
      for (auto& entry : list) {
        const std::string* have = string_member(entry, "id");
        if (have == nullptr || *have != id) continue;
        Json merged = entry;
        // Top-level members of the patch replace those of the note, so sending "tags" replaces the
        // whole list and does not add to it.
        for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = std::move(it.value());
        // The id from the path overrides one in the patch. The search ends at this first match.
        entry = normalize_note(std::move(merged), &id, now);
        return Json{{"note", entry}};
      }
      return store_error_object("note 不存在");
    });
  });
  co_return store_write_reply(out, "笔记过大，已拒绝保存", "保存笔记失败: ", kNotesEngineHeader);
}

Task<http::Response> notes_delete(AppStateHandle state, std::string path_id) {
  auto path = user_state_file_path(state->runtime, "notes.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&]() -> StoreWriteOutcome {
    std::string id = sanitize_store_id(path_id);
    if (id.empty()) return StoreWriteOutcome::of(store_error_object("note id 无效"));
    return notes_read_change_write(*state, path, [&](Json& list, int64_t) -> Json {
      Json kept = Json::array();
      std::size_t removed = 0;
      // Removes every note with the id, not just the first, and keeps the order of the rest.
      for (auto& entry : list) {
        const std::string* have = string_member(entry, "id");
        if (have != nullptr && *have == id) {
          ++removed;
        } else {
          kept.push_back(std::move(entry));
        }
      }
      // The error reply stops the write, so an unknown id leaves the file and its updated_at as
      // they were.
      if (removed == 0) {
        list = std::move(kept);
        return store_error_object("note 不存在");
      }
      list = std::move(kept);
      return Json{{"deleted_id", id}};
    });
  });
  co_return store_write_reply(out, "笔记过大，已拒绝保存", "保存笔记失败: ", kNotesEngineHeader);
}

Task<http::Response> notes_sync(AppStateHandle state, std::string body) {
  Json doc;
  if (auto refusal = parse_json_object_body(body, doc); !refusal.empty()) co_return notes_error(400, refusal);
  Json list = Json::array();
  // Indexing adds a null when the body has no notes, and the sync then stores an empty list.
  if (Json* e = &doc["notes"]; e->is_array()) {
    // Counts the notes as sent, including those that would be dropped for lack of an id.
    if (e->size() > 5000) co_return notes_error(413, "笔记数量超过上限");
    for (const auto& entry : *e)
      if (auto n = normalize_synced_note(entry)) list.push_back(std::move(*n));
  }
  // The client's own time is stored and sent back, with 0 for a negative or unreadable one.
  int64_t u = json_i64_or(find_member(doc, "updated_at"), 0);
  if (u < 0) u = 0;
  doc["s"] = "ok";
  doc["version"] = 1;
  doc["updated_at"] = u;
  // Replaces the list that `e` points to, so it has to come after the loop. Other members of the
  // body stay in the document and are stored with it.
  doc["notes"] = std::move(list);
  auto path = user_state_file_path(state->runtime, "notes.json");
  auto out = co_await run_store_task<StoreWriteOutcome>([&] {
    // The sync replaces the store whole; one it cannot read is kept aside first.
    const bool damaged = read_store_file(path, "notes").state == StoreFileRead::State::Damaged;
    auto w = write_notes_document(path, doc, damaged, store_now_ns(*state), body.size());
    // The short reply is set on success alone, so a failed write keeps its own outcome for
    // store_write_reply().
    if (w.kind == StoreWriteOutcome::Kind::Reply) w.reply = Json{{"s", "ok"}, {"updated_at", u}};
    return w;
  });
  co_return store_write_reply(out, "笔记数据过大", "", kNotesEngineHeader);
}

}  // namespace orv::user_data
