/*
 * Answers Hong Kong futures history requests: it validates the context, builds a window of source
 * bars from the payload, derives another resolution where one was asked for, lays live data over
 * the last bar and writes the JSON answer. One answer object passes through these steps and
 * gathers bars, hashes and metadata. Derivation has to come before the live merge, because the
 * merge compares against the final bars and may project from the daily rows that derivation
 * retained.
 */
#include "hk_history/hk_server_history.hpp"

#include <algorithm>
#include <limits>

#include "derive/calendar_date.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "futures_window/window_selection.hpp"
#include "hk_history/hk_chart_bars.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_history_window.hpp"
#include "hk_history/hk_rules.hpp"
#include "hk_history/hk_source_projection.hpp"
#include "json_text_out.hpp"
#include "record_codec.hpp"
#include "source_session_state.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

using namespace codec;

using HkServerContextCodec = Rec<FuturesReadContext, read_futures_read_context, write_futures_read_context>;

// The owner may be null or left out; the history is then served without a live merge.
constexpr auto kHkServerHistoryView = table<HkServerHistoryRequestView>(
    "struct variant Request::HkServerHistory", TableOptions{},
    field<HkServerContextCodec>("context", &HkServerHistoryRequestView::context),
    field<codec::Ref>("payload", &HkServerHistoryRequestView::payload),
    field<Nullable<Text>>("source_owner", &HkServerHistoryRequestView::source_owner, Presence::kDefaulted));

// Makes a missing scalar equal to an explicit null, so two bars do not differ merely in how they
// leave out a start or end.
HkScalar hk_null_if_absent(const HkScalar& s) { return s.present() ? s : HkScalar::null(); }

// Writes the object `v` with the members of `overrides` (name, text) put in
// place of (or beside) its own, every member in name order.
void append_ov_object_with(std::string& out, JsonRef v, std::vector<std::pair<std::string_view, std::string>> overrides) {
  std::vector<JsonMember> members;
  for (auto m : v.members()) members.push_back(m);
  // The stable sort keeps members of the same name in document order, which lets the loop below
  // pick the last of them.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key() < b.key(); });
  // Both sequences must be in name order for the single merging pass.
  std::sort(overrides.begin(), overrides.end());
  out += '{';
  bool first = true;
  std::size_t o = 0;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto emit_override = [&] {
    sep();
    append_json_string(out, overrides[o].first);
    out += ':';
    // The override text is already JSON and goes out as it is; a plain string must be quoted by
    // the caller first.
    out += overrides[o].second;
    ++o;
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::string_view key = members[i].key();
    // Skips all but the last of a run of equal names, so the last duplicate wins.
    if (i + 1 < members.size() && members[i + 1].key() == key) continue;
    while (o < overrides.size() && overrides[o].first < key) emit_override();
    if (o < overrides.size() && overrides[o].first == key) {
      emit_override();
      continue;
    }
    sep();
    append_json_string(out, key);
    out += ':';
    append_json_ref(out, members[i].value, TextForm::kAnswer);
  }
  while (o < overrides.size()) emit_override();
  out += '}';
}

