/*
 * Runs the bootstrap against a fake router and a fake CDN and checks what it returns, downloads,
 * writes to disk and leaves in the lease slot. A typical test signs a release, publishes its
 * objects on the CDN fake, scripts the router's reply and then drives the coroutine to its end
 * with run or run_text. The peers' request logs show how far a run got: zero artifact downloads
 * mean that it stopped at the reply or the manifest. Handlers read the fixture's members from the
 * peers' threads, so a release is published before its run and the peers stop before the members
 * go.
 */
#include "backend/market_transport/futures_authority_bootstrap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>

#include "authority/authority_test_release.hpp"
#include "backend/core/boot_tasks.hpp"
#include "backend/core/http_client.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/remote_history/remote_history_test_fixture.hpp"
#include "derive/rule_assets.hpp"
#include "platform/secret_store.hpp"
#include "platform/task_clock.hpp"
#include "support/compressed_reply.hpp"
#include "support/test_paths.hpp"

namespace orv::market_transport {
namespace {

namespace fs = std::filesystem;
using cme::testing::Release;
using cme::testing::ReleaseBuilder;
using cme::testing::TestSigner;
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

// The manual clock starts here and lease expiries are offsets from it, so expiry can be tested by
// setting the clock instead of waiting.
constexpr uint64_t kBootWall = 1'700'000'000;
// The final slash is part of the value: manifest addresses are made by plain appending, and a
// reply whose root lacks the slash is refused.
constexpr const char* kBootRoot = "https://cdn.test/futures/history/v1/";

// A signed-in service state whose authority cache trusts the test signer,
// with the HTTPS router and CDN fakes and a manual clock for lease expiry.
struct BootstrapFixture {
  remote::testing::RemotePeers peers;
  remote::testing::RemoteRuntime rt;
  test::TempDir dir;
  TestSigner signer;
  std::shared_ptr<ManualTaskClock> clock = std::make_shared<ManualTaskClock>(kBootWall);
  AppStateHandle state;
  // What the CDN serves, by path below the history root.
  std::map<std::string, std::string> objects;
  // The hook fires once per artifact request, so it must bear being run many times in one
  // bootstrap. It does not fire for the manifest or for a missing object.
  std::function<void()> on_artifact;  // runs on the CDN's thread before an artifact is served

  // Without keys the cache gets an empty key set, the state in which a run must refuse before it
  // sends anything.
  explicit BootstrapFixture(bool with_keys = true) {
    AppStateInputs in;
    in.runtime.app_data_dir = dir.path();
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    in.transport_client = in.backend_client;
    in.secret_store = std::make_shared<MemorySecretStore>();
    in.futures_authority_cache = std::make_shared<remote::AuthorityCache>(
        remote::authority_cache_root(dir.path()), with_keys ? signer.key_set() : cme::ExecutorKeySet{});
    in.endpoints.data_api = remote::testing::router_base_url();
    state = make_app_state(std::move(in));
    // The wall clock that decides whether a lease is still usable is replaced through these
    // limits.
    auto limits = std::make_shared<TransportTimeLimits>();
    limits->clock = clock;
    state->transport_limits = limits;
    // The token's expiry is one hour past the real system time, not the manual clock's, so the
    // signed-in session counts as current while the lease clock stands still.
    auto s = state->account_session.lock();
    (*s)->access_token = "boot-access-1";
    (*s)->account_id = "u1";
    (*s)->access_expires_at = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count()) +
                              3600;
    // Gives up the session lock, which the runs and some hooks take for themselves later.
    s.reset();
    // "/futures/history/v1/client-v2/manifest.json" becomes the key "client-v2/manifest.json". A
    // target outside the prefix becomes the empty key, which no release publishes, and so gets the
    // 404.
    peers.cdn().set_handler([this](const FakeRequest& r) {
      const std::string prefix = "/futures/history/v1/";
      std::string key = r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : "";
      auto it = objects.find(key);
      if (it == objects.end()) return FakeReply{404, "", {}, "missing"};
      // The manifest passes without the hook, so a hook that blocks or changes the session takes
      // effect once the artifact downloads have begun.
      if (key != "client-v2/manifest.json" && on_artifact) on_artifact();
      return FakeReply{200, "", {}, it->second};
    });
  }

