/*
 * Builds the indicator routes' HTTP replies and names the engine for a resolution. The error and
 * no-data replies both go through indicator_response, so status, content type and engine header
 * are set in one place. Optional headers appear only when their argument is given, and the body is
 * passed on as finished text without being parsed.
 */
#include "backend/indicators/indicator_reply.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace orv::indicators {

namespace {

// Tab passes, but other control characters do not: a line break would end the header line early.
// The loop variable is unsigned so that UTF-8 bytes from 128 up are not taken for negative numbers
// and refused.
bool indicator_header_safe(std::string_view v) {
  for (unsigned char c : v)
    if (c < 9 || (c > 9 && c < 32) || c == 127) return false;
  return true;
}

}  // namespace

std::string_view ma750_engine_label(std::string_view resolution) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kLabels = {{
      {"1", "inproc-ma750-1m"},
      {"5", "inproc-ma750-5m"},
      {"15", "inproc-ma750-15m"},
      {"30", "inproc-ma750-30m"},
      {"60", "inproc-ma750-60m"},
      {"1D", "inproc-ma750-1d"},
      {"1W", "inproc-ma750-1w"},
      {"1M", "inproc-ma750-1mo"},
      {"3M", "inproc-ma750-3mo"},
      {"12M", "inproc-ma750-12mo"},
  }};
  for (const auto& [r, label] : kLabels)
    if (r == resolution) return label;
  return "inproc-ma750-15m";
}

http::Response indicator_response(unsigned status, std::string_view engine, std::optional<std::string_view> baseline,
                                  std::optional<std::string_view> candidate_engine,
                                  const history::PayloadCompareIssue* issue, std::string body) {
  http::Response res;
  res.status = status >= 100 && status <= 999 ? status : 200;
  res.headers.set("content-type", "application/json");
  res.headers.set(kEngineHeader, std::string(engine));
  if (baseline) res.headers.set("x-orvanta-indicator-baseline", std::string(*baseline));
  if (candidate_engine) res.headers.set("x-orvanta-indicator-candidate-engine", std::string(*candidate_engine));
  if (issue) {
    if (indicator_header_safe(issue->issue_kind))
      res.headers.set("x-orvanta-indicator-mismatch-kind", issue->issue_kind);
    if (issue->first_mismatch_field && indicator_header_safe(*issue->first_mismatch_field))
      res.headers.set("x-orvanta-indicator-mismatch-field", *issue->first_mismatch_field);
    if (issue->first_mismatch_index)
      res.headers.set("x-orvanta-indicator-mismatch-index", std::to_string(*issue->first_mismatch_index));
  }
  res.body = std::move(body);
  return res;
}

http::Response indicator_error_response(std::string_view message) {
  // The message may hold bytes that are not valid UTF-8; the replace handler swaps these for
  // U+FFFD, where a plain dump() would throw.
  nlohmann::json body = {{"s", "error"}, {"errmsg", std::string(message)}};
  return indicator_response(400, kCandidateEngine, std::nullopt, std::nullopt, nullptr,
                            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response no_data_response(std::string_view engine) {
  return indicator_response(200, engine, std::nullopt, std::nullopt, nullptr, R"({"s":"no_data"})");
}

}  // namespace orv::indicators
