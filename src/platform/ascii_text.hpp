// ASCII text helpers shared by the service, the shell and the updater: blank
// trimming, lower-casing, digit and visible-text checks, URL component encoding, log-line escapes. None of them depends on
// the C locale (GTK sets the user's locale at start).
#pragma once

#include <string>
#include <string_view>

namespace orv {

// `text` without leading and trailing ASCII blanks (space, \t, \n, \r, \f, \v).
inline std::string_view trim_ascii_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// `text` with A-Z lower-cased; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `c` is 0-9.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether every byte of `text` is 0-9 (true for an empty text).
inline bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Whether every byte of `text` is visible ASCII (0x20-0x7E) or a tab: the bytes
// a header value may carry.
inline bool is_visible_ascii_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Whether `text` can stand as one header value or name: no CR or LF (which
// would end the header line and begin another) and no NUL (which cuts it).
inline bool is_header_line_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Appends the byte `b` to `out` as %XX (upper-case hex).
inline void append_percent_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// `text` percent-encoded for a URL query value or path segment: every byte but
// A-Z, a-z, 0-9 and "-._~" becomes %XX (upper-case hex).
inline std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(static_cast<char>(c)) ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

// `text` for a plain-text log line: every control byte (below 0x20, and 0x7F)
// becomes \xNN (lower-case hex), so that outside text can never end the line.
inline std::string escape_control_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace orv
