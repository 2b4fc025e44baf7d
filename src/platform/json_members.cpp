/*
 * Splits the text of one JSON object into its members, and separately rewrites lone surrogate
 * escapes in place. The scanning helpers take an offset and return the one just past what they
 * skipped, so json_object_members moves a single index from the opening brace to the end of the
 * text. Only member names go through the real parser. A text that needs both operations has to be
 * rewritten first, since a name with a lone surrogate is refused and a later rewrite would change
 * the bytes the returned views point at.
 */
#include "platform/json_members.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_document.hpp"

namespace orv {
namespace {

// These four are the only white space JSON allows; std::isspace would also take vertical tab and
// form feed.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  // This may equal s.size(), so callers compare it with the size before they read a byte.
  return i;
}

// The end of the string whose opening quote is at `i` (one past its closing
// quote), or npos when it is not closed.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips whichever byte follows the backslash, so an escaped quote does not close the string.
      // A backslash at the very end moves `i` past the size, and the result is npos.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `i`, or npos when it is cut short.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '[' || s[i] == '{') {
    std::size_t depth = 0;
    // The first pass sees the opening bracket and makes the depth 1, so the decrement below cannot
    // wrap.
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      // Both bracket kinds share one counter, so "[1}" is delimited as a value; telling that it is
      // malformed is left to whoever parses it.
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // A number or a literal: up to the next delimiter.
  const std::size_t start = i;
  while (i < s.size() && !blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':') ++i;
  // An empty run means that no value is there, as in {"a":}.
  return i == start ? std::string_view::npos : i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at `i` ("\uXXXX"), or -1.
long escape_unit(std::string_view s, std::size_t i) {
  // Needs all six bytes, so an escape cut off by the end of the text gives -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The -1 from escape_unit lies in neither surrogate range, so callers can pass it on unchecked.
bool high_surrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::vector<JsonMemberText>> json_object_members(std::string_view text) {
  std::vector<JsonMemberText> out;
  std::size_t i = skip_blanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_blanks(text, i + 1);
  if (i < text.size() && text[i] == '}') {
    i = skip_blanks(text, i + 1);
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const std::size_t name_end = string_end(text, i);
      if (name_end == std::string_view::npos) return std::nullopt;
      const nlohmann::json name = parse_json_or_discarded(text.substr(i, name_end - i));
      if (!name.is_string()) return std::nullopt;
      i = skip_blanks(text, name_end);
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      i = skip_blanks(text, i + 1);
      const std::size_t end = value_end(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back(JsonMemberText{name.get<std::string>(), text.substr(i, end - i)});
      i = skip_blanks(text, end);
      if (i >= text.size()) return std::nullopt;
      if (text[i] == '}') {
        i = skip_blanks(text, i + 1);
        break;
      }
      if (text[i] != ',') return std::nullopt;
      // The loop then demands a quote again, which is what refuses the trailing comma in {"a":1,}.
      i = skip_blanks(text, i + 1);
    }
  }
  // Only white space may follow the closing brace; {"a":1}x stops at the x.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::size_t json_replace_lone_surrogates(std::string& text) {
  static constexpr std::string_view kReplacement = "\\ufffd";
  std::size_t replaced = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const long unit = escape_unit(text, i);
    if (high_surrogate(unit) && low_surrogate(escape_unit(text, i + 6))) {
      i += 12;  // a pair
      continue;
    }
    if (high_surrogate(unit) || low_surrogate(unit)) {
      // Six bytes replace six, so no later offset moves.
      text.replace(i, kReplacement.size(), kReplacement);
      ++replaced;
      i += 6;
      continue;
    }
    i += unit >= 0 ? 6 : 2;
  }
  return replaced;
}

}  // namespace orv
