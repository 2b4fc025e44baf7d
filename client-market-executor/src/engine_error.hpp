// Failures as values inside the market engine.
//
// An engine failure is a snake_case code (`history_object_duplicate`); the code is
// the whole message that leaves the engine. Record decoding failures additionally
// carry the reader's text ("missing field `t` at line 1 column 9") in `detail`.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace cme {

struct Error {
  std::string code;    // snake_case, the engine's answer
  std::string detail;  // optional diagnostic text (decoder position and reason)
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string code, std::string detail = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(detail)});
}

}  // namespace cme
