/*
 * Keeps verified web authorities in one mutex-guarded state and decides which new roots may join
 * them. A request is decoded and verified before the lock is taken; the install then compares the
 * root with the latest one, the installed ones and the register of accepted instrument revisions
 * before it writes anything. A successful install, hold or release ends in the same retention
 * pass, which decides what leaves. Installed records are immutable behind shared pointers, so a
 * change replaces a whole entry and readers keep what they were given. Exceptions in these
 * operations turn into the unavailable code.
 */
#include "authority/web_authority_store.hpp"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "authority/resolved_index.hpp"
#include "canonical_json.hpp"
#include "guarded_mutex.hpp"

namespace cme {

namespace {

// Counted over the install order, so re-installing a root that is still present does not make it
// recent again.
constexpr std::size_t kRecentInstalls = 3;
constexpr std::string_view kStoreUnavailable = "web_authority_store_unavailable";

// What was last accepted for one instrument. `authority_revision` is the body revision of the root
// that wrote the entry, not the instrument's own revision. Installs overwrite entries but never
// erase them, so a rollback is caught even when no installed root has the instrument any more.
struct RegisterEntry {
  std::uint64_t authority_revision = 0;
  std::uint64_t instrument_revision = 0;
  std::string identity;
};

// The stable revision and identity of each instrument of a root, in
// canonical order: the store compares roots by these instead of by record.
struct StableMark {
  std::string canonical;
  std::uint64_t revision = 0;
  std::string identity;
};
using StableMarks = std::vector<StableMark>;

// The marks belong to the instruments of this root's index and are kept beside it, so that later
// installs need not rebuild them under the lock. Both pointers are replaced together when a
// re-install enlarges the root.
struct InstalledEntry {
  InstalledWebAuthority root;
  std::shared_ptr<const StableMarks> marks;
};

// `order` lists the keys of `installed`, oldest install first and each once; `holds` maps an owner
// to the key of an installed root. The two must stay in step with `installed`: retention finds
// roots through `order` alone, so a root not listed there would never leave.
struct StoreState {
  std::map<std::string, InstalledEntry, std::less<>> installed;
  std::deque<std::string> order;
  std::map<std::string, std::string, std::less<>> holds;
  std::map<std::string, RegisterEntry, std::less<>> stable_register;
};

// The marks of a verified index. Verification matched each record's
// identity against its catalog entry's `stable_instrument_sha256`, so the
// text is not written again here.
StableMarks marks_of(const ResolvedAuthorityIndex& index) {
  StableMarks out;
  out.reserve(index.instruments.size());
  // The comparisons below walk marks as sorted lists, so this loop relies on the index iterating
  // in canonical order.
  for (const auto& [canonical, r] : index.instruments) {
    out.push_back(StableMark{canonical, r.stable.revision, r.coverage.stable_instrument_sha256});
  }
  return out;
}

// Calls `f(mine, theirs)` for every canonical both sorted lists hold, in order;
// stops at the first failure `f` gives.
template <class F>
Result<void> for_common(const StableMarks& mine, const StableMarks& theirs, F&& f) {
  // `t` only moves forward, which makes the walk linear but requires both lists to be sorted
  // without repeats. With a, c against b, c, d, the mark a finds no partner, then c skips b and
  // `f` runs once.
  auto t = theirs.begin();
  for (const StableMark& m : mine) {
    while (t != theirs.end() && t->canonical < m.canonical) ++t;
    if (t == theirs.end()) break;
    if (t->canonical == m.canonical) {
      if (auto st = f(m, *t); !st) return st;
    }
  }
  return {};
}

// Built on first use, which the language makes safe between threads, and shared by the whole
// process.
GuardedMutex<StoreState>& web_store() {
  static GuardedMutex<StoreState> s;
  return s;
}

// Atomic because the test setter changes it without taking the store's lock.
std::atomic<void (*)()> g_fault_hook{nullptr};
// Written by an install still under the lock but read without it, hence atomic.
std::atomic<std::uint64_t> g_last_install_hold_ns{0};

// Removes every root that is neither among the three latest installs nor
// held. The removed roots are handed to `evicted`, so that the last reference
// to a large root is dropped after the lock is released.
void apply_retention(StoreState& s, std::vector<InstalledEntry>& evicted) {
  // With five installs this is 2, so positions 2, 3 and 4 are recent and the first two need a hold
  // to stay. With three or fewer it is 0 and nothing is evicted.
  const std::size_t recent_from = s.order.size() > kRecentInstalls ? s.order.size() - kRecentInstalls : 0;
  // The views point into the strings of `holds`, which must not change during this pass. Several
  // owners may hold one root; it stays until the last of them lets go.
  std::set<std::string_view> held;
  for (const auto& [owner, root] : s.holds) held.insert(root);
  std::deque<std::string> kept;
  for (std::size_t i = 0; i < s.order.size(); ++i) {
    const std::string& key = s.order[i];
    if (i >= recent_from || held.contains(key)) {
      kept.push_back(key);
    } else if (auto it = s.installed.find(key); it != s.installed.end()) {
      // Moved out before the erase, so that erasing the node frees no root while the lock is held.
      evicted.push_back(std::move(it->second));
      s.installed.erase(it);
    }
  }
  s.order = std::move(kept);
}

// `contracts` counts the metadata records, not the instruments of the index.
JsonValue install_answer(const VerifiedWebAuthority& v) {
  JsonValue warnings = JsonValue::array();
  for (const std::string& w : v.catalog_binding_warnings) warnings.push_back(w);
  JsonValue out = JsonValue::object();
  out.set("catalog_binding_warnings", std::move(warnings));
  out.set("contracts", static_cast<std::uint64_t>(v.instruments.size()));
  out.set("generation", v.index.generation);
  out.set("revision", v.body.revision);
  out.set("root_sha256", v.root_sha256);
  return out;
}

// The transition from the latest install to a new root: a higher root
// revision, and unless both stand on one manifest a higher release with no
// stable instrument rolled back or forked (equal records have equal identities).
Result<void> check_transition(const InstalledEntry& latest, const VerifiedWebAuthority& next,
                              const StableMarks& next_marks) {
  const VerifiedWebAuthority& was = *latest.root;
  // Equality is refused too: after root revision 5, another root needs at least 6.
  if (next.body.revision <= was.body.revision) return fail("web_authority_revision_conflict");
  // On the same manifest the release revision cannot rise, so it is not asked to. A forked
  // instrument is still caught afterwards by check_stable_revisions, under its own code.
  if (next.index.manifest_sha256 == was.index.manifest_sha256) return {};
  auto transition = [](AuthorityErrorKind kind, std::string text = {}) {
    return fail("web_authority_transition:" + render_authority_error(AuthorityError{kind, std::move(text)}));
  };
  if (next.index.release_revision <= was.index.release_revision) {
    return transition(AuthorityErrorKind::kAuthorityRevisionRollback);
  }
  // Only instruments present in both roots are compared; one that appears or disappears is no
  // failure here.
  return for_common(next_marks, *latest.marks, [&](const StableMark& now, const StableMark& before) -> Result<void> {
    if (now.revision < before.revision) {
      return transition(AuthorityErrorKind::kStableInstrumentRevisionRollback, now.canonical);
    }
    if (now.revision == before.revision && now.identity != before.identity) {
      return transition(AuthorityErrorKind::kStableInstrumentRevisionFork, now.canonical);
    }
    return {};
  });
}

// The stable revision checks against every installed root and the register;
// gives the register entries to write. On a re-install the canonicals the
// existing root has are skipped.
Result<std::vector<std::pair<std::string, RegisterEntry>>> check_stable_revisions(
    const StoreState& s, const VerifiedWebAuthority& next, const StableMarks& next_marks,
    const InstalledEntry* existing) {
  const std::uint64_t root_rev = next.body.revision;
  StableMarks fresh_marks;
  const StableMarks* marks = &next_marks;
  // A re-install is checked only for what it adds: if the installed root has x and this one brings
  // x and y, only y goes through the checks and into the register.
  if (existing) {
    auto e = existing->marks->begin();
    for (const StableMark& m : next_marks) {
      while (e != existing->marks->end() && e->canonical < m.canonical) ++e;
      if (e == existing->marks->end() || e->canonical != m.canonical) fresh_marks.push_back(m);
    }
    marks = &fresh_marks;
  }
  const auto conflict = [] { return fail("web_authority_stable_revision_conflict"); };
  // Instrument revisions must not run against root revisions. If an installed root of revision 5
  // has x at 3, a root of revision 6 may bring x at 3 or 4 but not at 2, and a re-installed root
  // of revision 4 may not add x at 4.
  for (const auto& [key, entry] : s.installed) {
    const std::uint64_t a_root = entry.root->body.revision;
    auto st = for_common(*marks, *entry.marks, [&](const StableMark& now, const StableMark& a) -> Result<void> {
      if ((a.revision == now.revision && a.identity != now.identity) ||
          (a.revision < now.revision && root_rev < a_root) || (now.revision < a.revision && a_root <= root_rev)) {
        return conflict();
      }
      return {};
    });
    if (!st) return std::unexpected(st.error());
  }
  // Collected here and written by the caller only after the last refusal is past, so a refused
  // install leaves the register as it was.
  std::vector<std::pair<std::string, RegisterEntry>> writes;
  writes.reserve(marks->size());
  // The register is sorted by canonical like the marks, so one forward walk serves all lookups.
  auto reg = s.stable_register.begin();
  for (const StableMark& m : *marks) {
    while (reg != s.stable_register.end() && reg->first < m.canonical) ++reg;
    if (reg == s.stable_register.end() || reg->first != m.canonical) {
      writes.emplace_back(m.canonical, RegisterEntry{root_rev, m.revision, m.identity});
      continue;
    }
    const RegisterEntry& r = reg->second;
    if (r.instrument_revision == m.revision && r.identity != m.identity) return conflict();
    // An older root may bring the recorded revision or a lower one, but it writes no entry: the
    // register keeps what the newer root set.
    if (root_rev < r.authority_revision) {
      if (m.revision > r.instrument_revision) return conflict();
    } else {
      if (r.instrument_revision > m.revision) return conflict();
      writes.emplace_back(m.canonical, RegisterEntry{root_rev, m.revision, m.identity});
    }
  }
  return writes;
}

// The new root's index and metadata with the existing root's entries added,
// or none when the existing root already has every instrument.
Result<std::optional<InstalledEntry>> union_with(const InstalledEntry& existing, VerifiedWebAuthority& next,
                                                 const StableMarks& next_marks) {
  const VerifiedWebAuthority& had = *existing.root;
  // Index and metadata are tested apart, since either can bring a canonical that the installed
  // root lacks.
  bool brings_new = false;
  for (const auto& [canonical, r] : next.index.instruments) brings_new = brings_new || !had.index.instruments.contains(canonical);
  for (const auto& [canonical, m] : next.instruments) brings_new = brings_new || !had.instruments.contains(canonical);
  if (!brings_new) return std::optional<InstalledEntry>();
  // From here `next` is moved from. `emplace` does not replace an existing key, so where both
  // roots have a record the new one stays.
  VerifiedWebAuthority merged = std::move(next);
  for (const auto& [canonical, r] : had.index.instruments) merged.index.instruments.emplace(canonical, r);
  for (const auto& [canonical, m] : had.instruments) merged.instruments.emplace(canonical, m);
  // The content identity covers the instruments, so it has to be computed again after the merge; a
  // failure here comes before the store is touched.
  if (auto st = index_content_identity(merged.index); !st) return fail(render_authority_error(st.error()));
  StableMarks marks;
  marks.reserve(merged.index.instruments.size());
  std::merge(next_marks.begin(), next_marks.end(), existing.marks->begin(), existing.marks->end(),
             std::back_inserter(marks), [](const StableMark& a, const StableMark& b) { return a.canonical < b.canonical; });
  // Canonicals both hold keep the new root's mark, which std::merge puts first.
  marks.erase(std::unique(marks.begin(), marks.end(),
                          [](const StableMark& a, const StableMark& b) { return a.canonical == b.canonical; }),
              marks.end());
  return std::optional<InstalledEntry>(InstalledEntry{std::make_shared<const VerifiedWebAuthority>(std::move(merged)),
                                                      std::make_shared<const StableMarks>(std::move(marks))});
}

Result<JsonValue> install_locked(StoreState& s, VerifiedWebAuthority&& verified, const std::optional<std::string>& owner,
                                 std::shared_ptr<const StableMarks> marks, GuardedMutex<StoreState>::Guard& guard,
                                 std::vector<InstalledEntry>& evicted) {
  // Copied now, because `verified` is moved away before the key is used for the last time.
  const std::string key = verified.root_sha256;
  const InstalledEntry* existing = nullptr;
  if (auto it = s.installed.find(key); it != s.installed.end()) existing = &it->second;
  // The transition is checked only for a root not yet installed. A re-install would fail it, since
  // its revision is not above that of the latest root.
  if (!existing && !s.order.empty()) {
    auto latest = s.installed.find(s.order.back());
    if (latest != s.installed.end()) {
      if (auto st = check_transition(latest->second, verified, *marks); !st) return std::unexpected(st.error());
    }
  }
  auto writes = check_stable_revisions(s, verified, *marks, existing);
  if (!writes) return std::unexpected(writes.error());
  if (!existing) {
    // The marks were taken from the index before this move, so they remain valid for the entry.
    s.installed.emplace(key, InstalledEntry{std::make_shared<const VerifiedWebAuthority>(std::move(verified)), marks});
    s.order.push_back(key);
  } else {
    auto merged = union_with(*existing, verified, *marks);
    if (!merged) return std::unexpected(merged.error());
    if (*merged) {
      InstalledEntry& slot = s.installed.at(key);
      // The old entry goes to `evicted` like a removed root. Its key keeps its place in `order`,
      // so the enlarged root counts as no newer than before.
      evicted.push_back(std::move(slot));
      slot = std::move(**merged);
    }
  }
  if (auto hook = g_fault_hook.load()) {
    // The hook stands for a failure in the middle of the update.
    guard.poison();
    hook();
    return fail(std::string(kStoreUnavailable));
  }
  // The register is written only once the root is in place, with the entries that passed the
  // checks above.
  for (auto& [canonical, entry] : *writes) s.stable_register.insert_or_assign(std::move(canonical), std::move(entry));
  // This replaces the owner's earlier hold, so the retention pass that follows may drop the root
  // it held until now.
  if (owner) s.holds.insert_or_assign(*owner, key);
  apply_retention(s, evicted);
  // The key is sure to be found: a new root is the latest in `order`, and a re-installed one was
  // being kept and loses no hold here. The answer is read from the stored root, so after a union
  // it counts the merged records.
  return install_answer(*s.installed.at(key).root);
}

}  // namespace

Result<JsonValue> install_web_authority(VerifiedWebAuthority&& verified, const std::optional<std::string>& owner) {
  try {
    // The stable marks depend on this root alone: taken before locking.
    auto marks = std::make_shared<const StableMarks>(marks_of(verified.index));
    std::vector<InstalledEntry> evicted;  // declared first: released after the lock
    auto guard = web_store().lock();
    if (!guard) return fail(std::string(kStoreUnavailable));
    // Taken after the lock is acquired, so waiting for other threads is not counted. Refused
    // installs are measured as well.
    const auto locked_at = std::chrono::steady_clock::now();
    auto answer = install_locked(**guard, std::move(verified), owner, std::move(marks), *guard, evicted);
    g_last_install_hold_ns.store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - locked_at).count()));
    return answer;
  } catch (...) {
    return fail(std::string(kStoreUnavailable));
  }
}

