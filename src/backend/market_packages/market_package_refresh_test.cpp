/*
 * Runs whole refreshes against a local fake HTTP server and judges them by the captured log lines,
 * the files in a temporary folder and the number of reloads and grants. A test publishes a
 * manifest, optionally places local files or overrides replies, then calls run(), which drives the
 * coroutine and advances a manual clock instead of waiting. The fixture's log hook stores events
 * in memory, so the real log writer is exercised separately at the end. The error classification
 * is tested on plain strings, without a server.
 */
#include "backend/market_packages/market_package_refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "backend/market_packages/market_catalog.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/private_files.hpp"
#include "support/fake_http_server.hpp"
#include "support/jsonl_file.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

// Checks both functions on the same texts, because the retry decision relies on the status parser
// for manifest errors.
TEST(MarketPackageRefreshErrors, StatusParsingAndTransience) {
  struct Case {
    const char* error;
    // The manifest parser's result alone: "market_grant_http_500: x" has none here and is still
    // transient, as its status is read on a separate path.
    std::optional<std::uint16_t> status;
    bool transient;
  };
  const Case cases[] = {
      {"manifest_http_503: busy", 503, true},
      {"manifest_http_+429: slow down", 429, true},
      {"manifest_http_408: ", 408, true},
      {"manifest_http_404: gone", 404, false},
      {"manifest_http_499: x", 499, false},
      {"manifest_http_503 no colon", std::nullopt, false},
      {"manifest_http_70000: big", std::nullopt, false},
      {"manifest_http_: empty", std::nullopt, false},
      {"manifest_http_5a3: x", std::nullopt, false},
      {"market_grant_http_500: x", std::nullopt, true},
      {"market_grant_http_403: x", std::nullopt, false},
      {"market_grant_missing_url", std::nullopt, false},
      {"market_grant_json status=200 OK: bad", std::nullopt, false},
      {"market_grant_network: refused", std::nullopt, true},
      {"http_client: x", std::nullopt, true},
      {"manifest_fetch: x", std::nullopt, true},
      {"manifest_json: x", std::nullopt, false},
      {"market_package_files_failed: failed=1 staged=0 skipped=4", std::nullopt, true},
      {"market_package_promote_failed: file=a error=b", std::nullopt, true},
      {"market_catalog_reload_failed: shrink", std::nullopt, true},
      {"market-universe.json.gz_backup_read: denied", std::nullopt, false},
      {"manifest_integrity_invalid: a", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_manifest_http_status(c.error), c.status) << c.error;
    EXPECT_EQ(is_transient_refresh_error(c.error), c.transient) << c.error;
  }
}

constexpr const char* kSecret = "sig=SECRET";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A fake account service: grants point at /obj/<key>?sig=SECRET; objects are
// served from `objects`, the manifest from `manifest`, unless `override` answers.
class MarketPackageRefreshTest : public ::testing::Test {
 protected:
  MarketPackageRefreshTest()
      : server_([this](const FakeRequest& r) { return handle(r); }) {
    env_.app_data_dir = dir_.path();
    // The base ends in a slash while handle() compares with exactly /downloads/market/grant, so
    // the refresh must join the two without doubling it.
    env_.auth_api = server_.base_url() + "/";
    env_.app_version = "9.9.9";
    // Counts each call, including refused ones, and refuses while reload_error_ holds a text. 5123
    // is an arbitrary count that tests look for in catalog_rows.
    env_.reload_catalog = [this]() -> Result<std::size_t> {
      ++reloads_;
      if (!reload_error_.empty()) return fail("catalog_refused", reload_error_);
      return std::size_t{5123};
    };
    env_.log = [this](std::string_view event, const json& fields) {
      json line = fields;
      line["event"] = std::string(event);
      logs_.push_back(line);
    };
    // Each payload contains its own file name, so content written to the wrong path would show up
    // in a comparison.
    for (const auto& row : package_file_table()) content_[std::string(row.file)] = "payload of " + std::string(row.file);
  }

