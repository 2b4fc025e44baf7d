/*
 * Downloads the packages of a descriptor plan in waves of concurrent tasks, joins their rows into
 * one series of strictly rising times, and applies the plan's price offsets. Tasks share a channel
 * and a cancel flag with the collector; reports arrive in order of completion and are put back in
 * package order by position. Filling points without trades is a separate step over the finished
 * rows. The remaining functions turn chosen rows into bars and write or summarize the JSON reply.
 */
#include "backend/market_transport/descriptor_collect.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/remote_history/history_cdn_client.hpp"
#include "json_text_out.hpp"
#include "platform/async_channel.hpp"
#include "platform/stop_signals.hpp"

namespace orv::market_transport {
namespace {

// A finished task of a wave: its position and its outcome (none: the task
// ended abnormally).
struct CollectDone {
  std::size_t position = 0;
  std::optional<remote::DescriptorFetchOutcome> outcome;
};

// Sets the collection's cancel flag when the collection ends or is dropped,
// and before that when the requester's abandon signal fires or the runtime
// stops. A collection parked at the runtime's stop is never resumed: the flag
// ends its downloads, and the stop also closes the wave's channel, so that the
// parked frame wakes (or is dropped with the runtime) instead of being kept
// alive by the channel it waits on.
class CollectCancelGuard {
 public:
  explicit CollectCancelGuard(std::shared_ptr<http::AbandonSignal> abandoned)
      : shared_(std::make_shared<Shared>()) {
    watch(std::move(abandoned), [shared = shared_] { shared->canceled.store(true); });
    watch(current_runtime_stop_signal(), [shared = shared_] {
      shared->canceled.store(true);
      std::shared_ptr<AsyncChannel<CollectDone>> wave;
      {
        // The channel is taken out under the mutex but closed after its release, so closing does
        // not run with the lock held.
        std::lock_guard lock(shared->mutex);
        shared->stopped = true;
        wave = std::move(shared->wave);
      }
      if (wave) wave->close();
    });
  }
  ~CollectCancelGuard() {
    // The flag goes up first, so tasks still running after an early return see it; on a normal end
    // each task of the last wave has already reported.
    shared_->canceled.store(true);
    for (auto& [signal, id] : watched_) signal->forget(id);
  }
  // A copy would raise the shared flag when it died, ending downloads the original still waits
  // for.
  CollectCancelGuard(const CollectCancelGuard&) = delete;
  CollectCancelGuard& operator=(const CollectCancelGuard&) = delete;

  // The flag handed to the fetch tasks (it lives as long as any holder).
  remote::FetchCancelFlag flag() const { return remote::FetchCancelFlag(shared_, &shared_->canceled); }
  bool canceled() const { return shared_->canceled.load(); }

  // Makes `wave` the channel the stop closes; closes it at once after a stop.
  void awaiting(const std::shared_ptr<AsyncChannel<CollectDone>>& wave) {
    {
      std::lock_guard lock(shared_->mutex);
      // The stop sets this under the same mutex, so either the stop finds the new wave stored or
      // this call sees the stop and closes the wave itself.
      if (!shared_->stopped) {
        shared_->wave = wave;
        return;
      }
    }
    wave->close();
  }

 private:
  // Shared with the subscriptions, which run on the firing thread and may
  // outlive the guard.
  struct Shared {
    std::atomic<bool> canceled{false};
    std::mutex mutex;
    // Set by the runtime's stop alone. An abandoned request raises the cancel flag but leaves the
    // channel open, so the wave still waits for its tasks to report.
    bool stopped = false;
    std::shared_ptr<AsyncChannel<CollectDone>> wave;
  };

  void watch(std::shared_ptr<http::AbandonSignal> signal, std::function<void()> fn) {
    if (!signal) return;
    const std::uint64_t id = signal->subscribe(std::move(fn));
    watched_.emplace_back(std::move(signal), id);
  }

