/*
 * Builds the chart reply by appending JSON text to one string, without decoding the values it
 * copies. hk_futures_history_response checks the shape first, then has hk_bar_column walk the bar
 * list again for each output array. Bar times are the exception: they are read as integers and
 * rewritten, and the loop that writes them also sets the first and last times of the log summary.
 */
#include "backend/market_transport/hk_futures_history_reply.hpp"

#include <cstdint>
#include <limits>

#include "backend/remote_history/history_cdn_client.hpp"
#include "json_text_out.hpp"

namespace orv::market_transport {
namespace {

// The value's own bytes in its document.
std::string_view hk_reply_value_text(cme::JsonRef v) {
  const std::uint32_t begin = v.begin_offset();
  return v.document().text().substr(begin, v.end_offset() - begin);
}

void hk_reply_copy_or_null(std::string& out, std::optional<cme::JsonRef> v) {
  if (v)
    out += hk_reply_value_text(*v);
  else
    out += "null";
}

std::optional<std::int64_t> hk_reply_signed(cme::JsonRef v) {
  // The reader may type a positive integer as unsigned, so both kinds are accepted.
  // 18446744073709551615 is above the signed maximum and gives none instead of wrapping to -1.
  if (v.type() == cme::JsonType::kInt) return v.int_value();
  if (v.type() == cme::JsonType::kUInt && v.uint_value() <= static_cast<std::uint64_t>(
                                                                std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.uint_value());
  return std::nullopt;
}

std::int64_t hk_reply_bar_seconds(cme::JsonRef bar) {
  if (!bar.is_object()) return 0;
  auto time = bar.find("time");
  if (!time) return 0;
  auto ms = hk_reply_signed(*time);
  return ms ? *ms / 1000 : 0;
}

}  // namespace

void hk_bar_column(std::string& out, cme::JsonRef bars, std::string_view name) {
  out += '[';
  bool first = true;
  for (cme::JsonRef bar : bars.elements()) {
    if (!first) out += ',';
    first = false;
    hk_reply_copy_or_null(out, bar.is_object() ? bar.find(name) : std::nullopt);
  }
  out += ']';
}

Result<HkFuturesHistoryReply> hk_futures_history_response(std::optional<cme::JsonRef> value) {
  if (!value || !value->is_object()) return remote::remote_fail("hk_history_result_invalid");
  auto bars = value->find("bars");
  if (!bars || !bars->is_array()) return remote::remote_fail("hk_history_result_invalid");
  std::optional<cme::JsonRef> meta = value->find("meta");
  // A meta of the wrong type counts as absent: both of its members become null and the reply still
  // succeeds.
  if (meta && !meta->is_object()) meta.reset();

  HkFuturesHistoryReply reply;
  std::string& out = reply.body;
  out.reserve(static_cast<std::size_t>(bars->end_offset() - bars->begin_offset()) + 256);
  // Leaves a trailing comma after the array, so a column can follow another directly. Whoever
  // closes the object must deal with that comma.
  auto column = [&](std::string_view key, std::string_view member) {
    out += '"';
    out += key;
    out += "\":";
    hk_bar_column(out, *bars, member);
    out += ',';
  };
  out += '{';
  column("c", "close");
  column("h", "high");
  column("l", "low");
  column("o", "open");
  column("oi", "open_interest");
  out += "\"ov_hk_bars\":{";
  column("bar_end", "orvanta_bar_end");
  column("bar_start", "orvanta_bar_start");
  column("completed", "isBarClosed");
  column("open_interest", "open_interest");
  column("trading_day", "tradingDate");
  // Overwrites the comma left by the last column with the closing brace, so a column has to be the
  // last thing appended before this.
  out.back() = '}';
  out += ",\"ov_hk_futures\":";
  hk_reply_copy_or_null(out, meta ? meta->find("ovHkFutures") : std::nullopt);
  out += ",\"ov_request_context\":";
  hk_reply_copy_or_null(out, meta ? meta->find("ovRequestContext") : std::nullopt);
  const bool has_bars = bars->size() > 0;
  out += has_bars ? ",\"s\":\"ok\",\"t\":[" : ",\"s\":\"no_data\",\"t\":[";
  bool first = true;
  for (cme::JsonRef bar : bars->elements()) {
    if (!first) out += ',';
    // A bar without a usable time still adds a 0, which keeps "t" the same length as the other
    // columns.
    const std::int64_t t = hk_reply_bar_seconds(bar);
    cme::append_i64(out, t);
    if (first) reply.summary.first = t;
    reply.summary.last = t;
    first = false;
  }
  out += "],";
  column("td", "tradingDate");
  column("v", "volume");
  out.back() = '}';
  reply.summary.rows = bars->size();
  reply.summary.s = has_bars ? "ok" : "no_data";
  return reply;
}

}  // namespace orv::market_transport
