#include "backend/account/account_sign_in.hpp"

#include "backend/account/account_keychain.hpp"
#include "backend/account/account_relay.hpp"
#include "backend/account/account_session.hpp"
#include "backend/account/installation_id.hpp"
#include "backend/core/background_logging.hpp"
#include "backend/core/state.hpp"
#include "platform/async_mutex.hpp"
#include "platform/time_format.hpp"

namespace orv::account {
namespace {

// One line of "account_network.log" on what became of the installation
// identifier: codes and a file name only.
void log_installation_id_event(AppState& state, std::string_view stage, nlohmann::json detail) {
  nlohmann::json line = {{"ts", rfc3339_utc_now()},
                         {"platform", "linux"},
                         {"app_version", state.runtime.app_version},
                         {"stage", std::string(stage)},
                         {"detail", std::move(detail)}};
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, "account_network.log", line);
}

// The installation identifier, made again when its file was damaged; what
// was done is logged either way.
Task<Result<std::string>> sign_in_device_id(AppState& state) {
  Result<std::string> device = fail("installation_id_unavailable");
  InstallationIdRepair repair;
  co_await run_blocking([&] { device = installation_id(state.runtime.app_data_dir, &repair); });
  if (!repair.kept_as.empty())
    log_installation_id_event(state, "installation_id_replaced", {{"reason", repair.reason}, {"kept_as", repair.kept_as}});
  if (!device) log_installation_id_event(state, "installation_id_unavailable", {{"cause", device.error().message}});
  co_return device;
}

}  // namespace

Task<AccountExchange> post_public_account_request(AppState& state, nlohmann::json body, std::string path) {
  AccountRequest call{"POST", std::move(path), std::move(body), std::nullopt, std::nullopt};
  co_return co_await account_request(state, std::move(call));
}

Task<http::Response> public_account_route(AppState& state, std::string path, std::string body_bytes) {
  auto body = parse_account_json_body(body_bytes);
  if (!body) co_return body.error();
  nlohmann::json value = std::move(*body);
  auto outcome = co_await post_public_account_request(state, std::move(value), std::move(path));
  co_return relay_account_exchange(outcome);
}

Result<nlohmann::json> attach_device_id(nlohmann::json body, std::string_view installation_id) {
  if (!body.is_object()) return account_fail("request_body_must_be_object");
  body["device_id"] = std::string(installation_id);
  return body;
}

nlohmann::json strip_session_reply(nlohmann::json body, bool device_recovery_required, bool stored) {
  if (!body.is_object()) return body;
  for (const char* key : {"access_token", "refresh_token", "access_expires_in", "refresh_expires_at"}) body.erase(key);
  if (stored) {
    body["session_mode"] = device_recovery_required ? "device_recovery" : "normal";
    body["session_stored"] = true;
  }
  return body;
}

Task<http::Response> sign_in_with_account_service(AppState& state, std::string path, std::string body_bytes) {
  auto parsed = parse_account_json_body(body_bytes);
  if (!parsed) co_return parsed.error();
  if (!parsed->is_object()) co_return account_error_response("request_body_must_be_object");
  auto device = co_await sign_in_device_id(state);
  if (!device) co_return account_error_response(device.error().code);
  auto body = attach_device_id(std::move(*parsed), *device);
  if (!body) co_return account_error_response(body.error().code);

  AccountRequest call{"POST", path, std::move(*body), std::nullopt, std::nullopt};
  auto outcome = co_await account_request(state, std::move(call));
  if (!outcome) co_return account_error_response(outcome.error().text);
  AccountReply& reply = *outcome;
  const unsigned status = relayed_account_status(reply.status);
  // Tokens never reach the page, whatever the status.
  if (reply.status < 200 || reply.status > 299)
    co_return account_json_reply(status, strip_session_reply(std::move(reply.body), false, false));

  auto tokens = account_token_reply(reply.body, account_now_secs(state));
  if (!tokens) co_return account_error_response(tokens.error().code);
  {
    auto write_lock = co_await state.account_session_write_lock->lock();
    std::string refresh_token = tokens->refresh_token;
    auto written = co_await write_refresh_token(state, std::move(refresh_token));
    if (!written) co_return account_error_response(written.error().code);
    {
      auto reason = state.account_refresh_state.lock();
      if (!reason) co_return account_error_response("account_refresh_state_failed");
      (*reason)->reset();
    }
    auto stored = store_account_session(state, tokens->session, false);
    if (!stored) co_return account_error_response(stored.error().code);
  }
  co_return account_json_reply(
      status, strip_session_reply(std::move(reply.body), tokens->session.device_recovery_required, true));
}

}  // namespace orv::account
