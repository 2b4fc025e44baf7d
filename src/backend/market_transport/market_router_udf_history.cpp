/*
 * Answers a history request by asking the market router, then either passes the router's bytes on
 * or has the engine rebuild them as an HK reply. On the planned path one context text goes to the
 * engine twice: first to choose the source window and resolution that replace the client's in the
 * router query, then with the router's bars to build the window the client asked for. On the other
 * path read_history_answer checks the body and gathers the log summary, trying a single byte scan
 * before the full JSON reader. Answers and failures alike leave through udf_answer, which logs
 * them.
 */
#include "backend/market_transport/market_router_udf_history.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "backend/account/account_refresh.hpp"
#include "backend/core/http_client.hpp"
#include "backend/history/history_events.hpp"
#include "backend/market_transport/hk_futures_history_reply.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "canonical_json.hpp"
#include "executor_api/executor_api.hpp"
#include "hk_history/hk_history_context.hpp"
#include "json_text_out.hpp"

namespace orv::market_transport {
namespace {

constexpr std::string_view kUdfHistoryPath = "/v1/market/udf/history";

// A value outside the signed 64-bit range, or one of a non-integer type, gives none, so the log
// summary omits it instead of holding a wrapped number.
std::optional<std::int64_t> udf_signed_integer(cme::JsonRef v) {
  if (v.type() == cme::JsonType::kInt) return v.int_value();
  if (v.type() == cme::JsonType::kUInt &&
      v.uint_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.uint_value());
  return std::nullopt;
}

std::string_view udf_value_text(cme::JsonRef v) {
  const std::uint32_t begin = v.begin_offset();
  return v.document().text().substr(begin, v.end_offset() - begin);
}

// The engine reply's `value` when `ok` is true; else its `error` text, or
// `fallback` when it has none.
Result<std::optional<cme::JsonRef>> udf_engine_value(const cme::JsonDocument& reply, std::string_view fallback) {
  // Success can still hold no value, when the reply has ok true but no "value" member. Callers
  // therefore check two things: the result, then the optional inside it.
  const cme::JsonRef root = reply.root();
  auto ok = root.find("ok");
  if (root.is_object() && ok && ok->type() == cme::JsonType::kBool && ok->bool_value()) return root.find("value");
  if (auto error = root.find("error"); error && error->is_string())
    return remote::remote_fail(std::string(error->string_value()));
  return remote::remote_fail(std::string(fallback));
}

std::string udf_error_body(std::string_view code) {
  std::string body = "{\"errmsg\":";
  // The code may be error text taken from an engine reply, so it is written as a JSON string, not
  // pasted between quotes.
  cme::append_json_string(body, code);
  body += ",\"s\":\"error\"}";
  return body;
}

// One finished answer: headers, body and its log line.
http::Response udf_answer(AppState& state, const history::HistoryQuery& query,
                          std::chrono::steady_clock::time_point started, std::string_view engine, unsigned status,
                          std::string body, const history::HistoryAnswerSummary& summary) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.headers.add("x-orvanta-history-engine", std::string(engine));
  reply.body = std::move(body);
  // A router status outside 2xx is logged as failed even when its body is passed on: a 404 with a
  // JSON body reaches the client as 404.
  history::log_history_request(state, query, summary, engine, status >= 200 && status < 300 ? "served" : "failed",
                               started, std::chrono::steady_clock::now());
  return reply;
}

http::Response udf_failure(AppState& state, const history::HistoryQuery& query,
                           std::chrono::steady_clock::time_point started, std::string_view engine,
                           std::string_view code) {
  history::HistoryAnswerSummary summary;
  summary.s = "error";
  return udf_answer(state, query, started, engine, 502, udf_error_body(code), summary);
}

// The router's answer as the route sees it after reading its bytes once.
struct UdfRouterAnswer {
  // `json` and `summary` are filled on the pass-through path only. When the engine will read the
  // body they keep their defaults, so they must not be consulted there.
  int status = 0;
  std::string body;
  bool json = false;
  history::HistoryAnswerSummary summary;
};

}  // namespace

