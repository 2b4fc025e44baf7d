// Test support: a valid back-adjustment authority of "future:XSGE:RB0" with
// two rolls (deltas 2.5 effective 20250110 and -1.0 effective 20250210).
#pragma once

#include <string>
#include <string_view>

#include "json_value.hpp"

namespace cme::testing {

inline constexpr std::string_view kAuthorityContinuous = "future:XSGE:RB0";

inline JsonValue authority_roll(std::int32_t effective, std::int32_t reference, std::string from, std::string to,
                         double from_close, double to_close, double delta) {
  JsonValue e = JsonValue::object();
  e.set("effective_trading_date", effective);
  e.set("reference_trading_date", reference);
  e.set("from_contract", std::move(from));
  e.set("to_contract", std::move(to));
  e.set("from_close", from_close);
  e.set("to_close", to_close);
  e.set("additive_delta", delta);
  return e;
}

// Two rolls of deltas 2.5 (20250110) and -1.0 (20250210), both after the seed.
inline JsonValue authority_document() {
  JsonValue d = JsonValue::object();
  d.set("schema", "futures-back-adjustment-v2");
  d.set("method", "new_close_minus_old_close_on_nearest_common_pre_switch_daily_bar");
  d.set("continuous", kAuthorityContinuous);
  d.set("coverage_from_trading_date", 20250102);
  d.set("seed_through_trading_date", 20250105);
  d.set("through_trading_date", 20250301);
  d.set("authority_sha256", std::string(64, 'a'));
  d.set("base_manifest_sha256", std::string(64, 'b'));
  d.set("continuous_daily_object_sha256", std::string(64, 'c'));
  d.set("tushare_candidate_sha256", std::string(64, 'd'));
  d.set("seed_payload_sha256", std::string(64, 'e'));
  d.set("current_contract", "future:XSGE:RB2503");
  JsonValue events = JsonValue::array();
  events.push_back(authority_roll(20250110, 20250109, "future:XSGE:RB2501", "future:XSGE:RB2502", 100, 102.5, 2.5));
  events.push_back(authority_roll(20250210, 20250207, "future:XSGE:RB2502", "future:XSGE:RB2503", 100, 99, -1.0));
  d.set("events", std::move(events));
  JsonValue components = JsonValue::object();
  for (const char* code : {"future:XSGE:RB2501", "future:XSGE:RB2502", "future:XSGE:RB2503"}) {
    components.set(code, std::string(64, 'f'));
  }
  d.set("component_daily_object_sha256", std::move(components));
  return d;
}

}  // namespace cme::testing