Result<JsonValue> hold_web_authority(std::string_view owner, std::string_view revision) {
  try {
    std::vector<InstalledEntry> evicted;
    auto guard = web_store().lock();
    if (!guard) return fail(std::string(kStoreUnavailable));
    StoreState& s = **guard;
    // Checked before the hold is written, so that a hold cannot name a root that is not there, and
    // a failed call keeps the owner's earlier hold.
    if (!s.installed.contains(revision)) return fail("web_authority_not_installed");
    s.holds.insert_or_assign(std::string(owner), std::string(revision));
    // Moving a hold can free the owner's previous root, which is why a hold may evict.
    apply_retention(s, evicted);
    JsonValue out = JsonValue::object();
    out.set("held", true);
    return out;
  } catch (...) {
    return fail(std::string(kStoreUnavailable));
  }
}

Result<JsonValue> release_web_authority(std::string_view owner) {
  try {
    std::vector<InstalledEntry> evicted;
    auto guard = web_store().lock();
    if (!guard) return fail(std::string(kStoreUnavailable));
    StoreState& s = **guard;
    auto it = s.holds.find(owner);
    // An unknown owner is a normal answer of false, so releasing twice does no harm.
    const bool released = it != s.holds.end();
    if (released) s.holds.erase(it);
    apply_retention(s, evicted);
    JsonValue out = JsonValue::object();
    out.set("released", released);
    return out;
  } catch (...) {
    return fail(std::string(kStoreUnavailable));
  }
}

