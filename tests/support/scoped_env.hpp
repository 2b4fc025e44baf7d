// Environment variables set or removed for the length of one test, restored when
// the object is destroyed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`; nullopt removes it.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orv::test
