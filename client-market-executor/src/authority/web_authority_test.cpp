/*
 * Checks the verification of a signed web authority root against releases assembled in memory. One
 * builder makes the signed index, a second wraps it with metadata, rules and a root, and small
 * helpers run the result against the test key set. The failure cases alter a release and compare
 * the error code; the others read the verified authority, its JSON answer and the rule stores.
 * Those stores belong to the process and outlive an authority, so the fixture empties them around
 * each test.
 */
#include "authority/web_authority.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "authority/authority_test_release.hpp"
#include "authority/rule_stores.hpp"
#include "canonical_json.hpp"
#include "ed25519.hpp"

namespace cme {
namespace {

using testing::Release;
using testing::ReleaseBuilder;
using testing::TestSigner;
using testing::WebRelease;
using testing::WebReleaseBuilder;

// Built once on first use and shared by the tests, so a release and a key set made at different
// places agree on the key. Cases that need a key outside the set make their own signer.
const TestSigner& web_signer() {
  static const TestSigner s;
  return s;
}

// The list keeps the iteration order of `stable`. The warnings test depends on that being
// canonical order when it predicts which names are reported.
std::vector<std::string> canonicals_of(const ReleaseBuilder& b) {
  std::vector<std::string> out;
  for (const auto& [canonical, s] : b.stable) out.push_back(canonical);
  return out;
}

// A metadata document whose records are made by `record`.
std::string metadata_with(const WebReleaseBuilder& w, const std::vector<std::string>& canonicals,
                          const std::function<std::string(const std::string&)>& record) {
  // Records are pasted in as text, so a malformed one reaches the verifier unchanged. Members
  // stand in name order without white space, and a comma goes before every record but the first.
  std::string m = "{\"instruments\":{";
  for (std::size_t i = 0; i < canonicals.size(); ++i) {
    if (i) m += ',';
    m += "\"" + canonicals[i] + "\":" + record(canonicals[i]);
  }
  // The digest is read from the builder at the time of the call. A change to
  // `source_manifest_sha256` after it leaves metadata that names the older manifest.
  return m + "},\"schema\":\"cn-futures-web-metadata-v2\",\"source_manifest_sha256\":\"" +
         w.body.source_manifest_sha256 + "\"}";
}

Result<VerifiedWebAuthority> verify(const WebRelease& w, const ExecutorKeySet& keys,
                                    const BucketSelection& selection = std::nullopt) {
  return verify_web_authority(WebAuthorityInput{w.root_json, w.artifacts, keys, selection});
}

// Folds success into the text "ok", so accepted and refused releases fit one table of expected
// strings. The key set holds the shared signer only, which is what makes "other-key" unknown.
std::string web_code_of(const WebRelease& w, const BucketSelection& selection = std::nullopt) {
  auto v = verify(w, web_signer().key_set(), selection);
  return v ? "ok" : v.error().code;
}

// Verification registers rule texts and catalog bindings in stores shared by the process. Clearing
// them on both sides keeps one test's entries from satisfying another test's lookup, whatever
// order the tests run in.
class WebAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_rule_stores_for_testing(); }
  void TearDown() override { reset_rule_stores_for_testing(); }
};

TEST_F(WebAuthorityTest, VerifiedRootAndItsAnswer) {
  ReleaseBuilder b(40, 2);
  Release r = b.build(web_signer());
  WebReleaseBuilder wb(r);
  wb.set_metadata_for(canonicals_of(b));
  WebRelease w = wb.build(web_signer());
  auto v = verify(w, web_signer().key_set());
  ASSERT_TRUE(v) << v.error().code;
  // The root is identified by the digest of the whole text as received, signature included, not of
  // its payload alone.
  EXPECT_EQ(v->root_sha256, sha256_hex(w.root_json));
  EXPECT_EQ(v->index.instruments.size(), 40u);
  EXPECT_EQ(v->instruments.size(), 40u);
  EXPECT_TRUE(v->catalog_binding_warnings.empty());
  ASSERT_TRUE(v->rules_text);
  EXPECT_EQ(*v->rules_text, wb.rules_text);

  // The authority is moved into the writer, so the checks on `v` have to come before this call.
  JsonValue answer = write_web_authority_response(std::move(*v));
  const auto& members = answer.as_object();
  std::vector<std::string> names;
  for (const auto& [name, value] : members) names.push_back(name);
  // There is no `catalog_binding_warnings` member because the list is empty; the bindings test
  // below sees the member once there are warnings.
  EXPECT_EQ(names, (std::vector<std::string>{"index", "instruments", "root", "root_sha256"}));
  const JsonValue& one = members.at("instruments").as_object().at(testing::instrument_canonical(0));
  // Values that are not there are written as null instead of being left out, so they still count
  // among the twelve members.
  EXPECT_TRUE(one.as_object().at("catalog_entry").is_null());
  EXPECT_TRUE(one.as_object().at("back_adjustment_unavailable").is_null());
  EXPECT_EQ(one.as_object().size(), 12u);
  EXPECT_EQ(members.at("root").as_object().at("revision"), JsonValue(1));
}

