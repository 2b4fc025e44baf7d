// Shared inputs of the futures handoff tests: future:XSGE:AU2512 (night
// session 21:00-02:30 of the previous open day, then the day session; 555
// minutes a day) under the embedded rules and calendar, an authority whose
// signed history ends on 2025-11-03, handoff days recorded after it, a live
// identity and snapshot, and a history answer with its identity object.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "authority_index_records.hpp"
#include "canonical_json.hpp"
#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_handoff/composite_generation.hpp"
#include "futures_handoff/handoff_day.hpp"
#include "json_reader.hpp"

namespace cme::testing {

inline constexpr const char* kAu = "future:XSGE:AU2512";
// Repeats the hex digit of i mod 16 to the 64 characters of a SHA-256 text: 10 gives all 'a'.
// Different indexes below 16 give different texts.
inline const std::string kHex(std::size_t i) { return std::string(64, "0123456789abcdef"[i % 16]); }

// Resolves the session with the default engine and returns its minute ends. A day that cannot be
// resolved gives an empty list, while callers use front() and back() directly, so `day` has to be
// a trading day of the instrument.
inline std::vector<std::int64_t> au_minutes(const std::string& day) {
  auto s = resolve_trading_session(*load_default_session_engine(), kAu, day);
  return s ? s->minute_ends : std::vector<std::int64_t>{};
}

// The live identity and the handoff days copy their contract fields from here, which is how they
// agree with the authority that lists this edge. Changing only one side in a test creates a
// mismatch.
inline SourceCompatibility au_edge() {
  SourceCompatibility e;
  e.edge_id = "edge-1";
  e.eo_source_contract = "tdx_lc1_v1";
  e.handoff_source_contract = "handoff_v1";
  e.live_source_contract = "live_v1";
  e.price_mode = "raw_unadjusted";
  e.price_tick_contract = "tick_v1";
  e.volume_contract = "vol_v1";
  e.open_interest_contract = "oi_v1";
  e.market_profile_sha256 = kHex(13);
  e.rule_sha256 = embedded_rules_identity_current();
  e.calendar_sha256 = embedded_calendar_identity();
  e.engine_abi = "abi-1";
  return e;
}

// `selected_last` sets the end of the signed history in two places, the index and the instrument,
// so they move together. With 2025-11-03 the first handoff day is 2025-11-04.
inline ResolvedAuthorityIndex au_authority(std::string selected_last = "2025-11-03") {
  ResolvedAuthorityIndex index;
  index.generation = "gen-1";
  index.manifest_sha256 = kHex(10);
  index.through_trading_date = selected_last;
  index.rule_sha256 = embedded_rules_identity_current();
  index.calendar_sha256 = embedded_calendar_identity();
  index.engine_abi = "abi-1";
  index.coverage_catalog_sha256 = kHex(12);
  ResolvedInstrument instrument;
  instrument.stable.canonical = kAu;
  instrument.stable.first_trading_date = "2025-01-02";
  instrument.active.canonical = kAu;
  instrument.active.price_mode = "raw_unadjusted";
  instrument.active.source_contract = "tdx_lc1_v1";
  instrument.active.selected_first_trading_date = "2025-01-02";
  instrument.active.selected_last_trading_date = selected_last;
  index.instruments[kAu] = instrument;
  index.source_compatibility = {au_edge()};
  return index;
}

inline LiveIdentity au_live(std::string day = "2025-11-05") {
  SourceCompatibility e = au_edge();
  // Filled by position, so the order has to follow the declaration of LiveIdentity; two swapped
  // texts would still compile.
  return LiveIdentity{std::move(day),          kHex(14),          e.live_source_contract, e.price_mode,
                      e.price_tick_contract,   e.volume_contract, e.open_interest_contract,
                      e.market_profile_sha256, e.rule_sha256,     e.calendar_sha256,
                      e.engine_abi};
}

// Goes through JSON text, so the value has the number types that the project's reader gives. The
// parsed document is a temporary that ends with the statement.
inline JsonValue json_of(const nlohmann::json& j) { return to_json_value(JsonDocument::parse(j.dump())->root()); }

// One minute row of the day's session.
inline nlohmann::json au_row(std::int64_t t, const std::string& day, double price = 600) {
  // A price of 600 gives high 602, low 599 and close 601, so low and high enclose open and close.
  // Volume 3 and open interest 1000 differ from the history bars' 4 and 900.
  return {{"t", t},       {"symbol", kAu}, {"trading_day", day},      {"open", price}, {"high", price + 2},
          {"low", price - 1}, {"close", price + 1}, {"volume", 3}, {"open_interest", 1000}};
}

// A complete handoff day with every minute of its session (or the first
// `limit`), hashed as a record supplied without raw text.
inline HandoffDayInput au_day(const std::string& day, std::size_t limit = 0) {
  auto minutes = au_minutes(day);
  // A limit of 0 or beyond the session length keeps the full day; 30 keeps the first 30 of 555
  // minutes.
  if (limit && limit < minutes.size()) minutes.resize(limit);
  SourceCompatibility e = au_edge();
  HandoffDayBody b;
  b.schema = "futures-handoff-day-v1";
  b.canonical = kAu;
  b.trading_day = day;
  b.revision = 1;
  b.completeness = "complete";
  b.rows_schema = "1m-stateful-v2";
  for (std::int64_t t : minutes) b.rows.push_back(json_of(au_row(t, day)));
  // Count and digest come from the finished rows, so a test that edits a row has to redo the
  // digest.
  b.rows_count = b.rows.size();
  b.rows_sha256 = handoff_day_rows_sha256(b.rows);
  b.actual_first_t = minutes.front();
  b.actual_last_t = minutes.back();
  // Row times are minute ends, so the segment starts 60 seconds before the first. The planned end
  // uses the uncut session: with a limit of 30, `actual_last_t` stops at the 30th minute while the
  // planned end stays at the close.
  b.planned_first_segment_start = minutes.front() - 60;
  b.planned_last_segment_end = au_minutes(day).back();
  b.coverage_epoch = kHex(15);
  b.market_profile_sha256 = e.market_profile_sha256;
  b.rule_sha256 = e.rule_sha256;
  b.calendar_sha256 = e.calendar_sha256;
  b.source_contract = e.handoff_source_contract;
  b.price_mode = e.price_mode;
  b.price_tick_contract = e.price_tick_contract;
  b.volume_contract = e.volume_contract;
  b.open_interest_contract = e.open_interest_contract;
  b.engine_abi = e.engine_abi;
  b.source_proof = json_of({{"source", "tdx"}, {"n", 1}});
  b.source_proof_sha256 = sha256_hex(write_canonical_json(b.source_proof));
  HandoffDayInput in;
  in.body = std::move(b);
  // Computed after the last change to the body, and from `in.body`, since `b` has been moved from.
  in.content_sha256 = handoff_day_body_sha256(in.body);
  return in;
}

// The live snapshot of the first `count` minutes of the live day.
inline nlohmann::json au_snapshot(const LiveIdentity& live, const std::string& resolution, std::size_t count) {
  nlohmann::json bars = nlohmann::json::array();
  auto minutes = au_minutes(live.trading_day);
  for (std::size_t i = 0; i < count && i < minutes.size(); ++i) {
    // No open interest is given, so validation puts null in that column.
    bars.push_back({{"t", minutes[i]}, {"open", 610}, {"high", 612}, {"low", 609}, {"close", 611},
                    {"volume", 2}, {"symbol", kAu}, {"trading_date", live.trading_day}});
  }
  // The identity members repeat those of `live`, so the snapshot matches it until a test changes
  // one side. A revision of 0 is valid, unlike a subscription generation of 0.
  return {{"canonical", kAu},         {"resolution", resolution},      {"trading_day", live.trading_day},
          {"coverage_epoch", live.coverage_epoch}, {"rule_sha256", live.rule_sha256}, {"completeness", "complete"},
          {"subscription_generation", 3}, {"revision", 0}, {"as_of_ns", 1762300000000000000ULL}, {"bars", bars}};
}

// A history answer of the signed segment: one bar per minute of `days`.
inline nlohmann::json au_history(const ResolvedAuthorityIndex& index, const std::string& resolution,
                                 const std::vector<std::string>& days, std::int64_t from, std::int64_t to,
                                 std::int64_t countback, const std::string& next_open = "2025-11-04") {
  nlohmann::json h = {{"s", "ok"}, {"t", nlohmann::json::array()}, {"o", nlohmann::json::array()},
                      {"h", nlohmann::json::array()}, {"l", nlohmann::json::array()}, {"c", nlohmann::json::array()},
                      {"v", nlohmann::json::array()}, {"oi", nlohmann::json::array()}};
  // Bars are one per minute whatever `resolution` says; it is only a label in the identity object.
  // Days are appended as given, so pass them in ascending order to keep the times ascending.
  for (const auto& day : days) {
    for (std::int64_t t : au_minutes(day)) {
      h["t"].push_back(t);
      h["o"].push_back(600);
      h["h"].push_back(602);
      h["l"].push_back(599);
      h["c"].push_back(601);
      h["v"].push_back(4);
      h["oi"].push_back(900);
    }
  }
  const ResolvedInstrument& inst = index.instruments.at(kAu);
  // The identity is copied from `index` at this moment. `next_open` is not derived: its default
  // fits a signed end of 2025-11-03, and another end needs its own value.
  h["ov_futures_history"] = {{"execution_mode", "client_v2"},
                             {"window_contract", "orv_countback_lower_bound_v2"},
                             {"canonical_id", kAu},
                             {"resolution", resolution},
                             {"base_generation", index.generation},
                             {"base_manifest_sha256", index.manifest_sha256},
                             {"through_trading_date", index.through_trading_date},
                             {"coverage_catalog_sha256", index.coverage_catalog_sha256},
                             {"selected_last_trading_date", inst.active.selected_last_trading_date},
                             {"price_mode", inst.active.price_mode},
                             {"source_contract", inst.active.source_contract},
                             {"rule_sha256", index.rule_sha256},
                             {"calendar_sha256", index.calendar_sha256},
                             {"engine_abi", index.engine_abi},
                             {"next_open_trading_date", next_open},
                             {"request_from", from},
                             {"request_to", to},
                             {"request_countback", countback},
                             {"window_source_exhausted", false}};
  return h;
}

}  // namespace cme::testing
