/*
 * Tests the stable bucket and stable instrument rules of the futures manifest: bucket numbers read
 * from keys, bucket identity, instrument validity, canonical bucket bytes and the identity of the
 * stable set. Errors are mostly compared in rendered form, which pins both the kind and the text
 * they carry. Instrument cases edit one valid instrument, while the canonical test takes a bucket
 * from a generated release. Reading and writing the signed manifest itself is not exercised here.
 */
#include "authority/futures_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "authority/authority_test_release.hpp"
#include "canonical_json.hpp"
#include "json_reader.hpp"

namespace cme {
namespace {

// The segment must have exactly two characters, so "7" and "007" give none although both read as
// 7. "63" is the highest number taken and "64" the first refused.
TEST(FuturesManifest, BucketNumberOfAStableBucketKey) {
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"stable/07/bucket.json", 7}, {"stable/63/x", 63}, {"stable/+7/x", 7}, {"stable/00", 0},
      {"stable/7/x", std::nullopt}, {"stable/64/x", std::nullopt}, {"stable/007/x", std::nullopt},
      {"stable", std::nullopt},     {"stable//x", std::nullopt},   {"stable/-7/x", std::nullopt},
      {"stable/a7/x", std::nullopt}};
  for (const auto& [key, number] : cases) EXPECT_EQ(stable_bucket_number_of_key(key), number) << key;
}

TEST(FuturesManifest, StableBucketIdentity) {
  StableBucket b{std::string(kStableBucketSchema), "07", {}};
  std::vector<bool> loaded;
  EXPECT_TRUE(check_stable_bucket_identity(b, "s/07/b", 7, loaded));
  // The key differs from the first call but the number is again 7, so the shared `loaded` list
  // alone causes this refusal.
  EXPECT_EQ(render_authority_error(check_stable_bucket_identity(b, "t/07/b", 7, loaded).error()),
            "StableBucketIdentity(\"t/07/b\")");  // already loaded
  // None of the calls that use this list gets as far as marking a number, so each failure below
  // comes from its own rule and not from a repeat.
  std::vector<bool> fresh;
  b.bucket = "7";
  EXPECT_EQ(render_authority_error(check_stable_bucket_identity(b, "s/07/b", 7, fresh).error()),
            "StableBucketIdentity(\"s/07/b\")");
  b.bucket = "07";
  // Bucket text and number agree here; the key is refused because it holds "/+7/" and not "/07/".
  EXPECT_EQ(render_authority_error(check_stable_bucket_identity(b, "s/+7/b", 7, fresh).error()),
            "StableBucketIdentity(\"s/+7/b\")");
  b.schema = "futures-stable-bucket-v1";
  // The error carries the schema found instead of the key, unlike the identity errors above.
  EXPECT_EQ(render_authority_error(check_stable_bucket_identity(b, "s/07/b", 7, fresh).error()),
            "StableBucketSchema(\"futures-stable-bucket-v1\")");
}

// The valid instrument the rows start from. Its start time of 10 is the value the terminal rows
// are measured against.
StableInstrument listed() {
  StableInstrument s;
  s.canonical = "future:XDCE:QA2501";
  s.revision = 1;
  s.first_trading_date = "2024-01-02";
  s.source_start_ts = 10;
  s.source_start_reason = "listing_verified";
  return s;
}

