/*
 * Checks the server-package cache from its naming helpers up to whole downloads. The plain TEST
 * cases call the path, link, setting and file functions directly, with a temporary folder where
 * they need a disk. The ServerPackageFetch cases run server_package_fetch against the fixture's
 * fake HTTP server: they publish a manifest, serve a body under the key it lists, fetch, and then
 * look at the returned path, the hit counts and the files left behind. Manifest, body and clock
 * have to be set before the fetch they are meant for, and environment overrides last until their
 * scope ends.
 */
#include "backend/history/history_server_package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "backend/history/history_package_test_fixture.hpp"
#include "backend/history/history_data_server.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/environment.hpp"
#include "support/child_process.hpp"

namespace orv::history {
namespace {
namespace fs = std::filesystem;

// Plants a file without going through write_package_file, so a test can set up stale, damaged or
// half-written content. The stream is a temporary that closes at the end of its statement, so the
// bytes can be read on the next line.
void put_server_package_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Names in `dir` (recursively) that look like temporary files.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The iterator below would throw on a folder that does not exist; such a folder simply holds no
  // temporary files.
  if (!fs::exists(dir, ec)) return out;
  // Matches ".tmp" anywhere in the name, so the writer's "<name>.tmp.<pid>-<salt>-<n>" form is
  // found although ".tmp" is not its ending.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp") != std::string::npos) out.push_back(entry.path().string());
  return out;
}

TEST(ServerPackageNames, CodesPathsAndKeys) {
  // The rows fix the rules a file name depends on: a market prefix before '.' or ':' and outer
  // blanks are dropped, letters become upper case, 16 characters pass and 17 fail, and an inner
  // blank, a slash or a non-ASCII byte refuses the symbol.
  struct CodeCase {
    const char* symbol;
    const char* code;  // nullptr: no package
  } codes[] = {{"sh.600000", "600000"}, {" sz:000001 ", "000001"}, {"abc123", "ABC123"},
               {"", nullptr},           {"sh.", nullptr},          {"../x", nullptr},
               {"SH:60/00", nullptr},   {"a b", nullptr},          {"12345678901234567", nullptr},
               {"1234567890123456", "1234567890123456"},           {"sh.60\xC3\xA9", nullptr}};
  for (const auto& c : codes) {
    auto got = package_code(c.symbol);
    if (c.code) {
      ASSERT_TRUE(got) << c.symbol;
      EXPECT_EQ(*got, c.code);
    } else {
      EXPECT_FALSE(got) << c.symbol;
      // A refused code must refuse the path as well; otherwise text such as "../x" could become
      // part of a file name and lead out of the cache folder.
      EXPECT_FALSE(server_package_cache_path("/d", c.symbol)) << c.symbol;
    }
  }
  EXPECT_EQ(*server_package_cache_path("/d", "sh.600000"),
            fs::path("/d/runtime/data_server_cache/acct-anonymous/ashare-600000-bundle.arrow"));
  EXPECT_EQ(*server_package_cache_path("/d", "600000", "acct-7f"),
            fs::path("/d/runtime/data_server_cache/acct-7f/ashare-600000-bundle.arrow"));

  // The first `key` wins ("a+b" before "c"), '+' decodes to a blank and %2F to a slash. "?x&key=a"
  // gives none because the piece "x" has no '=' and ends the search. "?key=" gives an empty text,
  // which the optional keeps apart from having no key.
  struct KeyCase {
    const char* url;
    std::optional<std::string> key;
  } keys[] = {{"https://o/x?x=1&key=a%2Fb", "a/b"}, {"https://o/x?x&key=a", std::nullopt},
              {"https://o/x", std::nullopt},        {"https://o/x?key=a+b&key=c", "a b"},
              {"https://o/x?k=1", std::nullopt},    {"?key=", ""}};
  for (const auto& c : keys) EXPECT_EQ(download_url_key(c.url), c.key) << c.url;
}

TEST(ServerPackageNames, Settings) {
  // The comparison is exact and case-sensitive: "off" switches object storage off, while "OFF",
  // "no", an unset variable and a byte that is not valid UTF-8 all leave it on.
  struct CosCase {
    std::optional<std::string> value;
    bool on;
  } cos[] = {{std::nullopt, true}, {"OFF", true}, {"off", false}, {"0", false}, {"false", false}, {"no", true},
             {"\xFF", true}};
  for (const auto& c : cos) {
    // A nullopt value stands for an unset variable. The override is local to the loop body, so one
    // row's setting is gone before the next is applied.
    env::ScopedOverride setting(env::Values{{"ORV_KLINE_DATA_COS_ENABLED", c.value}});
    EXPECT_EQ(kline_cos_enabled(), c.on) << c.value.value_or("(unset)");
  }
  {
    env::ScopedOverride unset(env::Values{{"ORV_KLINE_DATA_COS_MANIFEST_KEY", std::nullopt}, {"ORV_DATA_SERVER_MANIFEST_PATH", std::nullopt}});
    EXPECT_EQ(kline_cos_manifest_key(), "manifest/kline-15-30-60-through-2025-tdx-endtime/manifest-cos.json");
    // The blank in the symbol has to arrive as %20, or the request target would be cut at it.
    EXPECT_EQ(data_server_manifest_path("sh.600000 x"), "/manifest/symbol?symbol=sh.600000%20x");
  }
  env::ScopedOverride set(env::Values{{"ORV_KLINE_DATA_COS_MANIFEST_KEY", "m/k.json"}, {"ORV_DATA_SERVER_MANIFEST_PATH", "/all"}});
  EXPECT_EQ(kline_cos_manifest_key(), "m/k.json");
  // A configured path is used as it stands: the symbol is not appended, so "/all" stays "/all" for
  // 600000.
  EXPECT_EQ(data_server_manifest_path("600000"), "/all");
}

// A crash between create and rename leaves "<name>.tmp.<pid>-<salt>-<n>": the
// first write of that package in a process removes those of ended processes
// and those over an hour old, and nothing that only looks alike.
TEST(ServerPackageFiles, FirstWriteRemovesItsOwnStaleTemporaries) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "acct-anonymous";
  fs::create_directories(folder);
  const std::string me = std::to_string(::getpid());
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string name = "ashare-600000-bundle.arrow";
  // The two names are stale for different reasons: the first belongs to a process that has ended,
  // the second to this running process and counts as stale purely by its age, which is set below.
  const std::vector<std::string> stale = {name + ".tmp." + ended + "-123-0", name + ".tmp." + me + "-5-1"};
  // Each name breaks one condition of the clean-up: owner still running and file recent, missing
  // number parts, extra text at the end, or a different package name at the front. Loosening the
  // name match would delete one of these.
  const std::vector<std::string> kept = {
      name + ".tmp." + me + "-5-2",            // a live writer's
      name + ".tmp." + ended,                  // not this writer's pattern
      name + ".tmp." + ended + "-1",
      name + ".tmp." + ended + "-1-2.part",
      "ashare-600001-bundle.arrow.tmp." + ended + "-1-2",  // another package's, cleaned by its own write
      "x" + name + ".tmp." + ended + "-1-2",
  };
  for (const auto& n : stale) put_server_package_file(folder / n, "partial");
  for (const auto& n : kept) put_server_package_file(folder / n, "partial");
  // 7200 seconds is two hours, well past the one-hour limit. The two entries are the access and
  // the modification time, in the order utimensat expects.
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  // Has to happen before the write, since the write does the cleaning. Without the old time this
  // file would look just like the live writer's file in `kept`.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / stale[1]).c_str(), old_times, 0), 0);

