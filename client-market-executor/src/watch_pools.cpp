/*
 * Carries out one named action on a watch-pool store held as a JSON tree. `edit_watch_pool_store`
 * fills in a null store and hands over to one handler per action. A handler checks its input and
 * finds its target before it changes anything, then edits the tree in place and returns the
 * response together with the positions it touched in `items`. `apply_watch_pool_action` wraps this
 * for callers that pass a whole store and want it back. Pools are matched by exact id and entries
 * by normalized code, so stored symbols may be spelled differently and still meet.
 */
#include "watch_pools.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "derive/text_trim.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

// These limits count characters, not bytes: 40 Chinese characters take 120 bytes and still fit.
constexpr std::size_t kWatchPoolNameChars = 40;
constexpr std::size_t kWatchPoolDescriptionChars = 200;
constexpr std::size_t kWatchPoolSlugChars = 32;
constexpr int kWatchPoolLastSuffix = 999;

std::unexpected<Error> watch_pool_fail(std::string_view message) { return fail(std::string(message)); }

// The member's text when it is a string.
const std::string* watch_string_member(const JsonValue& object, std::string_view name) {
  // A missing member and one of another type both come back as null, so callers handle them alike.
  const JsonValue* v = value_member(object, name);
  return v != nullptr && v->type() == JsonType::kString ? &v->as_string() : nullptr;
}

