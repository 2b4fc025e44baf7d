// Local time of an IANA time zone (daylight saving included) over the system
// tzdata, behind a small interface so that the date/tz headers stay here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cme {

class ZoneClock {
 public:
  // The zone of an IANA name ("America/New_York"); none when the system lacks it.
  static std::optional<ZoneClock> locate(std::string_view name);

  // Local seconds (local wall time counted from 1970-01-01 00:00) of an instant.
  std::int64_t local_seconds(std::int64_t unix_seconds) const;

  // The instants a local wall time maps to: one, two (a repeated hour) or none
  // (a skipped hour).
  struct Mapping {
    int count = 0;
    std::int64_t first = 0;
    std::int64_t second = 0;
  };
  Mapping instants_of_local(std::int64_t local_seconds) const;

  // The single instant of a local wall time; none when it is skipped or repeated.
  std::optional<std::int64_t> unique_instant(std::int64_t local_seconds) const {
    const Mapping m = instants_of_local(local_seconds);
    if (m.count != 1) return std::nullopt;
    return m.first;
  }

 private:
  explicit ZoneClock(const void* zone) : zone_(zone) {}
  const void* zone_;  // date::time_zone, owned by the tz database for the process
};

}  // namespace cme
