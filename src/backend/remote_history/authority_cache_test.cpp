/*
 * Exercises the signed futures authority cache, the keyring that supplies its keys, the market
 * lease, the limited parallel download of artifacts and the boot hooks, using real temporary
 * folders and fake remote peers. CacheFixture ties a folder, a signing key and a cache together:
 * install() verifies a built release and writes it under the cache lock. Tests then damage files,
 * rewrite pointers or open a second AuthorityCache on the same folder to see what a restart would
 * load. Refusals are mostly compared as debug_text(), with an empty string from the load helpers
 * standing for success.
 */
#include "backend/remote_history/authority_cache.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "authority/authority_test_release.hpp"
#include "authority/manifest_verification.hpp"
#include "backend/remote_history/futures_keyring.hpp"
#include "backend/remote_history/market_lease.hpp"
#include "backend/remote_history/remote_history_boot.hpp"
#include "backend/remote_history/remote_history_test_fixture.hpp"
#include "platform/async_channel.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv::remote {
namespace {

namespace fs = std::filesystem;
using cme::testing::ReleaseBuilder;
using cme::testing::TestSigner;

std::string read_text(const fs::path& p) {
  return test::read_file_or_empty(p);
}
// Removes the old entry first, so the text goes into a new file: a link at `p` is replaced instead
// of written through, and an earlier file mode is not inherited. The stream is closed before the
// mode is set to 0600, so the bytes are on file by the time a test reads them back.
void write_text(const fs::path& p, const std::string& s) {
  fs::remove(p);
  std::ofstream out(p, std::ios::binary);
  out << s;
  out.close();
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// A cache folder with generations signed by a key made for the test.
struct CacheFixture {
  // Must stay above `cache`, as must `signer`: members are initialised in declaration order, and
  // the cache's initialiser reads both the folder path and the key set.
  test::TempDir dir;
  TestSigner signer;
  std::shared_ptr<AuthorityCache> cache =
      std::make_shared<AuthorityCache>(authority_cache_root(dir.path()), signer.key_set());

  // Releases differ by revision but share the fixture's signer, so one key set verifies every
  // generation a test installs.
  cme::testing::Release release(std::uint64_t revision) const { return ReleaseBuilder(6, 2, revision).build(signer); }

  // Returns the same handle that it hands to the cache, so a test can compare it with installed()
  // by pointer. A generation loaded from disk is a different object and has to be compared by
  // content_sha256.
  SharedAuthority install(const cme::testing::Release& r) {
    auto index = cme::verify_market_manifest(r.manifest, r.artifacts, signer.key_set());
    EXPECT_TRUE(index) << (index ? "" : cme::render_authority_error(index.error()));
    auto shared = std::make_shared<const cme::ResolvedAuthorityIndex>(*index);
    // Held until the return, because authority_cache_install_generation expects its caller to own
    // the cache lock and does not take it for itself.
    auto lock = cache->cache_lock().lock();
    auto st = authority_cache_install_generation(*cache, r.manifest, r.artifacts, shared);
    EXPECT_TRUE(st) << (st ? "" : st.error().debug_text());
    return shared;
  }
  fs::path current() const { return cache->root() / "current.json"; }
  fs::path previous() const { return cache->root() / "previous.json"; }
  // Lists leftovers in both folders where a temporary file can be created: beside the pointer
  // files and beside the objects.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const fs::path& d : {cache->root(), cache->objects_dir()}) {
      // With an error code the iterator of a missing folder equals the end iterator, so the loop
      // is skipped instead of throwing.
      std::error_code ec;
      for (auto& e : fs::directory_iterator(d, ec)) {
        if (e.path().filename().string().starts_with("tmp-")) out.push_back(e.path().string());
      }
    }
    return out;
  }
};

// Gives "" for a successful load, so comparing with "" asserts that the pointer and everything it
// names were accepted.
std::string load_error(AuthorityCache& cache, std::string_view name) {
  auto r = authority_cache_load_pointer(cache, name);
  return r ? "" : r.error().debug_text();
}

