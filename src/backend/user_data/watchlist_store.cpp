/*
 * Normalizes watchlists from request bodies, keeps them in one JSON file and builds the replies
 * from it. A save or an import passes its body through normalize_watchlist_lists and hands the
 * finished document to write_watchlist on a store task; watchlist_write_reply then turns the
 * result into a status. write_watchlist holds one process-wide mutex from its look at the old file
 * through the overwrite check and the backup to the replacement, so no other save of the process
 * can change the file in between. Reads do not take that mutex, and they normalize the stored
 * lists again.
 */
#include "backend/user_data/watchlist_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "backend/core/durable_file.hpp"
#include "backend/user_data/symbol_key.hpp"
#include "platform/json_document.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv::user_data {
namespace {

std::atomic<uint64_t> g_watchlist_temp_counter{0};
// The backup copies' own, so that the store's counts saves alone.
std::atomic<uint64_t> g_watchlist_backup_temp_counter{0};

// Allocated once and never deleted, so that a save still running while the process exits does not
// meet a destroyed mutex.
std::mutex& watchlist_write_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

http::Response watchlist_error(unsigned status, std::string_view message) {
  return store_error_reply(status, message, kWatchlistEngineHeader, kInprocJsonStore);
}

// `n` is the 1-based position in the body: a third element whose id is missing, not a string or
// empty after sanitizing becomes list_3. The result may repeat an earlier id;
// normalize_watchlist_lists settles that.
std::string watchlist_list_id(const Json& element, std::size_t n) {
  std::string id;
  if (const std::string* raw = string_member(element, "id")) id = sanitize_store_id(*raw, 64);
  if (id.empty()) id = "list_" + std::to_string(n);
  return id;
}

// `symbols` is derived from `items`, so both have the same order and length. The items must be
// normalized already, since each one is read for its `symbol`.
Json watchlist_list(std::string id, std::string name, Json items) {
  Json symbols = Json::array();
  for (const auto& item : items) symbols.push_back(item["symbol"]);
  return Json{{"id", std::move(id)}, {"items", std::move(items)}, {"name", std::move(name)}, {"symbols", std::move(symbols)}};
}

// The time in the name of a backup, watchlist.<ms>.json or watchlist.<ms>.<n>.json.
std::optional<int64_t> watchlist_backup_stamp(std::string_view name) {
  if (!temp_name_matches(name, "watchlist.{n}.json") && !temp_name_matches(name, "watchlist.{n}.{n}.json")) {
    return std::nullopt;
  }
  int64_t ms = 0;
  // The pattern check above guarantees the 10 characters of "watchlist.", so the cut is in range.
  // from_chars stops at the first non-digit: watchlist.1700.2.json yields 1700. A number too large
  // for int64_t yields no stamp.
  const std::string_view digits = name.substr(10);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), ms).ec != std::errc()) return std::nullopt;
  return ms;
}

// A copy of the current file in watchlist_backups, named watchlist.<ms>.json
// (watchlist.<ms>.<n>.json, the next free name, when two saves share a
// millisecond). The copy is written to a temporary name and flushed before it
// is linked to its name, so a backup is whole or absent; an existing backup is
// never replaced. The folder is then pruned to the newest 50 backups and the
// newest of each UTC day of the last 30 days (prune_backups).
std::optional<std::string> watchlist_backup(const std::filesystem::path& path, int64_t ms, uint64_t ns) {
  // Returns nothing on success and the error text on failure. It runs inside write_watchlist, with
  // the write mutex held, and so must not lock it again.
  std::filesystem::path folder = path.parent_path() / "watchlist_backups";
  if (auto e = create_state_folders(folder)) return e;
  int err = 0;
  auto bytes = read_whole_file(path, &err);
  if (!bytes) return io_error_text(err);
  remove_stale_state_temporaries(folder, "watchlist");
  const auto temp = temp_path_with_counter(folder, "watchlist", ns, g_watchlist_backup_temp_counter);
  if (auto written = write_new_private_file(temp, *bytes, /*sync=*/true); !written) return written.error().message;
  const std::string base = "watchlist." + std::to_string(ms);
  // Starts as "already exists" so that the loop makes a first attempt. Only a taken name leads to
  // the next number; another error ends the loop at once.
  Result<void> linked = std::unexpected(os_error(EEXIST));
  for (int n = 0; n < 10000 && !linked && linked.error().code == "already_exists"; ++n) {
    const std::filesystem::path name = folder / (n == 0 ? base + ".json" : base + "." + std::to_string(n) + ".json");
    linked = link_private_name(temp, name);
  }
  (void)remove_private_name(temp);
  // Checked after the temporary name is dropped, so a failed link cleans up too. The result of the
  // pruning below is ignored: a backup that was made counts even if old ones could not be removed.
  if (!linked) return linked.error().message;
  (void)prune_backups(folder, watchlist_backup_stamp, ms);
  return std::nullopt;
}

