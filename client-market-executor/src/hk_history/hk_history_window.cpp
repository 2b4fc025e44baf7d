/*
 * Admits HK index futures history that arrives as parsed JSON and turns its rows into chart bars,
 * or fails with the code of the first check that refuses it. Control runs from the window and
 * version through array lengths, content hash, times and window selection to the session rules,
 * and ends in one walk over the rows. Later steps lean on earlier ones: the walk advances twelve
 * columns together because their lengths were compared before. The window text written here feeds
 * both the window key and the content hash, so changing one byte of it changes both. A per-call
 * cache of trading-day sessions is shared by the rows.
 */
#include "hk_history/hk_history_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "canonical_json.hpp"
#include "derive/calendar_date.hpp"
#include "futures_window/window_selection.hpp"
#include "json_text_out.hpp"
#include "saturating_int.hpp"
#include "source_session_state.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

// Both names are 16 characters long, which the size test in check_hk_history_window relies on; a
// longer or shorter name added here would be refused there.
constexpr std::string_view kHkCanonicals[] = {"future:HKEX:HSI0", "future:HKEX:MHI0"};

bool is_window_resolution(std::string_view r) {
  return r == "1" || r == "5" || r == "15" || r == "30" || r == "60" || r == "1D";
}

// Reads shape only: missing members and wrong types fail here, while ranges, known values and the
// key itself are left to check_hk_history_window. The key is passed in separately because it sits
// beside the window in the payload, not inside it.
Result<HkHistoryWindow> read_payload_window(JsonRef window, JsonRef key) {
  HkHistoryWindow w;
  auto need = [&](std::string_view name) -> std::optional<JsonRef> { return last_member(window, name); };
  auto text = [&](std::string_view name, std::string& out) {
    auto v = need(name);
    if (!v || !v->is_string()) return false;
    out = std::string(v->string_value());
    return true;
  };
  auto bad = [] { return fail("hk_history_window_invalid"); };
  if (!text("canonical", w.canonical) || !text("resolution", w.resolution)) return bad();
  auto from = need("from");
  auto to = need("to");
  auto countback = need("countback");
  if (!from || !to || !countback) return bad();
  auto f = read_i64(*from);
  auto t = read_i64(*to);
  auto c = read_u64(*countback);
  if (!f || !t || !c) return bad();
  w.from = *f;
  w.to = *t;
  w.countback = *c;
  if (!text("price_mode", w.price_mode)) return bad();
  auto rules = need("rules_identity");
  if (!rules) return bad();
  auto identity = read_rule_identity(*rules);
  if (!identity) return bad();
  w.rules_identity = std::move(*identity);
  if (!text("source_contract", w.source_contract)) return bad();
  if (!key.is_string()) return bad();
  w.history_key = std::string(key.string_value());
  return w;
}

// NaN and infinities fail the finite test, so a caller may pass NaN for a value that was not a
// number. 25000 passes, 0 and 25000.5 do not.
bool gate_whole_positive(double d) { return std::isfinite(d) && d > 0 && d == std::trunc(d); }
// Zero is allowed here, unlike for prices, because a bar may have no trades or no open interest.
// Null is not a number and fails, so callers that accept null test for it first.
bool gate_whole_non_negative(JsonRef v) {
  if (!v.is_number()) return false;
  double d = v.number_value();
  return std::isfinite(d) && d >= 0 && d == std::trunc(d);
}

// Keeps the number kind the JSON had, so a large integer volume is not rounded through a double.
// Strings, arrays and objects would turn into null; the row checks refuse those before this is
// called.
HkScalar gate_scalar_of(JsonRef v) {
  switch (v.type()) {
    case JsonType::kNull: return HkScalar::null();
    case JsonType::kBool: return HkScalar::boolean(v.bool_value());
    case JsonType::kUInt: { HkScalar s; s.kind = HkScalar::Kind::kUInt; s.u = v.uint_value(); return s; }
    case JsonType::kInt: return HkScalar::integer(v.int_value());
    case JsonType::kFloat: return HkScalar::floating(v.float_value());
    default: return HkScalar::null();
  }
}

