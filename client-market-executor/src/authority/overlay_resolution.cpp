/*
 * Joins overlay, coverage catalog and stable records into one resolved record for each live
 * instrument, and stops at the first disagreement. resolve_overlay_instruments walks the overlay
 * and takes each matching stable record out of its map, so whatever is left at the end was not
 * covered by the overlay. check_instrument_coverage compares the three records before they are
 * joined. Overlay entries and stable records are moved from along the way, so neither input can be
 * reused afterwards, even after a failure. With a selection, `stable` must hold instruments of the
 * selected buckets only.
 */
#include "authority/overlay_resolution.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "authority/authority_failure.hpp"
#include "authority/futures_manifest.hpp"
#include "authority/history_object_checks.hpp"
#include "canonical_json.hpp"

namespace cme {

namespace {

std::unexpected<AuthorityError> catalog_mismatch() { return authority_failure(AuthorityErrorKind::kCoverageCatalogMismatch); }

// `first` and `last` are trading dates as plain numbers, the form trading_date_number produces.
struct ObjectSpan {
  std::int64_t t_min, t_max;
  std::int32_t first, last;
};

}  // namespace

bool in_bucket_selection(const BucketSelection& selection, std::string_view canonical) {
  // No selection accepts all buckets; an empty set accepts none.
  if (!selection) return true;
  return selection->contains(stable_bucket_of(canonical));
}

std::size_t count_selected_catalog_entries(const CoverageCatalog& catalog, const BucketSelection& selection) {
  if (!selection) return catalog.entries.size();
  std::size_t n = 0;
  for (const auto& [key, entry] : catalog.entries) n += in_bucket_selection(selection, key) ? 1 : 0;
  return n;
}

std::optional<std::int32_t> trading_date_number(std::string_view t) {
  if (!is_date_text(t)) return std::nullopt;
  std::int32_t n = 0;
  // "2024-01-03" becomes 20240103, which can be compared directly with the dates in history
  // objects.
  for (char c : t) {
    if (c != '-') n = n * 10 + (c - '0');
  }
  return n;
}

AuthorityResult<void> check_instrument_coverage(const StableInstrument& s, const ActiveCoverage& a,
                                                const CoverageEntry& e) {
  // 1. Catalog agreement.
  if (a.canonical != e.canonical || a.price_mode != e.price_mode || a.source_contract != e.source_contract ||
      a.selected_first_trading_date != e.selected_first_trading_date ||
      a.selected_last_trading_date != e.selected_last_trading_date) {
    return catalog_mismatch();
  }
  // 2. Stable identity.
  if (sha256_hex(canonical_stable_instrument(s)) != e.stable_instrument_sha256) return catalog_mismatch();
  // 3. Coverage members.
  if (a.price_mode.empty() || a.source_contract.empty() || a.selected_first_trading_date.empty() ||
      a.selected_last_trading_date.empty()) {
    return catalog_mismatch();
  }
  // 4. Stable dates.
  if (s.first_trading_date && *s.first_trading_date != a.selected_first_trading_date) return catalog_mismatch();
  if (s.terminal_trading_date && *s.terminal_trading_date != a.selected_last_trading_date) return catalog_mismatch();
  // 5. Live objects.
  std::vector<ObjectRef> live;
  // Sealed objects are left out, since the catalog's digest of the stable record already binds
  // them.
  for (const auto& [period, list] : a.current_objects) {
    for (const HistoryObject& o : list) {
      if (auto st = validate_history_object(o, period); !st) return st;
      live.push_back(ObjectRef{o.key, o.bytes, o.sha256});
    }
  }
  if (a.hot_pack) {
    if (auto st = validate_hot_pack_object(*a.hot_pack); !st) return st;
    live.push_back(ObjectRef{a.hot_pack->key, a.hot_pack->bytes, a.hot_pack->sha256});
  }
  // 6. Object set, both sides sorted by key (stable sort).
  std::vector<ObjectRef> listed = e.object_refs;
  auto by_key = [](const ObjectRef& x, const ObjectRef& y) { return x.key < y.key; };
  std::stable_sort(live.begin(), live.end(), by_key);
  std::stable_sort(listed.begin(), listed.end(), by_key);
  // Sorting makes the order of both lists irrelevant, but key, length, digest and number of
  // repeats must all agree.
  if (live != listed) return catalog_mismatch();
  // 7. Time coverage over the sealed, then current objects.
  std::vector<ObjectSpan> spans;
  auto add = [&](const SealedObjectMap& map) {
    for (const auto& [period, list] : map) {
      for (const HistoryObject& o : list) spans.push_back({o.t_min, o.t_max, o.first_trading_date, o.last_trading_date});
    }
  };
  add(s.sealed_objects);
  add(a.current_objects);
  if (!s.source_start_ts) {
    // Without a start time the instrument has no history, so objects, a hot pack or a terminal
    // date would contradict it.
    if (a.hot_pack || s.terminal_trading_date || !spans.empty()) return catalog_mismatch();
    return {};
  }
  std::optional<std::int32_t> first = s.first_trading_date ? trading_date_number(*s.first_trading_date) : std::nullopt;
  if (!first) return catalog_mismatch();
  std::optional<std::int32_t> terminal;
  if (s.terminal_trading_date) {
    terminal = trading_date_number(*s.terminal_trading_date);
    if (!terminal) return catalog_mismatch();
  }
  // Also protects the front() calls below.
  if (spans.empty()) return catalog_mismatch();
  std::int64_t start = spans.front().t_min, end = spans.front().t_max;
  for (const ObjectSpan& sp : spans) {
    start = std::min(start, sp.t_min);
    end = std::max(end, sp.t_max);
  }
  if (start != *s.source_start_ts) return catalog_mismatch();
  for (const ObjectSpan& sp : spans) {
    // Several objects may share the start. With starts 100, 100 and 200, the first two must carry
    // the first trading date and the third is free.
    if (sp.t_min == start && sp.first != *first) return catalog_mismatch();
  }
  if (s.terminal_source_end_ts && end != *s.terminal_source_end_ts) return catalog_mismatch();
  if (terminal) {
    for (const ObjectSpan& sp : spans) {
      if (sp.t_max == end && sp.last != *terminal) return catalog_mismatch();
    }
  }
  return {};
}

AuthorityResult<std::map<std::string, ResolvedInstrument>> resolve_overlay_instruments(
    ActiveOverlay& overlay, const CoverageCatalog& catalog, std::map<std::string, StableInstrument>& stable,
    const BucketSelection& selection) {
  std::map<std::string, ResolvedInstrument> out;
  for (auto& [key, coverage] : overlay.instruments) {
    if (!in_bucket_selection(selection, key)) continue;
    if (key != coverage.canonical || coverage.revision == 0) {
      return authority_failure(AuthorityErrorKind::kInstrumentIdentity, key);
    }
    // Extraction comes before the tombstone test, so a removed instrument isn't counted as left
    // over below.
    auto node = stable.extract(key);
    if (coverage.tombstone) {
      if (node.empty()) return authority_failure(AuthorityErrorKind::kInstrumentTombstoneUnknown, key);
      continue;
    }
    if (node.empty()) return authority_failure(AuthorityErrorKind::kInstrumentIdentity, key);
    // An overlay entry must be strictly newer than the stable record it extends.
    if (coverage.revision <= node.mapped().revision) return authority_failure(AuthorityErrorKind::kOverlayRevision);
    auto entry = catalog.entries.find(key);
    if (entry == catalog.entries.end()) return catalog_mismatch();
    if (auto st = check_instrument_coverage(node.mapped(), coverage, entry->second); !st) {
      return std::unexpected(st.error());
    }
    out.emplace_hint(out.end(), key,
                     ResolvedInstrument{std::move(node.mapped()), std::move(coverage), entry->second});
  }
  if (!stable.empty()) return catalog_mismatch();
  // Each resolved key was found in the catalog, so equal counts mean the catalog has no further
  // selected entry, such as one for a tombstoned instrument.
  if (out.size() != count_selected_catalog_entries(catalog, selection)) return catalog_mismatch();
  return out;
}

}  // namespace cme