// The view points into `object` and must not be used after that member has changed.
std::string_view watch_text_or_empty(const JsonValue& object, std::string_view name) {
  const std::string* s = watch_string_member(object, name);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

// Null means there is no usable array, which differs from an empty one. Listing and creating
// report that as an invalid store, deleting as a pool not found.
JsonValue::Array* watch_store_items(JsonValue& store) {
  if (!store.is_object()) return nullptr;
  auto& members = store.as_object();
  auto it = members.find("items");
  if (it == members.end() || !it->second.is_array()) return nullptr;
  return &it->second.as_array();
}

// The place of `pool` (an element of the store's `items`) in that array.
std::size_t watch_pool_position(const JsonValue& store, const JsonValue* pool) {
  // The pointer difference has a meaning only while `pool` lies in this very array. Callers change
  // members inside the pool but do not add or remove pools before asking, so the pointer still
  // holds.
  return static_cast<std::size_t>(pool - value_member(store, "items")->as_array().data());
}

std::string watch_millis_id(std::string_view prefix, std::int64_t millis) {
  std::string out(prefix);
  out += std::to_string(millis);
  return out;
}

// The edit of a successful action: its response (with "s":"ok") and what it
// did to `items`.
WatchPoolEdit watch_pool_edit(JsonValue response, WatchPoolItemsChange change = WatchPoolItemsChange::kNone,
                              std::vector<std::size_t> positions = {}) {
  response.set("s", JsonValue("ok"));
  return WatchPoolEdit{std::move(response), change, std::move(positions)};
}

Result<WatchPoolEdit> watch_pool_list(JsonValue& store) {
  JsonValue::Array* items = watch_store_items(store);
  if (items == nullptr) return watch_pool_fail(kWatchPoolStoreInvalid);
  JsonValue data = JsonValue::array();
  // Each item gets a summary, even one that is not an object, so the rows in `data` line up with
  // the positions in `items`.
  for (const JsonValue& item : *items) data.push_back(summarize_watch_pool(item));
  const std::string* workspace = watch_string_member(store, "workspace_id");
  JsonValue response = JsonValue::object();
  // The fallback is for a missing or non-string id; an empty string is passed on as it is.
  response.set("workspace_id", JsonValue(workspace != nullptr ? *workspace : std::string("default")));
  response.set("data", std::move(data));
  return watch_pool_edit(std::move(response));
}

// The id of a new pool: the base from `input.id` or the name's slug, made
// unique against the ids already taken by "-2" .. "-999", then "-<millis>".
std::string watch_pool_new_id(const JsonValue& input, std::string_view name, const JsonValue::Array* items,
                              std::int64_t millis) {
  std::string base;
  const std::string* given = watch_string_member(input, "id");
  if (given != nullptr && !trim_unicode_space(*given).empty()) {
    base = *given;
  } else {
    // A name such as "今日观察" has no character a slug can keep, so with `millis` 1700 the base
    // becomes "pool-1700". The cut to 32 applies to a base made from the name, not to an id given
    // in the input.
    std::string slug = slugify_pool_id(name);
    base = slug.empty() ? watch_millis_id("pool-", millis) : std::string(truncate_chars(slug, kWatchPoolSlugChars));
  }
  // The second pass cleans an id given by the caller. It also removes a "-" left at the end when
  // the cut to 32 characters fell just behind one.
  std::string candidate = slugify_pool_id(base);
  // Reached when the given id holds nothing a slug can keep, for example only Chinese characters.
  if (candidate.empty()) candidate = watch_millis_id("pool-", millis);
  // The views borrow the id strings of `items`, which stays unchanged while this function runs.
  std::unordered_set<std::string_view> taken;
  if (items != nullptr) {
    for (const JsonValue& item : *items) {
      if (const std::string* id = watch_string_member(item, "id")) taken.insert(*id);
    }
  }
  if (!taken.contains(candidate)) return candidate;
  // With "tech" and "tech-2" taken the result is "tech-3"; counting starts at 2 because the bare
  // id stands for the first.
  for (int suffix = 2; suffix <= kWatchPoolLastSuffix; ++suffix) {
    std::string next = candidate + "-" + std::to_string(suffix);
    if (!taken.contains(next)) return next;
  }
  return candidate + "-" + std::to_string(millis);
}

// The name is checked before the store, so a blank name is reported even when `items` is unusable
// too.
Result<WatchPoolEdit> watch_pool_create(JsonValue& store, const JsonValue& input, std::string_view now,
                                    std::int64_t millis) {
  const std::string_view name = trim_unicode_space(watch_text_or_empty(input, "name"));
  if (name.empty()) return watch_pool_fail(kWatchPoolNameMissing);
  JsonValue::Array* items = watch_store_items(store);
  if (items == nullptr) return watch_pool_fail(kWatchPoolStoreInvalid);
  JsonValue pool = JsonValue::object();
  pool.set("id", JsonValue(watch_pool_new_id(input, name, items, millis)));
  // Trimming came first, so leading spaces do not use up any of the 40 characters. The description
  // is cut but not trimmed.
  pool.set("name", JsonValue(truncate_chars(name, kWatchPoolNameChars)));
  pool.set("description",
           JsonValue(truncate_chars(watch_text_or_empty(input, "description"), kWatchPoolDescriptionChars)));
  pool.set("entries", JsonValue::array());
  pool.set("created_at", JsonValue(now));
  pool.set("updated_at", JsonValue(now));
  JsonValue response = JsonValue::object();
  // The summary has to be made before the pool is moved into `items`, since `pool` holds nothing
  // reliable afterwards.
  response.set("pool", summarize_watch_pool(pool));
  items->push_back(std::move(pool));
  // The size is read after the append, so size minus one is the new pool's place.
  return watch_pool_edit(std::move(response), WatchPoolItemsChange::kAppended, {items->size() - 1});
}

Result<WatchPoolEdit> watch_pool_update(JsonValue& store, std::string_view pool_id, const JsonValue& input,
                                    std::string_view now) {
  JsonValue* pool = find_watch_pool(store, pool_id);
  if (pool == nullptr) return watch_pool_fail(kWatchPoolNotFound);
  const std::string_view name = trim_unicode_space(watch_text_or_empty(input, "name"));
  // A blank or missing name keeps the old one, so a pool cannot lose its name through an update.
  if (!name.empty()) pool->set("name", JsonValue(truncate_chars(name, kWatchPoolNameChars)));
  // Here presence decides, not content: leaving `description` out keeps the old text, "" clears
  // it, and a value that is not a string, such as 5, clears it as well.
  if (value_member(input, "description") != nullptr) {
    pool->set("description",
              JsonValue(truncate_chars(watch_text_or_empty(input, "description"), kWatchPoolDescriptionChars)));
  }
  // The time moves forward even when neither name nor description was given, and the edit is
  // reported as a change.
  pool->set("updated_at", JsonValue(now));
  JsonValue response = JsonValue::object();
  response.set("pool", summarize_watch_pool(*pool));
  return watch_pool_edit(std::move(response), WatchPoolItemsChange::kChanged, {watch_pool_position(store, pool)});
}

Result<WatchPoolEdit> watch_pool_delete(JsonValue& store, std::string_view pool_id) {
  const std::string_view id = trim_unicode_space(pool_id);
  // Tested before the store is looked at, so this message comes even when no such pool exists. A
  // blank id is not read as "default" here, unlike in `find_watch_pool`.
  if (id == "default") return watch_pool_fail(kWatchPoolDefaultUndeletable);
  JsonValue::Array* items = watch_store_items(store);
  if (items == nullptr) return watch_pool_fail(kWatchPoolNotFound);
  const auto named = [&](const JsonValue& item) {
    const std::string* item_id = watch_string_member(item, "id");
    return item_id != nullptr && *item_id == id;
  };
  // Positions are noted before erasing, because they refer to the old array. Pools sharing the id
  // go together: deleting "a" from a, b, a reports 0 and 2.
  std::vector<std::size_t> removed;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (named((*items)[i])) removed.push_back(i);
  }
  if (removed.empty()) return watch_pool_fail(kWatchPoolNotFound);
  std::erase_if(*items, named);
  JsonValue response = JsonValue::object();
  response.set("pool_id", JsonValue(id));
  return watch_pool_edit(std::move(response), WatchPoolItemsChange::kRemoved, std::move(removed));
}

