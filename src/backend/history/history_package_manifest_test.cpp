/*
 * Checks the manifest reader, the key and selection rules, the lifetime setting and the cached
 * lookup. The first three are tables of inputs and expected results run through plain functions.
 * The lookup tests use a fixture that serves canned replies by path, counts the requests to each
 * and has a clock moved by hand. The hit counts are what tells a cached answer from a fetched one,
 * so the order of the steps inside a lookup test matters.
 */
#include "backend/history/history_package_manifest.hpp"

#include <gtest/gtest.h>

#include "backend/history/history_package_test_fixture.hpp"
#include "platform/environment.hpp"

namespace orv::history {
namespace {

// One loop covers accepted and refused bodies. A count of -1 selects the refusal branch, where
// `error` needs to be only a part of the message, so the rest of the reader's wording may change.
TEST(PackageManifest, ReaderForms) {
  struct Case {
    const char* body;
    int packages;       // -1: refused
    const char* error;  // part of the failure text
  } cases[] = {
      {R"({"packages":[{"file":"a.arrow","symbol":"600000","periods":["15m","1D"],"bytes":5}]})", 1, nullptr},
      {R"( {"other":1} )", 0, nullptr},
      {R"({"packages":[]})", 0, nullptr},
      {R"([[["a.arrow","k","","600000","15m",["1D"],"",5]]])", 1, nullptr},
      {R"([[["a.arrow"]]])", 1, nullptr},
      {R"([])", 0, nullptr},
      {R"({"packages":[{"file":"a.arrow","bytes":-1}]})", -1, "server_manifest_json: invalid"},
      {R"({"packages":[{"file":"a.arrow","bytes":1.5}]})", -1, "server_manifest_json: invalid type"},
      {R"({"packages":[]}x)", -1, "server_manifest_json: "},
      {R"({"packages":null})", -1, "server_manifest_json: invalid type: null"},
      {R"({"packages":[],"packages":[]})", -1, "duplicate field `packages`"},
      {R"({"packages":[{"key":"x"}]})", -1, "missing field `file`"},
      {R"({"packages":[{"file":"a","file":"b"}]})", -1, "duplicate field `file`"},
      {R"({"packages":[{"file":"a","periods":["1D",2]}]})", -1, "invalid type"},
      {R"({"packages":[{"file":"a","sha256":null}]})", -1, "invalid type: null"},
      {R"({"packages":[{"file":"a"},{"file":7}]})", -1, "invalid type"},
      {R"([[], 1])", -1, "server_manifest_json: "},
      {"5", -1, "server_manifest_json: "},
  };
  for (const Case& c : cases) {
    Result<DataServerManifest> got = read_data_server_manifest(c.body);
    if (c.packages >= 0) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(static_cast<int>(got->packages.size()), c.packages) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      // The code is the same for bad JSON and for a wrong field; only the message tells them
      // apart.
      EXPECT_EQ(got.error().code, "server_manifest_json");
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.body << ": " << got.error().message;
    }
  }
  // The row with all eight fields uses distinct values, so two fields swapped in the positional
  // order would show up here.
  auto array_form = read_data_server_manifest(R"([[["a.arrow","k","u","600000","15m",["1D"],"ff",5]]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->packages[0],
            (DataServerPackageItem{"a.arrow", "k", "u", "600000", "15m", {"1D"}, "ff", 5}));
}

// Selection goes through both key functions, as the real lookup does, so the table can use request
// forms such as "sh.600000" and "D".
TEST(PackageManifest, KeysAndSelection) {
  // Spaces and the market prefix go, then "1" is padded to six digits.
  EXPECT_EQ(manifest_symbol_key(" sz:1 "), "000001");
  EXPECT_EQ(manifest_symbol_key("SH.600000"), "600000");
  EXPECT_EQ(manifest_symbol_key("1234567"), "1234567");
  struct PeriodCase {
    const char* in;
    const char* out;
  } periods[] = {{"15", "15m"}, {"30", "30m"}, {"60", "60m"}, {"D", "1D"}, {"1D", "1D"}, {"5", "5"}, {"240", "240"}};
  for (const auto& p : periods) EXPECT_EQ(manifest_period_key(p.in), p.out);

  // The two items "1" and "000001" share one key and one period, so the answer "short.arrow"
  // proves that the first in the list wins. The "5m" item must stay unfound for a request of "5",
  // which is not rewritten.
  std::vector<DataServerPackageItem> list = {
      {.file = "five.arrow", .symbol = "600000", .period = "5"},
      {.file = "multi.arrow", .symbol = "600000", .periods = {"15m", "1D"}},
      {.file = "short.arrow", .symbol = "1", .period = "1D"},
      {.file = "long.arrow", .symbol = "000001", .period = "1D"},
      {.file = "5m.arrow", .symbol = "600001", .period = "5m"},
  };
  struct Case {
    const char* symbol;
    const char* period;
    const char* file;  // nullptr: none
  } cases[] = {
      {"sh.600000", "D", "multi.arrow"}, {"sh.600000", "5", "five.arrow"}, {"600001", "5", nullptr},
      {"SZ:1", "D", "short.arrow"},      {"600000", "60", nullptr},        {"600000", "15", "multi.arrow"},
  };
  for (const Case& c : cases) {
    auto got = select_manifest_item(list, manifest_symbol_key(c.symbol), manifest_period_key(c.period));
    if (c.file) {
      ASSERT_TRUE(got) << c.symbol << " " << c.period;
      EXPECT_EQ(got->file, c.file);
    } else {
      EXPECT_FALSE(got) << c.symbol << " " << c.period;
    }
  }
}

// An empty optional stands for the variable being unset, which is a different case from the empty
// text. The override lives for one pass of the loop, so no case sees the setting of the one
// before.
TEST(PackageManifest, LifetimeSetting) {
  struct Case {
    std::optional<std::string> text;
    int seconds;
  } cases[] = {{std::nullopt, 60}, {"", 60}, {"+", 60}, {"0", 1}, {"+30", 30}, {"30s", 60}, {"-5", 60}, {"7", 7}};
  for (const Case& c : cases) {
    env::ScopedOverride setting(env::Values{{"ORV_DATA_SERVER_MANIFEST_CACHE_SECONDS", c.text}});
    EXPECT_EQ(manifest_cache_lifetime().count(), c.seconds) << c.text.value_or("(unset)");
  }
}

// The only item covers 15m and 1D. A request for "60" therefore finds the manifest but no item,
// which lets a test see selection at work without a new fetch.
class ManifestLookup : public testing::PackageServiceFixture {
 protected:
  static constexpr const char* kManifest =
      R"({"packages":[{"file":"ashare-600000.arrow","symbol":"600000","periods":["15m","1D"]}]})";
};

TEST_F(ManifestLookup, CacheLifetime) {
  // Unsets the variable so that the default of 60 seconds holds whatever the surrounding
  // environment says.
  env::ScopedOverride lifetime(env::Values{{"ORV_DATA_SERVER_MANIFEST_CACHE_SECONDS", std::nullopt}});
  serve("/data/manifest/symbol", kManifest);
  const std::string text = "/manifest/symbol?symbol=sh.600000";
  // The manifest text is the cache key and stays the same in all calls; only the period changes,
  // so the lookups share one entry.
  auto lookup = [&](const char* period) { return run(server_package_manifest_reader(*state_, "sh.600000", period, text)); };

  auto first = lookup("D");
  ASSERT_TRUE(first) << first.error().message;
  // The outer check is for a successful lookup, this one for an item having been found.
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->file, "ashare-600000.arrow");
  EXPECT_EQ(hits("/data/manifest/symbol"), 1);

