// Sector member heat: one row per member of a sector, one cell per time slot,
// each cell carrying the member's change over that slot.
//
// `daily_sector_heat` compares consecutive daily bars over the last S trading
// days; `intraday_sector_heat` cuts each member's latest trading day into the
// eight half-hour slots of the A-share session. Both are pure, never fail and
// take plain records, so the sector route calls them directly as well as the
// engine's "sector_member_heat" operation. Times are read at UTC+08:00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.hpp"
#include "market_requests.hpp"

namespace cme {

// One cell; non-finite values are written as null. `volume` and `hide_label`
// belong to intraday cells only.
struct HeatCell {
  std::string ts;  // also the cell's quote_ts
  double change_pct = 0;
  double amount = 0;
  double volume = 0;
  std::string slot_label;
  bool intraday = false;
};

struct HeatRow {
  std::string symbol;
  std::string name;  // also the row's block_name
  std::vector<HeatCell> cells;
};

struct DailySectorHeat {
  std::vector<std::string> dates;  // "%Y-%m-%d", ascending
  std::vector<HeatRow> rows;
};

struct IntradaySectorHeat {
  std::vector<HeatRow> rows;
  std::string data_date;  // the greatest member trading day, or ""
};

// "%Y-%m-%d" / "%H:%M:%S" of Unix seconds at UTC+08:00; "" when the year falls
// outside 1..9999.
std::string heat_date_text(std::int64_t t);
std::string heat_time_text(std::int64_t t);

// The eight slot labels, "09:30-10:00" .. "14:30-15:00".
std::span<const std::string_view> intraday_slot_labels();

// Day labels of the last `span` distinct days seen and one row per member with
// one cell per label (members in order; bars of each symbol oldest first).
DailySectorHeat daily_sector_heat(std::span<const HeatMember> members, const HeatBarsBySymbol& bars,
                                  std::size_t span);

// One row per member with eight cells, over each member's latest trading day;
// `snapshot`'s `quote_ts` stands in the cells of members without dated bars.
IntradaySectorHeat intraday_sector_heat(std::span<const HeatMember> members, const HeatBarsBySymbol& bars,
                                        const JsonValue& snapshot);

// The rows as the answer's `data` array.
JsonValue write_heat_rows(const std::vector<HeatRow>& rows);

}  // namespace cme
