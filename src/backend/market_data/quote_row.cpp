/*
 * Turns loosely typed JSON rows into one quote record and writes that record as JSON. Three
 * decoders read a quote row, a universe row and a fundamentals row; parse_quote_row then joins
 * them for one code, and the result can be looked up by metric name or serialized. The decoders
 * keep a non-finite number as read, and the join turns it into none, both in copied members and in
 * results computed from it. Missing data is therefore carried as an empty MaybeNumber throughout
 * and appears as null in the output.
 */
#include "backend/market_data/quote_row.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "backend/history/history_payload_text.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace orv::market {
namespace {

bool quote_word_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only `a` is folded to lower case, so `b` must be given in lower case.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool quote_is_digit(char c) { return c >= '0' && c <= '9'; }

// A literal (unsigned, already checked) whose value no double holds: infinite
// above the largest double, zero below the smallest, as strtod reads them.
double quote_out_of_range(std::string_view literal, bool negative) {
  // The decimal order of the first nonzero digit, then the exponent's part.
  long order = 0;
  bool seen = false, point = false;
  std::size_t i = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      point = true;
    } else if (!seen && literal[i] != '0') {
      seen = true;
      if (!point) ++order;
    } else if (seen ? !point : point) {
      order += seen ? 1 : -1;
    }
  }
  long exponent = 0;
  if (i < literal.size()) {
    ++i;
    const bool minus = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    // The cap keeps a very long exponent from overflowing the long while leaving its sign
    // decisive.
    for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 1'000'000L);
    if (minus) exponent = -exponent;
  }
  // Only the sign of the sum matters, because the value is already known to be out of range.
  // "123e400" gives 3 + 400 and so infinity; "0.001e-400" gives -2 - 400 and so zero.
  const double magnitude = order + exponent > 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

// The index of `name` in `names`, or -1.
template <std::size_t N>
int quote_member_index(const std::string_view (&names)[N], std::string_view name) {
  // Names must match exactly, including case. The lengths are compared first, so memcmp never
  // reads past the shorter name.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i].size() == name.size() && std::memcmp(names[i].data(), name.data(), name.size()) == 0)
      return static_cast<int>(i);
  return -1;
}

MaybeNumber finite_or_none(double v) { return std::isfinite(v) ? MaybeNumber(v) : std::nullopt; }

// Separates "was read" from "can be computed with": an infinity read from text is present but not
// usable.
bool usable_number(const MaybeNumber& v) { return v && std::isfinite(*v); }

// The derived members need every input, and an input that is not finite makes
// the member none.
MaybeNumber quotient_pct(MaybeNumber num, MaybeNumber den) {
  // A zero denominator gives none, so a previous close of 0 yields no percentage.
  if (!usable_number(num) || !usable_number(den) || *den == 0) return std::nullopt;
  // The result is checked as well, because two finite inputs can still overflow.
  return finite_or_none(*num / *den * 100);
}

MaybeNumber quote_difference(MaybeNumber a, MaybeNumber b) {
  if (!usable_number(a) || !usable_number(b)) return std::nullopt;
  return finite_or_none(*a - *b);
}

MaybeNumber quote_product(MaybeNumber a, MaybeNumber b) {
  if (!usable_number(a) || !usable_number(b)) return std::nullopt;
  return finite_or_none(*a * *b);
}

// The first source that reads as a number supplies the value; a value that is
// not finite gives none without trying the next.
MaybeNumber first_readable_number(MaybeNumber a, MaybeNumber b) {
  // For an infinite `a` and a `b` of 5 the result is none, not 5.
  if (a) return finite_or_none(*a);
  if (b) return finite_or_none(*b);
  return std::nullopt;
}

MaybeNumber finite_value(MaybeNumber v) { return v ? finite_or_none(*v) : std::nullopt; }

// Writes the member with a trailing comma, which append_snapshot_quote_json relies on when it
// closes the object. The name is written without escaping, so it must need none.
void append_number_member(std::string& out, std::string_view name, const MaybeNumber& v) {
  out += '"';
  out += name;
  out += "\":";
  // JSON has no form for infinity or NaN, so both are written as null.
  if (v && std::isfinite(*v)) history::append_json_double(out, *v);
  else out += "null";
  out += ',';
}

