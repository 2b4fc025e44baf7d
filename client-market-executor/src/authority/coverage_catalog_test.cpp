/*
 * Exercises the check of a coverage catalog against a manifest payload through tables of small
 * edits. Each case starts from a catalog that passes, applies one edit and compares the whole
 * error, kind and text, with the expected one. Besides the single rules, several cases break two
 * things at once to pin which error is reported first. Decoding and canonical text are not
 * exercised here.
 */
#include "authority/coverage_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace cme {
namespace {

const std::string kHex(64, 'a');

// Size and digest are fixed valid values, so a case that passes a bad key fails for the key alone.
ObjectRef good_ref(std::string key) { return ObjectRef{std::move(key), 10, std::string(64, 'b')}; }

// Filled by position, so the values must follow the member order of CoverageEntry. The same digest
// serves both the stable instrument and the proof, and `canonical` also goes into the reference
// key.
CoverageEntry good_entry(const std::string& canonical) {
  return CoverageEntry{canonical,    "raw_unadjusted", "tdx-exhq-native-daily-v1", kHex, "2025-01-02", "2025-06-30",
                       kHex, {good_ref("futures/history/" + canonical + "/1.arrow")}};
}

// A catalog of two entries that passes against payload().
CoverageCatalog good_catalog() {
  CoverageCatalog c;
  c.schema = std::string(kCoverageCatalogSchema);
  c.generation = "gen-1";
  c.base_stable_set_sha256 = std::string(64, 'c');
  // The map key and the entry's `canonical` come from the same text, which the check requires to
  // be equal.
  for (const char* canonical : {"future:XDCE:A2509", "future:XSGE:RB2510"}) c.entries[canonical] = good_entry(canonical);
  return c;
}

// Sets just the two members the check reads; they must stay equal to those in good_catalog(), or
// every case meant to pass would fail.
ManifestPayload payload() {
  ManifestPayload p;
  p.generation = "gen-1";
  p.stable_set_sha256 = std::string(64, 'c');
  return p;
}

struct Case {
  const char* name;
  std::function<void(CoverageCatalog&)> edit;
  std::optional<AuthorityError> expected;  // none: passes
};

// Builds a new catalog for each case, so no edit carries over to the next one. Cases in a table
// can therefore be reordered or removed freely.
void run_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    CoverageCatalog catalog = good_catalog();
    c.edit(catalog);
    auto got = check_coverage_catalog(catalog, payload());
    if (!c.expected) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << render_authority_error(got.error());
      continue;
    }
    // Stops the rest of the table when a case passes unexpectedly, because reading error() below
    // needs a result that holds an error.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), *c.expected) << c.name << ": " << render_authority_error(got.error());
  }
}

// "future:XDCE" sorts before "future:XSGE", so kFirst is also the entry the check visits first.
// The cases about which entry decides depend on that order.
constexpr const char* kFirst = "future:XDCE:A2509";
constexpr const char* kSecond = "future:XSGE:RB2510";

// The schema must match exactly: no case folding, no trimming. The error carries an empty text,
// not the schema found.
TEST(CoverageCatalogCheck, Schema) {
  const AuthorityError schema{AuthorityErrorKind::kCoverageCatalogSchema, ""};
  const Case cases[] = {
      {"exact", [](CoverageCatalog&) {}, std::nullopt},
      {"the earlier edition", [](CoverageCatalog& c) { c.schema = "futures-per-symbol-coverage-v1"; }, schema},
      {"upper case", [](CoverageCatalog& c) { c.schema = "FUTURES-PER-SYMBOL-COVERAGE-V2"; }, schema},
      {"a trailing blank", [](CoverageCatalog& c) { c.schema += ' '; }, schema},
      {"empty", [](CoverageCatalog& c) { c.schema.clear(); }, schema},
      {"wrong schema wins over a wrong generation",
       [](CoverageCatalog& c) {
         // Both members are wrong, yet the schema error is expected, since the schema is compared
         // before the generation.
         c.schema = "x";
         c.generation = "gen-2";
       },
       schema},
  };
  run_cases(cases);
}

// Generation and stable set are compared as plain text with the payload, in that order and before
// any entry is looked at.
TEST(CoverageCatalogCheck, BaseIdentity) {
  const AuthorityError generation{AuthorityErrorKind::kCoverageCatalogGeneration, ""};
  const AuthorityError base{AuthorityErrorKind::kCoverageCatalogBaseMismatch, ""};
  const Case cases[] = {
      {"another generation", [](CoverageCatalog& c) { c.generation = "gen-2"; }, generation},
      {"generation with a blank", [](CoverageCatalog& c) { c.generation = "gen-1 "; }, generation},
      {"another stable set", [](CoverageCatalog& c) { c.base_stable_set_sha256[63] = 'd'; }, base},
      {"stable set in upper case", [](CoverageCatalog& c) { c.base_stable_set_sha256 = std::string(64, 'C'); }, base},
      {"stable set empty", [](CoverageCatalog& c) { c.base_stable_set_sha256.clear(); }, base},
      {"both differ: the generation decides",
       [](CoverageCatalog& c) {
         c.generation = "gen-2";
         c.base_stable_set_sha256.clear();
       },
       generation},
      {"a wrong base before any bad entry",
       [](CoverageCatalog& c) {
         // The first entry is broken as well; the base error shows that the entries were not
         // reached.
         c.base_stable_set_sha256.clear();
         c.entries[kFirst].price_mode.clear();
       },
       base},
  };
  run_cases(cases);
}

