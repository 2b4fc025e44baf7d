/*
 * Holds the steps of a Pine compile call: decode the client's JSON, pick the service URL, send the
 * request and turn the result into a reply. Each step returns either its value or a finished error
 * (an http::Response for a bad request, a PineReply for service trouble), so a caller can stop at
 * the first failure. A loopback address from the environment replaces the remote service
 * completely. Upstream bodies are passed on only in recognized shapes; the rest becomes a fixed
 * error code.
 */
#include "backend/indicators/pine_proxy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "json_reader.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"
#include "platform/web_url.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;
namespace urls = boost::urls;

// These go out in the "detail.error" field with status 400, 502 and 503 in this order. The last
// one is also recognized when the upstream service sends it.
constexpr std::string_view kLocalInvalid = "local_pine_url_invalid";
constexpr std::string_view kInvalidResponse = "pine_proxy_invalid_response";
constexpr std::string_view kUnavailable = "pine_proxy_temporarily_unavailable";

// Judges the host as written, without a DNS lookup. All of 127.x.x.x counts for IPv4, and among
// names only "localhost" does, so a name that merely resolves to loopback is refused.
bool pine_loopback_host(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return ascii_lower(u.host_name()) == "localhost";
    default:
      return false;
  }
}

// A local override the loopback rules accept, as "http://<host>:<port>".
std::optional<std::string> pine_local_origin(std::string_view value) {
  auto parsed = urls::parse_absolute_uri(value);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (ascii_lower(u.scheme()) != "http") return std::nullopt;
  if (u.encoded_host().empty() || !pine_loopback_host(u)) return std::nullopt;
  // The URL standard drops a port equal to the scheme's default.
  const auto port = url_port(u);
  if (!port || !*port || **port == 80) return std::nullopt;
  // Only scheme, host and port survive in the result, so a URL carrying user info, a path, a query
  // or a fragment is refused rather than silently shortened.
  if (u.has_userinfo()) return std::nullopt;
  if (!(u.encoded_path().empty() || u.encoded_path() == "/")) return std::nullopt;
  if (u.has_query() || u.has_fragment()) return std::nullopt;
  std::string host = ascii_lower(u.encoded_host_address());
  if (u.host_type() == urls::host_type::ipv6) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(**port);
}

// ---- records ----

Result<uint32_t> pine_read_u32(cme::JsonRef v) {
  auto n = cme::read_u64(v);
  if (!n) {
    // Separates a wrong type from a wrong value: text or 1.5 is an invalid type, while an integer
    // that does not fit, such as -1, is an invalid value.
    cme::Error e = cme::invalid_type(v, "u32");
    if (v.is_number() && v.type() != cme::JsonType::kFloat) e = cme::invalid_value(v, "u32");
    return fail(e.code, e.detail);
  }
  // The value was read as 64 bits, so the range is checked before the cast; 4294967296 would
  // otherwise become 0.
  if (*n > 0xFFFFFFFFull) {
    cme::Error e = cme::invalid_value(v, "u32");
    return fail(e.code, e.detail);
  }
  return static_cast<uint32_t>(*n);
}

// Carries an error back into the decoder's type. pine_read_u32 stored the detail as the message,
// so the text survives the round trip.
cme::Status pine_to_status(const Error& e) { return std::unexpected(cme::Error{e.code, e.message}); }

