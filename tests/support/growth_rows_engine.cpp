// The growth table's rows of the engine's documents and the signed documents
// of the CDN: the futures client manifest and its stable buckets, the active
// overlay and the coverage catalogue, the web authority root, the key-ring and
// the authority cache's pointer. Each input is the canonical text the
// system's own writer gives for a record of n items, the only bytes these
// readers accept.
#include <string>
#include <vector>

#include "authority/active_overlay.hpp"
#include "authority/coverage_catalog.hpp"
#include "authority/futures_manifest.hpp"
#include "authority/web_authority.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/remote_history/descriptor_plan.hpp"
#include "backend/remote_history/manifest_readers.hpp"
#include "backend/remote_history/futures_keyring.hpp"
#include "backend/market/watch_pool_service.hpp"
#include "base64.hpp"
#include "derive/rule_assets.hpp"
#include "embedded_assets.hpp"
#include "executor_api/executor_api.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "market_requests.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"

namespace orv::test {

namespace {

// Builds inputs that grow with n and registers the rows that feed them to readers of engine and
// CDN documents. A generator fills a record in memory and passes it through the matching writer,
// or joins JSON text by hand where a row needs a request or a bare fragment. A row pairs such a
// generator with a callback that hands the text to one reader and reduces the result to accepted
// or refused. Registering runs no reader; it only appends to the caller's vector. Field values
// must keep the form the readers check, since a refused input would measure the refusal instead of
// the full read.
GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// The span points into the string's own buffer and copies nothing, so it is valid only while the
// string lives unchanged. The rows pass their input text, which outlives the reader call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sixty-four letters a have the length and alphabet of a SHA-256 digest in hex, but no object here
// is hashed to get them.
const std::string kSha(64, 'a');

// The index sets both the path and the size, so 5 gives objects/5.arrow with 1005 bytes.
// References differ as long as callers keep their index ranges apart; the digest is the same for
// all of them.
cme::ObjectRef object_ref(std::size_t i) {
  return {"objects/" + std::to_string(i) + ".arrow", 1000 + i, kSha};
}

// Distinct indexes give distinct symbols, so using them as map keys drops no record. Index 0 gives
// AU2000 and index 7999 gives AU9999; from 8000 on the number has five digits, and AU10000 sorts
// before AU2000 as text.
std::string futures_symbol(std::size_t i) { return "future:XSGE:AU" + std::to_string(2000 + i); }

// A manifest of n stable bucket references and n/4 compatibility edges.
std::string signed_manifest(std::size_t n) {
  cme::SignedMarketManifest m;
  m.payload.schema = cme::kManifestSchema;
  m.payload.generation = "g1";
  m.payload.release_revision = 3;
  m.payload.through_trading_date = "2025-11-28";
  m.payload.stable_set_sha256 = kSha;
  // The buckets take the indexes 0 to n-1. The overlay and the catalogue then take n and n+1, so
  // no object path occurs twice in the manifest.
  for (std::size_t i = 0; i < n; ++i) m.payload.stable_buckets.push_back(object_ref(i));
  m.payload.active_overlay = object_ref(n);
  m.payload.per_symbol_coverage_catalog = object_ref(n + 1);
  // One chained assignment gives the same digest to five fields; a digest field added to the
  // payload has to be set here or separately.
  m.payload.market_profile_sha256 = m.payload.rule_sha256 = m.payload.calendar_sha256 =
      m.payload.derivation_graph_sha256 = m.payload.previous_manifest_sha256 = kSha;
  m.payload.engine_abi = "cme-2";
  // Integer division: n = 5000 gives 1250 edges, and n below 4 gives none.
  for (std::size_t i = 0; i < n / 4; ++i) {
    cme::SourceCompatibility e;
    e.edge_id = "edge-" + std::to_string(i);
    e.eo_source_contract = e.handoff_source_contract = e.live_source_contract = "contract-v1";
    e.market_profile_sha256 = e.rule_sha256 = kSha;
    m.payload.source_compatibility.push_back(std::move(e));
  }
  // An Ed25519 signature has 64 bytes, or 512 bits, which take 86 base64url characters without
  // padding. The letter A stands for six zero bits, so the four spare bits at the end are zero
  // too. The text is not computed from the payload.
  m.signature = {"Ed25519", "key-1", std::string(86, 'A')};
  return cme::canonical_signed_manifest(m);
}

std::string stable_bucket(std::size_t n) {
  cme::StableBucket b;
  b.schema = cme::kStableBucketSchema;
  // The row for this document passes the name buckets/07.json along with the text; change the
  // number in both places together.
  b.bucket = "07";
  for (std::size_t i = 0; i < n; ++i) {
    cme::StableInstrument s;
    s.canonical = futures_symbol(i);
    // Revisions start at 1, so no record carries revision 0.
    s.revision = i + 1;
    s.first_trading_date = "2020-01-02";
    s.source_start_reason = "listed";
    // Both arguments refer to the same record, and std::move is only a cast. In a standard map the
    // pair builds its key before its value, so the symbol is copied before the record is moved
    // from.
    b.instruments.emplace(s.canonical, std::move(s));
  }
  return cme::canonical_stable_bucket(b);
}

std::string coverage_catalog(std::size_t n) {
  cme::CoverageCatalog c;
  c.schema = cme::kCoverageCatalogSchema;
  c.generation = "g1";
  c.base_stable_set_sha256 = kSha;
  for (std::size_t i = 0; i < n; ++i) {
    cme::CoverageEntry e;
    e.canonical = futures_symbol(i);
    e.price_mode = "raw";
    e.source_contract = "contract-v1";
    e.stable_instrument_sha256 = e.completeness_proof_sha256 = kSha;
    e.selected_first_trading_date = "2020-01-02";
    e.selected_last_trading_date = "2025-11-28";
    // Entry i takes the indexes 2i and 2i+1, so entry 3 refers to objects 6 and 7 and no two
    // entries share an object. A catalogue of n entries therefore holds 2n references.
    e.object_refs = {object_ref(2 * i), object_ref(2 * i + 1)};
    c.entries.emplace(e.canonical, std::move(e));
  }
  return cme::canonical_coverage_catalog(c);
}

// Each instrument adds a record of nearly constant length with two roles and no object references,
// so the text grows in proportion to n.
std::string active_overlay(std::size_t n) {
  cme::ActiveOverlay o;
  o.schema = cme::kActiveOverlaySchema;
  o.generation = "g1";
  o.overlay_revision = 3;
  o.base_stable_set_sha256 = o.previous_manifest_sha256 = kSha;
  for (std::size_t i = 0; i < n; ++i) {
    cme::ActiveCoverage a;
    a.canonical = futures_symbol(i);
    a.revision = i + 1;
    a.source_contract = "contract-v1";
    a.selected_first_trading_date = "2025-01-02";
    a.selected_last_trading_date = "2025-11-28";
    a.dynamic_roles = {"main", "continuous"};
    o.instruments.emplace(a.canonical, std::move(a));
  }
  return cme::canonical_active_overlay(o);
}

// A web authority root whose texts are long (its records have no lists).
std::string web_authority(std::size_t n) {
  cme::SignedWebAuthority root;
  root.payload.schema = cme::kWebAuthoritySchema;
  root.payload.revision = 2;
  // Four texts have n characters: this one, the index path, the metadata path and the key id. The
  // document thus grows by about 4n characters while its number of members stays the same.
  root.payload.previous_sha256 = std::string(n, 'b');
  root.payload.source_manifest_sha256 = kSha;
  root.payload.index = {std::string(n, 'i'), 10, kSha};
  root.payload.metadata = {std::string(n, 'm'), 11, kSha};
  root.payload.rules = object_ref(1);
  root.payload.calendar = object_ref(2);
  root.signature = {"Ed25519", std::string(n, 'k'), std::string(86, 'A')};
  return cme::canonical_signed_web_authority(root);
}

std::string keyring(std::size_t n) {
  remote::Keyring k;
  k.schema = remote::kFuturesKeyringSchema;
  k.purpose = remote::kFuturesKeyringPurpose;
  // The key ids differ but the key text is shared: 43 base64url characters hold the 32 bytes of an
  // Ed25519 public key without padding. Odd indexes are active and even ones verify_only, so a
  // ring needs at least two keys to contain an active one.
  for (std::size_t i = 0; i < n; ++i)
    k.keys.push_back({"key-" + std::to_string(i), "Ed25519", std::string(43, 'A'), i % 2 ? "active" : "verify_only"});
  return remote::write_futures_keyring(k);
}

std::string cache_pointer(std::size_t n) {
  remote::CachePointer p;
  p.schema = remote::kCachePointerSchema;
  p.manifest = object_ref(0);
  // Artifact indexes start at 100000 to stay clear of index 0, which the manifest reference uses.
  for (std::size_t i = 0; i < n; ++i) p.artifacts.push_back(object_ref(100000 + i));
  return remote::write_cache_pointer(p);
}

// A watch pool store of one pool of n members and a quote row for each.
std::string watch_pool_request(std::size_t n) {
  const std::string entries = json_list(n, [](std::size_t i) {
    return "{\"symbol\":\"" + stock_symbol(i) + "\",\"added_at\":\"2025-11-28T10:00:00+08:00\"}";
  });
  std::string quotes = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) quotes += ',';
    // The change repeats every hundred rows: index 250 gives 50.5, as index 50 does. Beyond 100
    // members the descending sort the request asks for therefore meets equal values.
    quotes += "\"" + stock_symbol(i) + "\":{\"change\":" + std::to_string(i % 100) + ".5,\"name\":\"N\"}";
  }
  quotes += '}';
  // Three rows share this text: the whole engine call, the route body and the request reader
  // alone. A change to a member here affects all three.
  return "{\"operation\":\"watch_pool_members\",\"store\":{\"items\":[{\"id\":\"default\",\"entries\":" + entries +
         "}]},\"pool_id\":\"default\",\"metrics\":" + quotes +
         ",\"snapshot\":{},\"metric\":\"change\",\"order\":\"desc\"}";
}