TEST(FuturesManifest, StableInstrumentRules) {
  struct Row {
    const char* name;
    std::function<void(StableInstrument&)> edit;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"listed", [](StableInstrument&) {}, true},
      {"revision 0", [](StableInstrument& s) { s.revision = 0; }, false},
      {"current source with a start", [](StableInstrument& s) { s.source_start_reason = "current_source_verified"; }, false},
      {"current source without start", [](StableInstrument& s) {
         // The three edits belong together: this reason allows no start time, and a first date may
         // not stand without one.
         s.source_start_reason = "current_source_verified";
         s.source_start_ts.reset();
         s.first_trading_date.reset();
       }, true},
      {"start 0", [](StableInstrument& s) { s.source_start_ts = 0; }, false},
      {"start without date", [](StableInstrument& s) { s.first_trading_date.reset(); }, false},
      {"unknown reason", [](StableInstrument& s) { s.source_start_reason = "guessed"; }, false},
      {"terminal", [](StableInstrument& s) {
         s.terminal_trading_date = "2024-03-01";
         s.terminal_reason = "official_tenth_open_day_expiry";
         // Equal to the start time of 10, the lowest end that is accepted.
         s.terminal_source_end_ts = 10;
       }, true},
      {"terminal ending before its start", [](StableInstrument& s) {
         s.terminal_trading_date = "2024-03-01";
         s.terminal_reason = "source_end_verified";
         // One below the start of 10, with date and reason valid, so the end time alone is at
         // fault.
         s.terminal_source_end_ts = 9;
       }, false},
      {"terminal date without reason", [](StableInstrument& s) {
         s.terminal_trading_date = "2024-03-01";
         // Lies after the start, which leaves the missing reason as the only broken rule.
         s.terminal_source_end_ts = 20;
       }, false},
      {"terminal without end time", [](StableInstrument& s) {
         s.terminal_trading_date = "2024-03-01";
         s.terminal_reason = "source_end_verified";
       }, false},
      {"unknown terminal reason", [](StableInstrument& s) {
         s.terminal_trading_date = "2024-03-01";
         s.terminal_reason = "delisted";
         s.terminal_source_end_ts = 20;
       }, false},
      {"date with slashes", [](StableInstrument& s) { s.first_trading_date = "2024/01/02"; }, false},
      {"key in another case", [](StableInstrument& s) { s.canonical = "future:xdce:qa2501"; }, false},
  };
  for (const Row& row : rows) {
    StableInstrument s = listed();
    row.edit(s);
    auto r = check_stable_instrument("future:XDCE:QA2501", s);
    EXPECT_EQ(r.has_value(), row.ok) << row.name;
    if (!r) {
      // Every failing row gives the same error, naming the key passed in even where the
      // instrument's own `canonical` was changed.
      EXPECT_EQ(render_authority_error(r.error()), "InstrumentIdentity(\"future:XDCE:QA2501\")") << row.name;
    }
  }
  // The instrument is valid in itself, so the check goes on to the sealed objects, where an object
  // with nothing but a key is refused and reported by that key.
  StableInstrument bad_object = listed();
  HistoryObject o;
  o.key = "k/o";
  bad_object.sealed_objects["1m"].push_back(o);
  EXPECT_EQ(render_authority_error(check_stable_instrument("future:XDCE:QA2501", bad_object).error()),
            "ObjectReferenceInvalid(\"k/o\")");
}

TEST(FuturesManifest, StableBucketMustBeCanonical) {
  testing::ReleaseBuilder b(40, 2);
  auto texts = b.artifact_texts();
  std::string text;
  for (const auto& [key, t] : texts) {
    // Skips buckets without instruments, so the comparison with the generic writer below covers
    // instrument records and not just an empty map.
    if (key.starts_with("futures-stable/") && t.find("\"instruments\":{}") == std::string::npos) {
      text = t;
      break;
    }
  }
  ASSERT_FALSE(text.empty());
  // The key only labels errors in this call; parsing does not compare it with the bucket the text
  // names.
  auto bucket = parse_stable_bucket(testing::as_bytes(text), "k/01/b");
  ASSERT_TRUE(bucket);
  // The reader accepts only what the bucket writer writes, so the writer is
  // held against the generic canonical form of the same document.
  auto doc = JsonDocument::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(canonical_stable_bucket(*bucket), write_canonical_json(to_json_value(doc->root())));
  // One leading blank leaves the JSON readable but makes the bytes differ from the text written
  // back.
  EXPECT_EQ(render_authority_error(parse_stable_bucket(testing::as_bytes(" " + text), "k/01/b").error()),
            "ObjectNotCanonical(\"k/01/b\")");
  // Instruments in reverse order read but are not canonical.
  std::string reversed = "{\"bucket\":\"01\",\"instruments\":{\"b\":" + canonical_stable_instrument(listed()) +
                         ",\"a\":" + canonical_stable_instrument(listed()) + "},\"schema\":\"futures-stable-bucket-v2\"}";
  // The map puts "a" before "b", so the text written back has the two in the other order and the
  // comparison fails.
  EXPECT_EQ(render_authority_error(parse_stable_bucket(testing::as_bytes(reversed), "k/01/b").error()),
            "ObjectNotCanonical(\"k/01/b\")");
  // A missing member fails while the record is decoded, before the canonical comparison, hence the
  // Json kind.
  auto unreadable = parse_stable_bucket(testing::as_bytes("{\"bucket\":\"01\"}"), "k/01/b");
  EXPECT_EQ(unreadable.error().kind, AuthorityErrorKind::kJson);
  EXPECT_NE(unreadable.error().text.find("missing field `schema`"), std::string::npos) << unreadable.error().text;
}

TEST(FuturesManifest, StableSetIdentityIgnoresListOrder) {
  std::vector<ObjectRef> refs = {{"b/01/x", 2, std::string(64, 'b')}, {"a/00/x", 1, std::string(64, 'a')}};
  // The expected text is spelled out by hand, with "a/00/x" first although the list starts with
  // "b/01/x". That pins the sorting, the member order within a reference and the absence of
  // blanks.
  const std::string expected =
      sha256_hex("[{\"bytes\":1,\"key\":\"a/00/x\",\"sha256\":\"" + std::string(64, 'a') +
                 "\"},{\"bytes\":2,\"key\":\"b/01/x\",\"sha256\":\"" + std::string(64, 'b') + "\"}]");
  EXPECT_EQ(compute_stable_set_identity(refs), expected);
  std::swap(refs[0], refs[1]);
  EXPECT_EQ(compute_stable_set_identity(refs), expected);
}

}  // namespace
}  // namespace cme