// Replaces the source bars in the answer with bars of the requested resolution, cut to the
// requested window, and records the hashes that go with them.
Status build_hk_resolution(HkChartAnswer& answer, const FuturesReadContext& context, const FuturesReadContext& source) {
  // The source rows are kept only where the daily basis needs them.
  const bool daily_source = source.target.resolution == "1D";
  std::vector<HkChartBar> rows;
  // Copied now because the bars are moved into the builder below.
  if (daily_source) rows = answer.bars;
  JsonRef ov = answer.ov_hk_futures;
  auto identity = read_rule_identity(member_or_null(ov, "rules_identity"));
  if (!identity) return fail("hk_history_rules_invalid");
  auto rules = read_hk_rules(ov, *identity);
  if (!rules) return std::unexpected(rules.error());
  auto bars = build_hk_chart_bars(context.target.canonical, context.target.resolution, std::move(answer.bars), *rules,
                                  true, source.from);
  if (!bars) return std::unexpected(bars.error());
  JsonRef ex = member_or_null(ov, "source_exhausted");
  // Anything but a JSON true, a missing member included, counts as not exhausted.
  bool exhausted = ex.type() == JsonType::kBool && ex.bool_value();
  // Drops at most one leading bar. This must happen before the times are collected, since the
  // selected indices refer to the trimmed list.
  if (!exhausted && !bars->empty() && is_plain_hk_bar_before(source.from, bars->front())) bars->erase(bars->begin());
  std::vector<std::int64_t> times;
  times.reserve(bars->size());
  // Bar times are in milliseconds and the window in seconds. A time that is not an integer counts
  // as 0.
  for (const auto& b : *bars) times.push_back(b.time.as_i64().value_or(0) / 1000);
  auto selection = select_window_indices(times, context.from, context.to, context.countback, exhausted);
  if (!selection) return fail("hk_history_derived_coverage_invalid");
  std::vector<HkChartBar> selected;
  selected.reserve(selection->indices.size());
  // Moves the bars out, so the derived list must not be read after this loop.
  for (std::size_t i : selection->indices) selected.push_back(std::move((*bars)[i]));
  answer.bars = std::move(selected);
  answer.no_data = answer.bars.empty();
  // Tells the writer to put the two hashes below in place of those in the payload's metadata.
  answer.built = true;
  JsonRef base = member_or_null(ov, "history_content_hash");
  answer.history_base_content_hash = to_json_value(base);
  // Taken before the live merge, so a bar that the merge replaces later is not reflected in this
  // hash.
  answer.history_content_hash = hk_derived_content_hash(answer.bars, context);
  if (daily_source) {
    auto basis = retain_latest_basis_rows(context.target.resolution, std::move(rows));
    if (!basis) return std::unexpected(basis.error());
    answer.daily_basis = std::move(*basis);
  }
  return {};
}

std::optional<std::int64_t> hk_decimal_i64_text(JsonRef v) {
  if (!v.is_string()) return std::nullopt;
  return parse_decimal_i64(v.string_value());
}

// Refreshes the last bar from the owner's live snapshot. Each early return leaves the answer as it
// was, so unusable live data never fails the request.
void merge_live_source(HkChartAnswer& answer, const FuturesReadContext& context, const std::string& owner) {
  auto snapshot = lookup_source_snapshot(owner);
  if (!snapshot || snapshot->identity.canonical != context.target.canonical) return;
  auto attempt = hk_decimal_i64_text(member_or_null(answer.ov_hk_futures, "source_attempt_started_at_ns"));
  bool daily = is_daily_resolution(context.target.resolution);
  std::optional<std::uint64_t> live_start;
  if (daily) {
    if (snapshot->native_daily) live_start = parse_decimal_u64(snapshot->native_daily->sample_started_at_ns);
  } else if (snapshot->minute.source_sample_started_at_ns) {
    live_start = parse_decimal_u64(*snapshot->minute.source_sample_started_at_ns);
  }
  // The live sample must have started strictly later than the history attempt, or it may be no
  // newer than the bars already there. The sign is tested before the cast, which would turn a
  // negative value into a huge one.
  if (!attempt || !live_start || *attempt < 0 || *live_start <= static_cast<std::uint64_t>(*attempt)) return;
  // A missing or unreadable start stays 0 and so counts as older than any positive attempt time.
  std::uint64_t snapshot_start = 0;
  if (snapshot->minute.snapshot_sample_started_at_ns) {
    snapshot_start = parse_decimal_u64(*snapshot->minute.snapshot_sample_started_at_ns).value_or(0);
  }
  // Derived bars are too coarse to project from when daily rows were retained, so those rows take
  // precedence. The copy leaves the answer intact if the projection fails.
  std::vector<HkChartBar> basis = answer.daily_basis ? *answer.daily_basis : answer.bars;
  auto projection = project_hk_source(owner, context, std::move(basis));
  if (!projection) return;
  // With no readable last time the maximum stands, and practically no projected bar can reach it.
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  if (!answer.bars.empty()) {
    if (auto t = answer.bars.back().time.as_i64()) last = *t;
  }
  bool gated = !daily && snapshot_start < static_cast<std::uint64_t>(*attempt);
  constexpr std::int64_t kMinuteNs = 60'000'000'000;
  // Rounds the attempt up to a whole minute, in seconds: 90 seconds becomes 120, while exactly 120
  // stays. For a gated snapshot, bars that start earlier are passed over, as the snapshot began
  // before the attempt.
  std::int64_t min_start = (*attempt / kMinuteNs + (*attempt % kMinuteNs != 0 ? 1 : 0)) * 60;
  for (const auto& bar : projection->bars) {
    auto t = bar.time.as_i64();
    // The window end is exclusive, and the time is divided by 1000 to compare it in seconds.
    if (answer.bars.empty() || !t || *t < last || *t / 1000 >= context.to) continue;
    if (gated && min_start != 0) {
      auto s = bar.bar_start.as_i64();
      if (!s || *s < 0 || *s < min_start) continue;
    }
    // Answer times strictly ascend and this one is not below the last, so
    // only the last answer bar can share it.
    HkChartBar& back = answer.bars.back();
    // Time, start and end must agree before the bar is replaced; nothing is appended, so the
    // number of bars stays the same.
    if (back.time == bar.time && hk_null_if_absent(back.bar_start) == hk_null_if_absent(bar.bar_start) &&
        hk_null_if_absent(back.bar_end) == hk_null_if_absent(bar.bar_end)) {
      back = bar;
    }
  }
  // Set once the projection succeeds, even if no bar was replaced.
  answer.live_source = write_futures_view_identity(snapshot->identity);
}

}  // namespace

