/*
 * Loads the quote snapshot, the securities universe and the fundamentals from gzip JSON files and
 * joins them into one quote per six-digit code. Each file passes through a path lookup that yields
 * its identity, then the generation cache, which is given `read_and_decode` as its loader. The
 * snapshot is required and, when found through the runtime directories, must be fresh enough; the
 * other two are optional in the join. The last joined map is kept under a mutex and handed out
 * again while all three generations stay the same objects. Returned pointers share ownership with
 * the generation or map behind them.
 */
#include "backend/market_data/quote_snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotFile = "latest_quotes.json.gz";
constexpr std::string_view kUniverseFile = "market-universe.json.gz";
constexpr std::string_view kSnapshotFundamentalsFile = "market-fundamentals.json.gz";

// The row list of a document: `rows` when present (last of repeats), else
// `data`; only an array counts.
std::optional<cme::JsonRef> snapshot_row_list(cme::JsonRef root) {
  if (!root.is_object()) return std::nullopt;
  // Presence decides, not type: a `rows` that is not an array gives no list, even when `data`
  // holds one.
  auto list = last_member(root, "rows");
  if (!list) list = last_member(root, "data");
  if (!list || !list->is_array()) return std::nullopt;
  return list;
}

// The six-digit key of a cache row: the first present of `names`.
template <std::size_t N>
std::string cache_row_key(cme::JsonRef row, const std::string_view (&names)[N]) {
  // All members are scanned before choosing, so the order of `names` decides and not the order in
  // the row; a repeated member overwrites its slot.
  std::optional<cme::JsonRef> found[N];
  for (auto m : row.members())
    for (std::size_t i = 0; i < N; ++i)
      if (m.key() == names[i]) found[i] = m.value;
  // The first present name settles the key. Whatever `six_digit_code` makes of its text is
  // returned, and later names are not tried.
  for (std::size_t i = 0; i < N; ++i)
    if (found[i]) return six_digit_code(json_ref_text(found[i]));
  return {};
}

// One object element of the row list, read in one pass over its members
// (besides the quote numbers' own).
SnapshotRow decode_snapshot_row(cme::JsonRef row) {
  // Held until the loop ends, since which of them counts depends on which others are present.
  std::optional<cme::JsonRef> symbol, code, name, stock_name;
  SnapshotRow out;
  for (auto m : row.members()) {
    const std::string_view key = m.key();
    if (key == "symbol") symbol = m.value;
    else if (key == "code") code = m.value;
    else if (key == "name") name = m.value;
    else if (key == "stock_name") stock_name = m.value;
    else if (key == "turnover") out.turnover = read_quote_number(m.value);
    else if (key == "change_pct") out.change_pct = read_quote_number(m.value);
  }
  // Stays none when the member is absent, which keeps a missing symbol apart from an empty one. It
  // must be set before the next line reads it.
  if (symbol) out.symbol = json_ref_text(symbol);
  // `code` is used only when there is no `symbol` member at all; a symbol that yields no code does
  // not fall back to it.
  out.code = symbol ? six_digit_code(*out.symbol) : code ? six_digit_code(json_ref_text(code)) : std::string();
  out.name = json_ref_text(name ? name : stock_name);
  out.quote = decode_quote_row(row);
  return out;
}

// Keeps a top-level member in two forms: its scalar text, and the exact slice of the source from
// begin to end offset. Both are copied out, so the result can outlive the parsed document. An
// absent member leaves `present` false.
SnapshotMember snapshot_member(cme::JsonRef root, std::string_view name) {
  SnapshotMember m;
  auto value = last_member(root, name);
  if (!value) return m;
  m.present = true;
  m.text = json_ref_text(value);
  std::string_view text = value->document().text();
  m.json.assign(text.substr(value->begin_offset(), value->end_offset() - value->begin_offset()));
  return m;
}