bool udf_history_needs_hk_plan(const history::HistoryQuery& query) {
  return (query.symbol == "future:HKEX:HSI0" || query.symbol == "future:HKEX:MHI0") &&
         !cme::is_hk_native_resolution(query.resolution);
}

std::string udf_hk_plan_context(const history::HistoryQuery& query) {
  // Members are written by hand in byte order, in the outer object and in target. The result is
  // pasted unquoted into both engine requests, so it must remain one complete JSON value.
  std::string out = "{\"countback\":";
  cme::append_i64(out, query.countback);
  out += ",\"from\":";
  cme::append_i64(out, query.from);
  out += ",\"request_id\":\"native-hk-history\",\"target\":{\"canonical\":";
  cme::append_json_string(out, query.symbol);
  out += ",\"price_mode\":";
  // Any price mode other than "back_adjusted" is sent as raw, so an unknown mode cannot reach the
  // engine.
  out += query.price_mode == "back_adjusted" ? "\"back_adjusted\"" : "\"raw_unadjusted\"";
  out += ",\"resolution\":";
  cme::append_json_string(out, query.resolution);
  out += "},\"to\":";
  cme::append_i64(out, query.to);
  out += ",\"window_contract\":\"orv_countback_lower_bound_v2\"}";
  return out;
}

Result<void> apply_hk_source_context(std::string_view plan_reply, remote::FuturesHistoryQuery& pairs) {
  auto doc = cme::JsonDocument::parse(plan_reply);
  if (!doc) return remote::remote_fail("hk_history_plan_failed");
  auto value = udf_engine_value(*doc, "hk_history_plan_failed");
  if (!value) return std::unexpected(value.error());
  // A successful reply without a value takes the same path as one without source_context: both end
  // in the plan failure below.
  std::optional<cme::JsonRef> source = *value ? (*value)->find("source_context") : std::nullopt;
  if (!source || !source->is_object()) return remote::remote_fail("hk_history_plan_failed");
  auto target = source->find("target");
  auto resolution = target ? target->find("resolution") : std::nullopt;
  if (!resolution || !resolution->is_string()) return remote::remote_fail("hk_history_resolution_invalid");
  // Only keys already in the list are rewritten; none is added. A failure partway can leave
  // earlier pairs changed, so the caller must drop the list, as the route does by returning at
  // once.
  for (auto& [key, text] : pairs) {
    if (key == "resolution") {
      text = std::string(resolution->string_value());
    } else if (key == "from" || key == "to" || key == "countback") {
      auto member = source->find(key);
      if (!member) return remote::remote_fail("hk_history_plan_failed");
      // Copies the member's JSON text as written, so a number goes into the query with the digits
      // the engine chose.
      text = std::string(udf_value_text(*member));
    }
  }
  return {};
}

