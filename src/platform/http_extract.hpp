// Body and query extractors of the HTTP/1 server framework. Each returns the
// value or the rejection reply, ready to send, with the framework's own
// texts:
//   413 "Failed to buffer the request body: length limit exceeded"
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: {detail}"
//   422 "Failed to deserialize the JSON body into the target type: {detail}"
//   400 "Failed to deserialize query string: {detail}"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_message.hpp"

namespace orv::http {

template <class T>
using Extracted = std::expected<T, Response>;

// The whole body, at most `request.body_limit` bytes; a body announced or
// found longer is refused with 413 before the rest is read.
Task<Extracted<std::string>> read_body_bytes(Request& request);
// As read_body_bytes, and the bytes must be UTF-8 (else 400).
Task<Extracted<std::string>> read_body_text(Request& request);
// The body of a JSON request: checks the content type (415), then reads as
// read_body_bytes. Parsing is the caller's, with the rejections below.
Task<Extracted<std::string>> read_json_body(Request& request);

// True for "application/json" and "application/<x>+json" (parameters allowed).
bool has_json_content_type(const Headers& headers);

// Decodes one key or value of a form-encoded query: '+' is a blank, "%XY"
// (hex, any case) the byte it names, a '%' without two hex digits stays
// literal; malformed UTF-8 in the result becomes U+FFFD.
std::string form_decode(std::string_view raw);
// Splits a raw query on '&' (empty pieces skipped), each piece at its first
// '=' (no '=': empty value), and decodes both with form_decode; in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw);

// The query reader of a record of optional text fields: the values of `keys`
// (form-decoded, in the order of `keys`, none when absent); other keys are
// ignored. A key of `keys` given twice is refused with the 400 rejection
// "duplicate field `<key>`".
Extracted<std::vector<std::optional<std::string>>> read_query_fields(std::string_view raw,
                                                                     std::span<const std::string_view> keys);
// An unsigned query number: decimal digits with at most one leading "+",
// within 64 bits; anything else (a sign "-", blanks, empty) is none.
std::optional<std::uint64_t> parse_query_unsigned(std::string_view text);

Response body_limit_rejection();
Response json_content_type_rejection();
Response json_syntax_rejection(std::string_view detail);
Response json_data_rejection(std::string_view detail);
Response query_rejection(std::string_view detail);

}  // namespace orv::http