  std::shared_ptr<Shared> shared_;
  // Holding the signals here keeps them valid until the destructor has withdrawn the
  // subscriptions.
  std::vector<std::pair<std::shared_ptr<http::AbandonSignal>, std::uint64_t>> watched_;
};

// Counts and bytes add up, but durations take the largest value because the tasks of a wave
// overlap: downloads of 30 ms and 50 ms count as 50 ms, not 80.
void collect_add_task_tally(remote::CdnFetchTimings& wave, const remote::CdnFetchTimings& task) {
  wave.object_count += task.object_count;
  wave.cache_hits += task.cache_hits;
  wave.cache_misses += task.cache_misses;
  wave.expected_bytes += task.expected_bytes;
  wave.request_to_headers_ms = std::max(wave.request_to_headers_ms, task.request_to_headers_ms);
  wave.body_download_ms = std::max(wave.body_download_ms, task.body_download_ms);
  wave.sha256_ms = std::max(wave.sha256_ms, task.sha256_ms);
  wave.arrow_decode_ms = std::max(wave.arrow_decode_ms, task.arrow_decode_ms);
}

void collect_append_i64s(std::string& out, std::span<const WindowBar> bars, auto field) {
  out += '[';
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (i) out += ',';
    cme::append_i64(out, field(bars[i]));
  }
  out += ']';
}

void collect_append_numbers(std::string& out, std::span<const WindowBar> bars,
                            std::optional<double> WindowBar::*member) {
  out += '[';
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (i) out += ',';
    const std::optional<double>& v = bars[i].*member;
    // JSON has no form for NaN or infinity. Writing null instead of skipping the bar keeps every
    // column the same length, so index i means the same bar in each.
    if (v && std::isfinite(*v))
      cme::append_double(out, *v, cme::TextForm::kAnswer);
    else
      out += "null";
  }
  out += ']';
}

}  // namespace

// Both plan and metrics are held by reference across suspensions, so the caller must keep them
// alive until the task ends. A plan without packages starts no download and yields an empty
// series.
Task<Result<std::vector<remote::DescriptorRow>>> descriptor_fetch_all(const remote::DescriptorPlan& plan,
                                                                      remote::CdnFetchTimings& metrics,
                                                                      DescriptorFetcher fetcher,
                                                                      std::shared_ptr<http::AbandonSignal> abandoned) {
  // Shared with the tasks, which may still be using the fetcher after an early end of this
  // coroutine.
  auto fetch = std::make_shared<DescriptorFetcher>(fetcher ? std::move(fetcher) : DescriptorFetcher(
                                                                                     remote::descriptor_object_fetch_task));
  CollectCancelGuard cancel(std::move(abandoned));
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<remote::DescriptorRow> bars;
  const auto& packages = plan.packages;
  // A wave starts only after the previous one is fully collected, which bounds the tasks in
  // flight. With a wave size of 4, ten packages would run as 4, 4 and 2.
  for (std::size_t wave_start = 0; wave_start < packages.size(); wave_start += kDescriptorWaveSize) {
    if (cancel.canceled()) co_return remote::remote_fail("descriptor_fetch_task_failed");
    const std::size_t wave_size = std::min(kDescriptorWaveSize, packages.size() - wave_start);
    auto done = std::make_shared<AsyncChannel<CollectDone>>();
    // Registered before any task starts, so a stop at any point of the wave can wake the receive
    // loop.
    cancel.awaiting(done);
    for (std::size_t position = 0; position < wave_size; ++position) {
      boost::asio::co_spawn(
          executor,
          [fetch, done, position, flag = cancel.flag(),
           descriptor = packages[wave_start + position]]() mutable -> Task<void> {
            CollectDone finished{position, std::nullopt};
            // Every task must send exactly one report, since the collector counts them. An
            // exception therefore becomes a report without an outcome; letting it escape would
            // leave the collector waiting.
            try {
              finished.outcome.emplace(co_await (*fetch)(std::move(descriptor), position, flag));
            } catch (...) {
              finished.outcome.reset();
            }
            done->send(std::move(finished));
          },
          boost::asio::detached);
    }
    std::vector<remote::SharedDecodedObject> slots(wave_size);
    remote::CdnFetchTimings wave;
    std::optional<std::string> first_error;
    // The loop goes on after a failure, so the timings of the tasks that still answer are counted
    // too.
    for (std::size_t received = 0; received < wave_size; ++received) {
      auto next = co_await done->receive();
      // An empty receive is handled like a canceled or broken task, so a closed channel ends the
      // wave as a failure.
      if (!next || !next->outcome || next->outcome->canceled) {
        if (!first_error) first_error = "descriptor_fetch_task_failed";
        continue;
      }
      collect_add_task_tally(wave, next->outcome->timings);
      if (!next->outcome->object) {
        // The error kept is the first to arrive, which need not belong to the first package.
        if (!first_error) first_error = next->outcome->object.error().message;
        continue;
      }
      // The task hands back the position it was given; a foreign one leaves its slot empty.
      const std::uint64_t tag = next->outcome->tag;
      if (tag < wave_size) slots[tag] = std::move(*next->outcome->object);
    }
    // Added before the error check, so a failed collection still reports the work it did.
    metrics += wave;
    if (first_error) co_return remote::remote_fail(*first_error);
    for (const auto& slot : slots) {
      if (!slot) co_return remote::remote_fail("descriptor_fetch_task_missing");
      if (!slot->hot_pack) {
        bars.insert(bars.end(), slot->rows.begin(), slot->rows.end());
        continue;
      }
      // A hot pack holds rows for several periods; only those of the plan's period are taken, and
      // its absence fails the whole collection.
      auto listed = slot->periods.find(plan.period);
      if (listed == slot->periods.end()) co_return remote::remote_fail("descriptor_hot_requested_period_missing");
      bars.insert(bars.end(), listed->second.begin(), listed->second.end());
    }
  }
  std::stable_sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  // Two rows with one time, such as 100, 200, 200, fail the collection instead of one being chosen
  // silently. Starting at 1 lets empty and single-row series pass.
  for (std::size_t i = 1; i < bars.size(); ++i) {
    if (bars[i].t <= bars[i - 1].t) co_return remote::remote_fail("descriptor_result_time_invalid");
  }
  co_return apply_descriptor_back_adjustment(plan, std::move(bars));
}