  // The fakes stop, and their handlers (which use the members below them)
  // end, before any member goes: a transfer a run gave up on may still be
  // answered while the test ends.
  ~BootstrapFixture() { peers.stop_all(); }

  // A higher revision makes a newer release. The default predecessor is shaped like a digest but
  // names no release made here. The edit goes to seal together with the signer, so that a changed
  // payload is still signed and a test can reach the checks behind the signature.
  Release release(std::uint64_t revision, const std::string& previous = std::string(64, '3'),
                  const std::function<void(cme::ManifestPayload&)>& edit = {}) const {
    ReleaseBuilder b(6, 2, revision);
    b.payload.previous_manifest_sha256 = previous;
    return b.seal(b.artifact_texts(), signer, edit);
  }
  // Clearing first takes the former release off the CDN, so a run can get an older artifact from
  // its cache but not from here. Call it between runs, because the handler reads the map without a
  // lock.
  void publish(const Release& r) {
    objects.clear();
    objects["client-v2/manifest.json"] = r.manifest;
    for (const auto& a : r.artifacts) objects[a.reference.key] = std::string(a.bytes.begin(), a.bytes.end());
  }
  // The digest is computed from the manifest text that publish serves, so an unedited reply
  // matches the download. Tests spoil one member at a time to reach one check, and the lease ends
  // 600 s after the manual clock's start.
  static json reply_for(const Release& r, bool not_modified = false) {
    return {{"execution_mode", "client_v2"},
            {"not_modified", not_modified},
            {"generation", r.payload.generation},
            {"manifest_sha256", cme::sha256_hex(std::string_view(r.manifest))},
            {"authority_manifest_url", std::string(kBootRoot) + "client-v2/manifest.json"},
            {"history_root_url", kBootRoot},
            {"market_lease", "lease-1"},
            {"market_lease_expires_at", kBootWall + 600}};
  }
  // Status and body are captured by value because the handler goes on answering after this call
  // has returned.
  void answer(int status, const std::string& body) {
    peers.router().set_handler([status, body](const FakeRequest&) { return FakeReply{status, "", {}, body}; });
  }
  Result<FuturesAuthorityBootstrapResult> run() { return rt.run(bootstrap_futures_authority(*state)); }
  // Folds both outcomes into one string to compare: a success is the JSON object, a failure is
  // "error:" and the code, as in "error:account_login_required".
  std::string run_text() {
    auto r = run();
    return r ? write_futures_authority_bootstrap_result(*r) : "error:" + r.error().code;
  }
  // Counts requests, not distinct objects, so a repeated download would show. A target counts as
  // an artifact when it lacks "/client-v2/", which holds as long as no artifact key contains that
  // folder.
  size_t artifact_downloads() {
    size_t n = 0;
    for (auto& r : peers.cdn().requests()) n += r.target.find("/client-v2/") == std::string::npos;
    return n;
  }
  // Whatever is not an artifact counts as a manifest, whether it was asked for by the fixed name
  // or by digest.
  size_t manifest_downloads() { return peers.cdn().requests().size() - artifact_downloads(); }
  fs::path root() const { return state->futures_authority_cache->root(); }
  // Copies the slot as it is, without the expiry test that current_market_lease applies, so an
  // empty result means that nothing was stored.
  std::optional<MarketLease> lease() const { return **state->futures_market_lease.lock(); }
};

// One fixture goes through three states: nothing installed, the same authority confirmed by the
// router, and a lease too close to its end. The order matters, since the second run sends the
// digest that the first one installed.
TEST(FuturesAuthorityBootstrap, InstallsThenAnswersNotModified) {
  BootstrapFixture f;
  Release r = f.release(1);
  f.publish(r);
  f.answer(200, BootstrapFixture::reply_for(r).dump());
  // This digest ties the steps together: it has to appear in the result, in the stored lease and
  // as the known digest of the next router request.
  const std::string sha = cme::sha256_hex(std::string_view(r.manifest));

  auto installed = f.run();
  ASSERT_TRUE(installed) << installed.error().code;
  // The expected text is built from the installed index, so the result must agree with what the
  // cache now serves.
  auto index = *f.state->futures_authority_cache->installed();
  EXPECT_EQ(write_futures_authority_bootstrap_result(*installed),
            R"({"coverage_catalog_sha256":")" + index.coverage_catalog_sha256 +
                R"(","execution_mode":"client_v2","generation":")" + index.generation + R"(","manifest_sha256":")" +
                sha + R"(","s":"ok","stable_set_sha256":")" + index.stable_set_sha256 + R"(","status":"installed"})");
  // With an empty cache each of the 66 references is fetched once; a retry or a double download
  // would raise the count.
  EXPECT_EQ(f.artifact_downloads(), kAuthorityReferenceCount);
  EXPECT_EQ(f.manifest_downloads(), 1u);
  ASSERT_TRUE(f.lease());
  EXPECT_EQ(f.lease()->lease, "lease-1");
  EXPECT_EQ(f.lease()->manifest_sha256, sha);
  EXPECT_TRUE(fs::exists(f.root() / "current.json"));
  // The router exchange: token, known digest (empty) and the calendar identity.
  auto first = f.peers.router().requests().at(0);
  EXPECT_EQ(first.target, "/v1/market/history/client-v2/bootstrap?known_manifest_sha256=&calendar_sha256=" +
                              cme::embedded_calendar_depth_identity());
  EXPECT_EQ(first.header("Authorization"), "Bearer boot-access-1");
  // The leases the CDN saw: the market lease, never the bearer token.
  for (auto& req : f.peers.cdn().requests()) EXPECT_EQ(req.header("Authorization"), "MarketLease lease-1");

  // The router says the installed authority is current: one exchange, a new lease, no download.
  json again = BootstrapFixture::reply_for(r, true);
  // A different lease text shows that the confirmation replaces the stored lease and does not just
  // leave the old one there.
  again["market_lease"] = "lease-2";
  f.answer(200, again.dump());
  const size_t cdn_before = f.peers.cdn().requests().size();
  EXPECT_EQ(f.run_text(), R"({"execution_mode":"client_v2","manifest_sha256":")" + sha +
                              R"(","s":"ok","status":"not_modified"})");
  EXPECT_EQ(f.peers.cdn().requests().size(), cdn_before);
  EXPECT_EQ(f.peers.router().requests().back().target,
            "/v1/market/history/client-v2/bootstrap?known_manifest_sha256=" + sha +
                "&calendar_sha256=" + cme::embedded_calendar_depth_identity());
  EXPECT_EQ(f.lease()->lease, "lease-2");
  EXPECT_TRUE(current_market_lease(*f.state));
  f.clock->set_wall_secs(kBootWall + 595);  // 5 s left is not enough
  EXPECT_FALSE(current_market_lease(*f.state));
}

