/*
 * Stores a JSON document of watch pools in one file and keeps the last written document per path
 * in memory, so a later change can skip reading and parsing. A change goes through open(), apply()
 * and commit() in that order: open() takes the kept document or loads and completes the file,
 * apply() edits the tree and patches the text of touched pools, and commit() writes the text and
 * keeps the document again. That text is held as head, pool pieces and tail, which must join to
 * what the pretty printer gives for the tree. A mutex guards the kept documents but not the file,
 * so callers must serialise changes.
 */
#include "backend/market/watch_pool_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "json_reader.hpp"
#include "platform/json_text.hpp"
#include "platform/kept_file_id.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "watch_pools.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// Nesting the store reader accepts; deeper documents count as not JSON.
constexpr std::size_t kWatchPoolStoreMaxDepth = 512;

// Starts a new line at `depth`, two spaces a level: depth 2 gives a line break and four spaces,
// the same as in the pool separators below.
void watch_pool_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Recursive printer. `depth` is the level of `v` itself: its children go one level deeper and its
// closing bracket returns to `depth`. The first line gets no indentation, because the caller has
// already placed the cursor. {"a":[1]} at depth 0 puts "a" after two spaces and the 1 after four.
void watch_pool_pretty(std::string& out, const cme::JsonValue& v, int depth) {
  switch (v.type()) {
    case cme::JsonType::kArray: {
      const auto& a = v.as_array();
      // An empty array stays on one line. This is why a store with empty `items` cannot be split
      // into pieces: there is no line between the brackets to put a pool on.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        watch_pool_indent(out, depth + 1);
        watch_pool_pretty(out, e, depth + 1);
      }
      watch_pool_indent(out, depth);
      out += ']';
      return;
    }
    case cme::JsonType::kObject: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ',';
        first = false;
        watch_pool_indent(out, depth + 1);
        cme::append_json_string(out, k);
        out += ": ";
        watch_pool_pretty(out, e, depth + 1);
      }
      watch_pool_indent(out, depth);
      out += '}';
      return;
    }
    default:
      out += cme::write_json(v);  // scalars: the engine's own number and string forms
  }
}

// The pointer leads into `v` and holds only until that object is changed. Null stands both for a
// missing key and for a value that is not an object.
const cme::JsonValue* watch_pool_member(const cme::JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.as_object().find(key);
  return it == v.as_object().end() ? nullptr : &it->second;
}

// Separators of the pools inside `items` (one level below the store).
constexpr std::string_view kFirstPoolSeparator = "\n    ";
// Both separators must match what watch_pool_pretty writes between array elements at depth 2;
// otherwise the joined pieces would differ from watch_pool_store_text.
constexpr std::string_view kPoolSeparator = ",\n    ";

// Writes the store text (in pieces) as write_watch_pool_store describes.
Result<void> write_watch_pool_text(const fs::path& app_data_dir, std::span<const std::string_view> pieces,
                                   std::int64_t now_ms) {
  const fs::path target = watch_pool_store_path(app_data_dir);
  // The root is its own parent, so the second test catches a path that has no real folder above
  // it.
  if (!target.has_parent_path() || target.parent_path() == target) {
    return fail("watch_pool_store_path_invalid", "观察池路径异常");
  }
  // The load refuses a larger file as damaged: such a text is never written.
  std::uint64_t size = 0;
  // The sum is taken before any folder or temporary is touched, so a refusal for size leaves the
  // disk as it was. A text of exactly the cap still passes.
  for (std::string_view piece : pieces) size += piece.size();
  if (size > kDataFileReadCap) return fail(std::string(kWatchPoolStoreTooLarge), "观察池保存态过大，未作修改");
  const fs::path folder = target.parent_path();
  if (auto made = create_private_dirs(folder); !made) {
    return fail("watch_pool_store_write_failed", made.error().message);
  }
  // Earlier versions named the temporary without the process id.
  (void)remove_stale_temporaries(folder, "watch_pools.{n}.tmp");
  (void)remove_stale_temporaries(folder, "watch_pools.{pid}.{n}.tmp");
  // The temporary sits in the store's own folder so that it can replace the target within one file
  // system. Its name must keep to the pid pattern above, or leftovers would not be found by the
  // cleaning.
  const fs::path temp = folder / ("watch_pools." + std::to_string(::getpid()) + "." + std::to_string(now_ms) + ".tmp");
  if (auto w = durable_write_through_temp(temp, target, pieces); !w) {
    return fail("watch_pool_store_write_failed", w.error().message);
  }
  return {};
}