// Each bar gets the offset of the first entry dated after its trading date, and just that one;
// offsets are not summed. With offset 5 dated 10 and offset 2 dated 20, a bar of day 9 gets 5, one
// of day 10 gets 2, and one of day 20 stays as it is.
Result<std::vector<remote::DescriptorRow>> apply_descriptor_back_adjustment(const remote::DescriptorPlan& plan,
                                                                            std::vector<remote::DescriptorRow> bars) {
  if (!plan.back_adjustment) return bars;
  const cme::BackAdjustmentPlan& block = *plan.back_adjustment;
  std::vector<remote::DescriptorRow> out;
  out.reserve(bars.size());
  // A checked plan lists its offsets by strictly rising date: the first one
  // dated after a bar is found by halving, not by a scan per bar.
  const auto on_or_before = [](const auto& o, std::int32_t day) { return o.effective_trading_date <= day; };
  // Halving is valid only on ordered dates; otherwise the scan takes the first later entry in list
  // order. Equal dates pass this check, and both searches then pick the first of them.
  const bool rising = std::is_sorted(block.offsets.begin(), block.offsets.end(), [](const auto& a, const auto& b) {
    return a.effective_trading_date < b.effective_trading_date;
  });
  for (remote::DescriptorRow& bar : bars) {
    // Bars before the covered range are dropped, so the result can be shorter than the input.
    if (bar.trading_date < block.coverage_from_trading_date) continue;
    auto entry = rising ? std::lower_bound(block.offsets.begin(), block.offsets.end(), bar.trading_date, on_or_before)
                        : std::find_if(block.offsets.begin(), block.offsets.end(),
                                       [&](const auto& o) { return o.effective_trading_date > bar.trading_date; });
    if (entry != block.offsets.end() && entry->offset != 0) {
      for (double* price : {&bar.open, &bar.high, &bar.low, &bar.close}) {
        *price += entry->offset;
        // Adding an offset can overflow, and an input price may already be non-finite; one such
        // price fails the whole series.
        if (!std::isfinite(*price)) return remote::remote_fail("descriptor_back_adjustment_value_invalid");
      }
    }
    out.push_back(bar);
  }
  return out;
}

