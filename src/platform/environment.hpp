// The one accessor through which settings are read from the process
// environment, so that tests can set and unset variables per case without
// touching the real environment (which other threads may read at the time).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv::env {

// Variable name → value, nothing meaning unset.
using Values = std::map<std::string, std::optional<std::string>>;

// The variable's bytes, or nothing when it is unset. An active override for
// that name wins over the process environment.
std::optional<std::string> get(std::string_view name);

// While alive, makes get() answer the given values (nothing = unset) for their
// names; other names still come from the process environment. Overrides nest:
// the innermost one wins, and destroying it restores the previous state.
class ScopedOverride {
 public:
  explicit ScopedOverride(Values values);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::map<std::string, std::optional<std::optional<std::string>>> previous_;
};

}  // namespace orv::env
