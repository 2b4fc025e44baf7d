// The growth table: every row runs at its small size n and at 16n and takes
// its own input, and the table knows every reader of outside JSON in the tree
// (the inventory check, and the check's own test on a scratch tree). Times
// are the growth benchmark's business (bench/growth_bench.cpp).
#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/growth_table.hpp"
#include "support/test_paths.hpp"

namespace orv::test {
namespace {

// The test's n is the benchmark's n over this (at least 4): the test checks
// that the rows run, not how long they take.
constexpr std::size_t kTestDivisor = 100;

std::string run_fault(GrowthContext& context, const GrowthRow& row, const std::string& input, GrowthOutcome& out) {
  try {
    out = row.drive(context, input);
    return {};
  } catch (const std::exception& e) {
    return std::string("threw ") + e.what();
  } catch (...) {
    return "threw";
  }
}

TEST(GrowthTable, EveryRowTakesItsInputAtNAndRunsAtSixteenN) {
  const auto& rows = growth_table();
  ASSERT_FALSE(rows.empty());
  GrowthContext context;
  for (const GrowthRow& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    ASSERT_NE(row.generate, nullptr);
    ASSERT_NE(row.drive, nullptr);
    const std::size_t n = std::max<std::size_t>(4, row.n / kTestDivisor);
    const std::string small = row.generate(n);
    const std::string large = row.generate(16 * n);
    // A generator that ignores n measures nothing.
    EXPECT_GT(large.size(), 4 * small.size()) << "the input does not grow with n";
    GrowthOutcome at_n{}, at_16n{};
    // The row's input is of the path's own shape: taken, not refused.
    EXPECT_EQ(run_fault(context, row, small, at_n), "");
    EXPECT_EQ(at_n, GrowthOutcome::kAccepted) << "refused at n = " << n;
    // At 16n a cap may refuse it, cleanly.
    EXPECT_EQ(run_fault(context, row, large, at_16n), "");
  }
}

TEST(GrowthTable, RowNamesAreDistinct) {
  std::vector<std::string> names;
  for (const GrowthRow& row : growth_table()) names.emplace_back(row.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Every function that reads JSON and every reader the fuzz targets know is a row
// or an allow entry with its reason; no entry is stale.
TEST(GrowthTable, InventoryOfTheTreeIsComplete) {
  const auto faults =
      growth_inventory_faults(source_dir(), growth_table(), source_dir() / "tests" / "support" / "growth_allow.txt");
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

// The check on a scratch tree: a new reader (also a new function that reads
// JSON in a file a row already drives), a row that lost its function, a helper
// a row claims to reach that reads nothing, and stale or bare allow entries
// are each named; a helper a row reaches and a call in a comment are not.
TEST(GrowthTable, InventoryCheckNamesWhatTheTableMisses) {
  TempDir tree;
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((tree.path() / rel).parent_path());
    std::ofstream(tree.path() / rel) << text;
  };
  put("src/backend/a/new_reader.cpp", "void f(std::string_view s) { json v; parse_json_text(s, v); }\n");
  put("src/backend/a/new_reader_test.cpp", "parse_json_text(s, v);\n");  // tests are not product code
  put("src/backend/a/covered.cpp",
      "namespace {\n"
      "Json helper(std::string_view s) {\n"
      "  return Json::parse(s, nullptr, false);\n"
      "}\n"
      "}  // namespace\n"
      "Result<X> read_x(std::string_view s) {\n"
      "  // was: return JsonDocument::parse(s);\n"
      "  return X{helper(s)};\n"
      "}\n"
      "Result<W> read_w(std::string_view s) {\n"
      "  return JsonDocument::parse(s);\n"
      "}\n");
  put("src/backend/a/renamed.cpp", "Result<X> read_y(std::string_view s) { return JsonDocument::parse(s); }\n");
  put("src/backend/a/no_reader.cpp", "int my_parse_json_text(int);\n");
  put("client-market-executor/src/engine.cpp", "auto d = cme::JsonDocument::parse(text);\n");
  put("fuzz/readers.txt", "# readers\nread_x\nread_gone\nread_allowed\n");
  put("allow.txt",
      "# why these stay out\n"
      "function client-market-executor/src/engine.cpp:? the engine's own constants\n"
      "function src/backend/a/no_reader.cpp:my_parse_json_text left over\n"
      "function src/backend/a/covered.cpp:helper reached through read_x\n"
      "reader read_allowed read only at start\n"
      "reader read_removed not in readers.txt\n"
      "file src/backend/a/bare.cpp whole files are no longer allowed\n"
      "function src/backend/a/bare.cpp\n");
  const std::vector<GrowthRow> rows = {
      {"x", "read_x", "src/backend/a/covered.cpp", 1, [](std::size_t) { return std::string(); }, nullptr, "helper"},
      {"renamed", "read_z", "src/backend/a/renamed.cpp", 1, [](std::size_t) { return std::string(); }, nullptr},
      {"bare", "read_x", "src/backend/a/covered.cpp", 1, nullptr, nullptr, "read_gone_helper"},
  };
  const auto faults = growth_inventory_faults(tree.path(), rows, tree.path() / "allow.txt");
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  const struct {
    const char* fault;
  } expected[] = {
      {"src/backend/a/new_reader.cpp:f reads JSON but no row"},
      {"src/backend/a/covered.cpp:read_w reads JSON but no row"},
      {"src/backend/a/renamed.cpp:read_y reads JSON but no row"},
      {"row \"renamed\": src/backend/a/renamed.cpp does not hold read_z"},
      {"row \"bare\" has no generator"},
      {"row \"bare\" reaches read_gone_helper, which reads no JSON in src/backend/a/covered.cpp"},
      {"stale allow entry: src/backend/a/no_reader.cpp:my_parse_json_text reads no JSON"},
      {"stale allow entry: a row drives src/backend/a/covered.cpp:helper"},
      {"reader read_gone of fuzz/readers.txt is in no row"},
      {"stale allow entry: reader read_removed is not in fuzz/readers.txt"},
      {"allow list line without kind, name and reason: file src/backend/a/bare.cpp"},
      {"allow list line without kind, name and reason: function src/backend/a/bare.cpp"},
  };
  for (const auto& e : expected) EXPECT_NE(all.find(e.fault), std::string::npos) << e.fault << "\nin:\n" << all;
  EXPECT_EQ(faults.size(), std::size(expected)) << all;
}

}  // namespace
}  // namespace orv::test