// Builds a map from six-digit code to decoded row. Only text that does not parse is an error: a
// document without a row list gives an empty index, and elements that are not objects or have no
// key are skipped.
template <class Index, class Decode>
Result<Index> decode_index(std::string_view json_text, Decode&& decode_row) {
  auto doc = parse_json_document(json_text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::string_view kKeys[] = {"symbol", "stock_code", "code"};
  Index index;
  auto list = snapshot_row_list((*doc)->root());
  if (!list) return index;
  index.reserve(list->size());
  for (cme::JsonRef row : list->elements()) {
    if (!row.is_object()) continue;
    std::string key = cache_row_key(row, kKeys);
    if (key.empty()) continue;
    // A later row with the same code replaces the earlier one.
    index.insert_or_assign(std::move(key), decode_row(row));
  }
  return index;
}

// Reads a gzip cache file and decodes it with `decode` (text -> Result<T>);
// read errors keep their texts, parse errors gain "parse {path} failed: ".
template <class T, class Decode>
Result<T> read_and_decode(const fs::path& path, Decode&& decode) {
  auto bytes = read_gz_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto value = decode(*bytes);
  if (!value) return fail("parse_failed", "parse " + path.string() + " failed: " + value.error().message);
  return value;
}

// The caller passes the identity from its own lookup. A read or decode failure is held inside the
// returned generation, so callers have to test `value` before using it.
template <class T, class Decode>
std::shared_ptr<const FileGeneration<T>> cached_cache_file(const fs::path& path, const FileIdentity& identity,
                                                           std::string_view kind, Decode&& decode) {
  return load_file_generation_at<T>(path, identity, kind,
                                    [&](const fs::path& p) { return read_and_decode<T>(p, decode); });
}

// Folds two layers of failure into one: no generation because no usable file was found, or a
// generation whose file could not be read or decoded. The error is copied because the generation
// is shared and const.
template <class T>
Result<std::shared_ptr<const T>> value_of(const Result<std::shared_ptr<const FileGeneration<T>>>& gen) {
  if (!gen) return std::unexpected(gen.error());
  if (!(*gen)->value) return std::unexpected((*gen)->value.error());
  // Shares ownership with the generation that holds the value.
  return std::shared_ptr<const T>(*gen, &*(*gen)->value);
}

using SnapshotGeneration = FileGeneration<QuoteSnapshotDocument>;
using UniverseGeneration = FileGeneration<UniverseIndex>;
using FundamentalsGeneration = FileGeneration<FundamentalsIndex>;

// Tries the candidate paths in order and takes the first regular file that is not stale.
Result<std::shared_ptr<const SnapshotGeneration>> snapshot_generation(const RuntimeEnv& env, WallTime now) {
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (const fs::path& candidate : quote_snapshot_paths(env)) {
    // One stat gives the kind of file, its age (as file_age_secs) and its generation.
    auto identity = stat_file_identity(candidate);
    if (!identity || !identity->regular) continue;
    // A file dated after `now` has no age, so it skips the staleness check and is used. The
    // condition also keeps a negative difference out of the unsigned cast.
    if (identity->mtime_ns <= now_ns) {
      // Cut to whole seconds: 900.9 s counts as 900, which is still fresh.
      auto age = static_cast<std::uint64_t>((now_ns - identity->mtime_ns) / 1'000'000'000);
      if (snapshot_is_stale(age, false, now)) continue;
    }
    auto gen = cached_cache_file<QuoteSnapshotDocument>(candidate, *identity, "quote_snapshot", decode_quote_snapshot);
    // A fresh file that cannot be read or decoded ends the search with its error; the next
    // candidate is not tried.
    if (!gen->value) return std::unexpected(gen->value.error());
    return gen;
  }
  return fail("disk_snapshot_unavailable", "disk snapshot stale or missing");
}

// Fails only when no path is found. Unlike `snapshot_generation`, a success may still hold a
// decode error in `value`. The path lookup has to come first because it fills `identity`.
Result<std::shared_ptr<const UniverseGeneration>> universe_generation(const fs::path& root) {
  FileIdentity identity;
  auto path = market_data_cache_path(root, kUniverseFile, identity);
  if (!path) return fail("market_universe_missing", "market universe cache missing");
  return cached_cache_file<UniverseIndex>(*path, identity, "market_universe", decode_universe_index);
}

// Follows the same contract as `universe_generation`: check `value` as well as the result.
Result<std::shared_ptr<const FundamentalsGeneration>> fundamentals_generation(const fs::path& root) {
  FileIdentity identity;
  auto path = market_data_cache_path(root, kSnapshotFundamentalsFile, identity);
  if (!path) return fail("market_fundamentals_missing", "market fundamentals cache missing");
  return cached_cache_file<FundamentalsIndex>(*path, identity, "market_fundamentals", decode_fundamentals_index);
}

// The joined map of the last generation triple.
struct JoinedQuotes {
  // Guards all the fields below, which are replaced together.
  std::mutex mutex;
  // Compared by address only, hence the erased type. Owning the generations matters: while they
  // are held here, a new generation cannot be allocated at the same address and pass for the old
  // one. Null stands for a file that was missing or failed to decode.
  std::shared_ptr<const void> snapshot, universe, fundamentals;
  std::shared_ptr<const SnapshotQuotes> quotes;
};

// One instance for the process, created on first use; C++ makes that initialisation thread-safe.
JoinedQuotes& joined_quotes() {
  static JoinedQuotes joined;
  return joined;
}

}  // namespace

// The order is a priority: `snapshot_generation` looks in the app data directory before the
// resource directory.
std::array<fs::path, 2> quote_snapshot_paths(const RuntimeEnv& env) {
  return {env.app_data_dir / "runtime" / "market_snapshot_cache" / std::string(kSnapshotFile),
          env.resource_dir / "runtime" / "market_snapshot_cache" / std::string(kSnapshotFile)};
}

Result<std::uint64_t> file_age_secs(const fs::path& path, WallTime now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may change `errno`.
    int err = errno;
    return fail("stat_failed", "stat " + path.string() + " failed: " + std::strerror(err));
  }
  auto mtime = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Without this check the negative age would wrap to a huge number in the unsigned cast below.
  if (mtime > now)
    return fail("mtime_in_future",
                "mtime " + path.string() + " is in future: modification time lies after the current time");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
}

