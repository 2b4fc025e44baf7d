// The parsed form of the chart page's history query, its query-text readers
// and rewriters, the resolution of a requested symbol into the key that picks
// the engine, and the registry of chart generations that lets a request of a
// chart that has moved on be answered "cancelled" without doing the work.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <utility>

#include "platform/ascii_text.hpp"

namespace orv::market {
class MarketCatalog;
}

namespace orv::history {

struct HistoryQuery {
  std::string symbol = "000001";
  std::string resolution = "15";
  std::string price_mode = "unadjusted";
  std::string raw_query;
  int64_t from = 0;
  int64_t to = 0;
  int64_t countback = 300;

  bool operator==(const HistoryQuery&) const = default;
};

struct ChartContext {
  std::string orv_session;
  std::string chart_scope;
  uint64_t chart_generation = 0;
};

// First value named `name` in `raw` (split on '&', key and value form-decoded:
// '+' a blank, %XX the byte, invalid UTF-8 replaced); none when absent.
std::optional<std::string> query_param(std::string_view raw, std::string_view name);
// query_param read as a signed decimal ("+"/"-" allowed); none when empty,
// not a number or out of range.
std::optional<int64_t> query_param_i64(std::string_view raw, std::string_view name);
// The undecoded value of the first "name=value" piece whose key is `name`
// byte for byte; pieces without '=' never match.
std::optional<std::string> raw_query_param(std::string_view raw, std::string_view name);

// Reads the query; absent or unreadable parameters take their defaults.
HistoryQuery parse_history_query(std::string_view raw);

// The pieces of `raw` whose undecoded key is none of `names`, in order, joined
// by '&'; nothing is decoded.
std::string query_without_keys(std::string_view raw, std::initializer_list<std::string_view> names);
// Appends "&key=value" ("key=value" to an empty query), the value
// percent-encoded (unreserved bytes kept, others %XX upper-case).
void append_query_pair(std::string& query, std::string_view key, std::string_view value);

// "inproc-<wall_ms>-<n>", n counting from 1 across the process.
std::string make_history_request_id(uint64_t wall_ms);

// `text`, or "unspecified_visible" when none.
std::string request_class_or_default(const std::optional<std::string>& text);
// Admission class of a request-class text: 1 visible, 2 background, 3 interactive.
int request_class_rank(std::string_view text);
// Header name of a class: "background" for 2 and 3, else "main_visible".
std::string_view request_class_header(int rank);

// The request's chart, when chart_scope and chart_generation are valid.
std::optional<ChartContext> chart_context_from_query(std::string_view query);

// The highest generation registered per chart; entries idle for more than
// 1800 s are pruned on each registration. Thread-safe.
class ChartGenerationRegistry {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // Records the context's generation (keeping the larger one) at `now`.
  void register_context(const ChartContext& context, time_point now);
  // True when the chart has registered a generation above the context's.
  bool is_stale(const ChartContext& context) const;
  size_t size() const;

 private:
  struct Entry {
    uint64_t generation = 0;
    time_point last_seen;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // key: (session, scope)
};

// The process-wide registry, created on first use.
ChartGenerationRegistry& chart_generation_registry();

// Records the request's chart generation in the process-wide registry.
void register_chart_context(const ChartContext& context,
                            ChartGenerationRegistry::time_point now);

// Status and JSON body of a cancelled request.
struct CancelledReply {
  int status = 409;
  std::string body;
};
// A 409 "request_cancelled" reply when the request is not of class 1 and its
// chart has moved on to a later generation in `registry`; otherwise none.
std::optional<CancelledReply> chart_request_cancelled(std::string_view query,
                                                      const ChartGenerationRegistry& registry);

// Trimmed, upper-cased; the text after the last ':' (else after the last '.').
std::string symbol_code_part(std::string_view symbol);
bool is_six_digit_code(std::string_view symbol);
// One of qfq, adj, forward, adjusted, 前复权 (trimmed, ASCII lower-cased).
bool is_forward_adjusted_mode(std::string_view price_mode);
// The positive qfq_as_of pin of a forward-adjusted request; none otherwise.
std::optional<int64_t> qfq_as_of(const HistoryQuery& query);

// Keys of instruments outside the A-share catalog; none when the text is not one.
std::optional<std::string> us_futures_symbol_key(std::string_view text);
std::optional<std::string> overseas_symbol_key(std::string_view text);
// The HK index futures key "future:HKEX:HSI0" / "future:HKEX:MHI0" of HKEX:
// or HKEX. followed by HSI0, HSIL8, MHI0 or MHIL8 (an optional "future:" first,
// any letter case); none for every other text. futures_symbol_key asks it first.
std::optional<std::string> hk_index_futures_key(std::string_view text);
std::optional<std::string> futures_symbol_key(std::string_view text);

// The query with its symbol replaced by the resolved form: a futures, equity
// or forex key; the catalog's symbol of a found index (or of a found
// three-part text); a three-part text trimmed; else the bare code.
// `catalog` may be null (not loadable).
HistoryQuery resolve_history_symbol(const market::MarketCatalog* catalog, HistoryQuery query);

}  // namespace orv::history
