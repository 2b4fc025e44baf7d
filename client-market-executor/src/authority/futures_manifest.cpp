/*
 * Reads the signed futures manifest and its stable buckets, writes their canonical texts, and
 * checks buckets, instruments and source compatibility edges. The readers check only structure and
 * value types; the check functions apply the content rules and are called separately. For a
 * bucket, the number is read from its reference key, the bytes are parsed, and the identity check
 * then ties key, number and content together. The one state carried across calls is the caller's
 * `loaded` list, which catches a bucket number seen twice.
 */
#include "authority/futures_manifest.hpp"

#include <algorithm>
#include <openssl/sha.h>

#include "authority/authority_failure.hpp"
#include "authority/canonical_records.hpp"
#include "authority/history_object_checks.hpp"
#include "canonical_json.hpp"

namespace cme {

namespace {

// The index of a name here is the case number in parse_manifest_payload, from 0 for `schema` to
// 14, `source_compatibility`, which falls to `default`. Several neighbours are plain texts, so a
// shifted index would swap values without a type error.
constexpr FieldSpec kPayloadFields[] = {
    {"schema"},          {"generation"},         {"release_revision"},      {"through_trading_date"},
    {"stable_set_sha256"}, {"stable_buckets"},   {"active_overlay"},        {"per_symbol_coverage_catalog"},
    {"market_profile_sha256"}, {"rule_sha256"},  {"calendar_sha256"},       {"derivation_graph_sha256"},
    {"engine_abi"},      {"previous_manifest_sha256"}, {"source_compatibility"}};
constexpr RecordShape kPayloadShape{"struct ManifestPayload", kPayloadFields, true};
constexpr FieldSpec kManifestFields[] = {{"payload"}, {"signature"}};
constexpr RecordShape kManifestShape{"struct SignedMarketManifest", kManifestFields, true};
constexpr FieldSpec kBucketFields[] = {{"schema"}, {"bucket"}, {"instruments"}};
constexpr RecordShape kBucketShape{"struct StableBucket", kBucketFields, true};


// Compares with '0' and '9' directly, so signs, blanks and digits outside ASCII are refused
// whatever the locale.
bool is_two_digits(std::string_view s) {
  return s.size() == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9';
}

}  // namespace

// The first member that fails ends the read and its error is returned; a partly filled payload
// never leaves the function. The value of `schema` is not compared with kManifestSchema here.
Result<ManifestPayload> parse_manifest_payload(JsonRef v) {
  ManifestPayload p;
  auto st = decode_record(v, kPayloadShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(p.schema, read_text(x));
      case 1: return assign(p.generation, read_text(x));
      case 2: return assign(p.release_revision, read_u64(x));
      case 3: return assign(p.through_trading_date, read_text(x));
      case 4: return assign(p.stable_set_sha256, read_text(x));
      case 5: return assign(p.stable_buckets, read_list(x, parse_object_ref));
      case 6: return assign(p.active_overlay, parse_object_ref(x));
      case 7: return assign(p.per_symbol_coverage_catalog, parse_object_ref(x));
      case 8: return assign(p.market_profile_sha256, read_text(x));
      case 9: return assign(p.rule_sha256, read_text(x));
      case 10: return assign(p.calendar_sha256, read_text(x));
      case 11: return assign(p.derivation_graph_sha256, read_text(x));
      case 12: return assign(p.engine_abi, read_text(x));
      case 13: return assign(p.previous_manifest_sha256, read_text(x));
      default: return assign(p.source_compatibility, read_source_compatibility(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return p;
}

// Reads the signature envelope as a record but does not verify it.
Result<SignedMarketManifest> parse_signed_market_manifest(JsonRef v) {
  SignedMarketManifest m;
  auto st = decode_record(v, kManifestShape, [&](std::size_t f, JsonRef x) -> Status {
    return f == 0 ? assign(m.payload, parse_manifest_payload(x)) : assign(m.signature, parse_signature_envelope(x));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return m;
}

std::string canonical_manifest_payload(const ManifestPayload& p) {
  std::string out;
  out.reserve(8192);
  using namespace canonical;
  // Members are written in byte order of their names, which differs from both the struct and the
  // field table. A new member must go in at its sorted place, or the text no longer matches the
  // canonical form.
  out += "{\"active_overlay\":";
  append_object_ref(out, p.active_overlay);
  out += ",\"calendar_sha256\":";
  append_string(out, p.calendar_sha256);
  out += ",\"derivation_graph_sha256\":";
  append_string(out, p.derivation_graph_sha256);
  out += ",\"engine_abi\":";
  append_string(out, p.engine_abi);
  out += ",\"generation\":";
  append_string(out, p.generation);
  out += ",\"market_profile_sha256\":";
  append_string(out, p.market_profile_sha256);
  out += ",\"per_symbol_coverage_catalog\":";
  append_object_ref(out, p.per_symbol_coverage_catalog);
  out += ",\"previous_manifest_sha256\":";
  append_string(out, p.previous_manifest_sha256);
  out += ",\"release_revision\":";
  // Written as bare digits, since the reader takes this member as an unsigned number and not as
  // text.
  out += std::to_string(p.release_revision);
  out += ",\"rule_sha256\":";
  append_string(out, p.rule_sha256);
  out += ",\"schema\":";
  append_string(out, p.schema);
  out += ",\"source_compatibility\":";
  append_source_compatibility_list(out, p.source_compatibility);
  out += ",\"stable_buckets\":";
  append_object_refs(out, p.stable_buckets);
  out += ",\"stable_set_sha256\":";
  append_string(out, p.stable_set_sha256);
  out += ",\"through_trading_date\":";
  append_string(out, p.through_trading_date);
  out += '}';
  return out;
}

std::string canonical_signed_manifest(const SignedMarketManifest& m) {
  std::string out = "{\"payload\":";
  // Embeds the very text canonical_manifest_payload returns, so the payload inside the document
  // and the payload on its own cannot differ by a byte.
  out += canonical_manifest_payload(m.payload);
  out += ",\"signature\":";
  canonical::append_envelope(out, m.signature);
  out += '}';
  return out;
}

std::string canonical_stable_bucket(const StableBucket& b) {
  std::string out = "{\"bucket\":";
  canonical::append_string(out, b.bucket);
  out += ",\"instruments\":";
  canonical::append_stable_instruments(out, b.instruments);
  out += ",\"schema\":";
  canonical::append_string(out, b.schema);
  out += '}';
  return out;
}

std::string canonical_stable_instrument(const StableInstrument& s) {
  std::string out;
  out.reserve(1024);
  canonical::append_stable_instrument(out, s);
  return out;
}

AuthorityResult<void> check_source_compatibility(const SourceCompatibility& e) {
  bool ok = !e.edge_id.empty() && !e.eo_source_contract.empty() && !e.handoff_source_contract.empty() &&
            !e.live_source_contract.empty() && !e.price_mode.empty() && !e.price_tick_contract.empty() &&
            !e.volume_contract.empty() && !e.open_interest_contract.empty() && !e.engine_abi.empty() &&
            is_lower_hex_sha256(e.market_profile_sha256) && is_lower_hex_sha256(e.rule_sha256) &&
            is_lower_hex_sha256(e.calendar_sha256);
  // The edge id is itself one of the tested members, so an edge without one is reported with an
  // empty text.
  if (!ok) return authority_failure(AuthorityErrorKind::kSourceCompatibilityInvalid, e.edge_id);
  return {};
}

// Sorts pointers, which leaves the caller's list in its order and avoids copying the references.
// An empty list gives the digest of "[]".
std::string compute_stable_set_identity(const std::vector<ObjectRef>& stable_buckets) {
  std::vector<const ObjectRef*> sorted;
  sorted.reserve(stable_buckets.size());
  for (const ObjectRef& r : stable_buckets) sorted.push_back(&r);
  // References with equal keys keep their list order, so the identity is independent of list order
  // only while the keys are distinct.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ObjectRef* a, const ObjectRef* b) { return a->key < b->key; });
  std::string text = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) text += ',';
    canonical::append_object_ref(text, *sorted[i]);
  }
  text += ']';
  return sha256_hex(text);
}

// For "stable/07/bucket.json" the first slash is at 6, the rest is "07/bucket.json" and the piece
// is "07", giving 7. With no second slash, as in "stable/00", the piece runs to the end of the
// key.
std::optional<std::uint8_t> stable_bucket_number_of_key(std::string_view key) {
  std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = key.substr(slash + 1);
  std::string_view piece = rest.substr(0, rest.find('/'));
  if (piece.size() != 2) return std::nullopt;
  unsigned value = 0;
  // "+7" reads as 7 here, but a key such as "s/+7/b" still fails check_stable_bucket_identity,
  // which looks for "/07/" in it.
  if (piece[0] == '+') {
    if (piece[1] < '0' || piece[1] > '9') return std::nullopt;
    value = static_cast<unsigned>(piece[1] - '0');
  } else {
    if (!is_two_digits(piece)) return std::nullopt;
    value = static_cast<unsigned>((piece[0] - '0') * 10 + (piece[1] - '0'));
  }
  if (value > 63) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::uint8_t stable_bucket_of(std::string_view canonical) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  // The mask keeps the result in 0 to 63, the same range as the bucket numbers of the keys: a byte
  // of 0xC5 gives 5.
  return static_cast<std::uint8_t>(digest[3] & 0x3F);
}

AuthorityResult<StableBucket> parse_stable_bucket(std::span<const std::uint8_t> bytes, std::string_view key) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return authority_failure(AuthorityErrorKind::kJson, doc.error().detail);
  StableBucket b;
  auto st = decode_record(doc->root(), kBucketShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(b.schema, read_text(x));
      case 1: return assign(b.bucket, read_text(x));
      default: return assign(b.instruments, read_stable_instrument(x));
    }
  });
  if (!st) return authority_failure(AuthorityErrorKind::kJson, st.error().detail);
  // Catches what the reader lets through: blanks, members or instruments out of order, and the
  // positional array form.
  if (canonical_stable_bucket(b) != text) {
    return authority_failure(AuthorityErrorKind::kObjectNotCanonical, std::string(key));
  }
  return b;
}

// `number` must be below kStableBucketCount, because it indexes `loaded`;
// stable_bucket_number_of_key returns nothing higher.
AuthorityResult<void> check_stable_bucket_identity(const StableBucket& b, std::string_view key, std::uint8_t number,
                                                   std::vector<bool>& loaded) {
  if (b.schema != kStableBucketSchema) return authority_failure(AuthorityErrorKind::kStableBucketSchema, b.schema);
  auto identity = [&] { return authority_failure(AuthorityErrorKind::kStableBucketIdentity, std::string(key)); };
  if (!is_two_digits(b.bucket)) return identity();
  if (key.find("/" + b.bucket + "/") == std::string_view::npos) return identity();
  // Writes the number with its leading zero, 7 as "07", so the comparison is between two texts of
  // two characters.
  const char two[2] = {static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10)};
  if (b.bucket != std::string_view(two, 2)) return identity();
  // Lets the caller start with an empty list. The resize has to come before the lookup below.
  if (loaded.size() < kStableBucketCount) loaded.resize(kStableBucketCount, false);
  if (loaded[number]) return identity();
  // Marked only after all the tests have passed, so a refused bucket does not use up its number.
  loaded[number] = true;
  return {};
}

