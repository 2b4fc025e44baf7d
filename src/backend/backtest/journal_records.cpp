/*
 * Creates, edits and deletes signals and their trades, keeping one JSON file per signal and a
 * summary row for each in index.json. Public changes take the write lock, read the signal, alter
 * it in memory, recompute its totals and save the file before the row derived from it; deletion
 * works the other way round. Saving first tries to replace just the signal's row inside the index
 * text and falls back to parsing the whole index. The helpers that save and commit take no lock,
 * so their callers must hold it.
 */
#include "backend/backtest/journal_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "backend/backtest/signal_text_edit.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/private_names.hpp"

namespace orv::backtest {

namespace {

// The only members an edit may set; others in the request are ignored. The totals are absent
// because they are derived from the trades.
constexpr std::array<std::string_view, 7> kSignalEditMembers = {
    "status", "replay_start_ts", "replay_end_ts", "pre_plan", "post_review", "batch_id", "review_form"};

// The buy side is not listed, so an update cannot change the entry price that the metrics are
// based on.
constexpr std::array<std::string_view, 13> kTradeUpdateMembers = {
    "sell_time", "sell_ts",   "sell_price", "current_stop_loss", "initial_stop_loss", "hold_bars",     "hold_days",
    "pnl_pct",   "r_multiple", "exit_method", "exit_reason",     "status",            "pending_trigger"};

// Present in every index row, as null when the signal lacks them, unlike the optional members
// below, which are left out.
constexpr std::array<std::string_view, 13> kIndexAlways = {
    "signal_id", "stock_code", "stock_name", "signal_date", "signal_time", "signal_ts", "timeframe",
    "status",    "trade_count", "total_pnl_pct", "total_r", "batch_id",   "created_at"};

constexpr std::array<std::string_view, 5> kIndexOptional = {"time_label", "timezone", "resolution", "data_version",
                                                            "schema_version"};

}  // namespace

// Returns the start and one-past-the-end offsets of the whole element, with its indentation but
// without the comma after it. For an index whose only entry holds just the id "a", that is {2,
// 30}. None means either that the entry is absent or that the layout is not the expected one.
std::optional<std::pair<std::size_t, std::size_t>> find_index_entry_text(std::string_view text,
                                                                          std::string_view id_json) {
  // Strings never hold a raw line break in this format, so a line's
  // indentation tells its depth: top-level elements start at two spaces, their
  // members at four.
  const std::string needle = "\n    \"signal_id\": " + std::string(id_json);
  // An empty array is written as "[]" and therefore ends here.
  if (!text.starts_with("[\n")) return std::nullopt;
  std::size_t pos = 2;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, eol - pos);
    // A top-level element has exactly two spaces of indentation. The closing "]" and anything
    // deeper or shallower stop the scan instead of being guessed at.
    if (line.size() < 3 || !line.starts_with("  ") || line[2] == ' ') return std::nullopt;
    std::size_t end = 0;  // one past the element's last character
    if (line == "  {" || line == "  [") {
      // Nested closing brackets sit at four or more spaces, so a line break with exactly two
      // spaces before the bracket can only end this element.
      std::string_view closing = line == "  {" ? "\n  }" : "\n  ]";
      std::size_t close = text.find(closing, eol);
      if (close == std::string_view::npos) return std::nullopt;
      end = close + closing.size();
      if (line == "  {") {
        // Both surrounding line breaks belong to `body`: the needle starts with one, so the first
        // member can match, and the last member still has a character after it to check.
        std::string_view body = text.substr(eol, close - eol + 1);
        std::size_t at = body.find(needle);
        if (at != std::string_view::npos && at + needle.size() < body.size()) {
          // The value must end here. With an id_json of 7, a member holding 71 has '1' as its next
          // character and does not count.
          char after = body[at + needle.size()];
          if (after == ',' || after == '\n') return std::pair{pos, end};
        }
      }
    } else {
      // A one-line element ("  7,", "  {}", "  \"x\""): its comma is on the line.
      if (!line.ends_with(",")) return std::nullopt;
      pos = eol + 1;
      continue;
    }
    // Another element follows only after a comma and a line break. The last element lacks the
    // comma, so the search ends without a match.
    if (end + 1 >= text.size() || text[end] != ',' || text[end + 1] != '\n') return std::nullopt;
    pos = end + 2;
  }
  return std::nullopt;
}

