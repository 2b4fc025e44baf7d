/*
 * Sends calls to the account service and turns each outcome into a reply for the page. The relay
 * path takes a token from the session, runs the exchange with it, and maps the service's answer or
 * a local error text to a status and JSON body. The exchange step also looks for the 403 that
 * reports a sign-in elsewhere and marks the session, so its callers need no check of their own.
 */
#include "backend/account/account_relay.hpp"

#include "backend/account/account_refresh.hpp"
#include "backend/account/account_session.hpp"
#include "platform/json_document.hpp"

namespace orv::account {

Task<AccountExchange> account_request(AppState& state, AccountRequest request) {
  // Copied first because the request is moved away on the next line, while the mark needs the
  // token that was sent. If the session took a new token during the wait, the old one no longer
  // matches and the session stays unmarked.
  const std::optional<std::string> bearer = request.bearer;
  AccountExchange outcome = co_await execute_account_request(state, std::move(request));
  if (bearer && outcome && outcome->status == 403 &&
      account_error_code(outcome->body) == "account_signed_in_elsewhere")
    mark_account_signed_in_elsewhere(state, *bearer);
  co_return outcome;
}

http::Response account_error_response(std::string_view text) {
  auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  unsigned status = 502;
  // Substring tests let longer texts match: "account_login_required" contains "login_required" and
  // gives 401, while "account_signed_in_elsewhere" matches no test and keeps 502.
  if (has("login_required") || has("session_expired"))
    status = 401;
  else if (has("account_device_recovery_required") || has("account_device_recovery_forbidden"))
    status = 403;
  else if (has("secure_store"))
    status = 500;
  return account_json_reply(status, {{"s", "error"}, {"code", std::string(text)}});
}

std::expected<nlohmann::json, http::Response> parse_account_json_body(std::string_view bytes) {
  nlohmann::json value = orv::parse_json_or_discarded(bytes);
  if (value.is_discarded()) return std::unexpected(account_json_reply(400, {{"s", "error"}, {"code", "invalid_json"}}));
  return value;
}

std::optional<http::Response> check_request_body_limit(std::size_t length, std::size_t limit) {
  // The limit itself is allowed: with a limit of 1024, a length of 1024 passes and 1025 gets the
  // 413.
  if (length <= limit) return std::nullopt;
  return account_json_reply(413, {{"s", "error"}, {"code", "request_body_too_large"}, {"limit_bytes", limit}});
}

unsigned relayed_account_status(int status) {
  return status >= 200 && status <= 599 ? static_cast<unsigned>(status) : 502;
}

http::Response relay_account_exchange(const AccountExchange& outcome) {
  if (!outcome) return account_error_response(outcome.error().text);
  return account_json_reply(relayed_account_status(outcome->status), outcome->body);
}

Task<http::Response> relay_account_service_response(AppState& state, std::string method, std::string path,
                                                    std::optional<nlohmann::json> body) {
  auto token = co_await account_access_token(state);
  if (!token) co_return account_error_response(token.error().code);
  AccountRequest call{std::move(method), std::move(path), std::move(body), *token, std::nullopt, std::nullopt};
  auto outcome = co_await account_request(state, std::move(call));
  co_return relay_account_exchange(outcome);
}

}  // namespace orv::account
