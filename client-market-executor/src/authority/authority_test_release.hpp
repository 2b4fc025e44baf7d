// Test support: builds canonical signed futures authority releases and web
// authority roots from typed records, signed with Ed25519 keys made at test
// time. Shared by the authority tests and the verification benchmark.
//
// A release is built in two steps so that a test can break it anywhere:
// `artifact_texts()` writes every artifact from the records (which a test may
// change first), and `seal()` binds the (possibly edited) texts by length and
// digest into a signed manifest.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "authority/active_overlay.hpp"
#include "authority/coverage_catalog.hpp"
#include "authority/futures_manifest.hpp"
#include "authority/web_authority.hpp"
#include "base64.hpp"
#include "canonical_json.hpp"
#include "support/test_paths.hpp"
#include "embedded_assets.hpp"

namespace cme::testing {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::vector<std::uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string hex_of(char c) { return std::string(64, c); }

// An Ed25519 key pair made by OpenSSL for this run.
class TestSigner {
 public:
  explicit TestSigner(std::string key_id = "release-key") : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey_);
    EVP_PKEY_CTX_free(ctx);
    std::size_t len = public_key_.size();
    EVP_PKEY_get_raw_public_key(pkey_, public_key_.data(), &len);
  }
  virtual ~TestSigner() { EVP_PKEY_free(pkey_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The URL-safe unpadded signature of `message`.
  virtual std::string sign(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey_);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return encode_base64url_nopad(sig);
  }
  const std::string& key_id() const { return key_id_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }
  std::string public_key_base64() const { return encode_base64_standard(public_key_); }
  ExecutorKeySet key_set() const { return ExecutorKeySet{{key_id_, public_key_}}; }
  std::map<std::string, std::string> public_keys() const { return {{key_id_, public_key_base64()}}; }
  SignatureEnvelope envelope(std::string_view message) const {
    return SignatureEnvelope{"Ed25519", key_id_, sign(message)};
  }

 protected:
  TestSigner(std::string key_id, Ed25519PublicKey key) : key_id_(std::move(key_id)), public_key_(key) {}
  std::string key_id_;
  Ed25519PublicKey public_key_{};
  EVP_PKEY* pkey_ = nullptr;
};

// A signer that is not the project's: the `openssl` command line makes the
// key and signs (`openssl pkeyutl -sign -rawin`), through files in a private
// temporary folder, removed with the signer. `ok()` is false when the command
// is missing or failed.
class OpensslCliSigner : public TestSigner {
 public:
  explicit OpensslCliSigner(std::string key_id = "cli-key") : TestSigner(std::move(key_id), Ed25519PublicKey{}) {
    if (!run("openssl genpkey -algorithm ed25519 -out " + path("key.pem")) ||
        !run("openssl pkey -in " + path("key.pem") + " -pubout -outform DER -out " + path("pub.der"))) {
      return;
    }
    std::string der = read(path("pub.der"));
    if (der.size() < 32) return;
    std::copy(der.end() - 32, der.end(), public_key_.begin());
    ok_ = true;
  }
  bool ok() const { return ok_; }
  std::string sign(std::string_view message) const override {
    {
      std::ofstream out(path("msg.bin"), std::ios::binary);
      out.write(message.data(), static_cast<std::streamsize>(message.size()));
    }
    if (!run("openssl pkeyutl -sign -rawin -inkey " + path("key.pem") + " -in " + path("msg.bin") + " -out " +
             path("sig.bin"))) {
      return {};
    }
    return encode_base64url_nopad(as_bytes(read(path("sig.bin"))));
  }

 private:
  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }
  static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
  static std::string read(const std::string& file) {
    return orv::test::read_file_or_empty(file);
  }
  orv::test::TempDir dir_;
  bool ok_ = false;
};

// A signed manifest with its artifacts.
struct Release {
  ManifestPayload payload;
  std::string manifest;
  std::vector<DecodedArtifact> artifacts;

  DecodedArtifact* artifact(std::string_view key) {
    for (DecodedArtifact& a : artifacts) {
      if (a.reference.key == key) return &a;
    }
    return nullptr;
  }
  // Signs `payload` again and writes the canonical document.
  void resign(const TestSigner& signer) {
    SignedMarketManifest m{payload, signer.envelope(canonical_manifest_payload(payload))};
    manifest = canonical_signed_manifest(m);
  }
};

