/*
 * Runs check_manifest_succession on one installed index against a table of candidates and compares
 * the rendered error, or an empty string for success. The candidates start from successor() for
 * the ordinary chain or reissue() for the calendar transition, and both are themselves edits of
 * installed_index(). A row therefore shows just the fields that lead to its result.
 */
#include "authority/manifest_succession.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "canonical_json.hpp"
#include "embedded_assets.hpp"

namespace cme {
namespace {

// Instruments built here differ at most in revision and terminal reason. Giving a reason while
// keeping the installed revision produces a fork.
ResolvedInstrument succession_instrument(std::uint64_t revision, std::optional<std::string> terminal_reason = std::nullopt) {
  ResolvedInstrument r;
  r.stable.canonical = "future:XDCE:QA2501";
  r.stable.revision = revision;
  r.stable.source_start_reason = "current_source_verified";
  r.stable.terminal_reason = std::move(terminal_reason);
  return r;
}

// The baseline at revision 5. Its own digest ('a') and its previous digest ('9') differ, so a
// candidate that links to the wrong one is told apart.
ResolvedAuthorityIndex installed_index() {
  ResolvedAuthorityIndex i;
  i.generation = "g1";
  i.release_revision = 5;
  i.manifest_sha256 = std::string(64, 'a');
  i.previous_manifest_sha256 = std::string(64, '9');
  i.through_trading_date = "2025-06-30";
  i.rule_sha256 = sha256_hex(embedded::cn_rules_2026_11_27());
  // This has to be the digest of the embedded calendar, because the transition is recognised by
  // comparing with it.
  i.calendar_sha256 = sha256_hex(embedded::cn_calendar_2021());
  i.engine_abi = "abi-2";
  i.instruments["future:XDCE:QA2501"] = succession_instrument(3);
  i.instruments["future:XDCE:QA2502"] = succession_instrument(1);
  return i;
}

// The next release on the ordinary chain.
ResolvedAuthorityIndex successor() {
  ResolvedAuthorityIndex c = installed_index();
  c.release_revision = 6;
  c.manifest_sha256 = std::string(64, 'b');
  // The digest of the installed manifest, which is the link the chain requires.
  c.previous_manifest_sha256 = std::string(64, 'a');
  return c;
}

// The installed release re-issued on the deep calendar.
ResolvedAuthorityIndex reissue() {
  // Generation, revision, covered day and previous manifest stay as installed; these four
  // equalities make the candidate a re-issue.
  ResolvedAuthorityIndex c = installed_index();
  c.manifest_sha256 = std::string(64, 'c');
  c.calendar_sha256 = sha256_hex(embedded::cn_calendar_2021_depth_2010());
  return c;
}

TEST(ManifestSuccession, ChainAndCalendarTransition) {
  struct Row {
    const char* name;
    std::function<ResolvedAuthorityIndex()> candidate;
    std::string expected;  // empty: accepted
  };
  // The row with new rules turns the transition off, and the ordinary chain then refuses it
  // because revision 5 is not above 5. The "same manifest" row passes because equal digests are
  // accepted before revisions are compared.
  const std::vector<Row> rows = {
      {"next release", successor, ""},
      {"same manifest", installed_index, ""},
      {"same revision, other manifest", [] { auto c = successor(); c.release_revision = 5; return c; }, "AuthorityRevisionRollback"},
      {"lower revision", [] { auto c = successor(); c.release_revision = 4; return c; }, "AuthorityRevisionRollback"},
      {"fork of the chain", [] { auto c = successor(); c.previous_manifest_sha256 = std::string(64, 'f'); return c; }, "AuthorityManifestFork"},
      {"instrument rolled back", [] { auto c = successor(); c.instruments["future:XDCE:QA2501"] = succession_instrument(2); return c; },
       "StableInstrumentRevisionRollback(\"future:XDCE:QA2501\")"},
      {"instrument forked", [] {
         auto c = successor();
         // Revision 3 is the installed one, so the added terminal reason is a change without a new
         // revision.
         c.instruments["future:XDCE:QA2501"] = succession_instrument(3, "source_end_verified");
         return c;
       }, "StableInstrumentRevisionFork(\"future:XDCE:QA2501\")"},
      {"rollback reported before the fork of the chain", [] {
         auto c = successor();
         // Both faults are present, which pins the order of the two checks.
         c.previous_manifest_sha256 = std::string(64, 'f');
         c.instruments["future:XDCE:QA2501"] = succession_instrument(2);
         return c;
       }, "StableInstrumentRevisionRollback(\"future:XDCE:QA2501\")"},
      {"instrument dropped", [] { auto c = successor(); c.instruments.erase("future:XDCE:QA2502"); return c; }, ""},
      {"re-issue on the deep calendar", reissue, ""},
      {"re-issue that forks an instrument", [] {
         // A re-issue skips the revision test but still has its instruments compared.
         auto c = reissue();
         c.instruments["future:XDCE:QA2501"] = succession_instrument(3, "source_end_verified");
         return c;
       }, "StableInstrumentRevisionFork(\"future:XDCE:QA2501\")"},
      {"re-issue with new rules falls back to the chain", [] { auto c = reissue(); c.rule_sha256 = std::string(64, 'd'); return c; },
       "AuthorityRevisionRollback"},
      {"transition to an earlier covered day falls back", [] {
         // The earlier day rules out the transition. Revision 6 then passes the revision test, and
         // the chain refuses the link, since the candidate still names '9' and not 'a'.
         auto c = reissue();
         c.through_trading_date = "2025-06-29";
         c.release_revision = 6;
         return c;
       }, "AuthorityManifestFork"},
      {"transition to a new release needs no chain", [] {
         // A later day and revision 6 make this a transition but not a re-issue; the previous
         // digest 'f' is not looked at on that path.
         auto c = reissue();
         c.release_revision = 6;
         c.through_trading_date = "2025-07-31";
         c.previous_manifest_sha256 = std::string(64, 'f');
         return c;
       }, ""},
      {"transition to an older release", [] {
         // Revision and generation are not among the transition's conditions, so the candidate
         // stays on that path and fails there, as 4 is below 5.
         auto c = reissue();
         c.release_revision = 4;
         c.generation = "g2";
         return c;
       }, "AuthorityRevisionRollback"},
  };
  const ResolvedAuthorityIndex current = installed_index();
  for (const Row& row : rows) {
    auto r = check_manifest_succession(current, row.candidate());
    EXPECT_EQ(r ? "" : render_authority_error(r.error()), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace cme
