#include "overseas_period/zone_clock.hpp"

#include <date/tz.h>

#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cme {

namespace {

const date::time_zone* as_zone(const void* p) { return static_cast<const date::time_zone*>(p); }

}  // namespace

std::optional<ZoneClock> ZoneClock::locate(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, const date::time_zone*> cache;
  std::lock_guard lock(mu);
  const std::string key(name);
  if (auto it = cache.find(key); it != cache.end()) {
    if (!it->second) return std::nullopt;
    return ZoneClock(it->second);
  }
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(key);
  } catch (const std::exception&) {
    zone = nullptr;
  }
  cache.emplace(key, zone);
  if (!zone) return std::nullopt;
  return ZoneClock(zone);
}

std::int64_t ZoneClock::local_seconds(std::int64_t t) const {
  const date::sys_seconds sys{std::chrono::seconds{t}};
  const auto info = as_zone(zone_)->get_info(sys);
  return t + info.offset.count();
}

ZoneClock::Mapping ZoneClock::instants_of_local(std::int64_t local) const {
  const date::local_seconds ls{std::chrono::seconds{local}};
  const auto info = as_zone(zone_)->get_info(ls);
  Mapping m;
  switch (info.result) {
    case date::local_info::unique:
      m.count = 1;
      m.first = local - info.first.offset.count();
      break;
    case date::local_info::ambiguous:
      m.count = 2;
      m.first = local - info.first.offset.count();
      m.second = local - info.second.offset.count();
      break;
    default:
      m.count = 0;
      break;
  }
  return m;
}

}  // namespace cme