inline std::string bucket_key(unsigned bucket) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "futures-stable/%02u/bucket-v2.json", bucket);
  return buf;
}
inline constexpr std::string_view kOverlayKey = "futures-overlay/active-v2.json";
inline constexpr std::string_view kCatalogKey = "futures-catalog/coverage-v2.json";

// The canonical id of generated instrument `i`.
inline std::string instrument_canonical(int i) { return "future:XDCE:QA" + std::to_string(2501 + i); }

class ReleaseBuilder {
 public:
  // `instruments` live instruments with `objects` history objects each (the
  // last one current, the others sealed); every fifth also has a hot pack and
  // every seventh has ended.
  explicit ReleaseBuilder(int instruments = 200, int objects = 3, std::uint64_t release_revision = 1) {
    payload.schema = std::string(kManifestSchema);
    payload.generation = "cn-futures-gen-1";
    payload.release_revision = release_revision;
    payload.through_trading_date = "2025-06-30";
    payload.market_profile_sha256 = hex_of('1');
    payload.rule_sha256 = sha256_hex(embedded::cn_rules_2026_11_27());
    payload.calendar_sha256 = sha256_hex(embedded::cn_calendar_2021());
    payload.derivation_graph_sha256 = hex_of('2');
    payload.engine_abi = "orv-engine-abi-2";
    payload.previous_manifest_sha256 = hex_of('3');
    SourceCompatibility edge{"edge-main",  "eo-v1",      "handoff-v1", "live-v1",    "raw_unadjusted", "tick-v1",
                             "volume-v1",  "oi-v1",      hex_of('1'),  payload.rule_sha256, payload.calendar_sha256,
                             "orv-engine-abi-2"};
    payload.source_compatibility = {edge};
    for (int i = 0; i < instruments; ++i) add_instrument(instrument_canonical(i), objects, i);
  }

  // Adds a live instrument with consistent stable, overlay and catalog views.
  void add_instrument(const std::string& canonical, int objects, int salt) {
    StableInstrument s;
    s.canonical = canonical;
    s.revision = 1 + static_cast<std::uint64_t>(salt % 3);
    s.source_start_reason = "listing_verified";
    const std::int64_t start = 1704153600 + salt;  // 2024-01-02 00:00 UTC
    s.source_start_ts = start;
    s.first_trading_date = "2024-01-02";
    const bool ended = salt % 7 == 6;
    std::vector<HistoryObject> objs;
    for (int j = 0; j < objects; ++j) {
      HistoryObject o;
      o.key = "futures/history/v1/objects/" + canonical + "/" + std::to_string(j) + ".arrow";
      o.bytes = 4096 + static_cast<std::uint64_t>(j);
      o.sha256 = sha256_hex(o.key);
      const bool current = j == objects - 1;
      o.period = current ? "1d" : "1m";
      o.segment = current ? "daily" : "minute-" + std::to_string(j);
      if (!current) o.trading_month = "24" + std::to_string(10 + j % 3);
      o.rows = 240;
      o.t_min = start + static_cast<std::int64_t>(j) * 86400 * 10;
      o.t_max = o.t_min + 86400 * 9;
      o.first_trading_date = j == 0 ? 20240102 : 20240102 + j;
      o.last_trading_date = 20240111 + j;
      objs.push_back(o);
    }
    ActiveCoverage a;
    a.canonical = canonical;
    a.revision = s.revision + 1;
    a.price_mode = "raw_unadjusted";
    a.source_contract = "tdx-exhq-category8-sparse-v1";
    a.selected_first_trading_date = "2024-01-02";
    a.selected_last_trading_date = "2025-06-30";
    a.dynamic_roles = {"main"};
    for (int j = 0; j < objects; ++j) {
      (j == objects - 1 ? a.current_objects : s.sealed_objects)[objs[static_cast<std::size_t>(j)].period].push_back(
          objs[static_cast<std::size_t>(j)]);
    }
    if (ended && !objs.empty()) {
      // The current object ends last; it ends on the terminal day.
      s.terminal_trading_date = "2024-01-20";
      s.terminal_source_end_ts = objs.back().t_max;
      s.terminal_reason = "source_end_verified";
      a.selected_last_trading_date = "2024-01-20";
      a.current_objects["1d"].back().last_trading_date = 20240120;
    }
    if (salt % 5 == 4) {
      HotPackObject h;
      h.key = "futures/history/v1/hot/" + canonical + ".pack";
      h.bytes = 777;
      h.sha256 = sha256_hex(h.key);
      h.rows = 10;
      h.limit_per_period = 500;
      h.rows_by_period = {{"1m", 10}, {"5m", 0}};
      h.coverage_by_period = {{"1m", HotPackCoverage{10, start, start + 600, 20240102, 20240102}}, {"5m", std::nullopt}};
      a.hot_pack = h;
    }
    stable[canonical] = s;
    overlay_entries[canonical] = a;
    catalog_entries[canonical] = entry_for(s, a);
  }

