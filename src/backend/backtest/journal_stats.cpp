/*
 * Turns the journal's index and signal files into closed-trade figures, by two routes that share
 * one accumulator. The statistics walk the parsed documents directly, while the export builds
 * generic Json values, since it also returns the signals and trades it read. Both routes select
 * rows by the same rule, count a row before looking for its file and pass each closed trade to
 * TradeFigures, which holds sums and counts until to_json divides them. The clean-up is the one
 * writer here, and it holds the journal's write lock from reading the index to deleting the last
 * file.
 */
#include "backend/backtest/journal_stats.hpp"

#include <unistd.h>

#include <cmath>
#include <vector>

#include "backend/user_data/user_state_store.hpp"
#include "json_reader.hpp"
#include "platform/json_document.hpp"
#include "platform/private_names.hpp"

namespace orv::backtest {

namespace {

// The last member `key` of an object (a repeated member keeps its last value,
// as the generic reader does), or none.
std::optional<cme::JsonRef> stats_member(cme::JsonRef object, std::string_view key) {
  std::optional<cme::JsonRef> out;
  if (!object.is_object()) return out;
  for (auto m : object.members())
    if (m.key() == key) out = m.value;
  return out;
}

// A number is taken as it is and a string goes through parse_decimal_text, so 2.5 and "2.5" read
// alike; a bool, null or "abc" gives no reading.
std::optional<double> stats_reading(std::optional<cme::JsonRef> v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->number_value();
  if (v->is_string()) return parse_decimal_text(v->string_value());
  return std::nullopt;
}

// A whole file parsed by the strict reader: missing, the document, or the text.
struct StatsFile {
  bool missing = true;
  std::optional<cme::JsonDocument> doc;
};

JournalResult<StatsFile> stats_read_file(const std::filesystem::path& path) {
  StatsFile out;
  // Any failure of access counts as a missing file, which is an outcome and not an error; a file
  // that fails after this point is an error.
  if (::access(path.c_str(), F_OK) != 0) return out;
  int err = 0;
  auto bytes = user_data::read_whole_file(path, &err);
  if (!bytes) return std::unexpected(io_error_text(err));
  auto doc = cme::JsonDocument::parse(*bytes, cme::JsonSource::kDocument, kJsonDocumentMaxDepth);
  if (!doc) return std::unexpected(doc.error().detail.empty() ? doc.error().code : doc.error().detail);
  out.missing = false;
  out.doc.emplace(std::move(*doc));
  return out;
}

void stats_add_generic_trade(TradeFigures& figures, const Json& t) {
  const std::string* status = journal_string_member(t, "status");
  bool closed = status != nullptr && *status == kStatusClosedTrade;
  if (!closed) return;
  figures.add(true, json_number_reading(journal_member(t, "pnl_pct")),
              json_number_reading(journal_member(t, "r_multiple")),
              json_number_reading(journal_member(t, "hold_bars")));
}

}  // namespace

void TradeFigures::add(bool closed, std::optional<double> pnl, std::optional<double> r, std::optional<double> hold) {
  if (!closed) return;
  // The count rises before the readings are looked at, so it is the win rate's divisor for trades
  // without a pnl too: one win among four closed trades gives 0.25 even if one of them has no
  // pnl_pct.
  ++closed_;
  // A reading above zero is a win; no reading, or zero or less, a loss (only
  // readings enter the mean); nan is neither.
  if (pnl && *pnl > 0) {
    ++wins_;
    win_pnl_.add(*pnl);
  } else if (pnl && *pnl <= 0) {
    loss_pnl_.add(*pnl);
  }
  // These two means are independent of the pnl and of each other, so each divides by its own
  // number of readings. A nan reading makes its mean nan, which round4_json turns into null.
  if (r) r_.add(*r);
  if (hold) hold_.add(*hold);
}

Json TradeFigures::Mean::value() const {
  if (count == 0) return Json(nullptr);
  return round4_json(sum / static_cast<double>(count));
}

Json TradeFigures::to_json(uint64_t signal_count) const {
  Json out = Json::object();
  out["avg_hold_bars"] = hold_.value();
  out["avg_loss_pct"] = loss_pnl_.value();
  out["avg_r"] = r_.value();
  out["avg_win_pct"] = win_pnl_.value();
  out["signal_count"] = signal_count;
  out["trade_count"] = closed_;
  out["win_rate"] =
      closed_ == 0 ? Json(nullptr) : round4_json(static_cast<double>(wins_) / static_cast<double>(closed_));
  return out;
}

JournalResult<Json> backtest_stats(const AppState& state, const std::optional<std::string>& batch_id) {
  auto dir = backtest_dir(state);
  auto index = stats_read_file(dir / "index.json");
  if (!index) return std::unexpected(std::move(index.error()));
  TradeFigures figures;
  uint64_t signal_count = 0;
  // An index that is not an array gives zero figures here, whereas the export refuses it through
  // read_index_array.
  if (index->missing || !index->doc->root().is_array()) return figures.to_json(0);
  for (cme::JsonRef row : index->doc->root().elements()) {
    if (!row.is_object()) continue;
    auto batch = stats_member(row, "batch_id");
    if (!batch_id) {
      auto status = stats_member(row, "status");
      if (!status || !status->is_string() || status->string_value() != kStatusClosedSignal) continue;
    } else {
      // An absent or non-string batch_id reads as empty, so asking for "" selects the rows in no
      // batch, whatever their status.
      std::string_view b = batch && batch->is_string() ? batch->string_value() : std::string_view();
      if (b != *batch_id) continue;
    }
    ++signal_count;
    auto id = stats_member(row, "signal_id");
    if (!id || !id->is_string()) continue;
    auto path = signal_file_path(state, id->string_value());
    if (!path) continue;
    auto signal = stats_read_file(*path);
    if (!signal) return std::unexpected(std::move(signal.error()));
    if (signal->missing) continue;
    // stats_member finds nothing in a root that is not an object, so a file holding [1] is skipped
    // without an error.
    auto trades = stats_member(signal->doc->root(), "trades");
    if (!trades || !trades->is_array()) continue;
    for (cme::JsonRef t : trades->elements()) {
      auto status = stats_member(t, "status");
      bool closed = status && status->is_string() && status->string_value() == kStatusClosedTrade;
      if (!closed) continue;
      figures.add(true, stats_reading(stats_member(t, "pnl_pct")), stats_reading(stats_member(t, "r_multiple")),
                  stats_reading(stats_member(t, "hold_bars")));
    }
  }
  return figures.to_json(signal_count);
}

JournalResult<Json> backtest_export(const AppState& state, const std::optional<std::string>& batch_id) {
  auto index = read_index_array(backtest_dir(state));
  if (!index) return std::unexpected(std::move(index.error()));
  Json signals = Json::array();
  Json trades = Json::array();
  TradeFigures figures;
  uint64_t signal_count = 0;
  for (const Json& row : *index) {
    if (!index_row_selected(row, batch_id)) continue;
    ++signal_count;
    const std::string* id = journal_string_member(row, "signal_id");
    if (id == nullptr) continue;
    auto read = read_signal_file(state, *id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->missing) continue;
    Json& signal = read->value;
    if (auto it = signal.find("trades"); it != signal.end()) {
      if (it->is_array()) {
        for (Json& t : *it) {
          // The figures must be taken first, because the next line moves the trade out of the
          // signal.
          stats_add_generic_trade(figures, t);
          trades.push_back(std::move(t));
        }
      }
      // Erasing comes after the loop and also drops a trades member that is not an array, so no
      // exported signal carries one.
      signal.erase(it);
    }
    signals.push_back(std::move(signal));
  }
  Json doc = Json::object();
  doc["signals"] = std::move(signals);
  doc["stats"] = figures.to_json(signal_count);
  doc["trades"] = std::move(trades);
  return doc;
}

JournalResult<uint64_t> clear_unassigned(const AppState& state) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  auto dir = backtest_dir(state);
  auto index = read_index_array(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  Json kept = Json::array();
  std::vector<std::string> removed_ids;
  uint64_t removed = 0;
  for (Json& row : *index) {
    // A row that is not an object cannot name a batch, so it is removed and counted along with the
    // unassigned ones.
    if (row.is_object() && !row_batch_id(row).empty()) {
      kept.push_back(std::move(row));
      continue;
    }
    ++removed;
    if (const std::string* id = journal_string_member(row, "signal_id")) removed_ids.push_back(*id);
  }
  // The new index goes first: a failed write leaves every row with its file.
  if (auto e = write_json_atomic(dir / "index.json", kept, kIndexLabel, kIndexLimit))
    return std::unexpected(std::move(*e));
  for (const auto& id : removed_ids) {
    if (auto path = signal_file_path(state, id)) (void)remove_private_name(*path);
  }
  return removed;
}

}  // namespace orv::backtest