namespace {

// One pass over a plain answer (see summarize_plain_history_answer): every
// method checks one piece of the grammar and fails on anything outside the
// plain form, which sends the text to the strict reader.
class PlainAnswerScan {
 public:
  // Holds bare pointers into the text, and the views it hands out point there too, so the text
  // must outlive both.
  explicit PlainAnswerScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // A number token in the plain form; `integer` and `value` for integers.
  struct Number {
    // `value` is meaningful only when `integer` is true: "-12.50" ends with integer false and
    // value -12.
    bool integer = false;
    std::int64_t value = 0;
  };

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() {
    ws();
    return p_ == end_;
  }
  bool eat(char c) {
    ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Skips whitespace first, so after a peek the scan stands on the character returned. string,
  // number and literal do not skip any and rely on such a call before them. At the end of the text
  // it gives a zero character, which starts no plain value.
  char peek() {
    ws();
    return p_ == end_ ? '\0' : *p_;
  }

  // A string of printable ASCII without escapes; `out` is its content.
  bool string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* begin = ++p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  bool number(Number& out) {
    const char* p = p_;  // kept in a register for the digit loops
    const bool negative = p < end_ && *p == '-';
    if (negative) ++p;
    const char* digits = p;
    std::uint64_t magnitude = 0;
    // One unsigned comparison tests for a digit: a character below '0' goes negative and wraps
    // high, as '/' gives -1 and so 255.
    while (p < end_ && static_cast<unsigned char>(*p - '0') < 10) {
      magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    const std::ptrdiff_t count = p - digits;
    // Eighteen digits reach at most 999999999999999999, which fits a signed 64-bit integer with
    // either sign. A longer run may wrap the unsigned magnitude above, but it is refused here
    // before the value is used. "0" passes and "07" does not.
    if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
    out.integer = true;
    if (p < end_ && *p == '.') {
      const char* fraction = ++p;
      while (p < end_ && static_cast<unsigned char>(*p - '0') < 10) ++p;
      // Requires a digit after the point, so "1." fails, and allows at most 30 of them.
      if (p == fraction || p - fraction > 30) return false;
      out.integer = false;
    }
    // An exponent, or any other character glued to the number, is not plain.
    if (p < end_ && (*p == 'e' || *p == 'E' || *p == '.' || *p == '-' || *p == '+')) return false;
    out.value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    // The position moves only once the whole token is accepted.
    p_ = p;
    return true;
  }

  bool literal(std::string_view word) {
    // The length is compared first, so the view never reaches past the end of the text.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any plain value, checked and skipped; `depth` counts the enclosing containers.
  bool value(int depth) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        // This bounds the recursion. A container opened inside 63 others is the 64th level and
        // passes; the next one fails, which hands the text to the strict reader.
        if (depth >= kMaxDepth) return false;
        ++p_;
        if (eat('}')) return true;
        // A comma commits the loop to another member, so a trailing comma fails: the next read
        // finds a brace where a quote must be. The array loop below refuses "[1,]" in the same
        // way.
        do {
          std::string_view key;
          ws();
          if (!string(key) || !eat(':') || !value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        if (eat(']')) return true;
        do {
          // Numbers, the usual elements, are read without the dispatch.
          ws();
          if (p_ < end_ && (*p_ == '-' || static_cast<unsigned char>(*p_ - '0') < 10)) {
            Number ignored;
            if (!number(ignored)) return false;
          } else if (!value(depth + 1)) {
            return false;
          }
        } while (eat(','));
        return eat(']');
      }
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        Number ignored;
        return number(ignored);
      }
    }
  }

  // An array of plain values at the top level: its length and the integer
  // values of its first and last elements.
  bool counted_array(history::HistoryAnswerSummary& out) {
    // Steps over the bracket without testing it, so the caller must have seen '[' with peek.
    ++p_;  // '['
    if (eat(']')) return true;
    std::uint64_t count = 0;
    std::optional<std::int64_t> last;
    do {
      ws();
      // Cleared for each element, so a final element that is not an integer leaves no last value.
      // For [5,"x"] the result is 2 rows, first 5 and no last.
      last.reset();
      if (p_ < end_ && (*p_ == '-' || static_cast<unsigned char>(*p_ - '0') < 10)) {
        Number n;
        if (!number(n)) return false;
        if (n.integer) last = n.value;
      } else if (!value(2)) {
        return false;
      }
      if (count++ == 0) out.first = last;
    } while (eat(','));
    if (!eat(']')) return false;
    out.rows = count;
    out.last = last;
    return true;
  }

 private:
  static constexpr int kMaxDepth = 64;
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<history::HistoryAnswerSummary> summarize_plain_history_answer(std::string_view text) {
  if (text.size() > cme::kJsonMaxInput) return std::nullopt;
  PlainAnswerScan scan(text);
  if (!scan.eat('{')) return std::nullopt;
  history::HistoryAnswerSummary out;
  // Views into the text, so nothing is copied. With 31 slots a linear search is enough, and a 32nd
  // member ends the scan.
  std::string_view names[31];
  std::size_t count = 0;
  if (!scan.eat('}')) {
    do {
      std::string_view key;
      scan.ws();
      if (!scan.string(key) || !scan.eat(':')) return std::nullopt;
      // With a repeated name, a scan that kept the later value might disagree with the strict
      // reader's lookup, so such texts are left to that reader.
      if (count == std::size(names) || std::find(names, names + count, key) != names + count) return std::nullopt;
      names[count++] = key;
      // The value's first character picks the branch. A known name with another kind of value,
      // such as "s":5, falls through to the general check and leaves its field unset, as the token
      // version does.
      const char next = scan.peek();
      if (key == "t" && next == '[') {
        if (!scan.counted_array(out)) return std::nullopt;
      } else if (key == "s" && next == '"') {
        std::string_view s;
        if (!scan.string(s)) return std::nullopt;
        out.s = std::string(s);
      } else if (key == "noData" && (next == 't' || next == 'f')) {
        if (!scan.literal(next == 't' ? "true" : "false")) return std::nullopt;
        out.no_data = next == 't';
      } else if (key == "nextTime" && (next == '-' || (next >= '0' && next <= '9'))) {
        PlainAnswerScan::Number n;
        if (!scan.number(n)) return std::nullopt;
        // A fraction such as 12.5 is accepted as JSON but records no next time.
        if (n.integer) out.next_time = n.value;
      } else if (!scan.value(1)) {
        return std::nullopt;
      }
    } while (scan.eat(','));
    if (!scan.eat('}')) return std::nullopt;
  }
  // Anything but whitespace after the closing brace means the text is not a single value.
  if (!scan.at_end()) return std::nullopt;
  return out;
}

std::optional<history::HistoryAnswerSummary> read_history_answer(std::string_view text) {
  // No result here means "not plain", not "invalid": escapes, exponents or a top-level array are
  // settled by the strict reader below.
  if (auto plain = summarize_plain_history_answer(text)) return plain;
  // Any depth: the answer is sent on as received, and the reader keeps its
  // open containers on a list of its own, never on the stack.
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument, cme::kJsonMaxInput);
  if (!doc) return std::nullopt;
  return summarize_history_answer_tokens(doc->root());
}

history::HistoryAnswerSummary summarize_history_answer_tokens(cme::JsonRef answer) {
  history::HistoryAnswerSummary out;
  // A valid answer that is not an object, such as [], gives an untouched summary and no failure,
  // so the route still passes it on.
  if (!answer.is_object()) return out;
  if (auto t = answer.find("t"); t && t->is_array()) {
    out.rows = t->size();
    std::optional<cme::JsonRef> last;
    for (cme::JsonRef e : t->elements()) {
      // `last` is empty only before the first element, so this runs once. The final element is
      // converted after the loop, not at each step.
      if (!last) out.first = udf_signed_integer(e);
      last = e;
    }
    if (last) out.last = udf_signed_integer(*last);
  }
  if (auto s = answer.find("s"); s && s->is_string()) out.s = std::string(s->string_value());
  if (auto no_data = answer.find("noData"); no_data && no_data->type() == cme::JsonType::kBool)
    out.no_data = no_data->bool_value();
  if (auto next_time = answer.find("nextTime")) out.next_time = udf_signed_integer(*next_time);
  return out;
}

Task<http::Response> market_router_udf_history(AppState& state, history::HistoryQuery query,
                                               std::chrono::steady_clock::time_point started, std::string engine,
                                               std::string error_prefix) {
  remote::FuturesHistoryQuery pairs = remote::parse_futures_history_query(query, query.raw_query);

  // HK planning: which source resolution and window the router is asked for.
  const bool planned = udf_history_needs_hk_plan(query);
  // Built from the client's query and kept until the engine validates the bars. The plan changes
  // `pairs`, not this, so the engine still knows the window originally asked for.
  std::string context;
  if (planned) {
    context = udf_hk_plan_context(query);
    Result<void> applied;
    // The job writes to locals by reference. That holds because the coroutine waits for it before
    // reading `applied` or `pairs`.
    co_await run_blocking([&] {
      const std::string reply =
          cme::execute_request_json("{\"context\":" + context + ",\"operation\":\"hk_server_history_plan\"}");
      applied = apply_hk_source_context(reply, pairs);
    });
    if (!applied) co_return udf_failure(state, query, started, engine, applied.error().code);
  }

  // Fetched after planning, so a request the engine cannot plan ends without a token lookup.
  auto token = co_await account::account_access_token(state);
  if (!token) co_return udf_failure(state, query, started, engine, token.error().code);

  const std::string network_code = error_prefix + "_history_network";
  const std::string base = market_router_base_url(state.endpoints);
  // Bearer tokens go only to an https router (or one on this machine).
  if (!market_router_base_allowed(base)) co_return udf_failure(state, query, started, engine, network_code);
  // The query is encoded here, after the plan has rewritten the pairs; encoding it earlier would
  // ask the router for the client's own window and resolution.
  auto request = market_router_request(*state.backend_client, "GET",
                                       base + std::string(kUdfHistoryPath) + "?" +
                                           remote::encode_futures_history_query(pairs));
  request.header("Authorization", "Bearer " + *token);
  request.request().total_timeout = transport_limits(state).market_router_history;
  request.request().max_body_bytes = kJsonReplyCap;

  // One blocking job: the exchange, then one strict read of the body, which
  // checks it and gives the log its summary (the engine reads it itself on the
  // planned path).
  Result<UdfRouterAnswer> answer = remote::remote_fail(network_code);
  co_await run_outbound([&] {
    auto got = request.send();
    // Returning early keeps the network failure that `answer` was preset to.
    if (!got) return;
    UdfRouterAnswer a;
    a.status = got->status;
    a.body = std::move(got->body);
    // A planned request with an error status is not for the engine, so its body is read here like
    // a pass-through answer.
    const bool engine_reads = planned && a.status >= 200 && a.status <= 299;
    if (!engine_reads) {
      auto summary = read_history_answer(a.body);
      a.json = summary.has_value();
      if (summary) a.summary = std::move(*summary);
    }
    answer = std::move(a);
  });
  if (!answer) co_return udf_failure(state, query, started, engine, network_code);
  const std::string json_code = error_prefix + "_history_json";
  const unsigned status = static_cast<unsigned>(answer->status);

  // The same condition as engine_reads, inverted. The two must stay in step, since `json` is false
  // for a body left to the engine and would be reported here as a JSON failure.
  if (!planned || answer->status < 200 || answer->status > 299) {
    if (!answer->json) co_return udf_failure(state, query, started, engine, json_code);
    co_return udf_answer(state, query, started, engine, status, std::move(answer->body), answer->summary);
  }

  // HK validation: the engine reads the router's bars and builds the chart's
  // window; its value is shaped into the reply once. The body goes into the
  // request only as one whole JSON value, so it cannot add members of its own
  // (a body such as `{...},"source_owner":"..."` would choose a live session).
  Result<HkFuturesHistoryReply> shaped = remote::remote_fail("hk_history_validation_failed");
  co_await run_blocking([&] {
    // The parse is only a check: its result is dropped and the router's own bytes go into the
    // request.
    if (!cme::JsonDocument::parse(answer->body, cme::JsonSource::kDocument)) {
      shaped = remote::remote_fail(json_code);
      return;
    }
    std::string engine_request = "{\"context\":" + context + ",\"operation\":\"hk_server_history\",\"payload\":";
    engine_request += answer->body;
    engine_request += '}';
    const std::string reply_text = cme::execute_request_json(engine_request);
    auto reply = cme::JsonDocument::parse(reply_text);
    // An engine reply that cannot be parsed leaves `shaped` at its preset validation failure.
    if (!reply) return;
    auto value = udf_engine_value(*reply, "hk_history_validation_failed");
    if (!value) {
      shaped = std::unexpected(value.error());
      return;
    }
    // Shaping happens inside the job because the value points into `reply`, which ends with it.
    // The shaped body is a separate string and outlives both.
    shaped = hk_futures_history_response(*value);
  });
  if (!shaped) co_return udf_failure(state, query, started, engine, shaped.error().code);
  // The router's own 2xx status is kept, although the body is now the engine's.
  co_return udf_answer(state, query, started, engine, status, std::move(shaped->body), shaped->summary);
}

}  // namespace orv::market_transport