  ASSERT_TRUE(write_package_file(folder / name, "bytes"));
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(folder / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(folder / n)) << n;
  EXPECT_EQ(test::read_file_or_empty(folder / name), "bytes");
}

TEST(ServerPackageFiles, WriteAndVerify) {
  test::TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "ashare-600000-bundle.arrow";
  ASSERT_TRUE(write_package_file(target, "first"));
  // The second write meets an existing target and must replace it whole, not append to it or fail.
  ASSERT_TRUE(write_package_file(target, "second"));
  EXPECT_EQ(test::read_file_or_empty(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. The mode is that of the temporary file, because
  // a rename keeps it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temp_files(dir.path()).empty());

  // A folder in the way of the file: the write fails and leaves no temporary file.
  fs::create_directories(dir.path() / "blocked" / "ashare-1-bundle.arrow");
  // A regular file cannot be renamed over a folder, so this write fails at its last step, when the
  // temporary file already exists and has to be removed.
  EXPECT_FALSE(write_package_file(dir.path() / "blocked" / "ashare-1-bundle.arrow", "x"));
  EXPECT_TRUE(temp_files(dir.path()).empty());

  const std::string sha = market::digest_sha256_hex("second");
  // The file holds "second", 6 bytes. A size of 0 or a blank digest switches that check off, so
  // {"", 0} passes and {"", 5} fails on size. A digest with a leading blank is not blank and is
  // compared untrimmed, so it fails.
  struct Case {
    std::string sha256;
    uint64_t bytes;
    bool ok;
  } cases[] = {{"", 0, true},     {"  ", 6, true},   {"", 5, false},
               {sha, 6, true},    {sha, 0, true},    {market::digest_sha256_hex("first"), 0, false},
               {" " + sha, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(verify_cached_package(target, c.sha256, c.bytes), c.ok) << c.sha256 << c.bytes;
  EXPECT_FALSE(verify_cached_package(dir.path() / "missing", sha, 0));
}

// Fixture for whole fetches: one package body with 1D and 15m data, and downloads signed so that
// an object key K is requested at /data/obj/K. The helpers build manifests around that body, and a
// test makes an item bad by changing its digest or size.
class ServerPackageFetch : public testing::PackageServiceFixture {
 protected:
  ServerPackageFetch() : package_(testing::package_bytes({{"1D", 100}, {"15m", 200}})) {
    sign_into_objects();
  }

  // Builds one manifest item. The periods are fixed to 15m and 1D, so a fetch for "60" finds
  // nothing. An empty `sha` or zero `bytes` leaves the matching check out of the download.
  std::string item_json(const std::string& symbol, const std::string& key, std::string sha, uint64_t bytes) const {
    return R"({"file":"ashare-)" + symbol + R"(.arrow","key":")" + key + R"(","symbol":")" + symbol +
           R"(","periods":["15m","1D"],"sha256":")" + sha + R"(","bytes":)" + std::to_string(bytes) + "}";
  }
  // The object-storage manifest lists `items`; the package is served under its key.
  void publish_cos(const std::string& items) {
    // This is the default of kline_cos_manifest_key; a fetch with another key configured would not
    // find the manifest here.
    serve("/data/obj/manifest/kline-15-30-60-through-2025-tdx-endtime/manifest-cos.json",
          R"({"packages":[)" + items + "]}");
  }
  std::string good_item() const {
    return item_json("600000", "pk/600000.arrow", market::digest_sha256_hex(package_), package_.size());
  }

  fs::path anonymous_target() const { return cache_dir() / "acct-anonymous" / "ashare-600000-bundle.arrow"; }

  const std::string package_;
};

TEST_F(ServerPackageFetch, DownloadsOnceThenReusesTheVerifiedCopy) {
  publish_cos(good_item());
  serve("/data/obj/pk/600000.arrow", package_);
  // The symbol is listed but the period is not, and the period decides: "60" is missing from the
  // item, whereas "D" and "15" below match its "1D" and "15m".
  auto path = run(server_package_fetch(*state_, "sh.600000", "60"));
  ASSERT_FALSE(path) << "60m is not listed";
  EXPECT_EQ(path.error().message, "server_package_not_found");

  path = run(server_package_fetch(*state_, "sh.600000", "D"));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, anonymous_target());
  EXPECT_EQ(test::read_file_or_empty(*path), package_);
  EXPECT_EQ(hits("/data/obj/pk/600000.arrow"), 1);

  // A package is stored per symbol, not per period, so asking for another listed period is
  // answered from the file already on disk.
  auto again = run(server_package_fetch(*state_, "sh.600000", "15"));
  ASSERT_TRUE(again);
  EXPECT_EQ(hits("/data/obj/pk/600000.arrow"), 1);
  EXPECT_EQ(hits("/data/manifest/symbol"), 0);  // the object-storage manifest answered

  // A copy of the right size whose digest differs is downloaded again.
  std::string damaged = package_;
  // Flipping one bit keeps the length, so the size check passes and the digest alone can reveal
  // the damage.
  damaged[damaged.size() / 2] ^= 1;
  put_server_package_file(*path, damaged);
  ASSERT_TRUE(run(server_package_fetch(*state_, "sh.600000", "D")));
  EXPECT_EQ(test::read_file_or_empty(*path), package_);
  EXPECT_EQ(hits("/data/obj/pk/600000.arrow"), 2);
}

