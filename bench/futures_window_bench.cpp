// The engine's "futures_window" operation, request text to reply text: about
// 50,000 one-minute history rows of future:XSGE:AU2606 in monthly objects and
// 5 live days of 555 minutes, beside the reference of the same run,
// nlohmann-json parsing the same request and dumping a reply of the same bars.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "authority/resolved_index.hpp"
#include "authority/web_authority_store.hpp"
#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "executor_api/executor_api.hpp"
#include "history_execution/history_execution.hpp"
#include "history_requests.hpp"
#include "hk_history/hk_rules.hpp"
#include "trading_date.hpp"

namespace {

const std::string kFwbCanonical = "future:XSGE:AU2606";
// Serves as the authority's root hash and as the request's plan revision; the two must be equal
// for the request to name the installed authority.
const std::string kFwbRoot(64, '7');

// One trading day as text and as a yyyymmdd number, with the end time of each of its minutes.
struct FwbDay {
  std::string text;
  std::int32_t date;
  std::vector<std::int64_t> ends;
};

// The first 95 trading days from 2025-07-01 on: 90 history days, then 5 live days.
std::vector<FwbDay> fwb_days() {
  auto engine = cme::load_default_session_engine();
  std::vector<FwbDay> days;
  cme::Date d = *cme::parse_date_text("2025-07-01");
  // Runs until 95 days are found, however many calendar days that takes. Days that do not resolve
  // or have no minutes are passed over, so later code may call front() and back() on ends without
  // a check.
  while (days.size() < 95) {
    const std::string text = cme::format_date_text(d);
    auto session = cme::resolve_trading_session(*engine, kFwbCanonical, text);
    if (session && !session->minute_ends.empty()) days.push_back({text, cme::date_to_yyyymmdd(d), session->minute_ends});
    d = *cme::add_days(d, 1);
  }
  return days;
}

struct FwbFixture {
  std::string request;
  std::size_t history_rows = 0;
};

// Does two things that belong together: it installs an authority in the process-wide store and
// writes the request text that refers to it. The text alone would not be enough for the operation,
// so nothing may reset the store between this call and the benchmark.
FwbFixture fwb_fixture() {
  const std::vector<FwbDay> days = fwb_days();
  const std::vector<FwbDay> history(days.begin(), days.begin() + 90);
  const std::vector<FwbDay> live(days.begin() + 90, days.end());

  cme::VerifiedWebAuthority v;
  v.body.revision = 1;
  v.root_sha256 = kFwbRoot;
  // A reference into v, so filling a fills the authority itself. It must not be used once v has
  // been moved into the store.
  cme::ResolvedAuthorityIndex& a = v.index;
  a.generation = "gen-bench";
  a.release_revision = 1;
  a.manifest_sha256 = std::string(64, 'm');
  a.through_trading_date = live.back().text;
  a.rule_sha256 = cme::embedded_rules_identity_current();
  a.calendar_sha256 = cme::embedded_calendar_identity();
  a.engine_abi = std::string(cme::kClientEngineAbi);
  // Links the source contract of the history rows to that of the live minutes. The same two names
  // must appear in inst.active and in each live snapshot, and the hashes and engine ABI are copied
  // from the index so that they agree.
  cme::SourceCompatibility edge;
  edge.edge_id = "web-exhq-au-1m";
  edge.eo_source_contract = "tdx-exhq";
  edge.live_source_contract = cme::futures_source_profile(kFwbCanonical)->minute_source_contract;
  edge.price_mode = "raw_unadjusted";
  edge.rule_sha256 = a.rule_sha256;
  edge.calendar_sha256 = a.calendar_sha256;
  edge.engine_abi = a.engine_abi;
  a.source_compatibility = {edge};
  cme::ResolvedInstrument inst;
  inst.stable.canonical = kFwbCanonical;
  inst.stable.revision = 1;
  inst.stable.first_trading_date = history.front().text;
  // Times in ends mark the end of a minute, so the data starts 60 seconds before the first one.
  inst.stable.source_start_ts = history.front().ends.front() - 60;
  // One object per trading month.
  std::map<std::string, std::vector<const FwbDay*>> months;
  // The first seven characters are the month: 2025-07-01 goes to 2025-07. The map returns the
  // months in ascending order. It holds pointers into history, which must therefore not change
  // while months is in use.
  for (const FwbDay& day : history) months[day.text.substr(0, 7)].push_back(&day);
  std::vector<cme::DecodedHistoryObject> objects;
  FwbFixture f;
  for (const auto& [month, list] : months) {
    // Each month is described twice: o is the entry in the authority's index, decoded carries the
    // rows in the request. Key, size and hash are copied from one to the other so that the two
    // match.
    cme::HistoryObject o;
    o.key = "objects/au2606-1m-" + month;
    o.bytes = 1000;
    o.sha256 = std::string(64, 'a');
    o.period = "1m";
    o.segment = "sealed";
    o.trading_month = month;
    o.t_min = list.front()->ends.front();
    o.t_max = list.back()->ends.back();
    o.first_trading_date = list.front()->date;
    o.last_trading_date = list.back()->date;
    cme::DecodedHistoryObject decoded;
    decoded.key = o.key;
    decoded.bytes = o.bytes;
    decoded.sha256 = o.sha256;
    for (const FwbDay* day : list) {
      for (std::int64_t t : day->ends) {
        // The price follows from the timestamp alone and lies between 500 and 596, so the request
        // is the same on each run.
        const double p = 500 + static_cast<double>(t % 97);
        decoded.rows.push_back({cme::SourceRow{t, p, p + 1, p - 1, p, 10, 500, day->date}, std::nullopt});
      }
    }
    // The row count is known only after the loop, so it is set just before o is copied into the
    // index.
    o.rows = decoded.rows.size();
    // Counted before decoded is moved away below.
    f.history_rows += decoded.rows.size();
    inst.stable.sealed_objects["1m"].push_back(o);
    objects.push_back(std::move(decoded));
  }
  inst.active.canonical = kFwbCanonical;
  inst.active.price_mode = "raw_unadjusted";
  inst.active.source_contract = "tdx-exhq";
  // The selected range covers the 90 history days only; the five live days come from the request's
  // sources.
  inst.active.selected_first_trading_date = history.front().text;
  inst.active.selected_last_trading_date = history.back().text;
  inst.coverage.stable_instrument_sha256 = std::string(64, 's');
  // This stores a copy, so inst has to be complete here: later changes to it would not reach the
  // index.
  a.instruments[kFwbCanonical] = inst;
  (void)cme::index_content_identity(a);
  v.instruments[kFwbCanonical].canonical = kFwbCanonical;
  v.instruments[kFwbCanonical].instrument_kind = "month";
  // Copied out now because a lies inside v, which is moved into the store below, while the live
  // snapshots still need both hashes.
  const cme::RuleIdentity rules{a.rule_sha256, a.calendar_sha256};
  // Empties the store first, since the install below names no earlier revision to replace.
  cme::reset_web_authority_store_for_testing();
  (void)cme::install_web_authority(std::move(v), std::nullopt);

  cme::FuturesWindowRequest request;
  request.context.request_id = "bench";
  request.context.target = {kFwbCanonical, "1", cme::PriceMode::kRawUnadjusted};
  request.context.from = history.front().ends.front();
  // One second past the last live bar, so that bar is still inside the range if the end is
  // exclusive.
  request.context.to = live.back().ends.back() + 1;
  request.context.countback = 1;
  request.context.plan_revision = kFwbRoot;
  request.context.window_contract = "orv_countback_lower_bound_v2";
  request.objects = std::move(objects);
  for (const FwbDay& day : live) {
    cme::FuturesSourceSnapshot s;
    s.identity.canonical = kFwbCanonical;
    s.identity.trading_day = day.text;
    s.identity.rules = rules;
    s.identity.catalog_revision = "catalog-1";
    // edge is a local of its own and the index took a copy, so it can still be read after v has
    // been moved.
    s.identity.source_contract = edge.live_source_contract;
    s.identity.symbol_revision = 1;
    s.data.delivery = "source_session_v2";
    s.data.quote_changed = true;
    s.data.quote = cme::JsonValue::object();
    s.data.quote->set("last", 100);
    s.data.minute.minute_revision = 1;
    s.data.minute.replace_minutes = true;
    // The live bars are flat around 600. Only their number and timestamps shape the load.
    for (std::int64_t t : day.ends) s.data.minute.minutes.push_back({t, 600, 601, 599, 600, 2, 5000});
    s.data.minute.observed_through = day.ends.back();
    request.sources.push_back(std::move(s));
  }
  // Seconds become nanoseconds by adding nine zeros to the text, so 1751335200 turns into
  // 1751335200000000000 without any arithmetic.
  request.observed_as_of_ns = std::to_string(live.back().ends.back()) + "000000000";
  f.request = cme::write_json(cme::write_request(request));
  return f;
}

// Built once, on first use, which also installs the authority. Both benchmarks call it before
// their loops and read the same text.
const FwbFixture& fwb() {
  static const FwbFixture f = fwb_fixture();
  return f;
}

void BM_FuturesWindowEntry(benchmark::State& state) {
  const std::string& text = fwb().request;
  // One call outside the timing checks that the request is accepted; otherwise the loop would
  // measure how fast an error reply is made. It also takes any first-call set-up out of the
  // figure.
  std::string reply = cme::execute_request_json(text);
  if (!reply.starts_with(R"({"ok":true)")) {
    state.SkipWithError(reply.substr(0, 200).c_str());
    return;
  }
  for (auto _ : state) {
    reply = cme::execute_request_json(text);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["history_rows"] = static_cast<double>(fwb().history_rows);
  // The size of the last reply, to be set beside the same counter of the reference.
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_FuturesWindowEntry)->Unit(benchmark::kMillisecond);

// The reference validates and derives nothing: it parses, copies rows into columns and dumps. It
// therefore shows what the JSON work alone costs for the same bars.
void BM_FuturesWindowReferenceNlohmann(benchmark::State& state) {
  const std::string& text = fwb().request;
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json request = nlohmann::json::parse(text);
    nlohmann::json t = nlohmann::json::array(), o = nlohmann::json::array(), h = nlohmann::json::array(),
                   l = nlohmann::json::array(), c = nlohmann::json::array(), v = nlohmann::json::array(),
                   oi = nlohmann::json::array(), td = nlohmann::json::array();
    // History goes first and live days after it, each in request order, so the columns come out in
    // ascending time. All eight arrays get one value per bar and stay of equal length.
    for (const auto& object : request["objects"]) {
      for (const auto& row : object["rows"]) {
        t.push_back(row["t"]);
        o.push_back(row["open"]);
        h.push_back(row["high"]);
        l.push_back(row["low"]);
        c.push_back(row["close"]);
        v.push_back(row["volume"]);
        oi.push_back(row["open_interest"]);
        td.push_back(row["trading_date"]);
      }
    }
    for (const auto& source : request["sources"]) {
      const std::string day = source["identity"]["trading_day"].get<std::string>();
      for (const auto& m : source["data"]["minutes"]) {
        // Live minutes carry their time as bar_end, where history rows use t.
        t.push_back(m["bar_end"]);
        o.push_back(m["open"]);
        h.push_back(m["high"]);
        l.push_back(m["low"]);
        c.push_back(m["close"]);
        v.push_back(m["volume"]);
        oi.push_back(m["open_interest"]);
        // Live minutes have no trading date of their own, so it is made from the day of their
        // source: 2025-11-14 gives 20251114.
        td.push_back(std::stoi(day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2)));
      }
    }
    // The columns are moved into the reply, so the reference does not pay for copying them.
    nlohmann::json value = {{"s", "ok"}, {"t", std::move(t)},   {"o", std::move(o)},   {"h", std::move(h)},
                            {"l", std::move(l)}, {"c", std::move(c)}, {"v", std::move(v)}, {"oi", std::move(oi)},
                            {"td", std::move(td)}, {"ov_request_context", request["context"]}};
    nlohmann::json reply = {{"ok", true}, {"value", std::move(value)}};
    std::string out = reply.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FuturesWindowReferenceNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
