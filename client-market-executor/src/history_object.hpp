// The reference to one immutable history object in a signed futures
// authority: key, exact length and digest, plus what the object holds.
//
// Closed record: object, or array of exactly 11 (`trading_month` present,
// null for none). Decoding checks kinds and ranges only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

struct HistoryObject {
  std::string key;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string period;
  std::string segment;
  std::optional<std::string> trading_month;
  std::uint64_t rows = 0;
  std::int64_t t_min = 0;
  std::int64_t t_max = 0;
  std::int32_t first_trading_date = 0;
  std::int32_t last_trading_date = 0;
  friend bool operator==(const HistoryObject&, const HistoryObject&) = default;
};

// Sealed objects of an instrument: free names -> lists, ordered by name.
using SealedObjectMap = std::map<std::string, std::vector<HistoryObject>>;

Result<HistoryObject> read_history_object_record(JsonRef v);
// A JSON object whose values are arrays of history objects (anything else
// fails expecting "a map"; a value that is not an array expecting "a
// sequence"); a name given twice keeps its later list.
Result<SealedObjectMap> read_history_object(JsonRef v);

// All eleven members; `trading_month` null when absent.
JsonValue write_history_object(const HistoryObject& object);
JsonValue write_sealed_objects(const SealedObjectMap& objects);

}  // namespace cme