// Up to 900 s (15 minutes) is fresh at any time. Beyond that, the file is stale during trading
// minutes; outside them it stays fresh up to 64,800 s (18 hours), and after that
// `allow_old_off_hours` decides.
bool snapshot_is_stale(std::uint64_t age_secs, bool allow_old_off_hours, WallTime now) {
  if (age_secs <= 900) return false;
  // Shifts UTC by 8 hours (28,800 s) to get China's wall clock without using the system time zone.
  const std::int64_t china = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 28'800;
  std::int64_t days = china / 86'400;
  std::int64_t secs_of_day = china % 86'400;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One second
  // before the epoch becomes second 86,399 of day -1, which the formula below maps to (-1 + 7 + 3)
  // % 7 = 2, a Wednesday.
  if (secs_of_day < 0) {
    secs_of_day += 86'400;
    days -= 1;
  }
  // 1970-01-01 was a Thursday: weekday 0 = Monday.
  std::int64_t weekday = ((days % 7) + 7 + 3) % 7;
  std::int64_t minute = secs_of_day / 60;
  // Minute 570 is 09:30 and 900 is 15:00, both included, so 15:00:59 still counts. Midday counts
  // too, and only the weekday is looked at, not holidays.
  bool trading = weekday < 5 && minute >= 570 && minute <= 900;
  if (trading) return true;
  // A file written on Friday at 15:00 is exactly 64,800 s old on Saturday at 09:00 and still
  // fresh; one second later the flag decides.
  if (age_secs <= 64'800) return false;
  return !allow_old_off_hours;
}

Result<QuoteSnapshotDocument> decode_quote_snapshot(std::string_view json_text) {
  auto doc = parse_json_document(json_text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  cme::JsonRef root = (*doc)->root();
  QuoteSnapshotDocument out;
  // Valid JSON that is not an object gives an empty document, not an error.
  if (!root.is_object()) return out;
  out.quote_ts = snapshot_member(root, "quote_ts");
  out.meta_ts = snapshot_member(root, "meta_ts");
  out.data_version = snapshot_member(root, "data_version");
  out.error = snapshot_member(root, "error");
  out.source = snapshot_member(root, "source");
  out.active = snapshot_member(root, "active");
  out.refreshing = snapshot_member(root, "refreshing");
  if (auto list = snapshot_row_list(root)) {
    out.rows.reserve(list->size());
    for (cme::JsonRef row : list->elements()) {
      if (!row.is_object()) continue;
      SnapshotRow decoded = decode_snapshot_row(row);
      // The size before the push is the index of this row. `try_emplace` keeps the first row of a
      // repeated symbol, and rows without a symbol share the empty key. This has to run before
      // `decoded` is moved away.
      out.symbol_index.try_emplace(decoded.symbol.value_or(""), static_cast<std::uint32_t>(out.rows.size()));
      out.rows.push_back(std::move(decoded));
    }
  }
  return out;
}

// Loads a file the caller has already chosen and does not check its age.
Result<std::shared_ptr<const QuoteSnapshotDocument>> load_quote_snapshot_file(const fs::path& path,
                                                                              const FileIdentity& identity) {
  auto gen = cached_cache_file<QuoteSnapshotDocument>(path, identity, "quote_snapshot", decode_quote_snapshot);
  if (!gen->value) return std::unexpected(gen->value.error());
  // Points at the document inside the generation while owning the whole generation.
  return std::shared_ptr<const QuoteSnapshotDocument>(gen, &*gen->value);
}

Result<UniverseIndex> decode_universe_index(std::string_view json_text) {
  return decode_index<UniverseIndex>(json_text, decode_universe_row);
}

Result<FundamentalsIndex> decode_fundamentals_index(std::string_view json_text) {
  return decode_index<FundamentalsIndex>(json_text, decode_fundamentals_row);
}

// Freshness is judged against `now` on each call, so a snapshot that loaded earlier can be refused
// later even if the file has not changed.
Result<std::shared_ptr<const QuoteSnapshotDocument>> read_disk_quote_snapshot(const RuntimeEnv& env, WallTime now) {
  return value_of(snapshot_generation(env, now));
}

Result<std::shared_ptr<const UniverseIndex>> load_market_universe(const fs::path& root) {
  return value_of(universe_generation(root));
}

Result<std::shared_ptr<const FundamentalsIndex>> load_market_fundamentals(const fs::path& root) {
  return value_of(fundamentals_generation(root));
}

// Joins by code and fails only when the snapshot does. A missing or undecodable universe or
// fundamentals file just leaves the join without those rows.
Result<std::shared_ptr<const SnapshotQuotes>> load_snapshot_quotes(const RuntimeEnv& env, WallTime now) {
  auto snapshot = snapshot_generation(env, now);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto universe = universe_generation(env.app_data_dir);
  auto fundamentals = fundamentals_generation(env.app_data_dir);
  // Left null when the file gives no index. Null equals null in the check below, so the map is
  // still reused, and once the file loads the key differs and the join runs again.
  std::shared_ptr<const void> u_key, f_key;
  const UniverseIndex* u_index = nullptr;
  const FundamentalsIndex* f_index = nullptr;
  if (universe && (*universe)->value) {
    u_key = *universe;
    u_index = &*(*universe)->value;
  }
  if (fundamentals && (*fundamentals)->value) {
    f_key = *fundamentals;
    f_index = &*(*fundamentals)->value;
  }
  std::shared_ptr<const void> s_key = *snapshot;

  JoinedQuotes& joined = joined_quotes();
  {
    // Held only for the comparison. The join itself runs unlocked, so two callers may build the
    // same map at once; each returns its own and the last one to store is kept.
    std::lock_guard lock(joined.mutex);
    if (joined.quotes && joined.snapshot == s_key && joined.universe == u_key && joined.fundamentals == f_key)
      return joined.quotes;
  }
  auto out = std::make_shared<SnapshotQuotes>();
  out->snapshot = std::shared_ptr<const QuoteSnapshotDocument>(*snapshot, &*(*snapshot)->value);
  out->quotes.reserve(out->snapshot->rows.size());
  for (const SnapshotRow& row : out->snapshot->rows) {
    // Without a code there is nothing to join on; the row remains available in `snapshot->rows`.
    if (row.code.empty()) continue;
    const UniverseQuoteRow* u = nullptr;
    const FundamentalsRow* f = nullptr;
    if (u_index)
      if (auto it = u_index->find(row.code); it != u_index->end()) u = &it->second;
    if (f_index)
      if (auto it = f_index->find(row.code); it != f_index->end()) f = &it->second;
    // The last row of a repeated code wins here, whereas `symbol_index` points at the first row of
    // a repeated symbol.
    out->quotes.insert_or_assign(row.code, parse_quote_row(row.code, row.quote, u, f));
  }
  std::shared_ptr<const SnapshotQuotes> result = std::move(out);
  std::lock_guard lock(joined.mutex);
  // Keys and map are stored under one lock, so a reader cannot see the keys of one join with the
  // quotes of another.
  joined.snapshot = s_key;
  joined.universe = u_key;
  joined.fundamentals = f_key;
  joined.quotes = result;
  return result;
}

// Turns free text into a metric name that `quote_metric` can look up. Outer white space is dropped
// and the match is case-sensitive: " speed " gives "speed", while "Speed", an empty text or an
// unknown name gives "change_pct".
std::string normalize_member_metric(std::string_view text) {
  static constexpr std::string_view kMetrics[] = {
      "price",           "speed",            "volume",             "amount",
      "pe_ttm",          "turnover",         "amplitude",          "change_pct",
      "volume_ratio",    "open_change_pct",  "month_change_pct",   "float_market_value",
      "total_market_value", "five_day_change_pct", "three_day_change_pct"};
  std::string_view trimmed = trim_white_space(text);
  for (std::string_view m : kMetrics)
    if (m == trimmed) return std::string(m);
  return "change_pct";
}

}  // namespace orv::market
