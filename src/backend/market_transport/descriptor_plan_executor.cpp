/*
 * Turns a history plan into bars, or into a derived answer, for one chart request.
 * descriptor_plan_executor refuses a bad request and then picks a path by the plan's mode: a
 * descriptor plan is read, checked, fetched and cut to the window, while a derivation plan first
 * proves its base plan, then fetches the base bars and hands them to the engine. Both paths fetch
 * through executor_collect and share one timings object, which returns beside the outcome even on
 * failure. Checks that need only the plan run before the fetch, so a refused plan costs no
 * download.
 */
#include "backend/market_transport/descriptor_plan_executor.hpp"

#include <algorithm>
#include <vector>

#include "backend/market_transport/client_derivation_plan_reader.hpp"
#include "backend/market_transport/descriptor_plan_check.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "derive/derivation_plan_identity.hpp"
#include "derive/derivation_window.hpp"
#include "derive/derived_history_identity.hpp"
#include "derive/realtime_derivation.hpp"
#include "futures_window/window_selection.hpp"

namespace orv::market_transport {
namespace {

using remote::DescriptorRow;

Result<FuturesHistoryReply> executor_fail(std::string text) { return remote::remote_fail(std::move(text)); }

// An absent time becomes an explicit JSON null, so the member is still present in the meta.
cme::JsonValue executor_optional_i64(const std::optional<std::int64_t>& v) {
  return v ? cme::JsonValue(*v) : cme::JsonValue(nullptr);
}

// Whether no bar can exist before the first bar of the series.
bool executor_source_exhausted(const remote::DescriptorPlan& plan, std::span<const DescriptorRow> bars,
                               const std::optional<std::int64_t>& source_start) {
  // This reason alone proves exhaustion. It has to come before the empty-bars test, because such a
  // selection has no bars and would otherwise be answered with false.
  if (plan.selection_empty_reason == "before_source_range") return true;
  // Without a verified start the first bar may just be the first one selected, so older bars can't
  // be ruled out.
  if (bars.empty() || !plan.source_start_verified) return false;
  const DescriptorRow& first = bars.front();
  // The selection starts on the contract's first trading day and the first bar belongs to that
  // day, so the contract has nothing earlier. With all three dates at 20250917 this holds; with a
  // contract start of 20250916 the decision falls to the time comparison below.
  if (plan.selected_first_trading_date == plan.instrument_first_trading_date &&
      first.trading_date == plan.instrument_first_trading_date)
    return true;
  // Here the first bar must sit exactly on the start time the caller learned: with source_start
  // 300, a first bar at 300 is exhausted and one at 400 is not. Without a source_start the answer
  // is false.
  return first.trading_date == plan.selected_first_trading_date && source_start && first.t == *source_start;
}

cme::JsonValue executor_meta(const remote::DescriptorPlan& plan, const DescriptorPlanRequest& request,
                             bool exhausted) {
  cme::JsonValue meta = cme::JsonValue::object();
  meta.set("canonical_id", plan.canonical_id);
  meta.set("resolution", plan.resolution);
  meta.set("profile_id", plan.history_profile_id);
  meta.set("rule_sha256", plan.history_rule_sha256);
  meta.set("calendar_version", plan.history_calendar_version);
  meta.set("base_generation", plan.generation);
  meta.set("base_manifest_sha256", plan.manifest_sha256);
  meta.set("through_trading_date", plan.through_trading_date);
  // Both published times are looked up from the plan's profile, rule and through date. When the
  // lookup finds none, the member is null and the reply still succeeds.
  meta.set("published_through_ts",
           executor_optional_i64(cme::session_close_time(plan.canonical_id, plan.history_profile_id,
                                                         plan.history_rule_sha256, plan.through_trading_date)));
  meta.set("published_next_open_ts",
           executor_optional_i64(cme::next_session_open_time(
               plan.canonical_id, plan.history_profile_id, plan.history_rule_sha256, plan.history_calendar_version,
               plan.through_trading_date, plan.history_next_open_trading_date)));
  meta.set("next_open_trading_date", plan.history_next_open_trading_date);
  meta.set("price_mode", plan.history_price_mode);
  meta.set("request_from", request.from);
  meta.set("request_to", request.to);
  meta.set("request_countback", request.countback);
  meta.set("execution_mode", "server_v1");
  meta.set("window_contract", cme::kWindowContract);
  meta.set("window_source_exhausted", exhausted);
  return meta;
}

// Fetch, fill and check of one descriptor plan's bars (shared by both plan kinds).
Task<Result<std::vector<DescriptorRow>>> executor_collect(const remote::DescriptorPlan& plan,
                                                          remote::CdnFetchTimings& timings,
                                                          const DescriptorFetcher& fetcher,
                                                          const std::shared_ptr<http::AbandonSignal>& abandoned) {
  // The arguments are references, so the awaiting caller must keep the plan, timings and fetcher
  // alive until this finishes. A fetch error is passed on as it is, and the fill runs only after a
  // successful fetch.
  auto bars = co_await descriptor_fetch_all(plan, timings, fetcher, abandoned);
  if (!bars) co_return std::unexpected(bars.error());
  co_return fill_no_trade_points(plan, std::move(*bars));
}

Task<Result<FuturesHistoryReply>> executor_run_descriptor(const std::optional<std::int64_t>& source_start,
                                                          cme::JsonRef value, const DescriptorPlanRequest& request,
                                                          remote::CdnFetchTimings& timings,
                                                          const DescriptorFetcher& fetcher,
                                                          const std::shared_ptr<http::AbandonSignal>& abandoned) {
  auto plan = remote::read_descriptor_plan(value);
  if (!plan) co_return executor_fail("descriptor_plan_json:" + plan.error().detail);
  // The plan must be for the instrument and resolution the chart asked for. Testing this ahead of
  // the fetch means a plan for something else is refused without loading an object.
  if (auto checked = check_descriptor_plan(*plan, request.canonical, request.resolution); !checked)
    co_return std::unexpected(checked.error());
  auto bars = co_await executor_collect(*plan, timings, fetcher, abandoned);
  if (!bars) co_return std::unexpected(bars.error());
  // Exhaustion is judged on the full set of bars, before the window is cut. It decides whether
  // having too few bars is an acceptable answer or an InsufficientCoverage error.
  const bool exhausted = executor_source_exhausted(*plan, *bars, source_start);
  std::vector<std::int64_t> times;
  times.reserve(bars->size());
  for (const auto& b : *bars) times.push_back(b.t);
  // The selection works on times alone and returns indices into them, so times must keep the order
  // of bars. The cast to unsigned loses nothing because the entry point has already refused a
  // countback below 1. For times 100, 200, 300, window 250 to 400 and countback 2, the bars at 200
  // and 300 are picked.
  auto selected = cme::select_window_indices(times, request.from, request.to,
                                             static_cast<std::uint64_t>(request.countback), exhausted);
  if (!selected)
    co_return executor_fail("descriptor_history_window:" +
                            std::string(cme::window_selection_error_name(selected.error())));
  FuturesHistoryReply reply;
  reply.bars = window_bars_from_indices(selected->indices, *bars);
  reply.meta = executor_meta(*plan, request, exhausted);
  co_return reply;
}

Task<Result<FuturesHistoryReply>> executor_run_derivation(cme::JsonRef value, const DescriptorPlanRequest& request,
                                                          remote::CdnFetchTimings& timings,
                                                          const DescriptorFetcher& fetcher,
                                                          const std::shared_ptr<http::AbandonSignal>& abandoned) {
  auto plan = read_client_derivation_plan(value);
  if (!plan) co_return executor_fail("derived_plan_json:" + plan.error().detail);
  auto base_value = value.find("base_plan");
  auto base = base_value ? remote::read_descriptor_plan(*base_value)
                         : cme::Result<remote::DescriptorPlan>(cme::fail("json_invalid", "missing field `base_plan`"));
  if (!base) co_return executor_fail("derived_base_plan_json:" + base.error().detail);
  // The base plan is checked against the resolution the derivation starts from, not the requested
  // one: a 15-minute request built from five-minute bars needs a base plan for "5".
  if (auto checked = check_descriptor_plan(*base, request.canonical, plan->base_resolution); !checked)
    co_return std::unexpected(checked.error());
  // Ties the base plan to the generation, manifest, through date and columns the derivation plan
  // was proven with, so bars from another data set can't be put under it.
  if (auto identity = cme::check_derived_base_identity(*plan, base->generation, base->manifest_sha256,
                                                       base->through_trading_date, base->columns);
      !identity)
    co_return executor_fail(identity.error().code);

  // The base selection must be the one the derivation plan was made for.
  cme::BaseDataCoverage& coverage = plan->base_data_coverage;
  bool selection_ok = base->source_start_verified &&
                      base->selected_first_trading_date == coverage.expected_first_trading_date &&
                      base->selected_last_trading_date == coverage.expected_last_trading_date;
  // Two zero dates mean that nothing was selected, which needs an empty package list and a reason
  // naming the side of the range. If just one date is zero, the other branch applies and the
  // reason must be "not_empty".
  if (base->selected_first_trading_date == 0 && base->selected_last_trading_date == 0) {
    selection_ok = selection_ok && base->packages.empty() &&
                   (base->selection_empty_reason == "after_source_range" ||
                    base->selection_empty_reason == "before_source_range");
  } else {
    selection_ok = selection_ok && base->selection_empty_reason == "not_empty";
  }
  // The coverage may leave its reason blank, and then the base plan's reason is adopted below. A
  // reason that is given must agree: "after_source_range" against "before_source_range" is a
  // mismatch.
  if (!coverage.selection_empty_reason.empty())
    selection_ok = selection_ok && coverage.selection_empty_reason == base->selection_empty_reason;
  if (!selection_ok) co_return executor_fail("derived_base_selection_identity_mismatch");
  coverage.selection_empty_reason = base->selection_empty_reason;

  // The contract span is required for an empty selection too, since both dates go to the engine as
  // its bounds. A first date of 0 fails here, as does a last date before the first.
  if (base->instrument_first_trading_date < 1 ||
      base->instrument_last_trading_date < base->instrument_first_trading_date)
    co_return executor_fail("derived_base_contract_coverage_invalid");

  auto bars = co_await executor_collect(*base, timings, fetcher, abandoned);
  if (!bars) co_return std::unexpected(bars.error());

  // The bars are adjusted already; the mark tells the derivation so. A base
  // plan sent in the positional form is rewritten as an object first, so the
  // derivation never sees an unmarked back-adjusted base.
  if (base->history_price_mode == "back_adjusted" && base->back_adjustment) {
    // A member can only be set on an object, so the rewrite has to come before the mark.
    if (!plan->base_plan.is_object()) plan->base_plan = remote::write_descriptor_plan(*base);
    // Setting the mark here overwrites whatever value the plan arrived with, so it states what
    // this run did rather than what the sender claimed.
    plan->base_plan.set("back_adjustment_execution", "verified_cdn_descriptor_v1");
  }

  if (auto covered = cme::check_selected_coverage(*bars, coverage.expected_first_trading_date,
                                                  coverage.expected_last_trading_date);
      !covered)
    co_return executor_fail("derived_base_selected_coverage_mismatch");
  // minmax_element returns end iterators for an empty range, which must not be dereferenced, so an
  // empty selection skips the span test.
  if (!bars->empty()) {
    auto [lo, hi] = std::minmax_element(bars->begin(), bars->end(), [](const auto& a, const auto& b) {
      return a.trading_date < b.trading_date;
    });
    const std::int32_t first = lo->trading_date, last = hi->trading_date;
    bool inside = first >= base->instrument_first_trading_date && last <= base->instrument_last_trading_date;
    // A minute plan only needs its bars inside the contract's span. Other kinds need bars from the
    // first contract day to the last: with a contract from 20250916 and a first bar on 20250917, a
    // minute plan passes and a daily one is refused.
    if (plan->kind != "minute")
      inside = inside && first == base->instrument_first_trading_date && last == base->instrument_last_trading_date;
    if (!inside) co_return executor_fail("derived_base_contract_coverage_mismatch");
  }

  cme::DerivationWindowInput input;
  input.canonical = request.canonical;
  input.resolution = request.resolution;
  input.request_from = request.from;
  input.request_to = request.to;
  input.request_countback = request.countback;
  // The bars are moved out here, so any check on them has to come earlier.
  input.rows = std::move(*bars);
  input.instrument_first_trading_date = base->instrument_first_trading_date;
  input.instrument_terminal_trading_date = base->instrument_last_trading_date;
  input.instrument_delisted = base->instrument_delisted;
  input.generation = base->generation;
  input.through_trading_date = base->through_trading_date;
  cme::Result<cme::JsonValue> derived = cme::fail("derived_history_window_not_run");
  // The lambda borrows plan, input and derived from this coroutine's frame, which the await keeps
  // in place while the engine works. The error stored in derived beforehand is only a placeholder
  // for the engine's result.
  co_await run_blocking([&] { derived = cme::derive_history_window(*plan, std::move(input)); });
  if (!derived) co_return executor_fail(derived.error().code);

  if (plan->kind == "minute") {
    // Only minute plans are registered. This follows a successful derivation and uses the plan as
    // completed above, with its selection reason and mark filled in.
    auto ref = cme::register_realtime_derivation_plan(*plan, request.canonical, request.resolution);
    if (!ref) co_return executor_fail(ref.error().code);
    // The pointer stays null when the answer is no object or lacks the member, and
    // require_derived_history_identity turns that into an error.
    cme::JsonValue* identity = nullptr;
    if (derived->is_object()) {
      auto& members = derived->as_object();
      if (auto it = members.find("ov_futures_history"); it != members.end()) identity = &it->second;
    }
    auto meta = require_derived_history_identity(identity);
    // The members are written through a pointer into derived, so they must be set before derived
    // is moved into the reply.
    if (!meta) co_return std::unexpected(meta.error());
    (*meta)->set("realtime_derivation_ref", *ref);
    (*meta)->set("realtime_base_resolution", plan->base_resolution);
    (*meta)->set("realtime_engine_abi", "market-executor-v1");
    (*meta)->set("realtime_profile_id", plan->profile_id);
    (*meta)->set("window_contract", cme::kWindowContract);
  }
  FuturesHistoryReply reply;
  reply.derived = std::move(*derived);
  co_return reply;
}

}  // namespace

// Request, fetcher and signal are taken by value, so they live in this coroutine's frame while the
// inner coroutines hold references to them. The plan is only a view, and its document stays the
// caller's to keep.
Task<DescriptorPlanExecution> descriptor_plan_executor(std::optional<std::int64_t> source_start, cme::JsonRef plan,
                                                       DescriptorPlanRequest request, DescriptorFetcher fetcher,
                                                       std::shared_ptr<http::AbandonSignal> abandoned) {
  DescriptorPlanExecution out{executor_fail("descriptor_request_invalid"), {}};
  if (request.from > request.to || request.countback < 1) co_return out;
  bool derivation = false;
  // Only an object can name the derivation mode. A plan in array form goes to the descriptor
  // reader, whatever its first element says.
  if (plan.is_object()) {
    auto mode = plan.find("mode");
    derivation = mode && mode->is_string() && mode->string_value() == cme::kPlanMode;
  }
  if (derivation)
    out.outcome = co_await executor_run_derivation(plan, request, out.timings, fetcher, abandoned);
  else
    out.outcome = co_await executor_run_descriptor(source_start, plan, request, out.timings, fetcher, abandoned);
  co_return out;
}

std::optional<std::int64_t> verified_source_start_time(cme::JsonRef plan) {
  if (!plan.is_object()) return std::nullopt;
  auto delivery = plan.find("delivery");
  auto verified = plan.find("source_start_verified");
  auto selected = plan.find("selected_first_trading_date");
  auto packages = plan.find("packages");
  if (!delivery || !delivery->is_string() || delivery->string_value() != "ordinary") return std::nullopt;
  if (!verified || verified->type() != cme::JsonType::kBool || !verified->bool_value()) return std::nullopt;
  if (!selected || selected->type() != cme::JsonType::kUInt || selected->uint_value() < 1) return std::nullopt;
  if (!packages || !packages->is_array()) return std::nullopt;
  // Packages need not be in time order, so all are scanned. With t_min values 500, 300, 0 and
  // 250.5 the result is 300; with no usable value it stays empty.
  std::optional<std::int64_t> smallest;
  for (cme::JsonRef object : packages->elements()) {
    auto t_min = object.find("t_min");
    if (!t_min || t_min->type() != cme::JsonType::kUInt) continue;  // fractions and non-positive values skipped
    const std::uint64_t t = t_min->uint_value();
    // The bound keeps the cast to signed from turning a huge value negative, which would then win
    // as the smallest.
    if (t == 0 || t > static_cast<std::uint64_t>(INT64_MAX)) continue;
    if (!smallest || static_cast<std::int64_t>(t) < *smallest) smallest = static_cast<std::int64_t>(t);
  }
  return smallest;
}

bool json_members_equal(std::span<const std::string_view> names, cme::JsonRef a, cme::JsonRef b) {
  for (std::string_view name : names) {
    if (!a.is_object()) return false;
    auto in_a = a.find(name);
    // A b that is not an object counts as lacking the member, so an empty object a equals a text b
    // here, while a text a is refused above.
    auto in_b = b.is_object() ? b.find(name) : std::nullopt;
    if (in_b) {
      if (!in_a || cme::to_json_value(*in_a) != cme::to_json_value(*in_b)) return false;
    } else if (in_a) {
      return false;
    }
  }
  return true;
}

}  // namespace orv::market_transport