// The twelve row arrays, in canonical (name) order of the hashed bars object.
enum Col { kColBarEnd, kColBarStart, kColC, kColCompleted, kColH, kColL, kColO, kColOpenInterest, kColT, kColTradingDay, kColV, kColVolumeUnit, kPayloadCols };
// Indexed by Col, so both must keep the same order. That order is also the order in which the
// content hash writes the columns; moving an entry would change the hash of every payload.
constexpr std::string_view kPayloadColNames[kPayloadCols] = {"bar_end", "bar_start", "c", "completed", "h", "l",
                                                "o", "open_interest", "t", "trading_day", "v", "volume_unit"};
// True means the column is read from `ov_hk_futures`, false that it is read from the top level of
// the payload.
constexpr bool kPayloadColInMeta[kPayloadCols] = {true, true, false, true, false, false, false, true, false, true, false, true};

}  // namespace

// Looks at the last day used, then at the cache, and only then resolves the session. A day that
// fails to resolve is not cached, so asking again repeats the work. Returned pointers stay valid
// as later days are added, because std::map does not move its nodes.
const HkDaySessions::Day* HkDaySessions::get(std::string_view day) {
  if (last_ && last_->session.trading_day == day) return last_;
  auto it = cache_.find(day);
  if (it == cache_.end()) {
    auto s = hk_day_session(rules_, engine_, canonical_, day);
    if (!s) return nullptr;
    // The runs are derived before the session is moved into the cache on the next line.
    SessionRuns runs = session_runs(*s);
    it = cache_.emplace(std::string(day), Day{std::move(*s), std::move(runs)}).first;
  }
  last_ = &it->second;
  return last_;
}

const HkDaySessions::Day* HkDaySessions::find(std::string_view day) const {
  auto it = cache_.find(day);
  return it == cache_.end() ? nullptr : &it->second;
}

SessionResult<std::optional<HkDaySessions::MinuteSpan>> HkDaySessions::minute_span(std::string_view day) const {
  const auto span_of = [](const std::vector<std::int64_t>& ends) -> std::optional<MinuteSpan> {
    if (ends.empty()) return std::nullopt;
    return MinuteSpan{ends.front(), ends.back()};
  };
  // A day already in the cache is answered from there; otherwise the session is dropped on return
  // and the cache is left untouched, which lets this method be const.
  if (const Day* known = find(day)) return span_of(known->session.minute_ends);
  auto s = hk_day_session(rules_, engine_, canonical_, day);
  if (!s) return std::unexpected(s.error());
  return span_of(s->minute_ends);
}

// Members are in name order without spaces because build_hk_history_window compares this text byte
// for byte with the canonical text of the payload's own `rules_identity`.
void append_rule_identity(std::string& out, const RuleIdentity& identity) {
  out += "{\"calendar_sha256\":";
  append_json_string(out, identity.calendar_sha256);
  out += ",\"rules_sha256\":";
  append_json_string(out, identity.rules_sha256);
  out += '}';
}

JsonValue write_rule_identity(const RuleIdentity& identity) {
  JsonValue v = JsonValue::object();
  v.set("calendar_sha256", identity.calendar_sha256);
  v.set("rules_sha256", identity.rules_sha256);
  return v;
}

// Members are written in name order so that the text matches the canonical form. `history_key` is
// left out since it is the hash of this very text.
void append_hk_window_object(std::string& out, const HkHistoryWindow& w) {
  out += "{\"canonical\":";
  append_json_string(out, w.canonical);
  out += ",\"countback\":";
  append_u64(out, w.countback);
  out += ",\"from\":";
  append_i64(out, w.from);
  out += ",\"price_mode\":";
  append_json_string(out, w.price_mode);
  out += ",\"resolution\":";
  append_json_string(out, w.resolution);
  out += ",\"rules_identity\":";
  append_rule_identity(out, w.rules_identity);
  out += ",\"source_contract\":";
  append_json_string(out, w.source_contract);
  out += ",\"to\":";
  append_i64(out, w.to);
  out += '}';
}