void append_text_member(std::string& out, std::string_view name, const std::string& v) {
  out += '"';
  out += name;
  out += "\":";
  // Text values come from input rows, so they go through the JSON string writer, which escapes
  // them.
  cme::append_json_string(out, v);
  out += ',';
}

}  // namespace

// Accepts an optional sign, then digits with an optional point and exponent, or the words inf,
// infinity and nan in any case. "1.", ".5" and "+1.5" are numbers; "", "1e", " 1" and "0x10" are
// not. The syntax is checked by hand first, and from_chars then converts only what passed.
MaybeNumber parse_float_literal(std::string_view text) {
  std::string_view s = text;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  // A match means the body is not empty, so reading s[0] is valid even though the sign is
  // optional.
  if (quote_word_iequals(body, "inf") || quote_word_iequals(body, "infinity"))
    return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (quote_word_iequals(body, "nan")) return std::nan("");
  std::size_t digits = 0;
  while (i < s.size() && quote_is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && quote_is_digit(s[i])) ++i, ++digits;
  }
  // One digit on either side of the point is enough. This return also covers empty text, which
  // keeps the s[0] reads further down in bounds.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && quote_is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must be used up, so trailing blanks or units make it not a number.
  if (i != s.size()) return std::nullopt;
  // from_chars reads the same literal in every locale; it takes no '+'.
  const bool negative = s[0] == '-';
  // Both signs are removed and the minus is applied again at the end, which also gives
  // quote_out_of_range the unsigned literal it needs.
  const std::string_view unsigned_part = s.substr(s[0] == '+' || negative ? 1 : 0);
  double value = 0;
  auto [end, ec] = std::from_chars(unsigned_part.data(), s.data() + s.size(), value, std::chars_format::general);
  // from_chars leaves `value` untouched here and does not say whether the literal was too large or
  // too small, so the helper works that out from the text.
  if (ec == std::errc::result_out_of_range) return quote_out_of_range(unsigned_part, negative);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

// Quotes may hold numbers as JSON numbers or as strings. Other types, including null and booleans,
// give none.
MaybeNumber read_quote_number(const cme::JsonRef& value) {
  if (value.is_number()) return value.number_value();
  if (value.is_string()) return parse_float_literal(value.string_value());
  return std::nullopt;
}

QuoteRow decode_quote_row(const cme::JsonRef& row) {
  // Each name fills the slot at the same index in `slots` below, so the two lists must keep the
  // same order and length.
  static constexpr std::string_view kNames[] = {
      "price", "prev_close", "open", "high", "low", "bid1", "bid_vol1", "ask1", "ask_vol1", "speed",
      "volume", "amount", "three_day_change_pct", "five_day_change_pct", "month_change_pct", "turnover"};
  QuoteRow r;
  // A row that is not an object comes back with is_object still unset and no values read.
  if (!row.is_object()) return r;
  r.is_object = true;
  MaybeNumber* slots[] = {&r.price, &r.prev_close, &r.open,     &r.high,   &r.low,
                          &r.bid1,  &r.bid_vol1,   &r.ask1,     &r.ask_vol1, &r.speed,
                          &r.volume, &r.amount,    &r.three_day_change_pct, &r.five_day_change_pct,
                          &r.month_change_pct, &r.turnover};
  for (auto m : row.members()) {
    int i = quote_member_index(kNames, m.key());
    // A repeated member overwrites the earlier one even if it cannot be read: a number followed by
    // a null for the same name ends as none.
    if (i >= 0) *slots[i] = read_quote_number(m.value);
  }
  return r;
}

