/*
 * Tests of the request entry: each sends request texts through execute_request_json and compares
 * the reply, usually byte for byte, so member order and number spelling in the answers are pinned
 * as well. Cases tell apart refusals made while the request is read, which share one code, from
 * codes the operation itself answers. The source session store outlives a single request, so tests
 * that touch it reset it first. A last test, built only when ORV_ENGINE_REQUEST_TOOL is defined,
 * checks that the command-line tool gives the same replies as the in-process entry.
 */
#include "executor_api/executor_api.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "authority_index_records.hpp"
#include "futures_read_context.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "support/test_paths.hpp"

namespace cme {
namespace {

// Being a string_view, it needs an explicit std::string(...) wherever it fills the reply of an
// ExecTestCase.
constexpr std::string_view kExecTestInvalid = R"({"error":"executor_request_invalid","ok":false})";

// The value is pasted in unescaped, so callers pass finished JSON exactly as the engine writes it,
// for example 1.0 rather than 1.
std::string exec_test_ok(std::string_view value) { return "{\"ok\":true,\"value\":" + std::string(value) + "}"; }
std::string exec_test_error(std::string_view code) { return "{\"error\":\"" + std::string(code) + "\",\"ok\":false}"; }

struct ExecTestCase {
  std::string request;
  std::string reply;
};

// Uses EXPECT rather than ASSERT, so one mismatch does not hide the cases after it; the request is
// printed to tell which case failed.
void exec_test_expect(const std::vector<ExecTestCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(execute_request_json(c.request), c.reply) << c.request;
}

TEST(ExecutorApiTest, OperationTableHasFortyOneUniqueNamesInOrder) {
  auto names = executor_operation_names();
  ASSERT_EQ(names.size(), 41u);
  EXPECT_EQ(names.front(), "watch_pool_members");
  // Index 24 is operation 25. Checking the first, last and two middle names catches an insertion
  // or removal that shifts the table.
  EXPECT_EQ(names[24], "session");
  EXPECT_EQ(names[36], "delta");
  EXPECT_EQ(names.back(), "back_adjustment");
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
  }
  // Three elements for three outcomes: an exact name, a value that is not a string, and a name
  // differing only in case.
  auto doc = JsonDocument::parse(R"(["delta", 1, "Delta"])");
  ASSERT_TRUE(doc);
  auto it = doc->root().elements().begin();
  // Numbers start at 1, so names[36] answers 37.
  EXPECT_EQ(match_operation_name(*it), 37u);
  ++it;
  EXPECT_EQ(match_operation_name(*it), std::nullopt);
  ++it;
  EXPECT_EQ(match_operation_name(*it), std::nullopt);
}

TEST(ExecutorApiTest, DeltaTruthTableInBothForms) {
  // Values are kept as text so that each is pasted into the request unchanged, including the
  // largest unsigned 64-bit number in the last row.
  struct Row {
    const char* current;
    const char* base;
    const char* next;
    const char* disposition;
  };
  // With current 5 and base 5, next decides: 6 applies, while 5 and 4 were already seen. With next
  // above current, a base of 4 or of 9 does not match, so a snapshot is required.
  const Row rows[] = {
      {"5", "5", "6", "apply"},
      {"5", "4", "6", "snapshot_required"},
      {"5", "5", "5", "already_seen"},
      {"5", "5", "4", "already_seen"},
      {"5", "9", "7", "snapshot_required"},
      {"0", "0", "18446744073709551615", "apply"},
  };
  for (const auto& r : rows) {
    std::string want = exec_test_ok(std::string("{\"disposition\":\"") + r.disposition + "\"}");
    std::string object = std::string(R"({"operation":"delta","current":)") + r.current + ",\"base\":" + r.base +
                         ",\"next\":" + r.next + "}";
    // The array form carries no member names, so the order current, base, next is part of the
    // contract; the first row becomes ["delta",5,5,6].
    std::string array = std::string(R"(["delta",)") + r.current + "," + r.base + "," + r.next + "]";
    EXPECT_EQ(execute_request_json(object), want) << object;
    EXPECT_EQ(execute_request_json(array), want) << array;
  }
}

TEST(ExecutorApiTest, RequestRefusals) {
  // Covers texts without a usable operation, repeated members (even with equal values), missing
  // members, wrong types (5.0 and -1 do not pass as unsigned integers), text after the value,
  // arrays one element short or long, and a byte that is not valid UTF-8 inside an otherwise
  // ignored member.
  const std::string refused[] = {
      "",
      " \t\r\n",
      "null",
      "\"delta\"",
      "5",
      "[]",
      "{}",
      R"({"current":5,"base":5,"next":6})",
      R"({"operation":"delta","operation":"delta","current":5,"base":5,"next":6})",
      R"({"operation":"delta","current":5,"base":5,"base":5,"next":6})",
      R"({"operation":"delta","current":5,"base":5})",
      R"({"operation":"Delta","current":5,"base":5,"next":6})",
      R"({"operation":5,"current":5,"base":5,"next":6})",
      R"({"operation":"delta","current":"5","base":5,"next":6})",
      R"({"operation":"delta","current":5.0,"base":5,"next":6})",
      R"({"operation":"delta","current":-1,"base":5,"next":6})",
      R"({"operation":"delta","current":5,"base":5,"next":6}x)",
      R"({"operation":"delta","current":5,"base":5,"next":6} {})",
      R"({"operation":"delta","current":5,"base":5,"next":6)",
      R"(["delta",5,4])",
      R"(["delta",5,4,6,7])",
      R"(["nope",5,4,6])",
      "{\"operation\":\"delta\",\"current\":5,\"base\":5,\"next\":6,\"x\":\"\xff\"}",
  };
  for (const auto& text : refused) EXPECT_EQ(execute_request_json(text), kExecTestInvalid) << text;
}

TEST(ExecutorApiTest, MembersInAnyOrderWithUndeclaredOnesAndTrailingWhitespace) {
  const std::string apply = exec_test_ok(R"({"disposition":"apply"})");
  // An undeclared member is ignored in the object form, whereas an extra array element is refused.
  // Whitespace may surround the request, but a second value after it may not.
  exec_test_expect({
      {R"({"next":6,"base":5,"current":5,"operation":"delta","extra":{"a":[1,2]}})", apply},
      {"{\"operation\":\"delta\",\"current\":5,\"base\":5,\"next\":6}\n", apply},
      {" \r\n\t[\"delta\",5,5,6] \n", apply},
  });
}

// Nesting inside an undeclared member: the request object is level 1.
std::string exec_test_nested_delta(std::size_t levels) {
  // Both loops start at 1 because the object itself is one level: 127 levels means 126 nested
  // arrays. For a single level no brackets are made, so "0" stands in to keep the JSON valid.
  std::string inner;
  for (std::size_t i = 1; i < levels; ++i) inner += '[';
  for (std::size_t i = 1; i < levels; ++i) inner += ']';
  return R"({"operation":"delta","current":5,"base":5,"next":6,"deep":)" + (levels > 1 ? inner : "0") + "}";
}

TEST(ExecutorApiTest, NestingOf127LevelsIsReadAnd128Refused) {
  EXPECT_EQ(execute_request_json(exec_test_nested_delta(127)), exec_test_ok(R"({"disposition":"apply"})"));
  EXPECT_EQ(execute_request_json(exec_test_nested_delta(128)), kExecTestInvalid);
  // The reader's own default limit stays at 128 levels for other documents.
  std::string deep(128, '[');
  // No object wraps these arrays, so the depth is exactly 128: accepted under the default limit,
  // refused when the third argument lowers it to 127.
  deep += std::string(128, ']');
  EXPECT_TRUE(JsonDocument::parse(deep));
  EXPECT_FALSE(JsonDocument::parse(deep, JsonSource::kRequest, kExecutorMaxDepth));
}

TEST(ExecutorApiTest, SizeLimitIsCheckedBeforeReading) {
  std::string request = R"(["delta",5,5,6])";
  // Trailing spaces are legal, so padding changes only the length: the 15-byte request gets
  // 67,108,849 spaces and lands exactly on the limit.
  std::string exact = request + std::string(kJsonMaxInput - request.size(), ' ');
  ASSERT_EQ(exact.size(), 67108864u);
  EXPECT_EQ(execute_request_json(exact), exec_test_ok(R"({"disposition":"apply"})"));
  // One byte over the limit and not JSON either. Had the text been parsed first, the reply would
  // be executor_request_invalid, so the size code proves the order of the checks.
  std::string over(67108865u, 'x');
  EXPECT_EQ(execute_request_json(over), exec_test_error("executor_input_too_large"));
}

TEST(ExecutorApiTest, MarketPeriodOperations) {
  // Wrong element counts and types (1.0 as a time, 1 as a boolean) fail in reading; well-formed
  // but unacceptable values get the operation's own code. Worked numbers: 120 minutes is 7200
  // seconds, so time 7300 falls in 7200 to 14400; time 90000 falls in the day starting at 86400.
  // The daily resolution needs no session windows, but "5" does. Without events the bar keeps its
  // prices, with null for the missing high and amount.
  exec_test_expect({
      {R"(["ashare_index_calendar_base","W"])", exec_test_ok(R"(["1W",1])")},
      {R"(["ashare_index_calendar_base","15"])", exec_test_ok("null")},
      {R"(["ashare_index_calendar_base"])", std::string(kExecTestInvalid)},
      {R"(["ashare_index_calendar_base","W","x"])", std::string(kExecTestInvalid)},
      {R"({"operation":"ashare_period_plan","resolution":"W","from":0,"countback":0})",
       exec_test_error("ashare_period_countback_invalid")},
      {R"({"operation":"index_grid","instrument":"x","resolution":"1","times":[1.0],"day_ends":[]})",
       std::string(kExecTestInvalid)},
      {R"({"operation":"overseas_minute_grid","resolution":"120","forex":1,"times":[0]})",
       std::string(kExecTestInvalid)},
      {R"({"operation":"overseas_minute_grid","resolution":"90","forex":false,"times":[0]})",
       exec_test_error("resolution_not_supported")},
      {R"({"operation":"overseas_minute_grid","resolution":"120","forex":false,"times":[7300]})",
       exec_test_ok("[[7200,14400]]")},
      {R"({"operation":"us_futures_buckets","resolution":"1D","windows":[],"times":[90000]})", exec_test_ok("[86400]")},
      {R"({"operation":"us_futures_buckets","resolution":"5","windows":[],"times":[90000]})",
       exec_test_error("session_window_missing")},
      {R"({"operation":"ashare_forward_adjustment","bars":[[60,1.5,null,1,1,2]],"events":[]})",
       exec_test_ok(R"([{"amount":null,"close":1.0,"high":null,"low":1.0,"open":1.5,"t":60,"volume":2.0}])")},
  });
}

TEST(ExecutorApiTest, SelectWindowKeepsTheCallersExhaustedFlag) {
  // Left open on purpose: each case appends the flag and the closing brace.
  const std::string base = R"({"operation":"select_window","timestamps":[100,200,300],"from":200,"to":400,)"
                           R"("countback":5,"source_exhausted":)";
  // Five bars are asked for and three exist. That is an error while the source may hold more, but
  // once it is exhausted all three are returned, including index 0, which lies before from. A
  // countback of -1 fails in reading, while 0 reaches the operation and gets its code. Equal
  // timestamps break the strictly rising order.
  exec_test_expect({
      {base + "false}", exec_test_error("InsufficientCoverage")},
      {base + "true}", exec_test_ok(R"({"indices":[0,1,2],"source_exhausted":true})")},
      {R"(["select_window",[100,200],200,400,-1,false])", std::string(kExecTestInvalid)},
      {R"(["select_window",[100,200],200,400,0,false])", exec_test_error("RequestInvalid")},
      {R"(["select_window",[100,100],0,400,1,false])", exec_test_error("CandidateOrderInvalid")},
  });
}

TEST(ExecutorApiTest, SessionAnswersSessionErrorNames) {
  // The month lacks its leading zero; dates must be written in full as YYYY-MM-DD.
  EXPECT_EQ(execute_request_json(R"(["session","future:XSGE:RB2510","2026-1-05"])"), exec_test_error("DateInvalid"));
  EXPECT_EQ(execute_request_json(R"(["session","not a canonical","2026-01-05"])"), exec_test_error("CanonicalInvalid"));
  std::string reply = execute_request_json(R"({"operation":"session","canonical":"future:XSGE:RB2510",)"
                                           R"("trading_day":"2026-01-05"})");
  // Only the start of the answer is compared, so this shows that the session resolves without
  // pinning the rest of its record.
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"value":{"canonical_id":"future:XSGE:RB2510",)")) << reply;
  std::string hk = execute_request_json(R"(["session","future:HKEX:HSI0","2026-01-05"])");
  EXPECT_TRUE(hk.starts_with(R"({"ok":true,"value":{"canonical_id":"future:HKEX:HSI0",)")) << hk;
}

TEST(ExecutorApiTest, SourceSessionOwnersThroughTheEntry) {
  reset_source_session_store_for_testing();
  // Releasing an unknown owner succeeds and reports false, so a release can be repeated; viewing
  // one is an error that asks for a snapshot.
  exec_test_expect({
      {R"(["source_session_release","nobody"])", exec_test_ok(R"({"released":false})")},
      {R"(["source_session_view","nobody"])", exec_test_error("futures_source_snapshot_required")},
      {R"(["source_session_view"])", std::string(kExecTestInvalid)},
  });
}

TEST(ExecutorApiTest, StoreLeftUnusableByAFaultAnswersItsCode) {
  reset_source_session_store_for_testing();
  try {
    // The callback throws while the store's lock is held, which leaves the store marked unusable.
    // The catch keeps the exception from ending the test, since only the later replies matter.
    hold_source_session_lock_for_testing([] { throw std::runtime_error("fault while locked"); });
  } catch (const std::exception&) {
  }
  EXPECT_EQ(execute_request_json(R"(["source_session_view","a"])"),
            exec_test_error("futures_source_store_unavailable"));
  EXPECT_EQ(execute_request_json(R"(["source_session_release","a"])"),
            exec_test_error("futures_source_store_unavailable"));
  // Reset is what makes the store usable again. It also keeps the fault from leaking into later
  // tests in the same process.
  reset_source_session_store_for_testing();
  EXPECT_EQ(execute_request_json(R"(["source_session_release","a"])"), exec_test_ok(R"({"released":false})"));
}

TEST(ExecutorApiTest, WatchPoolThroughTheEntry) {
  const std::string now = "2026-01-05 10:00:00";
  // The answer carries both the response and the complete new store. The id my-pool is derived
  // from the name, and both timestamps equal the now that was passed in, so the reply is
  // reproducible.
  const std::string created = R"({"ok":true,"value":{"response":{"pool":{"entry_count":0,"id":"my-pool","name":"My Pool",)"
                              R"("updated_at":")" + now + R"("},"s":"ok"},"store":{"items":[{"created_at":")" + now +
                              R"(","description":"","entries":[],"id":"my-pool","name":"My Pool","updated_at":")" +
                              now + R"("}]}}})";
  // Array requests must spell out the defaulted members, while object requests may omit them; an
  // explicit null pool_id is still refused. A null store is readable but a missing one is not.
  // Action names are case-sensitive, and "List" gets the operation's own message rather than the
  // general refusal.
  exec_test_expect({
      // Seven elements: the defaults stand before the required `now` and `millis`.
      {R"(["watch_pool",{},"add_member","","",null,")" + now + R"(",5])", exec_test_error("缺少股票代码")},
      {R"(["watch_pool",{},"add_member","","",null,")" + now + R"(",5,6])", std::string(kExecTestInvalid)},
      {R"(["watch_pool",{},"add_member",")" + now + R"(",5])", std::string(kExecTestInvalid)},
      {R"({"operation":"watch_pool","store":{"items":[]},"action":"create","input":{"name":"My Pool"},"now":")" + now +
           R"(","millis":5})",
       created},
      {R"({"operation":"watch_pool","store":null,"action":"List","now":")" + now + R"(","millis":5})",
       exec_test_error("观察池操作无效")},
      {R"({"operation":"watch_pool","store":null,"action":"list","now":")" + now + R"(","millis":5.5})",
       std::string(kExecTestInvalid)},
      {R"({"operation":"watch_pool","store":null,"action":"list","pool_id":null,"now":")" + now + R"(","millis":5})",
       std::string(kExecTestInvalid)},
      {R"({"operation":"watch_pool","action":"list","now":")" + now + R"(","millis":5})", std::string(kExecTestInvalid)},
  });
}

