/*
 * Joins a history answer, the recorded handoff days and a live snapshot into one futures chart
 * answer. The steps run in a fixed order and the first failure is returned, so the code a caller
 * sees depends on that order. The generation checked first is carried to the end; for charts that
 * take a live day it gains the snapshot's identity and a new id before the composite is built. The
 * window read from the history identity drives both the derivation of the handoff segment and the
 * final composite.
 */
#include "futures_handoff/handoff_merge.hpp"

#include <cmath>
#include <limits>

#include "derive/calendar_date.hpp"
#include "derive/handoff_base_days.hpp"
#include "derive/rule_assets.hpp"
#include "futures_handoff/composite_generation_check.hpp"
#include "futures_handoff/composite_series.hpp"
#include "futures_handoff/live_snapshot.hpp"
#include "source_row.hpp"
#include "trading_date.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

// Source contract that sparse minute charts must state in place of the instrument's own.
constexpr std::string_view kHandoffSparseContract = "tdx_lc5_sparse_vol0_placeholder_v1";

// Looks at the last letter only, so `D` and `1D` both count. The empty test must come first, as
// `back` needs a character.
bool handoff_period_chart(std::string_view r) { return !r.empty() && (r.back() == 'D' || r.back() == 'W' || r.back() == 'M'); }

// Multiples of 5 up to 240 other than 5, 15, 30 and 60: 10, 45 and 240 qualify, while 1 and 245 do
// not.
bool is_sparse_minute_chart(std::string_view r) {
  if (r == "5" || r == "15" || r == "30" || r == "60") return false;
  auto n = parse_decimal_u64(r);
  return n && *n >= 1 && *n <= 240 && *n % 5 == 0;
}

// Gives 20251104 for `2025-11-04`, a form whose integer order is date order, which the merge
// relies on when it seeks the earliest and latest day.
std::optional<std::int32_t> handoff_date_int(std::string_view text) {
  auto d = parse_date_text(text);
  if (!d) return std::nullopt;
  return date_to_yyyymmdd(*d);
}

}  // namespace

// An absent member and one that is not a string both give nothing, so a caller cannot tell them
// apart.
std::optional<std::string> text_member(const JsonValue& object, std::string_view name) {
  const JsonValue* v = value_member(object, name);
  if (!v || v->type() != JsonType::kString) return std::nullopt;
  return v->as_string();
}