TEST(AuthorityCacheTest, InstallsRotatesAndReloadsWithPreviousAsFallback) {
  CacheFixture f;
  auto first = f.install(f.release(1));
  auto second = f.install(f.release(2));
  // Pointer equality: the slot holds the very handle passed to the install, not a copy of the
  // index.
  EXPECT_EQ(f.cache->installed(), second);

  // A second cache object on the same folder starts with an empty slot and no remembered
  // verification, so what it answers must come from the files.
  AuthorityCache restarted(f.cache->root(), f.signer.key_set());
  auto loaded = load_cached_futures_authority(restarted);
  ASSERT_TRUE(loaded) << loaded.error().debug_text();
  EXPECT_EQ((*loaded)->release_revision, 2u);
  EXPECT_EQ(restarted.installed(), *loaded);

  // After two installs "current.json" names revision 2 and "previous.json" revision 1. With the
  // first file gone, the loader must fall back and answer revision 1.
  fs::remove(f.current());
  loaded = load_cached_futures_authority(restarted);
  ASSERT_TRUE(loaded) << loaded.error().debug_text();
  EXPECT_EQ((*loaded)->content_sha256, first->content_sha256);

  fs::remove(f.previous());
  loaded = load_cached_futures_authority(restarted);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, AuthorityCacheError::Kind::kIo);
  EXPECT_EQ((*restarted.installed()).content_sha256, first->content_sha256);  // a failed load keeps the slot

  // Both pointer files are gone by now, yet the answer is Unavailable and not Io: the check for
  // keys comes before any file is opened.
  AuthorityCache no_keys(f.cache->root(), {});
  loaded = load_cached_futures_authority(no_keys);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().debug_text(), "Unavailable");
}

TEST(AuthorityCacheTest, PointerBytesMustBeCanonical) {
  CacheFixture f;
  f.install(f.release(1));
  const std::string good = read_text(f.current());
  ASSERT_EQ(load_error(*f.cache, "current.json"), "");
  auto pointer = *read_cache_pointer(good);
  EXPECT_EQ(write_cache_pointer(pointer), good);
  // The line break, the space and the reordering still parse, so they are refused as Trust when
  // the bytes are compared with the canonical form. A missing or extra member already fails in the
  // strict reader and gives Json.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"final line break", good + "\n", R"(Trust("authority_cache_pointer_invalid"))"},
      {"a space", " " + good, R"(Trust("authority_cache_pointer_invalid"))"},
      {"members reordered", [&] {
         // The canonical order is artifacts, manifest, schema. `schema_at` is the comma before the
         // last member, so the first substr drops that comma and the closing brace, and the second
         // takes what lies between the opening brace and the comma. {A,M,S} becomes {S,A,M}: the
         // same values in another order.
         std::string s = good;
         auto schema_at = s.find(",\"schema\"");
         std::string schema = s.substr(schema_at + 1, s.size() - schema_at - 2);
         return "{" + schema + "," + s.substr(1, schema_at - 1) + "}";
       }(), R"(Trust("authority_cache_pointer_invalid"))"},
      {"older schema", [&] {
         std::string s = good;
         // 26 is the length of the schema text. Old and new text are equally long and the rest
         // stays canonical, so nothing but the schema check can refuse this pointer.
         s.replace(s.find("futures-authority-cache-v2"), 26, "futures-authority-cache-v1");
         return s;
       }(), R"(Trust("authority_cache_pointer_invalid"))"},
      {"extra member", good.substr(0, good.size() - 1) + ",\"x\":1}", "Json"},
      {"missing member", R"({"artifacts":[],"schema":"futures-authority-cache-v2"})", "Json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(f.current(), c.bytes);
    // A prefix is compared because the Json cases leave the reader's own message open. An accepted
    // pointer gives "", which starts with none of the expected texts, so a wrongly accepted case
    // fails here.
    EXPECT_TRUE(load_error(*f.cache, "current.json").starts_with(c.error)) << load_error(*f.cache, "current.json");
  }
}