TEST(CoverageCatalogCheck, HexFormOfTheEntryDigests) {
  const AuthorityError first{AuthorityErrorKind::kCoverageEntryInvalid, kFirst};
  // The error names the map key an entry is filed under. When the second entry's `canonical` is
  // changed to kFirst, the expected text is still kSecond.
  const AuthorityError second{AuthorityErrorKind::kCoverageEntryInvalid, kSecond};
  const Case cases[] = {
      {"stable digest in upper case",
       [](CoverageCatalog& c) { c.entries[kFirst].stable_instrument_sha256 = std::string(64, 'A'); }, first},
      {"stable digest of 63", [](CoverageCatalog& c) { c.entries[kFirst].stable_instrument_sha256.pop_back(); }, first},
      {"stable digest of 65", [](CoverageCatalog& c) { c.entries[kSecond].stable_instrument_sha256 += 'a'; }, second},
      {"stable digest with a g", [](CoverageCatalog& c) { c.entries[kSecond].stable_instrument_sha256[0] = 'g'; },
       second},
      {"proof in upper case",
       [](CoverageCatalog& c) { c.entries[kSecond].completeness_proof_sha256 = std::string(64, 'F'); }, second},
      {"proof empty", [](CoverageCatalog& c) { c.entries[kFirst].completeness_proof_sha256.clear(); }, first},
      {"any 64 lower-case digits pass",
       [](CoverageCatalog& c) {
         // Sixteen digits four times over make 64 characters, covering each lower-case hex digit.
         // The value need not be the digest of anything, as the check looks at its form alone.
         c.entries[kFirst].completeness_proof_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
       },
       std::nullopt},
      {"filed under another canonical",
       [](CoverageCatalog& c) { c.entries[kSecond].canonical = kFirst; }, second},
      {"empty price mode", [](CoverageCatalog& c) { c.entries[kFirst].price_mode.clear(); }, first},
      {"empty source contract", [](CoverageCatalog& c) { c.entries[kFirst].source_contract.clear(); }, first},
      {"empty last date", [](CoverageCatalog& c) { c.entries[kSecond].selected_last_trading_date.clear(); }, second},
  };
  run_cases(cases);
}

TEST(CoverageCatalogCheck, ObjectReferences) {
  // A bad reference is reported by its own key, not by the key of the entry that holds it; an
  // empty key gives an empty text.
  const auto ref_error = [](std::string key) {
    return AuthorityError{AuthorityErrorKind::kObjectReferenceInvalid, std::move(key)};
  };
  const Case cases[] = {
      {"no references", [](CoverageCatalog& c) { c.entries[kFirst].object_refs.clear(); }, std::nullopt},
      {"key from the root", [](CoverageCatalog& c) { c.entries[kFirst].object_refs.push_back(good_ref("/abs/1.arrow")); },
       ref_error("/abs/1.arrow")},
      {"key that climbs", [](CoverageCatalog& c) { c.entries[kFirst].object_refs.push_back(good_ref("a/../b")); },
       ref_error("a/../b")},
      {"empty key", [](CoverageCatalog& c) { c.entries[kSecond].object_refs.push_back(good_ref("")); }, ref_error("")},
      {"no bytes",
       [](CoverageCatalog& c) {
         ObjectRef r = good_ref("k/zero");
         r.bytes = 0;
         c.entries[kSecond].object_refs.push_back(r);
       },
       ref_error("k/zero")},
      {"digest in upper case",
       [](CoverageCatalog& c) {
         // Inserted ahead of the valid reference, so the failure is found at the start of the list
         // as well as at its end.
         ObjectRef r = good_ref("k/upper");
         r.sha256 = std::string(64, 'B');
         c.entries[kSecond].object_refs.insert(c.entries[kSecond].object_refs.begin(), r);
       },
       ref_error("k/upper")},
      {"the first bad reference of the list decides",
       [](CoverageCatalog& c) {
         c.entries[kFirst].object_refs.push_back(good_ref("/one"));
         c.entries[kFirst].object_refs.push_back(good_ref("/two"));
       },
       ref_error("/one")},
      {"an earlier entry's reference before a later entry's member",
       [](CoverageCatalog& c) {
         // The first entry has only a bad reference and the second a bad member. Entries are
         // finished one at a time, so the reference of the first is reported.
         c.entries[kFirst].object_refs.push_back(good_ref("/early"));
         c.entries[kSecond].price_mode.clear();
       },
       ref_error("/early")},
      {"an entry's own members before its references",
       [](CoverageCatalog& c) {
         // Within one entry the order is the reverse: the empty contract is reported although the
         // reference was broken too.
         c.entries[kFirst].object_refs.push_back(good_ref("/late"));
         c.entries[kFirst].source_contract.clear();
       },
       AuthorityError{AuthorityErrorKind::kCoverageEntryInvalid, kFirst}},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace cme
