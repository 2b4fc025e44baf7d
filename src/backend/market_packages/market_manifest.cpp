/*
 * Turns the JSON of a package manifest and of a grant reply into records, works out the object key
 * of a package, and obtains its download URL with one POST to the account service. Both parsers
 * take the same path: parse_strict refuses malformed text and repeated names, RecordReader checks
 * the shape and fetches members by index, and read_list reads the nested records. The name tables
 * tie these together, because a member's index is also its position when a record is written as an
 * array. market_grant_request chains the URL, body, parsing and choice helpers around the
 * exchange.
 */
#include "backend/market_packages/market_manifest.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <span>

#include "backend/core/http_client.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/http_status_text.hpp"
#include "platform/json_document.hpp"
#include "platform/json_text.hpp"
#include "platform/text_encoding.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

// What the record readers below read of a document: a record's member names
// in table order, and which member (if any) is a list of which record.
struct RecordShape {
  // The position in this list is the member's index everywhere: in `list_member`, in RecordReader
  // and in the array form of a record.
  std::span<const char* const> names;
  int list_member = -1;
  const RecordShape* list_of = nullptr;
};

// Parses `text` and refuses a member named twice, counted only where a record
// reads it: in objects read as records, among the names the record reads.
// Members the records skip (and everything inside them) are not looked at.
Result<json> parse_strict(std::string_view text, const RecordShape& root) {
  // One whole text, as the document readers take it: no byte-order mark
  // (which the parser skips), nothing after a NUL (where it stops), the depth cap.
  if (std::string refused = json_byte_order_mark_error(text); !refused.empty()) return fail("json_invalid", refused);
  if (std::string refused = json_nesting_error(text); !refused.empty()) return fail("json_invalid", refused);
  if (std::string refused = json_trailing_nul_error(text); !refused.empty()) return fail("json_invalid", refused);
  // One frame for each container that is open at this point of the text. With neither `record` nor
  // `elements` set, a container is being skipped, and so is everything inside it.
  struct Frame {
    const RecordShape* record = nullptr;    // this container is read as a record
    const RecordShape* elements = nullptr;  // this array's elements are records
    bool array = false;
    std::size_t index = 0;  // next element position (arrays)
    std::string last_key;   // objects
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Frame> stack;
  // Holds the first repeated name only; it is reported after the parse, so a syntax error takes
  // precedence.
  std::string duplicate;
  // The role of a container or value that starts inside the top frame.
  auto child_role = [&](Frame& child) {
    if (stack.empty()) {
      child.record = &root;
      return;
    }
    Frame& parent = stack.back();
    // An element of a record list is a record whether it is written as an object or as an array,
    // so its kind is not asked here.
    if (parent.elements) {
      child.record = parent.elements;
      return;
    }
    if (!parent.record || parent.record->list_member < 0) return;
    const auto member = static_cast<std::size_t>(parent.record->list_member);
    // In the array form the position decides: for ["1","p","t",[...]] three values have moved
    // `index` to 3, which is the place of `files`. In the object form the last key seen does.
    const bool is_list = parent.array ? parent.index == member
                                      : parent.last_key == parent.record->names[member];
    // An object in the place of a list gets no role; read_list refuses it later with a type error.
    if (is_list && child.array) child.elements = parent.record->list_of;
  };
  const JsonWatch watch = [&](JsonWatchEvent event, std::size_t, std::string_view key) {
    using E = JsonWatchEvent;
    if (event == E::kObjectStart || event == E::kArrayStart) {
      Frame child;
      child.array = event == E::kArrayStart;
      // The role must be settled before the parent's index moves on, since it compares that index
      // with the list's position, and before the push, after which back() would be the child
      // itself.
      child_role(child);
      if (!stack.empty() && stack.back().array) ++stack.back().index;
      stack.push_back(std::move(child));
    } else if (event == E::kObjectEnd || event == E::kArrayEnd) {
      if (!stack.empty()) stack.pop_back();
    } else if (event == E::kKey && !stack.empty()) {
      Frame& top = stack.back();
      // Remembered even in skipped objects; a container that starts next is the value of this key.
      top.last_key = std::string(key);
      if (top.record && duplicate.empty()) {
        for (const char* name : top.record->names) {
          if (top.last_key != name) continue;
          // A parsed object holds one value for each name, so a repetition can only be noticed
          // here, while the text is read: {"version":"a","version":"b"} ends in "duplicate field
          // `version`".
          if (!top.keys.insert(top.last_key).second) duplicate = top.last_key;
        }
      }
    } else if (event == E::kValue && !stack.empty() && stack.back().array) {
      ++stack.back().index;
    }
  };
  json value;
  try {
    parse_json_watched(text, value, watch);
  } catch (const json::exception& e) {
    return fail("json_invalid", e.what());
  }
  if (!duplicate.empty()) return fail("json_invalid", "duplicate field `" + duplicate + "`");
  return value;
}

// Members of one record, read from an object or from an array in table order.
class RecordReader {
 public:
  // Keeps a reference to the value and a view of the names, so both must outlive the reader.
  RecordReader(const json& value, std::span<const char* const> names) : value_(value), names_(names) {}

  // To be called before any member is read, because member() treats whatever is not an object as
  // an array. A short array is accepted and its trailing members count as absent; a grant of three
  // elements fails with "invalid length 3, expected a grant of at most 2 members".
  Result<void> check_shape(std::string_view record) const {
    if (value_.is_object()) return {};
    if (value_.is_array()) {
      if (value_.size() > names_.size())
        return fail("json_invalid", "invalid length " + std::to_string(value_.size()) + ", expected a " +
                                        std::string(record) + " of at most " + std::to_string(names_.size()) +
                                        " members");
      return {};
    }
    return fail("json_invalid", "invalid type: " + std::string(value_.type_name()) + ", expected " +
                                    std::string(record));
  }

  // Null means absent. A JSON null is a member that is present, so the typed readers below refuse
  // it instead of taking it as missing.
  const json* member(size_t index) const {
    if (value_.is_object()) {
      auto it = value_.find(names_[index]);
      return it == value_.end() ? nullptr : &*it;
    }
    return index < value_.size() ? &value_[index] : nullptr;
  }

  // Has three outcomes: an error for a wrong type, no value for an absent member, and the text.
  // Whether absence is allowed is left to the caller.
  Result<std::optional<std::string>> text(size_t index) const {
    const json* v = member(index);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return type_error(index, *v, "a string");
    return std::optional<std::string>{v->get<std::string>()};
  }

  Result<std::uint64_t> unsigned64(size_t index) const {
    const json* v = member(index);
    if (!v) return std::uint64_t{0};
    // Negative numbers and numbers with a fraction or exponent are refused, 12.0 included; an
    // absent member reads as 0.
    if (!v->is_number_unsigned()) return type_error(index, *v, "an unsigned 64-bit integer");
    return v->get<std::uint64_t>();
  }

  Result<void> missing(size_t index) const {
    return fail("json_invalid", std::string("missing field `") + names_[index] + "`");
  }

  std::unexpected<Error> type_error(size_t index, const json& v, std::string_view expected) const {
    return fail("json_invalid", std::string("invalid type for `") + names_[index] + "`: " + v.type_name() +
                                    ", expected " + std::string(expected));
  }

 private:
  const json& value_;
  std::span<const char* const> names_;
};

// The readers below address these names by number, so a change of order must be made there and in
// the shapes too.
constexpr const char* kItemNames[] = {"file", "cos_key", "object_key", "sha256", "bytes"};
constexpr const char* kManifestNames[] = {"version", "version_prefix", "updated_at", "files"};
constexpr const char* kGrantNames[] = {"key", "url"};
constexpr const char* kGrantReplyNames[] = {"grants"};
constexpr RecordShape kItemShape{kItemNames};
// 3 is the position of "files", whose elements are read as manifest items.
constexpr RecordShape kManifestShape{kManifestNames, 3, &kItemShape};
constexpr RecordShape kGrantShape{kGrantNames};
constexpr RecordShape kGrantReplyShape{kGrantReplyNames, 0, &kGrantShape};

// Only `file` is required. Absent texts stay empty and absent `bytes` stay 0, and
// manifest_object_key copes with empty keys.
Result<MarketManifestItem> read_manifest_item(const json& value) {
  RecordReader r(value, kItemNames);
  if (auto ok = r.check_shape("manifest item"); !ok) return std::unexpected(ok.error());
  MarketManifestItem item;
  auto file = r.text(0);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::unexpected(r.missing(0).error());
  item.file = std::move(**file);
  // In the order of members 1 to 3 of kItemNames, hence the i - 1 below.
  std::string* texts[] = {&item.cos_key, &item.object_key, &item.sha256};
  for (size_t i = 1; i <= 3; ++i) {
    auto t = r.text(i);
    if (!t) return std::unexpected(t.error());
    if (*t) *texts[i - 1] = std::move(**t);
  }
  auto bytes = r.unsigned64(4);
  if (!bytes) return std::unexpected(bytes.error());
  item.bytes = *bytes;
  return item;
}

// Both members are required, but either may be an empty text; choose_grant_url passes over grants
// without a URL.
Result<MarketGrant> read_grant(const json& value) {
  RecordReader r(value, kGrantNames);
  if (auto ok = r.check_shape("grant"); !ok) return std::unexpected(ok.error());
  MarketGrant grant;
  std::string* texts[] = {&grant.key, &grant.url};
  for (size_t i = 0; i < 2; ++i) {
    auto t = r.text(i);
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::unexpected(r.missing(i).error());
    *texts[i] = std::move(**t);
  }
  return grant;
}

// A list member read element by element with `read`.
template <class T, class F>
Result<std::vector<T>> read_list(const RecordReader& r, size_t index, F read) {
  std::vector<T> out;
  const json* v = r.member(index);
  // An absent list is an empty one, not an error.
  if (!v) return out;
  if (!v->is_array()) return r.type_error(index, *v, "a sequence");
  for (const json& element : *v) {
    auto one = read(element);
    // The first bad element fails the whole list; no partial result is returned.
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

// An empty object gives an empty manifest without an error, since no top-level member is required.
// The reader refers into `value`, which therefore stays alive to the end.
Result<MarketManifest> parse_market_manifest(std::string_view json_text) {
  auto value = parse_strict(json_text, kManifestShape);
  if (!value) return std::unexpected(value.error());
  RecordReader r(*value, kManifestNames);
  if (auto ok = r.check_shape("manifest"); !ok) return std::unexpected(ok.error());
  MarketManifest manifest;
  std::string* texts[] = {&manifest.version, &manifest.version_prefix, &manifest.updated_at};
  for (size_t i = 0; i < 3; ++i) {
    auto t = r.text(i);
    if (!t) return std::unexpected(t.error());
    if (*t) *texts[i] = std::move(**t);
  }
  auto files = read_list<MarketManifestItem>(r, 3, read_manifest_item);
  if (!files) return std::unexpected(files.error());
  manifest.files = std::move(*files);
  return manifest;
}

// An empty object passes here as a reply without grants; the failure then comes from
// choose_grant_url.
Result<MarketGrantResponse> parse_market_grant_response(std::string_view json_text) {
  auto value = parse_strict(json_text, kGrantReplyShape);
  if (!value) return std::unexpected(value.error());
  RecordReader r(*value, kGrantReplyNames);
  if (auto ok = r.check_shape("grant reply"); !ok) return std::unexpected(ok.error());
  auto grants = read_list<MarketGrant>(r, 0, read_grant);
  if (!grants) return std::unexpected(grants.error());
  return MarketGrantResponse{std::move(*grants)};
}

// Compares names exactly, case included; among items with one name the first wins. The result is a
// copy and does not depend on `files`.
std::optional<MarketManifestItem> find_manifest_item(const std::vector<MarketManifestItem>& files,
                                                     std::string_view file_name) {
  for (const auto& item : files)
    if (item.file == file_name) return item;
  return std::nullopt;
}

// The first key that is not blank wins, `cos_key` before `object_key`. Otherwise the key is built
// from the prefix: " /market/v7/ " and "a.gz" give "market/v7/a.gz". A prefix of nothing but
// slashes counts as none and leads to the fixed folder.
std::string manifest_object_key(const MarketManifest& manifest, const MarketManifestItem& item) {
  if (auto k = trim_white_space(item.cos_key); !k.empty()) return std::string(k);
  if (auto k = trim_white_space(item.object_key); !k.empty()) return std::string(k);
  std::string_view prefix = trim_white_space(manifest.version_prefix);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (!prefix.empty()) return std::string(prefix) + "/" + item.file;
  return "market/packages/" + item.file;
}

// Trailing slashes are dropped first, so that a base with or without them gives the same URL with
// a single slash at the joint.
std::string market_grant_url(std::string_view auth_api) {
  while (!auth_api.empty() && auth_api.back() == '/') auth_api.remove_suffix(1);
  return std::string(auth_api) + "/downloads/market/grant";
}

std::string market_grant_body(std::string_view object_key, std::string_view file_name,
                              std::string_view app_version) {
  json body = {{"reason", "market_package_refresh"},
               {"client_version", std::string(app_version)},
               {"items", json::array({json{{"key", std::string(object_key)}, {"file", std::string(file_name)}}})}};
  // With `replace`, bytes that are not valid UTF-8 become U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A grant for exactly this key wins wherever it stands; failing that, the first one with a URL is
// used. With grants a (no URL), b and c, asking for c gives c's URL and asking for a gives b's.
Result<std::string> choose_grant_url(const MarketGrantResponse& reply, std::string_view object_key) {
  const MarketGrant* fallback = nullptr;
  for (const auto& grant : reply.grants) {
    if (grant.url.empty()) continue;
    if (!fallback) fallback = &grant;
    if (grant.key == object_key) return grant.url;
  }
  if (fallback) return fallback->url;
  return fail("market_grant_missing_url", "market_grant_missing_url");
}

// The limit counts code points, not bytes, and a character is not cut in half. Decoding first
// makes the text well-formed, which the stepping by lead byte below depends on.
std::string leading_text(std::string_view body, std::size_t max_chars) {
  auto decoded = text::decode_utf8_lossy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  const std::string& s = decoded.utf8;
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < max_chars) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: for "é中a" and a limit of 2 the steps are 2
    // and 3, so 5 bytes are kept.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string scrub_url(std::string message, std::string_view url) {
  auto replace_all = [&](std::string_view needle) {
    // An empty needle is found at every position and would make the loop insert without end.
    if (needle.empty()) return;
    // Resumes 5 bytes on, the length of "<url>", so the inserted text is not searched again.
    for (size_t at = message.find(needle); at != std::string::npos; at = message.find(needle, at + 5))
      message.replace(at, needle.size(), "<url>");
  };
  // The full URL goes first: if the redacted form is a part of it, replacing that one first would
  // leave the remainder in the message.
  replace_all(url);
  const std::string bare = net::redact_url(url);
  replace_all(bare);
  return message;
}

// The texts are taken by value so that they live in the coroutine across the suspension; `holder`
// is a reference and must outlive the task.
Task<Result<std::string>> market_grant_request(HttpClientHolder& holder, std::string auth_api,
                                               std::string object_key, std::string file_name,
                                               std::string app_version) {
  const std::string url = market_grant_url(auth_api);
  RequestBuilder request = shared_client_request_str(holder, "POST", url);
  request.header("Content-Type", "application/json").body(market_grant_body(object_key, file_name, app_version));
  request.request().max_body_bytes = kSmallReplyCap;
  // One exchange with the account service: a 3xx is its answer, never a
  // grant fetched from another origin.
  request.request().follow_redirects = false;
  // Streamed, so that a reply whose body breaks off is still told apart from
  // one that never arrived: the status decides which error it is.
  int status = 0;
  std::string body;
  net::ResponseSink sink{
      .on_head = [&](int code, std::string_view, const std::vector<net::Header>&) {
        status = code;
        return true;
      },
      .on_data = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      }};
  // Starts as a failure, so a send that is not carried out ends as a network error and not as an
  // empty success.
  Result<void> sent = fail("request_failed", "not sent");
  auto client = shared_http_client(holder);
  co_await run_outbound([&] { sent = client->send_streaming(request.request(), sink); });
  if (!sent && status == 0)
    co_return fail("market_grant_network", "market_grant_network: " + scrub_url(sent.error().message, url));
  // With redirects off a 302 ends here too, as "market_grant_http_302: " and at most 240
  // characters of its body.
  if (status < 200 || status > 299) {
    if (!sent) body.clear();  // a body that cannot be read counts as empty
    co_return fail("market_grant_http", "market_grant_http_" + std::to_string(status) + ": " +
                                            leading_text(body, 240));
  }
  // A success status whose body broke off: reported like an unreadable reply, with the status,
  // because the service did answer.
  if (!sent)
    co_return fail("market_grant_json", "market_grant_json status=" + http::status_with_reason(status) + ": " +
                                            scrub_url(sent.error().message, url));
  auto parsed = parse_market_grant_response(body);
  if (!parsed)
    co_return fail("market_grant_json", "market_grant_json status=" + http::status_with_reason(status) + ": " +
                                            parsed.error().message);
  co_return choose_grant_url(*parsed, object_key);
}

}  // namespace orv::market