  FakeReply handle(const FakeRequest& r) {
    // Held for the whole reply, so requests are answered one at a time and an override may change
    // objects_ without a lock of its own.
    std::lock_guard lock(mutex_);
    if (override_) {
      // An override that returns nothing falls through to the normal replies, though any change it
      // made to the objects already counts for this same request.
      if (auto reply = override_(r)) return *reply;
    }
    if (r.method == "POST" && r.target == "/downloads/market/grant") {
      // Kept in request order across attempts: entry 0 is the first manifest grant and the file
      // grants follow.
      grant_bodies_.push_back(r.body);
      auto key = json::parse(r.body)["items"][0]["key"].get<std::string>();
      json reply = {{"grants", {{{"key", key}, {"url", server_.base_url() + "/obj/" + key + "?" + kSecret}}}}};
      return FakeReply{200, "", {}, reply.dump()};
    }
    const std::string prefix = "/obj/";
    if (r.method == "GET" && r.target.starts_with(prefix)) {
      // Cuts out the part between the prefix and the query: "/obj/v7/a.gz?sig=SECRET" gives
      // "v7/a.gz".
      std::string key = r.target.substr(prefix.size(), r.target.find('?') - prefix.size());
      if (key == "market/packages/manifest.json") return FakeReply{200, "", {}, manifest_json()};
      auto it = objects_.find(key);
      if (it != objects_.end()) return FakeReply{200, "", {}, it->second};
    }
    return FakeReply{404, "", {}, "not here"};
  }

  // A manifest listing `names` with their contents under "v7/<name>".
  void publish(std::vector<std::string> names) {
    // The item list is replaced on each call, but objects_ keeps the entries of earlier calls
    // unless the same name is published again.
    items_ = json::array();
    for (const auto& name : names) {
      const std::string& bytes = content_[name];
      // The digest is upper-cased and padded with spaces, so each download that succeeds also
      // proves that trimming and case folding work.
      items_.push_back({{"file", name}, {"bytes", bytes.size()}, {"sha256", " " + upper(digest_sha256_hex(bytes)) + " "}});
      objects_["v7/" + name] = bytes;
    }
  }
  std::string manifest_json() const {
    // The prefix has slashes at both ends while the objects are stored under "v7/<name>", so a key
    // built with a leading or doubled slash would get a 404.
    return json{{"version", "7"}, {"version_prefix", "/v7/"}, {"updated_at", "today"}, {"files", items_}}.dump();
  }

  fs::path local(size_t row) const { return package_file_path(dir_.path(), package_file_table()[row]); }
  void put_local(size_t row, const std::string& bytes) {
    fs::create_directories(local(row).parent_path());
    std::ofstream(local(row), std::ios::binary) << bytes;
  }
  std::optional<std::string> read_local(size_t row) const {
    // A file that cannot be read gives nothing, which the tests take as "not there".
    auto r = read_file(local(row));
    if (!r) return std::nullopt;
    return *r;
  }

  // Runs one refresh run on this thread; every pause is served by advancing
  // the manual clock by the pause. Returns the number of pauses.
  int run() {
    boost::asio::io_context ioc;
    bool done = false;
    boost::asio::co_spawn(ioc, [&]() -> Task<void> {
      co_await market_package_refresh_run(env_, clock_);
      done = true;
    }, boost::asio::detached);
    int pauses = 0;
    // The guard keeps a stuck coroutine from looping forever. A full run needs 11 pauses, well
    // below 100 rounds.
    for (int guard = 0; !done && guard < 100; ++guard) {
      // An io_context that ran out of work is stopped, and poll() would then do nothing until
      // restart() is called.
      ioc.restart();
      ioc.poll();
      if (!done && clock_.sleepers() > 0) {
        // Advances by exactly one pause, so a run that slept longer than the retry interval would
        // not wake in this round.
        clock_.advance(kMarketPackageRetryAfter);
        ++pauses;
      }
    }
    EXPECT_TRUE(done);
    return pauses;
  }

  std::vector<json> events(std::string_view name) const {
    std::vector<json> out;
    for (const auto& l : logs_)
      if (l["event"] == name) out.push_back(l);
    return out;
  }
  void expect_no_secret() const {
    // Searches the whole serialized line, so a signed URL is found in whichever field it appears.
    for (const auto& l : logs_) EXPECT_EQ(l.dump().find("SECRET"), std::string::npos) << l.dump();
  }

