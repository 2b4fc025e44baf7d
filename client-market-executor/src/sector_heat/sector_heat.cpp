#include "sector_heat/sector_heat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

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
constexpr std::array<std::string_view, 8> kHeatSlotLabels{
    kHeatSlots[0].label, kHeatSlots[1].label, kHeatSlots[2].label, kHeatSlots[3].label,
    kHeatSlots[4].label, kHeatSlots[5].label, kHeatSlots[6].label, kHeatSlots[7].label,
};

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

std::vector<HeatDayEntry> heat_daily_entries(const std::vector<HeatBar>& list, std::size_t span) {
  std::vector<HeatDayEntry> out;
  if (list.size() < 2) return out;
  // The last span + 1 bars give up to `span` consecutive pairs.
  std::size_t take = span >= list.size() ? list.size() : span + 1;
  std::size_t first = list.size() - take;
  for (std::size_t i = first + 1; i < list.size(); ++i) {
    const HeatBar& prev = list[i - 1];
    const HeatBar& cur = list[i];
    if (!std::isfinite(prev.close) || prev.close == 0 || !std::isfinite(cur.close)) continue;
    std::string day = heat_date_text(cur.t);
    if (day.empty()) continue;
    out.push_back({std::move(day), (cur.close / prev.close - 1) * 100, cur.amount});
  }
  return out;
}

// The snapshot's quote time as text, NULs removed and blanks trimmed.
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
  std::erase(text, '\0');
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  while (b < text.size() && blank(text[b])) ++b;
  std::size_t e = text.size();
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

struct HeatTimedBar {
  const HeatBar* bar;
  std::string time;
};

HeatCell heat_intraday_cell(const HeatSlot& slot, const std::vector<HeatTimedBar>& day_bars,
                            const std::string& day, const std::string& quote_time) {
  // Rule one: start < time <= end; only when none qualifies, start <= time < end.
  std::vector<const HeatTimedBar*> chosen;
  for (const auto& b : day_bars) {
    if (slot.start < b.time && b.time <= slot.end) chosen.push_back(&b);
  }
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
    time = chosen.back()->time;
    if (std::isfinite(last.close) && std::isfinite(first.open) && first.open != 0) {
      double amount = 0, volume = 0;
      for (const auto* b : chosen) {
        amount += b->bar->amount;
        volume += b->bar->volume;
      }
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
  std::vector<std::string> seen;
  std::map<std::string, std::vector<HeatDayEntry>, std::less<>> by_symbol;
  for (const HeatMember& m : members) {
    auto it = bars.find(m.symbol);
    std::vector<HeatDayEntry> entries;
    if (it != bars.end()) entries = heat_daily_entries(it->second, span);
    for (const auto& e : entries) {
      if (std::find(seen.begin(), seen.end(), e.day) == seen.end()) seen.push_back(e.day);
    }
    by_symbol[m.symbol] = std::move(entries);
  }
  std::sort(seen.begin(), seen.end());
  std::size_t keep = std::min(span, seen.size());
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
  std::vector<std::string> days;
  for (const HeatMember& m : members) {
    std::string day;
    std::vector<HeatTimedBar> day_bars;
    auto it = bars.find(m.symbol);
    if (it != bars.end()) {
      for (const HeatBar& b : it->second) {
        std::string d = heat_date_text(b.t);
        if (!d.empty() && d > day) day = std::move(d);
      }
      if (!day.empty()) {
        std::vector<const HeatBar*> picked;
        for (const HeatBar& b : it->second) {
          if (heat_date_text(b.t) == day) picked.push_back(&b);
        }
        std::stable_sort(picked.begin(), picked.end(), [](const HeatBar* a, const HeatBar* b) { return a->t < b->t; });
        day_bars.reserve(picked.size());
        for (const HeatBar* b : picked) day_bars.push_back({b, heat_time_text(b->t)});
        if (std::find(days.begin(), days.end(), day) == days.end()) days.push_back(day);
      }
    }
    HeatRow row{m.symbol, heat_display_name(m), {}};
    for (const HeatSlot& slot : kHeatSlots) row.cells.push_back(heat_intraday_cell(slot, day_bars, day, quote_time));
    out.rows.push_back(std::move(row));
  }
  for (const auto& d : days) {
    if (d > out.data_date) out.data_date = d;
  }
  return out;
}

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
