// Realtime wire bars and the realtime derivation request.
//
// A `RealtimeWireBar` is one bar as it travels between the futures routes and
// the engine; `RealtimeDerivationRequest` asks the engine to derive realtime
// bars against a registered plan. Both are open records read in the object
// form or the positional-array form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// Object, or array of 6 to 9 elements (the last three may be left off).
struct RealtimeWireBar {
  std::int64_t t = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;  // second member name `vol`
  std::optional<double> open_interest;
  std::optional<std::string> trading_date;
  std::optional<std::string> symbol;
  friend bool operator==(const RealtimeWireBar&, const RealtimeWireBar&) = default;
};

// Object, or array of 14 to 16 elements (`bars` and `bar` may be left off).
struct RealtimeDerivationRequest {
  std::string operation;
  std::string plan_ref;
  std::string client_instance_id;
  std::string canonical_id;
  std::string resolution;
  std::string base_resolution;
  std::string trading_day;
  std::uint64_t subscription_generation = 0;
  std::uint64_t revision = 0;
  std::uint64_t as_of_ns = 0;
  std::string completeness;
  std::string coverage_epoch;
  std::string rule_version;
  std::string rule_sha256;
  std::vector<RealtimeWireBar> bars;
  std::optional<RealtimeWireBar> bar;
  friend bool operator==(const RealtimeDerivationRequest&, const RealtimeDerivationRequest&) = default;
};

// Member number 0..8 of a bar member name (`vol` gives 5), or 9: skip. The
// futures routes' own bar reader uses this same table.
int realtime_wire_bar_field(std::string_view name);
int match_realtime_wire_bar_field_bytes(std::span<const std::uint8_t> name);
// Member number 0..15 of a request member name, or -1: skip.
int match_realtime_derivation_request_field(std::string_view name);
int match_realtime_derivation_request_field_bytes(std::span<const std::uint8_t> name);

Result<RealtimeWireBar> read_realtime_wire_bar(JsonRef v);
// A JSON array of bars, each in either form.
Result<std::vector<RealtimeWireBar>> read_realtime_wire_bars(JsonRef v);
Result<RealtimeDerivationRequest> read_realtime_derivation_request(JsonRef v);
// The `realtime` operation's members: the single member `request`. For a
// request array, `skip_elements` passes over the leading operation name.
Result<RealtimeDerivationRequest> read_realtime_operation(JsonRef v, std::size_t skip_elements = 0);

JsonValue write_realtime_wire_bar(const RealtimeWireBar& bar);
JsonValue write_realtime_derivation_request(const RealtimeDerivationRequest& request);

}  // namespace cme
