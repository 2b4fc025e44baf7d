/*
 * Turns a decoded quote snapshot into the JSON text of the quotes reply. Loading picks the first
 * candidate file that is fresh enough, decodes it, and adds catalog names and float shares; the
 * payload writer then maps each requested symbol to its lookup code, finds the row by index and
 * appends one entry. Members are appended as text with a trailing comma each, so the order of the
 * calls is the order in the reply.
 */
#include "backend/market/quote_disk_snapshot.hpp"

#include <cmath>
#include <limits>

#include "backend/core/state.hpp"
#include "backend/history/history_payload_text.hpp"
#include "backend/market/quote_symbols.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/json_members.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_value.hpp"

namespace orv::market {
namespace {

// Rounds half away from zero to `digits` decimals.
double disk_quote_round(double value, int digits) {
  // For 0.03125 and 4 digits: 312.5 rounds to 313 and gives 0.0313; the negative value gives
  // -0.0313.
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

void disk_quote_number(std::string& out, std::string_view name, std::optional<double> value) {
  out += '"';
  out += name;
  out += "\":";
  // JSON has no NaN or infinity, so such a value is written as null, just like a missing one.
  if (value && std::isfinite(*value)) history::append_json_double(out, *value);
  else out += "null";
  out += ',';
}

void disk_quote_error_entry(std::string& out, std::string_view requested) {
  out += "{\"n\":";
  cme::append_json_string(out, requested);
  out += ",\"s\":\"error\"}";
}

// The row's turnover, else the rate from volume, amount, price and float shares.
std::optional<double> disk_quote_turnover(const QuoteRow& q, std::string_view code, const FloatShareTable& floats) {
  if (q.turnover) return q.turnover;
  if (!q.volume || !(*q.volume > 0)) return std::nullopt;
  const double v = *q.volume;
  // Starts from the assumption that volume counts lots of 100 shares; without an amount or a price
  // this stands.
  double shares = v * 100;
  if (q.amount && q.price) {
    // Amount over volume times price is near 100 for lots and near 1 for shares. With volume 1200
    // and price 10, an amount of 1,200,000 gives 100, so 120,000 shares; an amount of 12,000 gives
    // 1, so 1,200 shares. The lower bound of 1.0 keeps the divisor from being 0.
    const double r = *q.amount / std::max(v * *q.price, 1.0);
    // Written as a negated range so that a NaN ratio also falls to the plain share count.
    if (!(r >= 50 && r <= 150)) shares = v;
  }
  auto it = floats.find(std::string(code));
  // A float share count of 0 or below would make the rate infinite or negative, so it counts as
  // unknown.
  if (it == floats.end() || !(it->second > 0)) return std::nullopt;
  return shares / it->second * 100;
}

}  // namespace

const SnapshotRow* quote_row_by_symbol(const QuoteSnapshotDocument& snapshot, std::string_view code) {
  auto it = snapshot.symbol_index.find(std::string(code));
  return it == snapshot.symbol_index.end() ? nullptr : &snapshot.rows[it->second];
}

const SnapshotRow* quote_row_by_scan(const QuoteSnapshotDocument& snapshot, std::string_view code) {
  // A row without a symbol compares as "", so an empty code finds the first such row.
  for (const SnapshotRow& row : snapshot.rows)
    if (row.symbol.value_or("") == code) return &row;
  return nullptr;
}

void append_disk_quote_entry(std::string& out, std::string_view requested, std::string_view code,
                             const SnapshotRow* row, const MarketCatalog* catalog, const FloatShareTable& floats) {
  // A prev_close of 0 is let through here; only a missing one gives the error entry.
  if (!row || !row->quote.price || !(*row->quote.price > 0) || !row->quote.prev_close) {
    disk_quote_error_entry(out, requested);
    return;
  }
  const QuoteRow& q = row->quote;
  const double price = *q.price;
  const double prev = *q.prev_close;
  // Without a catalog, or for a code it does not know, the code itself serves as name and full
  // name and the exchange stays empty.
  std::string name(code), exchange, full_name(code);
  if (catalog)
    if (auto instrument = classify_catalog_symbol(*catalog, code)) {
      name = std::move(instrument->name);
      exchange = std::move(instrument->exchange);
      full_name = std::move(instrument->full_name);
    }
  const double diff = price - prev;
  std::optional<double> ch = disk_quote_round(diff, 4);
  // A zero previous close would divide by zero, so the percentage is set to 0 while `ch` still
  // shows the full difference.
  std::optional<double> chp = prev == 0 ? 0.0 : disk_quote_round(diff / prev * 100, 2);
  out += "{\"n\":";
  cme::append_json_string(out, requested);
  out += ",\"s\":\"ok\",\"v\":{";
  disk_quote_number(out, "amount", q.amount);
  disk_quote_number(out, "ch", ch);
  disk_quote_number(out, "chp", chp);
  market_data::append_text_member(out, "description", name);
  market_data::append_text_member(out, "exchange", exchange);
  market_data::append_text_member(out, "full_name", full_name);
  disk_quote_number(out, "high_price", q.high);
  disk_quote_number(out, "low_price", q.low);
  disk_quote_number(out, "lp", price);
  disk_quote_number(out, "open_price", q.open);
  market_data::append_text_member(out, "original_name", code);
  disk_quote_number(out, "prev_close_price", prev);
  market_data::append_text_member(out, "short_name", name != code ? std::string(code) + " " + name : name);
  market_data::append_text_member(out, "symbol", code);
  disk_quote_number(out, "turnover", disk_quote_turnover(q, code, floats));
  disk_quote_number(out, "volume", q.volume);
  // Overwrites the comma left by the last member with the brace that closes `v`; the next line
  // closes the entry.
  out.back() = '}';
  out += '}';
}

std::string disk_quotes_payload(const QuoteSnapshotDocument& snapshot, std::span<const std::string> symbols,
                                const MarketCatalog* catalog, const FloatShareTable& floats) {
  std::string out;
  out.reserve(symbols.size() * 420 + 16);
  out += "{\"d\":[";
  bool first = true;
  for (const std::string& symbol : symbols) {
    if (!first) out += ',';
    first = false;
    // The row is looked up by the normalized code, but the entry's `n` repeats the symbol as
    // requested, so the caller can match replies to its own spelling.
    const std::string code = quote_lookup_code(catalog, symbol);
    append_disk_quote_entry(out, symbol, code, quote_row_by_symbol(snapshot, code), catalog, floats);
  }
  out += "],\"s\":\"ok\"}";
  return out;
}

Result<std::string> disk_quote_snapshot_load(const AppState& state, std::span<const std::string> symbols,
                                             bool allow_stale) {
  const WallTime now = market_data_now(state);
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (const auto& candidate : quote_snapshot_paths(state.runtime)) {
    auto identity = stat_file_identity(candidate);
    if (!identity) continue;
    // An age that cannot be determined (a time stamp after now) is the largest age.
    const std::uint64_t age = identity->mtime_ns <= now_ns
                                  ? static_cast<std::uint64_t>((now_ns - identity->mtime_ns) / 1'000'000'000)
                                  : std::numeric_limits<std::uint64_t>::max();
    if (snapshot_is_stale(age, allow_stale, now)) continue;
    auto snapshot = load_quote_snapshot_file(candidate, *identity);
    // A fresh file that cannot be decoded ends the search with its error; later candidates are not
    // tried.
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto catalog = current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
    // The catalog only supplies names, so failing to load it does not fail the quotes.
    const MarketCatalog* names = catalog ? catalog->get() : nullptr;
    return disk_quotes_payload(**snapshot, symbols, names, load_float_shares(state.runtime.app_data_dir));
  }
  // The word "stale" in this message matters: snapshot_error_is_pending looks for it to tell a
  // wait from a real failure.
  return fail("disk_snapshot_stale", "disk snapshot stale");
}

std::string unavailable_quotes_payload(std::span<const std::string> symbols) {
  std::string out = "{\"d\":[";
  bool first = true;
  for (const std::string& symbol : symbols) {
    if (!first) out += ',';
    first = false;
    disk_quote_error_entry(out, symbol);
  }
  out += "],\"s\":\"ok\"}";
  return out;
}

bool snapshot_error_is_pending(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("stale") != std::string::npos || lower.find("missing") != std::string::npos ||
         lower.find("no such file") != std::string::npos;
}

}  // namespace orv::market