TEST_F(WebAuthorityTest, FirstFailureOfEachMutation) {
  ReleaseBuilder b(12, 2);
  Release r = b.build(web_signer());
  const std::vector<std::string> all = canonicals_of(b);
  // `make` can break a release in two ways. Changes to the builder happen before signing, so the
  // signature is good and a later check must refuse the content. Changes to the finished text or
  // artifact list happen after signing and test the form, the signature or the set of artifacts.
  struct Row {
    const char* name;
    std::function<WebRelease(WebReleaseBuilder&)> make;
    std::string expected;
  };
  auto plain = [&](WebReleaseBuilder& w) { return w.build(web_signer()); };
  const std::vector<Row> rows = {
      {"as built", plain, "ok"},
      {"final newline", [&](WebReleaseBuilder& w) { auto x = plain(w); x.root_json += "\n"; return x; }, "web_authority_root_invalid"},
      {"a space", [&](WebReleaseBuilder& w) { auto x = plain(w); x.root_json.insert(1, " "); return x; }, "web_authority_root_invalid"},
      {"signature first", [&](WebReleaseBuilder& w) {
         auto x = plain(w);
         auto sig_at = x.root_json.find(",\"signature\":");
         // Skips the 11 characters of {"payload": and stops at the comma before the signature
         // member. The signature value starts 13 characters after that comma, the length of
         // ,"signature": and taking off 14 in all also drops the closing brace.
         std::string payload = x.root_json.substr(11, sig_at - 11);
         std::string sig = x.root_json.substr(sig_at + 13, x.root_json.size() - sig_at - 14);
         // The same two values in the other order are still valid JSON, but the root text has one
         // accepted form, as the newline and space rows show too.
         x.root_json = "{\"signature\":" + sig + ",\"payload\":" + payload + "}";
         return x;
       }, "web_authority_root_invalid"},
      {"not JSON", [&](WebReleaseBuilder& w) { auto x = plain(w); x.root_json = "{"; return x; }, "web_authority_json_invalid"},
      {"extra member", [&](WebReleaseBuilder& w) {
         auto x = plain(w);
         // Position size - 1 lies just before the closing brace. The text stays valid JSON, yet an
         // unknown member gets the JSON code, unlike a known member out of order.
         x.root_json.insert(x.root_json.size() - 1, ",\"x\":1");
         return x;
       }, "web_authority_json_invalid"},
      {"revision 0", [&](WebReleaseBuilder& w) { w.body.revision = 0; return plain(w); }, "web_authority_root_invalid"},
      {"upper-case previous", [&](WebReleaseBuilder& w) { w.body.previous_sha256 = std::string(64, 'A'); return plain(w); },
       "web_authority_root_invalid"},
      {"reference with ..", [&](WebReleaseBuilder& w) {
         // The right prefix is not enough: this key starts with futures/web-v2/ and is still
         // refused for its ".." segment.
         return w.build(web_signer(), [](WebAuthorityBody& b) { b.rules.key = "futures/web-v2/../rules.json"; });
       }, "web_authority_root_invalid"},
      {"reference outside the namespace", [&](WebReleaseBuilder& w) {
         return w.build(web_signer(), [](WebAuthorityBody& b) { b.calendar.key = "futures/web-v3/calendar.json"; });
       }, "web_authority_root_invalid"},
      {"unknown key", [&](WebReleaseBuilder& w) {
         TestSigner other("other-key");
         return w.build(other);
       }, "web_authority_key_unknown"},
      {"signature of another payload", [&](WebReleaseBuilder& w) {
         auto x = plain(w);
         // The marker "signature_base64url":" is 23 characters long, so `at` is the first
         // character of the value. Writing A, or B where A already stands, always changes the
         // signature and keeps it within the base64url alphabet.
         auto at = x.root_json.find("\"signature_base64url\":\"") + 23;
         x.root_json[at] = x.root_json[at] == 'A' ? 'B' : 'A';
         return x;
       }, "web_authority_signature_invalid"},
      {"two identical artifacts", [&](WebReleaseBuilder& w) {
         auto x = plain(w);
         // Even an exact copy is refused, so a caller must pass each artifact once.
         x.artifacts.push_back(x.artifacts.back());
         return x;
       }, "web_authority_artifact_mismatch"},
      {"metadata missing", [&](WebReleaseBuilder& w) {
         auto x = plain(w);
         std::erase_if(x.artifacts, [](const DecodedArtifact& a) { return a.reference.key == testing::kWebMetadataKey; });
         return x;
       }, "web_authority_artifact_missing"},
      {"metadata with a thirteenth member", [&](WebReleaseBuilder& w) {
         w.metadata_text = metadata_with(w, all, [](const std::string& c) {
           std::string rec = testing::web_metadata_record(c);
           return rec.insert(rec.size() - 1, ",\"note\":1");
         });
         return plain(w);
       }, "web_authority_metadata_invalid"},
      {"record without unavailable_periods", [&](WebReleaseBuilder& w) {
         w.metadata_text = metadata_with(w, all, [](const std::string& c) {
           std::string rec = testing::web_metadata_record(c);
           // 25 is the length of ,"unavailable_periods":{} with its leading comma, so what remains
           // is valid JSON with one member fewer.
           rec.erase(rec.find(",\"unavailable_periods\":{}"), 25);
           return rec;
         });
         return plain(w);
       }, "web_authority_metadata_invalid"},
      {"metadata schema", [&](WebReleaseBuilder& w) {
         w.set_metadata_for(all);
         auto at = w.metadata_text.find("cn-futures-web-metadata-v2");
         // Both names have 26 characters. The document keeps its shape, so the code reports a
         // mismatch and not invalid metadata.
         w.metadata_text.replace(at, 26, "cn-futures-web-metadata-v1");
         return plain(w);
       }, "web_authority_assets_mismatch"},
      {"metadata names another manifest", [&](WebReleaseBuilder& w) {
         w.set_metadata_for(all);
         // Set after the metadata text was made, so body and metadata name different manifests.
         w.body.source_manifest_sha256 = std::string(64, '7');
         return plain(w);
       }, "web_authority_assets_mismatch"},
      {"rules that build no session engine", [&](WebReleaseBuilder& w) { w.rules_text = "{}"; return plain(w); },
       "web_authority_rules_invalid"},
      {"index signed by an unknown key", [&](WebReleaseBuilder&) {
         TestSigner other("other-key");
         // The root around it is signed by the known key and only the index is foreign. The index
         // error comes through behind the "web_authority_index:" prefix.
         Release foreign = b.build(other);
         WebReleaseBuilder x(foreign);
         x.set_metadata_for(all);
         return x.build(web_signer());
       }, "web_authority_index:SignatureKeyUnknown"},
      {"root revision differs from the index", [&](WebReleaseBuilder& w) { w.body.revision = 2; return plain(w); },
       "web_authority_index_binding_invalid"},
      {"metadata lacks an instrument", [&](WebReleaseBuilder& w) {
         // Drops all[0], which leaves 11 records for an index of 12 instruments.
         std::vector<std::string> fewer(all.begin() + 1, all.end());
         w.set_metadata_for(fewer);
         return plain(w);
       }, "web_authority_index_binding_invalid"},
      {"unknown instrument kind", [&](WebReleaseBuilder& w) {
         w.metadata_text = metadata_with(w, all, [](const std::string& c) { return testing::web_metadata_record(c, "future"); });
         return plain(w);
       }, "web_authority_index_binding_invalid"},
      {"record canonical differs from its key", [&](WebReleaseBuilder& w) {
         w.metadata_text = metadata_with(w, all, [&](const std::string& c) {
           // The record under all[3] claims to be all[4], and all[4] keeps its own record. No key
           // is missing, so only the inner name disagrees.
           return testing::web_metadata_record(c == all[3] ? all[4] : c);
         });
         return plain(w);
       }, "web_authority_index_binding_invalid"},
  };
  for (const Row& row : rows) {
    // A fresh builder keeps one row's changes out of the next, and valid metadata is set first so
    // that a row which does not touch it cannot fail there.
    WebReleaseBuilder w(r);
    w.set_metadata_for(all);
    WebRelease x = row.make(w);
    EXPECT_EQ(web_code_of(x), row.expected) << row.name;
  }
}

