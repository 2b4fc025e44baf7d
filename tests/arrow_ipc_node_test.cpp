// Cross-read: a file written by an independent Arrow implementation (the npm
// package apache-arrow, installed into the build tree by scripts/setup-test-node.sh)
// must read back exactly through the engine's Arrow IPC reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "arrow_ipc.hpp"
#include "support/test_paths.hpp"

namespace {

// Single-quoted for the shell; the paths come from the build, never from input.
std::string shell_arg(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A file that cannot be opened gives an empty vector, not an error, so the failure would only show
// when the bytes are parsed.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One expected row of the four columns compared by value; an empty optional stands for a null in
// that column.
struct Row {
  std::optional<std::int64_t> t;
  std::optional<double> price;
  std::optional<std::string> name;
  std::optional<std::int64_t> v;
};

TEST(ArrowIpcNode, ReadsFileWrittenByApacheArrowForNode) {
  const auto node_dir = orv::test::binary_dir() / "node-arrow";
  const auto setup = orv::test::source_dir() / "scripts" / "setup-test-node.sh";
  std::string install = "bash " + shell_arg(setup) + " " + shell_arg(node_dir) + " > " + shell_arg(node_dir.string() + ".log") + " 2>&1";
  // The shell opens the redirected log before it starts the script, so the folder that holds the
  // log must exist by now.
  std::filesystem::create_directories(node_dir.parent_path());
  if (std::system(install.c_str()) != 0) {
    // In CI the cross-read is part of the gate: a missing npm is a failure.
    const char* ci = std::getenv("CI");
    // An empty CI variable counts as unset. FAIL returns from the test, so the skip below is
    // reached only outside CI.
    if (ci && *ci) FAIL() << "apache-arrow from npm is not available in CI (see " << node_dir.string() << ".log)";
    GTEST_SKIP() << "apache-arrow from npm is not available (see " << node_dir.string()
                 << ".log); the cross-read with an independent writer did not run";
  }

  orv::test::TempDir tmp;
  const auto file = tmp.path() / "node.arrow";
  const auto writer = orv::test::source_dir() / "tests" / "support" / "arrow_ipc_node_writer.cjs";
  std::string run = "node " + shell_arg(writer) + " " + shell_arg(node_dir) + " " + shell_arg(file);
  // Once the install has succeeded, a writer that exits non-zero fails the test instead of
  // skipping it.
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  auto opened = cme::ArrowFile::open(read_file(file));
  ASSERT_TRUE(opened) << opened.error().code << " " << opened.error().detail;
  const cme::ArrowSchema& schema = opened->schema();
  struct Want {
    const char* name;
    cme::ArrowType type;
    const char* type_name;
  };
  // In column order: the reads below rely on positions 0, 2, 5 and 7. The columns expected as
  // "other" sit between those, and since Arrow lays a batch's buffers out in field order, a
  // miscount in one of them would shift the values read after it.
  const std::vector<Want> want_fields = {
      {"t", cme::ArrowType::int64, "int64"},      {"tags", cme::ArrowType::other, "list"},
      {"price", cme::ArrowType::float64, "float64"}, {"flag", cme::ArrowType::other, "bool"},
      {"meta", cme::ArrowType::other, "struct"},  {"name", cme::ArrowType::utf8, "utf8"},
      {"kind", cme::ArrowType::other, "dictionary"}, {"v", cme::ArrowType::int64, "int64"},
  };
  // Must stop here on a mismatch, because the loop indexes the schema's fields by the expected
  // count.
  ASSERT_EQ(schema.fields.size(), want_fields.size());
  for (std::size_t i = 0; i < want_fields.size(); ++i) {
    EXPECT_EQ(schema.fields[i].name, want_fields[i].name);
    EXPECT_EQ(schema.fields[i].type, want_fields[i].type) << want_fields[i].name;
    EXPECT_EQ(schema.fields[i].type_name, want_fields[i].type_name);
  }

  // Two batches, of three and two rows, each row as t, price, name, v. 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so a detour through floating point would return
  // 9007199254740992 and fail.
  const std::vector<std::vector<Row>> want = {
      {
          {1700000000, 10.25, "沪深300", 100},
          {1700000060, std::nullopt, std::nullopt, std::nullopt},
          {-5, -0.5, "", 9007199254740993},
      },
      {
          {std::nullopt, 1e300, "a\u00e9", -1},
          {42, 3.5, "last", 0},
      },
  };
  ASSERT_EQ(opened->num_batches(), want.size());
  for (std::size_t b = 0; b < want.size(); ++b) {
    auto batch = opened->read_batch(b);
    ASSERT_TRUE(batch) << batch.error().code << " " << batch.error().detail;
    // Guards the row loop, which reads the value arrays by the expected row count.
    ASSERT_EQ(batch->num_rows(), static_cast<std::int64_t>(want[b].size()));
    const auto& t = batch->column(0);
    const auto& price = batch->column(2);
    const auto& name = batch->column(5);
    const auto& v = batch->column(7);
    for (std::size_t r = 0; r < want[b].size(); ++r) {
      SCOPED_TRACE("batch " + std::to_string(b) + " row " + std::to_string(r));
      const auto i = static_cast<std::int64_t>(r);
      const Row& w = want[b][r];
      // Validity is compared before the value, and a null's slot is never read, since Arrow leaves
      // its content undefined. In batch 0, row 1 only t is compared, with 1700000060.
      ASSERT_EQ(t.is_valid(i), w.t.has_value());
      if (w.t) {
        EXPECT_EQ(t.int64_values()[r], *w.t);
      }
      ASSERT_EQ(price.is_valid(i), w.price.has_value());
      if (w.price) {
        EXPECT_EQ(price.float64_values()[r], *w.price);
      }
      ASSERT_EQ(name.is_valid(i), w.name.has_value());
      if (w.name) {
        // An empty string is not a null: batch 0 expects a null name in row 1 but a valid "" in
        // row 2.
        EXPECT_EQ(name.string_value(i), *w.name);
      }
      ASSERT_EQ(v.is_valid(i), w.v.has_value());
      if (w.v) {
        EXPECT_EQ(v.int64_values()[r], *w.v);
      }
    }
  }
}

}  // namespace