namespace {

// The commit's index step without parsing the index, for an index.json that
// this process wrote itself: the signal's entry is replaced in the text. None
// when that does not apply (the caller then reads and rewrites the index whole).
std::optional<std::optional<std::string>> records_commit_index_text(const std::filesystem::path& path,
                                                                    const Json& signal) {
  // The outer optional tells whether this shortcut applied; the inner one is the result of the
  // write, empty on success and the error text otherwise.
  const std::string* id = journal_string_member(signal, "signal_id");
  if (id == nullptr) return std::nullopt;
  auto bytes = user_data::read_whole_file(path);
  if (!bytes || bytes->empty() || bytes->back() != '\n' || !is_canonical_file(path, bytes->size()))
    return std::nullopt;
  // The final line break is cut off for the search and the splice, which work on the bare array
  // text.
  std::string_view text(bytes->data(), bytes->size() - 1);
  auto range = find_index_entry_text(text, Json(*id).dump());
  if (!range) {
    // No entry names the signal: the index is written back unchanged.
    if (text == "[]") return write_json_text_atomic(path, std::string(text), kIndexLabel, kIndexLimit);
    return std::nullopt;
  }
  // Dumping the entry inside a one-element array gives it the indentation it has in the index.
  // Cutting "[\n" from the front and "\n]" from the back, four characters in all, leaves the
  // element. Strict handling throws on invalid UTF-8, which commit_signal_index_entry catches.
  std::string entry = Json::array({build_index_entry(signal)}).dump(2, ' ', false, Json::error_handler_t::strict);
  std::string_view element = std::string_view(entry).substr(2, entry.size() - 4);
  std::string out;
  out.reserve(text.size() + element.size());
  // The range excludes the comma after the old entry, so the copied tail supplies it again.
  out.append(text.substr(0, range->first)).append(element).append(text.substr(range->second));
  return write_json_text_atomic(path, std::move(out), kIndexLabel, kIndexLimit);
}

Json records_member_or(const Json& body, std::string_view name, Json fallback) {
  const Json* v = journal_member(body, name);
  return v != nullptr ? *v : std::move(fallback);
}

}  // namespace

// Keeps the low 48 bits of the clock: 2^48 + 5 with "sig_" gives "sig_5". The number starts over
// about every 78 hours, so ids do not sort by age.
std::string time_based_record_id(std::string_view prefix, uint64_t ns) {
  return std::string(prefix) + std::to_string(ns & ((uint64_t{1} << 48) - 1));
}

// Only closed trades count. Two of them with pnl_pct 2.5 and -1.0 and no r_multiple give
// trade_count 2, total_pnl_pct 1.5 and a null total_r. Null keeps "nothing to sum" apart from a
// sum of zero.
void recompute_signal_totals(Json& signal) {
  uint64_t count = 0;
  double pnl = 0;
  double r = 0;
  bool any_r = false;
  if (const Json* trades = journal_member(signal, "trades"); trades != nullptr && trades->is_array()) {
    for (const Json& t : *trades) {
      const std::string* status = journal_string_member(t, "status");
      if (status == nullptr || *status != kStatusClosedTrade) continue;
      ++count;
      // A closed trade without a readable pnl_pct is still counted and adds 0.
      pnl += json_number_reading(journal_member(t, "pnl_pct")).value_or(0.0);
      if (auto rv = json_number_reading(journal_member(t, "r_multiple"))) {
        r += *rv;
        any_r = true;
      }
    }
  }
  signal["trade_count"] = count;
  signal["total_pnl_pct"] = count == 0 ? Json(nullptr) : round4_json(pnl);
  signal["total_r"] = count == 0 || !any_r ? Json(nullptr) : round4_json(r);
}

