#include "back_adjustment/back_adjustment_authority.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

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

// A document of one roll per delta, RB2501 -> RB2502 -> ..., one a day from
// 2025-01-03 on (days 3-27 of each month), both closes above zero, through
// 2099-12-31.
JsonValue document_of_deltas(const std::vector<double>& deltas) {
  JsonValue d = authority_document();
  auto contract = [](std::size_t i) { return "future:XSGE:RB" + std::to_string(2501 + i); };
  JsonValue events = JsonValue::array();
  JsonValue components = JsonValue::object();
  components.set(contract(0), std::string(64, 'f'));
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const auto effective =
        static_cast<std::int32_t>(20250000 + 10000 * (i / 300) + 100 * (1 + (i / 25) % 12) + 3 + i % 25);
    const double from_close = deltas[i] < 0 ? 100 - 2 * deltas[i] : 100;
    events.push_back(testing::authority_roll(effective, effective - 1, contract(i), contract(i + 1), from_close,
                                             from_close + deltas[i], deltas[i]));
    components.set(contract(i + 1), std::string(64, 'f'));
  }
  d.set("events", std::move(events));
  d.set("component_daily_object_sha256", std::move(components));
  d.set("current_contract", contract(deltas.size()));
  d.set("through_trading_date", 20991231);
  return d;
}

TEST(BackAdjustmentAuthority, EachOffsetIsItsSuffixAddedInAscendingOrderFromNegativeZero) {
  std::vector<double> many_halves(4096, 0.5);
  many_halves[17] = -3.25;
  const struct {
    const char* name;
    std::vector<double> deltas;
  } cases[] = {
      {"dyadic deltas", {2.5, -1.0, 0.75, 4}},
      {"decimal deltas, rounded at every step", {0.1, 0.2, 0.3, -0.7, 0.4}},
      // Added from its end, the suffix of three would give 0, not 1.
      {"a large delta that swallows a small one", {1e16, 1, -1e16}},
      {"deltas of very different sizes", {1e-300, 1, 3e300, -3e300}},
      {"negative zeros only", {-0.0, -0.0}},
      {"zeros of both signs", {0.0, -0.0, -0.0}},
      {"a delta that cancels the others", {1.5, -3, 1.5}},
      {"the most rolls", many_halves},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = read_back_adjustment_authority(document_of_deltas(c.deltas), kAuthorityContinuous, 20991231);
    ASSERT_TRUE(plan) << plan.error().code;
    ASSERT_EQ(plan->offsets.size(), c.deltas.size());
    for (std::size_t i = 0; i < c.deltas.size(); ++i) {
      double want = -0.0;
      for (std::size_t j = i; j < c.deltas.size(); ++j) want += c.deltas[j];
      // Bit for bit: the sign of a zero counts.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(plan->offsets[i].offset), std::bit_cast<std::uint64_t>(want))
          << "offset " << i << ": " << plan->offsets[i].offset << " want " << want;
    }
  }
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
