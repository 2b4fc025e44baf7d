#include "realtime_wire_bar.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

using testing::decode_at;

TEST(RealtimeWireBar, Forms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"t":60,"open":1,"high":2,"low":0.5,"close":1.5,"vol":12.5})",
       R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"symbol":null,"t":60,"trading_date":null,"volume":12.5})"},
      {R"({"t":60,"open":1,"high":2,"low":0.5,"close":1.5,"volume":3,"vol":3})",
       "ERR duplicate field `volume` at line 1 column 60"},
      {R"({"t":60,"open":1,"high":2,"low":0.5,"close":1.5})", "ERR missing field `volume` at line 1 column 48"},
      {R"({"open":1,"volume":1})", "ERR missing field `t` at line 1 column 21"},
      {R"([60,1,2,0.5,1.5,3])",
       R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"symbol":null,"t":60,"trading_date":null,"volume":3.0})"},
      {R"([60,1,2,0.5,1.5,3,null,"2024-01-05"])",
       R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"symbol":null,"t":60,"trading_date":"2024-01-05","volume":3.0})"},
      {R"([60,1,2,0.5,1.5,3,7,"d","s"])",
       R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":7.0,"symbol":"s","t":60,"trading_date":"d","volume":3.0})"},
      {R"([60,1,2,0.5,1.5])", "ERR invalid length 5, expected struct RealtimeWireBar with 9 elements at line 1 column 16"},
      {R"([60,1,2,0.5,1.5,3,7,"d","s",0])", "ERR invalid length 10, expected 9 elements in sequence at line 1 column 30"},
      {R"({"t":60.5,"open":1})", "ERR invalid type: floating point `60.5`, expected i64 at line 1 column 6"},
      {R"({"t":"60","open":1})", "ERR invalid type: string \"60\", expected i64 at line 1 column 6"},
      {R"({"t":60,"open":1,"high":2,"low":0.5,"close":1.5,"volume":3,"open_interest":null,"x":{"y":[1]}})",
       R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"symbol":null,"t":60,"trading_date":null,"volume":3.0})"},
      {R"({"t":60,"open":1,"high":2,"low":0.5,"close":1.5,"volume":3,"open_interest":"7"})",
       "ERR invalid type: string \"7\", expected f64 at line 1 column 76"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_at(c.text, read_realtime_wire_bar, write_realtime_wire_bar), c.expected) << c.text;
  EXPECT_EQ(realtime_wire_bar_field("vol"), 5);
  EXPECT_EQ(realtime_wire_bar_field("Vol"), 9);
  const std::uint8_t sym[] = {'s', 'y', 'm', 'b', 'o', 'l'};
  EXPECT_EQ(match_realtime_wire_bar_field_bytes(sym), 8);
}

constexpr const char* kRequired =
    R"("operation":"derive","plan_ref":"p","client_instance_id":"c","canonical_id":"future:XSGE:RB2501","resolution":"5","base_resolution":"1","trading_day":"2024-01-05","subscription_generation":1,"revision":2,"as_of_ns":3,"completeness":"partial","coverage_epoch":"e","rule_version":"v","rule_sha256":"r")";
constexpr const char* kRequiredArray =
    R"("derive","p","c","future:XSGE:RB2501","5","1","2024-01-05",1,2,3,"partial","e","v","r")";

std::string request(std::string_view tail) { return "{" + std::string(kRequired) + std::string(tail) + "}"; }
std::string request_array(std::string_view tail) { return "[" + std::string(kRequiredArray) + std::string(tail) + "]"; }

TEST(RealtimeDerivationRequest, Forms) {
  const std::string base =
      R"({"as_of_ns":3,"bar":null,"bars":[],"base_resolution":"1","canonical_id":"future:XSGE:RB2501","client_instance_id":"c","completeness":"partial","coverage_epoch":"e","operation":"derive","plan_ref":"p","resolution":"5","revision":2,"rule_sha256":"r","rule_version":"v","subscription_generation":1,"trading_day":"2024-01-05"})";
  auto show = [](const RealtimeDerivationRequest& r) { return write_realtime_derivation_request(r); };
  struct Case {
    std::string text;
    std::string expected;  // a prefix of the failure, or the whole written record
  };
  const std::vector<Case> cases = {
      {request(""), base},
      {request(R"(,"bar":null,"symbol":"x")"), base},
      {request(R"(,"bar":null,"bar":null)"), "ERR duplicate field `bar`"},
      {request(R"(,"bars":null)"), "ERR invalid type: null, expected a sequence"},
      {request(R"(,"bars":{})"), "ERR invalid type: map, expected a sequence"},
      {request(R"(,"as_of_ns":-1)"), "ERR duplicate field `as_of_ns`"},
      {"{" + std::string(kRequired).replace(std::string(kRequired).find("\"as_of_ns\":3"), 12, "\"as_of_ns\":-1") + "}",
       "ERR invalid value: integer `-1`, expected u64"},
      {"{" + std::string(kRequired).replace(std::string(kRequired).find("\"as_of_ns\":3"), 12, "\"as_of_ns\":3.5") + "}",
       "ERR invalid type: floating point `3.5`, expected u64"},
      {"{" + std::string(kRequired).substr(0, std::string(kRequired).find(",\"rule_sha256\"")) + "}",
       "ERR missing field `rule_sha256`"},
      {request_array(""), base},
      {request_array(",[]"), base},
      {request_array(",[[60,1,2,0.5,1.5,3]],null"),
       R"({"as_of_ns":3,"bar":null,"bars":[{"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"symbol":null,"t":60,"trading_date":null,"volume":3.0}],"base_resolution":"1","canonical_id":"future:XSGE:RB2501","client_instance_id":"c","completeness":"partial","coverage_epoch":"e","operation":"derive","plan_ref":"p","resolution":"5","revision":2,"rule_sha256":"r","rule_version":"v","subscription_generation":1,"trading_day":"2024-01-05"})"},
      {request_array(",[],null,1"), "ERR invalid length 17, expected 16 elements in sequence"},
      {"[" + std::string(kRequiredArray).substr(0, std::string(kRequiredArray).rfind(',')) + "]",
       "ERR invalid length 13, expected struct RealtimeDerivationRequest with 16 elements"},
      {request(R"(,"bars":[[60,1,2,0.5,1.5,3],[60,1]])"), "ERR invalid length 2, expected struct RealtimeWireBar with 9 elements"},
  };
  for (const auto& c : cases) {
    std::string got = decode_at(c.text, read_realtime_derivation_request, show);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
  // Both `bars` and `bar` may be given.
  auto d = JsonDocument::parse(request(R"(,"bars":[[1,1,1,1,1,1]],"bar":[2,1,1,1,1,1])"));
  auto r = read_realtime_derivation_request(d->root());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bars.size(), 1u);
  ASSERT_TRUE(r->bar.has_value());
  EXPECT_EQ(r->bar->t, 2);
  // The `realtime` operation wraps the record in its single member.
  auto op = JsonDocument::parse("{\"operation\":\"realtime\",\"request\":" + request("") + "}");
  auto w = read_realtime_operation(op->root());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->plan_ref, "p");
  EXPECT_EQ(match_realtime_derivation_request_field("bar"), 15);
  EXPECT_EQ(match_realtime_derivation_request_field("symbol"), -1);
}

}  // namespace
}  // namespace cme
