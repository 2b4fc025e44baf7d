/*
 * Turns stored minute and daily rows into one trading day's timeline of 240 one-minute slots plus
 * a summary. Dates are day numbers counted from the epoch, and clock times use a fixed offset of
 * +08:00. The builder selects the day's rows by local day, joins them to slots through their
 * "HH:MM" label, and makes one pass in time order that carries the last price and the running
 * totals forward. The summary's latest, high, low and average prices come from that pass.
 */
#include "backend/indicators/intraday_day.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "backend/indicators/indicator_series.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;
using history::NativeBarRow;

constexpr int64_t kChinaOffset = 28800;
// Day numbers the calendar conversion handles (years -32767..32767).
constexpr int64_t kMinDay = -12687428;
constexpr int64_t kMaxDay = 11248737;

// A missing value and one that cannot be rounded, such as NaN, both become null.
json intraday_rounded(std::optional<double> v, int k) {
  if (!v) return nullptr;
  auto r = round_to(*v, k);
  return r ? json(*r) : json(nullptr);
}

std::string intraday_label(int64_t t) {
  // Reducing before adding avoids overflow, and the extra 86400 lifts a negative remainder. For t
  // = 0 this gives 28800, labelled 08:00; for t = -28800 it gives 00:00.
  int64_t sec = (t % 86400 + kChinaOffset % 86400 + 86400) % 86400;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(sec / 3600), static_cast<int>(sec / 60 % 60));
  return buf;
}

