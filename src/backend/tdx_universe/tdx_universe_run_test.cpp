#include "backend/tdx_universe/tdx_universe_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace orv::tdx {
namespace {
using nlohmann::json;

TEST(TdxUniverseRun, AlignsGatesReloadsAndRecordsInOrderStoppingAtTheFirstFailure) {
  struct Case {
    const char* fail_at;  // "" for none
    std::vector<std::string> steps_run;
  };
  const Case cases[] = {
      {"", {"szse", "sse", "gate", "reload", "state"}},
      {"szse", {"szse"}},
      {"sse", {"szse", "sse"}},
      {"gate", {"szse", "sse", "gate"}},
      {"reload", {"szse", "sse", "gate", "reload"}},
      {"state", {"szse", "sse", "gate", "reload", "state"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    std::vector<json> logs;
    std::vector<TdxSecurityRow> gate_input, reload_input;
    const std::string fail_at = c.fail_at;
    auto failure = [&](const std::string& step) { return fail("x", step + "_failed: detail"); };
    TdxRunSteps steps;
    steps.szse_list = [&]() -> Task<Result<std::vector<EtfListing>>> {
      ran.push_back("szse");
      if (fail_at == "szse") co_return failure("szse");
      co_return std::vector<EtfListing>{{"159001", "SZ listed"}};
    };
    steps.sse_list = [&]() -> Task<Result<std::vector<EtfListing>>> {
      ran.push_back("sse");
      if (fail_at == "sse") co_return failure("sse");
      co_return std::vector<EtfListing>{{"510300", "kept"}, {"513999", "added"}};
    };
    steps.history_gate = [&](std::vector<TdxSecurityRow> rows, bool full_audit) -> Task<Result<std::vector<TdxSecurityRow>>> {
      ran.push_back("gate");
      EXPECT_TRUE(full_audit);
      gate_input = rows;
      if (fail_at == "gate") co_return failure("gate");
      rows.pop_back();
      co_return rows;
    };
    steps.reload = [&](const std::vector<TdxSecurityRow>& rows, std::string_view day) -> Result<std::size_t> {
      ran.push_back("reload");
      EXPECT_EQ(day, "20261216");
      reload_input = rows;
      if (fail_at == "reload") return failure("reload");
      return std::size_t{4321};
    };
    steps.write_state = [&](std::string_view day) -> Result<void> {
      ran.push_back("state");
      EXPECT_EQ(day, "20261216");
      if (fail_at == "state") return failure("state");
      return {};
    };
    steps.log = [&](std::string_view event, const json& fields) {
      json line = fields;
      line["event"] = std::string(event);
      logs.push_back(line);
    };
    std::vector<TdxSecurityRow> rows{{"600000", "stock", "SH"}, {"510999", "unlisted", "SH"},
                                     {"510300", "own name", "SH"}, {"159002", "unlisted sz", "SZ"}};
    boost::asio::io_context ioc;
    std::optional<Result<std::size_t>> out;
    boost::asio::co_spawn(ioc, [&]() -> Task<void> {
      out = co_await finish_tdx_universe_run(rows, "20261216", true, steps);
    }, boost::asio::detached);
    ioc.run();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(ran, c.steps_run) << c.fail_at;
    if (*c.fail_at) {
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error().message, fail_at + "_failed: detail");
      continue;
    }
    ASSERT_TRUE(*out);
    EXPECT_EQ(**out, 4321u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], (json{{"event", "tdx_exchange_etf_catalogs_aligned"}, {"sz_listed", 1}, {"sz_removed", 1},
                             {"sz_added", 1}, {"sh_listed", 2}, {"sh_removed", 1}, {"sh_added", 1}}));
    EXPECT_EQ(gate_input, (std::vector<TdxSecurityRow>{{"600000", "stock", "SH"},
                                                        {"510300", "own name", "SH"},
                                                        {"159001", "SZ listed", "SZ"},
                                                        {"513999", "added", "SH"}}));
    EXPECT_EQ(reload_input.size(), 3u);
  }
}

}  // namespace
}  // namespace orv::tdx
