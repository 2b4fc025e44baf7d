/*
 * Wraps nlohmann's parser and writer with checks that the parser does not make itself. Both
 * parsing functions go through the same order: the byte-order mark, then the nesting, then the
 * parse, then a search for NUL bytes. The nesting scan is a flat loop over the raw text and has to
 * come before the parse, so that a value past the limit is never built. The checks return failure
 * text, with an empty string meaning that nothing was found, and no state is kept between calls.
 */
#include "platform/json_document.hpp"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace orv {
namespace {

// The byte offset at which nesting first exceeds `max_depth`, or npos. Strings
// are skipped with their escapes so that brackets inside them do not count.
std::size_t json_depth_overflow_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p;
    if (c == '"') {
      // Jump from quote to quote; a quote after an odd run of backslashes is escaped.
      const char* q = p + 1;
      while (true) {
        // When `q` has reached `end` the length is zero and memchr gives null, so a text that ends
        // inside a string leaves here.
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
        if (q == nullptr) return std::string_view::npos;  // unterminated: the parser reports it
        std::size_t slashes = 0;
        // The count stops at the opening quote `p`. In "a\"b" the second quote has one backslash
        // before it and the search goes on; in "a\\" the closing quote has two and ends the
        // string.
        for (const char* b = q - 1; b > p && *b == '\\'; --b) ++slashes;
        if (slashes % 2 == 0) break;
        ++q;
      }
      p = q + 1;
      continue;
    }
    if (c == '[' || c == '{') {
      // For "[[[" and a limit of 2 this returns 2, the offset of the third bracket. A limit of 0
      // refuses the first bracket.
      if (++depth > max_depth) return static_cast<std::size_t>(p - text.data());
    } else if (c == ']' || c == '}') {
      // A stray closing bracket must not wrap the unsigned depth; the parser reports it as a
      // syntax error later.
      if (depth > 0) --depth;
    }
    ++p;
  }
  return std::string_view::npos;
}

// "syntax error while parsing value - ..." out of nlohmann's full message.
std::string json_parser_reason(const char* what) {
  std::string_view m(what);
  auto bracket = m.find("] ");
  if (m.starts_with("[json.exception.") && bracket != std::string_view::npos) m.remove_prefix(bracket + 2);
  if (m.starts_with("parse error")) {
    auto colon = m.find(": ");
    if (colon != std::string_view::npos) m.remove_prefix(colon + 2);
  }
  return std::string(m);
}

}  // namespace

std::string json_position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string json_trailing_nul_error(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul == nullptr) return {};
  const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
  return "syntax error while parsing value - unexpected NUL byte after the value; expected end of input" +
         json_position_suffix(text, at);
}

std::string json_byte_order_mark_error(std::string_view text) {
  if (!text.starts_with("\xEF\xBB\xBF")) return {};
  return "syntax error while parsing value - unexpected byte-order mark; expected JSON value" +
         json_position_suffix(text, 0);
}

bool json_text_accepted(std::string_view text) {
  // The mark is tested apart because accept() skips it. Nesting is not measured here;
  // json_fits_depth answers that separately.
  return json_byte_order_mark_error(text).empty() && nlohmann::json::accept(text) &&
         json_trailing_nul_error(text).empty();
}

bool json_fits_depth(std::string_view text, std::size_t enclosing, std::size_t max_depth) {
  // Without this test the unsigned subtraction below would wrap to a huge limit. With 3 enclosing
  // levels and a cap of 1000, the text may use 997.
  if (enclosing > max_depth) return false;
  return json_depth_overflow_at(text, max_depth - enclosing) == std::string_view::npos;
}

std::string json_nesting_error(std::string_view text, std::size_t max_depth) {
  std::size_t deep = json_depth_overflow_at(text, max_depth);
  if (deep == std::string_view::npos) return {};
  // Adding 1 names the place after the offending bracket: with 1001 opening brackets and a cap of
  // 1000, `deep` is 1000 and the column is 1002.
  return "recursion limit exceeded" + json_position_suffix(text, deep + 1);
}

nlohmann::json parse_json_or_discarded(std::string_view text, std::size_t max_depth) {
  if (!json_byte_order_mark_error(text).empty()) return nlohmann::json(nlohmann::json::value_t::discarded);
  if (json_depth_overflow_at(text, max_depth) != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The last argument turns exceptions off, so a syntax error comes back as the discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded() && !json_trailing_nul_error(text).empty()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

std::string parse_json_document(std::string_view text, nlohmann::json& out, std::size_t max_depth) {
  if (std::string bom = json_byte_order_mark_error(text); !bom.empty()) return bom;
  if (std::string deep = json_nesting_error(text, max_depth); !deep.empty()) return deep;
  try {
    // When the parse throws, the assignment does not happen and `out` keeps its earlier value.
    out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann counts the byte it stopped at from 1.
    std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
    // For "[1,]" the parser stops at byte 4, so `at` is 3 and the suffix says column 4.
    return json_parser_reason(e.what()) + json_position_suffix(text, at);
  } catch (const std::exception& e) {
    // Other failures, such as a number out of range, carry no byte offset, so no position is
    // added.
    return json_parser_reason(e.what());
  }
  if (std::string nul = json_trailing_nul_error(text); !nul.empty()) {
    // The parse had already succeeded and filled `out`, so it is set back to null to keep the
    // refused value from the caller.
    out = nlohmann::json();
    return nul;
  }
  return {};
}

std::string dump_json_document(const nlohmann::json& value, std::string& out) {
  try {
    // The serializer is used directly because it appends to the caller's string. Strict handling
    // throws on invalid UTF-8, and whatever was written before the throw stays in `out`.
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                        nlohmann::json::error_handler_t::strict);
    // The two false arguments turn off indentation and ASCII escaping, so other characters go out
    // as their UTF-8 bytes.
    writer.dump(value, false, false, 0);
  } catch (const std::exception& e) {
    return json_parser_reason(e.what());
  }
  return {};
}

}  // namespace orv