Result<InstalledWebAuthority> web_authority_store_get(std::string_view root_sha256) {
  try {
    auto guard = web_store().lock();
    if (!guard) return fail(std::string(kStoreUnavailable));
    auto it = (*guard)->installed.find(root_sha256);
    if (it == (*guard)->installed.end()) return fail("web_authority_not_installed");
    // The shared pointer is copied under the lock; the caller then reads the root without it, even
    // after an eviction.
    return it->second.root;
  } catch (...) {
    return fail(std::string(kStoreUnavailable));
  }
}

Result<JsonValue> handle_web_authority_request(const WebAuthorityRequest& request) {
  auto keys = check_executor_keys(request.public_keys);
  if (!keys) return std::unexpected(keys.error());
  auto artifacts = decode_request_artifacts(request.artifacts);
  if (!artifacts) return std::unexpected(artifacts.error());
  // The input only refers to the request, the artifacts and the keys, which must outlive this
  // call. Verification can be long and runs before the store is locked.
  auto verified = verify_web_authority(WebAuthorityInput{request.root_json, *artifacts, *keys, request.stable_bucket_ids});
  if (!verified) return std::unexpected(verified.error());
  // `owner` matters only on this path; without install no hold is made.
  if (request.install) return install_web_authority(std::move(*verified), request.owner);
  return write_web_authority_response(std::move(*verified));
}

