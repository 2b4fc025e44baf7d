#include "derive/session/session_engine.hpp"

#include <algorithm>
#include <array>

#include "canonical_json.hpp"
#include "embedded_assets.hpp"
#include "hk_history/hk_rules.hpp"
#include "source_session_state.hpp"

namespace cme {

std::string_view session_error_name(SessionError e) {
  switch (e) {
    case SessionError::kCanonicalInvalid: return "CanonicalInvalid";
    case SessionError::kAssetInvalid: return "AssetInvalid";
    case SessionError::kDateInvalid: return "DateInvalid";
    case SessionError::kCalendarUnavailable: return "CalendarUnavailable";
    case SessionError::kRuleUnavailable: return "RuleUnavailable";
    case SessionError::kRuleAmbiguous: return "RuleAmbiguous";
    case SessionError::kAssetIdentityMismatch: return "AssetIdentityMismatch";
  }
  return "AssetInvalid";
}

SessionResult<SessionEngine> load_session_engine(std::string_view rules_json, std::string_view calendar_json) {
  SessionEngine engine;
  engine.identity = RuleIdentity{sha256_hex(rules_json), sha256_hex(calendar_json)};
  auto rules = parse_rule_asset(rules_json);
  if (!rules) return std::unexpected(SessionError::kAssetInvalid);
  auto calendar = read_calendar_asset(calendar_json);
  if (!calendar) return std::unexpected(SessionError::kAssetInvalid);
  const auto from = parse_date_text(calendar->valid_from);
  const auto through = parse_date_text(calendar->valid_through);
  if (!from || !through || *through < *from) return std::unexpected(SessionError::kAssetInvalid);
  auto closed = parse_date_set(calendar->closed_dates);
  if (!closed) return std::unexpected(SessionError::kAssetInvalid);
  auto suspended = parse_date_set(suspension_date_texts(*calendar));
  if (!suspended) return std::unexpected(SessionError::kAssetInvalid);
  engine.rules = std::move(*rules);
  engine.calendar = std::move(*calendar);
  engine.closed = std::move(*closed);
  engine.suspended = std::move(*suspended);
  return engine;
}

SessionResult<SessionEngine> load_default_session_engine() {
  return load_session_engine(embedded::cn_rules_2026_11_27(), embedded::cn_calendar_2021());
}

SessionResult<SessionEngine> session_engine_for_identity(std::string_view rules_sha256,
                                                         std::string_view calendar_sha256) {
  const RuleIdentity hk = embedded_hk_rule_identity();
  if (rules_sha256 == hk.rules_sha256 && calendar_sha256 == hk.calendar_sha256) return load_default_session_engine();
  auto rules = rules_json_by_sha256(rules_sha256);
  if (!rules) return std::unexpected(SessionError::kAssetIdentityMismatch);
  auto calendar = calendar_json_by_sha256(calendar_sha256);
  if (!calendar) return std::unexpected(SessionError::kAssetIdentityMismatch);
  return load_session_engine(**rules, *calendar);
}

SessionResult<std::string> parse_futures_canonical(std::string_view canonical) {
  if (canonical == "future:HKEX:HSI0") return std::string("HKEX:HSI");
  if (canonical == "future:HKEX:MHI0") return std::string("HKEX:MHI");
  static constexpr std::array<std::string_view, 6> kMics = {"XSGE", "XINE", "XDCE", "XZCE", "CCFX", "XGFE"};
  constexpr std::string_view kPrefix = "future:";
  if (!canonical.starts_with(kPrefix)) return std::unexpected(SessionError::kCanonicalInvalid);
  const std::string_view rest = canonical.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::unexpected(SessionError::kCanonicalInvalid);
  const std::string_view mic = rest.substr(0, colon);
  const std::string_view code = rest.substr(colon + 1);
  if (std::find(kMics.begin(), kMics.end(), mic) == kMics.end()) return std::unexpected(SessionError::kCanonicalInvalid);
  if (code.empty() || code.size() > 16) return std::unexpected(SessionError::kCanonicalInvalid);
  std::size_t letters = 0;
  while (letters < code.size() && code[letters] >= 'A' && code[letters] <= 'Z') ++letters;
  if (letters == 0 || letters == code.size()) return std::unexpected(SessionError::kCanonicalInvalid);
  for (std::size_t i = letters; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return std::unexpected(SessionError::kCanonicalInvalid);
  }
  return std::string(mic) + ":" + std::string(code.substr(0, letters));
}

SessionResult<TradingSession> resolve_trading_session(const SessionEngine& engine, std::string_view canonical,
                                                      std::string_view trading_day) {
  if (is_hk_index_canonical(canonical)) return resolve_hk_trading_session(canonical, trading_day);
  auto key = parse_futures_canonical(canonical);
  if (!key) return std::unexpected(key.error());
  const auto day = parse_date_text(trading_day);
  if (!day || format_date_text(*day) != trading_day) return std::unexpected(SessionError::kDateInvalid);
  const auto from = parse_date_text(engine.calendar.valid_from);
  const auto through = parse_date_text(engine.calendar.valid_through);
  if (!from || !through) return std::unexpected(SessionError::kAssetInvalid);
  if (*day < *from || *day > *through) return std::unexpected(SessionError::kCalendarUnavailable);

  const RuleAssignment* chosen = nullptr;
  for (const auto& a : engine.rules.assignments) {
    if (std::find(a.instruments.begin(), a.instruments.end(), *key) == a.instruments.end()) continue;
    const auto on = effective_on(a.effective_from, a.effective_through, *day);
    if (!on) return std::unexpected(SessionError::kAssetInvalid);
    if (!*on) continue;
    if (chosen) return std::unexpected(SessionError::kRuleAmbiguous);
    chosen = &a;
  }
  std::optional<RuleAssignment> bound;
  if (!chosen) {
    bound = catalog_binding_assignment(*key);
    if (!bound) return std::unexpected(SessionError::kRuleUnavailable);
    const auto on = effective_on(bound->effective_from, bound->effective_through, *day);
    if (!on || !*on) return std::unexpected(SessionError::kRuleUnavailable);
    chosen = &*bound;
  }
  const RuleProfile* profile = nullptr;
  for (const auto& p : engine.rules.profiles) {
    if (p.id != chosen->profile) continue;
    if (profile) return std::unexpected(SessionError::kRuleAmbiguous);
    profile = &p;
  }
  if (!profile) return std::unexpected(SessionError::kRuleUnavailable);
  const auto profile_on = effective_on(profile->effective_from, profile->effective_through, *day);
  if (!profile_on) return std::unexpected(SessionError::kAssetInvalid);
  if (!*profile_on) return std::unexpected(SessionError::kRuleUnavailable);

  TradingSession session{std::string(canonical), std::string(trading_day), profile->id, engine.identity,
                         is_open_day(*day, engine.closed), {}};
  if (!session.is_trading_day) return session;
  const auto listing = catalog_binding_start_date(*key);
  const bool first_listing_day = listing && *listing == *day;
  std::optional<Date> previous;  // resolved once, for night segments
  for (const RuleSegment& seg : profile->segments) {
    if (first_listing_day && seg.wall_day != kWallTradingDay) continue;
    Date wall = *day;
    if (seg.wall_day == kWallPreviousTradingDay) {
      if (!previous) {
        auto p = previous_open_trading_day(engine.calendar, *day);
        if (!p) return std::unexpected(SessionError::kCalendarUnavailable);
        previous = *p;
      }
      wall = *previous;
      if (night_session_suspended(engine.suspended, wall)) continue;
    } else if (seg.wall_day != kWallTradingDay) {
      return std::unexpected(SessionError::kAssetInvalid);
    }
    const auto s = parse_rule_clock(seg.start), e = parse_rule_clock(seg.end);
    if (!s || !e || *s == 1440 || *s == *e) return std::unexpected(SessionError::kAssetInvalid);
    const std::int64_t length = *s < *e ? *e - *s : *e - *s + 1440;
    const std::int64_t t0 = midnight_instant(wall, kChinaOffsetSeconds) + *s * 60;
    for (std::int64_t j = 1; j <= length; ++j) {
      const std::int64_t t = t0 + 60 * j;
      if (!session.minute_ends.empty() && t <= session.minute_ends.back()) {
        return std::unexpected(SessionError::kAssetInvalid);
      }
      session.minute_ends.push_back(t);
    }
  }
  if (session.minute_ends.empty()) return std::unexpected(SessionError::kAssetInvalid);
  return session;
}

namespace {

constexpr std::int64_t kLongGap = 14400;  // over four hours restarts HK buckets

struct BucketSpan {
  std::size_t first;  // position of the bucket's first minute
  std::size_t last;   // position of its last minute
};

// The run of minutes holding position i: the whole day, or for the HK
// profile the stretch between gaps of over four hours.
std::pair<std::size_t, std::size_t> minute_run(const TradingSession& s, std::size_t i) {
  const auto& m = s.minute_ends;
  std::size_t run_start = 0;
  std::size_t run_end = m.size() - 1;
  if (s.profile_id == kHkProfileId) {
    for (std::size_t j = i; j > 0; --j) {
      if (m[j] - m[j - 1] > kLongGap) {
        run_start = j;
        break;
      }
    }
    for (std::size_t j = i; j + 1 < m.size(); ++j) {
      if (m[j + 1] - m[j] > kLongGap) {
        run_end = j;
        break;
      }
    }
  }
  return {run_start, run_end};
}

std::optional<BucketSpan> bucket_span(const TradingSession& s, std::int64_t t, std::uint32_t n,
                                      const SessionRuns* runs = nullptr) {
  const auto& m = s.minute_ends;
  if (n == 0 || m.empty()) return std::nullopt;
  const auto it = std::lower_bound(m.begin(), m.end(), t);
  if (it == m.end() || *it != t) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(it - m.begin());
  std::size_t run_start, run_end;
  if (runs && runs->run_start.size() == m.size()) {
    run_start = runs->run_start[i];
    run_end = runs->run_end[i];
  } else {
    std::tie(run_start, run_end) = minute_run(s, i);
  }
  const std::size_t q = run_start + n * ((i - run_start) / n);
  const std::size_t last = std::min<std::size_t>(std::min<std::size_t>(q + n, m.size()) - 1, run_end);
  return BucketSpan{q, last};
}

}  // namespace

std::optional<std::int64_t> session_bucket_end(const TradingSession& session, std::int64_t t, std::uint32_t n) {
  const auto span = bucket_span(session, t, n);
  if (!span) return std::nullopt;
  return session.minute_ends[span->last];
}

std::optional<std::int64_t> session_bucket_start(const TradingSession& session, std::int64_t t, std::uint32_t n) {
  const auto span = bucket_span(session, t, n);
  if (!span || span->first >= session.minute_ends.size()) return std::nullopt;
  return session.minute_ends[span->first] - 60;
}

SessionRuns session_runs(const TradingSession& session) {
  SessionRuns runs;
  const std::size_t n = session.minute_ends.size();
  runs.run_start.resize(n);
  runs.run_end.resize(n);
  std::size_t i = 0;
  while (i < n) {
    auto [first, last] = minute_run(session, i);
    for (std::size_t j = first; j <= last; ++j) {
      runs.run_start[j] = static_cast<std::uint32_t>(first);
      runs.run_end[j] = static_cast<std::uint32_t>(last);
    }
    i = last + 1;
  }
  return runs;
}

std::optional<std::pair<std::int64_t, std::int64_t>> session_bucket_bounds(const TradingSession& session,
                                                                           const SessionRuns& runs, std::int64_t t,
                                                                           std::uint32_t n) {
  const auto span = bucket_span(session, t, n, &runs);
  if (!span || span->first >= session.minute_ends.size()) return std::nullopt;
  return std::pair{session.minute_ends[span->first] - 60, session.minute_ends[span->last]};
}

int minute_base_period(std::string_view minutes) {
  const auto v = parse_decimal_u64(minutes);
  return v && *v >= 1 && *v <= 240 && *v % 5 == 0 ? 5 : 1;
}

std::optional<std::string> trading_day_holding_minute(const SessionEngine& engine, std::string_view canonical,
                                                      Date base, std::int64_t target, std::int64_t k) {
  const auto day = add_days(base, k);
  if (!day) return std::nullopt;
  const std::string text = format_date_text(*day);
  const auto session = resolve_trading_session(engine, canonical, text);
  if (!session) return std::nullopt;
  if (!std::binary_search(session->minute_ends.begin(), session->minute_ends.end(), target)) return std::nullopt;
  return text;
}

SessionResult<TradingSession> session_operation(std::string_view canonical, std::string_view trading_day) {
  auto engine = load_default_session_engine();
  if (!engine) return std::unexpected(engine.error());
  return resolve_trading_session(*engine, canonical, trading_day);
}

JsonValue write_session_answer(const TradingSession& session) {
  JsonValue out = JsonValue::object();
  out["canonical_id"] = session.canonical_id;
  out["trading_day"] = session.trading_day;
  out["profile_id"] = session.profile_id;
  JsonValue identity = JsonValue::object();
  identity["rules_sha256"] = session.identity.rules_sha256;
  identity["calendar_sha256"] = session.identity.calendar_sha256;
  out["identity"] = std::move(identity);
  out["is_trading_day"] = session.is_trading_day;
  write_minute_ends_field(out, session.minute_ends);
  return out;
}

}  // namespace cme
