#include "back_adjustment/back_adjustment_authority.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "back_adjustment/back_adjustment_test_document.hpp"

namespace cme {
namespace {

using testing::authority_document;
using testing::kAuthorityContinuous;

JsonValue& authority_event(JsonValue& d, std::size_t i) { return d["events"].as_array()[i]; }

TEST(BackAdjustmentAuthority, SuffixSumOffsetsOfTheTwoRollExample) {
  auto plan = read_back_adjustment_authority(authority_document(), kAuthorityContinuous, 20250301);
  ASSERT_TRUE(plan) << plan.error().code;
  EXPECT_EQ(plan->coverage_from_trading_date, 20250102);
  EXPECT_EQ(plan->authority_sha256, std::string(64, 'a'));
  ASSERT_EQ(plan->offsets.size(), 2u);
  EXPECT_EQ(plan->offsets[0].effective_trading_date, 20250110);
  EXPECT_DOUBLE_EQ(plan->offsets[0].offset, 1.5);
  EXPECT_EQ(plan->offsets[1].effective_trading_date, 20250210);
  EXPECT_DOUBLE_EQ(plan->offsets[1].offset, -1.0);

  // The positional form of an event reads the same.
  JsonValue positional = authority_document();
  JsonValue::Array row{20250110, 20250109, "future:XSGE:RB2501", "future:XSGE:RB2502", 100, 102.5, 2.5};
  authority_event(positional, 0) = JsonValue(std::move(row));
  auto again = read_back_adjustment_authority(positional, kAuthorityContinuous, 20250301);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(*again, *plan);
}

TEST(BackAdjustmentAuthority, RefusesEveryFaultOfTheDocument) {
  using Spoil = std::function<void(JsonValue&)>;
  struct Case {
    const char* name;
    Spoil spoil;
    bool valid;
  };
  const Case cases[] = {
      {"schema", [](JsonValue& d) { d.set("schema", "futures-back-adjustment-v1"); }, false},
      {"continuous differs", [](JsonValue& d) { d.set("continuous", "future:XSGE:HC0"); }, false},
      {"fractional coverage", [](JsonValue& d) { d.set("coverage_from_trading_date", 20250102.5); }, false},
      {"coverage over 32 bits", [](JsonValue& d) { d.set("coverage_from_trading_date", 1LL << 40); }, false},
      {"through differs", [](JsonValue& d) { d.set("through_trading_date", 20250302); }, false},
      {"seed after through", [](JsonValue& d) { d.set("seed_through_trading_date", 20250302); }, false},
      {"coverage after seed", [](JsonValue& d) { d.set("coverage_from_trading_date", 20250106); }, false},
      {"upper-case digest", [](JsonValue& d) { d.set("seed_payload_sha256", std::string(64, 'A')); }, false},
      {"current not a contract", [](JsonValue& d) { d.set("current_contract", "future:XSGE:RB0000"); }, false},
      {"current missing from components",
       [](JsonValue& d) { d["component_daily_object_sha256"].as_object().erase("future:XSGE:RB2503"); }, false},
      {"event of six values", [](JsonValue& d) { authority_event(d, 0) = JsonValue(JsonValue::Array{1, 2, 3, 4, 5, 6}); },
       false},
      {"delta off by more than 1e-9", [](JsonValue& d) { authority_event(d, 0).set("additive_delta", 2.5 + 2e-9); },
       false},
      {"close not positive", [](JsonValue& d) { authority_event(d, 0).set("from_close", 0.0); }, false},
      {"reference not before effective", [](JsonValue& d) { authority_event(d, 0).set("reference_trading_date", 20250110); },
       false},
      {"reference before coverage", [](JsonValue& d) { authority_event(d, 0).set("reference_trading_date", 20250101); },
       false},
      {"effective after through", [](JsonValue& d) { authority_event(d, 1).set("effective_trading_date", 20250302); },
       false},
      {"broken chain", [](JsonValue& d) { authority_event(d, 1).set("from_contract", "future:XSGE:RB2509"); }, false},
      {"chain ends elsewhere", [](JsonValue& d) { d.set("current_contract", "future:XSGE:RB2502"); }, false},
      {"component missing after the seed",
       [](JsonValue& d) { d["component_daily_object_sha256"].as_object().erase("future:XSGE:RB2501"); }, false},
      {"roll inside the seed needs no component",
       [](JsonValue& d) {
         d.set("seed_through_trading_date", 20250110);
         d["component_daily_object_sha256"].as_object().erase("future:XSGE:RB2501");
       },
       true},
      {"no events", [](JsonValue& d) { d.set("events", JsonValue::array()); }, true},
  };
  for (const Case& c : cases) {
    JsonValue d = authority_document();
    c.spoil(d);
    const auto got = read_back_adjustment_authority(d, kAuthorityContinuous, 20250301);
    if (c.valid) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().code;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, "back_adjustment_authority_invalid") << c.name;
  }
  EXPECT_FALSE(read_back_adjustment_authority(authority_document(), "future:XSGE:rb0", 20250301));
}

// The authority as it arrives: text, read through the parsed document.
TEST(BackAdjustmentAuthority, ARollEventThatRepeatsAMemberIsRefused) {
  const std::string text = write_json(authority_document());
  const struct {
    const char* name;
    std::string from, to;
    bool valid;
  } cases[] = {
      {"as written", "", "", true},
      {"additive_delta twice", R"("additive_delta":2.5)", R"("additive_delta":999,"additive_delta":2.5)", false},
      {"from_contract twice", R"("from_contract":"future:XSGE:RB2502")",
       R"("from_contract":"future:XSGE:RB2502","from_contract":"future:XSGE:RB2502")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string spoiled = text;
    if (!c.from.empty()) {
      const std::size_t at = spoiled.find(c.from);
      ASSERT_NE(at, std::string::npos);
      spoiled.replace(at, c.from.size(), c.to);
    }
    auto doc = JsonDocument::parse(spoiled);
    ASSERT_TRUE(doc);
    const auto got = read_back_adjustment_authority(read_back_adjustment_document(doc->root()),
                                                    kAuthorityContinuous, 20250301);
    if (c.valid) {
      EXPECT_TRUE(got) << got.error().code;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "back_adjustment_authority_invalid");
    }
  }
}

}  // namespace
}  // namespace cme
