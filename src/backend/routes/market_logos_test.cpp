/*
 * Runs the logo routes in the real service against fake icon sources and files placed in its cache
 * folders. The exchange icon tests follow a key from download to saved file to cached reply, and
 * count the requests at the source to tell a cached answer from a new download. The stock logo
 * tests compare the files on disk with what the sidecar was sent. The last part repeats the icon
 * download over TLS, where the test settings must be in place before the service is built.
 */
#include "backend/routes/market_logos.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/market_data/market_logos.hpp"
#include "backend/routes/market_route_test_fixture.hpp"
#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_front.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The exchange icon sources on one loopback fake, named by the URL settings.
class MarketLogoRoutesTest : public market::testing::MarketRouteTest {
 protected:
  // The base class has already built the service when this body sets the icon URLs, so these tests
  // rely on the URLs being looked up later than that.
  MarketLogoRoutesTest()
      : icons_([this](const test::FakeRequest& r) {
          // The fake source may call this on another thread than the one running the test, so the
          // reply and the list of agents are used under the lock.
          std::lock_guard lock(mutex_);
          agents_.push_back(r.header("user-agent"));
          return icon_reply_;
        }) {
    for (const char* key : {"SH", "SZ", "BJ", "ZZ", "GZ"})
      env_.set(std::string("ORV_EXCHANGE_ICON_URL_") + key, icons_.base_url() + "/icon/" + key);
  }
  // Replaces the whole scripted reply, so no header of an earlier one remains. An empty
  // `content_type` sends no Content-Type header at all, which is a case of its own in the failure
  // table.
  void answer(int status, std::string content_type, std::string body) {
    std::lock_guard lock(mutex_);
    icon_reply_ = test::FakeReply{status, "", {}, std::move(body)};
    if (!content_type.empty()) icon_reply_.headers.push_back({"Content-Type", std::move(content_type)});
  }
  // Counts requests at the icon source, not at the sidecar; a reply from the cache folder leaves
  // it unchanged.
  std::size_t downloads() const { return icons_.requests().size(); }
  fs::path icon_folder() const { return data_.path() / "runtime" / "exchange_logo_cache"; }
  fs::path logo_file(const std::string& name) const { return data_.path() / "runtime" / "stock_logo_cache" / name; }

  test::ScopedEnv env_;
  std::mutex mutex_;
  test::FakeReply icon_reply_{200, "", {{"Content-Type", "image/png"}}, "PNGDATA"};
  std::vector<std::string> agents_;
  // Declared last so that it is destroyed first: its handler uses the lock, the reply and the
  // agents above.
  test::FakeHttpServer icons_;
};