  // The catalog entry that agrees with a stable record and its coverage; the
  // references are listed newest first, as a publisher may.
  static CoverageEntry entry_for(const StableInstrument& s, const ActiveCoverage& a) {
    CoverageEntry e;
    e.canonical = a.canonical;
    e.price_mode = a.price_mode;
    e.source_contract = a.source_contract;
    e.stable_instrument_sha256 = sha256_hex(canonical_stable_instrument(s));
    e.selected_first_trading_date = a.selected_first_trading_date;
    e.selected_last_trading_date = a.selected_last_trading_date;
    e.completeness_proof_sha256 = hex_of('4');
    for (const auto& [period, list] : a.current_objects) {
      for (const HistoryObject& o : list) e.object_refs.push_back(ObjectRef{o.key, o.bytes, o.sha256});
    }
    if (a.hot_pack) e.object_refs.push_back(ObjectRef{a.hot_pack->key, a.hot_pack->bytes, a.hot_pack->sha256});
    std::reverse(e.object_refs.begin(), e.object_refs.end());
    return e;
  }

  // Every artifact text by key: the 64 buckets, the overlay and the catalog.
  std::map<std::string, std::string> artifact_texts() const {
    std::map<std::string, std::string> out;
    std::vector<StableBucket> buckets(kStableBucketCount);
    for (unsigned b = 0; b < kStableBucketCount; ++b) {
      char two[3] = {static_cast<char>('0' + b / 10), static_cast<char>('0' + b % 10), 0};
      buckets[b].schema = std::string(kStableBucketSchema);
      buckets[b].bucket = two;
    }
    for (const auto& [canonical, s] : stable) buckets[stable_bucket_of(canonical)].instruments.emplace(canonical, s);
    for (unsigned b = 0; b < kStableBucketCount; ++b) out[bucket_key(b)] = canonical_stable_bucket(buckets[b]);
    ActiveOverlay o;
    o.schema = std::string(kActiveOverlaySchema);
    o.generation = payload.generation;
    o.overlay_revision = payload.release_revision;
    o.base_stable_set_sha256 = "";  // set in seal(): depends on the bucket texts
    o.previous_manifest_sha256 = payload.previous_manifest_sha256;
    o.instruments = overlay_entries;
    out[std::string(kOverlayKey)] = canonical_active_overlay(o);
    CoverageCatalog c;
    c.schema = std::string(kCoverageCatalogSchema);
    c.generation = payload.generation;
    c.entries = catalog_entries;
    out[std::string(kCatalogKey)] = canonical_coverage_catalog(c);
    return out;
  }

  // Binds the texts into a signed manifest. The overlay's and catalog's
  // stable set identity is filled in here when a text leaves it empty.
  Release seal(std::map<std::string, std::string> texts, const TestSigner& signer,
               const std::function<void(ManifestPayload&)>& edit_payload = {}) const {
    Release r;
    r.payload = payload;
    r.payload.stable_buckets.clear();
    for (unsigned b = 0; b < kStableBucketCount; ++b) {
      const std::string key = bucket_key(b);
      r.payload.stable_buckets.push_back(ref_of(key, texts[key]));
    }
    r.payload.stable_set_sha256 = compute_stable_set_identity(r.payload.stable_buckets);
    const std::string empty_base = "\"base_stable_set_sha256\":\"\"";
    const std::string filled = "\"base_stable_set_sha256\":\"" + r.payload.stable_set_sha256 + "\"";
    for (const auto& key : {std::string(kOverlayKey), std::string(kCatalogKey)}) {
      std::string& t = texts[key];
      if (auto at = t.find(empty_base); at != std::string::npos) t.replace(at, empty_base.size(), filled);
    }
    r.payload.active_overlay = ref_of(std::string(kOverlayKey), texts[std::string(kOverlayKey)]);
    r.payload.per_symbol_coverage_catalog = ref_of(std::string(kCatalogKey), texts[std::string(kCatalogKey)]);
    if (edit_payload) edit_payload(r.payload);
    for (const auto& [key, text] : texts) r.artifacts.push_back(DecodedArtifact{ref_of(key, text), to_bytes(text)});
    r.resign(signer);
    return r;
  }