// Whether `file` is the pieces joined.
bool watch_pool_text_equals(std::string_view file, const std::vector<std::string_view>& pieces) {
  // Compares without joining the pieces. substr shortens itself at the end of the file, so a file
  // that is too short fails the comparison, and remove_prefix runs only after a full match.
  for (std::string_view piece : pieces) {
    if (file.substr(0, piece.size()) != piece) return false;
    file.remove_prefix(piece.size());
  }
  // Bytes left after the last piece mean that the file is longer than the text.
  return file.empty();
}

// The document this process last wrote to one store file, with its text.
struct KeptWatchPoolStore {
  // Identity of the file as taken right after the write; open() trusts the kept document only
  // while the file still shows the same one.
  KeptFileId id;
  bool compare_content = false;  // written before the file clock moved on
  cme::JsonValue store;
  WatchPoolStorePieces text;
};

// Kept documents by store path; a handful at most (one per data folder).
constexpr std::size_t kKeptWatchPoolStoresMax = 4;
// The mutex covers the map alone. A document that was taken out belongs to its taker and is used
// without the lock.
struct KeptWatchPoolStores {
  std::mutex mutex;
  std::map<std::string, KeptWatchPoolStore> by_path;
};

KeptWatchPoolStores& kept_watch_pool_stores() {
  static KeptWatchPoolStores kept;
  return kept;
}

// Moves the entry out and erases it instead of copying, so two changes can never hold the same
// kept document; the second finds nothing and loads the file. The key is the path text as given,
// without normalising.
std::optional<KeptWatchPoolStore> take_kept_watch_pool_store(const fs::path& target) {
  KeptWatchPoolStores& kept = kept_watch_pool_stores();
  std::lock_guard lock(kept.mutex);
  auto it = kept.by_path.find(target.string());
  if (it == kept.by_path.end()) return std::nullopt;
  KeptWatchPoolStore out = std::move(it->second);
  kept.by_path.erase(it);
  return out;
}

void keep_watch_pool_store(const fs::path& target, KeptWatchPoolStore doc) {
  KeptWatchPoolStores& kept = kept_watch_pool_stores();
  std::lock_guard lock(kept.mutex);
  // At the limit a new path pushes out the entry with the smallest path text, not the oldest one.
  // Replacing a path that is already kept pushes out nothing.
  if (kept.by_path.size() >= kKeptWatchPoolStoresMax && !kept.by_path.contains(target.string())) {
    kept.by_path.erase(kept.by_path.begin());
  }
  kept.by_path.insert_or_assign(target.string(), std::move(doc));
}

// Brings the text pieces up to date after `edit`: only the touched pools are
// rendered again, unless the pieces and the items do not line up (or `items`
// turns empty or stops being empty), when the whole text is rendered.
void update_watch_pool_pieces(KeptWatchPoolStore& doc, const cme::WatchPoolEdit& edit) {
  // Expects the store after the edit and the pieces from before it. The short ways below leave
  // head and tail alone, so they rely on the edit having changed nothing outside `items`.
  auto& pools = doc.text.pools;
  const cme::JsonValue* items_value = watch_pool_member(doc.store, "items");
  // When either side is empty, the whole array stands, or has to stand, as "[]" inside head, so
  // patching single pools cannot give the right text.
  if (items_value == nullptr || !items_value->is_array() || items_value->as_array().empty() || pools.empty()) {
    doc.text = watch_pool_store_pieces(doc.store);
    return;
  }
  const auto& items = items_value->as_array();
  const auto& at = edit.positions;
  switch (edit.change) {
    case cme::WatchPoolItemsChange::kNone:
      return;
    case cme::WatchPoolItemsChange::kChanged:
      // A change in place keeps the number of pools, so equal sizes show that index at[0] means
      // the same pool in both lists.
      if (at.size() == 1 && pools.size() == items.size() && at[0] < items.size()) {
        pools[at[0]] = watch_pool_item_text(items[at[0]]);
        return;
      }
      break;
    case cme::WatchPoolItemsChange::kAppended:
      // The tree already holds the new pool and the text does not: with 3 pieces and 4 items the
      // position must be 3, the last index.
      if (at.size() == 1 && pools.size() + 1 == items.size() && at[0] + 1 == items.size()) {
        pools.push_back(watch_pool_item_text(items.back()));
        return;
      }
      break;
    case cme::WatchPoolItemsChange::kRemoved:
      // Positions count from before the removal, so they index the old pieces. With 5 pieces,
      // positions 1 and 3 and 3 items left, 5 = 3 + 2 holds; piece 3 goes first and then piece 1,
      // since erasing from the back leaves the lower positions valid.
      if (pools.size() == items.size() + at.size() && std::is_sorted(at.begin(), at.end()) &&
          !at.empty() && at.back() < pools.size()) {
        for (auto i = at.rbegin(); i != at.rend(); ++i) pools.erase(pools.begin() + static_cast<std::ptrdiff_t>(*i));
        return;
      }
      break;
  }
  // Reached when the sizes or positions did not fit: rendering everything costs more but does not
  // depend on the old pieces.
  doc.text = watch_pool_store_pieces(doc.store);
}

}  // namespace

