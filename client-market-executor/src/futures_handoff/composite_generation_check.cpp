/*
 * Decides whether handoff days and a live identity can be joined to an authority index, and builds
 * the hashed record of that join. validate_composite_generation first compares the identity with
 * the index, then looks up the compatibility edge, then walks the calendar one open day at a time.
 * Each handoff day on that walk goes through check_handoff_day, which tests structure and rows
 * before hashes. The first failure ends the check, so the order of the tests decides which error a
 * caller sees.
 */
#include "futures_handoff/composite_generation_check.hpp"

#include <algorithm>
#include <cmath>

#include "canonical_json.hpp"
#include "derive/rule_assets.hpp"
#include "json_text_out.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

using CheckErr = CompositeGenerationError;

// Converts to whichever std::expected the caller returns, so the checks without a value and the
// record builder can share it.
std::unexpected<CheckErr> check_fail(CheckErr e) { return std::unexpected(e); }

// Two calendars with different hashes still agree if they say the same from the reference day on.
// Differences that lie wholly before it do not count.
bool check_calendars_agree(const std::string& a, const std::string& b, std::string_view reference) {
  auto ca = calendar_value_by_sha256(a);
  auto cb = calendar_value_by_sha256(b);
  if (!ca || !cb) return false;
  for (const JsonValue* c : {&*ca, &*cb}) {
    const JsonValue* from = value_member(*c, "valid_from");
    // Both calendars must already be in force on the reference day, otherwise one of them says
    // nothing about it.
    if (!c->is_object() || !from || from->type() != JsonType::kString || std::string_view(from->as_string()) > reference) {
      return false;
    }
  }
  const JsonValue* ta = value_member(*ca, "valid_through");
  const JsonValue* tb = value_member(*cb, "valid_through");
  // A default JsonValue stands in for a missing end date, so two calendars that both lack one
  // agree on this point.
  if ((ta ? *ta : JsonValue()) != (tb ? *tb : JsonValue())) return false;
  // The lists are compared entry by entry, in order. With reference 2025-11-04, a closed date of
  // 2020-01-24 found in one calendar is ignored, while 2026-01-01 found in one makes them
  // disagree. A list missing from both counts as equal, but a missing list and an empty one do
  // not.
  for (std::string_view key : {"closed_dates", "night_session_suspended_dates"}) {
    if (calendar_entries_from(*ca, key, reference) != calendar_entries_from(*cb, key, reference)) return false;
  }
  return true;
}

// Used for days that come without raw text. With raw text, the proof is hashed exactly as it was
// written.
std::string check_proof_sha256(const JsonValue& proof) {
  TextOut digest(true);
  append_canonical_value(digest, proof);
  return digest.finish_hex();
}

// 2.0 passes and 2.5 does not. NaN fails as well, because it compares unequal to itself.
bool check_whole(double d) { return d == std::trunc(d); }

// Needs at least one row, because the end reads the first and last times. check_handoff_day
// rejects an empty day before calling this.
std::expected<void, CheckErr> check_day_rows(const HandoffDayBody& b, std::string_view canonical) {
  std::vector<std::int64_t> times;
  times.reserve(b.rows.size());
  for (const JsonValue& row : b.rows) {
    if (!row.is_object()) return check_fail(CheckErr::DayInvalid);
    const JsonValue* t = value_member(row, "t");
    std::optional<std::int64_t> tv;
    if (t && t->type() == JsonType::kInt) tv = t->as_i64();
    // An unsigned time above INT64_MAX would not fit the signed type, so it leaves tv empty and
    // the row is rejected, as does a time of 1.5 or a text.
    if (t && t->type() == JsonType::kUInt && t->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      tv = static_cast<std::int64_t>(t->as_u64());
    }
    if (!tv || *tv < 1) return check_fail(CheckErr::DayInvalid);
    const JsonValue* symbol = value_member(row, "symbol");
    const JsonValue* day = value_member(row, "trading_day");
    if (!symbol || symbol->type() != JsonType::kString || symbol->as_string() != canonical || !day ||
        day->type() != JsonType::kString || day->as_string() != b.trading_day) {
      return check_fail(CheckErr::DayInvalid);
    }
    double v[5];
    const char* names[5] = {"open", "high", "low", "close", "volume"};
    for (int i = 0; i < 5; ++i) {
      auto cell = row_number_cell(row, names[i]);
      if (!cell) return std::unexpected(cell.error());
      v[i] = *cell;
    }
    // A row may leave open interest out; it then counts as 0 and passes the tests below. If the
    // member is present, it has to be readable.
    double oi = 0;
    if (value_member(row, "open_interest")) {
      auto cell = row_open_interest_cell(row);
      if (!cell) return std::unexpected(cell.error());
      oi = *cell;
    }
    double open = v[0], high = v[1], low = v[2], close = v[3], volume = v[4];
    // Writing the test as !(open > 0) also rejects NaN. High must be the top of the bar and low
    // the bottom: open 10, close 12, low 9 and high 11 fails, since 11 is below 12.
    if (!(open > 0) || high < std::max({open, close, low}) || low > std::min({open, close, high}) || volume < 0 ||
        !check_whole(volume) || oi < 0 || !check_whole(oi)) {
      return check_fail(CheckErr::DayInvalid);
    }
    times.push_back(*tv);
  }
  // Strict order rules out duplicate times, and the declared first and last times must be those of
  // the rows themselves.
  if (!strictly_ascending(times) || times.front() != b.actual_first_t || times.back() != b.actual_last_t) {
    return check_fail(CheckErr::DayInvalid);
  }
  return {};
}

}  // namespace

