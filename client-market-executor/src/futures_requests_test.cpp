/*
 * Table tests that pass JSON text through one request reader at a time and compare the outcome
 * with an exact text. A row expects either the request written back as JSON or "ERR" followed by
 * the reason. Requests arrive as an object, or as an array that starts with the operation name and
 * then lists the members by position. The shared constants are spliced into larger texts, so a
 * change to one of them alters several tests at once. Two tests go past the round trip: source
 * session applies are rendered as a short array, and deltas are run through the decision itself.
 */
#include "futures_requests.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

using testing::as_request;
using testing::Case;
using testing::check;
using testing::decode;
using testing::round_trips;

using testing::kWriteRequest;

// The array form goes by position alone: the 1, 2 and 3 here are from, to and countback, as
// kFuturesContextOut shows by name.
const std::string kFuturesContext = R"(["r1",["future:XSGE:RB","5","raw_unadjusted"],1,2,3,"","w"])";
// Keys come out sorted, not in member order, and the comparison is on the whole text, so a new or
// renamed member changes each expected text that splices this in.
const std::string kFuturesContextOut =
    R"({"countback":3,"from":1,"request_id":"r1","target":{"canonical":"future:XSGE:RB","price_mode":"raw_unadjusted","resolution":"5"},"to":2,"window_contract":"w"})";
// The closing 2 is the symbol revision, which the apply cases show as the third element of their
// result.
const std::string kIdentity = R"(["future:XSGE:RB","2026-01-05",["r","c"],"cat","src",2])";
// Written as an object because this record is not accepted as an array: the apply case that sends
// ["source_session_v2"] is refused with "invalid type: sequence".
const std::string kData =
    R"({"delivery":"source_session_v2","quote_changed":false,"quote_recovery_needed":false,"minute_revision":1,"minutes":[],"replace_minutes":true,"recovery_needed":false})";

