// The per-instrument record of a web authority's metadata document: the kind
// of series, its verified no-trade dates, its catalog entry and back
// adjustment object, the observed contract mapping, and six members the
// engine checks for form, keeps and hands back unchanged.
//
// Strict record of twelve members (unknown and repeated members refused;
// `canonical`, `instrument_kind`, `unavailable_periods` and
// `verified_no_trade_dates` required), or the positional array of all twelve.
// An optional member given as null is absent; the writer writes every member,
// absent ones as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

struct WebInstrumentMetadata {
  std::string canonical;
  std::string instrument_kind;  // "continuous" or "month" when valid
  std::optional<JsonValue> catalog_entry;
  std::map<std::string, std::string> unavailable_periods;
  JsonValue verified_no_trade_dates;  // any value, null included
  std::optional<JsonValue> provisional_source_history;
  std::optional<JsonValue> back_adjustment;
  std::optional<std::string> back_adjustment_unavailable;
  std::optional<JsonValue> mapping_observation;
  std::optional<JsonValue> back_adjustment_pending;
  std::optional<std::string> hot_pack_unavailable;
  std::optional<JsonValue> hot_pack_reconstruction;
  friend bool operator==(const WebInstrumentMetadata&, const WebInstrumentMetadata&) = default;
};

Result<WebInstrumentMetadata> read_web_instrument_metadata(JsonRef v);
JsonValue write_web_instrument_metadata(const WebInstrumentMetadata& record);
// An object of canonical -> record written as above.
JsonValue write_web_instruments(const std::map<std::string, WebInstrumentMetadata>& instruments);

// The sorted distinct no-trade days (YYYYMMDD) of a `verified_no_trade_dates`
// value: the value itself when it is an array; for an object the array under
// "*" and the array under `key` (the caller's base period, e.g. "1d"); none
// for other values. Elements that are not whole numbers in the signed 32-bit
// range are skipped.
std::set<std::int32_t> collect_verified_no_trade_dates(const JsonValue& value, std::string_view key);

}  // namespace cme