// Parses the text anew on each call. The composite check gets here only when the live and index
// calendar hashes differ.
std::optional<JsonValue> calendar_value_by_sha256(std::string_view sha256) {
  auto text = calendar_json_by_sha256(sha256);
  if (!text) return std::nullopt;
  auto doc = JsonDocument::parse(*text, JsonSource::kDocument);
  if (!doc) return std::nullopt;
  return to_json_value(doc->root());
}

// The price mode must be the same on the edge, the signed history and the live side. The result
// points into the index, so it is valid only while the index and its list of edges stay in place
// and unchanged.
const SourceCompatibility* find_source_compatibility_edge(const ResolvedAuthorityIndex& index,
                                                          const ResolvedInstrument& instrument,
                                                          const LiveIdentity& live) {
  for (const SourceCompatibility& e : index.source_compatibility) {
    if (e.eo_source_contract == instrument.active.source_contract && e.price_mode == instrument.active.price_mode &&
        e.price_mode == live.price_mode && e.live_source_contract == live.source_contract &&
        e.price_tick_contract == live.price_tick_contract && e.volume_contract == live.volume_contract &&
        e.open_interest_contract == live.open_interest_contract &&
        e.market_profile_sha256 == live.market_profile_sha256 && e.rule_sha256 == live.rule_sha256 &&
        e.calendar_sha256 == live.calendar_sha256 && e.engine_abi == live.engine_abi) {
      return &e;
    }
  }
  return nullptr;
}

std::expected<void, CompositeGenerationError> check_handoff_day(const HandoffDayInput& day,
                                                                 std::string_view canonical,
                                                                 const SourceCompatibility& edge) {
  const HandoffDayBody& b = day.body;
  if (b.schema != kHandoffDaySchema || b.canonical != canonical || b.revision == 0 || b.completeness != "complete" ||
      b.rows_schema != "1m-stateful-v2") {
    return check_fail(CheckErr::DayInvalid);
  }
  if (b.rows.empty() || b.rows_count != b.rows.size()) return check_fail(CheckErr::DayInvalid);
  // The actual times must lie within the planned span, ends included. A single row at 100 passes
  // with a plan from 100 to 200, but not with one from 100 to 100, because the plan must have
  // length.
  if (b.actual_first_t < 1 || b.actual_last_t < b.actual_first_t || b.planned_first_segment_start < 1 ||
      b.planned_last_segment_end < b.actual_last_t || b.actual_first_t < b.planned_first_segment_start ||
      b.planned_last_segment_end <= b.planned_first_segment_start) {
    return check_fail(CheckErr::DayInvalid);
  }
  if (!is_lower_hex_sha256(b.rows_sha256) || !is_lower_hex_sha256(b.coverage_epoch) ||
      !is_lower_hex_sha256(b.source_proof_sha256)) {
    return check_fail(CheckErr::DayInvalid);
  }
  if (b.source_contract != edge.handoff_source_contract || b.price_mode != edge.price_mode ||
      b.price_tick_contract != edge.price_tick_contract || b.volume_contract != edge.volume_contract ||
      b.open_interest_contract != edge.open_interest_contract ||
      b.market_profile_sha256 != edge.market_profile_sha256 || b.rule_sha256 != edge.rule_sha256 ||
      b.calendar_sha256 != edge.calendar_sha256 || b.engine_abi != edge.engine_abi) {
    return check_fail(CheckErr::DayInvalid);
  }
  if (auto rows = check_day_rows(b, canonical); !rows) return rows;
  if (day.raw_text) {
    auto read = read_handoff_day_body(*day.raw_text);
    if (!read) return check_fail(CheckErr::DayInvalid);
    // The structure and row checks above ran on the body, not on the text. Equality carries their
    // result over to the text that is hashed next.
    if (!handoff_day_bodies_equal(*read, b)) return check_fail(CheckErr::DayContentMismatch);
    auto parts = read_handoff_day_parts(*day.raw_text);
    if (!parts) return check_fail(CheckErr::DayInvalid);
    // The rows and the proof are hashed as they stand in the text, spacing included, so a day that
    // was not written canonically can still match its own hashes.
    if (sha256_hex(parts->rows) != b.rows_sha256 || sha256_hex(parts->source_proof) != b.source_proof_sha256 ||
        !is_lower_hex_sha256(day.content_sha256) || sha256_hex(*day.raw_text) != day.content_sha256) {
      return check_fail(CheckErr::DayContentMismatch);
    }
    return {};
  }
  // Without raw text the hashes are taken from the parsed values, so the declared ones must be
  // those of the canonical form.
  if (handoff_day_rows_sha256(b.rows) != b.rows_sha256 ||
      check_proof_sha256(b.source_proof) != b.source_proof_sha256 ||
      !is_lower_hex_sha256(day.content_sha256) || handoff_day_body_sha256(b) != day.content_sha256) {
    return check_fail(CheckErr::DayContentMismatch);
  }
  return {};
}

