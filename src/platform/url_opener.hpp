// Opening an address or file in the user's own program (the desktop's
// `xdg-open`), started from an argument vector, never through a shell, and
// not waited for. One function type, so tests pass a recording stand-in.
#pragma once

#include <functional>
#include <string>

#include "platform/error.hpp"

namespace orv {

// Starts the opener for `target`; fails only when it cannot be started.
using UrlOpener = std::function<Result<void>(const std::string& target)>;

// Starts `program` (default "xdg-open", looked up in PATH) with `target` as
// its only argument: standard input, output and error on /dev/null, no other
// descriptor inherited; a detached thread reaps it. Refuses a start failure
// with the system's text ("spawn_failed").
Result<void> open_with_program(const std::string& target, const std::string& program = "xdg-open");

// The opener of this system: open_with_program with "xdg-open".
UrlOpener system_url_opener();

}  // namespace orv
