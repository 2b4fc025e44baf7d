/*
 * Keeps three places in step: the batch list, the index rows and the signal files that carry a
 * batch id. create_batch and delete_batch take the write lock and hold it to their end, while
 * assign_current_signals runs under its caller's lock. No write covers several files at once, so
 * the order of the writes decides what remains when one of them fails. Adoption reads the list
 * from disk again, which is why a new batch is stored before its signals are assigned.
 */
#include "backend/backtest/journal_batches.hpp"
#include "platform/private_names.hpp"

#include <unistd.h>

#include <vector>

namespace orv::backtest {

namespace {

// Serves batch records and index rows alike, as both keep the id in `batch_id`. A missing or
// non-string id matches nothing.
bool batch_record_matches(const Json& record, std::string_view id) {
  const std::string* b = journal_string_member(record, "batch_id");
  return b != nullptr && *b == id;
}

}  // namespace

JournalResult<Json> read_batches(const AppState& state) {
  auto read = read_json_file_optional(backtest_dir(state) / "batches.json");
  if (!read) return std::unexpected(std::move(read.error()));
  // A missing file is the normal state before the first batch, so it reads as an empty list rather
  // than an error.
  if (read->missing) return Json::array();
  if (!is_record_list(read->value)) return std::unexpected(std::string(kBatchesMalformed));
  return std::move(read->value);
}

JournalResult<Json> create_batch(const AppState& state, const Json& body, bool adopt) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  std::string digits = low40_hex(journal_now_ns(state));
  std::string id = "btbatch_" + digits;
  // Of the ten hex digits the first four are dropped: "00a1b2c3d4" gives "b2c3d4". A given name
  // that is blank after trimming keeps this default.
  std::string name = "回测批次 " + digits.substr(4);
  if (const std::string* given = journal_string_member(body, "name")) {
    std::string_view trimmed = journal_trim(*given);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  Json record = Json::object();
  record["batch_id"] = id;
  record["name"] = name;
  record["created_at"] = journal_now_secs(state);
  record["signal_count"] = 0;
  auto list = read_batches(state);
  if (!list) return std::unexpected(std::move(list.error()));
  list->push_back(record);
  // Must come before the adoption, which looks the id up in the stored file and returns 0 when it
  // is not there.
  if (auto e = write_json_atomic(backtest_dir(state) / "batches.json", *list, kBatchesLabel, kBatchesLimit))
    return std::unexpected(std::move(*e));
  if (!adopt) return record;
  auto adopted = assign_current_signals(state, id);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  // The stored record got its count during the adoption; this brings the local copy, which is the
  // reply, to the same number.
  record["signal_count"] = *adopted;
  return record;
}

JournalResult<uint64_t> assign_current_signals(const AppState& state, const std::string& batch_id) {
  auto list = read_batches(state);
  if (!list) return std::unexpected(std::move(list.error()));
  bool known = false;
  for (const Json& r : *list) known = known || batch_record_matches(r, batch_id);
  if (!known) return uint64_t{0};
  auto dir = backtest_dir(state);
  auto index = read_index_array(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  uint64_t now = journal_now_secs(state);
  uint64_t count = 0;
  for (Json& row : *index) {
    // Rows that already belong to a batch are passed over, so adoption never moves a signal
    // between batches.
    if (row.is_object() && !row_batch_id(row).empty()) continue;
    if (row.is_object()) {
      if (const std::string* id = journal_string_member(row, "signal_id")) {
        auto signal = read_signal_file(state, *id);
        if (!signal) return std::unexpected(std::move(signal.error()));
        // A row whose signal file is missing is no error: the row still gets the batch id below.
        if (!signal->missing) {
          signal->value["batch_id"] = batch_id;
          signal->value["updated_at"] = now;
          auto path = signal_file_path(state, *id);
          // Signal files are written before the index. If one of these writes fails, the stored
          // rows still show no batch, and a later adoption picks the same signals up again.
          if (auto e = write_json_atomic(*path, signal->value, kSignalLabel, kSignalLimit))
            return std::unexpected(std::move(*e));
        }
      }
      row["batch_id"] = batch_id;
    }
    ++count;
  }
  for (Json& r : *list) {
    if (batch_record_matches(r, batch_id)) r["signal_count"] = count;
  }
  if (auto e = write_json_atomic(dir / "index.json", *index, kIndexLabel, kIndexLimit))
    return std::unexpected(std::move(*e));
  if (auto e = write_json_atomic(dir / "batches.json", *list, kBatchesLabel, kBatchesLimit))
    return std::unexpected(std::move(*e));
  return count;
}

JournalResult<bool> delete_batch(const AppState& state, std::string_view raw_id) {
  auto guard = backtest_write_lock(state).lock();
  if (!guard) return std::unexpected(std::string(kLockBroken));
  std::string_view id = journal_trim(raw_id);
  // Signals outside a batch carry an empty `batch_id`, so a blank id must not reach the matching
  // below.
  if (id.empty()) return false;
  auto list = read_batches(state);
  if (!list) return std::unexpected(std::move(list.error()));
  // Both remaining lists are built in memory first, so an unreadable index ends the call before
  // anything is written.
  Json kept_batches = Json::array();
  bool removed = false;
  for (Json& r : *list) {
    if (batch_record_matches(r, id)) {
      removed = true;
      continue;
    }
    kept_batches.push_back(std::move(r));
  }
  if (!removed) return false;
  auto dir = backtest_dir(state);
  auto index = read_index_array(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  Json kept_rows = Json::array();
  std::vector<std::string> removed_ids;
  for (Json& row : *index) {
    if (row.is_object() && batch_record_matches(row, id)) {
      // The ids are kept aside because the rows naming them are dropped. A row without a string id
      // is dropped too, but leads to no file.
      if (const std::string* sid = journal_string_member(row, "signal_id")) removed_ids.push_back(*sid);
      continue;
    }
    kept_rows.push_back(std::move(row));
  }
  if (auto e = write_json_atomic(dir / "batches.json", kept_batches, kBatchesLabel, kBatchesLimit))
    return std::unexpected(std::move(*e));
  if (auto e = write_json_atomic(dir / "index.json", kept_rows, kIndexLabel, kIndexLimit))
    return std::unexpected(std::move(*e));
  // Files go only once no written index names them.
  for (const auto& sid : removed_ids) {
    // The result is ignored on purpose: the batch and its rows are already gone from the stored
    // lists, so a file that stays does not turn the deletion into a failure.
    if (auto path = signal_file_path(state, sid)) (void)remove_private_name(*path);
  }
  return true;
}

}  // namespace orv::backtest
