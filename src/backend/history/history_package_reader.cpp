/*
 * Decodes Arrow package files into bar lists, keeps recent results in memory and reports on a
 * package's contents. A read stamps the file with size and modification time, looks for a result
 * with that stamp, and otherwise loads the whole file, picks the rows of one period and stores
 * them. Results share one constant bar vector, so a cache hit copies no bars. The diagnostics
 * probe opens the file by itself and bypasses the cache. The functions near the end turn JSON rows
 * into turnover and share points, dropping rows they cannot use.
 */
#include "backend/history/history_package_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "arrow_ipc.hpp"
#include "platform/async_runtime.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_server_package.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv::history {
namespace {
namespace fs = std::filesystem;

std::string reader_os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string engine_error_text(const cme::Error& e) { return e.detail.empty() ? e.code : e.code + ": " + e.detail; }

// Tells whether a cached result still belongs to the file on disk: a difference in either value
// makes the lookup discard the entry.
struct PackageFileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

Result<PackageFileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat_failed", "stat arrow package failed: " + reader_os_error_text(errno));
  PackageFileStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds become one number, so 2 s and 5 ns give 2000000005.
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

Result<std::vector<uint8_t>> read_whole(const fs::path& path) {
  // The data folder's checks: a pipe, a link or a stranger's file is refused, not waited on.
  auto opened = open_checked_file(path, FileReadRules{kBulkFileReadCap, false, true});
  if (!opened) return fail("open_failed", "open arrow package failed: " + opened.error().message);
  // From here this function owns the descriptor, so each way out below has to close it.
  const int fd = opened->fd.release();
  std::vector<uint8_t> bytes;
  // The size at opening is only a hint for the allocation; the loop reads until the end of the
  // file.
  bytes.reserve(static_cast<size_t>(opened->size));
  uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // The cap is applied to the bytes really read, because a file can grow after its size was
    // taken.
    if (n > 0 && bytes.size() + static_cast<size_t>(n) > kBulkFileReadCap) {
      ::close(fd);
      return fail("open_failed", "open arrow package failed: " + file_too_large(path).error().message);
    }
    // A signal interrupted the call before it delivered data, so repeating it loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("open_failed", "open arrow package failed: " + reader_os_error_text(err));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// The bytes are moved into the Arrow file object, which avoids a second copy of the package in
// memory. Failures to read and failures to decode keep different codes.
Result<cme::ArrowFile> open_package(const fs::path& path) {
  Result<std::vector<uint8_t>> bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto file = cme::ArrowFile::open(std::move(*bytes));
  if (!file) return fail("open_ipc_failed", "open arrow ipc failed: " + engine_error_text(file.error()));
  return std::move(*file);
}

// Both string types are accepted, since they differ only in the width of their offsets.
bool is_text(cme::ArrowType type) { return type == cme::ArrowType::utf8 || type == cme::ArrowType::large_utf8; }

// Index of the column `name` when its type passes `accept`, else -1.
template <class Accept>
int column_of(const cme::ArrowSchema& schema, std::string_view name, Accept accept) {
  const int index = schema.find(name);
  if (index < 0 || !accept(schema.fields[static_cast<size_t>(index)].type)) return -1;
  return index;
}

// Column positions, with -1 for absent. After bar_columns succeeds only amount and turnover can
// still be -1, so those two need a test before use.
struct BarColumns {
  int period = -1, t = -1, o = -1, h = -1, l = -1, c = -1, v = -1, amount = -1, turnover = -1;
};

// Stops at the first required column that is absent or of the wrong type, in the order period, t,
// o, h, l, c, v. A file that lacks both h and v is therefore reported for h.
Result<BarColumns> bar_columns(const cme::ArrowSchema& schema) {
  // The inner lambda captures the wanted type by value, because it is used after the outer call
  // has returned.
  auto is = [](cme::ArrowType want) { return [want](cme::ArrowType type) { return type == want; }; };
  BarColumns cols;
  cols.period = column_of(schema, "period", is_text);
  if (cols.period < 0) return fail("missing_column", "missing string column period");
  cols.t = column_of(schema, "t", is(cme::ArrowType::int64));
  if (cols.t < 0) return fail("missing_column", "missing int64 column t");
  int* prices[] = {&cols.o, &cols.h, &cols.l, &cols.c};
  const char* names[] = {"o", "h", "l", "c"};
  for (size_t i = 0; i < 4; ++i) {
    *prices[i] = column_of(schema, names[i], is(cme::ArrowType::float64));
    if (*prices[i] < 0) return fail("missing_column", std::string("missing float64 column ") + names[i]);
  }
  cols.v = column_of(schema, "v", is(cme::ArrowType::int64));
  if (cols.v < 0) return fail("missing_column", "missing int64 column v");
  // Optional, and integers are allowed too, as f64_at converts them. Another type is treated like
  // a missing column and raises no failure.
  cols.amount = column_of(schema, "amount", [](cme::ArrowType type) {
    return type == cme::ArrowType::float64 || type == cme::ArrowType::int64;
  });
  cols.turnover = column_of(schema, "turnover", is(cme::ArrowType::float64));
  return cols;
}

// A null cell becomes an empty value, not zero. Everything that is not int64 is read as float64,
// so the column's type must have been checked by bar_columns first. Integers beyond 2^53 lose
// precision in the conversion.
std::optional<double> f64_at(const cme::ArrowColumn& column, int64_t row) {
  if (!column.is_valid(row)) return std::nullopt;
  if (column.type() == cme::ArrowType::int64) return static_cast<double>(column.int64_values()[row]);
  return column.float64_values()[row];
}

// Collects the rows of one period from all batches, then orders them and removes repeated times. A
// failing batch fails the whole read, so no partial list is returned. A file without the period is
// a success with zero rows and no first time.
Result<ServerPackageRead> read_package(const fs::path& path, std::string_view period_key) {
  Result<cme::ArrowFile> file = open_package(path);
  if (!file) return std::unexpected(file.error());
  std::vector<HistoryBar> bars;
  for (size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    if (!batch) return fail("read_batch_failed", "read arrow batch failed: " + engine_error_text(batch.error()));
    // Checked inside the loop, so a file without batches yields an empty read and not a
    // missing-column failure.
    Result<BarColumns> cols = bar_columns(file->schema());
    if (!cols) return std::unexpected(cols.error());
    const cme::ArrowColumn& period = batch->column(static_cast<size_t>(cols->period));
    const cme::ArrowColumn& t = batch->column(static_cast<size_t>(cols->t));
    const cme::ArrowColumn& v = batch->column(static_cast<size_t>(cols->v));
    // These pointers refer to the current batch and are valid only within this pass of the loop.
    const cme::ArrowColumn* price[4];
    const int price_index[4] = {cols->o, cols->h, cols->l, cols->c};
    for (size_t i = 0; i < 4; ++i) price[i] = &batch->column(static_cast<size_t>(price_index[i]));
    const cme::ArrowColumn* amount = cols->amount >= 0 ? &batch->column(static_cast<size_t>(cols->amount)) : nullptr;
    const cme::ArrowColumn* turnover =
        cols->turnover >= 0 ? &batch->column(static_cast<size_t>(cols->turnover)) : nullptr;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      // Without a time a row cannot be placed, so it is skipped. A null price does not drop the
      // row; the bar keeps an empty field.
      if (!period.is_valid(row) || period.string_value(row) != period_key || !t.is_valid(row)) continue;
      HistoryBar bar;
      bar.t = t.int64_values()[row];
      bar.open = f64_at(*price[0], row);
      bar.high = f64_at(*price[1], row);
      bar.low = f64_at(*price[2], row);
      bar.close = f64_at(*price[3], row);
      bar.volume = f64_at(v, row);
      if (amount) bar.amount = f64_at(*amount, row);
      if (turnover) bar.turnover = f64_at(*turnover, row);
      bars.push_back(bar);
    }
  }
  // Packages are written in time order: the sort (n log n moves of every bar)
  // runs only for one that is not.
  const auto earlier = [](const HistoryBar& a, const HistoryBar& b) { return a.t < b.t; };
  if (!std::is_sorted(bars.begin(), bars.end(), earlier)) std::stable_sort(bars.begin(), bars.end(), earlier);
  // Keeps the first row of equal times, in file order because the sort is stable: times 10, 10, 20
  // leave the first 10 and the 20.
  bars.erase(std::unique(bars.begin(), bars.end(), [](const HistoryBar& a, const HistoryBar& b) { return a.t == b.t; }),
             bars.end());
  ServerPackageRead read;
  // The count and the first time are taken before the vector is moved away below.
  read.rows = bars.size();
  if (!bars.empty()) read.first_ts = bars.front().t;
  // Constant and shared: the cache and its callers hold the same vector, so a caller that wants to
  // change bars must copy them first.
  read.bars = std::make_shared<const std::vector<HistoryBar>>(std::move(bars));
  return read;
}

// "YYYY-MM-DD" (month and day of one or two digits) as days since 1970-01-01.
std::optional<int64_t> package_day_number(std::string_view text) {
  // Takes digits off the front of `text`, as many as allowed, and fails below the minimum. In
  // "2024-123-01" the month takes "12", and the dash expected next meets "3", so the date is
  // refused.
  auto number = [&](size_t min_digits, size_t max_digits) -> std::optional<int> {
    size_t n = 0;
    int value = 0;
    while (n < text.size() && n < max_digits && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
    if (n < min_digits) return std::nullopt;
    text.remove_prefix(n);
    return value;
  };
  auto dash = [&] {
    if (!text.starts_with('-')) return false;
    text.remove_prefix(1);
    return true;
  };
  std::optional<int> y = number(4, 4);
  if (!y || !dash()) return std::nullopt;
  std::optional<int> m = number(1, 2);
  if (!m || !dash()) return std::nullopt;
  std::optional<int> d = number(1, 2);
  // Anything after the day, such as a time of day, makes the text invalid.
  if (!d || !text.empty()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // Refuses days that the calendar lacks, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<int64_t> json_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

// The result is compared exactly with the period text of the rows, so "5" has to become "5m" here.
// An unknown resolution passes through and simply matches the rows that carry that text.
std::string package_period_key(std::string_view resolution) {
  static constexpr std::string_view kMinutes[] = {"1", "5", "15", "30", "60", "120", "240"};
  for (std::string_view m : kMinutes)
    if (resolution == m) return std::string(resolution) + "m";
  if (resolution == "D" || resolution == "1D") return "1D";
  return std::string(resolution);
}

// A hit also moves the key to the recent end of the order list, which is what protects it from
// eviction. An entry with another stamp is removed at once, since the file it came from has
// changed.
std::optional<ServerPackageRead> ServerPackageReadCache::lookup(const std::string& key, uint64_t size,
                                                                int64_t mtime_ns) {
  auto guard = table_.lock();
  if (!guard) return std::nullopt;
  Table& table = **guard;
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return std::nullopt;
  if (it->second.size != size || it->second.mtime_ns != mtime_ns) {
    // The list node goes first: its iterator is stored in the map entry and would be gone after
    // the next line.
    table.order.erase(it->second.order);
    table.entries.erase(it);
    return std::nullopt;
  }
  // Splicing moves the node without copying it, so the iterator stored in the entry stays valid.
  table.order.splice(table.order.end(), table.order, it->second.order);
  return it->second.read;
}

// Map and list must hold the same keys, one node for each entry; this is why an old entry is taken
// out of both before the new one is added.
void ServerPackageReadCache::insert(const std::string& key, uint64_t size, int64_t mtime_ns, ServerPackageRead read) {
  auto guard = table_.lock();
  if (!guard) return;
  Table& table = **guard;
  if (auto it = table.entries.find(key); it != table.entries.end()) {
    table.order.erase(it->second.order);
    table.entries.erase(it);
  }
  table.order.push_back(key);
  // Stores the position of the node just pushed, so that a later lookup can move it without
  // searching the list.
  table.entries.emplace(key, Entry{size, mtime_ns, std::move(read), std::prev(table.order.end())});
  // The front is the key unused for longest. With capacity 2, after storing a and b and then
  // hitting a, storing c drops b. The map is erased first because the key is read from the front
  // node.
  while (table.entries.size() > capacity_) {
    table.entries.erase(table.order.front());
    table.order.pop_front();
  }
}

size_t ServerPackageReadCache::size() {
  auto guard = table_.lock();
  return guard ? (*guard)->entries.size() : 0;
}

// Zero falls back to 24 like an unreadable text, so the setting cannot turn the cache off. Large
// numbers are held at the 32-bit maximum after each digit, which also prevents overflow on 64-bit
// builds.
size_t server_package_read_cache_capacity() {
  std::optional<std::string> text = env::get("ORVANTA_SERVER_PACKAGE_READ_CACHE_ENTRIES");
  if (!text) return 24;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 24;
  size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 24;
    value = std::min<size_t>(value * 10 + static_cast<size_t>(c - '0'), std::numeric_limits<uint32_t>::max());
  }
  return value == 0 ? 24 : value;
}

// The static is built once, at first use, so a later change of the capacity setting has no effect
// in a running process.
ServerPackageReadCache& server_package_read_cache() {
  static ServerPackageReadCache cache(server_package_read_cache_capacity());
  return cache;
}

namespace {
// Only counts reads made on a runtime thread, for tests to examine; such a read is still carried
// out.
std::atomic<std::uint64_t> g_reads_on_io_threads{0};
}  // namespace

std::uint64_t testing::package_reads_on_io_threads() { return g_reads_on_io_threads.load(); }

Result<ServerPackageRead> arrow_bundle_reader(ServerPackageReadCache& cache, const fs::path& path,
                                              std::string_view period_key) {
  // File work and decoding belong on the blocking pool, never on an I/O thread.
  if (AsyncRuntime::current() != nullptr) g_reads_on_io_threads.fetch_add(1);
  // Stamped before the file is read. If the file is replaced in between, the new bars are stored
  // under the old stamp, and the next lookup sees the difference and reads again.
  Result<PackageFileStamp> stamp = stamp_of(path);
  if (!stamp) return std::unexpected(stamp.error());
  // Each period of a file has its own entry, so asking for two periods decodes the file twice and
  // uses two places in the cache.
  const std::string key = path.string() + "::" + std::string(period_key);
  if (auto hit = cache.lookup(key, stamp->size, stamp->mtime_ns)) return std::move(*hit);
  Result<ServerPackageRead> read = read_package(path, period_key);
  // Failures are not cached; the next call tries the file again.
  if (!read) return read;
  cache.insert(key, stamp->size, stamp->mtime_ns, *read);
  return read;
}

Result<ServerPackageRead> arrow_bundle_reader(const fs::path& path, std::string_view period_key) {
  return arrow_bundle_reader(server_package_read_cache(), path, period_key);
}

// Applies only to live requests: no upper bound, or one at most 8 hours before now. The newest bar
// may then be up to 4 days old. With now at 1000000, a `to` of 971200 is still live, a last bar at
// 654400 passes and one at 654399 is reported.
std::optional<std::string> check_server_package_staleness(const std::vector<HistoryBar>& bars, int64_t to,
                                                          int64_t now_secs) {
  constexpr int64_t kMaxStale = 345600;
  const bool live = to < 1 || now_secs < 1 || to >= now_secs - 28800;
  // Without a valid current time no age can be measured, and without bars there is nothing to
  // judge, so both pass.
  if (!live || bars.empty() || now_secs < 1) return std::nullopt;
  // Searches for the maximum, so the result does not depend on the order of the bars.
  int64_t last = bars.front().t;
  for (const HistoryBar& bar : bars) last = std::max(last, bar.t);
  if (last < now_secs - kMaxStale)
    return "server_package_stale_for_live_request: last_ts=" + std::to_string(last) +
           " max_stale_seconds=" + std::to_string(kMaxStale);
  return std::nullopt;
}

// Fills the record step by step and returns it early when a step fails, so the fields not reached
// keep their initial values. The error itself is not reported; a caller sees that the file exists
// but has no columns listed.
ServerPackageDiagnostics probe_server_package(const fs::path& app_data_dir, const HistoryQuery& query) {
  ServerPackageDiagnostics d;
  d.server_package_period = package_period_key(query.resolution);
  std::optional<fs::path> path = server_package_cache_path(app_data_dir, query.symbol);
  if (!path) return d;
  d.server_package_path = path->string();
  std::error_code ec;
  d.server_package_exists = fs::exists(*path, ec);
  if (!d.server_package_exists) return d;
  auto info = stat_private_name(*path);
  // A name that is not a regular file is shown with size 0.
  d.server_package_bytes = info && info->regular() ? info->size : 0;

  Result<cme::ArrowFile> file = open_package(*path);
  if (!file) return d;
  std::vector<std::string> columns;
  for (const cme::ArrowField& field : file->schema().fields) columns.push_back(field.name);
  const int period_index = column_of(file->schema(), "period", is_text);
  const int t_index = column_of(file->schema(), "t", [](cme::ArrowType type) { return type == cme::ArrowType::int64; });
  if (period_index < 0 || t_index < 0) return d;
  std::set<std::string> periods;
  uint64_t rows = 0;
  std::optional<int64_t> first, last;
  for (size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    // The collected values are copied into the record only after the last batch, so a broken batch
    // leaves them out and does not show partial counts.
    if (!batch) return d;
    const cme::ArrowColumn& period = batch->column(static_cast<size_t>(period_index));
    const cme::ArrowColumn& t = batch->column(static_cast<size_t>(t_index));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (!period.is_valid(row)) continue;
      const std::string_view value = period.string_value(row);
      // Collected before the period filter, so the record lists the other periods in the file too,
      // even from rows without a time.
      periods.emplace(value);
      if (value != d.server_package_period || !t.is_valid(row)) continue;
      const int64_t ts = t.int64_values()[row];
      // Counts raw rows, repeated times included, so the number can be higher than the reader's
      // count for the same period.
      ++rows;
      first = first ? std::min(*first, ts) : ts;
      last = last ? std::max(*last, ts) : ts;
    }
  }
  d.server_package_columns = std::move(columns);
  // Coming from a set, the periods are sorted and without repeats.
  d.server_package_periods.assign(periods.begin(), periods.end());
  d.server_package_rows = rows;
  d.server_package_first_ts = first;
  d.server_package_last_ts = last;
  return d;
}

nlohmann::json write_server_package_diagnostics(const ServerPackageDiagnostics& d) {
  nlohmann::json out = nlohmann::json::object();  // std::map keys: ascending byte order
  out["candidate_stage"] = d.candidate_stage;
  out["server_package_bytes"] = d.server_package_bytes;
  out["server_package_columns"] = d.server_package_columns;
  out["server_package_exists"] = d.server_package_exists;
  // A missing time is written as null, so the key is present in either case.
  out["server_package_first_ts"] = d.server_package_first_ts ? nlohmann::json(*d.server_package_first_ts) : nullptr;
  out["server_package_last_ts"] = d.server_package_last_ts ? nlohmann::json(*d.server_package_last_ts) : nullptr;
  out["server_package_path"] = d.server_package_path;
  out["server_package_period"] = d.server_package_period;
  out["server_package_periods"] = d.server_package_periods;
  out["server_package_rows"] = d.server_package_rows;
  return out;
}

// Rows that lack a field or hold the wrong type are skipped one by one, and input that is not an
// array gives an empty list. The time must be a JSON integer, while the turnover may be any
// number. Input order and repeated times are kept.
std::vector<TurnoverPoint> turnover_points(const nlohmann::json& rows) {
  std::vector<TurnoverPoint> out;
  if (!rows.is_array()) return out;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;
    auto t = row.find("t");
    auto turnover = row.find("turnover");
    // The end checks come first, because the iterators must not be read when a key is absent.
    if (t == row.end() || turnover == row.end() || !turnover->is_number()) continue;
    std::optional<int64_t> ts = json_integer(*t);
    if (!ts) continue;
    out.push_back(TurnoverPoint{*ts, turnover->get<double>()});
  }
  return out;
}

// Works like turnover_points, but keyed by day: the date "1970-01-11" becomes 10. A row whose date
// does not parse is dropped and the rest are kept.
std::vector<OutstandingSharePoint> outstanding_share_points(const nlohmann::json& rows) {
  std::vector<OutstandingSharePoint> out;
  if (!rows.is_array()) return out;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;
    auto date = row.find("date");
    auto shares = row.find("outstanding_share");
    if (date == row.end() || shares == row.end() || !date->is_string() || !shares->is_number()) continue;
    std::optional<int64_t> day = package_day_number(date->get_ref<const std::string&>());
    if (!day) continue;
    out.push_back(OutstandingSharePoint{*day, shares->get<double>()});
  }
  return out;
}

}  // namespace orv::history