TEST(ExecutorApiTest, HistoryPlanEntryChecksComeBeforeThePlanner) {
  ResolvedAuthorityIndex authority;
  ResolvedInstrument instrument;
  // The map key, this canonical and the context's target must agree, and the price_mode text must
  // correspond to the target's enum value, for the unchanged request to pass the entry checks.
  instrument.active.canonical = "future:XSGE:RB0";
  instrument.active.price_mode = "raw_unadjusted";
  authority.instruments["future:XSGE:RB0"] = instrument;
  FuturesReadContext good;
  good.request_id = "r";
  good.target = {"future:XSGE:RB0", "1", PriceMode::kRawUnadjusted};
  good.from = 100;
  good.to = 100;
  good.countback = 1;
  good.window_contract = "orv_countback_lower_bound_v2";
  // Builds the request with the engine's own record writers, so the cases vary field values and
  // not the JSON layout.
  auto request = [&](const FuturesReadContext& c) {
    JsonValue r = JsonValue::object();
    r.set("operation", JsonValue("history_plan"));
    r.set("authority", write_resolved_authority_index(authority));
    r.set("context", write_futures_read_context(c));
    return write_json(r);
  };
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing. An empty code means
    // the planner is expected to answer.
    void (*change)(FuturesReadContext&);
    std::string_view code;
  };
  // Each case changes one field of a valid context, so a refusal can only come from that field. A
  // window with to equal to from is allowed, but 99 against 100 is not. An unknown canonical has
  // no price mode to match and so shares the mismatch code.
  const Case cases[] = {
      {"to equal to from, countback 1: the planner answers", [](FuturesReadContext&) {}, ""},
      {"countback 0", [](FuturesReadContext& c) { c.countback = 0; }, "executor_window_invalid"},
      {"to before from", [](FuturesReadContext& c) { c.to = 99; }, "executor_window_invalid"},
      {"other contract", [](FuturesReadContext& c) { c.window_contract = "orv_countback_lower_bound_v1"; },
       "executor_window_invalid"},
      {"unknown canonical", [](FuturesReadContext& c) { c.target.canonical = "future:XSGE:AU0"; },
       "executor_price_mode_mismatch"},
      {"other price mode", [](FuturesReadContext& c) { c.target.price_mode = PriceMode::kBackAdjusted; },
       "executor_price_mode_mismatch"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying into the next.
    FuturesReadContext context = good;
    c.change(context);
    const std::string reply = execute_request_json(request(context));
    if (c.code.empty()) {
      // No objects in the authority: the plan waits for the source.
      EXPECT_TRUE(reply.starts_with(R"({"ok":true,"value":{"context":)")) << reply;
      EXPECT_NE(reply.find(R"("delivery":"source_pending")"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, exec_test_error(c.code)) << c.what;
    }
  }
}

#ifdef ORV_ENGINE_REQUEST_TOOL
// Passes the request through files and redirection, because a request above 64 MiB would not fit
// on a command line.
std::string exec_test_run_tool(const std::string& request) {
  const orv::test::TempDir dir;
  auto in = dir.path() / "in.json";
  auto out = dir.path() / "out.json";
  {
    // The inner scope closes the stream, so all bytes are written out before the tool starts
    // reading.
    std::ofstream f(in, std::ios::binary);
    f.write(request.data(), static_cast<std::streamsize>(request.size()));
  }
  std::string command =
      std::string("'") + ORV_ENGINE_REQUEST_TOOL + "' < '" + in.string() + "' > '" + out.string() + "'";
  int rc = std::system(command.c_str());
  std::string reply = orv::test::read_file_or_empty(out);
  // The tool exits with 0 even for refused requests; the failure is told only in the reply text.
  EXPECT_EQ(rc, 0);
  return reply;
}

TEST(ExecutorApiTest, ToolAnswersAsTheEntryDoes) {
  const std::string requests[] = {
      R"(["delta",5,4,6])",
      R"(["delta",5,4])",
      std::string(67108865u, ' '),
  };
  // Covers an answer, a refusal and an input one byte over the limit. The message is cut to 40
  // characters so that a failure does not print the 64 MiB request.
  for (const auto& r : requests) EXPECT_EQ(exec_test_run_tool(r), execute_request_json(r)) << r.substr(0, 40);
}
#endif

}  // namespace
}  // namespace cme
