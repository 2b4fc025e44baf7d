#include "desktop/main_window.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/ascii_text.hpp"

namespace orv {
namespace {

std::string main_js_string(std::string_view s) {
  // Invalid UTF-8 is replaced rather than refused: the script must not fail.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string local_token_init_script(std::string_view origin, std::string_view token,
                                    std::uint16_t inproc_port, std::uint16_t python_port,
                                    std::string_view role,
                                    std::optional<std::string_view> window_id) {
  std::string out = "(function(){if(window.top!==window||window.location.origin!==";
  out += main_js_string(origin);
  out += ")return;";
  auto define = [&](std::string_view name, const std::string& value) {
    out += "Object.defineProperty(window,";
    out += main_js_string(name);
    out += ",{value:";
    out += value;
    out += ",writable:false,configurable:false});";
  };
  define("__OV_LOCAL_HISTORY_TOKEN__", main_js_string(token));
  define("__OV_INPROC_PORT__", std::to_string(inproc_port));
  define("__OV_PYTHON_FALLBACK_PORT__", std::to_string(python_port));
  define("__OV_WINDOW_ROLE__", main_js_string(role));
  define("__OV_WINDOW_ID__", main_js_string(window_id.value_or("")));
  out += "})();";
  return out;
}

std::string locale_language_tag(std::string_view locale) {
  const std::string fallback(kPageFallbackLanguage);
  auto letters = [](std::string_view t) {
    for (char c : t) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  // The codeset and the modifier say nothing about the language.
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  const size_t underscore = name.find('_');
  const std::string_view language = name.substr(0, underscore);
  if (language.size() < 2 || language.size() > 3 || !letters(language)) return fallback;
  std::string tag = ascii_lower(language);
  if (underscore == std::string_view::npos) return tag;
  const std::string_view territory = name.substr(underscore + 1);
  if (territory.size() == 2 && letters(territory)) {
    tag += '-';
    for (char c : territory) tag += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  } else if (territory.size() == 3 && all_ascii_digits(territory)) {
    tag += "-" + std::string(territory);
  } else {
    return fallback;
  }
  return tag;
}

std::string web_view_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return locale_language_tag(value);
  }
  return locale_language_tag("");
}

}  // namespace orv