using WatchlistPairs = std::set<std::pair<std::string, std::string>>;

// Pairs of list id and symbol, taken from the document as it stands, without normalizing. Repeats
// within a list collapse, malformed parts are skipped, and lists without a string id share the
// empty id.
WatchlistPairs watchlist_pairs(const Json& doc) {
  WatchlistPairs pairs;
  const Json* lists = find_member(doc, "lists");
  if (lists == nullptr || !lists->is_array()) return pairs;
  for (const auto& l : *lists) {
    if (!l.is_object()) continue;
    const std::string* id = string_member(l, "id");
    const Json* symbols = find_member(l, "symbols");
    if (symbols == nullptr || !symbols->is_array()) continue;
    for (const auto& s : *symbols)
      if (s.is_string()) pairs.emplace(id != nullptr ? *id : std::string(), s.get<std::string>());
  }
  return pairs;
}

// Either member is enough, but only a JSON boolean counts: the string "true" allows nothing.
bool watchlist_allow(const Json& body) {
  const Json* a = find_member(body, "allow_destructive");
  if (a != nullptr && a->is_boolean() && a->get<bool>()) return true;
  const Json* f = find_member(body, "force_destructive");
  return f != nullptr && f->is_boolean() && f->get<bool>();
}

std::size_t watchlist_lists_symbols(const Json& lists) {
  std::size_t n = 0;
  for (const auto& l : lists) n += l["symbols"].size();
  return n;
}

// Views, not copies: the texts must outlive the call that uses them. The callers pass string
// literals.
struct WatchlistTexts {
  std::string_view too_large, refused, failed;
};

// An `out` without a value means the store task itself failed; a Failed result means the task ran
// and the write did not succeed. `ok` is sent for Written alone.
http::Response watchlist_write_reply(const std::expected<WatchlistWriteResult, std::string>& out,
                                     const WatchlistTexts& texts, Json ok) {
  if (!out) {
    return store_failure_reply(kStoreTaskFailed, std::string(texts.failed) + out.error(), kWatchlistEngineHeader,
                               kInprocJsonStore);
  }
  switch (out->kind) {
    case WatchlistWriteResult::Kind::TooLarge: return watchlist_error(413, texts.too_large);
    case WatchlistWriteResult::Kind::Refused:
      return watchlist_error(409, std::string(texts.refused) + "当前 " + std::to_string(out->stored) + " 只，新提交 " +
                                      std::to_string(out->submitted) + " 只");
    case WatchlistWriteResult::Kind::Failed:
      return store_failure_reply(kStoreWriteFailed, std::string(texts.failed) + out->text, kWatchlistEngineHeader,
                                 kInprocJsonStore);
    case WatchlistWriteResult::Kind::Written: break;
  }
  return store_json_reply(200, ok, kWatchlistEngineHeader, kInprocJsonStore);
}

