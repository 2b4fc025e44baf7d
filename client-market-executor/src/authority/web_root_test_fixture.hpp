// Test support: an installed web authority for future:XSGE:RB2510 whose
// history is one one-minute object ending on the close of 2025-11-03, with a
// compatibility edge for the live one-minute source of the days after it (the
// days of futures_source_test_fixture.hpp), and the objects a plan names.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authority/resolved_index.hpp"
#include "back_adjustment/back_adjustment_test_document.hpp"
#include "authority/web_authority_store.hpp"
#include "authority/web_history_plan.hpp"
#include "decoded_history_object.hpp"
#include "derive/rule_assets.hpp"
#include "hk_history/hk_rules.hpp"

namespace cme::testing {

inline constexpr std::int64_t kWebRootClose = 1762153200;  // 2025-11-03 15:00 at UTC+8
inline const std::string kWebRootSha(64, '7');
inline constexpr const char* kWebRootCanonical = "future:XSGE:RB2510";

inline VerifiedWebAuthority web_root_rb2510() {
  VerifiedWebAuthority v;
  v.body.revision = 1;
  v.root_sha256 = kWebRootSha;
  ResolvedAuthorityIndex& a = v.index;
  a.generation = "gen-days";
  a.release_revision = 1;
  a.manifest_sha256 = std::string(64, 'e');  // derived identities want a hex digest
  a.through_trading_date = "2025-11-30";
  a.rule_sha256 = embedded_rules_identity_current();
  a.calendar_sha256 = embedded_calendar_identity();
  a.engine_abi = "client-market-executor-v1";
  SourceCompatibility edge;
  edge.edge_id = "web-exhq-rb-1m";
  edge.eo_source_contract = "tdx-exhq";
  edge.live_source_contract = futures_source_profile(kWebRootCanonical)->minute_source_contract;
  edge.price_mode = "raw_unadjusted";
  edge.rule_sha256 = a.rule_sha256;
  edge.calendar_sha256 = a.calendar_sha256;
  edge.engine_abi = a.engine_abi;
  a.source_compatibility = {edge};
  ResolvedInstrument inst;
  inst.stable.canonical = kWebRootCanonical;
  inst.stable.revision = 1;
  inst.stable.first_trading_date = "2025-11-03";
  inst.stable.source_start_ts = kWebRootClose - 25200;
  HistoryObject o;
  o.key = "objects/rb2510-1m";
  o.bytes = 10;
  o.sha256 = std::string(64, 'a');
  o.period = "1m";
  o.segment = "sealed";
  o.trading_month = "2025-11";
  o.rows = 60;
  o.t_min = kWebRootClose - 3540;
  o.t_max = kWebRootClose;
  o.first_trading_date = 20251103;
  o.last_trading_date = 20251103;
  inst.stable.sealed_objects["1m"] = {o};
  inst.active.canonical = kWebRootCanonical;
  inst.active.price_mode = "raw_unadjusted";
  inst.active.source_contract = "tdx-exhq";
  inst.active.selected_first_trading_date = "2025-11-03";
  inst.active.selected_last_trading_date = "2025-11-03";
  inst.coverage.stable_instrument_sha256 = std::string(64, 's');
  a.instruments[kWebRootCanonical] = inst;
  EXPECT_TRUE(index_content_identity(a));
  v.instruments[kWebRootCanonical].canonical = kWebRootCanonical;
  v.instruments[kWebRootCanonical].instrument_kind = "month";
  return v;
}

// The same root with a daily object: one bar on the close of 2025-11-03.
inline VerifiedWebAuthority web_root_rb2510_daily() {
  VerifiedWebAuthority v = web_root_rb2510();
  ResolvedInstrument& inst = v.index.instruments.begin()->second;
  HistoryObject daily = inst.stable.sealed_objects["1m"].front();
  daily.key = "objects/rb2510-1d";
  daily.sha256 = std::string(64, 'c');
  daily.period = "1d";
  daily.rows = 1;
  daily.t_min = kWebRootClose;
  inst.stable.sealed_objects["1d"] = {daily};
  EXPECT_TRUE(index_content_identity(v.index));
  return v;
}

// A back-adjusted root of the continuous future:XSGE:RB0: the one-minute
// history of web_root_rb2510 under the continuous, one daily object for it and
// each of its three component contracts, and the back-adjustment authority
// confirmed through `through` (YYYYMMDD, on or before the index's through date).
inline VerifiedWebAuthority web_root_rb0_adjusted(std::int32_t through) {
  VerifiedWebAuthority v = web_root_rb2510();
  const ResolvedInstrument base = v.index.instruments.begin()->second;
  v.index.instruments.clear();
  v.instruments.clear();
  auto add = [&](const std::string& canonical, const char* kind, char digest) {
    ResolvedInstrument inst = base;
    inst.stable.canonical = canonical;
    inst.active.canonical = canonical;
    HistoryObject daily = inst.stable.sealed_objects["1m"].front();
    daily.key = "objects/" + canonical + "-1d";
    daily.sha256 = std::string(64, digest);
    daily.period = "1d";
    daily.rows = 1;
    daily.t_min = kWebRootClose;
    daily.trading_month.reset();
    inst.stable.sealed_objects["1d"] = {daily};
    v.index.instruments[canonical] = inst;
    v.instruments[canonical].canonical = canonical;
    v.instruments[canonical].instrument_kind = kind;
  };
  add(std::string(kAuthorityContinuous), "continuous", 'c');
  for (const char* code : {"future:XSGE:RB2501", "future:XSGE:RB2502", "future:XSGE:RB2503"}) add(code, "month", 'f');
  JsonValue document = authority_document();
  document.set("through_trading_date", through);
  v.instruments[std::string(kAuthorityContinuous)].back_adjustment = std::move(document);
  EXPECT_TRUE(index_content_identity(v.index));
  return v;
}

inline void install_web_root_rb2510() {
  reset_web_authority_store_for_testing();
  auto r = install_web_authority(web_root_rb2510(), std::nullopt);
  ASSERT_TRUE(r) << r.error().code;
}

inline FuturesReadContext web_root_context(std::int64_t from, std::int64_t to, std::uint64_t countback = 10) {
  FuturesReadContext c;
  c.request_id = "page-1";
  c.target = {kWebRootCanonical, "1", PriceMode::kRawUnadjusted};
  c.from = from;
  c.to = to;
  c.countback = countback;
  c.plan_revision = kWebRootSha;
  c.window_contract = "orv_countback_lower_bound_v2";
  return c;
}

// web_root_context for the back-adjusted continuous of web_root_rb0_adjusted.
inline FuturesReadContext web_root_adjusted_context(std::int64_t from, std::int64_t to, std::uint64_t countback = 10) {
  FuturesReadContext c = web_root_context(from, to, countback);
  c.target.canonical = std::string(kAuthorityContinuous);
  c.target.price_mode = PriceMode::kBackAdjusted;
  return c;
}

// The planned objects as fetched: one-minute rows from t_min to t_max.
inline std::vector<DecodedHistoryObject> web_root_objects(const WebHistoryPlan& plan) {
  std::vector<DecodedHistoryObject> out;
  for (const PlannedHistoryObject& p : plan.history.objects) {
    DecodedHistoryObject d;
    d.key = p.key;
    d.bytes = p.bytes;
    d.sha256 = p.sha256;
    for (std::int64_t t = p.t_min; t <= p.t_max; t += 60) {
      const double price = 3000 + static_cast<double>((t - p.t_min) / 60);
      d.rows.push_back({SourceRow{t, price, price + 1, price - 1, price, 10, 500, 20251103}, std::nullopt});
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace cme::testing
