// Web addresses as a web view hands them over. A browser leaves characters
// raw that RFC 3986 does not allow ("{", "|", "中", a blank, a second "#"),
// so a strict URI parser refuses addresses the page really navigates to.
// This reader keeps the authority exactly as written (the host and port that
// origin checks compare) and percent-encodes only what follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "platform/error.hpp"

namespace orv {

// The scheme written before the first ":" of `text`, lower-cased; empty when
// `text` does not start with ALPHA *(ALPHA / DIGIT / "+" / "-" / ".") ":".
std::string web_url_scheme(std::string_view text);

// Reads `text` as an absolute URL with an optional fragment. After the
// authority, bytes RFC 3986 never allows raw (controls, blanks, non-ASCII,
// `"<>\^`{|}`, "[" and "]", "#" inside the fragment, "%" not starting an
// escape) are percent-encoded; the authority must already be valid as
// written. Fails "url_invalid" (with the parser's text) without a scheme or
// when the result still does not parse.
Result<boost::urls::url> read_web_url(std::string_view text);

// The port `u` writes: nothing when it writes none or an empty one (the
// scheme's default applies). Fails "url_port_invalid" past 65535, where
// url_view::port_number() would keep only the low 16 bits.
Result<std::optional<std::uint16_t>> url_port(const boost::urls::url_view_base& u);

}  // namespace orv
