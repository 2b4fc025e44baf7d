// The composite generation record: exactly which authority, handoff days and
// live data one futures composite series was built from. Its identity, the
// generation id, is the SHA-256 of the record's canonical text. The record is
// built by the composite generation check (no live snapshot identity) and by
// the handoff merge, which adds the live snapshot identity for intraday
// charts and recomputes the id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "json_value.hpp"

namespace cme {

inline constexpr std::string_view kCompositeGenerationSchema = "futures-composite-generation-v1";

// Failures of the composite generation check, reported by name.
enum class CompositeGenerationError {
  IdentityInvalid,
  SourceCompatibilityMissing,
  DayInvalid,
  DayContentMismatch,
  DaySequenceInvalid,
  DayMissing,
  DayExtra,
};
std::string_view composite_generation_error_name(CompositeGenerationError e);

// The caller's live identity: eleven texts.
struct LiveIdentity {
  std::string trading_day;
  std::string coverage_epoch;
  std::string source_contract;
  std::string price_mode;
  std::string price_tick_contract;
  std::string volume_contract;
  std::string open_interest_contract;
  std::string market_profile_sha256;
  std::string rule_sha256;
  std::string calendar_sha256;
  std::string engine_abi;
  friend bool operator==(const LiveIdentity&, const LiveIdentity&) = default;
};

struct HandoffDayRef {
  std::string trading_day;
  std::uint64_t revision = 0;
  std::string content_sha256;
  std::string coverage_epoch;
  friend bool operator==(const HandoffDayRef&, const HandoffDayRef&) = default;
};

struct LiveSnapshotIdentity {
  std::uint64_t subscription_generation = 0;
  std::uint64_t revision = 0;
  std::uint64_t as_of_ns = 0;
  std::string rows_sha256;
  friend bool operator==(const LiveSnapshotIdentity&, const LiveSnapshotIdentity&) = default;
};

struct FuturesCompositeGeneration {
  std::string schema = std::string(kCompositeGenerationSchema);
  std::string canonical;
  std::string eo_generation;
  std::string eo_manifest_sha256;
  std::string coverage_catalog_sha256;
  std::string selected_last_trading_date;
  std::string source_compatibility_edge_id;
  std::vector<HandoffDayRef> handoff_days;
  LiveIdentity live_identity;
  std::optional<LiveSnapshotIdentity> live_snapshot_identity;
  std::string live_trading_day;
  std::string live_coverage_epoch;
  std::string rule_sha256;
  std::string calendar_sha256;
  std::string engine_abi;
  friend bool operator==(const FuturesCompositeGeneration&, const FuturesCompositeGeneration&) = default;
};

// The record with its current generation id.
struct OwnedCompositeGeneration {
  FuturesCompositeGeneration record;
  std::string generation_id;
};

// The record's fifteen members as a JSON object (snapshot identity null when absent).
JsonValue composite_generation_value(const FuturesCompositeGeneration& record);
JsonValue write_live_identity(const LiveIdentity& identity);
// The canonical text of the record. Never fails (the text writer cannot).
Result<std::string> write_composite_generation(const FuturesCompositeGeneration& record);
// SHA-256 of the record's canonical text with `schema` set to
// "futures-composite-generation-v1"; "futures_composite_encode" on a writer failure.
Result<std::string> composite_generation_id(const OwnedCompositeGeneration& owned);

// Clones of the elements of the array `object[key]` dated on or after `date`
// (a text is its own date, an object has the text of its `date` member,
// anything else is skipped; byte comparison); none when `object` is not an
// object or `key` is not an array.
std::optional<std::vector<JsonValue>> calendar_entries_from(const JsonValue& object, std::string_view key,
                                                            std::string_view date);

}  // namespace cme