TEST_F(WebAuthorityTest, KeyThatIsNotACurvePoint) {
  ReleaseBuilder b(4, 2);
  Release r = b.build(web_signer());
  WebReleaseBuilder wb(r);
  wb.set_metadata_for(canonicals_of(b));
  WebRelease w = wb.build(web_signer());
  Ed25519PublicKey bad{};
  // Raises the first byte from 2, with the other bytes zero, until the key no longer decodes as a
  // curve point. The loop has no bound of its own and relies on such a value turning up.
  for (std::uint8_t first = 2;; ++first) {
    bad[0] = first;
    if (!ed25519_public_key_decodes(bad)) break;
  }
  // The key id is the right one, so the lookup succeeds and the refusal is about the key bytes.
  auto v = verify(w, ExecutorKeySet{{web_signer().key_id(), bad}});
  EXPECT_EQ(v.error().code, "web_authority_key_invalid");
}

TEST_F(WebAuthorityTest, HistoryNamespaces) {
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
           {"futures/web-v2/objects/x.arrow", "ok"},
           {"futures/history/v2/objects/x.arrow", "web_authority_history_namespace_invalid"}}) {
    ReleaseBuilder b(6, 2);
    const std::string first = testing::instrument_canonical(0);
    // The instrument must have a "1d" entry with at least one object: `at` throws on a missing
    // period and `front` needs a non-empty list.
    b.overlay_entries[first].current_objects.at("1d").front().key = key;
    // The catalog entry is made again from the changed overlay so that the two agree and the
    // namespace of the key is what gets judged.
    b.catalog_entries[first] = ReleaseBuilder::entry_for(b.stable[first], b.overlay_entries[first]);
    Release r = b.build(web_signer());
    WebReleaseBuilder wb(r);
    wb.set_metadata_for(canonicals_of(b));
    EXPECT_EQ(web_code_of(wb.build(web_signer())), expected) << key;
  }
  ReleaseBuilder b(6, 2);
  const std::string hot = testing::instrument_canonical(4);
  // Hot packs follow another rule: the prefix accepted for a "1d" object above is refused here.
  b.overlay_entries[hot].hot_pack->key = "futures/web-v2/objects/hot.pack";
  b.catalog_entries[hot] = ReleaseBuilder::entry_for(b.stable[hot], b.overlay_entries[hot]);
  Release r = b.build(web_signer());
  WebReleaseBuilder wb(r);
  wb.set_metadata_for(canonicals_of(b));
  EXPECT_EQ(web_code_of(wb.build(web_signer())), "web_authority_history_namespace_invalid");
}