  test::TempDir dir_;
  std::mutex mutex_;
  test::FakeHttpServer server_;
  ManualTaskClock clock_;
  MarketPackageRefreshEnv env_;
  std::map<std::string, std::string> content_;
  std::map<std::string, std::string> objects_;
  json items_ = json::array();
  // Asked first for each request, grants included; tests set it to break one object and leave the
  // rest working.
  std::function<std::optional<FakeReply>(const FakeRequest&)> override_;
  std::vector<std::string> grant_bodies_;
  std::vector<json> logs_;
  int reloads_ = 0;
  std::string reload_error_;
};

// With nothing to download, the attempt still has to reload the catalog and report success with
// five skipped files.
TEST_F(MarketPackageRefreshTest, AllCurrentSkipsEveryFileAndStillReloads) {
  std::vector<std::string> all;
  for (const auto& row : package_file_table()) all.emplace_back(row.file);
  publish(all);
  for (size_t i = 0; i < 5; ++i) put_local(i, content_[all[i]]);
  put_local(0, content_[all[0]]);
  EXPECT_EQ(run(), 0);
  auto ok = events("market_package_refresh_ok");
  ASSERT_EQ(ok.size(), 1u) << json(logs_).dump();
  EXPECT_EQ(ok[0]["updated_files"], 0);
  EXPECT_EQ(ok[0]["skipped_files"], 5);
  EXPECT_EQ(ok[0]["catalog_rows"], 5123);
  EXPECT_EQ(ok[0]["version_prefix"], "/v7/");
  EXPECT_EQ(reloads_, 1);
  ASSERT_EQ(grant_bodies_.size(), 1u);  // the manifest's grant only
  // Both sides are parsed, so the order of members and the spacing do not matter, but an extra or
  // missing member fails the test.
  EXPECT_EQ(json::parse(grant_bodies_[0]),
            json::parse(R"({"reason":"market_package_refresh","client_version":"9.9.9",
                            "items":[{"key":"market/packages/manifest.json","file":"manifest.json"}]})"));
}

TEST_F(MarketPackageRefreshTest, DownloadsMissingFilesUnderTheirLocalNames) {
  publish({"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz"});
  // Row 0 is stored under a name other than the manifest's, so a file with the manifest's name in
  // the same folder belongs to something else and must stay as it was.
  const fs::path tdx_universe = local(0).parent_path() / "market-universe.json.gz";
  put_local(1, "old fundamentals");
  std::ofstream(tdx_universe) << "tdx file";
  EXPECT_EQ(run(), 0);
  auto ok = events("market_package_refresh_ok");
  ASSERT_EQ(ok.size(), 1u) << json(logs_).dump();
  EXPECT_EQ(ok[0]["updated_files"], 3);
  // The two files that the manifest does not list count as skipped.
  EXPECT_EQ(ok[0]["skipped_files"], 2);
  EXPECT_EQ(read_local(0), content_["market-universe.json.gz"]);
  EXPECT_EQ(read_local(1), content_["market-fundamentals.json.gz"]);
  EXPECT_EQ(*read_file(tdx_universe), "tdx file");
  EXPECT_FALSE(read_local(3));
  // Entry 1 is the first file grant after the manifest's, and it follows the table order.
  EXPECT_EQ(json::parse(grant_bodies_[1])["items"][0]["key"], "v7/market-universe.json.gz");
}

