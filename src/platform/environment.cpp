#include "platform/environment.hpp"

#include <cstdlib>
#include <mutex>

namespace orv::env {
namespace {

std::mutex& overrides_mutex() {
  static std::mutex m;
  return m;
}

// name → value (nothing = unset); absent names fall through to the environment.
std::map<std::string, std::optional<std::string>, std::less<>>& overrides() {
  static std::map<std::string, std::optional<std::string>, std::less<>> m;
  return m;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  {
    std::lock_guard lock(overrides_mutex());
    auto& m = overrides();
    if (auto it = m.find(name); it != m.end()) return it->second;
  }
  std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

ScopedOverride::ScopedOverride(Values values) {
  std::lock_guard lock(overrides_mutex());
  auto& m = overrides();
  for (auto& [name, value] : values) {
    if (auto it = m.find(name); it != m.end())
      previous_[name] = it->second;
    else
      previous_[name] = std::nullopt;
    m[name] = std::move(value);
  }
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(overrides_mutex());
  auto& m = overrides();
  for (auto& [name, prev] : previous_) {
    if (prev)
      m[name] = *prev;
    else
      m.erase(name);
  }
}

}  // namespace orv::env
