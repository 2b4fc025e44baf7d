// One normalised quote per security: the typed rows of the quote snapshot,
// the securities universe and the fundamentals cache, decoded straight from
// the strict reader's values with only the members the quote views read, and
// `parse_quote_row`, which joins the three into a `SnapshotQuote`.
//
// Number reading: a JSON number, or a string whose whole text is a floating
// point literal (optional sign, digits with optional fraction and exponent,
// or inf / infinity / nan in any case; blanks make it unreadable). Anything
// else reads as no value. Text reading goes through json_scalar_text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cme {
class JsonRef;
}

namespace orv::market {

using MaybeNumber = std::optional<double>;

// A member of a snapshot row that the quote reads (R). `present` is false for a
// row that was not an object.
struct QuoteRow {
  bool is_object = false;
  MaybeNumber price, prev_close, open, high, low, bid1, bid_vol1, ask1, ask_vol1, speed, volume, amount;
  MaybeNumber three_day_change_pct, five_day_change_pct, month_change_pct;
  MaybeNumber turnover;  // read by GET /quotes only
};

// A row of the securities universe (U).
struct UniverseQuoteRow {
  bool is_object = false;
  std::string name;  // text of `name`, of `stock_name` when `name` is absent
  std::string exchange, board, status, list_date;
  bool is_st = false;  // only a JSON boolean true
};

// A row of the fundamentals cache (F).
struct FundamentalsRow {
  bool is_object = false;
  std::string name;      // as for the universe
  std::string industry;  // `industry`, else `sw2_name`, else `sw1_name`, by presence
  MaybeNumber float_shares;  // `float_shares`, `float_share` when the first is absent
  MaybeNumber total_shares;  // `total_shares`, `total_share` when the first is absent
  MaybeNumber prev_trade_volume, five_day_ago_close, three_day_change_pct, five_day_change_pct,
      month_change_pct, pe_ttm, pe;
};

// The merged quote: exactly these 35 members, declared (and written) in
// ascending byte order of their names. Numbers are none when missing or not
// finite and are written as null then.
struct SnapshotQuote {
  MaybeNumber amount, amplitude, ask1, ask_vol1, bid1, bid_vol1;
  std::string board;
  MaybeNumber change_amount, change_pct;
  std::string exchange;
  MaybeNumber five_day_change_pct, float_market_value, high;
  std::string id, industry;
  bool is_st = false;
  std::string list_date;
  MaybeNumber low, month_change_pct;
  std::string name;
  MaybeNumber open, open_change_pct, pe, pe_ttm, prev_close, price, speed;
  std::string status, symbol;
  MaybeNumber three_day_change_pct, total_market_value, turnover, volume, volume_ratio, volume_shares;

  bool operator==(const SnapshotQuote&) const = default;
};

// The number reading of one value (see above).
MaybeNumber read_quote_number(const cme::JsonRef& value);
// The number reading of a text ("10.5" reads, " 10.5" does not).
MaybeNumber parse_float_literal(std::string_view text);

// Decoders of one row value of each file; a value that is not an object gives
// a row with `is_object` false. A repeated member keeps its later value.
QuoteRow decode_quote_row(const cme::JsonRef& row);
UniverseQuoteRow decode_universe_row(const cme::JsonRef& row);
FundamentalsRow decode_fundamentals_row(const cme::JsonRef& row);

// Joins a snapshot row with the code's universe and fundamentals rows (either
// may be null). `code` fills `id`, `symbol` and the last fallback of `name`.
// Never fails: unreadable members give empty texts, false or none.
SnapshotQuote parse_quote_row(std::string_view code, const QuoteRow& row, const UniverseQuoteRow* universe,
                              const FundamentalsRow* fundamentals);

// The member of `quote` named by a member metric name (see
// normalize_member_metric), or none for any other name.
MaybeNumber quote_metric(const SnapshotQuote& quote, std::string_view metric);

// Appends the quote as one compact JSON object (members in byte order). With
// `member_rank` the object also holds that member (a block member's position
// in its ordered table), in its byte-order place.
void append_snapshot_quote_json(std::string& out, const SnapshotQuote& quote,
                                std::optional<std::uint64_t> member_rank = std::nullopt);
std::string snapshot_quote_json(const SnapshotQuote& quote);

}  // namespace orv::market