fs::path watch_pool_store_path(const fs::path& app_data_dir) {
  return app_data_dir / "user_workspace" / "default" / "watch_pools.json";
}

fs::path legacy_watch_pool_store_path(const fs::path& resource_dir) {
  return resource_dir / "runtime" / "user_workspace" / "default" / "watch_pools.json";
}

fs::path collection_event_log_path(const fs::path& app_data_dir) {
  return app_data_dir / "user_workspace" / "collection_events.jsonl";
}

void copy_legacy_watch_pool_store(const fs::path& app_data_dir, const fs::path& resource_dir) {
  const fs::path store = watch_pool_store_path(app_data_dir);
  struct stat st {};
  // lstat does not follow links, so even a link that points nowhere counts as an existing store
  // and is not replaced by the seed.
  if (::lstat(store.c_str(), &st) == 0) return;
  // The seed is read before the folder is made, so without a seed no folder appears. Its bytes are
  // copied unchecked; the load that follows judges them like any other store text.
  auto seed = read_resource_file(legacy_watch_pool_store_path(resource_dir), kDataFileReadCap);
  if (!seed) return;
  if (!create_private_dirs(store.parent_path())) return;
  (void)write_new_private_file(store, *seed, true);  // removes a half-written copy itself
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  // Division rounds toward zero, so a time before the epoch leaves a negative remainder. For -1.5
  // s the parts are -1 s and -500,000,000 ns, which become -2 s and +500,000,000 ns.
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm{};
  // Also fills tm_gmtoff with the offset in force at that moment, so summer time shows in the zone
  // below.
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (ns != 0) {
    char frac[16];
    // Picks the shortest form that loses nothing: 120,000,000 ns gives ".120", 120,500,000 ns
    // gives ".120500", and a value with single nanoseconds gets nine digits.
    if (ns % 1'000'000 == 0) std::snprintf(frac, sizeof frac, ".%03ld", ns / 1'000'000);
    else if (ns % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06ld", ns / 1000);
    else std::snprintf(frac, sizeof frac, ".%09ld", ns);
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char zone[16];
  // The sign is written apart so that hours and minutes both come from the absolute value: -12600
  // s gives "-", 3 and 1800 / 60 = 30, so "-03:30". An offset of zero gives "+00:00".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  out += zone;
  return out;
}

std::int64_t watch_pool_unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void ensure_default_watch_pool(cme::JsonValue& store, std::string_view now) {
  if (!store.is_object()) return;
  auto items = store.as_object().find("items");
  if (items == store.as_object().end() || !items->second.is_array()) return;
  auto& list = items->second.as_array();
  for (const auto& item : list) {
    // The type is tested before the string is read, so a pool whose id is a number or missing is
    // passed over and does not count as the default one.
    const cme::JsonValue* id = watch_pool_member(item, "id");
    if (id != nullptr && id->type() == cme::JsonType::kString && id->as_string() == "default") return;
  }
  cme::JsonValue pool = cme::JsonValue::object();
  pool.set("id", "default");
  pool.set("name", "今日观察");
  pool.set("entries", cme::JsonValue::array());
  pool.set("created_at", now);
  pool.set("updated_at", now);
  // Inserting at the front moves every other pool up by one, so positions or references taken
  // before this call no longer fit.
  list.insert(list.begin(), std::move(pool));
}

// The same rule for the other JSON type. The two overloads must be changed together, or the
// default pool would differ by the way the document was reached.
void ensure_default_watch_pool(nlohmann::json& store, const std::string& now) {
  if (!store.is_object()) return;
  auto items = store.find("items");
  if (items == store.end() || !items->is_array()) return;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == "default") return;
  }
  nlohmann::json pool = {{"id", "default"}, {"name", "今日观察"}, {"entries", nlohmann::json::array()},
                         {"created_at", now}, {"updated_at", now}};
  items->insert(items->begin(), std::move(pool));
}