std::expected<OwnedCompositeGeneration, CompositeGenerationError> validate_composite_generation(
    const ResolvedAuthorityIndex& index, std::string_view canonical, const std::vector<HandoffDayInput>& days,
    const LiveIdentity& live) {
  auto found = index.instruments.find(std::string(canonical));
  if (found == index.instruments.end()) return check_fail(CheckErr::IdentityInvalid);
  const ResolvedInstrument& instrument = found->second;
  if (live.rule_sha256 != index.rule_sha256) return check_fail(CheckErr::IdentityInvalid);
  // The earliest day being joined: the first handoff day, or the live day if there is none. The
  // calendars need to agree only from here on.
  const std::string& reference = days.empty() ? live.trading_day : days.front().body.trading_day;
  if (live.calendar_sha256 != index.calendar_sha256 &&
      !check_calendars_agree(live.calendar_sha256, index.calendar_sha256, reference)) {
    return check_fail(CheckErr::IdentityInvalid);
  }
  if (live.engine_abi != index.engine_abi || !is_lower_hex_sha256(live.coverage_epoch)) {
    return check_fail(CheckErr::IdentityInvalid);
  }
  const SourceCompatibility* edge = find_source_compatibility_edge(index, instrument, live);
  if (!edge) return check_fail(CheckErr::SourceCompatibilityMissing);
  // The open day after `day` in the index's calendar. Past the calendar's last
  // day none is known, so no later day can be proven to follow.
  const auto next_day = [&](std::string_view day) -> std::optional<std::string> {
    // Two layers can be empty: the lookup may fail, or it may succeed without finding a later day.
    // Both count as not known.
    auto next = next_open_trading_date(day, index.calendar_sha256);
    if (!next || !*next) return std::nullopt;
    return std::move(**next);
  };
  std::optional<std::string> expected = next_day(instrument.active.selected_last_trading_date);
  if (!expected) return check_fail(CheckErr::DaySequenceInvalid);
  OwnedCompositeGeneration owned;
  FuturesCompositeGeneration& g = owned.record;
  for (const HandoffDayInput& day : days) {
    // Tested before the day itself, so a day at or past the live day is reported as DayExtra even
    // if its content is also bad.
    if (*expected == live.trading_day) return check_fail(CheckErr::DayExtra);
    // Comes before the date comparison, so a damaged day in the wrong place reports its own fault
    // and not DaySequenceInvalid.
    if (auto ok = check_handoff_day(day, canonical, *edge); !ok) return std::unexpected(ok.error());
    if (day.body.trading_day != *expected) return check_fail(CheckErr::DaySequenceInvalid);
    g.handoff_days.push_back({day.body.trading_day, day.body.revision, day.content_sha256, day.body.coverage_epoch});
    expected = next_day(day.body.trading_day);
    if (!expected) return check_fail(CheckErr::DaySequenceInvalid);
  }
  // After the walk, expected is the open day following the last handoff day, or following the
  // signed history if there were none. Anything but the live day here means a gap.
  if (*expected != live.trading_day) return check_fail(CheckErr::DayMissing);
  g.canonical = std::string(canonical);
  g.eo_generation = index.generation;
  g.eo_manifest_sha256 = index.manifest_sha256;
  g.coverage_catalog_sha256 = index.coverage_catalog_sha256;
  g.selected_last_trading_date = instrument.active.selected_last_trading_date;
  g.source_compatibility_edge_id = edge->edge_id;
  // Keeps the live side's own calendar hash, while calendar_sha256 below takes the index's. The
  // two differ when the calendars merely agree from the reference day on.
  g.live_identity = live;
  g.live_trading_day = live.trading_day;
  g.live_coverage_epoch = live.coverage_epoch;
  g.rule_sha256 = index.rule_sha256;
  g.calendar_sha256 = index.calendar_sha256;
  g.engine_abi = index.engine_abi;
  // Has to follow the last assignment to the record, since the id covers all its members.
  auto id = composite_generation_id(owned);
  if (!id) return check_fail(CheckErr::IdentityInvalid);
  owned.generation_id = std::move(*id);
  return owned;
}

}  // namespace cme