// The tag is put in front of the digest and is not part of the hashed text.
std::string hk_history_window_key(const HkHistoryWindow& window) {
  std::string text;
  append_hk_window_object(text, window);
  return std::string(kHkWindowKeyTag) + sha256_hex(text);
}

// Nothing here looks at the payload or the clock. The key is compared last, so its hash is
// computed only for a window whose other members already pass.
bool check_hk_history_window(const HkHistoryWindow& w, std::string_view canonical) {
  bool known = false;
  for (auto c : kHkCanonicals) known = known || w.canonical == c;
  return w.canonical.size() == 16 && w.canonical == canonical && known && w.from <= w.to && w.countback >= 1 &&
         w.countback <= 50000 && is_window_resolution(w.resolution) && w.price_mode == "unadjusted" &&
         !w.source_contract.empty() && w.source_contract.size() <= 128 &&
         is_lower_hex_sha256(w.rules_identity.rules_sha256) && is_lower_hex_sha256(w.rules_identity.calendar_sha256) &&
         w.history_key == hk_history_window_key(w);
}

Result<HkCarriedRules> read_hk_rules(JsonRef ov_hk_futures, const RuleIdentity& identity) {
  std::string embedded = embedded_hk_rule_identity().rules_sha256;
  // An empty optional is a success here, meaning that the engine's embedded rules apply. Both
  // hashes must equal the embedded one; a differing calendar hash alone is enough to require
  // carried rules.
  if (identity.rules_sha256 == embedded && identity.calendar_sha256 == embedded) return HkCarriedRules{};
  JsonRef carried = member_or_null(ov_hk_futures, "history_rules");
  TextOut digest(true);
  append_json_ref(digest.buf(), carried, TextForm::kCanonical);
  // The hash is compared before the value is interpreted, so altered rules report the hash code,
  // and only rules that match their hash can reach the reader and its own code.
  if (digest.finish_hex() != identity.calendar_sha256) return fail("hk_history_rules_hash_invalid");
  auto rules = read_hk_rules_value(carried);
  if (!rules) return fail("hk_history_rules_invalid");
  return HkCarriedRules{std::pair{std::move(*rules), identity}};
}

SessionResult<TradingSession> hk_day_session(const HkCarriedRules& rules, const SessionEngine& engine,
                                             std::string_view canonical, std::string_view trading_day) {
  // Carried rules win for every day once present; there is no falling back to the engine for a day
  // they cannot resolve.
  if (rules) return hk_session_context(rules->first, rules->second, canonical, trading_day);
  return resolve_trading_session(engine, canonical, trading_day);
}

