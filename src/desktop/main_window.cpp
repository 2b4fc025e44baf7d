#include "desktop/main_window.hpp"

#include <nlohmann/json.hpp>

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

}  // namespace orv
