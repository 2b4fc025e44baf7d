/*
 * Answers a query request by passing it to an outside service, and stores or reports the settings
 * that the query needs. All three entry points work on the config under the app data directory,
 * and nothing is kept in memory here between calls. The query runs in a fixed order: settings,
 * body, URL and headers, header check, send, then either an error reply or a reshaped answer.
 * Replies are assembled as JSON text, with the service's own values copied in raw.
 */
#include "backend/market/iwencai_query.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <optional>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market/iwencai_config.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "platform/utf8.hpp"
#include "watch_pools.hpp"

namespace orv::market {
namespace {

// In iwencai_query the guard value marks refusals of the key or body check; the other value marks
// replies from the header check onward, network failures included.
constexpr std::string_view kIwencaiGuard = "inproc-iwencai-guard";
constexpr std::string_view kIwencaiOpenapi = "inproc-iwencai-openapi";
constexpr auto kIwencaiQueryLimit = std::chrono::seconds(30);
constexpr std::size_t kIwencaiDetailChars = 500;

http::Response iwencai_json_reply(unsigned status, std::string body) {
  http::Response res;
  res.status = status;
  res.headers.set("content-type", "application/json");
  res.body = std::move(body);
  return res;
}

// The string member `key` of an object, else `fallback`.
std::string iwencai_text_member(cme::JsonRef obj, std::string_view key, std::string_view fallback) {
  // A member of another type counts as absent: for `page`, {"page":2} gives the fallback "1",
  // while {"page":"2"} gives "2".
  auto m = obj.find(key);
  return m && m->is_string() ? std::string(m->string_value()) : std::string(fallback);
}

// The raw JSON text of a value of `doc`.
std::string_view iwencai_raw(const cme::JsonDocument& doc, cme::JsonRef v) {
  // The result points into the text of `doc`, so `doc` must stay alive while it is used. Copying
  // the slice keeps numbers and member order as the service wrote them.
  return doc.text().substr(v.begin_offset(), v.end_offset() - v.begin_offset());
}

// A base ending in "//" loses both slashes, so the path appended by iwencai_query starts with
// exactly one.
std::string iwencai_without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// A header value that a request may carry: no control characters.
bool iwencai_header_value_ok(std::string_view v) {
  // Read as unsigned char, since with a signed char the UTF-8 bytes from 0x80 up would be negative
  // and fail the `< 0x20` test. CR and LF are refused, so a value cannot end its header line.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The service's body is later copied into JSON replies, which must be valid UTF-8; a body that
// already is comes back unchanged.
std::string iwencai_lossy(std::string text) {
  if (is_valid_utf8(text)) return text;
  return cme::utf8_lossy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The message of an error answer: the first non-blank text among `detail`,
// `message`, `msg`, `error` of an object, else the whole text; trimmed.
std::string iwencai_error_message(const std::string& text) {
  if (auto doc = cme::JsonDocument::parse(text); doc && doc->root().is_object()) {
    // The order of the keys is the priority: {"msg":"busy","detail":" "} skips the blank `detail`
    // and gives "busy". An object without a usable text among the four falls through to the whole
    // body.
    for (std::string_view key : {"detail", "message", "msg", "error"}) {
      auto m = doc->root().find(key);
      if (!m || !m->is_string()) continue;
      std::string_view t = trim_white_space(m->string_value());
      // Copied because `t` may point into `doc`, which ends with this `if` statement.
      if (!t.empty()) return std::string(t);
    }
  }
  return std::string(trim_white_space(text));
}

}  // namespace

std::string iwencai_trace_id() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The generator failed: fall back to a clock-seeded value rather than no id.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The shift runs through 0, 8, .. 56 and starts over, so it stays below the 64 bits of `t`;
    // bytes 0, 8, 16 and 24 hold the same value.
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

http::Response iwencai_error_reply(unsigned status, std::string_view message, std::string_view engine) {
  std::string body = "{\"error\":";
  cme::append_json_string(body, message);
  body += '}';
  http::Response res = iwencai_json_reply(status, std::move(body));
  res.headers.set(std::string(kIwencaiEngineHeader), std::string(engine));
  return res;
}

// `body` is taken by value so that it lives in the coroutine across the wait; `state` is only
// referenced and must outlive the task.
Task<http::Response> iwencai_query(AppState& state, std::string body) {
  const IwencaiConfig config = load_iwencai_config(state.runtime.app_data_dir);
  // Checked before the body is parsed, so a missing key gives 401 even when the body is malformed
  // too.
  if (config.api_key.empty()) co_return iwencai_error_reply(401, "API Key 未配置，请先设置 Key", kIwencaiGuard);
  auto doc = cme::JsonDocument::parse(body);
  if (!doc || !doc->root().is_object()) co_return iwencai_error_reply(400, "无效的请求体", kIwencaiGuard);
  const cme::JsonRef root = doc->root();
  // The trimmed view refers to a temporary that lasts until the end of this statement, hence the
  // copy into a string. This trimmed text is both sent and echoed.
  const std::string query(trim_white_space(iwencai_text_member(root, "query", "")));
  if (query.empty()) co_return iwencai_error_reply(400, "查询条件不能为空", kIwencaiGuard);
  const std::string page = iwencai_text_member(root, "page", "1");
  const std::string limit = iwencai_text_member(root, "limit", "10");
  const std::string call_type = iwencai_text_member(root, "call_type", "normal");

  // A configured `api_url` is the full address and gets no path; only `base_url`, or its default,
  // is extended.
  const std::string url =
      !config.api_url.empty()
          ? iwencai_without_trailing_slashes(config.api_url)
          : iwencai_without_trailing_slashes(config.base_url.empty() ? default_iwencai_base_url() : config.base_url) +
                "/v1/query2data";
  // Built once and used for both the check and the request, so the values checked are the values
  // sent, the trace id included.
  const std::pair<std::string, std::string> headers[] = {
      {"authorization", "Bearer " + config.api_key},
      {"Content-Type", "application/json"},
      {"X-Claw-Call-Type", call_type},
      {"X-Claw-Skill-Id", config.skill_id.empty() ? "hithink-market-query" : config.skill_id},
      {"X-Claw-Skill-Version", config.skill_version.empty() ? "1.0.0" : config.skill_version},
      {"X-Claw-Plugin-Id", config.plugin_id.empty() ? "none" : config.plugin_id},
      {"X-Claw-Plugin-Version", config.plugin_version.empty() ? "none" : config.plugin_version},
      {"X-Claw-Trace-Id", iwencai_trace_id()},
  };
  // `call_type` comes from the request body and other values from the settings, so the check runs
  // before any request is built.
  for (const auto& [name, value] : headers) {
    // Named, never shown: a value may be the key.
    if (!iwencai_header_value_ok(value)) {
      co_return iwencai_error_reply(502, "网络错误: invalid value for header " + name, kIwencaiOpenapi);
    }
  }
  std::string payload = "{\"expand_index\":\"true\",\"is_cache\":\"1\",\"limit\":";
  cme::append_json_string(payload, limit);
  payload += ",\"page\":";
  cme::append_json_string(payload, page);
  payload += ",\"query\":";
  cme::append_json_string(payload, query);
  payload += '}';

  RequestBuilder request = shared_client_request_str(*state.backend_client, "POST", url);
  for (const auto& [name, value] : headers) request.header(name, value);
  request.body(std::move(payload));
  request.request().total_timeout = kIwencaiQueryLimit;
  request.request().max_body_bytes = kJsonReplyCap;
  request.request().follow_redirects = false;  // a 3xx is the service's error status
  // Starts as a failure, so the test below never reads an unset response.
  Result<net::HttpResponse> sent = std::unexpected(Error{"request_failed", "the request was not sent"});
  // The lambda writes to locals by reference; they stay valid because the coroutine is suspended
  // until the send is done.
  co_await run_outbound([&] { sent = request.send(); });
  // The client's texts name a URL without its query.
  if (!sent) co_return iwencai_error_reply(502, "网络错误: " + sent.error().message, kIwencaiOpenapi);

  std::string text = iwencai_lossy(std::move(sent->body));
  const int status = sent->status;
  if (status < 200 || status > 299) {
    // A status that is not three digits cannot be passed on: 1000 is answered as 502, while the
    // error text still says "HTTP 1000".
    const unsigned out_status = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502u;
    const std::string message = iwencai_error_message(text);
    std::string reply = "{\"detail\":";
    cme::append_json_string(reply, cme::truncate_chars(message, kIwencaiDetailChars));
    reply += ",\"error\":";
    cme::append_json_string(reply, "API 请求失败: HTTP " + std::to_string(status));
    reply += '}';
    http::Response res = iwencai_json_reply(out_status, std::move(reply));
    res.headers.set(std::string(kIwencaiEngineHeader), std::string(kIwencaiOpenapi));
    co_return res;
  }
  // The document takes over `text`, and the slices copied below come from it. A 2xx with an empty
  // body, such as 204, fails here and becomes 502.
  auto answer = cme::JsonDocument::parse_owned(std::move(text), cme::kJsonMaxOffsetInput, cme::kJsonMaxDepth);
  if (!answer || !answer->root().is_object()) co_return iwencai_error_reply(502, "API 返回格式异常", kIwencaiOpenapi);
  const cme::JsonRef a = answer->root();
  auto datas = a.find("datas");
  auto code_count = a.find("code_count");
  auto chunks = a.find("chunks_info");
  // Counts rows only when `datas` is an array. With 10 rows and a `code_count` of 57 the reply
  // carries 57 and `returned_count` 10; without `code_count` both are 10.
  const std::size_t returned = datas && datas->is_array() ? datas->size() : 0;
  std::string reply = "{\"chunks_info\":";
  if (chunks) reply += iwencai_raw(*answer, *chunks);
  else reply += "\"\"";
  reply += ",\"code_count\":";
  if (code_count) reply += iwencai_raw(*answer, *code_count);
  else reply += std::to_string(returned);
  reply += ",\"datas\":";
  if (datas) reply += iwencai_raw(*answer, *datas);
  else reply += "[]";
  reply += ",\"limit\":";
  // `limit` and `page` are echoed as the strings used in the request, not as anything the service
  // reports.
  cme::append_json_string(reply, limit);
  reply += ",\"page\":";
  cme::append_json_string(reply, page);
  reply += ",\"query\":";
  cme::append_json_string(reply, query);
  reply += ",\"returned_count\":" + std::to_string(returned) + "}";
  http::Response res = iwencai_json_reply(200, std::move(reply));
  res.headers.set(std::string(kIwencaiEngineHeader), std::string(kIwencaiOpenapi));
  co_return res;
}

http::Response iwencai_save_key(AppState& state, std::string_view body) {
  // Every failure of the save is a 400 with this shape, a failed write included, and carries no
  // engine header.
  auto failure = [](std::string_view message) {
    std::string out = "{\"error\":";
    cme::append_json_string(out, message);
    out += ",\"success\":false}";
    return iwencai_json_reply(400, std::move(out));
  };
  auto doc = cme::JsonDocument::parse(body);
  if (!doc || !doc->root().is_object()) return failure("无效的请求体");
  // The text is parsed as a whole config, so skill and plugin fields found with the key are passed
  // to the save with it; nothing from the stored config is merged in here.
  const IwencaiConfig config = parse_iwencai_config(iwencai_text_member(doc->root(), "api_key", ""));
  if (config.api_key.empty()) return failure("Key 不能为空");
  if (auto saved = save_iwencai_config(state.runtime.app_data_dir, config); !saved) {
    return failure(saved.error().message);
  }
  return iwencai_json_reply(200, "{\"success\":true}");
}

http::Response iwencai_key_status(AppState& state) {
  const IwencaiConfig config = load_iwencai_config(state.runtime.app_data_dir);
  const bool has_key = !config.api_key.empty();
  // Both fields are needed: an id without a version reports false, although iwencai_query would
  // still send that id with version "1.0.0".
  const bool has_skill = !config.skill_id.empty() && !config.skill_version.empty();
  return iwencai_json_reply(200, std::string("{\"has_key\":") + (has_key ? "true" : "false") +
                                     ",\"has_skill_config\":" + (has_skill ? "true" : "false") + "}");
}

}  // namespace orv::market