TEST_F(WebAuthorityTest, BucketSelectionFiltersTheMetadata) {
  ReleaseBuilder b(200, 2);
  Release r = b.build(web_signer());
  WebReleaseBuilder wb(r);
  wb.set_metadata_for(canonicals_of(b));
  WebRelease w = wb.build(web_signer());
  auto v = verify(w, web_signer().key_set(), std::set<std::uint8_t>{7, 8});
  ASSERT_TRUE(v) << v.error().code;
  // On an empty map the loop below would pass without checking anything.
  ASSERT_FALSE(v->instruments.empty());
  for (const auto& [canonical, m] : v->instruments) {
    EXPECT_TRUE(stable_bucket_of(canonical) == 7 || stable_bucket_of(canonical) == 8) << canonical;
  }
  // An empty set does not mean "no selection". The default nullopt gave all 40 instruments in the
  // first test, while the empty set is refused, with the same code as bucket 64.
  EXPECT_EQ(web_code_of(w, std::set<std::uint8_t>{}), "web_authority_index:StableSetMismatch");
  EXPECT_EQ(web_code_of(w, std::set<std::uint8_t>{64}), "web_authority_index:StableSetMismatch");
}

TEST_F(WebAuthorityTest, CatalogBindingsAndWarnings) {
  ReleaseBuilder b(20, 2);
  Release r = b.build(web_signer());
  const std::vector<std::string> all = canonicals_of(b);
  WebReleaseBuilder wb(r);
  // Three bind, seventeen name another instrument id.
  wb.metadata_text = metadata_with(wb, all, [&](const std::string& c) {
    // A binding needs `instrument_id` to equal the record's canonical. The additional `extra`
    // member does not prevent it.
    const bool good = c == all[0] || c == all[1] || c == all[2];
    std::string entry = "{\"session_profile_id\":\"cn-futures-product-night-2300-v1\",\"listing_date\":\"2026-08-03\","
                        "\"instrument_id\":\"" + (good ? c : std::string("future:XDCE:QB1")) + "\",\"extra\":[1]}";
    return testing::web_metadata_record(c, "month", entry);
  });
  WebRelease w = wb.build(web_signer());
  auto v = verify(w, web_signer().key_set());
  ASSERT_TRUE(v) << v.error().code;
  // Covers all[3] to all[18]. The mismatches run from all[3] to all[19], so the seventeenth is the
  // one dropped by the limit.
  std::vector<std::string> expected(all.begin() + 3, all.begin() + 19);
  EXPECT_EQ(v->catalog_binding_warnings, expected);  // the first 16 of 17, in canonical order
  auto bound = lookup_catalog_binding("XDCE:QA");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->session_profile_id, "cn-futures-product-night-2300-v1");
  JsonValue answer = write_web_authority_response(std::move(*v));
  EXPECT_EQ(answer.as_object().at("catalog_binding_warnings").as_array().size(), 16u);
  // The bindings stay after the verified authority is gone.
  EXPECT_TRUE(lookup_catalog_binding("XDCE:QA"));

  // Without a listing date: neither a binding nor a warning.
  reset_rule_stores_for_testing();
  WebReleaseBuilder no_date(r);
  no_date.metadata_text = metadata_with(no_date, all, [](const std::string& c) {
    return testing::web_metadata_record(c, "month", "{\"session_profile_id\":\"x\",\"instrument_id\":\"" + c + "\"}");
  });
  auto quiet = verify(no_date.build(web_signer()), web_signer().key_set());
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->catalog_binding_warnings.empty());
  // This lookup means something only because of the reset above: bindings outlive their authority,
  // so the one from the first half would still be found.
  EXPECT_FALSE(lookup_catalog_binding("XDCE:QA"));
}