WatchPoolStoreLoad load_watch_pool_document(const fs::path& app_data_dir, const fs::path& resource_dir,
                                            std::chrono::system_clock::time_point now) {
  // Must come before the read, so that a first start already sees the seeded pools instead of an
  // empty store.
  copy_legacy_watch_pool_store(app_data_dir, resource_dir);
  const std::string stamp = local_rfc3339(now);
  WatchPoolStoreLoad out;
  auto text = read_data_file(watch_pool_store_path(app_data_dir));
  if (!text || !is_valid_utf8(*text)) {
    // There, but not UTF-8 or not readable (a folder, a pipe, a stranger's file, too large).
    out.damaged = text.has_value() || text.error().code != "not_found";
    out.store = cme::new_watch_pool_store(stamp);
    return out;
  }
  // The text is moved into the parser, so `text` must not be used after this line.
  auto doc = cme::JsonDocument::parse_owned(std::move(*text), cme::kJsonMaxOffsetInput, kWatchPoolStoreMaxDepth);
  if (doc && doc->root().is_object()) {
    out.store = cme::to_json_value(doc->root());
  } else {
    // The empty object goes through the same filling below, so broken JSON ends as a usable store
    // holding just the default pool, with the flag remembering that the file held something else.
    out.damaged = true;
    out.store = cme::JsonValue::object();
  }
  auto& members = out.store.as_object();
  // Only absent members are added; a version that is present stays as it is, whatever its value or
  // type.
  if (!members.contains("schema_version")) members.emplace("schema_version", 1);
  if (!members.contains("workspace_id")) members.emplace("workspace_id", "default");
  auto items = members.find("items");
  if (items == members.end()) {
    members.emplace("items", cme::JsonValue::array());
  } else if (!items->second.is_array()) {
    // A missing `items` is simply filled in, but a wrong type counts as damage, because the value
    // replaced here would be lost with the next write.
    out.damaged = true;
    items->second = cme::JsonValue::array();
  }
  // Needs `items` to be an array by now; run earlier, it would return without adding the pool.
  ensure_default_watch_pool(out.store, stamp);
  return out;
}

nlohmann::json load_watch_pool_store(const fs::path& app_data_dir, const fs::path& resource_dir,
                                     std::chrono::system_clock::time_point now) {
  nlohmann::json store;
  // Goes through text to get from the engine's value type to the generic one. The damaged flag is
  // dropped here, so this caller cannot tell filled-in defaults from a real document.
  parse_json_text(cme::write_json(load_watch_pool_document(app_data_dir, resource_dir, now).store), store);
  return store;
}

std::string watch_pool_store_text(const cme::JsonValue& store) {
  std::string out;
  watch_pool_pretty(out, store, 0);
  return out;
}

Result<void> set_aside_damaged_watch_pool_store(const fs::path& app_data_dir, std::int64_t now_ms) {
  // The call gives a value only when it failed, namely the error text; an empty result is success.
  if (auto e = keep_damaged_file_aside(watch_pool_store_path(app_data_dir), now_ms)) {
    return fail("watch_pool_store_set_aside_failed", *e);
  }
  return {};
}

