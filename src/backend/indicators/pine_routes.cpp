#include "backend/indicators/pine_routes.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/account/chart_link_id.hpp"
#include "backend/core/http_client.hpp"
#include "backend/indicators/indicator_options.hpp"
#include "backend/indicators/pine_proxy.hpp"
#include "platform/ascii_text.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"
#include "platform/json_text.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kPineInvalid = "pine_proxy_invalid_response";

http::Response pine_plain_json(uint16_t status, std::string body) {
  http::Response res;
  res.status = status;
  res.headers.set("content-type", "application/json");
  res.body = std::move(body);
  return res;
}

http::Response pine_health_error(std::string_view message) {
  ordered body = ordered::object();
  body["s"] = "error";
  body["error"] = std::string(message);
  return pine_plain_json(503, body.dump());
}

net::HttpRequest pine_post(std::string url, std::string body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(body);
  return req;
}

// client_version and collections after the optional visual_wire, in that order.
std::string pine_upstream_body(const AppState& state, const std::optional<PineVisualWireRequest>* wire) {
  ordered body = ordered::object();
  if (wire && *wire) body["visual_wire"] = visual_wire_json(**wire);
  body["client_version"] = state.runtime.app_version;
  body["collections"] = ordered::array({"editor", "orv_hot"});
  return body.dump();
}

// Sends a Pine request and maps its answer; `plain_success` answers a 2xx as a
// plain 200 JSON response (the compile route), else with its own status.
Task<http::Response> pine_forward(std::shared_ptr<net::HttpClient> client, net::HttpRequest request,
                                  std::chrono::milliseconds limit, bool plain_success) {
  auto sent = co_await send_pine_request(std::move(client), std::move(request), limit);
  if (!sent) co_return pine_json_reply(map_pine_transport_error(sent.error()));
  auto mapped = pine_upstream_response(*sent);
  if (auto* reply = std::get_if<PineReply>(&mapped)) co_return pine_json_reply(*reply);
  auto& ok = std::get<PineSuccess>(mapped);
  if (plain_success) co_return pine_plain_json(200, std::move(ok.body));
  http::Response res = pine_plain_json(ok.status, std::move(ok.body));
  res.headers.set("cache-control", "no-store");
  co_return res;
}

bool pine_keep_in_segment(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
      return false;
    default:
      return true;
  }
}

std::string pine_encode_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (pine_keep_in_segment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

Task<http::Response> pine_usage_forward(AppState& state, std::optional<json> report) {
  const http::Response unavailable = pine_json_reply(PineReply{json{{"s", "usage_unavailable"}}, std::nullopt, 503});
  auto client = pine_http_client();
  if (!client) co_return unavailable;
  net::HttpRequest req;
  req.url = pine_service_base(state) + "/pine/usage";
  if (report) req = pine_post(req.url, json{{"report", std::move(*report)}}.dump(-1, ' ', false, json::error_handler_t::replace));
  req.total_timeout = indicator_route_options(state).pine_usage;
  int status = 0;
  std::string body;
  bool too_long = false;
  Result<void> sent = fail("request_failed");
  net::ResponseSink sink;
  sink.on_head = [&](int s, std::string_view, const std::vector<net::Header>&) {
    status = s;
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > 4096) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  co_await run_outbound([&] { sent = client->send_streaming(req, sink); });
  if (!sent || too_long) co_return unavailable;
  json parsed = parse_json_or_discarded(body);
  if (parsed.is_discarded()) co_return unavailable;
  const uint16_t code = status >= 100 && status <= 999 ? static_cast<uint16_t>(status) : 502;
  co_return pine_json_reply(PineReply{std::move(parsed), std::nullopt, code});
}

}  // namespace

std::optional<std::string> editor_pick_compile_url(std::string_view base, std::string_view indicator_id) {
  std::string root = std::string(base) + "/";
  auto parsed = boost::urls::parse_absolute_uri(root);
  if (!parsed || !parsed->encoded_path().starts_with("/")) return std::nullopt;
  root.pop_back();
  for (std::string_view seg : {std::string_view("editor_picks"), indicator_id, std::string_view("compile")}) {
    if (seg == "." || seg == "..") continue;
    root += "/" + pine_encode_segment(seg);
  }
  return root;
}

Task<http::Response> pine_compile_handler(AppStateHandle state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  auto record = read_pine_request<PineCompileRequest>(request, *body);
  if (!record) co_return std::move(record.error());
  auto url = resolve_pine_service_url(*state, "v1/pine/compile", "/pine/compile");
  if (auto* reply = std::get_if<PineReply>(&url)) co_return pine_json_reply(*reply);
  auto client = pine_http_client();
  if (!client) co_return pine_json_reply(pine_error_response(502, kPineInvalid));
  ordered upstream = ordered::object();
  upstream["source"] = record->source;
  if (record->name) upstream["name"] = *record->name;
  if (record->id) upstream["id"] = *record->id;
  if (record->visual_wire) upstream["visual_wire"] = visual_wire_json(record->visual_wire);
  upstream["client_version"] = state->runtime.app_version;
  co_return co_await pine_forward(client, pine_post(std::get<std::string>(url), upstream.dump()),
                                  indicator_route_options(*state).pine_compile, true);
}