TEST_F(WebAuthorityTest, RulesTextRegisteredOnceForTwoVerifications) {
  ReleaseBuilder b(4, 2);
  Release r = b.build(web_signer());
  WebReleaseBuilder wb(r);
  wb.set_metadata_for(canonicals_of(b));
  WebRelease w = wb.build(web_signer());
  auto first = verify(w, web_signer().key_set());
  auto second = verify(w, web_signer().key_set());
  ASSERT_TRUE(first && second);
  // Compares pointers, not text: the second verification hands out the very text that the first
  // one registered.
  EXPECT_EQ(first->rules_text.get(), second->rules_text.get());
  auto found = find_rule_text(sha256_hex(wb.rules_text));
  // The result wraps an optional, so a lookup can succeed and still come back empty; both layers
  // are checked before `value()` is read.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(found->value().get(), first->rules_text.get());
  // A later failure still leaves the text registered.
  reset_rule_stores_for_testing();
  WebReleaseBuilder late(r);
  late.set_metadata_for(canonicals_of(b));
  late.body.revision = 9;  // fails at the index binding
  EXPECT_EQ(web_code_of(late.build(web_signer())), "web_authority_index_binding_invalid");
  // The digest of wb's text finds what `late` registered, since neither builder changes the rules
  // text it starts with.
  auto kept = find_rule_text(sha256_hex(wb.rules_text));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

}  // namespace
}  // namespace cme
