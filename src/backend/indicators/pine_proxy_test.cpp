#include "backend/indicators/pine_proxy.hpp"

#include <gtest/gtest.h>

#include "backend/core/state.hpp"
#include "backend/indicators/pine_routes.hpp"
#include "platform/environment.hpp"

namespace orv::indicators {
namespace {

using nlohmann::json;

std::string resolved_or_code(const AppState& state, std::string_view local_path = "v1/pine/compile") {
  auto r = resolve_pine_service_url(state, local_path, "/pine/compile");
  if (auto* url = std::get_if<std::string>(&r)) return *url;
  const PineReply& reply = std::get<PineReply>(r);
  return std::to_string(reply.status) + " " + reply.body["detail"]["error"].get<std::string>();
}

TEST(PineProxyTest, ServiceUrlAndTheLocalOverride) {
  AppState state;
  state.endpoints.auth_api = "https://auth.example.test/api///";
  {
    env::ScopedOverride unset({{"ORVANTA_PINE_LOCAL_URL", std::nullopt}});
    EXPECT_EQ(resolved_or_code(state), "https://auth.example.test/api/pine/compile");
    state.endpoints.auth_api = "not a url";
    EXPECT_EQ(resolved_or_code(state), "502 pine_proxy_invalid_response");
  }
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"http://localhost:8080", "http://localhost:8080/v1/pine/compile"},
      {"http://LocalHost:8080/", "http://localhost:8080/v1/pine/compile"},
      {"http://127.4.5.6:9", "http://127.4.5.6:9/v1/pine/compile"},
      {"http://[::1]:7000", "http://[::1]:7000/v1/pine/compile"},
      {"https://localhost:8080", "400 local_pine_url_invalid"},
      {"http://localhost", "400 local_pine_url_invalid"},
      {"http://localhost:80", "400 local_pine_url_invalid"},
      {"http://localhost:080", "400 local_pine_url_invalid"},
      {"http://127.0.0.1:99999", "400 local_pine_url_invalid"},
      {"http://localhost:65536", "400 local_pine_url_invalid"},
      {"http://localhost:65616", "400 local_pine_url_invalid"},  // 80 past the range
      {"http://localhost:065535", "http://localhost:65535/v1/pine/compile"},
      {"http://user@localhost:8080", "400 local_pine_url_invalid"},
      {"http://u:p@localhost:8080", "400 local_pine_url_invalid"},
      {"http://localhost:8080/base", "400 local_pine_url_invalid"},
      {"http://localhost:8080/?q=1", "400 local_pine_url_invalid"},
      {"http://localhost:8080/#f", "400 local_pine_url_invalid"},
      {"http://10.0.0.1:8080", "400 local_pine_url_invalid"},
      {"http://example.test:8080", "400 local_pine_url_invalid"},
      {"", "400 local_pine_url_invalid"},
  };
  for (const auto& c : cases) {
    env::ScopedOverride set({{"ORVANTA_PINE_LOCAL_URL", c.value}});
    EXPECT_EQ(resolved_or_code(state), c.expected) << c.value;
  }
  env::ScopedOverride set(env::Values{{"ORVANTA_PINE_LOCAL_URL", std::string("http://127.0.0.1:9100")}});
  EXPECT_EQ(resolved_or_code(state, "health"), "http://127.0.0.1:9100/health");
}

TEST(PineProxyTest, RetryAfterIsKeptOnlyInItsTwoForms) {
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {"120", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"-1", false},
      {"+5", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Mon, 06 Nov 1994 08:49:37 GMT", false},  // wrong weekday
      {"Sun, 06 Nov 1994 08:49:37 +0000", false},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pine_retry_after(c.text).has_value(), c.kept) << c.text;
}

TEST(PineProxyTest, UpstreamReplyMapping) {
  struct Case {
    int status;
    std::string body;
    std::string retry_after;
    int local_status;
    std::string local_body;  // "" when the service's body is passed on
    bool retry_kept;
  } cases[] = {
      {200, R"({"ok":true})", "", 200, "", false},
      {204, "", "", 502, R"({"detail":{"error":"pine_proxy_invalid_response"}})", false},
      {503, R"({"detail":{"error":"pine_proxy_temporarily_unavailable"}})", "30", 503, "", true},
      {429, R"({"detail":{"error":"account_authorization_temporarily_unavailable"}})", "30", 429, "", true},
      {400, R"({"detail":{"error":"pine_proxy_temporarily_unavailable"}})", "30", 502,
       R"({"detail":{"error":"pine_proxy_invalid_response"}})", false},
      {404, R"({"detail":{"error":"script_missing"}})", "30", 404, "", false},
      {404, R"({"detail":{"error":"   "}})", "", 502, R"({"detail":{"error":"pine_proxy_invalid_response"}})", false},
      {404, R"({"x":1})", "", 502, R"({"detail":{"error":"pine_proxy_invalid_response"}})", false},
      {409, R"({"error":"busy","s":"error"})", "5", 409, "", false},
      {500, "<html>oops</html>", "", 502, R"({"detail":{"error":"pine_proxy_invalid_response"}})", false},
      {302, R"({"detail":{"error":"   "}})", "", 502, R"({"detail":{"error":"pine_proxy_invalid_response"}})", false},
  };
  for (const auto& c : cases) {
    net::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    if (!c.retry_after.empty()) response.headers.push_back({"Retry-After", c.retry_after});
    auto mapped = pine_upstream_response(response);
    if (auto* ok = std::get_if<PineSuccess>(&mapped)) {
      EXPECT_EQ(ok->status, c.local_status) << c.body;
      EXPECT_EQ(ok->body, c.body);
      continue;
    }
    const PineReply& reply = std::get<PineReply>(mapped);
    EXPECT_EQ(reply.status, c.local_status) << c.status << " " << c.body;
    EXPECT_EQ(reply.body, json::parse(c.local_body.empty() ? c.body : c.local_body)) << c.body;
    EXPECT_EQ(reply.retry_after.has_value(), c.retry_kept) << c.body;
  }
}

TEST(PineProxyTest, TransportFailuresAndEditorPickSegments) {
  EXPECT_EQ(map_pine_transport_error({"connect_failed", ""}).status, 503);
  EXPECT_EQ(map_pine_transport_error({"timeout", ""}).status, 503);
  EXPECT_EQ(map_pine_transport_error({"invalid_url", ""}).status, 502);
  EXPECT_EQ(map_pine_transport_error({"recv_failed", ""}).body["detail"]["error"], "pine_proxy_invalid_response");

  EXPECT_EQ(editor_pick_compile_url("http://svc.test/api", "a/b%c d"), "http://svc.test/api/editor_picks/a%2Fb%25c%20d/compile");
  EXPECT_EQ(editor_pick_compile_url("http://svc.test", ".."), "http://svc.test/editor_picks/compile");
  EXPECT_EQ(editor_pick_compile_url("http://svc.test", "."), "http://svc.test/editor_picks/compile");
  EXPECT_EQ(editor_pick_compile_url("no url", "x"), std::nullopt);

  nlohmann::ordered_json wire = visual_wire_json(PineVisualWireRequest{2, std::nullopt});
  EXPECT_EQ(wire.dump(), R"({"version":2,"capabilities":null})");
}

}  // namespace
}  // namespace orv::indicators