// The normalized code of an entry's own `symbol` ("" when not a string or
// when the entry is not an object).
std::string watch_entry_code(const JsonValue& entry) {
  return normalize_watch_symbol(watch_text_or_empty(entry, "symbol"));
}

// The id is taken from the pool found, not from the request, so a request with a blank id is
// answered with "default".
JsonValue watch_member_response(const JsonValue& pool, std::string code) {
  JsonValue response = JsonValue::object();
  response.set("pool_id", JsonValue(watch_text_or_empty(pool, "id")));
  response.set("symbol", JsonValue(std::move(code)));
  return response;
}

Result<WatchPoolEdit> watch_pool_add_member(JsonValue& store, std::string_view pool_id, const JsonValue& input,
                                        std::string_view now) {
  // A symbol without digits fails here, before the pool lookup, so the code compared and stored
  // below is never empty.
  std::string code = normalize_watch_symbol(watch_text_or_empty(input, "symbol"));
  if (code.empty()) return watch_pool_fail(kWatchPoolSymbolMissing);
  JsonValue* pool = find_watch_pool(store, pool_id);
  if (pool == nullptr) return watch_pool_fail(kWatchPoolNotFound);
  // From here on the action cannot fail, which matters because this call may already replace an
  // unusable `entries` by an empty array.
  JsonValue::Array& entries = ensure_pool_entries(*pool);
  JsonValue entry = JsonValue::object();
  entry.set("symbol", JsonValue(code));
  // Missing texts are written as "", so adding a member again without a reason also clears the
  // reason it had.
  for (std::string_view name : {"reason", "source_type", "source_block_id", "source_block_name"}) {
    entry.set(name, JsonValue(watch_text_or_empty(input, name)));
  }
  const JsonValue* tags = value_member(input, "tags");
  entry.set("tags", collect_watch_tags(tags != nullptr ? *tags : JsonValue()));
  const std::string* status = watch_string_member(input, "status");
  // Only a missing or non-string status becomes "active"; an empty string is stored as given.
  entry.set("status", JsonValue(status != nullptr ? *status : std::string("active")));
  entry.set("updated_at", JsonValue(now));
  JsonValue* existing = nullptr;
  for (JsonValue& e : entries) {
    // Comparing normalized codes lets a stored "SH.000001" match an input "000001.SH". The first
    // match is the one updated, and the copy below rewrites its `symbol` to the plain code.
    if (e.is_object() && watch_entry_code(e) == code) {
      existing = &e;
      break;
    }
  }
  if (existing != nullptr) {
    // A re-add keeps the entry's place, its `added_at` and members of its own.
    for (auto& [name, value] : entry.as_object()) existing->set(name, std::move(value));
  } else {
    // Set only on this branch: were it set with the other members above, the copy into an existing
    // entry would overwrite the time it was first added.
    entry.set("added_at", JsonValue(now));
    // New members go to the front, so the entries read newest first.
    entries.insert(entries.begin(), std::move(entry));
  }
  // Inserting into `entries` moves elements inside the pool but not the pool itself, so the
  // pointer is still good here and for the position below.
  pool->set("updated_at", JsonValue(now));
  JsonValue response = watch_member_response(*pool, std::move(code));
  return watch_pool_edit(std::move(response), WatchPoolItemsChange::kChanged, {watch_pool_position(store, pool)});
}

