// Records of the signed futures client manifest read by this layer: the
// instruments of a stable bucket (`StableInstrument`) and the payload's
// source compatibility list (`SourceCompatibility`). Both are strict records
// read from the document text (parse with JsonSource::kDocument, so a long
// array fails as "trailing characters").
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

namespace cme {

// Object (nullable members may be left out), or array of exactly 9.
struct StableInstrument {
  std::string canonical;
  std::uint64_t revision = 0;
  std::optional<std::string> first_trading_date;
  std::optional<std::int64_t> source_start_ts;
  std::string source_start_reason;
  std::optional<std::string> terminal_trading_date;
  std::optional<std::int64_t> terminal_source_end_ts;
  std::optional<std::string> terminal_reason;
  SealedObjectMap sealed_objects;
  friend bool operator==(const StableInstrument&, const StableInstrument&) = default;
};

// Object or array of exactly 12; every member is required text.
struct SourceCompatibility {
  std::string edge_id;
  std::string eo_source_contract;
  std::string handoff_source_contract;
  std::string live_source_contract;
  std::string price_mode;  // plain text here
  std::string price_tick_contract;
  std::string volume_contract;
  std::string open_interest_contract;
  std::string market_profile_sha256;
  std::string rule_sha256;
  std::string calendar_sha256;
  std::string engine_abi;
  friend bool operator==(const SourceCompatibility&, const SourceCompatibility&) = default;
};

// Member number 0..8; any other name is the unknown-field failure at `at`.
Result<int> match_stable_instrument_field(JsonRef at, std::string_view name);
// Member number 0..11; any other name is the unknown-field failure at `at`.
Result<int> match_source_compatibility_field(JsonRef at, std::string_view name);

Result<StableInstrument> read_stable_instrument_record(JsonRef v);
// The `instruments` object: free names -> instruments, ordered by name, a
// name given twice keeping its later record; anything else expects "a map".
Result<std::map<std::string, StableInstrument>> read_stable_instrument(JsonRef v);
Result<SourceCompatibility> read_source_compatibility_record(JsonRef v);
// The `source_compatibility` array, in document order; anything else expects
// "a sequence".
Result<std::vector<SourceCompatibility>> read_source_compatibility(JsonRef v);

// Every declared member (absent ones as null), as the canonical form wants.
JsonValue write_stable_instrument(const StableInstrument& instrument);
JsonValue write_stable_instruments(const std::map<std::string, StableInstrument>& instruments);
JsonValue write_source_compatibility(const SourceCompatibility& edge);

}  // namespace cme