// Buying at 10 with an initial stop of 9 and selling at 12 gives pnl_pct 20 and r_multiple 2, as
// the gain of 2 is twice the risk of 1. Where an input is missing or a divisor would be zero, the
// value already in the trade stays as it is.
void compute_trade_metrics(Json& trade) {
  auto buy = json_number_reading(journal_member(trade, "buy_price"));
  auto sell = json_number_reading(journal_member(trade, "sell_price"));
  if (!buy || !sell || *buy == 0) return;
  trade["pnl_pct"] = round4_json(((*sell - *buy) / *buy) * 100.0);
  auto stop = json_number_reading(journal_member(trade, "initial_stop_loss"));
  if (!stop) return;
  double risk = *buy - *stop;
  if (risk == 0) return;
  trade["r_multiple"] = round4_json((*sell - *buy) / risk);
}

Json build_index_entry(const Json& signal) {
  Json entry = Json::object();
  for (auto name : kIndexAlways) entry[std::string(name)] = records_member_or(signal, name, Json(nullptr));
  for (auto name : kIndexOptional) {
    if (const Json* v = journal_member(signal, name)) entry[std::string(name)] = *v;
  }
  return entry;
}

// Replaces the first match and never appends, so a signal without a row does not gain one here. A
// signal without a string id matches the first entry that has none either.
void replace_index_entry(Json& entries, const Json& signal) {
  if (!entries.is_array()) return;
  const std::string* id = journal_string_member(signal, "signal_id");
  for (Json& e : entries) {
    const std::string* eid = journal_string_member(e, "signal_id");
    bool match = id != nullptr ? (eid != nullptr && *eid == *id) : eid == nullptr;
    if (match) {
      e = build_index_entry(signal);
      return;
    }
  }
}

void apply_trade_update(Json& trade, const Json& body, uint64_t now) {
  for (auto name : kTradeUpdateMembers) {
    const Json* v = journal_member(body, name);
    if (v == nullptr) continue;
    if (name == "initial_stop_loss") {
      // The initial stop is the risk unit: it may be filled once, never changed.
      const Json* held = journal_member(trade, name);
      if ((held != nullptr && !held->is_null()) || v->is_null()) continue;
    }
    // A member given as null overwrites the held value; only members absent from the body leave
    // the trade alone.
    trade[std::string(name)] = *v;
  }
  trade["updated_at"] = now;
  // Runs after the copying, so computed metrics win over a pnl_pct or r_multiple from the body. It
  // looks at the resulting status, so correcting the sell price of an already closed trade
  // recomputes them too.
  if (const std::string* status = journal_string_member(trade, "status"); status && *status == kStatusClosedTrade)
    compute_trade_metrics(trade);
}

// `id` chooses the file, while the index row is found through the `signal_id` inside the signal,
// so both must name the same signal. Empty means success.
std::optional<std::string> save_signal_and_index(const AppState& state, std::string_view id, const Json& signal) {
  auto path = signal_file_path(state, id);
  if (!path) return std::string("invalid signal id");
  if (auto e = write_json_atomic(*path, signal, kSignalLabel, kSignalLimit)) return e;
  return commit_signal_index_entry(state, signal);
}

std::optional<std::string> commit_signal_index_entry(const AppState& state, const Json& signal) {
  auto dir = backtest_dir(state);
  try {
    // A finished attempt ends the commit even when its write failed; only an attempt that did not
    // apply goes on to the full rewrite.
    if (auto fast = records_commit_index_text(dir / "index.json", signal)) return *fast;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  auto index = read_index_array(dir);
  if (!index) return index.error();
  replace_index_entry(*index, signal);
  return write_json_atomic(dir / "index.json", *index, kIndexLabel, kIndexLimit);
}

// Reading, changing and saving happen under one lock, so no other holder of it can write in
// between. A missing signal gives a default outcome, not an error.
JournalResult<RecordOutcome> apply_signal_edits(const AppState& state, std::string_view id, const Json& edits) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  auto read = read_signal_file(state, id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->missing) return RecordOutcome{};
  Json& signal = read->value;
  for (auto name : kSignalEditMembers) {
    if (const Json* v = journal_member(edits, name)) signal[std::string(name)] = *v;
  }
  signal["updated_at"] = journal_now_secs(state);
  // Edits cannot reach the totals or the trades, but the sums are rebuilt anyway so that the file
  // and its row agree with the trades.
  recompute_signal_totals(signal);
  if (auto e = save_signal_and_index(state, id, signal)) return std::unexpected(std::move(*e));
  return RecordOutcome{true, std::move(signal)};
}

