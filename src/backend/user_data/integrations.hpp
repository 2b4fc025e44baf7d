// The DingTalk and Feishu alert setting tests: validation only. Nothing is
// sent, no connection is made and nothing is stored; the reply tells only
// whether a url and a token were given, never their values.
#pragma once

#include <string_view>

#include "platform/http_message.hpp"

namespace orv::user_data {

inline constexpr std::string_view kIntegrationsEngineHeader = "x-orvanta-integrations-engine";

// `kind` is "dingtalk" or "feishu"; `body` the raw request body.
http::Response validate_integration_test(std::string_view kind, std::string_view body);

}  // namespace orv::user_data