Result<JsonValue> handle_web_authority_hold_request(const WebAuthorityHoldRequest& request) {
  return hold_web_authority(request.owner, request.revision);
}

Result<JsonValue> handle_web_authority_release_request(const WebAuthorityReleaseRequest& request) {
  return release_web_authority(request.owner);
}

// Also removes the fault hook, so that the next install does not break the store again. The last
// measured hold time is left as it is.
void reset_web_authority_store_for_testing() {
  web_store().reset_for_testing();
  g_fault_hook.store(nullptr);
}

void set_web_authority_store_fault_for_testing(void (*hook)()) { g_fault_hook.store(hook); }

std::uint64_t web_authority_store_last_install_hold_ns() { return g_last_install_hold_ns.load(); }

// Gives nothing when the store is broken. The strings are copied under the lock, so the view is
// one consistent moment; `installed` comes in key order, not in install order.
std::optional<WebAuthorityStoreView> web_authority_store_view_for_testing() {
  auto guard = web_store().lock();
  if (!guard) return std::nullopt;
  WebAuthorityStoreView v;
  v.install_order.assign((*guard)->order.begin(), (*guard)->order.end());
  v.holds.insert((*guard)->holds.begin(), (*guard)->holds.end());
  for (const auto& [key, root] : (*guard)->installed) v.installed.push_back(key);
  return v;
}

}  // namespace cme
