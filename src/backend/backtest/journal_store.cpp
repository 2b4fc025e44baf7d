/*
 * Keeps the backtest journal on disk: it finds the folder, names and reads the signal files, and
 * replaces files by way of a temporary in the same folder. Readers tell a missing file from a
 * damaged one, and several of them build on read_json_file_optional. write_json_atomic serialises
 * a value and hands the text to write_json_text_atomic, which then records the new file's identity
 * for is_canonical_file to compare. The write fault, the file stamps, the table of write locks and
 * the list of swept folders are process-wide, each kept under a mutex of its own. The remaining
 * functions read members, numbers and times, and build replies.
 */
#include "backend/backtest/journal_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "backend/core/background_logging.hpp"
#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv::backtest {

namespace fs = std::filesystem;

namespace {

// The legacy folder is the user's own, written under their umask or brought
// over from another account: its files are read as they are (a regular file
// within the journal's read cap), without the data folder's owner and mode rule.
std::optional<std::string> journal_copy_file(const fs::path& source, const fs::path& target) {
  auto bytes = read_resource_file(source, kDataFileReadCap);
  if (!bytes) return io_error_text(user_data::file_read_errno(bytes.error()));
  // A copy cut short is removed again, never left under the journal's name.
  if (auto written = write_new_private_file(target, *bytes, /*sync=*/true); !written) return written.error().message;
  return std::nullopt;
}

// The walk of copy_dir_recursive: each entry that fails goes to `failed`
// (the source path and the error's text) and the walk goes on with the next.
void journal_copy_tree(const fs::path& source, const fs::path& target, const CopyPassedOver& failed) {
  // The target folder is made before the source is opened, so even an empty or unreadable source
  // leaves a folder behind; a failure here gives up the whole subtree with one report.
  if (auto e = create_state_folders(target)) return failed(source, *e);
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return failed(source, io_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failed(source, io_error_text(errno));
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path from = source / entry->d_name;
    fs::path to = target / entry->d_name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither a regular file nor a folder here
    // and is passed over without a report, which also keeps the walk out of link loops.
    if (::lstat(from.c_str(), &st) != 0) {
      failed(from, io_error_text(errno));
    } else if (S_ISREG(st.st_mode)) {
      struct stat existing {};
      if (::lstat(to.c_str(), &existing) == 0) continue;  // never overwrite
      if (auto e = journal_copy_file(from, to)) failed(from, *e);
    } else if (S_ISDIR(st.st_mode)) {
      journal_copy_tree(from, to, failed);
    }
  }
}

std::mutex& journal_fault_mutex() {
  static std::mutex m;
  return m;
}
JournalWriteFault& journal_fault_slot() {
  static JournalWriteFault f;
  return f;
}

}  // namespace

fs::path backtest_dir(const AppState& state) {
  fs::path target = state.runtime.app_data_dir / "backtest";
  struct stat st {};
  // Anything already at this name ends the search. The copy makes this folder first, so an
  // incomplete copy is not tried again on the next call.
  if (::lstat(target.c_str(), &st) == 0) return target;
  fs::path legacy = state.runtime.resource_dir / "runtime" / "backtest";
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return target;
  // The copy runs once: what it passes over is only in the log.
  (void)copy_dir_recursive(legacy, target, [&](const fs::path& from, const std::string& error) {
    submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, "client_events.log",
                       Json{{"level", "warn"},
                            {"source", "backtest.legacy_copy"},
                            {"message", "legacy journal entry not copied"},
                            {"fields", {{"path", from.lexically_relative(legacy).string()}, {"error", error}}}});
  });
  return target;
}

std::optional<std::string> copy_dir_recursive(const fs::path& source, const fs::path& target,
                                              const CopyPassedOver& passed_over) {
  std::optional<std::string> first_error;
  journal_copy_tree(source, target, [&](const fs::path& from, const std::string& error) {
    if (passed_over) passed_over(from, error);
    if (!first_error) first_error = error;
  });
  return first_error;
}

bool is_usable_signal_id(std::string_view id) {
  if (id == "." || id == "..") return false;
  // The id becomes part of one file name, so separators are refused: "../x" fails on its slash.
  // The length 3 is given because the set ends in a NUL, at which a plain literal would be cut
  // off.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> signal_file_path(const AppState& state, std::string_view id) {
  if (!is_usable_signal_id(id)) return std::nullopt;
  return backtest_dir(state) / ("bt_" + std::string(id) + ".json");
}