Result<WatchPoolEdit> watch_pool_delete_member(JsonValue& store, std::string_view pool_id, std::string_view symbol,
                                           std::string_view now) {
  std::string code = normalize_watch_symbol(symbol);
  JsonValue* pool = find_watch_pool(store, pool_id);
  if (pool == nullptr) return watch_pool_fail(kWatchPoolNotFound);
  JsonValue::Array& entries = ensure_pool_entries(*pool);
  // Removes each entry with this code, duplicates included, whereas adding touches just the first.
  // A code that no entry has is no failure: the time is still updated and the pool reported as
  // changed.
  std::erase_if(entries, [&](const JsonValue& e) { return watch_entry_code(e) == code; });
  pool->set("updated_at", JsonValue(now));
  JsonValue response = watch_member_response(*pool, std::move(code));
  return watch_pool_edit(std::move(response), WatchPoolItemsChange::kChanged, {watch_pool_position(store, pool)});
}

// Length of the UTF-8 sequence led by byte `b` (1 for stray bytes, which a
// parsed text never holds).
std::size_t watch_char_length(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

}  // namespace

// The id "default" must stay as it is: `find_watch_pool` falls back to it for a blank id, and
// `watch_pool_delete` refuses to remove it.
JsonValue new_watch_pool_store(std::string_view now) {
  JsonValue pool = JsonValue::object();
  pool.set("id", "default");
  pool.set("name", "今日观察");
  pool.set("entries", JsonValue::array());
  pool.set("created_at", now);
  pool.set("updated_at", now);
  JsonValue store = JsonValue::object();
  store.set("schema_version", 1);
  store.set("workspace_id", "default");
  JsonValue items = JsonValue::array();
  items.push_back(std::move(pool));
  store.set("items", std::move(items));
  return store;
}

Result<WatchPoolEdit> edit_watch_pool_store(JsonValue& store, std::string_view action, std::string_view pool_id,
                                            std::string_view symbol, const JsonValue& input, std::string_view now,
                                            std::int64_t millis) {
  // Done before the action is chosen, so a first "list" without a store already shows the default
  // pool and a first "add_member" has somewhere to go.
  if (store.is_null()) store = new_watch_pool_store(now);
  if (action == "list") return watch_pool_list(store);
  if (action == "create") return watch_pool_create(store, input, now, millis);
  if (action == "update") return watch_pool_update(store, pool_id, input, now);
  if (action == "delete") return watch_pool_delete(store, pool_id);
  if (action == "add_member") return watch_pool_add_member(store, pool_id, input, now);
  if (action == "delete_member") return watch_pool_delete_member(store, pool_id, symbol, now);
  return watch_pool_fail(kWatchPoolActionInvalid);
}

Result<JsonValue> apply_watch_pool_action(JsonValue store, std::string_view action, std::string_view pool_id,
                                          std::string_view symbol, const JsonValue& input, std::string_view now,
                                          std::int64_t millis) {
  auto edit = edit_watch_pool_store(store, action, pool_id, symbol, input, now, millis);
  // `store` is this function's own parameter, so on failure it is dropped here and the caller gets
  // the error alone.
  if (!edit) return std::unexpected(std::move(edit.error()));
  JsonValue answer = JsonValue::object();
  answer.set("response", std::move(edit->response));
  answer.set("store", std::move(store));
  return answer;
}

