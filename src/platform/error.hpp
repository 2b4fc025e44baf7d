// Failures as values for the service and the platform layer.
//
// Every fallible operation returns Result<T>: the value, or an Error whose `code`
// is a snake_case word (`token_file_write_failed`) and whose `message` is the
// display text. Route edges map the code to an HTTP status; nothing throws
// across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orv {

struct Error {
  std::string code;     // snake_case, stable, compared by callers
  std::string message;  // display text; never holds a secret
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("code", "text");` inside a function returning Result<T>.
inline std::unexpected<Error> fail(std::string code, std::string message = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(message)});
}

}  // namespace orv