Result<HkServerHistoryRequestView> read_hk_server_history_request_view(JsonRef request, std::size_t skip_elements) {
  return read_with(kHkServerHistoryView, request, skip_elements);
}

// Hashes a canonical JSON text of the bars and the request. The members are written in name order,
// and any change to their order, names or form changes the hash for the same data.
std::string hk_derived_content_hash(const std::vector<HkChartBar>& bars, const FuturesReadContext& context) {
  TextOut digest(true);
  std::string& out = digest.buf();
  out += "{\"bars\":";
  append_hk_bars(digest, bars, TextForm::kCanonical);
  out += ",\"canonical\":";
  append_json_string(out, context.target.canonical);
  out += ",\"countback\":";
  append_u64(out, context.countback);
  out += ",\"from\":";
  append_i64(out, context.from);
  out += ",\"resolution\":";
  append_json_string(out, context.target.resolution);
  out += ",\"rules\":";
  append_rule_identity(out, embedded_hk_rule_identity());
  out += ",\"to\":";
  append_i64(out, context.to);
  out += '}';
  return std::string(kHkDerivedHashTag) + digest.finish_hex();
}

// The validated source context may have a different resolution from the request. When they agree,
// the window's bars are served directly and the payload's own hashes are kept.
Result<HkChartAnswer> serve_hk_server_history(const FuturesReadContext& context, JsonRef payload,
                                              const std::optional<std::string>& source_owner) {
  auto source = validate_hk_history_context(context);
  if (!source) return std::unexpected(source.error());
  auto series = build_hk_history_window(*source, payload);
  if (!series) return std::unexpected(series.error());
  HkChartAnswer answer;
  answer.bars = std::move(series->bars);
  answer.no_data = series->no_data;
  answer.ov_hk_futures = series->ov_hk_futures;
  if (source->target.resolution != context.target.resolution) {
    if (auto st = build_hk_resolution(answer, context, *source); !st) return std::unexpected(st.error());
  }
  // Echoes the context as requested, not the source context derived from it.
  answer.request_context = write_futures_read_context(context);
  if (source_owner) merge_live_source(answer, context, *source_owner);
  return answer;
}

std::string write_hk_chart_answer(const HkChartAnswer& a) {
  TextOut out(false);
  std::string& s = out.buf();
  // An estimate that saves reallocations; a longer answer still grows as needed.
  s.reserve(256 + a.bars.size() * 260);
  s += "{\"bars\":";
  append_hk_bars(out, a.bars, TextForm::kAnswer);
  if (a.daily_basis) {
    s += ",\"daily_basis\":";
    append_hk_bars(out, *a.daily_basis, TextForm::kAnswer);
  }
  s += ",\"meta\":{\"noData\":";
  s += a.no_data ? "true" : "false";
  s += ",\"ovHkFutures\":";
  std::vector<std::pair<std::string_view, std::string>> overrides;
  if (a.built) {
    overrides.emplace_back("history_base_content_hash", write_json(a.history_base_content_hash));
    std::string hash;
    // The hash is quoted here because overrides are written out verbatim.
    append_json_string(hash, a.history_content_hash);
    overrides.emplace_back("history_content_hash", std::move(hash));
  }
  append_ov_object_with(s, a.ov_hk_futures, std::move(overrides));
  if (a.live_source) {
    s += ",\"ovHkLiveSource\":";
    s += write_json(*a.live_source);
  }
  s += ",\"ovRequestContext\":";
  s += write_json(a.request_context);
  s += "}}";
  return out.take_text();
}

}  // namespace cme
