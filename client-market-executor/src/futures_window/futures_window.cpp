#include "futures_window/futures_window.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "authority/web_authority_store.hpp"
#include "authority/web_history_plan.hpp"
#include "authority/web_instrument_metadata.hpp"
#include "back_adjustment/back_adjustment.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_session/futures_source_snapshot_checks.hpp"
#include "futures_window/source_days.hpp"
#include "futures_window/web_source_day.hpp"
#include "futures_window/window_rows.hpp"
#include "futures_window/window_selection.hpp"
#include "history_execution/history_execution.hpp"
#include "history_execution/history_object_set.hpp"
#include "json_lookup.hpp"
#include "saturating_int.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

constexpr std::string_view kFuturesWindowNativeDaily = "tdx-exhq-native-daily-v1";

// A failure of one day of the window: "<code>:YYYY-MM-DD".
std::unexpected<Error> futures_window_day_failure(const Error& inner, std::string_view day) {
  return fail(inner.code + ":" + std::string(day));
}

std::unexpected<Error> futures_window_selection_failure(WindowSelectionError e) {
  return fail("futures_window_selection:" + std::string(window_selection_error_name(e)));
}

JsonValue futures_window_optional(const std::optional<std::int64_t>& v) { return v ? JsonValue(*v) : JsonValue(); }

// `from` of the execution: min(to, max(from, earliest row)); unchanged without rows.
std::int64_t futures_window_exec_from(const FuturesReadContext& c, const std::vector<SourceRow>& rows) {
  if (rows.empty()) return c.from;
  std::int64_t earliest = rows.front().t;
  for (const SourceRow& r : rows) earliest = std::min(earliest, r.t);
  return std::min(c.to, std::max(c.from, earliest));
}

struct FuturesWindowWork {
  const WebHistoryPlan& plan;
  const VerifiedWebAuthority& authority;
  const SessionEngine& engine;
  bool daily = false;
  std::int64_t walk_limit = 0;
  std::set<std::int32_t> no_trade_days;
  std::vector<std::pair<std::int32_t, std::optional<double>>> open_interest;
};

struct FuturesWindowLiveDay {
  std::string edge_id;
  std::string contract;
  std::vector<RealtimeWireBar> rows;
};

Result<FuturesWindowLiveDay> compose_live_source_day(const SourceSessionState& state, std::int32_t day,
                                                     FuturesWindowWork& w) {
  FuturesWindowLiveDay out;
  out.contract = w.daily ? std::string(kFuturesWindowNativeDaily) : state.identity.source_contract;
  std::size_t position = 0;
  const SourceCompatibility* edge = find_web_source_compatibility_edge(
      w.authority.index.source_compatibility, position, w.plan.history.engine_abi, w.plan.history.source_contract,
      out.contract, w.engine.identity.rules_sha256, w.engine.identity.calendar_sha256);
  if (edge == nullptr) return fail("futures_window_source_compatibility_missing");
  out.edge_id = edge->edge_id;
  if (w.daily) {
    if (!state.native_daily) return fail("futures_window_native_daily_missing");
    const FuturesNativeDaily& daily = *state.native_daily;
    w.open_interest.emplace_back(day, daily.bar.open_interest);
    if (w.walk_limit >= daily.bar.bar_end && !daily.completed) return fail("futures_window_daily_completion_missing");
    if (daily.source_contract == kFuturesWindowNativeDaily && daily.bar.volume == 0) w.no_trade_days.insert(day);
    auto rows = native_daily_rows_for_source_day(state, std::nullopt);
    if (!rows) return std::unexpected(std::move(rows.error()));
    out.rows = std::move(*rows);
  } else {
    auto rows = futures_source_day_prefix(state, w.plan.context.target.resolution, w.plan.back_adjustment);
    if (!rows) return std::unexpected(std::move(rows.error()));
    out.rows = std::move(*rows);
  }
  return out;
}