JournalResult<OptionalJson> read_json_file_optional(const fs::path& path) {
  OptionalJson out;
  struct stat st {};
  // Any stat failure, not just an absent file, is reported as missing; once stat succeeds, a
  // failed read or parse is an error.
  if (::stat(path.c_str(), &st) != 0) return out;
  int err = 0;
  auto bytes = user_data::read_whole_file(path, &err);
  if (!bytes) return std::unexpected(io_error_text(err));
  std::string e = parse_json_document(*bytes, out.value);
  if (!e.empty()) return std::unexpected(std::move(e));
  out.missing = false;
  return out;
}

JournalResult<OptionalJson> read_signal_file(const AppState& state, std::string_view id) {
  auto path = signal_file_path(state, id);
  if (!path) return OptionalJson{};
  auto read = read_json_file_optional(*path);
  if (!read) return read;
  if (read->missing) return read;
  // A signal file holds the signal it is named for; any other value is damaged.
  const std::string* own = read->value.is_object() ? journal_string_member(read->value, "signal_id") : nullptr;
  if (own == nullptr || *own != id) return std::unexpected(std::string(kSignalMalformed));
  return read;
}

void set_journal_write_fault(JournalWriteFault fault) {
  std::lock_guard lock(journal_fault_mutex());
  journal_fault_slot() = std::move(fault);
}

std::optional<std::string> write_json_atomic(const fs::path& path, const Json& value, std::string_view label,
                                             std::size_t limit) {
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8, so such a value is refused with
    // no file touched.
    text = value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return write_json_text_atomic(path, std::move(text), label, limit);
}

std::optional<std::string> write_json_text_atomic(const fs::path& path, std::string text, std::string_view label,
                                                  std::size_t limit) {
  // Size and depth are checked before any folder or temporary is made, so a refused text leaves
  // the disk as it was.
  if (text.size() > limit) return std::string(kTooLarge);
  if (!json_fits_depth(text, 0)) return std::string(kTooDeep);
  {
    std::lock_guard lock(journal_fault_mutex());
    if (journal_fault_slot()) {
      // The fault runs with the mutex held, so it must not write a journal file or set another
      // fault itself: std::mutex may not be locked twice by one thread.
      if (auto refused = journal_fault_slot()(path)) return refused;
    }
  }
  auto parent = state_file_parent(path);
  if (!parent || path.filename().empty()) return std::string(kNoParent);
  if (auto e = create_state_folders(*parent)) return e;
  text.push_back('\n');
  (void)remove_stale_temporaries(*parent, std::string(label) + ".{pid}.{n}.tmp");
  // The temporary sits beside its target so that the rename stays within one file system; process
  // id and clock reading set it apart from other writers' temporaries.
  fs::path temp = *parent / (std::string(label) + "." + std::to_string(::getpid()) + "." +
                             std::to_string(wall_unix_ns()) + ".tmp");
  // The write removes a temporary it could not fill; durable_replace flushes
  // the file, renames it and flushes the folder.
  std::optional<std::string> e;
  if (auto written = write_new_private_file(temp, text, /*sync=*/false); !written) {
    e = written.error().message;
  } else if (auto replaced = durable_replace(temp, path); !replaced) {
    e = replaced.error().message;
  }
  if (e) {
    (void)remove_private_name(temp);
    // A failed replace does not prove that the old file is still in place, since the folder is
    // flushed after the rename, so the stamp is dropped.
    forget_canonical_file(path);
  } else {
    remember_canonical_file(path, text.size());
  }
  return e;
}

namespace {

// Identity of a file this process wrote in the journal's own format.
struct JournalFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const JournalFileStamp&) const = default;
};

std::optional<JournalFileStamp> journal_stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return JournalFileStamp{st.st_dev, st.st_ino, st.st_size,
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::mutex& journal_stamp_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, JournalFileStamp>& journal_stamps() {
  static std::map<std::string, JournalFileStamp> m;
  return m;
}

}  // namespace

