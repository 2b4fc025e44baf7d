#include "source_session_state.hpp"

#include <cmath>

namespace cme {

namespace {

JsonValue finite(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }
template <class T>
JsonValue optional_value(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue();
}

constexpr FieldSpec kRuleFields[] = {{"rules_sha256"}, {"calendar_sha256"}};
constexpr RecordShape kRuleShape{"struct RuleIdentity", kRuleFields};
constexpr FieldSpec kIdentityFields[] = {{"canonical"},       {"trading_day"},     {"rules"},
                                         {"catalog_revision"}, {"source_contract"}, {"symbol_revision"}};
constexpr RecordShape kIdentityShape{"struct FuturesViewIdentity", kIdentityFields};
constexpr FieldSpec kMinuteFields[] = {{"bar_end"}, {"open"},   {"high"}, {"low"},
                                       {"close"},   {"volume"}, {"open_interest", Presence::kNullable}};
constexpr RecordShape kMinuteShape{"struct FuturesMinute", kMinuteFields};
constexpr FieldSpec kDailyFields[] = {{"bar"},    {"revision"},         {"source_contract"}, {"source_record_sha256"},
                                      {"sample_started_at_ns"}, {"completed"}};
constexpr RecordShape kDailyShape{"struct FuturesNativeDaily", kDailyFields};

}  // namespace

JsonValue write_futures_view_identity(const FuturesViewIdentity& id) {
  JsonValue o = JsonValue::object();
  o.set("canonical", id.canonical);
  o.set("trading_day", id.trading_day);
  JsonValue rules = JsonValue::object();
  rules.set("rules_sha256", id.rules.rules_sha256);
  rules.set("calendar_sha256", id.rules.calendar_sha256);
  o.set("rules", std::move(rules));
  o.set("catalog_revision", id.catalog_revision);
  o.set("source_contract", id.source_contract);
  o.set("symbol_revision", id.symbol_revision);
  return o;
}

JsonValue write_futures_minute(const FuturesMinute& m) {
  JsonValue o = JsonValue::object();
  o.set("bar_end", m.bar_end);
  o.set("open", finite(m.open));
  o.set("high", finite(m.high));
  o.set("low", finite(m.low));
  o.set("close", finite(m.close));
  o.set("volume", finite(m.volume));
  o.set("open_interest", m.open_interest ? finite(*m.open_interest) : JsonValue());
  return o;
}

JsonValue write_futures_native_daily(const FuturesNativeDaily& d) {
  JsonValue o = JsonValue::object();
  o.set("revision", d.revision);
  o.set("source_contract", d.source_contract);
  o.set("source_record_sha256", d.source_record_sha256);
  o.set("sample_started_at_ns", d.sample_started_at_ns);
  o.set("completed", d.completed);
  o.set("bar", write_futures_minute(d.bar));
  return o;
}

void write_source_minutes_field(JsonValue& object, const std::map<std::int64_t, FuturesMinute>& minutes) {
  JsonValue m = JsonValue::object();
  for (const auto& [bar_end, minute] : minutes) m.set(std::to_string(bar_end), write_futures_minute(minute));
  object.set("minutes", std::move(m));
}

void write_native_daily_field(JsonValue& object, const std::optional<FuturesNativeDaily>& daily) {
  object.set("native_daily", daily ? write_futures_native_daily(*daily) : JsonValue());
}

void write_minute_ends_field(JsonValue& object, const std::vector<std::int64_t>& minute_ends) {
  JsonValue a = JsonValue::array();
  for (std::int64_t t : minute_ends) a.push_back(t);
  object.set("minute_ends", std::move(a));
}

namespace {

void write_minute_members(JsonValue& o, const SourceMinuteState& s) {
  o.set("minute_revision", s.minute_revision);
  o.set("snapshot_revision", optional_value(s.snapshot_revision));
  o.set("snapshot_sample_started_at_ns", optional_value(s.snapshot_sample_started_at_ns));
  if (s.source_sample_started_at_ns) o.set("source_sample_started_at_ns", *s.source_sample_started_at_ns);
  write_source_minutes_field(o, s.minutes);
  o.set("observed_through", optional_value(s.observed_through));
  o.set("completed_through", optional_value(s.completed_through));
  o.set("session_end", optional_value(s.session_end));
  o.set("no_trade_through", optional_value(s.no_trade_through));
  o.set("recovery_needed", s.recovery_needed);
}

}  // namespace

JsonValue write_source_minute_state(const SourceMinuteState& s) {
  JsonValue o = JsonValue::object();
  write_minute_members(o, s);
  return o;
}

JsonValue write_source_session_state(const SourceSessionState& s) {
  JsonValue o = JsonValue::object();
  o.set("identity", write_futures_view_identity(s.identity));
  write_minute_members(o, s.minute);
  o.set("native_five", s.native_five ? write_source_minute_state(*s.native_five) : JsonValue());
  o.set("quote", s.quote ? *s.quote : JsonValue());
  o.set("quote_source", s.quote_source ? *s.quote_source : JsonValue());
  o.set("quote_recovery_needed", s.quote_recovery_needed);
  write_native_daily_field(o, s.native_daily);
  o.set("native_daily_recovery_needed", s.native_daily_recovery_needed);
  return o;
}

Result<RuleIdentity> read_rule_identity(JsonRef v) {
  RuleIdentity r;
  auto st = decode_record(v, kRuleShape, [&](std::size_t f, JsonRef x) {
    return assign(f == 0 ? r.rules_sha256 : r.calendar_sha256, read_text(x));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

Result<FuturesViewIdentity> read_futures_view_identity(JsonRef v) {
  FuturesViewIdentity id;
  auto st = decode_record(v, kIdentityShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(id.canonical, read_text(x));
      case 1: return assign(id.trading_day, read_text(x));
      case 2: return assign(id.rules, read_rule_identity(x));
      case 3: return assign(id.catalog_revision, read_text(x));
      case 4: return assign(id.source_contract, read_text(x));
      default: return assign(id.symbol_revision, read_u64(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return id;
}

Result<FuturesMinute> read_futures_minute(JsonRef v) {
  FuturesMinute m;
  double* numbers[] = {&m.open, &m.high, &m.low, &m.close, &m.volume};
  auto st = decode_record(v, kMinuteShape, [&](std::size_t f, JsonRef x) -> Status {
    if (f == 0) return assign(m.bar_end, read_i64(x));
    if (f == 6) return assign(m.open_interest, read_nullable_f64(x));
    return assign(*numbers[f - 1], read_f64(x));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return m;
}

Result<std::vector<FuturesMinute>> read_futures_minutes(JsonRef v) { return read_list(v, read_futures_minute); }

Result<FuturesNativeDaily> read_futures_native_daily(JsonRef v) {
  FuturesNativeDaily d;
  auto st = decode_record(v, kDailyShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(d.bar, read_futures_minute(x));
      case 1: return assign(d.revision, read_u64(x));
      case 2: return assign(d.source_contract, read_text(x));
      case 3: return assign(d.source_record_sha256, read_text(x));
      case 4: return assign(d.sample_started_at_ns, read_text(x));
      default: return assign(d.completed, read_bool(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return d;
}

}  // namespace cme