TEST_F(ServerPackageFetch, SigningFailureFallsBackToTheDataServiceManifest) {
  serve("/auth/downloads/cos/sign", "unavailable", 503);
  // With no key, digest or size in the item, the download goes by its `file` name to
  // /data/download/ and the body is taken without a size or digest check.
  serve("/data/manifest/symbol", R"({"packages":[)" + item_json("600000", "", "", 0) + "]}");
  serve("/data/download/ashare-600000.arrow", package_);
  auto path = run(server_package_fetch(*state_, "sh.600000", "D"));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(test::read_file_or_empty(*path), package_);
  std::vector<std::string> targets;
  // Full targets are compared because the token travels in the query. It is joined with '&' to the
  // manifest path, which already has a query, and with '?' to the download path.
  for (const auto& r : server_.requests()) targets.push_back(r.target);
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "/data/manifest/symbol?symbol=sh.600000&token=" + std::string(kDefaultDataServerToken)),
            targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "/data/download/ashare-600000.arrow?token=" + std::string(kDefaultDataServerToken)),
            targets.end());

  // With object storage off the data service is asked at once.
  env::ScopedOverride off(env::Values{{"ORV_KLINE_DATA_COS_ENABLED", "off"}});
  // Counted after the first fetch, which did ask for a signature; an unchanged count shows the
  // second one did not.
  const int signs = hits("/auth/downloads/cos/sign");
  ASSERT_TRUE(run(server_package_fetch(*state_, "sh.600000", "D")));
  EXPECT_EQ(hits("/auth/downloads/cos/sign"), signs);
}