JsonValue futures_window_entry(const SourceSessionState& s, const FuturesWindowLiveDay& day) {
  const SourceMinuteState& m = s.minute;
  std::optional<std::int64_t> last_bar_end;
  if (m.observed_through) {
    auto it = m.minutes.upper_bound(*m.observed_through);
    if (it != m.minutes.begin()) last_bar_end = std::prev(it)->first;
  }
  JsonValue e = JsonValue::object();
  e.set("trading_day", JsonValue(s.identity.trading_day));
  e.set("symbol_revision", JsonValue(s.identity.symbol_revision));
  e.set("minute_revision", JsonValue(m.minute_revision));
  e.set("native_daily_revision", s.native_daily ? JsonValue(s.native_daily->revision) : JsonValue());
  e.set("snapshot_revision", m.snapshot_revision ? JsonValue(*m.snapshot_revision) : JsonValue());
  e.set("snapshot_sample_started_at_ns",
        m.snapshot_sample_started_at_ns ? JsonValue(*m.snapshot_sample_started_at_ns) : JsonValue());
  e.set("last_source_bar_end", futures_window_optional(last_bar_end));
  e.set("observed_through", futures_window_optional(m.observed_through));
  e.set("completed_through", futures_window_optional(m.completed_through));
  e.set("source_compatibility_edge", JsonValue(day.edge_id));
  e.set("source_contract", JsonValue(day.contract));
  return e;
}

// A live row as a history row (volume and open interest truncated to whole numbers).
Result<SourceRow> futures_window_source_row(const RealtimeWireBar& bar) {
  if (!bar.trading_date) return fail("futures_window_day_invalid");
  auto day = parse_window_day(*bar.trading_date);
  if (!day) return std::unexpected(std::move(day.error()));
  auto volume = checked_double_to_i64(bar.volume);
  auto oi = checked_double_to_i64(bar.open_interest.value_or(0));
  if (!volume || !oi) return fail("futures_window_history_invalid");
  return SourceRow{bar.t, bar.open, bar.high, bar.low, bar.close, *volume, *oi, *day};
}

}  // namespace