UniverseQuoteRow decode_universe_row(const cme::JsonRef& row) {
  // The positions are the case numbers of the switch below, so inserting a name means renumbering
  // the cases.
  static constexpr std::string_view kNames[] = {"name", "stock_name", "exchange", "board",
                                                "status", "list_date", "is_st"};
  UniverseQuoteRow u;
  if (!row.is_object()) return u;
  u.is_object = true;
  // Both are held back until the loop ends, because the choice between them must not depend on
  // their order in the row.
  std::optional<cme::JsonRef> name, stock_name;
  for (auto m : row.members()) {
    switch (quote_member_index(kNames, m.key())) {
      case 0: name = m.value; break;
      case 1: stock_name = m.value; break;
      case 2: u.exchange = json_ref_text(m.value); break;
      case 3: u.board = json_ref_text(m.value); break;
      case 4: u.status = json_ref_text(m.value); break;
      case 5: u.list_date = json_ref_text(m.value); break;
      // Only a JSON true sets the flag; 1 or "true" leaves it false.
      case 6: u.is_st = m.value.type() == cme::JsonType::kBool && m.value.bool_value(); break;
      default: break;
    }
  }
  // Presence decides, not content: {"name":null,"stock_name":"X"} gives an empty name, since a
  // null reads as empty text.
  u.name = json_ref_text(name ? name : stock_name);
  return u;
}

FundamentalsRow decode_fundamentals_row(const cme::JsonRef& row) {
  // As in the universe decoder, the positions here are the case numbers of the switch.
  static constexpr std::string_view kNames[] = {
      "name",        "stock_name",   "industry",          "sw2_name",           "sw1_name",
      "float_shares", "float_share", "total_shares",      "total_share",        "prev_trade_volume",
      "five_day_ago_close", "three_day_change_pct", "five_day_change_pct", "month_change_pct",
      "pe_ttm",      "pe"};
  FundamentalsRow f;
  if (!row.is_object()) return f;
  f.is_object = true;
  std::optional<cme::JsonRef> name, stock_name, industry, sw2, sw1;
  // The outer optional says whether the member was present and the inner one whether it could be
  // read.
  std::optional<MaybeNumber> float_shares, float_share, total_shares, total_share;
  for (auto m : row.members()) {
    switch (quote_member_index(kNames, m.key())) {
      case 0: name = m.value; break;
      case 1: stock_name = m.value; break;
      case 2: industry = m.value; break;
      case 3: sw2 = m.value; break;
      case 4: sw1 = m.value; break;
      case 5: float_shares = read_quote_number(m.value); break;
      case 6: float_share = read_quote_number(m.value); break;
      case 7: total_shares = read_quote_number(m.value); break;
      case 8: total_share = read_quote_number(m.value); break;
      case 9: f.prev_trade_volume = read_quote_number(m.value); break;
      case 10: f.five_day_ago_close = read_quote_number(m.value); break;
      case 11: f.three_day_change_pct = read_quote_number(m.value); break;
      case 12: f.five_day_change_pct = read_quote_number(m.value); break;
      case 13: f.month_change_pct = read_quote_number(m.value); break;
      case 14: f.pe_ttm = read_quote_number(m.value); break;
      case 15: f.pe = read_quote_number(m.value); break;
      default: break;
    }
  }
  f.name = json_ref_text(name ? name : stock_name);
  // The first member present wins, in the order industry, sw2_name, sw1_name, even when its text
  // is empty.
  f.industry = json_ref_text(industry ? industry : sw2 ? sw2 : sw1);
  // A float_shares that is present but unreadable gives none and does not fall back to
  // float_share: null beside a float_share of 5 stays none.
  f.float_shares = float_shares ? *float_shares : float_share ? *float_share : std::nullopt;
  f.total_shares = total_shares ? *total_shares : total_share ? *total_share : std::nullopt;
  return f;
}

