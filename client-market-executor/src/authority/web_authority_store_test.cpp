/*
 * Tests the store's retention, re-install, refusal and broken-lock rules, mostly with roots built
 * by hand, so that revisions, manifests and instruments can be set one by one. The small helpers
 * turn an install into a single string, either the answer or the error code, and read the store
 * back through its test view. One test runs many threads and checks the final state against the
 * retention rule. The last one goes through the request handlers with signed releases, which also
 * touches the rule stores.
 */
#include "authority/web_authority_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "authority/authority_test_release.hpp"
#include "authority/futures_manifest.hpp"
#include "authority/resolved_index.hpp"
#include "authority/rule_stores.hpp"
#include "base64.hpp"
#include "canonical_json.hpp"

namespace cme {
namespace {

// With a salt the instrument gets a sealed object, so its canonical text and digest change while
// the revision stays the same. That is how the tests make a fork: stable("x", 3, 1) and
// stable("x", 3, 2).
StableInstrument stable(const std::string& canonical, std::uint64_t revision, std::int64_t salt = 0) {
  StableInstrument s;
  s.canonical = canonical;
  s.revision = revision;
  s.source_start_reason = "current_source_verified";
  if (salt != 0) {
    HistoryObject o;
    o.key = "futures/web-v2/objects/" + std::to_string(salt);
    o.period = "1d";
    s.sealed_objects["1d"].push_back(o);
  }
  return s;
}

// A verified root built by hand: the store takes what verification gives.
VerifiedWebAuthority root(char id, std::uint64_t revision, char manifest, std::uint64_t release_revision,
                          const std::vector<StableInstrument>& instruments) {
  VerifiedWebAuthority v;
  v.body.revision = revision;
  // One letter repeated 64 times has the length of a hex digest and stays easy to tell apart in a
  // failure message.
  v.root_sha256 = std::string(64, id);
  v.index.generation = "g";
  v.index.manifest_sha256 = std::string(64, manifest);
  v.index.release_revision = release_revision;
  for (const StableInstrument& s : instruments) {
    v.index.instruments[s.canonical].stable = s;
    // The store compares instruments by this digest alone, so it has to be computed from the
    // record as verification would require; left empty, forks would look equal.
    v.index.instruments[s.canonical].coverage.stable_instrument_sha256 = sha256_hex(canonical_stable_instrument(s));
    v.instruments[s.canonical].canonical = s.canonical;
  }
  EXPECT_TRUE(index_content_identity(v.index));
  return v;
}

// Both outcomes become a string, so a test can compare an answer or a refusal with one
// expectation.
std::string install(VerifiedWebAuthority v, const std::optional<std::string>& owner = std::nullopt) {
  auto r = install_web_authority(std::move(v), owner);
  return r ? write_json(*r) : r.error().code;
}

std::vector<std::string> installed_roots() { return web_authority_store_view_for_testing()->installed; }
std::string key(char id) { return std::string(64, id); }

// The store is shared by the whole process. Resetting on both sides keeps one test's roots,
// register entries, fault hook and broken mark out of the next.
class WebAuthorityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_web_authority_store_for_testing(); }
  void TearDown() override { reset_web_authority_store_for_testing(); }
};

