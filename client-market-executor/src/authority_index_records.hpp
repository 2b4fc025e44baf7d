// Records of the resolved authority index and the object references inside it.
//
// The resolved authority index is the engine's view of one verified futures
// client manifest: its identities and revisions, one resolved entry per
// instrument (stable history, active overlay, coverage-catalog entry) and the
// source-compatibility edges. The `authority` operation answers it and a
// `history_plan` request carries it back as `authority`. Decoding checks kinds,
// presence and ranges only; no member is compared with another.
//
// Open records (unknown members skipped): `ResolvedAuthorityIndex`,
// `ResolvedInstrument`. Closed records (unknown members refused):
// `ActiveCoverage`, `CoverageEntry`, `HotPackObject`, `HotPackCoverage`. Each
// reads from an object or from an array of exactly its member count (optional
// members present as null); each writer gives the object form with every
// member, optional ones as null. The stable instrument, source compatibility,
// history object, object reference and artifact records are those of the
// signed manifest readers (manifest_records.hpp, history_object.hpp,
// signed_document.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history_object.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "manifest_records.hpp"
#include "signed_document.hpp"

namespace cme {

// The coverage of one period inside a hot pack.
struct HotPackCoverage {
  std::uint64_t rows = 0;
  std::int64_t t_min = 0;
  std::int64_t t_max = 0;
  std::int32_t first_trading_date = 0;
  std::int32_t last_trading_date = 0;
  friend bool operator==(const HotPackCoverage&, const HotPackCoverage&) = default;
};

// One object holding rows of several periods.
struct HotPackObject {
  std::string key;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t rows = 0;
  std::uint64_t limit_per_period = 0;
  std::map<std::string, std::uint64_t> rows_by_period;
  std::map<std::string, std::optional<HotPackCoverage>> coverage_by_period;  // none: uncovered
  friend bool operator==(const HotPackObject&, const HotPackObject&) = default;
};

struct ActiveCoverage {
  std::string canonical;
  std::uint64_t revision = 0;
  bool tombstone = false;
  std::string price_mode;  // plain text, not checked against the price-mode words
  std::string source_contract;
  std::string selected_first_trading_date;
  std::string selected_last_trading_date;
  SealedObjectMap current_objects;  // grouped under free text keys
  std::optional<HotPackObject> hot_pack;
  std::vector<std::string> dynamic_roles;
  std::optional<std::string> correction_reason;
  friend bool operator==(const ActiveCoverage&, const ActiveCoverage&) = default;
};

struct CoverageEntry {
  std::string canonical;
  std::string price_mode;
  std::string source_contract;
  std::string stable_instrument_sha256;
  std::string selected_first_trading_date;
  std::string selected_last_trading_date;
  std::string completeness_proof_sha256;
  std::vector<ObjectRef> object_refs;
  friend bool operator==(const CoverageEntry&, const CoverageEntry&) = default;
};

struct ResolvedInstrument {
  StableInstrument stable;
  ActiveCoverage active;
  CoverageEntry coverage;
  friend bool operator==(const ResolvedInstrument&, const ResolvedInstrument&) = default;
};

struct ResolvedAuthorityIndex {
  std::string generation;
  std::uint64_t release_revision = 0;
  std::string manifest_sha256;
  std::string previous_manifest_sha256;
  std::string through_trading_date;
  std::string rule_sha256;
  std::string calendar_sha256;
  std::string engine_abi;
  std::string stable_set_sha256;
  std::uint64_t overlay_revision = 0;
  std::string coverage_catalog_sha256;
  std::map<std::string, ResolvedInstrument> instruments;  // by canonical, byte order
  std::vector<SourceCompatibility> source_compatibility;
  std::string content_sha256;
  friend bool operator==(const ResolvedAuthorityIndex&, const ResolvedAuthorityIndex&) = default;
};

// Readers: one buffered value to the record or a decode failure (see the
// header comment for the accepted forms).
Result<HotPackCoverage> read_hot_pack_coverage(JsonRef v);
Result<HotPackObject> read_hot_pack_object(JsonRef v);
Result<ActiveCoverage> read_active_coverage(JsonRef v);
Result<CoverageEntry> read_coverage_entry(JsonRef v);
Result<ResolvedInstrument> read_resolved_instrument(JsonRef v);
// The `authority` member of `history_plan`: object of the 14 members (all
// required) or an array of exactly 14; `instruments` a map, later repeats win.
Result<ResolvedAuthorityIndex> read_resolved_authority_index(JsonRef v);

// Writers: the object form, every member present. They never fail.
JsonValue write_hot_pack_coverage(const HotPackCoverage& r);
JsonValue write_hot_pack_object(const HotPackObject& r);
JsonValue write_active_coverage(const ActiveCoverage& r);
JsonValue write_coverage_entry(const CoverageEntry& r);
JsonValue write_resolved_instrument(const ResolvedInstrument& r);
JsonValue write_resolved_authority_index(const ResolvedAuthorityIndex& r);
// The object form of a request artifact: `bytes_base64` and `reference`.
JsonValue write_artifact(const Artifact& r);

// Member numbers by the tables, in declared order; -1 for a name outside the
// table (an unknown-member failure for the closed records).
int match_hot_pack_object_field(std::string_view name);
int match_hot_pack_coverage_field(std::string_view name);
int match_active_coverage_field(std::string_view name);
int match_coverage_entry_field(std::string_view name);
int match_resolved_authority_index_field(std::string_view name);

}  // namespace cme
