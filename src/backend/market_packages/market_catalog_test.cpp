/*
 * Exercises the market catalog from the bottom up: text normalization and the candidate guard as
 * pure functions, then ordering, the load from files, and the slot that caches, reloads and swaps.
 * The file tests write synthetic universe, TDX and board files into the two temporary folders of a
 * CatalogFixture and run the loader or a slot on them. Each slot test makes its own
 * MarketCatalogSlot, so no catalog passes from one test to another. Many row counts sit right at
 * two limits, the cold-start minimum of 4000 stocks and the 90 % shrink limit.
 */
#include "backend/market_packages/market_catalog.hpp"

#include <zlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/market_packages/market_universe.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

// Fields not given here stay empty; a test that needs another one, such as the generation tag in
// `name`, sets it on the returned row.
CatalogInstrument instrument(std::string symbol, std::string exchange, std::string kind) {
  CatalogInstrument r;
  r.symbol = std::move(symbol);
  r.exchange = std::move(exchange);
  r.kind = std::move(kind);
  return r;
}

CatalogInstrument stock(std::string symbol, std::string exchange) {
  return instrument(std::move(symbol), std::move(exchange), "stock");
}

// `n` stock rows spread over the listed exchanges, plus optional extra rows.
std::vector<CatalogInstrument> stocks(std::size_t n, std::vector<std::string> exchanges = {"SH", "SZ", "BJ"}) {
  std::vector<CatalogInstrument> out;
  // Exchanges are dealt in turn, so 10 rows give 4 of SH, 3 of SZ and 3 of BJ, and a list at least
  // as long as `exchanges` covers each of them.
  for (std::size_t i = 0; i < n; ++i) out.push_back(stock("S" + std::to_string(i), exchanges[i % exchanges.size()]));
  return out;
}