TEST_F(WebAuthorityStoreTest, RetentionKeepsThreeAndTheHeld) {
  EXPECT_EQ(install(root('a', 1, '1', 1, {stable("x", 1)})),
            "{\"catalog_binding_warnings\":[],\"contracts\":1,\"generation\":\"g\",\"revision\":1,\"root_sha256\":\"" +
                key('a') + "\"}");
  // Taken while the root is installed and kept to the end, to show that eviction does not
  // invalidate it.
  auto reader = web_authority_store_get(key('a'));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(hold_web_authority("page-1", key('a')));
  install(root('b', 2, '2', 2, {}));
  install(root('c', 3, '3', 3, {}));
  install(root('d', 4, '4', 4, {}));
  // Four roots stay: b, c and d as the latest three, and a because page-1 holds it.
  EXPECT_EQ(installed_roots(), (std::vector<std::string>{key('a'), key('b'), key('c'), key('d')}));
  install(root('e', 5, '5', 5, {}));
  // The fifth install pushes b out of the latest three. Nobody holds it, so it leaves, while the
  // older a remains.
  EXPECT_EQ(installed_roots(), (std::vector<std::string>{key('a'), key('c'), key('d'), key('e')}));
  EXPECT_EQ(write_json(*release_web_authority("page-1")), "{\"released\":true}");
  // The release itself evicts; no further install is needed for a to go.
  EXPECT_EQ(installed_roots(), (std::vector<std::string>{key('c'), key('d'), key('e')}));
  EXPECT_EQ(web_authority_store_get(key('a')).error().code, "web_authority_not_installed");
  EXPECT_EQ((*reader)->root_sha256, key('a'));  // a reader's reference outlives the eviction
  EXPECT_EQ(write_json(*release_web_authority("nobody")), "{\"released\":false}");
  EXPECT_EQ(hold_web_authority("page-1", key('a')).error().code, "web_authority_not_installed");
  // An install for an owner holds it; a new hold replaces the old one.
  install(root('f', 6, '6', 6, {}), "page-2");
  EXPECT_EQ(installed_roots(), (std::vector<std::string>{key('d'), key('e'), key('f')}));
  // The hold moves from f to d, which is the oldest root at this point.
  ASSERT_TRUE(hold_web_authority("page-2", key('d')));
  install(root('g', 7, '7', 7, {}));
  install(root('h', 8, '8', 8, {}));
  // d stays through its hold, f only because it is still among the latest three; e has neither and
  // is gone.
  EXPECT_EQ(installed_roots(), (std::vector<std::string>{key('d'), key('f'), key('g'), key('h')}));
}

TEST_F(WebAuthorityStoreTest, ReinstallAnswersTheSameAndUnionRecomputesTheIdentity) {
  const std::string first = install(root('a', 1, '1', 1, {stable("x", 1)}));
  // Checked as a new root this would be a revision conflict, because 1 is not above 1.
  EXPECT_EQ(install(root('a', 1, '1', 1, {stable("x", 1)})), first);
  EXPECT_EQ(web_authority_store_view_for_testing()->install_order, std::vector<std::string>{key('a')});

  // The same root verified for other buckets brings another instrument.
  const std::string before = (*web_authority_store_get(key('a')))->index.content_sha256;
  // Only y is brought this time, so the two instruments found below show that x was kept from the
  // installed root.
  install(root('a', 1, '1', 1, {stable("y", 2)}));
  auto now = *web_authority_store_get(key('a'));
  EXPECT_EQ(now->index.instruments.size(), 2u);
  EXPECT_EQ(now->instruments.size(), 2u);
  // Computing the identity again on a copy must change nothing; an identity carried over from
  // either half would differ.
  ResolvedAuthorityIndex expected = now->index;
  ASSERT_TRUE(index_content_identity(expected));
  EXPECT_EQ(now->index.content_sha256, expected.content_sha256);
  EXPECT_NE(now->index.content_sha256, before);
  EXPECT_EQ(web_authority_store_view_for_testing()->install_order, std::vector<std::string>{key('a')});
}

TEST_F(WebAuthorityStoreTest, RefusedInstalls) {
  // The base for all rows: root revision 5, manifest 1, release revision 5 and x at revision 3.
  // Each row breaks one rule against it.
  install(root('a', 5, '1', 5, {stable("x", 3, 1)}));
  struct Row {
    const char* name;
    VerifiedWebAuthority next;
    std::string expected;
  };
  std::vector<Row> rows;
  rows.push_back({"equal root revision", root('b', 5, '2', 6, {}), "web_authority_revision_conflict"});
  rows.push_back({"older release on another manifest", root('b', 6, '2', 5, {}),
                  "web_authority_transition:AuthorityRevisionRollback"});
  rows.push_back({"instrument rolled back", root('b', 6, '2', 6, {stable("x", 2)}),
                  "web_authority_transition:StableInstrumentRevisionRollback(\"x\")"});
  rows.push_back({"instrument forked on another manifest", root('b', 6, '2', 6, {stable("x", 3, 2)}),
                  "web_authority_transition:StableInstrumentRevisionFork(\"x\")"});
  // On the same manifest the transition check passes without looking at instruments, so the fork
  // is found by the later comparison with the installed roots and has another code.
  rows.push_back({"instrument forked on the same manifest", root('b', 6, '1', 5, {stable("x", 3, 2)}),
                  "web_authority_stable_revision_conflict"});
  // Each row asks for a hold too, so the empty holds below show that a refused install does not
  // leave one behind.
  for (Row& row : rows) EXPECT_EQ(install(std::move(row.next), "owner"), row.expected) << row.name;
  auto view = web_authority_store_view_for_testing();
  EXPECT_EQ(view->installed, std::vector<std::string>{key('a')});
  EXPECT_TRUE(view->holds.empty());
}