TEST(AuthorityCacheTest, DamagedObjectIsTrustAndAVerifiedInstallReplacesIt) {
  CacheFixture f;
  auto r = f.release(1);
  f.install(r);
  const cme::DecodedArtifact& a = r.artifacts.at(3);
  const fs::path file = f.cache->objects_dir() / a.reference.sha256;
  std::string bytes = read_text(file);
  // Two kinds of damage: one flipped bit keeps the length, so the digest has to catch it; an
  // appended byte changes the length as well.
  for (const std::string& damaged : {[&] {
                                       std::string s = bytes;
                                       s[s.size() / 2] ^= 1;
                                       return s;
                                     }(),
                                     bytes + "x"}) {
    write_text(file, damaged);
    EXPECT_EQ(load_error(*f.cache, "current.json"), R"(Trust("authority_cache_object_corrupt"))");
    // The lookup reports the same damage as a plain miss, which lets its caller fetch the object
    // again instead of handling an error.
    EXPECT_FALSE(authority_cache_lookup_object(f.cache->root(), a.reference));
    auto st = authority_cache_install_object(*f.cache, a.reference, bytes);
    ASSERT_TRUE(st) << st.error().debug_text();
    EXPECT_EQ(read_text(file), bytes);
    // The pointer file was never touched, so restoring the one object is enough to make the whole
    // generation load again.
    EXPECT_EQ(load_error(*f.cache, "current.json"), "");
  }
  auto wrong = authority_cache_install_object(*f.cache, a.reference, bytes + "y");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().debug_text(), R"(Trust("authority_cache_object_identity_mismatch"))");
  // A reference whose digest is not lower-case hex never names a file.
  cme::ObjectRef upper = a.reference;
  // The digest keeps its value and changes case only, so a comparison that ignored case would
  // accept it. The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(authority_cache_lookup_object(f.cache->root(), upper));
  EXPECT_EQ(authority_cache_read_object(f.cache->root(), upper).error().debug_text(),
            R"(Trust("authority_cache_object_corrupt"))");
  EXPECT_FALSE(authority_cache_install_object(*f.cache, upper, bytes));
  // Covers the two successful replacements as well as the refused installs: neither path may leave
  // a temporary file.
  EXPECT_TRUE(f.temporaries().empty());
}

// Each load reads and checks every object again; the same objects are not
// verified twice, and any other pointer or a damaged object is not answered
// from the earlier verification.
TEST(AuthorityCacheTest, RepeatedLoadOfTheSameObjectsAnswersTheVerifiedAuthority) {
  CacheFixture f;
  const auto r1 = f.release(1);
  f.install(r1);
  AuthorityCache restarted(f.cache->root(), f.signer.key_set());
  auto first = authority_cache_load_pointer(restarted, "current.json");
  ASSERT_TRUE(first) << first.error().debug_text();
  // Verifies the release from memory, independently of the folder, to have something to hold the
  // loaded authority against.
  auto reference = cme::verify_market_manifest(r1.manifest, r1.artifacts, f.signer.key_set());
  ASSERT_TRUE(reference);
  EXPECT_EQ((*first)->content_sha256, reference->content_sha256);
  auto again = authority_cache_load_pointer(restarted, "current.json");
  ASSERT_TRUE(again) << again.error().debug_text();
  // The same handle, not merely equal content: the second load answered the remembered authority.
  EXPECT_EQ(*again, *first);

  const fs::path file = f.cache->objects_dir() / r1.artifacts.at(5).reference.sha256;
  const std::string bytes = read_text(file);
  std::string damaged = bytes;
  // The length stays the same, so the load has to read and hash the file again to notice.
  // Answering from the remembered verification without reading would hide the damage.
  damaged[damaged.size() / 3] ^= 4;
  write_text(file, damaged);
  EXPECT_EQ(load_error(restarted, "current.json"), R"(Trust("authority_cache_object_corrupt"))");
  write_text(file, bytes);
  again = authority_cache_load_pointer(restarted, "current.json");
  ASSERT_TRUE(again) << again.error().debug_text();
  // The failed load in between did not discard the remembered authority; once the bytes match
  // again, the same handle comes back.
  EXPECT_EQ(*again, *first);

  // Another generation, then the first one again: each verified from its own objects.
  const auto r2 = f.release(2);
  // Installed through the other cache object, so `restarted` learns of it from the changed pointer
  // file alone.
  f.install(r2);
  auto second = authority_cache_load_pointer(restarted, "current.json");
  ASSERT_TRUE(second) << second.error().debug_text();
  EXPECT_EQ((*second)->release_revision, 2u);
  // A cache remembers one verified load, and revision 2 has just taken that place. Revision 1 is
  // therefore verified anew, which is why it is compared by digest below and not with the handle
  // in `first`.
  auto previous = authority_cache_load_pointer(restarted, "previous.json");
  ASSERT_TRUE(previous) << previous.error().debug_text();
  EXPECT_NE(*previous, *second);
  EXPECT_EQ((*previous)->content_sha256, reference->content_sha256);
  // A pointer whose artifacts are not those the manifest signs is refused
  // even right after the manifest's own generation was verified.
  auto pointer = *read_cache_pointer(read_text(f.current()));
  // Dropping the last entry keeps the list sorted and the rewritten pointer canonical, and every
  // object still named is intact. Only verification of the manifest can object, hence Core and not
  // Trust.
  pointer.artifacts.pop_back();
  write_text(f.current(), write_cache_pointer(pointer));
  EXPECT_TRUE(load_error(restarted, "current.json").starts_with("Core(")) << load_error(restarted, "current.json");
}

