/*
 * Runs the download layers against fake CDN and backup hosts, from the single verified GET up
 * through the backup attempt, the descriptor task with its object cache, and the client_v2 fetch.
 * Table tests give each row a reply or a changed request and the exact error text expected, so
 * those texts are part of what is pinned down. The timing tests shorten the read limit and use a
 * watchdog or a flag to end transfers that would otherwise hang. The object cache outlives a
 * single fetch, so tests that count its entries depend on what was cached before.
 */
#include "backend/remote_history/object_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/remote_history/client_v2_fetch.hpp"
#include "backend/remote_history/descriptor_checks.hpp"
#include "backend/remote_history/descriptor_fetch.hpp"
#include "backend/remote_history/remote_history_test_fixture.hpp"

namespace orv::remote {
namespace {

using testing::RemotePeers;
using testing::RemoteRuntime;
using test::FakeReply;
using test::FakeRequest;

std::string cdn_url(const std::string& path_and_query) { return std::string("https://cdn.test") + path_and_query; }

// The accepted rows expect exactly the limit. The refused rows give no expected size, so only the
// general 64 MiB limit can turn them down, once from the announced length and once from the bytes
// received.
TEST(ObjectDownloadTest, LengthLimitWithAndWithoutAnnouncedLength) {
  RemotePeers peers;
  RemoteRuntime rt;
  // Each body is built once and the rows point to it, which avoids a 64 MiB copy per row in the
  // table. The address also tells below which digest belongs to the row.
  const std::string exact(kMaxHistoryObjectBytes, 'x');
  const std::string over(kMaxHistoryObjectBytes + 1, 'x');
  const std::string exact_sha = testing::sha_of(exact);
  const std::string over_sha = testing::sha_of(over);
  struct Case {
    const char* name;
    const std::string* body;
    bool announce;
    std::optional<std::uint64_t> expected;
    std::string error;  // empty: accepted
  } cases[] = {
      {"64 MiB announced", &exact, true, kMaxHistoryObjectBytes, ""},
      {"64 MiB unannounced", &exact, false, kMaxHistoryObjectBytes, ""},
      {"64 MiB + 1 announced (refused at the head)", &over, true, std::nullopt, "length_mismatch"},
      {"64 MiB + 1 unannounced (stopped at the cap)", &over, false, std::nullopt, "length_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers.cdn().set_handler([&](const FakeRequest&) {
      FakeReply r;
      r.body = *c.body;
      r.no_content_length = !c.announce;
      return r;
    });
    ObjectDownloadRequest req;
    req.url = cdn_url("/futures/history/v1/a/b.arrow");
    req.expected_bytes = c.expected;
    // The digest matches the body in all four rows, so a refusal can come only from the length.
    req.expected_sha256 = c.body == &exact ? exact_sha : over_sha;
    auto got = rt.run(verified_object_get(req));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body.size(), exact.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Each row is a reply or an expectation that differs from the accepted one in a single respect.
// The errors therefore show which check answers: the status, the announced length, the received
// length or the digest.
TEST(ObjectDownloadTest, ReplyTable) {
  RemotePeers peers;
  RemoteRuntime rt;
  const std::string body = "object-bytes";
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::uint64_t> expected;
    std::string sha;
    std::string error;
  } cases[] = {
      {"accepted", FakeReply{200, "", {}, body}, body.size(), testing::sha_of(body), ""},
      {"no announced length", [&] {
         FakeReply r{200, "", {}, body};
         r.no_content_length = true;
         return r;
       }(), body.size(), testing::sha_of(body), ""},
      {"chunked", [&] {
         FakeReply r{200, "", {}, body};
         // With chunking there is no announced length, and this row expects none either, so the
         // digest alone decides.
         r.chunked = true;
         return r;
       }(), std::nullopt, testing::sha_of(body), ""},
      {"short body", [&] {
         FakeReply r{200, "", {}, body};
         // Without an announced length the head passes and all 12 bytes arrive. The check after
         // the transfer then finds 12 where 13 were expected.
         r.no_content_length = true;
         return r;
       }(), body.size() + 1, testing::sha_of(body), "length_mismatch"},
      {"status 404", FakeReply{404, "", {}, "gone"}, body.size(), testing::sha_of(body), "http_404"},
      {"redirect not followed", FakeReply{302, "", {{"Location", "https://cdn.test/x"}}, ""}, std::nullopt,
       testing::sha_of(body), "http_302"},
      {"announced length differs", FakeReply{200, "", {}, body}, body.size() + 1, testing::sha_of(body),
       "length_mismatch"},
      {"digest differs", FakeReply{200, "", {}, body}, body.size(), testing::sha_of("other"), "sha_mismatch"},
      {"upper-case digest", FakeReply{200, "", {}, body}, body.size(), [&] {
         std::string s = testing::sha_of(body);
         // The computed digest is lower-case and the comparison is exact, so the right digest in
         // capitals is still a mismatch.
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(), "sha_mismatch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers.cdn().set_handler([&](const FakeRequest&) { return c.reply; });
    ObjectDownloadRequest req;
    req.url = cdn_url("/futures/history/v1/a/b.arrow");
    req.expected_bytes = c.expected;
    req.expected_sha256 = c.sha;
    auto got = rt.run(verified_object_get(req));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body, body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// The primary refuses with 403 while the backup holds the right bytes. The first fetch must
// succeed through the backup; the second runs with the backup stopped and must report the
// primary's failure.
TEST(ObjectDownloadTest, BackupGetsNoQueryAndNoHeadersAndPrimaryErrorWins) {
  RemotePeers peers;
  RemoteRuntime rt;
  const std::string body = "backup-body";
  peers.cdn().set_handler([](const FakeRequest&) { return FakeReply{403, "", {}, "denied"}; });
  peers.backup().set_handler([&](const FakeRequest&) { return FakeReply{200, "", {}, body}; });
  ObjectDownloadRequest req;
  // The query and the headers below stand for access data meant for the primary alone, and the
  // checks on the backup's request look for each of them.
  req.url = cdn_url("/futures/history/v1/a/b.arrow?sign=s3cret&t=1");
  req.headers = {{"Authorization", "MarketLease lease-1"}, {"X-Orvanta-History-Generation", "g1"}};
  req.expected_bytes = body.size();
  req.expected_sha256 = testing::sha_of(body);
  auto got = rt.run(fetch_with_backup(req));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, body);
  auto backup_requests = peers.backup().requests();
  ASSERT_EQ(backup_requests.size(), 1u);
  // The path survives the change of host, and the query is gone.
  EXPECT_EQ(backup_requests[0].target, "/futures/history/v1/a/b.arrow");
  EXPECT_FALSE(backup_requests[0].has_header("Authorization"));
  EXPECT_FALSE(backup_requests[0].has_header("X-Orvanta-History-Generation"));
  // The primary was asked once and did get its header, so the header is missing at the backup
  // because it was left out there, not because it was never sent.
  ASSERT_EQ(peers.cdn().requests().size(), 1u);
  EXPECT_EQ(peers.cdn().requests()[0].header("Authorization"), "MarketLease lease-1");

  // The backup host down: the primary's error is the answer.
  peers.stop_backup();
  got = rt.run(fetch_with_backup(req));
  ASSERT_FALSE(got);
  // The backup's own connection failure would begin with "network:". Seeing http_403 shows that
  // the first error was kept.
  EXPECT_EQ(got.error().message, "http_403");
}

// Sets `cancel` once `after` has passed, unless it ends first: a wait that
// has no bound of its own still ends the test.
class CancelAfter {
 public:
  CancelAfter(std::atomic<bool>& cancel, std::chrono::milliseconds after)
      : thread_([this, &cancel, after] {
          std::unique_lock lock(mutex_);
          // wait_for returns false only when the time has passed and done_ is still unset. A
          // spurious wake-up tests the flag again and goes on waiting, so it cannot cancel the
          // transfer.
          if (!cv_.wait_for(lock, after, [&] { return done_; })) cancel = true;
        }) {}
  ~CancelAfter() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the thread cannot test the flag, miss the notification and then
      // sleep for the whole period.
      done_ = true;
    }
    cv_.notify_all();
    // The thread holds a reference to the caller's flag. Joining here means the flag is no longer
    // touched once this object is gone, so the flag has to be declared before it.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because the constructor starts the thread at once: the mutex, the condition
  // variable and done_ must already exist by then.
  std::thread thread_;
};

// Downloads `body` from `path` (with the backup when `with_backup`) under a
// watchdog that cancels it after `bound`, and checks that the bound was not
// needed and that the answer is `answer` (the body, or the error's prefix).
void expect_bounded_download(RemoteRuntime& rt, const std::string& path, const std::string& body, bool with_backup,
                             std::chrono::milliseconds bound, const std::string& answer, const char* unbounded) {
  std::atomic<bool> cancel{false};
  ObjectDownloadRequest req;
  req.url = cdn_url(path);
  req.expected_bytes = body.size();
  req.expected_sha256 = testing::sha_of(body);
  req.cancel = &cancel;
  Result<VerifiedDownload> got = remote_fail("not run");
  {
    // The inner scope ends the watchdog, and joins its thread, before the flag is read below. The
    // flag's value is then final.
    CancelAfter watchdog(cancel, bound);
    got = with_backup ? rt.run(fetch_with_backup(req)) : rt.run(verified_object_get(req));
  }
  EXPECT_FALSE(cancel.load()) << unbounded;
  // An answer equal to the body asks for success. Anything else is taken as the start of the error
  // text, since the rest is the HTTP client's own wording. A failed ASSERT here leaves this
  // helper, not the test that called it.
  if (answer == body) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, body);
  } else {
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(answer)) << got.error().message;
  }
}

TEST(ObjectDownloadTest, SilentHostEndsAtTheReadLimitAndTheBackupIsTried) {
  // The peers stop (and their handler threads end) before what the handlers
  // use goes: the hold is opened first, then the runtime and the peers end.
  test::ReplyHold hold;
  const std::string body = "backup-body";
  RemotePeers peers;
  RemoteRuntime rt;
  // A destructor, not a last statement, so the waiting handlers are let go even when the test is
  // left early.
  struct OpenAtEnd {
    test::ReplyHold& hold;
    ~OpenAtEnd() { hold.open(); }
  } open_at_end{hold};
  // Each attempt can now wait 200 ms for its head. With a backup that makes about 400 ms in the
  // worst row, well inside the 1200 ms watchdog.
  testing::ScopedHistoryCdnReadLimit limit(std::chrono::milliseconds(200));
  struct Case {
    const char* name;
    bool backup_silent;
    bool with_backup;
    std::string answer;  // the body, or the error's prefix
  } cases[] = {
      {"primary alone", false, false, "network:"},
      {"backup answers", false, true, body},
      {"backup silent too", true, true, "network:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The held reply sends no head, so the attempt ends without one and its error starts with
    // "network:", not "body:".
    peers.cdn().set_handler([&hold, body](const FakeRequest&) { return hold.wait(FakeReply{200, "", {}, body}); });
    peers.backup().set_handler([&hold, body, silent = c.backup_silent](const FakeRequest&) {
      return silent ? hold.wait(FakeReply{200, "", {}, body}) : FakeReply{200, "", {}, body};
    });
    expect_bounded_download(rt, "/futures/history/v1/a/b.arrow", body, c.with_backup, std::chrono::milliseconds(1200),
                            c.answer, "the download waited past its bound");
  }
}

TEST(ObjectDownloadTest, DrippingHostEndsAtTheTotalLimit) {
  // The host announces the promised length and then sends one byte every
  // 100 ms: each read comes well inside the 200 ms read limit, and the whole
  // body would take 6 s. Only the download's total limit ends it.
  const std::string body(60, 'd');
  RemotePeers peers;
  RemoteRuntime rt;
  testing::ScopedHistoryCdnReadLimit limit(std::chrono::milliseconds(200));
  auto drip = [](const std::string& b) {
    FakeReply reply{200, "", {}, b};
    // The 60 bytes at 100 ms each add up to the 6 s mentioned above. The idle timer starts afresh
    // with each byte and so never runs out.
    reply.dribble_bytes = 1;
    reply.dribble_delay = std::chrono::milliseconds(100);
    return reply;
  };
  struct Case {
    const char* name;
    bool with_backup;
    bool backup_drips;
    std::string answer;  // the body, or the error's prefix
  } cases[] = {
      {"primary alone", false, false, "body:"},
      {"backup answers", true, false, body},
      {"backup drips too", true, true, "body:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The head arrives with status 200 and the promised 60 bytes announced, so both head checks
    // pass. The failure comes while the body is read, which is why these rows expect "body:".
    peers.cdn().set_handler([&](const FakeRequest&) { return drip(body); });
    peers.backup().set_handler([&, drips = c.backup_drips](const FakeRequest&) {
      return drips ? drip(body) : FakeReply{200, "", {}, body};
    });
    // Twice the two attempts' limits (1.2 s each): far short of the drip.
    expect_bounded_download(rt, "/futures/history/v1/a/c.arrow", body, c.with_backup, std::chrono::milliseconds(4800),
                            c.answer, "the download lasted as long as the host dripped");
  }
}

TEST(ObjectDownloadTest, BackupUrlKeepsSchemePortAndPath) {
  // Port 8443 comes from the primary URL and is kept, while the query and the fragment are
  // dropped.
  EXPECT_EQ(backup_object_url("https://cdn.test:8443/futures/history/v1/k?sign=a&t=2#f", "backup.test"),
            "https://backup.test:8443/futures/history/v1/k");
  // An IPv6 address in brackets counts as a plain host; its colons are not taken for a port.
  EXPECT_EQ(backup_object_url("https://cdn.test/x", "[::1]"), "https://[::1]/x");
  // A setting that is more than a host cannot be set as the host: nothing of it
  // is dropped silently.
  for (const char* host : {"", "bad host/with path", "user@backup.test", "backup.test:9000", "backup.test/mirror",
                           "backup.test/", "backup.test?sign=a", "backup.test#f"})
    EXPECT_EQ(backup_object_url("https://cdn.test/x", host), std::nullopt) << host;
}

// Takes the digest and the length from the body, so the descriptor matches what the fake host
// serves. The row count is passed in separately, which lets a caller state a wrong one.
ObjectDescriptor ordinary_descriptor(const std::string& body, std::uint64_t rows, const std::string& key = "a/b.arrow") {
  ObjectDescriptor d;
  d.kind = "ordinary";
  d.key = key;
  d.url = "https://cdn.test/futures/history/v1/" + key + "?sign=x&t=1";
  d.sha256 = testing::sha_of(body);
  d.bytes = body.size();
  d.rows = rows;
  return d;
}

TEST(DescriptorFetchTaskTest, DownloadsDecodesCachesAndCounts) {
  RemotePeers peers;
  RemoteRuntime rt;
  // Two groups of 3 and 2 bars make the 5 rows that the descriptor states and the decoded object
  // must hold.
  const std::string body = testing::ordinary_object({testing::rising_bars(3), testing::rising_bars(2, 1700001000)});
  peers.cdn().set_handler([&](const FakeRequest&) { return FakeReply{200, "", {}, body}; });
  ObjectDescriptor d = ordinary_descriptor(body, 5);
  auto first = rt.run(descriptor_object_fetch_task(d, 7));
  ASSERT_TRUE(first.object) << first.object.error().message;
  // The tag is the caller's own number and must come back with the result it belongs to.
  EXPECT_EQ(first.tag, 7u);
  EXPECT_EQ((*first.object)->rows.size(), 5u);
  EXPECT_EQ(first.timings.object_count, 1u);
  EXPECT_EQ(first.timings.cache_misses, 1u);
  EXPECT_EQ(first.timings.expected_bytes, body.size());

  // A hit: no download, even with a URL that no longer parses.
  d.url = "not a url";
  auto second = rt.run(descriptor_object_fetch_task(d, 8));
  ASSERT_TRUE(second.object);
  EXPECT_EQ(second.timings.cache_hits, 1u);
  // The same pointer, not just equal content: a hit shares the decoded object instead of decoding
  // it again.
  EXPECT_EQ(second.object->get(), first.object->get());
  EXPECT_EQ(peers.cdn().requests().size(), 1u);
}

// The backup is down in all five rows, so it cannot make up for a failed primary, and the
// primary's error is the one that gets the descriptor prefix.
TEST(DescriptorFetchTaskTest, FailureTable) {
  RemotePeers peers;
  RemoteRuntime rt;
  const std::string body = testing::ordinary_object({testing::rising_bars(2)});
  std::string upper = testing::sha_of(body);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::function<void(ObjectDescriptor&)> change;
    int primary_status;
    bool backup_down;
    std::string error;
    bool downloads;
  } cases[] = {
      {"primary 403, backup down", [](ObjectDescriptor&) {}, 403, true, "descriptor_fetch_http_403", true},
      {"upper-case digest passes the check, fails the download",
       [&](ObjectDescriptor& d) { d.sha256 = upper; }, 200, true, "descriptor_fetch_sha_mismatch", true},
      {"unparsable url", [](ObjectDescriptor& d) { d.url = "::"; }, 200, true, "descriptor_url_invalid", false},
      {"unknown kind after the download", [](ObjectDescriptor& d) { d.kind = "weekly"; }, 200, true,
       "descriptor_kind_invalid", true},
      {"row count", [](ObjectDescriptor& d) { d.rows = 3; }, 200, true, "descriptor_arrow_rows_invalid", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New hosts for each row, so the request list starts empty and the check on whether a download
    // took place concerns this row alone.
    RemotePeers fresh;
    if (c.backup_down) fresh.stop_backup();
    fresh.cdn().set_handler([&](const FakeRequest&) { return FakeReply{c.primary_status, "", {}, body}; });
    ObjectDescriptor d = ordinary_descriptor(body, 2);
    c.change(d);
    if (c.name == std::string("upper-case digest passes the check, fails the download")) {
      // The descriptor check lets capitals through, while the download compares the digest
      // exactly. The mismatch therefore shows up only after the bytes have been fetched.
      EXPECT_TRUE(descriptor_object_check(d, "1m", "cdn.test"));
    }
    auto out = rt.run(descriptor_object_fetch_task(d, 0));
    ASSERT_FALSE(out.object);
    EXPECT_EQ(out.object.error().message, c.error);
    // Only the URL that cannot be parsed fails before a request is sent. The unknown kind and the
    // wrong row count are found after the download.
    EXPECT_EQ(!fresh.cdn().requests().empty(), c.downloads);
    // An object that failed at any of these steps must not be left in the cache.
    EXPECT_EQ(testing::history_object_cache_size(), 0u);
  }
}

TEST(DescriptorFetchTaskTest, CancelFlagStopsTheTaskAndLeavesTheCache) {
  RemotePeers peers;
  RemoteRuntime rt;
  // A cached copy of the same object would be returned without a request, and the cache sizes
  // checked below count from zero.
  testing::clear_history_object_cache();
  const std::string body = testing::ordinary_object({testing::rising_bars(40)});
  std::atomic<int> arrived{0};
  // The body trickles one byte per 50 ms: a transfer that is not abandoned
  // would hold the test for minutes.
  peers.cdn().set_handler([&](const FakeRequest&) {
    // Counts requests. It shows that the first fetch sent none, and it tells the canceling thread
    // when the second has reached the host.
    ++arrived;
    FakeReply r{200, "", {}, body};
    r.dribble_bytes = 1;
    r.dribble_delay = std::chrono::milliseconds(50);
    return r;
  });
  const ObjectDescriptor d = ordinary_descriptor(body, 40);

  // Set before the task starts: no request at all.
  auto set = std::make_shared<std::atomic<bool>>(true);
  auto before = rt.run(descriptor_object_fetch_task(d, 4, set));
  EXPECT_TRUE(before.canceled);
  ASSERT_FALSE(before.object);
  EXPECT_EQ(before.object.error().message, "descriptor_fetch_canceled");
  EXPECT_EQ(before.tag, 4u);
  // The task stopped before it counted the object, and the tag is still returned.
  EXPECT_EQ(before.timings.object_count, 0u);
  EXPECT_EQ(arrived.load(), 0);

  // Set while the body streams: the download is abandoned.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // rt.run blocks this thread until the fetch ends, so the flag has to be raised from another one.
  std::thread requester([&] {
    while (arrived.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // At one byte per 50 ms only a few bytes are out by now, so the cancel lands in the middle of
    // the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag->store(true);
  });
  auto during = rt.run(descriptor_object_fetch_task(d, 5, flag));
  requester.join();
  EXPECT_TRUE(during.canceled);
  ASSERT_FALSE(during.object);
  EXPECT_EQ(during.object.error().message, "descriptor_fetch_canceled");
  EXPECT_EQ(testing::history_object_cache_size(), 0u);
  EXPECT_TRUE(peers.backup().requests().empty());  // a canceled download is not retried there

  // Without a flag the same object downloads and is cached.
  peers.cdn().set_handler([&](const FakeRequest&) { return FakeReply{200, "", {}, body}; });
  // The same object now succeeds, so the canceled attempts left nothing behind that would block a
  // later fetch.
  auto whole = rt.run(descriptor_object_fetch_task(d, 6));
  EXPECT_FALSE(whole.canceled);
  ASSERT_TRUE(whole.object) << whole.object.error().message;
  EXPECT_EQ(testing::history_object_cache_size(), 1u);
  testing::clear_history_object_cache();
}

TEST(HistoryObjectCacheTest, LeastRecentlyUsedEvictionWithTouch) {
  testing::clear_history_object_cache();
  // One object serves for all entries, as only the keys and the order of use matter here.
  auto object = std::make_shared<const DecodedDescriptorObject>();
  auto descriptor = [](int i) {
    ObjectDescriptor d;
    d.kind = "ordinary";
    // 60 letters and a four-digit number make 64 characters, the length of a hex SHA-256. Starting
    // at 1000 keeps the number at four digits for all the indexes used.
    d.sha256 = std::string(60, 'a') + std::to_string(1000 + i);
    d.bytes = 10;
    return d;
  };
  // Fills the cache to its 64 entries, keys 0 to 63, without pushing one out.
  for (int i = 0; i < 64; ++i) history_object_cache_put(descriptor(i), object);
  ASSERT_TRUE(history_object_cache_get(descriptor(0)));  // touch: key 1 is now the oldest
  history_object_cache_put(descriptor(64), object);
  EXPECT_TRUE(history_object_cache_get(descriptor(0)));
  EXPECT_FALSE(history_object_cache_get(descriptor(1)));
  // The put of key 64 removed exactly one entry, key 1, so the size is back at 64.
  EXPECT_EQ(testing::history_object_cache_size(), 64u);

  // Without the touch the first key goes.
  testing::clear_history_object_cache();
  // The 65th put, key 64, pushes out key 0, the oldest. Keys 1 to 64 remain, which is why key 5
  // can be used below.
  for (int i = 0; i < 65; ++i) history_object_cache_put(descriptor(i), object);
  EXPECT_FALSE(history_object_cache_get(descriptor(0)));
  EXPECT_TRUE(history_object_cache_get(descriptor(1)));

  // Kind and length are part of a hit; a put of the other kind replaces.
  ObjectDescriptor hot = descriptor(5);
  hot.kind = "hot_pack";
  EXPECT_FALSE(history_object_cache_get(hot));
  ObjectDescriptor longer = descriptor(5);
  longer.bytes = 11;
  EXPECT_FALSE(history_object_cache_get(longer));
  // The two failed lookups did not disturb the entry; the exact kind and length still find it.
  EXPECT_TRUE(history_object_cache_get(descriptor(5)));
  // The digest is the same, so this put takes the place of the ordinary entry instead of standing
  // beside it.
  history_object_cache_put(hot, object);
  EXPECT_TRUE(history_object_cache_get(hot));
  EXPECT_FALSE(history_object_cache_get(descriptor(5)));
  testing::clear_history_object_cache();
}

// Each row changes a valid request and names the error expected. The last row breaks both the key
// and the size, which fixes the order: scope is judged before size.
TEST(ClientV2FetchTest, ScopeTableMakesNoRequest) {
  RemotePeers peers;
  RemoteRuntime rt;
  const std::string sha(64, 'a');
  const std::string manifest(64, 'b');
  auto request = [&] {
    ClientV2ObjectRequest r;
    r.expected_bytes = 10;
    r.key = "futures-stable/01/bucket-v2.json";
    r.url = "https://cdn.test/futures/history/v1/" + r.key;
    r.sha256 = sha;
    r.lease = "lease-token";
    r.generation = "gen-1";
    r.manifest_sha256 = manifest;
    return r;
  };
  // `key` and the URL that holds it as it stands.
  static constexpr auto keyed = [](ClientV2ObjectRequest& r, const std::string& key) {
    // Key and path change together, so they still agree and only the rule on path segments can
    // refuse the request.
    r.key = key;
    r.url = "https://cdn.test/futures/history/v1/" + key;
  };
  struct Case {
    const char* name;
    std::function<void(ClientV2ObjectRequest&)> change;
    std::string error;  // empty: passes the checks
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"explicit port", [](auto& r) { r.url = "https://cdn.test:8443/futures/history/v1/" + r.key; }, ""},
      {"tab in lease", [](auto& r) { r.lease = "a\tb"; }, ""},
      {"64 MiB", [](auto& r) { r.expected_bytes = kMaxHistoryObjectBytes; }, ""},
      {"no size", [](auto& r) { r.expected_bytes.reset(); }, ""},
      {"not a url", [](auto& r) { r.url = "cdn.test/x"; }, "client_v2_url_invalid"},
      {"query", [](auto& r) { r.url += "?a=1"; }, "client_v2_scope_invalid"},
      {"fragment", [](auto& r) { r.url += "#f"; }, "client_v2_scope_invalid"},
      {"http", [](auto& r) { r.url = "http://cdn.test/futures/history/v1/" + r.key; }, "client_v2_scope_invalid"},
      {"other host", [](auto& r) { r.url = "https://evil.test/futures/history/v1/" + r.key; },
       "client_v2_scope_invalid"},
      {"user", [](auto& r) { r.url = "https://u@cdn.test/futures/history/v1/" + r.key; }, "client_v2_scope_invalid"},
      {"double slash", [](auto& r) { r.key = "a//b"; r.url = "https://cdn.test/futures/history/v1/a//b"; },
       "client_v2_scope_invalid"},
      {"dot segment", [](auto& r) { r.key = "a/./b"; r.url = "https://cdn.test/futures/history/v1/a/./b"; },
       "client_v2_scope_invalid"},
      {"dot dot segment", [](auto& r) { r.key = "a/../b"; r.url = "https://cdn.test/futures/history/v1/a/../b"; },
       "client_v2_scope_invalid"},
      {"trailing slash", [](auto& r) { r.key = "a/"; r.url = "https://cdn.test/futures/history/v1/a/"; },
       "client_v2_scope_invalid"},
      // Dot segments in any encoding: a server decodes them before it resolves the path.
      {"encoded dot dot segment", [](auto& r) { keyed(r, "%2e%2e/x"); }, "client_v2_scope_invalid"},
      {"upper-case encoded dot segment", [](auto& r) { keyed(r, "a/%2E/b"); }, "client_v2_scope_invalid"},
      {"half-encoded dot dot segment", [](auto& r) { keyed(r, "a/.%2e"); }, "client_v2_scope_invalid"},
      {"dot dot between encoded slashes", [](auto& r) { keyed(r, "a%2f..%2fb"); }, "client_v2_scope_invalid"},
      {"encoded ordinary characters", [](auto& r) { keyed(r, "a%20b/c.json"); }, ""},
      {"path differs from key", [](auto& r) { r.key = "other"; }, "client_v2_scope_invalid"},
      {"upper-case sha", [](auto& r) { r.sha256 = std::string(64, 'A'); }, "client_v2_scope_invalid"},
      {"empty lease", [](auto& r) { r.lease.clear(); }, "client_v2_scope_invalid"},
      {"empty generation", [](auto& r) { r.generation.clear(); }, "client_v2_scope_invalid"},
      {"63-character manifest", [](auto& r) { r.manifest_sha256.pop_back(); }, "client_v2_scope_invalid"},
      {"line feed in lease", [](auto& r) { r.lease = "a\nb"; }, "client_v2_scope_invalid"},
      {"size 0", [](auto& r) { r.expected_bytes = 0; }, "client_v2_object_size_invalid"},
      {"size over 64 MiB", [](auto& r) { r.expected_bytes = kMaxHistoryObjectBytes + 1; },
       "client_v2_object_size_invalid"},
      {"scope before size", [](auto& r) { r.expected_bytes = 0; r.key = "x"; }, "client_v2_scope_invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    c.change(r);
    // Building the headers runs the checks without touching the network, so each row can be judged
    // by this call alone.
    auto headers = client_v2_object_headers(r);
    if (c.error.empty()) {
      ASSERT_TRUE(headers) << headers.error().message;
      EXPECT_EQ((*headers)[0].second, "MarketLease " + r.lease);
      // Rows that pass are not fetched. That is what allows the test to end by asking for no
      // requests at all.
      continue;
    }
    ASSERT_FALSE(headers);
    EXPECT_EQ(headers.error().message, c.error);
    // The full fetch must give the same error and stop there; a request sent before the checks
    // would show up at the end.
    auto fetched = rt.run(client_v2_object_fetch(r));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, c.error);
  }
  EXPECT_TRUE(peers.cdn().requests().empty());
  EXPECT_TRUE(peers.backup().requests().empty());
}

TEST(ClientV2FetchTest, SendsLeaseHeadersAndPrefixesFailures) {
  RemotePeers peers;
  RemoteRuntime rt;
  // With the backup stopped, the 403 below cannot be rescued and the primary's error comes
  // through.
  peers.stop_backup();
  const std::string body = "bucket";
  ClientV2ObjectRequest r;
  r.expected_bytes = body.size();
  r.key = "futures-stable/01/bucket-v2.json";
  r.url = "https://cdn.test/futures/history/v1/" + r.key;
  r.sha256 = testing::sha_of(body);
  r.lease = "lease-token";
  r.generation = "gen-1";
  r.manifest_sha256 = std::string(64, 'b');
  peers.cdn().set_handler([&](const FakeRequest&) { return FakeReply{200, "", {}, body}; });
  auto got = rt.run(client_v2_object_fetch(r));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body);
  // Taken while the list holds just the first fetch, so the headers checked are those of the
  // successful request.
  auto req = peers.cdn().requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "MarketLease lease-token");
  EXPECT_EQ(req.header("X-Orvanta-History-Generation"), "gen-1");
  EXPECT_EQ(req.header("X-Orvanta-History-Manifest"), r.manifest_sha256);
  EXPECT_EQ(req.header("X-Orvanta-History-Object-SHA256"), r.sha256);

  peers.cdn().set_handler([&](const FakeRequest&) { return FakeReply{403, "", {}, "no"}; });
  got = rt.run(client_v2_object_fetch(r));
  ASSERT_FALSE(got);
  // The download's own text is "http_403"; client_v2 puts its prefix in front and leaves the rest
  // as it is.
  EXPECT_EQ(got.error().message, "client_v2_fetch_http_403");
  // The lease travels in a header and must not turn up in an error text, which may be logged or
  // shown.
  EXPECT_EQ(got.error().message.find("lease-token"), std::string::npos);
}

}  // namespace
}  // namespace orv::remote