JournalResult<Json> create_signal(const AppState& state, const Json& body) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  (void)remove_orphan_signal_files(backtest_dir(state));
  uint64_t created = journal_now_secs(state);
  std::string id = time_based_record_id("sig_", journal_now_ns(state));
  Json signal = Json::object();
  signal["signal_id"] = id;
  for (auto name : {"source_batch_id", "stock_code", "stock_name", "signal_date", "signal_time", "batch_id"})
    signal[name] = records_member_or(body, name, Json(""));
  signal["signal_ts"] = records_member_or(body, "signal_ts", Json(nullptr));
  signal["timeframe"] = records_member_or(body, "timeframe", Json(30));
  signal["status"] = kStatusNewSignal;
  signal["replay_start_ts"] = nullptr;
  signal["replay_end_ts"] = nullptr;
  // Zero and two nulls are what recompute_signal_totals yields for an empty trade list.
  signal["trade_count"] = 0;
  signal["total_pnl_pct"] = nullptr;
  signal["total_r"] = nullptr;
  signal["pre_plan"] = records_member_or(body, "pre_plan", Json::object());
  signal["post_review"] = Json::object();
  signal["review_form"] = Json::object();
  signal["trades"] = Json::array();
  signal["created_at"] = created;
  signal["updated_at"] = created;
  // Absent members stay absent here, so build_index_entry leaves them out of the row as well.
  for (auto name : kIndexOptional) {
    if (const Json* v = journal_member(body, name)) signal[std::string(name)] = *v;
  }
  auto path = signal_file_path(state, id);  // a generated id always names a file
  // The file goes first, so the index never names a new signal whose file could not be written.
  if (auto e = write_json_atomic(*path, signal, kSignalLabel, kSignalLimit)) return std::unexpected(std::move(*e));
  auto dir = backtest_dir(state);
  auto index = read_index_array(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  // Appended directly, because replace_index_entry would find no row for the new id and do
  // nothing.
  index->push_back(build_index_entry(signal));
  if (auto e = write_json_atomic(dir / "index.json", *index, kIndexLabel, kIndexLimit))
    return std::unexpected(std::move(*e));
  return signal;
}

JournalResult<bool> delete_signal(const AppState& state, std::string_view raw_id) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  std::string_view id = journal_trim(raw_id);
  if (id.empty()) return false;
  auto path = signal_file_path(state, id);
  if (!path) return false;
  struct stat st {};
  // The file decides whether the signal exists: without it the answer is false and the index is
  // not read.
  if (::stat(path->c_str(), &st) != 0) return false;
  auto dir = backtest_dir(state);
  auto index = read_index_array(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  Json kept = Json::array();
  for (const Json& e : *index) {
    const std::string* eid = journal_string_member(e, "signal_id");
    if (eid != nullptr && *eid == id) continue;
    // Copied rather than moved, because the complete `index` is needed to restore the entry if the
    // file cannot be removed.
    kept.push_back(e);
  }
  // The index stops naming the signal before its file goes, so a failed write
  // leaves both in place rather than an entry without a file; a file that then
  // cannot be removed gets its entry back, so a failed delete changes nothing.
  if (auto e = write_json_atomic(dir / "index.json", kept, kIndexLabel, kIndexLimit))
    return std::unexpected(std::move(*e));
  if (auto removed = remove_private_name(*path); !removed) {
    std::string failure = removed.error().message;
    (void)write_json_atomic(dir / "index.json", *index, kIndexLabel, kIndexLimit);
    return std::unexpected(std::move(failure));
  }
  return true;
}