const JsonValue* find_watch_pool(const JsonValue& store, std::string_view pool_id) {
  std::string_view id = trim_unicode_space(pool_id);
  // The requested id is trimmed but the stored ones are compared as they are, so a stored id with
  // spaces around it is not found.
  if (id.empty()) id = "default";
  const JsonValue* items = value_member(store, "items");
  if (items == nullptr || !items->is_array()) return nullptr;
  for (const JsonValue& item : items->as_array()) {
    const std::string* item_id = watch_string_member(item, "id");
    if (item_id != nullptr && *item_id == id) return &item;
  }
  return nullptr;
}

JsonValue* find_watch_pool(JsonValue& store, std::string_view pool_id) {
  // The cast only takes back the const added for the shared lookup; the store came in as
  // non-const, so changing the result is allowed.
  return const_cast<JsonValue*>(find_watch_pool(static_cast<const JsonValue&>(store), pool_id));
}

std::string normalize_watch_symbol(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Digits are cut from the front: "1234567" becomes "234567". Shorter codes are not padded, so
  // "1" stays "1".
  if (digits.size() > 6) digits.erase(0, digits.size() - 6);
  return digits;
}

JsonValue summarize_watch_pool(const JsonValue& pool) {
  const JsonValue* entries = value_member(pool, "entries");
  JsonValue summary = JsonValue::object();
  summary.set("id", JsonValue(watch_text_or_empty(pool, "id")));
  summary.set("name", JsonValue(watch_text_or_empty(pool, "name")));
  // Counts the raw entries, including repeated codes and ones without a code, so it can be larger
  // than the number of rows a member table shows.
  summary.set("entry_count",
              JsonValue(static_cast<std::uint64_t>(entries != nullptr && entries->is_array() ? entries->as_array().size()
                                                                                            : 0)));
  summary.set("updated_at", JsonValue(watch_text_or_empty(pool, "updated_at")));
  return summary;
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    pos += watch_char_length(static_cast<unsigned char>(text[pos]));
  }
  // A text that ends inside a sequence pushes `pos` past its end, for example to 3 when a lone
  // 0xE8 is the whole text, and the minimum brings it back to the size. The result is a view into
  // `text`.
  return text.substr(0, std::min(pos, text.size()));
}

JsonValue::Array& ensure_pool_entries(JsonValue& pool) {
  // Indexing creates the member when it is absent. The reference returned points inside the pool,
  // and both callers finish with it before they set another member there.
  JsonValue& entries = pool["entries"];
  if (!entries.is_array()) entries = JsonValue::array();
  return entries.as_array();
}

std::string slugify_pool_id(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  std::string out;
  out.reserve(trimmed.size());
  // Lets a run of dropped characters write one "-". A hyphen in the text itself is a kept
  // character and ends the run, so "a - b" becomes "a---b".
  bool in_dropped_run = false;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto b = static_cast<unsigned char>(trimmed[pos]);
    const std::size_t len = watch_char_length(b);
    // Steps over the whole sequence, so a multi-byte character counts as one dropped character and
    // its later bytes are never looked at alone.
    pos += len;
    char c = static_cast<char>(b);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = len == 1 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-');
    if (kept) {
      out.push_back(c);
      in_dropped_run = false;
    } else if (!in_dropped_run) {
      out.push_back('-');
      in_dropped_run = true;
    }
  }
  // "Pool #1!" has become "pool-1-" by now and loses its last hyphen here. A text that left
  // nothing but hyphens gives "", which callers take as having no id.
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

JsonValue collect_watch_tags(const JsonValue& value) {
  JsonValue tags = JsonValue::array();
  if (!value.is_array()) return tags;
  for (const JsonValue& e : value.as_array()) {
    if (e.type() == JsonType::kString && !e.as_string().empty()) tags.push_back(e);
  }
  return tags;
}

}  // namespace cme
