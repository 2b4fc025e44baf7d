#include "platform/web_url.hpp"

#include <boost/url/parse.hpp>

#include "platform/ascii_text.hpp"

namespace orv {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters RFC 3986 lets stand raw after the authority (unreserved, the
// sub-delims, ":", "@", "/", "?"); "%" and "#" are handled by the caller.
bool raw_allowed(char c) {
  if (ascii_alpha(c) || is_ascii_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string web_url_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return {};
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(ascii_alpha(c) ? static_cast<char>(c | 0x20) : c);
  }
  return scheme;
}

Result<boost::urls::url> read_web_url(std::string_view text) {
  if (web_url_scheme(text).empty()) return fail("url_invalid", "no scheme");
  // The scheme, and an authority up to the first "/", "?" or "#", stay as written.
  std::size_t rest = text.find(':') + 1;
  if (text.substr(rest).starts_with("//")) {
    rest = text.find_first_of("/?#", rest + 2);
    if (rest == std::string_view::npos) rest = text.size();
  }
  std::string encoded(text.substr(0, rest));
  bool in_fragment = false;
  for (std::size_t i = rest; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      encoded.push_back(c);
    } else if (c == '%' && i + 2 < text.size() && ascii_hex(text[i + 1]) && ascii_hex(text[i + 2])) {
      encoded.push_back(c);
    } else if (raw_allowed(c)) {
      encoded.push_back(c);
    } else {
      append_percent_escape(encoded, static_cast<unsigned char>(c));
    }
  }
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return fail("url_invalid", parsed.error().message());
  return boost::urls::url(*parsed);
}

Result<std::optional<std::uint16_t>> url_port(const boost::urls::url_view_base& u) {
  if (!u.has_port() || u.port().empty()) return std::optional<std::uint16_t>();
  std::uint32_t value = 0;
  for (char c : u.port()) {
    if (!is_ascii_digit(c)) return fail("url_port_invalid", "port is not a number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("url_port_invalid", "port past 65535");
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace orv
