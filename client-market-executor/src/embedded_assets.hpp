// The documents compiled into the engine, as their exact bytes (UTF-8 JSON).
// Their identities are the lower-case hexadecimal SHA-256 of these bytes.
#pragma once

#include <string_view>

namespace cme::embedded {

std::string_view cn_rules_2026_11_27();          // CN futures rules, version "2026-11-27.1"
std::string_view cn_rules_2026_08_23();          // CN futures rules, version "2026-08-23.1"
std::string_view cn_calendar_2021();             // calendar "cn-futures-2021-v1"
std::string_view cn_calendar_2021_depth_2010();  // calendar "cn-futures-2021-v1-daily-depth-2010"
std::string_view hk_index_futures_rules();       // "hk-index-futures-rules-v1"

}  // namespace cme::embedded
