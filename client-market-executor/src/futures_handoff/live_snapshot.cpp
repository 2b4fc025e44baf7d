/*
 * Checks a live snapshot in stages and converts it to columns. The identity texts and counters
 * come first, so a snapshot of another instrument, resolution or day is refused before its bars
 * are read. Each bar is then checked on its own and against the time before it, and is kept twice:
 * as column values for the answer and as a typed bar for the rule and calendar check. That last
 * check supplies the digest, so rows are handed out only after it has passed.
 */
#include "futures_handoff/live_snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "futures_handoff/futures_live_rows.hpp"
#include "json_lookup.hpp"
#include "realtime_wire_bar.hpp"

namespace cme {
namespace {

}  // namespace

Result<double> snapshot_number_member(JsonRef object, std::string_view name) {
  auto v = last_member(object, name);
  if (v && v->is_number()) {
    double d = v->number_value();
    // Infinity and NaN stop here, so the price comparisons below work on ordered numbers.
    if (std::isfinite(d)) return d;
  }
  return fail("futures_live_snapshot_invalid");
}

Result<ValidatedLiveSnapshot> validate_live_snapshot(std::string_view canonical, std::string_view resolution,
                                                     const LiveIdentity& live, JsonRef snapshot) {
  if (!snapshot.is_object()) return fail("futures_live_snapshot_invalid");
  auto mismatch = [] { return fail("futures_live_snapshot_identity_mismatch"); };
  auto text_is = [&](std::string_view name, std::string_view want) {
    auto v = last_member(snapshot, name);
    return v && v->is_string() && v->string_value() == want;
  };
  if (!text_is("canonical", canonical) || !text_is("resolution", resolution) ||
      !text_is("trading_day", live.trading_day) || !text_is("coverage_epoch", live.coverage_epoch) ||
      !text_is("rule_sha256", live.rule_sha256) || !text_is("completeness", "complete")) {
    return mismatch();
  }
  ValidatedLiveSnapshot out;
  auto unsigned_member = [&](std::string_view name, std::uint64_t& into) {
    auto v = last_member(snapshot, name);
    if (!v || v->type() != JsonType::kUInt) return false;
    into = v->uint_value();
    return true;
  };
  // Generation 0 is refused, while a revision of 0 is a normal value.
  if (!unsigned_member("subscription_generation", out.subscription_generation) || out.subscription_generation == 0 ||
      !unsigned_member("revision", out.revision) || !unsigned_member("as_of_ns", out.as_of_ns)) {
    return mismatch();
  }
  auto bars = last_member(snapshot, "bars");
  if (!bars || !bars->is_array()) return fail("futures_live_snapshot_invalid");
  JsonValue::Array t, o, h, l, c, v, oi;
  for (auto* a : {&t, &o, &h, &l, &c, &v, &oi}) a->reserve(bars->size());
  std::vector<RealtimeWireBar> typed;
  typed.reserve(bars->size());
  std::int64_t previous = 0;
  bool first = true;
  for (JsonRef bar : bars->elements()) {
    if (!bar.is_object()) return fail("futures_live_snapshot_invalid");
    auto tv = last_member(bar, "t");
    // The upper bound keeps the cast to a signed time from wrapping.
    if (!tv || !((tv->type() == JsonType::kUInt && tv->uint_value() >= 1 &&
                  tv->uint_value() <= static_cast<std::uint64_t>(INT64_MAX)))) {
      return fail("futures_live_snapshot_invalid");
    }
    auto time = static_cast<std::int64_t>(tv->uint_value());
    // Times must rise strictly, so a repeated minute is refused as well as a step back.
    if (!first && time <= previous) return fail("futures_live_snapshot_order_invalid");
    first = false;
    previous = time;
    double values[5];
    const char* names[5] = {"open", "high", "low", "close", "volume"};
    for (int i = 0; i < 5; ++i) {
      auto n = snapshot_number_member(bar, names[i]);
      if (!n) return std::unexpected(n.error());
      values[i] = *n;
    }
    double open = values[0], high = values[1], low = values[2], close = values[3], volume = values[4];
    // Open 610, high 612, low 609 and close 611 pass; a high of 610 would fail, being below the
    // close.
    if (!(open > 0) || high < std::max({open, close, low}) || low > std::min({open, close, high}) || volume < 0) {
      return fail("futures_live_snapshot_ohlcv_invalid");
    }
    auto wire = read_realtime_wire_bar(bar);
    if (!wire) return fail("futures_live_snapshot_invalid");
    t.emplace_back(time);
    o.emplace_back(open);
    h.emplace_back(high);
    l.emplace_back(low);
    c.emplace_back(close);
    v.emplace_back(volume);
    auto interest = last_member(bar, "open_interest");
    // A missing open interest becomes null, which keeps this column as long as the others.
    oi.emplace_back(interest ? to_json_value(*interest) : JsonValue());
    typed.push_back(std::move(*wire));
  }
  // Runs even for an empty bar list, which the loop lets through; if that is accepted, the status
  // becomes "no_data".
  auto digest = validate_futures_live_rows(canonical, live.trading_day, live.rule_sha256, live.calendar_sha256, typed);
  if (!digest) return std::unexpected(digest.error());
  out.rows = JsonValue::object();
  out.rows.set("s", typed.empty() ? "no_data" : "ok");
  out.rows.set("t", std::move(t));
  out.rows.set("o", std::move(o));
  out.rows.set("h", std::move(h));
  out.rows.set("l", std::move(l));
  out.rows.set("c", std::move(c));
  out.rows.set("v", std::move(v));
  out.rows.set("oi", std::move(oi));
  out.rows_sha256 = std::move(*digest);
  return out;
}

}  // namespace cme
