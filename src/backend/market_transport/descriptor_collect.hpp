// Gathering the bars of a checked futures descriptor plan and writing the
// futures history reply.
//
// The plan's objects are fetched in waves of at most 4 parallel tasks; their
// bars are joined in time order, the signed back-adjustment offsets applied,
// and authorised no-trade minutes filled with zero-volume placeholders. The
// reply is written once, straight from the selected `WindowBar`s, with its
// members in byte order of their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/remote_history/descriptor_decode.hpp"
#include "backend/remote_history/descriptor_fetch.hpp"
#include "backend/remote_history/descriptor_plan.hpp"
#include "json_value.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv::market_transport {

inline constexpr std::size_t kDescriptorWaveSize = 4;

// One bar of a futures history reply.
struct WindowBar {
  std::int64_t t = 0;
  std::int32_t trading_date = 0;
  std::optional<double> open, high, low, close, volume;
  std::int64_t open_interest = 0;
};

// One object fetch: descriptor_object_fetch_task unless a test gives its own.
// The flag is the wave's: set when the collection is abandoned.
using DescriptorFetcher = std::function<Task<remote::DescriptorFetchOutcome>(remote::ObjectDescriptor, std::uint64_t,
                                                                             remote::FetchCancelFlag)>;

// Fetches the plan's packages in consecutive waves of 4 (all tasks of a wave
// awaited, in completion order), adds each wave's tally to `metrics` (counters
// summed, durations the wave's maxima), then joins the bars in package order
// (a hot pack gives its list for the plan's `period`), sorts them stably by
// `t` and applies the back adjustment. Errors: the first task error by
// completion (later waves not started), "descriptor_fetch_task_failed",
// "descriptor_fetch_task_missing", "descriptor_hot_requested_period_missing",
// "descriptor_result_time_invalid", "descriptor_back_adjustment_value_invalid".
// Abandoning the collection (its frame destroyed, `abandoned` fired, or the
// runtime it runs on stopping) sets the cancel flag of the running tasks; a
// canceled task counts as "descriptor_fetch_task_failed", and no later wave
// starts.
Task<Result<std::vector<remote::DescriptorRow>>> descriptor_fetch_all(
    const remote::DescriptorPlan& plan, remote::CdnFetchTimings& metrics, DescriptorFetcher fetcher = {},
    std::shared_ptr<http::AbandonSignal> abandoned = {});

// Without a block: the bars unchanged. With one: bars dated before its
// coverage date dropped, others shifted by the first offset dated strictly
// later than the bar (none or 0: unchanged); a non-finite price gives
// "descriptor_back_adjustment_value_invalid".
Result<std::vector<remote::DescriptorRow>> apply_descriptor_back_adjustment(const remote::DescriptorPlan& plan,
                                                                            std::vector<remote::DescriptorRow> bars);

// When filling is authorised and there are bars: a placeholder (prices the
// close of the latest earlier bar, volume 0, its open interest, the point's
// date) at every expected point without a bar; a point before every bar is
// skipped. Unordered result: "descriptor_no_trade_result_invalid".
Result<std::vector<remote::DescriptorRow>> fill_no_trade_points(const remote::DescriptorPlan& plan,
                                                                std::vector<remote::DescriptorRow> bars);

// One WindowBar per index, in index order; every index must be a position of `bars`.
std::vector<WindowBar> window_bars_from_indices(std::span<const std::size_t> indices,
                                                std::span<const remote::DescriptorRow> bars);

// The "ok" reply text: "s", the arrays "t", "td", "oi" (integers) and "o",
// "h", "l", "c", "v" (numbers, null when absent or not finite), the meta
// object under "ov_futures_history" when given, and every member of `extra`
// (names that collide with the reply's own are skipped), all in byte order.
std::string write_futures_udf_reply(std::span<const WindowBar> bars, const cme::JsonValue* meta,
                                    const cme::JsonValue::Object& extra = {});

// A futures history answer as the executors produce it: a window of bars
// with its meta object ("ok" with at least one bar, else "no_data"), or a
// derived answer exactly as the engine built it.
struct FuturesHistoryReply {
  std::vector<WindowBar> bars;
  cme::JsonValue meta;                    // written as "ov_futures_history"
  std::optional<cme::JsonValue> derived;  // when set, the whole answer
};

// The reply text with the members of `extra` beside the reply's own (a name
// the reply already has keeps the reply's value), all in byte order.
std::string write_futures_history_reply(const FuturesHistoryReply& reply, const cme::JsonValue::Object& extra = {});

// What the request log records of an answer: bar count, first and last time, `s`.
struct FuturesReplySummary {
  std::size_t rows = 0;
  std::optional<std::int64_t> first, last;
  std::string s;
};
FuturesReplySummary summarize_futures_history_reply(const FuturesHistoryReply& reply);

// The object itself, or "derived_history_identity_missing" for none or a non-object.
Result<cme::JsonValue*> require_derived_history_identity(cme::JsonValue* identity);

}  // namespace orv::market_transport
