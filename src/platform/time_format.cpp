#include "platform/time_format.hpp"

#include <date/date.h>

#include <cstdio>

namespace orv {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = date::floor<date::days>(ns);
  date::year_month_day ymd{day};
  date::hh_mm_ss<nanoseconds> tod{ns - day};
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(tod.hours().count()), static_cast<long long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  std::string out = head;
  long long frac = tod.subseconds().count();
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    int keep = frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
    out += ".";
    out.append(digits, static_cast<size_t>(keep));
  }
  return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace orv
