/*
 * Builds data-service and signing URLs, fetches them with GET under a time and size limit, and
 * turns each outcome into either a body or an Error. data_server_url attaches the token.
 * data_server_get streams the reply and sorts failures by whether a response head arrived.
 * cos_sign_url chains cos_sign_request_url, data_server_get and read_cos_sign_response. Failure
 * texts pass through data_server_failure, which takes the code from the text itself, so the
 * wording before the first colon is part of the contract. Token and timeout are looked up in the
 * environment on each call rather than cached.
 */
#include "backend/history/history_data_server.hpp"

#include <charconv>
#include <optional>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_query.hpp"
#include "json_reader.hpp"
#include "platform/environment.hpp"
#include "platform/outbound_http.hpp"

namespace orv::history {
namespace {

// An unlisted status yields an empty phrase, which data_server_status_failure relies on to leave
// out the separating space: 404 becomes "404 Not Found", 499 stays "499".
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// An empty text counts as blank too, because the search for a non-space character then also ends
// in npos.
bool is_blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The client's description of a failure, naming the URL without its query.
std::string client_failure_detail(const Error& error, std::string_view url) {
  return error.message + " for url (" + url_without_query(url) + ")";
}

// The order matters: read_cos_sign_response tells the two fields apart by index, so `download_url`
// has to stay at position 0.
constexpr cme::FieldSpec kCosSignFields[] = {{"download_url", cme::Presence::kDefaulted},
                                             {"url", cme::Presence::kDefaulted}};
constexpr cme::RecordShape kCosSignShape{"struct CosSignResponse", kCosSignFields, /*strict=*/false,
                                         /*object_only=*/true};

}  // namespace

std::string data_server_token() {
  if (auto value = env::get("ORV_DATA_SERVER_TOKEN")) return *value;
  return std::string(kDefaultDataServerToken);
}

// A malformed setting gives 5 seconds instead of an error. Only digits may follow the single
// optional plus sign, so "-3" and "abc" give 5 while "+12" gives 12.
std::chrono::seconds data_server_timeout() {
  std::optional<std::string> text = env::get("ORV_DATA_SERVER_TIMEOUT");
  if (!text) return std::chrono::seconds(5);
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::chrono::seconds(5);
  for (char c : digits)
    if (c < '0' || c > '9') return std::chrono::seconds(5);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The characters are all digits by now, so what is caught here is a number too large for 64
  // bits. It falls back to 5 seconds and does not reach the cap below.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::chrono::seconds(5);
  // Cap far beyond any sensible limit so the duration cannot overflow.
  constexpr uint64_t kMaxSeconds = 86400ull * 365;
  return std::chrono::seconds(std::max<uint64_t>(1, std::min(value, kMaxSeconds)));
}

std::string data_server_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    url = std::string(path);
  } else {
    while (path.starts_with('/')) path.remove_prefix(1);
    url = std::string(base) + "/" + std::string(path);
  }
  // A path may bring its own query, which the token then extends: "/manifest/symbol?symbol=600000"
  // continues with "&token=", while "/a/b" gets "?token=".
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "token=" + percent_encode_component(data_server_token());
  return url;
}

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::string data_server_status_failure(unsigned status, std::string_view url) {
  std::string phrase(reason_phrase(status));
  std::string code = std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
  std::string kind = status >= 500 ? "server error" : "client error";
  return "server_package_http_status: HTTP status " + kind + " (" + code + ") for url (" + url_without_query(url) +
         ")";
}

// The code is copied out before the text is moved into the message. A text without a colon, such
// as "server_package_read_timeout", is its own code, since find returns npos and substr then takes
// everything.
Error data_server_failure(std::string text) {
  std::string code = text.substr(0, text.find(':'));
  return Error{std::move(code), std::move(text)};
}

// The URL is taken by value so that the coroutine owns it while suspended. The sink callbacks and
// `send` refer to locals by reference, and those are read only after run_outbound has been
// awaited.
Task<Result<std::string>> data_server_get(AppState& state, std::string url, std::uint64_t max_bytes) {
  const std::chrono::milliseconds limit = data_server_timeout();
  std::shared_ptr<net::HttpClient> client = shared_http_client(*state.backend_client);
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.head_timeout = limit;
  request.body_timeout = limit;
  request.max_body_bytes = max_bytes;

  bool head_seen = false;
  int status = 0;
  std::string body;
  Result<void> sent;
  net::ResponseSink sink;
  sink.on_head = [&](int code, std::string_view, const std::vector<net::Header>&) {
    head_seen = true;
    status = code;
    return code < 400;  // a failing status is reported without reading its body
  };
  sink.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto send = [&] { sent = client->send_streaming(request, sink); };
  co_await run_outbound(send);

  // The status is tested before `sent`, because on_head stops the transfer itself for 400 and
  // above, and that stop must be reported as an HTTP status and not as a transport failure.
  if (head_seen && status >= 400) co_return std::unexpected(data_server_failure(data_server_status_failure(status, url)));
  if (!sent) {
    const std::string& code = sent.error().code;
    // Whether a head arrived separates the two failure families: without one the request itself
    // failed, with one the reading of the body did. Each family has its own timeout text, which
    // carries no URL.
    if (!head_seen) {
      if (code == "head_timeout" || code == "timeout")
        co_return std::unexpected(data_server_failure("server_package_request_timeout"));
      co_return std::unexpected(
          data_server_failure("server_package_request_failed: " + client_failure_detail(sent.error(), url)));
    }
    if (code == "body_timeout" || code == "timeout")
      co_return std::unexpected(data_server_failure("server_package_read_timeout"));
    co_return std::unexpected(
        data_server_failure("server_package_read_failed: " + client_failure_detail(sent.error(), url)));
  }
  co_return body;
}

// Unknown members are tolerated because the shape is not strict, but a null, a number or a
// repeated field fails the decoding. An absent field leaves its optional empty and is judged only
// by the choice at the end.
Result<std::string> read_cos_sign_response(std::string_view body) {
  auto doc = cme::JsonDocument::parse(body, cme::JsonSource::kDocument);
  if (!doc) return std::unexpected(data_server_failure("cos_sign_json: " + doc.error().detail));
  std::optional<std::string> download_url;
  std::optional<std::string> url;
  auto read = cme::decode_record(doc->root(), kCosSignShape, [&](std::size_t field, cme::JsonRef value) {
    return cme::assign(field == 0 ? download_url : url, cme::read_text(value));
  });
  if (!read) return std::unexpected(data_server_failure("cos_sign_json: " + read.error().detail));
  if (download_url && !is_blank_text(*download_url)) return *download_url;
  if (url && !is_blank_text(*url)) return *url;
  return std::unexpected(data_server_failure("cos_sign_missing_url"));
}

// The key is encoded as one query component, so its slashes are escaped as well: "a/b c" becomes
// "a%2Fb%20c".
std::string cos_sign_request_url(std::string_view auth_api, std::string_view storage_key) {
  while (auth_api.ends_with('/')) auth_api.remove_suffix(1);
  return std::string(auth_api) + "/downloads/cos/sign?key=" + percent_encode_component(storage_key);
}

Task<Result<std::string>> cos_sign_url(AppState& state, std::string storage_key) {
  const std::string url = cos_sign_request_url(state.endpoints.auth_api, storage_key);
  Result<std::string> body = co_await data_server_get(state, url, kSmallReplyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return read_cos_sign_response(*body);
}

}  // namespace orv::history