// A CDN descriptor plan of n packages and n expected no-trade points.
std::string descriptor_plan(std::size_t n) {
  remote::DescriptorPlan plan;
  plan.mode = "descriptor";
  plan.adapter_id = "cn-futures";
  plan.canonical_id = futures_symbol(0);
  plan.period = plan.resolution = "1";
  plan.delivery = "cdn";
  plan.format = "arrow";
  plan.generation = "g1";
  plan.manifest_sha256 = kSha;
  plan.columns = {"t", "o", "h", "l", "c", "v"};
  for (std::size_t i = 0; i < n; ++i) {
    remote::ObjectDescriptor d;
    // Even indexes are hot_pack and odd ones ordinary, so a plan of two or more packages has both
    // kinds.
    d.kind = i % 2 ? "ordinary" : "hot_pack";
    d.key = "objects/" + std::to_string(i);
    // The address is built from the key, so the key must be set first.
    d.url = "https://cdn.example/" + d.key;
    d.sha256 = kSha;
    d.bytes = 1000 + i;
    d.rows = 240;
    // The counts agree with each other and with the total above: 240 rows at period 1 make 240 / 5
    // = 48 rows at period 5.
    d.rows_by_period = {{"1", 240}, {"5", 48}};
    plan.packages.push_back(std::move(d));
    // Points lie 60 seconds apart, so index 2 gives 1700000120. The sum is unsigned, and the cast
    // is explicit because brace initialisation refuses a narrowing conversion.
    plan.no_trade_expected_points.push_back({static_cast<std::int64_t>(1700000000 + 60 * i), 20250101});
  }
  return cme::write_json(remote::write_descriptor_plan(plan));
}