void remember_canonical_file(const fs::path& path, std::size_t size) {
  auto stamp = journal_stamp_of(path);
  std::lock_guard lock(journal_stamp_mutex());
  // A size other than the one written means that the name now holds something else, so the old
  // stamp is removed instead of vouching for foreign content.
  if (stamp && static_cast<std::size_t>(stamp->size) == size) {
    journal_stamps()[path.string()] = *stamp;
  } else {
    journal_stamps().erase(path.string());
  }
}

void forget_canonical_file(const fs::path& path) {
  std::lock_guard lock(journal_stamp_mutex());
  journal_stamps().erase(path.string());
}

bool is_canonical_file(const fs::path& path, std::size_t size) {
  auto stamp = journal_stamp_of(path);
  if (!stamp || static_cast<std::size_t>(stamp->size) != size) return false;
  std::lock_guard lock(journal_stamp_mutex());
  auto it = journal_stamps().find(path.string());
  return it != journal_stamps().end() && it->second == *stamp;
}

GuardedMutex<JournalLockToken>& backtest_write_lock(const AppState& state) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<GuardedMutex<JournalLockToken>>> table;
  // The key is built without backtest_dir, so taking the lock does not start the legacy copy;
  // normalising lets a/./b and a/b share one lock.
  std::string key = (state.runtime.app_data_dir / "backtest").lexically_normal().string();
  std::lock_guard lock(table_mutex);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<GuardedMutex<JournalLockToken>>();
  return *slot;
}

bool index_row_selected(const Json& row, const std::optional<std::string>& batch_id) {
  if (!row.is_object()) return false;
  // Without a batch the signal's status decides. With one the status is ignored, and "" matches
  // rows whose batch_id is absent, empty or not a string.
  if (!batch_id) {
    const std::string* status = journal_string_member(row, "status");
    return status != nullptr && *status == kStatusClosedSignal;
  }
  return row_batch_id(row) == *batch_id;
}

