// The growth table's rows of the futures hand-off bodies: the merge and
// validation requests with many days of many rows, their day bodies given as
// JSON or as JSON texts, the live identity and the realtime derive body.
#include <string>
#include <vector>

#include "backend/futures/futures_handoff_requests.hpp"
#include "backend/futures/futures_realtime_derive.hpp"
#include "futures_handoff/handoff_day.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"

namespace orv::test {

namespace {

// Folds a yes or no from any reader into the table's two outcomes, so a runner doesn't report why
// a text was refused.
GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// Adds the quotes but escapes nothing, so the text must hold no quote or backslash of its own;
// days() escapes a body before passing it here.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The eleven texts of a live identity, each `width` bytes long.
std::string live_identity(std::size_t width) {
  std::string out = "{";
  for (const char* k : {"trading_day", "coverage_epoch", "source_contract", "price_mode", "price_tick_contract",
                        "volume_contract", "open_interest_contract", "market_profile_sha256", "rule_sha256",
                        "calendar_sha256", "engine_abi"}) {
    // Before the first key out holds only the opening brace, so size 1 means no comma yet.
    if (out.size() > 1) out += ',';
    out += in_quotes(k) + ":" + in_quotes(std::string(width, 'l'));
  }
  return out + "}";
}

// One day body of `rows` one-minute rows.
std::string day_body(std::size_t day, std::size_t rows) {
  // The date runs from 2025-11-10 to 2025-11-27, two digits throughout, and starts over at day 18:
  // day 20 gives 2025-11-12 again. Past 18 days a request therefore holds repeated trading days.
  std::string out = R"({"schema":"futures-handoff-day-v1","canonical":"future:XSGE:AU2512","trading_day":"2025-11-)" +
                    std::to_string(10 + day % 18) + R"(","revision":1,"completeness":"complete",)" +
                    R"("rows_schema":"1m-stateful-v2","rows":)" +
                    json_list(rows,
                              [](std::size_t i) {
                                // Rows are 60 seconds apart and the close cycles through 40
                                // values: i = 41 gives t 1762302460 and close 501.5.
                                return "{\"t\":" + std::to_string(1762300000 + 60 * i) + ",\"close\":" +
                                       std::to_string(500 + i % 40) + ".5}";
                              }) +
                    ",\"rows_count\":" + std::to_string(rows) +
                    R"(,"rows_sha256":"r","actual_first_t":1,"actual_last_t":2,"planned_first_segment_start":1,)"
                    R"("planned_last_segment_end":3)";
  // Each text is its own key with "v-" before it, such as v-rule_sha256, so no two of the ten are
  // alike and none is empty.
  for (const char* k : {"coverage_epoch", "market_profile_sha256", "rule_sha256", "calendar_sha256", "source_contract",
                        "price_mode", "price_tick_contract", "volume_contract", "open_interest_contract",
                        "engine_abi"})
    out += "," + in_quotes(k) + ":" + in_quotes(std::string("v-") + k);
  return out + R"(,"source_proof":{"b":1,"a":null},"source_proof_sha256":"p"})";
}

// About n rows in all: side(n) days of side(n) rows, each day as JSON or,
// when `as_text`, as a JSON text of one.
std::string days(std::size_t n, bool as_text) {
  const std::size_t s = side(n);
  return json_list(s, [&](std::size_t d) {
    // The body is built once in its JSON form, and the text form is made from that same string, so
    // both forms carry identical content.
    std::string body = day_body(d, s);
    if (as_text) {
      std::string escaped;
      // Quotes and backslashes are the only characters escaped. That is enough because day_body
      // writes no control characters: {"t":1} becomes {\"t\":1}. A raw newline added to day_body
      // would make the text form invalid JSON.
      for (char c : body) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
      }
      body = in_quotes(escaped);
    }
    return "{\"body\":" + body + ",\"content_sha256\":\"h\"}";
  });
}

std::string merge_request(std::size_t n, bool as_text) {
  // The live identity stays at 20 bytes a text and the history payload is fixed, so only the days
  // grow with n.
  return R"({"canonical":"future:XSGE:AU2512","resolution":"1","days":)" + days(n, as_text) +
         ",\"live_identity\":" + live_identity(20) + R"(,"history_payload":{"s":"ok"}})";
}