// Browser-storage entries of an import body: the newer format, else the older
// one, then the chart library's saved watchlists.
Json watchlist_storage_entries(const Json& body) {
  const Json* payload = find_member(body, "payload");
  const Json& p = payload != nullptr && payload->is_object() ? *payload : body;
  // Gives `e` and `m` something to refer to when a part is missing, so the lookups below need no
  // null checks.
  static const Json kEmpty = Json::object();
  const Json* exact = find_member(p, "exact");
  const Json* native = find_member(p, "native");
  const Json& e = exact != nullptr && exact->is_object() ? *exact : kEmpty;
  const Json& m = native != nullptr && native->is_object() ? *native : kEmpty;
  Json entries = Json::array();
  if (const Json* v2 = find_member(e, "orv_watchlists_v2")) {
    auto v = legacy_storage_value(*v2);
    const Json* lists = v ? find_member(*v, "lists") : nullptr;
    if (lists != nullptr && lists->is_array() && !lists->empty()) {
      std::size_t pos = 0;
      for (const auto& el : *lists) {
        // Counts elements before their type is checked, so skipped non-objects use up the 100 as
        // well.
        if (pos++ >= 100) break;
        if (!el.is_object()) continue;
        const std::string* id = string_member(el, "id");
        const std::string* name = string_member(el, "name");
        const Json* items = find_member(el, "items");
        // The fallback id may occur more than once here; normalize_watchlist_lists makes the ids
        // unique later.
        entries.push_back(Json{{"id", id != nullptr ? *id : std::string("default")},
                               {"items", items != nullptr && items->is_array() ? *items : Json::array()},
                               {"name", name != nullptr ? *name : std::string("自选")}});
      }
    }
  }
  // The older format is consulted only when the newer one gave no list, so the two are never
  // merged. The saved chart watchlists below are added in either case.
  if (entries.empty()) {
    if (const Json* v1 = find_member(e, "orv_watchlist_v1")) {
      auto v = legacy_storage_value(*v1);
      if (v && v->is_array()) entries.push_back(Json{{"id", "legacy"}, {"name", "旧自选"}, {"symbols", *v}});
    }
  }
  std::size_t saved = 0;
  constexpr std::string_view kSavedWatch = "tradingview.savedwatch.";
  // `saved` grows only for entries that are added, so unrelated or unreadable keys do not use up
  // the limit of 100.
  for (auto it = m.begin(); it != m.end() && saved < 100; ++it) {
    if (!std::string_view(it.key()).starts_with(kSavedWatch)) continue;
    auto v = legacy_storage_value(it.value());
    if (!v || !v->is_object()) continue;
    const Json* symbols = find_member(*v, "symbols");
    if (symbols == nullptr || !symbols->is_array()) continue;
    std::string name = "自选表";
    // A `title` of any type keeps `name` from being looked at; if it is not a string, the fallback
    // name stays.
    if (const Json* t = find_member(*v, "title")) {
      if (t->is_string()) name = t->get<std::string>();
    } else if (const Json* n = find_member(*v, "name")) {
      if (n->is_string()) name = n->get<std::string>();
    }
    entries.push_back(Json{{"id", it.key().substr(kSavedWatch.size())}, {"name", name}, {"symbols", *symbols}});
    ++saved;
  }
  return entries;
}

}  // namespace

std::string watchlist_list_name(const Json& list) {
  // `name` may point into `list` until the return copies it, so no step here may change the list.
  std::string_view name = "自选";
  if (const std::string* n = string_member(list, "name")) {
    std::string_view t = trim_unicode(*n);
    if (!t.empty()) name = t;
  }
  return std::string(first_chars(name, 80));
}

std::expected<Json, std::string> normalize_watchlist_lists(const Json& object) {
  // A `symbols` array takes precedence over `lists` and becomes a single list with the id
  // "default". A `symbols` member that is not an array is passed over, and `lists` is tried.
  if (const Json* symbols = find_member(object, "symbols"); symbols != nullptr && symbols->is_array()) {
    return Json::array({watchlist_list("default", watchlist_list_name(object), normalize_watchlist_item(*symbols))});
  }
  const Json* lists = find_member(object, "lists");
  if (lists == nullptr || !lists->is_array()) return std::unexpected(std::string("lists 或 symbols 必须是数组"));
  Json out = Json::array();
  std::set<std::string> taken;
  std::size_t n = 0;
  for (const auto& el : *lists) {
    // The limit comes before the type check: whatever stands at position 101 or later is ignored,
    // while a non-object among the first 100 rejects the whole body.
    if (++n > 100) break;
    if (!el.is_object()) return std::unexpected(std::string("自选分组必须是 JSON object"));
    std::string id = watchlist_list_id(el, n);
    // A repeated id gets the first free suffix from _2 on: main, main, main become main, main_2,
    // main_3. Earlier lists keep their ids, so the result depends on the order of the lists.
    if (taken.count(id) != 0) {
      std::string chosen;
      for (int k = 2; k <= 101 && chosen.empty(); ++k) {
        std::string candidate = id + "_" + std::to_string(k);
        if (taken.count(candidate) == 0) chosen = candidate;
      }
      if (chosen.empty()) chosen = id + "_" + std::to_string(ns_to_ms(wall_unix_ns()));
      id = chosen;
    }
    // Must come before `id` is moved into the list below.
    taken.insert(id);
    const Json* items = find_member(el, "items");
    // `symbols` is the fallback when `items` is missing or not an array. With neither, the list is
    // kept, empty.
    if (items == nullptr || !items->is_array()) items = find_member(el, "symbols");
    Json normalized = items != nullptr && items->is_array() ? normalize_watchlist_item(*items) : Json::array();
    out.push_back(watchlist_list(std::move(id), watchlist_list_name(el), std::move(normalized)));
  }
  if (out.empty()) return std::unexpected(std::string("至少需要一个自选分组"));
  return out;
}