Task<http::Response> chart_link_compile_handler(AppStateHandle state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  auto record = read_pine_request<ChartLinkCompileRequest>(request, *body);
  if (!record) co_return std::move(record.error());
  const std::string* id = request.param("id");
  if (!id || !is_valid_chart_link_id(*id)) co_return pine_json_reply(pine_error_response(400, "chart_link_invalid"));
  json upstream = json::object();
  upstream["id"] = record->id;
  upstream["revision"] = record->revision;
  if (record->visual_wire) {
    upstream["visual_wire"] = json{
        {"capabilities", record->visual_wire->capabilities ? json(*record->visual_wire->capabilities) : json(nullptr)},
        {"version", record->visual_wire->version ? json(*record->visual_wire->version) : json(nullptr)}};
  } else {
    upstream["visual_wire"] = nullptr;
  }
  auto client = pine_http_client();
  if (!client) co_return pine_json_reply(pine_error_response(502, kPineInvalid));
  std::string url = pine_service_base(*state) + "/pine/chart-links/" + *id + "/compile";
  co_return co_await pine_forward(client, pine_post(std::move(url), upstream.dump()),
                                  indicator_route_options(*state).pine_compile, false);
}

Task<http::Response> editor_pick_compile_handler(AppStateHandle state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  auto record = read_pine_request<EditorPickCompileRequest>(request, *body);
  if (!record) co_return std::move(record.error());
  const std::string* id = request.param("indicator_id");
  auto url = editor_pick_compile_url(pine_service_base(*state), id ? *id : std::string());
  if (!url) co_return pine_json_reply(pine_error_response(502, kPineInvalid));
  auto client = pine_http_client();
  if (!client) co_return pine_json_reply(pine_error_response(502, kPineInvalid));
  co_return co_await pine_forward(client, pine_post(std::move(*url), pine_upstream_body(*state, &record->visual_wire)),
                                  indicator_route_options(*state).pine_compile, false);
}

Task<http::Response> editor_picks_handler(AppStateHandle state, http::Request&) {
  auto client = pine_http_client();
  if (!client) co_return pine_json_reply(pine_error_response(502, kPineInvalid));
  std::string url = pine_service_base(*state) + "/editor_picks";
  co_return co_await pine_forward(client, pine_post(std::move(url), pine_upstream_body(*state, nullptr)),
                                  indicator_route_options(*state).pine_editor_picks, false);
}

Task<http::Response> pine_health_handler(AppStateHandle state, http::Request& request) {
  static constexpr std::array<std::string_view, 1> kKeys = {"source"};
  auto fields = http::read_query_fields(request.query(), kKeys);
  if (!fields) co_return std::move(fields.error());
  const std::optional<std::string>& source = (*fields)[0];
  std::string url;
  if (source && *source == "editor") {
    url = pine_service_base(*state) + "/pine/health";
    if (!boost::urls::parse_absolute_uri(url)) co_return pine_json_reply(pine_error_response(502, kPineInvalid));
  } else {
    auto resolved = resolve_pine_service_url(*state, "health", "/pine/health");
    if (auto* reply = std::get_if<PineReply>(&resolved)) co_return pine_json_reply(*reply);
    url = std::get<std::string>(resolved);
  }
  // The compile service's own client, like every other Pine call: it follows
  // no redirect, so the health check ends at the service it names.
  auto client = pine_http_client();
  if (!client) co_return pine_health_error("Pine 编译服务暂时不可用");
  net::HttpRequest req;
  req.url = std::move(url);
  req.total_timeout = indicator_route_options(*state).pine_health;
  req.max_body_bytes = kJsonReplyCap;
  net::TransferFailure failure;
  req.failure_detail = &failure;
  Result<net::HttpResponse> sent = fail("request_failed");
  co_await run_outbound([&] { sent = client->send(req); });
  if (!sent) {
    if (failure.head_status > 0) co_return pine_health_error("Pine 编译服务响应读取失败，请稍后重试");
    co_return pine_health_error("Pine 编译服务暂时不可用");
  }
  const uint16_t status = sent->status >= 100 && sent->status <= 999 ? static_cast<uint16_t>(sent->status) : 502;
  // The reply goes on as it came, so it must be a strict JSON text.
  if (!orv::json_text_accepted(sent->body)) co_return pine_health_error("Pine 编译服务返回异常，请稍后重试");
  co_return pine_plain_json(status, std::move(sent->body));
}

Task<http::Response> pine_usage_get_handler(AppStateHandle state, http::Request&) {
  co_return co_await pine_usage_forward(*state, std::nullopt);
}

Task<http::Response> pine_usage_post_handler(AppStateHandle state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  json report = orv::parse_json_or_discarded(*body);
  if (report.is_discarded()) {
    json probe;
    co_return http::json_syntax_rejection(orv::parse_json_text(*body, probe).error);
  }
  if (const std::string* origin = request.headers.find("origin")) {
    const std::string* host = request.headers.find("host");
    const bool same = host && is_visible_ascii_text(*host) && is_visible_ascii_text(*origin) &&
                      *origin == "http://" + *host;
    if (!same) co_return pine_json_reply(PineReply{json{{"s", "usage_rejected"}}, std::nullopt, 403});
  }
  co_return co_await pine_usage_forward(*state, std::move(report));
}

}  // namespace orv::indicators