TEST(AuthorityCacheTest, FailedWriteLeavesNoTemporaryFile) {
  CacheFixture f;
  // Nothing has been installed in this fixture, so the folders must be made first; otherwise the
  // missing folder, not the writer, could be what fails.
  ASSERT_TRUE(authority_cache_create_dirs(*f.cache));
  // This writer leaves its half-written file behind on purpose, so removing it is up to the
  // functions that called the writer.
  f.cache->temp_writer = [](const fs::path& path, std::string_view bytes) -> Result<void> {
    // Half a file, then the disk is full.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    return fail("io_failed", "No space left on device");
  };
  const std::string bytes = "document";
  // Length and digest match the bytes, so the identity check passes and the install gets as far as
  // writing.
  cme::ObjectRef ref{"k", bytes.size(), cme::sha256_hex(std::string_view(bytes))};
  auto st = authority_cache_install_object(*f.cache, ref, bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().debug_text(), R"(Io("No space left on device"))");
  auto rotated = authority_cache_rotate_pointer(*f.cache, "{}");
  ASSERT_FALSE(rotated);
  EXPECT_TRUE(f.temporaries().empty());
  // The rotation failed before its replace step, so no partial pointer file may appear under the
  // final name.
  EXPECT_FALSE(fs::exists(f.current()));
}

TEST(AuthorityCacheTest, PruneKeepsWhatIsNotAnUnreferencedDigestFile) {
  CacheFixture f;
  auto r = f.release(1);
  f.install(r);
  const fs::path objects = f.cache->objects_dir();
  // Has the form of an object name but is named by no pointer, so it must go. The entries below
  // each break one condition for removal: name length, regular file, or age.
  const std::string unreferenced(64, 'e');
  write_text(objects / unreferenced, "old");
  write_text(objects / std::string(63, 'e'), "short name");
  fs::create_directory(objects / std::string(64, 'd'));
  // The link's target does not exist. fs::exists follows links and would report false even with
  // the link in place, so the check further down uses is_symlink.
  fs::create_symlink(objects / "missing", objects / std::string(64, 'c'));
  write_text(objects / "tmp-1-1", "stale");
  write_text(f.cache->root() / "tmp-1-2", "stale");
  write_text(objects / "tmp-1-3", "fresh");
  const auto now = fs::file_time_type::clock::now();
  // Two hours is past the one-hour limit for temporary files, while "tmp-1-3" keeps its fresh time
  // and stays. One old file lies in each folder because both are swept.
  fs::last_write_time(objects / "tmp-1-1", now - std::chrono::hours(2));
  fs::last_write_time(f.cache->root() / "tmp-1-2", now - std::chrono::hours(2));
  authority_cache_prune_at(*f.cache, now);
  EXPECT_FALSE(fs::exists(objects / unreferenced));
  EXPECT_TRUE(fs::exists(objects / std::string(63, 'e')));
  EXPECT_TRUE(fs::is_directory(objects / std::string(64, 'd')));
  EXPECT_TRUE(fs::is_symlink(objects / std::string(64, 'c')));
  EXPECT_FALSE(fs::exists(objects / "tmp-1-1"));
  EXPECT_FALSE(fs::exists(f.cache->root() / "tmp-1-2"));
  EXPECT_TRUE(fs::exists(objects / "tmp-1-3"));
  // The objects that the pointer names survived the pass, or this load would fail.
  EXPECT_EQ(load_error(*f.cache, "current.json"), "");
}