// A JSON value of about n items in the engine's own value form.
cme::JsonValue engine_value(std::string text) {
  // Text that does not parse becomes a default value instead of an error, so a mistake in a
  // generator's literal would shrink the input without a message.
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument);
  return doc ? cme::to_json_value(doc->root()) : cme::JsonValue();
}

cme::FuturesReadContext read_context() {
  cme::FuturesReadContext c;
  c.request_id = "r1";
  // The window spans 86400 seconds, exactly one day.
  c.from = 1700000000;
  c.to = 1700086400;
  c.countback = 300;
  c.window_contract = "orv_countback_lower_bound_v2";
  return c;
}

// The built-in rules asset with n more instruments in its first assignment
// (the shape of a rules text the web authority delivers).
std::string rules_asset(std::size_t n) {
  std::string text(cme::embedded::cn_rules_2026_11_27());
  // The inner search finds the first instruments key and the outer one the first bracket after it.
  // If the key is missing, the outer search starts at npos and also returns npos, so the single
  // check below covers both cases.
  const std::size_t at = text.find('[', text.find("\"instruments\""));
  if (at == std::string::npos) return text;
  std::string more;
  for (std::size_t i = 0; i < n; ++i) {
    std::string root;
    // Writes k in base 26 with the lowest digit first. Starting at 26 gives at least two letters:
    // index 0 gives AB and index 1 gives BB. Different indexes never give the same letters.
    for (std::size_t k = i + 26; k; k /= 26) root += static_cast<char>('A' + k % 26);
    // Each new name brings its own trailing comma, which is valid JSON only because the list
    // already has an element to follow it.
    more += "\"XSGE:" + root + "\",";
  }
  // Inserting the collected text once moves the rest of the asset once; an insert per name would
  // move it n times.
  text.insert(at + 1, more);
  return text;
}

