#include "derive/derived_history_identity.hpp"

#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "embedded_assets.hpp"

namespace cme {
namespace {

std::optional<SessionEngine> default_engine(std::string_view rules_sha256) {
  Result<SharedText> rules = rules_json_by_sha256(rules_sha256);
  if (!rules) return std::nullopt;
  SessionResult<SessionEngine> engine = load_session_engine(**rules, embedded::cn_calendar_2021());
  if (!engine) return std::nullopt;
  return std::move(*engine);
}

JsonValue optional_time(std::optional<std::int64_t> t) { return t ? JsonValue(*t) : JsonValue(nullptr); }

}  // namespace

std::optional<std::int64_t> session_close_time(std::string_view canonical, std::string_view profile_id,
                                               std::string_view rules_sha256, std::string_view trading_day) {
  std::optional<SessionEngine> engine = default_engine(rules_sha256);
  if (!engine) return std::nullopt;
  SessionResult<TradingSession> session = resolve_trading_session(*engine, canonical, trading_day);
  if (!session || session->profile_id != profile_id || session->minute_ends.empty()) return std::nullopt;
  return session->minute_ends.back();
}

std::optional<std::int64_t> next_session_open_time(std::string_view canonical, std::string_view profile_id,
                                                   std::string_view rules_sha256, std::string_view calendar_version,
                                                   std::string_view trading_day,
                                                   std::optional<std::string_view> next_open) {
  if (!next_open) return std::nullopt;
  std::optional<SessionEngine> engine = default_engine(rules_sha256);
  if (!engine || engine->calendar.version != calendar_version) return std::nullopt;
  SessionResult<TradingSession> s1 = resolve_trading_session(*engine, canonical, trading_day);
  if (!s1 || s1->profile_id != profile_id) return std::nullopt;
  std::optional<Date> day = parse_date_text(trading_day);
  if (!day) return std::nullopt;
  Result<std::optional<Date>> next = next_open_day(engine->calendar, *day);
  if (!next || !*next || format_date_text(**next) != *next_open) return std::nullopt;
  SessionResult<TradingSession> s2 = resolve_trading_session(*engine, canonical, *next_open);
  if (!s2 || s1->minute_ends.empty() || s2->minute_ends.empty()) return std::nullopt;
  const std::int64_t open = s2->minute_ends.front() - 60;
  if (s1->minute_ends.back() < open) return open;
  return std::nullopt;
}

JsonValue write_derived_identity(const DerivedIdentityContext& c) {
  const ClientDerivationPlan& plan = *c.plan;
  const std::optional<std::string> next_open =
      c.next_open_day ? std::optional<std::string>(format_date_text(*c.next_open_day)) : std::nullopt;
  JsonValue o = JsonValue::object();
  o.set("canonical_id", c.canonical);
  o.set("resolution", c.resolution);
  o.set("execution_mode", "server_v1");
  o.set("profile_id", plan.profile_id);
  o.set("rule_version", plan.rule_version);
  o.set("rule_sha256", plan.rule_sha256);
  o.set("calendar_version", plan.calendar_version);
  o.set("base_generation", c.generation);
  o.set("base_manifest_sha256", plan.base_identity.manifest_sha256);
  o.set("through_trading_date", c.through_trading_date);
  o.set("published_through_ts",
        optional_time(session_close_time(c.canonical, plan.profile_id, plan.rule_sha256, c.through_trading_date)));
  o.set("published_next_open_ts",
        optional_time(next_session_open_time(c.canonical, plan.profile_id, plan.rule_sha256, plan.calendar_version,
                                             c.through_trading_date, next_open)));
  // Null when the next open day lies past the calendar.
  o.set("next_open_trading_date", next_open ? JsonValue(*next_open) : JsonValue());
  o.set("price_mode", plan.price_mode);
  o.set("request_from", c.request_from);
  o.set("request_to", c.request_to);
  o.set("request_countback", c.request_countback);
  o.set("window_contract", "orv_countback_lower_bound_v2");
  return o;
}

}  // namespace cme