// Some inputs are split into adjacent literals because a hex escape takes every hex digit that
// follows: "\xE5AAB" in one piece would be read as a single escape, not as a byte followed by the
// text AAB.
TEST(MarketCatalog, NormalizeSearchText) {
  struct Case {
    std::string_view in, key;
  } cases[] = {
      {" pingan-bank 平安 ", "PINGANBANK平安"},
      {"", ""},
      {"-- ..", ""},
      {"ＡＢＣ１", ""},                   // full-width letters and digits drop
      {"\xF0\xA0\x80\x80中", "中"},       // CJK extension B drops
      {"a\xE3\x80\x80" "b", "AB"},        // ideographic space inside drops
      {"\xE9\xBF\xBF\xEA\x80\x80", "\xE9\xBF\xBF"},  // U+9FFF kept, U+A000 dropped
      // Malformed sequences: only the broken bytes drop, never the text after them.
      {"\xE5" "AAB", "AAB"},
      {"x\xE9\x80", "X"},
      {"\xE4\xB8" "1\xAD", "1"},
      {"\xC3" "a\xF0\x9F" "b\xF0" "c", "ABC"},
      {"\x80\xBF" "7中", "7中"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_search_text(c.in), c.key) << c.in;
}

// The guard's messages are compared in full, counts included. The shrink limit is exact: 4500 of
// 5000 is 90 % and passes, 4499 fails. A BJ index row does not stand in for a BJ stock, and "sh"
// does not count as SH.
TEST(MarketCatalog, CandidateGuard) {
  auto without_bj = stocks(4000, {"SH", "SZ"});
  auto with_bj_index = without_bj;
  with_bj_index.push_back(instrument("BJ.899050", "BJ", "index"));
  std::vector<CatalogInstrument> indices_only{instrument("SH.000001", "SH", "index")};
  auto lower_sh = stocks(4000, {"sh", "SZ", "BJ"});
  struct Case {
    const char* name;
    // No value means a cold start, where the 4000 minimum applies. A list without stocks is still
    // an installed catalog, so the minimum is waived and 90 % of zero sets no limit; the last case
    // passes with 3 rows for that reason.
    std::optional<std::vector<CatalogInstrument>> installed;
    std::vector<CatalogInstrument> candidate;
    const char* error;  // empty: passes
  } cases[] = {
      {"empty", std::nullopt, {}, "market catalog candidate has no stock rows"},
      {"indices only, installed", stocks(10), indices_only, "market catalog candidate has no stock rows"},
      {"cold 3999", std::nullopt, stocks(3999), "market catalog cold-start candidate too small: candidate=3999 minimum=4000"},
      {"cold 4000", std::nullopt, stocks(4000), ""},
      {"no BJ stocks", std::nullopt, with_bj_index, "market catalog candidate missing exchange: BJ"},
      {"case-sensitive exchange", std::nullopt, lower_sh, "market catalog candidate missing exchange: SH"},
      {"shrink to 90%", stocks(5000), stocks(4500), ""},
      {"shrink below 90%", stocks(5000), stocks(4499), "market catalog candidate shrank too far: current=5000 candidate=4499"},
      {"installed small: no cold minimum", stocks(10), stocks(9), ""},
      {"installed without stocks: no limit", indices_only, stocks(3), ""},
  };
  for (const auto& c : cases) {
    // The span borrows the rows held by the case table, which outlives the check.
    std::optional<std::span<const CatalogInstrument>> installed;
    if (c.installed) installed = std::span<const CatalogInstrument>(*c.installed);
    auto r = market_catalog_candidate_check(installed, c.candidate);
    if (*c.error == '\0') EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// A data folder and a resource folder with synthetic catalog files.
struct CatalogFixture {
  // Must stay declared before `folders`, whose initializer calls tmp.path(); members are
  // initialized in declaration order.
  test::TempDir tmp;
  MarketDataFolders folders{tmp.path() / "data", tmp.path() / "res"};

  // Replaces the universe file as a whole, so a test can call it again to move the same folders on
  // to another generation.
  void universe(const json& rows) {
    test::write_gz_file(test::market_cache_file(folders.app_data_dir, "market-universe.json.gz"),
                        json{{"data_version", "v1"}, {"rows", rows}}.dump());
  }
  // Takes the folder because both the data folder and the resource folder can hold a TDX copy, and
  // the loader treats the two differently.
  void tdx_universe(const std::filesystem::path& dir, const json& rows) {
    test::write_gz_file(test::market_cache_file(dir, "market-universe-tdx.json.gz"), json{{"rows", rows}}.dump());
  }
  // Symbols count up from TDX.880000, so 900 rows end at TDX.880899. The prefix is a parameter so
  // that a test can drop its colon: "tdx_board" gives the source "tdx_boardindustry", which the
  // loader refuses although the row count is sufficient.
  void board_catalog(int count, std::string_view source_prefix = "tdx_board:") {
    json rows = json::array();
    for (int i = 0; i < count; ++i)
      rows.push_back({{"symbol", "TDX." + std::to_string(880000 + i)}, {"security_type", "index"},
                      {"source", std::string(source_prefix) + "industry"}});
    test::write_plain_file(folders.resource_dir / "backend/data/tdx_board_index_catalog.json", json{{"rows", rows}}.dump());
  }
};

// The result points into `rows` and dangles once that list is reassigned, so the tests look a row
// up anew for each check. Of several rows with one symbol it gives the first.
const CatalogInstrument* find(const std::vector<CatalogInstrument>& rows, std::string_view symbol) {
  for (const auto& r : rows) if (r.symbol == symbol) return &r;
  return nullptr;
}

// Instruments are ordered by symbol; those of one symbol keep the order given.
TEST(MarketCatalog, OrdersBySymbolKeepingTheOrderOfEqualSymbols) {
  std::vector<CatalogInstrument> given;
  const char* symbols[] = {"600003", "000001", "600003", "SH.000300", "000001", "600001", "600003"};
  // The exchange field carries the position in the given list (X0, X1, ...), which makes the order
  // among equal symbols visible after sorting.
  for (std::size_t i = 0; i < std::size(symbols); ++i)
    given.push_back(instrument(symbols[i], "X" + std::to_string(i), "stock"));
  MarketCatalog catalog(given);
  std::vector<std::string> order;
  for (const CatalogInstrument& r : catalog.instruments()) order.push_back(r.symbol + "/" + r.exchange);
  // 600003 was given at positions 0, 2 and 6 and must come out in that order; an unstable sort
  // could swap them. SH.000300 is last because the order is byte-wise and letters follow digits.
  EXPECT_EQ(order, (std::vector<std::string>{"000001/X1", "000001/X4", "600001/X5", "600003/X0", "600003/X2",
                                             "600003/X6", "SH.000300/X3"}));
  EXPECT_EQ(catalog.with_symbol("600003").size(), 3u);
}

TEST(MarketCatalog, LoadFromFixtureFolders) {
  CatalogFixture fx;
  // 3 stocks for each of the three exchanges, 2 funds and no index row; the missing index rows are
  // what brings in the seven built-in ones.
  fx.universe(test::synthetic_universe_rows(3, 2, 0, "u"));
  // The four alias records reduce to two, since they are compared trimmed and upper-cased. The
  // SH.000300 row meets a built-in row of the same symbol and must neither replace its name nor
  // add a second row.
  test::write_plain_file(fx.folders.resource_dir / "backend/data/tdx_exhq_index_catalog.json", R"({
    "provider_aliases": [{"alias": "csi:000300", "symbol": "SH.000300"}, {"alias": " CSI:000300 ", "symbol": "SH.000300"},
                         {"alias": "h300", "symbol": "SH.000300"}, {"alias": "csi:000300", "symbol": "SH.000300"}],
    "rows": [{"symbol": "ZZ.H30597", "security_type": "index", "source": "tdx_exhq"},
             {"symbol": "SH.000300", "security_type": "index", "name": "ignored"}]})");
  fx.board_catalog(900);
  // The data folder's TDX copy adds a row and an alias; the shipped copy only aliases.
  fx.tdx_universe(fx.folders.app_data_dir, json::parse(R"([
    {"symbol": "600000", "exchange": "SH", "search_aliases": ["PFYH", "u 600000", "!!"]},
    {"symbol": "000001", "exchange": "SH", "search_aliases": ["WRONG"]},
    {"symbol": "600999", "exchange": "SH", "name": "new"}])"));
  // Here the aliases come as one text separated by "|" instead of an array; both forms must be
  // read. "pfyh" differs from the PFYH already attached only in case and is not added again.
  fx.tdx_universe(fx.folders.resource_dir, json::parse(R"([
    {"symbol": "600000", "exchange": "SH", "search_aliases": "pfyh|SECOND"},
    {"symbol": "600998", "exchange": "SH"}])"));

  auto rows = market_catalog_load(fx.folders);
  ASSERT_TRUE(rows) << rows.error().message;
  // 9 stocks + 2 funds + 7 built-in indices + 1 ExHQ row + 900 boards + 1 TDX row.
  EXPECT_EQ(rows->size(), 9u + 2 + 7 + 1 + 900 + 1);
  EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(),
                             [](const auto& a, const auto& b) { return a.symbol < b.symbol; }));
  ASSERT_NE(find(*rows, "SH.000300"), nullptr);
  EXPECT_EQ(find(*rows, "SH.000300")->name, "沪深300");  // built-in row kept, alias attached
  // Each alias once, in the order of its first record.
  EXPECT_EQ(find(*rows, "SH.000300")->search_aliases, (std::vector<std::string>{"CSI:000300", "H300"}));
  EXPECT_EQ(find(*rows, "SH.000001")->list_date, "19910715");
  EXPECT_NE(find(*rows, "ZZ.H30597"), nullptr);
  EXPECT_NE(find(*rows, "TDX.880899"), nullptr);
  // Aliases of the data folder's copy come first, then the new one of the shipped copy. "!!" is
  // gone, as it holds no searchable character.
  EXPECT_EQ(find(*rows, "600000")->search_aliases, (std::vector<std::string>{"PFYH", "u 600000", "SECOND"}));
  EXPECT_TRUE(find(*rows, "000001")->search_aliases.empty());  // other exchange: not merged
  EXPECT_NE(find(*rows, "600999"), nullptr);
  EXPECT_EQ(find(*rows, "600998"), nullptr);  // second candidate adds no rows

  // One universe index row suppresses the seven built-in rows.
  fx.universe(test::synthetic_universe_rows(3, 0, 1, "u"));
  rows = market_catalog_load(fx.folders);
  ASSERT_TRUE(rows);
  EXPECT_EQ(find(*rows, "SH.000001"), nullptr);
  EXPECT_NE(find(*rows, "SZ.399000"), nullptr);
}