  Release build(const TestSigner& signer) const { return seal(artifact_texts(), signer); }

  static ObjectRef ref_of(const std::string& key, std::string_view text) {
    return ObjectRef{key, text.size(), sha256_hex(text)};
  }

  ManifestPayload payload;
  std::map<std::string, StableInstrument> stable;
  std::map<std::string, ActiveCoverage> overlay_entries;
  std::map<std::string, CoverageEntry> catalog_entries;
};

// A web authority root over a release: the release's manifest as its index,
// a metadata document, and the embedded rules and calendar texts.
struct WebRelease {
  std::string root_json;
  std::vector<DecodedArtifact> artifacts;
  WebAuthorityBody body;
};

inline constexpr std::string_view kWebIndexKey = "futures/web-v2/index/manifest.json";
inline constexpr std::string_view kWebMetadataKey = "futures/web-v2/metadata.json";
inline constexpr std::string_view kWebRulesKey = "futures/web-v2/rules.json";
inline constexpr std::string_view kWebCalendarKey = "futures/web-v2/calendar.json";

// The metadata record of an instrument; no catalog entry.
inline std::string web_metadata_record(const std::string& canonical, std::string_view kind = "month",
                                       std::string_view catalog_entry = "null") {
  return "{\"canonical\":\"" + canonical + "\",\"instrument_kind\":\"" + std::string(kind) + "\",\"catalog_entry\":" +
         std::string(catalog_entry) + ",\"unavailable_periods\":{},\"verified_no_trade_dates\":[20240105]}";
}

class WebReleaseBuilder {
 public:
  explicit WebReleaseBuilder(const Release& release) : release_(release) {
    body.schema = std::string(kWebAuthoritySchema);
    body.revision = release.payload.release_revision;
    body.previous_sha256 = hex_of('5');
    body.source_manifest_sha256 = hex_of('6');
    rules_text = std::string(embedded::cn_rules_2026_11_27());
    calendar_text = std::string(embedded::cn_calendar_2021());
  }

  // A metadata document naming every instrument of `canonicals`.
  void set_metadata_for(const std::vector<std::string>& canonicals) {
    std::string m = "{\"schema\":\"" + std::string(kWebMetadataSchema) + "\",\"source_manifest_sha256\":\"" +
                    body.source_manifest_sha256 + "\",\"instruments\":{";
    for (std::size_t i = 0; i < canonicals.size(); ++i) {
      if (i) m += ',';
      m += "\"" + canonicals[i] + "\":" + web_metadata_record(canonicals[i]);
    }
    metadata_text = m + "}}";
  }

  WebRelease build(const TestSigner& signer, const std::function<void(WebAuthorityBody&)>& edit_body = {}) const {
    WebRelease w;
    w.artifacts = release_.artifacts;
    auto add = [&](std::string_view key, const std::string& text) {
      ObjectRef ref{std::string(key), text.size(), sha256_hex(text)};
      w.artifacts.push_back(DecodedArtifact{ref, to_bytes(text)});
      return ref;
    };
    w.body = body;
    w.body.index = add(kWebIndexKey, release_.manifest);
    w.body.metadata = add(kWebMetadataKey, metadata_text);
    w.body.rules = add(kWebRulesKey, rules_text);
    w.body.calendar = add(kWebCalendarKey, calendar_text);
    if (edit_body) edit_body(w.body);
    SignedWebAuthority root{w.body, signer.envelope(canonical_web_authority_body(w.body))};
    w.root_json = canonical_signed_web_authority(root);
    return w;
  }

  WebAuthorityBody body;
  std::string metadata_text;
  std::string rules_text;
  std::string calendar_text;

 private:
  const Release& release_;
};

}  // namespace cme::testing