Result<JsonValue> compose_futures_window(const FuturesReadContext& context, std::vector<DecodedHistoryObject> objects,
                                         std::vector<FuturesSourceSnapshot> sources,
                                         std::string_view observed_as_of_ns) {
  // 1-2. The instant, the plan, the authority and the session engine.
  auto as_of = parse_observed_as_of_ns(observed_as_of_ns, ObservedAsOfRule::kWindow);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  const std::int64_t observed = static_cast<std::int64_t>(*as_of / 1'000'000'000u);
  auto plan = plan_web_history(context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto installed = web_authority_store_get(plan->context.plan_revision);
  if (!installed) return std::unexpected(std::move(installed.error()));
  const HistoryPlan& history = plan->history;
  auto engine = session_engine_for_identity(history.rule_sha256, history.calendar_sha256);
  if (!engine) return fail("futures_window_rules_invalid");
  const FuturesReadContext& pc = plan->context;
  const std::string& canonical = pc.target.canonical;
  const std::string& resolution = pc.target.resolution;
  const bool source_pending = history.delivery == PlannedObjectKind::kSourcePending;

  // 3-5. History rows, last day, verified no-trade dates.
  auto rows = validate_history_objects(history.objects, std::move(objects));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto cut = parse_history_through_date(*rows, plan->adjustment_through_trading_date);
  if (!cut) return std::unexpected(std::move(cut.error()));
  bool adjustment_unconfirmed = *cut;
  auto selected_last = parse_window_day(history.selected_last_trading_date);
  if (!selected_last) return std::unexpected(std::move(selected_last.error()));
  std::int32_t last_day = *selected_last;
  if (!rows->empty()) {
    last_day = 0;
    for (const SourceRow& r : *rows) last_day = std::max(last_day, r.trading_date);
  }
  const char tail = resolution.empty() ? '\0' : resolution.back();
  FuturesWindowWork w{*plan, **installed, *engine};
  w.daily = tail == 'D' || tail == 'W' || tail == 'M';
  auto meta = (*installed)->instruments.find(canonical);
  if (meta == (*installed)->instruments.end()) return fail("web_history_instrument_unknown");
  const std::set<std::int32_t> verified =
      collect_verified_no_trade_dates(meta->second.verified_no_trade_dates, history.base_period);

  // 6. Live snapshots: validated now, failures kept until the walk reaches their day.
  std::map<std::int32_t, SourceSessionState> states;
  std::map<std::int32_t, Error> day_errors;
  std::set<std::int32_t> kept_days;
  for (FuturesSourceSnapshot& snapshot : sources) {
    if (snapshot.identity.canonical != canonical) return fail("futures_window_source_identity_mismatch");
    auto day = parse_window_day(snapshot.identity.trading_day);
    if (!day) return std::unexpected(std::move(day.error()));
    if (*day <= last_day && !source_pending) continue;
    if (verified.contains(*day)) continue;
    if (!kept_days.insert(*day).second) return fail("futures_window_source_day_duplicate");
    auto state = validate_futures_source_snapshot(std::move(snapshot.identity), std::move(snapshot.data));
    if (state) {
      states.emplace(*day, std::move(*state));
    } else {
      day_errors.emplace(*day, std::move(state.error()));
    }
  }

  // 7. The day grid; states of other days are dropped.
  auto grid = futures_window_day_grid(*plan, observed, states);
  if (!grid) return std::unexpected(std::move(grid.error()));
  std::set<std::int32_t> grid_days;
  for (const std::string& text : *grid) {
    auto day = parse_window_day(text);
    if (!day) return std::unexpected(std::move(day.error()));
    grid_days.insert(*day);
  }
  std::erase_if(states, [&](const auto& entry) { return !grid_days.contains(entry.first); });

  // 8. No-trade days and the walk limit.
  {
    const std::vector<std::int32_t> verified_list(verified.begin(), verified.end());
    for (std::int32_t d : no_trade_dates_in_span(verified_list, *rows, last_day)) w.no_trade_days.insert(d);
  }
  w.walk_limit = std::min(observed, saturating_sub(pc.to, 1));
  std::optional<std::int64_t> verified_through;
  for (const SourceRow& r : *rows) {
    if (r.t <= w.walk_limit && (!verified_through || r.t > *verified_through)) verified_through = r.t;
  }
  auto raise_verified = [&](std::int64_t t) { verified_through = verified_through ? std::max(*verified_through, t) : t; };

  // 9. The day walk.
  bool pending = false;
  std::optional<std::int64_t> pending_from;
  std::optional<std::string> pending_day;
  std::int32_t covered_day = last_day;
  auto pend_at = [&](const std::string& text, std::int64_t from, std::int32_t drop_from) {
    pending = true;
    pending_day = text;
    pending_from = from;
    std::erase_if(states, [&](const auto& entry) { return entry.first >= drop_from; });
  };
  for (const std::string& text : *grid) {
    const std::int32_t day = *parse_window_day(text);
    if (history.instrument_terminal_trading_date && text > *history.instrument_terminal_trading_date) break;
    auto session = resolve_trading_session(*engine, canonical, text);
    if (!session) return fail("futures_window_calendar_unavailable");
    const auto& ends = session->minute_ends;
    auto past = std::upper_bound(ends.begin(), ends.end(), w.walk_limit);
    if (past == ends.begin()) continue;
    const std::int64_t e = *std::prev(past);
    if (plan->adjustment_through_trading_date && text > *plan->adjustment_through_trading_date) {
      pend_at(text, ends.front(), day);
      adjustment_unconfirmed = true;
      break;
    }
    if (verified.contains(day)) {
      w.no_trade_days.insert(day);
      raise_verified(e);
      covered_day = std::max(covered_day, day);
      continue;
    }
    if (auto err = day_errors.find(day); err != day_errors.end()) return futures_window_day_failure(err->second, text);
    auto s = states.find(day);
    if (s == states.end() || (w.daily && !s->second.native_daily) ||
        (!w.daily && !s->second.minute.observed_through)) {
      pend_at(text, ends.front(), day);
      break;
    }
    const SourceSessionState& state = s->second;
    const std::int64_t covered = w.daily ? state.native_daily->bar.bar_end : *state.minute.observed_through;
    raise_verified(std::min(e, covered));
    const bool lag_free = !w.daily && state.minute.snapshot_revision && !state.minute.recovery_needed;
    if (!lag_free) {
      auto lag = std::find_if(ends.begin(), ends.end(), [&](std::int64_t m) { return covered < m && m <= e; });
      if (lag != ends.end()) {
        pend_at(text, *lag, day + 1);  // the day's own state is kept
        break;
      }
    }
  }

  // 10. Composing the live days.
  std::vector<JsonValue> entries;
  std::vector<RealtimeWireBar> live_rows;
  for (const auto& [day, state] : states) {
    auto session = resolve_trading_session(*engine, canonical, state.identity.trading_day);
    if (!session) return fail("futures_window_source_day_invalid");
    if (session->minute_ends.empty() || session->minute_ends.front() > w.walk_limit) continue;
    auto composed = compose_live_source_day(state, day, w);
    if (!composed) return futures_window_day_failure(composed.error(), state.identity.trading_day);
    covered_day = std::max(covered_day, day);
    entries.push_back(futures_window_entry(state, *composed));
    live_rows.insert(live_rows.end(), composed->rows.begin(), composed->rows.end());
  }

  // 11. Execution context and first calendar basis.
  FuturesReadContext exec = plan->execution_context;
  exec.from = futures_window_exec_from(pc, *rows);
  std::optional<FuturesCalendarBasis> basis;
  auto no_trade_list = [&] { return std::vector<std::int32_t>(w.no_trade_days.begin(), w.no_trade_days.end()); };
  if (w.daily && resolution != "1D") {
    auto t = select_current_period_tail(resolution, *rows, no_trade_list());
    if (!t) return std::unexpected(std::move(t.error()));
    basis = std::move(*t);
  }

  // 12. History, pending or daily path.
  enum class Path { kHistory, kPending, kDaily } path;
  if (source_pending) {
    path = (!w.daily || live_rows.empty() || resolution == "1D") ? Path::kPending : Path::kDaily;
  } else if (history.delivery == PlannedObjectKind::kBoundaryNoData || !w.daily) {
    path = Path::kHistory;
  } else if (!entries.empty()) {
    path = Path::kDaily;
  } else {
    path = resolution == "1D" ? Path::kHistory : Path::kDaily;
  }
  std::vector<RealtimeWireBar> window;
  JsonValue history_meta;
  auto take_answer = [&](Result<JsonValue> answer) -> Result<void> {
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto read = read_history_answer_rows(*answer);
    if (!read) return std::unexpected(std::move(read.error()));
    window = std::move(*read);
    const JsonValue* m = value_member(*answer, "ov_futures_history");
    history_meta = m ? *m : JsonValue();
    return {};
  };
  if (path == Path::kHistory) {
    if (auto st = take_answer(execute_history_rows(history, exec, std::move(*rows), plan->back_adjustment)); !st) {
      return std::unexpected(std::move(st.error()));
    }
    window.insert(window.end(), live_rows.begin(), live_rows.end());
  } else if (path == Path::kPending) {
    auto identity = write_history_request_identity(history, exec);
    if (!identity) return std::unexpected(std::move(identity.error()));
    history_meta = std::move(*identity);
    history_meta.set("window_source_exhausted", JsonValue(true));
    history_meta.set("source_boundary", JsonValue());
    window = live_rows;
  } else {
    for (const RealtimeWireBar& bar : live_rows) {
      auto row = futures_window_source_row(bar);
      if (!row) return std::unexpected(std::move(row.error()));
      rows->push_back(*row);
    }
    std::stable_sort(rows->begin(), rows->end(), [](const SourceRow& a, const SourceRow& b) { return a.t < b.t; });
    exec.from = futures_window_exec_from(pc, *rows);
    if (resolution != "1D") {
      auto t = select_current_period_tail(resolution, *rows, no_trade_list());
      if (!t) return std::unexpected(std::move(t.error()));
      basis = std::move(*t);
      for (auto it = states.rbegin(); it != states.rend(); ++it) {
        if (it->second.native_daily && !it->second.native_daily->completed) {
          std::erase(basis->no_trade_dates, it->first);
          basis->forming_trading_day = it->first;
          break;
        }
      }
    }
    auto covered_date = parse_yyyymmdd_date(covered_day);
    if (!covered_date) return fail("futures_window_day_invalid");
    HistoryPlan copy = history;
    copy.selected_last_trading_date = format_date_text(*covered_date);
    copy.through_trading_date = copy.selected_last_trading_date;
    if (resolution == "1D") {
      if (auto st = take_answer(execute_history_rows(copy, exec, std::move(*rows), plan->back_adjustment)); !st) {
        return std::unexpected(std::move(st.error()));
      }
    } else {
      std::vector<SourceRow> derive_rows = std::move(*rows);
      std::vector<std::int32_t> no_trade = no_trade_list();
      if (plan->back_adjustment) {
        auto adjusted = apply_back_adjustment(*plan->back_adjustment, plan->back_adjustment->authority_sha256,
                                              std::move(derive_rows));
        if (!adjusted) return std::unexpected(std::move(adjusted.error()));
        derive_rows = std::move(*adjusted);
        exec.from = futures_window_exec_from(pc, derive_rows);
      }
      if (derive_rows.empty()) return fail("futures_window_daily_rows_missing");
      if (plan->back_adjustment) {
        const std::int32_t first_row_day = derive_rows.front().trading_date;
        std::erase_if(no_trade, [&](std::int32_t d) { return d < first_row_day; });
      }
      if (pc.countback > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("futures_window_countback_invalid");
      }
      auto first_day = parse_window_day(copy.instrument_first_trading_date);
      if (!first_day) return std::unexpected(std::move(first_day.error()));
      std::int32_t last_trading = covered_day;
      if (copy.instrument_terminal_trading_date) {
        auto terminal = parse_window_day(*copy.instrument_terminal_trading_date);
        if (!terminal) return std::unexpected(std::move(terminal.error()));
        last_trading = *terminal;
      }
      DerivationInput input;
      input.canonical = canonical;
      input.resolution = resolution;
      input.generation = copy.generation;
      input.manifest_sha256 = copy.manifest_sha256;
      input.through_trading_date = copy.through_trading_date;
      input.rule_sha256 = copy.rule_sha256;
      input.calendar_sha256 = copy.calendar_sha256;
      input.instrument_terminal_reason = copy.instrument_terminal_reason;
      input.instrument_first_trading_date = *first_day;
      input.instrument_terminal_trading_date = last_trading;
      input.instrument_delisted = copy.instrument_terminal_trading_date.has_value();
      input.selected_first_trading_date = derive_rows.front().trading_date;
      input.selected_last_trading_date = derive_rows.back().trading_date;
      input.request_from = exec.from;
      input.request_to = exec.to;
      input.request_countback = static_cast<std::int64_t>(pc.countback);
      input.rows = std::move(derive_rows);
      if (auto st = take_answer(derive_native_daily_window(std::move(input), plan->back_adjustment, std::move(no_trade)));
          !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
  }

  // 13. Open interest per period, then time order.
  if (w.daily) {
    if (auto st = fill_period_open_interest(window, resolution, w.open_interest); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }
  std::stable_sort(window.begin(), window.end(),
                   [](const RealtimeWireBar& a, const RealtimeWireBar& b) { return a.t < b.t; });

  // 14-15. Countback, exhaustion and selection.
  const JsonValue* exhausted_member = value_member(history_meta, "window_source_exhausted");
  const bool exhausted = !source_pending && exhausted_member != nullptr && exhausted_member->type() == JsonType::kBool &&
                         exhausted_member->as_bool();
  std::uint64_t countback = pc.countback;
  bool pending_history = false;
  if (source_pending) {
    const auto n = static_cast<std::uint64_t>(
        std::count_if(window.begin(), window.end(), [&](const RealtimeWireBar& b) { return b.t < pc.to; }));
    pending_history = n < pc.countback;
    if (!pending_history) {
      auto first = resolve_trading_session(*engine, canonical, history.selected_first_trading_date);
      pending_history = first && !first->minute_ends.empty() && pc.from < first->minute_ends.front();
    }
    if (pending_history) countback = std::max<std::uint64_t>(n, 1);
  }
  std::vector<std::size_t> selected;
  if (!(source_pending && window.empty())) {
    std::vector<std::int64_t> times;
    times.reserve(window.size());
    for (const RealtimeWireBar& b : window) times.push_back(b.t);
    auto selection = select_window_indices(times, pc.from, pc.to, countback, exhausted);
    if (!selection) return futures_window_selection_failure(selection.error());
    selected = std::move(selection->indices);
  }
  if (selected.empty() && (pending || (source_pending && entries.empty() && w.no_trade_days.empty()))) {
    return fail("futures_window_pending_without_bars");
  }

  // 16. History meta.
  if (!history_meta.is_object()) history_meta = JsonValue::object();
  history_meta.set("through_trading_date",
                   JsonValue(adjustment_unconfirmed && plan->adjustment_through_trading_date
                                 ? *plan->adjustment_through_trading_date
                                 : history.through_trading_date));
  history_meta.set("request_from", JsonValue(pc.from));
  history_meta.set("request_to", JsonValue(pc.to));
  history_meta.set("request_countback", JsonValue(pc.countback));
  history_meta.set("web_authority_sha256", JsonValue(pc.plan_revision));
  if (pending || source_pending) history_meta.set("window_source_exhausted", JsonValue(true));

  // 17. The answer.
  std::vector<RealtimeWireBar> picked;
  picked.reserve(selected.size());
  for (std::size_t i : selected) picked.push_back(std::move(window[i]));
  JsonValue answer = JsonValue::object();
  answer.set("s", JsonValue(!source_pending && picked.empty() ? "no_data" : "ok"));
  if (auto st = write_window_arrays(answer, picked); !st) return std::unexpected(std::move(st.error()));
  answer.set("ov_request_context", write_futures_read_context(pc));
  answer.set("ov_futures_history", std::move(history_meta));
  answer.set("ov_futures_calendar_basis", write_futures_calendar_basis(basis));
  JsonValue no_trade_json = JsonValue::array();
  for (std::int32_t d : w.no_trade_days) no_trade_json.push_back(JsonValue(d));
  JsonValue sources_json = JsonValue::array();
  for (JsonValue& e : entries) sources_json.push_back(std::move(e));
  JsonValue composition = JsonValue::object();
  composition.set("schema", JsonValue(kFuturesWindowCompositionSchema));
  composition.set("observed_as_of_ns", JsonValue(observed_as_of_ns));
  composition.set("coverage_state",
                  JsonValue(pending ? "pending_tail" : pending_history ? "pending_history" : "complete"));
  composition.set("verified_through", futures_window_optional(verified_through));
  composition.set("pending_from", pending ? futures_window_optional(pending_from) : JsonValue());
  composition.set("pending_trading_day", pending_day ? JsonValue(*pending_day) : JsonValue());
  composition.set("pending_reason", JsonValue(adjustment_unconfirmed ? JsonValue("adjustment_unconfirmed")
                                              : pending_history      ? JsonValue("history_boundary_unknown")
                                                                     : JsonValue()));
  composition.set("verified_no_trade_days", std::move(no_trade_json));
  composition.set("history_boundary_known", JsonValue(!source_pending));
  composition.set("pending_to", pending ? JsonValue(pc.to) : JsonValue());
  composition.set("last_bar_end", picked.empty() ? JsonValue() : JsonValue(picked.back().t));
  composition.set("sources", std::move(sources_json));
  answer.set("ov_futures_composition", std::move(composition));
  return answer;
}

}  // namespace cme