// The message prefix tells which step refused the input. A board file that is not valid UTF-8
// already fails on reading ("open "), while valid text with broken JSON fails later ("parse ").
TEST(MarketCatalog, LoadFailures) {
  struct Case {
    const char* name;
    std::function<void(CatalogFixture&)> setup;
    std::string error_prefix;  // "" = loads
  } cases[] = {
      {"no universe", [](CatalogFixture&) {}, "market package missing: "},
      {"board 899", [](CatalogFixture& f) { f.board_catalog(899); }, "TDX board catalog invalid: rows=899 path="},
      {"board source", [](CatalogFixture& f) { f.board_catalog(900, "tdx_board"); }, "TDX board catalog invalid: rows=900 path="},
      {"board broken", [](CatalogFixture& f) {
         test::write_plain_file(f.folders.resource_dir / "backend/data/tdx_board_index_catalog.json", "{");
       }, "parse "},
      {"board not utf-8", [](CatalogFixture& f) {
         test::write_plain_file(f.folders.resource_dir / "backend/data/tdx_board_index_catalog.json", "{\"a\":\"\xC0\"}");
       }, "open "},
      {"no board file", [](CatalogFixture&) {}, ""},
      {"broken tdx copies are skipped", [](CatalogFixture& f) {
         test::write_plain_file(test::market_cache_file(f.folders.app_data_dir, "market-universe-tdx.json.gz"), "x");
         f.tdx_universe(f.folders.resource_dir, json::array());
       }, ""},
  };
  for (const auto& c : cases) {
    CatalogFixture fx;
    // The universe is written before `setup` runs, so that every other case gets past that step
    // and meets only its own fault. The case is recognized by its name; renaming it in the table
    // would give it a universe and make it load.
    if (std::string_view(c.name) != "no universe") fx.universe(test::synthetic_universe_rows(2, 0, 0, "u"));
    c.setup(fx);
    auto rows = market_catalog_load(fx.folders);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(rows) << c.name << ": " << rows.error().message;
    } else {
      ASSERT_FALSE(rows) << c.name;
      EXPECT_TRUE(rows.error().message.starts_with(c.error_prefix)) << c.name << ": " << rows.error().message;
    }
  }
}