std::optional<Json> legacy_storage_value(const Json& value) {
  // The parsed string may hold a JSON type of its own choosing, a number for instance, so callers
  // still check what they got. Text that does not parse gives no value.
  if (value.is_string()) {
    Json parsed;
    if (!parse_json_document(value.get_ref<const std::string&>(), parsed).empty()) return std::nullopt;
    return parsed;
  }
  if (value.is_array() || value.is_object()) return value;
  return std::nullopt;
}

// The answer when there is no usable store. `initialized` is false here and true in a reply built
// from stored lists.
Json default_watchlist_document() {
  return Json{{"initialized", false},
              {"lists", Json::array({Json{{"id", "default"}, {"name", "自选"}, {"symbols", Json::array()}}})},
              {"s", "ok"},
              {"updated_at", 0},
              {"version", 1}};
}

Json watchlist_reply_from_store(const Json& stored) {
  int64_t version = json_i64_or(find_member(stored, "version"), 1);
  int64_t updated = json_i64_or(find_member(stored, "updated_at"), 0);
  const Json* lists = find_member(stored, "lists");
  // normalize_watchlist_lists would accept a bare `symbols` array too; this check makes a stored
  // document without a `lists` array fall back to the default.
  if (lists == nullptr || !lists->is_array()) return default_watchlist_document();
  auto l = normalize_watchlist_lists(stored);
  // An empty `lists` array ends here, since normalizing refuses it.
  if (!l) return default_watchlist_document();
  return Json{{"initialized", true}, {"lists", std::move(*l)}, {"s", "ok"}, {"updated_at", updated}, {"version", version}};
}

// Counts entries, not distinct symbols: one that stands in two lists counts twice.
std::size_t watchlist_symbol_count(const Json& doc) {
  std::size_t n = 0;
  const Json* lists = find_member(doc, "lists");
  if (lists == nullptr || !lists->is_array()) return 0;
  for (const auto& l : *lists) {
    const Json* s = find_member(l, "symbols");
    if (s != nullptr && s->is_array()) n += s->size();
  }
  return n;
}

// `base` must be normalized, as the stored lists are here. Ids and symbols must agree in order;
// names and items are not compared, so a rename alone does not make a base outdated.
bool stored_matches_base(const Json& stored, const Json& base) {
  if (!stored.is_object()) return false;
  auto lists = normalize_watchlist_lists(stored);
  if (!lists || lists->size() != base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if ((*lists)[i]["id"] != base[i]["id"] || (*lists)[i]["symbols"] != base[i]["symbols"]) return false;
  }
  return true;
}

// Additions and a new order remove nothing. A symbol moved to another list id does count as
// removed, because its old pair is gone.
bool removes_stored_pair(const Json& stored, const Json& doc) {
  WatchlistPairs have = watchlist_pairs(stored);
  if (have.empty()) return false;
  WatchlistPairs next = watchlist_pairs(doc);
  for (const auto& p : have)
    if (next.count(p) == 0) return true;
  return false;
}