// The views point into these strings, so moving or changing this value ends their validity.
std::vector<std::string_view> WatchPoolStorePieces::views() const {
  std::vector<std::string_view> out;
  // One separator and one text for each pool, plus head and tail: 3 pools make 8 views. Without
  // pools the result is head and an empty tail.
  out.reserve(2 * pools.size() + 2);
  out.push_back(head);
  for (std::size_t i = 0; i < pools.size(); ++i) {
    out.push_back(i == 0 ? kFirstPoolSeparator : kPoolSeparator);
    out.push_back(pools[i]);
  }
  out.push_back(tail);
  return out;
}

// Depth 2 because the store is at 0 and `items` at 1. The four spaces before the opening brace
// belong to the separator, not to this text.
std::string watch_pool_item_text(const cme::JsonValue& pool) {
  std::string out;
  watch_pool_pretty(out, pool, 2);
  return out;
}

WatchPoolStorePieces watch_pool_store_pieces(const cme::JsonValue& store) {
  WatchPoolStorePieces out;
  const cme::JsonValue* items = watch_pool_member(store, "items");
  // With no pool to split off, the whole text goes into head and `pools` stays empty, which
  // update_watch_pool_pieces takes as a sign to render everything again.
  if (items == nullptr || !items->is_array() || items->as_array().empty()) {
    watch_pool_pretty(out.head, store, 0);
    return out;
  }
  // The store's own members as watch_pool_pretty writes them, with the text
  // switching from head to tail inside `items`.
  std::string* part = &out.head;
  *part += '{';
  bool first = true;
  for (const auto& [key, value] : store.as_object()) {
    if (!first) *part += ',';
    first = false;
    watch_pool_indent(*part, 1);
    cme::append_json_string(*part, key);
    *part += ": ";
    // Compares addresses, so only the very array found above is split. With members `items`,
    // `schema_version` and `workspace_id`, head ends at the opening bracket of `items` and the
    // other two land in tail.
    if (&value != items) {
      watch_pool_pretty(*part, value, 1);
      continue;
    }
    *part += '[';
    out.pools.reserve(value.as_array().size());
    for (const auto& pool : value.as_array()) out.pools.push_back(watch_pool_item_text(pool));
    // From here on everything, including the commas of later members, belongs behind the last
    // pool.
    part = &out.tail;
    watch_pool_indent(*part, 1);
    *part += ']';
  }
  watch_pool_indent(*part, 0);
  *part += '}';
  return out;
}

Result<void> write_watch_pool_store(const fs::path& app_data_dir, const cme::JsonValue& store,
                                    std::int64_t now_ms) {
  // Renders the whole text and leaves the kept documents alone. It also sets nothing aside, so a
  // caller with a damaged file must do that first.
  const WatchPoolStorePieces pieces = watch_pool_store_pieces(store);
  return write_watch_pool_text(app_data_dir, pieces.views(), now_ms);
}

struct WatchPoolStoreChange::State {
  fs::path app_data_dir;
  fs::path target;
  KeptWatchPoolStore doc;   // `id` and `compare_content` only once kept
  bool text_ready = false;  // doc.text matches doc.store
  bool damaged = false;
  bool from_memory = false;
  bool touched = false;     // an action changed the document
  bool finished = false;    // committed (or tried to)

  // Rendering waits until the text is needed, so a loaded document whose action is refused costs
  // no rendering. Once ready, apply() keeps the text in step.
  void ready_text() {
    if (text_ready) return;
    doc.text = watch_pool_store_pieces(doc.store);
    text_ready = true;
  }
};

WatchPoolStoreChange::WatchPoolStoreChange(std::unique_ptr<State> state) : state_(std::move(state)) {}
WatchPoolStoreChange::WatchPoolStoreChange(WatchPoolStoreChange&&) noexcept = default;

// Puts back only a document that still equals its file. A touched one holds unwritten edits, and
// one loaded from disk has no file identity to compare later. The first test covers a moved-from
// object.
WatchPoolStoreChange::~WatchPoolStoreChange() {
  if (state_ && state_->from_memory && !state_->touched && !state_->finished) {
    keep_watch_pool_store(state_->target, std::move(state_->doc));
  }
}