// Walks one slot through its whole life: empty, refused, installed, guarded against a shrink,
// swapped. The steps build on each other, since every guard compares with what the step before
// left installed.
TEST(MarketCatalog, SlotFirstUseReloadAndGuards) {
  CatalogFixture fx;
  MarketCatalogSlot slot;
  // First use fails while the load fails, and loads again on the next call.
  auto first = slot.current(fx.folders);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("market package missing"));
  // Writing the file changes the identity of the inputs, so the remembered failure of the first
  // call no longer holds and the files are read again.
  fx.universe(test::synthetic_universe_rows(1000, 0, 0, "small"));  // 3000 stocks: too small to cold start
  EXPECT_EQ(slot.current(fx.folders).error().message,
            "market catalog cold-start candidate too small: candidate=3000 minimum=4000");
  // The peek itself succeeds; it is the handle inside that is null, because a refused candidate is
  // not installed.
  EXPECT_EQ(*slot.peek(), nullptr);

  // 1340 rows for each of three exchanges give 4020 stocks, just above the cold-start minimum.
  fx.universe(test::synthetic_universe_rows(1340, 0, 0, "a"));
  auto a = slot.current(fx.folders);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)->stock_count(), 4020u);

  // Shrink guard against the installed catalog (3618 x 100 = 4020 x 90); the old catalog stays.
  fx.universe(test::synthetic_universe_rows(1205, 0, 0, "b"));
  // 1205 x 3 = 3615 stocks, and 3615 x 100 = 361500 is below 4020 x 90 = 361800. One more per
  // exchange gives 3618, which meets the limit exactly and is accepted below.
  EXPECT_EQ(slot.reload(fx.folders).error().message, "market catalog candidate shrank too far: current=4020 candidate=3615");
  // Compares addresses, not contents: a refused reload must leave the very same object installed.
  EXPECT_EQ(slot.current(fx.folders)->get(), a->get());

  fx.universe(test::synthetic_universe_rows(1206, 0, 0, "b"));
  auto count = slot.reload(fx.folders);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 3618u);
  auto b = slot.current(fx.folders);
  EXPECT_NE(b->get(), a->get());
  EXPECT_EQ((*a)->stock_count(), 4020u);  // an old holder keeps its snapshot
}

// The bytes of `text` gzip-stored (no compression), so that texts of one
// length give files of one length.
std::string gzip_stored(const std::filesystem::path& scratch, std::string_view text) {
  // The "0" in the mode is the compression level. Stored data grows by an overhead that depends
  // only on its length, and gzopen records no file name, so the differing scratch names do not
  // matter.
  gzFile f = gzopen(scratch.c_str(), "wb0");
  EXPECT_NE(f, nullptr);
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  // Closing writes the remaining data and the gzip trailer; reading the file before this would
  // give a truncated stream.
  gzclose(f);
  return test::read_file_or_empty(scratch);
}

