/*
 * Checks the direct writers against the generic path, which builds a JSON value from the same
 * record and serializes it. The helpers fill records with extreme integers, awkward names and
 * unsorted lists, so a wrong member order, escape or number format shows up as a text difference.
 * A second test pins string escapes to literal expected texts, independent of the generic writer.
 */
#include "authority/canonical_records.hpp"

#include <gtest/gtest.h>

#include "authority/futures_manifest.hpp"
#include "canonical_json.hpp"

namespace cme {
namespace {

// Member names whose escaped order differs from their byte order, and
// strings that need every kind of escape.
const std::vector<std::string> kOddNames = {"a", "a!", "a b", std::string("a\x01", 2), "a\"", "a\\", "ab", "\xC3\xA9", ""};

// Holds the limits of the integer fields, to catch a narrowed or wrongly signed conversion. Period
// "1d" leaves the trading month absent, so both forms of that optional are covered.
HistoryObject object(const std::string& key, const std::string& period) {
  HistoryObject o;
  o.key = key;
  o.bytes = 18446744073709551615ull;
  o.sha256 = std::string(64, 'a');
  o.period = period;
  o.segment = "seg\t\x1f/\xC3\xA9";
  if (period != "1d") o.trading_month = "2501";
  o.rows = 1;
  // Written as a subtraction because 9223372036854775808 does not fit in long long before the
  // minus sign is applied.
  o.t_min = -9223372036854775807ll - 1;
  o.t_max = 9223372036854775807ll;
  o.first_trading_date = -2147483647 - 1;
  o.last_trading_date = 2147483647;
  return o;
}

// The odd names drive the escaped sort in several nested maps, while `current_objects`, with the
// single name "1d", takes the raw order path.
ResolvedInstrument canonical_instrument(const std::string& canonical) {
  ResolvedInstrument r;
  r.stable.canonical = canonical;
  r.stable.revision = 7;
  r.stable.first_trading_date = "2024-01-02";
  r.stable.source_start_ts = 5;
  r.stable.source_start_reason = "listing_verified";
  for (const std::string& name : kOddNames) r.stable.sealed_objects[name].push_back(object("k/" + name, name));
  r.active.canonical = canonical;
  r.active.revision = 8;
  r.active.price_mode = "raw_unadjusted";
  r.active.source_contract = "c";
  r.active.selected_first_trading_date = "2024-01-02";
  r.active.selected_last_trading_date = "2024-02-02";
  // Listed in descending key order, so a writer that sorted arrays would fail the comparison.
  r.active.current_objects["1d"] = {object("d/1", "1d"), object("d/0", "1d")};
  HotPackObject h;
  h.key = "hot";
  h.bytes = 1;
  h.sha256 = std::string(64, 'c');
  h.rows = 3;
  h.limit_per_period = 4;
  for (const std::string& name : kOddNames) {
    h.rows_by_period[name] = 1;
    // Names of odd byte length get no coverage and the others get a value: "a" (1) is null, "a!"
    // (2) is filled. The five distinct numbers expose swapped fields.
    h.coverage_by_period[name] = name.size() % 2 ? std::optional<HotPackCoverage>() : HotPackCoverage{1, 2, 3, 4, 5};
  }
  r.active.hot_pack = h;
  r.active.dynamic_roles = {"main", "b\"c"};
  r.active.correction_reason = "fix\n";
  r.coverage.canonical = canonical;
  r.coverage.object_refs = {ObjectRef{"z", 1, "y"}, ObjectRef{"a", 2, "x"}};
  return r;
}

TEST(CanonicalRecords, DirectTextEqualsTheGenericCanonicalText) {
  ResolvedAuthorityIndex index;
  index.generation = "g";
  index.release_revision = 1;
  for (const std::string& name : kOddNames) index.instruments[name] = canonical_instrument(name);
  // Every field has its own value, so writing one under another's name changes the text.
  index.source_compatibility.push_back(SourceCompatibility{"e", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
  std::string direct;
  canonical::append_resolved_index(direct, index);
  EXPECT_EQ(direct, write_canonical_json(write_resolved_authority_index(index)));

  // Absent optional members are written as null, never left out.
  ResolvedInstrument bare;
  std::string text;
  canonical::append_resolved_instrument(text, bare);
  EXPECT_EQ(text, write_canonical_json(write_resolved_instrument(bare)));
  // Comparing the two writers would not notice if both left the member out, so the null is looked
  // for directly.
  EXPECT_NE(text.find("\"hot_pack\":null"), std::string::npos);
  EXPECT_NE(text.find("\"terminal_trading_date\":null"), std::string::npos);
  EXPECT_EQ(canonical_stable_instrument(bare.stable), write_canonical_json(write_stable_instrument(bare.stable)));
}

TEST(CanonicalRecords, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\tb", "\"a\\tb\""},
      {"\x1f", "\"\\u001f\""},
      {"/\xC3\xA9\x7f", "\"/\xC3\xA9\x7f\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string("\0", 1), "\"\\u0000\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    canonical::append_string(s, in);
    EXPECT_EQ(s, out);
  }
}

}  // namespace
}  // namespace cme
