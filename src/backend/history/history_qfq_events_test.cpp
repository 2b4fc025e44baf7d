/*
 * Exercises reading, cutting and proving the events with small JSON answers and query strings. The
 * expected digest comes from bytes assembled in the test itself, so it does not lean on the
 * encoder it checks.
 */
#include "backend/history/history_qfq_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "canonical_json.hpp"

namespace orv::history {
namespace {

using nlohmann::json;
using Events = std::vector<AshareQfqEvent>;

// The events are out of time order so that sorting shows. 1.5e9 is a floating-point ex_ts and
// "junk" is no object, so both are skipped and three events remain.
const char* kAnswer = R"({"detail":{"qfq_events":[
  {"ex_ts":100,"ratio":1,"adjustment":0.5},
  {"ex_ts":300,"ratio":1.1,"adjustment":0},
  {"ex_ts":1.5e9,"ratio":1,"adjustment":0},
  "junk",
  {"ex_ts":200,"ratio":1.2,"adjustment":-0.1}]},"pytdx":{"qfq_error":null}})";

TEST(QfqEvents, ReadsTheCapabilityAnswer) {
  EXPECT_EQ(capability_qfq_events(json::parse(kAnswer)),
            (Events{{100, 1.0, 0.5}, {300, 1.1, 0.0}, {200, 1.2, -0.1}}));
  for (const char* text : {"{}", R"({"detail":{}})", R"({"detail":{"qfq_events":{}}})", "[]"})
    EXPECT_TRUE(capability_qfq_events(json::parse(text)).empty()) << text;
}

TEST(QfqEvents, PinAndProof) {
  // Digest form of the events 100 and 200, written out byte by byte.
  std::string bytes;
  // The cast keeps the low eight bits of each shift, giving the most significant byte first.
  auto be = [&](uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) bytes += static_cast<char>(v >> s);
  };
  be(100), be(std::bit_cast<uint64_t>(1.0)), be(std::bit_cast<uint64_t>(0.5));
  be(200), be(std::bit_cast<uint64_t>(1.2)), be(std::bit_cast<uint64_t>(-0.1));
  const std::string proof = cme::sha256_hex(std::string_view(bytes));
  std::string upper = proof;
  // The proof is compared as exact text, so the same digest in capitals has to be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With no events there are no bytes to hash, so the proof of an empty list is the digest of
  // empty input.
  const std::string empty_proof = cme::sha256_hex(std::string_view());
  const Events all{{100, 1.0, 0.5}, {300, 1.1, 0.0}, {200, 1.2, -0.1}};
  const Events pinned{{100, 1.0, 0.5}, {200, 1.2, -0.1}};

  // The pin is ignored in unadjusted mode and when it is 0, so event 300 stays in both. At 200 the
  // cut keeps event 200 itself. The last rows separate a null error, which allows an empty list,
  // from an error text, a missing error and a missing list, which give none.
  struct Case {
    std::string query;
    std::string answer;
    std::optional<Events> events;
  } cases[] = {
      {"price_mode=unadjusted&qfq_as_of=200", kAnswer, all},
      {"price_mode=qfq&qfq_as_of=200", kAnswer, pinned},
      {"price_mode=qfq&qfq_as_of=200&qfq_event_proof=" + proof, kAnswer, pinned},
      {"price_mode=qfq&qfq_as_of=200&qfq_event_proof=" + upper, kAnswer, std::nullopt},
      {"price_mode=qfq&qfq_as_of=0", kAnswer, all},
      {"price_mode=qfq&qfq_as_of=5", R"({"detail":{"qfq_events":[]},"pytdx":{"qfq_error":null}})", Events{}},
      {"price_mode=qfq&qfq_as_of=5&qfq_event_proof=" + empty_proof,
       R"({"detail":{"qfq_events":[]},"pytdx":{"qfq_error":null}})", Events{}},
      {"price_mode=qfq&qfq_as_of=5", R"({"detail":{"qfq_events":[]},"pytdx":{"qfq_error":"x"}})", std::nullopt},
      {"price_mode=qfq&qfq_as_of=5", R"({"detail":{"qfq_events":[]}})", std::nullopt},
      {"price_mode=qfq&qfq_as_of=5", R"({"detail":{"events":[{"ex_ts":1,"ratio":1,"adjustment":0}]}})",
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qfq_events_for_request(parse_history_query(c.query), json::parse(c.answer)), c.events) << c.query;
  // Passing the events in reverse shows that the digest does its own sorting.
  EXPECT_EQ(qfq_event_digest({{200, 1.2, -0.1}, {100, 1.0, 0.5}}), proof);
}

}  // namespace
}  // namespace orv::history