template <class Read>
GrowthOutcome read_body(const std::string& in, Read read) {
  // The whole text is parsed first, within the request depth limit, and the reader then gets the
  // root. A failed parse skips the reader through the short circuit and counts as refused. The
  // document is a local, so it outlives the JsonRef the reader works on.
  auto doc = futures::parse_futures_body(in, futures::kHandoffRequestMaxDepth);
  return outcome(doc && read((*doc)->root()).has_value());
}

}  // namespace

void add_futures_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"futures hand-off merge body, many days of many rows", "read_handoff_merge_request",
                  "src/backend/futures/futures_handoff_requests.cpp", 20000,
                  [](std::size_t n) { return merge_request(n, false); },
                  [](GrowthContext&, const std::string& in) {
                    return read_body(in, [](cme::JsonRef v) { return futures::read_handoff_merge_request(v); });
                  }});
  // Enters through the same merge reader as the row before it; what differs is the input, where
  // each body is a quoted text instead of an object.
  rows.push_back({"futures hand-off day bodies as texts, many days of many rows", "read_handoff_day_body",
                  "client-market-executor/src/futures_handoff/handoff_day.cpp", 20000,
                  [](std::size_t n) { return merge_request(n, true); },
                  [](GrowthContext&, const std::string& in) {
                    return read_body(in, [](cme::JsonRef v) { return futures::read_handoff_merge_request(v); });
                  }});
  // The same days as in the merge row, without a resolution or a history payload.
  rows.push_back({"futures hand-off validation body, many days", "read_handoff_validation_request",
                  "src/backend/futures/futures_handoff_requests.cpp", 20000,
                  [](std::size_t n) {
                    return R"({"canonical":"future:XSGE:AU2512","days":)" + days(n, false) +
                           ",\"live_identity\":" + live_identity(20) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return read_body(in, [](cme::JsonRef v) { return futures::read_handoff_validation_request(v); });
                  }});
  // The maker is live_identity itself, so n is the width of each text and the input is about
  // eleven times n bytes.
  rows.push_back({"futures live identity, long texts", "read_live_identity",
                  "src/backend/futures/futures_handoff_requests.cpp", 20000, live_identity,
                  [](GrowthContext&, const std::string& in) {
                    return read_body(in, [](cme::JsonRef v) { return futures::read_live_identity(v); });
                  }});
  // All n rows sit in a single day here, unlike the request rows, which split them into side(n)
  // days.
  rows.push_back({"futures hand-off wire, one day of many rows", "read_handoff_wire",
                  "src/backend/futures/futures_handoff_requests.cpp", 20000,
                  [](std::size_t n) { return "{\"body\":" + day_body(0, n) + ",\"content_sha256\":\"h\"}"; },
                  [](GrowthContext&, const std::string& in) {
                    return read_body(in, [](cme::JsonRef v) { return futures::read_handoff_wire(v); });
                  }});
  // The reader takes the raw text, so this row doesn't go through read_body and its parse.
  rows.push_back({"futures hand-off day text split, many rows", "read_handoff_day_parts",
                  "client-market-executor/src/futures_handoff/handoff_day.cpp", 20000,
                  [](std::size_t n) { return day_body(0, n); },
                  [](GrowthContext&, const std::string& in) { return outcome(cme::read_handoff_day_parts(in).has_value()); }});
  // Only the history grows with n; the daily object and the bar list stay empty.
  rows.push_back({"futures realtime derive body, large history", "read_futures_realtime_request",
                  "src/backend/futures/futures_realtime_derive.cpp", 8000,
                  [](std::size_t n) {
                    return "{\"history\":" + mixed_json(n) +
                           R"(,"daily":{},"resolution":"1W","operation":"snapshot","plan_ref":"p","bars":[]})";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return read_body(in, [](cme::JsonRef v) { return futures::read_futures_realtime_request(v); });
                  }});
}

}  // namespace orv::test
