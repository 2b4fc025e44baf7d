// The futures handoff merge, request text to reply text: a 10,000-bar
// one-minute history, 5 handoff days of 555 minutes and a live day of
// future:XSGE:AU2512, beside the reference of the same run: nlohmann-json
// parsing the same request and dumping the same reply, plus sha256_hex of
// the request text.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "authority_index_records.hpp"
#include "canonical_json.hpp"
#include "futures_handoff/handoff_merge.hpp"
#include "futures_handoff/handoff_test_fixture.hpp"
#include "json_value.hpp"

namespace {

using nlohmann::json;
using namespace cme;

// Both benchmarks work from one pair: the request text that is merged, and the reply that one
// untimed merge of it gave.
struct Input {
  std::string request;
  std::string reply;
};

// Walks back one calendar day at a time from `last`, itself included, and skips days without
// minutes. Each day goes in at the front, so the list runs oldest first. Days are taken whole, so
// their minutes can exceed `want_minutes`.
std::vector<std::string> trading_days_before(std::string last, std::size_t want_minutes) {
  std::vector<std::string> days;
  std::size_t minutes = 0;
  auto d = *parse_date_text(last);
  while (minutes < want_minutes) {
    std::string text = format_date_text(d);
    auto m = testing::au_minutes(text);
    if (!m.empty()) {
      days.insert(days.begin(), text);
      minutes += m.size();
    }
    d = *add_days(d, -1);
  }
  return days;
}

// The request as the route would pass it on: the authority record, the
// history answer, the day bodies, the live identity and snapshot.
Result<std::string> merge_request(const std::string& text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return std::unexpected(doc.error());
  JsonRef root = doc->root();
  // Dereferences the lookup unchecked, so the request must hold every member named below; input()
  // writes them all.
  auto get = [&](std::string_view name) { return *root.find(name); };
  auto index = read_resolved_authority_index(get("authority"));
  if (!index) return std::unexpected(index.error());
  HandoffMergeInputs in;
  // Points at the local `index`, which has to stay alive until the merge below has returned.
  in.authority = &*index;
  in.canonical = std::string(get("canonical").string_value());
  in.resolution = std::string(get("resolution").string_value());
  in.history = get("history");
  for (JsonRef day : get("days").elements()) {
    JsonRef body = *day.find("body");
    // The day reader gets the body's own characters, cut from the request by offsets: a body from
    // 100 to 350 is a slice of 250 bytes. Nothing is written out again first.
    auto read = read_handoff_day_body(doc->text().substr(body.begin_offset(), body.end_offset() - body.begin_offset()));
    if (!read) return std::unexpected(read.error());
    in.days.push_back({std::move(*read), std::string(day.find("content_sha256")->string_value()), std::nullopt});
  }
  JsonRef live = get("live_identity");
  auto t = [&](const char* k) { return std::string(live.find(k)->string_value()); };
  // Filled by position, and every value is a string, so two swapped entries would still compile.
  // Keep the order of the struct's fields.
  in.live_identity = {t("trading_day"), t("coverage_epoch"), t("source_contract"), t("price_mode"),
                      t("price_tick_contract"), t("volume_contract"), t("open_interest_contract"),
                      t("market_profile_sha256"), t("rule_sha256"), t("calendar_sha256"), t("engine_abi")};
  in.live_snapshot = get("live_snapshot");
  auto answer = merge_futures_handoff(in);
  if (!answer) return std::unexpected(answer.error());
  return write_futures_composite(*answer);
}

// The static is built on the first call and shared. Both benchmarks call this ahead of their
// loops, so the building is never timed.
const Input& input() {
  static Input in = [] {
    auto index = testing::au_authority("2025-11-03");
    auto live = testing::au_live("2025-11-11");
    auto history_days = trading_days_before("2025-11-03", 10000);
    json history = testing::au_history(index, "1", history_days, 0, testing::au_minutes("2025-11-11").back() + 60, 100);
    // Exactly the last 10,000 bars.
    for (const char* k : {"t", "o", "h", "l", "c", "v", "oi"}) {
      // At 555 minutes a day, 18 days give 9,990 and a 19th makes 10,545, so the oldest 545 go.
      // Every column loses the same bars, which keeps one index meaning one bar.
      auto& a = history[k];
      a.erase(a.begin(), a.end() - 10000);
    }
    // The cut moved the start of the history, so the stated start has to follow the first bar
    // kept.
    history["ov_futures_history"]["request_from"] = history["t"][0];
    json days = json::array();
    std::size_t minutes = 0;
    for (const char* day : {"2025-11-04", "2025-11-05", "2025-11-06", "2025-11-07", "2025-11-10"}) {
      auto d = testing::au_day(day);
      minutes += d.body.rows.size();
      days.push_back({{"body", json::parse(*write_handoff_day_body(d.body))}, {"content_sha256", d.content_sha256}});
    }
    json request = {{"authority", json::parse(write_json(write_resolved_authority_index(index)))},
                    {"canonical", testing::kAu},
                    {"resolution", "1"},
                    {"history", history},
                    {"days", days},
                    {"live_identity", json::parse(write_json(write_live_identity(live)))},
                    {"live_snapshot", testing::au_snapshot(live, "1", 300)}};
    Input out;
    out.request = request.dump();
    // This run supplies the reference's reply and stops the program on an error, which would
    // otherwise be timed as if it were a merge.
    auto reply = merge_request(out.request);
    if (!reply) {
      std::fprintf(stderr, "merge failed: %s %s\n", reply.error().code.c_str(), reply.error().detail.c_str());
      std::abort();
    }
    out.reply = std::move(*reply);
    std::fprintf(stderr, "handoff merge: %zu handoff minutes, request %zu bytes, reply %zu bytes\n", minutes,
                 out.request.size(), out.reply.size());
    return out;
  }();
  return in;
}

// Each pass covers parsing the request, reading its parts, merging and writing the reply text.
void engine(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto reply = merge_request(in.request);
    benchmark::DoNotOptimize(reply);
  }
}

void reference(benchmark::State& state) {
  const Input& in = input();
  // Parsed once outside the loop, so that only the dump of the reply is timed.
  json reply = json::parse(in.reply);
  for (auto _ : state) {
    json request = json::parse(in.request);
    std::string digest = sha256_hex(in.request);
    std::string out = reply.dump();
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(engine)->Name("engine/merge_futures_handoff")->Unit(benchmark::kMillisecond);
BENCHMARK(reference)->Name("reference/nlohmann_parse_dump_sha256")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