TEST_F(WebAuthorityStoreTest, StableRevisionIsRememberedAfterEviction) {
  // Puts x at revision 5 into the register; the next three roots do not have x and push this one
  // out.
  install(root('a', 1, '1', 1, {stable("x", 5)}));
  install(root('b', 2, '2', 2, {}));
  install(root('c', 3, '3', 3, {}));
  install(root('d', 4, '4', 4, {}));
  ASSERT_EQ(web_authority_store_get(key('a')).error().code, "web_authority_not_installed");
  // Neither the latest root nor another installed one has x, so only the register can refuse
  // revision 3, and below it a different identity at revision 5.
  EXPECT_EQ(install(root('e', 5, '5', 5, {stable("x", 3)})), "web_authority_stable_revision_conflict");
  EXPECT_EQ(install(root('e', 5, '5', 5, {stable("x", 5, 9)})), "web_authority_stable_revision_conflict");
  // The key e can be used again because the refused attempts installed nothing. Revision 6 is
  // above the remembered 5 and is accepted.
  EXPECT_NE(install(root('e', 5, '5', 5, {stable("x", 6)})).find("root_sha256"), std::string::npos);
}

TEST_F(WebAuthorityStoreTest, BrokenLockAnswersUnavailableEverywhere) {
  install(root('a', 1, '1', 1, {}));
  // The hook does nothing itself: the install marks the lock as broken before calling it.
  set_web_authority_store_fault_for_testing([] {});
  EXPECT_EQ(install(root('b', 2, '2', 2, {})), "web_authority_store_unavailable");
  // Removing the hook does not mend the store; only the reset does.
  set_web_authority_store_fault_for_testing(nullptr);
  EXPECT_EQ(install(root('c', 3, '3', 3, {})), "web_authority_store_unavailable");
  EXPECT_EQ(hold_web_authority("o", key('a')).error().code, "web_authority_store_unavailable");
  EXPECT_EQ(release_web_authority("o").error().code, "web_authority_store_unavailable");
  EXPECT_EQ(web_authority_store_get(key('a')).error().code, "web_authority_store_unavailable");
}

