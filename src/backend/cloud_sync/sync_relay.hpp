// The cloud-sync side of the account-service relay: the authorised and the
// session-checked request, the session-checked relay, the reply of a write
// that the sync gate holds back, and the small checks every sync route makes
// before it calls the service (bucket names, If-Match, a JSON body checked
// without building a tree).
//
// The basic request, the coded error reply and the plain relay are the
// account module's (backend/account/account_relay.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/account/account_network.hpp"
#include "backend/account/account_session.hpp"
#include "platform/http_message.hpp"

namespace orv::cloud_sync {

// The ten sync bucket names, matched exactly.
bool is_sync_bucket(std::string_view name);

// Takes a bearer token from the session (its failure code as the error), then
// runs account_request with it.
Task<account::AccountExchange> authorised_account_request(AppState& state, account::AccountRequest request);

// As authorised_account_request, but only while the session is still
// `identity`: checked before and after the token is taken (the token must
// then be the session's current one). A change gives
// "account_session_changed" and nothing is sent.
Task<account::AccountExchange> session_checked_account_request(AppState& state, account::AccountRequest request,
                                                               account::AccountSessionIdentity identity);

// The page's reply for session_checked_account_request (see
// relay_account_exchange).
Task<http::Response> relay_session_checked_response(AppState& state, account::AccountRequest request,
                                                    account::AccountSessionIdentity identity);

// 423 {"code":"sync_reconcile_required","s":"error","state":"frozen"}.
http::Response sync_reconcile_required_response();

// The coded reply 400 "invalid_sync_bucket".
http::Response invalid_sync_bucket_response();

// The If-Match value: visible ASCII only, decimal digits with at most one
// leading "+", within 64 bits. None for anything else (quotes, blanks, "",
// a lone sign, "-1", 2^64).
std::optional<uint64_t> parse_if_match(std::string_view value);

// None when `bytes` hold exactly one JSON value (white space may follow);
// else the coded reply 400 "invalid_json". Builds no value.
std::optional<http::Response> check_account_json_text(std::string_view bytes);

}  // namespace orv::cloud_sync