WatchlistWriteResult write_watchlist(const std::filesystem::path& path, const Json& doc, const Json* base,
                                     const AppState& state) {
  WatchlistWriteResult r;
  std::string text;
  // Serializing and the size check need no file, so they run before the lock and a large document
  // does not hold up other saves. A document of exactly the limit passes.
  if (std::string e = serialize_store(doc, text); !e.empty()) {
    r.kind = WatchlistWriteResult::Kind::Failed;
    r.text = e;
    return r;
  }
  if (text.size() > kWatchlistFileLimit) {
    r.kind = WatchlistWriteResult::Kind::TooLarge;
    return r;
  }
  std::lock_guard lock(watchlist_write_mutex());
  const Json* allow = find_member(doc, "allow_destructive");
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is seen as a link and not as the file it
  // points to.
  const bool named = ::lstat(path.c_str(), &st) == 0;
  // Only a file of ours is read and backed up; anything else under the name
  // (a link, a folder, a pipe, another user's file or one others may write)
  // is kept aside as it is, and the write goes on as for a new store.
  const bool existing = named && S_ISREG(st.st_mode) && is_owned_and_private(st);
  if (named && !existing) {
    if (auto kept = keep_damaged_file_aside(path, store_now_ms(state))) {
      r.kind = WatchlistWriteResult::Kind::Failed;
      r.text = *kept;
      return r;
    }
  }
  if (!(allow != nullptr && allow->is_boolean() && allow->get<bool>()) && existing) {
    // A stored file that cannot be read as JSON has nothing to compare with, so the save goes on;
    // the backup step still copies its bytes.
    if (auto stored = read_json_file_lenient(path)) {
      std::size_t s = watchlist_symbol_count(*stored), n = watchlist_symbol_count(doc);
      // With a base, a loss is refused only if the file no longer matches what the page edited.
      // Swapping one of 10 symbols keeps the count at 10 but drops a pair: it passes with a
      // current base and is refused with an outdated one. Without a base only the count matters,
      // so the same swap passes, while 9 over 10 is refused.
      bool refused = base != nullptr
                         ? s > 0 && (n < s || removes_stored_pair(*stored, doc)) && !stored_matches_base(*stored, *base)
                         : n < s;
      if (refused) {
        r.kind = WatchlistWriteResult::Kind::Refused;
        r.stored = s;
        r.submitted = n;
        return r;
      }
    }
  }
  auto parent = state_file_parent(path);
  auto fail = [&r](std::string t) {
    r.kind = WatchlistWriteResult::Kind::Failed;
    r.text = std::move(t);
    return r;
  };
  if (!parent) return fail("自选表路径无父目录");
  if (auto e = create_state_folders(*parent)) return fail(*e);
  remove_stale_state_temporaries(*parent, "watchlist");
  auto temp = temp_path_with_counter(*parent, "watchlist", store_now_ns(state), g_watchlist_temp_counter);
  // Stays empty for a new store, or when something else was moved aside, as there is no file of
  // ours to copy.
  std::function<std::optional<std::string>()> backup;
  if (existing) backup = [&] { return watchlist_backup(path, store_now_ms(state), store_now_ns(state)); };
  // An error here, from the backup as well, makes the save Failed. Otherwise `r` still has its
  // initial kind, Written.
  if (auto e = replace_through_temp(temp, path, text, backup)) return fail(*e);
  return r;
}

Task<http::Response> watchlist_get(AppStateHandle state, bool strict) {
  auto path = user_state_file_path(state->runtime, "watchlist.json");
  // The lenient read answers 200 even when the file is damaged or the task fails, with the default
  // lists in place of the stored ones. The strict read reports such failures as errors, so that a
  // caller does not take the default for the user's data.
  if (!strict) {
    auto out = co_await run_store_task<Json>([&]() -> Json {
      StoreFileRead read = read_store_file(path, "lists");
      if (read.state == StoreFileRead::State::Missing) return default_watchlist_document();
      if (read.state == StoreFileRead::State::Damaged) {
        // The page gets the default lists, and is told the stored ones could not be read.
        Json doc = default_watchlist_document();
        doc[kStorageErrorMember] = damaged_store_notice(kStoreReadFailed);
        return doc;
      }
      return watchlist_reply_from_store(read.doc);
    });
    co_return store_json_reply(200, out ? *out : default_watchlist_document(), kWatchlistEngineHeader,
                               kInprocJsonStore);
  }
  auto out = co_await run_store_task<Json>([&]() -> std::expected<Json, std::string> {
    auto r = read_store_object(path, "lists", [](const Json& v) { return v.is_array(); });
    if (r.missing) return default_watchlist_document();
    if (!r.error.empty()) return std::unexpected(r.error);
    // An empty array is valid here though normalizing refuses it, so it skips the check and gets
    // the default document. For other lists this pass only brings out the error, which
    // watchlist_reply_from_store would hide behind that default.
    if (!r.doc["lists"].empty()) {
      auto l = normalize_watchlist_lists(r.doc);
      if (!l) return std::unexpected(l.error());
    }
    return watchlist_reply_from_store(r.doc);
  });
  auto res = sync_read_failed_response("watchlist", out);
  res.headers.set(kWatchlistEngineHeader, std::string(kInprocJsonStore));
  co_return res;
}

