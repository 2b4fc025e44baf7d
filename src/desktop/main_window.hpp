// The page token script that publishes the local access token, both ports and
// the window's role to the pages of the local origin as read-only globals.
// The main window itself is opened by the start-up sequence on top of this,
// with the web view's language taken from the user's locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// One line of script. In the top frame of `origin` it defines
// __OV_LOCAL_HISTORY_TOKEN__, __OV_INPROC_PORT__, __OV_PYTHON_FALLBACK_PORT__,
// __OV_WINDOW_ROLE__ and __OV_WINDOW_ID__ ("" when `window_id` is absent) on
// window, each writable:false and configurable:false; in a frame or on another
// origin it does nothing. Texts are written as JSON string literals. Pure.
std::string local_token_init_script(std::string_view origin, std::string_view token,
                                    std::uint16_t inproc_port, std::uint16_t python_port,
                                    std::string_view role,
                                    std::optional<std::string_view> window_id);

// The language the page uses when the locale names none: the page's own.
inline constexpr std::string_view kPageFallbackLanguage = "zh-CN";

// The BCP 47 tag of a locale name "language[_TERRITORY][.codeset][@modifier]"
// ("zh_CN.UTF-8" gives "zh-CN", "pt_br" "pt-BR", "es_419" "es-419"); the
// language is 2-3 letters, the territory 2 letters or 3 digits, the modifier
// is dropped. "C", "POSIX", an empty text or any other form give
// kPageFallbackLanguage. Pure.
std::string locale_language_tag(std::string_view locale);

// The web view's preferred language: the tag of LC_ALL, else LC_MESSAGES,
// else LANG (the first of them that is set and not empty).
std::string web_view_language();

}  // namespace orv
