#include "backend/account/account_publications.hpp"

#include "backend/account/account_relay.hpp"
#include "backend/account/chart_link_id.hpp"

namespace orv::account {

Task<http::Response> chart_link_read(AppState& state, std::string id) {
  if (!is_valid_chart_link_id(id)) co_return account_error_response("chart_link_invalid");
  std::string method = "GET", path = "/account/chart-links/" + id;
  co_return co_await relay_account_service_response(state, std::move(method), std::move(path), std::nullopt);
}

Task<http::Response> chart_link_request(AppState& state, std::string id, std::string body, std::string_view suffix) {
  if (!is_valid_chart_link_id(id)) co_return account_error_response("chart_link_invalid");
  if (auto too_large = check_request_body_limit(body.size(), kChartLinkBodyLimit)) co_return *too_large;
  auto value = parse_account_json_body(body);
  if (!value) co_return value.error();
  std::string method = "POST", path = "/account/chart-links/" + id + std::string(suffix);
  std::optional<nlohmann::json> forwarded = std::move(*value);
  co_return co_await relay_account_service_response(state, std::move(method), std::move(path), std::move(forwarded));
}

bool is_publication_tail(std::string_view tail) {
  if (tail.empty() || tail == "customers" || tail == "catalog") return true;
  const auto slash = tail.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view id = tail.substr(0, slash);
  const std::string_view action = tail.substr(slash + 1);
  return is_valid_chart_link_id(id) && (action == "compile" || action == "grants");
}

Task<http::Response> pine_publication_request(AppState& state, std::string tail, std::string method, std::string body) {
  if (!is_publication_tail(tail) || (method != "GET" && method != "POST"))
    co_return account_error_response("publication_invalid");
  if (auto too_large = check_request_body_limit(body.size(), kPinePublicationBodyLimit)) co_return *too_large;
  std::optional<nlohmann::json> forwarded;
  if (method == "POST") {
    auto value = parse_account_json_body(body);
    if (!value) co_return value.error();
    forwarded = std::move(*value);
  }
  std::string path = tail.empty() ? "/account/pine-publications" : "/account/pine-publications/" + tail;
  co_return co_await relay_account_service_response(state, std::move(method), std::move(path), std::move(forwarded));
}

}  // namespace orv::account
