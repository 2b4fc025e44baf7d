#include "futures_read_context.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

using testing::Case;
using testing::check;
using testing::decode;
using testing::round_trips;

const std::string kTarget = R"({"canonical":"future:HKEX:HSI0","resolution":"15","price_mode":"back_adjusted"})";
const std::string kTargetOut = R"({"canonical":"future:HKEX:HSI0","price_mode":"back_adjusted","resolution":"15"})";
const std::string kContextOut =
    R"({"countback":300,"from":-60,"request_id":"r1","target":)" + kTargetOut +
    R"(,"to":1700000000,"window_contract":"orv_countback_lower_bound_v2"})";

std::string context(std::string_view members) {
  return R"({"window_contract":"orv_countback_lower_bound_v2","to":1700000000,"target":)" + kTarget +
         R"(,"request_id":"r1","from":-60)" + std::string(members) + "}";
}

TEST(FuturesReadContext, ReadsBothFormsAndWritesSortedMembers) {
  const std::vector<Case> cases = {
      // Members in any order, an unknown member skipped, an empty revision left out.
      {context(R"(,"countback":300,"note":{"x":[1]})"), kContextOut},
      {context(R"(,"countback":300,"plan_revision":"")"), kContextOut},
      {context(R"(,"countback":300,"plan_revision":"rev-9")"),
       R"({"countback":300,"from":-60,"plan_revision":"rev-9","request_id":"r1","target":)" + kTargetOut +
           R"(,"to":1700000000,"window_contract":"orv_countback_lower_bound_v2"})"},
      // Positional form: exactly seven elements; the target as an array too.
      {R"(["r1",)" + kTarget + R"(,-60,1700000000,300,"","orv_countback_lower_bound_v2"])", kContextOut},
      {R"(["r1",["future:HKEX:HSI0","15",1],-60,1700000000,300,"","orv_countback_lower_bound_v2"])", kContextOut},
      // Ranges are the operations' business: from > to and countback 0 decode.
      {R"(["r1",["a","1","raw_unadjusted"],9,1,0,"","w"])",
       R"({"countback":0,"from":9,"request_id":"r1","target":{"canonical":"a","price_mode":"raw_unadjusted","resolution":"1"},"to":1,"window_contract":"w"})"},
      {R"(["r1",["a","1","raw_unadjusted"],-9223372036854775808,9223372036854775807,18446744073709551615,"","w"])",
       R"({"countback":18446744073709551615,"from":-9223372036854775808,"request_id":"r1","target":{"canonical":"a","price_mode":"raw_unadjusted","resolution":"1"},"to":9223372036854775807,"window_contract":"w"})"},
      // The defaulted revision is followed by a required member: 5 and 6 elements fail.
      {R"(["r1",["a","1",0],1,2,3,""])", "ERR invalid length 6, expected struct FuturesReadContext with 7 elements"},
      {R"(["r1",["a","1",0],1,2,3])", "ERR invalid length 5, expected struct FuturesReadContext with 7 elements"},
      {R"(["r1",["a","1",0],1,2,3,"","w",1])", "ERR invalid length 8, expected 7 elements in sequence"},
      {R"(["r1",["a","1"],1,2,3,"","w"])", "ERR invalid length 2, expected struct FuturesSubscriptionKey with 3 elements"},
      // Kinds.
      {context(R"(,"countback":300,"plan_revision":null)"), "ERR invalid type: null, expected a string"},
      {context(R"(,"countback":-1)"), "ERR invalid value: integer `-1`, expected u64"},
      {context(R"(,"countback":3.0)"), "ERR invalid type: floating point `3.0`, expected u64"},
      {R"(["r1",["a","1",0],1.0,2,3,"","w"])", "ERR invalid type: floating point `1.0`, expected i64"},
      {R"(["r1",["a","1",0],1e3,2,3,"","w"])", "ERR invalid type: floating point `1000.0`, expected i64"},
      {R"([7,["a","1",0],1,2,3,"","w"])", "ERR invalid type: integer `7`, expected a string"},
      // Repeats and absences.
      {context(R"(,"countback":300,"from":-60)"), "ERR duplicate field `from`"},
      {context(""), "ERR missing field `countback`"},
      {R"({"request_id":"r1"})", "ERR missing field `target`"},
      {R"({"request_id":"r1","target":{"canonical":"a","resolution":"1","x":0},"from":1,"to":2,"countback":3,"window_contract":"w"})",
       "ERR missing field `price_mode`"},
      {"null", "ERR invalid type: null, expected struct FuturesReadContext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, read_futures_read_context, write_futures_read_context), c.expected) << c.text;
  }
  EXPECT_TRUE(round_trips(context(R"(,"countback":1,"plan_revision":"p")"), read_futures_read_context,
                          write_futures_read_context));
}

TEST(FuturesReadContext, PriceModeForms) {
  auto show = [](PriceMode m) { return JsonValue(price_mode_word(m)); };
  const std::vector<Case> cases = {
      {R"("back_adjusted")", R"("back_adjusted")"},
      {"1", R"("back_adjusted")"},
      {"0", R"("raw_unadjusted")"},
      {"-0", R"("raw_unadjusted")"},  // a non-negative integer, though written with a sign
      {R"({"back_adjusted":null})", R"("back_adjusted")"},
      {R"({"raw_unadjusted":{}})", R"("raw_unadjusted")"},
      {"2", "ERR invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"("Back_Adjusted")", "ERR unknown variant `Back_Adjusted`, expected `raw_unadjusted` or `back_adjusted`"},
      {R"("unadjusted")", "ERR unknown variant `unadjusted`, expected `raw_unadjusted` or `back_adjusted`"},
      {R"({"back_adjusted":1})", "ERR invalid type: integer `1`, expected unit variant"},
      {R"({})", "ERR invalid value: map, expected map with a single key"},
      {"-1", "ERR invalid type: integer `-1`, expected string or map"},
      {"null", "ERR invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, read_price_mode, show), c.expected) << c.text;
}

TEST(FuturesReadContext, MemberNameMatches) {
  EXPECT_EQ(match_futures_read_context_field("request_id"), 0);
  EXPECT_EQ(match_futures_read_context_field("window_contract"), 6);
  EXPECT_EQ(match_futures_read_context_field("Window_contract"), -1);
  const std::uint8_t bytes[] = {'p', 'l', 'a', 'n', '_', 'r', 'e', 'v', 'i', 's', 'i', 'o', 'n'};
  EXPECT_EQ(match_futures_read_context_field_bytes(bytes), 5);
  EXPECT_EQ(match_futures_subscription_key_field("price_mode"), 2);
  EXPECT_EQ(match_futures_subscription_key_field("price_mode "), -1);
}

}  // namespace
}  // namespace cme