JournalResult<Json> load_index_rows(const AppState& state, const std::optional<std::string>& batch_id) {
  auto read = read_json_file_optional(backtest_dir(state) / "index.json");
  if (!read) return std::unexpected(std::move(read.error()));
  Json rows = Json::array();
  if (read->missing || !read->value.is_array()) return rows;
  for (Json& row : read->value) {
    if (!index_row_selected(row, batch_id)) continue;
    // A member that is present counts even when it is null, so just an absent one is filled from
    // the signal file. The row is an object by now, as index_row_selected requires, so the member
    // writes below cannot throw for its type.
    bool lacks_ts = !row.contains("signal_ts");
    bool lacks_tf = !row.contains("timeframe");
    const std::string* id = journal_string_member(row, "signal_id");
    if ((lacks_ts || lacks_tf) && id != nullptr) {
      if (auto path = signal_file_path(state, *id)) {
        auto signal = read_json_file_optional(*path);
        if (!signal) return std::unexpected(std::move(signal.error()));
        if (!signal->missing && signal->value.is_object()) {
          if (lacks_ts) {
            if (const Json* v = journal_member(signal->value, "signal_ts")) row["signal_ts"] = *v;
          }
          if (lacks_tf) {
            if (const Json* v = journal_member(signal->value, "timeframe")) row["timeframe"] = *v;
          }
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool is_record_list(const Json& value) {
  if (!value.is_array()) return false;
  // One object is enough: [] and [1,{}] pass while [1] fails, so callers still have to check each
  // row.
  return value.empty() || std::any_of(value.begin(), value.end(), [](const Json& row) { return row.is_object(); });
}

JournalResult<Json> read_index_array(const fs::path& dir) {
  auto read = read_json_file_optional(dir / "index.json");
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->missing) return Json::array();
  if (!is_record_list(read->value)) return std::unexpected(std::string(kIndexMalformed));
  return std::move(read->value);
}

std::size_t remove_orphan_signal_files(const fs::path& dir) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    // The folder is marked before the work, so each is swept at most once per process, even if the
    // sweep gives up early.
    if (!swept.insert(dir.string()).second) return 0;
  }
  struct stat index_st {};
  // Without an index, read_index_array would give an empty list and every file would look like an
  // orphan, so nothing is removed; a damaged index ends the sweep for the same reason.
  if (::lstat((dir / "index.json").c_str(), &index_st) != 0) return 0;
  auto index = read_index_array(dir);
  if (!index) return 0;
  std::set<std::string, std::less<>> named;
  for (const Json& row : *index) {
    if (const std::string* id = journal_string_member(row, "signal_id")) named.insert(*id);
  }
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::size_t removed = 0;
  auto entries = list_private_folder(dir);
  if (!entries) return 0;
  for (const FolderEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.starts_with("bt_sig_") || !name.ends_with(".json")) continue;
    // Cuts off "bt_" and ".json", 3 and 5 characters: bt_sig_1.json has 13, so 5 are taken from
    // offset 3, giving sig_1. The prefix and suffix tests above keep the length from going below
    // zero.
    if (named.contains(std::string_view(name).substr(3, name.size() - 8))) continue;
    if (!entry.info.regular()) continue;
    // A recent file may belong to a signal whose index row is not written yet, so files changed
    // within the last hour stay.
    if (std::chrono::file_clock::to_sys(entry.info.modified) > hour_ago) continue;
    if (remove_private_name(dir / name)) ++removed;
  }
  return removed;
}

// The syntax is checked by hand and from_chars then converts: "+2.5", ".5", "5." and "1E3" pass,
// while "", " 1", "1e" and "0x1" do not. The sign is taken off first because from_chars accepts no
// leading plus.
std::optional<double> parse_decimal_text(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  auto lower_equals = [](std::string_view a, std::string_view word) {
    if (a.size() != word.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (lower_equals(t, "inf") || lower_equals(t, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower_equals(t, "nan")) return std::nan("");
  std::size_t i = 0, digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative_exponent = t[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // Overflow and underflow give the same code and leave the value unset, so the exponent's sign
  // picks the result: 1e400 becomes infinity and 1e-400 zero.
  if (ec == std::errc::result_out_of_range) {
    value = negative_exponent ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || p != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> json_number_reading(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_decimal_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

Json round4_json(double x) {
  // Halves round away from zero: 2/3 gives 6666.67, then 6667, then 0.6667. A nan or infinite
  // result, also one from overflow in the multiplication, becomes null, as JSON has no such
  // numbers.
  double r = std::round(x * 10000.0) / 10000.0;
  if (!std::isfinite(r)) return Json(nullptr);
  return Json(r);
}

std::string_view journal_trim(std::string_view text) { return user_data::trim_unicode(text); }

// The returned pointer points into the object and lasts only while that value is unchanged; a
// value that is no object and an absent member both give null.
const Json* journal_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* journal_string_member(const Json& object, std::string_view name) {
  const Json* v = journal_member(object, name);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string_view row_batch_id(const Json& row) {
  const std::string* b = journal_string_member(row, "batch_id");
  return b != nullptr ? std::string_view(*b) : std::string_view();
}

uint64_t journal_now_ns(const AppState& state) { return user_data::store_now_ns(state); }

uint64_t journal_now_secs(const AppState& state) { return journal_now_ns(state) / 1'000'000'000ull; }

std::string low40_hex(uint64_t ns) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Keeps 40 bits, which are ten hex digits: 255 gives 00000000ff. Counted in nanoseconds the
  // value wraps after about 18 minutes, so it is not unique over time.
  uint64_t v = ns & ((uint64_t{1} << 40) - 1);
  std::string out(10, '0');
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return out;
}

Json mark_reply_ok(Json value) {
  // This replaces an "s" the value already has; a value that is not an object goes back unchanged.
  if (value.is_object()) value["s"] = "ok";
  return value;
}

http::Response& set_backtest_engine_header(http::Response& reply, std::string_view value) {
  reply.headers.set(kEngineHeader, std::string(value));
  return reply;
}

http::Response backtest_json_response(unsigned status, const Json& body) {
  return user_data::store_json_reply(status, body, kEngineHeader, kEngineJsonStore);
}

http::Response backtest_error_response(unsigned status, std::string_view message) {
  return user_data::store_error_reply(status, message, kEngineHeader, kEngineJsonStore);
}

http::Response backtest_failure_response(std::string_view code, std::string_view message) {
  return user_data::store_failure_reply(code, message, kEngineHeader, kEngineJsonStore);
}

}  // namespace orv::backtest