// A universe that fails its check is not read again while its files stay the
// same (identity: device, inode, size, modification time), and the failure is
// logged once; a changed file is loaded again.
TEST(MarketCatalog, AFailedLoadIsNotRepeatedUntilAFileChanges) {
  CatalogFixture fx;
  MarketCatalogSlot slot;
  const std::string good = json{{"data_version", "v1"}, {"rows", test::synthetic_universe_rows(1340, 0, 0, "a")}}.dump();
  std::string bad = good;  // the same length without a BJ stock
  // The text searched for has its two exchange letters at offset 12, and both codes are two bytes
  // long, so the length is kept. After the replacement that place no longer matches, so searching
  // again from `at` moves on. The pattern relies on dump() writing no spaces.
  for (auto at = bad.find("\"exchange\":\"BJ\""); at != std::string::npos; at = bad.find("\"exchange\":\"BJ\"", at))
    bad.replace(at + 12, 2, "SZ");
  const auto file = test::market_cache_file(fx.folders.app_data_dir, "market-universe.json.gz");
  const std::string bad_gz = gzip_stored(fx.tmp.path() / "bad.gz", bad);
  const std::string good_gz = gzip_stored(fx.tmp.path() / "good.gz", good);
  // Equal sizes are the precondition of the in-place swap below; otherwise the size alone would
  // change the identity.
  ASSERT_EQ(bad_gz.size(), good_gz.size());
  test::write_plain_file(file, bad_gz);
  for (int i = 0; i < 3; ++i) {
    auto r = slot.current(fx.folders);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "market catalog candidate missing exchange: BJ");
  }
  const std::string log = test::read_file_or_empty(fx.folders.app_data_dir / "runtime" / "launcher.log");
  std::size_t lines = 0;
  for (std::size_t at = log.find("market catalog load failed: "); at != std::string::npos;
       at = log.find("market catalog load failed: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;

  // A good universe written in place with the identity kept is not read.
  const std::string identity = catalog_inputs_identity(fx.folders);
  const auto mtime = std::filesystem::last_write_time(file);
  {
    // Opening for both reading and writing keeps the existing file without truncating it, so inode
    // and size stay the same.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(good_gz.data(), static_cast<std::streamsize>(good_gz.size()));
  }
  // Comes after the block that closes the stream, because a later flush would set a new
  // modification time again.
  std::filesystem::last_write_time(file, mtime);
  ASSERT_EQ(catalog_inputs_identity(fx.folders), identity);
  // The file now holds a universe that would pass, so a failure here proves that the remembered
  // error was given without reading it.
  EXPECT_FALSE(slot.current(fx.folders));

  // Its modification time changed: it is read, and it serves.
  std::filesystem::last_write_time(file, mtime + std::chrono::seconds(1));
  EXPECT_NE(catalog_inputs_identity(fx.folders), identity);
  auto loaded = slot.current(fx.folders);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->stock_count(), 4020u);
}

// Readers racing with reloads see either catalog whole: every row of one
// snapshot carries the same generation tag and the generation's row count.
TEST(MarketCatalog, ConcurrentReadersSeeOldOrNewNeverAMix) {
  MarketCatalogSlot slot;
  auto generation = [](int g) {
    std::vector<CatalogInstrument> rows;
    // Even generations have 4000 rows, odd ones 4050, so the size must agree with the tag. Both
    // meet the cold-start minimum, and a step from 4050 to 4000 stays within the shrink limit.
    std::size_t n = 4000 + static_cast<std::size_t>(g % 2) * 50;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = stock(std::to_string(100000 + i), i % 3 == 0 ? "SH" : i % 3 == 1 ? "SZ" : "BJ");
      r.name = "gen" + std::to_string(g);
      rows.push_back(std::move(r));
    }
    return rows;
  };
  // Installed before the readers start, which is why they may count an empty slot as a failure.
  ASSERT_TRUE(slot.install(generation(0)));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        auto h = slot.peek();
        if (!h || !*h) { ++mixed; continue; }
        const auto& rows = (*h)->instruments();
        // The tag of the first row names the generation ("gen12" gives 12); size and tags of all
        // other rows are then checked against it. The handle `h` keeps this snapshot alive while
        // further installs replace it in the slot.
        int g = std::stoi(rows.front().name.substr(3));
        std::size_t expected = 4000 + static_cast<std::size_t>(g % 2) * 50;
        bool ok = rows.size() == expected;
        for (const auto& r : rows) ok = ok && r.name == rows.front().name;
        if (!ok) ++mixed;
        ++reads;
      }
    });
  for (int g = 1; g <= 12; ++g) ASSERT_TRUE(slot.install(generation(g)));
  while (reads.load() < 8) std::this_thread::yield();
  // At least eight snapshots have been checked by now, so a count of zero mixed ones cannot come
  // from readers that never ran.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ((*slot.peek())->instruments().front().name, "gen12");
}

}  // namespace
}  // namespace orv::market