// An unknown key is skipped, as countback is here, while a known key given twice is an error.
// Names match by exact case, so Trading_day counts as unknown and the reader then reports
// trading_day as missing.
TEST(FuturesRequests, SessionAndSourceSessions) {
  // Length errors do not count the operation name: ["session","future:XSGE:RB"] is reported as
  // length 1. Too few and too many elements give different texts, so both are pinned.
  check({{R"({"trading_day":"2026-01-05","operation":"session","canonical":"future:XSGE:RB","countback":1})",
          R"({"canonical":"future:XSGE:RB","operation":"session","trading_day":"2026-01-05"})"},
         {R"(["session","future:XSGE:RB","2026-01-05"])",
          R"({"canonical":"future:XSGE:RB","operation":"session","trading_day":"2026-01-05"})"},
         {R"(["session","future:XSGE:RB"])", "ERR invalid length 1, expected struct variant Request::Session with 2 elements"},
         {R"(["session","a","b","c"])", "ERR invalid length 3, expected 2 elements in sequence"},
         {R"({"canonical":"a","canonical":"a","trading_day":"b"})", "ERR duplicate field `canonical`"},
         {R"({"canonical":"a","Trading_day":"b"})", "ERR missing field `trading_day`"},
         {R"({"canonical":"a","trading_day":20260105})", "ERR invalid type: integer `20260105`, expected a string"}},
        as_request(read_session_request), kWriteRequest);

  // Reduces the request to owner, base revision, symbol revision and minute revision. A missing
  // base is shown as "full", which tells it apart from any number, 0 included.
  auto apply = [](const SourceSessionApplyRequest& r) {
    return JsonValue(JsonValue::Array{r.owner, r.base_revision ? JsonValue(*r.base_revision) : JsonValue("full"),
                                      r.identity.symbol_revision, r.data.minute.minute_revision});
  };
  // With kIdentity and kData spliced in, a full snapshot reads ["o","full",2,1]. The array form
  // needs an explicit null to hold the place of the base revision, whereas the object form may
  // leave the key out.
  const std::vector<Case> applies = {
      {R"(["source_session_apply","o",)" + kIdentity + ",null," + kData + "]", R"(["o","full",2,1])"},
      {R"(["source_session_apply","o",)" + kIdentity + ",7," + kData + "]", R"(["o",7,2,1])"},
      {R"({"operation":"source_session_apply","owner":"o","identity":)" + kIdentity + R"(,"data":)" + kData + "}",
       R"(["o","full",2,1])"},
      // Leaving the optional revision out shifts the update into its place.
      {R"(["source_session_apply","o",)" + kIdentity + "," + kData + "]", "ERR invalid type: map, expected u64"},
      {R"(["source_session_apply","o",)" + kIdentity + R"(,null,["source_session_v2"]])",
       "ERR invalid type: sequence, expected struct FuturesSourceUpdate"},
      {R"({"owner":"o","identity":)" + kIdentity + R"(,"base_revision":-1,"data":)" + kData + "}",
       "ERR invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : applies) EXPECT_EQ(decode(c.text, as_request(read_source_session_apply_request), apply), c.expected) << c.text;

  // An empty owner passes the reader. The length rule is applied later, in apply_source_session,
  // so the reader must not be relied on for it.
  check({{R"(["source_session_view",""])", R"({"operation":"source_session_view","owner":""})"},
         {R"({"owner":null})", "ERR invalid type: null, expected a string"}},
        as_request(read_source_session_view_request), kWriteRequest);
  // The repeated x is no error, because duplicates are refused for known members and x is not one.
  check({{R"({"owner":"o","x":1,"x":2})", R"({"operation":"source_session_release","owner":"o"})"}},
        as_request(read_source_session_release_request), kWriteRequest);
  // The single member is a snapshot, itself an array of identity and data, hence the two closing
  // brackets.
  EXPECT_TRUE(round_trips(R"(["source_session_validate",[)" + kIdentity + "," + kData + "]]",
                          as_request(read_source_session_validate_request), kWriteRequest));

  // The daily basis defaults to an empty list and may be left off the array.
  check({{R"(["hk_source_projection","o",)" + kFuturesContext + "]",
          R"({"context":)" + kFuturesContextOut + R"(,"daily_basis":[],"operation":"hk_source_projection","owner":"o"})"},
         {R"(["hk_source_projection","o",)" + kFuturesContext + R"(,[{"t":1},null]])",
          R"({"context":)" + kFuturesContextOut + R"(,"daily_basis":[{"t":1},null],"operation":"hk_source_projection","owner":"o"})"},
         {R"({"owner":"o","context":)" + kFuturesContext + R"(,"daily_basis":null})", "ERR invalid type: null, expected a sequence"}},
        as_request(read_hk_source_projection_request), kWriteRequest);
}

TEST(FuturesRequests, Authorities) {
  // One artifact is a pair of reference and base64 text. The reference lists key, byte count and
  // hash in that order, as arts_out shows by name.
  const std::string arts = R"([[["k",1,"h"],"AA=="]])";
  // k2 appears twice on purpose. In this free-form map the later value replaces the earlier one
  // and the keys come out sorted, giving k1 "x" and k2 "new", while a repeated member of a request
  // is an error.
  const std::string keys = R"({"k2":"old","k1":"x","k2":"new"})";
  const std::string keys_out = R"({"k1":"x","k2":"new"})";
  const std::string arts_out = R"([{"bytes_base64":"AA==","reference":{"bytes":1,"key":"k","sha256":"h"}}])";
  // The manifest travels as JSON text inside a string, so its quotes stay escaped on the way out
  // and a plain object in its place is refused.
  check({{R"({"operation":"authority","manifest_json":"{\"a\":1}","artifacts":)" + arts + R"(,"public_keys":)" + keys + "}",
          R"({"artifacts":)" + arts_out + R"(,"manifest_json":"{\"a\":1}","operation":"authority","public_keys":)" +
              keys_out + "}"},
         {R"({"manifest_json":{"a":1},"artifacts":[],"public_keys":{}})", "ERR invalid type: map, expected a string"},
         {R"({"manifest_json":"m","artifacts":{},"public_keys":{}})", "ERR invalid type: map, expected a sequence"},
         {R"({"manifest_json":"m","artifacts":[],"public_keys":{"k":1}})", "ERR invalid type: integer `1`, expected a string"}},
        as_request(read_authority_request), kWriteRequest);

  // Left without its closing bracket, so that each row can append its own tail after the first
  // three members.
  const std::string head = R"(["web_authority","root",)" + arts + "," + keys;
  // The three arguments are pasted in as raw JSON. A text owner must therefore bring its own
  // quotes, as in R"("me")", and an absent value is passed as "null".
  auto out = [&](std::string_view install, std::string_view owner, std::string_view ids) {
    return R"({"artifacts":)" + arts_out + R"(,"install":)" + std::string(install) +
           R"(,"operation":"web_authority","owner":)" + std::string(owner) + R"(,"public_keys":)" + keys_out +
           R"(,"root_json":"root","stable_bucket_ids":)" + std::string(ids) + "}";
  };
  // The bucket ids act as a set of bytes: [3,1,3] is written as [1,3], 256 is out of range, and an
  // empty list stays distinct from null. They may be left off the end of the array, but install
  // and owner may not: head plus ",true]" has 4 elements and is refused, while head plus
  // ",true,null]" has 5 and passes.
  check({{R"({"operation":"web_authority","root_json":"root","artifacts":)" + arts + R"(,"public_keys":)" + keys + "}",
          out("false", "null", "null")},
         {head + ",true,null]", out("true", "null", "null")},
         {head + R"(,true,"me",[3,1,3]])", out("true", R"("me")", "[1,3]")},
         {head + R"(,false,null,[]])", out("false", "null", "[]")},
         {head + R"(,false,null,null])", out("false", "null", "null")},
         {head + ",true]", "ERR invalid length 4, expected struct variant Request::WebAuthority with 6 elements"},
         {R"(["web_authority","root",)" + arts + "]",
          "ERR invalid length 2, expected struct variant Request::WebAuthority with 6 elements"},
         {head + R"(,false,null,[256]])", "ERR invalid value: integer `256`, expected u8"},
         {head + R"(,false,null,[-1]])", "ERR invalid value: integer `-1`, expected u64"},
         {head + R"(,null,null])", "ERR invalid type: null, expected a boolean"},
         {head + R"(,false,null,[],0])", "ERR invalid length 7, expected 6 elements in sequence"}},
        as_request(read_web_authority_request), kWriteRequest);

  check({{R"(["web_authority_hold","o","rev"])", R"({"operation":"web_authority_hold","owner":"o","revision":"rev"})"},
         {R"({"owner":"o"})", "ERR missing field `revision`"}},
        as_request(read_web_authority_hold_request), kWriteRequest);
  check({{R"(["web_authority_release","o"])", R"({"operation":"web_authority_release","owner":"o"})"}},
        as_request(read_web_authority_release_request), kWriteRequest);
}

TEST(FuturesRequests, WebHistorySourceDaysAndWindows) {
  // Leaving retain out gives false, but an explicit null is refused: the default stands in for a
  // missing member, not for a null one.
  check({{R"({"operation":"web_history_plan","context":)" + kFuturesContext + "}",
          R"({"context":)" + kFuturesContextOut + R"(,"operation":"web_history_plan","retain":false})"},
         {R"(["web_history_plan",)" + kFuturesContext + ",true]",
          R"({"context":)" + kFuturesContextOut + R"(,"operation":"web_history_plan","retain":true})"},
         {R"({"context":)" + kFuturesContext + R"(,"retain":null})", "ERR invalid type: null, expected a boolean"},
         {R"({"retain":true})", "ERR missing field `context`"}},
        as_request(read_web_history_plan_request), kWriteRequest);

  // What a left-out calendar basis is written as. In array form its elements are rows,
  // no_trade_dates and forming_trading_day, so [[],[20260101],20260105] fills the last two.
  const std::string empty_basis = R"({"forming_trading_day":null,"no_trade_dates":[],"rows":[]})";
  check({{R"(["web_source_projection","o",)" + kFuturesContext + "]",
          R"({"calendar_basis":)" + empty_basis + R"(,"context":)" + kFuturesContextOut +
              R"(,"operation":"web_source_projection","owner":"o"})"},
         {R"(["web_source_projection","o",)" + kFuturesContext + R"(,[[],[20260101],20260105]])",
          R"({"calendar_basis":{"forming_trading_day":20260105,"no_trade_dates":[20260101],"rows":[]},"context":)" +
              kFuturesContextOut + R"(,"operation":"web_source_projection","owner":"o"})"},
         {R"({"owner":"o","context":)" + kFuturesContext + R"(,"calendar_basis":null})",
          "ERR invalid type: null, expected struct FuturesCalendarBasis"}},
        as_request(read_web_source_projection_request), kWriteRequest);

  // The observation time is carried as text and not normalised: "+42" keeps its sign, and the bare
  // number 42 is refused. Sources and read days may be left off the end, but the time may not, so
  // an array with the context alone fails with length 1.
  check({{R"(["futures_source_days_plan",)" + kFuturesContext + R"(,"+42"])",
          R"({"context":)" + kFuturesContextOut + R"(,"observed_as_of_ns":"+42","operation":"futures_source_days_plan","read_days":[],"sources":[]})"},
         {R"(["futures_source_days_plan",)" + kFuturesContext + R"(,"0",[],["2026-01-05"]])",
          R"({"context":)" + kFuturesContextOut + R"(,"observed_as_of_ns":"0","operation":"futures_source_days_plan","read_days":["2026-01-05"],"sources":[]})"},
         {R"({"context":)" + kFuturesContext + R"(,"observed_as_of_ns":42})", "ERR invalid type: integer `42`, expected a string"},
         {R"(["futures_source_days_plan",)" + kFuturesContext + "]",
          "ERR invalid length 1, expected struct variant Request::FuturesSourceDaysPlan with 4 elements"}},
        as_request(read_futures_source_days_plan_request), kWriteRequest);
  // Covers a non-empty sources list, whose entries are pairs of identity and data.
  EXPECT_TRUE(round_trips(R"(["futures_source_days_plan",)" + kFuturesContext + R"(,"0",[[)" + kIdentity + "," + kData +
                              R"(]],["2026-01-05"]])",
                          as_request(read_futures_source_days_plan_request), kWriteRequest));

  // Reading neither sorts nor checks the timestamps, so [3,1,2] comes back in that order, and a
  // countback of 0 is accepted. Types are strict: 1.0 is not an integer although it is whole, and
  // 0 does not stand for false.
  check({{R"(["select_window",[3,1,2],-5,9,0,false])",
          R"({"countback":0,"from":-5,"operation":"select_window","source_exhausted":false,"timestamps":[3,1,2],"to":9})"},
         {R"(["select_window",[],-5,9,-1,false])", "ERR invalid value: integer `-1`, expected u64"},
         {R"(["select_window",[1.0],-5,9,1,false])", "ERR invalid type: floating point `1.0`, expected i64"},
         {R"(["select_window",[],-5,9,1,0])", "ERR invalid type: integer `0`, expected a boolean"}},
        as_request(read_select_window_request), kWriteRequest);
}

TEST(FuturesRequests, Delta) {
  struct DeltaCase {
    std::string text;
    std::string expected;  // the disposition, or "ERR <reason>"
  };
  // Runs the decision on the request just read, so that one row covers both the parsing and the
  // answer.
  auto disposition = [](const DeltaRequest& r) { return JsonValue(delta_disposition(r)); };
  // The rows fit this order of questions: a next at or below current is already seen, then a base
  // equal to current applies, and anything else needs a snapshot. So 5,5,4 is already seen, 5,4,6
  // needs a snapshot and 7,7,8 applies. The step need not be one: from 0 straight to the largest
  // 64-bit value still applies.
  const std::vector<DeltaCase> cases = {
      {R"({"operation":"delta","current":5,"base":5,"next":6})", R"("apply")"},
      {R"({"next":6,"base":5,"current":5,"operation":"delta","other":true})", R"("apply")"},
      {R"(["delta",5,4,6])", R"("snapshot_required")"},
      {R"(["delta",5,5,5])", R"("already_seen")"},
      {R"(["delta",5,5,4])", R"("already_seen")"},
      {R"(["delta",5,9,7])", R"("snapshot_required")"},
      {R"(["delta",7,7,8])", R"("apply")"},
      {R"(["delta",7,6,8])", R"("snapshot_required")"},
      {R"(["delta",7,7,7])", R"("already_seen")"},
      {R"(["delta",0,0,18446744073709551615])", R"("apply")"},
      {R"(["delta",5,4])", "ERR invalid length 2, expected struct variant Request::Delta with 3 elements"},
      {R"(["delta",5,4,6,7])", "ERR invalid length 4, expected 3 elements in sequence"},
      {R"({"current":5,"base":5,"base":5,"next":6})", "ERR duplicate field `base`"},
      {R"({"current":5,"base":5})", "ERR missing field `next`"},
      {R"({"current":"5","base":5,"next":6})", "ERR invalid type: string \"5\", expected u64"},
      {R"({"current":5.0,"base":5,"next":6})", "ERR invalid type: floating point `5.0`, expected u64"},
      {R"({"current":-1,"base":5,"next":6})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"current":null,"base":5,"next":6})", "ERR invalid type: null, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, as_request(read_delta_request), disposition), c.expected) << c.text;
  // Without the operation name an array holds the members alone.
  EXPECT_EQ(decode("[5,4,6]", [](JsonRef v) { return read_delta_request(v); }, disposition), R"("snapshot_required")");
  // Three different numbers pin the array order as current, base, next, which equal values could
  // not show.
  EXPECT_EQ(decode(R"(["delta",1,2,3])", as_request(read_delta_request), kWriteRequest),
            R"({"base":2,"current":1,"next":3,"operation":"delta"})");
}

}  // namespace
}  // namespace cme
