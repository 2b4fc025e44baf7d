// Reply builders of the runtime information and diagnostics routes.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_message.hpp"

namespace orv::diagnostics {

// `status` with content-type "application/json" and `value` as compact JSON
// (invalid UTF-8 replaced by U+FFFD).
http::Response diagnostics_json_reply(unsigned status, const nlohmann::json& value);

// Compact JSON of `value`; invalid UTF-8 in strings replaced by U+FFFD. Never
// throws.
std::string diagnostics_dump(const nlohmann::json& value, int indent = -1);

// A 500 plain-text reply whose whole body is `message`.
http::Response text_error_reply(std::string message);

}  // namespace orv::diagnostics