JournalResult<RecordOutcome> create_trade(const AppState& state, std::string_view signal_id, const Json& body) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  auto read = read_signal_file(state, signal_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->missing) return RecordOutcome{};
  Json& signal = read->value;
  uint64_t created = journal_now_secs(state);
  Json trade = Json::object();
  trade["trade_id"] = time_based_record_id("trd_", journal_now_ns(state));
  trade["signal_id"] = std::string(signal_id);
  for (auto name : {"buy_time", "buy_ts", "buy_price", "initial_stop_loss", "pending_trigger"})
    trade[name] = records_member_or(body, name, Json(nullptr));
  // The current stop starts at the initial one. Later updates may move it, while the initial stop
  // stays fixed once it holds a value.
  trade["current_stop_loss"] = records_member_or(body, "initial_stop_loss", Json(nullptr));
  for (auto name : {"sell_time", "sell_ts", "sell_price", "pnl_pct", "r_multiple", "exit_method", "exit_reason"})
    trade[name] = nullptr;
  trade["hold_bars"] = 0;
  trade["hold_days"] = 0;
  trade["status"] = kStatusOpenTrade;
  trade["created_at"] = created;
  trade["updated_at"] = created;
  auto it = signal.find("trades");
  // A signal without a `trades` member gets a new list; an existing value is extended only if it
  // passes as a record list.
  if (it == signal.end()) {
    signal["trades"] = Json::array({trade});
  } else if (is_record_list(*it)) {
    it->push_back(trade);
  } else {
    // Not a list, or one holding no trade: appending after the junk would bury the trade.
    return std::unexpected(std::string("trades 格式异常"));
  }
  signal["updated_at"] = created;
  // The first trade moves a new signal to running. Any other status, such as one set by an edit,
  // is kept.
  if (const std::string* status = journal_string_member(signal, "status"); status && *status == kStatusNewSignal)
    signal["status"] = kStatusRunningSignal;
  recompute_signal_totals(signal);
  if (auto e = save_signal_and_index(state, signal_id, signal)) return std::unexpected(std::move(*e));
  return RecordOutcome{true, std::move(trade)};
}

JournalResult<RecordOutcome> update_trade(const AppState& state, std::string_view signal_id,
                                          std::string_view trade_id, const Json& body) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  // Tries the change without parsing the whole signal, under the same lock. An empty result means
  // it did not apply, and the steps below do the work on the parsed file.
  if (auto done = update_trade_in_place(state, signal_id, trade_id, body, journal_now_secs(state))) return *done;
  auto read = read_signal_file(state, signal_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->missing) return RecordOutcome{};
  Json& signal = read->value;
  auto trades = signal.find("trades");
  // A signal without a usable trade list is answered like an unknown trade, with the default
  // outcome.
  if (trades == signal.end() || !trades->is_array()) return RecordOutcome{};
  Json* trade = nullptr;
  for (Json& t : *trades) {
    const std::string* tid = journal_string_member(t, "trade_id");
    if (tid != nullptr && *tid == trade_id) {
      trade = &t;
      break;
    }
  }
  if (trade == nullptr) return RecordOutcome{};
  uint64_t now = journal_now_secs(state);
  apply_trade_update(*trade, body, now);
  // `trade` points into `signal`, which must stay complete for saving, so the reply is a copy,
  // taken after the metrics are in.
  Json reply = *trade;
  signal["updated_at"] = now;
  // Must follow the trade update: an update that closes the trade brings it into the count and the
  // sums, and the index row takes its totals from here.
  recompute_signal_totals(signal);
  if (auto e = save_signal_and_index(state, signal_id, signal)) return std::unexpected(std::move(*e));
  return RecordOutcome{true, std::move(reply)};
}

}  // namespace orv::backtest