TEST_F(WebAuthorityStoreTest, ConcurrentInstallsHoldsAndReleasesKeepTheRetentionRule) {
  std::atomic<std::uint64_t> next{1};
  auto worker = [&](int t) {
    for (int i = 0; i < 40; ++i) {
      // Revisions are unique but may reach the store out of order: if 8 is installed before 7, 7
      // is refused.
      const std::uint64_t rev = next.fetch_add(1);
      std::string id = "r" + std::to_string(rev);
      // All roots share one manifest, so only the root revision has to rise. Each thread has its
      // own instrument with an unchanging revision and identity, which rules out instrument
      // conflicts.
      VerifiedWebAuthority v = root('z', rev, 'm', rev, {stable("x" + std::to_string(t), 1)});
      v.root_sha256 = id;
      (void)install_web_authority(std::move(v), std::nullopt);  // an out-of-order revision may be refused
      const std::string owner = "owner-" + std::to_string(t);
      // The root may have been refused or already evicted, so the answer is ignored. The last
      // holds, at 36 and 39, come after the last release at 35, so some holds can remain for the
      // check below.
      if (i % 3 == 0) (void)hold_web_authority(owner, id);
      if (i % 5 == 0) (void)release_web_authority(owner);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  auto view = web_authority_store_view_for_testing();
  ASSERT_TRUE(view);
  std::set<std::string> held;
  for (const auto& [owner, rootkey] : view->holds) held.insert(rootkey);
  const std::size_t n = view->install_order.size();
  // The rule worked out independently: the held roots plus the last three of the install order. A
  // held root that is also recent counts once in the set.
  std::set<std::string> expected(held.begin(), held.end());
  for (std::size_t i = n > 3 ? n - 3 : 0; i < n; ++i) expected.insert(view->install_order[i]);
  std::set<std::string> in_order(view->install_order.begin(), view->install_order.end());
  EXPECT_EQ(in_order, expected);
  // `installed` and the install order must name the same roots, otherwise one of them was changed
  // without the other.
  EXPECT_EQ(std::set<std::string>(view->installed.begin(), view->installed.end()), expected);
  for (const std::string& h : held) EXPECT_TRUE(web_authority_store_get(h)) << h;
}

// The request handlers, through a real verification: catalog bindings stay
// when the install is refused.
TEST_F(WebAuthorityStoreTest, RequestHandlersAndBindingsOfARefusedInstall) {
  // The fixture resets only the web authority store; the rule stores are separate process-wide
  // state.
  reset_rule_stores_for_testing();
  testing::TestSigner signer;
  testing::ReleaseBuilder b(6, 2);
  testing::Release r = b.build(signer);
  testing::WebReleaseBuilder wb(r);
  std::vector<std::string> all;
  for (const auto& [c, s] : b.stable) all.push_back(c);
  // Builds from the captured `wb`, so a change to its body between two calls goes into the next
  // root. Only the first instrument gets a catalog entry, and its listing date tells the two
  // requests apart.
  auto request_for = [&](const std::string& profile_product_date) {
    std::string m = "{\"instruments\":{";
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i) m += ',';
      std::string entry = i == 0 ? "{\"session_profile_id\":\"cn-futures-product-night-2300-v1\",\"listing_date\":\"" +
                                       profile_product_date + "\",\"instrument_id\":\"" + all[i] + "\"}"
                                 : "null";
      m += "\"" + all[i] + "\":" + testing::web_metadata_record(all[i], "month", entry);
    }
    wb.metadata_text = m + "},\"schema\":\"cn-futures-web-metadata-v2\",\"source_manifest_sha256\":\"" +
                       wb.body.source_manifest_sha256 + "\"}";
    testing::WebRelease w = wb.build(signer);
    WebAuthorityRequest req;
    req.root_json = w.root_json;
    req.public_keys = signer.public_keys();
    // Requests carry artifacts as base64 text, which the handler decodes again before
    // verification.
    for (const DecodedArtifact& a : w.artifacts) req.artifacts.push_back(Artifact{a.reference, encode_base64_standard(a.bytes)});
    req.install = true;
    req.owner = "page";
    return req;
  };
  WebAuthorityRequest first = request_for("2026-08-03");
  auto answer = handle_web_authority_request(first);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(answer->as_object().at("contracts"), JsonValue(6));
  // After this, a binding found below can only come from the second request.
  reset_rule_stores_for_testing();  // forget the first binding
  // Another root of the same revision: verified (binding made), install refused.
  wb.body.previous_sha256 = std::string(64, '8');
  WebAuthorityRequest second = request_for("2026-08-04");
  EXPECT_EQ(handle_web_authority_request(second).error().code, "web_authority_revision_conflict");
  auto bound = lookup_catalog_binding("XDCE:QA");
  ASSERT_TRUE(bound);
  // The date is that of the refused request, so its verification made the binding.
  EXPECT_EQ(bound->from_date, "2026-08-04");
  // Without install the answer is the verified root; the binding stays as well.
  second.install = false;
  auto shown = handle_web_authority_request(second);
  ASSERT_TRUE(shown) << shown.error().code;
  EXPECT_TRUE(shown->as_object().contains("index"));
  EXPECT_TRUE(lookup_catalog_binding("XDCE:QA"));

  // The root held here is the one from the first answer, still installed after the refusal.
  const std::string held = answer->as_object().at("root_sha256").as_string();
  EXPECT_EQ(write_json(*handle_web_authority_hold_request({"other", held})), "{\"held\":true}");
  EXPECT_EQ(write_json(*handle_web_authority_release_request({"other"})), "{\"released\":true}");
  EXPECT_EQ(handle_web_authority_hold_request({"other", std::string(64, '0')}).error().code,
            "web_authority_not_installed");
  // Leaves no binding behind for tests that run later in the same process.
  reset_rule_stores_for_testing();
}

}  // namespace
}  // namespace cme