Result<HkSourceSeries> build_hk_history_window(const FuturesReadContext& ctx, JsonRef payload) {
  // C.1 context.
  if (!is_hk_index_canonical(ctx.target.canonical) || ctx.target.price_mode != PriceMode::kRawUnadjusted ||
      ctx.window_contract != kWindowContract || ctx.to < ctx.from || ctx.countback < 1) {
    return fail("hk_history_context_invalid");
  }
  // C.2, C.3 window.
  JsonRef ov = member_or_null(payload, "ov_hk_futures");
  JsonRef window_value = member_or_null(ov, "history_window");
  // Failures up to the reading of the window share one code for a malformed window; a well-formed
  // window that disagrees with the context gets the mismatch code further down.
  if (!window_value.is_object()) return fail("hk_history_window_invalid");
  auto window = read_payload_window(window_value, member_or_null(ov, "history_key"));
  if (!window) return std::unexpected(window.error());
  const HkHistoryWindow& w = *window;
  // C.4 window checks.
  std::string written_identity;
  append_rule_identity(written_identity, w.rules_identity);
  // An extra member, as in {"calendar_sha256":..,"rules_sha256":..,"x":1}, makes the text longer
  // and so unequal. The two lookups are dereferenced without a test because equal text already
  // means both members exist, so the comparison has to come first.
  auto identity_equal = [&] {
    JsonRef given = member_or_null(ov, "rules_identity");
    if (!given.is_object()) return false;
    std::string text;
    append_json_ref(text, given, TextForm::kCanonical);
    // Equal as JSON values: both members strings, nothing else (equal
    // strings write the same canonical text).
    return text == written_identity && last_member(given, "rules_sha256")->is_string() &&
           last_member(given, "calendar_sha256")->is_string();
  };
  JsonRef ov_contract = member_or_null(ov, "source_contract");
  // The rules hash must be the embedded one, so a payload can bring a different calendar hash but
  // not a different rules hash. Range and count must equal the context exactly; a wider window is
  // refused even if it would contain the requested one.
  if (!check_hk_history_window(w, ctx.target.canonical) ||
      w.rules_identity.rules_sha256 != embedded_hk_rule_identity().rules_sha256 ||
      w.source_contract != kHkSourceContract || w.resolution != ctx.target.resolution || w.from != ctx.from ||
      w.to != ctx.to || w.countback != ctx.countback || !identity_equal() || !ov_contract.is_string() ||
      ov_contract.string_value() != w.source_contract) {
    return fail("hk_history_window_mismatch");
  }
  // C.5 version.
  JsonRef epoch = member_or_null(ov, "history_epoch");
  JsonRef revision = member_or_null(ov, "history_revision");
  // The type test demands an unsigned integer as parsed: 1 passes, while 1.0 is a float, "1" is a
  // string and 0 falls below the minimum.
  if (!epoch.is_string() || epoch.string_value().empty() || revision.type() != JsonType::kUInt ||
      revision.uint_value() < 1) {
    return fail("hk_history_version_invalid");
  }
  // C.6 arrays.
  JsonRef cols[kPayloadCols];
  // A column that is absent comes back as null and is then refused by the array tests below.
  for (int i = 0; i < kPayloadCols; ++i) cols[i] = member_or_null(kPayloadColInMeta[i] ? ov : payload, kPayloadColNames[i]);
  if (!cols[kColT].is_array()) return fail("hk_history_arrays_invalid");
  const std::uint32_t n = cols[kColT].size();
  // Equal lengths are what allow the row loop to step twelve iterators together without testing
  // any of them for its end.
  for (auto& col : cols) {
    if (!col.is_array() || col.size() != n) return fail("hk_history_arrays_invalid");
  }
  JsonRef s = member_or_null(payload, "s");
  bool no_data = s.is_string() && s.string_value() == "no_data";
  // Status and row count must agree: "ok" needs at least one row and "no_data" needs none.
  if (!((s.is_string() && s.string_value() == "ok" && n >= 1) || (no_data && n == 0))) {
    return fail("hk_history_arrays_invalid");
  }
  // C.7 content hash, streamed from the columns.
  {
    TextOut digest(true);
    std::string& out = digest.buf();
    // The hashed text has the form {"bars":{"bar_end":[..],..},"context":{..}}. Since the window
    // is part of it, the same rows under another range or count have another hash.
    out += "{\"bars\":{";
    for (int i = 0; i < kPayloadCols; ++i) {
      if (i) out += ',';
      out += '"';
      out += kPayloadColNames[i];
      out += "\":[";
      bool first = true;
      for (JsonRef e : cols[i].elements()) {
        if (!first) out += ',';
        first = false;
        append_json_ref(out, e, TextForm::kCanonical);
        // Called after each element so that the buffer can be handed on to the digest and need not
        // grow to the size of all columns.
        digest.spill();
      }
      out += ']';
    }
    out += "},\"context\":";
    append_hk_window_object(out, w);
    out += '}';
    std::string hash = std::string(kHkContentHashTag) + digest.finish_hex();
    JsonRef claimed = member_or_null(ov, "history_content_hash");
    if (!claimed.is_string() || claimed.string_value() != hash) return fail("hk_history_hash_invalid");
  }
  // C.8 times.
  std::vector<std::int64_t> times;
  times.reserve(n);
  // All times are read before any row is examined, because selection needs the whole list.
  for (JsonRef e : cols[kColT].elements()) {
    auto t = json_i64(e);
    if (!t) return fail("hk_history_time_invalid");
    times.push_back(*t);
  }
  // C.9 selection.
  bool exhausted = member_or_null(ov, "source_exhausted").type() == JsonType::kBool &&
                   member_or_null(ov, "source_exhausted").bool_value();
  auto selection = select_window_indices(times, w.from, w.to, w.countback, exhausted);
  if (!selection) return fail("hk_history_coverage_invalid");
  // Selection must keep all n rows. If it would drop even one, the payload carries more than the
  // window asks for and is refused rather than trimmed.
  if (selection->indices.size() < n) return fail("hk_history_window_selection_invalid");
  // C.10, C.11 sessions and rules.
  auto engine = load_default_session_engine();
  if (!engine) return fail("hk_history_rules_invalid");
  auto rules = read_hk_rules(ov, w.rules_identity);
  if (!rules) return std::unexpected(rules.error());
  // Holds references to the rules and the engine, so both locals have to outlive it; their
  // declarations come first for that reason.
  HkDaySessions sessions(*rules, *engine, ctx.target.canonical);
  // C.12 rows.
  const bool daily = w.resolution == "1D";
  std::uint32_t minutes = 0;
  if (!daily) {
    auto parsed = parse_decimal_u64(w.resolution);
    // Guards the narrowing to 32 bits. For "1D" the count stays 0 and is not used.
    if (!parsed || *parsed > UINT32_MAX) return fail("hk_history_resolution_invalid");
    minutes = static_cast<std::uint32_t>(*parsed);
  }
  HkSourceSeries series;
  series.no_data = no_data;
  series.ov_hk_futures = ov;
  series.bars.reserve(n);
  // One iterator per column in Col order; a new column needs its own entry here.
  JsonElementIterator it[kPayloadCols] = {
      cols[0].elements().begin(), cols[1].elements().begin(), cols[2].elements().begin(),
      cols[3].elements().begin(), cols[4].elements().begin(), cols[5].elements().begin(),
      cols[6].elements().begin(), cols[7].elements().begin(), cols[8].elements().begin(),
      cols[9].elements().begin(), cols[10].elements().begin(), cols[11].elements().begin()};
  // Starting from zero means the first row's time must be positive. `last_span_end` keeps the end
  // of the latest close span, not of the latest row.
  std::int64_t prev_time = 0, prev_end = 0, last_span_end = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    JsonRef row[kPayloadCols];
    for (int c = 0; c < kPayloadCols; ++c) {
      row[c] = *it[c];
      ++it[c];
    }
    // E.1 - E.3.
    std::int64_t t = times[i];
    auto start = json_i64(row[kColBarStart]);
    auto end = json_i64(row[kColBarEnd]);
    if (!start || !end) return fail("hk_history_time_invalid");
    if (!row[kColTradingDay].is_string()) return fail("hk_history_day_invalid");
    // Times must rise strictly, so duplicates fail, and `to` is exclusive. There is no test
    // against `from` here, since rows before it may be needed to reach the count.
    if (t <= prev_time || t >= w.to || *end <= *start) return fail("hk_history_time_invalid");
    // E.4.
    std::string_view day = row[kColTradingDay].string_value();
    const HkDaySessions::Day* session = sessions.get(day);
    if (!session) return fail("hk_history_day_invalid");
    const auto& ends = session->session.minute_ends;
    bool close_span = false;
    if (daily) {
      auto date = parse_date_text(day);
      if (!date) return fail("hk_history_day_invalid");
      // A daily row is stamped with midnight UTC of its trading day, whatever the session hours:
      // 2024-05-03 is day 19846, and 19846 * 86400 = 1714694400.
      if (t != day_number(*date) * 86400) return fail("hk_history_bounds_invalid");
      // The list holds minute ends, so the session starts 60 seconds before the first of them. A
      // first end of 1714641360 requires a start of 1714641300.
      if (ends.empty() || *start != ends.front() - 60 || *end != ends.back()) return fail("hk_history_bounds_invalid");
      // Daily volume has to be null with the unit "unknown"; a volume of 0 is refused, because it
      // would state a fact instead of leaving it open.
      if (!row[kColV].is_null() || !row[kColVolumeUnit].is_string() || row[kColVolumeUnit].string_value() != "unknown") {
        return fail("hk_history_daily_volume_unknown");
      }
    } else {
      // A close span is a single row for the last thirty minutes of the session at resolutions up
      // to 15, such as 1714723200 to 1714725000 when the last minute ends at 1714725000. At 30 or
      // 60 a row of that length takes the ordinary bucket check.
      close_span = *start % 60 == 0 && *end - *start == 1800 && minutes <= 15 && !ends.empty() &&
                   *start >= ends.front() - 60 && *end == ends.back();
      if (t != *start) return fail("hk_history_bounds_invalid");
      if (!close_span) {
        // The bucket is looked up by the row's end, and both of its bounds must then equal the
        // row's, so a row that covers only part of a bucket fails.
        auto bucket = session_bucket_bounds(session->session, session->runs, *end, minutes);
        if (!bucket || bucket->second != *end || bucket->first != t) return fail("hk_history_bounds_invalid");
      }
      if (!gate_whole_non_negative(row[kColV]) || !row[kColVolumeUnit].is_string() ||
          row[kColVolumeUnit].string_value() != "lot") {
        return fail("hk_history_volume_invalid");
      }
    }
    // E.7.
    if (*start < last_span_end || (close_span && *start < prev_end)) return fail("hk_history_bounds_invalid");
    // E.8, E.9.
    double o = row[kColO].is_number() ? row[kColO].number_value() : NAN;
    double h = row[kColH].is_number() ? row[kColH].number_value() : NAN;
    double l = row[kColL].is_number() ? row[kColL].number_value() : NAN;
    double c = row[kColC].is_number() ? row[kColC].number_value() : NAN;
    // A price that was not a number is NaN by now and fails the first test, so the high and low
    // comparisons see only finite values.
    if (!gate_whole_positive(o) || !gate_whole_positive(h) || !gate_whole_positive(l) || !gate_whole_positive(c) ||
        h < std::max({o, l, c}) || l > std::min({o, h, c})) {
      return fail("hk_history_facts_invalid");
    }
    // Open interest may be null at every resolution. `completed` must be a JSON boolean; the
    // string "true" is refused.
    if (!(row[kColOpenInterest].is_null() || gate_whole_non_negative(row[kColOpenInterest])) ||
        row[kColCompleted].type() != JsonType::kBool) {
      return fail("hk_history_facts_invalid");
    }
    // Updated only after the row has passed, for the comparisons of the next one.
    prev_time = t;
    prev_end = *end;
    if (close_span) last_span_end = *end;
    // G.
    HkChartBar bar;
    // Chart time is in milliseconds while `bar_start` and `bar_end` stay in seconds: 1714694400
    // becomes 1714694400000. The product saturates instead of overflowing on extreme input.
    bar.time = HkScalar::integer(saturating_mul(t, 1000));
    bar.open = HkScalar::floating(o);
    bar.high = HkScalar::floating(h);
    bar.low = HkScalar::floating(l);
    bar.close = HkScalar::floating(c);
    bar.volume = gate_scalar_of(row[kColV]);
    bar.open_interest = gate_scalar_of(row[kColOpenInterest]);
    bar.bar_start = HkScalar::integer(*start);
    bar.bar_end = HkScalar::integer(*end);
    bar.set_trading_date(std::string(day));
    bar.is_bar_closed = HkScalar::boolean(row[kColCompleted].bool_value());
    // Set only on close spans and otherwise left absent, so readers must test for presence and not
    // expect false.
    if (close_span) bar.close_span = HkScalar::boolean(true);
    series.bars.push_back(std::move(bar));
  }
  return series;
}

}  // namespace cme