TEST_F(MarketLogoRoutesTest, ExchangeIconKeysAndCache) {
  // Neither name is a known key: there is no match by prefix, so "SHA" is not taken for "SH".
  for (const char* unknown : {"/market/exchange-logos/SHA", "/market/exchange-logos/HK"}) {
    auto r = get(unknown);
    EXPECT_EQ(r.status, 404) << unknown;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(downloads(), 0u);

  // The upper-case letters check that the source's type is compared without regard to case; the
  // reply below carries the lower-case form.
  answer(200, "Image/PNG", "PNGDATA");
  // The key is decoded, trimmed and upper-cased, so " sh " asks the source for /icon/SH and is
  // saved as SH.png.
  auto r = get("/market/exchange-logos/%20sh%20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PNGDATA");
  EXPECT_EQ(*r.header("content-type"), "image/png");
  EXPECT_EQ(*r.header("cache-control"), "public, max-age=2592000, immutable");
  EXPECT_EQ(*r.header("content-length"), "7");
  EXPECT_EQ(icons_.requests().at(0).target, "/icon/SH");
  EXPECT_EQ(agents_.at(0), "Mozilla/5.0 Orvanta/1.0");
  // Saved: the next request is served from the cache folder.
  EXPECT_TRUE(fs::exists(icon_folder() / "SH.png"));
  EXPECT_EQ(get("/market/exchange-logos/sh").body, "PNGDATA");
  EXPECT_EQ(downloads(), 1u);
  for (const auto& entry : fs::directory_iterator(icon_folder()))
    EXPECT_EQ(entry.path().extension(), ".png") << "no temporary file is left";

  // A zero-byte cached icon is downloaded again; the key's own type is sent.
  test::write_plain_file(icon_folder() / "SZ.ico", "");
  // The source calls its icon image/vnd.microsoft.icon, yet the reply below says image/x-icon,
  // because the type follows the key and not the download.
  answer(200, "image/vnd.microsoft.icon", "ICO");
  r = get("/market/exchange-logos/sz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ICO");
  EXPECT_EQ(*r.header("content-type"), "image/x-icon");
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(MarketLogoRoutesTest, ExchangeIconDownloadFailures) {
  // Each row is one source answer and the status the route must give. A good status, an image type
  // and a body are all needed. The size limit is inclusive: 524288 bytes pass and 524289 do not.
  // The last row has a type with a byte outside ASCII.
  struct Case {
    int status;
    std::string content_type;
    std::size_t bytes;
    int reply;
  } cases[] = {
      {200, "text/html", 10, 502},   {404, "image/png", 10, 502}, {200, "", 10, 502},
      {200, "image/jpeg", 0, 502},   {200, "image/jpeg", 524288, 200}, {200, "image/jpeg", 524289, 502},
      {200, "image/\xe5", 10, 502},
  };
  for (const Case& c : cases) {
    // Without this, the icon saved by the 524288-byte row would answer the next row from the
    // cache, and its expected 502 would not appear.
    fs::remove_all(icon_folder());
    answer(c.status, c.content_type, std::string(c.bytes, 'x'));
    auto r = get("/market/exchange-logos/BJ");
    EXPECT_EQ(r.status, c.reply) << c.status << " " << c.content_type << " " << c.bytes;
    if (c.reply == 502) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body.size(), c.bytes);
      EXPECT_EQ(*r.header("content-type"), "image/jpeg");
    }
  }
}

// A silent icon source: the concurrent requests for one key make one download
// and share its result, and file work of other routes goes on meanwhile (the
// test service's file pool has two threads, fewer than the requests).
TEST_F(MarketLogoRoutesTest, ExchangeIconDownloadsShareOneConnectionAndLeaveFileWorkFree) {
  test::ReplyHold hold;
  icons_.set_handler([&hold](const test::FakeRequest&) {
    return hold.wait(test::FakeReply{200, "", {{"Content-Type", "image/png"}}, "PNGDATA"});
  });
  std::vector<std::future<test::HttpReply>> icons;
  for (int i = 0; i < 4; ++i)
    icons.push_back(std::async(std::launch::async, [this] { return get("/market/exchange-logos/SH"); }));
  // One held request is all that can be waited for: the four icon requests share a single
  // download, so a wait for more would run into its guard.
  wait_until_held(hold, 1);
  std::size_t held_connections = 0;
  // Taken just before the hold opens, so it counts the connections made while the download was
  // still hanging.
  const auto count = [&] { held_connections = icons_.connections_accepted(); };
  // With two file threads, icon requests that each blocked one while waiting would leave none for
  // this route, and its answer would miss the time allowed.
  EXPECT_TRUE(answers_while_held("/market/watch-pools", hold, count)) << "file work waited behind the icon downloads";
  EXPECT_EQ(held_connections, 1u);
  for (auto& icon : icons) {
    auto r = icon.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PNGDATA");
  }
  EXPECT_EQ(icons_.connections_accepted(), 1u);
}

TEST_F(MarketLogoRoutesTest, ExchangeIconServedWhenItCannotBeSaved) {
  // A folder under the icon's own name: no save can replace it.
  fs::create_directories(icon_folder() / "ZZ.ico" / "inside");
  // The save fails both times, yet the icon is still sent. With nothing in the cache the second
  // request has to download again, hence two downloads.
  answer(200, "image/png", "PNG");
  EXPECT_EQ(get("/market/exchange-logos/ZZ").status, 200);
  EXPECT_EQ(get("/market/exchange-logos/ZZ").status, 200);
  EXPECT_EQ(downloads(), 2u);
}