// Tests the form only: "2024-99-99" passes, "2024/01/02" does not.
bool is_date_text(std::string_view t) {
  if (t.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? t[i] != '-' : (t[i] < '0' || t[i] > '9')) return false;
  }
  return true;
}

AuthorityResult<void> check_stable_instrument(std::string_view key, const StableInstrument& s) {
  auto identity = [&] { return authority_failure(AuthorityErrorKind::kInstrumentIdentity, std::string(key)); };
  if (key.empty() || key != s.canonical || s.revision < 1) return identity();
  // The first date and the start time are either both present or both absent.
  if (s.first_trading_date.has_value() != s.source_start_ts.has_value()) return identity();
  bool verified_start = false;
  if (s.source_start_reason == "current_source_verified") {
    // This reason goes without a start time, and by the pairing above also without a first date.
    if (s.source_start_ts) return identity();
  } else if (s.source_start_reason == "listing_verified" || s.source_start_reason == "history_source_start_verified") {
    if (!s.source_start_ts || *s.source_start_ts <= 0) return identity();
    // True only when a start time is present and above 0. The terminal rule below relies on it
    // before it dereferences the start.
    verified_start = true;
  } else {
    return identity();
  }
  if (s.terminal_trading_date.has_value() != s.terminal_reason.has_value()) return identity();
  if (s.terminal_source_end_ts.has_value() != s.terminal_trading_date.has_value()) return identity();
  // With the two pairings above, the three terminal members stand or fall together. An end equal
  // to the start is allowed: start 10 with end 10 passes, end 9 does not.
  if (s.terminal_source_end_ts && (!verified_start || *s.terminal_source_end_ts < *s.source_start_ts)) return identity();
  if (s.terminal_reason && *s.terminal_reason != "official_delivery_month_15th_expiry" &&
      *s.terminal_reason != "official_tenth_open_day_expiry" && *s.terminal_reason != "source_end_verified") {
    return identity();
  }
  for (const auto* date : {&s.first_trading_date, &s.terminal_trading_date}) {
    if (*date && !is_date_text(**date)) return identity();
  }
  // Reached only when the instrument's own members hold. Periods go in key order and the first
  // failing object's error is returned unchanged; an instrument without sealed objects passes.
  for (const auto& [period, list] : s.sealed_objects) {
    for (const HistoryObject& o : list) {
      if (auto st = validate_history_object(o, period); !st) return st;
    }
  }
  return {};
}

}  // namespace cme
