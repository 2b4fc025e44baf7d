#include "backend/account/chart_link_id.hpp"

namespace orv {

bool is_valid_chart_link_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace orv
