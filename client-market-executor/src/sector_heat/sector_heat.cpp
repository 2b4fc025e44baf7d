/*
 * Turns the price bars of sector members into percentage changes per time slot, as rows of cells
 * and then as JSON. The daily path works out day-to-day changes per symbol, pools the days of all
 * symbols, cuts them to the latest span and fills every row against that shared list. The intraday
 * path picks a symbol's latest dated day, sorts its bars and cuts them into fixed slots, with the
 * snapshot's quote time standing in where no date exists. NaN marks a value that cannot be worked
 * out and becomes null in the JSON.
 */
#include "sector_heat/sector_heat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "derive/text_trim.hpp"

namespace cme {
namespace {

constexpr std::int64_t kHeatOffsetSeconds = 8 * 3600;
constexpr double kHeatNone = std::numeric_limits<double>::quiet_NaN();

struct HeatSlot {
  std::string_view label;
  std::string_view start;
  std::string_view end;
};
constexpr std::array<HeatSlot, 8> kHeatSlots{{
    {"09:30-10:00", "09:30:00", "10:00:00"},
    {"10:00-10:30", "10:00:00", "10:30:00"},
    {"10:30-11:00", "10:30:00", "11:00:00"},
    {"11:00-11:30", "11:00:00", "11:30:00"},
    {"13:00-13:30", "13:00:00", "13:30:00"},
    {"13:30-14:00", "13:30:00", "14:00:00"},
    {"14:00-14:30", "14:00:00", "14:30:00"},
    {"14:30-15:00", "14:30:00", "15:00:00"},
}};
// A separate array because the span from intraday_slot_labels needs the labels side by side;
// static storage keeps that span valid after the call.
constexpr std::array<std::string_view, 8> kHeatSlotLabels{
    kHeatSlots[0].label, kHeatSlots[1].label, kHeatSlots[2].label, kHeatSlots[3].label,
    kHeatSlots[4].label, kHeatSlots[5].label, kHeatSlots[6].label, kHeatSlots[7].label,
};

// Rounds toward negative infinity, where plain division rounds toward zero: -1 / 86400 gives 0
// with remainder -1, and the differing signs bring it to -1. Times before 1970 thus land on their
// own day.
std::int64_t heat_floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Local seconds at UTC+08:00, or none when adding the offset overflows.
std::optional<std::int64_t> heat_local_seconds(std::int64_t t) {
  if (t > std::numeric_limits<std::int64_t>::max() - kHeatOffsetSeconds) return std::nullopt;
  return t + kHeatOffsetSeconds;
}

const std::string& heat_display_name(const HeatMember& m) { return m.name.empty() ? m.symbol : m.name; }

// "3/5" for "2026-03-05"; "" for a shorter text.
std::string heat_day_slot_label(std::string_view day) {
  if (day.size() < 10) return {};
  // Drops at most one zero, so "05" becomes "5" and "10" stays whole.
  auto strip = [](std::string_view two) { return two.front() == '0' ? two.substr(1) : two; };
  std::string out(strip(day.substr(5, 2)));
  out += '/';
  out += strip(day.substr(8, 2));
  return out;
}

double heat_finite_or_none(double d) { return std::isfinite(d) ? d : kHeatNone; }

JsonValue heat_number(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }

struct HeatDayEntry {
  std::string day;
  double change_pct;
  double amount;
};

// Each entry is dated by the later bar of its pair. With 10 bars and span 7, take is 8 and first
// is 2, so bars 3 to 9 are compared with their predecessors. A skipped pair is not replaced by an
// older one, so fewer than span entries may come back. Comparing span with the size first keeps
// span + 1 from wrapping.
std::vector<HeatDayEntry> heat_daily_entries(const std::vector<HeatBar>& list, std::size_t span) {
  std::vector<HeatDayEntry> out;
  if (list.size() < 2) return out;
  // The last span + 1 bars give up to `span` consecutive pairs.
  std::size_t take = span >= list.size() ? list.size() : span + 1;
  std::size_t first = list.size() - take;
  for (std::size_t i = first + 1; i < list.size(); ++i) {
    const HeatBar& prev = list[i - 1];
    const HeatBar& cur = list[i];
    // -0.0 also equals 0 here, so neither zero becomes a divisor. The amount is not tested: a NaN
    // there leaves the change usable.
    if (!std::isfinite(prev.close) || prev.close == 0 || !std::isfinite(cur.close)) continue;
    std::string day = heat_date_text(cur.t);
    if (day.empty()) continue;
    out.push_back({std::move(day), (cur.close / prev.close - 1) * 100, cur.amount});
  }
  return out;
}

// The snapshot's quote time as text, NULs removed and Unicode white space trimmed.
std::string heat_quote_time(const JsonValue& snapshot) {
  std::string text;
  if (snapshot.is_object()) {
    const auto& members = snapshot.as_object();
    auto it = members.find("quote_ts");
    if (it != members.end()) {
      const JsonValue& v = it->second;
      switch (v.type()) {
        case JsonType::kString: text = v.as_string(); break;
        case JsonType::kBool: text = v.as_bool() ? "true" : "false"; break;
        case JsonType::kUInt:
        case JsonType::kInt:
        case JsonType::kFloat: text = write_json(v); break;
        default: break;
      }
    }
  }
  // NULs go first: in "x \0 " trimming would stop at the NUL and leave the space before it.
  std::erase(text, '\0');
  return std::string(trim_unicode_space(text));
}

// Points into the caller's bar list, which must outlive it.
struct HeatTimedBar {
  const HeatBar* bar;
  std::string time;
};

// A symbol's latest trading day ("" when no bar has a date) and that day's
// bars in time order.
struct HeatSymbolDay {
  std::string day;
  std::vector<HeatTimedBar> bars;
};

HeatSymbolDay heat_symbol_day(const std::vector<HeatBar>& list) {
  HeatSymbolDay out;
  std::vector<std::pair<const HeatBar*, std::string>> dated;
  dated.reserve(list.size());
  for (const HeatBar& b : list) {
    std::string d = heat_date_text(b.t);
    // Zero-padded, year-first texts sort as dates do, so string comparison finds the latest day
    // whatever the list order.
    if (!d.empty() && d > out.day) out.day = d;
    dated.emplace_back(&b, std::move(d));
  }
  if (out.day.empty()) return out;
  std::vector<const HeatBar*> picked;
  for (const auto& [bar, day] : dated) {
    if (day == out.day) picked.push_back(bar);
  }
  // The cell code takes the first and last bar as opening and closing ones, so time order matters;
  // equal times keep their list order.
  std::stable_sort(picked.begin(), picked.end(), [](const HeatBar* a, const HeatBar* b) { return a->t < b->t; });
  out.bars.reserve(picked.size());
  for (const HeatBar* b : picked) out.bars.push_back({b, heat_time_text(b->t)});
  return out;
}

HeatCell heat_intraday_cell(const HeatSlot& slot, const std::vector<HeatTimedBar>& day_bars,
                            const std::string& day, const std::string& quote_time) {
  // Rule one: start < time <= end; only when none qualifies, start <= time < end.
  std::vector<const HeatTimedBar*> chosen;
  for (const auto& b : day_bars) {
    if (slot.start < b.time && b.time <= slot.end) chosen.push_back(&b);
  }
  // A 10:00:00 bar closes the 09:30 slot, yet this fallback also gives it to the 10:00 slot when
  // nothing lies after 10:00:00 up to 10:30:00.
  if (chosen.empty()) {
    for (const auto& b : day_bars) {
      if (slot.start <= b.time && b.time < slot.end) chosen.push_back(&b);
    }
  }
  HeatCell cell;
  cell.intraday = true;
  cell.slot_label = std::string(slot.label);
  cell.change_pct = cell.amount = cell.volume = kHeatNone;
  std::string time(slot.end);
  if (!chosen.empty()) {
    const HeatBar& first = *chosen.front()->bar;
    const HeatBar& last = *chosen.back()->bar;
    // The last chosen bar sets the time even when its prices prove unusable; a slot without bars
    // keeps its end time.
    time = chosen.back()->time;
    if (std::isfinite(last.close) && std::isfinite(first.open) && first.open != 0) {
      double amount = 0, volume = 0;
      for (const auto* b : chosen) {
        amount += b->bar->amount;
        volume += b->bar->volume;
      }
      // Open 10 in the first bar and close 12 in the last give 20. One NaN amount or volume makes
      // that whole sum NaN without touching the change.
      cell.change_pct = heat_finite_or_none((last.close / first.open - 1) * 100);
      cell.amount = heat_finite_or_none(amount);
      cell.volume = heat_finite_or_none(volume);
    }
  }
  cell.ts = day.empty() ? quote_time : day + "T" + time + "+08:00";
  return cell;
}

}  // namespace

std::string heat_date_text(std::int64_t t) {
  auto local = heat_local_seconds(t);
  if (!local) return {};
  // Civil date of a day count (days since 1970-01-01).
  std::int64_t z = heat_floor_div(*local, 86400) + 719468;
  // Counts in 400-year eras of 146097 days whose years start on 1 March, which puts the leap day
  // last. For t = 0, z is 719468, era 4, doe 135080 and yoe 369, giving y 1969 and doy 306; mp 10
  // then means January, d is 1, and the m <= 2 step lifts the year to 1970.
  std::int64_t era = heat_floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  if (y < 1 || y > 9999) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  return buf;
}

std::string heat_time_text(std::int64_t t) {
  // An empty date also covers the overflow case, so the dereferences below have a value. Floor
  // division keeps s within 0 to 86399: local second -1 gives 86399, shown as 23:59:59.
  if (heat_date_text(t).empty()) return {};
  std::int64_t s = *heat_local_seconds(t) - heat_floor_div(*heat_local_seconds(t), 86400) * 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return buf;
}

std::span<const std::string_view> intraday_slot_labels() { return kHeatSlotLabels; }

DailySectorHeat daily_sector_heat(std::span<const HeatMember> members, const HeatBarsBySymbol& bars,
                                  std::size_t span) {
  DailySectorHeat out;
  std::unordered_set<std::string> seen_set;
  std::vector<std::string> seen;
  std::map<std::string, std::vector<HeatDayEntry>, std::less<>> by_symbol;
  for (const HeatMember& m : members) {
    // A repeated symbol is worked out once. A symbol without bars still gets an empty entry, so
    // the second pass finds every key.
    auto [slot, fresh] = by_symbol.try_emplace(m.symbol);
    if (!fresh) continue;
    auto it = bars.find(m.symbol);
    if (it != bars.end()) slot->second = heat_daily_entries(it->second, span);
    for (const auto& e : slot->second) {
      if (seen_set.insert(e.day).second) seen.push_back(e.day);
    }
  }
  std::sort(seen.begin(), seen.end());
  std::size_t keep = std::min(span, seen.size());
  // Days are pooled over all symbols before this cut, so a member whose bars end earlier can get
  // cells without values.
  out.dates.assign(seen.end() - static_cast<std::ptrdiff_t>(keep), seen.end());
  for (const HeatMember& m : members) {
    HeatRow row{m.symbol, heat_display_name(m), {}};
    const auto& entries = by_symbol[m.symbol];
    for (const std::string& day : out.dates) {
      HeatCell cell;
      cell.ts = day + "T15:00:00+08:00";
      cell.change_pct = cell.amount = kHeatNone;
      // A day given twice keeps the later entry.
      for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->day == day) {
          cell.change_pct = heat_finite_or_none(e->change_pct);
          cell.amount = heat_finite_or_none(e->amount);
          break;
        }
      }
      cell.slot_label = heat_day_slot_label(day);
      row.cells.push_back(std::move(cell));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

IntradaySectorHeat intraday_sector_heat(std::span<const HeatMember> members, const HeatBarsBySymbol& bars,
                                        const JsonValue& snapshot) {
  IntradaySectorHeat out;
  std::string quote_time = heat_quote_time(snapshot);
  // Members often share a symbol: each symbol's day and cells are worked out once.
  auto cells_of = [&](const HeatSymbolDay& symbol_day) {
    std::vector<HeatCell> cells;
    cells.reserve(kHeatSlots.size());
    for (const HeatSlot& slot : kHeatSlots) {
      cells.push_back(heat_intraday_cell(slot, symbol_day.bars, symbol_day.day, quote_time));
    }
    // Runs once per distinct bar list, which is enough for a maximum; an empty day never exceeds
    // the current one.
    if (symbol_day.day > out.data_date) out.data_date = symbol_day.day;
    return cells;
  };
  // Keyed by the address of the list inside bars, which stays put because bars is not changed
  // during the call.
  std::map<const std::vector<HeatBar>*, std::vector<HeatCell>> by_list;
  std::optional<std::vector<HeatCell>> no_bars;
  for (const HeatMember& m : members) {
    const std::vector<HeatCell>* cells = nullptr;
    if (auto it = bars.find(m.symbol); it != bars.end()) {
      auto cached = by_list.find(&it->second);
      if (cached == by_list.end()) cached = by_list.emplace(&it->second, cells_of(heat_symbol_day(it->second))).first;
      cells = &cached->second;
    } else {
      if (!no_bars) no_bars = cells_of(HeatSymbolDay{});
      cells = &*no_bars;
    }
    out.rows.push_back(HeatRow{m.symbol, heat_display_name(m), *cells});
  }
  return out;
}

// Daily cells lack the volume and hide_label keys altogether instead of holding null there.
JsonValue write_heat_rows(const std::vector<HeatRow>& rows) {
  JsonValue data = JsonValue::array();
  for (const HeatRow& row : rows) {
    JsonValue cells = JsonValue::array();
    for (const HeatCell& c : row.cells) {
      JsonValue cell = JsonValue::object();
      cell.set("amount", heat_number(c.amount));
      cell.set("change_pct", heat_number(c.change_pct));
      if (c.intraday) {
        cell.set("hide_label", JsonValue(true));
        cell.set("volume", heat_number(c.volume));
      }
      cell.set("quote_ts", JsonValue(c.ts));
      cell.set("slot_label", JsonValue(c.slot_label));
      cell.set("ts", JsonValue(c.ts));
      cells.push_back(std::move(cell));
    }
    JsonValue r = JsonValue::object();
    r.set("block_name", JsonValue(row.name));
    r.set("cells", std::move(cells));
    r.set("name", JsonValue(row.name));
    r.set("symbol", JsonValue(row.symbol));
    data.push_back(std::move(r));
  }
  return data;
}

}  // namespace cme