  clock_.advance(std::chrono::seconds(60));  // exactly as old as the lifetime: still fresh
  auto same = lookup("15");
  // A different period answered from the list that the first lookup stored.
  ASSERT_TRUE(same && *same);
  EXPECT_FALSE(*lookup("60"));  // selection without a fetch
  EXPECT_EQ(hits("/data/manifest/symbol"), 1);

  clock_.advance(std::chrono::nanoseconds(1));  // stale: fetched again
  serve("/data/manifest/symbol", "unavailable", 503);
  auto failed = lookup("D");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "server_package_http_status");
  // The count rises even though the reply was an error, which proves that the stale entry was not
  // used in its place.
  EXPECT_EQ(hits("/data/manifest/symbol"), 2);

  // A failed fetch leaves the stale entry; a shorter lifetime is read at the next lookup.
  serve("/data/manifest/symbol", R"({"packages":[]})");
  auto refreshed = lookup("D");
  ASSERT_TRUE(refreshed);
  // An empty manifest is a success without an item, and it replaces the earlier list.
  EXPECT_FALSE(*refreshed);
  EXPECT_EQ(hits("/data/manifest/symbol"), 3);
  {
    // The setting "0" is read as 1 second, so an entry 1.5 seconds old is stale; under the default
    // of 60 it would still be fresh.
    env::ScopedOverride shorter(env::Values{{"ORV_DATA_SERVER_MANIFEST_CACHE_SECONDS", "0"}});
    clock_.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(lookup("D"));
    EXPECT_EQ(hits("/data/manifest/symbol"), 4);
  }
}

// Follows both kinds of manifest text through to the request they cause, using the sign endpoint's
// count to tell which branch ran.
TEST_F(ManifestLookup, ObjectStorageAndDataServicePaths) {
  sign_into_objects();
  serve("/data/obj/manifest/cos.json", kManifest);
  auto cos = run(server_package_manifest_reader(*state_, "600000", "D", "cos:manifest/cos.json"));
  ASSERT_TRUE(cos) << cos.error().message;
  ASSERT_TRUE(*cos);
  // One signing request, then one download from the address it returned.
  EXPECT_EQ(hits("/auth/downloads/cos/sign"), 1);
  EXPECT_EQ(hits("/data/obj/manifest/cos.json"), 1);

  // An upper-case prefix is no object-storage key but a data-service path.
  serve("/data/COS:key", kManifest);
  auto path = run(server_package_manifest_reader(*state_, "600000", "D", "COS:key"));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(hits("/data/COS:key"), 1);
  // Still 1 from the first lookup: the upper-case text caused no signing.
  EXPECT_EQ(hits("/auth/downloads/cos/sign"), 1);

  // The body arrives with success and fails only in decoding, so this covers the step between
  // fetch and store.
  serve("/data/bad", R"({"packages":[{"file":"a.arrow","bytes":-1}]})");
  auto bad = run(server_package_manifest_reader(*state_, "600000", "D", "/bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("server_manifest_json: ")) << bad.error().message;
  // The two entries are "cos:manifest/cos.json" and "COS:key"; each text has its own.
  EXPECT_EQ(server_package_context(*state_).manifests.size(), 2u);  // nothing stored for the bad one
}

}  // namespace
}  // namespace orv::history
