/*
 * Tests Ed25519 decoding and verification, the base64 codecs, and the path from JSON text to
 * verified signatures and fetched object bytes. Most tests run a table of cases, where a refusal
 * is compared as text: an error name, a rendered error or a parser message. Signatures come either
 * from fixed vectors or from a key pair generated with OpenSSL during the run. The later tests
 * chain the functions as a caller would: parse, decode the base64, then verify or fetch.
 */
#include "signed_document.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base64.hpp"
#include "canonical_json.hpp"

namespace cme {
namespace {

// Reads two digits per byte; an odd last digit is ignored and empty text gives no bytes.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Bytes not given stay zero, so arr<32>("02") is 02 followed by 31 zero bytes. The text must not
// describe more than N bytes, because the copy is bounded by the input and not by the array.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto v = hex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}
std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Ed25519, KnownAnswers) {
  struct Case {
    const char* key;
    const char* message;
    const char* signature;
  };
  // RFC 8032 section 7.1, tests 1 to 3.
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    auto key = arr<32>(c.key);
    auto sig = arr<64>(c.signature);
    std::string msg = str(hex(c.message));
    EXPECT_TRUE(ed25519_public_key_decodes(key)) << c.key;
    EXPECT_TRUE(ed25519_verify(key, msg, sig)) << c.key;
    // Each vector is also tried with one thing changed, first the message and then the signature,
    // so a verifier that accepts everything cannot pass.
    EXPECT_FALSE(ed25519_verify(key, msg + "x", sig)) << c.key;
    auto flipped = sig;
    // Byte 0 belongs to the first half of the signature, the encoded point R.
    flipped[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(key, msg, flipped)) << c.key;
    // The scalar half raised by the group order is refused (no malleability).
    auto big = sig;
    // The scalar is stored little-endian, so byte 63 is its top byte. Setting the four high bits
    // makes it at least 15 * 2^252, well above the group order of roughly 2^252.
    big[63] |= 0xF0;
    EXPECT_FALSE(ed25519_verify(key, msg, big)) << c.key;
  }
  // y = 2 is not the y of any curve point.
  auto bad = arr<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519_public_key_decodes(bad));
  // y = 1 is the neutral element, with x = 0: a valid encoding even though it is a degenerate
  // point.
  EXPECT_TRUE(ed25519_public_key_decodes(arr<32>("0100000000000000000000000000000000000000000000000000000000000000")));

  // Strict decoding: y must be below p = 2^255 - 19, and x = 0 has no negative
  // form. p, p + 1 and p + 2 reduce to 0, 1 and 2 (y = 0 and y = 1 are points).
  const std::string ff(60, 'f');
  struct Encoding {
    const char* name;
    std::string key;
    bool decodes;
  };
  // Keys are little-endian: a first byte, 30 bytes of ff and a last byte make 32. "ed" + ff + "7f"
  // is therefore 2^255 - 19, which is p itself. The top bit of the last byte is the sign of x, so
  // 7f and ff differ in that bit alone. In the final case 1a becomes 9a, which names the point
  // with the opposite x and still decodes.
  const Encoding encodings[] = {
      {"y = 1, x = 0", "01" + std::string(62, '0'), true},
      {"y = 1, x = 0 with the sign bit", "01" + std::string(60, '0') + "80", false},
      {"y = p - 1, x = 0", "ec" + ff + "7f", true},
      {"y = p - 1, x = 0 with the sign bit", "ec" + ff + "ff", false},
      {"y = p", "ed" + ff + "7f", false},
      {"y = p + 1", "ee" + ff + "7f", false},
      {"y = p + 1 with the sign bit", "ee" + ff + "ff", false},
      {"y = 2^255 - 1", "ff" + ff + "7f", false},
      {"RFC 8032 test 1 key with the sign bit flipped",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707519a", true},
  };
  for (const Encoding& e : encodings) {
    EXPECT_EQ(ed25519_public_key_decodes(arr<32>(e.key)), e.decodes) << e.name;
  }
}

