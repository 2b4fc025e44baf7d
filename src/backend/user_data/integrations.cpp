/*
 * Checks the url and token of an alert setting and answers with two flags. A body passes the size
 * check, parsing and field cleaning in that order, and the first failure gives a 400 reply;
 * refusals and successes carry the same engine header.
 */
#include "backend/user_data/integrations.hpp"

#include "backend/user_data/alerts_store.hpp"
#include "backend/user_data/user_state_store.hpp"

namespace orv::user_data {
namespace {

constexpr std::string_view kValidationOnly = "inproc-validation-only";

http::Response integration_error_response(std::string_view message) {
  return store_error_reply(400, message, kIntegrationsEngineHeader, kValidationOnly);
}

// An absent or non-string member gives an empty text, and so does one of blanks, because trimming
// comes before the cut to 500 characters. The caller can therefore treat empty as "not given".
std::string integration_text_field(const Json& object, std::string_view name) {
  const std::string* s = string_member(object, name);
  if (s == nullptr) return {};
  return std::string(first_chars(trim_unicode(*s), 500));
}

}  // namespace

http::Response validate_integration_test(std::string_view kind, std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > 65536) return integration_error_response("请求体过大");
  Json object;
  if (auto refusal = parse_json_object_body(body, object); !refusal.empty()) return integration_error_response(refusal);
  std::string url = integration_text_field(object, "url");
  std::string token = integration_text_field(object, "token");
  // A bad url is refused even when a token is present; an absent one is fine as long as there is a
  // token.
  if (!url.empty() && !is_http_address(url)) return integration_error_response("url 必须是 http(s) 地址");
  if (url.empty() && token.empty()) return integration_error_response("url 或 token 至少需要一个");
  Json reply{{"kind", std::string(kind)},  {"s", "ok"},
             {"sent", false},              {"status", "validation_only"},
             {"token_configured", !token.empty()}, {"url_configured", !url.empty()}};
  return store_json_reply(200, reply, kIntegrationsEngineHeader, kValidationOnly);
}

}  // namespace orv::user_data