WatchPoolStoreChange WatchPoolStoreChange::open(const fs::path& app_data_dir, const fs::path& resource_dir,
                                                std::chrono::system_clock::time_point now) {
  auto state = std::make_unique<State>();
  state->app_data_dir = app_data_dir;
  state->target = watch_pool_store_path(app_data_dir);
  // Taking removes the entry, so a kept document that turns out stale below is simply dropped.
  if (auto kept = take_kept_watch_pool_store(state->target)) {
    const auto id = kept_file_id(state->target);
    bool same = id && *id == kept->id;
    // Matching identity is not proof when another write could have had the same file time, so the
    // bytes are compared as well. A file that cannot be read counts as changed.
    if (same && kept->compare_content) {
      auto text = read_data_file(state->target);
      same = text && watch_pool_text_equals(*text, kept->text.views());
      // Once the clock has passed the file's time, later opens can rely on the identity alone;
      // until then the comparison stays on.
      kept->compare_content = !kept_file_time_passed(kept->id);
    }
    if (same) {
      state->doc = std::move(*kept);
      state->text_ready = true;
      state->from_memory = true;
      return WatchPoolStoreChange(std::move(state));
    }
  }
  WatchPoolStoreLoad loaded = load_watch_pool_document(app_data_dir, resource_dir, now);
  state->doc.store = std::move(loaded.store);
  state->damaged = loaded.damaged;
  return WatchPoolStoreChange(std::move(state));
}

Result<cme::JsonValue> WatchPoolStoreChange::apply(std::string_view action, std::string_view pool_id,
                                                   std::string_view symbol, const cme::JsonValue& input,
                                                   std::string_view now, std::int64_t millis) {
  State& s = *state_;
  // Edits the tree in place, so the returned positions must be applied to the text before another
  // edit follows.
  auto edit = cme::edit_watch_pool_store(s.doc.store, action, pool_id, symbol, input, now, millis);
  if (!edit) return fail("watch_pool_action_refused", edit.error().code);
  // An action that changed no pool leaves the document untouched, so the destructor may still keep
  // it.
  if (edit->change != cme::WatchPoolItemsChange::kNone) {
    s.touched = true;
    if (s.text_ready) update_watch_pool_pieces(s.doc, *edit);
  }
  return std::move(edit->response);
}

Result<void> WatchPoolStoreChange::commit(std::int64_t now_ms) {
  State& s = *state_;
  // Set before the first step that can fail: a failed commit must not put the document back, and
  // after a good one the destructor must not keep the emptied document.
  s.finished = true;
  // The damaged file has to be moved away before the write replaces it. If that fails, nothing is
  // written and the file stays.
  if (s.damaged) {
    if (auto kept = set_aside_damaged_watch_pool_store(s.app_data_dir, now_ms); !kept) return kept;
  }
  s.ready_text();
  if (auto written = write_watch_pool_text(s.app_data_dir, s.doc.text.views(), now_ms); !written) return written;
  // Kept only while the file is this write; a file that cannot be checked is read next time.
  if (const auto id = kept_file_id(s.target)) {
    s.doc.id = *id;
    s.doc.compare_content = !kept_file_time_passed(*id);
    // Moves the document out, so store() and text() have to be read before commit().
    keep_watch_pool_store(s.target, std::move(s.doc));
  }
  return {};
}

const cme::JsonValue& WatchPoolStoreChange::store() const { return state_->doc.store; }

// May render on first use even though it is const. The views end with the next apply() or
// commit().
std::vector<std::string_view> WatchPoolStoreChange::text() const {
  state_->ready_text();
  return state_->doc.text.views();
}

bool WatchPoolStoreChange::damaged() const { return state_->damaged; }
bool WatchPoolStoreChange::from_memory() const { return state_->from_memory; }

void append_collection_event(const fs::path& app_data_dir, cme::JsonValue event, std::string_view now) {
  // `event` is the function's own copy, so the caller's value gets no `ts`. An existing `ts` is
  // overwritten.
  if (event.is_object()) event.set("ts", now);
  const fs::path log = collection_event_log_path(app_data_dir);
  // JSON text escapes line breaks inside strings, so the one added below is the only one and each
  // event stays on a single line.
  std::string line = cme::write_json(event);
  line += '\n';
  // Bounded like the runtime logs: past 16 MiB the log moves to its older
  // copies (".1", ".2") instead of growing without end.
  (void)append_runtime_log_record(log.parent_path(), log.filename().string(), line);
}

}  // namespace orv::market