TEST(SignedDocument, Base64Codecs) {
  struct Case {
    const char* text;
    bool url;
    const char* expected_hex;  // "-" for refused
  };
  // "Zg==" and "Zh==" differ only in the four bits left over after the byte 66: g leaves 0000, h
  // leaves 0001. Non-zero leftovers are refused, so that one byte string has one text. A lone "Z"
  // holds six bits, too few for a byte.
  const Case cases[] = {
      {"", false, ""},         {"Zg==", false, "66"},   {"Zm8=", false, "666f"}, {"Zm9v", false, "666f6f"},
      {"Zg", false, "-"},      {"Zg=", false, "-"},     {"Zg===", false, "-"},   {"Zh==", false, "-"},
      {"Zm9v\n", false, "-"},  {"+/+/", false, "fbffbf"}, {"-_-_", false, "-"}, {"Z=g=", false, "-"},
      {"-_-_", true, "fbffbf"}, {"+/+/", true, "-"},  {"Zg", true, "66"},      {"Zg==", true, "-"},
      {"Zh", true, "-"},       {"Z", true, "-"},
  };
  for (const Case& c : cases) {
    auto r = c.url ? decode_base64url_nopad(c.text) : decode_base64_standard(c.text);
    // The marker keeps a refusal apart from a successful empty result, since "" decodes to no
    // bytes.
    std::string got = "-";
    if (r) {
      got.clear();
      for (auto b : *r) {
        // Two hex digits and the terminating zero.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        got += buf;
      }
    }
    EXPECT_EQ(got, c.expected_hex) << c.text << (c.url ? " url" : " std");
  }
  // Five bytes leave a group of two, so the standard form ends in one "=" and the URL-safe form is
  // one character shorter. The bits also hit both characters in which the alphabets differ.
  const std::uint8_t ff[] = {0xfb, 0xff, 0xfb, 0xff, 0x01};
  EXPECT_EQ(encode_base64_standard(ff), "+//7/wE=");
  EXPECT_EQ(encode_base64url_nopad(ff), "-__7_wE");
}

TEST(SignedDocument, ObjectRefs) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::string sha(64, 'a');
  // The expected column holds the canonical object for input that parses and the error detail for
  // input that does not. The hash "s" is accepted in the first two rows because parsing does not
  // check its format.
  const Case cases[] = {
      {R"({"sha256":"s","key":"a/b","bytes":3})", R"({"bytes":3,"key":"a/b","sha256":"s"})"},
      {R"(["a/b",3,"s"])", R"({"bytes":3,"key":"a/b","sha256":"s"})"},
      {R"(["a/b","s",3])", "invalid type: string \"s\", expected u64 at line 1 column 8"},
      {R"({"key":"a","bytes":1,"sha256":"s","extra":0})",
       "unknown field `extra`, expected one of `key`, `bytes`, `sha256` at line 1 column 35"},
      {R"({"key":"a","bytes":-1,"sha256":"s"})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"key":"a","bytes":1.5,"sha256":"s"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"key":"a","key":"b"})", "duplicate field `key` at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto d = JsonDocument::parse(c.text, JsonSource::kDocument);
    auto r = parse_object_ref(d->root());
    EXPECT_EQ(r ? write_canonical_json(write_object_ref(*r)) : r.error().detail, c.expected) << c.text;
  }
  struct Check {
    ObjectRef ref;
    bool ok;
  };
  // Every refused row breaks one rule and keeps the rest valid. The last one has the right length
  // of 64 but ends in an upper-case letter.
  const Check checks[] = {
      {{"futures/a", 1, sha}, true},         {{"", 1, sha}, false},
      {{"/futures/a", 1, sha}, false},       {{"futures/a..b", 1, sha}, false},
      {{"futures/../a", 1, sha}, false},     {{"futures/a", 0, sha}, false},
      {{"futures/a", 1, std::string(63, 'a')}, false}, {{"futures/a", 1, std::string(63, 'a') + "A"}, false},
  };
  for (const Check& c : checks) {
    auto r = check_object_ref(c.ref);
    EXPECT_EQ(r.has_value(), c.ok) << c.ref.key;
    if (!r) {
      // The error carries the key exactly as given, even when the key is empty.
      EXPECT_EQ(r.error(), (AuthorityError{AuthorityErrorKind::kObjectReferenceInvalid, c.ref.key}));
    }
  }
  EXPECT_EQ(render_authority_error({AuthorityErrorKind::kObjectMissing, "futures/a"}), "ObjectMissing(\"futures/a\")");
  EXPECT_EQ(render_authority_error({AuthorityErrorKind::kObjectReferenceInvalid, ""}), "ObjectReferenceInvalid(\"\")");
  EXPECT_EQ(render_authority_error({AuthorityErrorKind::kJson, "a\"b\\c\nd\x01"}), "Json(\"a\\\"b\\\\c\\nd\\u{1}\")");
  // C1 controls (U+0080..U+009F, such as U+0085 NEXT LINE) are escaped like
  // the C0 ones; other characters, U+00A0 included, stay as they are.
  EXPECT_EQ(render_authority_error({AuthorityErrorKind::kObjectReferenceInvalid, "x\u0085y\u0080\u009f\u00a0\u00e9"}),
            "ObjectReferenceInvalid(\"x\\u{85}y\\u{80}\\u{9f}\u00a0\u00e9\")");
  // This kind carries no text, so a text set by mistake is not shown.
  EXPECT_EQ(render_authority_error({AuthorityErrorKind::kManifestSchema, "ignored"}), "ManifestSchema");
}