TEST_F(ServerPackageFetch, ObjectStorageManifestWithoutTheInstrumentIsFinal) {
  publish_cos(item_json("600001", "pk/600001.arrow", "", 0));
  auto path = run(server_package_fetch(*state_, "sh.600000", "D"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "server_package_not_found");
  // An object-storage manifest that was read but lacks the symbol ends the search. The data
  // service is the fallback for a manifest that could not be had, not for a missing item.
  EXPECT_EQ(hits("/data/manifest/symbol"), 0);

  non_stocks_.insert("sh.000300");
  // The request count before the call; it must not move, because a symbol that is no stock is
  // refused before anything is sent.
  const size_t requests = server_.requests().size();
  auto index = run(server_package_fetch(*state_, "sh.000300", "D"));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message, "server_package_symbol_not_stock");
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(ServerPackageFetch, BadBodiesWriteNothing) {
  // A previous copy that no longer verifies stays as it was after a failed download.
  put_server_package_file(anonymous_target(), "old copy");
  // Row one lists no size, so the digest decides. Row two lists no digest and one byte too many,
  // so the size decides. Row three has the right digest with a wrong size and must still fail on
  // size.
  struct Case {
    std::string item;
    std::string body;
    std::string error;
  } cases[] = {
      {item_json("600000", "pk/600000.arrow", market::digest_sha256_hex("other"), 0), package_,
       "server_package_sha256_mismatch"},
      {item_json("600000", "pk/600000.arrow", "", package_.size() + 1), package_, "server_package_size_mismatch"},
      {item_json("600000", "pk/600000.arrow", market::digest_sha256_hex(package_), package_.size() + 1), package_,
       "server_package_size_mismatch"},
      // Longer than listed: the download stops at the listed size.
      {item_json("600000", "pk/600000.arrow", "", package_.size() - 1), package_,
       "server_package_read_failed: reply larger than " + std::to_string(package_.size() - 1) + " bytes for url (" +
           server_.base_url() + "/data/obj/pk/600000.arrow)"},
  };
  for (const Case& c : cases) {
    clock_.advance(std::chrono::minutes(5));  // the manifest is fetched afresh
    publish_cos(c.item);
    serve("/data/obj/pk/600000.arrow", c.body);
    auto path = run(server_package_fetch(*state_, "sh.600000", "D"));
    ASSERT_FALSE(path) << c.error;
    EXPECT_EQ(path.error().message, c.error);
    // The body is checked before the target is touched, so a failed round leaves the earlier file
    // in place even though that file does not verify either.
    EXPECT_EQ(test::read_file_or_empty(anonymous_target()), "old copy");
    EXPECT_TRUE(temp_files(cache_dir()).empty());
  }
}

TEST_F(ServerPackageFetch, OlderCopiesAreLinkedIntoTheAccountFolder) {
  publish_cos(good_item());
  // Must be set before the fetch: it moves the target to acct-u1, which turns the file in
  // acct-anonymous into an older copy that can be taken over.
  server_package_context(*state_).account_folder = [](AppState&) { return std::string("acct-u1"); };
  const fs::path legacy = cache_dir() / "ashare-600000-bundle.arrow";
  const fs::path anonymous = anonymous_target();
  put_server_package_file(legacy, "stale legacy copy");  // fails the digest: skipped
  put_server_package_file(anonymous, package_);

  auto path = run(server_package_fetch(*state_, "sh.600000", "D"));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, cache_dir() / "acct-u1" / "ashare-600000-bundle.arrow");
  EXPECT_EQ(hits("/data/obj/pk/600000.arrow"), 0);
  struct stat linked {}, source {};
  ASSERT_EQ(::stat(path->c_str(), &linked), 0);
  ASSERT_EQ(::stat(anonymous.c_str(), &source), 0);
  EXPECT_EQ(linked.st_ino, source.st_ino);  // a hard link, not a copy
  EXPECT_EQ(test::read_file_or_empty(legacy), "stale legacy copy");

  DataServerPackageItem item{.file = "x", .sha256 = market::digest_sha256_hex(package_)};
  fs::remove(anonymous);
  EXPECT_EQ(reuse_legacy_package(dir_.path(), "600000", *path, item).error().message,
            "server_package_legacy_missing");
}

