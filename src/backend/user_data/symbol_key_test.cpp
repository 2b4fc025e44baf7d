/*
 * Checks the symbol key rules with tables of input and expected key. The canonical rules are
 * tested directly; the watchlist key rules are reached through normalize_watchlist_item, since
 * their function is local to its source file. A last test covers names, duplicates and the item
 * cap.
 */
#include "backend/user_data/symbol_key.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::user_data {
namespace {

using nlohmann::json;

TEST(SymbolKeyTest, CanonicalKeyTable) {
  // The two lengths sit on either side of the ticker limit: 64 characters pass, 65 are refused.
  const std::string t64(64, 'A');
  const std::string t65(65, 'A');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  nasdaq.aapl \t", "equity:XNAS:AAPL"},
      {"EQUITY:NYSE:BRK.B", "equity:XNYS:BRK.B"},
      {"arca:spy", "equity:ARCX:SPY"},
      {"amex.x", "equity:XASE:X"},
      {"BATS:Q", "equity:BATS:Q"},
      {"XNAS:", std::nullopt},
      {"XNAS:A B", std::nullopt},
      {"XNAS:" + t64, "equity:XNAS:" + t64},
      {"XNAS:" + t65, std::nullopt},
      {"LSE:VOD", std::nullopt},
      {"HKEX.HSIL8", "future:HKEX:HSI0"},
      {"future:hkex:hsi0", "future:HKEX:HSI0"},
      {"HKEX:MHIL8", "future:HKEX:MHI0"},
      {"HKEX:MHI0", "future:HKEX:MHI0"},
      {"HKEX:HSI2412", std::nullopt},
      {"OTC.eurusd", "forex:OTC:EURUSD"},
      {"FOREX:OTC:EURUSD", "forex:OTC:EURUSD"},
      {"OTC:EURUS", std::nullopt},
      {"OTC:EUR1SD", std::nullopt},
      {"FUTURE:XNAS:AAPL", std::nullopt},  // a leading FUTURE: stays on the text
      {"600000", std::nullopt},
      {"sh600000", std::nullopt},
      {"", std::nullopt},
      {"\xe3\x80\x80XNAS:AAPL\xe3\x80\x80", "equity:XNAS:AAPL"},  // ideographic spaces
  };
  // The input is streamed so that a failing row can be told from the others.
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical_symbol_key(in), want) << in;
}

TEST(SymbolKeyTest, WatchlistItemKeyTable) {
  const std::pair<std::string, std::string> cases[] = {
      // "" means dropped
      {"600000", "600000"},           {"sh600000", "600000"},
      {"XSHG:600000", "600000"},      {"SH.600000", "600000"},
      {"SSE600000", "600000"},        {"sh000001", "SH.000001"},
      {"SZ399006", "SZ.399006"},      {"SZ000001", "000001"},
      {"CSI000300", "ZZ.000300"},     {"BJ899050", "BJ.899050"},
      {"bj830799", "830799"},         {"600000.SH", "600000.SH"},
      {"index:SSE:000001", "index:SSE:000001"},
      {"SH:ABC:123", ""},             {"XSGE:SHFE:RB2410", ""},
      {"future:XCME:ES1!", "future:XCME:ES1!"},
      {"FUTURE:XCBT:ZN2!", "future:XCBT:ZN2!"},
      {"future:XCME:ES3!", ""},       {"future:XSGE:RB1!", ""},
      {"crypto:binance:btcusdt", "crypto:binance:btcusdt"},
      {"XSGE:rb2410", "future:XSGE:RB2410"},
      {"HKEX:HSI2412", "HKEX.HSI2412"},
      {"HKEX:HSIL8", "future:HKEX:HSI0"},
      {"XNAS:AAPL", "equity:XNAS:AAPL"},
      {"aapl", "AAPL"},               {"a:b:c:d", ""},
      {"bad symbol", ""},             {"", ""},
      {"X:600000", ""},  // exchange of one character
  };
  for (const auto& [in, want] : cases) {
    // Each text travels in an array of its own. Several rows share the key 600000 and would be
    // dropped as duplicates if they were normalised together.
    json items = normalize_watchlist_item(json::array({in}));
    if (want.empty()) {
      EXPECT_TRUE(items.empty()) << in << " gave " << items.dump();
    } else {
      // ASSERT leaves the test here when nothing was kept, before items[0] is read.
      ASSERT_EQ(items.size(), 1u) << in;
      EXPECT_EQ(items[0]["symbol"], want) << in;
    }
  }
}

TEST(SymbolKeyTest, WatchlistItemsNamesDuplicatesAndCap) {
  json in = json::array({
      json{{"symbol", "SH600000"}, {"name", "  Ping   An\tBank "}},
      json{{"code", "600000"}, {"name", "second"}},
      json{{"symbol", 5}, {"code", "000001"}},      // present but not a string: dropped
      json{{"code", "000002"}, {"description", "Vanke"}},
      json{{"code", "000003"}, {"name", 7}, {"description", "ignored"}},
      json{{"symbol", "000004"}, {"name", std::string(200, 'n')}},
      42,
  });
  json out = normalize_watchlist_item(in);
  // Seven elements go in and four stay: the second repeats key 600000, the third has a numeric
  // "symbol", and 42 is neither object nor string.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (json{{"name", "Ping An Bank"}, {"symbol", "600000"}}));
  EXPECT_EQ(out[1], (json{{"name", "Vanke"}, {"symbol", "000002"}}));
  // The numeric "name" hides "description" just as a bad "symbol" hides "code", so the key serves
  // as the name.
  EXPECT_EQ(out[2], (json{{"name", "000003"}, {"symbol", "000003"}}));
  // 200 letters are cut to the 128-character limit; with ASCII text, bytes and characters agree.
  EXPECT_EQ(out[3]["name"].get<std::string>().size(), 128u);

  json many = json::array();
  // S0 to S1499 are all distinct keys, so the drop to 1000 comes from the cap and not from
  // duplicates.
  for (int i = 0; i < 1500; ++i) many.push_back("S" + std::to_string(i));
  EXPECT_EQ(normalize_watchlist_item(many).size(), 1000u);
}

}  // namespace
}  // namespace orv::user_data
