/*
 * Runs hk_futures_history_response on literal engine values and compares the whole reply text, so
 * member order and copied bytes are fixed along with the values. hk_reply_for folds success and
 * failure into one string, which lets a single table hold both kinds of case. Log summaries are
 * checked by calling the function directly.
 */
#include "backend/market_transport/hk_futures_history_reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orv::market_transport {
namespace {

using nlohmann::json;

// The reply for `value_text` (parsed with the engine's reader), or its error code.
std::string hk_reply_for(const std::string& value_text) {
  auto doc = cme::JsonDocument::parse(value_text);
  EXPECT_TRUE(doc.has_value()) << value_text;
  // The document has to stay in scope during this call, since the reply is copied out of its text.
  // The returned body owns its characters.
  auto r = hk_futures_history_response(doc->root());
  return r ? r->body : "error:" + r.error().code;
}

TEST(HkFuturesHistoryReply, ColumnsTimesAndMetaFromTheEngineValue) {
  // Times by bar: 2999 gives 2, -1500 gives -1 (toward zero, not -2), 2500.0 is not an integer and
  // gives 0, the bare 5 has no members and gives 0, and the last number is above the signed 64-bit
  // range and gives 0.
  const std::string value = R"({"bars":[
      {"time":2999,"open":1.5,"high":2,"low":1,"close":1.25,"volume":10,"open_interest":7,
       "tradingDate":"2024-05-03","orvanta_bar_start":1,"orvanta_bar_end":2,"isBarClosed":false},
      {"time":-1500,"open":"x","high":null,"volume":[1,{"a":"\u00e9"}],"isBarClosed":true},
      {"time":2500.0},
      5,
      {"time":18446744073709551615}],
    "meta":{"ovHkFutures":{"k":[1,2]},"ovRequestContext":"ctx","other":1}})";
  const std::string body = hk_reply_for(value);
  // Members in byte order; copies keep their JSON text.
  EXPECT_EQ(body,
            R"({"c":[1.25,null,null,null,null],"h":[2,null,null,null,null],"l":[1,null,null,null,null],)"
            R"("o":[1.5,"x",null,null,null],"oi":[7,null,null,null,null],)"
            R"("ov_hk_bars":{"bar_end":[2,null,null,null,null],"bar_start":[1,null,null,null,null],)"
            R"("completed":[false,true,null,null,null],"open_interest":[7,null,null,null,null],)"
            R"("trading_day":["2024-05-03",null,null,null,null]},)"
            R"("ov_hk_futures":{"k":[1,2]},"ov_request_context":"ctx","s":"ok","t":[2,-1,0,0,0],)"
            R"("td":["2024-05-03",null,null,null,null],"v":[10,[1,{"a":"\u00e9"}],null,null,null]})")
        << body;
  // With a null callback and exceptions off, nlohmann returns a discarded value for bad text, so a
  // malformed reply fails the expectation instead of throwing.
  EXPECT_FALSE(json::parse(body, nullptr, false).is_discarded());

  auto doc = cme::JsonDocument::parse(value);
  auto r = hk_futures_history_response(doc->root());
  ASSERT_TRUE(r);
  // The bare 5 counts as a row. The last time is 0 because it comes from the final bar in list
  // order, not from the latest usable time.
  EXPECT_EQ(r->summary.rows, 5u);
  EXPECT_EQ(r->summary.first, 2);
  EXPECT_EQ(r->summary.last, 0);
  EXPECT_EQ(r->summary.s, "ok");
}

TEST(HkFuturesHistoryReply, EmptyBarsMissingMetaAndShapeFailures) {
  // An array as meta gives nulls, while an object as bars is an error: the list is required and
  // meta is optional.
  struct Case {
    std::string value;
    std::string body;  // or "error:<code>"
  } cases[] = {
      {R"({"bars":[],"meta":{"ovHkFutures":1}})",
       R"({"c":[],"h":[],"l":[],"o":[],"oi":[],"ov_hk_bars":{"bar_end":[],"bar_start":[],"completed":[],)"
       R"("open_interest":[],"trading_day":[]},"ov_hk_futures":1,"ov_request_context":null,"s":"no_data",)"
       R"("t":[],"td":[],"v":[]})"},
      {R"({"bars":[]})",
       R"({"c":[],"h":[],"l":[],"o":[],"oi":[],"ov_hk_bars":{"bar_end":[],"bar_start":[],"completed":[],)"
       R"("open_interest":[],"trading_day":[]},"ov_hk_futures":null,"ov_request_context":null,"s":"no_data",)"
       R"("t":[],"td":[],"v":[]})"},
      {R"({"bars":[],"meta":[1]})",
       R"({"c":[],"h":[],"l":[],"o":[],"oi":[],"ov_hk_bars":{"bar_end":[],"bar_start":[],"completed":[],)"
       R"("open_interest":[],"trading_day":[]},"ov_hk_futures":null,"ov_request_context":null,"s":"no_data",)"
       R"("t":[],"td":[],"v":[]})"},
      {R"({"bars":{}})", "error:hk_history_result_invalid"},
      {R"({"meta":{}})", "error:hk_history_result_invalid"},
      {"null", "error:hk_history_result_invalid"},
      {"[]", "error:hk_history_result_invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(hk_reply_for(c.value), c.body) << c.value;
  // hk_reply_for passes a document root each time, so the case of no value needs its own call.
  auto missing = hk_futures_history_response(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "hk_history_result_invalid");
}

}  // namespace
}  // namespace orv::market_transport
