/*
 * Sends JSON text through the same path as a request, parse_futures_body and then a reader, and
 * checks the outcome or the message. The fixtures build one well-formed merge request, and the
 * table cases change a single thing in a fresh copy, so a failure points to that change. Results
 * may refer into the parsed document, so the helpers leave its ownership with the caller whenever
 * the record itself is returned. The last test covers the realtime request, whose two forms are
 * tried in turn on one document.
 */
#include "backend/futures/futures_handoff_requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/futures/futures_realtime_derive.hpp"
#include "canonical_json.hpp"

namespace orv::futures {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A well-formed handoff day body (its content is not what the engine would
// accept; reading checks shapes only).
ordered_json handoff_test_day() {
  // The order of the assignments matters, because the positional cases turn this object's values
  // into an array in insertion order. There are 13 members before the loop, 10 in it and 2 after
  // it, which makes the 25 values the array form needs.
  ordered_json d;
  d["schema"] = "futures-handoff-day-v1";
  d["canonical"] = "future:XSGE:AU2512";
  d["trading_day"] = "2025-11-04";
  d["revision"] = 1;
  d["completeness"] = "complete";
  d["rows_schema"] = "1m-stateful-v2";
  d["rows"] = ordered_json::array({{{"t", 1}, {"close", 1.5}}});
  d["rows_count"] = 1;
  d["rows_sha256"] = "r";
  d["actual_first_t"] = 1;
  d["actual_last_t"] = 2;
  d["planned_first_segment_start"] = 1;
  d["planned_last_segment_end"] = 3;
  for (const char* k : {"coverage_epoch", "market_profile_sha256", "rule_sha256", "calendar_sha256",
                        "source_contract", "price_mode", "price_tick_contract", "volume_contract",
                        "open_interest_contract", "engine_abi"}) {
    d[k] = std::string("v-") + k;
  }
  d["source_proof"] = {{"b", 1}, {"a", nullptr}};
  d["source_proof_sha256"] = "p";
  return d;
}

ordered_json handoff_test_live() {
  ordered_json l;
  // Each value is built from its own key, so a text that lands in the wrong member can be
  // recognised. The keys follow the order of the reader's field table.
  for (const char* k : {"trading_day", "coverage_epoch", "source_contract", "price_mode", "price_tick_contract",
                        "volume_contract", "open_interest_contract", "market_profile_sha256", "rule_sha256",
                        "calendar_sha256", "engine_abi"}) {
    l[k] = std::string("l-") + k;
  }
  return l;
}

ordered_json handoff_test_merge() {
  // live_snapshot is left out, so the plain fixture also stands for the case where it is absent.
  return {{"canonical", "future:XSGE:AU2512"},
          {"resolution", "1"},
          {"days", ordered_json::array({{{"body", handoff_test_day()}, {"content_sha256", "h"}}})},
          {"live_identity", handoff_test_live()},
          {"history_payload", {{"s", "ok"}}}};
}

// The merge request read from `text`, or the reader's message.
FuturesRead<HandoffMergeRequest> read_merge(const std::string& text, FuturesBodyDocument& keep) {
  auto doc = parse_futures_body(text);
  if (!doc) return std::unexpected(doc.error());
  // The document goes to the caller before decoding, since live_snapshot and history_payload point
  // into it. A second call with the same keep frees the earlier document, so references from the
  // earlier result must not be used after that.
  keep = std::move(*doc);
  return read_handoff_merge_request(keep->root());
}

// The document may die with this function because only a string leaves it, never the request.
std::string merge_message(const std::string& text) {
  FuturesBodyDocument keep;
  auto r = read_merge(text, keep);
  return r ? "ok" : r.error().message;
}

TEST(HandoffRequests, MergeReaderMessageTable) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    const char* message;  // "ok", or the start of the reader's message
  };
  // The edit is applied to a new fixture on each call, so no case sees another's change.
  auto with = [](auto edit) {
    return [edit] {
      ordered_json m = handoff_test_merge();
      edit(m);
      return m.dump();
    };
  };
  // Cuts a list of seven values down to the first n. Six is the exact form, with null in the place
  // of live_snapshot; five loses history_payload; seven keeps the surplus 1.
  auto positional = [](std::size_t n) {
    return [n] {
      ordered_json m = handoff_test_merge();
      ordered_json a = {m["canonical"], m["resolution"], m["days"], m["live_identity"], nullptr, m["history_payload"], 1};
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(n), a.end());
      return a.dump();
    };
  };
  // The expected texts stop before the exact position, so a change in the fixture's length does
  // not break them. The case with days twice edits the dumped text, putting a second member right
  // after the opening brace, because the json object itself holds a key only once.
  const Case cases[] = {
      {"object", with([](ordered_json&) {}), "ok"},
      {"other top-level member ignored", with([](ordered_json& m) { m["other"] = {1, 2}; }), "ok"},
      {"six elements", positional(6), "ok"},
      {"five elements", positional(5), "invalid length 5, expected struct HandoffMergeRequest with 6 elements at "},
      {"seven elements", positional(7), "trailing characters at "},
      {"neither object nor array", [] { return std::string(R"("x")"); },
       "invalid type: string \"x\", expected struct HandoffMergeRequest at "},
      {"history_payload missing", with([](ordered_json& m) { m.erase("history_payload"); }),
       "missing field `history_payload` at "},
      {"history_payload null", with([](ordered_json& m) { m["history_payload"] = nullptr; }), "ok"},
      {"days null", with([](ordered_json& m) { m["days"] = nullptr; }), "invalid type: null, expected a sequence at "},
      {"days empty", with([](ordered_json& m) { m["days"] = ordered_json::array(); }), "ok"},
      {"days twice", [] { return handoff_test_merge().dump().insert(1, R"("days":[],)"); },
       "duplicate field `days` at "},
      {"unknown member in live_identity", with([](ordered_json& m) { m["live_identity"]["zone"] = "x"; }),
       "unknown field `zone`, expected one of `trading_day`, "},
      {"live_identity short array", with([](ordered_json& m) { m["live_identity"] = {"a"}; }),
       "invalid length 1, expected struct LiveIdentity with 11 elements at "},
      {"wire as two elements",
       with([](ordered_json& m) { m["days"][0] = ordered_json::array({handoff_test_day(), "h"}); }), "ok"},
      {"wire as one element", with([](ordered_json& m) { m["days"][0] = ordered_json::array({handoff_test_day()}); }),
       "invalid length 1, expected struct Wire with 2 elements at "},
      {"unknown member in a wire", with([](ordered_json& m) { m["days"][0]["extra"] = 1; }),
       "unknown field `extra`, expected "},
      {"body without rows", with([](ordered_json& m) { m["days"][0]["body"].erase("rows"); }),
       "data did not match any variant of untagged enum Body at "},
      {"body with an unknown member", with([](ordered_json& m) { m["days"][0]["body"]["x"] = 1; }),
       "data did not match any variant of untagged enum Body at "},
      {"body null", with([](ordered_json& m) { m["days"][0]["body"] = nullptr; }),
       "data did not match any variant of untagged enum Body at "},
      {"body text without rows",
       with([](ordered_json& m) {
         // The same fault as in the case of a body without rows, but sent as text. A string skips
         // the union's general message, so here the missing field is named.
         ordered_json d = handoff_test_day();
         d.erase("rows");
         m["days"][0]["body"] = d.dump();
       }),
       "missing field `rows` at line 1 column "},
      {"body text of two objects",
       with([](ordered_json& m) { m["days"][0]["body"] = handoff_test_day().dump() + handoff_test_day().dump(); }),
       "trailing characters at line 1 column "},
      {"body text of 24 elements",
       with([](ordered_json& m) {
         ordered_json a = ordered_json::array();
         // The day has a name because items() refers to the object it is called on, which must
         // live as long as the loop.
         const ordered_json day = handoff_test_day();
         for (const auto& item : day.items()) a.push_back(item.value());
         // Drops source_proof_sha256, the last of the 25 values, which leaves the 24 that the
         // message reports.
         a.erase(a.end() - 1);
         m["days"][0]["body"] = a.dump();
       }),
       "invalid length 24, expected struct HandoffDayBody with 25 elements at "},
      {"positional day body", with([](ordered_json& m) {
         // All 25 values are sent as a JSON array rather than as text, so this passes only while
         // the fixture's insertion order matches the record's field order.
         ordered_json a = ordered_json::array();
         const ordered_json day = handoff_test_day();
         for (const auto& item : day.items()) a.push_back(item.value());
         m["days"][0]["body"] = a;
       }),
       "ok"},
      {"revision 0", with([](ordered_json& m) { m["days"][0]["body"]["revision"] = 0; }), "ok"},
      {"revision -1", with([](ordered_json& m) { m["days"][0]["body"]["revision"] = -1; }),
       "data did not match any variant of untagged enum Body at "},
      {"revision -1 in a text",
       with([](ordered_json& m) {
         ordered_json d = handoff_test_day();
         // As a JSON body the same value gives only the union's message; as text the reader's own
         // reason comes through.
         d["revision"] = -1;
         m["days"][0]["body"] = d.dump();
       }),
       "invalid value: integer `-1`, expected u64 at line 1 column "},
      {"actual_first_t 1.0 in a text",
       with([](ordered_json& m) {
         ordered_json d = handoff_test_day();
         // A double is dumped as 1.0, with its decimal point, and the reader refuses that for an
         // integer field even though the value is whole.
         d["actual_first_t"] = 1.0;
         m["days"][0]["body"] = d.dump();
       }),
       "invalid type: floating point `1.0`, expected i64 at line 1 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = merge_message(c.body());
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
  // Text that is not JSON is a syntax failure (400), not a record failure (422).
  FuturesBodyDocument keep;
  // An open brace alone fails while the text is tokenised. The empty object below is valid JSON
  // and fails only when its required fields are looked for.
  auto r = read_merge("{", keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FuturesBodyError::Kind::kSyntax);
  r = read_merge("{}", keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FuturesBodyError::Kind::kData);
}

// Four requests are read into one keep, each freeing the document before it. r is reassigned along
// with it, so no check follows a reference into a freed document.
TEST(HandoffRequests, SnapshotAndBodyTextAreKeptAsSent) {
  FuturesBodyDocument keep;
  ordered_json m = handoff_test_merge();
  auto r = read_merge(m.dump(), keep);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->live_snapshot);
  // The body came as a JSON object, so there is no original text to keep.
  EXPECT_EQ(r->days[0].raw_text, std::nullopt);
  // The fixture writes b before a and the expected text has a before b, so the check relies on
  // member order making no difference to equality.
  EXPECT_EQ(r->days[0].body.source_proof, cme::to_json_value(cme::JsonDocument::parse(R"({"a":null,"b":1})")->root()));
  EXPECT_EQ(r->live_identity.engine_abi, "l-engine_abi");

  m["live_snapshot"] = nullptr;
  r = read_merge(m.dump(), keep);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->live_snapshot);
  m["live_snapshot"] = ordered_json::object();
  r = read_merge(m.dump(), keep);
  ASSERT_TRUE(r && r->live_snapshot);
  EXPECT_TRUE(r->live_snapshot->is_object());

  // A text body keeps its exact text, line feed included, so its hash is the sender's.
  const std::string text = handoff_test_day().dump(2) + "\n";
  // The text is indented and ends in a line feed, so a version written out again in compact form
  // would differ. Dumping the request escapes its quotes and line feeds, and reading the string
  // has to restore them exactly.
  m["days"][0]["body"] = text;
  r = read_merge(m.dump(), keep);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->days[0].raw_text);
  EXPECT_EQ(*r->days[0].raw_text, text);
  EXPECT_EQ(cme::sha256_hex(std::string_view(*r->days[0].raw_text)), cme::sha256_hex(std::string_view(text)));
  EXPECT_EQ(r->days[0].body.trading_day, "2025-11-04");
  EXPECT_EQ(r->days[0].content_sha256, "h");
}