// An objects folder replaced by a link to a folder outside the cache: the
// prune lists only the cache's own folders, so nothing outside is removed.
TEST(AuthorityCacheTest, PruneNeverFollowsALinkedObjectsFolder) {
  CacheFixture f;
  test::TempDir outside;
  // Creates the root alone: "objects" must not exist yet, since the link made below takes its
  // name.
  fs::create_directories(f.cache->root());
  // Both outside files would be removed if they lay in a real objects folder, one as an
  // unreferenced 64-byte name and the other as an old temporary file. Their survival shows that
  // the link was not entered.
  const fs::path victim = outside.path() / std::string(64, 'e');
  write_text(victim, "not the cache's");
  write_text(outside.path() / "tmp-1-1", "not the cache's");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(outside.path() / "tmp-1-1", now - std::chrono::hours(2));
  fs::create_directory_symlink(outside.path(), f.cache->objects_dir());
  authority_cache_prune_at(*f.cache, now);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(outside.path() / "tmp-1-1"));
}

TEST(AuthorityCacheTest, ErrorDebugTexts) {
  EXPECT_EQ((AuthorityCacheError{AuthorityCacheError::Kind::kIo, "cache_lock_poisoned"}).debug_text(),
            R"(Io("cache_lock_poisoned"))");
  // Quotes and backslashes inside the text are escaped again, so a nested error stays readable as
  // one quoted string. The expected literal needs the x delimiter because the text itself contains
  // a parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ((AuthorityCacheError{AuthorityCacheError::Kind::kCore, "Json(\"a \\ b\")"}).debug_text(),
            R"x(Core("Json(\"a \\ b\")"))x");
  EXPECT_EQ((AuthorityCacheError{AuthorityCacheError::Kind::kUnavailable, ""}).debug_text(), "Unavailable");
}

// Builds a keyring with one entry. Neither this helper nor the writer checks the status, so a test
// can write a keyring that the loader must refuse, such as one with status "retired".
Keyring keyring_of(const TestSigner& signer, std::string status = "active") {
  return Keyring{std::string(kFuturesKeyringSchema), std::string(kFuturesKeyringPurpose),
                 {KeyringEntry{signer.key_id(), "Ed25519", cme::encode_base64url_nopad(signer.public_key()),
                               std::move(status)}}};
}

