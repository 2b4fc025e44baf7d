/*
 * Pins the text of a composite generation record, the id hashed from that text and the filter that
 * keeps calendar entries from a given date on. The first test starts from one base record, changes
 * it in steps and compares the results with the base text or id. The second feeds a small parsed
 * calendar to the date filter.
 */
#include "futures_handoff/composite_generation.hpp"

#include <gtest/gtest.h>

#include "canonical_json.hpp"
#include "json_reader.hpp"

namespace cme {
namespace {

// The live trading day, epoch, rule, calendar and ABI repeat the values inside `live_identity`.
// `handoff_days`, `live_snapshot_identity` and `schema` keep their defaults, which the golden text
// shows as [], null and the v1 schema name.
FuturesCompositeGeneration record() {
  FuturesCompositeGeneration g;
  g.canonical = "c";
  g.eo_generation = "g";
  g.eo_manifest_sha256 = "m";
  g.coverage_catalog_sha256 = "k";
  g.selected_last_trading_date = "2025-11-03";
  g.source_compatibility_edge_id = "e";
  g.live_identity = {"2025-11-05", "ep", "sc", "pm", "pt", "vc", "oc", "mp", "r", "cal", "abi"};
  g.live_trading_day = "2025-11-05";
  g.live_coverage_epoch = "ep";
  g.rule_sha256 = "r";
  g.calendar_sha256 = "cal";
  g.engine_abi = "abi";
  return g;
}

TEST(CompositeGeneration, GoldenTextsAndIds) {
  FuturesCompositeGeneration g = record();
  EXPECT_EQ(*write_composite_generation(g),
            "{\"calendar_sha256\":\"cal\",\"canonical\":\"c\",\"coverage_catalog_sha256\":\"k\",\"engine_abi\":\"abi\","
            "\"eo_generation\":\"g\",\"eo_manifest_sha256\":\"m\",\"handoff_days\":[],\"live_coverage_epoch\":\"ep\","
            "\"live_identity\":{\"calendar_sha256\":\"cal\",\"coverage_epoch\":\"ep\",\"engine_abi\":\"abi\","
            "\"market_profile_sha256\":\"mp\",\"open_interest_contract\":\"oc\",\"price_mode\":\"pm\","
            "\"price_tick_contract\":\"pt\",\"rule_sha256\":\"r\",\"source_contract\":\"sc\",\"trading_day\":"
            "\"2025-11-05\",\"volume_contract\":\"vc\"},\"live_snapshot_identity\":null,\"live_trading_day\":"
            "\"2025-11-05\",\"rule_sha256\":\"r\",\"schema\":\"futures-composite-generation-v1\","
            "\"selected_last_trading_date\":\"2025-11-03\",\"source_compatibility_edge_id\":\"e\"}");
  OwnedCompositeGeneration empty{g, ""};
  std::string empty_id = *composite_generation_id(empty);
  // The id is the SHA-256 hex of exactly the text pinned above.
  EXPECT_EQ(empty_id, sha256_hex(*write_composite_generation(g)));

  // The first revision is 2^64 - 1, the largest unsigned 64-bit value; a detour through a double
  // or a signed integer would change its digits.
  g.handoff_days = {{"2025-11-04", 18446744073709551615ull, "h1", "e1"}, {"2025-11-05", 2, "h2", "e2"}};
  g.live_snapshot_identity = LiveSnapshotIdentity{3, 4, 5, "rs"};
  std::string text = *write_composite_generation(g);
  EXPECT_NE(text.find("\"handoff_days\":[{\"content_sha256\":\"h1\",\"coverage_epoch\":\"e1\",\"revision\":"
                      "18446744073709551615,\"trading_day\":\"2025-11-04\"}"),
            std::string::npos);
  EXPECT_NE(text.find("\"live_snapshot_identity\":{\"as_of_ns\":5,\"revision\":4,\"rows_sha256\":\"rs\","
                      "\"subscription_generation\":3}"),
            std::string::npos);
  std::string two_days = *composite_generation_id({g, ""});
  EXPECT_NE(two_days, empty_id);
  // Days are written in list order, not sorted, so the same two days swapped give another id.
  std::swap(g.handoff_days[0], g.handoff_days[1]);
  EXPECT_NE(*composite_generation_id({g, ""}), two_days);

  // Escapes; non-ASCII text stays raw.
  g = record();
  g.canonical = "q\"b\\t\tu\x01\xc3\xa9";
  // The backslash before the letter t is doubled, while the real tab after it becomes backslash t.
  EXPECT_NE(write_composite_generation(g)->find("\"canonical\":\"q\\\"b\\\\t\\tu\\u0001\xc3\xa9\""),
            std::string::npos);
  // The id always names the schema, whatever the owned record says.
  OwnedCompositeGeneration odd{record(), ""};
  odd.record.schema = "other";
  EXPECT_EQ(*composite_generation_id(odd), empty_id);
}

TEST(CompositeGeneration, CalendarEntriesFrom) {
  auto doc = *JsonDocument::parse(
      "{\"closed_dates\":[\"2025-02-28\",{\"date\":\"2025-03-01\",\"x\":1},{\"reason\":\"r\"},7,\"2025-03-02\"],"
      "\"other\":5}");
  JsonValue cal = to_json_value(doc.root());
  auto got = calendar_entries_from(cal, "closed_dates", "2025-03-01");
  ASSERT_TRUE(got);
  // The limit is inclusive: 2025-02-28 falls out and 2025-03-01 stays, found through its `date`
  // member. The object without a date and the number 7 are skipped without failing the call.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(write_json((*got)[0]), "{\"date\":\"2025-03-01\",\"x\":1}");
  EXPECT_EQ(write_json((*got)[1]), "\"2025-03-02\"");
  // A member that is no array, an absent member and a calendar that is no object each give a
  // failure, not an empty list.
  EXPECT_FALSE(calendar_entries_from(cal, "other", "2025-03-01"));
  EXPECT_FALSE(calendar_entries_from(cal, "missing", "2025-03-01"));
  EXPECT_FALSE(calendar_entries_from(JsonValue(5), "closed_dates", "2025-03-01"));
}

}  // namespace
}  // namespace cme