// The router does not say "not modified" here, so the second run goes through the whole install
// again for a manifest that is already installed.
TEST(FuturesAuthorityBootstrap, ReinstallOfTheSameManifestDownloadsOnlyTheManifest) {
  BootstrapFixture f;
  Release r = f.release(1);
  f.publish(r);
  f.answer(200, BootstrapFixture::reply_for(r).dump());
  ASSERT_TRUE(f.run());
  const size_t artifacts = f.artifact_downloads();
  // A success starts with an object's brace and quote and a failure with "error:", so two
  // characters tell them apart without fixing the whole text.
  ASSERT_EQ(f.run_text().substr(0, 2), "{\"") << "second run";
  EXPECT_EQ(f.artifact_downloads(), artifacts);  // every artifact came from the cache
  EXPECT_EQ(f.manifest_downloads(), 2u);
  // The second install makes the release its own predecessor, so both pointer files hold the same
  // text.
  EXPECT_EQ(test::read_file_or_empty(f.root() / "current.json"), test::read_file_or_empty(f.root() / "previous.json"));
}

// The CDN serves the manifest and then falls silent on the artifacts. Both runs must give up by
// their own read limit, and the second can start only if the first frees the bootstrap lock on its
// failure path.
TEST(FuturesAuthorityBootstrap, SilentCdnEndsTheRunAndFreesTheLockForTheNext) {
  using namespace boost::asio::experimental::awaitable_operators;
  test::ReplyHold hold;  // outlives the fixture, whose handlers wait on it
  BootstrapFixture f;
  // If each run gives up after one limit, two in turn need about 400 ms, well inside the 1.2 s
  // after which the helper thread lets the peer answer.
  remote::testing::ScopedHistoryCdnReadLimit limit(std::chrono::milliseconds(200));
  Release r = f.release(1);
  f.publish(r);
  f.answer(200, BootstrapFixture::reply_for(r).dump());
  // With the backup peer down, no other host can complete the downloads, so the read limit decides
  // how the runs end.
  f.peers.stop_backup();
  f.on_artifact = [&hold] { hold.wait(FakeReply{}); };
  // Past the bound the peer answers after all, and a run still waiting installs.
  std::atomic<bool> opened{false};
  // Waits at most 120 times 10 ms and then releases the held replies, so a run without a working
  // limit makes the test fail instead of hang. The flag is set before the hold opens, so a run
  // that needed the release finds it set.
  std::thread late([&] {
    for (int i = 0; i < 120 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = true;
    hold.open();
  });
  // Two runs at once: the second waits for the first's lock.
  auto [first, second] = f.rt.run([&]() -> Task<std::tuple<Result<FuturesAuthorityBootstrapResult>,
                                                           Result<FuturesAuthorityBootstrapResult>>> {
    co_return co_await (bootstrap_futures_authority(*f.state) && bootstrap_futures_authority(*f.state));
  }());
  // The exchange does two jobs: it tells whether the helper had already opened the hold, and it
  // ends the helper's loop at its next turn.
  const bool bounded = !opened.exchange(true);
  // Joined before any assertion, because an early return with a joinable thread would end the
  // whole process.
  late.join();
  EXPECT_TRUE(bounded) << "a run waited on the silent host past its bound";
  for (const auto* run : {&first, &second}) {
    ASSERT_FALSE(*run);
    EXPECT_TRUE(run->error().code.starts_with("client_v2_fetch_network:")) << run->error().code;
  }
  EXPECT_EQ(f.state->futures_authority_cache->installed(), nullptr);
}

// Taking one bucket away gives 65 references and repeating the last one gives 67, one to each side
// of the required 66. Each case has its own fixture, so nothing on disk carries over.
TEST(FuturesAuthorityBootstrap, ReferenceSetMustHoldSixtySixReferences) {
  for (int delta : {-1, +1}) {
    BootstrapFixture f;
    Release r = f.release(1, std::string(64, '3'), [delta](cme::ManifestPayload& p) {
      if (delta < 0)
        p.stable_buckets.pop_back();
      else
        p.stable_buckets.push_back(p.stable_buckets.back());
    });
    f.publish(r);
    f.answer(200, BootstrapFixture::reply_for(r).dump());
    EXPECT_EQ(f.run_text(), "error:futures_authority_reference_set_invalid") << delta;
    // No artifact was asked for, which places the count check before the downloads.
    EXPECT_EQ(f.artifact_downloads(), 0u);
    EXPECT_FALSE(fs::exists(f.root() / "current.json"));
    EXPECT_FALSE(f.lease());
  }
}

// Three refusals share one fixture, which works because none of them installs anything that the
// next run would build on.
TEST(FuturesAuthorityBootstrap, ManifestDocumentAndGenerationChecks) {
  BootstrapFixture f;
  Release r = f.release(1);
  // A third member makes the signed document unreadable.
  std::string extra = r.manifest;
  // Inserts before the last character, the closing brace, so the text stays valid JSON and just
  // gains a member.
  extra.insert(extra.size() - 1, ",\"x\":1");
  f.publish(r);
  f.objects["client-v2/manifest.json"] = extra;
  json reply = BootstrapFixture::reply_for(r);
  // The digest is taken again from the altered text, so the download's digest check passes and the
  // document reader is what refuses.
  reply["manifest_sha256"] = cme::sha256_hex(std::string_view(extra));
  f.answer(200, reply.dump());
  EXPECT_EQ(f.run_text(), "error:futures_authority_manifest_invalid");
  // The reply names another generation than the manifest.
  f.publish(r);
  reply = BootstrapFixture::reply_for(r);
  reply["generation"] = "cn-futures-gen-2";
  f.answer(200, reply.dump());
  EXPECT_EQ(f.run_text(), "error:futures_authority_generation_mismatch");
  // The manifest's bytes are not the digest the reply names.
  reply = BootstrapFixture::reply_for(r);
  // The value has the form of a digest, so the reply itself is accepted and the mismatch comes to
  // light when the manifest's bytes are hashed.
  reply["manifest_sha256"] = std::string(64, 'b');
  f.answer(200, reply.dump());
  EXPECT_TRUE(f.run_text().starts_with("error:client_v2_fetch_"));
  EXPECT_EQ(f.artifact_downloads(), 0u);
  EXPECT_EQ(f.state->futures_authority_cache->installed(), nullptr);
}

// The authority and the lease part ways here: the verified install is kept, but the lease was
// granted to the session that asked, and that session's token has changed by the time it would be
// stored.
TEST(FuturesAuthorityBootstrap, SessionChangedDuringDownloadsKeepsTheInstallButNotTheLease) {
  BootstrapFixture f;
  Release r = f.release(1);
  f.publish(r);
  f.answer(200, BootstrapFixture::reply_for(r).dump());
  // Runs for every artifact and writes the same token each time, so repeats do no harm. The lock
  // ends with each call and does not block the run's own session check.
  f.on_artifact = [&f] {
    auto s = f.state->account_session.lock();
    (*s)->access_token = "boot-access-2";  // refreshed meanwhile
  };
  EXPECT_EQ(f.run_text(), "error:futures_authority_account_session_changed");
  // An assertion, not an expectation, because the next line reads through the pointer.
  ASSERT_NE(f.state->futures_authority_cache->installed(), nullptr);
  EXPECT_EQ(f.state->futures_authority_cache->installed()->manifest_sha256,
            cme::sha256_hex(std::string_view(r.manifest)));
  EXPECT_FALSE(f.lease());
}

// Release r1 has revision 2 and r2 has revision 3, so after two installs "current.json" names r2
// and "previous.json" names r1. With the first damaged, r1 must serve as the predecessor against
// which the next install is judged.
TEST(FuturesAuthorityBootstrap, DamagedCurrentPointerFallsBackToPreviousAsPredecessor) {
  BootstrapFixture f;
  Release r1 = f.release(2);
  f.publish(r1);
  f.answer(200, BootstrapFixture::reply_for(r1).dump());
  ASSERT_TRUE(f.run());
  // The new release names r1's manifest digest as its predecessor, the link that lets it follow
  // r1.
  Release r2 = f.release(3, cme::sha256_hex(std::string_view(r1.manifest)));
  f.publish(r2);
  f.answer(200, BootstrapFixture::reply_for(r2).dump());
  ASSERT_TRUE(f.run());
  // A fresh process: nothing installed, "current.json" damaged, "previous.json" names r1.
  auto fresh = std::make_shared<remote::AuthorityCache>(f.root(), f.signer.key_set());
  f.state->futures_authority_cache = fresh;
  {
    // The inner scope closes the file, so the damaged text is on disk before a run reads it.
    std::ofstream out(f.root() / "current.json", std::ios::binary | std::ios::trunc);
    out << "{damaged";
  }
  // An older release than the predecessor is refused by the succession check.
  Release r0 = f.release(1);
  f.publish(r0);
  f.answer(200, BootstrapFixture::reply_for(r0).dump());
  const std::string refused = f.run_text();
  // Revision 1 is older than the predecessor's 2. The prefix shows that the engine refused at the
  // install step, not the reply or the download checks.
  EXPECT_TRUE(refused.starts_with("error:futures_authority_install:Core(")) << refused;
  EXPECT_EQ(fresh->installed(), nullptr);
  // The predecessor's own manifest installs again (no succession test).
  f.publish(r1);
  f.answer(200, BootstrapFixture::reply_for(r1).dump());
  auto again = f.run();
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->manifest_sha256, cme::sha256_hex(std::string_view(r1.manifest)));
}