TEST(FuturesKeyringTest, CanonicalFormAndRefusals) {
  test::TempDir dir;
  TestSigner signer;
  const fs::path path = dir.path() / std::string(kFuturesKeyringFile);
  auto load = [&](const std::string& text) {
    write_text(path, text);
    auto r = load_futures_keyring(path);
    return r ? std::string() : r.error().debug_text();
  };
  const std::string good = write_futures_keyring(keyring_of(signer));
  EXPECT_TRUE(good.starts_with(R"({"keys":[{"algorithm":"Ed25519","key_id":")")) << good;
  EXPECT_EQ(load(good), "");
  auto key = cme::encode_base64url_nopad(signer.public_key());
  // A 32-byte Ed25519 key takes 43 base64url characters without padding, so adding "=" or "A"
  // gives 44 and must be refused.
  auto with_key = [&](const std::string& k) {
    std::string s = good;
    s.replace(s.find(key), key.size(), k);
    return s;
  };
  // The same key id twice with different statuses: the id alone makes the duplicate, even though
  // the entries are not equal.
  Keyring two = keyring_of(signer);
  two.keys.push_back(two.keys[0]);
  two.keys[1].status = "verify_only";
  Keyring none = keyring_of(signer);
  none.keys.clear();
  std::string standard = key;
  // Translates to the standard base64 alphabet. A random key may hold neither "-" nor "_" and come
  // out unchanged, which would make a valid file; the case then uses a trailing space instead, so
  // it expects a refusal for any key.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::string invalid = R"(Trust("authority_keyring_invalid"))";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"final line break", good + "\n", invalid},
      {"pretty-printed", [&] {
         std::string s = good;
         s.insert(1, "\n  ");
         return s;
       }(), invalid},
      {"other status", write_futures_keyring(keyring_of(signer, "retired")), invalid},
      {"padding", with_key(key + "="), invalid},
      {"44 characters", with_key(key + "A"), invalid},
      {"standard alphabet", key == standard ? good + " " : with_key(standard), invalid},
      {"duplicate key id", write_futures_keyring(two), R"(Trust("authority_keyring_duplicate"))"},
      {"no keys", write_futures_keyring(none), R"(Trust("authority_keyring_empty"))"},
      {"extra member", good.substr(0, good.size() - 1) + R"(,"zcomment":"x"})", "Json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(load(c.text).starts_with(c.error)) << load(c.text);
  }
  fs::remove(path);
  auto missing = load_futures_keyring(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AuthorityCacheError::Kind::kIo);

  // A verify_only key verifies like an active one.
  CacheFixture f;
  // Signed by the fixture's own key, not by `signer`, so the keyring written next must hold
  // f.signer's public key for the load to succeed.
  f.install(f.release(1));
  write_text(path, write_futures_keyring(keyring_of(f.signer, "verify_only")));
  auto keys = load_futures_keyring(path);
  ASSERT_TRUE(keys);
  AuthorityCache with_keyring(f.cache->root(), *keys);
  EXPECT_TRUE(load_cached_futures_authority(with_keyring));
}

TEST(MarketLeaseTest, StoredOnlyForTheSessionThatAskedAndReadWithMargin) {
  AppStateInputs in;
  auto state = make_app_state(std::move(in));
  {
    // The enclosing block releases the session lock before the lease functions run, as they
    // consult the session in the same state.
    auto s = state->account_session.lock();
    (*s)->access_token = "token-1";
    (*s)->account_id = "u1";
    (*s)->generation = 3;
  }
  const account::AccountSessionIdentity identity{"u1", 3};
  EXPECT_EQ(store_market_lease(*state, identity, "token-1", MarketLease{"lease-a", 1000, "g", "m"}), true);
  (*state->account_session.lock())->access_token = "token-2";  // refreshed while the bootstrap ran
  // Account and generation still match and only the token differs, which is enough to refuse the
  // lease. The earlier "lease-a" stays in place, as the next line shows.
  EXPECT_EQ(store_market_lease(*state, identity, "token-1", MarketLease{"lease-b", 1000, "g", "m"}), false);
  // The lease carries 1000 and must have more than 5 left when read: at 994 there are 6 and it is
  // given, at 995 there are 5 and it is withheld.
  EXPECT_EQ(read_market_lease(*state, 994)->lease, "lease-a");
  EXPECT_FALSE(read_market_lease(*state, 995));
  EXPECT_FALSE(read_market_lease(*state, 2000));
}

// Starts one detached coroutine per download and gathers the results through a channel. They
// arrive in order of completion, not of the input, so callers can count outcomes but not match
// them by index. `out` must outlive the coroutine.
Task<int> run_authority_downloads(std::vector<AuthorityDownload> downloads, std::shared_ptr<AsyncSemaphore> slots,
                                  std::vector<Result<cme::DecodedArtifact>>* out) {
  auto done = std::make_shared<AsyncChannel<Result<cme::DecodedArtifact>>>();
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& d : downloads) {
    // Captures by value, because the coroutine may still be running after the loop has moved on to
    // the next download.
    boost::asio::co_spawn(
        ex, [d, slots, done]() -> Task<void> { done->send(co_await authority_download_task(d, slots)); },
        boost::asio::detached);
  }
  // Waits for exactly as many results as tasks were started. Each task must send one result even
  // when its download fails, or this loop would never finish.
  for (std::size_t i = 0; i < downloads.size(); ++i) out->push_back(std::move(*co_await done->receive()));
  co_return 0;
}

