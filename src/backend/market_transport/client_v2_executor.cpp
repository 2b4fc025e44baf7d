/*
 * Carries out a history plan in one coroutine: it validates the plan, gathers base rows from cache
 * or CDN, and turns them into a chart window or a derived reply. Rows pass through a fixed
 * sequence of sort, duplicate check, sparse fill and coverage check, and both kinds of reply rely
 * on that order. The meta builder is shared by the three outcomes, which differ in how they decide
 * that the source is exhausted. Each step returns its first error at once, and the timings
 * gathered so far are dropped with it.
 */
#include "backend/market_transport/client_v2_executor.hpp"

#include <algorithm>
#include <chrono>

#include "backend/remote_history/client_v2_fetch.hpp"
#include "backend/remote_history/descriptor_checks.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/history_object_cache.hpp"
#include "backend/remote_history/object_download.hpp"
#include "derive/historical_derivation.hpp"
#include "derive/rule_assets.hpp"
#include "derive/sparse_fill.hpp"
#include "futures_window/window_selection.hpp"
#include "history_execution/history_execution.hpp"

namespace orv::market_transport {
namespace {

using remote::DescriptorRow;

std::unexpected<Error> client_v2_fail(std::string text) { return remote::remote_fail(std::move(text)); }

// Fractional milliseconds, so 1500 microseconds gives 1.5; the clamp to 0 keeps a negative span
// out of the summed timings.
double client_v2_ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

// The members every client_v2 meta object carries.
Result<cme::JsonValue> client_v2_meta(const cme::HistoryPlan& plan, bool exhausted) {
  // Two layers of result: the outer one is a calendar failure and ends the reply, the inner one
  // may be empty and is still a valid answer. The search starts from the last selected date, not
  // from through_trading_date.
  auto next_open = cme::next_open_trading_date(plan.selected_last_trading_date, plan.calendar_sha256);
  if (!next_open) return client_v2_fail(next_open.error().code);
  cme::JsonValue meta = cme::JsonValue::object();
  meta.set("canonical_id", plan.canonical);
  meta.set("resolution", plan.requested_resolution);
  meta.set("rule_sha256", plan.rule_sha256);
  meta.set("base_generation", plan.generation);
  meta.set("base_manifest_sha256", plan.manifest_sha256);
  meta.set("through_trading_date", plan.through_trading_date);
  // Null when the next open day lies past the calendar.
  meta.set("next_open_trading_date", *next_open ? cme::JsonValue(**next_open) : cme::JsonValue());
  meta.set("price_mode", plan.price_mode);
  meta.set("source_contract", plan.source_contract);
  meta.set("selected_last_trading_date", plan.selected_last_trading_date);
  meta.set("calendar_sha256", plan.calendar_sha256);
  meta.set("engine_abi", plan.engine_abi);
  meta.set("coverage_catalog_sha256", plan.coverage_catalog_sha256);
  meta.set("execution_mode", "client_v2");
  meta.set("window_contract", cme::kWindowContract);
  meta.set("window_source_exhausted", exhausted);
  return meta;
}

// Used for the boundary and window replies only; a derived reply passes the same three values to
// the engine through DerivationInput.
void client_v2_request_members(cme::JsonValue& meta, std::int64_t from, std::int64_t to, std::int64_t countback) {
  meta.set("request_from", from);
  meta.set("request_to", to);
  meta.set("request_countback", countback);
}

// The daily base rows as the derived reply carries them.
cme::JsonValue client_v2_bars_json(const std::vector<DescriptorRow>& rows) {
  cme::JsonValue out = cme::JsonValue::array();
  for (const auto& r : rows) {
    cme::JsonValue row = cme::JsonValue::object();
    row.set("t", r.t);
    row.set("open", r.open);
    row.set("high", r.high);
    row.set("low", r.low);
    row.set("close", r.close);
    row.set("volume", r.volume);
    row.set("open_interest", r.open_interest);
    row.set("trading_date", r.trading_date);
    out.push_back(std::move(row));
  }
  return out;
}

// Every object's rows in plan order (at most one download in flight).
Task<Result<std::vector<DescriptorRow>>> client_v2_collect(const cme::HistoryPlan& plan, const std::string& lease,
                                                           remote::CdnFetchTimings& timings) {
  std::vector<DescriptorRow> rows;
  // Read once before the loop, so every object of one plan is asked from the same host.
  const std::string cdn_host = remote::history_cdn_host();
  for (const cme::PlannedHistoryObject& object : plan.objects) {
    remote::ObjectDescriptor d;
    d.kind = object.kind;
    d.key = object.key;
    d.url = "https://" + cdn_host + "/futures/history/v1/" + object.key;
    d.sha256 = object.sha256;
    d.bytes = object.bytes;
    d.rows = object.rows;
    d.requested_period = object.requested_period;
    d.requested_period_rows = object.requested_period_rows;
    d.expected_latest = object.expected_latest;
    d.rows_by_period = object.rows_by_period;
    // Counted before the cache lookup, so expected_bytes includes objects that are never
    // downloaded, and object_count is the sum of hits and misses seen so far.
    timings.object_count += 1;
    timings.expected_bytes += d.bytes;
    remote::SharedDecodedObject decoded = remote::history_object_cache_get(d);
    if (decoded) {
      timings.cache_hits += 1;
    } else {
      timings.cache_misses += 1;
      const auto download_start = std::chrono::steady_clock::now();
      remote::ClientV2ObjectRequest request;
      request.expected_bytes = d.bytes;
      request.url = d.url;
      request.key = d.key;
      request.sha256 = d.sha256;
      request.lease = lease;
      request.generation = plan.generation;
      request.manifest_sha256 = plan.manifest_sha256;
      auto body = co_await remote::client_v2_object_fetch(request);
      // The first failed object ends the whole collection; rows already gathered are discarded
      // rather than returned as a partial history.
      if (!body) co_return std::unexpected(body.error());
      timings.body_download_ms += client_v2_ms_since(download_start);
      // Must come before decoding: the choice below treats whatever is not "hot_pack" as ordinary,
      // so an unknown kind would otherwise go to the wrong decoder.
      if (d.kind != "hot_pack" && d.kind != "ordinary") co_return client_v2_fail("client_v2_object_kind_invalid");
      const auto decode_start = std::chrono::steady_clock::now();
      Result<remote::DecodedDescriptorObject> object_rows = client_v2_fail("client_v2_decode_not_run");
      // The closure writes object_rows and reads body and d by reference; they live in the
      // coroutine frame, which stays suspended until the closure has run.
      co_await run_blocking([&] {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
        object_rows = d.kind == "hot_pack" ? remote::decode_hot_pack_object(bytes, d)
                                           : remote::decode_ordinary_object(bytes, d.rows);
      });
      if (!object_rows) co_return std::unexpected(object_rows.error());
      timings.arrow_decode_ms += client_v2_ms_since(decode_start);
      // Shared as const between the cache and this loop, which is why the rows below are copied
      // out and not moved.
      decoded = std::make_shared<const remote::DecodedDescriptorObject>(std::move(*object_rows));
      remote::history_object_cache_put(d, decoded);
    }
    if (d.kind == "ordinary") {
      rows.insert(rows.end(), decoded->rows.begin(), decoded->rows.end());
    } else if (d.kind == "hot_pack") {
      // A hot pack holds rows for several periods and only the base period is wanted. A period
      // that is absent is an error, while one that is present with no rows just adds nothing.
      auto listed = decoded->periods.find(plan.base_period);
      if (listed == decoded->periods.end()) co_return client_v2_fail("client_v2_hot_period_missing");
      rows.insert(rows.end(), listed->second.begin(), listed->second.end());
    } else {
      // The earlier kind check runs on a cache miss only; this branch also covers an object that
      // came from the cache.
      co_return client_v2_fail("client_v2_object_kind_invalid");
    }
  }
  co_return rows;
}

}  // namespace

Task<Result<ClientV2Execution>> client_v2_plan_executor(cme::HistoryPlan plan, std::string lease, std::int64_t from,
                                                        std::int64_t to, std::int64_t countback) {
  // from may equal to, but countback must be at least 1, which also makes the later cast to an
  // unsigned count lossless.
  if (plan.execution_mode != "client_v2" || plan.window_contract != cme::kWindowContract || countback < 1 ||
      from > to || plan.canonical.empty() || plan.engine_abi != cme::kClientEngineAbi)
    co_return client_v2_fail("client_v2_plan_invalid");
  ClientV2Execution out;
  if (plan.delivery == cme::PlannedObjectKind::kBoundaryNoData) {
    if (!plan.boundary_reason) co_return client_v2_fail("client_v2_boundary_reason_missing");
    // A boundary plan must be wholly empty: no objects, no next time, and this one reason. Nothing
    // is fetched for it, so the lease goes unused.
    if (!plan.objects.empty() || *plan.boundary_reason != "before_source_start" || plan.boundary_next_time)
      co_return client_v2_fail("client_v2_boundary_plan_invalid");
    // Exhausted is true by definition here, as the request lies before the start of the source.
    auto meta = client_v2_meta(plan, true);
    if (!meta) co_return std::unexpected(meta.error());
    client_v2_request_members(*meta, from, to, countback);
    meta->set("source_boundary", "before_source_start");
    out.reply.meta = std::move(*meta);
    co_return out;
  }
  if (plan.objects.empty() || plan.boundary_reason || plan.boundary_next_time)
    co_return client_v2_fail("client_v2_plan_invalid");

  auto rows = co_await client_v2_collect(plan, lease, out.timings);
  if (!rows) co_return std::unexpected(rows.error());
  // Plan order need not be time order, since objects are simply appended one after another.
  std::stable_sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  for (std::size_t i = 1; i < rows->size(); ++i) {
    // After the sort only equality can trigger this, so two objects that both hold a row at t =
    // 100 fail the reply instead of one silently winning.
    if ((*rows)[i].t <= (*rows)[i - 1].t) co_return client_v2_fail("client_v2_result_time_invalid");
  }
  auto selected_first = remote::parse_trading_date_number(plan.selected_first_trading_date);
  if (!selected_first) co_return std::unexpected(selected_first.error());
  auto selected_last = remote::parse_trading_date_number(plan.selected_last_trading_date);
  if (!selected_last) co_return std::unexpected(selected_last.error());
  // Filling applies to minute bases of these two source contracts only. It runs before the
  // coverage check so that the filled rows are checked too.
  if (plan.base_period.ends_with('m') && (plan.source_contract == "tdx_lc1_sparse_vol0_placeholder_v1" ||
                                          plan.source_contract == "tdx_lc5_sparse_vol0_placeholder_v1")) {
    cme::Result<std::vector<DescriptorRow>> filled = cme::fail("client_v2_sparse_fill_not_run");
    co_await run_blocking([&] {
      // The rows are moved into the fill, so *rows must not be read again until the filled result
      // is put back.
      filled = cme::sparse_fill_minutes(plan.canonical, plan.base_period, plan.source_contract, plan.rule_sha256,
                                        plan.calendar_sha256, *selected_first, *selected_last, std::move(*rows));
    });
    if (!filled) co_return client_v2_fail(filled.error().code);
    *rows = std::move(*filled);
  }
  // With no rows both stay 0, so a positive selected_first makes the coverage check below refuse
  // the empty set.
  std::int32_t lowest = 0, highest = 0;
  if (!rows->empty()) {
    // A full scan, because the rows are ordered by t and trading_date is a separate column whose
    // order has not been checked.
    auto [lo, hi] = std::minmax_element(rows->begin(), rows->end(),
                                        [](const auto& a, const auto& b) { return a.trading_date < b.trading_date; });
    lowest = lo->trading_date;
    highest = hi->trading_date;
  }
  // Both ends are inclusive: a row dated exactly on the first or last selected date passes.
  if (highest > *selected_last || lowest < *selected_first)
    co_return client_v2_fail("client_v2_selected_coverage_outside_authority");

  auto instrument_first = remote::parse_trading_date_number(plan.instrument_first_trading_date);
  if (!instrument_first) co_return std::unexpected(instrument_first.error());

  if (!plan.requires_derivation) {
    // Two conditions: the plan must select from the instrument's first date, and the earliest row
    // must really fall on it. Otherwise older history may exist and the window selection has to
    // know.
    const bool exhausted = plan.selected_first_trading_date == plan.instrument_first_trading_date &&
                           !rows->empty() && rows->front().trading_date == *instrument_first;
    std::vector<std::int64_t> times;
    times.reserve(rows->size());
    for (const auto& r : *rows) times.push_back(r.t);
    // Selection sees only the times and returns indices; times was filled in row order, so index i
    // names row i when the bars are built.
    auto selected = cme::select_window_indices(times, from, to, static_cast<std::uint64_t>(countback), exhausted);
    if (!selected)
      co_return client_v2_fail("client_v2_history_window:" +
                               std::string(cme::window_selection_error_name(selected.error())));
    out.reply.bars = window_bars_from_indices(selected->indices, *rows);
    auto meta = client_v2_meta(plan, exhausted);
    if (!meta) co_return std::unexpected(meta.error());
    client_v2_request_members(*meta, from, to, countback);
    out.reply.meta = std::move(*meta);
    co_return out;
  }

  const std::string& res = plan.requested_resolution;
  // Case matters: an upper-case 'M' marks a requested resolution as daily or longer, while the
  // lower-case 'm' tested on base_period means minutes.
  const bool daily = res.ends_with('D') || res.ends_with('W') || res.ends_with('M');
  std::optional<cme::JsonValue> daily_rows;
  // Has to be copied now, since the rows are moved into the derivation input below.
  if (daily) daily_rows = client_v2_bars_json(*rows);
  std::optional<std::int32_t> terminal;
  if (plan.instrument_terminal_trading_date) {
    auto parsed = remote::parse_trading_date_number(*plan.instrument_terminal_trading_date);
    if (!parsed) co_return std::unexpected(parsed.error());
    terminal = *parsed;
  }
  cme::DerivationInput input;
  input.canonical = plan.canonical;
  input.resolution = plan.requested_resolution;
  input.rows = std::move(*rows);
  input.generation = plan.generation;
  input.manifest_sha256 = plan.manifest_sha256;
  input.through_trading_date = plan.through_trading_date;
  input.rule_sha256 = plan.rule_sha256;
  input.calendar_sha256 = plan.calendar_sha256;
  input.instrument_terminal_reason = plan.instrument_terminal_reason;
  input.request_from = from;
  input.request_to = to;
  input.request_countback = countback;
  input.instrument_first_trading_date = *instrument_first;
  // An instrument without a terminal date gets the last selected date instead, and
  // instrument_delisted tells the engine which case it is.
  input.instrument_terminal_trading_date = terminal ? *terminal : *selected_last;
  // The range the rows really cover, which can be narrower than the range the plan selected.
  input.selected_first_trading_date = lowest;
  input.selected_last_trading_date = highest;
  input.instrument_delisted = terminal.has_value();
  std::optional<std::string> minute_base;
  // Drops the unit, so "5m" becomes "5"; a base that is not in minutes leaves this empty.
  if (plan.base_period.ends_with('m')) minute_base = plan.base_period.substr(0, plan.base_period.size() - 1);
  cme::Result<cme::JsonValue> derived = cme::fail("client_v2_derivation_not_run");
  co_await run_blocking([&] { derived = cme::derive_history_checked(std::move(input), minute_base); });
  if (!derived) co_return client_v2_fail(derived.error().code);
  // Points inside derived, so derived must stay in place until the meta members have been copied
  // in.
  cme::JsonValue* identity = nullptr;
  if (derived->is_object()) {
    auto& members = derived->as_object();
    if (auto it = members.find("ov_futures_history"); it != members.end() && it->second.is_object())
      identity = &it->second;
  }
  if (!identity) co_return client_v2_fail("client_v2_derived_identity_missing");
  // Here exhaustion depends on the rows alone: the earliest trading date must equal the
  // instrument's first.
  auto meta = client_v2_meta(plan, lowest == *instrument_first);
  if (!meta) co_return std::unexpected(meta.error());
  // Set after the derivation, so for a name the engine also wrote, the plan's value is the later
  // one.
  for (auto& [name, value] : meta->as_object()) identity->set(name, value);
  if (daily_rows) derived->set("ov_futures_base_1d_rows", std::move(*daily_rows));
  out.reply.derived = std::move(*derived);
  co_return out;
}

}  // namespace orv::market_transport
