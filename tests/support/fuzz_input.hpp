// The byte reader of the family fuzz targets: the first byte picks the parser,
// the rest is cut into the parser's inputs on a separator byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte (0 when none is left).
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // The text up to the next `sep` (dropped), or all that is left.
  std::string_view field(char sep = '\n') {
    auto at = rest_.find(sep);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }
  // Everything not read yet.
  std::string_view rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }
  std::span<const std::uint8_t> rest_bytes() {
    std::string_view r = rest();
    return {reinterpret_cast<const std::uint8_t*>(r.data()), r.size()};
  }

 private:
  std::string_view rest_;
};

// Stops the run with a crash libFuzzer records when a property fails.
inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace orv::fuzz