// A key pair made for this test run, and the signature of a message under it.
struct TestKey {
  Ed25519PublicKey public_key{};
  EVP_PKEY* pkey = nullptr;
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    // Passed in as the buffer's capacity and overwritten by OpenSSL with the number of bytes
    // written.
    std::size_t len = public_key.size();
    EVP_PKEY_get_raw_public_key(pkey, public_key.data(), &len);
  }
  // The struct owns pkey from generation until here, so an instance must not be copied: both
  // copies would free the same key.
  ~TestKey() { EVP_PKEY_free(pkey); }
  std::string sign(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing. It also has no incremental
    // mode in OpenSSL, so the whole message goes through one EVP_DigestSign call.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    // The same encoding that the envelope's signature_base64url member is read with.
    return encode_base64url_nopad(sig);
  }
};

TEST(SignedDocument, SignatureCheckOfADocumentSignedAtTestTime) {
  TestKey key;
  // The payload as the signer built it; the document as received lists its
  // members in another order and with white space.
  const std::string payload_canonical = R"({"generation":"g1","objects":[{"bytes":3,"key":"a/b","sha256":"s"}],"revision":7})";
  // Signs the canonical text, not the text of the document built next.
  const std::string signature = key.sign(payload_canonical);
  const std::string document = R"({ "signature": {"algorithm":"Ed25519","key_id":"k1","signature_base64url":")" +
                               signature + R"("},
    "payload": {"revision": 7, "objects": [{"key":"a/b","sha256":"s","bytes":3}], "generation": "g1"} })";
  auto doc = JsonDocument::parse(document, JsonSource::kDocument);
  ASSERT_TRUE(doc.has_value());
  auto envelope = parse_signature_envelope(*doc->root().find("signature"));
  ASSERT_TRUE(envelope.has_value());
  std::string message = write_canonical_json(to_json_value(*doc->root().find("payload")));
  // The whole scheme rests on this equality: rewriting the received payload must give the very
  // bytes that were signed, whatever its member order and white space were.
  ASSERT_EQ(message, payload_canonical);

  // Public keys use padded standard base64, while signatures use the unpadded URL-safe form.
  auto keys = check_executor_keys({{"k1", encode_base64_standard(key.public_key)}});
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(verify_document_signature(*envelope, *keys, message).has_value());

  // Reduces the outcome to one string, so that success and each error kind fit in the same
  // expected column.
  auto kind_of = [&](const SignatureEnvelope& e, const ExecutorKeySet& ks, std::string_view msg) {
    auto r = verify_document_signature(e, ks, msg);
    return r ? std::string("ok") : std::string(authority_error_name(r.error().kind));
  };
  SignatureEnvelope e = *envelope;
  struct Case {
    std::string name;
    SignatureEnvelope envelope;
    std::string message;
    const char* expected;
  };
  // Edits a copy, so each case starts again from the valid envelope.
  auto with = [&](auto edit) {
    SignatureEnvelope x = e;
    edit(x);
    return x;
  };
  auto raw_sig = *decode_base64url_nopad(e.signature_base64url);
  std::vector<std::uint8_t> sig63(raw_sig.begin(), raw_sig.end() - 1);
  std::vector<std::uint8_t> sig65 = raw_sig;
  sig65.push_back(0);
  // A message whose signature's standard encoding holds "+" or "/" (most do).
  std::string alphabet_message, alphabet_url, alphabet_standard;
  // Ed25519 signatures are deterministic, so the message itself must change to get another
  // signature; the counter does that. The loop stops at the first encoding with "+" or "/", and
  // the assertion after it fails if 200 tries find none.
  for (int i = 0; i < 200 && alphabet_standard.find_first_of("+/") == std::string::npos; ++i) {
    alphabet_message = message + std::to_string(i);
    alphabet_url = key.sign(alphabet_message);
    alphabet_standard = encode_base64_standard(*decode_base64url_nopad(alphabet_url));
    // 64 bytes leave one over after groups of three, so the standard form always ends in "==".
    // Erasing from the first "=" leaves 86 characters.
    alphabet_standard.erase(alphabet_standard.find('='));
  }
  ASSERT_NE(alphabet_standard.find_first_of("+/"), std::string::npos);
  // Each failing case has a single fault, so it passes the checks that come before the one it
  // names. The 63- and 65-byte signatures are valid base64 and fail on length alone.
  const std::vector<Case> cases = {
      {"changed payload", e, R"({"generation":"g2","objects":[],"revision":7})", "SignatureInvalid"},
      {"lower-case algorithm", with([](auto& x) { x.algorithm = "ed25519"; }), message, "SignatureAlgorithm"},
      {"unknown key", with([](auto& x) { x.key_id = "k2"; }), message, "SignatureKeyUnknown"},
      {"padded signature", with([](auto& x) { x.signature_base64url += "=="; }), message, "SignatureEncoding"},
      // Unpadded, so only its "+" or "/" can fail it; the same signature in the
      // URL-safe alphabet verifies.
      {"standard alphabet", with([&](auto& x) { x.signature_base64url = alphabet_standard; }), alphabet_message,
       "SignatureEncoding"},
      {"the same signature URL-safe", with([&](auto& x) { x.signature_base64url = alphabet_url; }), alphabet_message,
       "ok"},
      {"63 bytes", with([&](auto& x) { x.signature_base64url = encode_base64url_nopad(sig63); }), message, "SignatureEncoding"},
      {"65 bytes", with([&](auto& x) { x.signature_base64url = encode_base64url_nopad(sig65); }), message, "SignatureEncoding"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_of(c.envelope, *keys, c.message), c.expected) << c.name;

  // A key that is 32 bytes but no curve point passes the key-set check and
  // fails verification on its own.
  auto bad_keys = check_executor_keys({{"k1", encode_base64_standard(arr<32>("02"))}});
  ASSERT_TRUE(bad_keys.has_value());
  EXPECT_EQ(kind_of(e, *bad_keys, message), "SignatureEncoding");
  // The envelope still names "k1", but an empty set has no key to find.
  EXPECT_EQ(kind_of(e, ExecutorKeySet{}, message), "SignatureKeyUnknown");
}