TEST(HandoffRequests, ValidationRequestForms) {
  ordered_json m = handoff_test_merge();
  struct Case {
    std::string body;
    const char* message;
  };
  // nlohmann makes an object from a braced list only if every element is a pair that starts with a
  // string; otherwise it makes an array. That is why the same syntax gives the array form in the
  // first case and the object form in the second. In the case with days twice, the repeated member
  // is reported before the incomplete live_identity is reached.
  const Case cases[] = {
      {ordered_json({m["canonical"], m["days"], m["live_identity"]}).dump(), "ok"},
      {ordered_json({{"resolution", "1"}, {"live_identity", m["live_identity"]}, {"days", m["days"]},
                     {"canonical", "c"}})
           .dump(),
       "ok"},
      {R"({"canonical":"c","days":[],"days":[],"live_identity":{}})", "duplicate field `days` at "},
      {R"({"canonical":"c","days":[]})", "missing field `live_identity` at "},
      {ordered_json({m["canonical"], m["days"]}).dump(),
       "invalid length 2, expected struct HandoffValidationRequest with 3 elements at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto doc = parse_futures_body(c.body);
    ASSERT_TRUE(doc);
    auto r = read_handoff_validation_request((*doc)->root());
    const std::string message = r ? "ok" : r.error().message;
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

TEST(RealtimeRequest, FormsAreTriedInOrderOnOneDocument) {
  struct Case {
    const char* body;
    // The values 0 and 1 are the indexes of the variant's alternatives and are compared with
    // index() below, so reordering the variant means changing them here.
    int form;  // 0 projection, 1 derivation, -1 neither
  };
  // The closing brace is missing on purpose of use: it is added where the text is parsed.
  const std::string derivation =
      R"({"operation":"snapshot","plan_ref":"p","client_instance_id":"c","canonical_id":"x","resolution":"15",)"
      R"("base_resolution":"1","trading_day":"2025-11-04","subscription_generation":1,"revision":1,"as_of_ns":1,)"
      R"("completeness":"complete","coverage_epoch":"e","rule_version":"v","rule_sha256":"r","bars":[])";
  // In the array form, null counts as a value for history and daily, so the second case is a
  // projection. A numeric resolution or a missing daily rules that form out, and those bodies lack
  // the members of a derivation too.
  const Case cases[] = {
      {R"({"history":1,"daily":2,"resolution":"1W"})", 0},
      {R"([null,null,"1W"])", 0},
      {R"({"history":1,"daily":2,"resolution":5})", -1},
      {R"({"history":1,"resolution":"1W"})", -1},
      {R"([])", -1},
      {R"("x")", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto doc = parse_futures_body(c.body);
    ASSERT_TRUE(doc);
    auto r = read_futures_realtime_request((*doc)->root());
    if (c.form < 0) {
      ASSERT_FALSE(r);
      // This message carries no position, so it is compared in full and not by its start.
      EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum FuturesRealtimeRequest");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(static_cast<int>(r->index()), c.form);
    }
  }
  auto doc = parse_futures_body(derivation + "}");
  auto r = read_futures_realtime_request((*doc)->root());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index(), 1u);
  // A body that carries history, daily and a text resolution is a projection.
  doc = parse_futures_body(R"({"history":{},"daily":{},"resolution":"1W","operation":"snapshot","plan_ref":"p","bars":[]})");
  // Members of a derivation do not count against a projection: that form is tried first and
  // ignores what it does not know.
  r = read_futures_realtime_request((*doc)->root());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->index(), 0u);
}

}  // namespace
}  // namespace orv::futures
