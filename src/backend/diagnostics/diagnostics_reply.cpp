/*
 * Serialises JSON through one shared dump helper, so a reply whose strings hold broken UTF-8 is
 * still sent instead of raising an exception; the plain-text error goes straight through
 * http::text_response.
 */
#include "backend/diagnostics/diagnostics_reply.hpp"

#include <nlohmann/json.hpp>

namespace orv::diagnostics {

std::string diagnostics_dump(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response diagnostics_json_reply(unsigned status, const nlohmann::json& value) {
  http::Response out;
  out.status = status;
  out.headers.set("content-type", "application/json");
  out.body = diagnostics_dump(value);
  return out;
}

http::Response text_error_reply(std::string message) { return http::text_response(500, std::move(message)); }

}  // namespace orv::diagnostics