// A redirect is the router's own answer: it is refused by its status, and the
// place it names (here plain http) is never asked.
TEST(FuturesAuthorityBootstrap, ARouterRedirectIsRefusedByItsStatus) {
  BootstrapFixture f;
  Release r = f.release(1);
  const std::string good = BootstrapFixture::reply_for(r).dump();
  // This server would give a perfectly good reply, so following the redirect would change the
  // outcome and leave a request in its log.
  test::FakeHttpServer elsewhere([good](const FakeRequest&) { return FakeReply{200, "", {}, good}; });
  const std::string location = elsewhere.base_url() + "/v1/market/history/client-v2/bootstrap";
  f.peers.router().set_handler(
      [location](const FakeRequest&) { return FakeReply{302, "", {{"Location", location}}, "moved"}; });
  EXPECT_EQ(f.run_text(), "error:futures_authority_bootstrap_http_302");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(f.artifact_downloads(), 0u);
}

// No release is published, so the CDN answers 404 to everything. A reply that passes the checks
// therefore fails with a "client_v2_fetch_" text, which is how the table marks an accepted reply;
// the other codes mean refused.
TEST(FuturesAuthorityBootstrap, RouterReplyChecks) {
  BootstrapFixture f;
  Release r = f.release(1);
  json good = BootstrapFixture::reply_for(r);
  struct Case {
    const char* name;
    // Empty for the cases that test the status alone, which send no body.
    std::function<void(json&)> edit;
    int status;
    std::string want;  // the error code, or a prefix of it ending in '*'
  } cases[] = {
      {"lease ends 5 s from now", [](json& j) { j["market_lease_expires_at"] = kBootWall + 5; }, 200,
       "futures_authority_bootstrap_invalid"},
      {"lease ends 6 s from now", [](json& j) { j["market_lease_expires_at"] = kBootWall + 6; }, 200,
       "client_v2_fetch_*"},
      {"upper-case digest", [](json& j) {
         // The digest has the same value in capitals, so this refusal is about its form. The cast
         // to unsigned char is needed because toupper is undefined for negative values.
         std::string s = j["manifest_sha256"];
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["manifest_sha256"] = s;
       }, 200, "futures_authority_bootstrap_invalid"},
      {"root without its final slash", [](json& j) {
         j["history_root_url"] = "https://cdn.test/futures/history/v1";
       }, 200, "futures_authority_bootstrap_invalid"},
      {"root on another host", [](json& j) {
         j["history_root_url"] = "https://backup.test/futures/history/v1/";
       }, 200, "futures_authority_bootstrap_invalid"},
      {"manifest URL with a query", [](json& j) {
         j["authority_manifest_url"] = std::string(kBootRoot) + "client-v2/manifest.json?x=1";
       }, 200, "futures_authority_bootstrap_invalid"},
      {"manifest URL by digest", [](json& j) {
         // A manifest may be addressed by digest, provided that the file name is the digest the
         // reply itself names; the next case changes just that name.
         j["authority_manifest_url"] = std::string(kBootRoot) + "client-v2/manifests/" +
                                       j["manifest_sha256"].get<std::string>() + ".json";
       }, 200, "client_v2_fetch_*"},
      {"manifest URL naming another digest", [](json& j) {
         j["authority_manifest_url"] = std::string(kBootRoot) + "client-v2/manifests/" + std::string(64, 'a') + ".json";
       }, 200, "futures_authority_bootstrap_invalid"},
      {"expiry as a string", [](json& j) { j["market_lease_expires_at"] = "1700000600"; }, 200,
       "futures_authority_bootstrap_invalid"},
      {"negative expiry", [](json& j) { j["market_lease_expires_at"] = -1; }, 200,
       "futures_authority_bootstrap_invalid"},
      {"another execution mode", [](json& j) { j["execution_mode"] = "cdn_descriptors"; }, 200,
       "futures_authority_bootstrap_invalid"},
      {"an extra member", [](json& j) { j["extra"] = 1; }, 200, "client_v2_fetch_*"},
      {"status 304", nullptr, 304, "futures_authority_bootstrap_http_304"},
      {"status 500", nullptr, 500, "futures_authority_bootstrap_http_500"},
  };
  // The cases can share a fixture because each run fails, so no authority or lease passes from one
  // to the next.
  for (const Case& c : cases) {
    json reply = good;
    if (c.edit) c.edit(reply);
    f.answer(c.status, c.status == 200 ? reply.dump() : "");
    auto got = f.run();
    ASSERT_FALSE(got) << c.name;
    // The star is cut off before comparing: "client_v2_fetch_*" has 17 characters and the first 16
    // must match.
    if (c.want.ends_with('*'))
      EXPECT_TRUE(got.error().code.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": "
                                                                                      << got.error().code;
    else
      EXPECT_EQ(got.error().code, c.want) << c.name;
  }
  // The array form of the reply is read as well.
  json array = json::array();
  // The array has no names, so the order of this list is the reply's contract.
  for (const char* k : {"execution_mode", "not_modified", "generation", "manifest_sha256", "authority_manifest_url",
                        "history_root_url", "market_lease", "market_lease_expires_at"})
    array.push_back(good[k]);
  f.answer(200, array.dump());
  EXPECT_TRUE(f.run_text().starts_with("error:client_v2_fetch_"));
  // One stray character after a complete document is enough to refuse the reply.
  f.answer(200, good.dump() + "x");
  EXPECT_EQ(f.run_text(), "error:futures_authority_bootstrap_invalid");
  // A good reply padded past the cap and sent compressed is not read whole.
  const FakeReply past_cap = test::padded_gzip_reply(good.dump(), kJsonReplyCap + 1);
  f.peers.router().set_handler([&](const FakeRequest&) { return past_cap; });
  EXPECT_EQ(f.run_text(), "error:futures_authority_bootstrap_network:reply larger than " +
                              std::to_string(kJsonReplyCap) + " bytes");
  EXPECT_EQ(f.artifact_downloads(), 0u);
}

// Each block has its own fixture and checks a state in which the bootstrap or the planner cannot
// begin; the last one also drives the boot hook.
TEST(FuturesAuthorityBootstrap, RefusalsBeforeAnyExchange) {
  {
    BootstrapFixture f(/*with_keys=*/false);
    EXPECT_EQ(f.run_text(), "error:futures_authority_trust_root_unavailable");
    EXPECT_TRUE(f.peers.router().requests().empty());
  }
  {
    BootstrapFixture f;
    {
      // The inner scope frees the session lock before the run asks for the account.
      auto s = f.state->account_session.lock();
      **s = AccountSession{};
    }
    EXPECT_EQ(f.run_text(), "error:account_login_required");
    EXPECT_TRUE(f.peers.router().requests().empty());
  }
  {
    BootstrapFixture f;
    auto plan = client_v2_plan(*f.state->futures_authority_cache, cme::HistoryPlanQuery{"future:XDCE:QA2501", "1", 0, 1, 1});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, "client_v2_plan:Unavailable");
    // The boot hook runs one bootstrap and drops its outcome.
    BootTaskHooks hooks;
    add_futures_authority_boot_hooks(hooks);
    // Checked first, because calling an empty function object would throw.
    ASSERT_TRUE(hooks.bootstrap_futures_authority);
    // The bootstrap fails on this status, yet the hook must finish normally. The one request in
    // the router's log is the proof that it ran, and ran once.
    f.answer(503, "{}");
    f.rt.run([&]() -> Task<int> {
      co_await hooks.bootstrap_futures_authority(f.state);
      co_return 0;
    }());
    EXPECT_EQ(f.peers.router().requests().size(), 1u);
  }
}

}  // namespace
}  // namespace orv::market_transport