// Joins one code's quote row with its optional universe and fundamentals rows. Either pointer may
// be null, in which case an empty static row stands in and the members drawn from it stay empty.
SnapshotQuote parse_quote_row(std::string_view code, const QuoteRow& r, const UniverseQuoteRow* universe,
                              const FundamentalsRow* fundamentals) {
  static const UniverseQuoteRow kNoUniverse;
  static const FundamentalsRow kNoFundamentals;
  const UniverseQuoteRow& u = universe ? *universe : kNoUniverse;
  const FundamentalsRow& f = fundamentals ? *fundamentals : kNoFundamentals;

  SnapshotQuote q;
  q.id = std::string(code);
  q.symbol = q.id;
  // The name falls back from the universe row to the fundamentals row and last to the code, so it
  // is empty only when the code is.
  if (u.is_object && !u.name.empty()) q.name = u.name;
  else if (f.is_object && !f.name.empty()) q.name = f.name;
  else q.name = q.id;
  q.exchange = u.exchange;
  q.board = u.board;
  q.status = u.status;
  q.list_date = u.list_date;
  q.is_st = u.is_st;
  q.industry = f.industry;

  q.price = finite_value(r.price);
  q.prev_close = finite_value(r.prev_close);
  q.open = finite_value(r.open);
  q.high = finite_value(r.high);
  q.low = finite_value(r.low);
  q.bid1 = finite_value(r.bid1);
  q.bid_vol1 = finite_value(r.bid_vol1);
  q.ask1 = finite_value(r.ask1);
  q.ask_vol1 = finite_value(r.ask_vol1);
  q.speed = finite_value(r.speed);
  q.volume = finite_value(r.volume);
  q.amount = finite_value(r.amount);

  // Derived members use the values as read, so a non-finite input gives none.
  q.change_amount = quote_difference(r.price, r.prev_close);
  // With a price of 10.5 and a previous close of 10 the difference is 0.5 and the result 5, a
  // percentage and not a fraction.
  q.change_pct = quotient_pct(quote_difference(r.price, r.prev_close), r.prev_close);
  q.volume_shares = quote_product(r.volume, 100.0);
  // The row's volume is multiplied by 100 before it is set against the share count: a volume of
  // 5,000 with 10,000,000 float shares gives 500,000 / 10,000,000 * 100 = 5. The result is
  // computed here and not copied from the row's own turnover member.
  q.turnover = quotient_pct(quote_product(r.volume, 100.0), f.float_shares);
  // A plain ratio, not a percentage; the 100 is the same volume factor as above. A volume of 5,000
  // against a previous volume of 400,000 gives 500,000 / 400,000 = 1.25.
  q.volume_ratio = usable_number(r.volume) && usable_number(f.prev_trade_volume) && *f.prev_trade_volume != 0
                       ? finite_or_none(*r.volume * 100 / *f.prev_trade_volume)
                       : std::nullopt;
  q.float_market_value = quote_product(r.price, f.float_shares);
  q.total_market_value = quote_product(r.price, f.total_shares);
  // The day's range is measured against the previous close, not against the low: a high of 10.6
  // and a low of 10.1 on a close of 10 give about 5.
  q.amplitude = quotient_pct(quote_difference(r.high, r.low), r.prev_close);
  q.open_change_pct = quotient_pct(quote_difference(r.open, r.prev_close), r.prev_close);

  // The quote row's own figure is preferred, and the fundamentals row is asked only when the first
  // has no readable number.
  q.three_day_change_pct = first_readable_number(r.three_day_change_pct, f.three_day_change_pct);
  // Once both inputs were read, the computed change is final: a five_day_ago_close of 0 gives
  // none, and the ready-made percentages are not tried. A price of 11 against a close of 10 gives
  // 10.
  if (r.price && f.five_day_ago_close) {
    q.five_day_change_pct = quotient_pct(quote_difference(r.price, f.five_day_ago_close), f.five_day_ago_close);
  } else {
    q.five_day_change_pct = first_readable_number(r.five_day_change_pct, f.five_day_change_pct);
  }
  q.month_change_pct = first_readable_number(r.month_change_pct, f.month_change_pct);
  // A missing pe_ttm is filled from pe, so the two output members can hold the same figure.
  q.pe_ttm = first_readable_number(f.pe_ttm, f.pe);
  q.pe = finite_value(f.pe);
  return q;
}