// Does no checking: the range must lie inside `s` and hold only digits, which parse_trade_date has
// verified before it calls.
int intraday_digits(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::optional<int64_t> parse_trade_date(std::string_view text) {
  auto dash1 = text.find('-');
  // The dash at index 4 forces a four-character year, while month and day may have one or two
  // digits, so 2024-1-5 is accepted.
  if (dash1 != 4) return std::nullopt;
  auto dash2 = text.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  const std::size_t mlen = dash2 - dash1 - 1, dlen = text.size() - dash2 - 1;
  if (mlen < 1 || mlen > 2 || dlen < 1 || dlen > 2) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != dash1 && i != dash2 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(intraday_digits(text, 0, 4)),
                                  std::chrono::month(static_cast<unsigned>(intraday_digits(text, dash1 + 1, mlen))),
                                  std::chrono::day(static_cast<unsigned>(intraday_digits(text, dash2 + 1, dlen)))};
  // Rejects well-formed text that is no calendar date, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

std::string format_trade_date(int64_t days) {
  std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<int64_t> china_wall_clock_ts(int64_t days, int hour, int minute) {
  // The range test also keeps the multiplication from overflowing. Day 19723 at 09:30 gives
  // 1704067200 + 34200 - 28800 = 1704072600.
  if (days < kMinDay || days > kMaxDay) return std::nullopt;
  return days * 86400 + hour * 3600 + minute * 60 - kChinaOffset;
}

std::optional<int64_t> china_local_day(int64_t t) {
  // Only the upper end needs a test, since the offset added is positive.
  if (t > std::numeric_limits<int64_t>::max() - kChinaOffset) return std::nullopt;
  const int64_t local = t + kChinaOffset;
  int64_t day = local / 86400;
  // Division rounds towards zero, so times before the local epoch day need one day less: t =
  // -28801 is local second -1 and belongs to day -1.
  if (local % 86400 < 0) --day;
  if (day < kMinDay || day > kMaxDay) return std::nullopt;
  return day;
}

// `date` must lie within kMinDay and kMaxDay, because the slot times are dereferenced without a
// test. The rows may arrive unsorted; the working lists hold pointers into both vectors.
json build_native_intraday_day(std::string_view symbol, std::string_view name, std::string_view exchange,
                               int64_t date, const std::vector<NativeBarRow>& minute_bars,
                               const std::vector<NativeBarRow>& daily_bars) {
  // 1-2. The day's minute rows by label (the later of equal labels wins) and the earliest row.
  std::vector<const NativeBarRow*> day_rows;
  for (const auto& row : minute_bars)
    if (china_local_day(row.t) == date) day_rows.push_back(&row);
  std::stable_sort(day_rows.begin(), day_rows.end(),
                   [](const NativeBarRow* a, const NativeBarRow* b) { return a->t < b->t; });
  std::map<std::string, const NativeBarRow*> by_label;
  for (const NativeBarRow* row : day_rows) by_label[intraday_label(row->t)] = row;
  // This is the earliest row of the whole local day, even if its label matches no slot, and it
  // supplies the day's open.
  const NativeBarRow* first_bar = day_rows.empty() ? nullptr : day_rows.front();

  // 3-4. The previous close: the last daily row before the day, else the day's own first.
  std::vector<std::pair<int64_t, const NativeBarRow*>> candidates;
  for (const auto& row : daily_bars) {
    auto d = china_local_day(row.t);
    if (d && *d <= date) candidates.emplace_back(*d, &row);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->t < b.second->t;
  });
  const NativeBarRow* prev_row = nullptr;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (it->first < date) {
      prev_row = it->second;
      break;
    }
  }
  if (!prev_row && !candidates.empty()) prev_row = candidates.front().second;
  std::optional<double> prev_close = prev_row ? prev_row->c : std::nullopt;
  std::optional<double> open = first_bar ? first_bar->o : std::nullopt;
  // Reached when there is no daily row up to the day, or when the chosen row has no close. The
  // result can still be missing and is then written as null.
  if (!prev_close) prev_close = open;

  // 6-7. The 240 slots.
  struct Slot {
    int hour, minute;
    bool closing;
  };
  std::vector<Slot> slots;
  slots.reserve(240);
  // The end of each range is exclusive, giving 120 + 117 + 3 = 240 slots; 11:30 and 15:00 are not
  // slots themselves.
  for (int m = 9 * 60 + 30; m < 11 * 60 + 30; ++m) slots.push_back({m / 60, m % 60, false});
  for (int m = 13 * 60; m < 14 * 60 + 57; ++m) slots.push_back({m / 60, m % 60, false});
  for (int m = 14 * 60 + 57; m < 15 * 60; ++m) slots.push_back({m / 60, m % 60, true});

  json points = json::array();
  std::optional<double> last_price;
  double run_volume = 0, run_amount = 0, close_volume = 0, close_amount = 0;
  std::optional<double> latest, high, low, day_avg;
  for (const Slot& slot : slots) {
    char label[8];
    std::snprintf(label, sizeof label, "%02d:%02d", slot.hour, slot.minute);
    auto found = by_label.find(label);
    const NativeBarRow* row = found == by_label.end() ? nullptr : found->second;
    std::optional<double> close;
    if (row && row->c && std::isfinite(*row->c)) close = round_to(*row->c, 4);
    const double volume = row && row->v ? *row->v : 0;
    const double amount = row && row->a ? *row->a : 0;
    if (close && *close > 0) last_price = close;
    // A slot without a positive close repeats the last good price. Closes of 10, none and 0 give
    // 10 three times; slots before the first good close get null.
    const std::optional<double> price = close && *close > 0 ? close : last_price;
    // Both must be positive so that the average divides amounts by the volumes they belong to.
    // Volume 100 for 1000, then 300 for 3600, gives 4600 / 400 = 11.5. Slots without trades keep
    // the previous average.
    if (volume > 0 && amount > 0) {
      run_volume += volume;
      run_amount += amount;
    }
    // Looser than the running totals: a positive volume counts here even when its amount is
    // missing and adds 0.
    if (slot.closing && volume > 0) {
      close_volume += volume;
      close_amount += amount;
    }
    std::optional<double> avg;
    if (run_volume > 0 && std::isfinite(run_amount / run_volume)) avg = run_amount / run_volume;

    json point = json::object();
    point["ts"] = *china_wall_clock_ts(date, slot.hour, slot.minute);
    point["time"] = label;
    point["phase"] = slot.closing ? "closing_auction" : "trading";
    point["price"] = intraday_rounded(price, 4);
    point["avg_price"] = intraday_rounded(avg, 4);
    // Missing volume and amount are written as 0, while missing prices are null; `has_data` tells
    // an empty slot from a row that reports zero.
    point["volume"] = intraday_rounded(volume, 2);
    point["amount"] = intraday_rounded(amount, 2);
    point["open"] = intraday_rounded(row ? row->o : std::nullopt, 4);
    point["high"] = intraday_rounded(row ? row->h : std::nullopt, 4);
    point["low"] = intraday_rounded(row ? row->l : std::nullopt, 4);
    point["has_data"] = row != nullptr;
    // The day's high and low are taken from the rounded slot prices, not from the rows' own high
    // and low.
    const json& p = point["price"];
    if (p.is_number()) {
      const double v = p.get<double>();
      latest = v;
      high = high ? std::max(*high, v) : v;
      low = low ? std::min(*low, v) : v;
    }
    if (point["avg_price"].is_number()) day_avg = point["avg_price"].get<double>();
    points.push_back(std::move(point));
  }

  json day = json::object();
  // The opening auction's times and zero totals are constants; no row feeds them.
  day["auction"] = {{"start", "09:15"}, {"end", "09:29"}};
  day["auction_amount"] = 0.0;
  day["auction_volume"] = 0.0;
  day["avg_price"] = intraday_rounded(day_avg, 4);
  day["closing_auction"] = {{"start", "14:57"}, {"end", "15:00"}};
  day["closing_auction_amount"] = intraday_rounded(close_amount, 2);
  day["closing_auction_volume"] = intraday_rounded(close_volume, 2);
  day["date"] = format_trade_date(date);
  day["exchange"] = std::string(exchange);
  day["high"] = intraday_rounded(high, 4);
  day["latest_price"] = intraday_rounded(latest, 4);
  day["low"] = intraday_rounded(low, 4);
  day["name"] = std::string(name.empty() ? symbol : name);
  day["open"] = intraday_rounded(open, 4);
  day["points"] = std::move(points);
  day["prev_close"] = intraday_rounded(prev_close, 4);
  day["s"] = "ok";
  day["symbol"] = std::string(symbol);
  return day;
}

}  // namespace orv::indicators
