/*
 * Exercises both stores through their public functions: sharing and purging of rules texts, the
 * outcome of each binding check, and the refusals after a failed update. The stores outlive a
 * single test, so the fixture empties them around each one, and each test breaks its store last.
 */
#include "authority/rule_stores.hpp"

#include <gtest/gtest.h>

#include "canonical_json.hpp"

namespace cme {
namespace {

class RuleStores : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a store broken here from affecting other tests in the same
  // process.
  void SetUp() override { reset_rule_stores_for_testing(); }
  void TearDown() override { reset_rule_stores_for_testing(); }
};

TEST_F(RuleStores, RuleTextsAreSharedAndPurgedWhenUnheld) {
  auto first = register_rule_text("rules-a").value();
  auto again = register_rule_text("rules-a").value();
  // Compares addresses, not contents: the second registration must return the stored text itself.
  EXPECT_EQ(first.get(), again.get());
  const std::string id_a = sha256_hex("rules-a");
  // Both handles have to go, as either one would keep the text through the next registration.
  again.reset();
  first.reset();
  // Unheld, but still found until a different text is registered.
  EXPECT_TRUE(find_rule_text(id_a).value());
  auto b = register_rule_text("rules-b").value();
  // Registering the second text found the first with no outside holder and purged it.
  EXPECT_FALSE(find_rule_text(id_a).value());
  EXPECT_EQ(**find_rule_text(sha256_hex("rules-b")).value(), "rules-b");
  // An update that fails half-way leaves the store unusable.
  fail_rule_text_update_for_testing();
  auto registered = register_rule_text("rules-c");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().code, "derived_rule_store_unavailable");
  auto found = find_rule_text(id_a);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, "derived_rule_store_unavailable");
}

TEST_F(RuleStores, CatalogBindingChecks) {
  struct Case {
    const char* canonical;
    const char* profile;
    const char* date;
    const char* code;  // "" for success
  };
  // Rows build on each other: the third binds XX, the fourth repeats it and passes, and the fifth
  // differs by one day and conflicts. The first conflicts with the embedded assignment, as nothing
  // has been bound yet.
  const Case cases[] = {
      {"future:XSGE:RB2510", "cn-futures-product-day-v1", "2026-08-03", "catalog_binding_existing_root_conflict"},
      {"future:XSGE:RB2510", "cn-futures-product-night-2300-v1", "2026-08-03", ""},
      {"future:XSGE:XX2609", "cn-futures-product-night-2300-v1", "2026-08-03", ""},
      {"future:XSGE:XX2609", "cn-futures-product-night-2300-v1", "2026-08-03", ""},  // identical again
      {"future:XSGE:XX2609", "cn-futures-product-night-2300-v1", "2026-08-04", "catalog_binding_existing_root_conflict"},
      {"future:XSGE:YY2609", "no-such-profile", "2026-08-03", "catalog_binding_profile_unknown"},
      {"future:XSGE:YY2609", "cn-futures-product-day-v1", "2026-02-30", "catalog_binding_date"},
      {"equity:XNAS:AAPL", "cn-futures-product-day-v1", "2026-08-03", "catalog_binding_identity_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.canonical) + " " + c.profile + " " + c.date);
    auto r = bind_catalog_profile(c.canonical, c.profile, c.date);
    EXPECT_EQ(r ? "" : r.error().code, c.code);
  }
  // Both YY rows were refused, and a refusal must leave no binding behind.
  EXPECT_FALSE(lookup_catalog_binding("XSGE:YY"));
  EXPECT_EQ(lookup_catalog_binding("XSGE:XX").value().from_date, "2026-08-03");
  fail_catalog_binding_update_for_testing();
  auto bound = bind_catalog_profile("future:XSGE:ZZ2609", "cn-futures-product-day-v1", "2026-08-03");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code, "catalog_binding_store_unavailable");
  // XX was bound above, yet a broken store answers as if it were unbound.
  EXPECT_FALSE(lookup_catalog_binding("XSGE:XX"));
  EXPECT_FALSE(catalog_bindings());
}

}  // namespace
}  // namespace cme