// A JSON null leaves the optional empty, exactly like an absent field. On a failed read `out` is
// untouched and the reader's error is passed on.
template <class T>
cme::Status pine_assign(std::optional<T>& out, cme::JsonRef v, cme::Result<T> (*read)(cme::JsonRef)) {
  if (v.is_null()) return {};
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Both fields may be missing or null, and both cases leave the optional empty.
cme::Result<PineVisualWireRequest> pine_read_visual_wire(cme::JsonRef v) {
  static constexpr cme::FieldSpec kFields[] = {{"version", cme::Presence::kDefaulted},
                                               {"capabilities", cme::Presence::kDefaulted}};
  static constexpr cme::RecordShape kShape{"struct PineVisualWireRequest", kFields};
  PineVisualWireRequest out;
  // f is the position in kFields, so a change in the table's order must be repeated in the
  // branches here; the same holds for the decoders below.
  auto st = cme::decode_record(v, kShape, [&](std::size_t f, cme::JsonRef x) -> cme::Status {
    if (x.is_null()) return {};
    if (f == 0) {
      auto n = pine_read_u32(x);
      if (!n) return pine_to_status(n.error());
      out.version = *n;
      return {};
    }
    auto list = cme::read_list(x, [](cme::JsonRef e) { return cme::read_text(e); });
    if (!list) return std::unexpected(std::move(list.error()));
    out.capabilities = std::move(*list);
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// pine_assign takes a plain function pointer with exactly this signature, which this wrapper
// provides.
cme::Result<std::string> pine_read_text(cme::JsonRef v) { return cme::read_text(v); }

// There is no general body: a request type without its own specialization does not build.
template <class T>
cme::Result<T> pine_decode(cme::JsonRef root);

template <>
cme::Result<PineCompileRequest> pine_decode<PineCompileRequest>(cme::JsonRef root) {
  // Only "source" is required. It goes through cme::assign, so it does not get the null handling
  // the optional fields have from pine_assign.
  static constexpr cme::FieldSpec kFields[] = {{"source"},
                                               {"name", cme::Presence::kDefaulted},
                                               {"id", cme::Presence::kDefaulted},
                                               {"visual_wire", cme::Presence::kDefaulted}};
  static constexpr cme::RecordShape kShape{"struct PineCompileRequest", kFields};
  PineCompileRequest out;
  auto st = cme::decode_record(root, kShape, [&](std::size_t f, cme::JsonRef x) -> cme::Status {
    switch (f) {
      case 0:
        return cme::assign(out.source, cme::read_text(x));
      case 1:
        return pine_assign(out.name, x, &pine_read_text);
      case 2:
        return pine_assign(out.id, x, &pine_read_text);
      default:
        return pine_assign(out.visual_wire, x, &pine_read_visual_wire);
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <>
cme::Result<ChartLinkCompileRequest> pine_decode<ChartLinkCompileRequest>(cme::JsonRef root) {
  // "id" and "revision" must both be present; only "visual_wire" may be left out or null.
  static constexpr cme::FieldSpec kFields[] = {{"id"}, {"revision"}, {"visual_wire", cme::Presence::kDefaulted}};
  static constexpr cme::RecordShape kShape{"struct ChartLinkCompileRequest", kFields};
  ChartLinkCompileRequest out;
  auto st = cme::decode_record(root, kShape, [&](std::size_t f, cme::JsonRef x) -> cme::Status {
    switch (f) {
      case 0:
        return cme::assign(out.id, cme::read_text(x));
      case 1:
        return cme::assign(out.revision, cme::read_u64(x));
      default:
        return pine_assign(out.visual_wire, x, &pine_read_visual_wire);
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <>
cme::Result<EditorPickCompileRequest> pine_decode<EditorPickCompileRequest>(cme::JsonRef root) {
  static constexpr cme::FieldSpec kFields[] = {{"visual_wire", cme::Presence::kDefaulted}};
  static constexpr cme::RecordShape kShape{"struct EditorPickCompileRequest", kFields};
  EditorPickCompileRequest out;
  // With a single field in the shape, the index carries no information and is ignored.
  auto st = cme::decode_record(root, kShape, [&](std::size_t, cme::JsonRef x) -> cme::Status {
    return pine_assign(out.visual_wire, x, &pine_read_visual_wire);
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Falls back to the code so that the rejection text is not empty just because the detail is.
std::string pine_error_text(const cme::Error& e) { return e.detail.empty() ? e.code : e.detail; }

// The index is checked before the lookup, since it is used directly on a table of seven.
bool pine_is_weekday(std::string_view w, unsigned index) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return index < 7 && kDays[index] == w;
}

// Months count from 1, which leaves 0 free for "not a month". The match is case-sensitive.
int pine_month_index(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == m) return static_cast<int>(i) + 1;
  return 0;
}

// The digit check is needed because from_chars on an int would also accept a minus sign.
bool pine_digits_value(std::string_view s, int& out) {
  if (s.empty() || !all_ascii_digits(s)) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "Www, DD Mon YYYY HH:MM:SS GMT" of a real date whose weekday matches.
bool pine_imf_fixdate(std::string_view t) {
  // The length is tested first; every fixed offset after it relies on 29 characters. The day
  // starts at 5, the month at 8, the year at 12, and hour, minute and second at 17, 20 and 23.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return false;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const int month = pine_month_index(t.substr(8, 3));
  if (!month || !pine_digits_value(t.substr(5, 2), day) || !pine_digits_value(t.substr(12, 4), year) ||
      !pine_digits_value(t.substr(17, 2), hour) || !pine_digits_value(t.substr(20, 2), minute) ||
      !pine_digits_value(t.substr(23, 2), second))
    return false;
  // A leap second written as 60 is refused too.
  if (hour > 23 || minute > 59 || second > 59) return false;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Must come before the conversion to sys_days, which would turn 30 Feb into a day in March
  // instead of failing.
  if (!ymd.ok()) return false;
  // c_encoding() counts from Sunday as 0, the order of the table in pine_is_weekday.
  std::chrono::weekday wd{std::chrono::sys_days(ymd)};
  return pine_is_weekday(t.substr(0, 3), wd.c_encoding());
}

}  // namespace

http::Response pine_json_reply(const PineReply& reply) {
  http::Response res;
  res.status = reply.status;
  res.headers.set("content-type", "application/json");
  res.headers.set("cache-control", "no-store");
  if (reply.retry_after) res.headers.set("retry-after", *reply.retry_after);
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw
  // while the reply is being built.
  res.body = reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
  return res;
}

// Builds {"detail":{"error":code}}, the same shape pine_upstream_response looks for in upstream
// errors.
PineReply pine_error_response(uint16_t status, std::string_view code) {
  return PineReply{json{{"detail", {{"error", std::string(code)}}}}, std::nullopt, status};
}

// Trailing slashes are dropped because the remote path is appended directly and has to bring its
// own leading '/'.
std::string pine_service_base(const AppState& state) {
  std::string base = state.endpoints.auth_api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Once the override is set, the remote service is out of the picture: a bad value gives a 400, not
// a fallback. local_path is expected without a leading '/', since one is inserted here, while
// remote_path needs it.
std::variant<std::string, PineReply> resolve_pine_service_url(const AppState& state, std::string_view local_path,
                                                             std::string_view remote_path) {
  auto local = env::get("ORVANTA_PINE_LOCAL_URL");
  if (!local) {
    std::string url = pine_service_base(state) + std::string(remote_path);
    if (!urls::parse_absolute_uri(url)) return pine_error_response(502, kInvalidResponse);
    return url;
  }
  auto origin = pine_local_origin(*local);
  if (!origin) return pine_error_response(400, kLocalInvalid);
  std::string url = *origin + "/" + std::string(local_path);
  if (!urls::parse_absolute_uri(url)) return pine_error_response(400, kLocalInvalid);
  return url;
}

// Accepts the two forms of Retry-After, a number of seconds or an HTTP date, and returns the text
// unchanged. The number is parsed only to see that it fits 64 bits, so "120" passes and a string
// of thirty nines is dropped.
std::optional<std::string> pine_retry_after(std::string_view text) {
  if (!is_visible_ascii_text(text) || text.empty()) return std::nullopt;
  if (all_ascii_digits(text)) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) return std::string(text);
    return std::nullopt;
  }
  if (pine_imf_fixdate(text)) return std::string(text);
  return std::nullopt;
}

// The order decides which rejection the client sees: content type first, then JSON syntax, then
// the fields of the record.
template <class T>
std::expected<T, http::Response> read_pine_request(const http::Request& request, std::string_view body) {
  if (!http::has_json_content_type(request.headers)) return std::unexpected(http::json_content_type_rejection());
  auto doc = cme::JsonDocument::parse(body);
  if (!doc) return std::unexpected(http::json_syntax_rejection(pine_error_text(doc.error())));
  auto record = pine_decode<T>(doc->root());
  if (!record) return std::unexpected(http::json_data_rejection(pine_error_text(record.error())));
  return std::move(*record);
}

// The template's body exists only in this source file, so each request type used elsewhere must be
// instantiated here. A new type needs a line like these and a pine_decode specialization.
template std::expected<PineCompileRequest, http::Response> read_pine_request<PineCompileRequest>(
    const http::Request&, std::string_view);
template std::expected<ChartLinkCompileRequest, http::Response> read_pine_request<ChartLinkCompileRequest>(
    const http::Request&, std::string_view);
template std::expected<EditorPickCompileRequest, http::Response> read_pine_request<EditorPickCompileRequest>(
    const http::Request&, std::string_view);

// Both keys are always written, with null for what the client left out; an empty capability list
// stays an empty array. The ordered type keeps "version" ahead of "capabilities".
nlohmann::ordered_json visual_wire_json(const std::optional<PineVisualWireRequest>& wire) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = wire && wire->version ? nlohmann::ordered_json(*wire->version) : nlohmann::ordered_json(nullptr);
  out["capabilities"] =
      wire && wire->capabilities ? nlohmann::ordered_json(*wire->capabilities) : nlohmann::ordered_json(nullptr);
  return out;
}

// Can return null when no client is configured. The caller has to check, because send_pine_request
// uses the pointer without a test.
std::shared_ptr<net::HttpClient> pine_http_client() {
  auto holder = compile_service_client();
  if (!holder || !*holder) return nullptr;
  return shared_http_client(**holder);
}

// Failures to connect and timeouts become 503; every other code, including "request_failed",
// becomes 502.
PineReply map_pine_transport_error(const Error& e) {
  const bool unavailable = e.code == "connect_failed" || e.code == "dns_failure" || e.code == "tls_failed" ||
                           e.code == "timeout" || e.code == "head_timeout" || e.code == "body_timeout";
  return unavailable ? pine_error_response(503, kUnavailable) : pine_error_response(502, kInvalidResponse);
}

// The client is held by value, so it stays alive until the send is done. The lambda refers to
// locals of this coroutine, which is sound because the call is awaited before the frame ends.
Task<Result<net::HttpResponse>> send_pine_request(std::shared_ptr<net::HttpClient> client, net::HttpRequest request,
                                                  std::chrono::milliseconds limit) {
  request.total_timeout = limit;
  request.max_body_bytes = kJsonReplyCap;  // longer: an invalid response
  // This placeholder remains the result if the callback never assigns one.
  Result<net::HttpResponse> out = fail("request_failed", "not sent");
  co_await run_outbound([&] { out = client->send(request); });
  co_return out;
}

std::variant<PineSuccess, PineReply> pine_upstream_response(const net::HttpResponse& response) {
  // The range test precedes the narrowing to 16 bits, where a value like 65736 would turn into
  // 200.
  const uint16_t status =
      response.status >= 100 && response.status <= 999 ? static_cast<uint16_t>(response.status) : 502;
  std::optional<std::string> retry_after;
  if (auto h = response.header("retry-after")) retry_after = pine_retry_after(*h);
  // Even a successful reply must be valid JSON. The parsed form only proves that; PineSuccess
  // carries the original text.
  json body = orv::parse_json_or_discarded(response.body);
  if (body.is_discarded()) return pine_error_response(502, kInvalidResponse);
  if (status >= 200 && status <= 299) return PineSuccess{status, response.body};

  if (body.is_object()) {
    // First accepted error shape: "s" equal to "error" with a non-blank "error" text. It keeps the
    // upstream status but not Retry-After.
    auto s = body.find("s");
    auto error = body.find("error");
    if (s != body.end() && *s == "error" && error != body.end() && error->is_string() &&
        !user_data::trim_unicode(error->get_ref<const std::string&>()).empty())
      return PineReply{std::move(body), std::nullopt, status};
  }
  // Second accepted shape: a non-blank text under "detail.error". The pointer looks into body, so
  // it must not be used once body has been moved into a reply.
  const json* code = nullptr;
  if (body.is_object()) {
    auto detail = body.find("detail");
    if (detail != body.end() && detail->is_object()) {
      auto e = detail->find("error");
      if (e != detail->end() && e->is_string()) code = &*e;
    }
  }
  if (!code || user_data::trim_unicode(code->get_ref<const std::string&>()).empty())
    return pine_error_response(502, kInvalidResponse);
  const std::string& c = code->get_ref<const std::string&>();
  // A temporary failure is believed only with a matching status: 408, 429 or 5xx. The same code
  // with 404, for example, contradicts itself and becomes a 502. This is the only branch that
  // passes Retry-After on.
  if (c == kUnavailable || c == "account_authorization_temporarily_unavailable") {
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
      return PineReply{std::move(body), std::move(retry_after), status};
    return pine_error_response(502, kInvalidResponse);
  }
  // Other codes keep their body and status, and a Retry-After header sent with them is dropped.
  return PineReply{std::move(body), std::nullopt, status};
}

}  // namespace orv::indicators
