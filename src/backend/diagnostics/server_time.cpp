/*
 * Reads the time from a web endpoint and falls back to the local clock when that gives nothing
 * usable. read_server_time sends one request on the outbound pool and passes the reply body to
 * parse_server_time; the flag in its result tells the caller which clock the seconds came from.
 * The endpoint is an argument, so a caller that wants the configured one gets it from
 * time_endpoint_setting first.
 */
#include "backend/diagnostics/server_time.hpp"

#include <chrono>
#include <cstdio>

#include "backend/core/http_client.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/environment.hpp"

#ifndef ORV_DEFAULT_TIME_ENDPOINT
#define ORV_DEFAULT_TIME_ENDPOINT "https://www.orvanta.invalid/time"
#endif

namespace orv::diagnostics {

namespace {

constexpr std::chrono::milliseconds kServerTimeLimit{3000};

// A system clock set before 1970 gives a negative count, which the cast would wrap to a huge
// number, so it becomes 0.
uint64_t server_time_local_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace

std::string time_endpoint_setting() {
  if (auto v = env::get("ORVANTA_TIME_ENDPOINT")) {
    const std::string_view trimmed = user_data::trim_unicode(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return ORV_DEFAULT_TIME_ENDPOINT;
}

std::optional<uint64_t> parse_server_time(std::string_view body) {
  std::string_view text = user_data::trim_unicode(body);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow wraps silently: with value
    // 1844674407370955161 a digit 5 still fits exactly, while a 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

Task<ServerTime> read_server_time(AppState& state, std::string endpoint) {
  std::string failure;
  std::optional<uint64_t> secs;
  auto client = shared_http_client(*state.backend_client);
  net::HttpRequest request;
  request.method = "GET";
  request.url = endpoint;
  request.total_timeout = kServerTimeLimit;
  request.max_body_bytes = kSmallReplyCap;
  request.headers.push_back({"Cache-Control", "no-cache"});
  Result<net::HttpResponse> reply = std::unexpected(Error{"request_failed", "not sent"});
  // A refusal is taken at its head: its body is never waited for.
  co_await run_outbound([&] {
    reply = net::send_reading_body_if(*client, request, [](int status) { return status < 400 || status > 599; });
  });
  if (!reply) {
    failure = reply.error().message;
  } else if (reply->status >= 400 && reply->status <= 599) {
    failure = "HTTP status " + std::to_string(reply->status) + " " + reply->reason;
  } else if (!(secs = parse_server_time(reply->body))) {
    failure = "invalid server time";
  }
  if (secs) co_return ServerTime{*secs, true};
  std::fprintf(stderr, "[chart-clock] server calibration unavailable: %s\n", failure.c_str());
  co_return ServerTime{server_time_local_secs(), false};
}

}  // namespace orv::diagnostics