TEST(MarketLeaseTest, TwentyDownloadsNeverMoreThanEightInFlight) {
  testing::RemotePeers peers;
  testing::RemoteRuntime rt;
  peers.stop_backup();
  testing::InFlight flight;
  std::map<std::string, std::string> bodies;
  std::vector<AuthorityDownload> downloads;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "futures-stable/" + std::to_string(10 + i) + "/bucket-v2.json";
    const std::string body = "bucket " + std::to_string(i);
    // Keyed by the request target, which is the URL below without scheme and host; the two must
    // agree or the peer answers 404.
    bodies["/futures/history/v1/" + key] = body;
    downloads.push_back({"https://cdn.test/futures/history/v1/" + key,
                         cme::ObjectRef{key, body.size(), testing::sha_of(body)}, "lease-1", "gen-1",
                         std::string(64, 'm')});
  }
  // The reference is changed while the served body stays as it was: the peer still answers 200
  // with the right length, and the digest check alone fails.
  downloads[5].ref.sha256 = std::string(64, '0');  // one fails its digest check
  peers.cdn().set_handler([&](const test::FakeRequest& r) {
    flight.enter();
    // Holds each request open long enough for others to overlap it. With instant replies the peak
    // count could stay low even without a limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flight.leave();
    auto it = bodies.find(r.target);
    return it == bodies.end() ? test::FakeReply{404, "", {}, ""} : test::FakeReply{200, "", {}, it->second};
  });
  auto slots = std::make_shared<AsyncSemaphore>(kAuthorityDownloadSlots);
  std::vector<Result<cme::DecodedArtifact>> results;
  rt.run(run_authority_downloads(downloads, slots, &results));
  ASSERT_EQ(results.size(), 20u);
  int failed = 0;
  for (auto& r : results) {
    if (!r) {
      ++failed;
      EXPECT_EQ(r.error().message, "client_v2_fetch_sha_mismatch");
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_LE(flight.most.load(), 8);
  // Every slot has come back, including the one used by the failed download; a slot lost on the
  // error path would show here.
  EXPECT_EQ(slots->available(), kAuthorityDownloadSlots);

  slots->close();
  results.clear();
  // Repeats a download whose reference is intact, so the closed semaphore is the one reason left
  // for it to fail.
  rt.run(run_authority_downloads(std::vector<AuthorityDownload>{downloads[0]}, slots, &results));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error().message, "futures_authority_download_slots_closed");
}

}  // namespace
}  // namespace orv::remote

namespace orv::remote {
namespace {

TEST(RemoteHistoryBootTest, CacheIsBuiltWithTheKeyringAndReloadedAtStart) {
  CacheFixture f;  // its data folder holds an installed generation
  const auto installed = f.install(f.release(1));
  test::TempDir resources;
  RuntimeEnv runtime;
  runtime.app_data_dir = f.dir.path();
  runtime.resource_dir = resources.path();

  // No keyring among the resources: no keys, nothing loaded, no upkeep.
  auto without = make_futures_authority_cache(runtime);
  testing::RemoteRuntime rt;
  // The cache is passed as a parameter and not captured: parameters are kept in the coroutine's
  // frame, whereas captures live in the closure object and end with it.
  rt.run([](std::shared_ptr<AuthorityCache> c) -> Task<int> {
    co_await preload_futures_authority(c);
    co_return 0;
  }(without));
  EXPECT_TRUE(without->keys().empty());
  EXPECT_EQ(without->installed(), nullptr);
  BootTaskHooks hooks;
  add_remote_history_boot_hooks(hooks);
  AppStateInputs in;
  in.futures_authority_cache = without;
  EXPECT_FALSE(hooks.has_futures_keyring(*make_app_state(std::move(in))));

  write_text(resources.path() / std::string(kFuturesKeyringFile), write_futures_keyring(keyring_of(f.signer)));
  // A new cache is needed because keys are fixed at construction; `without` would stay without
  // keys even now that the keyring file exists.
  auto with = make_futures_authority_cache(runtime);
  rt.run([](std::shared_ptr<AuthorityCache> c) -> Task<int> {
    co_await preload_futures_authority(c);
    co_return 0;
  }(with));
  ASSERT_NE(with->installed(), nullptr);
  // Compared by digest, since this authority was rebuilt from the files and is not the handle that
  // the fixture installed.
  EXPECT_EQ(with->installed()->content_sha256, installed->content_sha256);
  AppStateInputs in2;
  in2.futures_authority_cache = with;
  EXPECT_TRUE(hooks.has_futures_keyring(*make_app_state(std::move(in2))));
}

TEST(RemoteHistoryBootTest, CdnWarmUpAsksForTheRootAndTakesTheReplyUndecoded) {
  testing::RemotePeers peers;
  peers.cdn().set_handler([](const test::FakeRequest&) { return test::FakeReply{200, "", {}, "ok"}; });
  BootTaskHooks hooks;
  add_remote_history_boot_hooks(hooks);
  testing::RemoteRuntime rt;
  rt.run([](BootTaskHooks h) -> Task<int> {
    // The argument is null, so the warm-up has to manage without anything from it.
    co_await h.history_cdn_warmup(nullptr);
    co_return 0;
  }(hooks));
  const auto requests = peers.cdn().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/");
  // A compressed reply could expand without bound; only the connection counts.
  EXPECT_FALSE(requests[0].has_header("Accept-Encoding")) << requests[0].header("Accept-Encoding");
}

}  // namespace
}  // namespace orv::remote
