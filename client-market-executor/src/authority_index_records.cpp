#include "authority_index_records.hpp"

#include "record_codec.hpp"

namespace cme {
namespace {

using namespace codec;
constexpr TableOptions kClosed{.strict = true};
constexpr TableOptions kOpen{};

using ObjectRefCodec = Rec<ObjectRef, parse_object_ref, write_object_ref>;
using CoverageCodec = Rec<HotPackCoverage, read_hot_pack_coverage, write_hot_pack_coverage>;
using HotPackCodec = Rec<HotPackObject, read_hot_pack_object, write_hot_pack_object>;
using StableCodec = Rec<StableInstrument, read_stable_instrument_record, write_stable_instrument>;
using ActiveCodec = Rec<ActiveCoverage, read_active_coverage, write_active_coverage>;
using EntryCodec = Rec<CoverageEntry, read_coverage_entry, write_coverage_entry>;
using EdgeCodec = Rec<SourceCompatibility, read_source_compatibility_record, write_source_compatibility>;
using InstrumentCodec = Rec<ResolvedInstrument, read_resolved_instrument, write_resolved_instrument>;
using ObjectGroups = Rec<SealedObjectMap, read_history_object, write_sealed_objects>;

constexpr auto kHotPackCoverage = table<HotPackCoverage>(
    "struct HotPackCoverage", kClosed,
    field<U64>("rows", &HotPackCoverage::rows),
    field<I64>("t_min", &HotPackCoverage::t_min),
    field<I64>("t_max", &HotPackCoverage::t_max),
    field<I32>("first_trading_date", &HotPackCoverage::first_trading_date),
    field<I32>("last_trading_date", &HotPackCoverage::last_trading_date));

constexpr auto kHotPackObject = table<HotPackObject>(
    "struct HotPackObject", kClosed,
    field<Text>("key", &HotPackObject::key),
    field<U64>("bytes", &HotPackObject::bytes),
    field<Text>("sha256", &HotPackObject::sha256),
    field<U64>("rows", &HotPackObject::rows),
    field<U64>("limit_per_period", &HotPackObject::limit_per_period),
    field<Map<U64>>("rows_by_period", &HotPackObject::rows_by_period),
    field<Map<Nullable<CoverageCodec>>>("coverage_by_period", &HotPackObject::coverage_by_period));

constexpr auto kActiveCoverage = table<ActiveCoverage>(
    "struct ActiveCoverage", kClosed,
    field<Text>("canonical", &ActiveCoverage::canonical),
    field<U64>("revision", &ActiveCoverage::revision),
    field<Bool>("tombstone", &ActiveCoverage::tombstone),
    field<Text>("price_mode", &ActiveCoverage::price_mode),
    field<Text>("source_contract", &ActiveCoverage::source_contract),
    field<Text>("selected_first_trading_date", &ActiveCoverage::selected_first_trading_date),
    field<Text>("selected_last_trading_date", &ActiveCoverage::selected_last_trading_date),
    field<ObjectGroups>("current_objects", &ActiveCoverage::current_objects),
    field<Nullable<HotPackCodec>>("hot_pack", &ActiveCoverage::hot_pack, kOptional),
    field<List<Text>>("dynamic_roles", &ActiveCoverage::dynamic_roles),
    field<Nullable<Text>>("correction_reason", &ActiveCoverage::correction_reason, kOptional));

constexpr auto kCoverageEntry = table<CoverageEntry>(
    "struct CoverageEntry", kClosed,
    field<Text>("canonical", &CoverageEntry::canonical),
    field<Text>("price_mode", &CoverageEntry::price_mode),
    field<Text>("source_contract", &CoverageEntry::source_contract),
    field<Text>("stable_instrument_sha256", &CoverageEntry::stable_instrument_sha256),
    field<Text>("selected_first_trading_date", &CoverageEntry::selected_first_trading_date),
    field<Text>("selected_last_trading_date", &CoverageEntry::selected_last_trading_date),
    field<Text>("completeness_proof_sha256", &CoverageEntry::completeness_proof_sha256),
    field<List<ObjectRefCodec>>("object_refs", &CoverageEntry::object_refs));

constexpr auto kResolvedInstrument = table<ResolvedInstrument>(
    "struct ResolvedInstrument", kOpen,
    field<StableCodec>("stable", &ResolvedInstrument::stable),
    field<ActiveCodec>("active", &ResolvedInstrument::active),
    field<EntryCodec>("coverage", &ResolvedInstrument::coverage));

constexpr auto kIndex = table<ResolvedAuthorityIndex>(
    "struct ResolvedAuthorityIndex", kOpen,
    field<Text>("generation", &ResolvedAuthorityIndex::generation),
    field<U64>("release_revision", &ResolvedAuthorityIndex::release_revision),
    field<Text>("manifest_sha256", &ResolvedAuthorityIndex::manifest_sha256),
    field<Text>("previous_manifest_sha256", &ResolvedAuthorityIndex::previous_manifest_sha256),
    field<Text>("through_trading_date", &ResolvedAuthorityIndex::through_trading_date),
    field<Text>("rule_sha256", &ResolvedAuthorityIndex::rule_sha256),
    field<Text>("calendar_sha256", &ResolvedAuthorityIndex::calendar_sha256),
    field<Text>("engine_abi", &ResolvedAuthorityIndex::engine_abi),
    field<Text>("stable_set_sha256", &ResolvedAuthorityIndex::stable_set_sha256),
    field<U64>("overlay_revision", &ResolvedAuthorityIndex::overlay_revision),
    field<Text>("coverage_catalog_sha256", &ResolvedAuthorityIndex::coverage_catalog_sha256),
    field<Map<InstrumentCodec>>("instruments", &ResolvedAuthorityIndex::instruments),
    field<List<EdgeCodec>>("source_compatibility", &ResolvedAuthorityIndex::source_compatibility),
    field<Text>("content_sha256", &ResolvedAuthorityIndex::content_sha256));

constexpr auto kArtifact = table<Artifact>(
    "struct Artifact", kOpen,
    field<ObjectRefCodec>("reference", &Artifact::reference),
    field<Text>("bytes_base64", &Artifact::bytes_base64));

}  // namespace

Result<HotPackCoverage> read_hot_pack_coverage(JsonRef v) { return read_with(kHotPackCoverage, v); }
Result<HotPackObject> read_hot_pack_object(JsonRef v) { return read_with(kHotPackObject, v); }
Result<ActiveCoverage> read_active_coverage(JsonRef v) { return read_with(kActiveCoverage, v); }
Result<CoverageEntry> read_coverage_entry(JsonRef v) { return read_with(kCoverageEntry, v); }
Result<ResolvedInstrument> read_resolved_instrument(JsonRef v) { return read_with(kResolvedInstrument, v); }
Result<ResolvedAuthorityIndex> read_resolved_authority_index(JsonRef v) { return read_with(kIndex, v); }

JsonValue write_hot_pack_coverage(const HotPackCoverage& r) { return write_with(kHotPackCoverage, r); }
JsonValue write_hot_pack_object(const HotPackObject& r) { return write_with(kHotPackObject, r); }
JsonValue write_active_coverage(const ActiveCoverage& r) { return write_with(kActiveCoverage, r); }
JsonValue write_coverage_entry(const CoverageEntry& r) { return write_with(kCoverageEntry, r); }
JsonValue write_resolved_instrument(const ResolvedInstrument& r) { return write_with(kResolvedInstrument, r); }
JsonValue write_resolved_authority_index(const ResolvedAuthorityIndex& r) { return write_with(kIndex, r); }
JsonValue write_artifact(const Artifact& r) { return write_with(kArtifact, r); }

int match_hot_pack_object_field(std::string_view name) { return shape_of(kHotPackObject).match(name); }
int match_hot_pack_coverage_field(std::string_view name) { return shape_of(kHotPackCoverage).match(name); }
int match_active_coverage_field(std::string_view name) { return shape_of(kActiveCoverage).match(name); }
int match_coverage_entry_field(std::string_view name) { return shape_of(kCoverageEntry).match(name); }
int match_resolved_authority_index_field(std::string_view name) { return shape_of(kIndex).match(name); }

}  // namespace cme