Result<FuturesCompositeAnswer> merge_futures_handoff(const HandoffMergeInputs& in) {
  // The authority is dereferenced at once, so the caller must supply one.
  const ResolvedAuthorityIndex& index = *in.authority;
  // 1. Composite generation.
  auto checked = validate_composite_generation(index, in.canonical, in.days, in.live_identity);
  if (!checked) return fail("futures_handoff:" + std::string(composite_generation_error_name(checked.error())));
  OwnedCompositeGeneration generation = std::move(*checked);
  // 2. History identity.
  std::optional<JsonRef> identity;
  if (in.history.is_object()) identity = last_member(in.history, "ov_futures_history");
  if (!identity) return fail("futures_handoff_history_identity_missing");
  // 3. Instrument and its next open day.
  auto found = index.instruments.find(in.canonical);
  // An unknown instrument is carried as null for now and refused in step 4, before anything reads
  // through the pointer.
  const ResolvedInstrument* instrument = found == index.instruments.end() ? nullptr : &found->second;
  std::optional<std::string> next_open;
  if (instrument) {
    // Past the calendar's last day none is known, and the identity fails (the
    // composite generation check has refused such a history already).
    auto next = next_open_trading_date(instrument->active.selected_last_trading_date, index.calendar_sha256);
    // The outer test is for a failed lookup, the inner one for a day that is not known. Both leave
    // `next_open` empty, which step 5 refuses.
    if (next && *next) next_open = std::move(**next);
  }
  // 4. Expected source contract.
  const auto invalid = [] { return fail("futures_handoff_history_identity:IdentityInvalid"); };
  // Has to stand before the table of step 5, which takes addresses inside the instrument.
  if (!instrument) return invalid();
  std::string expected_contract = instrument->active.source_contract;
  if (is_sparse_minute_chart(in.resolution)) {
    bool found_edge = false;
    // A sparse chart needs an entry that joins the two sources under the same price mode, rules,
    // calendar and engine as this authority. One match is enough; without one the chart is
    // refused.
    for (const auto& e : index.source_compatibility) {
      if ((e.edge_id == "tdx-lc5-derived-history-realtime-composition-v1" ||
           e.edge_id == "tdx-5m-history-realtime-composition-v1") &&
          e.eo_source_contract == kHandoffSparseContract && e.price_mode == instrument->active.price_mode &&
          e.rule_sha256 == index.rule_sha256 && e.calendar_sha256 == index.calendar_sha256 &&
          e.engine_abi == index.engine_abi) {
        found_edge = true;
        break;
      }
    }
    if (!found_edge) return fail("futures_handoff_history_identity:SourceCompatibilityMissing");
    expected_contract = std::string(kHandoffSparseContract);
  }
  // 5. Identity members, in table order.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"execution_mode", nullptr},
      {"window_contract", nullptr},
      {"canonical_id", &in.canonical},
      {"resolution", &in.resolution},
      {"base_generation", &index.generation},
      {"base_manifest_sha256", &index.manifest_sha256},
      {"through_trading_date", &index.through_trading_date},
      {"coverage_catalog_sha256", &index.coverage_catalog_sha256},
      {"selected_last_trading_date", &instrument->active.selected_last_trading_date},
      {"price_mode", &instrument->active.price_mode},
      {"source_contract", &expected_contract},
      {"rule_sha256", &index.rule_sha256},
      {"calendar_sha256", &index.calendar_sha256},
      {"engine_abi", &index.engine_abi},
  };
  // The first two entries have no pointer and get their text from the branches below, so `want` is
  // dereferenced only where it is set. Another entry without a pointer would need its own branch.
  for (const auto& [name, want] : texts) {
    auto v = last_member(*identity, name);
    std::string_view expected = name == "execution_mode"    ? std::string_view("client_v2")
                                : name == "window_contract" ? std::string_view("orv_countback_lower_bound_v2")
                                                            : std::string_view(*want);
    if (!v || !v->is_string() || v->string_value() != expected) return invalid();
  }
  auto next_member = last_member(*identity, "next_open_trading_date");
  if (!next_open || !next_member || !next_member->is_string() || next_member->string_value() != *next_open) {
    return invalid();
  }
  auto from = last_member(*identity, "request_from");
  auto to = last_member(*identity, "request_to");
  auto countback = last_member(*identity, "request_countback");
  auto exhausted = last_member(*identity, "window_source_exhausted");
  std::optional<std::int64_t> f = from ? json_i64(*from) : std::nullopt;
  std::optional<std::int64_t> t = to ? json_i64(*to) : std::nullopt;
  std::optional<std::int64_t> c = countback ? json_i64(*countback) : std::nullopt;
  // The order matters: each optional is tested before it is read. A window of a single instant
  // (`from` equal to `to`) passes, and the countback must lie within 1 to 100000.
  if (!f || !t || *t < *f || !c || *c < 1 || *c > 100000 || !exhausted || exhausted->type() != JsonType::kBool) {
    return invalid();
  }
  // A claim that the source has nothing earlier holds only if the instrument's first trading date
  // is known and the selected history starts on it.
  if (exhausted->bool_value() && (!instrument->stable.first_trading_date ||
                                  *instrument->stable.first_trading_date !=
                                      instrument->active.selected_first_trading_date)) {
    return invalid();
  }
  WindowRequest window{*f, *t, *c, exhausted->bool_value()};
  const bool daily = handoff_period_chart(in.resolution);
  // 6. Handoff segment.
  std::optional<JsonValue> handoff;
  // Without handoff days the segment stays empty, and the prepared daily rows are not asked for
  // either.
  if (!in.days.empty()) {
    std::vector<SourceRow> base_daily;
    if (daily) {
      // The history answer carries the prepared daily rows beside its identity
      // object; rows inside that object are read when the answer has none.
      auto base = last_member(in.history, "ov_futures_base_1d_rows");
      if (!base) base = last_member(*identity, "ov_futures_base_1d_rows");
      if (!base || !base->is_array()) return fail("futures_handoff_base_daily_missing");
      for (JsonRef e : base->elements()) {
        auto row = read_source_row(e);
        if (!row) return fail("futures_handoff_base_daily_invalid");
        base_daily.push_back(*row);
      }
    }
    std::vector<SourceRow> rows;
    for (const HandoffDayInput& day : in.days) {
      // The date comes from the day body and is stamped on each of its rows; a date inside a row
      // is not consulted.
      auto date = handoff_date_int(day.body.trading_day);
      if (!date) return fail("futures_handoff_trading_date_invalid");
      for (const JsonValue& r : day.body.rows) {
        if (!r.is_object()) return fail("futures_handoff_row_contract_invalid");
        auto volume = finite_json_number(value_member(r, "volume"));
        const JsonValue* oi_value = value_member(r, "open_interest");
        // An absent open interest counts as 0, but one that is present must be a finite number.
        std::optional<double> oi = oi_value ? finite_json_number(oi_value) : std::optional<double>(0);
        // Both become 64-bit integers below, so 3.0 passes and 3.5 fails. The bound of 9.2e18 sits
        // just under the signed maximum of about 9.223e18, which keeps those casts in range.
        if (!volume || *volume != std::trunc(*volume) || !oi || *oi != std::trunc(*oi) ||
            std::fabs(*volume) > 9.2e18 || std::fabs(*oi) > 9.2e18) {
          return fail("futures_handoff_row_contract_invalid");
        }
        const JsonValue* tv = value_member(r, "t");
        std::optional<std::int64_t> time;
        // Only an integer of the unsigned kind is taken; a time held as a float or a negative
        // number leaves `time` empty and fails the row. The upper bound keeps the cast from
        // wrapping.
        if (tv && tv->type() == JsonType::kUInt && tv->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
          time = static_cast<std::int64_t>(tv->as_u64());
        }
        auto o = finite_json_number(value_member(r, "open"));
        auto h = finite_json_number(value_member(r, "high"));
        auto l = finite_json_number(value_member(r, "low"));
        auto cl = finite_json_number(value_member(r, "close"));
        if (!time || !o || !h || !l || !cl) return fail("futures_handoff_row_invalid");
        rows.push_back(SourceRow{*time, *o, *h, *l, *cl, static_cast<std::int64_t>(*volume),
                                 static_cast<std::int64_t>(*oi), *date});
      }
    }
    // Spans the prepared daily rows and the handoff rows together. This must run before both lists
    // are moved into the derivation input.
    std::optional<std::int32_t> earliest, latest;
    for (const auto* list : {&base_daily, &rows}) {
      for (const SourceRow& r : *list) {
        earliest = earliest ? std::min(*earliest, r.trading_date) : r.trading_date;
        latest = latest ? std::max(*latest, r.trading_date) : r.trading_date;
      }
    }
    // Reached when the days carry no rows and no daily rows were added.
    if (!earliest || !latest) return fail("futures_handoff_rows_missing");
    const StableInstrument& stable = instrument->stable;
    // Where the instrument's first date is not known, the first selected date stands in for it.
    std::optional<std::int32_t> opening =
        handoff_date_int(stable.first_trading_date ? *stable.first_trading_date
                                                  : instrument->active.selected_first_trading_date);
    if (!opening) return fail("futures_handoff_instrument_boundary_invalid");
    // The latest row date closes the range unless the instrument has a terminal date, which then
    // takes its place. A terminal date that does not parse is an error, not a reason to fall back.
    std::int32_t closing = *latest;
    if (stable.terminal_trading_date) {
      auto d = handoff_date_int(*stable.terminal_trading_date);
      if (!d) return fail("futures_handoff_instrument_boundary_invalid");
      closing = *d;
    }
    DerivationInput d;
    d.canonical = in.canonical;
    d.resolution = in.resolution;
    d.rows = std::move(rows);
    d.precompleted_daily_rows = std::move(base_daily);
    d.generation = index.generation;
    d.manifest_sha256 = index.manifest_sha256;
    d.through_trading_date = index.through_trading_date;
    d.rule_sha256 = index.rule_sha256;
    d.calendar_sha256 = index.calendar_sha256;
    d.instrument_terminal_reason = stable.terminal_reason;
    // The segment is derived for the same window that the composite gets in step 8.
    d.request_from = window.from;
    d.request_to = window.to;
    d.request_countback = window.countback;
    d.instrument_first_trading_date = *opening;
    d.instrument_terminal_trading_date = closing;
    // The coverage of the handoff segment is what its rows span.
    d.selected_first_trading_date = *earliest;
    d.selected_last_trading_date = *latest;
    d.instrument_delisted = stable.terminal_reason.has_value();
    auto segment = derive_handoff_base_days(std::move(d));
    if (!segment) return std::unexpected(segment.error());
    handoff = std::move(*segment);
  }
  // 7. Live day.
  std::optional<JsonValue> live;
  // Day, week and month charts must come without a live snapshot, and the others must have one, so
  // a wrong pairing fails in either direction.
  if (daily) {
    if (in.live_snapshot) return fail("futures_live_forming_period_forbidden");
  } else {
    if (!in.live_snapshot) return fail("futures_live_snapshot_missing");
    auto validated = validate_live_snapshot(in.canonical, in.resolution, in.live_identity, *in.live_snapshot);
    if (!validated) return std::unexpected(validated.error());
    // The identity has to be stored before the id is computed, or the id would not stand for this
    // snapshot. It is also read before the rows are moved out of `validated`.
    generation.record.live_snapshot_identity = validated->identity();
    auto id = composite_generation_id(generation);
    if (!id) return std::unexpected(id.error());
    generation.generation_id = std::move(*id);
    live = std::move(validated->rows);
  }
  // 8. Composite.
  return build_futures_composite(in.history, std::move(handoff), std::move(live), window, generation);
}

}  // namespace cme
