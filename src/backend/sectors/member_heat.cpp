/*
 * Builds the heat table of one block's members. The request is read from the query, the block and
 * the quote snapshot are loaded on a blocking thread, the members are sorted by change and a part
 * of them is chosen, and their bars are fetched over loopback before rows are computed and written
 * as JSON. The fetches share one abandon signal, fired by the time budget, by a dropped request or
 * by the collector's exit. After the budget the reply is built from the bars already in, while a
 * dropped request ends in an error.
 */
#include "backend/sectors/member_heat.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backend/core/http_client.hpp"
#include "backend/core/proxy.hpp"
#include "backend/market/snapshot_demand.hpp"
#include "backend/market_data/block_catalog.hpp"
#include "backend/market_data/block_source.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_data/quote_row.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/sectors/sector_json.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "platform/async_runtime.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/loopback_client.hpp"
#include "platform/task_clock.hpp"
#include "sector_heat/sector_heat.hpp"

namespace orv::sectors {
namespace {

// At most this many members are fetched at once; the others wait for a permit.
constexpr std::size_t kMemberHeatFetchPermits = 3;

struct MemberHeatMode {
  std::string_view resolution;
  int countback;
  bool latest_day;
  std::size_t span;  // 0: intraday
};

// An unknown mode counts as intraday. The daily modes ask for more bars than the span they later
// show: 15 for 7 and 28 for 20.
MemberHeatMode member_heat_mode(std::string_view mode) {
  if (mode == "week") return {"1D", 15, false, 7};
  if (mode == "month") return {"1D", 28, false, 20};
  return {"30", 16, true, 0};
}

// A number as itself, a text as a float literal read whole, else `fallback`.
double member_heat_number(const std::optional<cme::JsonRef>& v, double fallback) {
  if (!v) return fallback;
  if (v->is_number()) return v->number_value();
  if (v->is_string())
    if (auto x = market::parse_float_literal(v->string_value())) return *x;
  return fallback;
}

// What the bar fetches of one collection share.
struct MemberBarsCollection {
  AsyncSemaphore limiter{kMemberHeatFetchPermits};
  // Starts at zero. Each ended task adds one permit and the collector consumes one per task, which
  // is how it knows that all have left.
  AsyncSemaphore finished{0};
  std::shared_ptr<http::AbandonSignal> abandon;
  // Guards `bars`, which the fetch tasks fill and the collector takes at the end.
  std::mutex mutex;
  cme::HeatBarsBySymbol bars;
};

// Counts a fetch task as ended when it leaves, by its end or by an exception,
// so that the collection never waits for a task that is gone.
struct MemberBarsTaskEnd {
  // Shared ownership keeps the collection alive for a running task even after the collector's
  // frame is gone.
  std::shared_ptr<MemberBarsCollection> collection;
  ~MemberBarsTaskEnd() { collection->finished.add_permits(1); }
};

// Takes its arguments by value because a spawned coroutine can outlive its caller's frame, where
// references would dangle.
Task<void> collect_one_member(std::string code, MemberBarsFetch fetch,
                              std::shared_ptr<MemberBarsCollection> collection) {
  // Declared first and so destroyed last: the task counts as ended only after its bars are stored
  // and the lock is released.
  MemberBarsTaskEnd end{collection};
  auto permit = co_await collection->limiter.acquire();
  // Covers both ways to be stopped while queued: a closed limiter gives no permit, and a permit
  // may arrive after the signal has fired.
  if (!permit || collection->abandon->fired()) co_return;
  std::vector<cme::HeatBar> bars = co_await fetch(code, collection->abandon);
  // Given back before the lock is taken, so the next fetch need not wait for the bars to be
  // stored.
  permit.reset();
  std::lock_guard lock(collection->mutex);
  // Checked again under the lock, since the signal may have fired during the fetch; bars that come
  // in after it are dropped.
  if (!collection->abandon->fired()) collection->bars.insert_or_assign(std::move(code), std::move(bars));
}

// Fires `abandon` when it leaves: the collection's frame is destroyed (or
// done), so nothing it started may go on.
struct AbandonOnExit {
  std::shared_ptr<http::AbandonSignal> abandon;
  std::uint64_t subscription;
  ~AbandonOnExit() {
    // With the subscription gone, the fire below no longer closes the limiter. Tasks still queued
    // get their permits as the running fetches end, and leave at their own check of the signal.
    abandon->forget(subscription);
    if (!abandon->fired()) abandon->fire();
  }
};

// Every failure gives an empty list, so to the caller a member whose fetch failed looks like one
// without bars.
Task<std::vector<cme::HeatBar>> member_heat_fetch_bars(AppStateHandle state, MemberHeatMode mode, std::string code,
                                                       std::shared_ptr<http::AbandonSignal> abandon) {
  // The signal is read once more after the probe because it may fire during that wait.
  if (!state->loopback_client || !co_await probe_python_fallback_health(*state, abandon) || abandon->fired())
    co_return std::vector<cme::HeatBar>{};
  net::LoopbackRequest req;
  req.port = state->runtime.python_fallback_port;
  req.target = "/history/shadow/source-capabilities?symbol=" + percent_encode_component(code) +
               "&resolution=" + percent_encode_component(mode.resolution) +
               "&countback=" + std::to_string(std::max(mode.countback, 1)) +
               "&include_native_history=1&include_latest_day=" + (mode.latest_day ? "1" : "0") + "&detail=1";
  // Head and body have 25 s each; the shared signal can end the request sooner.
  req.head_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  req.body_limit = std::chrono::seconds(25);
  req.max_body_bytes = kJsonReplyCap;
  req.abandon = abandon;
  auto reply = co_await state->loopback_client->send(std::move(req));
  if (!reply || abandon->fired()) co_return std::vector<cme::HeatBar>{};
  co_return heat_bars_of_reply(reply->body, mode.latest_day);
}

// Fires the abandon signal once the budget has passed; the fetches then end
// at once and their members keep no bars.
Task<void> member_heat_budget_watch(AppStateHandle state, TaskClock::time_point deadline,
                                    std::shared_ptr<http::AbandonSignal> abandon) {
  // Nothing cancels this task when the bars come in early. It sleeps on to the deadline, finds the
  // signal already fired by the collector's exit, and ends.
  co_await market::market_task_clock(*state).sleep_until(deadline);
  if (!abandon->fired()) abandon->fire();
}

// Records with a change first, the larger (descending) or smaller change
// first, then by code.
void member_heat_sort(std::vector<cme::HeatMember>& members, bool descending) {
  std::stable_sort(members.begin(), members.end(), [&](const cme::HeatMember& a, const cme::HeatMember& b) {
    // Members without a change come last in both directions, and ties go by ascending code in
    // both, so the ascending list is not simply the reverse of the descending one. A NaN would
    // break the ordering, which is why changes pass through finite_value before they get here.
    if (a.change_pct.has_value() != b.change_pct.has_value()) return a.change_pct.has_value();
    if (a.change_pct && *a.change_pct != *b.change_pct)
      return descending ? *a.change_pct > *b.change_pct : *a.change_pct < *b.change_pct;
    return a.symbol < b.symbol;
  });
}

void member_heat_text_array(std::string& out, std::string_view name, const auto& texts) {
  append_sector_key(out, name);
  out += '[';
  bool first = true;
  for (std::string_view t : texts) {
    if (!first) out += ',';
    first = false;
    cme::append_json_string(out, t);
  }
  // Ends with a comma like the append helpers, so another member or close_sector_object must
  // follow.
  out += "],";
}

}  // namespace

http::Extracted<MemberHeatRequest> read_member_heat_request(std::string_view block_id, std::string_view raw_query) {
  static constexpr std::string_view kKeys[] = {"source", "mode", "order", "offset", "limit"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  MemberHeatRequest r;
  r.block_id = std::string(block_id);
  std::optional<std::uint64_t> numbers[2];
  // Keys 3 and 4, offset and limit, land in numbers[0] and numbers[1]. Text that is no number
  // rejects the request, whereas an unknown mode or order falls back to its default.
  for (int i : {3, 4}) {
    if (!v[i]) continue;
    numbers[i - 3] = http::parse_query_unsigned(*v[i]);
    if (!numbers[i - 3])
      return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
  }
  r.offset = numbers[0].value_or(0);
  // An absent limit gives 60, 0 becomes 1 and 500 becomes 80.
  r.limit = std::clamp<std::uint64_t>(numbers[1].value_or(60), 1, 80);
  const std::string mode = ascii_lower(market::trim_white_space(v[1].value_or("")));
  r.mode = mode == "week" || mode == "month" ? mode : "intraday";
  const std::string order = ascii_lower(market::trim_white_space(v[2].value_or("")));
  r.order = order == "asc" || order == "both" ? order : "desc";
  // Kept in a named string because the trimmed view below points into it; a view of the temporary
  // would dangle.
  const std::string source_text = v[0].value_or("");
  const std::string_view source = market::trim_white_space(source_text);
  if (!source.empty()) {
    r.source = market::normalize_block_source(source);
  } else {
    // With no source given, the id's prefix decides: "ths:x" gives "ths" and a bare id gives
    // "tdx". The trimming serves this test only; the request keeps the id as it came.
    const std::string_view id = market::trim_white_space(block_id);
    if (id.starts_with("custom:")) r.source = "custom";
    else if (id.starts_with("ths:")) r.source = "ths";
    else if (id.starts_with("sw-") || id.starts_with("sw:")) r.source = "sw";
    else r.source = "tdx";
  }
  return r;
}

std::vector<cme::HeatBar> read_heat_bar_rows(const std::optional<cme::JsonRef>& rows) {
  std::vector<cme::HeatBar> out;
  if (!rows || !rows->is_array()) return out;
  // A missing price becomes NaN so that it can't pass for a real price of 0; missing volume and
  // amount count as 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (cme::JsonRef row : rows->elements()) {
    if (!row.is_object()) continue;
    auto t = market::last_member(row, "t");
    if (!t) continue;
    cme::HeatBar bar;
    // The time must be an integer that fits int64, or the row is skipped. Unlike the prices, it is
    // not accepted as text.
    if (t->type() == cme::JsonType::kInt) bar.t = t->int_value();
    else if (t->type() == cme::JsonType::kUInt && t->uint_value() <= static_cast<std::uint64_t>(INT64_MAX))
      bar.t = static_cast<std::int64_t>(t->uint_value());
    else continue;
    bar.open = member_heat_number(market::last_member(row, "o"), nan);
    bar.high = member_heat_number(market::last_member(row, "h"), nan);
    bar.low = member_heat_number(market::last_member(row, "l"), nan);
    bar.close = member_heat_number(market::last_member(row, "c"), nan);
    bar.volume = member_heat_number(market::last_member(row, "v"), 0);
    bar.amount = member_heat_number(market::last_member(row, "a"), 0);
    out.push_back(bar);
  }
  return out;
}

// Near the newest latest-day bar, `latest` decides which times exist, but where both have a bar
// the native one is kept. With the newest at 100000 the cut is 71200: a native bar at 80000 that
// `latest` lacks is dropped, one at 71200 stays, and one at 90000 that `latest` also has stays
// with its native values.
std::vector<cme::HeatBar> merge_latest_day_bars(std::vector<cme::HeatBar> native,
                                                const std::vector<cme::HeatBar>& latest) {
  if (latest.empty()) return native;
  // Takes the maximum instead of the last element, so `latest` need not be sorted.
  std::int64_t newest = latest.front().t;
  std::unordered_set<std::int64_t> latest_times;
  for (const cme::HeatBar& b : latest) {
    newest = std::max(newest, b.t);
    latest_times.insert(b.t);
  }
  const std::int64_t cut = newest - 28'800;
  std::erase_if(native, [&](const cme::HeatBar& b) { return b.t > cut && !latest_times.contains(b.t); });
  std::unordered_set<std::int64_t> present;
  for (const cme::HeatBar& b : native) present.insert(b.t);
  for (const cme::HeatBar& b : latest)
    if (present.insert(b.t).second) native.push_back(b);
  // The added bars sit at the end, and std::unique removes only neighbours, so sorting must come
  // first. Being stable, it lets the earlier of two native bars with the same time survive.
  std::stable_sort(native.begin(), native.end(), [](const cme::HeatBar& a, const cme::HeatBar& b) { return a.t < b.t; });
  native.erase(std::unique(native.begin(), native.end(),
                           [](const cme::HeatBar& a, const cme::HeatBar& b) { return a.t == b.t; }),
               native.end());
  return native;
}

std::vector<cme::HeatBar> heat_bars_of_reply(std::string_view body, bool latest_day) {
  auto doc = market::parse_json_document(body);
  if (!doc) return {};
  cme::JsonRef detail = (*doc)->root();
  // Reads the `detail` member if there is one, else the root itself. A `detail` that is no object
  // gives no bars.
  if (detail.is_object())
    if (auto d = market::last_member(detail, "detail")) detail = *d;
  if (!detail.is_object()) return {};
  auto bars = read_heat_bar_rows(market::last_member(detail, "native_history_bars"));
  if (latest_day) bars = merge_latest_day_bars(std::move(bars), read_heat_bar_rows(market::last_member(detail, "latest_day_bars")));
  return bars;
}

Task<Result<MemberHeatReply>> build_member_heat(AppStateHandle state, MemberHeatRequest request,
                                                std::shared_ptr<http::AbandonSignal> dropped) {
  std::optional<market::BlockEntry> entry;
  std::optional<Result<std::shared_ptr<const market::SnapshotQuotes>>> loaded;
  // The disk reads run off the async threads. The lambda may capture by reference because this
  // frame stays suspended until it is done.
  co_await run_blocking([&] {
    entry = market::resolve_block(*state, request.source, request.block_id);
    loaded = market::load_snapshot_quotes(state->runtime, market::market_data_now(*state));
  });
  if (!loaded) co_return fail("member_heat_failed", "member heat read failed");
  // The snapshot is checked before the block, so if both are missing the caller gets an error and
  // not the 404 reply.
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  if (!entry) {
    std::string body = "{";
    append_sector_text(body, "block_id", request.block_id);
    body += "\"data\":[],";
    append_sector_text(body, "error", "未找到板块");
    append_sector_text(body, "mode", request.mode);
    append_sector_text(body, "s", "error");
    append_sector_text(body, "source", request.source);
    close_sector_object(body);
    co_return MemberHeatReply{404, std::move(body)};
  }
  // This reference and the row pointers below point into the document that `loaded` owns, so
  // `loaded` must stay untouched until the reply is written.
  const market::QuoteSnapshotDocument& snapshot = *(**loaded)->snapshot;

  // First snapshot row of each member code.
  std::unordered_map<std::string, const market::SnapshotRow*> rows;
  for (const std::string& m : entry->members) rows.emplace(market::six_digit_code(m), nullptr);
  // Each member code was seeded with null, meaning no row yet. Rows outside the block find no key,
  // and a second row for a code finds its slot filled.
  for (const market::SnapshotRow& row : snapshot.rows) {
    auto it = rows.find(row.code);
    if (it != rows.end() && !it->second) it->second = &row;
  }
  std::vector<cme::HeatMember> records;
  for (const std::string& m : entry->members) {
    std::string code = market::six_digit_code(m);
    // Members without a usable code are skipped, so `total` can be smaller than the block's
    // `member_count`.
    if (code.empty()) continue;
    cme::HeatMember r{code, "", std::nullopt};
    if (const market::SnapshotRow* row = rows[code]) {
      r.name = row->name;
      r.change_pct = finite_value(row->change_pct);
    }
    records.push_back(std::move(r));
  }
  member_heat_sort(records, true);
  const std::uint64_t total = records.size();
  std::vector<cme::HeatMember> chosen;
  std::uint64_t offset = request.offset;
  // An offset at or past the end chooses nothing, and the reply is then an empty page with the
  // full total.
  auto page_of = [&](const std::vector<cme::HeatMember>& list) {
    for (std::uint64_t i = request.offset; i < list.size() && chosen.size() < request.limit; ++i)
      chosen.push_back(list[i]);
  };
  if (request.order == "desc") {
    page_of(records);
  } else {
    std::vector<cme::HeatMember> ascending = records;
    member_heat_sort(ascending, false);
    if (request.order == "asc") {
      page_of(ascending);
    } else {
      // "both" ignores the offset and takes half the limit from each end: 60 gives 30 and 30, 7
      // gives 3 and 3.
      offset = 0;
      const std::size_t half = std::min<std::uint64_t>(request.limit == 1 ? 1 : request.limit / 2, 60);
      // Keeps a small block from listing a member twice. With four members a, b, c, d by falling
      // change and a half of 3, the first list gives a, b, c and the second adds only d.
      std::set<std::string> taken;
      for (const auto* list : {&records, &ascending})
        for (std::size_t i = 0; i < half && i < list->size(); ++i)
          if (taken.insert((*list)[i].symbol).second) chosen.push_back((*list)[i]);
    }
  }

  const MemberHeatMode mode = member_heat_mode(request.mode);
  // Separate from `dropped`, so that running out of budget stops the fetches without making the
  // request look dropped.
  auto abandon = std::make_shared<http::AbandonSignal>();
  std::uint64_t watch = 0;
  if (dropped) watch = dropped->subscribe([abandon] {
    if (!abandon->fired()) abandon->fire();
  });
  // The budget needs a runtime to run its watcher on; without one, this function sets no overall
  // limit.
  if (AsyncRuntime::current() && !chosen.empty())
    AsyncRuntime::current()->spawn(
        member_heat_budget_watch(state, market::market_task_clock(*state).now() + kMemberHeatBudget, abandon));
  std::vector<std::string> codes;
  for (const cme::HeatMember& m : chosen) codes.push_back(m.symbol);
  // Captures by value, since fetch tasks may still hold copies of this function after the frame is
  // gone.
  MemberBarsFetch fetch = [state, mode](std::string code, std::shared_ptr<http::AbandonSignal> signal) {
    return member_heat_fetch_bars(state, mode, std::move(code), std::move(signal));
  };
  cme::HeatBarsBySymbol bars = co_await collect_member_bars(std::move(codes), std::move(fetch), abandon);
  if (dropped) {
    dropped->forget(watch);
    // Asks `dropped` and not `abandon`, because the collector fires `abandon` on its way out even
    // when all went well.
    if (dropped->fired()) co_return fail("member_heat_dropped", "the request went away before its bars were in");
  }

  std::string data, data_date;
  std::vector<std::string> dates;
  std::size_t returned = 0;
  if (mode.span == 0) {
    cme::JsonValue::Object doc;
    if (snapshot.quote_ts.present) doc.emplace("quote_ts", cme::JsonValue(snapshot.quote_ts.text));
    cme::IntradaySectorHeat heat = cme::intraday_sector_heat(chosen, bars, cme::JsonValue(std::move(doc)));
    data = cme::write_json(cme::write_heat_rows(heat.rows));
    data_date = heat.data_date;
    returned = heat.rows.size();
    // In intraday mode `dates` carries the slot labels and the day goes into `data_date`, which
    // the daily modes leave empty.
    for (std::string_view label : cme::intraday_slot_labels()) dates.emplace_back(label);
  } else {
    cme::DailySectorHeat heat = cme::daily_sector_heat(chosen, bars, mode.span);
    data = cme::write_json(cme::write_heat_rows(heat.rows));
    dates = std::move(heat.dates);
    returned = heat.rows.size();
  }

  std::string out = "{\"block\":{";
  append_sector_text(out, "block_id", entry->block_id);
  append_sector_text(out, "block_name", entry->name);
  append_sector_text(out, "kind", entry->kind);
  append_sector_text(out, "kind_name", entry->kind_name);
  append_sector_uint(out, "member_count", entry->members.size());
  append_sector_text(out, "source", entry->source);
  append_sector_text(out, "source_name", entry->source_name);
  close_sector_object(out);
  // A closed object carries no trailing comma, so it is added here before the next member.
  out += ',';
  append_sector_text(out, "block_id", request.block_id);
  append_sector_raw(out, "data", data);
  append_sector_text(out, "data_date", data_date);
  member_heat_text_array(out, "dates", dates);
  // With a total of 100, offset 0 and 60 returned there is more; offset 60 and 40 returned reach
  // the end. "both" has no next page.
  append_sector_bool(out, "has_more", request.order != "both" && offset + returned < total);
  append_sector_uint(out, "limit", request.limit);
  append_sector_text(out, "mode", request.mode);
  append_sector_uint(out, "offset", offset);
  append_sector_text(out, "order", request.order);
  append_sector_text(out, "quote_ts", snapshot.quote_ts.text);
  append_sector_uint(out, "returned", returned);
  append_sector_text(out, "s", "ok");
  append_sector_text(out, "source", request.source + "+tdx_kline");
  append_sector_text(out, "source_name", entry->source_name.empty() ? request.source : entry->source_name);
  append_sector_uint(out, "total", total);
  close_sector_object(out);
  co_return MemberHeatReply{200, std::move(out)};
}

Task<cme::HeatBarsBySymbol> collect_member_bars(std::vector<std::string> codes, MemberBarsFetch fetch,
                                                std::shared_ptr<http::AbandonSignal> abandon) {
  auto collection = std::make_shared<MemberBarsCollection>();
  collection->abandon = abandon;
  // The callback holds the collection weakly: the collection owns the signal, and a strong pointer
  // back would make a cycle. Closing the limiter wakes the queued tasks at once when the signal
  // fires.
  AbandonOnExit on_exit{abandon, abandon->subscribe([c = std::weak_ptr(collection)] {
                          if (auto live = c.lock()) live->limiter.close();
                        })};
  if (AsyncRuntime* rt = AsyncRuntime::current()) {
    for (std::string& code : codes) rt->spawn(collect_one_member(std::move(code), fetch, collection));
    // Waits for every task, failed ones included. Moving the strings out left the vector's size
    // unchanged, so the count still fits.
    for (std::size_t i = 0; i < codes.size(); ++i) (void)co_await collection->finished.consume(std::chrono::hours(24));
  } else {
    // Without a runtime the members are fetched one after another, and an exception is caught per
    // member so that the others still get their bars.
    for (std::string& code : codes) {
      try {
        co_await collect_one_member(std::move(code), fetch, collection);
      } catch (...) {
        // A fetch that dies gives its member no bars.
      }
    }
  }
  std::lock_guard lock(collection->mutex);
  co_return std::move(collection->bars);
}

// Created on the first call and shared by the process; build_member_heat neither reads nor fills
// it.
MemberHeatCache& member_heat_cache() {
  static MemberHeatCache cache(12, std::chrono::seconds(60));
  return cache;
}

}  // namespace orv::sectors
