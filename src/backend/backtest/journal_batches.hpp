// Batches of the journal: batches.json (an array of batch records, oldest
// first) and the adoption and removal of their signals. Membership lives in
// the `batch_id` of a signal's index row and signal file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/backtest/journal_store.hpp"

namespace orv::backtest {

inline constexpr std::string_view kBatchesMalformed = "batches.json 格式异常";

// The stored list: missing gives [], anything but is_record_list
// kBatchesMalformed.
JournalResult<Json> read_batches(const AppState& state);

// Appends a new batch record (name from the body's trimmed `name`, else the
// default "回测批次 <last six hex digits>") and, with `adopt`, moves every
// signal of no batch into it. Holds the write lock. Returns the record.
JournalResult<Json> create_batch(const AppState& state, const Json& body, bool adopt);

// Gives every index row of no batch (and its signal file) the batch id; sets
// the stored record's `signal_count`. The caller holds the write lock. 0 and
// no change when no batch has the id.
JournalResult<uint64_t> assign_current_signals(const AppState& state, const std::string& batch_id);

// Removes the batch (id trimmed) with its index rows and signal files: writes
// batches.json, then index.json, then deletes the files. False when the id is
// blank or no batch has it. Holds the write lock.
JournalResult<bool> delete_batch(const AppState& state, std::string_view batch_id);

}  // namespace orv::backtest