TEST_F(MarketPackageRefreshTest, ShortDownloadFailsTheAttemptWithoutWritingAndRetries) {
  publish({"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz"});
  const std::string full = content_["market-fundamentals.json.gz"];
  // One byte short of the listed size, so the size check rejects it before any digest is compared.
  objects_["v7/market-fundamentals.json.gz"] = full.substr(0, full.size() - 1);
  // The counter lives in the stored lambda. The second request for this object swaps in the full
  // content before the lookup, so that very request succeeds.
  override_ = [&, served = 0](const FakeRequest& r) mutable -> std::optional<FakeReply> {
    if (r.target.starts_with("/obj/v7/market-fundamentals") && ++served > 1)
      objects_["v7/market-fundamentals.json.gz"] = full;  // the next attempt gets it whole
    return std::nullopt;
  };
  EXPECT_EQ(run(), 1);
  auto file_failed = events("market_package_file_refresh_failed");
  ASSERT_EQ(file_failed.size(), 1u) << json(logs_).dump();
  EXPECT_EQ(file_failed[0]["error"], "market-fundamentals.json.gz_size_mismatch expected=" +
                                         std::to_string(full.size()) + " actual=" + std::to_string(full.size() - 1));
  EXPECT_EQ(file_failed[0]["key"], "v7/market-fundamentals.json.gz");
  auto deferred = events("market_package_refresh_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  // The universe and sector files were staged in memory and two files were unlisted, so five files
  // are accounted for. Nothing was written, and the second attempt fetches all three again.
  EXPECT_EQ(deferred[0]["error"], "market_package_files_failed: failed=1 staged=2 skipped=2");
  EXPECT_EQ(deferred[0]["retry_after_seconds"], 5);
  EXPECT_EQ(events("market_package_refresh_ok").size(), 1u);
  // The failed attempt must stop short of the reload, leaving just the one from the successful
  // attempt.
  EXPECT_EQ(reloads_, 1);
  expect_no_secret();
}

TEST_F(MarketPackageRefreshTest, ManifestFailuresRetryOnlyWhenTransient) {
  struct Case {
    int status;
    const char* body;
    // 11 pauses mean that all 12 attempts were used; 0 means that the first failure ended the run.
    int pauses;
    const char* error_start;
    bool cut = false;  // the connection closes after three bytes of the body
  };
  const Case cases[] = {
      {503, "busy", 11, "manifest_http_503: busy"},
      {404, "missing", 0, "manifest_http_404: missing"},
      {499, "odd", 0, "manifest_http_499: odd"},
      {200, "not json", 0, "manifest_json: "},
      // A refusal whose body breaks off is judged by its status alone.
      {404, "missing page", 0, "manifest_http_404: ", true},
      {503, "busy for now", 11, "manifest_http_503: ", true},
      // An accepted manifest whose body breaks off may come whole next time.
      {200, R"({"version":"7","files":[]})", 11, "manifest_body: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.cut ? " cut" : ""));
    logs_.clear();
    override_ = [&](const FakeRequest& r) -> std::optional<FakeReply> {
      // Matches the manifest object alone, so its grant is still answered and the failure comes
      // from the download.
      if (!r.target.starts_with("/obj/market/packages/manifest.json")) return std::nullopt;
      FakeReply reply{c.status, "", {}, c.body};
      if (c.cut) reply.truncate_body_at = 3;
      return reply;
    };
    EXPECT_EQ(run(), c.pauses) << c.status;
    auto deferred = events("market_package_refresh_deferred");
    ASSERT_EQ(deferred.size(), static_cast<size_t>(c.pauses));
    auto failed = events("market_package_refresh_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["attempt"], c.pauses + 1);
    EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(c.error_start)) << failed[0].dump();
    // The whole text must match here: the three bytes that did arrive are not quoted in the error.
    if (c.cut && c.status != 200) EXPECT_EQ(failed[0]["error"], c.error_start);
  }
  EXPECT_EQ(reloads_, 0);
  expect_no_secret();
}

// Where a package download stopped names its failure: a refusal by its
// status (its body whole or not), an accepted reply whose body breaks off as
// a body failure.
TEST_F(MarketPackageRefreshTest, ADownloadLongerThanListedStopsAtTheListedSize) {
  publish({"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz"});
  const std::string full = content_["market-fundamentals.json.gz"];
  // An extra mebibyte puts the reply far past the listed size. The request's body limit is that
  // size, so the failure reads as a body error and not as a size mismatch.
  objects_["v7/market-fundamentals.json.gz"] = full + std::string(1u << 20, 'x');
  // The attempt's summary error is transient whatever stopped the file, so the run uses all its
  // attempts.
  EXPECT_EQ(run(), 11);
  auto file_failed = events("market_package_file_refresh_failed");
  ASSERT_FALSE(file_failed.empty()) << json(logs_).dump();
  EXPECT_EQ(file_failed[0]["error"], "market-fundamentals.json.gz_body: reply larger than " +
                                         std::to_string(full.size()) + " bytes");
  expect_no_secret();
}

TEST_F(MarketPackageRefreshTest, PackageFileFailuresAreNamedByWhereTheyStopped) {
  struct Case {
    int status;
    bool cut;
    const char* error_start;
  };
  // Unlike a manifest 404, a 404 for a package file is retried, so each of these cases goes
  // through all 12 attempts.
  const Case cases[] = {
      {404, false, "market-fundamentals.json.gz_http: HTTP status 404"},
      {404, true, "market-fundamentals.json.gz_http: HTTP status 404"},
      {503, true, "market-fundamentals.json.gz_http: HTTP status 503"},
      {200, true, "market-fundamentals.json.gz_body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.cut ? " cut" : ""));
    logs_.clear();
    publish({"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz"});
    override_ = [&](const FakeRequest& r) -> std::optional<FakeReply> {
      if (!r.target.starts_with("/obj/v7/market-fundamentals")) return std::nullopt;
      // The body differs from the published payload, but none of these cases gets as far as the
      // size check: the refusals end at their status and the accepted reply is cut after ten
      // bytes.
      FakeReply reply{c.status, "", {}, std::string(4096, 'x')};
      if (c.cut) reply.truncate_body_at = 10;
      return reply;
    };
    EXPECT_EQ(run(), 11);
    auto file_failed = events("market_package_file_refresh_failed");
    // One failure line per attempt, as only this file is broken.
    ASSERT_EQ(file_failed.size(), 12u);
    const std::string error = file_failed[0]["error"];
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_EQ(events("market_package_refresh_failed").at(0)["error"],
              "market_package_files_failed: failed=1 staged=2 skipped=2");
  }
  expect_no_secret();
}

// A fresh data folder has no universe file, so there is no catalog to reload:
// the verified packages stay, in one attempt, and nothing is downloaded again.
TEST_F(MarketPackageRefreshTest, AFolderWithoutAUniverseFileKeepsTheVerifiedPackages) {
  const MarketDataFolders folders{dir_.path(), dir_.path() / "no-resources"};
  // Puts the real reload in place of the counting hook, since the test depends on the error it
  // returns for a folder with no catalog.
  env_.reload_catalog = [folders] { return reload_market_catalog(folders); };
  publish({"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz"});
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(events("market_package_refresh_deferred").empty()) << json(logs_).dump();
  EXPECT_TRUE(events("market_package_refresh_failed").empty()) << json(logs_).dump();
  auto ok = events("market_package_refresh_ok");
  ASSERT_EQ(ok.size(), 1u) << json(logs_).dump();
  EXPECT_EQ(ok[0]["updated_files"], 3);
  // The reload's refusal is turned into zero rows, so the run counts as a success and the files
  // are not rolled back.
  EXPECT_EQ(ok[0]["catalog_rows"], 0);
  EXPECT_EQ(read_local(0), content_["market-universe.json.gz"]);
  EXPECT_EQ(read_local(1), content_["market-fundamentals.json.gz"]);
  EXPECT_EQ(read_local(2), content_["sector-metadata.json.gz"]);
  EXPECT_EQ(grant_bodies_.size(), 4u);  // the manifest and three files, once each

  // The next run finds them current.
  logs_.clear();
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(events("market_package_refresh_ok").size(), 1u);
  // Three files are now current and two are unlisted, which makes five skipped.
  EXPECT_EQ(events("market_package_refresh_ok")[0]["skipped_files"], 5);
  // One more than before: the second run asked for the manifest's grant and nothing else.
  EXPECT_EQ(grant_bodies_.size(), 5u);
}

// Covers both rollback paths in turn: a write that fails midway, then a reload that refuses files
// already written. Each must bring back replaced files and remove new ones.
TEST_F(MarketPackageRefreshTest, FailedPromotionAndRefusedReloadPutFilesBack) {
  publish({"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz",
           "sector-taxonomy-ths.json.gz"});
  put_local(0, "old universe");  // replaced, then restored
  put_local(2, content_["sector-metadata.json.gz"]);  // current
  // The taxonomy folder's place is taken by a file: the third write fails.
  std::ofstream(dir_.path() / "runtime" / "sector_taxonomy_cache") << "in the way";
  run();
  auto failed = events("market_package_refresh_failed");
  ASSERT_EQ(failed.size(), 1u) << json(logs_).dump();
  EXPECT_EQ(failed[0]["attempt"], 12);
  const std::string error = failed[0]["error"];
  // Universe and fundamentals were written before the taxonomy write failed, so there are two
  // files to put back.
  EXPECT_TRUE(error.starts_with("market_package_promote_failed: file=sector-taxonomy-ths.json.gz error=create_cache_dir: "))
      << error;
  EXPECT_EQ(error.find("rollback_failed"), std::string::npos);
  EXPECT_EQ(read_local(0), "old universe");
  EXPECT_FALSE(read_local(1));  // it did not exist before
  // A failed promotion must not reach the reload.
  EXPECT_EQ(reloads_, 0);

  // Now the reload refuses the new files.
  fs::remove(dir_.path() / "runtime" / "sector_taxonomy_cache");
  // Without this, the failure line of the first run would be counted with that of the second.
  logs_.clear();
  reload_error_ = "market catalog shrink refused";
  run();
  failed = events("market_package_refresh_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "market_catalog_reload_failed: market catalog shrink refused");
  EXPECT_EQ(read_local(0), "old universe");
  EXPECT_FALSE(read_local(1));
  EXPECT_FALSE(read_local(3));
  // This file was current and so not staged, and the rollback must leave it alone.
  EXPECT_EQ(read_local(2), content_["sector-metadata.json.gz"]);
  // A refused reload is transient, so each of the 12 attempts writes the files, is refused and
  // restores them.
  EXPECT_EQ(reloads_, 12);
}

TEST_F(MarketPackageRefreshTest, ManifestChecksEndTheRun) {
  struct Case {
    // Changes the item list after publish() has rebuilt it, so each case starts from three valid
    // entries and breaks one thing.
    std::function<void(json&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {[](json& items) { items = json::array({items[0]}); }, "manifest_required_file_missing: market-fundamentals.json.gz"},
      {[](json& items) { items.push_back(items[1]); }, "manifest_file_duplicate: market-fundamentals.json.gz"},
      {[](json& items) { items[2]["bytes"] = 0; }, "manifest_integrity_invalid: sector-metadata.json.gz"},
      {[](json& items) { items[0]["sha256"] = "abc"; }, "manifest_integrity_invalid: market-universe.json.gz"},
      {[](json& items) {  // twins and zero sizes outside the five are ignored
         items.push_back({{"file", "other.gz"}, {"bytes", 0}});
         items.push_back({{"file", "other.gz"}, {"bytes", 0}});
       },
       ""},
  };
  for (const auto& c : cases) {
    logs_.clear();
    publish({"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz"});
    c.edit(items_);
    run();
    auto failed = events("market_package_refresh_failed");
    // A case without an error text expects the refresh to succeed, so there must be no failure
    // line.
    if (*c.error == '\0') {
      EXPECT_TRUE(failed.empty()) << json(logs_).dump();
      continue;
    }
    ASSERT_EQ(failed.size(), 1u) << c.error;
    // Manifest errors of this kind are lasting, so the run gives up on its first attempt.
    EXPECT_EQ(failed[0]["attempt"], 1);
    EXPECT_EQ(failed[0]["error"], c.error);
  }
}

// Failure texts quote the replies of outside services; what they hold of a
// secret never reaches the log.
TEST(MarketPackageRefreshLog, ErrorsPassTheRedaction) {
  test::TempDir logs;
  // Calls the real log function rather than the fixture's hook, so the line passes through
  // redaction and the writer to a file.
  market_package_refresh_log(logs.path(), "market_package_refresh_failed",
                             json{{"attempt", 1},
                                  {"error", "market_grant_http_403: see https://b.example/o?X-Amz-Signature=s3cr now"}});
  // Waits for the record to appear in the file instead of reading it straight after the call.
  const auto records = test::wait_for_records(logs.path() / "market_package_refresh.log", 1);
  ASSERT_EQ(records.size(), 1u);
  // The query is replaced while host, path and the words around the link survive, so the message
  // stays useful.
  EXPECT_EQ(records[0]["error"], "market_grant_http_403: see https://b.example/o?[redacted] now");
  EXPECT_EQ(records[0]["attempt"], 1);
}

}  // namespace
}  // namespace orv::market
