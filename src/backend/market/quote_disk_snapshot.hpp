// The disk snapshot source of GET /quotes: picks the snapshot file by the
// route's own freshness rule, looks every requested symbol up under its
// snapshot key, and writes the UDF quotes payload
// {"d":[{"n":..,"s":"ok","v":{..}} | {"n":..,"s":"error"}, ...],"s":"ok"}
// straight from the typed rows, in request order.
//
// The snapshot is decoded once per file generation (shared with the other
// quote views); rows are found through the document's exact-symbol index, the
// same first match as a scan of the rows in file order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/market_data/quote_snapshot.hpp"
#include "backend/market_packages/index_authority.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// The payload for `symbols` from the first usable candidate of
// quote_snapshot_paths: a file that exists and whose age (the largest age when
// it cannot be read) is not stale under snapshot_is_stale(age, allow_stale).
// Fails with "disk snapshot stale" when no candidate is usable, else with the
// chosen file's read or parse error text. Blocking: run it on the pool.
Result<std::string> disk_quote_snapshot_load(const AppState& state, std::span<const std::string> symbols,
                                             bool allow_stale);

// The payload of a decoded snapshot (pure): names from `catalog` (may be
// null), computed turnover from `float_shares`.
std::string disk_quotes_payload(const QuoteSnapshotDocument& snapshot, std::span<const std::string> symbols,
                                const MarketCatalog* catalog, const FloatShareTable& float_shares);

// The first row whose `symbol` text equals `code`, by the index; null when none.
const SnapshotRow* quote_row_by_symbol(const QuoteSnapshotDocument& snapshot, std::string_view code);
// The same by a scan of every row (the reference of the index).
const SnapshotRow* quote_row_by_scan(const QuoteSnapshotDocument& snapshot, std::string_view code);

// Appends the entry of one requested symbol: the error entry when `row` is
// null, its price is not above 0 or its prev_close is unreadable.
void append_disk_quote_entry(std::string& out, std::string_view requested, std::string_view code,
                             const SnapshotRow* row, const MarketCatalog* catalog, const FloatShareTable& float_shares);

// {"d":[one error entry per symbol],"s":"ok"}.
std::string unavailable_quotes_payload(std::span<const std::string> symbols);

// Whether a snapshot error means "worth waiting for": the text, ASCII
// lower-cased, contains "stale", "missing" or "no such file".
bool snapshot_error_is_pending(std::string_view text);

}  // namespace orv::market