Task<http::Response> watchlist_save(AppStateHandle state, std::string body) {
  Json object;
  if (auto refusal = parse_json_object_body(body, object); !refusal.empty()) co_return watchlist_error(400, refusal);
  auto lists = normalize_watchlist_lists(object);
  if (!lists) co_return watchlist_error(400, lists.error());
  int64_t now = store_now_ms(*state);
  // Counted now because `lists` is moved into `doc` below.
  std::size_t list_count = lists->size(), symbol_count = watchlist_lists_symbols(*lists);
  bool allow = watchlist_allow(object);
  std::optional<Json> base;
  if (const Json* b = find_member(object, "destructive_base"); b != nullptr && b->is_array()) {
    // Normalized like the stored lists, so that stored_matches_base compares like with like. A
    // base that cannot be normalized, such as an empty array, is dropped and the save is judged as
    // one without a base.
    auto bl = normalize_watchlist_lists(Json{{"lists", *b}});
    if (bl) base = std::move(*bl);
  }
  // The flag travels inside the document, where write_watchlist looks for it, and so it ends up in
  // the file as well.
  Json doc{{"allow_destructive", allow}, {"lists", std::move(*lists)}, {"s", "ok"}, {"updated_at", now}, {"version", 2}};
  auto path = user_state_file_path(state->runtime, "watchlist.json");
  // The task refers to `doc`, `base` and `path` in this coroutine's frame; they must stay
  // unchanged until it is done.
  auto out = co_await run_store_task<WatchlistWriteResult>(
      [&] { return write_watchlist(path, doc, base ? &*base : nullptr, *state); });
  co_return watchlist_write_reply(
      out, {"自选表过大，已拒绝保存", "拒绝覆盖自选表: ", "保存自选表失败: "},
      Json{{"list_count", list_count}, {"s", "ok"}, {"symbol_count", symbol_count}, {"updated_at", now}});
}

Task<http::Response> watchlist_import(AppStateHandle state, std::string body) {
  Json object;
  if (auto refusal = parse_json_object_body(body, object); !refusal.empty()) co_return watchlist_error(400, refusal);
  std::expected<Json, std::string> lists;
  // The mere presence of either member selects the direct form. One of the wrong type then gives a
  // 400 instead of a search for browser-storage entries.
  if (find_member(object, "symbols") != nullptr || find_member(object, "lists") != nullptr) {
    lists = normalize_watchlist_lists(object);
  } else {
    Json entries = watchlist_storage_entries(object);
    if (entries.empty()) co_return watchlist_error(400, "未找到可同步的自选表");
    lists = normalize_watchlist_lists(Json{{"lists", std::move(entries)}});
  }
  if (!lists) co_return watchlist_error(400, lists.error());
  int64_t now = store_now_ms(*state);
  std::size_t list_count = lists->size(), symbol_count = watchlist_lists_symbols(*lists);
  Json doc{{"allow_destructive", watchlist_allow(object)},
           {"lists", std::move(*lists)},
           {"s", "ok"},
           {"source", "localstorage-sync"},
           {"updated_at", now},
           {"version", 2}};
  auto path = user_state_file_path(state->runtime, "watchlist.json");
  // No base is passed, so an import is refused only when it has fewer symbols than the file.
  auto out = co_await run_store_task<WatchlistWriteResult>([&] { return write_watchlist(path, doc, nullptr, *state); });
  co_return watchlist_write_reply(out, {"自选表过大，已拒绝同步", "拒绝同步自选表: ", "同步自选表失败: "},
                                  Json{{"list_count", list_count},
                                       {"s", "ok"},
                                       {"source", "localstorage-sync"},
                                       {"symbol_count", symbol_count},
                                       {"updated_at", now}});
}

}  // namespace orv::user_data
