/*
 * Reduces the many spellings of an A-share instrument to one key such as "SH:600000". The text is
 * trimmed and upper-cased, an exchange is looked for around a separator or as a two-letter prefix,
 * and the last six digits become the code. The exchange comes from the text, then from the hint,
 * then from the code's leading digits.
 */
#include "backend/history/history_exchange_key.hpp"

#include <nlohmann/json.hpp>

#include "backend/market_packages/symbol_normalization.hpp"

namespace orv::history {
namespace {

bool is_exchange_code(std::string_view text) { return text == "SH" || text == "SZ" || text == "BJ"; }

std::optional<std::string> exchange_of_code(std::string_view code) {
  // These prefixes must be tested before the first digit: 920001 belongs to BJ, though a leading 9
  // alone would give SH, as it does for 900901.
  for (std::string_view prefix : {"43", "83", "87", "88", "92"})
    if (code.starts_with(prefix)) return "BJ";
  // front() needs a non-empty code, which holds because the caller passes exactly six digits.
  switch (code.front()) {
    case '0': case '2': case '3': return "SZ";
    case '4': case '8': return "BJ";
    case '6': case '9': return "SH";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> exchange_alias(std::string_view word) {
  std::string w = market::ascii_upper(word);
  if (w == "SH" || w == "SSE") return "SH";
  if (w == "SZ" || w == "SZSE") return "SZ";
  if (w == "BJ" || w == "BSE") return "BJ";
  return std::nullopt;
}

std::optional<std::string> ashare_exchange_code_key(std::string_view symbol, const std::optional<std::string>& hint) {
  std::string text = market::ascii_upper(market::trim_white_space(symbol));
  if (text.empty()) return std::nullopt;
  std::optional<std::string> exchange;
  // This view points into text, so text must not be changed from here on.
  std::string_view code_text = text;
  bool text_names_exchange = false;
  size_t sep = text.find_first_of(".:");
  if (sep != std::string::npos) {
    std::string_view a = std::string_view(text).substr(0, sep), b = std::string_view(text).substr(sep + 1);
    // The left side is tried first. If neither side names an exchange, code_text stays the whole
    // text and the hint or the digits decide.
    if (auto ex = exchange_alias(a)) {
      if (b.empty()) return std::nullopt;
      exchange = ex, code_text = b, text_names_exchange = true;
    } else if (auto ex2 = exchange_alias(b)) {
      if (a.empty()) return std::nullopt;
      exchange = ex2, code_text = a, text_names_exchange = true;
    }
  } else if (text.size() >= 3) {
    if (is_exchange_code(std::string_view(text).substr(0, 2))) {
      exchange = text.substr(0, 2), code_text = std::string_view(text).substr(2), text_names_exchange = true;
    }
  } else if (is_exchange_code(text)) {
    return std::nullopt;
  }
  if (!text_names_exchange && hint && is_exchange_code(*hint)) exchange = *hint;
  std::string digits;
  for (char c : code_text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 6) return std::nullopt;
  // Keeping the last six digits drops anything before them: "SH.1600000" gives 600000.
  std::string code = digits.substr(digits.size() - 6);
  if (!exchange) exchange = exchange_of_code(code);
  if (!exchange) return std::nullopt;
  return *exchange + ":" + code;
}

std::string json_value_text(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) return value.get<std::string>();
  return "";
}

}  // namespace orv::history