// Looks a member up by its output name. An unknown metric gives none, just as a known metric
// without a value does, so callers cannot tell the two apart from the result.
MaybeNumber quote_metric(const SnapshotQuote& q, std::string_view metric) {
  struct Entry {
    std::string_view name;
    MaybeNumber SnapshotQuote::*member;
  };
  // Only these names can be looked up; other numeric members, such as open or pe, give none. A new
  // metric needs one more row here.
  static constexpr Entry kMetrics[] = {
      {"price", &SnapshotQuote::price},
      {"speed", &SnapshotQuote::speed},
      {"volume", &SnapshotQuote::volume},
      {"amount", &SnapshotQuote::amount},
      {"pe_ttm", &SnapshotQuote::pe_ttm},
      {"turnover", &SnapshotQuote::turnover},
      {"amplitude", &SnapshotQuote::amplitude},
      {"change_pct", &SnapshotQuote::change_pct},
      {"volume_ratio", &SnapshotQuote::volume_ratio},
      {"open_change_pct", &SnapshotQuote::open_change_pct},
      {"month_change_pct", &SnapshotQuote::month_change_pct},
      {"float_market_value", &SnapshotQuote::float_market_value},
      {"total_market_value", &SnapshotQuote::total_market_value},
      {"five_day_change_pct", &SnapshotQuote::five_day_change_pct},
      {"three_day_change_pct", &SnapshotQuote::three_day_change_pct},
  };
  for (const Entry& e : kMetrics)
    if (e.name == metric) return q.*e.member;
  return std::nullopt;
}

// Appends one object to `out` and keeps what is already there, so a caller can build a list in a
// single string. The members are written in alphabetical order of their names, and a new one has
// to be placed by hand to keep that order.
void append_snapshot_quote_json(std::string& out, const SnapshotQuote& q, std::optional<std::uint64_t> member_rank) {
  out += '{';
  append_number_member(out, "amount", q.amount);
  append_number_member(out, "amplitude", q.amplitude);
  append_number_member(out, "ask1", q.ask1);
  append_number_member(out, "ask_vol1", q.ask_vol1);
  append_number_member(out, "bid1", q.bid1);
  append_number_member(out, "bid_vol1", q.bid_vol1);
  append_text_member(out, "board", q.board);
  append_number_member(out, "change_amount", q.change_amount);
  append_number_member(out, "change_pct", q.change_pct);
  append_text_member(out, "exchange", q.exchange);
  append_number_member(out, "five_day_change_pct", q.five_day_change_pct);
  append_number_member(out, "float_market_value", q.float_market_value);
  append_number_member(out, "high", q.high);
  append_text_member(out, "id", q.id);
  append_text_member(out, "industry", q.industry);
  out += q.is_st ? "\"is_st\":true," : "\"is_st\":false,";
  append_text_member(out, "list_date", q.list_date);
  append_number_member(out, "low", q.low);
  // Without a rank the member is left out altogether, unlike a missing number, which is written as
  // null.
  if (member_rank) out += "\"member_rank\":" + std::to_string(*member_rank) + ',';
  append_number_member(out, "month_change_pct", q.month_change_pct);
  append_text_member(out, "name", q.name);
  append_number_member(out, "open", q.open);
  append_number_member(out, "open_change_pct", q.open_change_pct);
  append_number_member(out, "pe", q.pe);
  append_number_member(out, "pe_ttm", q.pe_ttm);
  append_number_member(out, "prev_close", q.prev_close);
  append_number_member(out, "price", q.price);
  append_number_member(out, "speed", q.speed);
  append_text_member(out, "status", q.status);
  append_text_member(out, "symbol", q.symbol);
  append_number_member(out, "three_day_change_pct", q.three_day_change_pct);
  append_number_member(out, "total_market_value", q.total_market_value);
  append_number_member(out, "turnover", q.turnover);
  append_number_member(out, "volume", q.volume);
  append_number_member(out, "volume_ratio", q.volume_ratio);
  append_number_member(out, "volume_shares", q.volume_shares);
  // Every member ends in a comma, so the last one is overwritten by the closing brace. This holds
  // because volume_shares is written unconditionally.
  out.back() = '}';
}

std::string snapshot_quote_json(const SnapshotQuote& quote) {
  std::string out;
  append_snapshot_quote_json(out, quote);
  return out;
}

}  // namespace orv::market