// Shared by the rows whose reader takes a parsed root and not text, so their cost includes the
// strict parse.
template <class Read>
GrowthOutcome read_document(const std::string& in, Read read) {
  auto doc = cme::JsonDocument::parse(in, cme::JsonSource::kDocument);
  // A failed parse skips the reader. The result is reduced to a yes or no while the document is
  // still alive, so nothing that refers into it leaves this function.
  return outcome(doc && read(doc->root()).has_value());
}

}  // namespace

// Existing rows in the vector stay in place. The callbacks capture nothing, so they remain usable
// after this function returns.
void add_engine_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"signed futures client manifest, many buckets", "parse_signed_market_manifest",
                  "client-market-executor/src/authority/futures_manifest.cpp", 5000, signed_manifest,
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return cme::parse_signed_market_manifest(v); });
                  }});
  rows.push_back({"stable bucket, many instruments", "parse_stable_bucket",
                  "client-market-executor/src/authority/futures_manifest.cpp", 5000, stable_bucket,
                  [](GrowthContext&, const std::string& in) {
                    // This reader takes raw bytes and a name, so the parse happens inside the call
                    // and read_document is not needed.
                    return outcome(cme::parse_stable_bucket(bytes_of(in), "buckets/07.json").has_value());
                  }});
  rows.push_back({"coverage catalogue, many entries", "decode_coverage_catalog",
                  "client-market-executor/src/authority/coverage_catalog.cpp", 3000, coverage_catalog,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(cme::decode_coverage_catalog(bytes_of(in), "coverage.json").has_value());
                  }});
  rows.push_back({"active overlay, many instruments", "decode_active_overlay",
                  "client-market-executor/src/authority/active_overlay.cpp", 3000, active_overlay,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(cme::decode_active_overlay(bytes_of(in), "overlay.json").has_value());
                  }});
  rows.push_back({"signed web authority root, long texts", "parse_signed_web_authority",
                  "client-market-executor/src/authority/web_authority.cpp", 100000, web_authority,
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return cme::parse_signed_web_authority(v); });
                  }});
  rows.push_back({"base64url text of a signed document", "decode_base64url_nopad",
                  "client-market-executor/src/base64.cpp", 50000,
                  [](std::size_t n) {
                    static constexpr std::string_view kAlphabet =
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
                    std::string out;
                    // The length is always a multiple of four, so n groups decode to 3n bytes with
                    // no partial group at the end. Since 7 and 64 share no factor, every run of 64
                    // characters uses each letter once: index 1 gives H and index 10 gives G.
                    for (std::size_t i = 0; i < 4 * n; ++i) out += kAlphabet[(i * 7) % kAlphabet.size()];
                    return out;
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(cme::decode_base64url_nopad(in).has_value());
                  }});
  rows.push_back({"engine request document, a pool of many members", "execute_request_json",
                  "client-market-executor/src/executor_api/executor_api.cpp", 5000, watch_pool_request,
                  [](GrowthContext&, const std::string& in) {
                    // The answer is judged by its first characters, so this relies on the engine
                    // writing ok as the first member and without spaces.
                    return outcome(cme::execute_request_json(in).starts_with("{\"ok\":true"));
                  }, "dispatch_request"});
  rows.push_back({"watch pool route body, many members", "watch_pool_body_object",
                  "src/backend/market/watch_pool_service.cpp", 5000, watch_pool_request,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market::watch_pool_body_object(in).is_object());
                  }});
  rows.push_back({"manifest payload as downloaded, many buckets", "read_manifest_payload",
                  "src/backend/remote_history/manifest_readers.cpp", 5000,
                  [](std::size_t n) {
                    // The payload is cut out of the canonical text, which relies on the payload
                    // being the first member and the signature the last. The first colon ends the
                    // payload key, and the last signature marker ends its value.
                    const std::string whole = signed_manifest(n);
                    // {"payload":<payload>,"signature":...}: the payload's own text.
                    const std::size_t from = whole.find(':') + 1, to = whole.rfind(",\"signature\":");
                    return whole.substr(from, to - from);
                  },
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return remote::read_manifest_payload(v); });
                  }});
  rows.push_back({"signature envelope, long texts", "read_signature_envelope",
                  "src/backend/remote_history/manifest_readers.cpp", 100000,
                  [](std::size_t n) {
                    // Both the key id and the signature have n characters, so the text is about 2n
                    // long with a fixed number of members.
                    return "{\"algorithm\":\"Ed25519\",\"key_id\":\"" + std::string(n, 'k') +
                           "\",\"signature_base64url\":\"" + std::string(n, 'A') + "\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return remote::read_signature_envelope(v); });
                  }});
  rows.push_back({"CDN descriptor plan, many packages", "read_descriptor_plan",
                  "src/backend/remote_history/descriptor_plan.cpp", 3000, descriptor_plan,
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return remote::read_descriptor_plan(v); });
                  }});
  rows.push_back({"engine watch pool members request, many members", "read_watch_pool_members_request",
                  "client-market-executor/src/market_requests.cpp", 5000, watch_pool_request,
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return cme::read_watch_pool_members_request(v); });
                  }});
  rows.push_back({"engine Hong Kong history request, large payload", "read_hk_server_history_request",
                  "client-market-executor/src/market_requests.cpp", 8000,
                  [](std::size_t n) {
                    cme::HkServerHistoryRequest r;
                    r.context = read_context();
                    r.payload = engine_value(mixed_json(n));
                    r.source_owner = "hk";
                    // The record goes through the engine's own request writer, so the reader gets
                    // the member names and layout its counterpart produces.
                    return cme::write_json(cme::write_request(r));
                  },
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return cme::read_hk_server_history_request(v); });
                  }});
  rows.push_back({"engine Hong Kong archive payload request, many objects", "read_hk_archive_payload_request",
                  "client-market-executor/src/market_requests.cpp", 8000,
                  [](std::size_t n) {
                    cme::HkArchivePayloadRequest r;
                    r.context = read_context();
                    r.plan = engine_value(R"({"packages":[]})");
                    const std::size_t s = side(n);
                    // The input is a square of s objects with s bars each, so s = 3 gives nine
                    // bars. The bar times restart for each object, so all objects hold the same
                    // times.
                    for (std::size_t i = 0; i < s; ++i) {
                      std::vector<cme::JsonValue> object;
                      for (std::size_t j = 0; j < s; ++j)
                        object.push_back(engine_value("[" + std::to_string(1700000000 + 60 * j) + ",1.5,2.5,1,2,300]"));
                      r.objects.push_back(std::move(object));
                    }
                    return cme::write_json(cme::write_request(r));
                  },
                  [](GrowthContext&, const std::string& in) {
                    return read_document(in, [](cme::JsonRef v) { return cme::read_hk_archive_payload_request(v); });
                  }});
  rows.push_back({"futures rules text, many instruments", "parse_rule_asset",
                  "client-market-executor/src/derive/rule_assets.cpp", 50000, rules_asset,
                  [](GrowthContext&, const std::string& in) { return outcome(cme::parse_rule_asset(in).has_value()); }, "read_rule_asset"});
  rows.push_back({"futures key-ring file, many keys", "load_futures_keyring",
                  "src/backend/remote_history/futures_keyring.cpp", 5000, keyring,
                  [](GrowthContext& context, const std::string& in) {
                    // The file is written on every run before the loader reads it, so the cost of
                    // the write is part of this row.
                    const auto path = context.put(context.data() / std::string(remote::kFuturesKeyringFile), in);
                    return outcome(remote::load_futures_keyring(path).has_value());
                  }});
  rows.push_back({"authority cache pointer, many artifacts", "read_cache_pointer",
                  "src/backend/remote_history/authority_cache.cpp", 5000, cache_pointer,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(remote::read_cache_pointer(in).has_value());
                  }});
}

}  // namespace orv::test