// The cache folder is rebuilt: a file in its place is kept aside beside it
// and the icon saved in the folder made again.
TEST_F(MarketLogoRoutesTest, AFileInTheCacheFolderPlaceIsKeptAside) {
  // Puts a plain file at the path where the service needs its cache folder.
  test::write_plain_file(icon_folder(), "a file in the way");
  answer(200, "image/png", "PNG");
  EXPECT_EQ(get("/market/exchange-logos/ZZ").status, 200);
  EXPECT_EQ(get("/market/exchange-logos/ZZ").status, 200);
  // The second reply came from the rebuilt folder, which shows that the first icon was really
  // saved.
  EXPECT_EQ(downloads(), 1u);
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(icon_folder().parent_path()))
    if (entry.path().filename().string().starts_with("exchange_logo_cache.corrupt-"))
      kept.push_back(test::read_file_or_empty(entry.path()));
  // Exactly one file was set aside, with its content unchanged.
  EXPECT_EQ(kept, std::vector<std::string>{"a file in the way"});
}

TEST_F(MarketLogoRoutesTest, StockLogos) {
  // Two formats for one symbol: the png is chosen over the webp.
  test::write_plain_file(logo_file("600000.png"), "P");
  test::write_plain_file(logo_file("600000.webp"), "W");
  // An empty file does not count as a logo, so the search goes on from the svg to the jpeg.
  test::write_plain_file(logo_file("600001.svg"), "");
  test::write_plain_file(logo_file("600001.jpeg"), "J");
  test::write_plain_file(logo_file("600002.svg"), "<svg/>");
  auto png = get("/market/logos/600000");
  EXPECT_EQ(png.body, "P");
  EXPECT_EQ(*png.header("content-type"), "image/png");
  EXPECT_EQ(*png.header("cache-control"), "public, max-age=604800");
  EXPECT_EQ(png.header("content-security-policy"), nullptr);
  auto jpeg = get("/market/logos/600001?cache_only=1");
  EXPECT_EQ(jpeg.body, "J");
  EXPECT_EQ(*jpeg.header("content-type"), "image/jpeg");
  auto svg = get("/market/logos/600002");
  // An SVG can carry script, so it alone is checked for the sandbox policy, and nosniff keeps a
  // browser from guessing another type.
  EXPECT_EQ(*svg.header("content-type"), "image/svg+xml");
  EXPECT_EQ(*svg.header("content-security-policy"), "sandbox");
  EXPECT_EQ(*svg.header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(forwarded().empty());

  // With cache_only=1 a missing logo is a 404; otherwise the sidecar is asked, without the query.
  // The symbol must match a file name as it stands: "sh600000" and "600000.SH" do not find
  // 600000.png. A bad or repeated cache_only is refused even though that logo exists.
  struct Case {
    const char* target;
    int status;
    const char* forwarded;  // nullptr: nothing forwarded
  } cases[] = {
      {"/market/logos/600009?cache_only=1", 404, nullptr},
      {"/market/logos/600009?cache_only=0", 200, "/market/logos/600009"},
      {"/market/logos/600009", 200, "/market/logos/600009"},
      {"/market/logos/sh600000", 200, "/market/logos/sh600000"},
      {"/market/logos/600000.SH", 200, "/market/logos/600000.SH"},
      {"/market/logos/a%20b?cache_only=1", 404, nullptr},
      {"/market/logos/a%20b", 200, "/market/logos/a%20b"},
      {"/market/logos/600000?cache_only=true", 400, nullptr},
      {"/market/logos/600000?cache_only=256", 400, nullptr},
      {"/market/logos/600000?cache_only=1&cache_only=1", 400, nullptr},
  };
  for (const Case& c : cases) {
    std::size_t before = forwarded().size();
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.forwarded) {
      ASSERT_EQ(forwarded().size(), before + 1) << c.target;
      EXPECT_EQ(forwarded().back(), c.forwarded) << c.target;
    } else {
      EXPECT_EQ(forwarded().size(), before) << c.target;
    }
  }
}

