#include "platform/json_text.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/json_document.hpp"

namespace orv {

JsonParse parse_json_unique_members(std::string_view text, nlohmann::json& out,
                                    std::span<const std::string_view> counted) {
  using nlohmann::json;
  JsonParse result;
  std::set<std::string> seen;
  if (result.error = json_byte_order_mark_error(text); !result.error.empty()) return result;
  // Deeper values are refused: writing or comparing them recurses once per level.
  if (result.error = json_nesting_error(text); !result.error.empty()) return result;
  std::optional<std::string> duplicate;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      std::string key = parsed.get<std::string>();
      const bool counts = counted.empty() || std::find(counted.begin(), counted.end(), key) != counted.end();
      if (counts && !seen.insert(key).second) duplicate = std::move(key);
    }
    return true;
  };
  try {
    out = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {  // a syntax error, or a number out of range
    result.error = e.what();
    return result;
  }
  if (duplicate && out.is_object()) {
    result.error = "duplicate field `" + *duplicate + "`";
    return result;
  }
  if (result.error = json_trailing_nul_error(text); !result.error.empty()) return result;
  result.ok = true;
  return result;
}

JsonParse parse_json_text(std::string_view text, nlohmann::json& out) {
  JsonParse result;
  if (result.error = json_byte_order_mark_error(text); !result.error.empty()) return result;
  if (result.error = json_nesting_error(text); !result.error.empty()) return result;
  try {
    out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    result.error = e.what();
    return result;
  }
  if (result.error = json_trailing_nul_error(text); !result.error.empty()) return result;
  result.ok = true;
  return result;
}

}  // namespace orv
