// Test-side generator of HK history payloads: rows laid on the HK sessions of
// the embedded rules, selected by the window contract, with the window key
// and the content hash computed here from nlohmann's sorted compact text
// (which equals the canonical text for integer prices), so the engine's own
// writers are checked against an independent text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "canonical_json.hpp"
#include "derive/calendar_date.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_read_context.hpp"
#include "hk_history/hk_rules.hpp"
#include "trading_date.hpp"

namespace cme::testing {

inline constexpr const char* kHsi = "future:HKEX:HSI0";

struct GenRow {
  std::int64_t t, start, end;
  std::string day;
  std::int64_t open, high, low, close, volume, oi;
};

inline FuturesReadContext hk_context(std::string resolution, std::int64_t from, std::int64_t to,
                                     std::uint64_t countback, std::string canonical = kHsi) {
  FuturesReadContext c;
  c.request_id = "req-1";
  c.target = {std::move(canonical), std::move(resolution), PriceMode::kRawUnadjusted};
  c.from = from;
  c.to = to;
  c.countback = countback;
  c.window_contract = "orv_countback_lower_bound_v2";
  return c;
}

// Unix seconds of a Hong Kong wall clock time.
inline std::int64_t hk_time(const char* day, int hour, int minute) {
  return midnight_instant(*parse_date_text(day), 28800) + hour * 3600 + minute * 60;
}

// Rows of a native resolution ("1", "5", "15" or "1D") over the HK trading
// days from `first` to `last`.
inline std::vector<GenRow> hk_rows(const std::string& resolution, const char* first, const char* last,
                                   const char* canonical = kHsi) {
  std::vector<GenRow> rows;
  std::int64_t i = 0;
  for (std::int64_t d = day_number(*parse_date_text(first)); d <= day_number(*parse_date_text(last)); ++d) {
    std::string day = format_date_text(date_at(d));
    auto s = resolve_hk_trading_session(canonical, day);
    if (!s || s->minute_ends.empty()) continue;
    auto price = [&](GenRow& r) {
      r.open = 25000 + (i % 7) * 10;
      r.high = r.open + 20;
      r.low = r.open - 10;
      r.close = r.open + 5;
      r.volume = 10 + i % 3;
      r.oi = 1000 + i;
      ++i;
    };
    if (resolution == "1D") {
      GenRow r{d * 86400, s->minute_ends.front() - 60, s->minute_ends.back(), day};
      price(r);
      rows.push_back(r);
      continue;
    }
    std::uint32_t n = static_cast<std::uint32_t>(std::stoi(resolution));
    for (std::int64_t m : s->minute_ends) {
      auto e = session_bucket_end(*s, m, n);
      if (!e || *e != m) continue;
      std::int64_t start = *session_bucket_start(*s, m, n);
      GenRow r{start, start, m, day};
      price(r);
      rows.push_back(r);
    }
  }
  return rows;
}

// The rows the window contract keeps, chosen independently of the engine.
inline std::vector<GenRow> select_rows(const std::vector<GenRow>& rows, std::int64_t from, std::int64_t to,
                                       std::uint64_t countback) {
  std::vector<GenRow> before, inside;
  for (const auto& r : rows) {
    if (r.t >= to) continue;
    (r.t < from ? before : inside).push_back(r);
  }
  std::vector<GenRow> out;
  std::size_t need = inside.size() >= countback ? 0 : countback - inside.size();
  std::size_t skip = before.size() > need ? before.size() - need : 0;
  out.insert(out.end(), before.begin() + static_cast<std::ptrdiff_t>(skip), before.end());
  out.insert(out.end(), inside.begin(), inside.end());
  return out;
}

inline std::string hk_sha(const nlohmann::json& j) { return sha256_hex(j.dump()); }

// The window object (members 1 to 8) of a source context.
inline nlohmann::json hk_window_json(const FuturesReadContext& source, const std::string& calendar_sha = "") {
  std::string rules = embedded_hk_rule_identity().rules_sha256;
  return {{"canonical", source.target.canonical},
          {"resolution", source.target.resolution},
          {"from", source.from},
          {"to", source.to},
          {"countback", source.countback},
          {"price_mode", "unadjusted"},
          {"rules_identity",
           {{"rules_sha256", rules}, {"calendar_sha256", calendar_sha.empty() ? rules : calendar_sha}}},
          {"source_contract", "tdx-exhq-hk-index-l8-v1"}};
}

// Recomputes `history_key` and `history_content_hash` of a payload.
inline void hk_rehash(nlohmann::json& p) {
  auto& ov = p["ov_hk_futures"];
  nlohmann::json window = ov["history_window"];
  window.erase("history_key");
  ov["history_key"] = "hk-history-window-v1:" + hk_sha(window);
  nlohmann::json bars;
  for (const char* k : {"t", "o", "h", "l", "c", "v"}) bars[k] = p[k];
  for (const char* k : {"bar_start", "bar_end", "trading_day", "open_interest", "completed", "volume_unit"}) {
    bars[k] = ov[k];
  }
  ov["history_content_hash"] = "hk-history-content-v1:" + hk_sha({{"bars", bars}, {"context", window}});
}

// A payload that the gate accepts for `source`, from the rows it needs.
inline nlohmann::json hk_payload(const FuturesReadContext& source, const std::vector<GenRow>& all,
                                 bool exhausted = false) {
  auto rows = select_rows(all, source.from, source.to, source.countback);
  bool daily = source.target.resolution == "1D";
  nlohmann::json p;
  p["s"] = rows.empty() ? "no_data" : "ok";
  nlohmann::json ov;
  for (const char* k : {"t", "o", "h", "l", "c", "v"}) p[k] = nlohmann::json::array();
  for (const char* k : {"bar_start", "bar_end", "trading_day", "open_interest", "completed", "volume_unit"}) {
    ov[k] = nlohmann::json::array();
  }
  for (const auto& r : rows) {
    p["t"].push_back(r.t);
    p["o"].push_back(r.open);
    p["h"].push_back(r.high);
    p["l"].push_back(r.low);
    p["c"].push_back(r.close);
    if (daily) {
      p["v"].push_back(nullptr);
    } else {
      p["v"].push_back(r.volume);
    }
    ov["bar_start"].push_back(r.start);
    ov["bar_end"].push_back(r.end);
    ov["trading_day"].push_back(r.day);
    ov["open_interest"].push_back(r.oi);
    ov["completed"].push_back(true);
    ov["volume_unit"].push_back(daily ? "unknown" : "lot");
  }
  ov["history_window"] = hk_window_json(source);
  ov["rules_identity"] = ov["history_window"]["rules_identity"];
  ov["source_contract"] = "tdx-exhq-hk-index-l8-v1";
  ov["history_epoch"] = "epoch-1";
  ov["history_revision"] = 1;
  ov["source_attempt_started_at_ns"] = "1714700000000000000";
  if (exhausted) ov["source_exhausted"] = true;
  p["ov_hk_futures"] = ov;
  hk_rehash(p);
  return p;
}

}  // namespace cme::testing