// An icon source over HTTPS: a TLS front with a certificate of the test CA for
// icons.test relays to a loopback fake; set up before the service's outbound
// client is built, which reads the test CA and the peer mapping then.
class HttpsIconSource {
 protected:
  // Any failure to set up TLS is kept in `unavailable_` and ends the constructor early, and the
  // test then skips itself instead of failing.
  HttpsIconSource()
      : icons_([](const test::FakeRequest& r) {
          // Only /icon/SH has an image, so the ZZ address gives a 404 that has passed through a
          // working TLS connection.
          return r.target == "/icon/SH" ? test::FakeReply{200, "", {{"Content-Type", "image/png"}}, "TLSPNG"}
                                        : test::FakeReply{404, "", {}, ""};
        }) {
    auto fixture = test::TlsFixture::start("icons.test");
    auto stranger = test::TlsFixture::start("stranger.test", "Stranger CA");
    if (!fixture || !stranger) {
      unavailable_ = fixture ? stranger.error() : fixture.error();
      return;
    }
    auto front = test::TlsFront::start(icons_.port(), fixture->cert_file(), fixture->key_file());
    auto strange_front = test::TlsFront::start(icons_.port(), stranger->cert_file(), stranger->key_file());
    if (!front || !strange_front) {
      unavailable_ = front ? strange_front.error() : front.error();
      return;
    }
    tls_front_ = std::move(*front);
    strange_front_ = std::move(*strange_front);
    // Each entry maps a host name and port 443 to the local port of its front, so the URLs can use
    // real-looking names without any name lookup.
    const std::string peers = "icons.test:443:127.0.0.1:" + std::to_string(tls_front_->port()) +
                              ",stranger.test:443:127.0.0.1:" + std::to_string(strange_front_->port());
    env_.set("ORV_TEST_CA_FILE", fixture->ca_file()).set("ORV_TEST_CONNECT_TO", peers);
    env_.set("ORV_EXCHANGE_ICON_URL_SH", "https://icons.test/icon/SH");
    env_.set("ORV_EXCHANGE_ICON_URL_ZZ", "https://icons.test/icon/ZZ");
    // A peer whose certificate the client does not trust.
    env_.set("ORV_EXCHANGE_ICON_URL_SZ", "https://stranger.test/icon/SH");
    // Moved into members so that the fixtures last as long as the test and not just this
    // constructor.
    fixture_.emplace(std::move(*fixture));
    stranger_.emplace(std::move(*stranger));
  }
  test::ScopedEnv env_;
  test::FakeHttpServer icons_;
  std::optional<test::TlsFixture> fixture_;
  std::optional<test::TlsFixture> stranger_;
  std::unique_ptr<test::TlsFront> tls_front_, strange_front_;
  std::string unavailable_;
};

// The order of the bases matters: HttpsIconSource is built first, so its settings exist before
// MarketRouteTest builds the service. Swapped, the service could start without the test CA and the
// peer mapping.
class HttpsIconRoutesTest : protected HttpsIconSource, public market::testing::MarketRouteTest {};

TEST_F(HttpsIconRoutesTest, ExchangeIconsDownloadOverVerifiedTls) {
  if (!unavailable_.empty()) GTEST_SKIP() << "no TLS fixture: " << unavailable_;
  auto r = get("/market/exchange-logos/SH");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "TLSPNG");
  EXPECT_EQ(*r.header("content-type"), "image/png");
  // The front relays the decrypted request, so the plain fake behind it sees one ordinary request.
  ASSERT_EQ(icons_.requests().size(), 1u);
  EXPECT_EQ(icons_.requests()[0].target, "/icon/SH");
  EXPECT_TRUE(fs::exists(data_.path() / "runtime" / "exchange_logo_cache" / "SH.png"));
  // The source's own error status over TLS: 502.
  EXPECT_EQ(get("/market/exchange-logos/ZZ").status, 502);
  // The ZZ request did reach the source, unlike the SZ request that follows.
  EXPECT_EQ(icons_.requests().size(), 2u);
  // A peer with a certificate of an unknown CA: 502, and no request reaches the source.
  r = get("/market/exchange-logos/SZ");
  // The address behind SZ would yield a good image, so the 502 comes from the certificate and not
  // from the source's answer.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(icons_.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(data_.path() / "runtime" / "exchange_logo_cache" / "SZ.ico"));
}

}  // namespace
}  // namespace orv