TEST(SignedDocument, KeySetsAndArtifacts) {
  std::array<std::uint8_t, 32> ff{};
  // 256 one bits encode as 42 "/" characters, then "8" for the last four bits, then "=".
  ff.fill(0xff);
  const std::string standard = encode_base64_standard(ff);  // uses '/' and one '='
  std::string url = standard;
  std::replace(url.begin(), url.end(), '/', '_');
  struct Case {
    std::string value;
    bool ok;
  };
  // After the valid key come the wrong alphabet, missing padding, a well-formed text of only 31
  // bytes, and a leading space.
  const std::vector<Case> cases = {
      {standard, true},
      {url, false},
      {standard.substr(0, standard.size() - 1), false},
      {encode_base64_standard(std::span<const std::uint8_t>(ff.data(), 31)), false},
      {" " + standard, false},
  };
  for (const Case& c : cases) {
    // Key "a" is valid in every round, so a failure shows that one bad key refuses the whole set.
    auto r = check_executor_keys({{"a", standard}, {"b", c.value}});
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().code, "executor_key_invalid");
    }
  }
  EXPECT_TRUE(check_executor_keys({})->empty());

  // The first artifact is an object holding an array reference, the second an array holding an
  // object reference, so both forms are read at both levels. The extra member "note" is tolerated.
  // The first hash is the SHA-256 of "abc", which is what "YWJj" decodes to.
  auto d = JsonDocument::parse(R"([{"reference":["a/b",3,"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],"bytes_base64":"YWJj","note":1},
      [{"key":"c","bytes":1,"sha256":"x"},"Zg=="]])");
  auto artifacts = read_artifacts(d->root());
  ASSERT_TRUE(artifacts.has_value());
  // The second artifact claims the hash "x" and still decodes, since claims are not compared with
  // the bytes at this stage.
  auto decoded = decode_request_artifacts(*artifacts);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ(str((*decoded)[0].bytes), "abc");
  (*artifacts)[1].bytes_base64 = "Zg-=";
  // "-" belongs to the URL-safe alphabet only, so the standard decoder refuses the text and the
  // whole list fails.
  EXPECT_EQ(decode_request_artifacts(*artifacts).error().code, "executor_artifact_invalid");

  // This map owns its artifacts, which selects the overload that returns copied bytes.
  std::map<std::string, DecodedArtifact, std::less<>> by_key;
  by_key.emplace("a/b", (*decoded)[0]);
  const ObjectRef good{"a/b", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  struct Fetch {
    ObjectRef ref;
    const char* expected;
  };
  // The all-zero hash gives ObjectBytesMismatch, because the requested reference already differs
  // from the artifact's own before any hashing. "/a/b" is refused by the reference check before
  // the lookup, so it is not reported as missing.
  const Fetch fetches[] = {
      {good, "abc"},
      {{"a/c", 3, good.sha256}, "ObjectMissing(\"a/c\")"},
      {{"a/b", 4, good.sha256}, "ObjectBytesMismatch(\"a/b\")"},
      {{"a/b", 3, std::string(64, '0')}, "ObjectBytesMismatch(\"a/b\")"},
      {{"/a/b", 3, good.sha256}, "ObjectReferenceInvalid(\"/a/b\")"},
  };
  for (const Fetch& f : fetches) {
    auto r = fetch_referenced_object(f.ref, by_key);
    EXPECT_EQ(r ? str(*r) : render_authority_error(r.error()), f.expected) << f.ref.key;
  }
  // The artifact's bytes hash differently from what both references claim.
  by_key["a/b"].bytes = {'a', 'b', 'd'};
  // "abd" is still three bytes long, so the reference and length checks pass and only the hash can
  // fail.
  EXPECT_EQ(render_authority_error(fetch_referenced_object(good, by_key).error()), "ObjectShaMismatch(\"a/b\")");
}

}  // namespace
}  // namespace cme
