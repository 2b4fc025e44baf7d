// The id of a shared chart link: exactly 32 characters of 0-9 and a-f
// (upper-case letters are refused). Used by the chart-link routes of the
// account and of the indicators.
#pragma once

#include <string_view>

namespace orv {

bool is_valid_chart_link_id(std::string_view id);

}  // namespace orv