TEST_F(ServerPackageFetch, ConcurrentFetchesOfOnePackageDownloadOnce) {
  publish_cos(good_item());
  route("/data/obj/pk/600000.arrow", [this](const test::FakeRequest&) {
    test::FakeReply reply{200, "", {}, package_};
    // Holds the first reply back for 300 ms, so the second fetch starts while the download is
    // still running and has to wait for it.
    reply.head_delay = std::chrono::milliseconds(300);
    return reply;
  });
  auto first = boost::asio::co_spawn(runtime_->io(), server_package_fetch(*state_, "sh.600000", "D"),
                                     boost::asio::use_future);
  // Another spelling and another period on purpose: both symbols reduce to the code 600000 and so
  // to one target path, which is what the download lock goes by.
  auto second = boost::asio::co_spawn(runtime_->io(), server_package_fetch(*state_, "600000", "15"),
                                      boost::asio::use_future);
  // get() blocks this thread, so both coroutines have to be spawned before the first get();
  // otherwise the fetches would run one after the other.
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(hits("/data/obj/pk/600000.arrow"), 1);
  EXPECT_EQ(test::read_file_or_empty(*a), package_);
  EXPECT_TRUE(temp_files(cache_dir()).empty());
}

TEST_F(ServerPackageFetch, RefusalsCarryNeitherTokenNorSignature) {
  // The token contains the word searched for below, so a leak into the error text would show up.
  env::ScopedOverride token(env::Values{{"ORV_DATA_SERVER_TOKEN", "tok-SECRET"}});
  publish_cos(good_item());
  for (int status : {401, 403, 429, 404, 503}) {
    // A refused download stores no file, so the next status in the loop is met by a real request
    // and not by a cached copy.
    serve("/data/obj/pk/600000.arrow", "refused", status);
    auto path = run(server_package_fetch(*state_, "sh.600000", "D"));
    ASSERT_FALSE(path);
    const std::string& text = path.error().message;
    EXPECT_TRUE(text.starts_with("server_package_http_status: HTTP status ")) << text;
    // The status number has to stay in the text although the link's query must not, so the reason
    // for a refusal can still be told.
    EXPECT_NE(text.find("(" + std::to_string(status)), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGNATURE"), std::string::npos) << text;
    EXPECT_EQ(text.find("sig="), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orv::history