// Adds a flat bar with zero volume at each expected time that has none, priced at the close before
// it. With a close of 7 at time 100 and points at 160 and 220, both get 7, whatever order the
// points come in, because a placeholder passes the same close on.
Result<std::vector<remote::DescriptorRow>> fill_no_trade_points(const remote::DescriptorPlan& plan,
                                                                std::vector<remote::DescriptorRow> bars) {
  if (!plan.no_trade_fill_authorized || bars.empty()) return bars;
  std::map<std::int64_t, remote::DescriptorRow> by_time;
  // For rows sharing a time, the last one wins.
  for (const auto& bar : bars) by_time.insert_or_assign(bar.t, bar);
  for (const remote::NoTradeExpectedPoint& point : plan.no_trade_expected_points) {
    auto at_or_after = by_time.lower_bound(point.t);
    if (at_or_after != by_time.end() && at_or_after->first == point.t) continue;
    if (at_or_after == by_time.begin()) continue;  // nothing earlier to take prices from
    const remote::DescriptorRow& earlier = std::prev(at_or_after)->second;
    remote::DescriptorRow placeholder;
    placeholder.t = point.t;
    placeholder.open = placeholder.high = placeholder.low = placeholder.close = earlier.close;
    placeholder.volume = 0;
    placeholder.open_interest = earlier.open_interest;
    placeholder.trading_date = point.trading_date;
    // The hint is the first row after the point, which is exactly where the new key belongs, so no
    // second search is needed.
    by_time.emplace_hint(at_or_after, point.t, placeholder);
  }
  std::vector<remote::DescriptorRow> out;
  out.reserve(by_time.size());
  for (auto& [t, bar] : by_time) {
    if (!out.empty() && out.back().t >= t) return remote::remote_fail("descriptor_no_trade_result_invalid");
    out.push_back(bar);
  }
  return out;
}

// Every index must be below bars.size(). The output follows the order of the indices, repeats
// included.
std::vector<WindowBar> window_bars_from_indices(std::span<const std::size_t> indices,
                                                std::span<const remote::DescriptorRow> bars) {
  std::vector<WindowBar> out;
  out.reserve(indices.size());
  for (std::size_t index : indices) {
    const remote::DescriptorRow& b = bars[index];
    out.push_back(WindowBar{b.t, b.trading_date, b.open, b.high, b.low, b.close, static_cast<double>(b.volume),
                            b.open_interest});
  }
  return out;
}

std::string write_futures_udf_reply(std::span<const WindowBar> bars, const cme::JsonValue* meta,
                                    const cme::JsonValue::Object& extra) {
  enum class Slot { kS, kT, kTd, kO, kH, kL, kC, kV, kOi, kMeta, kExtra };
  std::vector<std::pair<std::string_view, Slot>> members = {
      {"c", Slot::kC}, {"h", Slot::kH},  {"l", Slot::kL}, {"o", Slot::kO},   {"oi", Slot::kOi},
      {"s", Slot::kS}, {"t", Slot::kT},  {"td", Slot::kTd}, {"v", Slot::kV},
  };
  if (meta) members.push_back({"ov_futures_history", Slot::kMeta});
  // Fixed before extras are appended, so they are compared only with the reply's own names. An
  // extra member with an own name is dropped, not allowed to replace it.
  const std::size_t own = members.size();
  for (const auto& [name, value] : extra) {
    bool taken = false;
    for (std::size_t i = 0; i < own; ++i) taken = taken || members[i].first == name;
    if (!taken) members.push_back({name, Slot::kExtra});
  }
  // Members are written in order of name, so extras fall among the reply's own: "o", "oi",
  // "ov_futures_history", "s".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(64 + bars.size() * 96);
  out += '{';
  bool first = true;
  for (const auto& [name, slot] : members) {
    if (!first) out += ',';
    first = false;
    cme::append_json_string(out, name);
    out += ':';
    switch (slot) {
      case Slot::kS: out += "\"ok\""; break;
      case Slot::kT: collect_append_i64s(out, bars, [](const WindowBar& b) { return b.t; }); break;
      case Slot::kTd:
        collect_append_i64s(out, bars, [](const WindowBar& b) { return std::int64_t{b.trading_date}; });
        break;
      case Slot::kOi: collect_append_i64s(out, bars, [](const WindowBar& b) { return b.open_interest; }); break;
      case Slot::kO: collect_append_numbers(out, bars, &WindowBar::open); break;
      case Slot::kH: collect_append_numbers(out, bars, &WindowBar::high); break;
      case Slot::kL: collect_append_numbers(out, bars, &WindowBar::low); break;
      case Slot::kC: collect_append_numbers(out, bars, &WindowBar::close); break;
      case Slot::kV: collect_append_numbers(out, bars, &WindowBar::volume); break;
      case Slot::kMeta: out += cme::write_json(*meta); break;
      // The name was taken from this same object, so the lookup always finds it.
      case Slot::kExtra: out += cme::write_json(extra.find(name)->second); break;
    }
  }
  out += '}';
  return out;
}

// Plain bars are written straight to text; derived and empty replies go through a JSON value. In
// both, the reply's own members win over extras of the same name.
std::string write_futures_history_reply(const FuturesHistoryReply& reply, const cme::JsonValue::Object& extra) {
  if (!reply.derived && !reply.bars.empty()) return write_futures_udf_reply(reply.bars, &reply.meta, extra);
  cme::JsonValue answer = reply.derived ? *reply.derived : cme::JsonValue::object();
  // A derived answer that is not an object is replaced by an empty one, so the extras still have a
  // place to go.
  if (!answer.is_object()) answer = cme::JsonValue::object();
  if (!reply.derived) {
    answer.set("s", "no_data");
    answer.set("ov_futures_history", reply.meta);
  }
  cme::JsonValue::Object& members = answer.as_object();
  for (const auto& [name, value] : extra) members.emplace(name, value);
  return cme::write_json(answer);
}

// Gives the status, row count and end times without writing the reply. For a derived answer they
// are read from its "s" and "t" members, and whatever is missing or of another type keeps its
// default.
FuturesReplySummary summarize_futures_history_reply(const FuturesHistoryReply& reply) {
  FuturesReplySummary out;
  if (!reply.derived) {
    out.s = reply.bars.empty() ? "no_data" : "ok";
    out.rows = reply.bars.size();
    if (!reply.bars.empty()) {
      out.first = reply.bars.front().t;
      out.last = reply.bars.back().t;
    }
    return out;
  }
  const cme::JsonValue& answer = *reply.derived;
  if (!answer.is_object()) return out;
  const auto& members = answer.as_object();
  if (auto s = members.find("s"); s != members.end() && s->second.type() == cme::JsonType::kString)
    out.s = s->second.as_string();
  auto t = members.find("t");
  if (t == members.end() || !t->second.is_array()) return out;
  const auto& times = t->second.as_array();
  out.rows = times.size();
  auto as_i64 = [](const cme::JsonValue& v) -> std::optional<std::int64_t> {
    if (v.type() == cme::JsonType::kInt) return v.as_i64();
    // Larger unsigned values do not fit the signed result, so they give no time instead of a
    // wrapped negative one.
    if (v.type() == cme::JsonType::kUInt && v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v.as_u64());
    return std::nullopt;
  };
  if (!times.empty()) {
    out.first = as_i64(times.front());
    out.last = as_i64(times.back());
  }
  return out;
}

// On success the caller gets back its own pointer, known to be non-null and to refer to an object;
// ownership does not change.
Result<cme::JsonValue*> require_derived_history_identity(cme::JsonValue* identity) {
  if (!identity || !identity->is_object()) return remote::remote_fail("derived_history_identity_missing");
  return identity;
}

}  // namespace orv::market_transport
